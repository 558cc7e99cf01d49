// The project's needs against one helper's facts, the linker needs from
// cargo's settings, and the summary line.
#include "doctor/needs_check.hpp"

#include "doctor/pinned.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace yarvo::doctor;
using namespace yarvo::doctor::projneeds;
using ::testing::HasSubstr;

// Builds a need with a fixed reason and note, so the tests can tell where each ends up: the reason
// inside the check's detail, the note as its explanation.
ToolNeed need(std::string tool, std::optional<NeedVersion> version = std::nullopt, bool optional = false) {
  ToolNeed n;
  n.tool = std::move(tool);
  n.version = std::move(version);
  n.reason = "pyproject.toml";
  n.note = "more words";
  n.optional = optional;
  return n;
}

TEST(NeedsOnHost, VersionsAgainstRequirements) {
  // The version is the first run of numbers in the tool's line, so the date after "openjdk 21.0.2"
  // plays no part. For a lower bound, missing numbers count as 0 and 3.11.0 meets 3.11. A series
  // must be matched number by number, so "Python 3" is too short for 3.11. Java's old scheme is
  // shifted: 1.8.0 is read as 8, which meets 8 and fails 11.
  struct Case {
    const char* what;
    ToolNeed need;
    std::optional<std::string> line;  // none: no want. fact
    CheckStatus status;
    // Compared in full. A version that fails repeats the tool's own line, then the requirement and
    // its reason.
    std::string detail;
  } cases[] = {
      {"missing", need("python3"), std::nullopt, CheckStatus::Fail, "missing; pyproject.toml"},
      {"empty is missing", need("python3"), "", CheckStatus::Fail, "missing; pyproject.toml"},
      {"optional missing", need("uv", std::nullopt, true), "", CheckStatus::Warn, "missing; pyproject.toml"},
      {"any version", need("git"), "git version 2.39", CheckStatus::Ok, "git version 2.39"},
      {"no digits, no requirement", need("make"), "GNU Make", CheckStatus::Ok, "GNU Make"},
      {"no digits against a requirement", need("make", NeedVersion::at_least({4})), "GNU Make", CheckStatus::Warn,
       "GNU Make: cannot read its version to compare with >=4"},
      {"at least: lower", need("python3", NeedVersion::at_least({3, 11})), "Python 3.9.7", CheckStatus::Fail,
       "Python 3.9.7: needs >=3.11 (pyproject.toml)"},
      {"at least: equal", need("python3", NeedVersion::at_least({3, 11})), "Python 3.11", CheckStatus::Ok,
       "Python 3.11"},
      {"at least: padded", need("python3", NeedVersion::at_least({3, 11})), "Python 3.11.0", CheckStatus::Ok,
       "Python 3.11.0"},
      {"at least: higher", need("python3", NeedVersion::at_least({3, 11})), "Python 3.12", CheckStatus::Ok,
       "Python 3.12"},
      {"prefix matches", need("java", NeedVersion::series({21})), "openjdk 21.0.2 2024-01-16", CheckStatus::Ok,
       "openjdk 21.0.2 2024-01-16"},
      {"prefix differs", need("java", NeedVersion::series({21})), "openjdk 17.0.1", CheckStatus::Fail,
       "openjdk 17.0.1: needs 21 (pyproject.toml)"},
      {"prefix needs as many numbers", need("python3", NeedVersion::series({3, 11})), "Python 3", CheckStatus::Fail,
       "Python 3: needs 3.11 (pyproject.toml)"},
      {"java 1.8 counts as 8", need("java", NeedVersion::at_least({8})), "java version \"1.8.0_392\"", CheckStatus::Ok,
       "java version \"1.8.0_392\""},
      {"java 1.8 is below 11", need("java", NeedVersion::at_least({11})), "java version \"1.8.0_392\"",
       CheckStatus::Fail, "java version \"1.8.0_392\": needs >=11 (pyproject.toml)"},
  };
  for (const auto& c : cases) {
    ProjectNeeds needs;
    needs.tools = {c.need};
    ProbeFacts facts = {{"kernel", "Linux"}, {"arch", "x86_64"}};
    // The fact is added only when the row has a line, which keeps a tool that was not reported
    // apart from one reported as empty. Both must read as missing.
    if (c.line) facts["want." + c.need.tool] = *c.line;
    const Checks checks = check_needs_on_host(needs, facts, {});
    // One need gives one check; cargo_linking is empty, so no linker need joins it.
    ASSERT_EQ(checks.size(), 1u) << c.what;
    EXPECT_EQ(checks[0].name, c.need.tool) << c.what;
    EXPECT_EQ(checks[0].status, c.status) << c.what;
    EXPECT_EQ(checks[0].detail, c.detail) << c.what;
    EXPECT_EQ(checks[0].explain, "more words") << c.what;
    // A missing or too old tool carries its install fix; an ok tool or an
    // unreadable version none.
    const bool fixable = c.status != CheckStatus::Ok && c.detail.find("cannot read") == std::string::npos;
    // The expected fix comes from install_fix with the same facts, so this test says when a fix is
    // attached and leaves its text to the tests of install_fix.
    EXPECT_EQ(checks[0].fix, fixable ? install_fix(c.need, facts) : std::nullopt) << c.what;
  }
}

TEST(NeedsOnHost, CoveredNamesAreSkipped) {
  ProjectNeeds needs;
  needs.tools = {need("git"), need("cc"), need("python3")};
  // No facts are given for git and cc, so each would come out as missing if it were looked at. One
  // check in the result shows that covered names are dropped, not passed as ok.
  const Checks checks = check_needs_on_host(needs, {{"want.python3", "Python 3.12"}}, {"git", "cc"});
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].name, "python3");
}

