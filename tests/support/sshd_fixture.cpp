/*
 * Runs a throwaway sshd for tests by calling a bash script with the verbs start, restart, stop and
 * remove, each given the host's temporary directory. Starting prints KEY=VALUE facts that fill the
 * fixture's fields; stopping prints the pids that were killed, which are reaped here because this
 * process becomes a subreaper before the script runs. The flag running_ turns a repeated stop or
 * restart into a no-op. Around this sit ssh commands sent to the host, files that change its
 * behaviour, an ssh-agent, a password account and checks of what the machine allows.
 */
#include "support/sshd_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>
#include "helper/shell.hpp"
#include "test_paths.hpp"

namespace yarvo::testing {

namespace {

namespace fs = std::filesystem;

// sshd outlives the script that starts it. As a subreaper this process
// inherits it (and its sessions) when the script exits, so a stopped host is
// reaped here instead of lingering as a zombie under an init that never reaps.
void become_subreaper() {
  // A static's initializer runs once even when several threads start hosts, and the setting holds
  // for the whole process.
  static const bool done = [] {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    return true;
  }();
  (void)done;
}

std::map<std::string, std::string> parse_facts(const std::string& text) {
  std::map<std::string, std::string> facts;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Only the first '=' splits, so a value such as a Base64 key ending in "==" stays whole. Lines
    // without '=' are skipped, and a repeated key keeps its last value.
    auto eq = line.find('=');
    if (eq != std::string::npos) facts[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return facts;
}

pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The command name stands in parentheses and may itself hold blanks or ')', so parsing begins
  // after the last one: "42 (a) b) S 7" gives state S and parent 7.
  auto close = text.rfind(')');
  // A process that is already gone has no text to parse and gives -1.
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  pid_t ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

// Waits for killed processes that are (or are about to become) children of
// this process; leaves alone those that belong to someone else.
void reap(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) {
    // Up to 400 tries of 5 ms, about 2 seconds for each pid.
    for (int tries = 0; tries < 400; ++tries) {
      int st = 0;
      pid_t r = ::waitpid(pid, &st, WNOHANG);
      if (r == pid) break;
      // No /proc entry means that another parent has already collected it.
      if (!fs::exists("/proc/" + std::to_string(pid))) break;
      pid_t ppid = parent_of(pid);
      // waitpid fails while the process is not our child. If its parent is some other live
      // process, that parent may still exit and pass it to us, so the loop goes on. A parent of 1
      // or less is init, none or unreadable, and waiting longer would bring nothing.
      if (r < 0 && ppid != ::getpid() && ppid <= 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

}  // namespace

fs::path sshd_fixture_script() { return fs::path(YARVO_TEST_SUPPORT_DIR) / "sshd_fixture.sh"; }

std::unique_ptr<SshdFixture> SshdFixture::start(const Options& options) {
  become_subreaper();
  std::unique_ptr<SshdFixture> host(new SshdFixture);
  host->dir_ = make_temp_dir("yarvo-sshd");
  std::vector<std::string> args = {sshd_fixture_script().string(), "start", host->dir_.string(), options.address};
  // Port 0 means no port was asked for, so the argument is left out.
  if (options.port != 0) args.push_back(std::to_string(options.port));
  spawn::ChildCommand command("bash", std::move(args));
  if (options.home_keys) command.set_env("SSHD_FIXTURE_HOME_KEYS", "1");
  if (!options.login_user.empty()) command.set_env("SSHD_FIXTURE_USER", options.login_user);
  if (options.password_login) command.set_env("SSHD_FIXTURE_PASSWORD_LOGIN", "1");
  if (!options.login_shell.empty()) command.set_env("SSHD_FIXTURE_SHELL", options.login_shell);
  if (options.hidepid) command.set_env("SSHD_FIXTURE_HIDEPID", "1");
  auto result = run_process(std::move(command));
  auto facts = parse_facts(result.out);
  // Success needs a port line as well as status 0, since the port is converted to a number below.
  if (result.status != 0 || facts.count("port") == 0) {
    std::error_code ec;
    fs::remove_all(host->dir_, ec);
    throw std::runtime_error("sshd fixture did not start: " + result.err);
  }
  // Set only once the script has succeeded, so a host that failed to start is not stopped by its
  // destructor.
  host->running_ = true;
  host->address_ = facts["address"];
  host->port_ = static_cast<std::uint16_t>(std::stoul(facts["port"]));
  host->user_ = facts["user"];
  host->host_key_ = facts["host_key"];
  host->fingerprint_ = facts["fingerprint"];
  // Only the presence of the "account" fact counts. It makes the destructor call "remove" even
  // after hard_stop().
  host->ordinary_ = facts.count("account") != 0;
  return host;
}

SshdFixture::~SshdFixture() {
  // run_process throws when bash cannot be spawned, and an exception leaving a destructor would
  // end the test program.
  try {
    // A stopped ordinary helper still has its account to remove.
    running_ = running_ || ordinary_;
    stop_host("remove");
  } catch (...) {
  }
  // Comes last because the script is still given this directory when it removes the host.
  remove_tree(dir_);
}

void SshdFixture::hard_stop() { stop_host("stop"); }

void SshdFixture::stop_host(const char* verb) {
  if (!running_) return;
  running_ = false;
  auto result = run_process(spawn::ChildCommand("bash", {sshd_fixture_script().string(), verb, dir_.string()}));
  std::vector<pid_t> killed;
  std::istringstream in(result.out);
  // The script's output is read as pids separated by white space, up to the first word that is not
  // a number.
  for (long pid; in >> pid;) killed.push_back(static_cast<pid_t>(pid));
  reap(killed);
}

void SshdFixture::restart() {
  if (running_) return;
  // The output is not parsed again, so the port, user and host key stay those that start() read.
  auto result = run_process(spawn::ChildCommand("bash", {sshd_fixture_script().string(), "restart", dir_.string()}));
  if (result.status != 0) throw std::runtime_error("sshd fixture did not restart: " + result.err);
  running_ = true;
}

std::string SshdFixture::known_hosts_line(std::string_view alias) const {
  return std::string(alias) + " " + host_key_ + "\n";
}

std::string SshdFixture::sshd_log() const { return read_file(log_file()); }

std::size_t SshdFixture::count_in_log(std::string_view needle) const {
  std::string log = sshd_log();
  std::size_t count = 0;
  // Moves on by the needle's length, so matches do not overlap: "aa" is found once in "aaa", where
  // count_of() finds it twice. The needle must not be empty, or the search would stay in place.
  for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + needle.size())) ++count;
  return count;
}

ProcessResult SshdFixture::run(const std::string& command, std::string_view input) const {
  // Leaves the developer's own ssh setup out: no configuration files, no agent, no shared
  // connection and only the fixture's key and known hosts. BatchMode makes ssh fail instead of
  // prompting, which would hang a test.
  spawn::ChildCommand ssh("ssh", {"-F", "/dev/null", "-i", identity_file().string(), "-o", "IdentitiesOnly=yes",
                                  "-o", "IdentityAgent=none", "-o", "BatchMode=yes", "-o",
                                  "UserKnownHostsFile=" + known_hosts_file().string(), "-o",
                                  "GlobalKnownHostsFile=none", "-o", "StrictHostKeyChecking=yes", "-o",
                                  "CheckHostIP=no", "-o", "ControlMaster=no", "-o", "ControlPath=none", "-o",
                                  "LogLevel=ERROR", "-p", std::to_string(port_), "-l", user_, "--", address_,
                                  command});
  auto result = run_process(std::move(ssh), input);
  // ssh exits with 255 for its own errors, but a remote command can return 255 too, so the log
  // decides whether a locked account is to blame.
  if (result.status == 255 && count_in_log("account is locked") > 0) {
    throw std::runtime_error("sshd refuses " + user_ +
                             ": the account is locked (password field begins with '!'); sshd without PAM "
                             "refuses it; unlock it with `usermod -p '*' " + user_ + "`");
  }
  return result;
}

void SshdFixture::hand_over(const fs::path& path) const {
  if (!ordinary_) return;
  // "user:" with nothing after the colon also sets the group to that user's login group.
  auto result = run_process(spawn::ChildCommand("chown", {"-R", user_ + ":", path.string()}));
  if (result.status != 0) throw std::runtime_error("cannot hand " + path.string() + " over: " + result.err);
}

void SshdFixture::need_wrapper(const char* what) const {
  // A logic_error marks a mistake in the test itself, unlike the runtime_error thrown when a
  // command fails.
  if (ordinary_) throw std::logic_error(std::string(what) + " needs the fixture's wrapper, which an ordinary helper has not");
}

void SshdFixture::add_shim(const std::string& name, std::string_view script) const {
  need_wrapper("a shim");
  // Through a new file renamed over the old: a shim that a straggling
  // helper process still runs cannot be opened for writing.
  const fs::path fresh = bin_dir() / ("." + name + ".new");
  write_file(fresh, script, true);
  // Both names lie in bin_dir(), so the rename stays on one filesystem and swaps the shim in a
  // single step.
  fs::rename(fresh, bin_dir() / name);
}

void SshdFixture::play_windows(const std::string& pwsh) const {
  need_wrapper("a Windows helper");
  // The host's wrapper resets PATH, so pwsh is named by its path.
  std::string shim =
      "#!/bin/sh\nexport POWERSHELL_TELEMETRY_OPTOUT=1 POWERSHELL_UPDATECHECK=Off DOTNET_CLI_TELEMETRY_OPTOUT=1 "
      "LANG=C.UTF-8\n";
  // Passed on only when the test's own environment has it, and quoted because it becomes shell
  // source.
  if (const char* root = std::getenv("DOTNET_ROOT")) shim += "export DOTNET_ROOT=" + shell::quote(root) + "\n";
  shim += "exec " + shell::quote(pwsh) + " \"$@\"\n";
  add_shim("powershell", shim);
}

void SshdFixture::set_banner(std::string_view text) const {
  need_wrapper("a banner");
  std::error_code ec;
  // Empty text takes the file away, and a file that was not there is no error.
  if (text.empty()) fs::remove(dir_ / "banner", ec);
  else write_file(dir_ / "banner", text);
}

void SshdFixture::set_banner_err(std::string_view text) const {
  need_wrapper("a banner");
  // Unlike set_banner(), empty text leaves an empty file here.
  write_file(dir_ / "banner_err", text);
}

void SshdFixture::set_authorized_keys(std::string_view text) const { write_file(authorized_keys_file(), text); }

std::unique_ptr<SshAgent> SshAgent::start() {
  std::unique_ptr<SshAgent> agent(new SshAgent);
  agent->dir_ = std::make_unique<TempDir>("yarvo-agent");
  agent->socket_ = agent->dir_->path() / "agent.sock";
  // -D keeps the agent in the foreground, so child_ is the agent itself and the destructor's
  // signal and wait reach it.
  spawn::ChildCommand cmd("ssh-agent", {"-D", "-a", agent->socket_.string()});
  cmd.in = spawn::Stdio::Null;
  cmd.out = spawn::Stdio::Null;
  cmd.err = spawn::Stdio::Null;
  auto child = spawn::spawn_locked(cmd);
  if (!child) throw std::runtime_error("cannot run ssh-agent: " + child.error().message());
  agent->child_ = std::make_unique<spawn::Child>(std::move(child).value());
  // The socket's name appears at bind, before the agent listens: it is
  // ready once `ssh-add -l` reaches it (1 is "no keys"; 2 is "cannot
  // connect").
  const auto answers = [&] {
    spawn::ChildCommand probe("ssh-add", {"-l"});
    probe.set_env("SSH_AUTH_SOCK", agent->socket_.string());
    const std::uint32_t status = run_process(std::move(probe)).status;
    return status == 0 || status == 1;
  };
  bool ready = false;
  // The cheap check for the socket comes first, so ssh-add is not spawned until there is something
  // to connect to. The pauses add up to 5 seconds at most, not counting the probes.
  for (int tries = 0; tries < 500 && !(ready = fs::exists(agent->socket_) && answers()); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Throwing destroys agent, whose destructor stops the process that was just started.
  if (!ready) throw std::runtime_error("ssh-agent did not answer on its socket");
  return agent;
}

SshAgent::~SshAgent() {
  // Empty when start() threw before the agent was spawned.
  if (child_) {
    child_->kill(SIGTERM);
    (void)child_->wait();
  }
}

void SshAgent::add(const fs::path& key) const {
  spawn::ChildCommand cmd("ssh-add", {key.string()});
  cmd.set_env("SSH_AUTH_SOCK", socket_.string());
  auto result = run_process(std::move(cmd));
  if (result.status != 0) throw std::runtime_error("ssh-add failed: " + result.err);
}

PasswordAccount password_account() {
  static const PasswordAccount account{"yarvo-pw", "Yarvo-fixture-pw-7"};
  if (::geteuid() != 0) {
    throw std::runtime_error("a test account with a password is needed, and creating one needs root");
  }
  // A fixed salt: the same hash every time, so a set password is seen as set.
  auto hashed = run_process(spawn::ChildCommand("openssl", {"passwd", "-6", "-salt", "yarvofixture", account.password}));
  std::string hash = hashed.out.substr(0, hashed.out.find('\n'));
  if (hashed.status != 0 || hash.empty()) throw std::runtime_error("openssl passwd failed: " + hashed.err);
  // Tests run side by side: a lost race for the account files is tried again.
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto shadow = run_process(spawn::ChildCommand("getent", {"shadow", account.user}));
    // The colons on both sides make this a match of the whole password field. Returning only from
    // here means the account is read back and confirmed, whether this process or another one set
    // it.
    if (shadow.status == 0 && shadow.out.find(":" + hash + ":") != std::string::npos) return account;
    // An account that exists with another password is changed by usermod; otherwise useradd
    // creates it.
    const bool exists = run_process(spawn::ChildCommand("getent", {"passwd", account.user})).status == 0;
    auto made = exists ? run_process(spawn::ChildCommand("usermod", {"-p", hash, account.user}))
                       : run_process(spawn::ChildCommand(
                             "useradd", {"-M", "-d", "/tmp", "-s", "/bin/sh", "-p", hash, account.user}));
    // Success goes straight round to the check above; only a failed command waits before the next
    // try.
    if (made.status == 0) continue;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error("could not create the test account " + account.user);
}

bool under_ci() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr) return false;
  std::string value(ci);
  // Case is ignored, so "True" counts as CI but "1" does not. The cast is needed because tolower
  // is undefined for negative char values.
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return value == "true";
}

// Returns an empty string when such a helper can run here, else the reason it cannot.
std::string no_ordinary_helper(bool hidepid) {
  const char* needs = hidepid ? "an ordinary helper under hidepid=2 needs root, useradd, userdel and unshare"
                              : "an ordinary helper needs root, useradd and userdel";
  const std::string why = std::string(needs) + " (the suite makes an account for it and starts its sshd as root)";
  if (::geteuid() != 0) return why + "; the tests do not run as root";
  const std::string tools = hidepid ? "useradd userdel unshare" : "useradd userdel";
  // The tool list arrives as $0 and is left unquoted in the loop, so the shell splits it into
  // words. Only the names it cannot find are printed, so empty output means that all are present.
  auto found = run_process(spawn::ChildCommand(
      "sh", {"-c", "PATH=$PATH:/usr/sbin:/sbin; for t in $0; do command -v \"$t\" >/dev/null || echo \"$t\"; done", tools}));
  // Cuts the trailing newline: "useradd\nuserdel\n" becomes "useradd\nuserdel".
  if (!found.out.empty()) return why + "; missing here: " + found.out.substr(0, found.out.find_last_not_of('\n') + 1);
  return {};
}

std::uint16_t dead_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  // Zero-initialized, so sin_port is 0 and the kernel picks a free port, which getsockname then
  // reads back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  if (!bound) throw std::runtime_error("cannot bind a loopback port");
  // The socket never listened and is closed by now, so connections to this port are refused until
  // some other process takes it.
  return ntohs(addr.sin_port);
}

}  // namespace yarvo::testing
