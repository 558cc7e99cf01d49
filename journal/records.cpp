/*
 * Turns the journal's enums, variants and records into names and one-line texts, and makes new
 * journals with their ids. Enum values and variant indexes are used directly as positions in
 * constant tables, so each table's order has to follow the declarations in records.hpp. The debug
 * overloads nest: a journal formats its entries, an entry its change and prior state, and those
 * their own fields, down to the small quoting helpers. The one piece of mutable state is a
 * process-wide counter that Journal::create advances.
 */
#include "journal/records.hpp"

#include <array>
#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "base/optional_format.hpp"
#include "base/utf8.hpp"
#include "journal/clock.hpp"
#include "base/overloaded.hpp"

namespace yarvo::journal {

namespace {

// The two spellings of one enumerator: stored_name hands out the first, diagnostic_name the
// second, which is also the one the debug texts use.
struct EnumNames {
  std::string_view stored;
  std::string_view diagnostic;
};

// Indexed by the numeric value of ResourceKind, so the rows must stay in enumerator order:
// PortProxy is 3 and finds the fourth row. The compiler checks neither the order nor that a new
// enumerator got a row. Swapping two rows would silently swap their names.
constexpr std::array<EnumNames, 13> kResourceKinds{{
    {"firewall_rule", "FirewallRule"},
    {"hyper_v_firewall_rule", "HyperVFirewallRule"},
    {"scheduled_task", "ScheduledTask"},
    {"port_proxy", "PortProxy"},
    {"service", "Service"},
    {"windows_capability", "WindowsCapability"},
    {"firewall_scope", "FirewallScope"},
    {"wsl_package", "WslPackage"},
    {"wsl_unit", "WslUnit"},
    {"ssh_key_pair", "SshKeyPair"},
    {"pinned_tool", "PinnedTool"},
    {"wsl_sparse_vhd", "WslSparseVhd"},
    {"rustup_target", "RustupTarget"},
}};

constexpr std::array<EnumNames, 2> kListPositions{{{"front", "Front"}, {"back", "Back"}}};

constexpr std::array<EnumNames, 5> kActionKinds{{
    {"start_scheduled_task", "StartScheduledTask"},
    {"shutdown_wsl", "ShutdownWsl"},
    {"terminate_wsl_distro", "TerminateWslDistro"},
    {"activate_sshd", "ActivateSshd"},
    {"run_fix", "RunFix"},
}};

// A separate table parallel to kActionKinds, also indexed by ActionKind, so a new action needs a
// row in both. RunFix is 4 and gives "ran a fix command".
constexpr std::array<std::string_view, 5> kActionDescriptions{
    "started a scheduled task", "shut down WSL", "terminated a WSL distro", "reloaded or restarted sshd",
    "ran a fix command",
};

// Renders one code point in single quotes, so the default list separator comes out as ';' within
// quotes. Escaping keeps the result on one line and its closing quote unambiguous.
std::string debug_char(char32_t c) {
  std::string out = "'";
  // Both characters are ASCII, so the narrowing cast to char loses nothing.
  if (c == U'\'' || c == U'\\') {
    out += '\\';
    out += static_cast<char>(c);
  } else if (c == U'\t') {
    out += "\\t";
  } else if (c == U'\r') {
    out += "\\r";
  } else if (c == U'\n') {
    out += "\\n";
  } else if (c < 0x20 || c == 0x7f) {
    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
  } else {
    utf8::append(out, c);
  }
  out += "'";
  return out;
}

// The lambda runs only on a text that is present; how an absent one looks is left to base::shown,
// as for the registry value in debug(Prior).
std::string debug_optional(const std::optional<std::string>& text) {
  return fmt::format("{}", base::shown(text, [](const std::string& t) { return debug_text(t); }));
}

std::string debug_bool(bool b) { return b ? "true" : "false"; }

// The id's time part is a 128-bit count; compilers without a 128-bit type
// use 64 bits, which hold nanoseconds since 1970 until the year 2554.
#ifdef __SIZEOF_INT128__
using IdNanos = unsigned __int128;
#else
using IdNanos = std::uint64_t;
#endif

// Lowercase hex without prefix or padding. It is written by hand because IdNanos may be a 128-bit
// type, which the standard integer formatting does not have to support.
std::string hex(IdNanos n) {
  // The loop below makes no digit for zero, and the first journal of a process has counter 0, so
  // without this its id would end in a bare dash.
  if (n == 0) return "0";
  std::string out;
  while (n != 0) {
    // Digits come out lowest first, so each goes in front of those before it: 31 yields "f", then
    // "1f".
    out.insert(out.begin(), "0123456789abcdef"[static_cast<unsigned>(n & 0xf)]);
    n >>= 4;
  }
  return out;
}

// Shared by all threads of the process and starting again at 0 in each new one.
std::atomic<std::uint64_t> journal_counter{0};

}  // namespace

// This and the lookups below index without a range check, so the value must be a declared
// enumerator. The returned views refer to string literals and stay valid for the whole run.
std::string_view stored_name(ResourceKind kind) { return kResourceKinds[static_cast<std::size_t>(kind)].stored; }
std::string_view stored_name(ListPosition position) {
  return kListPositions[static_cast<std::size_t>(position)].stored;
}
std::string_view stored_name(ActionKind kind) { return kActionKinds[static_cast<std::size_t>(kind)].stored; }
std::string_view diagnostic_name(ResourceKind kind) {
  return kResourceKinds[static_cast<std::size_t>(kind)].diagnostic;
}
std::string_view diagnostic_name(ListPosition position) {
  return kListPositions[static_cast<std::size_t>(position)].diagnostic;
}
std::string_view diagnostic_name(ActionKind kind) { return kActionKinds[static_cast<std::size_t>(kind)].diagnostic; }
std::string_view description(ActionKind kind) { return kActionDescriptions[static_cast<std::size_t>(kind)]; }

std::string debug(const RegValue& value) {
  switch (value.type) {
    case RegValue::Type::String: return fmt::format("String({})", debug_text(value.text));
    case RegValue::Type::ExpandString: return fmt::format("ExpandString({})", debug_text(value.text));
    case RegValue::Type::Dword: return fmt::format("Dword({})", value.number);
  }
  // Reached only if type holds none of the three enumerators. The switch has no default, so
  // compilers that warn about unhandled enumerators can point out a new one.
  return {};
}

// Every alternative has its own lambda, so adding one to Change without a formatter here fails to
// compile. Doubled braces in the formats print as single ones.
std::string debug(const Change& change) {
  return std::visit(
      base::Overloaded{
          [](const change::WriteFile& c) {
            return fmt::format("WriteFile {{ path: {}, contents: {} }}", debug(c.path), debug_text(c.contents));
          },
          [](const change::EnsureLine& c) {
            return fmt::format("EnsureLine {{ path: {}, line: {}, marker: {} }}", debug(c.path), debug_text(c.line),
                               debug_text(c.marker));
          },
          [](const change::EnsureDir& c) { return fmt::format("EnsureDir {{ path: {} }}", debug(c.path)); },
          [](const change::EnsureListEntry& c) {
            return fmt::format("EnsureListEntry {{ var: {}, entry: {}, separator: {}, position: {} }}",
                               debug_text(c.var), debug_text(c.entry), debug_char(c.separator),
                               diagnostic_name(c.position));
          },
          [](const change::InstallFile& c) {
            return fmt::format("InstallFile {{ path: {}, source: {}, digest: {} }}", debug(c.path), debug(c.source),
                               debug_text(c.digest));
          },
          [](const change::EnsureRegKey& c) { return fmt::format("EnsureRegKey {{ key: {} }}", debug_text(c.key)); },
          [](const change::SetRegistryValue& c) {
            return fmt::format("SetRegistryValue {{ key: {}, name: {}, value: {} }}", debug_text(c.key),
                               debug_text(c.name), debug(c.value));
          },
          [](const change::SetIniKey& c) {
            return fmt::format("SetIniKey {{ path: {}, section: {}, key: {}, value: {} }}", debug(c.path),
                               debug_text(c.section), debug_text(c.key), debug_text(c.value));
          },
          [](const change::SetUnixMode& c) {
            // The mode prints in decimal, not the usual octal: 0644 appears as 420.
            return fmt::format("SetUnixMode {{ path: {}, mode: {} }}", debug(c.path), c.mode);
          },
          [](const change::SetAcl& c) {
            return fmt::format("SetAcl {{ path: {}, sddl: {} }}", debug(c.path), debug_text(c.sddl));
          },
          [](const change::EnsureResource& c) {
            return fmt::format("EnsureResource {{ kind: {}, name: {}, spec: {} }}", diagnostic_name(c.kind),
                               debug_text(c.name), debug_text(c.spec));
          },
          [](const change::Action& c) {
            return fmt::format("Action {{ kind: {}, target: {}, host: {}, reason: {}, undo: {} }}",
                               diagnostic_name(c.kind), debug_text(c.target), debug_text(c.host),
                               debug_text(c.reason), debug_optional(c.undo));
          },
      },
      change);
}

// std::visit needs the same return type from every lambda, which is why the fixed names are
// wrapped in std::string.
std::string debug(const Prior& prior) {
  return std::visit(
      base::Overloaded{
          [](const prior::Noop&) { return std::string("Noop"); },
          [](const prior::File& p) { return fmt::format("File {{ contents: {} }}", debug_optional(p.contents)); },
          [](const prior::Line& p) {
            return fmt::format("Line {{ created_file: {}, fixed_newline: {} }}", debug_bool(p.created_file),
                               debug_bool(p.fixed_newline));
          },
          [](const prior::DirsCreated& p) {
            std::string list;
            for (const auto& dir : p.created) {
              // An empty list means this is the first directory, so commas go only between items;
              // with no directories the result is [].
              if (!list.empty()) list += ", ";
              list += debug(dir);
            }
            return fmt::format("DirsCreated {{ created: [{}] }}", list);
          },
          [](const prior::FileInstalled&) { return std::string("FileInstalled"); },
          [](const prior::KeyCreated&) { return std::string("KeyCreated"); },
          [](const prior::ListEntry& p) {
            return fmt::format("ListEntry {{ created_var: {} }}", debug_bool(p.created_var));
          },
          [](const prior::Registry& p) {
            return fmt::format("Registry {{ value: {} }}",
                               base::shown(p.value, [](const auto& value) { return debug(value); }));
          },
          [](const prior::IniReplaced& p) {
            return fmt::format("IniReplaced {{ original_line: {} }}", debug_text(p.original_line));
          },
          [](const prior::IniInserted& p) {
            return fmt::format(
                "IniInserted {{ created_file: {}, created_section: {}, added_blank: {}, fixed_newline: {} }}",
                debug_bool(p.created_file), debug_bool(p.created_section), debug_bool(p.added_blank),
                debug_bool(p.fixed_newline));
          },
          [](const prior::Mode& p) { return fmt::format("Mode {{ mode: {} }}", p.mode); },
          [](const prior::Acl& p) { return fmt::format("Acl {{ sddl: {} }}", debug_text(p.sddl)); },
          [](const prior::ResourceCreated& p) {
            // Without a recorded key the bare name is printed, with no field shown.
            if (!p.public_key) return std::string("ResourceCreated");
            return fmt::format("ResourceCreated {{ public_key: {} }}", debug_text(*p.public_key));
          },
          [](const prior::ResourceReplaced& p) {
            return fmt::format("ResourceReplaced {{ previous: {} }}", debug_text(p.previous));
          },
          [](const prior::Action& p) { return fmt::format("Action {{ at_unix_secs: {} }}", p.at_unix_secs); },
      },
      prior);
}

std::string debug(const Entry& entry) {
  return fmt::format("Entry {{ change: {}, prior: {}, reverted: {} }}", debug(entry.change), debug(entry.prior),
                     debug_bool(entry.reverted));
}

std::string debug(const Journal& journal) {
  std::string entries;
  // Joined like the directories above; an entry's text is never empty, so only the first goes
  // without a comma.
  for (const auto& entry : journal.entries) {
    if (!entries.empty()) entries += ", ";
    entries += debug(entry);
  }
  return fmt::format("Journal {{ id: {}, created_unix_secs: {}, entries: [{}] }}", debug_text(journal.id),
                     journal.created_unix_secs, entries);
}

// The variant's index picks the tag, so kTags must list them in the order of Change's
// alternatives. Reordering the variant alone still compiles but gives wrong tags.
std::string_view tag(const Change& change) {
  static constexpr std::array<std::string_view, 12> kTags{
      "write_file",   "ensure_line",        "ensure_dir",  "ensure_list_entry", "install_file", "ensure_reg_key",
      "set_registry_value", "set_ini_key", "set_unix_mode", "set_acl",          "ensure_resource", "action",
  };
  return kTags[change.index()];
}

// Works like tag, with kStates in the order of Prior's alternatives: IniReplaced is index 8 and
// gives "ini_replaced".
std::string_view state_name(const Prior& prior) {
  static constexpr std::array<std::string_view, 15> kStates{
      "noop",         "file",         "line",           "dirs_created",     "file_installed",
      "key_created",  "list_entry",   "registry",       "ini_replaced",     "ini_inserted",
      "mode",         "acl",          "resource_created", "resource_replaced", "action",
  };
  return kStates[prior.index()];
}

// The id joins time, process id and counter, so journals made in the same clock tick still differ,
// by counter within a process and by process id between running ones.
Journal Journal::create() {
  using namespace std::chrono;
  const auto since_epoch = system_clock::now().time_since_epoch();
  const auto nanos = duration_cast<nanoseconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned number; it
  // becomes 0 instead.
  const IdNanos id_nanos = nanos > 0 ? static_cast<IdNanos>(nanos) : 0;
  // fetch_add returns the value before the increment in one atomic step, so two threads creating
  // journals at once never get the same number.
  const std::uint64_t counter = journal_counter.fetch_add(1);
  Journal journal;
  // For 255 nanoseconds, process 16 and counter 0 the id is "ff-10-0". The dashes keep the
  // unpadded parts apart.
  journal.id = hex(id_nanos) + "-" + hex(current_process_id()) + "-" + hex(counter);
  journal.created_unix_secs = now_unix_secs();
  return journal;
}

}  // namespace yarvo::journal
