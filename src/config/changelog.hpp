#pragma once
// The change log, changes.json: every rewrite of the user's own text files
// and every action taken on the user's behalf is recorded here before it
// happens, so that it can be listed, undone and taken back on uninstall.
//
// Each read-change-replace of the log, and each record together with the
// write it stands for, runs under the journal's lock beside the log, so two
// processes never lose each other's entries or edits.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "journal/journal.hpp"
#include "journal/op.hpp"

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

// Marks the entries from position `from` on as reverted (all when 0), up to
// but not including `to` when given; deletes the log when no active entry is
// left. No log: nothing to settle.
Result<void> settle_from(const std::filesystem::path& dir, std::size_t from,
                         std::optional<std::size_t> to = std::nullopt);

// Takes back the record of an action that, as it turned out, changed
// nothing (a fix that failed before it installed anything, or whose part
// was undone): the newest active entry of that very action leaves the log,
// which is deleted when no active entry is left. No such entry, or no log:
// nothing to do.
Result<void> withdraw_action(const std::filesystem::path& dir, const journal::change::Action& action);

// The size past which the log's settled entries are trimmed (oldest first),
// and which it never grows past with a new entry: half of what yarvo reads
// of any file, so that a log it wrote can always be read, listed and undone.
inline constexpr std::size_t kLogBudget = 8u << 20;

// The number of entries, reverted and trimmed ones included; 0 when there is
// no log. Entry numbers stay the same whatever trimming drops.
Result<std::size_t> entry_count(const std::filesystem::path& dir);
// The log in `dir` (its entries oldest first, after trimmed_entries dropped
// ones); an empty journal when there is no log.
Result<journal::Journal> read(const std::filesystem::path& dir);

// Why an entry found in the log in `dir` is none the log records, so no
// undo may carry it out: the log records only rewrites of the files in `dir`
// (config.toml, known_hosts), and actions. None for those.
std::optional<std::string> foreign_entry(const std::filesystem::path& dir, const journal::Entry& entry);

// ---- Listing and undoing, for `yarvo changes` -------------------------------

// One line of the listing. Entry numbers count from 1 over the whole log.
struct ChangeRow {
  std::size_t number = 0;
  std::string description;
  bool reverted = false;
  bool undoable = false;  // false only for actions, which no revert can take back
  bool operator==(const ChangeRow&) const = default;
};

// What undoing one entry came to; `description` is of the entry after the
// revert, `number` its place in the whole log.
struct UndoResult {
  journal::RevertOutcome outcome;
  std::string description;
  std::size_t number = 0;
  bool operator==(const UndoResult&) const = default;
};

// "wrote PATH" for a file rewrite, the action's own sentence for an action,
// else the change's structural text.
std::string describe_entry(const journal::Entry& entry);

// The rows of the log in `dir`, oldest first; none without a log.
Result<std::vector<ChangeRow>> list_rows(const std::filesystem::path& dir);

// Which of the active entries (their positions, ascending) an undo takes:
// the newest `limit` of them, or all of them without a limit or when there
// are fewer.
std::vector<std::size_t> choose_undo(const std::vector<std::size_t>& active, std::optional<std::uint64_t> limit);

// Whether an undo's outcome took its entry back (or found it taken back
// already): an entry kept, or an action no revert can take back, was not
// undone and stays active.
bool took_back(const journal::RevertOutcome& outcome);

// Reverts the chosen entries of the log in `dir` on this machine, newest
// first, and marks undone the entries it took back; an entry kept or not
// reversible stays active, so the log never says a change was undone that
// still stands. An entry the log does not record (foreign_entry) is left
// alone. Each mark is
// kept as its entry is reverted, appended to a record of marks beside the log
// ("changes.json.marks") that every reader of the log applies, so a revert
// that fails or is killed part way leaves the entries it took back marked.
// At the end the marks are folded in: the log is written back while an entry
// stays active and deleted otherwise, all under the log's lock, so that
// entries recorded meanwhile by another process are never lost.
Result<std::vector<UndoResult>> undo_entries(const std::filesystem::path& dir, std::optional<std::uint64_t> limit);

// Why `bytes` are not UTF-8 ("invalid utf-8 sequence of 1 bytes from index
// 3"); none when they are.
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace yarvo::changelog
