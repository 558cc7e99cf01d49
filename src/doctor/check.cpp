/*
 * Reads a host's probe answer into a map of facts and takes text and numbers back out of it,
 * beside small helpers for check records and fixes. Data runs one way: parse_probe_facts fills the
 * map, fact looks a key up, and fact_number passes the found text on to unsigned_number. Bad input
 * is no error here: an absent key and a value that is no number both come back as nothing, so a
 * caller that must tell them apart asks fact first.
 */
#include "doctor/check.hpp"

#include <fmt/format.h>

#include "config/config.hpp"
#include "config/facts.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "helper/shell.hpp"

namespace yarvo::doctor {

std::string_view label(CheckStatus status) {
  switch (status) {
    case CheckStatus::Ok: return "ok";
    case CheckStatus::Warn: return "WARN";
    case CheckStatus::Fail: return "FAIL";
  }
  return "ok";
}

void push_check(Checks& checks, std::string_view name, CheckStatus status, std::string detail,
                std::optional<Fix> fix) {
  checks.push_back(Check{std::string(name), std::move(detail), std::move(fix), std::nullopt, status});
}

ProbeFacts parse_probe_facts(std::string_view answer) {
  ProbeFacts facts;
  while (!answer.empty()) {
    const auto end = answer.find('\n');
    // Without a final newline, end is npos and substr takes the rest, so an unterminated last line
    // still counts.
    std::string_view line = answer.substr(0, end);
    answer.remove_prefix(end == std::string_view::npos ? answer.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The first "=" splits, so "a=b=c" gives key "a" and value "b=c".
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    facts.insert_or_assign(std::string(utf8::trim_white_space(line.substr(0, eq))),
                           std::string(utf8::trim_white_space(line.substr(eq + 1))));
  }
  return facts;
}

// The view points into the map's own string, so it must not outlive that entry.
std::optional<std::string_view> fact(const ProbeFacts& facts, std::string_view key) {
  const auto it = facts.find(key);
  if (it == facts.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::optional<std::uint64_t> unsigned_number(std::string_view text, std::uint64_t max) {
  return facts::unsigned_decimal(text, max);
}

std::optional<std::uint64_t> fact_number(const ProbeFacts& facts, std::string_view key) {
  const auto value = fact(facts, key);
  if (!value) return std::nullopt;
  return unsigned_number(*value);
}

std::optional<std::int64_t> signed_number(std::string_view text) {
  bool negative = false;
  if (text.starts_with('-')) {
    negative = true;
    text.remove_prefix(1);
  } else if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  // A second sign is not a number: the unsigned reader would take a "+".
  if (text.starts_with('+') || text.starts_with('-')) return std::nullopt;
  // One above INT64_MAX, so that the digits of INT64_MIN get through the unsigned reader.
  constexpr std::uint64_t kMaxMagnitude = static_cast<std::uint64_t>(INT64_MAX) + 1;
  const auto magnitude = facts::unsigned_decimal(text, kMaxMagnitude);
  if (!magnitude) return std::nullopt;
  if (negative) {
    // This magnitude does not fit an int64_t, so it cannot be cast and then negated like the
    // others.
    if (*magnitude == kMaxMagnitude) return INT64_MIN;
    return -static_cast<std::int64_t>(*magnitude);
  }
  if (*magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

std::filesystem::path fix_journal_path(const std::filesystem::path& dir, std::string_view host) {
  return dir / fmt::format("fixes-{}.json", text::ascii_lower(host));
}

std::string root_command_line(std::string_view command, bool root) {
  if (!root) return std::string(command);
  // Quoting makes the whole command one argument of bash -c, so its pipes and redirections run as
  // root too.
  return "sudo bash -c " + shell::quote(command);
}

}  // namespace yarvo::doctor
