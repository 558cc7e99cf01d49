#pragma once
// The tool's own environment, read as UTF-8 text on every platform (on
// Windows through the wide functions: the narrow ones go through the ANSI
// code page and lose what it cannot show).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yarvo::env {

// The variable's value; none when it is not set (set to "" counts as set).
// Names are matched as the platform matches them (without case on Windows).
std::optional<std::string> get(std::string_view name);

// Every variable as (name, value), in the system's order. Windows' hidden
// per-drive entries (names starting with "=") are left out.
std::vector<std::pair<std::string, std::string>> all();

}  // namespace yarvo::env
