/*
 * Turns a setup record into JSON text and back, and keeps the copy on disk in step with a setup
 * under way. SetupProgress holds the record in memory; its persist steps put the newest journal
 * into it and write the whole file again, so disk follows memory at each step. Writing goes
 * through record_text and then an atomic replace, while reading goes through parse_record, which
 * is strict about fields and duplicates. Lookups by path treat an unreadable record as no record.
 */
#include "setup/sshsetup/record.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <system_error>
#include <utility>
#include <variant>

#include "base/fileio.hpp"
#include "base/result.hpp"
#include "base/utf8.hpp"
#include "config/state.hpp"

namespace yarvo::sshsetup {

namespace fs = std::filesystem;
namespace js = jsonstrict;
using nlohmann::ordered_json;

namespace {

// The position of a name here is the index parse_record switches on, so a reordering must change
// its cases too.
constexpr std::array<std::string_view, 10> kKeys{"host",   "address",      "port",       "user",        "identity",
                                                 "local",  "remote",       "identity_set", "host_added", "changes_from"};
// For the object form: `user`, `identity` and `changes_from` may be left out, as they can be null
// anyway.
constexpr std::array<bool, 10> kRequired{true, true, true, false, false, true, true, true, true, false};
// For the array form, where a value is known by position alone, so only the last one can be
// missing.
constexpr std::array<bool, 10> kArrayRequired{true, true, true, true, true, true, true, true, true, false};
constexpr js::RecordShape kShape{"struct Record", kKeys, kRequired, kArrayRequired};

ordered_json optional_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

// The journal's own JSON form, as a tree to nest into the record.
ordered_json journal_tree(const journal::Journal& journal) {
  // A journal that cannot be serialized throws here; record_text catches it and turns it into its
  // own error.
  auto text = journal.to_json_str();
  if (!text) {
    const auto* json = text.error().get_if<journal::JournalError::Json>();
    throw std::runtime_error(json ? json->message : text.error().display());
  }
  return ordered_json::parse(text.value());
}

// A journal nested in the record, read by the journal's own reader from the
// object's text. Its failures are placed where the journal ends.
journal::Journal read_journal(std::string_view text, const js::Value& value) {
  if (value.kind() != js::Value::Kind::Object) js::invalid_type(value, "a journal");
  // Stepping back to the brace works whether offset() is on it or just inside. In `[{"x":1}]`
  // offsets 1 and 2 both give start 1, and an end offset of 8 cuts the 7 characters of the object.
  const std::size_t start = text.rfind('{', value.offset());
  auto journal = journal::Journal::from_json_str(text.substr(start, value.end_offset() - start));
  if (!journal) {
    const auto* json = journal.error().get_if<journal::JournalError::Json>();
    js::fail_at(value.end_offset(), json ? json->message : journal.error().display());
  }
  return std::move(journal).value();
}

}  // namespace

fs::path record_path(const Paths& paths, std::string_view host) {
  std::string name(host);
  for (char& c : name) {
    // Bytes outside A-Z pass unchanged, whatever the locale, so UTF-8 sequences stay whole.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return paths.config / fmt::format("ssh-setup-{}.json", name);
}

bool record_exists(const fs::path& path) {
  std::error_code ec;
  // The link itself is looked at, not its target, so a dangling symlink counts as a record that
  // exists.
  const auto status = fs::symlink_status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

// A failed read and a failed parse look the same to the caller; undo_setup, which must report the
// reason, calls parse_record itself.
std::optional<Record> read_record(const fs::path& path) {
  auto text = fileio::read_regular(path);
  if (!text) return std::nullopt;
  auto parsed = parse_record(text.value());
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

std::vector<std::string> recorded_key_markers(const fs::path& config_dir) {
  std::vector<std::string> markers;
  std::error_code ec;
  // A directory that cannot be opened or read further ends the loop without an error, leaving the
  // markers found so far.
  for (fs::directory_iterator it(config_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = utf8::from_path(it->path().filename());
    if (!name.starts_with("ssh-setup-") || !name.ends_with(".json")) continue;
    const auto record = read_record(it->path());
    if (!record) continue;
    for (const auto& entry : record->remote.entries) {
      if (const auto* line = std::get_if<journal::change::EnsureLine>(&entry.change)) markers.push_back(line->marker);
    }
  }
  return markers;
}

namespace {

bool holds_active(const journal::Journal& journal) {
  return std::any_of(journal.entries.begin(), journal.entries.end(),
                     [](const journal::Entry& entry) { return !entry.reverted; });
}

// A record write as a journal persist step's failure.
base::Result<void, journal::JournalError> as_journal_result(Result<void> kept) {
  // An I/O failure keeps its path and cause; other errors survive only as display text.
  if (kept) return {};
  if (const auto* io = kept.error().get_if<Error::Io>()) return journal::JournalError::Io{io->path, io->source};
  return journal::JournalError::Invalid{kept.error().fmt_display()};
}

}  // namespace

bool record_unfinished(const fs::path& path) {
  const auto record = read_record(path);
  return record && !record->finished;
}

// Entries of the local journal do not count: with an empty or fully reverted remote journal and no
// `changes_from`, the answer is false.
bool needs_undo_first(const Record& record) { return holds_active(record.remote) || record.changes_from.has_value(); }

// Record defaults to finished, so the flag is cleared here before anything is written.
SetupProgress::SetupProgress(fs::path path, Record record) : path_(std::move(path)), record_(std::move(record)) {
  record_.finished = false;
}

Result<void> SetupProgress::keep() {
  record_.finished = false;
  return write_record(path_, record_);
}

Result<void> SetupProgress::finish() {
  record_.finished = true;
  return write_record(path_, record_);
}

journal::apply::Persist SetupProgress::keep_local() {
  // The step captures `this`, so the SetupProgress must outlive it and stay in place. Memory is
  // updated before the write and keeps the new journal even when the write fails.
  return [this](const journal::Journal& local) {
    record_.local = local;
    return as_journal_result(keep());
  };
}

journal::apply::Persist SetupProgress::keep_remote() {
  return [this](const journal::Journal& remote) {
    record_.remote = remote;
    return as_journal_result(keep());
  };
}

void SetupProgress::failed() {
  if (needs_undo_first(record_)) {
    // The marks of a roll-back that did not finish included.
    (void)keep();
    return;
  }
  // A failed removal is ignored, as the setup has already failed for another reason.
  std::error_code ignored;
  fs::remove(path_, ignored);
}

Result<std::string> record_text(const Record& record) {
  // Both journal_tree and dump() can throw, the latter on text that is not UTF-8.
  try {
    ordered_json out = ordered_json::object();
    out["host"] = record.host;
    out["address"] = record.address;
    out["port"] = record.port;
    out["user"] = optional_text(record.user);
    out["identity"] = optional_text(record.identity);
    out["local"] = journal_tree(record.local);
    out["remote"] = journal_tree(record.remote);
    out["identity_set"] = record.identity_set;
    out["host_added"] = record.host_added;
    out["changes_from"] = record.changes_from ? ordered_json(*record.changes_from) : ordered_json(nullptr);
    if (!record.finished) out["finished"] = false;
    if (record.host_key) out["host_key"] = *record.host_key;
    return out.dump(2);
  } catch (const std::exception& e) {
    return Error::host_add_reason(record.host, js::library_message(e.what()));
  }
}

Result<void> write_record(const fs::path& path, const Record& record) {
  // The text is built before the file is touched, so a record that cannot be serialized leaves the
  // earlier file as it was.
  auto text = record_text(record);
  if (!text) return std::move(text).error();
  return state::write_atomic(path, text.value());
}

base::Result<Record, js::ReadError> parse_record(std::string_view text) {
  Record record;
  const auto error = js::read(text, [&](const js::Value& root) {
    js::read_record(root, kShape, [&](std::size_t index, const js::Value& value) {
      switch (index) {
        case 0: record.host = js::read_string(value); break;
        case 1: record.address = js::read_string(value); break;
        case 2: record.port = js::read_u16(value); break;
        case 3: record.user = js::read_optional(value, js::read_string); break;
        case 4: record.identity = js::read_optional(value, js::read_string); break;
        // The journal reader needs the raw text as well, since it cuts the object out by offsets.
        case 5: record.local = read_journal(text, value); break;
        case 6: record.remote = read_journal(text, value); break;
        case 7: record.identity_set = js::read_bool(value); break;
        case 8: record.host_added = js::read_bool(value); break;
        case 9: record.changes_from = js::read_optional(value, js::read_u64); break;
        default: break;
      }
    });
    // Beside the ten fields of the record's shape, which the array form
    // keeps as it was.
    if (root.kind() != js::Value::Kind::Object) return;
    // These flags note which of the two extra keys has been met; the shape does not list them, so
    // duplicates are caught here.
    bool finished = false;
    bool host_key = false;
    for (const auto& member : root.members()) {
      bool* seen = member.key == "finished" ? &finished : member.key == "host_key" ? &host_key : nullptr;
      if (seen == nullptr) continue;
      // With `"finished": false, "finished": true` the second key fails the whole parse instead of
      // overriding the first.
      if (*seen) js::fail_at(member.key_end, "duplicate field `" + member.key + "`");
      *seen = true;
      if (seen == &finished) {
        record.finished = js::read_bool(member.value);
      } else {
        record.host_key = js::read_optional(member.value, js::read_string);
      }
    }
  });
  if (error) return *error;
  return record;
}

}  // namespace yarvo::sshsetup
