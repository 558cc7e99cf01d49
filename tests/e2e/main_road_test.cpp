// The main road of the tool as a user walks it: the built binary, a scratch
// configuration and state directory, a real git work tree, and a pool of
// three real loopback sshd helpers (each with its own HOME, so its own
// helper-side state root) plus one loopback port where nothing listens.
//
// The helpers are started once for the whole suite and stopped by pid when it
// ends (SshdFixture's destructor), also when a test fails. Each helper's sshd
// runs with MaxStartups raised well above the handful of connections the
// suite opens at once (the probe fan-out over three hosts plus a test's own
// ssh checks), so no unauthenticated connection is dropped under a burst.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/background.hpp"
#include "support/process.hpp"
#include "support/sshd_fixture.hpp"
#include "test_paths.hpp"

namespace yarvo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Background;
using testing::eventually;
using testing::helper_processes;
using testing::read_file;
using testing::write_file;

constexpr const char* kHostNames[] = {"alpha", "bravo", "charlie"};

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// A loopback port that refuses every connection: the socket is bound (so no
// one else gets the port while the suite runs) but never listens.
class DeadPort {
 public:
  DeadPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot bind a loopback port");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~DeadPort() { ::close(fd_); }
  DeadPort(const DeadPort&) = delete;
  DeadPort& operator=(const DeadPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Every file under a directory with its contents, to show a command changed
// nothing there.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  if (!fs::exists(dir)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), dir).string()] = read_file(entry.path());
    else files[fs::relative(entry.path(), dir).string() + "/"] = "";
  }
  return files;
}

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A job of some other client on a helper: the lock of a work directory held
// with flock, as the helper's own jobs hold theirs, so the helper counts one
// job running.
class ForeignJob {
 public:
  explicit ForeignJob(const fs::path& lock) {
    fs::create_directories(lock.parent_path());
    fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0) throw std::runtime_error("cannot lock " + lock.string());
  }
  ~ForeignJob() { ::close(fd_); }
  ForeignJob(const ForeignJob&) = delete;
  ForeignJob& operator=(const ForeignJob&) = delete;

 private:
  int fd_ = -1;
};

class MainRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    agent_ = testing::SshAgent::start();
    for (int i = 0; i < 3; ++i) {
      helpers_[i] = testing::SshdFixture::start();
      agent_->add(helpers_[i]->identity_file());
    }
    dead_ = std::make_unique<DeadPort>();
  }

  static void TearDownTestSuite() {
    dead_.reset();
    for (auto& helper : helpers_) helper.reset();
    agent_.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(agent_ && helpers_[0] && helpers_[1] && helpers_[2]) << "the helpers did not start";
    // Each test meets helpers with nothing of an earlier test's runs.
    for (int i = 0; i < 3; ++i) {
      for (const auto& entry : fs::directory_iterator(helper(i).state_root())) fs::remove_all(entry.path());
    }
    fs::create_directories(work_tree());
    git({"init", "-q", "-b", "main"});
    git({"config", "user.email", "dev@example.invalid"});
    git({"config", "user.name", "Dev"});
    write_file(work_tree() / "README", "hello\n");
    write_file(work_tree() / "src" / "main.c", "int main(void) { return 0; }\n");
    git({"add", "-A"});
    git({"commit", "-q", "-m", "first"});
  }

  fs::path config_dir() const { return dir_.path() / "config"; }
  fs::path state_dir() const { return dir_.path() / "state"; }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path work_tree() const { return dir_.path() / "work"; }

  static const testing::SshdFixture& helper(int i) { return *helpers_[i]; }
  static int helper_index(const std::string& name) {
    for (int i = 0; i < 3; ++i) {
      if (name == kHostNames[i]) return i;
    }
    return -1;
  }
  // The helper a run went to, from its "running on" line (-1: none).
  static int ran_on(const std::string& err) {
    std::smatch m;
    if (!std::regex_search(err, m, std::regex("yarvo: info: running on ([a-z]+) \\("))) return -1;
    return helper_index(m[1]);
  }
  // The helper's copy of the work tree that syncs update (its seed), when
  // there is exactly one.
  static std::optional<fs::path> seed_of(int i) {
    std::vector<fs::path> seeds;
    std::error_code ec;
    for (const auto& repo : fs::directory_iterator(helper(i).state_root() / ".cache/yarvo/seed", ec)) {
      for (const auto& tree : fs::directory_iterator(repo.path())) seeds.push_back(tree.path());
    }
    if (seeds.size() != 1) return std::nullopt;
    return seeds[0];
  }
  // The paths the seed received in its latest sync, as the helper records
  // them (one file per sync, named by its sequence number).
  static std::string last_received(const fs::path& seed) {
    fs::path last;
    int newest = -1;
    for (const auto& entry : fs::directory_iterator(seed / "changes")) {
      const int seq = std::stoi(entry.path().filename().string());
      if (seq > newest) {
        newest = seq;
        last = entry.path();
      }
    }
    return newest < 0 ? "" : read_file(last);
  }

  void git(std::vector<std::string> args) const {
    spawn::ChildCommand command("git", std::move(args));
    command.cwd = work_tree();
    command.set_env("HOME", home().string());
    command.set_env("GIT_CONFIG_NOSYSTEM", "1");
    auto r = testing::run_process(std::move(command));
    ASSERT_EQ(r.status, 0u) << r.err;
  }

  spawn::ChildCommand command(std::vector<std::string> args, const fs::path& cwd) const {
    spawn::ChildCommand command(YARVO_BINARY, std::move(args));
    command.env_clear = true;
    command.set_env("HOME", home().string());
    command.set_env("PATH", "/usr/bin:/bin");
    command.set_env("YARVO_CONFIG_DIR", config_dir().string());
    command.set_env("YARVO_STATE_DIR", state_dir().string());
    command.set_env("NO_COLOR", "1");
    command.set_env("SSH_AUTH_SOCK", agent_->socket().string());
    // The dead port's host is also looked up by name (DNS, mDNS); no
    // attempts keeps those lookups on this machine.
    command.set_env("RES_OPTIONS", "attempts:0");
    command.cwd = cwd;
    return command;
  }
  testing::ProcessResult yarvo(std::vector<std::string> args, const fs::path& cwd) const {
    return testing::run_process(command(std::move(args), cwd));
  }
  testing::ProcessResult yarvo(std::vector<std::string> args) const { return yarvo(std::move(args), work_tree()); }
  std::unique_ptr<Background> background(std::vector<std::string> args, const std::string& name) const {
    return std::make_unique<Background>(command(std::move(args), work_tree()), dir_.path() / (name + ".out"),
                                        dir_.path() / (name + ".err"));
  }

  // The pool as `host add` leaves it, written directly: three helpers pinned
  // under their aliases, then the dead port. `head` goes before the hosts,
  // `each` into every host's table.
  void write_pool(const std::string& head = "", const std::string& each = "") const {
    std::string config = head, known;
    for (int i = 0; i < 3; ++i) {
      config += fmt::format("[[host]]\nname = \"{}\"\naddress = \"127.0.0.1\"\nport = {}\n{}\n", kHostNames[i],
                            helper(i).port(), each);
      known += helper(i).known_hosts_line(std::string("yarvo-") + kHostNames[i]);
    }
    config += fmt::format("[[host]]\nname = \"gone\"\naddress = \"127.0.0.1\"\nport = {}\n{}", dead_->port(), each);
    write_file(config_dir() / "config.toml", config);
    write_file(config_dir() / "known_hosts", known);
  }

  // What the helper's state root holds (the tool's copies, slots, jobs),
  // relative paths only.
  static std::vector<std::string> helper_state(int i) {
    std::vector<std::string> names;
    for (const auto& [name, text] : snapshot(helper(i).state_root())) names.push_back(name);
    return names;
  }

  testing::TempDir dir_{"yarvo-road"};

  static inline std::unique_ptr<testing::SshAgent> agent_;
  static inline std::unique_ptr<testing::SshdFixture> helpers_[3];
  static inline std::unique_ptr<DeadPort> dead_;
};

