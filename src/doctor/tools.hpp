#pragma once
// The tool checks of a Linux or macOS helper: what yarvo's remote side needs
// (bash, tar, flock, setsid, or Homebrew's GNU tools on macOS), curl, the C
// toolchain cargo links with, cargo with cargo-nextest and sccache, then the
// probe-fact, logind, security-module and project-need checks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doctor/check.hpp"
#include "doctor/packages.hpp"
#include "project/projneeds.hpp"

namespace yarvo::doctor {

// One pinned release archive of a tool for one architecture.
struct PinnedArchive {
  std::string tool;     // "cargo-nextest", "sccache"
  std::string arch;     // "x86_64", "aarch64"
  std::string url;      // the project's published release archive
  std::string sha256;   // its published digest, 64 lower-case hex digits
  std::string member;   // the file to extract
  std::uint32_t strip = 0;
};

// The rows whose release and digest were confirmed from a published source.
// A tool or architecture without a row gets no download fix.
const std::vector<PinnedArchive>& pinned_archives();

// The script that downloads a pinned archive, checks its digest and unpacks
// the member into the user's cargo bin directory.
std::string pinned_install_script(const PinnedArchive& row);

// Every check of a reachable Linux or macOS helper, in order.
Checks check_host_tools(const ProbeFacts& facts, const projneeds::ProjectNeeds& needs);
Checks check_host_tools(const ProbeFacts& facts, const projneeds::ProjectNeeds& needs,
                        const std::vector<PinnedArchive>& pinned);

}  // namespace yarvo::doctor
