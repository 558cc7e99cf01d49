/*
 * Builds the environment text and the ids that go with a job. The nesting check turns the depth
 * and host chain it was given into the entries for the next level, or refuses. Entries are
 * validated and joined into one NUL-terminated sequence, which may gain a colour setting. Both
 * kinds of id split one clock reading into seconds and nanoseconds and add the process id.
 */
#include "run/env.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "cli/cli.hpp"
#include "cli/log.hpp"

namespace yarvo::run {

namespace {

constexpr std::string_view kEnvTarget = "yarvo::run";

// An unsigned 32-bit decimal with an optional leading "+".
std::optional<std::uint32_t> parse_depth(std::string_view text) {
  auto value = cli::parse_decimal(text);
  if (!value || *value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

bool is_key_char(char c) {
  return text::is_ascii_alnum(c) || c == '_';
}

bool env_entry_ok(std::string_view entry) {
  const auto eq = entry.find('=');
  // Only the first "=" splits, so "A=b=c" has the key "A"; refusing an empty key here also keeps
  // `key.front()` below valid.
  if (eq == std::string_view::npos || eq == 0) return false;
  const std::string_view key = entry.substr(0, eq);
  if (text::is_digit(key.front())) return false;
  for (char c : key) {
    if (!is_key_char(c)) return false;
  }
  // A NUL inside the value would end the entry early, since the body uses NUL to close each one.
  return entry.find('\0') == std::string_view::npos;
}

std::uint64_t this_process_id() {
#ifdef _WIN32
  return static_cast<std::uint64_t>(::_getpid());
#else
  return static_cast<std::uint64_t>(::getpid());
#endif
}

}  // namespace

// ---- nesting guard ------------------------------------------------------

Result<NestingEntries> check_nesting(std::optional<std::string_view> depth_text,
                                     std::optional<std::string_view> chain, std::optional<std::string_view> own_name) {
  std::uint32_t depth = 0;
  if (depth_text) {
    std::string_view trimmed = utf8::trim_white_space(*depth_text);
    // Blank text leaves the depth at 0, but "abc" or 4294967296 becomes 4 and is refused below.
    if (!trimmed.empty()) depth = parse_depth(trimmed).value_or(nesting_limit);
  }
  std::string own(own_name && !own_name->empty() ? *own_name : "origin");
  std::string full_chain = chain && !chain->empty() ? fmt::format("{} > {}", *chain, own) : own;
  // Depth 3 still passes and hands on YARVO_DEPTH=4, which the next level refuses. Depths that
  // pass are at most 3, so the addition below cannot wrap.
  if (depth > 3) {
    log::warn(kEnvTarget, "nesting limit reached", {log::text("own", own), log::text("chain", full_chain)});
    return Error(Error::TooDeep{depth, nesting_limit, full_chain});
  }
  log::debug(kEnvTarget, "nested yarvo depth", {log::text("own", own), log::text("chain", full_chain)});
  return NestingEntries{fmt::format("YARVO_DEPTH={}", depth + 1), fmt::format("YARVO_CHAIN={}", full_chain)};
}

// ---- the job's environment and its id -----------------------------------

Result<std::string> parse_env_args(const std::vector<std::string>& env) {
  std::string body;
  for (const auto& entry : env) {
    if (!env_entry_ok(entry)) {
      return Error(Error::Usage{fmt::format("--env expects KEY=VALUE with a shell-safe KEY, got `{}`", entry)});
    }
    body += entry;
    body += '\0';
  }
  return body;
}

Result<std::string> job_env_body(const std::vector<std::string>& env, bool stderr_terminal) {
  auto body = parse_env_args(env);
  if (!body || !stderr_terminal) return body;
  const bool named = std::any_of(env.begin(), env.end(),
                                 [](const std::string& entry) { return entry.starts_with("CARGO_TERM_COLOR="); });
  // The length 24 is the 23 visible characters plus the NUL; without it the view would stop before
  // the NUL and leave the entry unterminated.
  if (!named) body.value() += std::string_view("CARGO_TERM_COLOR=always\0", 24);
  return body;
}

std::string format_run_id(std::uint64_t secs, std::uint32_t nanos, std::uint64_t pid) {
  // The width 8 is a minimum: 5 nanoseconds gives "00000005", while 123456789 keeps its nine
  // digits.
  return fmt::format("{}-{:08}-{}", secs, nanos, pid);
}

namespace {

template <class Format>
std::string id_of_now(Format format) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos_total = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before 1970 gives zeros here; the cast below would turn a negative count into a
  // huge one.
  if (nanos_total < 0) return format(0, 0, this_process_id());
  const auto total = static_cast<std::uint64_t>(nanos_total);
  return format(total / 1000000000u, static_cast<std::uint32_t>(total % 1000000000u), this_process_id());
}

}  // namespace

std::string new_run_id() { return id_of_now(format_run_id); }

std::string format_configure_run_id(std::uint64_t secs, std::uint32_t nanos, std::uint64_t pid) {
  // The largest nanosecond part, 999999999, is 3b9ac9ff in hex, so eight digits are enough.
  return fmt::format("{}-{:08x}-{}", secs, nanos, pid);
}

std::string new_configure_run_id() { return id_of_now(format_configure_run_id); }

}  // namespace yarvo::run