TEST_F(MainRoad, HostAddPinsEachHelperAndHostListShowsThePool) {
  for (int i = 0; i < 3; ++i) {
    auto r = yarvo({"host", "add", kHostNames[i], "--address", "127.0.0.1", "--port",
                    std::to_string(helper(i).port()), "--fingerprint", helper(i).fingerprint()});
    ASSERT_EQ(r.status, 0u) << r.err;
    const std::string hostname = trimmed(helper(i).run("uname -n").out);
    const std::string arch = trimmed(helper(i).run("uname -m").out);
    EXPECT_EQ(r.err, fmt::format("yarvo: note: looking for {0} on port {1}\n"
                                 "yarvo: done: added {0} (Linux {2}, hostname {3}) at 127.0.0.1:{1} via configured; "
                                 "key pinned as yarvo-{0}\n",
                                 kHostNames[i], helper(i).port(), arch, hostname));
  }
  std::string pins;
  for (int i = 0; i < 3; ++i) pins += helper(i).known_hosts_line(std::string("yarvo-") + kHostNames[i]);
  EXPECT_EQ(read_file(config_dir() / "known_hosts"), pins);

  // A fingerprint that does not match pins nothing and adds nothing.
  const std::string config_before = read_file(config_dir() / "config.toml");
  auto wrong = yarvo({"host", "add", "delta", "--address", "127.0.0.1", "--port", std::to_string(helper(0).port()),
                      "--fingerprint", helper(1).fingerprint()});
  EXPECT_EQ(wrong.status, 125u);
  EXPECT_THAT(wrong.err, HasSubstr("yarvo: error: "));
  EXPECT_EQ(read_file(config_dir() / "known_hosts"), pins);
  EXPECT_EQ(read_file(config_dir() / "config.toml"), config_before);

  // The dead port joins the pool by hand, as a user editing config.toml would.
  write_file(config_dir() / "config.toml",
             config_before + fmt::format("\n[[host]]\nname = \"gone\"\naddress = \"127.0.0.1\"\nport = {}\n",
                                         dead_->port()));

  auto list = yarvo({"--plain", "host", "list"});
  ASSERT_EQ(list.status, 0u) << list.err;
  EXPECT_EQ(list.out, fmt::format("host: alpha, port: {}, last address: 127.0.0.1\n"
                                  "host: bravo, port: {}, last address: 127.0.0.1\n"
                                  "host: charlie, port: {}, last address: 127.0.0.1\n"
                                  "host: gone, port: {}\n",
                                  helper(0).port(), helper(1).port(), helper(2).port(), dead_->port()));

  // status probes the pool: a live row for each helper, the dead port's row
  // unreachable, with the reason as a warning.
  auto status = yarvo({"--plain", "status"});
  ASSERT_EQ(status.status, 0u) << status.err;
  std::vector<std::string> rows;
  for (std::size_t at = 0; at < status.out.size();) {
    const auto end = status.out.find('\n', at);
    rows.push_back(status.out.substr(at, end - at));
    at = end == std::string::npos ? status.out.size() : end + 1;
  }
  ASSERT_EQ(rows.size(), 4u) << status.out;
  for (int i = 0; i < 3; ++i) {
    const std::string arch = trimmed(helper(i).run("uname -m").out);
    EXPECT_THAT(rows[i], ::testing::StartsWith(fmt::format("host: {}, address: 127.0.0.1 (", kHostNames[i])));
    EXPECT_THAT(rows[i], HasSubstr(fmt::format("), arch: {}, default pool: yes, cores: ", arch)));
    EXPECT_THAT(rows[i], ::testing::ContainsRegex(", jobs: 0/[0-9]+, "));
    EXPECT_THAT(rows[i], ::testing::EndsWith(", facts: live"));
  }
  EXPECT_EQ(rows[3], "host: gone, address: unreachable");
  EXPECT_EQ(status.err,
            "yarvo: warning: gone: cannot reach host `gone`; tried:\n  |   127.0.0.1 (configured): unreachable\n"
            "  |   next: is it switched on, awake and on the same network, with WSL running? check with `yarvo "
            "status`\n");
}

