/*
 * Judges a Linux or macOS helper from its probe facts and attaches a fix where one can be offered.
 * check_host_tools runs the platform's checks, adds the cargo checks if Rust is judged, then the
 * checks of other modules, and last those of the project's needs. The needs come last because they
 * are given the names already covered. Nothing here touches the host: a fix is only command text,
 * built from package names or from a pinned archive row.
 */
#include "doctor/tools.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "doctor/evaluate.hpp"
#include "doctor/mac.hpp"
#include "doctor/needs_check.hpp"

namespace yarvo::doctor {

namespace {

constexpr std::string_view kRustupInstaller = "https://sh.rustup.rs";
constexpr std::string_view kHomebrewSite = "https://brew.sh";
// Has to cover whatever macos_checks can report as missing; setsid comes with util-linux, while
// flock is a formula of its own.
constexpr std::string_view kBrewPackages = "coreutils findutils gnu-sed gnu-tar grep util-linux flock";

// Uses the version the probe found as the detail of the ok check. Callers build the fix before it
// is known to be needed, and it is dropped when the tool is present.
void present_or(Checks& checks, const ProbeFacts& facts, std::string_view tool, std::string_view name,
                CheckStatus missing_status, std::string missing_detail, std::optional<Fix> fix) {
  if (const auto version = probed_tool_version(facts, tool)) {
    push_check(checks, name, CheckStatus::Ok, std::string(*version));
  } else {
    push_check(checks, name, missing_status, std::move(missing_detail), std::move(fix));
  }
}

// A host that reported no kernel counts as not macOS and gets the Linux checks.
bool is_macos(const ProbeFacts& facts) {
  const auto kernel = fact(facts, "kernel");
  return kernel && *kernel == "Darwin";
}

// Folds the GNU tools into one check, since a single brew command installs them together; the
// compiler is checked apart because it does not come from Homebrew.
void macos_checks(const ProbeFacts& facts, Checks& checks) {
  std::vector<std::string> missing;
  for (std::string_view tool : {"flock", "setsid"}) {
    if (!probed_tool_version(facts, tool)) missing.emplace_back(tool);
  }
  std::string_view list = fact(facts, "gnu_missing").value_or("");
  // Splits at commas and skips empty items: "sed,,tar" adds sed and tar. Without a comma, substr
  // takes the whole rest and the prefix removed is the full size, which ends the loop.
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    if (!item.empty()) missing.emplace_back(item);
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
  }
  if (missing.empty()) {
    push_check(checks, "Homebrew GNU tools", CheckStatus::Ok,
               "GNU coreutils, findutils, sed, tar, grep, flock and setsid found");
  } else {
    const std::string detail =
        fmt::format("missing: {}; yarvo's remote side needs the GNU versions", fmt::join(missing, ", "));
    // Only a host that has brew gets a runnable fix; otherwise the steps go into the detail for
    // the user to carry out.
    if (probed_tool_version(facts, "brew")) {
      push_check(checks, "Homebrew GNU tools", CheckStatus::Fail, detail,
                 Fix{fmt::format("brew install {}", kBrewPackages), "Homebrew installs per user, no sudo", false});
    } else {
      push_check(checks, "Homebrew GNU tools", CheckStatus::Fail,
                 fmt::format("{}; Homebrew is not installed: see {} (its installer asks for sudo itself), then run "
                             "`brew install {}`",
                             detail, kHomebrewSite, kBrewPackages));
    }
  }
  // Has no fix because the command opens a dialog that someone must answer at the Mac.
  present_or(checks, facts, "cc", "cc (linker)", CheckStatus::Fail,
             "missing; run `xcode-select --install` on the Mac (it opens a dialog)", std::nullopt);
}

void linux_checks(const ProbeFacts& facts, Checks& checks) {
  for (std::string_view tool : {"bash", "tar", "flock", "setsid"}) {
    // The package lists are the same whichever of the four tools is missing, so only the reason
    // differs between these fixes.
    present_or(checks, facts, tool, tool, CheckStatus::Fail, "missing; yarvo's remote side needs it",
               package_fix(facts, "bash tar util-linux", "bash tar util-linux", "bash tar util-linux",
                           fmt::format("yarvo runs its remote side with {}; system packages need root", tool)));
  }
  // Adds a line only when curl is missing; a host that has it shows no curl check at all.
  if (!probed_tool_version(facts, "curl")) {
    push_check(checks, "curl", CheckStatus::Warn, "missing; the toolchain fixes download with it",
               package_fix(facts, "curl ca-certificates", "curl", "curl",
                           "the rustup, nextest and sccache installers download with curl; system packages need root"));
  }
  present_or(checks, facts, "cc", "cc (linker)", CheckStatus::Fail, "missing; cargo cannot link without a C toolchain",
             package_fix(facts, "build-essential", "gcc", "base-devel",
                         "cargo links through the system C compiler; system packages need root"));
}

// Gives nullopt when no download or brew command fits the host; the check then appears without a
// fix.
std::optional<Fix> pinned_fix(const ProbeFacts& facts, std::string_view tool, std::string why,
                              const std::vector<PinnedArchive>& pinned) {
  // The pinned archives hold Linux binaries, so a Mac takes the tool from Homebrew under the same
  // name, and the caller's reason is replaced.
  if (is_macos(facts)) {
    if (!probed_tool_version(facts, "brew")) return std::nullopt;
    return Fix{fmt::format("brew install {}", tool), "Homebrew installs per user, no sudo", false};
  }
  // A missing arch fact is taken as x86_64, but a reported one that is neither of the two gets no
  // fix.
  const std::string_view arch = fact(facts, "arch").value_or("x86_64");
  if (arch != "x86_64" && arch != "aarch64") return std::nullopt;
  const auto row = std::find_if(pinned.begin(), pinned.end(),
                                [&](const PinnedArchive& r) { return r.tool == tool && r.arch == arch; });
  if (row == pinned.end()) return std::nullopt;
  return Fix{pinned_install_script(*row), std::move(why), false};
}

void cargo_checks(const ProbeFacts& facts, const std::vector<PinnedArchive>& pinned, Checks& checks) {
  // The upstream installer is piped into sh unverified: shown for the user
  // to run, never run by --fix.
  present_or(checks, facts, "cargo", "cargo", CheckStatus::Fail, "missing (no rustup toolchain for this user)",
             Fix{fmt::format("curl --proto '=https' --tlsv1.2 -sSf {} | sh -s -- -y --profile minimal", kRustupInstaller),
                 "rustup installs per user", false, true});
  present_or(checks, facts, "cargo-nextest", "cargo-nextest", CheckStatus::Warn,
             "missing; `cargo nextest run` will not work",
             pinned_fix(facts, "cargo-nextest",
                        "installs the pinned, checksum-verified prebuilt binary into the user's cargo bin", pinned));
  present_or(checks, facts, "sccache", "sccache", CheckStatus::Warn,
             "missing; cold builds in new target slots will be slower",
             pinned_fix(facts, "sccache", "installs the pinned, checksum-verified release binary into the user's cargo bin",
                        pinned));
}

}  // namespace

