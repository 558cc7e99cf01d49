#pragma once
// The doctor's records: one check of one host (what was found, how bad it
// is, and the exact fix when the tool has one), the probe facts every check
// reads, and the few small rules all check builders share.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yarvo::doctor {

// From least to most severe; only Fail makes the doctor exit 1.
enum class CheckStatus { Ok, Warn, Fail };

// "ok", "WARN", "FAIL".
std::string_view label(CheckStatus status);

struct Fix {
  std::string command;  // run verbatim on the helper (bash, or PowerShell on Windows)
  std::string why;
  bool root = false;
  // Advice rather than a command (no package manager was found): shown,
  // never run.
  bool manual = false;

  bool operator==(const Fix&) const = default;
};

struct Check {
  std::string name;
  std::string detail;
  std::optional<Fix> fix;
  std::optional<std::string> explain;
  CheckStatus status = CheckStatus::Ok;

  bool operator==(const Check&) const = default;
};

// A check's name with its fix: the element of the fix lists.
struct NamedFix {
  std::string name;
  Fix fix;
  bool operator==(const NamedFix&) const = default;
};

using Checks = std::vector<Check>;

// Appends a check without an explanation.
void push_check(Checks& checks, std::string_view name, CheckStatus status, std::string detail,
                std::optional<Fix> fix = std::nullopt);

// A host's probe answer as key=value facts, sorted by key.
using ProbeFacts = std::map<std::string, std::string, std::less<>>;

// Lines end at "\n" (a "\r" before it is dropped); a line without "=" is
// skipped; key and value are trimmed of white space; a later key wins.
ProbeFacts parse_probe_facts(std::string_view answer);

// The fact's value, or nothing when the key is absent.
std::optional<std::string_view> fact(const ProbeFacts& facts, std::string_view key);

// The number rule of probe facts: an unsigned 64-bit decimal with at most
// one leading "+", nothing else.
std::optional<std::uint64_t> fact_number(const ProbeFacts& facts, std::string_view key);
std::optional<std::uint64_t> unsigned_number(std::string_view text, std::uint64_t max = UINT64_MAX);
// A signed 64-bit decimal: an optional "+" or "-", then digits only.
std::optional<std::int64_t> signed_number(std::string_view text);

// The fix journal of a host: dir/fixes-<host>.json, the name ASCII
// lower-cased.
std::filesystem::path fix_journal_path(const std::filesystem::path& dir, std::string_view host);

// The exact command line of a fix: "sudo bash -c " and the quoted command
// when it needs root, else the command unchanged.
std::string root_command_line(std::string_view command, bool root);

}  // namespace yarvo::doctor