TEST_F(MainRoad, RunStreamsPassesTheStatusThroughAndResendsOnlyTheEditedFile) {
  write_pool();
  auto first = yarvo({"run", "--", "sh", "-c", "echo out; echo err >&2; cat src/main.c; exit 3"});
  EXPECT_EQ(first.status, 3u) << first.err;
  EXPECT_EQ(first.out, "out\nint main(void) { return 0; }\n");
  EXPECT_THAT(first.err, HasSubstr("\nerr\n"));
  EXPECT_THAT(first.err, ::testing::ContainsRegex("yarvo: note: picked (alpha|bravo|charlie) \\(load "));
  EXPECT_THAT(first.err, HasSubstr("yarvo: note: synced 2 files (2 sent, 35 bytes, 0 deleted)\n"));
  const int host = ran_on(first.err);
  ASSERT_GE(host, 0) << first.err;
  EXPECT_THAT(first.err, HasSubstr(fmt::format("yarvo: failed: exit 3 on {} in ", kHostNames[host])));
  const auto seed = seed_of(host);
  ASSERT_TRUE(seed) << "no single seed on " << kHostNames[host];
  EXPECT_EQ(last_received(*seed), std::string("README\0src/main.c\0", 18));

  write_file(work_tree() / "src" / "main.c", "int main(void) { return 42; }\n");
  auto second = yarvo({"-vv", "run", "--host", kHostNames[host], "--", "cat", "src/main.c"});
  EXPECT_EQ(second.status, 0u) << second.err;
  EXPECT_EQ(second.out, "int main(void) { return 42; }\n");
  EXPECT_THAT(second.err, HasSubstr("yarvo: note: synced 2 files (1 sent, 30 bytes, 0 deleted)\n"));
  EXPECT_THAT(second.err, HasSubstr("sync plan stats=Stats { files: 2, sent: 1, bytes: 30, deleted: 0,"));
  // One named host: its manifest was fetched beside the pick, and the edit
  // made after the last sync still travelled.
  EXPECT_THAT(second.err, HasSubstr("manifest fetched beside the host pick is used"));
  EXPECT_THAT(second.err, HasSubstr(fmt::format("yarvo: done: exit 0 on {} in ", kHostNames[host])));
  EXPECT_EQ(last_received(*seed), std::string("src/main.c\0", 11));
  EXPECT_EQ(read_file(*seed / "tree/src/main.c"), "int main(void) { return 42; }\n");
  for (int other = 0; other < 3; ++other) {
    if (other != host) {
      EXPECT_FALSE(seed_of(other)) << kHostNames[other] << " got a copy it never ran";
    }
  }
}

