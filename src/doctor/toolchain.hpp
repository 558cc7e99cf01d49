#pragma once
// The Rust targets and system packages a project asks for in yarvo.toml
// [toolchain] or rust-toolchain.toml: a small probe that joins the doctor's
// probe command, the checks made from what it reports, and the recogniser
// that journals a rustup target fix so that uninstall can take it back.
//
// The triples, the channel and the package names reach here validated by
// the project scan (letters, digits and a few punctuation marks), which is
// what makes placing them into shell text bare safe.
#include <optional>
#include <string>
#include <string_view>

#include "doctor/check.hpp"
#include "doctor/pinned.hpp"
#include "project/projneeds.hpp"

namespace yarvo::doctor::projneeds {

// The probe script; none when no target and no package is asked for.
std::optional<std::string> toolchain_probe_script(const ProjectNeeds& needs);

// The probe command with the toolchain probe appended, or unchanged.
std::string append_toolchain_probe(const ProjectNeeds& needs, std::string_view command);

// "target:TRIPLE" and "pkg:PACKAGE" checks, or one "rust targets" or
// "packages" warning; nothing for a part the probe did not report.
Checks check_toolchain(const ProjectNeeds& needs, const ProbeFacts& facts);

// A rustup target fix as a journal resource: the name "[CHANNEL/]TRIPLE" and
// the fix command as its spec.
std::optional<ToolResource> rustup_target_resource(std::string_view check, std::string_view command);

}  // namespace yarvo::doctor::projneeds
