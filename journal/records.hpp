#pragma once
// The change journal's records: what a change asks for (Change), the state
// found before it (Prior), one recorded change (Entry) and a whole journal
// (Journal), with their JSON forms and one-line diagnostic texts.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "journal/debug_text.hpp"
#include "journal/error.hpp"
#include "base/result.hpp"

namespace yarvo::journal {

enum class ResourceKind {
  FirewallRule,
  HyperVFirewallRule,
  ScheduledTask,
  PortProxy,
  Service,
  WindowsCapability,
  FirewallScope,
  WslPackage,
  WslUnit,
  SshKeyPair,
  PinnedTool,
  WslSparseVhd,
  RustupTarget,
};

enum class ListPosition { Front, Back };

enum class ActionKind { StartScheduledTask, ShutdownWsl, TerminateWslDistro, ActivateSshd, RunFix };

std::string_view stored_name(ResourceKind kind);
std::string_view stored_name(ListPosition position);
std::string_view stored_name(ActionKind kind);
std::string_view diagnostic_name(ResourceKind kind);
std::string_view diagnostic_name(ListPosition position);
std::string_view diagnostic_name(ActionKind kind);
// The words that name an action wherever an action entry is reported.
std::string_view description(ActionKind kind);

struct RegValue {
  enum class Type { String, ExpandString, Dword };
  Type type = Type::String;
  std::string text;          // String and ExpandString
  std::uint32_t number = 0;  // Dword

  static RegValue string(std::string text) { return {Type::String, std::move(text), 0}; }
  static RegValue expand_string(std::string text) { return {Type::ExpandString, std::move(text), 0}; }
  static RegValue dword(std::uint32_t number) { return {Type::Dword, {}, number}; }

  bool operator==(const RegValue&) const = default;
};

namespace change {
struct WriteFile {
  std::filesystem::path path;
  std::string contents;
  bool operator==(const WriteFile&) const = default;
};
struct EnsureLine {
  std::filesystem::path path;
  std::string line;
  std::string marker;
  bool operator==(const EnsureLine&) const = default;
};
struct EnsureDir {
  std::filesystem::path path;
  bool operator==(const EnsureDir&) const = default;
};
struct EnsureListEntry {
  std::string var;
  std::string entry;
  char32_t separator = U';';
  ListPosition position = ListPosition::Back;
  bool operator==(const EnsureListEntry&) const = default;
};
struct InstallFile {
  std::filesystem::path path;
  std::filesystem::path source;
  std::string digest;
  bool operator==(const InstallFile&) const = default;
};
struct EnsureRegKey {
  std::string key;
  bool operator==(const EnsureRegKey&) const = default;
};
struct SetRegistryValue {
  std::string key;
  std::string name;
  RegValue value;
  bool operator==(const SetRegistryValue&) const = default;
};
struct SetIniKey {
  std::filesystem::path path;
  std::string section;
  std::string key;
  std::string value;
  bool operator==(const SetIniKey&) const = default;
};
struct SetUnixMode {
  std::filesystem::path path;
  std::uint32_t mode = 0;
  bool operator==(const SetUnixMode&) const = default;
};
struct SetAcl {
  std::filesystem::path path;
  std::string sddl;
  bool operator==(const SetAcl&) const = default;
};
struct EnsureResource {
  ResourceKind kind = ResourceKind::SshKeyPair;
  std::string name;
  std::string spec;
  bool operator==(const EnsureResource&) const = default;
};
struct Action {
  ActionKind kind = ActionKind::RunFix;
  std::string target;
  std::string host;
  std::string reason;
  std::optional<std::string> undo;
  bool operator==(const Action&) const = default;
};
}  // namespace change

using Change = std::variant<change::WriteFile, change::EnsureLine, change::EnsureDir, change::EnsureListEntry,
                            change::InstallFile, change::EnsureRegKey, change::SetRegistryValue, change::SetIniKey,
                            change::SetUnixMode, change::SetAcl, change::EnsureResource, change::Action>;

namespace prior {
struct Noop {
  bool operator==(const Noop&) const = default;
};
struct File {
  std::optional<std::string> contents;
  bool operator==(const File&) const = default;
};
struct Line {
  bool created_file = false;
  bool fixed_newline = false;
  bool operator==(const Line&) const = default;
};
struct DirsCreated {
  std::vector<std::filesystem::path> created;
  bool operator==(const DirsCreated&) const = default;
};
struct FileInstalled {
  bool operator==(const FileInstalled&) const = default;
};
struct KeyCreated {
  bool operator==(const KeyCreated&) const = default;
};
struct ListEntry {
  bool created_var = false;
  bool operator==(const ListEntry&) const = default;
};
struct Registry {
  std::optional<RegValue> value;
  bool operator==(const Registry&) const = default;
};
struct IniReplaced {
  std::string original_line;
  bool operator==(const IniReplaced&) const = default;
};
struct IniInserted {
  bool created_file = false;
  bool created_section = false;
  bool added_blank = false;
  bool fixed_newline = false;
  bool operator==(const IniInserted&) const = default;
};
struct Mode {
  std::uint32_t mode = 0;
  bool operator==(const Mode&) const = default;
};
struct Acl {
  std::string sddl;
  bool operator==(const Acl&) const = default;
};
struct ResourceCreated {
  // For an ssh key pair: the public key it was made with, set once the pair
  // exists; its revert deletes only a pair that still holds that key. None
  // for other kinds, and in entries written before it was recorded.
  std::optional<std::string> public_key;
  bool operator==(const ResourceCreated&) const = default;
};
struct ResourceReplaced {
  std::string previous;
  bool operator==(const ResourceReplaced&) const = default;
};
struct Action {
  std::uint64_t at_unix_secs = 0;
  bool operator==(const Action&) const = default;
};
}  // namespace prior

using Prior = std::variant<prior::Noop, prior::File, prior::Line, prior::DirsCreated, prior::FileInstalled,
                           prior::KeyCreated, prior::ListEntry, prior::Registry, prior::IniReplaced,
                           prior::IniInserted, prior::Mode, prior::Acl, prior::ResourceCreated,
                           prior::ResourceReplaced, prior::Action>;

struct Entry {
  Change change;
  Prior prior;
  bool reverted = false;
  bool operator==(const Entry&) const = default;
};

struct Journal {
  std::string id;
  std::uint64_t created_unix_secs = 0;
  std::vector<Entry> entries;
  // How many settled entries were dropped from the front to keep the file
  // small: entry i is the journal's entry number trimmed_entries + i, counted
  // from 0, so numbers taken earlier keep naming the same entries.
  std::uint64_t trimmed_entries = 0;

  bool operator==(const Journal&) const = default;

  // A fresh empty journal: a new id and the current time.
  static Journal create();
  static base::Result<Journal, JournalError> load(const std::filesystem::path& path);
  static base::Result<Journal, JournalError> from_json_str(std::string_view text);
  // The pretty JSON text of the file; fails when a text cannot be written.
  base::Result<std::string, JournalError> to_json_str() const;
  base::Result<void, JournalError> save(const std::filesystem::path& path) const;
};

// One-line diagnostic texts, used as the values of log-event fields.
std::string debug(const RegValue& value);
std::string debug(const Change& change);
std::string debug(const Prior& prior);
std::string debug(const Entry& entry);
std::string debug(const Journal& journal);
// The change kind's stored tag ("write_file") and the prior's state name.
std::string_view tag(const Change& change);
std::string_view state_name(const Prior& prior);

}  // namespace yarvo::journal
