#pragma once
// The doctor on a native Windows helper: how yarvo reaches it, whether it can
// build and test Rust natively with the MSVC toolchain, and the room on its
// system drive. The extra facts come from a PowerShell script run right
// after the helper's `doctor` verb.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "doctor/check.hpp"
#include "helper/remote.hpp"
#include "helper/resolve/resolve.hpp"

namespace yarvo::doctor::windows {

// The script whose key=value lines follow the `doctor` verb's answer:
// cargobin.*, rust_msvc, build_tools, system_drive, system_free.
std::string_view extra_facts_script();

// Runs the extra facts script on a Windows helper that answered the
// `doctor` verb and appends its output to the answer; on failure a WARN
// event, and the answer stays as it was.
void extra_facts(const HostConfig& host, resolve::ResolvedCall& call, resolve::Connector& connector);

// The answer with the extra facts' output appended after a line break; the
// answer unchanged when there was no output.
void append_extra_output(std::string& answer, std::string_view output);

// The tool's version fact, else "present (a file in the cargo bin
// directory)" when cargobin.TOOL is exactly "1".
std::optional<std::string> tool_presence(const ProbeFacts& facts, std::string_view tool);

// A pinned download for Windows: one file per tool and architecture.
struct PinnedWinFile {
  std::string tool;    // "rustup-init", "cargo-nextest"
  std::string arch;    // "x86_64", "aarch64"
  std::string url;
  std::string sha256;  // 64 hex digits
};

// The rows whose release and digest were confirmed from a published source.
const std::vector<PinnedWinFile>& pinned_files();

// The checks of a Windows helper in order: transport, the Rust toolchain
// checks when `check_rust`, the system drive.
Checks check_windows_host(remote::HelperRoute route, const ProbeFacts& facts, bool check_rust);
Checks check_windows_host(remote::HelperRoute route, const ProbeFacts& facts, bool check_rust,
                          const std::vector<PinnedWinFile>& pinned);

}  // namespace yarvo::doctor::windows
