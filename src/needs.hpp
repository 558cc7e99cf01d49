#pragma once
// Requirement terms and the size texts they and the configuration share.
#include <cstdint>
#include <optional>
#include <string_view>

namespace yarvo::needs {

// The largest byte count a size text may stand for: 2^60.
inline constexpr std::uint64_t max_size = std::uint64_t{1} << 60;

// Reads a size text such as "10G", "1.5g", "512MiB" or "100" into bytes
// (units are powers of 1024, a trailing "B" or "iB" is ignored). Nothing when
// the text is not a size or stands for more than 2^60 bytes.
std::optional<std::uint64_t> parse_size(std::string_view text);

}  // namespace yarvo::needs
