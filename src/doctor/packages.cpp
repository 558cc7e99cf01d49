/*
 * Turns probe facts into a system package command. A manager counts as present when its fact holds
 * a non-empty value, and the three are tried in a fixed order, so a host with several gets the
 * command for the first.
 */
#include "doctor/packages.hpp"

#include <fmt/format.h>

namespace yarvo::doctor {

std::optional<std::string_view> probed_tool_version(const ProbeFacts& facts, std::string_view tool) {
  const auto value = fact(facts, fmt::format("tool.{}", tool));
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::string package_install_line(const ProbeFacts& facts, std::string_view apt, std::string_view dnf,
                                 std::string_view pacman) {
  if (probed_tool_version(facts, "apt-get")) return fmt::format("apt-get update && apt-get install -y {}", apt);
  if (probed_tool_version(facts, "dnf")) return fmt::format("dnf install -y {}", dnf);
  if (probed_tool_version(facts, "pacman")) return fmt::format("pacman -S --noconfirm {}", pacman);
  // With no manager found, the advice names the apt packages.
  return fmt::format("install {} with the system package manager", apt);
}

Fix package_fix(const ProbeFacts& facts, std::string_view apt, std::string_view dnf, std::string_view pacman,
                std::string why) {
  // Must test the same managers as package_install_line; otherwise a runnable command would be
  // marked manual, or mere advice marked runnable.
  const bool known = probed_tool_version(facts, "apt-get") || probed_tool_version(facts, "dnf") ||
                     probed_tool_version(facts, "pacman");
  return Fix{package_install_line(facts, apt, dnf, pacman), std::move(why), true, !known};
}

}  // namespace yarvo::doctor
