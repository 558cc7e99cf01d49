#include "run.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "cli.hpp"
#include "journal/utf8.hpp"
#include "log.hpp"

namespace yarvo::run {

namespace {

constexpr std::string_view kTarget = "yarvo::run";

// An unsigned 32-bit decimal with an optional leading "+".
std::optional<std::uint32_t> parse_depth(std::string_view text) {
  auto value = cli::parse_decimal(text);
  if (!value || *value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::optional<std::string_view> text_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !journal::is_valid_utf8(value)) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

Result<NestingEntries> check_nesting(std::optional<std::string_view> depth_text,
                                     std::optional<std::string_view> chain, std::optional<std::string_view> own_name) {
  std::uint32_t depth = 0;
  if (depth_text) {
    std::string_view trimmed = journal::trim_white_space(*depth_text);
    if (!trimmed.empty()) depth = parse_depth(trimmed).value_or(nesting_limit);
  }
  std::string own(own_name && !own_name->empty() ? *own_name : "origin");
  std::string full_chain = chain && !chain->empty() ? fmt::format("{} > {}", *chain, own) : own;
  if (depth > 3) {
    log::warn(kTarget, "nesting limit reached", {log::text("own", own), log::text("chain", full_chain)});
    return Error(Error::TooDeep{depth, nesting_limit, full_chain});
  }
  log::debug(kTarget, "nested yarvo depth", {log::text("own", own), log::text("chain", full_chain)});
  return NestingEntries{fmt::format("YARVO_DEPTH={}", depth + 1), fmt::format("YARVO_CHAIN={}", full_chain)};
}

Result<NestingEntries> nesting_from_env() {
  return check_nesting(text_env("YARVO_DEPTH"), text_env("YARVO_CHAIN"), text_env("YARVO_HOST"));
}

}  // namespace yarvo::run
