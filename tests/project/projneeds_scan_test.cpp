// The whole scan: project files, then yarvo.toml's [toolchain] with its
// checks, and the entry that finds the git work tree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "project/projneeds.hpp"
#include "project/project.hpp"
#include "cli/render_capture.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace yarvo::doctor::projneeds;
using yarvo::project::RawToolchain;
using yarvo::testing::LogCapture;
using yarvo::testing::ScopedEnv;
using yarvo::testing::TempDir;
using yarvo::testing::write_file;

// Runs the project scan from end to end and checks how the [toolchain] settings change what the
// project files alone would give. One group of tests hands a RawToolchain straight to scan_project
// on a temporary tree, which allows bad values without writing TOML. The other group calls
// project_needs, which takes no path and works from the current directory, so its fixture has to
// move the process into a real git work tree and back again. Both fixtures shield the scan from
// the host's cargo settings. The log is checked too: its summary line is expected after a
// successful scan and must be missing after a failed one.
ToolNeed tn(std::string tool, std::string reason, std::optional<NeedVersion> version = std::nullopt,
            bool optional = false, bool approximate = false) {
  return ToolNeed{std::move(tool), std::move(version), std::move(reason), std::nullopt, optional, approximate};
}

const std::string kCmakeReason = "CMakeLists.txt cmake_minimum_required (approximate: read from CMakeLists.txt text)";

class ToolchainTest : public ::testing::Test {
 protected:
  void file(const std::string& name, const std::string& text = "") { write_file(root() / name, text); }
  const fs::path& root() const { return tmp_.path(); }
  // The message of the scan's error, or "" when it succeeded.
  std::string failure(const RawToolchain& toolchain) {
    auto result = scan_project(root(), toolchain);
    return result ? "" : result.error().fmt_display();
  }
  // Faults in the settings are reported against the project's yarvo.toml even though these tests
  // pass the values directly and write no such file.
  std::string config_error(const std::string& message) const {
    return "config " + (root() / "yarvo.toml").string() + ": " + message;
  }
  // Must stay declared before env_: members are initialised in declaration order, and env_ builds
  // its CARGO_HOME value from this path.
  TempDir tmp_;
  // Points cargo at a directory that is not created and unsets RUSTFLAGS, so linker settings on
  // the machine running the tests cannot add entries to the result.
  ScopedEnv env_{{"CARGO_HOME", (tmp_.path() / "no-cargo-home").string()}, {"RUSTFLAGS", std::nullopt}};
};

TEST_F(ToolchainTest, VersionKeyReplacesAndMovesToTheEnd) {
  file("CMakeLists.txt", "cmake_minimum_required(VERSION 3.16)\nproject(app C)\n");
  RawToolchain toolchain;
  // The scan finds cmake at 3.16 by itself. A version key removes that entry and appends a new one
  // with its own reason, so cmake ends up behind ccache at 3.24 and no longer approximate.
  toolchain.versions = {{"cmake", ">=3.24"}, {"java", "21"}};
  // Three different outcomes: cmake is already listed and stays as the version key left it, protoc
  // is new and is appended last, and ccache keeps its place and reason but turns from optional to
  // required.
  toolchain.tools = {"cmake", "protoc", "ccache"};
  LogCapture capture;
  auto result = scan_project(root(), toolchain);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result.value().tools,
            (std::vector<ToolNeed>{tn("cc", "CMakeLists.txt"), tn("make", "CMake generator"),
                                   tn("ccache", "optional compiler launcher"),
                                   tn("cmake", "yarvo.toml [toolchain]", NeedVersion::at_least({3, 24})),
                                   tn("java", "yarvo.toml [toolchain]", NeedVersion::series({21})),
                                   tn("protoc", "yarvo.toml [toolchain] tools")}));
  // Matches the six entries above: cc, make, ccache, cmake, java and protoc, with cmake counted
  // once.
  EXPECT_THAT(capture.text(), ::testing::HasSubstr("project needs ecosystems={Cpp} tools=6"));
}

