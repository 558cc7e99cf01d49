#pragma once
// The file calls the tool makes, one implementation a platform: whole reads,
// exclusive creation forced to disk and replacing renames (whole-file locks
// are base/lockfile.hpp).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.hpp"

namespace yarvo::fileio {

// The error of the last failed call (errno, or GetLastError on Windows).
std::error_code last_error();
base::Result<std::string, std::error_code> read_all(const std::filesystem::path& path);

// The largest file read_regular takes: far above any real state or
// configuration file, far below what would exhaust memory.
inline constexpr std::size_t kMaxStateFile = 16u << 20;

// Why read_regular refused a file, as an error of its own category
// ("not a regular file", "larger than 16 MiB").
enum class Refusal { NotRegular = 1, TooLarge = 2 };
std::error_code make_error_code(Refusal refusal);

// Reads a file the tool keeps (its configuration, state, pinned keys,
// journals) whole, but only a regular file (a link to one counts) of at most
// kMaxStateFile bytes: a link to /dev/zero or a FIFO in its place is refused
// without blocking or reading on.
base::Result<std::string, std::error_code> read_regular(const std::filesystem::path& path);

// Creates `path` and its missing ancestors, each new one readable by the user
// alone (0700 whatever the umask); existing ones are left as they are.
std::error_code create_private_dirs(const std::filesystem::path& path);
// True when something is at the path, false only when nothing is; any
// other failure to look is the error.
base::Result<bool, std::error_code> exists(const std::filesystem::path& path);
// Deletes one file (never a directory); the failure as the system gives it.
std::error_code delete_file(const std::filesystem::path& path);
// Removes a file; one that is not there is no error. A directory is never
// removed.
std::error_code remove_file(const std::filesystem::path& path);
// Creates exactly one directory, readable by the user alone (0700 whatever
// the umask): the tool only makes folders of its own.
std::error_code make_dir(const std::filesystem::path& path);
// Removes one empty directory.
std::error_code remove_empty_dir(const std::filesystem::path& path);
// Whether a failure of remove_empty_dir says the directory holds entries.
bool is_dir_not_empty(const std::error_code& ec);
// True when listing the directory yields no entry; an error reading the
// first entry counts as not empty. Failing to open the listing is the error.
base::Result<bool, std::error_code> dir_is_empty(const std::filesystem::path& path);

// Where replace_atomic takes the new file's mode from.
struct ModeOf {
  // The file whose mode the new one copies while it exists: the replaced
  // file itself, or the source of a copy. Empty for none.
  std::filesystem::path file;
  // Without such a file: 0600 whatever the umask (the tool's own records),
  // or what the umask leaves (files of the user's).
  bool private_otherwise = true;
};

// Why replace_atomic failed: writing the new file, or renaming it.
struct ReplaceFailure {
  bool renaming = false;
  std::error_code code;
};

// What a failed rename leaves of the new file: nothing, or the file beside
// the target (the tool's own state files keep it, so the data that could not
// take the target's place is not lost).
enum class FailedRename { Remove, Keep };

// Replaces `target` with `data` in one step. The data goes to `temp`, a new
// file beside the target (creating it fails when the name is taken), is
// forced to disk and gets its mode before it is renamed over the target, so
// a failure at any point (a full disk, a crash) leaves the old contents,
// never a truncated file. A new file that failed before the rename is
// removed; a file of that name that was already there is not ours and stays.
base::Result<void, ReplaceFailure> replace_atomic(const std::filesystem::path& target,
                                                  const std::filesystem::path& temp, std::string_view data,
                                                  const ModeOf& mode,
                                                  FailedRename failed_rename = FailedRename::Remove);

// Appends `data` to the end of `path`, creating it readable by the user alone
// (0600 whatever the umask) when it does not exist, and forces it to disk
// before returning. A kill part way can leave the data cut short at the end
// of the file, never anything else changed.
std::error_code append_synced(const std::filesystem::path& path, std::string_view data);

// What a listing records of one path, a symbolic link (or on Windows any
// reparse point) taken as itself, never followed.
struct LinkFacts {
  enum class Kind { Regular, Directory, Link, Other };
  Kind kind = Kind::Other;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;        // seconds since 1970 (negative before)
  std::uint32_t mtime_nsec = 0;  // within that second
  bool owner_executable = false;  // never on Windows, which keeps no such bit
};
base::Result<LinkFacts, std::error_code> link_facts(const std::filesystem::path& path);

#ifndef _WIN32
// Writes every byte, retrying short writes; false with errno set on failure.
bool write_all(int fd, std::string_view data);
#endif

}  // namespace yarvo::fileio
