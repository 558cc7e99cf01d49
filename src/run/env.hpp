#pragma once
// What a job carries from this machine besides its command: the nesting
// entries that stop a run from reaching too deep through helpers, the
// user's environment entries, and the run's id.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace yarvo::run {

// ---- nesting guard ------------------------------------------------------

// Nesting deeper than this is refused.
inline constexpr std::uint32_t nesting_limit = 4;

// The two environment entries a job gets: "YARVO_DEPTH=N" (this depth plus
// one) and "YARVO_CHAIN=..." (the hosts that led here, joined by " > ").
using NestingEntries = std::array<std::string, 2>;

// The rule, given YARVO_DEPTH, YARVO_CHAIN and YARVO_HOST (none: unset).
// A depth that does not parse counts as the limit; above 3 is `TooDeep`.
Result<NestingEntries> check_nesting(std::optional<std::string_view> depth, std::optional<std::string_view> chain,
                                     std::optional<std::string_view> own_name);

// ---- the job's environment and its id -----------------------------------

// The envfile body: each KEY=VALUE entry followed by one NUL byte. The first
// entry with no "=", an empty key, a key that starts with a digit or holds a
// byte other than ASCII letters, digits and "_", or a NUL anywhere, is the
// usage error naming the whole entry.
Result<std::string> parse_env_args(const std::vector<std::string>& env);

// The envfile body of a run: `env` (the user's --env entries, then the
// nesting entries) as parse_env_args gives it, then "CARGO_TERM_COLOR=always"
// when this process's stderr is a terminal and no entry names that key.
Result<std::string> job_env_body(const std::vector<std::string>& env, bool stderr_terminal);

// "{secs}-{nanos:08}-{pid}": only digits and "-", as the helper verbs want.
std::string format_run_id(std::uint64_t secs, std::uint32_t nanos, std::uint64_t pid);
std::string new_run_id();

// The run id of the doctor's traced configure: the nanoseconds as exactly 8
// lower-case hex digits ("{secs}-{nanos:08x}-{pid}"), so it never equals a
// run's id taken in the same second.
std::string format_configure_run_id(std::uint64_t secs, std::uint32_t nanos, std::uint64_t pid);
std::string new_configure_run_id();

}  // namespace yarvo::run
