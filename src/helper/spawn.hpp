#pragma once
// Child processes. Every child the tool starts (ssh, git, ssh-keygen, the
// user's command ...) is created through `spawn_locked`, which holds one
// process-wide lock from the creation of the pipes until the process exists.
// Pipes are close-on-exec, so a child never inherits a pipe end that another
// thread prepared for its own child, and a reader sees end of file as soon as
// the child it belongs to exits.
//
// Children start clean: every signal at its default disposition (the tool
// itself ignores SIGPIPE) and nothing blocked, whatever the spawning thread
// had masked. A program that cannot be found or executed is an error of the
// spawn, not a child that exits 127.
//
// On Windows the same holds through CreateProcessW: pipe ends are created
// uninheritable and only the child's three handles are passed, by an
// explicit handle list.
#ifndef _WIN32
#include <sys/types.h>
#endif

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace yarvo::platform {
class ByteSink;
}

namespace yarvo::spawn {

// A value, or the operating system's error that stopped it.
template <class T>
using OsResult = base::Result<T, std::error_code>;

#ifdef _WIN32
using NativeHandle = void*;       // a HANDLE
using ProcessId = unsigned long;  // a DWORD
inline const NativeHandle kNoHandle = nullptr;
#else
using NativeHandle = int;  // a file descriptor
using ProcessId = pid_t;
inline constexpr NativeHandle kNoHandle = -1;
#endif

// What a child's standard stream is connected to.
enum class Stdio { Inherit, Null, Pipe };

// A prepared, not yet spawned, child process.
struct ChildCommand {
  std::string program;             // a bare name is looked up on the tool's PATH
  std::vector<std::string> args;   // without the program itself
  bool env_clear = false;          // start from an empty environment
  std::vector<std::pair<std::string, std::string>> env;  // set on top, in order
  std::optional<std::filesystem::path> cwd;
  Stdio in = Stdio::Inherit;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
  // On Linux the child is sent SIGTERM once the thread that spawned it ends,
  // which it does however the tool ends, SIGKILL included (the parent-death
  // signal, set in the child before the program runs). Elsewhere it has no
  // effect: such a child needs a way of its own to end.
  bool end_with_parent = false;
  // On Linux and Windows the child starts deaf to the terminal's Ctrl-C
  // (SIGINT ignored, which ssh keeps so; on Windows a process group of its
  // own): a call that tidies after the first Ctrl-C is not cut by the next.
  bool deaf_to_interrupts = false;

  ChildCommand() = default;
  explicit ChildCommand(std::string prog, std::vector<std::string> arguments = {})
      : program(std::move(prog)), args(std::move(arguments)) {}

  // Sets (or replaces) one variable of the child's environment.
  ChildCommand& set_env(std::string name, std::string value);
  // The value the child will see for `name`, if any (the tool's own
  // environment counts unless the environment was cleared).
  std::optional<std::string> env_value(std::string_view name) const;
};

// An owned file descriptor (a HANDLE on Windows), closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(NativeHandle fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, kNoHandle)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  NativeHandle get() const { return fd_; }
  bool valid() const { return fd_ != kNoHandle; }
  void reset();
  NativeHandle release() { return std::exchange(fd_, kNoHandle); }

 private:
  NativeHandle fd_ = kNoHandle;
};

// A spawned child. Whoever holds it waits for it; the pipe ends are closed
// when the child is destroyed. Dropping a child that was never waited for
// reaps it only when it has already exited.
class Child {
 public:
#ifdef _WIN32
  Child(ProcessId pid, Fd process, Fd in, Fd out, Fd err)
      : pid_(pid), process_(std::move(process)), stdin_(std::move(in)), stdout_(std::move(out)),
        stderr_(std::move(err)) {}
#else
  Child(ProcessId pid, Fd in, Fd out, Fd err)
      : pid_(pid), stdin_(std::move(in)), stdout_(std::move(out)), stderr_(std::move(err)) {}
#endif
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  ProcessId pid() const { return pid_; }
  // The tool's ends of the pipes (invalid when the stream is not a pipe).
  Fd& stdin_pipe() { return stdin_; }
  Fd& stdout_pipe() { return stdout_; }
  Fd& stderr_pipe() { return stderr_; }

  // Waits until the child exits and returns its exit code; a child killed by
  // signal N gives 128 + N. Waiting again returns the same code.
  OsResult<std::uint32_t> wait();
  // The exit code when the child has already ended, nothing while it runs;
  // never blocks. Once it gave a code, wait() returns the same.
  OsResult<std::optional<std::uint32_t>> try_wait();
  // Whether the ended child was killed by a signal rather than exiting (its
  // code then is 128 + N and no code of its own). Always false on Windows.
  bool killed_by_signal() const;
  // Sends a signal to the child (nothing once it has been collected); on
  // Windows any signal terminates it. Safe beside a thread that waits for
  // the child: the two never overlap, so a signal never reaches a pid the
  // child gave up.
  void kill(int signal);
  // Blocks until the child has ended without collecting it: until wait()
  // runs, its pid cannot be reused.
  OsResult<void> wait_ended();

