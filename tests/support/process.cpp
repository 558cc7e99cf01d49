/*
 * Runs child processes to their end and handles the small file and text jobs around them. Failures
 * to spawn a child, make a directory or write a file are thrown, while a child's own non-zero
 * status is returned for the caller to check. TempDir ties make_temp_dir and remove_tree to one
 * object's lifetime.
 */
#include "support/process.hpp"

#include <fcntl.h>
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
  // Copied because command is moved away before the error message needs the name.
  const std::string program = command.program;
  // The input always goes through a pipe, closed once written (at once
  // when empty), as a caller's would.
  auto ran = spawn::capture(std::move(command), std::optional<std::string_view>(input));
  if (!ran) throw std::runtime_error("cannot run " + program + ": " + ran.error().message());
  return ProcessResult{ran.value().status, std::move(ran.value().out), std::move(ran.value().err)};
}

std::filesystem::path make_temp_dir(std::string_view prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
  // mkdtemp writes the chosen name over the X's in place, so pattern is the real path afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  return pattern;
}

void remove_tree(const std::filesystem::path& path) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    // exists() also returns false when it fails, so ec must be clear before the tree counts as
    // gone. After 100 tries 50 ms apart, about 5 seconds, the function gives up without an error.
    if (!std::filesystem::exists(path, ec) && !ec) return;
    ::usleep(50 * 1000);
  }
}

TempDir::~TempDir() { remove_tree(path_); }

void write_file(const std::filesystem::path& path, std::string_view text, bool executable) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  {
    // The inner scope closes the file before its mode changes, because a file still open for
    // writing cannot be executed.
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
  // A file that is missing or cannot be opened reads as an empty string.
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
    // "a\n\nb" gives "a", "" and "b", while "a\n" gives only "a" because start then equals the
    // size.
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
