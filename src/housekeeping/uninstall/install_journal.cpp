/*
 * Replays the install journal backwards to take back what an install made: files, lines and
 * newlines in the profile file, and directories. Each entry is checked against the profile folder
 * or the running executable before it is acted on, and one outside that scope is skipped with a
 * note. Directories are gathered on the way and removed last, after the journal itself, since the
 * journal may lie in one of them. An error ends the run with the journal still in place, so a
 * later run can go through it again.
 */
#include "housekeeping/uninstall/install_journal.hpp"

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/fileio.hpp"
#include "base/utf8.hpp"
#include "base/wide.hpp"
#include "cli/log.hpp"
#include "config/paths.hpp"
#include "sync/sync.hpp"
#include "housekeeping/uninstall/path_parts.hpp"

namespace yarvo::uninstall {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInstallJournalTarget = "yarvo::uninstall";

// Needed because the prefix test compares parts as written: "/home/u/../other" begins with
// "/home/u" and yet leads out of it.
bool has_dot_dot(const fs::path& path) {
  for (const auto& part : path) {
    if (part == "..") return true;
  }
  return false;
}

// Under the profile folder: absolute, below it, no way back out. An unknown
// profile folder holds nothing.
bool under_profile(const fs::path& profile, const fs::path& path) {
  return !profile.empty() && path.is_absolute() && starts_with_parts(path, profile) && !has_dot_dot(path);
}

struct Record {
  std::string_view kind;
  std::string_view rest;
};

// Cuts at the first space only, so "dir /home/u/my bin" gives "dir" and "/home/u/my bin". A line
// without a space becomes a kind with an empty rest.
Record split_record(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return {line, {}};
  return {line.substr(0, space), line.substr(space + 1)};
}

// The returned views point into `text`, which has to outlive them. A last line without a line feed
// is kept as it is, including a trailing carriage return, and an empty line yields an empty kind
// that matches no entry.
std::vector<std::string_view> journal_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

// The content without every line equal to `text` (a carriage return before
// its line feed ignored), and whether one went.
std::pair<std::string, bool> drop_lines(std::string_view content, std::string_view text) {
  std::string kept;
  bool dropped = false;
  while (!content.empty()) {
    const auto end = content.find('\n');
    const std::string_view whole = content.substr(0, end == std::string_view::npos ? content.size() : end + 1);
    content.remove_prefix(whole.size());
    std::string_view bare = whole;
    if (bare.ends_with('\n')) {
      bare.remove_suffix(1);
      if (bare.ends_with('\r')) bare.remove_suffix(1);
    }
    if (bare == text) {
      dropped = true;
    } else {
      // Copies the line with its original ending, so the lines that stay are unchanged byte for
      // byte. Dropping "X" from "a\nX\r\nb" leaves "a\nb".
      kept += whole;
    }
  }
  return {std::move(kept), dropped};
}

// Nothing when the file cannot be read: nothing to undo in it.
std::optional<std::string> read_quietly(const fs::path& path) {
  auto read = fileio::read_regular(path);
  if (!read) return std::nullopt;
  return std::move(read).value();
}

}  // namespace

std::optional<fs::path> install_journal_path(const std::optional<std::string>& xdg_state_home,
                                             const std::optional<fs::path>& profile) {
  fs::path base;
  // A relative or empty XDG_STATE_HOME is passed over in favour of the profile folder. With the
  // profile "/home/u" the result is "/home/u/.local/state/yarvo/install-journal"; with neither
  // usable there is no journal.
  if (xdg_state_home && wide::path_from_utf8(*xdg_state_home).is_absolute()) {
    base = wide::path_from_utf8(*xdg_state_home);
  } else if (profile && profile->is_absolute()) {
    base = *profile / ".local" / "state";
  } else {
    return std::nullopt;
  }
  return base / "yarvo" / "install-journal";
}

std::optional<fs::path> install_journal_path() {
  return install_journal_path(env::get("XDG_STATE_HOME"), paths::profile_dir());
}

bool is_profile_file(const fs::path& profile, const fs::path& path) {
  return !profile.empty() && same_path(path, profile / ".profile");
}

// Leaves a trace in the log and a line in the notes, so the user learns that an entry was not
// undone.
void skip_foreign_entry(std::vector<std::string>& notes, std::string_view kind, std::string_view path) {
  log::warn(kInstallJournalTarget, "install journal entry outside its scope skipped",
            {log::text("entry", std::string(kind)), log::text("path", std::string(path))});
  notes.push_back(fmt::format("skipped journal entry for {}: not a file the install makes", path));
}