TEST(NeedsOnHost, CargoLinkerNeedsOnLinuxOnly) {
  ProjectNeeds needs;
  needs.tools = {need("clang")};
  // Each entry holds a target, its linker, its -fuse-ld backend and the place the setting came
  // from. The helper's kernel and arch pick the x86_64 entry, so the gcc of the aarch64 one must
  // not turn up.
  needs.cargo_linking = {{"aarch64-unknown-linux-gnu", "gcc", std::nullopt, "elsewhere"},
                         {"x86_64-unknown-linux-gnu", "clang", "mold", ".cargo/config.toml"}};
  const ProbeFacts facts = {{"kernel", "Linux"}, {"arch", "x86_64"}, {"want.clang", "clang 16"}};
  const Checks checks = check_needs_on_host(needs, facts, {});
  ASSERT_EQ(checks.size(), 2u);
  // clang stays the project's own need; mold joins from cargo's settings.
  EXPECT_EQ(checks[0].detail, "clang 16");
  // The project's note, not cargo's text, shows that the need from the project won over the same
  // tool named by cargo, and that clang is not listed twice.
  EXPECT_EQ(checks[0].explain, "more words");
  EXPECT_EQ(checks[1].name, "mold");
  EXPECT_EQ(checks[1].status, CheckStatus::Fail);
  EXPECT_EQ(checks[1].detail, "missing; cargo's -fuse-ld backend for x86_64-unknown-linux-gnu");
  // The variable's name is the target in capitals with its dashes as underscores:
  // x86_64-unknown-linux-gnu gives CARGO_TARGET_X86_64_UNKNOWN_LINUX_GNU_LINKER. The file named in
  // brackets is the last member of the linking entry.
  EXPECT_EQ(checks[1].explain,
            "cargo's configuration (.cargo/config.toml) names this for x86_64-unknown-linux-gnu. To run once without "
            "installing it: yarvo run --env CARGO_TARGET_X86_64_UNKNOWN_LINUX_GNU_LINKER=cc --env "
            "\"RUSTFLAGS=-C link-arg=-fuse-ld=lld\" -- ... A non-empty RUSTFLAGS replaces the config's rustflags and "
            "Rust's bundled lld needs nothing installed; cargo-nextest's inner `cargo test` ignores --config and an "
            "empty CARGO_TARGET_*_RUSTFLAGS does not override config rustflags. yarvo never applies this itself.");
  // One helper has the wrong kernel, the other an arch with no entry. In both cases clang alone
  // remains, as the project's own need.
  for (const ProbeFacts& other : {ProbeFacts{{"kernel", "Darwin"}, {"arch", "x86_64"}},
                                  ProbeFacts{{"kernel", "Linux"}, {"arch", "armv7l"}}}) {
    EXPECT_EQ(check_needs_on_host(needs, other, {}).size(), 1u);
  }
}

TEST(CargoLinkerNeeds, LinkerThenBackend) {
  // Neither a linker nor a backend is set, so cargo needs nothing beyond its defaults.
  const auto none = cargo_linker_needs(std::nullopt, std::nullopt, "x86_64-unknown-linux-gnu", "e");
  EXPECT_TRUE(none.empty());
  const auto one = cargo_linker_needs("mold", std::nullopt, "x86_64-unknown-linux-gnu", "e");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].tool, "mold");
  EXPECT_EQ(one[0].reason, "cargo's linker for x86_64-unknown-linux-gnu");
  // The last argument is passed through as the note, which a check later shows as its explanation.
  EXPECT_EQ(one[0].note, "e");
  // What cargo's settings name is required, in whatever version: a missing linker is a failure,
  // not a warning.
  EXPECT_FALSE(one[0].optional);
  EXPECT_FALSE(one[0].version);
  // The linker comes first and the backend second, and each reason says which of the two settings
  // asked for the tool.
  const auto two = cargo_linker_needs("clang", "mold", "aarch64-unknown-linux-gnu", "e");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].tool, "clang");
  EXPECT_EQ(two[1].tool, "mold");
  EXPECT_EQ(two[1].reason, "cargo's -fuse-ld backend for aarch64-unknown-linux-gnu");
}

TEST(NeedsSummary, DisplayNames) {
  ProjectNeeds needs;
  EXPECT_EQ(needs_summary(needs), "no project files recognised; checking yarvo's own needs");
  // Both lists are given in the reverse of the order expected, so the summary must use an order of
  // its own and not the one in which the ecosystems were found.
  needs.ecosystems = {Ecosystem::Node, Ecosystem::Rust};
  EXPECT_EQ(needs_summary(needs), "project needs: Rust, Node");
  needs.ecosystems = {Ecosystem::DotNet, Ecosystem::Cpp};
  EXPECT_EQ(needs_summary(needs), "project needs: C/C++, .NET");
}

TEST(NeedsQuestions, DistroPackagesAndToolchainNames) {
  // The question is asked by tool name alone, without facts about a helper. A no does not mean
  // that the tool cannot be installed, just that a system package is not the way.
  EXPECT_TRUE(has_distro_package("protoc"));
  EXPECT_TRUE(has_distro_package("cc"));
  EXPECT_FALSE(has_distro_package("cmake"));
  EXPECT_FALSE(has_distro_package("uv"));
  ProjectNeeds needs;
  needs.tools = {need("cmake"), need("ninja"), need("go")};
  // The names are picked by this exact reason text. ninja keeps the helper function's
  // "pyproject.toml" and is left out, and the others stay in their given order.
  needs.tools[0].reason = "yarvo.toml [toolchain]";
  needs.tools[2].reason = "yarvo.toml [toolchain]";
  EXPECT_EQ(toolchain_tool_names(needs), (std::vector<std::string>{"cmake", "go"}));
}

}  // namespace
