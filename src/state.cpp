/*
 * Replaces a file by writing the new bytes to a sibling, flushing them to disk and renaming the
 * sibling over the target; it also reads the clock in whole seconds. write_atomic runs the steps
 * in order and turns a failed step's error code into an Error. The Windows and POSIX halves define
 * write_new_file, old_attributes and replace under the same names, so write_atomic needs no
 * platform branch.
 */
#include "state.hpp"

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace yarvo::state {

namespace fs = std::filesystem;

namespace {

// The sub-second part of the wall clock, which with the process id keeps
// temporary names of concurrent writers apart.
std::uint64_t subsecond_nanos() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // The remainder of a negative time would be negative too, and the unsigned cast would turn it
  // into a huge number.
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch % std::chrono::seconds(1))
          .count());
}

std::uint64_t process_id() {
#ifdef _WIN32
  return GetCurrentProcessId();
#else
  return static_cast<std::uint64_t>(getpid());
#endif
}

// Only the last extension is replaced: config.toml with process 41 and 7 nanoseconds becomes
// config.tmp.41.7. The name stays in the target's directory, so the final rename is a move within
// one directory.
fs::path temporary_path(const fs::path& path) {
  fs::path temp = path;
  temp.replace_extension("tmp." + std::to_string(process_id()) + "." +
                         std::to_string(subsecond_nanos()));
  return temp;
}

std::error_code last_error() { return {errno, std::system_category()}; }

#ifdef _WIN32

// Writes the temporary file; on failure returns the error and leaves the
// removal to the caller.
std::error_code write_new_file(const fs::path& temp, std::string_view bytes,
                               std::optional<DWORD> attributes) {
  HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {static_cast<int>(GetLastError()), std::system_category()};
  std::error_code ec;
  std::size_t done = 0;
  while (!ec && done < bytes.size()) {
    // WriteFile takes a 32-bit length, so large contents go out in pieces of at most 1 GiB.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr)) {
      ec = {static_cast<int>(GetLastError()), std::system_category()};
    }
    done += written;
  }
  if (!ec && !FlushFileBuffers(file)) ec = {static_cast<int>(GetLastError()), std::system_category()};
  CloseHandle(file);
  if (!ec && attributes && !SetFileAttributesW(temp.c_str(), *attributes)) {
    ec = {static_cast<int>(GetLastError()), std::system_category()};
  }
  return ec;
}

std::optional<DWORD> old_attributes(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  return attributes;
}

std::error_code replace(const fs::path& temp, const fs::path& path) {
  if (MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return {};
  }
  return {static_cast<int>(GetLastError()), std::system_category()};
}

#else

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // write may take fewer bytes than offered; the loop goes on with the remainder.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code write_new_file(const fs::path& temp, std::string_view bytes,
                               std::optional<mode_t> mode) {
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return last_error();
  std::error_code ec = write_all(fd, bytes);
  // fchmod is not subject to the umask: an old mode of 0660 is restored exactly, even where umask
  // 022 made the open create 0644.
  if (!ec && mode && ::fchmod(fd, *mode) != 0) ec = last_error();
  // The data has to reach the disk before the rename, or a crash could leave the target's name on
  // an incomplete file.
  if (!ec && ::fsync(fd) != 0) ec = last_error();
  // The descriptor is closed after a failure too; a close error is reported only when no earlier
  // step failed.
  if (::close(fd) != 0 && !ec) ec = last_error();
  return ec;
}

std::optional<mode_t> old_attributes(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return info.st_mode & 07777;
}

std::error_code replace(const fs::path& temp, const fs::path& path) {
  if (::rename(temp.c_str(), path.c_str()) != 0) return last_error();
  return {};
}

#endif

}  // namespace

Result<void> write_atomic(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return Error::io("create", path.parent_path(), ec);
  }
  const fs::path temp = temporary_path(path);
  // Read while the old target is still in place. Without a value, the new file keeps the
  // permissions it was created with.
  const auto attributes = old_attributes(path);
  if (const auto ec = write_new_file(temp, bytes, attributes)) {
    std::error_code ignored;
    // A clash with another writer's file fails the create-new open; that file
    // is not ours to remove.
    if (ec != std::errc::file_exists) fs::remove(temp, ignored);
    return Error::io("write", temp, ec);
  }
  if (const auto ec = replace(temp, path)) return Error::io("rename", path, ec);
  return {};
}

std::uint64_t now_unix_secs() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace yarvo::state
