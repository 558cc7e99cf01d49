/*
 * Turns a requested change into operations plus a record of the earlier state, and later turns
 * that record into operations that undo the change. plan_apply and plan_revert dispatch on the
 * change kind and only probe the system; execute_ops does the writing. Apply records a Noop prior
 * when it finds nothing to do, so the matching revert does nothing either. The revert functions
 * that probe the target answer LeftAlone when they find that what apply put there is gone or
 * changed, so later edits by others survive.
 */
#include "journal/plan.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "journal/clock.hpp"
#include "journal/events.hpp"
#include "journal/linefile.hpp"
#include "journal/local.hpp"
#include "base/overloaded.hpp"

namespace yarvo::journal::plan {

namespace {

// Labels the events emitted from this file.
constexpr std::string_view kTarget = "yarvo_journal::plan";

using PlanResult = base::Result<Planned, JournalError>;
using RevertResult = base::Result<RevertPlan, JournalError>;

// The Noop prior matters as much as the empty list: plan_revert stops at it, so a state that was
// there before the change is never taken away by a revert.
Planned noop() { return Planned{prior::Noop{}, {}}; }

JournalError invalid(std::string text) { return JournalError::Invalid{std::move(text)}; }

bool has_newline(std::string_view text) { return text.find('\n') != std::string_view::npos; }

// ------------------------------------------------------------------ apply

PlanResult apply_write_file(const change::WriteFile& c, System& system) {
  // An absent file comes back as an empty optional, not as an error. That optional goes into the
  // prior unchanged, and revert_file later reads it as "remove" when empty and "write back" when
  // set.
  auto current = system.read_file(c.path);
  if (!current) return std::move(current).error();
  if (current.value() && *current.value() == c.contents) return noop();
  return Planned{prior::File{std::move(current).value()}, {op::WriteFile{c.path, c.contents}}};
}

// Appends the line unless the file already has it anywhere. The file is read, edited in memory and
// planned as one full WriteFile, so a missing file and an existing one take the same path.
PlanResult apply_ensure_line(const change::EnsureLine& c, System& system) {
  // The line is searched for and removed as a single element of file.lines. With a newline inside
  // it would become several elements on the next parse, and revert could not find it again.
  if (has_newline(c.line) || has_newline(c.marker)) return invalid("line or marker contains a newline");
  const std::string wanted = linefile::full_line(c.line, c.marker);
  auto current = system.read_file(c.path);
  if (!current) return std::move(current).error();
  const bool existed = current.value().has_value();
  LineFile file = LineFile::parse(existed ? *current.value() : std::string());
  if (plan::position_of(file.lines, wanted)) return noop();
  // The result of insert is kept for revert_line, which uses it to decide whether the file's last
  // line should lose its newline again.
  const bool fixed_newline = file.insert(file.lines.size(), wanted);
  return Planned{prior::Line{!existed, fixed_newline}, {op::WriteFile{c.path, file.render()}}};
}

// True for "/" but not for "/a" or "a". The walk in apply_ensure_dir needs it because the parent
// of "/" is "/" itself, so the path would never become empty.
bool is_root(const std::filesystem::path& path) { return path.has_root_path() && !path.has_relative_path(); }

// Walks upwards from the wanted directory to the first one that exists and plans a CreateDir for
// each one passed. The list of created directories is the prior, so a revert does not consider
// parents that were there before.
PlanResult apply_ensure_dir(const change::EnsureDir& c, System& system) {
  std::filesystem::path path = c.path;
  // "a/b/" names the same directory as "a/b".
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  // Filled innermost first. With only "a" present, a request for "a/b/c" collects "a/b/c", then
  // "a/b", and stops at "a". A trailing slash left on the path would add "a/b/c/" as an extra
  // entry.
  std::vector<std::filesystem::path> missing;
  while (!path.empty() && !is_root(path)) {
    auto exists = system.dir_exists(path);
    if (!exists) return std::move(exists).error();
    if (exists.value()) break;
    missing.push_back(path);
    path = path.parent_path();
  }
  if (missing.empty()) return noop();
  // Parents have to be created before their children, so the example becomes "a/b", "a/b/c". The
  // prior keeps this order too, and plan_revert reverses it again.
  std::reverse(missing.begin(), missing.end());
  std::vector<Op> ops;
  // Copies the paths, and must run before missing is moved into the prior below.
  for (const auto& dir : missing) ops.push_back(op::CreateDir{dir});
  return Planned{prior::DirsCreated{std::move(missing)}, std::move(ops)};
}

// Encodes the character as UTF-8 and searches for its bytes, so separators outside ASCII work too.
// In valid UTF-8 such a match cannot start in the middle of another character.
bool contains_scalar(std::string_view text, char32_t c) {
  std::string encoded;
  utf8::append(encoded, c);
  return text.find(encoded) != std::string_view::npos;
}

PlanResult apply_ensure_list_entry(const change::EnsureListEntry& c, System& system) {
  // Either kind of entry would not survive a round trip: with ';' as separator, "a;b" would be
  // read back as "a" and "b", and revert would find no element equal to the entry.
  if (c.entry.empty() || contains_scalar(c.entry, c.separator)) {
    return invalid("list entry is empty or contains the separator");
  }
  auto current = system.read_user_var(c.var);
  if (!current) return std::move(current).error();
  // Tells an unset variable from one set to an empty string. Revert may remove the variable only
  // in the first case.
  const bool existed = current.value().has_value();
  auto elements = linefile::split_list(current.value(), c.separator);
  // An entry found at any place counts as done; it is not moved to the position the change asks
  // for.
  if (plan::position_of(elements, c.entry)) return noop();
  if (c.position == ListPosition::Front) {
    plan::insert_front(elements, c.entry);
  } else {
    elements.push_back(c.entry);
  }
  return Planned{prior::ListEntry{!existed}, {op::SetVar{c.var, linefile::join_list(elements, c.separator)}}};
}

// Installs into an absent path only. A file with the expected digest already there is a Noop, so a
// revert will not delete it, and one with another digest is an error instead of a replacement,
// which is why the prior needs no old contents.
PlanResult apply_install_file(const change::InstallFile& c, System& system) {
  auto current = system.file_sha256(c.path);
  if (!current) return std::move(current).error();
  if (current.value()) {
    if (*current.value() == c.digest) return noop();
    return SystemError(SystemError::InvalidState{
        fmt::format("{} exists with different content; refusing to overwrite it", c.path.string())});
  }
  // Bytes other than the ones the change names are never installed: the
  // revert could not tell them from a file somebody else put there. The
  // source is always a file of this machine, whichever system the change is
  // for.
  auto source = local::file_sha256(c.source);
  if (!source) return std::move(source).error();
  // A missing source gives an empty optional and ends in the same error as a wrong digest.
  if (!source.value() || *source.value() != c.digest) {
    return SystemError(SystemError::InvalidState{
        fmt::format("{} does not match the expected digest; not installing it", c.source.string())});
  }
  return Planned{prior::FileInstalled{}, {op::CopyFile{c.source, c.path}}};
}

PlanResult apply_ensure_reg_key(const change::EnsureRegKey& c, System& system) {
  auto exists = system.key_exists(c.key);
  if (!exists) return std::move(exists).error();
  // An existing key gives a Noop, so that KeyCreated means this change made the key and
  // revert_key_created may remove it.
  if (exists.value()) return noop();
  return Planned{prior::KeyCreated{}, {op::CreateKey{c.key}}};
}

PlanResult apply_set_registry_value(const change::SetRegistryValue& c, System& system) {
  auto current = system.read_value(c.key, c.name);
  if (!current) return std::move(current).error();
  if (current.value() && plan::reg_value_eq(*current.value(), c.value)) return noop();
  // An empty optional in the prior records that the value did not exist, which revert_registry
  // turns into a RegDelete instead of a RegSet.
  return Planned{prior::Registry{std::move(current).value()}, {op::RegSet{c.key, c.name, c.value}}};
}

// Sets one key in three possible ways: replace its line, add a line to an existing section, or
// append a new section. The prior records which way was taken and what else was added, because
// revert_ini has to take back exactly those lines.
PlanResult apply_set_ini_key(const change::SetIniKey& c, System& system) {
  // An empty value is accepted: the key line is then "key=".
  if (c.section.empty() || c.key.empty() || has_newline(c.section) || has_newline(c.key) || has_newline(c.value)) {
    return invalid("ini section, key or value is empty or contains a newline");
  }
  auto current = system.read_file(c.path);
  if (!current) return std::move(current).error();
  const bool existed = current.value().has_value();
  LineFile file = LineFile::parse(existed ? *current.value() : std::string());
  const std::string key_line = c.key + "=" + c.value;

  Prior prior;
  if (const auto section = linefile::find_section(file.lines, c.section)) {
    const auto [header, end] = *section;
    if (const auto key = linefile::find_key(file.lines, header + 1, end, c.key)) {
      const auto kv = linefile::parse_key_line(file.lines[*key]);
      if (kv->second == c.value) return noop();
      // Must come before the assignment below. The whole line is kept, not just the old value, so
      // that a revert brings back its spacing too.
      prior = prior::IniReplaced{file.lines[*key]};
      file.lines[*key] = key_line;
    } else {
      // Finds the place after the last non-blank line of the section, so blank lines before the
      // next section stay below the new key. For "[a]", "x=1", "" with header 0 and end 3,
      // position goes from 1 to 2 at "x=1" and the blank line does not move it.
      std::size_t position = header + 1;
      for (std::size_t i = header + 1; i < end; ++i) {
        if (!linefile::is_blank(file.lines[i])) position = i + 1;
      }
      const bool fixed_newline = file.insert(position, key_line);
      prior = prior::IniInserted{!existed, false, false, fixed_newline};
    }
  } else {
    bool added_blank = false;
    bool fixed_newline = false;
    // A blank line sets the new section off from the text above, unless the file is empty or
    // already ends in one. added_blank lets the revert remove it only if it was put in here.
    if (!file.lines.empty() && !linefile::is_blank(file.lines.back())) {
      fixed_newline = file.insert(file.lines.size(), "");
      added_blank = true;
    }
    // insert stands left of || so that it always runs; the other way round, a fixed_newline that
    // is already true would skip it. Any of the inserts reporting true is enough for the prior.
    fixed_newline = file.insert(file.lines.size(), "[" + c.section + "]") || fixed_newline;
    fixed_newline = file.insert(file.lines.size(), key_line) || fixed_newline;
    prior = prior::IniInserted{!existed, true, added_blank, fixed_newline};
  }
  return Planned{std::move(prior), {op::WriteFile{c.path, file.render()}}};
}

// A failed probe ends the plan with its error, so the prior always holds a mode that was really
// read.
PlanResult apply_set_unix_mode(const change::SetUnixMode& c, System& system) {
  auto mode = system.file_mode(c.path);
  if (!mode) return std::move(mode).error();
  if (mode.value() == c.mode) return noop();
  return Planned{prior::Mode{mode.value()}, {op::SetMode{c.path, c.mode}}};
}

PlanResult apply_set_acl(const change::SetAcl& c, System& system) {
  auto acl = system.file_acl(c.path);
  if (!acl) return std::move(acl).error();
  // Compares the ACL as text, so the same rights spelled differently count as a change.
  if (acl.value() == c.sddl) return noop();
  return Planned{prior::Acl{std::move(acl).value()}, {op::SetAcl{c.path, c.sddl}}};
}

// Three cases: an absent resource is created, an existing one without a snapshot is accepted as it
// is, and one with a snapshot is created anew with the snapshot as its prior.
PlanResult apply_ensure_resource(const change::EnsureResource& c, System& system) {
  auto exists = system.resource_exists(c.kind, c.name);
  if (!exists) return std::move(exists).error();
  if (!exists.value()) {
    return Planned{prior::ResourceCreated{}, {op::CreateResource{c.kind, c.name, c.spec}}};
  }
  auto snapshot = system.snapshot_resource(c.kind, c.name);
  if (!snapshot) return std::move(snapshot).error();
  if (!snapshot.value()) return noop();
  // No delete first: the create puts the new resource in place of the old
  // one, and a pinned tool's install command checks its download before it
  // touches the earlier tree, so a bad download leaves that tree working.
  return Planned{prior::ResourceReplaced{*snapshot.value()}, {op::CreateResource{c.kind, c.name, c.spec}}};
}

// ----------------------------------------------------------------- revert

RevertPlan restored(std::vector<Op> ops) { return RevertPlan{outcome::Restored{}, std::move(ops)}; }

// Which change kind each prior state belongs to (by variant index); noop
// belongs to every kind and is handled before this table is consulted.
bool prior_matches(const Prior& prior, const Change& change) {
  // Indexed by the alternative of Prior, giving the alternative of Change: ini_inserted is prior 9
  // and maps to change 7, list_entry is prior 6 and maps to 3. Reordering or extending either
  // variant means updating this table. A match is also what lets plan_revert call std::get without
  // it throwing.
  constexpr std::size_t kChangeOf[] = {
      0,   // noop (any)
      0,   // file: write_file
      1,   // line: ensure_line
      2,   // dirs_created: ensure_dir
      4,   // file_installed: install_file
      5,   // key_created: ensure_reg_key
      3,   // list_entry: ensure_list_entry
      6,   // registry: set_registry_value
      7,   // ini_replaced: set_ini_key
      7,   // ini_inserted: set_ini_key
      8,   // mode: set_unix_mode
      9,   // acl: set_acl
      10,  // resource_created: ensure_resource
      10,  // resource_replaced: ensure_resource
      11,  // action: action
  };
  return kChangeOf[prior.index()] == change.index();
}

// Compares the file with both known states. If it held "a" and "b" was written, then "b" now is
// put back to "a", "a" now is a Noop, and "c" or a missing file is left alone.
RevertResult revert_file(const change::WriteFile& c, const prior::File& p, System& system) {
  auto current = system.read_file(c.path);
  if (!current) return std::move(current).error();
  if (current.value() != p.contents && (!current.value() || *current.value() != c.contents)) {
    return left_alone("file no longer holds the written contents");
  }
  // A file already back to what it held before (a revert that wrote it and
  // was stopped before its mark was kept, say) has nothing left to take back.
  if (current.value() != c.contents) return RevertPlan{outcome::Noop{}, {}};
  // From here the file holds the written contents, so nobody else's text is lost by removing or
  // rewriting it.
  if (!p.contents) return restored({op::RemoveFile{c.path}});
  return restored({op::WriteFile{c.path, *p.contents}});
}

RevertResult revert_line(const change::EnsureLine& c, const prior::Line& p, System& system) {
  auto current = system.read_file(c.path);
  if (!current) return std::move(current).error();
  if (!current.value()) return left_alone("file is gone");
  LineFile file = LineFile::parse(*current.value());
  // Takes the last match because apply appended at the end; an equal line added further up later
  // stays.
  const auto index = plan::rposition_of(file.lines, linefile::full_line(c.line, c.marker));
  if (!index) return left_alone("line is no longer present");
  file.remove(*index);
  // The index equals the new size only if the removed line was the last one: index 3 of four lines
  // leaves three. If text was added after it, the newline now belongs to that text and stays.
  if (p.fixed_newline && *index == file.lines.size()) file.trailing_newline = false;
  return restored({linefile::write_back(c.path, file, p.created_file)});
}

RevertResult revert_list_entry(const change::EnsureListEntry& c, const prior::ListEntry& p, System& system) {
  auto current = system.read_user_var(c.var);
  if (!current) return std::move(current).error();
  if (!current.value()) return left_alone("variable is gone");
  auto elements = linefile::split_list(current.value(), c.separator);
  // Searches from the end where apply added the entry, so a duplicate elsewhere is kept: with "x"
  // added in front, "x;a;x" becomes "a;x".
  const auto index = c.position == ListPosition::Front ? plan::position_of(elements, c.entry)
                                                       : plan::rposition_of(elements, c.entry);
  if (!index) return left_alone("entry is no longer present");
  elements.erase(elements.begin() + static_cast<std::ptrdiff_t>(*index));
  // A variable that existed before is written back even if its list is now empty, so it stays set.
  if (elements.empty() && p.created_var) return restored({op::RemoveVar{c.var}});
  return restored({op::SetVar{c.var, linefile::join_list(elements, c.separator)}});
}

// Handles both ini priors, which is why it takes the whole Prior. Before any edit the file, the
// section, the key and its value must still be as apply left them.
RevertResult revert_ini(const change::SetIniKey& c, const Prior& p, System& system) {
  auto current = system.read_file(c.path);
  if (!current) return std::move(current).error();
  if (!current.value()) return left_alone("file is gone");
  LineFile file = LineFile::parse(*current.value());
  const auto section = linefile::find_section(file.lines, c.section);
  if (!section) return left_alone("section is gone");
  const auto [header, end] = *section;
  const auto key = linefile::find_key(file.lines, header + 1, end, c.key);
  if (!key) return left_alone("key is gone");
  if (linefile::parse_key_line(file.lines[*key])->second != c.value) return left_alone("key changed since install");

  if (const auto* replaced = std::get_if<prior::IniReplaced>(&p)) {
    // Puts the old line where the key stands now, which may differ from where it stood at apply
    // time. The file existed before the change, hence the false for created_file.
    file.lines[*key] = replaced->original_line;
    return restored({linefile::write_back(c.path, file, false)});
  }
  const auto& inserted = std::get<prior::IniInserted>(p);
  // The key lies below the header, so removing it leaves the header index valid.
  file.remove(*key);
  if (inserted.created_section) {
    // The section counts as empty only if the file ends after the header or another header
    // follows. A comment, another key or a blank line there keeps the header in place.
    const bool section_empty = header + 1 >= file.lines.size() || linefile::section_name(file.lines[header + 1]);
    if (section_empty) {
      std::size_t first_removed = header;
      file.remove(header);
      // header > 0 keeps the unsigned index from wrapping when the section opens the file.
      if (inserted.added_blank && header > 0 && linefile::is_blank(file.lines[header - 1])) {
        first_removed = header - 1;
        file.remove(header - 1);
      }
      // Without a final newline, "a" grows to "a", "", "[s]", "k=v". Removing indexes 3, 2 and 1
      // leaves one line, and first_removed 1 equals that size, so the newline goes too.
      if (inserted.fixed_newline && first_removed == file.lines.size()) file.trailing_newline = false;
    }
  } else if (inserted.fixed_newline && *key == file.lines.size()) {
    file.trailing_newline = false;
  }
  return restored({linefile::write_back(c.path, file, inserted.created_file)});
}

RevertResult revert_file_installed(const change::InstallFile& c, System& system) {
  auto digest = system.file_sha256(c.path);
  if (!digest) return std::move(digest).error();
  // A missing file and one with other bytes get the same answer, as neither is the installed file
  // any more.
  if (!digest.value() || *digest.value() != c.digest) return left_alone("file no longer holds the installed content");
  return restored({op::RemoveFile{c.path}});
}

RevertResult revert_key_created(const change::EnsureRegKey& c, System& system) {
  auto exists = system.key_exists(c.key);
  if (!exists) return std::move(exists).error();
  if (!exists.value()) return left_alone("key is gone");
  // Removes the key only while nothing has been stored in it, so values and subkeys added by
  // others are not lost with it.
  auto empty = system.key_is_empty(c.key);
  if (!empty) return std::move(empty).error();
  if (!empty.value()) return left_alone("key now holds values or subkeys");
  return restored({op::RemoveKey{c.key}});
}

RevertResult revert_registry(const change::SetRegistryValue& c, const prior::Registry& p, System& system) {
  auto current = system.read_value(c.key, c.name);
  if (!current) return std::move(current).error();
  // The current value must still equal the one this change wrote; a value that was deleted or set
  // again since is not touched.
  if (!current.value() || !plan::reg_value_eq(*current.value(), c.value)) {
    return left_alone("registry value changed since install");
  }
  if (!p.value) return restored({op::RegDelete{c.key, c.name}});
  return restored({op::RegSet{c.key, c.name, *p.value}});
}

// Only the system's own answer counts as a changed target: a refused probe,
// or a target that is gone. A failed probe (ssh down) is an error, so the
// entry keeps its undo for a later revert.
bool is_refusal(const SystemError& error) {
  return error.get_if<SystemError::Unsupported>() != nullptr || error.get_if<SystemError::NotFound>() != nullptr;
}

// A refused probe, a file that is gone and a different mode all end in the same LeftAlone reason;
// other failures are passed on as errors.
RevertResult revert_mode(const change::SetUnixMode& c, const prior::Mode& p, System& system) {
  auto mode = system.file_mode(c.path);
  if (!mode) {
    if (is_refusal(mode.error())) return left_alone("mode changed since install");
    return std::move(mode).error();
  }
  if (mode.value() != c.mode) return left_alone("mode changed since install");
  return restored({op::SetMode{c.path, p.mode}});
}

// Follows the same rules as revert_mode, with the ACL compared as text.
RevertResult revert_acl(const change::SetAcl& c, const prior::Acl& p, System& system) {
  auto acl = system.file_acl(c.path);
  if (!acl) {
    if (is_refusal(acl.error())) return left_alone("ACL changed since install");
    return std::move(acl).error();
  }
  if (acl.value() != c.sddl) return left_alone("ACL changed since install");
  return restored({op::SetAcl{c.path, p.sddl}});
}

// A public key line's type and key data, without its comment.
std::string key_words(std::string_view line) {
  std::string words;
  std::size_t at = 0;
  for (int word = 0; word < 2; ++word) {
    at = line.find_first_not_of(" \t\r\n", at);
    if (at == std::string_view::npos) break;
    // find_first_of gives npos for a word that runs to the end of the line; the minimum turns that
    // into the line's length.
    const std::size_t end = std::min(line.find_first_of(" \t\r\n", at), line.size());
    if (!words.empty()) words += ' ';
    words += line.substr(at, end - at);
    at = end;
  }
  return words;
}

RevertResult revert_resource(const change::EnsureResource& c, const Prior& p, System& system) {
  auto exists = system.resource_exists(c.kind, c.name);
  if (!exists) return std::move(exists).error();
  if (!exists.value()) return left_alone("resource is gone");
  // A key pair is deleted only while it still holds the key it was made
  // with: a pair put in its place since is somebody else's.
  const auto* created = std::get_if<prior::ResourceCreated>(&p);
  // The check applies only to a pair this change created and whose public key is in the prior;
  // otherwise the existence test above is enough.
  if (c.kind == ResourceKind::SshKeyPair && created != nullptr && created->public_key) {
    auto current = system.read_file(std::filesystem::path(c.name + ".pub"));
    if (!current) return std::move(current).error();
    if (!current.value() || key_words(*current.value()) != key_words(*created->public_key)) {
      return left_alone(std::string(kKeyPairReplaced));
    }
  }
  if (const auto* replaced = std::get_if<prior::ResourceReplaced>(&p)) {
    // A create that failed before it touched the resource (a download whose
    // digest did not match) left the one that was there: it stays.
    auto now = system.snapshot_resource(c.kind, c.name);
    // Only a snapshot that succeeds and equals the earlier one stops the revert.
    if (now && now.value() == replaced->previous) return left_alone("resource is as it was before the change");
    // The delete has to come first, as it goes by the same name and would otherwise take the
    // restored resource away.
    return restored({op::DeleteResource{c.kind, c.name}, op::RestoreResource{c.kind, c.name, replaced->previous}});
  }
  return restored({op::DeleteResource{c.kind, c.name}});
}

// Plans no operations and probes nothing; the outcome just tells the user what was done, where and
// why, and how to take it back if the change says so.
RevertPlan revert_action(const change::Action& c) {
  const std::string tail = c.undo ? fmt::format("to take it back: {}", *c.undo) : "it cannot be undone";
  return RevertPlan{
      outcome::NotReversible{fmt::format("{} on {} ({}; {}): {}", description(c.kind), c.host, c.target, c.reason, tail)},
      {}};
}

// ---------------------------------------------------------------- execute

base::Result<void, SystemError> remove_empty_dirs(const op::RemoveEmptyDirs& o, System& system) {
  for (const auto& path : o.paths) {
    auto exists = system.dir_exists(path);
    if (!exists) return std::move(exists).error();
    // Already gone, so go on to its parent, which may still be there.
    if (!exists.value()) continue;
    auto empty = system.dir_is_empty(path);
    if (!empty) return std::move(empty).error();
    if (!empty.value()) {
      events::emit(events::Level::Info, kTarget, "directory not empty, keeping it and its parents",
                   {{"path", path.string()}});
      // The parents contain this directory and so cannot be empty either; checking them would be
      // pointless.
      break;
    }
    auto removed = system.remove_dir(path);
    if (!removed) return removed;
  }
  return {};
}

// Maps each operation to one call on system, apart from RemoveEmptyDirs, which needs checks
// between its steps. The variant must be covered in full, so a new operation does not compile
// until it is handled here.
base::Result<void, SystemError> execute_one(const Op& operation, System& system) {
  return std::visit(
      base::Overloaded{
          [&](const op::WriteFile& o) { return system.write_file(o.path, o.contents); },
          [&](const op::RemoveFile& o) { return system.remove_file(o.path); },
          [&](const op::CopyFile& o) { return system.copy_file(o.source, o.destination); },
          [&](const op::CreateKey& o) { return system.create_key(o.key); },
          [&](const op::RemoveKey& o) { return system.remove_key(o.key); },
          [&](const op::CreateDir& o) { return system.create_dir(o.path); },
          [&](const op::RemoveEmptyDirs& o) { return remove_empty_dirs(o, system); },
          [&](const op::SetVar& o) { return system.set_user_var(o.name, o.value); },
          [&](const op::RemoveVar& o) { return system.remove_user_var(o.name); },
          [&](const op::RegSet& o) { return system.set_value(o.key, o.name, o.value); },
          [&](const op::RegDelete& o) { return system.delete_value(o.key, o.name); },
          [&](const op::SetMode& o) { return system.set_mode(o.path, o.mode); },
          [&](const op::SetAcl& o) { return system.set_acl(o.path, o.sddl); },
          [&](const op::CreateResource& o) { return system.create_resource(o.kind, o.name, o.spec); },
          [&](const op::DeleteResource& o) { return system.delete_resource(o.kind, o.name); },
          [&](const op::RestoreResource& o) { return system.restore_resource(o.kind, o.name, o.previous); },
      },
      operation);
}

}  // namespace

// The operation list is empty, so executing such a plan changes nothing.
RevertPlan left_alone(std::string reason) { return RevertPlan{outcome::LeftAlone{std::move(reason)}, {}}; }

// Only reads from the system. The result pairs the prior to record with the operations that still
// have to be run through execute_ops. An Action has no operations; its prior is just the current
// time.
base::Result<Planned, JournalError> plan_apply(const Change& change, System& system) {
  return std::visit(base::Overloaded{
                        [&](const change::WriteFile& c) { return apply_write_file(c, system); },
                        [&](const change::EnsureLine& c) { return apply_ensure_line(c, system); },
                        [&](const change::EnsureDir& c) { return apply_ensure_dir(c, system); },
                        [&](const change::EnsureListEntry& c) { return apply_ensure_list_entry(c, system); },
                        [&](const change::InstallFile& c) { return apply_install_file(c, system); },
                        [&](const change::EnsureRegKey& c) { return apply_ensure_reg_key(c, system); },
                        [&](const change::SetRegistryValue& c) { return apply_set_registry_value(c, system); },
                        [&](const change::SetIniKey& c) { return apply_set_ini_key(c, system); },
                        [&](const change::SetUnixMode& c) { return apply_set_unix_mode(c, system); },
                        [&](const change::SetAcl& c) { return apply_set_acl(c, system); },
                        [&](const change::EnsureResource& c) { return apply_ensure_resource(c, system); },
                        [&](const change::Action&) -> PlanResult {
                          return Planned{prior::Action{now_unix_secs()}, {}};
                        },
                    },
                    change);
}

base::Result<RevertPlan, JournalError> plan_revert(const Entry& entry, System& system) {
  // Must come before prior_matches: its table maps Noop to the write_file row, so a Noop entry of
  // another kind would be reported as a mismatch.
  if (std::holds_alternative<prior::Noop>(entry.prior)) return RevertPlan{outcome::Noop{}, {}};
  if (!prior_matches(entry.prior, entry.change)) {
    return invalid(
        fmt::format("entry prior {} does not match change {}", debug(entry.prior), debug(entry.change)));
  }
  const Prior& p = entry.prior;
  return std::visit(
      base::Overloaded{
          [&](const change::WriteFile& c) { return revert_file(c, std::get<prior::File>(p), system); },
          [&](const change::EnsureLine& c) { return revert_line(c, std::get<prior::Line>(p), system); },
          [&](const change::EnsureDir&) -> RevertResult {
            // Directories are stored outermost first and must be removed innermost first. Nothing
            // is probed here; whether each one still exists and is empty is checked when the
            // operation runs, so the outcome is Restored even if some are then kept.
            auto dirs = std::get<prior::DirsCreated>(p).created;
            std::reverse(dirs.begin(), dirs.end());
            return restored({op::RemoveEmptyDirs{std::move(dirs)}});
          },
          [&](const change::EnsureListEntry& c) {
            return revert_list_entry(c, std::get<prior::ListEntry>(p), system);
          },
          [&](const change::InstallFile& c) { return revert_file_installed(c, system); },
          [&](const change::EnsureRegKey& c) { return revert_key_created(c, system); },
          [&](const change::SetRegistryValue& c) { return revert_registry(c, std::get<prior::Registry>(p), system); },
          [&](const change::SetIniKey& c) { return revert_ini(c, p, system); },
          [&](const change::SetUnixMode& c) { return revert_mode(c, std::get<prior::Mode>(p), system); },
          [&](const change::SetAcl& c) { return revert_acl(c, std::get<prior::Acl>(p), system); },
          [&](const change::EnsureResource& c) { return revert_resource(c, p, system); },
          [&](const change::Action& c) -> RevertResult { return revert_action(c); },
      },
      entry.change);
}

// Runs the operations in order and stops at the first error; those already done are not taken back
// here. An empty list succeeds. The event goes out before the call, so a failing operation is the
// last one logged.
base::Result<void, JournalError> execute_ops(const std::vector<Op>& ops, System& system) {
  for (const auto& operation : ops) {
    events::emit(events::Level::Debug, kTarget, "executing op", {{"op", debug(operation)}});
    auto done = execute_one(operation, system);
    if (!done) return std::move(done).error();
  }
  return {};
}

// The local and remote forms run the same code; the System passed in decides which machine is
// probed and changed.
base::Result<Planned, JournalError> plan_apply_local(const Change& change, System& system) {
  return plan_apply(change, system);
}
base::Result<RevertPlan, JournalError> plan_revert_local(const Entry& entry, System& system) {
  return plan_revert(entry, system);
}
base::Result<void, JournalError> execute_ops_local(const std::vector<Op>& ops, System& system) {
  return execute_ops(ops, system);
}

// Even here apply_install_file checks the source file on this machine, not through remote.
base::Result<Planned, JournalError> plan_apply_remote(const Change& change, System& remote) {
  return plan_apply(change, remote);
}
base::Result<RevertPlan, JournalError> plan_revert_remote(const Entry& entry, System& remote) {
  return plan_revert(entry, remote);
}
base::Result<void, JournalError> execute_ops_remote(const std::vector<Op>& ops, System& remote) {
  return execute_ops(ops, remote);
}

}  // namespace yarvo::journal::plan
