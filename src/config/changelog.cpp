#include "config/changelog.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <system_error>
#include <type_traits>
#include <variant>
#include <utility>

#include "base/fileio.hpp"
#include "base/utf8.hpp"
#include "journal/apply.hpp"
#include "journal/clock.hpp"
#include "journal/local.hpp"
#include "cli/log.hpp"
#include "config/state.hpp"

namespace yarvo::changelog {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "yarvo::changelog";
constexpr std::string_view kLogName = "changes.json";

Error journal_error(const fs::path& log, journal::JournalError error) {
  return Error(Error::Journal{log, std::move(error)});
}

// The file's text, none when it does not exist.
Result<std::optional<std::string>> read_text(const fs::path& path) {
  auto data = fileio::read_regular(path);
  if (!data) {
    if (journal::is_not_found(data.error())) return std::optional<std::string>();
    return Error::io("read", path, data.error());
  }
  if (!utf8::is_valid(data.value())) {
    return Error::io("read", path, std::make_error_code(std::errc::illegal_byte_sequence));
  }
  return std::optional<std::string>(std::move(data).value());
}

void log_unchanged(const fs::path& path) {
  log::debug(kTarget, "unchanged; nothing to record", {{"file", utf8::from_path(path)}});
}

Result<void> check_text(const fs::path& path, std::string_view bytes) {
  if (auto why = utf8_error(bytes)) {
    return Error(Error::Usage{fmt::format("{} would not be text: {}", utf8::from_path(path), *why)});
  }
  return {};
}

// Whether the log exists; only "does not exist" is false, any other failure
// to look is the journal's Io error (a log read as absent would be settled or
// counted as empty).
Result<bool> log_exists(const fs::path& log) {
  auto exists = fileio::exists(log);
  if (!exists) return journal_error(log, journal::JournalError::Io{log, exists.error()});
  return exists.value();
}

constexpr std::string_view kMoveAside =
    "move it aside to start a new one (the changes it records can then no longer be undone with `yarvo changes "
    "undo`)";

// The marks an undo keeps beside the log as it goes: one line per entry
// taken back, {"journal": the log's id, "entry": its number counted from 0
// over the whole log, trimmed entries included}. Appending a line costs what
// the entry costs, where saving the whole log after each entry cost what the
// log costs. Every reader applies them to the log; whoever next writes the
// log under its lock folds them in and removes the file, so that a reader
// which knows only the log sees them too once anything writes it again.
fs::path marks_for(const fs::path& log) {
  fs::path marks = log;
  marks += ".marks";
  return marks;
}

std::string mark_line(const journal::Journal& log, std::uint64_t number) {
  return nlohmann::json{{"journal", log.id}, {"entry", number}}.dump() + "\n";
}

// Sets the reverted flag of every entry `text` marks in `log`. A line that is
// not a whole mark (the last one, cut short by a kill) or that names another
// journal (a log removed and begun afresh since) marks nothing.
void apply_marks(std::string_view text, journal::Journal& log) {
  const std::uint64_t first = log.trimmed_entries;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) break;
    const auto mark = nlohmann::json::parse(text.substr(0, end), nullptr, false);
    text.remove_prefix(end + 1);
    if (!mark.is_object()) continue;
    const auto id = mark.find("journal");
    const auto entry = mark.find("entry");
    if (id == mark.end() || !id->is_string() || id->get_ref<const std::string&>() != log.id) continue;
    if (entry == mark.end() || !entry->is_number_unsigned()) continue;
    const std::uint64_t number = entry->get<std::uint64_t>();
    if (number >= first && number - first < log.entries.size()) log.entries[number - first].reverted = true;
  }
}