TEST_F(MainRoad, ARunCallOpenedBesideThePickCarriesTheInputOrIsGivenUpLeavingNothing) {
  // A pool of one, whose pick may wait in the queue (a named host never does).
  write_file(config_dir() / "config.toml",
             fmt::format("[[host]]\nname = \"alpha\"\naddress = \"127.0.0.1\"\nport = {}\nmax_jobs = 1\n",
                         helper(0).port()));
  write_file(config_dir() / "known_hosts", helper(0).known_hosts_line("yarvo-alpha"));
  // More input than any pipe holds, so that it is relayed while the job reads.
  std::string input;
  for (int i = 0; input.size() < 300000; ++i) input += fmt::format("line {}\n", i);
  const std::vector<std::string> job = {"-vv", "run", "--", "sh", "-c", "cat; exit 4"};
  auto taken = testing::run_process(command(job, work_tree()), input);
  EXPECT_EQ(taken.status, 4u) << taken.err;
  EXPECT_TRUE(taken.out == input) << taken.out.size() << " of " << input.size() << " bytes";
  EXPECT_THAT(taken.err, HasSubstr("the run call opened beside the pick is used"));

  // A pick that waits in the queue gives the early call up: the job's input
  // still arrives whole, by a call of its own.
  const fs::path in = dir_.path() / "input";
  write_file(in, input);
  auto busy = std::make_unique<ForeignJob>(helper(0).state_root() / ".cache/yarvo/work/other-client/lock");
  spawn::ChildCommand queued = command(job, work_tree());
  queued.set_env("YARVO_TEST_IN", in.string());
  Background waiting(queued, dir_.path() / "queued.out", dir_.path() / "queued.err");
  ASSERT_TRUE(eventually([&] { return waiting.err().find("queued at position 1") != std::string::npos; }))
      << waiting.err();
  busy.reset();
  EXPECT_EQ(waiting.wait(), 4u) << waiting.err();
  EXPECT_TRUE(waiting.out() == input) << waiting.out().size() << " of " << input.size() << " bytes";
  EXPECT_THAT(waiting.err(), HasSubstr("the run call opened beside the pick was given up"));
  EXPECT_THAT(waiting.err(), Not(HasSubstr("the run call opened beside the pick is used")));

  // A host that cannot be reached: its early call's ssh says nothing.
  write_pool();
  auto down = yarvo({"run", "--host", "gone", "--", "true"});
  EXPECT_EQ(down.status, 125u) << down.err;
  EXPECT_EQ(down.err.find("ssh:"), std::string::npos) << down.err;
  EXPECT_EQ(down.err.find("refused"), std::string::npos) << down.err;

  // Nothing of the given-up calls stays on the helper, and no run is left
  // half set up there.
  EXPECT_TRUE(eventually([&] {
    const auto processes = helper_processes(helper(0));
    return std::none_of(processes.begin(), processes.end(),
                        [](const std::string& c) { return c.find("bash") != std::string::npos; });
  })) << ::testing::PrintToString(helper_processes(helper(0)));
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(helper(0).state_root() / ".cache/yarvo/work", ec)) {
    EXPECT_EQ(entry.path().filename(), "other-client") << "left behind: " << entry.path();
  }
}

TEST_F(MainRoad, ASingleCandidateIsProbedThroughItsSessionOrFoundAnewWhereItMoved) {
  write_file(config_dir() / "config.toml",
             fmt::format("[[host]]\nname = \"alpha\"\naddress = \"127.0.0.1\"\nport = {}\n", helper(0).port()));
  write_file(config_dir() / "known_hosts", helper(0).known_hosts_line("yarvo-alpha"));
  // The probe rides the session the early manifest opens: the pick makes no
  // login of its own.
  // Its login starts before the repository is looked at, and the session
  // the early manifest opens is that login.
  auto first = yarvo({"-vv", "run", "--", "cat", "README"});
  EXPECT_EQ(first.status, 0u) << first.err;
  EXPECT_EQ(first.out, "hello\n");
  const auto ahead = first.err.find("helper session login started ahead");
  ASSERT_NE(ahead, std::string::npos) << first.err;
  EXPECT_LT(ahead, first.err.find("repository repo="));
  EXPECT_EQ(first.err.find("helper session started"), first.err.rfind("helper session started"));
  EXPECT_THAT(first.err, Not(HasSubstr("logins started ahead dropped")));
  EXPECT_THAT(first.err, HasSubstr("host found through its helper session host=\"alpha\" address=\"127.0.0.1\""));
  EXPECT_THAT(first.err, Not(HasSubstr("resolution stage")));
  EXPECT_THAT(first.err, HasSubstr("the run call opened beside the pick is used"));
  // Three logins in all: the session, the run call and its lifeline; the
  // second phase's wait, given up when the job ended well, goes through the
  // session.
  EXPECT_EQ(count_of(first.err, "DEBUG ssh host="), 3u) << first.err;
  const std::string remembered = read_file(state_dir() / "hosts.json");
  ASSERT_THAT(remembered, HasSubstr("\"address\": \"127.0.0.1\""));

  // The remembered address went stale (nothing answers there): the session
  // cannot open, and the pick's own call finds the host at its configured
  // address; what was opened beside the pick is given up.
  std::string stale = remembered;
  stale.replace(stale.find("127.0.0.1"), 9, "127.0.0.2");
  write_file(state_dir() / "hosts.json", stale);
  write_file(work_tree() / "README", "moved\n");
  auto second = yarvo({"-vv", "run", "--", "cat", "README"});
  EXPECT_EQ(second.status, 0u) << second.err;
  EXPECT_EQ(second.out, "moved\n");
  EXPECT_THAT(second.err, Not(HasSubstr("host found through its helper session")));
  EXPECT_THAT(second.err, HasSubstr("candidate failed host=\"alpha\" address=\"127.0.0.2\""));
  EXPECT_THAT(second.err, HasSubstr("host found host=\"alpha\" address=\"127.0.0.1\" source=configured"));
  EXPECT_THAT(second.err, Not(HasSubstr("the run call opened beside the pick is used")));
  EXPECT_THAT(read_file(state_dir() / "hosts.json"), HasSubstr("\"address\": \"127.0.0.1\""));

  // Outside a git tree no login starts: the refusal comes alone.
  const fs::path outside = state_dir().parent_path() / "not-a-project";
  fs::create_directories(outside);
  auto refused = yarvo({"-vv", "run", "--", "true"}, outside);
  EXPECT_NE(refused.status, 0u);
  EXPECT_THAT(refused.err, HasSubstr("is not in one"));
  EXPECT_THAT(refused.err, Not(HasSubstr("login started ahead")));
}

