/*
 * Carries out the tool's file work in two parallel sets of functions, one for Windows and one for
 * POSIX systems. A failing system call is turned into an error code by last_error and handed back
 * as a value, which works only if no other system call comes in between. Reads collect a file in
 * pieces of up to 64 KiB. append_synced and replace_atomic flush what they write to disk, and
 * replace_atomic fills and syncs a temporary file first and renames it over the target last, so
 * the order of its steps must stay.
 */
#include "base/fileio.hpp"

#include <cstdint>
#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace yarvo::fileio {

namespace {

class RefusalCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "yarvo.file"; }
  std::string message(int value) const override {
    switch (static_cast<Refusal>(value)) {
      case Refusal::NotRegular: return "not a regular file";
      case Refusal::TooLarge: return "larger than " + std::to_string(kMaxStateFile >> 20) + " MiB";
    }
    return "refused";
  }
};

}  // namespace

std::error_code make_error_code(Refusal refusal) {
  // Error codes compare equal only when they share the same category object, so there is one
  // static instance, which also outlives the codes that point to it.
  static const RefusalCategory category;
  return {static_cast<int>(refusal), category};
}

#ifdef _WIN32

namespace {

// Closes a handle when it goes out of scope.
struct Handle {
  HANDLE h;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

}  // namespace

std::error_code last_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }

base::Result<std::string, std::error_code> read_all(const std::filesystem::path& path) {
  // Sharing read, write and delete lets other programs change, rename or delete the file
  // meanwhile, so a read here does not hold up a replace_atomic on the same path.
  Handle file{CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (file.h == INVALID_HANDLE_VALUE) return last_error();
  std::string data;
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    // The error code is built before the destructor of file closes the handle, so CloseHandle
    // cannot overwrite it.
    if (!ReadFile(file.h, buffer, sizeof buffer, &n, nullptr)) return last_error();
    if (n == 0) break;
    data.append(buffer, n);
  }
  return data;
}

base::Result<std::string, std::error_code> read_regular(const std::filesystem::path& path) {
  constexpr std::size_t limit = kMaxStateFile;
  Handle file{CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (file.h == INVALID_HANDLE_VALUE) return last_error();
  // CreateFileW opens pipes and devices too; this check comes before the first read, which could
  // wait on them or never end.
  if (GetFileType(file.h) != FILE_TYPE_DISK) return make_error_code(Refusal::NotRegular);
  std::string data;
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.h, buffer, sizeof buffer, &n, nullptr)) return last_error();
    if (n == 0) break;
    // data never exceeds the limit, so the subtraction cannot wrap. A file of exactly 16777216
    // bytes passes; one byte more is refused before it is appended.
    if (n > limit - data.size()) return make_error_code(Refusal::TooLarge);
    data.append(buffer, n);
  }
  return data;
}

std::error_code create_private_dirs(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  return ec;
}

base::Result<bool, std::error_code> exists(const std::filesystem::path& path) {
  if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  const DWORD code = GetLastError();
  // The second code means that a folder on the way is missing, so nothing can be at the path
  // either.
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return false;
  return std::error_code(static_cast<int>(code), std::system_category());
}

std::error_code delete_file(const std::filesystem::path& path) {
  if (DeleteFileW(path.c_str())) return {};
  return last_error();
}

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

bool is_dir_not_empty(const std::error_code& ec) { return ec.value() == ERROR_DIR_NOT_EMPTY; }