// The log, with the marks beside it applied (`marked` says whether there
// were any to fold in), and with what to do when it is too large to read at
// all. The marks are read first: a writer folds them into the log before it
// removes them, so a reader without the lock never misses one.
Result<journal::Journal> load_log(const fs::path& log, bool* marked = nullptr) {
  const fs::path marks_path = marks_for(log);
  auto marks = fileio::read_regular(marks_path);
  if (!marks && !journal::is_not_found(marks.error())) {
    return journal_error(log, journal::JournalError::Io{marks_path, marks.error()});
  }
  if (marked != nullptr) *marked = marks.ok();
  auto loaded = journal::Journal::load(log);
  if (loaded) {
    if (marks) apply_marks(marks.value(), loaded.value());
    return std::move(loaded).value();
  }
  const auto* io = loaded.error().get_if<journal::JournalError::Io>();
  if (io != nullptr && io->source == fileio::make_error_code(fileio::Refusal::TooLarge)) {
    return Error(Error::Usage{fmt::format("change log {} is larger than {} MiB, more than yarvo reads; {}",
                                          utf8::from_path(log), fileio::kMaxStateFile >> 20, kMoveAside)});
  }
  return journal_error(log, std::move(loaded).error());
}

// Removes the marks once the log written under the lock holds them. One
// left behind is harmless: it marks again what the log already marks, and
// names no entry of a log begun afresh.
void drop_marks(const fs::path& log) {
  const fs::path marks = marks_for(log);
  if (const auto ec = fileio::remove_file(marks)) {
    log::warn(kTarget, "cannot remove the change log's marks; the log holds them",
              {{"path", utf8::from_path(marks)}, {"error", ec.message()}});
  }
}

// Drops what settled entries hold, oldest first: an entry at the front goes
// (counted in trimmed_entries, so later numbers stay), one behind an active
// entry keeps its place and its description but loses the file texts that
// only its undo needed.
void trim_settled(journal::Journal& log) {
  std::size_t front = 0;
  while (front < log.entries.size() && log.entries[front].reverted) ++front;
  log.entries.erase(log.entries.begin(), log.entries.begin() + static_cast<std::ptrdiff_t>(front));
  log.trimmed_entries += front;
  for (auto& entry : log.entries) {
    if (!entry.reverted) continue;
    if (auto* write = std::get_if<journal::change::WriteFile>(&entry.change)) {
      write->contents.clear();
      entry.prior = journal::prior::File{};
    }
  }
}

// Saves the log, trimmed of its settled entries' contents when it would be
// larger than kLogBudget. A log that is still larger takes no new entry
// (`growing`): the write it stands for is refused with what to do, before
// the file is touched. A log that only had entries marked is saved as it is.
Result<void> save_log(const fs::path& log, journal::Journal& journal, bool growing) {
  auto text = journal.to_json_str();
  if (!text) return journal_error(log, std::move(text).error());
  if (text.value().size() > kLogBudget) {
    trim_settled(journal);
    text = journal.to_json_str();
    if (!text) return journal_error(log, std::move(text).error());
    log::info(kTarget, "change log trimmed of its settled entries",
              {{"path", utf8::from_path(log)}, {"bytes", std::to_string(text.value().size())}});
  }
  if (growing && text.value().size() > kLogBudget) {
    return Error(Error::Usage{fmt::format(
        "change log {} would grow past {} MiB with changes that are not undone; {}, then run this again",
        utf8::from_path(log), kLogBudget >> 20, kMoveAside)});
  }
  auto saved = journal.save(log);
  if (!saved) return journal_error(log, std::move(saved).error());
  return {};
}

// Appends an entry to the log, creating the log when there is none.
Result<void> append(const journal::JournalLock&, const fs::path& log, journal::Change change, journal::Prior prior) {
  // Only a log that does not exist starts afresh: any other failure to look
  // at it must not replace it with a one-entry log.
  auto exists = log_exists(log);
  if (!exists) return std::move(exists).error();
  journal::Journal journal;
  if (exists.value()) {
    auto loaded = load_log(log);
    if (!loaded) return std::move(loaded).error();
    journal = std::move(loaded).value();
  } else {
    journal = journal::Journal::create();
  }
  log::info(kTarget, "journal: recording a change", {{"journal", journal.id}, {"change", journal::debug(change)}});
  journal.entries.push_back(journal::Entry{std::move(change), std::move(prior), false});
  if (auto saved = save_log(log, journal, true); !saved) return saved;
  drop_marks(log);
  return {};
}

bool same_path(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

}  // namespace

fs::path log_for(const fs::path& file) {
  const fs::path parent = file.parent_path();
  return (parent.empty() ? fs::path(".") : parent) / kLogName;
}

fs::path log_in(const fs::path& dir) { return dir / kLogName; }

