#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace yarvo::testing {

ProcessResult run_process(spawn::ChildCommand command, std::string_view input) {
  // A child that exits before reading all its input must not kill the test.
  spawn::ignore_sigpipe();
  command.in = spawn::Stdio::Pipe;
  command.out = spawn::Stdio::Pipe;
  command.err = spawn::Stdio::Pipe;
  auto spawned = spawn::spawn_locked(command);
  if (!spawned) throw std::runtime_error("cannot run " + command.program + ": " + spawned.error().message());
  spawn::Child* child = &spawned.value();

  ProcessResult result;
  std::size_t written = 0;
  if (input.empty()) child->stdin_pipe().reset();
  for (;;) {
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (child->stdout_pipe().valid()) { out_i = n; fds[n++] = {child->stdout_pipe().get(), POLLIN, 0}; }
    if (child->stderr_pipe().valid()) { err_i = n; fds[n++] = {child->stderr_pipe().get(), POLLIN, 0}; }
    if (child->stdin_pipe().valid()) { in_i = n; fds[n++] = {child->stdin_pipe().get(), POLLOUT, 0}; }
    if (n == 0) break;
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    auto drain = [&](int i, spawn::Fd& fd, std::string& into) {
      if (i < 0 || fds[i].revents == 0) return;
      char buf[65536];
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got > 0) into.append(buf, static_cast<std::size_t>(got));
      else if (got == 0 || errno != EINTR) fd.reset();
    };
    drain(out_i, child->stdout_pipe(), result.out);
    drain(err_i, child->stderr_pipe(), result.err);
    if (in_i >= 0 && fds[in_i].revents != 0) {
      ssize_t put = ::write(child->stdin_pipe().get(), input.data() + written, input.size() - written);
      if (put > 0) written += static_cast<std::size_t>(put);
      if (put < 0 && errno != EINTR) child->stdin_pipe().reset();
      if (written == input.size()) child->stdin_pipe().reset();
    }
  }
  auto status = child->wait();
  if (!status) throw std::runtime_error("cannot wait for " + command.program + ": " + status.error().message());
  result.status = status.value();
  return result;
}

std::filesystem::path make_temp_dir(std::string_view prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  return pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, std::string_view text, bool executable) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
  if (executable) {
    using std::filesystem::perms;
    std::filesystem::permissions(path, perms::owner_all | perms::group_read | perms::group_exec |
                                           perms::others_read | perms::others_exec);
  }
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void set_mtime(const std::filesystem::path& path, long seconds) {
  struct timespec times[2];
  times[0].tv_sec = seconds;
  times[0].tv_nsec = 0;
  times[1] = times[0];
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace yarvo::testing
