/*
 * Compares the tools a project needs with what the probe found on one helper and produces a check
 * for each. `check_needs_on_host` starts from the project's tool list, adds the linkers cargo is
 * configured to use for the helper's target, drops the tools already covered and passes the rest
 * to `need_check`. The toolchain checks are appended last. Nothing here contacts the helper:
 * results come from the "want.TOOL" facts and the kernel and architecture facts.
 */
#include "doctor/needs_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "doctor/pinned.hpp"
#include "doctor/toolchain.hpp"
#include "project/ecotools.hpp"

namespace yarvo::doctor::projneeds {

namespace {

// `toolchain_tool_names` recognises [toolchain] needs by comparing their `reason` with this text,
// so it must stay equal to the reason stored when those needs are created.
constexpr std::string_view kToolchainReason = "yarvo.toml [toolchain]";

// The placeholders take the configuration source, the target triple and the linker variable, in
// that order. It is formatted through `fmt::runtime`, so a placeholder without an argument is not
// caught at compile time but throws when the check is built.
constexpr std::string_view kLinkerExplanation =
    "cargo's configuration ({}) names this for {}. To run once without installing it: yarvo run --env {}=cc --env "
    "\"RUSTFLAGS=-C link-arg=-fuse-ld=lld\" -- ... A non-empty RUSTFLAGS replaces the config's rustflags and Rust's "
    "bundled lld needs nothing installed; cargo-nextest's inner `cargo test` ignores --config and an empty "
    "CARGO_TARGET_*_RUSTFLAGS does not override config rustflags. yarvo never applies this itself.";

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The requirement as the user wrote it: ">=3.11" or "3.11".
std::string requirement_text(const NeedVersion& version) { return version.display(); }

// An absent or empty fact means the tool was not found: Warn for an optional need, Fail otherwise.
// A tool that is present without a version requirement passes on presence alone. A version that is
// too low or otherwise unsuitable is a Fail even for an optional need.
Check need_check(const ToolNeed& need, const ProbeFacts& facts) {
  Check check{need.tool, "", std::nullopt, need.note, CheckStatus::Ok};
  const auto line = fact(facts, "want." + need.tool);
  if (!line || line->empty()) {
    check.detail = fmt::format("missing; {}", need.reason);
    check.status = need.optional ? CheckStatus::Warn : CheckStatus::Fail;
    check.fix = install_fix(need, facts);
    return check;
  }
  check.detail = std::string(*line);
  if (!need.version) return check;
  auto numbers = parse_version(*line);
  // Old Java releases put a 1 before the real major version. Numbers 1, 8, 0 become 8, 0 and can
  // be compared with a requirement of 8, while 17, 0, 2 stay as they are. The size test keeps a
  // lone 1 from becoming an empty list.
  if (numbers && need.tool == "java" && numbers->size() > 1 && numbers->front() == 1) numbers->erase(numbers->begin());
  // An unreadable version proves neither success nor failure, so this is a warning without an
  // install fix: the tool itself is there.
  if (!numbers) {
    check.detail = fmt::format("{}: cannot read its version to compare with {}", *line, requirement_text(*need.version));
    check.status = CheckStatus::Warn;
    return check;
  }
  if (!satisfies(*numbers, *need.version)) {
    check.detail = fmt::format("{}: needs {} ({})", *line, requirement_text(*need.version), need.reason);
    check.status = CheckStatus::Fail;
    check.fix = install_fix(need, facts);
  }
  return check;
}

}  // namespace

std::string_view display_name(Ecosystem ecosystem) {
  switch (ecosystem) {
    case Ecosystem::Cpp: return "C/C++";
    case Ecosystem::DotNet: return ".NET";
    default: return ecosystem_name(ecosystem);
  }
}

std::string needs_summary(const ProjectNeeds& needs) {
  // `helper_only` changes the wording only when no ecosystem was recognised; otherwise the
  // project's list is shown.
  if (needs.ecosystems.empty() && needs.helper_only) {
    return "no project files recognised; checking what the helper itself needs";
  }
  if (needs.ecosystems.empty()) return "no project files recognised; checking yarvo's own needs";
  std::vector<std::string_view> names;
  for (Ecosystem e : needs.ecosystems) names.push_back(display_name(e));
  return fmt::format("project needs: {}", fmt::join(names, ", "));
}

std::vector<ToolNeed> cargo_linker_needs(const std::optional<std::string>& linker,
                                         const std::optional<std::string>& backend, std::string_view triple,
                                         const std::string& explanation) {
  std::vector<ToolNeed> needs;
  // No version is set, so `need_check` tests only that the program exists. The explanation goes
  // into `note`, which becomes the check's explanation.
  const auto add = [&](const std::string& program, std::string_view what) {
    ToolNeed need;
    need.tool = program;
    need.reason = fmt::format("cargo's {} for {}", what, triple);
    need.note = explanation;
    needs.push_back(std::move(need));
  };
  if (linker) add(*linker, "linker");
  if (backend) add(*backend, "-fuse-ld backend");
  return needs;
}

Checks check_needs_on_host(const ProjectNeeds& needs, const ProbeFacts& facts,
                           const std::vector<std::string>& covered) {
  // A copy, because linker needs are appended for this helper only and the project's needs must
  // stay unchanged for the next one.
  std::vector<ToolNeed> list = needs.tools;
  const auto kernel = fact(facts, "kernel");
  const auto arch = fact(facts, "arch");
  if (kernel && *kernel == "Linux" && arch && (*arch == "x86_64" || *arch == "aarch64")) {
    const std::string triple = fmt::format("{}-unknown-linux-gnu", *arch);
    // The triple must match in full: with arch "aarch64" only an entry for
    // "aarch64-unknown-linux-gnu" is used, and the first such entry wins.
    const auto entry = std::find_if(needs.cargo_linking.begin(), needs.cargo_linking.end(),
                                    [&](const ecotools::CargoLinking& c) { return c.triple == triple; });
    if (entry != needs.cargo_linking.end()) {
      const std::string explanation = fmt::format(fmt::runtime(kLinkerExplanation), entry->source, triple,
                                                  ecotools::cargo_target_var(triple, "LINKER"));
      for (ToolNeed& need : cargo_linker_needs(entry->linker, entry->backend, triple, explanation)) {
        // A tool the project already lists keeps its own entry, with its reason and any version
        // requirement. As `list` grows in this loop, a linker and a backend with the same name
        // also give one check.
        const bool listed =
            std::any_of(list.begin(), list.end(), [&](const ToolNeed& n) { return n.tool == need.tool; });
        if (!listed) list.push_back(std::move(need));
      }
    }
  }
  Checks checks;
  for (const ToolNeed& need : list) {
    // `covered` applies to project and linker needs alike, but not to the toolchain checks added
    // below.
    if (contains(covered, need.tool)) continue;
    checks.push_back(need_check(need, facts));
  }
  for (Check& check : check_toolchain(needs, facts)) checks.push_back(std::move(check));
  return checks;
}

// Names are compared exactly, as programs and not as packages: "ld.lld" is found, "lld" is not.
bool has_distro_package(std::string_view tool) {
  static constexpr std::array<std::string_view, 16> kDistro = {"cc",   "c++",    "gcc",     "g++",   "clang", "ld.lld",
                                                               "make", "ninja",  "ccache",  "git",   "python3",
                                                               "pytest", "gradle", "ruby", "dotnet", "protoc"};
  return std::find(kDistro.begin(), kDistro.end(), tool) != kDistro.end();
}

std::vector<std::string> toolchain_tool_names(const ProjectNeeds& needs) {
  std::vector<std::string> names;
  for (const ToolNeed& need : needs.tools) {
    if (need.reason == kToolchainReason) names.push_back(need.tool);
  }
  return names;
}

}  // namespace yarvo::doctor::projneeds
