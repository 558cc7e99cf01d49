/*
 * Runs git as a child process and turns its exit status and output into values or errors.
 * git_command builds the common start of each command line and its environment, in_dir adds the
 * directory and the arguments, and run or run_redirected starts the child, empties its pipes and
 * only then waits for it. Those two leave a non-zero status to the caller; git_checked, git_output
 * and show_toplevel turn it into an Error::Git carrying what git wrote to stderr.
 */
#include "git.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>
#include <utility>

#include "base/utf8.hpp"

extern char** environ;

namespace yarvo::git {

namespace {

// Reads both pipes to their ends together, so neither can fill and stall git.
void drain(spawn::Fd& out_fd, spawn::Fd& err_fd, std::string& out, std::string& err) {
  std::array<pollfd, 2> fds{{{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&out, &err};
  char buffer[65536];
  int open = 2;
  while (open > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Any event counts, not just POLLIN: a hang-up without data also has to reach read, which
      // then returns 0 and retires the pipe.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips entries with a negative descriptor, so this retires the pipe without closing
        // it; the Fd still owns it. A read error other than EINTR ends the pipe like end of file,
        // keeping what was read.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

// Reads `fd` to its end; what could be read when a read fails.
std::string read_all(int fd) {
  std::string out;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// Writes all bytes to `fd`; the system's error when a write fails.
std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::generic_category()};
    }
    // write may take fewer bytes than offered, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

spawn::ChildCommand in_dir(spawn::ChildCommand command, const std::filesystem::path& dir,
                           const std::vector<std::string>& args) {
  // git accepts -C only before the subcommand, so it goes after the -c options already there and
  // before the caller's arguments.
  command.args.push_back("-C");
  command.args.push_back(dir.string());
  command.args.insert(command.args.end(), args.begin(), args.end());
  return command;
}

}  // namespace

// Settings passed with -c outrank those in configuration files, so the repository's own fsmonitor,
// hooks and pager settings don't take effect.
spawn::ChildCommand git_command() {
  spawn::ChildCommand command("git", {"-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null", "-c",
                                      "core.pager=cat"});
  // The inherited environment without GIT_EXTERNAL_DIFF: the command starts
  // from a copy of ours so that one variable can be left out.
  command.env_clear = true;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // Split at the first "=", since a value may contain more of them: "A=b=c" gives the name "A"
    // and the value "b=c".
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, eq);
    // The last two are left out here because they get fixed values after the loop.
    if (name == "GIT_EXTERNAL_DIFF" || name == "GIT_TERMINAL_PROMPT" || name == "GIT_OPTIONAL_LOCKS") continue;
    command.env.emplace_back(std::string(name), std::string(entry.substr(eq + 1)));
  }
  command.set_env("GIT_TERMINAL_PROMPT", "0");
  command.set_env("GIT_OPTIONAL_LOCKS", "0");
  return command;
}

// A non-zero exit is not an error here: it comes back in the GitRun. The error result means that
// the child could not be started or waited for.
spawn::OsResult<GitRun> run(spawn::ChildCommand command) {
  command.in = spawn::Stdio::Null;
  command.out = spawn::Stdio::Pipe;
  command.err = spawn::Stdio::Pipe;
  auto child = spawn::spawn_locked(command);
  if (!child) return child.error();
  GitRun run;
  // Must come before wait: git blocks once a pipe is full, so waiting first could hang on large
  // output.
  drain(child.value().stdout_pipe(), child.value().stderr_pipe(), run.out, run.err);
  auto status = child.value().wait();
  if (!status) return status.error();
  run.status = status.value();
  return run;
}

spawn::OsResult<GitRun> run_git(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  return run(in_dir(git_command(), dir, args));
}

// Copies `input` to git's stdin and git's stdout to `output`, or discards stdout when `output` is
// null. All streams move at the same time, two of them on threads of their own, because git may
// stop reading its input until someone takes its output.
spawn::OsResult<Redirected> run_redirected(spawn::ChildCommand command, const spawn::Fd& input,
                                           const spawn::Fd* output) {
  command.in = spawn::Stdio::Pipe;
  command.out = output != nullptr ? spawn::Stdio::Pipe : spawn::Stdio::Null;
  command.err = spawn::Stdio::Pipe;
  auto child = spawn::spawn_locked(command);
  if (!child) return child.error();

  // git sees the end of its input only when this write end is closed, so it moves into the
  // feeder's closure and goes away with it.
  spawn::Fd to_git = std::move(child.value().stdin_pipe());
  std::thread feeder([&input, to_git = std::move(to_git)]() mutable {
    char buffer[65536];
    while (true) {
      const ssize_t n = ::read(input.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || write_all(to_git.get(), std::string_view(buffer, static_cast<std::size_t>(n)))) break;
    }
  });
  Redirected done;
  std::thread err_reader([&] { done.err = read_all(child.value().stderr_pipe().get()); });
  if (output != nullptr) {
    char buffer[65536];
    const int from_git = child.value().stdout_pipe().get();
    while (true) {
      const ssize_t n = ::read(from_git, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // After a failed write the loop keeps reading but drops the data. Stopping would leave git
      // blocked on a full pipe; the first write error is the one reported.
      if (!done.write_error) {
        done.write_error = write_all(output->get(), std::string_view(buffer, static_cast<std::size_t>(n)));
      }
    }
  }
  // Both threads use references to this function's variables and parameters, so they must be
  // joined before any return below.
  feeder.join();
  err_reader.join();
  auto status = child.value().wait();
  if (!status) return status.error();
  done.status = status.value();
  return done;
}

std::string trimmed_text(std::string_view bytes) {
  return std::string(utf8::trim_white_space(utf8::lossy(bytes)));
}

Error cannot_run_git(const std::error_code& error) {
  return Error(Error::Git{"cannot run git: " + error.message()});
}

// The message quotes only the caller's arguments, without the added -c and -C options: {"status",
// "-s"} gives "git status -s failed: ...".
Result<GitRun> git_checked(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  auto ran = run_git(dir, args);
  if (!ran) return cannot_run_git(ran.error());
  if (ran.value().status != 0) {
    return Error(Error::Git{"git " + joined(args) + " failed: " + trimmed_text(ran.value().err)});
  }
  return std::move(ran).value();
}

// White space is trimmed at both ends, so this doesn't suit output where a leading blank or the
// last newline matters.
Result<std::string> git_output(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  auto ran = git_checked(dir, args);
  if (!ran) return std::move(ran).error();
  return trimmed_text(ran.value().out);
}

// Three outcomes: the path, an empty optional when git says that `dir` is in no repository, and an
// Error for any other failure.
Result<std::optional<std::filesystem::path>> show_toplevel(const std::filesystem::path& dir) {
  const std::vector<std::string> args{"rev-parse", "--show-toplevel"};
  // The refusal is told apart by its words, which a translated git would
  // say in its own language. The C locale also silences LANGUAGE.
  spawn::ChildCommand command = in_dir(git_command(), dir, args);
  command.set_env("LC_ALL", "C");
  auto ran = run(std::move(command));
  if (!ran) return cannot_run_git(ran.error());
  if (ran.value().status != 0) {
    const std::string message = trimmed_text(ran.value().err);
    if (message.find("not a git repository") != std::string::npos) return std::optional<std::filesystem::path>();
    return Error(Error::Git{"git " + joined(args) + " failed: " + message});
  }
  return std::optional<std::filesystem::path>(trimmed_text(ran.value().out));
}

}  // namespace yarvo::git
