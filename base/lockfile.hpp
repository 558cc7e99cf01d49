#pragma once
// Lock files: an open file that carries an exclusive whole-file lock, the
// one way this program locks files between processes.
#include <filesystem>
#include <system_error>

namespace yarvo::fileio {

// The lock lasts while the file is open; closing the file (or dropping the
// object) ends it. POSIX: flock on a descriptor opened with O_CLOEXEC, so no
// child ever inherits the lock, and, unlike fcntl record locks, closing some
// other descriptor of the same file does not end it. Windows: LockFileEx on a
// handle that others may read and write through (and delete, unless the
// name is Kept) and that no child inherits.
class LockFile {
 public:
  enum class Open {
    Existing,  // an existing file only, for reading: to test another's lock
    Create,    // created when missing, its content kept
    Truncate,  // created when missing, emptied otherwise
  };

  // Whether other processes may remove the file while it is open here.
  // Removable suits lock files that whoever finds them unlocked and stale
  // may sweep away (see still_named). Kept suits a lock file that lives as
  // long as what it guards, such as a journal's: were it removed while held,
  // the next process would create and lock a new file of that name and two
  // would hold "the" lock at once. Windows refuses the removal for a Kept
  // file; POSIX has no such refusal, so there nobody may remove a Kept lock
  // file. remove_and_close needs Removable on Windows.
  enum class Name { Removable, Kept };

  LockFile() = default;
  ~LockFile() { close(); }
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // Opens `path` (a created file is the user's alone); is_open() is false
  // afterwards when that failed, and `error` says why.
  static LockFile open(const std::filesystem::path& path, Open how, std::error_code& error,
                       Name name = Name::Removable);
  bool is_open() const;

  // The exclusive lock without waiting: false when someone else holds a
  // lock on the file, or locking failed.
  bool try_lock();
  // Waits for the exclusive lock; the error when locking failed.
  std::error_code lock();
  // Whether `path` still names this open file. Whoever removes unlocked
  // stale lock files may have removed or replaced it between open and lock,
  // and a lock on a file nobody can find guards nothing.
  bool still_named(const std::filesystem::path& path) const;

  // Removes `path`, then closes: the file is never unlocked while it still
  // has its name, so no other process takes it for a stale one and removes
  // a newer file of that name in between.
  void remove_and_close(const std::filesystem::path& path);
  // Closes the file, which ends the lock.
  void close();

 private:
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

}  // namespace yarvo::fileio