Result<journal::JournalLock> lock(const fs::path& log) {
  if (const fs::path dir = log.parent_path(); !dir.empty()) {
    if (const auto ec = fileio::create_private_dirs(dir)) return Error::io("create", dir, ec);
  }
  auto held = journal::JournalLock::acquire(log);
  if (!held) return journal_error(log, std::move(held).error());
  return std::move(held).value();
}

Result<void> write_recorded(const journal::JournalLock& held, const fs::path& path, std::string_view bytes) {
  if (auto bad = check_text(path, bytes); !bad) return bad;
  auto previous = read_text(path);
  if (!previous) return std::move(previous).error();
  if (previous.value() && *previous.value() == bytes) {
    log_unchanged(path);
    return {};
  }
  const fs::path log = log_for(path);
  auto recorded = append(held, log, journal::change::WriteFile{path, std::string(bytes)},
                         journal::prior::File{std::move(previous).value()});
  if (!recorded) return std::move(recorded).error();
  return state::write_atomic(path, bytes);
}

Result<void> write_recorded(const fs::path& path, std::string_view bytes) {
  if (auto bad = check_text(path, bytes); !bad) return bad;
  return edit_recorded(path, [bytes](const std::optional<std::string>&) -> Result<std::optional<std::string>> {
    return std::optional<std::string>(bytes);
  });
}

Result<void> edit_recorded(const fs::path& path, const Edit& edit) {
  // A first pass without the lock: a refusal, or an edit that changes
  // nothing, must leave no trace beside the file.
  {
    auto current = read_text(path);
    if (!current) return std::move(current).error();
    auto wanted = edit(current.value());
    if (!wanted) return std::move(wanted).error();
    if (!wanted.value()) return {};
    if (current.value() && *current.value() == *wanted.value()) {
      log_unchanged(path);
      return {};
    }
  }
  auto held = lock(log_for(path));
  if (!held) return std::move(held).error();
  // The file may have changed before the lock was ours: edit what is there now.
  auto current = read_text(path);
  if (!current) return std::move(current).error();
  auto wanted = edit(current.value());
  if (!wanted) return std::move(wanted).error();
  if (!wanted.value()) return {};
  return write_recorded(held.value(), path, *wanted.value());
}

Result<void> record_action(const fs::path& dir, journal::ActionKind kind, std::string target, std::string host,
                           std::string reason, std::optional<std::string> undo) {
  if (const auto ec = fileio::create_private_dirs(dir)) return Error::io("create", dir, ec);
  log::info(kTarget, "recording an action in the change log",
            {{"kind", std::string(journal::diagnostic_name(kind))},
             {"target", target},
             {"host", host},
             {"reason", reason}});
  const fs::path log = log_in(dir);
  auto held = lock(log);
  if (!held) return std::move(held).error();
  return append(held.value(), log,
                journal::change::Action{kind, std::move(target), std::move(host), std::move(reason), std::move(undo)},
                journal::prior::Action{journal::now_unix_secs()});
}

namespace {

// Rewrites the entries of an existing log under its lock: EDIT changes them
// and says whether it did. Nothing is created when there is no log, and a
// log left with no active entry goes, marks and all.
Result<void> rewrite_log(const fs::path& dir, const std::function<bool(journal::Journal&)>& edit) {
  const fs::path log = log_in(dir);
  auto exists = log_exists(log);
  if (!exists) return std::move(exists).error();
  if (!exists.value()) return {};
  auto held = lock(log);
  if (!held) return std::move(held).error();
  exists = log_exists(log);
  if (!exists) return std::move(exists).error();
  if (!exists.value()) return {};

  // The marks go in with the log written below, so the numbers they hold
  // are spent before the entries after an erased one move up.
  auto loaded = load_log(log);
  if (!loaded) return std::move(loaded).error();
  journal::Journal& current = loaded.value();
  if (!edit(current)) return {};

  const bool active = std::any_of(current.entries.begin(), current.entries.end(),
                                  [](const journal::Entry& entry) { return !entry.reverted; });
  if (active) {
    if (auto saved = save_log(log, current, false); !saved) return saved;
  } else if (const auto ec = fileio::delete_file(log)) {
    return Error::io("remove", log, ec);
  }
  drop_marks(log);
  return {};
}

}  // namespace