TEST_F(MainRoad, DeletionsAndRenamesReachTheCopyAndSecretsNeverLeave) {
  write_pool();
  write_file(work_tree() / "src" / "old.c", "old\n");
  write_file(work_tree() / "docs" / "guide.txt", "guide\n");
  write_file(work_tree() / ".env", "API_TOKEN=hunter2-laptop-only\n");
  write_file(work_tree() / "keys" / "id_rsa", "-----BEGIN hunter2-laptop-only-----\n");
  write_file(work_tree() / "keys" / "id_rsa.pub", "ssh-ed25519 AAAA public\n");
  git({"add", "-A"});
  git({"commit", "-q", "-m", "more"});
  const auto listing = [&] { return yarvo({"run", "--host", "bravo", "--", "sh", "-c", "find . -type f | LC_ALL=C sort"}); };

  auto first = listing();
  ASSERT_EQ(first.status, 0u) << first.err;
  EXPECT_EQ(first.out, "./README\n./docs/guide.txt\n./keys/id_rsa.pub\n./src/main.c\n./src/old.c\n");
  EXPECT_THAT(first.err, HasSubstr("yarvo: note: kept 2 secret-looking file(s) on this machine: .env, keys/id_rsa "
                                   "(allow with secret_allow in the config)\n"));

  fs::remove(work_tree() / "src" / "old.c");
  fs::rename(work_tree() / "docs" / "guide.txt", work_tree() / "docs" / "manual.txt");
  auto second = listing();
  ASSERT_EQ(second.status, 0u) << second.err;
  EXPECT_EQ(second.out, "./README\n./docs/manual.txt\n./keys/id_rsa.pub\n./src/main.c\n");
  EXPECT_THAT(second.err, HasSubstr("yarvo: note: synced 4 files (1 sent, 6 bytes, 2 deleted)\n"));
  const auto seed = seed_of(1);
  ASSERT_TRUE(seed);
  EXPECT_FALSE(fs::exists(*seed / "tree/src/old.c"));
  EXPECT_FALSE(fs::exists(*seed / "tree/docs/guide.txt"));
  EXPECT_EQ(read_file(*seed / "tree/docs/manual.txt"), "guide\n");

  // Nothing of the secrets is anywhere on any helper: no such file, and no
  // file holding their text.
  for (int i = 0; i < 3; ++i) {
    for (const auto& [name, text] : snapshot(helper(i).state_root())) {
      const std::string base = fs::path(name).filename().string();
      EXPECT_NE(base, ".env") << kHostNames[i] << ": " << name;
      EXPECT_NE(base, "id_rsa") << kHostNames[i] << ": " << name;
      EXPECT_EQ(text.find("hunter2-laptop-only"), std::string::npos) << kHostNames[i] << ": " << name;
    }
  }
}

