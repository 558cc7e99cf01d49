#pragma once
// A helper's clock against this machine's, from the `epoch` it reports in a
// probe answer, and the advice shown when the two disagree.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace yarvo::facts::clock {

// Helper clock minus this machine's, in milliseconds (positive: the helper is
// ahead), from an answer sent at `sent` that took `rtt` to come back; past a
// three-second round trip, only what the measurement proves. Nothing
// without a usable `epoch`, or when the offset is beyond ten years.
std::optional<std::int64_t> measure_offset(std::string_view answer, std::chrono::system_clock::time_point sent,
                                           std::chrono::steady_clock::duration rtt);

// Nothing for an offset within two seconds; else what is off and the remedy
// (Windows time sync, or the WSL clock that stopped during sleep).
std::optional<std::string> clock_advice(std::int64_t offset_ms, bool windows);

// "{host}: {advice}", or nothing without advice.
std::optional<std::string> host_clock_note(std::string_view host, std::int64_t offset_ms, bool windows);

}  // namespace yarvo::facts::clock
