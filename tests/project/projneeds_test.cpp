// The project-needs records, version texts and the project file readers, on
// small fixture trees.
#include "project/projneeds.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "cli/render_capture.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace yarvo::doctor::projneeds;
using yarvo::ecotools::Version;
using yarvo::testing::LogCapture;
using yarvo::testing::ScopedEnv;
using yarvo::testing::TempDir;
using yarvo::testing::write_file;

// Covers the layers of the needs scan from the bottom up: turning version texts into numbers,
// merging records, reading files from a project root, and finally scan_files on whole fixture
// trees. The scan tests write the files, run the scan and compare the full tool list, so the order
// of the entries, their reasons and their flags are part of what is fixed here. Unreadable or
// unparsable files are expected to count as absent rather than to stop the scan. Tests that loop
// over trees use a new directory for each case, or overwrite the same file, so that nothing
// carries over.
std::optional<NeedVersion> at_least(Version v) { return NeedVersion::at_least(std::move(v)); }
std::optional<NeedVersion> series(Version v) { return NeedVersion::series(std::move(v)); }

// Takes the reason before the version, the reverse of ToolNeed's own field order, so that most
// expectations can leave the version out. The field after the reason stays empty, so an entry
// where the scan filled it would not compare equal.
ToolNeed tn(std::string tool, std::string reason, std::optional<NeedVersion> version = std::nullopt,
            bool optional = false, bool approximate = false) {
  return ToolNeed{std::move(tool), std::move(version), std::move(reason), std::nullopt, optional, approximate};
}

// ----- version texts --------------------------------------------------------