Result<void> settle_from(const fs::path& dir, std::size_t from, std::optional<std::size_t> to) {
  return rewrite_log(dir, [&](journal::Journal& current) {
    // Numbers count the entries trimmed from the front too. Position 0 and
    // positions inside the log mark from there to the end; one at or past
    // the end marks nothing.
    const std::size_t first = static_cast<std::size_t>(current.trimmed_entries);
    const std::size_t count = first + current.entries.size();
    const std::size_t end = std::min(to.value_or(count), count);
    for (std::size_t i = std::max(from, first); i < end; ++i) current.entries[i - first].reverted = true;
    log::info(kTarget, "change log entries settled by an exact inverse",
              {{"from", std::to_string(from)}, {"to", std::to_string(end)}});
    return true;
  });
}

Result<void> withdraw_action(const fs::path& dir, const journal::change::Action& action) {
  return rewrite_log(dir, [&](journal::Journal& current) {
    const journal::Change wanted = action;
    const auto found = std::find_if(current.entries.rbegin(), current.entries.rend(),
                                    [&](const journal::Entry& entry) { return !entry.reverted && entry.change == wanted; });
    if (found == current.entries.rend()) return false;
    current.entries.erase(std::next(found).base());
    log::info(kTarget, "an action that changed nothing is no longer recorded",
              {{"target", action.target}, {"host", action.host}});
    return true;
  });
}

Result<std::size_t> entry_count(const fs::path& dir) {
  auto current = read(dir);
  if (!current) return std::move(current).error();
  return static_cast<std::size_t>(current.value().trimmed_entries) + current.value().entries.size();
}

Result<journal::Journal> read(const fs::path& dir) {
  const fs::path log = log_in(dir);
  auto exists = log_exists(log);
  if (!exists) return std::move(exists).error();
  if (!exists.value()) return journal::Journal();
  // The log is only ever replaced whole, so reading it needs no lock.
  return load_log(log);
}

std::optional<std::string> foreign_entry(const fs::path& dir, const journal::Entry& entry) {
  if (std::holds_alternative<journal::change::Action>(entry.change)) return std::nullopt;
  const auto* write = std::get_if<journal::change::WriteFile>(&entry.change);
  if (write == nullptr) return std::string("not a change the change log records");
  if (!same_path(write->path.parent_path(), dir) || write->path.filename().empty()) {
    return std::string("not a file the change log records");
  }
  return std::nullopt;
}

std::string describe_entry(const journal::Entry& entry) {
  if (const auto* write = std::get_if<journal::change::WriteFile>(&entry.change)) {
    return fmt::format("wrote {}", utf8::from_path(write->path));
  }
  const auto* action = std::get_if<journal::change::Action>(&entry.change);
  const auto* stamp = std::get_if<journal::prior::Action>(&entry.prior);
  if (action != nullptr && stamp != nullptr) {
    return fmt::format("{} {} on {} at unix time {} ({})", journal::description(action->kind), action->target,
                       action->host, stamp->at_unix_secs, action->reason);
  }
  return journal::debug(entry.change);
}

Result<std::vector<ChangeRow>> list_rows(const fs::path& dir) {
  const fs::path log = log_in(dir);
  auto exists = log_exists(log);
  if (!exists) return std::move(exists).error();
  std::vector<ChangeRow> rows;
  if (!exists.value()) return rows;
  auto loaded = load_log(log);
  if (!loaded) return std::move(loaded).error();
  const auto& entries = loaded.value().entries;
  const std::size_t first = static_cast<std::size_t>(loaded.value().trimmed_entries);
  rows.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    rows.push_back(ChangeRow{first + i + 1, describe_entry(entries[i]), entries[i].reverted,
                             !std::holds_alternative<journal::change::Action>(entries[i].change)});
  }
  return rows;
}

std::vector<std::size_t> choose_undo(const std::vector<std::size_t>& active, std::optional<std::uint64_t> limit) {
  if (!limit || *limit >= active.size()) return active;
  return {active.end() - static_cast<std::ptrdiff_t>(*limit), active.end()};
}

bool took_back(const journal::RevertOutcome& outcome) {
  return !std::holds_alternative<journal::outcome::LeftAlone>(outcome) &&
         !std::holds_alternative<journal::outcome::NotReversible>(outcome);
}

