#include "helper/spawn.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <exception>
#include <mutex>
#include <span>
#include <thread>

#include "base/env.hpp"
#include "base/text.hpp"
#include "cli/log.hpp"
#include "platform/pipe.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#include <sys/stat.h>
#endif

#include <cerrno>

extern char** environ;
#endif

namespace yarvo::spawn {

namespace {

// Guards nothing but the act of creating a child. Never destroyed, so a spawn
// from a thread that outlives static destruction still finds it.
std::mutex& spawn_lock() {
  static auto* lock = new std::mutex;
  return *lock;
}

}  // namespace

ChildCommand& ChildCommand::set_env(std::string name, std::string value) {
  for (auto& [n, v] : env) {
    if (n == name) {
      v = std::move(value);
      return *this;
    }
  }
  env.emplace_back(std::move(name), std::move(value));
  return *this;
}

std::optional<std::string> ChildCommand::env_value(std::string_view name) const {
  for (const auto& [n, v] : env) {
#ifdef _WIN32
    // Windows matches variable names without case: SYSTEMROOT is SystemRoot.
    if (text::names_equal(n, name)) return v;
#else
    if (n == name) return v;
#endif
  }
  if (env_clear) return std::nullopt;
  return yarvo::env::get(name);
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, kNoHandle);
  }
  return *this;
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, 0)),
#ifdef _WIN32
      process_(std::move(o.process_)),
#endif
      reaped_(std::exchange(o.reaped_, true)),
      signaled_(o.signaled_),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)),
      status_(o.status_),
      guard_(std::move(o.guard_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    let_go();
    pid_ = std::exchange(o.pid_, 0);
#ifdef _WIN32
    process_ = std::move(o.process_);
#endif
    reaped_ = std::exchange(o.reaped_, true);
    signaled_ = o.signaled_;
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
    status_ = o.status_;
    guard_ = std::move(o.guard_);
  }
  return *this;
}

Child::~Child() { let_go(); }

std::unique_lock<std::mutex> Child::guard() const {
  if (!guard_) return {};
  return std::unique_lock<std::mutex>(*guard_);
}

bool Child::killed_by_signal() const {
  auto lock = guard();
  return signaled_;
}

OsResult<Child> spawn_locked(const ChildCommand& command) {
  std::lock_guard guard(spawn_lock());
  try {
    auto child = detail::create_child(command);
    log::trace("yarvo::spawn", "spawned a child under the spawn lock", {{"ok", child.ok() ? "true" : "false"}});
    return child;
  } catch (...) {
    log::trace("yarvo::spawn", "spawned a child under the spawn lock", {{"ok", "false"}});
    throw;
  }
}

OsResult<std::uint32_t> status_locked(const ChildCommand& command) {
  auto child = spawn_locked(command);
  if (!child) return child.error();
  child.value().stdin_pipe().reset();
  child.value().stdout_pipe().reset();
  child.value().stderr_pipe().reset();
  return child.value().wait();
}

namespace {

// SIGKILL; on Windows any signal ends the child.
constexpr int kKill = 9;

// Threads that keep what their bodies throw, for the caller to rethrow once
// all of them have ended. Leaving the scope joins them.
class Workers {
 public:
  Workers() = default;
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() { join(); }