Result<std::vector<std::string>> undo_install_journal(const fs::path& journal, const fs::path& profile,
                                                      const std::optional<fs::path>& exe) {
  auto read = fileio::read_regular(journal);
  if (!read) return Error::io("read", journal, read.error());
  const std::string& text = read.value();
  // Checked for the whole journal up front, so a damaged one is rejected before any entry has been
  // acted on.
  if (!utf8::is_valid(text)) return Error::io("read", journal, std::make_error_code(std::errc::illegal_byte_sequence));

  std::vector<std::string> notes;
  std::vector<std::string> dirs;
  const auto lines = journal_lines(text);
  // Newest entry first, so each undo meets the state its own step left behind. Entries with too
  // few fields or an unknown kind are passed over.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const auto [kind, rest] = split_record(*it);
    if (kind == "dir") {
      const fs::path path = wide::path_from_utf8(rest);
      if (!under_profile(profile, path)) {
        skip_foreign_entry(notes, kind, rest);
        continue;
      }
      // Collected in reverse order, so a subdirectory journaled after its parent is removed before
      // it.
      dirs.emplace_back(rest);
    } else if (kind == "file") {
      // The digest is the last field, so the split is at the last space and the path may contain
      // spaces: "/home/u/my bin/yarvo abc" gives the path "/home/u/my bin/yarvo".
      const auto space = rest.rfind(' ');
      if (space == std::string_view::npos) continue;
      const std::string_view shown = rest.substr(0, space);
      const std::string_view digest = rest.substr(space + 1);
      const fs::path path = wide::path_from_utf8(shown);
      const bool is_exe = exe && !exe->empty() && same_path(path, *exe);
      // The running executable may lie anywhere; any other file must be below the profile folder
      // and be named "yarvo".
      if (!is_exe && !(under_profile(profile, path) && path.filename() == "yarvo")) {
        skip_foreign_entry(notes, kind, shown);
        continue;
      }
      std::error_code ec;
      const auto actual = sync::sha256_file_hex(path, ec);
      // A file that cannot be read, such as one removed by an earlier run, is passed over without
      // a note.
      if (!actual) continue;
      // A different digest means the content is no longer what was installed, so the file is kept.
      if (*actual != digest) {
        notes.push_back(fmt::format("kept {}: it changed since install", shown));
        continue;
      }
      if (const auto removed = fileio::delete_file(path)) return Error::io("remove", path, removed);
      notes.push_back(fmt::format("removed {}", shown));
    } else if (kind == "line") {
      const auto first = rest.find(' ');
      if (first == std::string_view::npos) continue;
      const auto second = rest.find(' ', first + 1);
      if (second == std::string_view::npos) continue;
      const std::string_view created = rest.substr(0, first);
      const std::string_view shown = rest.substr(first + 1, second - first - 1);
      // Everything after the second space belongs to the line, so a line with spaces in it stays
      // whole.
      const std::string_view line = rest.substr(second + 1);
      const fs::path path = wide::path_from_utf8(shown);
      if (!is_profile_file(profile, path)) {
        skip_foreign_entry(notes, kind, shown);
        continue;
      }
      const auto content = read_quietly(path);
      if (!content) continue;
      auto [kept, dropped] = drop_lines(*content, line);
      // If the line is already gone, the file is not rewritten.
      if (!dropped) continue;
      if (created == "0" && kept.empty()) {
        if (const auto removed = fileio::delete_file(path)) return Error::io("remove", path, removed);
        notes.push_back(fmt::format("removed {} (created by install)", shown));
      } else {
        if (auto written = write_replacing(path, kept); !written) return std::move(written).error();
        notes.push_back(fmt::format("removed the PATH line from {}", shown));
      }
    } else if (kind == "newline") {
      const fs::path path = wide::path_from_utf8(rest);
      if (!is_profile_file(profile, path)) {
        skip_foreign_entry(notes, kind, rest);
        continue;
      }
      auto content = read_quietly(path);
      // Takes off one trailing newline at most. The reverse order matters here: a line journaled
      // after this entry has already been dropped, which brings the newline back to the end of the
      // file.
      if (!content || content->empty() || content->back() != '\n') continue;
      content->pop_back();
      if (auto written = write_replacing(path, *content); !written) return std::move(written).error();
    }
  }

  if (const auto removed = fileio::delete_file(journal)) return Error::io("remove", journal, removed);
  for (const std::string& dir : dirs) {
    // A directory that cannot be removed, for instance because it still holds other files, stays
    // without a note or an error.
    if (!fileio::remove_empty_dir(wide::path_from_utf8(dir))) notes.push_back(fmt::format("removed {}", dir));
  }
  return notes;
}

// Stays in the target's own directory, so the replacement can be a plain rename, and the process
// id keeps two runs apart. ".profile" has no extension by the library's rules, so process 42 gets
// ".profile.yarvo-uninstall.42".
fs::path replacing_temp(const fs::path& target, long pid) {
  fs::path temp = target;
  temp.replace_extension(fmt::format("yarvo-uninstall.{}", pid));
  return temp;
}

Result<void> write_replacing(const fs::path& target, std::string_view bytes) {
  const fs::path temp = replacing_temp(target, static_cast<long>(::getpid()));
  auto replaced = fileio::replace_atomic(target, temp, bytes, fileio::ModeOf{target, false});
  // Names the file the failed step was working on: the target if the rename failed, the temporary
  // file otherwise.
  if (!replaced) return Error::io("write", replaced.error().renaming ? target : temp, replaced.error().code);
  return {};
}

}  // namespace yarvo::uninstall