TEST(VersionTexts, NodeVersion) {
  // The first version found becomes a minimum, even when it is written bare. `>=18 <21` and `18 ||
  // 20` both give at least 18, dropping the upper bound and the second alternative, and `20.x` is
  // cut at the wildcard. A text that starts with an upper bound, or holds a name such as
  // `lts/iron`, gives nothing.
  const std::vector<std::pair<std::string, std::optional<NeedVersion>>> cases = {
      {"^18.17.0", at_least({18, 17, 0})}, {">=18 <21", at_least({18})}, {"18 || 20", at_least({18})},
      {"20.x", at_least({20})},           {"20.x.x", at_least({20})},   {"1.2.*", at_least({1, 2})},
      {"v20.11.1", at_least({20, 11, 1})}, {" ~ =v 16 ", at_least({16})}, {"lts/iron", std::nullopt},
      {"<20", std::nullopt},               {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(node_version(text), expected) << text;
}

TEST(VersionTexts, RequirementVersion) {
  // Stricter than node_version: only `>=` with one version or a bare version is understood.
  // `>=3.10` is a minimum, but a bare `14` is a series. Other operators, lists and wildcards give
  // nothing instead of a partial reading, so `>=3.8,<4` is not taken as 3.8.
  const std::vector<std::pair<std::string, std::optional<NeedVersion>>> cases = {
      {">=3.10", at_least({3, 10})}, {">= 3.24", at_least({3, 24})}, {" 3.12 ", series({3, 12})},
      {"14", series({14})},          {"~=3.10", std::nullopt},       {">=3.8,<4", std::nullopt},
      {"3.10.*", std::nullopt},      {"==3.10", std::nullopt},       {">=", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(requirement_version(text), expected) << text;
}

TEST(VersionTexts, DottedNumbers) {
  EXPECT_EQ(dotted_numbers("3.2.2"), (Version{3, 2, 2}));
  // A leading plus sign is tolerated, while a leading space, an empty piece or a trailing dot
  // makes the whole text invalid.
  EXPECT_EQ(dotted_numbers("+3.2"), (Version{3, 2}));
  // This is 2 to the power 64, one more than a 64-bit unsigned number can hold; the overflow gives
  // nothing rather than wrapping round to 0.
  EXPECT_EQ(dotted_numbers("18446744073709551616"), std::nullopt);
  EXPECT_EQ(dotted_numbers("1..2"), std::nullopt);
  EXPECT_EQ(dotted_numbers("3."), std::nullopt);
  EXPECT_EQ(dotted_numbers(" 3"), std::nullopt);
  EXPECT_EQ(dotted_numbers(""), std::nullopt);
}

TEST(VersionTexts, ParseVersionOfToolLines) {
  // Searches inside a line instead of requiring the whole text to be a version. The number may
  // touch letters, as in `go1.22.5`, and a sentence dot after it is left off. A number too large
  // to store is skipped and the search goes on, which is how the last numeric case arrives at 7.
  // Later numbers, such as dates, are ignored.
  const std::vector<std::pair<std::string, std::optional<Version>>> cases = {
      {"go version go1.22.5 windows/amd64", Version{1, 22, 5}},
      {"rustc 1.79.0 (129f3b996 2024-06-10)", Version{1, 79, 0}},
      {"javac 21", Version{21}},
      {"openjdk 21 2023-10-17", Version{21}},
      {"ninja 1.11.1.", Version{1, 11, 1}},
      {"v 99999999999999999999 then 7", Version{7}},
      {"no digits here", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_version(text), expected) << text;
}

TEST(VersionTexts, Display) {
  // The sign in front is what tells a minimum from a series once printed.
  EXPECT_EQ(at_least({1, 74})->display(), ">=1.74");
  EXPECT_EQ(series({21})->display(), "21");
}

// ----- records --------------------------------------------------------------

TEST(AddNeed, MergeKeepsFirstReasonAndFillsMissingVersion) {
  ProjectNeeds needs;
  add_need(needs, tn("cmake", "first", std::nullopt, false, false));
  add_need(needs, tn("ccache", "opt", std::nullopt, true));
  // Fills the missing version with 3.16 and sets the approximate flag, but keeps the reason
  // `first`. Its optional flag is ignored, because an entry that was once required stays required.
  add_need(needs, tn("cmake", "second", at_least({3, 16}), true, true));
  // The version is already set, so 3.28 does not replace 3.16 although it is higher: the first
  // known version wins. The approximate flag stays set too, though this need is exact.
  add_need(needs, tn("cmake", "third", at_least({3, 28}), false, false));
  add_need(needs, tn("ccache", "still opt", std::nullopt, true));
  ASSERT_EQ(needs.tools.size(), 2u);
  EXPECT_EQ(needs.tools[0], tn("cmake", "first", at_least({3, 16}), false, true));
  EXPECT_EQ(needs.tools[1], tn("ccache", "opt", std::nullopt, true));
  // One required need is enough to clear the optional flag; the two optional ones before it left
  // it set.
  add_need(needs, tn("ccache", "required now"));
  EXPECT_FALSE(needs.tools[1].optional);
  drop_tool(needs, "cmake");
  ASSERT_EQ(needs.tools.size(), 1u);
  EXPECT_EQ(needs.tools[0].tool, "ccache");
}

TEST(ToolNames, ToolsThenLinkersAndBackendsOnce) {
  ProjectNeeds needs;
  needs.tools = {tn("cc", "a"), tn("rustc", "b")};
  // The first entry's linker `cc` is already among the tools, and `mold` occurs in both entries,
  // so the result has three names, not six. The second entry has no linker, which must be passed
  // over.
  needs.cargo_linking = {{"x86_64-unknown-linux-gnu", "cc", "mold", "s"}, {"z", std::nullopt, "mold", "t"}};
  EXPECT_EQ(tool_names(needs), (std::vector<std::string>{"cc", "rustc", "mold"}));
}

TEST(Ecosystems, PrintedInEnumerationOrder) {
  // Ruby is given first, yet Python is printed first: the set sorts by enumerator value, so the
  // order of detection does not show in the text.
  EXPECT_EQ(ecosystems_text({Ecosystem::Ruby, Ecosystem::Python}), "{Python, Ruby}");
  EXPECT_EQ(ecosystems_text({}), "{}");
}

// ----- reading project files ------------------------------------------------

TEST(ProjectFiles, ReadingAndExistence) {
  TempDir tmp;
  const fs::path& root = tmp.path();
  // Exactly at the limit is still read; the file below is one byte larger and is refused with a
  // log message.
  write_file(root / "package.json", std::string(kProjectFileLimit, ' '));
  write_file(root / "big.json", std::string(kProjectFileLimit + 1, ' '));
  // A lone byte 0xe9 is Latin-1 and not valid UTF-8, so the file counts as unreadable.
  write_file(root / "latin1", "caf\xe9");
  fs::create_directories(root / "pyproject.toml");
  fs::create_directories(root / "Makefile");
  {
    // Has its own scope so that the silence of a normal read is checked before the capture that
    // collects the warnings begins.
    LogCapture capture;
    EXPECT_TRUE(read_project_file(root, "package.json"));
    EXPECT_EQ(capture.text(), "");
  }
  LogCapture capture;
  EXPECT_EQ(read_project_file(root, "big.json"), std::nullopt);
  EXPECT_THAT(capture.text(), ::testing::HasSubstr("project file too large; not read"));
  EXPECT_EQ(read_project_file(root, "latin1"), std::nullopt);
  EXPECT_EQ(read_project_file(root, "pyproject.toml"), std::nullopt);
  // Existence is a looser test than reading: a directory satisfies it, whereas the directory named
  // pyproject.toml above cannot be read. The name must match by case, even where the file system
  // itself would not care.
  EXPECT_TRUE(project_file_exists(root, "Makefile"));
  EXPECT_FALSE(project_file_exists(root, "makefile"));
}

TEST(ProjectFiles, RequirementFilesAndSuffixes) {
  TempDir tmp;
  // The name has to start with lower-case `requirements` and end in `.txt`, where only the ending
  // ignores case. That keeps requirements-dev.TXT and drops Requirements.txt, the bare name and
  // the `.bak` copy.
  for (const char* name : {"requirements.txt", "requirements-dev.TXT", "requirements", "Requirements.txt",
                           "requirements.txt.bak", "app.csproj"}) {
    write_file(tmp.path() / name, "");
  }
  // A directory with a matching name is listed as well, since only names are looked at; reading it
  // is a later step.
  fs::create_directories(tmp.path() / "requirements-dir.txt");
  auto files = requirement_files(tmp.path());
  // The order in which a directory is listed is unspecified, so the names are sorted before
  // comparing.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"requirements-dev.TXT", "requirements-dir.txt", "requirements.txt"}));
  // A missing root gives an empty list here, and false below, rather than an exception.
  EXPECT_TRUE(requirement_files(tmp.path() / "missing").empty());
  EXPECT_TRUE(root_has_suffix(tmp.path(), ".csproj"));
  EXPECT_FALSE(root_has_suffix(tmp.path(), ".sln"));
  EXPECT_FALSE(root_has_suffix(tmp.path() / "missing", ".csproj"));
}

TEST(CollectStrings, AtAnyDepthInOrder) {
  const toml::table t = toml::parse("v = [\"a\", 1, [\"b\"], { x = \"c\", y = { z = \"d\" } }]");
  // Starts with an entry in place to show that the strings are appended and not assigned. The
  // number 1 is skipped, while arrays and inline tables are followed down to `d`.
  std::vector<std::string> out{"pre"};
  collect_strings(*t.get("v"), out);
  EXPECT_EQ(out, (std::vector<std::string>{"pre", "a", "b", "c", "d"}));
}

TEST(CmakeUsesLanguage, Cases) {
  struct Case {
    std::string text;
    bool c, cxx;
  };
  // The two flags are the expected answers for C and CXX. Without any language in the call both
  // are true, as CMake enables both by default, and the same fallback applies when no closed
  // `project(` call is found. An explicit LANGUAGES with nothing after it means neither.
  const std::vector<Case> cases = {
      {"project(app CXX)", false, true},
      {"project(app)", true, true},
      {"project(app LANGUAGES c)", true, false},
      {"PROJECT(app C)", true, false},
      {"project (app C)", true, true},  // not "project(": default languages
      {"project(app c)", true, true},   // lower case counts only after LANGUAGES
      {"project(app VERSION 1.0 Languages CXX C)", true, true},
      {"project(app LANGUAGES)", false, false},
      {"project(app C", true, true},
      {"no project here", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cmake_uses_language(c.text, "C"), c.c) << c.text;
    EXPECT_EQ(cmake_uses_language(c.text, "CXX"), c.cxx) << c.text;
  }
}

// ----- steps 1 to 8 ---------------------------------------------------------

class ScanTest : public ::testing::Test {
 protected:
  void file(const std::string& name, const std::string& text = "") { write_file(root() / name, text); }
  const fs::path& root() const { return tmp_.path(); }
  // Starts from an empty record on each call, so a test can change files and scan again without
  // the earlier needs being merged in.
  ProjectNeeds scan() {
    ProjectNeeds needs;
    scan_files(root(), needs);
    return needs;
  }
  // Has to come before env_, whose initialiser uses this path.
  TempDir tmp_;
  // No cargo configuration from the real home directory or the environment.
  ScopedEnv env_{{"CARGO_HOME", (tmp_.path() / "no-cargo-home").string()},
                 {"RUSTFLAGS", std::nullopt},
                 {"CARGO_ENCODED_RUSTFLAGS", std::nullopt},
                 {"CARGO_TARGET_X86_64_UNKNOWN_LINUX_GNU_LINKER", std::nullopt},
                 {"CARGO_TARGET_AARCH64_UNKNOWN_LINUX_GNU_LINKER", std::nullopt},
                 {"CARGO_TARGET_X86_64_UNKNOWN_LINUX_GNU_RUSTFLAGS", std::nullopt},
                 {"CARGO_TARGET_AARCH64_UNKNOWN_LINUX_GNU_RUSTFLAGS", std::nullopt}};
};

TEST_F(ScanTest, NoProjectFiles) {
  const ProjectNeeds needs = scan();
  EXPECT_TRUE(needs.tools.empty());
  EXPECT_TRUE(needs.ecosystems.empty());
}

TEST_F(ScanTest, RustWithToolchainFile) {
  // The minimum for rustc comes from rust-version here, 1.70. The channel 1.80.0 in the toolchain
  // file is kept separately and does not raise it.
  file("Cargo.toml", "[package]\nname = \"a\"\nrust-version = \"1.70\"\n");
  file("rust-toolchain.toml",
       "[toolchain]\nchannel = \"1.80.0\"\ntargets = [\"x86_64-unknown-linux-gnu\", \"X86\", 5, \"wasm32-wasip1\"]\n");
  file(".cargo/config.toml", "[target.x86_64-unknown-linux-gnu]\nlinker = \"clang\"\n");
  LogCapture capture;
  const ProjectNeeds needs = scan();
  EXPECT_EQ(needs.ecosystems, std::set<Ecosystem>{Ecosystem::Rust});
  ASSERT_EQ(needs.tools.size(), 1u);
  EXPECT_EQ(needs.tools[0], tn("rustc", std::string(yarvo::ecotools::kRustSource), at_least({1, 70})));
  EXPECT_EQ(needs.rust_channel, "1.80.0");
  EXPECT_EQ(needs.rust_targets, (std::vector<std::string>{"x86_64-unknown-linux-gnu", "wasm32-wasip1"}));
  ASSERT_EQ(needs.cargo_linking.size(), 1u);
  EXPECT_EQ(needs.cargo_linking[0].linker, "clang");
  EXPECT_THAT(capture.text(), ::testing::HasSubstr("rust-toolchain.toml: not a target triple; ignored"));
  EXPECT_THAT(capture.text(), ::testing::HasSubstr("X86"));
}

TEST_F(ScanTest, RustChannelAndNoVersion) {
  file("Cargo.toml", "[package]\nname = \"a\"\n");
  // Three channels that are refused for different reasons: 65 characters is too long, the second
  // contains a space and the third starts with a dash like an option.
  for (const std::string& channel : {std::string(65, 'a'), std::string("1.80 beta"), std::string("-x")}) {
    file("rust-toolchain.toml", "[toolchain]\nchannel = \"" + channel + "\"\n");
    const ProjectNeeds needs = scan();
    EXPECT_EQ(needs.rust_channel, std::nullopt) << channel;
    // Without a rust-version there is no rustc entry, yet the project still counts as Rust because
    // Cargo.toml exists.
    EXPECT_TRUE(needs.tools.empty());
    EXPECT_EQ(needs.ecosystems, std::set<Ecosystem>{Ecosystem::Rust});
  }
}

TEST_F(ScanTest, ToolchainFileWithoutCargoTomlIsIgnored) {
  // The bad target would be logged if the file were looked at, so the empty log shows that it was
  // not.
  file("rust-toolchain.toml", "[toolchain]\nchannel = \"stable\"\ntargets = [\"BAD\"]\n");
  LogCapture capture;
  const ProjectNeeds needs = scan();
  EXPECT_TRUE(needs.ecosystems.empty());
  EXPECT_EQ(needs.rust_channel, std::nullopt);
  EXPECT_EQ(capture.text(), "");
}

TEST_F(ScanTest, PythonRequirementsOnly) {
  // The file is empty; its name alone makes this a Python project, with no version known.
  file("requirements-dev.txt");
  const ProjectNeeds needs = scan();
  EXPECT_EQ(needs.ecosystems, std::set<Ecosystem>{Ecosystem::Python});
  EXPECT_EQ(needs.tools, std::vector<ToolNeed>{tn("python3", "pyproject.toml / requirements")});
}

TEST_F(ScanTest, PythonPyprojectWithUvAndPytest) {
  file("pyproject.toml",
       "[project]\nrequires-python = \">=3.10\"\ndependencies = [\"pytest-cov\"]\n"
       "[project.optional-dependencies]\ntest = [\" PyTest >= 7\"]\n[tool.uv]\n");
  const ProjectNeeds needs = scan();
  EXPECT_EQ(needs.tools, (std::vector<ToolNeed>{tn("python3", "pyproject.toml / requirements", at_least({3, 10})),
                                               tn("uv", "uv.lock / [tool.uv]"),
                                               tn("pytest", "declared test dependency")}));
}

TEST_F(ScanTest, PytestDeclarations) {
  struct Case {
    std::map<std::string, std::string> files;
    bool pytest;
  };
  // pyproject.toml entries are compared by exact package name, but lines of a requirements file
  // only by how they begin, so `PYTEST-cov==4.1` counts there while `pytest-cov` in pyproject.toml
  // does not. A comment line is ignored. A pytest.ini or a pytest table is enough without any
  // dependency, even beside a pyproject.toml that does not parse.
  const std::vector<Case> cases = {
      {{{"pyproject.toml", "[project]\ndependencies = [\"pytest-cov\"]\n"}}, false},
      {{{"pyproject.toml", "[project]\ndependencies = [\"pytest-cov\"]\n"}, {"requirements.txt", "  PYTEST-cov==4.1\n"}},
       true},
      {{{"pyproject.toml", "[tool.pytest.ini_options]\n"}}, true},
      {{{"pyproject.toml", "[dependency-groups]\ndev = [\"pytest>=8\"]\n"}}, true},
      {{{"pyproject.toml", "[project]\n"}, {"pytest.ini", ""}}, true},
      {{{"pyproject.toml", "not toml ["}, {"uv.lock", ""}, {"pytest.ini", ""}}, true},
      {{{"requirements.txt", "numpy\r\n# pytest\r\n"}}, false},
  };
  for (const Case& c : cases) {
    // Uses its own directory instead of the fixture's, because a pytest.ini left from one case
    // would make the following ones pass.
    TempDir tmp;
    for (const auto& [name, text] : c.files) write_file(tmp.path() / name, text);
    ProjectNeeds needs;
    scan_files(tmp.path(), needs);
    const bool has = std::any_of(needs.tools.begin(), needs.tools.end(), [](const ToolNeed& n) { return n.tool == "pytest"; });
    EXPECT_EQ(has, c.pytest) << c.files.begin()->second;
    EXPECT_EQ(needs.ecosystems, std::set<Ecosystem>{Ecosystem::Python});
  }
}

TEST_F(ScanTest, BrokenPyprojectAloneIsNoPythonProject) {
  // The bracket is not closed, so the file does not parse and counts as absent. With a uv.lock and
  // a pytest.ini beside a broken file, as in the table above, the project is still Python.
  file("pyproject.toml", "[project\n");
  EXPECT_TRUE(scan().ecosystems.empty());
}

TEST_F(ScanTest, NodeVersionsAndManagers) {
  struct Case {
    std::map<std::string, std::string> files;
    std::optional<NeedVersion> node;
    std::string manager;
  };
  const std::vector<Case> cases = {
      {{{".nvmrc", "v20\n"}}, at_least({20}), "npm"},
      {{{"package.json", R"({"engines":{"node":">=18"}})"}, {".nvmrc", "20"}}, at_least({18}), "npm"},
      {{{"package.json", R"({"engines":{"node":"lts/*"}})"}, {".nvmrc", "20.1"}}, at_least({20, 1}), "npm"},
      {{{"package.json", R"({"packageManager":"pnpm@9.1.0"})"}}, std::nullopt, "pnpm"},
      {{{"package.json", R"({"packageManager":"bun@1.1"})"}, {"yarn.lock", ""}}, std::nullopt, "yarn"},
      {{{"package.json", "not json"}, {"pnpm-lock.yaml", ""}, {"yarn.lock", ""}}, std::nullopt, "pnpm"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    for (const auto& [name, text] : c.files) write_file(tmp.path() / name, text);
    ProjectNeeds needs;
    scan_files(tmp.path(), needs);
    EXPECT_EQ(needs.ecosystems, std::set<Ecosystem>{Ecosystem::Node});
    EXPECT_EQ(needs.tools, (std::vector<ToolNeed>{tn("node", "package.json engines / .nvmrc", c.node),
                                                 tn(c.manager, "package.json packageManager / lockfile")}))
        << c.files.begin()->second;
  }
}

TEST_F(ScanTest, OversizedPackageJsonIsSkipped) {
  // One byte over the limit. The file is treated as absent, so its presence alone does not make a
  // Node project.
  file("package.json", std::string(kProjectFileLimit + 1, ' '));
  LogCapture capture;
  EXPECT_TRUE(scan().ecosystems.empty());
  EXPECT_THAT(capture.text(), ::testing::HasSubstr("project file too large; not read"));
}

TEST_F(ScanTest, JavaGradleWithoutWrapper) {
  // The 17 is picked out of the build script's text, which is why the java entry is marked
  // approximate. No gradlew exists, so gradle itself is needed as a second tool.
  file("build.gradle.kts", "kotlin { jvmToolchain(17) }\n");
  const ProjectNeeds needs = scan();
  EXPECT_EQ(needs.ecosystems, std::set<Ecosystem>{Ecosystem::Java});
  EXPECT_EQ(needs.tools,
            (std::vector<ToolNeed>{
                tn("java",
                   "build.gradle.kts text (approximate: yarvo does not run gradle, which would run the project's build "
                   "scripts)",
                   at_least({17}), false, true),
                tn("gradle", "build.gradle (no gradlew)")}));
}

TEST_F(ScanTest, JavaMavenWithWrapper) {
  file("pom.xml", "<project/>");
  // With the wrapper present only java is required, since mvnw takes care of Maven.
  file("mvnw");
  EXPECT_EQ(scan().tools, std::vector<ToolNeed>{tn("java", "pom.xml / build.gradle")});
  // Removing the wrapper brings mvn back. The Gradle files added next bring no gradle entry
  // because gradlew is there, so each build system is judged by its own wrapper.
  fs::remove(root() / "mvnw");
  file("settings.gradle");
  file("gradlew");
  EXPECT_EQ(scan().tools, (std::vector<ToolNeed>{tn("java", "pom.xml / build.gradle"), tn("mvn", "pom.xml (no mvnw)")}));
}

const std::string kCmakeReason = "CMakeLists.txt cmake_minimum_required (approximate: read from CMakeLists.txt text)";

TEST_F(ScanTest, CmakeCProjectWithoutPresets) {
  // Lower-case `c` after LANGUAGES selects C alone, so cc is listed and c++ is not. Without
  // presets the generator is assumed to be make, and without a minimum version cmake is listed
  // with none.
  file("CMakeLists.txt", "project(app LANGUAGES c)\n");
  const ProjectNeeds needs = scan();
  EXPECT_EQ(needs.ecosystems, std::set<Ecosystem>{Ecosystem::Cpp});
  EXPECT_EQ(needs.tools, (std::vector<ToolNeed>{tn("cmake", kCmakeReason, std::nullopt, false, true),
                                               tn("cc", "CMakeLists.txt"), tn("make", "CMake generator"),
                                               tn("ccache", "optional compiler launcher", std::nullopt, true)}));
}

TEST_F(ScanTest, CmakeVersionPresetsAndFetches) {
  file("CMakeLists.txt",
       "CMAKE_MINIMUM_REQUIRED(VERSION 3.16...3.28)\nproject(app CXX)\nFetchContent_Declare(x GIT_REPOSITORY u)\n");
  // The first preset names no generator and is passed over; the second one's `Ninja Multi-Config`
  // is enough to ask for ninja in place of make.
  file("CMakePresets.json", R"({"configurePresets":[{"name":"a"},{"generator":"Ninja Multi-Config"}]})");
  const ProjectNeeds needs = scan();
  EXPECT_EQ(needs.tools,
            (std::vector<ToolNeed>{
                tn("cmake", kCmakeReason, at_least({3, 16}), false, true), tn("c++", "CMakeLists.txt"),
                tn("ninja", "CMake generator"),
                tn("git",
                   "FetchContent / CPM fetch from git (and need network at configure time) (approximate: read from "
                   "CMakeLists.txt text)",
                   std::nullopt, false, true),
                tn("ccache", "optional compiler launcher", std::nullopt, true)}));
}

TEST_F(ScanTest, CmakeMinimumVersionTexts) {
  // The keyword may be in lower case and any blank may separate it from the number, a tab
  // included. A call closed before VERSION does not borrow the number from later parentheses, and
  // a variable such as `${V}` is not expanded, so both leave the version empty.
  const std::vector<std::pair<std::string, std::optional<NeedVersion>>> cases = {
      {"cmake_minimum_required(VERSION 3.20)", at_least({3, 20})},
      {"cmake_minimum_required( version\t3.5 FATAL_ERROR)", at_least({3, 5})},
      {"cmake_minimum_required(VERSION)", std::nullopt},
      {"cmake_minimum_required)(VERSION 3.1)", std::nullopt},
      {"cmake_minimum_required(VERSION ${V})", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    file("CMakeLists.txt", text);
    const ProjectNeeds needs = scan();
    // Stops before indexing an empty list. cmake is the first entry added, so index 0 is the one
    // whose version is checked, even for texts without a project call.
    ASSERT_FALSE(needs.tools.empty());
    EXPECT_EQ(needs.tools[0].version, expected) << text;
  }
}

TEST_F(ScanTest, MakefileOnly) {
  // A directory with the lower-case name is enough, as only existence is checked; the reason still
  // reads `Makefile`.
  fs::create_directories(root() / "makefile");
  EXPECT_EQ(scan().tools, (std::vector<ToolNeed>{tn("make", "Makefile"), tn("cc", "Makefile")}));
}

TEST_F(ScanTest, GoRubyAndDotNet) {
  // The `go 1.22rc1` line is no plain dotted number and is skipped, so the version comes from the
  // second line, 1.21.
  file("go.mod", "module x\ngo 1.22rc1\ngo 1.21\n");
  file("Gemfile");
  file(".ruby-version", "ruby-3.2.2\n");
  // Only the first number is kept: 8.0.100 becomes a minimum of 8, unlike Ruby, where 3.2.2 is
  // kept in full.
  file("global.json", R"({"sdk":{"version":"8.0.100"}})");
  const ProjectNeeds needs = scan();
  EXPECT_EQ(needs.ecosystems, (std::set<Ecosystem>{Ecosystem::Go, Ecosystem::Ruby, Ecosystem::DotNet}));
  EXPECT_EQ(needs.tools, (std::vector<ToolNeed>{tn("go", std::string(yarvo::ecotools::kGoSource), at_least({1, 21})),
                                               tn("ruby", "Gemfile / .ruby-version", at_least({3, 2, 2})),
                                               tn("bundle", "Gemfile"),
                                               tn("dotnet", ".csproj / .sln / global.json", at_least({8}))}));
}

TEST_F(ScanTest, GoWithoutVersionRubyVersionAloneAndDotNetFallbacks) {
  file("go.mod", "module x\n");
  // Without a Gemfile this file does not make a Ruby project, so neither ruby nor bundle is
  // expected.
  file(".ruby-version", "3.3.0");
  // The suffix `-rc.1` means the text is not a plain version; dotnet is still listed, but without
  // a minimum.
  file("global.json", R"({"sdk":{"version":"8.0.100-rc.1"}})");
  EXPECT_EQ(scan().tools, (std::vector<ToolNeed>{tn("go", "go.mod"), tn("dotnet", ".csproj / .sln / global.json")}));
  // Broken JSON counts as no global.json, so the dotnet entry disappears completely instead of
  // just losing its version.
  file("global.json", "{broken");
  EXPECT_EQ(scan().tools, std::vector<ToolNeed>{tn("go", "go.mod")});
  // The solution file is sufficient by itself: global.json is still broken at this point, and
  // dotnet returns as the last entry without a version.
  file("app.sln");
  EXPECT_EQ(scan().tools.back(), tn("dotnet", ".csproj / .sln / global.json"));
}

}  // namespace
