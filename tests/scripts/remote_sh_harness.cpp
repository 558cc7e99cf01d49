#include "scripts/remote_sh_harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "embedded.hpp"
#include "sync.hpp"

extern char** environ;

namespace yarvo::test::remote_sh {

namespace {

const char* const kScriptPath = YARVO_SOURCE_DIR "/scripts/remote.sh";

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::string env_value(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

}  // namespace

std::string blanked_body(std::string_view script) {
  std::string body;
  std::size_t pos = 0;
  while (pos < script.size()) {
    std::size_t end = script.find('\n', pos);
    std::string_view line = script.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? script.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] != '#') body.append(line);
    body.push_back('\n');
  }
  return body;
}

std::string quote(std::string_view word) {
  static constexpr std::string_view safe =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_./=:,+@%";
  if (!word.empty() && word.find_first_not_of(safe) == std::string_view::npos) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

std::string remote_command(const std::vector<std::string>& words) {
  std::string payload = "printf '\\001yarvo-frame\\n'\nset --";
  for (const auto& w : words) payload += " " + quote(w);
  payload += "\n";
  payload += blanked_body(yarvo::embedded::remote_sh);
  return "bash -c 'eval \"$(printf %s " + sync::base64(payload) + " | base64 -d)\"' yarvo";
}

// ---- temporary directories ------------------------------------------------------

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "yarvo-remote-sh-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// ---- processes -------------------------------------------------------------------

Running::Running(pid_t pid, int input, fs::path out, fs::path err, bool verb)
    : pid_(pid), input_(input), out_(std::move(out)), err_(std::move(err)), verb_(verb) {}

Running::Running(Running&& other) noexcept
    : pid_(other.pid_),
      input_(other.input_),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      verb_(other.verb_),
      reaped_(other.reaped_),
      status_(other.status_) {
  other.pid_ = -1;
  other.input_ = -1;
}

Running::~Running() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (input_ >= 0) ::close(input_);
}

bool Running::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(input_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Running::close_input() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

bool Running::ended() {
  if (reaped_) return true;
  // WNOWAIT keeps the child reapable so wait() still gets its status.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == pid_;
}

Result Running::wait() {
  close_input();
  if (!reaped_) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::waitpid(pid_, &status_, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "process " << pid_ << " did not end within 30 s; killed";
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    reaped_ = true;
  }
  Result r;
  r.code = decode_status(status_);
  r.out = read_file(out_);
  r.err = read_file(err_);
  if (verb_ && r.out.starts_with(kFrameMark)) {
    r.framed = true;
    r.out.erase(0, kFrameMark.size());
  }
  return r;
}

Running start_process(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool verb,
                      const fs::path& scratch) {
  static int counter = 0;
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++counter);
  const fs::path out = scratch / ("out-" + tag);
  const fs::path err = scratch / ("err-" + tag);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

  // The test process ignores SIGPIPE; the script must see the default.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    throw std::runtime_error("posix_spawnp failed for " + argv[0]);
  }
  return Running(pid, fds[1], out, err, verb);
}

// ---- the fake helper ---------------------------------------------------------------

Helper::Helper() : home_(dir_.path() / "home"), scratch_(dir_.path() / "scratch") {
  // The writer of a process that stopped reading must get EPIPE, not die.
  ::signal(SIGPIPE, SIG_IGN);
  fs::create_directories(home_);
  fs::create_directories(scratch_);
}

std::vector<std::string> Helper::env() const {
  return {"HOME=" + home_.string(), "PATH=" + env_value("PATH", "/usr/bin:/bin"), "LANG=C.UTF-8"};
}

Result Helper::run(const std::vector<std::string>& argv, std::string_view input, bool verb) const {
  Running proc = start_process(argv, env(), verb, scratch_);
  bool taken = true;
  std::thread writer([&] {
    taken = proc.write(input);
    proc.close_input();
  });
  writer.join();
  Result r = proc.wait();
  r.input_taken = taken;
  return r;
}

Result Helper::call(const std::vector<std::string>& words, std::string_view input) const {
  return run({"/bin/sh", "-c", remote_command(words)}, input, true);
}

Running Helper::start(const std::vector<std::string>& words) const {
  // `exec` so that the process id is the script's own bash.
  return start_process({"/bin/sh", "-c", "exec " + remote_command(words)}, env(), true, scratch_);
}

Result Helper::source_and_run(const std::string& snippet, std::string_view input) const {
  return run({"bash", "-c", "source " + quote(kScriptPath) + "\n" + snippet}, input, false);
}

Result Helper::shell(const std::string& command, std::string_view input) const {
  return run({"/bin/sh", "-c", command}, input, false);
}

// ---- fixtures ------------------------------------------------------------------------

void write_file(const fs::path& path, std::string_view content, fs::perms mode) {
  fs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  fs::permissions(path, mode);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

void set_mtime(const fs::path& path, long seconds) {
  struct timespec times[2];
  times[0].tv_sec = seconds;
  times[0].tv_nsec = 0;
  times[1] = times[0];
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

std::string gnu_tar(const Helper& helper, const fs::path& dir, const std::vector<std::string>& members) {
  // What the client sends when nothing changed: the two end blocks alone.
  if (members.empty()) return std::string(1024, '\0');
  std::string cmd = "tar --format=gnu --owner=0 --group=0 --numeric-owner --no-recursion -C " + quote(dir.string()) +
                    " -cf - --";
  for (const auto& m : members) cmd += " " + quote(m);
  Result r = helper.shell(cmd);
  EXPECT_EQ(r.code, 0) << r.err;
  return r.out;
}

std::string nul_list(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) {
    out += p;
    out.push_back('\0');
  }
  return out;
}

std::vector<ManifestRecord> parse_manifest(std::string_view answer) {
  std::vector<ManifestRecord> records;
  std::size_t pos = 0;
  while (pos < answer.size()) {
    std::size_t end = answer.find('\0', pos);
    EXPECT_NE(end, std::string_view::npos) << "manifest record without NUL";
    if (end == std::string_view::npos) end = answer.size();
    std::string_view rec = answer.substr(pos, end - pos);
    pos = end + 1;
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (fields.size() < 5) {
      const std::size_t tab = rec.find('\t', start);
      if (tab == std::string_view::npos) break;
      fields.emplace_back(rec.substr(start, tab - start));
      start = tab + 1;
    }
    fields.emplace_back(rec.substr(start));
    EXPECT_EQ(fields.size(), 6u) << "malformed record: " << rec;
    if (fields.size() != 6) continue;
    records.push_back({fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]});
  }
  return records;
}

std::map<std::string, ManifestRecord> manifest_files(std::string_view answer) {
  std::map<std::string, ManifestRecord> files;
  for (auto& r : parse_manifest(answer)) {
    if (r.type != "G") files[r.path] = r;
  }
  return files;
}

}  // namespace yarvo::test::remote_sh