TEST_F(MainRoad, ConcurrentRunsTakeTurnsOnTheOneFreeJobSlot) {
  // One job slot on every host, and bravo and charlie are busy with another
  // client's job: two runs must share alpha, one after the other.
  write_pool("", "max_jobs = 1\n");
  ForeignJob bravo_busy(helper(1).state_root() / ".cache/yarvo/work/other-client/lock");
  ForeignJob charlie_busy(helper(2).state_root() / ".cache/yarvo/work/other-client/lock");
  // Each job notes its start and end on the helper it runs on and holds its
  // slot until the test lets it go.
  const fs::path gates = dir_.path() / "gates";
  fs::create_directories(gates);
  const auto job = [&](const std::string& name) {
    return std::vector<std::string>{
        "run", "--", "sh", "-c",
        fmt::format("echo 'start {0}' >>\"$HOME/jobs.log\"; echo started; while [ ! -e '{1}' ]; do sleep 0.1; done; "
                    "echo 'end {0}' >>\"$HOME/jobs.log\"",
                    name, (gates / name).string())};
  };

  auto first = background(job("first"), "first");
  ASSERT_TRUE(eventually([&] { return first->out() == "started\n"; })) << first->err();
  auto second = background(job("second"), "second");
  ASSERT_TRUE(eventually([&] { return count_of(second->err(), "queued at position 1") > 0; })) << second->err();
  // Right after the first run started, alpha counts its job twice: once on
  // the helper, and once as the claim that has only just started.
  EXPECT_THAT(second->err(),
              ::testing::ContainsRegex("yarvo: note: no host has room yet \\(alpha: [12] of 1 job slots in use; bravo: 1 of 1 "
                                       "job slots in use; charlie: 1 of 1 job slots in use\\); queued at position 1, "
                                       "waiting up to 5m\n"));
  EXPECT_EQ(second->out(), "");

  write_file(gates / "first", "");
  EXPECT_EQ(first->wait(), 0u) << first->err();
  ASSERT_TRUE(eventually([&] { return second->out() == "started\n"; })) << second->err();
  write_file(gates / "second", "");
  EXPECT_EQ(second->wait(), 0u) << second->err();

  EXPECT_THAT(first->err(), HasSubstr("yarvo: info: running on alpha ("));
  EXPECT_THAT(second->err(), HasSubstr("yarvo: info: running on alpha ("));
  EXPECT_EQ(read_file(helper(0).state_root() / "jobs.log"), "start first\nend first\nstart second\nend second\n");
  EXPECT_FALSE(fs::exists(helper(1).state_root() / "jobs.log"));
  EXPECT_FALSE(fs::exists(helper(2).state_root() / "jobs.log"));
}

TEST_F(MainRoad, CtrlCEndsTheRunWith130AndLeavesNoJobOnTheHelper) {
  write_pool();
  auto run = background({"run", "--", "sh", "-c", "echo started; sleep 30"}, "run");
  ASSERT_TRUE(eventually([&] { return run->out() == "started\n"; })) << run->err();
  const int host = ran_on(run->err());
  ASSERT_GE(host, 0) << run->err();
  // The job's own processes on the helper: its shell and the sleep.
  const auto job_processes = [&] {
    std::vector<std::string> job;
    for (const auto& command : helper_processes(helper(host))) {
      if (command == "sleep 30" || command.find("echo started") != std::string::npos) job.push_back(command);
    }
    return job;
  };
  ASSERT_TRUE(eventually([&] { return std::ranges::count(job_processes(), std::string("sleep 30")) == 1; }))
      << ::testing::PrintToString(helper_processes(helper(host)));

  ASSERT_TRUE(run->interrupt());
  ASSERT_TRUE(eventually([&] { return run->ended(); }, std::chrono::seconds(60))) << run->err();
  EXPECT_EQ(run->wait(), 130u) << run->err();
  EXPECT_THAT(run->err(), HasSubstr(fmt::format("yarvo: failed: exit 130 on {} in ", kHostNames[host])));
  EXPECT_TRUE(eventually([&] { return job_processes().empty(); })) << ::testing::PrintToString(job_processes());
}

