/*
 * Wraps the file calls of Windows and POSIX in one set of functions that report failure as an
 * error code in the system category. The two halves are built one at a time and keep the same
 * signatures, so a change to one usually needs its match in the other. Creating a synced file and
 * then replacing the target with it gives a write that reaches disk before the new name does.
 * FileLock owns a handle whose closing gives up the lock; its move operations at the end serve
 * both platforms.
 */
#include "journal/fileio.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace yarvo::journal::fileio {

#ifdef _WIN32

namespace {

// Closes a handle when it goes out of scope.
struct Handle {
  // INVALID_HANDLE_VALUE marks a failed open, and the destructor then has nothing to close.
  HANDLE h;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

}  // namespace

// Must come directly after the failed call, because later system calls may overwrite the thread's
// error value. In the returns below, the code is taken before the Handle destructor runs.
std::error_code last_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }

Result<std::string, std::error_code> read_all(const std::filesystem::path& path) {
  // Sharing read, write and delete lets other processes go on using, replacing or deleting the
  // file during the read.
  Handle file{CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (file.h == INVALID_HANDLE_VALUE) return last_error();
  std::string data;
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.h, buffer, sizeof buffer, &n, nullptr)) return last_error();
    // A successful read of zero bytes is the end of the file, so an empty file gives an empty
    // string, not an error.
    if (n == 0) break;
    data.append(buffer, n);
  }
  return data;
}

Result<bool, std::error_code> exists(const std::filesystem::path& path) {
  if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  const DWORD code = GetLastError();
  // A missing parent directory also means "does not exist"; other failures, such as denied access,
  // are returned so that the caller does not take them for absence.
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return false;
  return std::error_code(static_cast<int>(code), std::system_category());
}

std::error_code delete_file(const std::filesystem::path& path) {
  if (DeleteFileW(path.c_str())) return {};
  return last_error();
}

// A file that is already gone counts as removed, so this can be repeated; delete_file reports the
// same case as an error.
std::error_code remove_file(const std::filesystem::path& path) {
  const auto ec = delete_file(path);
  return ec.value() == ERROR_FILE_NOT_FOUND ? std::error_code() : ec;
}

std::error_code make_dir(const std::filesystem::path& path) {
  if (CreateDirectoryW(path.c_str(), nullptr)) return {};
  return last_error();
}

std::error_code remove_empty_dir(const std::filesystem::path& path) {
  if (RemoveDirectoryW(path.c_str())) return {};
  return last_error();
}

// Looks at the number alone, so it is meant for codes from remove_empty_dir, not for codes of
// another category.
bool is_dir_not_empty(const std::error_code& ec) { return ec.value() == ERROR_DIR_NOT_EMPTY; }

Result<bool, std::error_code> dir_is_empty(const std::filesystem::path& path) {
  WIN32_FIND_DATAW entry;
  const HANDLE find = FindFirstFileW((path / L"*").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return last_error();
  bool empty = true;
  do {
    const std::wstring_view name = entry.cFileName;
    // The listing of a directory normally holds these two names, so they do not count as content;
    // the first other name settles the answer.
    if (name != L"." && name != L"..") {
      empty = false;
      break;
    }
  } while (FindNextFileW(find, &entry));
  // A failure other than the end of the listing counts as "not empty".
  if (empty && GetLastError() != ERROR_NO_MORE_FILES) empty = false;
  FindClose(find);
  return empty;
}

std::error_code create_new_synced(const std::filesystem::path& path, std::string_view data) {
  // CREATE_NEW fails if the name is taken, so an existing file is never overwritten; share mode 0
  // keeps others from opening it until the handle closes.
  Handle file{CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (file.h == INVALID_HANDLE_VALUE) return last_error();
  while (!data.empty()) {
    DWORD n = 0;
    // WriteFile takes a 32-bit length, so data goes out in pieces of at most 1 GiB: 2.5 GiB takes
    // three full writes of 1, 1 and 0.5 GiB.
    const DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    if (!WriteFile(file.h, data.data(), chunk, &n, nullptr)) return last_error();
    data.remove_prefix(n);
  }
  if (!FlushFileBuffers(file.h)) return last_error();
  return {};
}

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Write-through makes the call wait until the move is on disk.
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
  return last_error();
}

Result<FileLock, std::error_code> FileLock::acquire(const std::filesystem::path& path) {
  // Handles are not inheritable unless asked for, so children never hold it.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return last_error();
  // A zeroed OVERLAPPED starts the locked range at offset 0. Without the fail-immediately flag the
  // call waits until the current holder lets go.
  OVERLAPPED whole{};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
    const auto ec = last_error();
    CloseHandle(file);
    return ec;
  }
  return FileLock(reinterpret_cast<std::intptr_t>(file));
}

void FileLock::release() {
  // Closing the handle also drops the lock. The value -1 means "owns nothing", which makes a
  // second release harmless.
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

#else

std::error_code last_error() { return {errno, std::system_category()}; }

Result<std::string, std::error_code> read_all(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_error();
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is tried again.
      if (errno == EINTR) continue;
      // Taken before close, which may change errno.
      const auto ec = last_error();
      ::close(fd);
      return ec;
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

Result<bool, std::error_code> exists(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows symbolic links, so a link whose target is gone counts as not existing.
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return last_error();
}

std::error_code delete_file(const std::filesystem::path& path) {
  // unlink, not a recursive remove: a directory in the way must fail.
  if (::unlink(path.c_str()) == 0) return {};
  return last_error();
}

std::error_code remove_file(const std::filesystem::path& path) {
  const auto ec = delete_file(path);
  return ec.value() == ENOENT ? std::error_code() : ec;
}

std::error_code make_dir(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  return last_error();
}

std::error_code remove_empty_dir(const std::filesystem::path& path) {
  if (::rmdir(path.c_str()) == 0) return {};
  return last_error();
}

// rmdir says ENOTEMPTY, or EEXIST on some systems.
bool is_dir_not_empty(const std::error_code& ec) { return ec.value() == ENOTEMPTY || ec.value() == EEXIST; }

Result<bool, std::error_code> dir_is_empty(const std::filesystem::path& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return last_error();
  bool empty = true;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      // A failure reading the first entry counts as "not empty".
      if (errno != 0) empty = false;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    empty = false;
    break;
  }
  ::closedir(dir);
  return empty;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take fewer bytes than asked: if 4 of 10 go out, the next round sends the remaining
    // 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::error_code create_new_synced(const std::filesystem::path& path, std::string_view data) {
  // O_EXCL with O_CREAT refuses a name that already exists, even a symbolic link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return last_error();
  std::error_code ec;
  // fsync is skipped after a failed write, so errno still belongs to the step that failed.
  if (!write_all(fd, data) || ::fsync(fd) != 0) ec = last_error();
  // close runs in either case, but its error is kept only if nothing failed earlier.
  if (::close(fd) != 0 && !ec) ec = last_error();
  return ec;
}

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return last_error();
}

Result<FileLock, std::error_code> FileLock::acquire(const std::filesystem::path& path) {
  // flock, not fcntl record locks: those vanish when any descriptor of the
  // file closes.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return last_error();
  // Waits for the holder. The lock belongs to this open of the file, so a second acquire in the
  // same process waits as well.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const auto ec = last_error();
    ::close(fd);
    return ec;
  }
  return FileLock(fd);
}

void FileLock::release() {
  if (handle_ != -1) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

#endif

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far is given up before the other one is taken over; clearing the source
    // keeps its destructor from closing the handle now owned here.
    release();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { release(); }

}  // namespace yarvo::journal::fileio