  template <class F>
  void start(F body) {
    std::exception_ptr& failure = failures_.emplace_back();
    threads_.emplace_back([&failure, body = std::move(body)]() mutable {
      try {
        body();
      } catch (...) {
        failure = std::current_exception();
      }
    });
  }
  void join() {
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  void rethrow() const {
    for (const auto& failure : failures_) {
      if (failure) std::rethrow_exception(failure);
    }
  }

 private:
  std::deque<std::exception_ptr> failures_;  // stable places for the threads to write to
  std::vector<std::thread> threads_;
};

// Reads one output (taken over and closed here) to its end: handed on to
// `sink` when there is one, else kept up to `cap`.
void read_output(Fd pipe, std::size_t cap, Caps::Overflow overflow, platform::ByteSink* sink, std::string& bytes,
                 bool& cut) {
  platform::PipeReader reader(pipe.release());
  std::array<char, 65536> chunk;
  bool sink_failed = false;
  for (;;) {
    std::size_t want = chunk.size();
    if (sink == nullptr && overflow == Caps::Overflow::Close) {
      // Full: one byte more tells whether anything was left unread.
      want = bytes.size() < cap ? std::min<std::size_t>(want, cap - bytes.size()) : 1;
    }
    std::error_code error;
    const std::size_t n = reader.read(std::span<char>(chunk.data(), want), error);
    if (error || n == 0) return;
    if (sink != nullptr) {
      if (!sink_failed && sink->write(std::string_view(chunk.data(), n))) sink_failed = true;
      continue;
    }
    const std::size_t keep = std::min<std::size_t>(n, cap - bytes.size());
    bytes.append(chunk.data(), keep);
    if (keep < n) {
      cut = true;
      if (overflow == Caps::Overflow::Close) return;
    }
  }
}

// Waits for the child until the time limit, or until the watch says it is
// over; kills it there. True when it was killed, or could not be watched and
// was killed for that.
bool watch_until_limit(Child& child, const Watch& watch) {
  const auto deadline = watch.time_limit ? std::chrono::steady_clock::now() + *watch.time_limit
                                         : std::chrono::steady_clock::time_point::max();
  for (;;) {
    auto ended = child.try_wait();
    if (ended && ended.value()) return false;
    if (!ended || std::chrono::steady_clock::now() >= deadline || (watch.over && watch.over())) {
      child.kill(kKill);
      return true;
    }
    std::this_thread::sleep_for(watch.poll);
  }
}

OsResult<Captured> run_captured(ChildCommand command, std::optional<std::string_view> input, const Feed* feed,
                                const Caps& caps, const Watch& watch) {
  command.in = input || feed != nullptr ? Stdio::Pipe : Stdio::Null;
  command.out = caps.out_to != nullptr || caps.out > 0 ? Stdio::Pipe : Stdio::Null;
  command.err = caps.err_to != nullptr || caps.err > 0 ? Stdio::Pipe : Stdio::Null;
  auto spawned = spawn_locked(command);
  if (!spawned) return spawned.error();
  Child& child = spawned.value();

  Captured captured;
  // The calling thread reads stdout itself unless it has the input to feed
  // or the clock to watch.
  const bool watched = watch.time_limit || watch.over;
  const bool out_here = feed == nullptr && !watched;
  std::optional<Fd> out_pipe;
  std::optional<Fd> feed_pipe;
  Workers workers;
  try {
    if (watch.started) watch.started(child);
    if (input) {
      workers.start([&captured, bytes = *input, pipe = std::move(child.stdin_pipe())]() mutable {
        platform::PipeWriter writer(pipe.release());
        captured.input_error = writer.write(bytes);
      });
    }
    if (child.stderr_pipe().valid()) {
      workers.start([&captured, &caps, pipe = std::move(child.stderr_pipe())]() mutable {
        read_output(std::move(pipe), caps.err, caps.overflow, caps.err_to, captured.err, captured.err_cut);
      });
    }
    if (child.stdout_pipe().valid()) {
      if (out_here) {
        out_pipe.emplace(std::move(child.stdout_pipe()));
      } else {
        workers.start([&captured, &caps, pipe = std::move(child.stdout_pipe())]() mutable {
          read_output(std::move(pipe), caps.out, caps.overflow, caps.out_to, captured.out, captured.out_cut);
        });
      }
    }
    // A child that reads none of its input while it waits on something
    // else would hold the feed on a full pipe, and the clock with it: the
    // clock is watched beside the feed. The feed touches only its pipe.
    if (feed != nullptr && watched) {
      feed_pipe.emplace(std::move(child.stdin_pipe()));
      workers.start([&captured, &child, &watch] { captured.timed_out = watch_until_limit(child, watch); });
    }
  } catch (...) {
    // Without its readers the child's output cannot be drained: end it.
    child.kill(kKill);
    workers.join();
    (void)child.wait();
    throw;
  }

  std::exception_ptr failure;
  try {
    if (feed != nullptr) {
      platform::PipeWriter writer(feed_pipe ? feed_pipe->release() : child.stdin_pipe().release());
      (*feed)(writer);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure && watched && feed == nullptr) captured.timed_out = watch_until_limit(child, watch);
  if (out_pipe) {
    try {
      read_output(std::move(*out_pipe), caps.out, caps.overflow, caps.out_to, captured.out, captured.out_cut);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  workers.join();
  auto status = child.wait();
  if (failure) std::rethrow_exception(failure);
  workers.rethrow();
  if (!status) return status.error();
  captured.status = status.value();
  return captured;
}

}  // namespace

OsResult<Captured> capture(ChildCommand command, std::optional<std::string_view> input, const Caps& caps,
                           const Watch& watch) {
  return run_captured(std::move(command), input, nullptr, caps, watch);
}

OsResult<Captured> capture(ChildCommand command, const Feed& feed, const Caps& caps, const Watch& watch) {
  return run_captured(std::move(command), std::nullopt, &feed, caps, watch);
}

#ifndef _WIN32

namespace {

std::error_code os_error(int code) { return {code, std::system_category()}; }

// A pipe whose ends are both close-on-exec; the child's end is dup2'ed onto
// its standard stream by the spawn, which clears the flag on that copy only.
// Ends that land on 0, 1 or 2 (the tool's own stream was closed) are moved
// up, because dup2 onto the same number would keep close-on-exec set.
std::error_code make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return os_error(errno);
  Fd r(fds[0]), w(fds[1]);
  for (Fd* end : {&r, &w}) {
    if (end->get() > 2) continue;
    int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return os_error(errno);
    *end = Fd(moved);
  }
  read_end = std::move(r);
  write_end = std::move(w);
  return {};
}

std::vector<std::string> environment_of(const ChildCommand& command) {
  std::vector<std::string> entries;
  if (!command.env_clear) {
    for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  }
  for (const auto& [name, value] : command.env) {
    std::string prefix = name + "=";
    std::string entry = prefix + value;
    bool replaced = false;
    for (auto& existing : entries) {
      if (existing.compare(0, prefix.size(), prefix) == 0) {
        existing = entry;
        replaced = true;
        break;
      }
    }
    if (!replaced) entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<std::string> argv_of(const ChildCommand& command) {
  std::vector<std::string> texts;
  texts.reserve(command.args.size() + 1);
  texts.push_back(command.program);
  texts.insert(texts.end(), command.args.begin(), command.args.end());
  return texts;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// RAII holders for the posix_spawn attribute and file-action objects.
struct Actions {
  posix_spawn_file_actions_t value;
  Actions() { posix_spawn_file_actions_init(&value); }
  ~Actions() { posix_spawn_file_actions_destroy(&value); }
};
struct Attributes {
  posix_spawnattr_t value;
  Attributes() { posix_spawnattr_init(&value); }
  ~Attributes() { posix_spawnattr_destroy(&value); }
};

// One standard stream of the child: prepares its pipe or null device.
// `parent_end` receives the tool's end of a pipe.
std::error_code plan_stream(Stdio mode, int target, bool child_reads, Actions& actions, Fd& parent_end,
                            Fd& child_end) {
  switch (mode) {
    case Stdio::Inherit:
      return {};
    case Stdio::Null: {
      int rc = posix_spawn_file_actions_addopen(&actions.value, target, "/dev/null",
                                                child_reads ? O_RDONLY : O_WRONLY, 0);
      return rc == 0 ? std::error_code{} : os_error(rc);
    }
    case Stdio::Pipe: {
      Fd read_end, write_end;
      if (auto ec = make_pipe(read_end, write_end)) return ec;
      child_end = child_reads ? std::move(read_end) : std::move(write_end);
      parent_end = child_reads ? std::move(write_end) : std::move(read_end);
      int rc = posix_spawn_file_actions_adddup2(&actions.value, child_end.get(), target);
      return rc == 0 ? std::error_code{} : os_error(rc);
    }
  }
  return {};
}

#ifdef __linux__

// The program file that posix_spawnp would run: a name with a slash as it
// is, a bare one looked up on the tool's PATH (an empty entry is the
// current directory).
OsResult<std::string> program_file(const std::string& program) {
  if (program.empty()) return os_error(ENOENT);
  if (program.find('/') != std::string::npos) return program;
  const auto path = env::get("PATH");
  const std::string dirs = path ? *path : "/usr/local/bin:/bin:/usr/bin";
  int last = ENOENT;
  for (std::size_t at = 0; at <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', at), dirs.size());
    std::string dir = dirs.substr(at, end - at);
    at = end + 1;
    const std::string file = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::access(file.c_str(), X_OK) == 0) return file;
    last = EACCES;
  }
  return os_error(last);
}

// One standard stream of a forked child: what goes onto `target`.
struct ForkStream {
  Stdio mode = Stdio::Inherit;
  int target = -1;
  bool child_reads = false;
  int pipe_end = -1;  // the child's end of a pipe
};

// The child's way out before its program runs: the error to the tool.
[[noreturn]] void fail_forked(int report, int code) {
  (void)!::write(report, &code, sizeof code);
  ::_exit(127);
}

// In the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_forked(const char* file, char* const* argv, char* const* envp, const ForkStream* streams,
                              const char* cwd, pid_t parent, int report, bool with_parent, bool deaf) {
  const auto fail = [report](int code) { fail_forked(report, code); };
  if (with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail(errno);
    // The tool died before the signal was armed: nobody would send it.
    if (::getppid() != parent) ::_exit(127);
  }
  for (int i = 0; i < 3; ++i) {
    const ForkStream& stream = streams[i];
    if (stream.mode == Stdio::Pipe) {
      if (::dup2(stream.pipe_end, stream.target) < 0) fail(errno);
    } else if (stream.mode == Stdio::Null) {
      const int fd = ::open("/dev/null", stream.child_reads ? O_RDONLY : O_WRONLY);
      if (fd < 0) fail(errno);
      if (fd != stream.target) {
        if (::dup2(fd, stream.target) < 0) fail(errno);
        ::close(fd);
      }
    }
  }
  if (cwd != nullptr && ::chdir(cwd) != 0) fail(errno);
  struct sigaction plain{};
  plain.sa_handler = SIG_DFL;
  ::sigemptyset(&plain.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &plain, nullptr);
  if (deaf) {
    struct sigaction ignored{};
    ignored.sa_handler = SIG_IGN;
    ::sigemptyset(&ignored.sa_mask);
    (void)::sigaction(SIGINT, &ignored, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(file, argv, envp);
  fail_forked(report, errno);
}

// The child made by fork and exec rather than posix_spawn, for what
// posix_spawn cannot set up: the parent-death signal, an ignored SIGINT.
// The same streams, directory, signal state and errors as the spawn.
OsResult<Child> create_forked_child(const ChildCommand& command) {
  auto file = program_file(command.program);
  if (!file) return file.error();
  Fd parent_in, parent_out, parent_err, child_in, child_out, child_err;
  ForkStream streams[3] = {{command.in, STDIN_FILENO, true}, {command.out, STDOUT_FILENO, false},
                           {command.err, STDERR_FILENO, false}};
  Fd* parent_ends[3] = {&parent_in, &parent_out, &parent_err};
  Fd* child_ends[3] = {&child_in, &child_out, &child_err};
  for (int i = 0; i < 3; ++i) {
    if (streams[i].mode != Stdio::Pipe) continue;
    Fd read_end, write_end;
    if (auto ec = make_pipe(read_end, write_end)) return ec;
    *child_ends[i] = streams[i].child_reads ? std::move(read_end) : std::move(write_end);
    *parent_ends[i] = streams[i].child_reads ? std::move(write_end) : std::move(read_end);
    streams[i].pipe_end = child_ends[i]->get();
  }
  Fd report_read, report_write;
  if (auto ec = make_pipe(report_read, report_write)) return ec;

  std::vector<std::string> argv_texts = argv_of(command);
  auto argv = pointers_to(argv_texts);
  auto env_texts = environment_of(command);
  auto envp = pointers_to(env_texts);
  const std::string cwd = command.cwd ? command.cwd->string() : std::string();

  // Every signal stays blocked across the fork, so no handler of the tool's
  // runs in the child before the dispositions are reset.
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    exec_forked(file.value().c_str(), argv.data(), envp.data(), streams, command.cwd ? cwd.c_str() : nullptr, parent,
                report_write.get(), command.end_with_parent, command.deaf_to_interrupts);
  }
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) return os_error(fork_errno);
  report_write.reset();
  int code = 0;
  ssize_t got = 0;
  while ((got = ::read(report_read.get(), &code, sizeof code)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof code)) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return os_error(code);
  }
  return Child(pid, std::move(parent_in), std::move(parent_out), std::move(parent_err));
}

#endif

}  // namespace

namespace detail {

OsResult<Child> create_child(const ChildCommand& command) {
#ifdef __linux__
  if (command.end_with_parent || command.deaf_to_interrupts) return create_forked_child(command);
#endif
  Actions actions;
  Attributes attributes;
  Fd parent_in, parent_out, parent_err, child_in, child_out, child_err;
  if (auto ec = plan_stream(command.in, STDIN_FILENO, true, actions, parent_in, child_in)) return ec;
  if (auto ec = plan_stream(command.out, STDOUT_FILENO, false, actions, parent_out, child_out)) return ec;
  if (auto ec = plan_stream(command.err, STDERR_FILENO, false, actions, parent_err, child_err)) return ec;
  if (command.cwd) {
    int rc = posix_spawn_file_actions_addchdir_np(&actions.value, command.cwd->c_str());
    if (rc != 0) return os_error(rc);
  }

  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes.value, &all);
  posix_spawnattr_setsigmask(&attributes.value, &none);
  posix_spawnattr_setflags(&attributes.value, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_texts = argv_of(command);
  auto argv = pointers_to(argv_texts);
  auto env_texts = environment_of(command);
  auto envp = pointers_to(env_texts);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, command.program.c_str(), &actions.value, &attributes.value, argv.data(),
                          envp.data());
  if (rc != 0) return os_error(rc);
  return Child(pid, std::move(parent_in), std::move(parent_out), std::move(parent_err));
}

}  // namespace detail

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = kNoHandle;
}

void Child::let_go() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  auto lock = guard();
  if (pid_ > 0 && !reaped_) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) reaped_ = true;
  }
}