TEST_F(ToolchainTest, TargetsAndPackages) {
  file("Cargo.toml", "[package]\nname = \"a\"\n");
  file("rust-toolchain.toml", "[toolchain]\ntargets = [\"wasm32-wasip1\"]\n");
  RawToolchain toolchain;
  // One target repeats the toolchain file's and one appears twice. The result keeps the file's
  // target first and adds the other a single time, giving two entries.
  toolchain.rust_targets = {"aarch64-unknown-linux-gnu", "wasm32-wasip1", "aarch64-unknown-linux-gnu"};
  // The braces fill the lists in the order apt, dnf, pacman. Each name is valid only by its own
  // manager's rules: `@x` would be refused under dnf.
  toolchain.packages = {{"libssl-dev", "g++", "libstdc++6"}, {"gcc-c++", "perl_Foo"}, {"@x", "_x"}};
  auto result = scan_project(root(), toolchain);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result.value().rust_targets, (std::vector<std::string>{"wasm32-wasip1", "aarch64-unknown-linux-gnu"}));
  EXPECT_EQ(result.value().apt_packages, toolchain.packages.apt);
  EXPECT_EQ(result.value().dnf_packages, toolchain.packages.dnf);
  EXPECT_EQ(result.value().pacman_packages, toolchain.packages.pacman);
}

// Each case sets up a faulty toolchain and expects the exact message, which must quote the
// offending value and not just name the key.
TEST_F(ToolchainTest, Failures) {
  const auto package_message = [](const std::string& manager, const std::string& name) {
    return "[toolchain] packages." + manager + ": `" + name + "` is not a " + manager +
           " package name (letters, digits and a few of `+ - . _`; no options, paths or spaces)";
  };
  struct Case {
    RawToolchain toolchain;
    std::string message;
  };
  RawToolchain node, key, spaced, long_name, target, apt, dnf, pacman, order;
  node.versions = {{"node", "^20"}};
  key.versions = {{"bad key", "1"}};
  spaced.tools = {"protoc 3"};
  // 41 characters, all of them allowed letters, so only the length can be the reason for the
  // refusal.
  long_name.tools = {std::string(41, 'p')};
  // A valid target comes first, so the message has to pick out the second one, which differs by
  // its capital X.
  target.rust_targets = {"x86_64-unknown-linux-gnu", "X86_64-unknown-linux-gnu"};
  apt.packages.apt = {"libssl-dev", "foo+"};
  dnf.packages.dnf = {"@x"};
  pacman.packages.pacman = {"x-"};
  // Holds two faults, a bad target and an option-like package name. Only the target is reported,
  // which fixes the order: rust_targets is checked before packages, and the first fault ends the
  // scan.
  order.rust_targets = {"Bad"};
  order.packages.apt = {"-y"};
  const std::vector<Case> cases = {
      {node, "[toolchain] node = \"^20\": use \">=3.24\" or \"14\""},
      {key, "[toolchain] `bad key` is not a tool name"},
      {spaced, "[toolchain] tools: `protoc 3` is not a tool name"},
      {long_name, "[toolchain] tools: `" + std::string(41, 'p') + "` is not a tool name"},
      {target, "[toolchain] rust_targets: `X86_64-unknown-linux-gnu` is not a Rust target triple"},
      {apt, package_message("apt", "foo+")},
      {dnf, package_message("dnf", "@x")},
      {pacman, package_message("pacman", "x-")},
      {order, "[toolchain] rust_targets: `Bad` is not a Rust target triple"},
  };
  for (const Case& c : cases) {
    LogCapture capture;
    EXPECT_EQ(failure(c.toolchain), config_error(c.message));
    // The summary line belongs to a finished scan; a refused setting must return before it is
    // logged.
    EXPECT_THAT(capture.text(), ::testing::Not(::testing::HasSubstr("project needs"))) << c.message;
  }
}