// Moving to another release means changing the URL and the digest together, and for sccache also
// the member, whose path contains the version. The table is built on first use and lasts until the
// program ends, so the reference stays valid.
const std::vector<PinnedArchive>& pinned_archives() {
  // The projects' published release archives and their published SHA-256
  // digests. cargo-nextest's archive holds the program alone; sccache's
  // holds it inside a directory named after the release.
  static const std::vector<PinnedArchive> rows{
      {"cargo-nextest", "x86_64",
       "https://github.com/nextest-rs/nextest/releases/download/cargo-nextest-0.9.146/"
       "cargo-nextest-0.9.146-x86_64-unknown-linux-gnu.tar.gz",
       "682c21b777c333e96fd532e114d3a5a894e0729ab88d94c0a9f20f8419695428", "cargo-nextest", 0},
      {"cargo-nextest", "aarch64",
       "https://github.com/nextest-rs/nextest/releases/download/cargo-nextest-0.9.146/"
       "cargo-nextest-0.9.146-aarch64-unknown-linux-gnu.tar.gz",
       "b2e33d7c72de7ade0ff7b3a948ac37516b24f8a836b7a8870c1f634a94be9de9", "cargo-nextest", 0},
      {"sccache", "x86_64",
       "https://github.com/mozilla/sccache/releases/download/v0.18.0/sccache-v0.18.0-x86_64-unknown-linux-musl.tar.gz",
       "45f1447fbe231e3037bde351ef70677dd212216c8d62ae7ca409fecc4d6acc89",
       "sccache-v0.18.0-x86_64-unknown-linux-musl/sccache", 1},
      {"sccache", "aarch64",
       "https://github.com/mozilla/sccache/releases/download/v0.18.0/sccache-v0.18.0-aarch64-unknown-linux-musl.tar.gz",
       "2b3284d5da3b46a47dc4229e75bb7b88ac4aa99c8d754fb7d2f84997e5a4354a",
       "sccache-v0.18.0-aarch64-unknown-linux-musl/sccache", 1},
  };
  return rows;
}

