#pragma once
// The `run` command. So far: the guard against a job that calls yarvo, which
// calls yarvo again, without end.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace yarvo::run {

// Nesting deeper than this is refused.
inline constexpr std::uint32_t nesting_limit = 4;

// The two environment entries a job gets: "YARVO_DEPTH=N" (this depth plus
// one) and "YARVO_CHAIN=..." (the hosts that led here, joined by " > ").
using NestingEntries = std::array<std::string, 2>;

// The rule, given YARVO_DEPTH, YARVO_CHAIN and YARVO_HOST (none: unset).
// A depth that does not parse counts as the limit; above 3 is `TooDeep`.
Result<NestingEntries> check_nesting(std::optional<std::string_view> depth, std::optional<std::string_view> chain,
                                     std::optional<std::string_view> own_name);

// The same from the process environment; a value that is not valid UTF-8
// counts as unset.
Result<NestingEntries> nesting_from_env();

}  // namespace yarvo::run
