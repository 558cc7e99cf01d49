/*
 * Keeps a journal as one JSON file that is read whole and written whole. The record functions for
 * file writes and actions build a change with its prior state and pass it to record_change, which
 * loads the journal or starts a new one, appends one entry and saves. That sequence must run under
 * the journal's lock, or two processes could load the same state and the later save would drop the
 * other's entry. Overloads without a lock argument take the lock and then call the one that needs
 * it.
 */
#include "journal/journal.hpp"

#include <fmt/format.h>

#include "base/fileio.hpp"
#include "base/utf8.hpp"
#include "journal/clock.hpp"
#include "journal/events.hpp"

namespace yarvo::journal {

namespace {

constexpr std::string_view kJournalTarget = "yarvo_journal::journal";

JournalError io_error(const std::filesystem::path& path, std::error_code ec) { return JournalError::Io{path, ec}; }

void log_journal(std::string_view message, const Journal& journal, const std::filesystem::path& path) {
  events::emit(events::Level::Debug, kJournalTarget, message,
               {{"journal", journal.id}, {"entries", std::to_string(journal.entries.size())}, {"path", path.string()}});
}

}  // namespace

base::Result<Journal, JournalError> Journal::load(const std::filesystem::path& path) {
  auto data = fileio::read_regular(path);
  if (!data) return io_error(path, data.error());
  // Checked ahead of the parser, so bad bytes are reported as an Io error with the path rather
  // than as a JSON error.
  if (!utf8::is_valid(data.value())) return io_error(path, std::make_error_code(std::errc::illegal_byte_sequence));
  auto journal = from_json_str(data.value());
  if (journal) log_journal("journal loaded", journal.value(), path);
  return journal;
}

// Takes no lock itself. The temporary name is the same for each save of a path, so two savers at
// once would collide on it; callers need the JournalLock when others may write.
base::Result<void, JournalError> Journal::save(const std::filesystem::path& path) const {
  auto text = to_json_str();
  // Text is built before the disk is touched, so a failure here leaves the old journal as it was.
  if (!text) return std::move(text).error();
  // Stays in the journal's own directory: a/j.json uses a/j.json.tmp.
  const std::filesystem::path temp = path.string() + ".tmp";
  // A temporary file left by an interrupted save is replaced. The new one is
  // forced to disk before the rename, so a crash cannot leave an empty
  // journal in place of the only record of what to undo.
  if (const auto ec = fileio::remove_file(temp)) return io_error(path, ec);
  auto replaced = fileio::replace_atomic(path, temp, text.value(), {{}, /*private_otherwise=*/true});
  if (!replaced) return io_error(path, replaced.error().code);
  log_journal("journal saved", *this, path);
  return {};
}

base::Result<JournalLock, JournalError> JournalLock::acquire(const std::filesystem::path& journal_path) {
  // Kept: nobody may remove the lock file while a process holds it (see
  // LockFile::Name); it stays beside the journal for good.
  std::error_code ec;
  auto lock = fileio::LockFile::open(journal_path.string() + ".lock", fileio::LockFile::Open::Create, ec,
                                     fileio::LockFile::Name::Kept);
  if (!ec) ec = lock.lock();
  // Reports the journal's path, not that of the lock file, for failures to open as well as to
  // lock.
  if (ec) return io_error(journal_path, ec);
  return JournalLock(std::move(lock));
}

// The lock parameter is not read; it makes the caller show that a lock is held. Nothing checks
// that it belongs to this path, so the caller must pass the one acquired for it. With three
// entries on file, the call loads three, appends a fourth and rewrites all four.
base::Result<void, JournalError> record_change(const JournalLock&, const std::filesystem::path& path, Change change,
                                         Prior prior) {
  // Only a journal that does not exist starts afresh: any other failure to
  // look at it must not replace the log with a one-entry journal.
  auto exists = fileio::exists(path);
  if (!exists) return io_error(path, exists.error());
  Journal journal;
  if (exists.value()) {
    auto loaded = Journal::load(path);
    // A journal that exists but cannot be read or parsed stops the call, leaving its file as it
    // is.
    if (!loaded) return std::move(loaded).error();
    journal = std::move(loaded).value();
  } else {
    journal = Journal::create();
  }
  // Must precede the next step, which moves the change away. It also means the event appears even
  // when the save then fails.
  events::emit(events::Level::Info, kJournalTarget, "journal: recording a change",
               {{"journal", journal.id}, {"change", debug(change)}});
  // The last field marks the new entry as not reverted.
  journal.entries.push_back(Entry{std::move(change), std::move(prior), false});
  return journal.save(path);
}

base::Result<void, JournalError> record_change(const std::filesystem::path& path, Change change, Prior prior) {
  auto lock = JournalLock::acquire(path);
  if (!lock) return std::move(lock).error();
  return record_change(lock.value(), path, std::move(change), std::move(prior));
}

base::Result<void, JournalError> record_file_write(const JournalLock& held, const std::filesystem::path& path,
                                             const std::filesystem::path& file, std::optional<std::string> previous,
                                             std::string new_text) {
  // An absent previous text and an empty one differ: the first says there was no file, the second
  // that the file was empty.
  return record_change(held, path, change::WriteFile{file, std::move(new_text)}, prior::File{std::move(previous)});
}

base::Result<void, JournalError> record_file_write(const std::filesystem::path& path, const std::filesystem::path& file,
                                             std::optional<std::string> previous, std::string new_text) {
  auto lock = JournalLock::acquire(path);
  if (!lock) return std::move(lock).error();
  return record_file_write(lock.value(), path, file, std::move(previous), std::move(new_text));
}

base::Result<void, JournalError> record_action(const JournalLock& held, const std::filesystem::path& path, ActionKind kind,
                                         std::string target, std::string host, std::string reason,
                                         std::optional<std::string> undo) {
  return record_change(held, path,
                       change::Action{kind, std::move(target), std::move(host), std::move(reason), std::move(undo)},
                       prior::Action{now_unix_secs()});
}

base::Result<void, JournalError> record_action(const std::filesystem::path& path, ActionKind kind, std::string target,
                                         std::string host, std::string reason, std::optional<std::string> undo) {
  // The lock lives until this function returns, covering the whole load, append and save.
  auto lock = JournalLock::acquire(path);
  if (!lock) return std::move(lock).error();
  return record_action(lock.value(), path, kind, std::move(target), std::move(host), std::move(reason),
                       std::move(undo));
}

}  // namespace yarvo::journal