// The child is waited for without being collected, so that a kill() from
// another thread meanwhile still finds it, and collected under the guard.
OsResult<std::uint32_t> Child::wait() {
  const auto ended = wait_ended();
  auto collected = try_wait();
  if (collected && collected.value()) return *collected.value();
  if (!ended) return ended.error();
  if (!collected) return collected.error();
  return os_error(ECHILD);
}

OsResult<std::optional<std::uint32_t>> Child::try_wait() {
  auto lock = guard();
  if (status_) return std::optional<std::uint32_t>(*status_);
  if (pid_ <= 0 || reaped_) return os_error(ECHILD);
  int st = 0;
  pid_t got = 0;
  while ((got = ::waitpid(pid_, &st, WNOHANG)) < 0) {
    if (errno != EINTR) return os_error(errno);
  }
  if (got == 0) return std::optional<std::uint32_t>();
  reaped_ = true;
  signaled_ = WIFSIGNALED(st);
  status_ = exit_code_of(st);
  return std::optional<std::uint32_t>(*status_);
}

void Child::kill(int signal) {
  auto lock = guard();
  if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
}

OsResult<void> Child::wait_ended() {
  pid_t pid = 0;
  {
    auto lock = guard();
    if (status_) return {};
    if (pid_ <= 0 || reaped_) return os_error(ECHILD);
    pid = pid_;
  }
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    // Collected meanwhile by another thread: ended all the same.
    auto lock = guard();
    if (status_) return {};
    return os_error(error);
  }
  return {};
}

std::uint32_t exit_code_of(int wait_status) {
  if (WIFEXITED(wait_status)) return static_cast<std::uint32_t>(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(wait_status));
  return 128u;
}

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

#endif  // _WIN32

}  // namespace yarvo::spawn

namespace yarvo {

Invocation Invocation::from_strs(std::string_view program, std::initializer_list<std::string_view> args) {
  return from_strs(program, std::vector<std::string_view>(args));
}

Invocation Invocation::from_strs(std::string_view program, const std::vector<std::string_view>& args) {
  Invocation inv{std::string(program), {}};
  inv.args.reserve(args.size());
  for (auto a : args) inv.args.emplace_back(a);
  return inv;
}

std::vector<std::string> Invocation::words() const {
  std::vector<std::string> all;
  all.reserve(args.size() + 1);
  all.push_back(program);
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

Invocation Invocation::from_refs(std::string_view program, const std::vector<const std::string*>& args) {
  Invocation inv{std::string(program), {}};
  inv.args.reserve(args.size());
  for (const auto* a : args) inv.args.push_back(*a);
  return inv;
}

}  // namespace yarvo