TEST(PackageNames, PerManagerRules) {
  // Sits on the length limit, with n101 one past it: 1 + 99 = 100 characters pass for the three
  // managers, 101 fail for each of them.
  const std::string n100 = "a" + std::string(99, 'b');
  const std::string n101 = n100 + "c";
  struct Case {
    std::string name;
    bool apt, dnf, pacman;
  };
  // The columns differ in a few spots only. A single letter, capitals and underscores are refused
  // by apt alone, and a leading `@` or `_` is accepted by pacman alone. An ending matters as well:
  // `g++` passes but `foo+` and `x-` do not.
  const std::vector<Case> cases = {
      {"libssl-dev", true, true, true}, {"g++", true, true, true},       {"libstdc++6", true, true, true},
      {"x", false, true, true},         {"-y", false, false, false},     {"foo+", false, false, false},
      {"Pkg", false, true, true},       {"../x", false, false, false},   {"gcc-c++", true, true, true},
      {"perl_Foo", false, true, true},  {"@x", false, false, true},      {"_x", false, false, true},
      {"x-", false, false, false},      {"+", false, false, false},      {"a b", false, false, false},
      {n100, true, true, true},         {n101, false, false, false},     {"", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(valid_apt_name(c.name), c.apt) << c.name;
    EXPECT_EQ(valid_dnf_name(c.name), c.dnf) << c.name;
    EXPECT_EQ(valid_pacman_name(c.name), c.pacman) << c.name;
  }
}

// ----- the entry, in a real git work tree -----------------------------------

std::string git(const fs::path& dir, const std::string& args) {
  return yarvo::testing::run_process(
             [&] {
               yarvo::spawn::ChildCommand c("sh", {"-c", "GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git " + args});
               c.cwd = dir;
               return c;
             }())
      .out;
}

class ProjectNeedsEntry : public ::testing::Test {
 protected:
  // The current directory belongs to the whole process, so it is saved here and put back in
  // TearDown. That happens before tmp_ is destroyed, so the process has left the temporary tree by
  // then and later tests start where they expect to.
  void SetUp() override { saved_ = fs::current_path(); }
  void TearDown() override { fs::current_path(saved_); }
  TempDir tmp_;
  fs::path saved_;
  ScopedEnv env_{{"CARGO_HOME", (tmp_.path() / "no-cargo-home").string()}, {"RUSTFLAGS", std::nullopt}};
};

TEST_F(ProjectNeedsEntry, FromASubdirectoryOfAWorkTree) {
  const fs::path top = tmp_.path() / "shop";
  fs::create_directories(top / "src" / "deep");
  git(top, "init -q");
  write_file(top / "Gemfile", "source 'https://rubygems.org'\n");
  write_file(top / ".ruby-version", "ruby-3.2.2\n");
  write_file(top / "requirements-dev.txt", "");
  write_file(top / "yarvo.toml", "[toolchain]\njava = \"21\"\n");
  // Starts two levels below the top: the project files and the repository name `shop` must come
  // from the work tree's top directory, not from here.
  fs::current_path(top / "src" / "deep");
  LogCapture capture;
  auto result = yarvo::doctor::project_needs();
  ASSERT_TRUE(result) << result.error();
  const ProjectNeeds& needs = result.value();
  EXPECT_EQ(needs.repo_name, "shop");
  // The java entry comes from [toolchain], which adds a tool but no ecosystem, so Java is missing
  // from this set. Python is present because of an empty requirements-dev.txt.
  EXPECT_EQ(needs.ecosystems, (std::set<Ecosystem>{Ecosystem::Python, Ecosystem::Ruby}));
  EXPECT_EQ(needs.tools, (std::vector<ToolNeed>{tn("python3", "pyproject.toml / requirements"),
                                               tn("ruby", "Gemfile / .ruby-version", NeedVersion::at_least({3, 2, 2})),
                                               tn("bundle", "Gemfile"),
                                               tn("java", "yarvo.toml [toolchain]", NeedVersion::series({21}))}));
  EXPECT_THAT(capture.text(), ::testing::HasSubstr("info project needs ecosystems={Python, Ruby} tools=4"));
}

TEST_F(ProjectNeedsEntry, ToolchainFaultNamesTheProjectFile) {
  const fs::path top = tmp_.path() / "proj";
  fs::create_directories(top);
  git(top, "init -q");
  write_file(top / "yarvo.toml", "[toolchain]\ntools = [\"protoc 3\"]\n");
  fs::current_path(top);
  auto result = yarvo::doctor::project_needs();
  ASSERT_FALSE(result);
  // Checks the error's type as well as its text, since other kinds of error could be displayed in
  // a similar way.
  const auto* config = result.error().get_if<yarvo::Error::Config>();
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(result.error().fmt_display(),
            "config " + (fs::canonical(top) / "yarvo.toml").string() +
                ": [toolchain] tools: `protoc 3` is not a tool name");
}

TEST_F(ProjectNeedsEntry, OutsideAWorkTreeNothingIsRead) {
  write_file(tmp_.path() / "Gemfile", "");
  // Text that does not parse as TOML. Had the entry read it, the call would fail, so the success
  // below shows that the file was left alone.
  write_file(tmp_.path() / "yarvo.toml", "not [ valid");
  fs::current_path(tmp_.path());
  LogCapture capture;
  auto result = yarvo::doctor::project_needs();
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result.value().tools.empty());
  EXPECT_TRUE(result.value().ecosystems.empty());
  EXPECT_THAT(capture.text(), ::testing::HasSubstr("debug not in a git project; no project needs"));
  EXPECT_THAT(capture.text(), ::testing::Not(::testing::HasSubstr("project needs ecosystems")));
}

}  // namespace