TEST_F(MainRoad, EveryHelperDownFallsBackOnlyWhenTheConfigAllows) {
  // The three helpers' names, each at a port where nothing answers, and the
  // dead port's host.
  const DeadPort down[3];
  std::string hosts, reasons;
  for (int i = 0; i < 4; ++i) {
    const std::string name = i < 3 ? kHostNames[i] : "gone";
    hosts += fmt::format("[[host]]\nname = \"{}\"\naddress = \"127.0.0.1\"\nport = {}\n", name,
                         i < 3 ? down[i].port() : dead_->port());
    reasons += fmt::format(
        "  |   {0}: cannot reach host `{0}`; tried:\n  |   127.0.0.1 (configured): unreachable\n  |   next: is it "
        "switched on, awake and on the same network, with WSL running? check with `yarvo status`\n",
        name);
  }
  const std::vector<std::string> args = {"run", "--", "sh", "-c", "pwd; exit 7"};

  write_file(config_dir() / "config.toml", hosts);
  auto refused = yarvo(args);
  EXPECT_EQ(refused.status, 125u) << refused.err;
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "yarvo: error: no usable host:\n" + reasons +
                "  |   next: `yarvo status` shows each host's state; `yarvo add NAME` adds another helper; `yarvo run "
                "--host local -- CMD` runs on this machine, and `[local] fallback = true` in the config does that "
                "automatically when no helper is reachable\n");

  write_file(config_dir() / "config.toml", "[local]\nfallback = true\n\n" + hosts);
  auto local = yarvo(args);
  EXPECT_EQ(local.status, 7u) << local.err;
  EXPECT_EQ(local.out, fs::canonical(work_tree()).string() + "\n");
  EXPECT_THAT(local.err, HasSubstr("yarvo: warning: no helper is reachable; running on this machine because [local] "
                                   "fallback = true\nyarvo: info: running on local ("));
  EXPECT_THAT(local.err, HasSubstr("yarvo: failed: exit 7 on local in "));
}

TEST_F(MainRoad, BadInputIsRefusedAndChangesNothing) {
  write_pool();
  const fs::path outside = dir_.path() / "not-a-project";
  fs::create_directories(outside);
  struct Case {
    std::string what;
    std::string config;  // replaces config.toml when not empty
    std::vector<std::string> args;
    fs::path cwd;
    std::uint32_t status;
    std::string err;
  };
  const std::string pool = read_file(config_dir() / "config.toml");
  const std::vector<Case> cases = {
      {"malformed config.toml", pool + "[[host]\nname = \"x\"\n", {"run", "--", "true"}, work_tree(), 125u,
       "yarvo: error: config " + (config_dir() / "config.toml").string() + ": line "},
      {"a --needs term that does not parse", "", {"run", "--needs", "cores>=lots", "--", "true"}, work_tree(), 125u,
       "yarvo: error: cannot use requirement `cores>=lots`: "},
      {"not a git work tree", "", {"run", "--", "true"}, outside, 125u,
       "yarvo: error: yarvo runs a command from inside a git project, and " + outside.string() +
           " is not in one\n  |   next: `cd` into your project folder first (or make this folder a project with "
           "`git init`)\n"},
      {"an unknown --host", "", {"run", "--host", "nosuch", "--", "true"}, work_tree(), 125u,
       "yarvo: error: no host named `nosuch` in the config; add it with `yarvo host add nosuch`\n"},
      {"no command after the dashes", "", {"run", "--"}, work_tree(), 2u,
       "error: COMMAND (the words after `--`) is required\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(config_dir() / "config.toml", c.config.empty() ? pool : c.config);
    const auto config_before = snapshot(config_dir());
    const auto state_before = snapshot(state_dir());
    auto r = yarvo(c.args, c.cwd);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_THAT(r.err, ::testing::StartsWith(c.err));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(snapshot(config_dir()), config_before);
    EXPECT_EQ(snapshot(state_dir()), state_before);
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(helper_state(i), std::vector<std::string>{}) << kHostNames[i];
}

}  // namespace
}  // namespace yarvo
