#pragma once
// What the doctor installs for a missing or too old tool: a pinned release
// archive, checked against its digest and unpacked for the user alone, a Node
// package manager through corepack, bundler as a user gem, or else the
// host's system package as root. Also how a pinned install is recognised as
// a journal resource, and how each user-level install is taken back.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doctor/check.hpp"
#include "project/projneeds.hpp"

namespace yarvo::doctor::projneeds {

// One download of a pinned tool for one architecture.
struct PinnedAsset {
  std::string arch;       // "x86_64", "aarch64"
  std::string url;        // a gzip-compressed tar archive with one top directory
  std::string algorithm;  // "sha256" or "sha512"
  std::string digest;     // lower-case hexadecimal
  bool operator==(const PinnedAsset&) const = default;
};

// One row of the pin table.
struct PinnedTool {
  std::string name;
  std::string version;             // dotted numbers
  std::vector<std::string> bins;   // paths inside the archive, top directory stripped
  std::vector<PinnedAsset> assets;
  bool distro_first = false;       // prefer the distribution's package where it ships one
  bool operator==(const PinnedTool&) const = default;
};

// The table the doctor uses: the build's own (pin_table.cpp) unless a test
// driver put another in its place.
const std::vector<PinnedTool>& pinned_tools();
// The build's own table.
const std::vector<PinnedTool>& builtin_pinned_tools();
// The one test hook: end-to-end drivers serve archives of their own.
void replace_pinned_tools_for_tests(std::vector<PinnedTool> table);

// The exact fix for a missing or too old tool, first match wins: a pinned
// archive, corepack, bundler, the system package table; else none.
std::optional<Fix> install_fix(const ToolNeed& need, const ProbeFacts& facts);
std::optional<Fix> install_fix(const ToolNeed& need, const ProbeFacts& facts, const std::vector<PinnedTool>& pins);

// The download-verify-unpack-link command of one pinned asset.
std::string pinned_command(const PinnedTool& tool, const PinnedAsset& asset);

// Whether the host's distribution ships a usable package of the tool (only
// mold is ever in doubt).
bool distro_ships_mold(std::string_view tool, const ProbeFacts& facts);

// A pinned install as a journal resource: the name "TOOL:BIN,BIN" and the
// install command as its spec.
struct ToolResource {
  std::string name;
  std::string spec;
  bool operator==(const ToolResource&) const = default;
};
std::optional<ToolResource> pinned_tool_resource(std::string_view check, std::string_view command);
std::optional<ToolResource> pinned_tool_resource(std::string_view check, std::string_view command,
                                                 const std::vector<PinnedTool>& pins);

// One step that takes an install back.
struct UndoStep {
  std::string command;
  bool root = false;
  bool operator==(const UndoStep&) const = default;
};

// The undo of a user-level install by tool name; none for a system package.
std::optional<UndoStep> undo_user_install(std::string_view tool);

}  // namespace yarvo::doctor::projneeds
