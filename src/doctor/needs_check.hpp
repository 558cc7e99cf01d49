#pragma once
// The project's needs against one helper: one check per needed tool (and
// per linker that cargo's configuration names for the helper's target), the
// summary line the doctor prints first, and the small questions other parts
// ask of the needs.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doctor/check.hpp"
#include "project/projneeds.hpp"

namespace yarvo::doctor::projneeds {

// "Rust", "Python", "Node", "Java", "C/C++", "Go", "Ruby", ".NET".
std::string_view display_name(Ecosystem ecosystem);

// "project needs: Rust, Node", or the note for a tree with no project files.
std::string needs_summary(const ProjectNeeds& needs);

// The needs that cargo's linker settings add for a target: the linker, then
// the -fuse-ld backend, each when configured.
std::vector<ToolNeed> cargo_linker_needs(const std::optional<std::string>& linker,
                                         const std::optional<std::string>& backend, std::string_view triple,
                                         const std::string& explanation);

// One check per needed tool not among `covered`; linker needs first join the
// list on a Linux x86_64 or aarch64 helper.
Checks check_needs_on_host(const ProjectNeeds& needs, const ProbeFacts& facts,
                           const std::vector<std::string>& covered);

// True for the tools the system package manager installs.
bool has_distro_package(std::string_view tool);

// The needs that yarvo.toml's [toolchain] declares, in order.
std::vector<std::string> toolchain_tool_names(const ProjectNeeds& needs);

}  // namespace yarvo::doctor::projneeds
