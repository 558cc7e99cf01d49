// The tool checks of Linux and macOS helpers and the two small rules every
// tool check goes through, from synthetic facts.
#include "doctor/tools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "doctor/checks_support.hpp"

namespace {

using namespace yarvo::doctor;
using yarvo::doctor::projneeds::Ecosystem;
using yarvo::doctor::projneeds::ProjectNeeds;
using ::testing::HasSubstr;

using yarvo::doctor::testing::find;
using yarvo::doctor::testing::names;

// The starting point of the Linux tests, which then blank or erase single facts. Every tool gets a
// version such as `bash 1.0`, except sccache, which has the bare word `present`.
ProbeFacts linux_with_all() {
  ProbeFacts f = {{"kernel", "Linux"}, {"arch", "x86_64"}, {"tool.apt-get", "apt 2.6.1"}};
  for (const char* t : {"bash", "tar", "flock", "setsid", "cc", "curl", "cargo", "cargo-nextest", "sccache"}) {
    // The std::string on one side makes this compare text; two character pointers would compare
    // addresses.
    f[std::string("tool.") + t] = t == std::string("sccache") ? "present" : std::string(t) + " 1.0";
  }
  return f;
}

// An empty set does not filter anything: the tests that pass `{}` still expect the cargo and
// linker checks.
ProjectNeeds needs_of(std::set<Ecosystem> ecosystems) {
  ProjectNeeds needs;
  needs.ecosystems = std::move(ecosystems);
  return needs;
}

// Each tool has a row for one architecture only, so on either one a tool is left without a
// download. The repeated letters make the digests easy to spot in a command, and the last number
// is the count of leading directories to strip.
const std::vector<PinnedArchive> kPinned = {
    {"cargo-nextest", "x86_64", "https://example.invalid/nextest-x86_64.tar.gz", std::string(64, 'a'), "cargo-nextest", 0},
    {"sccache", "aarch64", "https://example.invalid/sccache-aarch64.tar.gz", std::string(64, 'b'),
     "sccache-v0.18.0-aarch64-unknown-linux-musl/sccache", 1},
};

TEST(ProbedToolVersion, EmptyIsMissingAndCaseCounts) {
  const ProbeFacts f = {{"tool.cargo", "present"}, {"tool.flock", ""}};
  EXPECT_EQ(probed_tool_version(f, "cargo"), "present");
  // An empty value means the probe looked and found nothing; it reads the same as a key that is
  // not there at all.
  EXPECT_EQ(probed_tool_version(f, "flock"), std::nullopt);
  EXPECT_EQ(probed_tool_version(f, "Cargo"), std::nullopt);
  EXPECT_EQ(probed_tool_version(f, "tar"), std::nullopt);
}

TEST(PackageInstallLine, FirstManagerWins) {
  // Managers are tried in the order apt-get, dnf, pacman, and each takes its own package name. In
  // the last case the apt-get fact exists but is empty, so no manager counts as found and the line
  // becomes a sentence for a person, which is why `manual` is set.
  struct Case {
    ProbeFacts facts;
    std::string want;
    bool manual;
  } cases[] = {
      {{{"tool.apt-get", "apt"}, {"tool.dnf", "dnf"}}, "apt-get update && apt-get install -y a1", false},
      {{{"tool.dnf", "dnf"}, {"tool.pacman", "p"}}, "dnf install -y d1", false},
      {{{"tool.pacman", "pacman"}}, "pacman -S --noconfirm p1", false},
      {{{"tool.apt-get", ""}}, "install a1 with the system package manager", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(package_install_line(c.facts, "a1", "d1", "p1"), c.want);
    const Fix fix = package_fix(c.facts, "a1", "d1", "p1", "why");
    EXPECT_EQ(fix.command, c.want);
    // Root is needed in the manual case too, since it still concerns system packages.
    EXPECT_TRUE(fix.root);
    EXPECT_EQ(fix.manual, c.manual) << c.want;
  }
}

TEST(CheckHostTools, LinuxAllPresentInOrder) {
  const Checks checks = check_host_tools(linux_with_all(), needs_of({}));
  // curl is present in the facts but has no check here; it gets one only when it is missing, as
  // the next test shows.
  EXPECT_EQ(names(checks), (std::vector<std::string>{"bash", "tar", "flock", "setsid", "cc (linker)", "cargo",
                                                     "cargo-nextest", "sccache"}));
  for (const Check& c : checks) {
    EXPECT_EQ(c.status, CheckStatus::Ok) << c.name;
    EXPECT_FALSE(c.fix) << c.name;
  }
  EXPECT_EQ(find(checks, "sccache")->detail, "present");
  EXPECT_EQ(find(checks, "bash")->detail, "bash 1.0");
}

TEST(CheckHostTools, LinuxMissingTools) {
  ProbeFacts f = linux_with_all();
  // Both forms of a missing tool are mixed on purpose: a blank value here, erased keys below.
  f["tool.flock"] = "";
  f.erase("tool.bash");
  f.erase("tool.tar");
  f.erase("tool.curl");
  f.erase("tool.cc");
  f.erase("kernel");  // no kernel: the Linux checks
  const Checks checks = check_host_tools(f, needs_of({}));
  EXPECT_EQ(names(checks), (std::vector<std::string>{"bash", "tar", "flock", "setsid", "curl", "cc (linker)", "cargo",
                                                     "cargo-nextest", "sccache"}));
  const Check* flock = find(checks, "flock");
  EXPECT_EQ(flock->status, CheckStatus::Fail);
  EXPECT_EQ(flock->detail, "missing; yarvo's remote side needs it");
  // Missing base tools share one command that installs the whole group, so running it once settles
  // them all; the tar check below has the same one. Only the explanation names the single tool.
  EXPECT_EQ(flock->fix->command, "apt-get update && apt-get install -y bash tar util-linux");
  EXPECT_EQ(flock->fix->why, "yarvo runs its remote side with flock; system packages need root");
  EXPECT_EQ(find(checks, "tar")->fix->command, flock->fix->command);
  const Check* curl = find(checks, "curl");
  // A missing curl is a warning, while a missing base tool or linker fails.
  EXPECT_EQ(curl->status, CheckStatus::Warn);
  EXPECT_EQ(curl->fix->command, "apt-get update && apt-get install -y curl ca-certificates");
  const Check* cc = find(checks, "cc (linker)");
  EXPECT_EQ(cc->status, CheckStatus::Fail);
  EXPECT_EQ(cc->detail, "missing; cargo cannot link without a C toolchain");
  EXPECT_EQ(cc->fix->command, "apt-get update && apt-get install -y build-essential");
  EXPECT_TRUE(cc->fix->root);
}

TEST(CheckHostTools, CargoTrioFixes) {
  ProbeFacts f = linux_with_all();
  f.erase("tool.cargo");
  f.erase("tool.cargo-nextest");
  f.erase("tool.sccache");
  // The third argument takes the place of the shipped table, so the expected commands do not
  // change when a real pin does.
  const Checks checks = check_host_tools(f, needs_of({Ecosystem::Rust}), kPinned);
  const Check* cargo = find(checks, "cargo");
  EXPECT_EQ(cargo->status, CheckStatus::Fail);
  EXPECT_EQ(cargo->detail, "missing (no rustup toolchain for this user)");
  EXPECT_EQ(cargo->fix->command, "curl --proto '=https' --tlsv1.2 -sSf https://sh.rustup.rs | sh -s -- -y --profile minimal");
  EXPECT_FALSE(cargo->fix->root);
  // The installer runs unverified: shown, never run by --fix.
  EXPECT_TRUE(cargo->fix->manual);
  const Check* nextest = find(checks, "cargo-nextest");
  EXPECT_EQ(nextest->status, CheckStatus::Warn);
  // The steps are joined by `&&`, so a failed download or a digest mismatch stops before tar
  // touches the cargo bin directory. The status is saved before the temporary directory is removed
  // and is returned afterwards; otherwise the result of `rm` would hide a failure. The two blanks
  // between digest and path are the format that `sha256sum -c` reads.
  EXPECT_EQ(nextest->fix->command,
            "t=$(mktemp -d) && curl -fsSL https://example.invalid/nextest-x86_64.tar.gz -o \"$t/a.tgz\" && echo \"" +
                std::string(64, 'a') +
                "  $t/a.tgz\" | sha256sum -c --quiet && mkdir -p \"${CARGO_HOME:-$HOME/.cargo}/bin\" && tar xzf "
                "\"$t/a.tgz\" -C \"${CARGO_HOME:-$HOME/.cargo}/bin\" --strip-components=0 cargo-nextest; rc=$?; rm -rf "
                "\"$t\"; exit $rc");
  EXPECT_EQ(nextest->fix->why, "installs the pinned, checksum-verified prebuilt binary into the user's cargo bin");
  // No x86_64 row for sccache: no fix.
  EXPECT_EQ(find(checks, "sccache")->status, CheckStatus::Warn);
  EXPECT_FALSE(find(checks, "sccache")->fix);

  // The other architecture turns the picture round: now sccache has a row and cargo-nextest has
  // none. The strip count of 1 drops the directory that wraps the program in that archive.
  f["arch"] = "aarch64";
  const Checks arm = check_host_tools(f, needs_of({}), kPinned);
  EXPECT_THAT(find(arm, "sccache")->fix->command, HasSubstr("--strip-components=1 sccache-v0.18.0-aarch64"));
  EXPECT_EQ(find(arm, "sccache")->fix->why,
            "installs the pinned, checksum-verified release binary into the user's cargo bin");
  EXPECT_FALSE(find(arm, "cargo-nextest")->fix);
  // An architecture that is known but has no row gives no download, unlike an absent fact, which
  // falls back to x86_64 below.
  f["arch"] = "armv7l";
  EXPECT_FALSE(find(check_host_tools(f, needs_of({}), kPinned), "cargo-nextest")->fix);
  f.erase("arch");  // no arch: the x86_64 row
  EXPECT_TRUE(find(check_host_tools(f, needs_of({}), kPinned), "cargo-nextest")->fix);
  // The shipped table: the published archives of both tools, for both
  // architectures, installed for the user.
  for (const char* arch : {"x86_64", "aarch64"}) {
    f["arch"] = arch;
    // Leaving out the third argument selects the shipped table.
    const Checks shipped = check_host_tools(f, needs_of({}));
    for (const char* tool : {"cargo-nextest", "sccache"}) {
      const Check* c = find(shipped, tool);
      ASSERT_TRUE(c->fix) << tool << " " << arch;
      EXPECT_FALSE(c->fix->root) << tool;
      EXPECT_FALSE(c->fix->manual) << tool;
      // The pattern stops before the C library part, because the cargo-nextest archives end in
      // `gnu` and the sccache ones in `musl`.
      EXPECT_THAT(c->fix->command, HasSubstr(std::string("-") + arch + "-unknown-linux-")) << tool;
    }
  }
}

TEST(CheckHostTools, ProjectFilter) {
  const ProbeFacts f = linux_with_all();
  // Tells whether a check of that name was made at all, whatever its status.
  const auto has = [&](std::set<Ecosystem> e, const char* name) {
    return find(check_host_tools(f, needs_of(std::move(e))), name) != nullptr;
  };
  // Python alone drops the linker and the cargo tools, C++ brings back the linker but not
  // cargo-nextest, and with several ecosystems a check is made if one of them calls for it.
  EXPECT_FALSE(has({Ecosystem::Python}, "cc (linker)"));
  EXPECT_FALSE(has({Ecosystem::Python}, "cargo"));
  EXPECT_FALSE(has({Ecosystem::Python}, "sccache"));
  EXPECT_TRUE(has({Ecosystem::Cpp}, "cc (linker)"));
  EXPECT_FALSE(has({Ecosystem::Cpp}, "cargo-nextest"));
  EXPECT_TRUE(has({Ecosystem::Rust, Ecosystem::Python}, "cc (linker)"));
  EXPECT_TRUE(has({Ecosystem::Rust, Ecosystem::Python}, "sccache"));
}

TEST(CheckHostTools, CoveredNamesReachTheNeeds) {
  // Tools asked for by the repository get checks of their own, unless a host check already covers
  // the same tool; otherwise one tool would be reported twice.
  ProjectNeeds needs = needs_of({Ecosystem::Python});
  for (const char* t : {"cc", "curl", "git"}) {
    yarvo::doctor::projneeds::ToolNeed need;
    need.tool = t;
    need.reason = "r";
    needs.tools.push_back(need);
  }
  ProbeFacts f = linux_with_all();
  f["want.git"] = "git version 2.39.5";
  // Python only: "cc (linker)" is gone, so the need for cc is checked; a
  // present curl adds no check of its own, so its need is checked too.
  const Checks checks = check_host_tools(f, needs);
  EXPECT_EQ(names(checks), (std::vector<std::string>{"bash", "tar", "flock", "setsid", "cc", "curl", "git"}));
  // The facts do hold a `tool.cc`, but that does not satisfy the repository's need: needed tools
  // are reported under `want.`, as git is above, and there is no such fact for cc.
  EXPECT_EQ(find(checks, "cc")->detail, "missing; r");
  // With C/C++ the linker check covers cc.
  needs.ecosystems.insert(Ecosystem::Cpp);
  // The lookup is by exact name, so the `cc (linker)` check is not found under `cc`.
  EXPECT_EQ(find(check_host_tools(f, needs), "cc"), nullptr);
}

TEST(CheckHostTools, MacOs) {
  // The probe lists missing GNU tools in one comma-separated fact, while flock and setsid have
  // facts of their own. flock is absent here, so it must be added to the sed and tar of the list.
  ProbeFacts f = {{"kernel", "Darwin"}, {"gnu_missing", "sed,tar"}, {"tool.setsid", "setsid 1"}, {"tool.cc", "clang"},
                  {"tool.brew", "Homebrew 4.2"}, {"tool.cargo", "cargo 1.80"}};
  Checks checks = check_host_tools(f, needs_of({}));
  EXPECT_EQ(names(checks),
            (std::vector<std::string>{"Homebrew GNU tools", "cc (linker)", "cargo", "cargo-nextest", "sccache"}));
  // Points into `checks`, so it must not be used once that variable is assigned again below.
  const Check* gnu = &checks[0];
  EXPECT_EQ(gnu->status, CheckStatus::Fail);
  EXPECT_EQ(gnu->detail, "missing: flock, sed, tar; yarvo's remote side needs the GNU versions");
  // The command names every formula, not just those for the missing tools.
  EXPECT_EQ(gnu->fix->command, "brew install coreutils findutils gnu-sed gnu-tar grep util-linux flock");
  EXPECT_FALSE(gnu->fix->root);
  EXPECT_EQ(find(checks, "cargo-nextest")->fix->command, "brew install cargo-nextest");
  EXPECT_EQ(find(checks, "cargo-nextest")->fix->why, "Homebrew installs per user, no sudo");

  f.erase("tool.brew");
  checks = check_host_tools(f, needs_of({}));
  // Without Homebrew there is no command to offer, so the fix disappears and the advice moves into
  // the detail text.
  EXPECT_FALSE(checks[0].fix);
  EXPECT_EQ(checks[0].detail,
            "missing: flock, sed, tar; yarvo's remote side needs the GNU versions; Homebrew is not installed: see "
            "https://brew.sh (its installer asks for sudo itself), then run `brew install coreutils findutils gnu-sed "
            "gnu-tar grep util-linux flock`");
  EXPECT_FALSE(find(checks, "cargo-nextest")->fix);
  EXPECT_FALSE(find(checks, "sccache")->fix);

  // Two commas only: nothing missing; items are not trimmed.
  f = {{"kernel", "Darwin"}, {"gnu_missing", ",,"}, {"tool.flock", "f"}, {"tool.setsid", "s"}};
  // Splitting `,,` gives three empty items, which must be skipped instead of being reported as
  // tools without a name.
  checks = check_host_tools(f, needs_of({}));
  EXPECT_EQ(checks[0].status, CheckStatus::Ok);
  EXPECT_EQ(checks[0].detail, "GNU coreutils, findutils, sed, tar, grep, flock and setsid found");
  // These facts hold no cc either. The Mac's installer opens a dialog, so the advice stands in the
  // detail text.
  EXPECT_EQ(checks[1].detail, "missing; run `xcode-select --install` on the Mac (it opens a dialog)");
  f["gnu_missing"] = " sed,sed";
  // The first blank after the colon belongs to the message and the second to the item ` sed`; a
  // repeated item is kept as well.
  EXPECT_THAT(check_host_tools(f, needs_of({}))[0].detail, HasSubstr("missing:  sed, sed;"));
}

}  // namespace