Result<std::vector<UndoResult>> undo_entries(const fs::path& dir, std::optional<std::uint64_t> limit) {
  const fs::path log = log_in(dir);
  std::vector<UndoResult> results;
  auto exists = log_exists(log);
  if (!exists) return std::move(exists).error();
  if (!exists.value()) return results;
  // Held from the load to the save or delete: whatever another process
  // records meanwhile waits, and lands in the log this undo writes.
  auto held = lock(log);
  if (!held) return std::move(held).error();
  exists = log_exists(log);
  if (!exists) return std::move(exists).error();
  if (!exists.value()) return results;

  bool marked = false;
  auto loaded = load_log(log, &marked);
  if (!loaded) return std::move(loaded).error();
  journal::Journal& full = loaded.value();
  // Marks left by an undo that was stopped go into the log first, so that
  // this undo's marks start a record of their own.
  if (marked) {
    if (auto saved = save_log(log, full, false); !saved) return std::move(saved).error();
    drop_marks(log);
  }
  const std::size_t first = static_cast<std::size_t>(full.trimmed_entries);
  std::vector<std::size_t> active;
  for (std::size_t i = 0; i < full.entries.size(); ++i) {
    if (!full.entries[i].reverted) active.push_back(i);
  }
  const std::vector<std::size_t> chosen = choose_undo(active, limit);

  // Each entry's mark is kept as soon as it is reverted, before the next one
  // is touched: an undo that stops part way (a failure, a kill) leaves the
  // log and its marks saying exactly what was taken back.
  journal::Journal copy{full.id, full.created_unix_secs, {}};
  copy.entries.reserve(chosen.size());
  for (const std::size_t at : chosen) copy.entries.push_back(full.entries[at]);
  const fs::path marks = marks_for(log);
  journal::apply::RevertHooks hooks;
  hooks.vet = [&](const journal::Entry& entry) { return foreign_entry(dir, entry); };
  hooks.marks = took_back;
  hooks.settled = [&](const journal::Journal& walked) -> base::Result<void, journal::JournalError> {
    std::string lines;
    for (std::size_t index = 0; index < walked.entries.size(); ++index) {
      journal::Entry& entry = full.entries[chosen[index]];
      if (!walked.entries[index].reverted || entry.reverted) continue;
      lines += mark_line(full, first + chosen[index]);
      entry.reverted = true;
    }
    if (lines.empty()) return {};
    if (const auto ec = fileio::append_synced(marks, lines)) return journal::JournalError(journal::JournalError::Io{marks, ec});
    return {};
  };
  journal::LocalSystem system;
  auto report = journal::apply::revert_local(copy, system, hooks);
  if (!report) {
    // The marks already kept go into the log now if they can; if not, they
    // stay beside it for the next reader.
    if (save_log(log, full, false)) drop_marks(log);
    return journal_error(log, std::move(report).error());
  }

  for (auto& [index, outcome] : report.value().outcomes) {
    const std::size_t at = chosen.at(index);
    results.push_back(UndoResult{std::move(outcome), describe_entry(full.entries[at]), first + at + 1});
  }

  const bool still_active = std::any_of(full.entries.begin(), full.entries.end(),
                                        [](const journal::Entry& entry) { return !entry.reverted; });
  if (still_active) {
    if (auto saved = save_log(log, full, false); !saved) return std::move(saved).error();
    drop_marks(log);
    return results;
  }
  if (const auto ec = fileio::delete_file(log)) return Error::io("remove", log, ec);
  drop_marks(log);
  log::info(kTarget, "change log fully undone and removed", {{"path", utf8::from_path(log)}});
  return results;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const auto decoded = utf8::decode(bytes, pos);
    if (decoded.valid) {
      pos += decoded.size;
      continue;
    }
    // A sequence cut off by the end of the text is incomplete rather than
    // invalid.
    const auto lead = static_cast<unsigned char>(bytes[pos]);
    const std::size_t expected = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 1;
    if (expected > 1 && lead <= 0xF4 && pos + decoded.size == bytes.size() && decoded.size < expected) {
      return fmt::format("incomplete utf-8 byte sequence from index {}", pos);
    }
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", decoded.size, pos);
  }
  return std::nullopt;
}

}  // namespace yarvo::changelog