 private:
  void let_go();
  // Held while the child's state is read or changed: around the collecting
  // and around every signal. None in a child that was moved from.
  std::unique_lock<std::mutex> guard() const;

  ProcessId pid_ = 0;
#ifdef _WIN32
  Fd process_;
#endif
  bool reaped_ = false;
  bool signaled_ = false;
  Fd stdin_, stdout_, stderr_;
  std::optional<std::uint32_t> status_;
  std::unique_ptr<std::mutex> guard_ = std::make_unique<std::mutex>();
};

// Creates the child under the spawn lock, or returns the operating system's
// error; after a failure nothing is left open.
OsResult<Child> spawn_locked(const ChildCommand& command);

// Spawns, closes the child's piped standard input at once, waits and returns
// the exit code. Output pipes are closed unread; callers use Null or Inherit.
OsResult<std::uint32_t> status_locked(const ChildCommand& command);

// ---- running a child and reading what it says ---------------------------
// `capture` is the one way the tool runs a child for its output: both
// outputs are read side by side, each on its own, so that neither pipe can
// fill up and stall the child while the other is read.

// What `capture` keeps of the child's two outputs.
struct Caps {
  static constexpr std::size_t kWhole = std::numeric_limits<std::size_t>::max();
  // Bytes kept of each output. 0 sends that output to the null device.
  std::size_t out = kWhole;
  std::size_t err = kWhole;
  // Past a cap, Drain reads on and drops the rest, so the child runs to its
  // end as if all were read; Close stops reading and closes the pipe, so a
  // child that goes on writing meets a broken pipe.
  enum class Overflow { Drain, Close };
  Overflow overflow = Overflow::Drain;
  // When set, stdout is handed on here as it arrives instead of being kept
  // (`out` does not apply). After the sink's first failed write the rest is
  // read and dropped; the sink keeps its own error.
  platform::ByteSink* out_to = nullptr;
  // The same for stderr (`err` does not apply then).
  platform::ByteSink* err_to = nullptr;
};

// How `capture` watches the child while it runs.
struct Watch {
  // A child still running this long after it started is killed (SIGKILL)
  // and its outputs read to their ends; `poll` is how often it is looked at
  // meanwhile (beside the feed, when there is one). None: the child is
  // waited for however long it takes.
  std::optional<std::chrono::milliseconds> time_limit;
  // Asked every `poll` while the child runs, when set: a child it says is
  // over is killed as at the time limit.
  std::function<bool()> over;
  std::chrono::milliseconds poll{20};
  // Called once the child exists, before anything is read or written: to
  // hand it to whoever may have to stop it.
  std::function<void(Child&)> started;
};

// What a captured child left.
struct Captured {
  std::uint32_t status = 0;  // as Child::wait gives it
  std::string out;
  std::string err;
  bool out_cut = false;   // stdout went past its cap
  bool err_cut = false;   // stderr went past its cap
  bool timed_out = false;  // killed at the time limit (or it could not be watched)
  std::error_code input_error;  // the input bytes did not all go through
};

// Runs `command` with `input` on its standard input (none: the null
// device), reads both outputs to their ends and waits for the child. The
// input is written on a thread of its own; a failed write is no error of
// its own (`input_error`): the child's exit status speaks first. The error
// is the system's when the child cannot be started (nothing ran then) or
// waited for. What a reader throws comes out once the child has ended.
OsResult<Captured> capture(ChildCommand command, std::optional<std::string_view> input, const Caps& caps = {},
                           const Watch& watch = {});

// The same with input written as the child runs: `feed` is called on the
// calling thread with the child's standard input while both outputs are
// read; that input closes when it returns. What it throws comes out once the
// child has ended.
using Feed = std::function<void(platform::ByteSink& to_child)>;
OsResult<Captured> capture(ChildCommand command, const Feed& feed, const Caps& caps = {}, const Watch& watch = {});

// Ignores SIGPIPE for the whole process: a helper that exits early must not
// kill the tool through a write to its pipe. Children still start with the
// default disposition. Nothing to do on Windows.
void ignore_sigpipe();

#ifndef _WIN32
// The exit code of a wait status: the code itself, or 128 + N for signal N.
std::uint32_t exit_code_of(int wait_status);
#endif

namespace detail {
// The platform's process creation, called with the spawn lock held.
OsResult<Child> create_child(const ChildCommand& command);
}  // namespace detail

}  // namespace yarvo::spawn

namespace yarvo {

// A helper verb and its arguments, before the remote-script layer turns them
// into a command for the host's route.
struct Invocation {
  std::string program;
  std::vector<std::string> args;

  static Invocation from_strs(std::string_view program, std::initializer_list<std::string_view> args);
  static Invocation from_strs(std::string_view program, const std::vector<std::string_view>& args);
  static Invocation from_refs(std::string_view program, const std::vector<const std::string*>& args);

  // The verb, then its arguments: the words a session request carries.
  std::vector<std::string> words() const;

  bool operator==(const Invocation&) const = default;
};

}  // namespace yarvo