base::Result<bool, std::error_code> dir_is_empty(const std::filesystem::path& path) {
  WIN32_FIND_DATAW entry;
  const HANDLE find = FindFirstFileW((path / L"*").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return last_error();
  bool empty = true;
  // FindFirstFileW has already delivered one entry, so that one is examined before the next is
  // asked for. The names "." and ".." are no contents.
  do {
    const std::wstring_view name = entry.cFileName;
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

namespace {

// Writes every byte through an open file and forces them to disk.
std::error_code write_all_synced(HANDLE file, std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    // WriteFile takes a 32-bit count, so longer data goes out in pieces of at most 1 GiB; 2.5 GiB
    // takes at least three calls.
    const DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    if (!WriteFile(file, data.data(), chunk, &n, nullptr)) return last_error();
    data.remove_prefix(n);
  }
  if (!FlushFileBuffers(file)) return last_error();
  return {};
}

// Writes every byte to a new file and forces them to disk.
std::error_code write_new_synced(const std::filesystem::path& path, std::string_view data) {
  // CREATE_NEW fails when the name is taken, and that is what keeps replace_atomic from
  // overwriting a file it did not make.
  Handle file{CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (file.h == INVALID_HANDLE_VALUE) return last_error();
  return write_all_synced(file.h, data);
}

}  // namespace

std::error_code append_synced(const std::filesystem::path& path, std::string_view data) {
  // Append access without general write access puts each write at the current end of the file.
  // Write sharing is left out, so a second appender gets a sharing violation rather than mixing
  // its data in.
  Handle file{CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (file.h == INVALID_HANDLE_VALUE) return last_error();
  return write_all_synced(file.h, data);
}

base::Result<void, ReplaceFailure> replace_atomic(const std::filesystem::path& target,
                                                  const std::filesystem::path& temp, std::string_view data,
                                                  const ModeOf& mode, FailedRename failed_rename) {
  // Windows keeps what a mode says in attributes (read-only, hidden); a new
  // file's privacy comes from the folder's access list.
  std::optional<DWORD> attributes;
  if (!mode.file.empty()) {
    const DWORD found = GetFileAttributesW(mode.file.c_str());
    if (found != INVALID_FILE_ATTRIBUTES) attributes = found;
  }
  std::error_code ec = write_new_synced(temp, data);
  // The temporary name was already taken, so the file there was not made by this call and must not
  // reach the DeleteFileW below.
  if (ec == std::errc::file_exists || ec.value() == ERROR_FILE_EXISTS) return ReplaceFailure{false, ec};
  // Attributes are set once the data is written and the handle closed, but before the rename, so
  // the target does not appear without them.
  if (!ec && attributes && !SetFileAttributesW(temp.c_str(), *attributes)) ec = last_error();
  if (ec) {
    DeleteFileW(temp.c_str());
    return ReplaceFailure{false, ec};
  }
  // A reader or a virus scanner holding the target without delete sharing
  // makes the replacing rename fail for as long as it holds it: try again
  // for about a second before giving up.
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    const DWORD code = GetLastError();
    // These codes can pass once another program lets go. Waits follow attempts 0 to 19, 20 * 50 ms
    // in total, so a lasting denial is reported only after that second.
    if ((code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) &&
        attempt < 20) {
      Sleep(50);
      continue;
    }
    ec = std::error_code(static_cast<int>(code), std::system_category());
    if (failed_rename == FailedRename::Remove) DeleteFileW(temp.c_str());
    return ReplaceFailure{true, ec};
  }
}


base::Result<LinkFacts, std::error_code> link_facts(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return last_error();
  LinkFacts facts;
  // Tested first because a link to a directory carries the directory attribute as well.
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    facts.kind = LinkFacts::Kind::Link;
  } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    facts.kind = LinkFacts::Kind::Directory;
  } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) {
    facts.kind = LinkFacts::Kind::Other;
  } else {
    facts.kind = LinkFacts::Kind::Regular;
  }
  facts.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  // FILETIME counts 100 ns steps since 1601.
  const std::int64_t ticks = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime);
  const std::int64_t since_1970 = ticks - 116444736000000000LL;
  // Rounds down, so that the nanoseconds do not go negative for times before 1970: one tick before
  // it gives mtime -1 and mtime_nsec 999999900, where plain division would give 0 and -100.
  facts.mtime = since_1970 >= 0 ? since_1970 / 10'000'000 : -((-since_1970 + 9'999'999) / 10'000'000);
  facts.mtime_nsec = static_cast<std::uint32_t>((since_1970 - facts.mtime * 10'000'000) * 100);
  return facts;
}

#else

// Later calls, even a close while cleaning up, can overwrite errno, so this has to be called
// before any of them.
std::error_code last_error() { return {errno, std::system_category()}; }

