#pragma once
// What the probe says of the host's own tools, and the system package fix
// built from it: the install line of the first package manager the host has.
#include <optional>
#include <string>
#include <string_view>

#include "doctor/check.hpp"

namespace yarvo::doctor {

// The value of the fact "tool.NAME" when present and not empty.
std::optional<std::string_view> probed_tool_version(const ProbeFacts& facts, std::string_view tool);

// The install command for the first package manager the host has (apt-get,
// dnf, pacman), else the advice to use the system package manager.
std::string package_install_line(const ProbeFacts& facts, std::string_view apt, std::string_view dnf,
                                 std::string_view pacman);

// A system package fix: root, and manual (shown, never run) when the host
// has no package manager the doctor knows.
Fix package_fix(const ProbeFacts& facts, std::string_view apt, std::string_view dnf, std::string_view pacman,
                std::string why);

}  // namespace yarvo::doctor
