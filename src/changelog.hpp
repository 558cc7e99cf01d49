#pragma once
// The change log, changes.json: every rewrite of the user's own text files
// and every action taken on the user's behalf is recorded here before it
// happens, so that it can be listed, undone and taken back on uninstall.
//
// Each read-change-replace of the log, and each record together with the
// write it stands for, runs under the journal's lock beside the log, so two
// processes never lose each other's entries or edits.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "journal/journal.hpp"

namespace yarvo::changelog {

// The log beside `file`: in its parent directory, "." for a path without one.
std::filesystem::path log_for(const std::filesystem::path& file);
// The log in directory `dir`.
std::filesystem::path log_in(const std::filesystem::path& dir);

// Creates the log's directory and takes the log's lock. A second lock from
// the same process waits for itself: take it once per operation.
Result<journal::JournalLock> lock(const std::filesystem::path& log);

// Replaces the text file `path` with `bytes`, recording the change in the
// log beside it first. Identical contents record and write nothing.
Result<void> write_recorded(const std::filesystem::path& path, std::string_view bytes);
// The same for a caller holding the lock of the log beside `path`.
Result<void> write_recorded(const journal::JournalLock& held, const std::filesystem::path& path,
                            std::string_view bytes);

// An edit of a text file: given its current text (none when the file does not
// exist), the new text, or none to leave the file alone.
using Edit = std::function<Result<std::optional<std::string>>(const std::optional<std::string>& current)>;

// Reads `path`, applies `edit` and writes the result through write_recorded,
// the whole under the log's lock. The edit runs once on an unlocked read
// first, so that a refused or empty edit creates no lock or log; then again on
// the text read under the lock, which is the one written. A file that exists
// but cannot be read as UTF-8 text is Io "read".
Result<void> edit_recorded(const std::filesystem::path& path, const Edit& edit);

// Records an action about to be taken into the log in `dir`.
Result<void> record_action(const std::filesystem::path& dir, journal::ActionKind kind, std::string target,
                           std::string host, std::string reason, std::optional<std::string> undo);

// Marks the entries from position `from` on as reverted (all when 0); deletes
// the log when no active entry is left. No log: nothing to settle.
Result<void> settle_from(const std::filesystem::path& dir, std::size_t from);

// The number of entries, reverted ones included; 0 when there is no log.
Result<std::size_t> entry_count(const std::filesystem::path& dir);

// Why `bytes` are not UTF-8 ("invalid utf-8 sequence of 1 bytes from index
// 3"); none when they are.
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace yarvo::changelog