// The && chain stops at the first failure, so nothing is unpacked unless the digest matches. The
// status is saved before rm, which would overwrite $?, and the folder is removed either way.
// sha256sum -c expects the two spaces between digest and path. For sccache a strip of 1 drops the
// release directory, so the program lands directly in bin; for cargo-nextest 0 leaves the name as
// it is.
std::string pinned_install_script(const PinnedArchive& row) {
  return fmt::format(
      "t=$(mktemp -d) && curl -fsSL {0} -o \"$t/a.tgz\" && echo \"{1}  $t/a.tgz\" | sha256sum -c --quiet && mkdir -p "
      "{2} && tar xzf \"$t/a.tgz\" -C {2} --strip-components={3} {4}; rc=$?; rm -rf \"$t\"; exit $rc",
      row.url, row.sha256, "\"${CARGO_HOME:-$HOME/.cargo}/bin\"", row.strip, row.member);
}

Checks check_host_tools(const ProbeFacts& facts, const projneeds::ProjectNeeds& needs) {
  return check_host_tools(facts, needs, pinned_archives());
}

// The order of the calls is the order of the checks in the result. Passing the rows in lets a
// caller use another table than the built-in one.
Checks check_host_tools(const ProbeFacts& facts, const projneeds::ProjectNeeds& needs,
                        const std::vector<PinnedArchive>& pinned) {
  using projneeds::Ecosystem;
  Checks checks;
  if (is_macos(facts)) {
    macos_checks(facts, checks);
  } else {
    linux_checks(facts, checks);
  }
  const auto& eco = needs.ecosystems;
  if (!projneeds::judges_rust(needs)) {
    // The platform checks add the linker check unconditionally, so it is taken out again when
    // neither Rust nor C++ calls for it.
    if (!eco.contains(Ecosystem::Cpp)) {
      std::erase_if(checks, [](const Check& c) { return c.name == "cc (linker)"; });
    }
  } else {
    cargo_checks(facts, pinned, checks);
  }
  for (Check& c : evaluate_probe(facts)) checks.push_back(std::move(c));
  for (Check& c : mac::check_logind_and_root_fs(facts)) checks.push_back(std::move(c));
  for (Check& c : mac::check_denials(facts)) checks.push_back(std::move(c));

  // Collected after the removal above, so a dropped linker check does not count as covered.
  std::vector<std::string> covered;
  for (const Check& c : checks) covered.push_back(c.name);
  // The check's display name differs from the tool's, so the plain name is listed too and a need
  // called cc can be matched.
  if (std::find(covered.begin(), covered.end(), "cc (linker)") != covered.end()) covered.emplace_back("cc");
  for (Check& c : projneeds::check_needs_on_host(needs, facts, covered)) checks.push_back(std::move(c));
  return checks;
}

}  // namespace yarvo::doctor
