// The JSON forms of the journal's records: written in a fixed member order
// through ordered_json, read strictly from the tree of base/jsonstrict.
#include <array>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/jsonstrict.hpp"
#include "base/overloaded.hpp"
#include "base/utf8.hpp"
#include "journal/records.hpp"

namespace yarvo::journal {

namespace {

using nlohmann::ordered_json;
using jsonstrict::Value;

// The journal's own decoders below share names with jsonstrict's, which
// argument-dependent lookup would also find for a jsonstrict::Value; calls
// name them as journal:: to mean these.

// ---------------------------------------------------------------- writing

std::string path_text(const std::filesystem::path& path) {
  // Checked here so that a bad path gets its own message. The exception is a plain runtime_error,
  // which to_json_str catches and turns into a JournalError.
  std::string text = path.string();
  if (!utf8::is_valid(text)) throw std::runtime_error("path contains invalid UTF-8 characters");
  return text;
}

// The type decides which member is written: the text for the two string kinds, the number for a
// dword. A dword of 5 becomes {"type": "dword", "value": 5}. The type names must stay equal to
// those in kRegTypes, or read_reg_value refuses the result.
ordered_json reg_value_json(const RegValue& value) {
  ordered_json out = ordered_json::object();
  switch (value.type) {
    case RegValue::Type::String:
      out["type"] = "string";
      out["value"] = value.text;
      break;
    case RegValue::Type::ExpandString:
      out["type"] = "expand_string";
      out["value"] = value.text;
      break;
    case RegValue::Type::Dword:
      out["type"] = "dword";
      out["value"] = value.number;
      break;
  }
  return out;
}

// Writes the tag first, then the fields of whichever alternative is held. The member names have to
// match the lists in read_change. The visitor has no catch-all, so a new kind of change does not
// compile until it gets a lambda here.
ordered_json change_json(const Change& change) {
  ordered_json out = ordered_json::object();
  out["change"] = std::string(tag(change));
  std::visit(base::Overloaded{
                 [&](const change::WriteFile& c) {
                   out["path"] = path_text(c.path);
                   out["contents"] = c.contents;
                 },
                 [&](const change::EnsureLine& c) {
                   out["path"] = path_text(c.path);
                   out["line"] = c.line;
                   out["marker"] = c.marker;
                 },
                 [&](const change::EnsureDir& c) { out["path"] = path_text(c.path); },
                 [&](const change::EnsureListEntry& c) {
                   out["var"] = c.var;
                   out["entry"] = c.entry;
                   // The separator is a single code point; it is stored as a string holding its
                   // UTF-8 form, which read_char turns back into one character.
                   std::string separator;
                   utf8::append(separator, c.separator);
                   out["separator"] = separator;
                   out["position"] = std::string(stored_name(c.position));
                 },
                 [&](const change::InstallFile& c) {
                   out["path"] = path_text(c.path);
                   out["source"] = path_text(c.source);
                   out["digest"] = c.digest;
                 },
                 [&](const change::EnsureRegKey& c) { out["key"] = c.key; },
                 [&](const change::SetRegistryValue& c) {
                   out["key"] = c.key;
                   out["name"] = c.name;
                   out["value"] = reg_value_json(c.value);
                 },
                 [&](const change::SetIniKey& c) {
                   out["path"] = path_text(c.path);
                   out["section"] = c.section;
                   out["key"] = c.key;
                   out["value"] = c.value;
                 },
                 [&](const change::SetUnixMode& c) {
                   out["path"] = path_text(c.path);
                   out["mode"] = c.mode;
                 },
                 [&](const change::SetAcl& c) {
                   out["path"] = path_text(c.path);
                   out["sddl"] = c.sddl;
                 },
                 [&](const change::EnsureResource& c) {
                   out["kind"] = std::string(stored_name(c.kind));
                   out["name"] = c.name;
                   out["spec"] = c.spec;
                 },
                 [&](const change::Action& c) {
                   out["kind"] = std::string(stored_name(c.kind));
                   out["target"] = c.target;
                   out["host"] = c.host;
                   out["reason"] = c.reason;
                   // Left out when unset, not written as null. read_change allows for that by
                   // making the last field of an action optional.
                   if (c.undo) out["undo"] = *c.undo;
                 },
             },
             change);
  return out;
}

// An unset text is written as an explicit null. Both branches name ordered_json because the
// conditional needs one common type.
ordered_json optional_text_json(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

// Works like change_json, with "state" as the tag. States that carry no data write the tag alone,
// and read_prior asks nothing more of them.
ordered_json prior_json(const Prior& prior) {
  ordered_json out = ordered_json::object();
  out["state"] = std::string(state_name(prior));
  std::visit(base::Overloaded{
                 [](const prior::Noop&) {},
                 [&](const prior::File& p) { out["contents"] = optional_text_json(p.contents); },
                 [&](const prior::Line& p) {
                   out["created_file"] = p.created_file;
                   out["fixed_newline"] = p.fixed_newline;
                 },
                 [&](const prior::DirsCreated& p) {
                   // Made an array explicitly so that an empty list is written as [] and not as
                   // null, which read_prior would refuse.
                   ordered_json created = ordered_json::array();
                   for (const auto& dir : p.created) created.push_back(path_text(dir));
                   out["created"] = std::move(created);
                 },
                 [](const prior::FileInstalled&) {},
                 [](const prior::KeyCreated&) {},
                 [&](const prior::ListEntry& p) { out["created_var"] = p.created_var; },
                 [&](const prior::Registry& p) {
                   // Null records that there was no value; read_prior turns it back into an empty
                   // Registry.
                   out["value"] = p.value ? reg_value_json(*p.value) : ordered_json(nullptr);
                 },
                 [&](const prior::IniReplaced& p) { out["original_line"] = p.original_line; },
                 [&](const prior::IniInserted& p) {
                   out["created_file"] = p.created_file;
                   out["created_section"] = p.created_section;
                   out["added_blank"] = p.added_blank;
                   out["fixed_newline"] = p.fixed_newline;
                 },
                 [&](const prior::Mode& p) { out["mode"] = p.mode; },
                 [&](const prior::Acl& p) { out["sddl"] = p.sddl; },
                 [&](const prior::ResourceCreated& p) {
                   // Present only when there is a key to keep; a missing member reads back as
                   // unset.
                   if (p.public_key) out["public_key"] = *p.public_key;
                 },
                 [&](const prior::ResourceReplaced& p) { out["previous"] = p.previous; },
                 [&](const prior::Action& p) { out["at_unix_secs"] = p.at_unix_secs; },
             },
             prior);
  return out;
}

// ---------------------------------------------------------------- reading

struct ReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// For a value of the wrong JSON kind. Being noreturn, it lets the readers use it as a guard and go
// on to the value without an else branch.
[[noreturn]] void invalid_type(const Value& v, std::string_view expected) {
  throw ReadError(fmt::format("invalid type: {}, expected {}", v.describe(jsonstrict::Texts::Journal), expected));
}
// For a value of an acceptable kind whose content is out of range or malformed, such as a negative
// number where an unsigned one is wanted.
[[noreturn]] void invalid_value(const Value& v, std::string_view expected) {
  throw ReadError(fmt::format("invalid value: {}, expected {}", v.describe(jsonstrict::Texts::Journal), expected));
}

// Builds the tail of the "unknown variant" message: for kStoredListPositions it gives "one of
// `front`, `back`".
template <std::size_t N>
std::string one_of(const std::array<std::string_view, N>& names) {
  std::string out = "one of ";
  for (std::size_t i = 0; i < N; ++i) out += fmt::format("{}`{}`", i == 0 ? "" : ", ", names[i]);
  return out;
}

// The known members of one object, each found at most once; members with
// other names are passed over.
class Fields {
 public:
  // Walks the object once and keeps the members whose keys are listed. The tag is skipped because
  // the caller has already read it and checked it for duplicates. Nothing is checked for presence
  // here; that is left to require and require_all.
  Fields(const Value& object, std::initializer_list<std::string_view> names, std::string_view tag = {}) {
    for (const auto& member : object.members()) {
      if (!tag.empty() && member.key == tag) continue;
      for (auto name : names) {
        if (member.key != name) continue;
        // A repeated known member is an error even if both values are equal, so neither one
        // silently wins.
        for (const auto& [seen, value] : found_) {
          if (seen == name) throw ReadError(fmt::format("duplicate field `{}`", name));
        }
        // Stores the address of the value, not a copy, so the parsed tree must outlive this
        // object.
        found_.emplace_back(name, &member.value);
      }
    }
  }

  // Returns null only when the member is absent. A member written as null comes back as a pointer
  // to a value of kind Null, and the caller decides what that means.
  const Value* find(std::string_view name) const {
    for (const auto& [seen, value] : found_) {
      if (seen == name) return value;
    }
    return nullptr;
  }

  const Value& require(std::string_view name) const {
    if (const Value* v = find(name)) return *v;
    throw ReadError(fmt::format("missing field `{}`", name));
  }

  // Checks that every listed field is present, in declaration order.
  void require_all(std::initializer_list<std::string_view> names) const {
    // Called before any value is decoded, so a missing field is reported ahead of a bad value in
    // another. The list order picks the one named: an entry with neither "change" nor "prior"
    // reports "change".
    for (auto name : names) require(name);
  }

 private:
  // Names view the caller's list and values point into the parsed tree; neither is owned.
  std::vector<std::pair<std::string_view, const Value*>> found_;
};

// Strict: a number or boolean is refused, not converted to text.
std::string read_string(const Value& v) {
  if (v.kind() != Value::Kind::String) journal::invalid_type(v, "a string");
  return v.text();
}

// The counterpart of path_text, with its own wording for the expected type.
std::filesystem::path read_path(const Value& v) {
  if (v.kind() != Value::Kind::String) journal::invalid_type(v, "path string");
  return std::filesystem::path(v.text());
}

bool read_bool(const Value& v) {
  if (v.kind() != Value::Kind::Bool) journal::invalid_type(v, "a boolean");
  return v.boolean();
}

// Judges the number by its source text: 18446744073709551616 counts as integral, while 1.0 and 1e3
// do not.
bool looks_integral(const std::string& source) { return source.find_first_of(".eE") == std::string::npos; }

// Shared by read_u32 and read_u64. The limit is inclusive, and name is the wording for the
// expected range. With the 32-bit limit, 4294967295 passes and 4294967296 is an invalid value.
std::uint64_t read_unsigned(const Value& v, std::uint64_t max, std::string_view name) {
  switch (v.kind()) {
    case Value::Kind::Unsigned:
      if (v.unsigned_number() > max) journal::invalid_value(v, name);
      return v.unsigned_number();
    // No break is needed here or below, since the error functions do not return.
    case Value::Kind::Negative: journal::invalid_value(v, name);
    case Value::Kind::Float:
      // An integer too large for 64 bits reaches us as a float.
      if (looks_integral(v.text())) throw ReadError(fmt::format("invalid value: integer `{}`, expected {}", v.text(), name));
      // Written with a point or an exponent, so it is a type error even when the amount is whole,
      // as in 5.0.
      journal::invalid_type(v, name);
    default: journal::invalid_type(v, name);
  }
}

// The cast cannot lose bits, because the limit passed in is the largest 32-bit value.
std::uint32_t read_u32(const Value& v) {
  return static_cast<std::uint32_t>(journal::read_unsigned(v, UINT32_MAX, "an integer from 0 to 4294967295"));
}
std::uint64_t read_u64(const Value& v) {
  return journal::read_unsigned(v, UINT64_MAX, "an integer from 0 to 18446744073709551615");
}

// JSON has no character type, so one is read from a string. A string that does not yield a single
// scalar is a value error, and a non-string is a type error.
char32_t read_char(const Value& v) {
  if (v.kind() != Value::Kind::String) journal::invalid_type(v, "a character");
  const auto c = utf8::single_scalar(v.text());
  if (!c) journal::invalid_value(v, "a character");
  return *c;
}

// Absent and null both mean unset, which covers the two ways the writers store a missing text.
// Anything else must be a string.
std::optional<std::string> read_optional_string(const Value* v) {
  if (v == nullptr || v->kind() == Value::Kind::Null) return std::nullopt;
  return journal::read_string(*v);
}

// The index of a stored name, or the "unknown variant" error listing them.
template <std::size_t N>
std::size_t read_name(const Value& v, const std::array<std::string_view, N>& names) {
  // The match is exact, including case. The returned index carries the meaning: callers switch on
  // it or cast it to an enum, so the order of the name arrays matters as much as their spelling.
  if (v.kind() != Value::Kind::String) journal::invalid_type(v, "variant identifier");
  for (std::size_t i = 0; i < N; ++i) {
    if (v.text() == names[i]) return i;
  }
  throw ReadError(fmt::format("unknown variant `{}`, expected {}", v.text(), one_of(names)));
}

// The position is the case number in read_change: "write_file" is 0, and "action", at 11, is taken
// by the default. Inserting a name anywhere shifts the later cases, so both must change together.
constexpr std::array<std::string_view, 12> kChangeTags{
    "write_file",         "ensure_line", "ensure_dir",    "ensure_list_entry", "install_file",    "ensure_reg_key",
    "set_registry_value", "set_ini_key", "set_unix_mode", "set_acl",           "ensure_resource", "action",
};
// The position is the case number in read_prior, from "noop" at 0 to "action" at 14, which the
// default takes.
constexpr std::array<std::string_view, 15> kPriorStates{
    "noop",        "file",       "line",     "dirs_created", "file_installed", "key_created",      "list_entry",
    "registry",    "ini_replaced", "ini_inserted", "mode",     "acl",          "resource_created", "resource_replaced",
    "action",
};
// Indexed by reg_value_from: 0 and 1 are the text kinds, and 2 is the dword.
constexpr std::array<std::string_view, 3> kRegTypes{"string", "expand_string", "dword"};
// read_change casts the index straight to ResourceKind, so the order here has to follow that
// enum's values.
constexpr std::array<std::string_view, 13> kStoredResourceKinds{
    "firewall_rule", "hyper_v_firewall_rule", "scheduled_task", "port_proxy", "service", "windows_capability",
    "firewall_scope", "wsl_package", "wsl_unit", "ssh_key_pair", "pinned_tool", "wsl_sparse_vhd", "rustup_target",
};
// Cast by index to ListPosition, so the order must follow the enum.
constexpr std::array<std::string_view, 2> kStoredListPositions{"front", "back"};
// Cast by index to ActionKind, under the same rule.
constexpr std::array<std::string_view, 5> kStoredActionKinds{
    "start_scheduled_task", "shutdown_wsl", "terminate_wsl_distro", "activate_sshd", "run_fix",
};

// Takes an index into kRegTypes and checks the value against that type: a dword given as a string,
// or one above 32 bits, is refused.
RegValue reg_value_from(std::size_t type, const Value& value) {
  switch (type) {
    case 0: return RegValue::string(journal::read_string(value));
    case 1: return RegValue::expand_string(journal::read_string(value));
    default: return RegValue::dword(journal::read_u32(value));
  }
}

// Accepts two forms: the object that reg_value_json writes, and a pair such as ["dword", 5] with
// the type first.
RegValue read_reg_value(const Value& v) {
  if (v.kind() == Value::Kind::Array) {
    // The length is settled first, since both items are then indexed directly.
    if (v.items().size() != 2) {
      throw ReadError(fmt::format("invalid length {}, expected 2 elements in sequence", v.items().size()));
    }
    return reg_value_from(read_name(v.items()[0], kRegTypes), v.items()[1]);
  }
  if (v.kind() != Value::Kind::Object) journal::invalid_type(v, "a registry value");
  const Fields fields(v, {"type", "value"});
  // Both members must be there before the type name is looked at, so an object with only a bad
  // type reports the missing value.
  fields.require_all({"type", "value"});
  return reg_value_from(read_name(fields.require("type"), kRegTypes), fields.require("value"));
}

// A change's fields, looked up by name in its object or by position in its
// array form, so the per-kind reading below serves both.
class ChangeFields {
 public:
  // The last optional_tail names may be absent; all the others must be given. An array holds the
  // tag at position 0 and the fields after it in the order of names. After construction the
  // required fields are known to be present, which operator[] relies on.
  ChangeFields(const Value& v, std::initializer_list<std::string_view> names, std::size_t optional_tail)
      : names_(names) {
    if (v.kind() == Value::Kind::Array) {
      // Cannot wrap below zero: read_change calls change_tag first, and that refuses an empty
      // array.
      const std::size_t given = v.items().size() - 1;
      // For an action there are 5 names with 1 optional, so 4 or 5 fields pass. With 3, 3 + 1 is
      // less than 5 and the array is refused; 6 is more than 5 and is refused too. The message
      // counts the tag as well, hence the added one.
      if (given > names_.size() || given + optional_tail < names_.size()) {
        throw ReadError(fmt::format("invalid length {}, expected {} elements in sequence", v.items().size(),
                                    names_.size() + 1));
      }
      // Shifted by one to step over the tag, so that by_position_[i] belongs to names_[i].
      for (std::size_t i = 0; i < given; ++i) by_position_.push_back(&v.items()[i + 1]);
      return;
    }
    fields_.emplace(v, names, "change");
    // The tail is added to i, not subtracted from the size, so the unsigned comparison cannot
    // wrap.
    for (std::size_t i = 0; i + optional_tail < names_.size(); ++i) fields_->require(names_[i]);
  }

  const Value* find(std::string_view name) const {
    if (fields_) return fields_->find(name);
    for (std::size_t i = 0; i < names_.size(); ++i) {
      // A listed name beyond the given items is an optional one that was left off the end of the
      // array.
      if (names_[i] == name) return i < by_position_.size() ? by_position_[i] : nullptr;
    }
    return nullptr;
  }
  // Only for required names from the constructor's list, whose presence is already checked.
  // Optional ones go through find, which can return null.
  const Value& operator[](std::string_view name) const { return *find(name); }

 private:
  std::vector<std::string_view> names_;
  // Set only for the object form; find uses this to tell the two forms apart.
  std::optional<Fields> fields_;
  std::vector<const Value*> by_position_;
};

// Finds the tag in either form without reading the fields, because the tag must be known before
// the list of field names can be chosen.
const Value& change_tag(const Value& v) {
  if (v.kind() == Value::Kind::Array) {
    if (v.items().empty()) throw ReadError("invalid length 0, expected a change tag and its fields");
    return v.items()[0];
  }
  if (v.kind() != Value::Kind::Object) journal::invalid_type(v, "internally tagged enum Change");
  const Value* tag = nullptr;
  // Runs through all members even after a match, so a second "change" is caught.
  for (const auto& member : v.members()) {
    if (member.key != "change") continue;
    if (tag != nullptr) throw ReadError("duplicate field `change`");
    tag = &member.value;
  }
  if (tag == nullptr) throw ReadError("missing field `change`");
  return *tag;
}

// Reads the tag, then builds ChangeFields over the same value with that kind's names. Braced
// initialisers are evaluated left to right, so the first bad field in the listed order is the one
// reported.
Change read_change(const Value& v) {
  const std::size_t kind = read_name(change_tag(v), kChangeTags);
  switch (kind) {
    case 0: {
      const ChangeFields f(v, {"path", "contents"}, 0);
      return change::WriteFile{read_path(f["path"]), journal::read_string(f["contents"])};
    }
    case 1: {
      const ChangeFields f(v, {"path", "line", "marker"}, 0);
      return change::EnsureLine{read_path(f["path"]), journal::read_string(f["line"]), journal::read_string(f["marker"])};
    }
    case 2: {
      const ChangeFields f(v, {"path"}, 0);
      return change::EnsureDir{read_path(f["path"])};
    }
    case 3: {
      const ChangeFields f(v, {"var", "entry", "separator", "position"}, 0);
      // The position is stored by name and becomes an enum through its index in
      // kStoredListPositions.
      return change::EnsureListEntry{journal::read_string(f["var"]), journal::read_string(f["entry"]), read_char(f["separator"]),
                                     static_cast<ListPosition>(read_name(f["position"], kStoredListPositions))};
    }
    case 4: {
      const ChangeFields f(v, {"path", "source", "digest"}, 0);
      return change::InstallFile{read_path(f["path"]), read_path(f["source"]), journal::read_string(f["digest"])};
    }
    case 5: {
      const ChangeFields f(v, {"key"}, 0);
      return change::EnsureRegKey{journal::read_string(f["key"])};
    }
    case 6: {
      const ChangeFields f(v, {"key", "name", "value"}, 0);
      return change::SetRegistryValue{journal::read_string(f["key"]), journal::read_string(f["name"]), read_reg_value(f["value"])};
    }
    case 7: {
      const ChangeFields f(v, {"path", "section", "key", "value"}, 0);
      return change::SetIniKey{read_path(f["path"]), journal::read_string(f["section"]), journal::read_string(f["key"]),
                               journal::read_string(f["value"])};
    }
    case 8: {
      const ChangeFields f(v, {"path", "mode"}, 0);
      return change::SetUnixMode{read_path(f["path"]), journal::read_u32(f["mode"])};
    }
    case 9: {
      const ChangeFields f(v, {"path", "sddl"}, 0);
      return change::SetAcl{read_path(f["path"]), journal::read_string(f["sddl"])};
    }
    case 10: {
      const ChangeFields f(v, {"kind", "name", "spec"}, 0);
      return change::EnsureResource{static_cast<ResourceKind>(read_name(f["kind"], kStoredResourceKinds)),
                                    journal::read_string(f["name"]), journal::read_string(f["spec"])};
    }
    default: {
      // The 1 makes "undo" optional, so it is fetched with find below while the four required
      // fields use the index operator.
      const ChangeFields f(v, {"kind", "target", "host", "reason", "undo"}, 1);
      return change::Action{static_cast<ActionKind>(read_name(f["kind"], kStoredActionKinds)),
                            journal::read_string(f["target"]),
                            journal::read_string(f["host"]), journal::read_string(f["reason"]), read_optional_string(f.find("undo"))};
    }
  }
}

// Unlike a change, a prior has no array form. Each case reads its own members from the same object
// and passes "state" as the tag to skip.
Prior read_prior(const Value& v) {
  if (v.kind() != Value::Kind::Object) journal::invalid_type(v, "internally tagged enum Prior");
  const Value* state = nullptr;
  for (const auto& member : v.members()) {
    if (member.key != "state") continue;
    if (state != nullptr) throw ReadError("duplicate field `state`");
    state = &member.value;
  }
  if (state == nullptr) throw ReadError("missing field `state`");
  switch (read_name(*state, kPriorStates)) {
    case 0: return prior::Noop{};
    case 1: {
      const Fields f(v, {"contents"}, "state");
      // Missing and null contents both give an unset text, while an empty string stays a set,
      // empty one.
      return prior::File{read_optional_string(f.find("contents"))};
    }
    case 2: {
      const Fields f(v, {"created_file", "fixed_newline"}, "state");
      f.require_all({"created_file", "fixed_newline"});
      return prior::Line{journal::read_bool(f.require("created_file")), journal::read_bool(f.require("fixed_newline"))};
    }
    case 3: {
      const Fields f(v, {"created"}, "state");
      const Value& created = f.require("created");
      if (created.kind() != Value::Kind::Array) journal::invalid_type(created, "a sequence");
      prior::DirsCreated p;
      // Order is kept, and an empty array gives an empty list. One item that is not a string fails
      // the whole read.
      for (const auto& item : created.items()) p.created.push_back(read_path(item));
      return p;
    }
    case 4: return prior::FileInstalled{};
    case 5: return prior::KeyCreated{};
    case 6: {
      const Fields f(v, {"created_var"}, "state");
      return prior::ListEntry{journal::read_bool(f.require("created_var"))};
    }
    case 7: {
      const Fields f(v, {"value"}, "state");
      const Value* value = f.find("value");
      // Null must be caught here, because read_reg_value would refuse it as a wrong type.
      if (value == nullptr || value->kind() == Value::Kind::Null) return prior::Registry{};
      return prior::Registry{read_reg_value(*value)};
    }
    case 8: {
      const Fields f(v, {"original_line"}, "state");
      return prior::IniReplaced{journal::read_string(f.require("original_line"))};
    }
    case 9: {
      const Fields f(v, {"created_file", "created_section", "added_blank", "fixed_newline"}, "state");
      f.require_all({"created_file", "created_section", "added_blank", "fixed_newline"});
      return prior::IniInserted{journal::read_bool(f.require("created_file")), journal::read_bool(f.require("created_section")),
                                journal::read_bool(f.require("added_blank")), journal::read_bool(f.require("fixed_newline"))};
    }
    case 10: {
      const Fields f(v, {"mode"}, "state");
      return prior::Mode{journal::read_u32(f.require("mode"))};
    }
    case 11: {
      const Fields f(v, {"sddl"}, "state");
      return prior::Acl{journal::read_string(f.require("sddl"))};
    }
    case 12: {
      const Fields f(v, {"public_key"}, "state");
      return prior::ResourceCreated{read_optional_string(f.find("public_key"))};
    }
    case 13: {
      const Fields f(v, {"previous"}, "state");
      return prior::ResourceReplaced{journal::read_string(f.require("previous"))};
    }
    // Index 14, "action"; read_name has already refused all names outside the list.
    default: {
      const Fields f(v, {"at_unix_secs"}, "state");
      return prior::Action{journal::read_u64(f.require("at_unix_secs"))};
    }
  }
}

// "reverted" may be absent and then counts as false. If present it must be a boolean, so null is
// refused.
Entry read_entry(const Value& v) {
  if (v.kind() != Value::Kind::Object) journal::invalid_type(v, "a journal entry");
  const Fields f(v, {"change", "prior", "reverted"});
  f.require_all({"change", "prior"});
  Entry entry{read_change(f.require("change")), read_prior(f.require("prior")), false};
  if (const Value* reverted = f.find("reverted")) entry.reverted = journal::read_bool(*reverted);
  return entry;
}

// Reads the journal's own members, then the entries in their stored order. Any bad entry throws,
// so a journal is never returned with only part of its entries.
Journal read_journal(const Value& v) {
  if (v.kind() != Value::Kind::Object) journal::invalid_type(v, "a journal");
  const Fields f(v, {"id", "created_unix_secs", "entries", "trimmed_entries"});
  f.require_all({"id", "created_unix_secs", "entries"});
  Journal journal;
  journal.id = journal::read_string(f.require("id"));
  journal.created_unix_secs = journal::read_u64(f.require("created_unix_secs"));
  // to_json_str leaves this member out when the count is zero, so its absence is normal and keeps
  // the default of Journal.
  if (const Value* trimmed = f.find("trimmed_entries")) journal.trimmed_entries = journal::read_u64(*trimmed);
  const Value& entries = f.require("entries");
  if (entries.kind() != Value::Kind::Array) journal::invalid_type(entries, "a sequence");
  for (const auto& item : entries.items()) journal.entries.push_back(read_entry(item));
  return journal;
}

}  // namespace

// Fails in two stages that give the same kind of error: first the parse, then the reading of the
// tree. The tree lives until read_journal returns, as the Fields objects point into it.
base::Result<Journal, JournalError> Journal::from_json_str(std::string_view text) {
  auto tree = jsonstrict::parse(text, jsonstrict::Texts::Journal);
  if (!tree) return JournalError(JournalError::Json{tree.error().text()});
  try {
    return read_journal(tree.value());
  } catch (const ReadError& e) {
    return JournalError(JournalError::Json{e.what()});
  }
}

// Members appear in the order they are assigned here, since ordered_json keeps insertion order.
base::Result<std::string, JournalError> Journal::to_json_str() const {
  try {
    ordered_json out = ordered_json::object();
    out["id"] = id;
    out["created_unix_secs"] = created_unix_secs;
    ordered_json list = ordered_json::array();
    for (const auto& entry : entries) {
      ordered_json e = ordered_json::object();
      e["change"] = change_json(entry.change);
      e["prior"] = prior_json(entry.prior);
      e["reverted"] = entry.reverted;
      list.push_back(std::move(e));
    }
    out["entries"] = std::move(list);
    // Only a trimmed journal says so: every other keeps its three members.
    if (trimmed_entries > 0) out["trimmed_entries"] = trimmed_entries;
    // Indents by two spaces. dump throws on a string that is not valid UTF-8, so bad text in a
    // field that path_text did not check ends in the catch below.
    return std::string(out.dump(2));
  } catch (const std::exception& e) {
    return JournalError(JournalError::Json{jsonstrict::library_message(e.what())});
  }
}

}  // namespace yarvo::journal
