#include "changelog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "journal/fileio.hpp"
#include "journal/utf8.hpp"
#include "log.hpp"
#include "state.hpp"
#include "utf8.hpp"

namespace yarvo::changelog {

namespace fs = std::filesystem;
namespace fileio = journal::fileio;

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
  if (!journal::is_valid_utf8(data.value())) {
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
  auto recorded = journal::record_file_write(held, log, path, std::move(previous).value(), std::string(bytes));
  if (!recorded) return journal_error(log, std::move(recorded).error());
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
  auto recorded =
      journal::record_action(log, kind, std::move(target), std::move(host), std::move(reason), std::move(undo));
  if (!recorded) return journal_error(log, std::move(recorded).error());
  return {};
}

Result<void> settle_from(const fs::path& dir, std::size_t from) {
  const fs::path log = log_in(dir);
  // Settling never creates a log, nor its lock, when there is none.
  auto exists = log_exists(log);
  if (!exists) return std::move(exists).error();
  if (!exists.value()) return {};
  auto held = lock(log);
  if (!held) return std::move(held).error();
  exists = log_exists(log);
  if (!exists) return std::move(exists).error();
  if (!exists.value()) return {};

  auto loaded = journal::Journal::load(log);
  if (!loaded) return journal_error(log, std::move(loaded).error());
  journal::Journal& current = loaded.value();
  // Position 0 and positions inside the log mark from there to the end; one
  // at or past the end marks nothing.
  for (std::size_t i = from; i < current.entries.size(); ++i) current.entries[i].reverted = true;
  log::info(kTarget, "change log entries settled by an exact inverse", {{"from", std::to_string(from)}});

  const bool active = std::any_of(current.entries.begin(), current.entries.end(),
                                  [](const journal::Entry& entry) { return !entry.reverted; });
  if (active) {
    auto saved = current.save(log);
    if (!saved) return journal_error(log, std::move(saved).error());
    return {};
  }
  if (const auto ec = fileio::delete_file(log)) return Error::io("remove", log, ec);
  return {};
}

Result<std::size_t> entry_count(const fs::path& dir) {
  const fs::path log = log_in(dir);
  auto exists = log_exists(log);
  if (!exists) return std::move(exists).error();
  if (!exists.value()) return std::size_t{0};
  // The log is only ever replaced whole, so reading it needs no lock.
  auto loaded = journal::Journal::load(log);
  if (!loaded) return journal_error(log, std::move(loaded).error());
  return loaded.value().entries.size();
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
