#pragma once
// Journal files: recording one change into a journal file in a single
// load-append-save step, under an exclusive lock beside the file.
#include <filesystem>
#include <optional>
#include <string>

#include "base/lockfile.hpp"
#include "journal/error.hpp"
#include "journal/records.hpp"
#include "base/result.hpp"

namespace yarvo::journal {

// An exclusive lock on "<journal path>.lock", serialising every process that
// reads, changes and replaces that journal. Held until destroyed. A process
// must take it once per operation: a second lock on the same file from the
// same process waits for itself.
class JournalLock {
 public:
  static base::Result<JournalLock, JournalError> acquire(const std::filesystem::path& journal_path);

 private:
  explicit JournalLock(fileio::LockFile lock) : lock_(std::move(lock)) {}
  fileio::LockFile lock_;
};

// Appends (change, prior, not reverted) to the journal file, creating the
// file when it does not exist. Takes the journal's lock itself.
base::Result<void, JournalError> record_change(const std::filesystem::path& path, Change change, Prior prior);
// The same for a caller that already holds the journal's lock.
base::Result<void, JournalError> record_change(const JournalLock& held, const std::filesystem::path& path, Change change,
                                         Prior prior);

// Records that a text file is about to get `new_text` (a write_file change
// with a file prior holding the previous text, none when there was no file).
base::Result<void, JournalError> record_file_write(const std::filesystem::path& path, const std::filesystem::path& file,
                                             std::optional<std::string> previous, std::string new_text);
base::Result<void, JournalError> record_file_write(const JournalLock& held, const std::filesystem::path& path,
                                             const std::filesystem::path& file, std::optional<std::string> previous,
                                             std::string new_text);

// Records that an action is about to be taken, stamped with the current time.
base::Result<void, JournalError> record_action(const std::filesystem::path& path, ActionKind kind, std::string target,
                                         std::string host, std::string reason, std::optional<std::string> undo);
base::Result<void, JournalError> record_action(const JournalLock& held, const std::filesystem::path& path, ActionKind kind,
                                         std::string target, std::string host, std::string reason,
                                         std::optional<std::string> undo);

}  // namespace yarvo::journal
