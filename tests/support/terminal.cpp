/*
 * Runs a program on a pseudo-terminal and collects what it prints. The constructor forks the child
 * onto the terminal, and the parent keeps the master side, through which typing goes in and output
 * comes back. Output is read only inside wait_for and finish, both by way of read_some, which
 * appends to one buffer that keeps everything. finish reads to the end before it reaps the child,
 * and the destructor kills a child not yet reaped.
 */
#include "support/terminal.hpp"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "helper/spawn.hpp"

namespace yarvo::testing {

Terminal::Terminal(std::vector<std::string> argv, std::vector<std::string> env) {
  // The pointers refer into argv and env, which are this call's own copies and stay alive until
  // execve; both arrays must end in a null pointer.
  std::vector<char*> args, vars;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) vars.push_back(e.data());
  vars.push_back(nullptr);
  pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
  if (pid_ < 0) throw std::runtime_error("forkpty failed");
  if (pid_ == 0) {
    ::execve(args[0], args.data(), vars.data());
    ::_exit(127);
  }
}

Terminal::~Terminal() {
  // Once finish has reaped the child, its pid may belong to another process, so it must not be
  // signalled.
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (master_ >= 0) ::close(master_);
}

void Terminal::type(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(master_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// True means only that the output has not ended: a timeout or an interrupted call also returns
// true with nothing added.
bool Terminal::read_some(std::chrono::milliseconds timeout) {
  if (ended_) return false;
  pollfd fd{master_, POLLIN, 0};
  const int ready = ::poll(&fd, 1, static_cast<int>(timeout.count()));
  if (ready < 0 && errno == EINTR) return true;
  if (ready == 0) return true;
  char buffer[4096];
  const ssize_t n = ::read(master_, buffer, sizeof buffer);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) {  // EIO once the program's side is closed
    ended_ = true;
    return false;
  }
  for (ssize_t i = 0; i < n; ++i) {
    if (buffer[i] != '\r') out_ += buffer[i];
  }
  return true;
}

bool Terminal::wait_for(std::string_view needle, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto at = out_.find(needle, seen_);
    if (at != std::string::npos) {
      // Moves past the match, so with "ok ok" in the output two waits for "ok" match at 0 and then
      // at 3.
      seen_ = at + needle.size();
      return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Waits at most 500 ms per read, then checks the deadline again.
    if (!read_some(std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now),
                            std::chrono::milliseconds(500)))) {
      return out_.find(needle, seen_) != std::string::npos;
    }
  }
}

std::uint32_t Terminal::finish() {
  while (read_some(std::chrono::milliseconds(500))) {
  }
  if (!reaped_) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    code_ = spawn::exit_code_of(status);
  }
  return code_;
}

std::pair<std::uint32_t, std::string> run_on_terminal(const std::string& program, std::vector<std::string> args,
                                                      const std::vector<std::pair<std::string, std::string>>& env,
                                                      const std::string& typed) {
  std::vector<std::string> env_lines;
  for (const auto& [name, value] : env) env_lines.push_back(name + "=" + value);
  args.insert(args.begin(), program);
  Terminal terminal(std::move(args), std::move(env_lines));
  terminal.type(typed);
  const std::uint32_t code = terminal.finish();
  return {code, terminal.output()};
}

}  // namespace yarvo::testing
