// The install fix of a missing or too old tool (pinned archive, corepack,
// bundler, system package), the pinned command, its journal resource and the
// undo of each user-level install.
#include "doctor/pinned.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.hpp"

namespace {

using namespace yarvo::doctor;
using namespace yarvo::doctor::projneeds;

// The lengths are those of real digests in hex: 64 digits for sha256 and 128 for sha512. Different
// letters make a mix-up of the two show in a command.
const std::string kD64(64, 'a');
const std::string kD128(128, 'b');

// A small table of its own, so that new versions in the built-in one do not touch these tests.
// Each entry gives the tool, its version, the programs to link, one archive for each arch and a
// flag that is set for mold alone, whose cases below turn on the OS fact. java lacks an aarch64
// archive, and uv has none at all.
const std::vector<PinnedTool> kPins{
    {"go", "1.27.1", {"bin/go", "bin/gofmt"},
     {{"x86_64", "https://example.test/go-amd64.tar.gz", "sha256", kD64},
      {"aarch64", "https://example.test/go-arm64.tar.gz", "sha256", kD64}},
     false},
    {"java", "21.0.12", {"bin/java"}, {{"x86_64", "https://example.test/jdk.tar.gz", "sha256", kD64}}, false},
    {"mvn", "3.9.16", {"bin/mvn"},
     {{"x86_64", "https://example.test/mvn.tar.gz", "sha512", kD128},
      {"aarch64", "https://example.test/mvn.tar.gz", "sha512", kD128}},
     false},
    {"mold", "2.42.1", {"bin/mold", "bin/ld.mold"}, {{"x86_64", "https://example.test/mold.tar.gz", "sha256", kD64}}, true},
    {"uv", "0.12.23", {"uv", "uvx"}, {}, false},
};

// The reason given here comes back in the "why" of a system package fix, which is tested further
// down.
ToolNeed need(std::string tool, std::optional<NeedVersion> version = std::nullopt) {
  ToolNeed n;
  n.tool = std::move(tool);
  n.version = std::move(version);
  n.reason = "go.mod";
  return n;
}

ProbeFacts facts(std::initializer_list<std::pair<const std::string, std::string>> list) { return ProbeFacts(list); }

TEST(InstallFix, FirstMatchWins) {
  const ProbeFacts apt = facts({{"arch", "x86_64"}, {"tool.apt-get", "apt 2.6"}});
  struct Case {
    const char* what;
    ToolNeed need;
    ProbeFacts facts;
    // A prefix, enough to tell which way of installing was chosen; the next test compares whole
    // commands.
    std::string command_start;  // empty: no fix
    bool root;
  } cases[] = {
      {"pinned x86_64", need("go"), apt, "t=$(mktemp -d) && curl -fsSL https://example.test/go-amd64", false},
      {"pinned aarch64", need("go"), facts({{"arch", "aarch64"}}), "t=$(mktemp -d) && curl -fsSL https://example.test/go-arm64", false},
      {"no arch fact is x86_64", need("go"), facts({}), "t=$(mktemp -d) && curl -fsSL https://example.test/go-amd64", false},
      {"no asset for armv7l", need("go"), facts({{"arch", "armv7l"}, {"tool.apt-get", "x"}}),
       "apt-get update && apt-get install -y golang-go", true},
      {"series the pin misses", need("java", NeedVersion::series({17})), apt,
       "apt-get update && apt-get install -y default-jdk-headless", true},
      {"at least the pin meets", need("java", NeedVersion::at_least({17})), apt, "t=$(mktemp -d)", false},
      {"missing numbers count as 0", need("go", NeedVersion::at_least({1, 27, 1, 0})), apt, "t=$(mktemp -d)", false},
      {"mold on Ubuntu 20.04", need("mold"), facts({{"os", "Ubuntu 20.04.6 LTS"}}), "t=$(mktemp -d)", false},
      {"mold on Ubuntu 22.04", need("mold"), facts({{"os", "Ubuntu 22.04.3 LTS"}, {"tool.dnf", "4"}}),
       "dnf install -y mold", true},
      {"mold on Debian 12", need("mold"), facts({{"os", "Debian GNU/Linux 12 (bookworm)"}, {"tool.pacman", "6"}}),
       "pacman -S --noconfirm mold", true},
      {"mold on Debian 11", need("mold"), facts({{"os", "Debian GNU/Linux 11 (bullseye)"}}), "t=$(mktemp -d)", false},
      {"uv without assets", need("uv"), apt, "", false},
      {"pnpm", need("pnpm"), apt, "corepack enable --install-directory \"$HOME/.local/bin\" pnpm", false},
      {"bundle", need("bundle"), apt, "gem install --user-install bundler", false},
      {"unknown tool", need("zig"), apt, "", false},
  };
  for (const Case& c : cases) {
    const auto fix = install_fix(c.need, c.facts, kPins);
    if (c.command_start.empty()) {
      EXPECT_FALSE(fix) << c.what;
      continue;
    }
    ASSERT_TRUE(fix) << c.what;
    EXPECT_TRUE(fix->command.starts_with(c.command_start)) << c.what << ": " << fix->command;
    EXPECT_EQ(fix->root, c.root) << c.what;
  }
}

TEST(InstallFix, PinnedCommandsAndWhy) {
  const auto go = install_fix(need("go"), facts({}), kPins);
  ASSERT_TRUE(go);
  // The order protects what is already installed. The digest is checked before the old tree is
  // removed, and && stops at the first failure, so a broken download changes nothing under the
  // home directory. The part after the semicolon runs either way: it keeps the exit status,
  // deletes the temporary directory and then exits with that status.
  EXPECT_EQ(go->command,
            "t=$(mktemp -d) && curl -fsSL https://example.test/go-amd64.tar.gz -o \"$t/a\" && echo \"" + kD64 +
                "  $t/a\" | sha256sum -c --quiet && rm -rf \"$HOME/.local/opt/yarvo-go\" && mkdir -p "
                "\"$HOME/.local/opt/yarvo-go\" \"$HOME/.local/bin\" && tar xf \"$t/a\" -C \"$HOME/.local/opt/yarvo-go\" "
                "--strip-components=1 && ln -sf \"$HOME/.local/opt/yarvo-go\"/bin/go \"$HOME/.local/bin/go\" && ln -sf "
                "\"$HOME/.local/opt/yarvo-go\"/bin/gofmt \"$HOME/.local/bin/gofmt\"; rc=$?; rm -rf \"$t\"; exit $rc");
  EXPECT_EQ(go->why,
            "installs go 1.27.1 (pinned, checksum-verified) under ~/.local/opt and links it into ~/.local/bin; make sure "
            "~/.local/bin is on PATH");
  // The algorithm named in the archive's entry picks the checking program, here sha512sum.
  const auto mvn = install_fix(need("mvn"), facts({{"arch", "aarch64"}}), kPins);
  ASSERT_TRUE(mvn);
  EXPECT_EQ(mvn->command,
            "t=$(mktemp -d) && curl -fsSL https://example.test/mvn.tar.gz -o \"$t/a\" && echo \"" + kD128 +
                "  $t/a\" | sha512sum -c --quiet && rm -rf \"$HOME/.local/opt/yarvo-mvn\" && mkdir -p "
                "\"$HOME/.local/opt/yarvo-mvn\" \"$HOME/.local/bin\" && tar xf \"$t/a\" -C "
                "\"$HOME/.local/opt/yarvo-mvn\" --strip-components=1 && ln -sf \"$HOME/.local/opt/yarvo-mvn\"/bin/mvn "
                "\"$HOME/.local/bin/mvn\"; rc=$?; rm -rf \"$t\"; exit $rc");
  const auto mold = install_fix(need("mold"), facts({{"os", "Ubuntu 20.04"}}), kPins);
  ASSERT_TRUE(mold);
  // Every program of the entry gets its link, and the semicolon shows that this one is the last.
  // Compilers given -fuse-ld=mold look for the name ld.mold, so linking mold alone would not do.
  EXPECT_NE(mold->command.find(" && ln -sf \"$HOME/.local/opt/yarvo-mold\"/bin/ld.mold \"$HOME/.local/bin/ld.mold\";"),
            std::string::npos);
  const auto apt = install_fix(need("go"), facts({{"arch", "armv7l"}, {"tool.apt-get", "x"}}), kPins);
  EXPECT_EQ(apt->why, "go is needed by go.mod; system packages need root");
}

TEST(InstallFix, TheBuildsTableOffersUserLevelInstalls) {
  // uv has no system package: without its pin a helper gets no fix at all.
  const ProbeFacts apt = facts({{"tool.apt-get", "apt 2.6"}});
  for (const char* arch : {"x86_64", "aarch64"}) {
    ProbeFacts host = apt;
    host["arch"] = arch;
    // Without the third argument install_fix uses the built-in table, so this test has to follow
    // when the uv pin moves.
    const auto uv = install_fix(need("uv"), host);
    ASSERT_TRUE(uv) << arch;
    EXPECT_FALSE(uv->root) << arch;
    EXPECT_TRUE(uv->command.starts_with("t=$(mktemp -d) && curl -fsSL https://github.com/astral-sh/uv/releases/download/"
                                        "0.12.23/uv-" +
                                        std::string(arch) + "-unknown-linux-gnu.tar.gz -o"))
        << uv->command;
    // The resource name is the tool, a colon and the linked programs with commas between them.
    EXPECT_EQ(pinned_tool_resource("uv", uv->command)->name, "uv:uv,uvx");
  }
  // These facts have no arch, which reads as x86_64.
  EXPECT_THAT(install_fix(need("mvn"), apt)->command, ::testing::HasSubstr("| sha512sum -c --quiet"));
  EXPECT_FALSE(install_fix(need("uv"), facts({{"arch", "armv7l"}})));
  // mold stays the distribution's where it ships one.
  EXPECT_EQ(install_fix(need("mold"), facts({{"os", "Debian GNU/Linux 12 (bookworm)"}, {"tool.apt-get", "x"}}))->command,
            "apt-get update && apt-get install -y mold");
  EXPECT_FALSE(install_fix(need("mold"), facts({{"os", "Ubuntu 20.04.6 LTS"}}))->root);
}

TEST(PinnedResource, RecognisesOnlyThePinnedInstall) {
  // The command comes from install_fix itself, so the two functions are tested against each other:
  // if the text of the install changes, the recogniser has to follow.
  const std::string pinned = install_fix(need("go"), facts({}), kPins)->command;
  const auto resource = pinned_tool_resource("go", pinned, kPins);
  ASSERT_TRUE(resource);
  EXPECT_EQ(resource->name, "go:go,gofmt");
  // The whole command is kept as the spec.
  EXPECT_EQ(resource->spec, pinned);
  EXPECT_FALSE(pinned_tool_resource("go", "apt-get update && apt-get install -y golang-go", kPins));
  // gofmt is linked by this very command but is not the tool it installs, so the name has to match
  // too.
  EXPECT_FALSE(pinned_tool_resource("gofmt", pinned, kPins));
  EXPECT_FALSE(pinned_tool_resource("go", "curl x | tar xf - -C yarvo-go", kPins));  // no closing quote after the tree
  const std::string mold = install_fix(need("mold"), facts({{"os", "Ubuntu 18.04"}}), kPins)->command;
  EXPECT_EQ(pinned_tool_resource("mold", mold, kPins)->name, "mold:mold,ld.mold");
}

TEST(UndoUserInstall, ByToolName) {
  // A link is removed only if it points into the tool's own tree, and this must happen while the
  // links can still be told by their targets. rmdir takes the two shared directories away only
  // when they are empty, and the final true hides its failure when they are not.
  EXPECT_EQ(undo_user_install("go")->command,
            "for l in \"$HOME\"/.local/bin/*; do case \"$(readlink \"$l\")\" in \"$HOME/.local/opt/yarvo-go\"/*) rm -f "
            "\"$l\" ;; esac; done; rm -rf \"$HOME/.local/opt/yarvo-go\"; rmdir \"$HOME/.local/opt\" "
            "\"$HOME/.local/bin\" 2>/dev/null; true");
  EXPECT_EQ(undo_user_install("yarn")->command,
            "rm -f \"$HOME/.local/bin/yarn\" \"$HOME/.local/bin/yarnpkg\" \"$HOME/.local/bin/yarn.cmd\"");
  EXPECT_EQ(undo_user_install("bundle")->command, "gem uninstall --user-install -x -a bundler");
  EXPECT_FALSE(undo_user_install("uv")->root);
  EXPECT_FALSE(undo_user_install("git"));
  // Tool names are matched with their case. git above gets no undo either, as there is no
  // user-level install of it.
  EXPECT_FALSE(undo_user_install("Go"));
}

TEST(UndoUserInstall, LeavesOtherLinksAlone) {
  yarvo::testing::TempDir home;
  const auto& h = home.path();
  // Two programs with links side by side: go points into the pinned tree, gofmt to a place the
  // install never made. The undo has to tell them apart by target, since gofmt is also a name the
  // go install links.
  yarvo::testing::write_file(h / ".local/opt/yarvo-go/bin/go", "x");
  yarvo::testing::write_file(h / "elsewhere/gofmt", "y");
  std::filesystem::create_directories(h / ".local/bin");
  std::filesystem::create_symlink(h / ".local/opt/yarvo-go/bin/go", h / ".local/bin/go");
  std::filesystem::create_symlink(h / "elsewhere/gofmt", h / ".local/bin/gofmt");
  yarvo::spawn::ChildCommand c("bash", {"-c", undo_user_install("go")->command});
  // The undo expands $HOME and runs rm -rf below it, so this line is what keeps the test inside
  // the temporary directory.
  c.set_env("HOME", h.string());
  EXPECT_EQ(yarvo::testing::run_process(c).status, 0u);
  EXPECT_FALSE(std::filesystem::exists(h / ".local/opt/yarvo-go"));
  // A plain exists follows the link, and with the tree gone it would say no even if the link were
  // still there. symlink_status looks at the link itself.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(h / ".local/bin/go")));
  // The link that stays also keeps ~/.local/bin from being empty, so rmdir fails there, and the
  // command must still exit with 0, as checked above.
  EXPECT_TRUE(std::filesystem::is_symlink(h / ".local/bin/gofmt"));
}

}  // namespace
