/*
 * Opens a file, takes an exclusive lock on it and checks that a path still leads to it, through
 * LockFileEx on Windows and flock elsewhere. The object's whole state is one handle or descriptor,
 * where null or -1 means closed, and the lock ends with it. A caller opens, locks with try_lock or
 * lock, asks still_named before relying on the lock, and finishes with close or remove_and_close.
 * On a closed object these calls fail or do nothing.
 */
#include "base/lockfile.hpp"

#include "base/fileio.hpp"

#include <cerrno>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace yarvo::fileio {

LockFile::LockFile(LockFile&& other) noexcept {
#ifdef _WIN32
  handle_ = std::exchange(other.handle_, nullptr);
#else
  fd_ = std::exchange(other.fd_, -1);
#endif
}

// The file held so far is closed first, which ends its lock. Without the self test, moving an
// object onto itself would close its own file.
LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    close();
#ifdef _WIN32
    handle_ = std::exchange(other.handle_, nullptr);
#else
    fd_ = std::exchange(other.fd_, -1);
#endif
  }
  return *this;
}

void LockFile::remove_and_close(const std::filesystem::path& path) {
  // A closed object leaves the path alone, since the file there may be another process's.
  if (!is_open()) return;
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  close();
}

#ifdef _WIN32

namespace {

bool lock_whole(void* handle, DWORD flags) {
  // Zero offsets start the range at byte 0, and the maximal length also covers bytes appended
  // later. Windows allows locking past the end, so an empty file can be locked too.
  OVERLAPPED whole{};
  return ::LockFileEx(static_cast<HANDLE>(handle), flags, 0, MAXDWORD, MAXDWORD, &whole) != 0;
}

}  // namespace

LockFile LockFile::open(const std::filesystem::path& path, Open how, std::error_code& error, Name name) {
  const DWORD access = how == Open::Existing ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
  const DWORD disposition = how == Open::Existing ? OPEN_EXISTING : how == Open::Create ? OPEN_ALWAYS : CREATE_ALWAYS;
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  if (name == Name::Removable) share |= FILE_SHARE_DELETE;
  // No security attributes: the handle is not inherited by children.
  HANDLE handle =
      ::CreateFileW(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  LockFile file;
  if (handle == INVALID_HANDLE_VALUE) {
    error = last_error();
    return file;
  }
  error.clear();
  // A failed open has returned above, so INVALID_HANDLE_VALUE is never stored and null stays the
  // one mark of a closed object.
  file.handle_ = handle;
  return file;
}

bool LockFile::is_open() const { return handle_ != nullptr; }

bool LockFile::try_lock() {
  return is_open() && lock_whole(handle_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY);
}

std::error_code LockFile::lock() {
  if (!is_open()) return std::make_error_code(std::errc::bad_file_descriptor);
  if (!lock_whole(handle_, LOCKFILE_EXCLUSIVE_LOCK)) return last_error();
  return {};
}

bool LockFile::still_named(const std::filesystem::path& path) const {
  if (!is_open()) return false;
  // Access 0 is enough to query the file's identity and asks for neither reading nor writing.
  HANDLE named = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (named == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION held{}, found{};
  const bool same = ::GetFileInformationByHandle(static_cast<HANDLE>(handle_), &held) &&
                    ::GetFileInformationByHandle(named, &found) &&
                    held.dwVolumeSerialNumber == found.dwVolumeSerialNumber &&
                    held.nFileIndexHigh == found.nFileIndexHigh && held.nFileIndexLow == found.nFileIndexLow;
  ::CloseHandle(named);
  return same;
}

void LockFile::close() {
  if (handle_ != nullptr) ::CloseHandle(static_cast<HANDLE>(std::exchange(handle_, nullptr)));
}

#else

namespace {

int flock_retrying(int fd, int operation) {
  int rc = 0;
  // A signal can interrupt a waiting flock; trying again keeps lock() waiting. Other failures,
  // such as EWOULDBLOCK under LOCK_NB, end the loop with errno still set.
  while ((rc = ::flock(fd, operation)) != 0 && errno == EINTR) {
  }
  return rc;
}

}  // namespace

LockFile LockFile::open(const std::filesystem::path& path, Open how, std::error_code& error, Name) {
  // flock takes an exclusive lock on a read-only descriptor as well.
  const int flags = how == Open::Existing ? O_RDONLY
                    : how == Open::Create ? O_RDWR | O_CREAT
                                          : O_RDWR | O_CREAT | O_TRUNC;
  LockFile file;
  file.fd_ = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (file.fd_ < 0) {
    error = last_error();
  } else {
    error.clear();
  }
  return file;
}

bool LockFile::is_open() const { return fd_ >= 0; }

bool LockFile::try_lock() { return is_open() && flock_retrying(fd_, LOCK_EX | LOCK_NB) == 0; }

std::error_code LockFile::lock() {
  if (!is_open()) return std::make_error_code(std::errc::bad_file_descriptor);
  if (flock_retrying(fd_, LOCK_EX) != 0) return last_error();
  return {};
}

bool LockFile::still_named(const std::filesystem::path& path) const {
  struct stat held {}, named {};
  if (!is_open() || ::fstat(fd_, &held) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  // The open descriptor keeps its inode from being reused, so equal device and inode numbers mean
  // the same file and not a newer one.
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

void LockFile::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

#endif

}  // namespace yarvo::fileio
