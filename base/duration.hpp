#pragma once
// Duration texts such as "90s", "1h 30m" or "1.5h", as users type them for
// `run --wait`, `gc --older-than` and the duration settings of config.toml.
// A refused text comes back with the reason users see.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace yarvo::duration {

struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // below one second

  friend bool operator==(const Duration&, const Duration&) = default;
};

struct Parsed {
  std::optional<Duration> duration;  // set when the text is a duration
  std::string reason;                // why it is not, else empty
};

// Parses a duration text (UTF-8). Offsets in reasons count bytes from 0.
Parsed parse(std::string_view text);

// The message for a refused value: "`{text}` is not a duration like 90s or
// 5m: {reason}".
std::string refusal(std::string_view text, std::string_view reason);

// Whole seconds in the form `parse` reads back to the same value: the
// non-zero parts among years, months, days, hours, minutes and seconds,
// largest first, separated by one space ("5m", "1h 30m", "2days 3s"); "0s"
// for zero.
std::string human(std::uint64_t secs);

}  // namespace yarvo::duration