base::Result<std::string, std::error_code> read_all(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_error();
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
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

base::Result<std::string, std::error_code> read_regular(const std::filesystem::path& path) {
  constexpr std::size_t limit = kMaxStateFile;
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return last_error();
  // Closes the descriptor on each way out; a returned error has already copied errno by then.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks about the open descriptor and not the path, so the file checked is the file read even if
  // the path is replaced in between.
  if (::fstat(fd, &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return make_error_code(Refusal::NotRegular);
  // A file already too large is refused before memory is reserved for it; this also bounds the
  // reserve below.
  if (static_cast<std::uint64_t>(st.st_size) > limit) return make_error_code(Refusal::TooLarge);
  std::string data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (static_cast<std::size_t>(n) > limit - data.size()) return make_error_code(Refusal::TooLarge);
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

std::error_code create_private_dirs(const std::filesystem::path& path) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? std::error_code() : std::make_error_code(std::errc::not_a_directory);
  }
  // mkdir makes one level, so the ancestors come first. The comparison stops the recursion at a
  // root, whose parent_path is itself.
  if (path.has_parent_path() && path.parent_path() != path) {
    if (const auto ec = create_private_dirs(path.parent_path())) return ec;
  }
  // mkdir's mode is narrowed by the umask, never widened; the chmod makes a
  // umask that would take the owner's own bits harmless too.
  if (::mkdir(path.c_str(), 0700) != 0) {
    // Someone else may have made the directory since the stat above, and a path ending in a slash
    // was already made by the call for its parent; both are success, and the mode is left alone.
    if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return last_error();
  }
  if (::chmod(path.c_str(), 0700) != 0) return last_error();
  return {};
}

base::Result<bool, std::error_code> exists(const std::filesystem::path& path) {
  struct stat st {};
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
  if (::mkdir(path.c_str(), 0700) != 0) return last_error();
  // As in create_private_dirs: a umask that takes the owner's own bits must
  // not leave a folder the tool cannot use.
  if (::chmod(path.c_str(), 0700) != 0) return last_error();
  return {};
}

std::error_code remove_empty_dir(const std::filesystem::path& path) {
  if (::rmdir(path.c_str()) == 0) return {};
  return last_error();
}

// rmdir says ENOTEMPTY, or EEXIST on some systems.
bool is_dir_not_empty(const std::error_code& ec) { return ec.value() == ENOTEMPTY || ec.value() == EEXIST; }

base::Result<bool, std::error_code> dir_is_empty(const std::filesystem::path& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return last_error();
  bool empty = true;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end, so
    // it has to be 0 beforehand to tell them apart.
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
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::error_code append_synced(const std::filesystem::path& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return last_error();
  std::error_code ec;
  if (!write_all(fd, data)) ec = last_error();
  if (!ec && ::fsync(fd) != 0) ec = last_error();
  // close can report a write error that came late. It runs whatever happened before, but an
  // earlier error is the one kept.
  if (::close(fd) != 0 && !ec) ec = last_error();
  return ec;
}

base::Result<void, ReplaceFailure> replace_atomic(const std::filesystem::path& target,
                                                  const std::filesystem::path& temp, std::string_view data,
                                                  const ModeOf& mode, FailedRename failed_rename) {
  // Stays empty when there is no file to copy from and private_otherwise is false; the umask then
  // settles the mode.
  std::optional<mode_t> fixed;
  struct stat st {};
  if (!mode.file.empty() && ::stat(mode.file.c_str(), &st) == 0) {
    // Drops the file type bits and keeps the permissions: 0100644 becomes 0644.
    fixed = st.st_mode & 07777;
  } else if (mode.private_otherwise) {
    fixed = 0600;
  }
  // A file that gets a mode of its own is the user's alone until it has it;
  // otherwise the umask decides, as for any file the user makes.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, fixed ? 0600 : 0666);
  if (fd < 0) return ReplaceFailure{false, last_error()};
  std::error_code ec;
  if (!write_all(fd, data)) ec = last_error();
  // fchmod, not the open's mode: the umask narrows that one.
  if (!ec && fixed && ::fchmod(fd, *fixed) != 0) ec = last_error();
  // The sync has to come before the rename: otherwise a crash could leave the target's name on a
  // file whose data never reached the disk.
  if (!ec && ::fsync(fd) != 0) ec = last_error();
  if (::close(fd) != 0 && !ec) ec = last_error();
  if (ec) {
    ::unlink(temp.c_str());
    return ReplaceFailure{false, ec};
  }
  // rename swaps the name in one step, and a reader with the old file open goes on reading the old
  // contents.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    ec = last_error();
    if (failed_rename == FailedRename::Remove) ::unlink(temp.c_str());
    return ReplaceFailure{true, ec};
  }
  return {};
}


base::Result<LinkFacts, std::error_code> link_facts(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return last_error();
  LinkFacts facts;
  // lstat describes the link itself. Sockets, FIFOs and devices match no branch and keep
  // Kind::Other, the default.
  if (S_ISLNK(st.st_mode)) {
    facts.kind = LinkFacts::Kind::Link;
  } else if (S_ISDIR(st.st_mode)) {
    facts.kind = LinkFacts::Kind::Directory;
  } else if (S_ISREG(st.st_mode)) {
    facts.kind = LinkFacts::Kind::Regular;
  }
  facts.size = static_cast<std::uint64_t>(st.st_size);
  facts.mtime = st.st_mtim.tv_sec;
  facts.mtime_nsec = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  facts.owner_executable = (st.st_mode & S_IXUSR) != 0;
  return facts;
}

#endif

}  // namespace yarvo::fileio
