#pragma once
// Size texts such as "10G", "1.5g" or "512MiB", as users write them for
// memory and disk settings and requirements.
#include <cstdint>
#include <optional>
#include <string_view>

namespace yarvo::size {

// The largest byte count a size text may stand for: 2^60.
inline constexpr std::uint64_t max_bytes = std::uint64_t{1} << 60;

inline constexpr std::uint64_t gib = std::uint64_t{1} << 30;

// Reads a size text into bytes (units are powers of 1024, a trailing "B" or
// "iB" is ignored, Unicode white space around it is trimmed). Nothing when
// the text is not a size or stands for more than 2^60 bytes.
std::optional<std::uint64_t> parse(std::string_view text);

}  // namespace yarvo::size
