// The `config path` and `host list` commands, their output captured.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "config/config_command.hpp"
#include "helper/hosts.hpp"
#include "cli/render_capture.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace yarvo::config;

// ---------------------------------------------------------------------------
// The `config path` and `host list` commands

using yarvo::testing::CapturedConsole;

const fs::path kPath = "/c/config.toml";

// An EXPECT macro, unlike ASSERT, may stand in a function that returns a value, so a refused text
// marks the test failed and the caller goes on with a default Config.
Config accepted(const std::string& text) {
  auto result = parse(text, kPath);
  EXPECT_TRUE(result) << (result ? "" : result.error().fmt_display());
  return result ? std::move(result).value() : Config{};
}

// The defaults port 2200 reaches Linux-Box, but win shows 22: a windows host without its own port
// does not take the defaults port, while own keeps its 2022. An unset user, or a lookup that finds
// nothing, shows as `-`.
TEST(HostListRows, PortLayersUserAndLastAddress) {
  const Config c = accepted(R"(
[defaults]
port = 2200
[[host]]
name = "Linux-Box"
user = "me"
[[host]]
name = "win"
os = "windows"
[[host]]
name = "own"
os = "windows"
port = 2022
)");
  const auto rows = yarvo::hosts::list_rows(c, [](std::string_view name) -> std::optional<std::string> {
    if (name == "win") return "10.0.0.7";
    return std::nullopt;
  });
  const std::vector<yarvo::render::Row> want = {{"host", "port", "user", "last address"},
                                                {"Linux-Box", "2200", "me", "-"},
                                                {"win", "22", "-", "10.0.0.7"},
                                                {"own", "2022", "-", "-"}};
  EXPECT_EQ(rows, want);
  // Row 0 is the header, so [1][1] is the first host's port, here the built-in 2222.
  EXPECT_EQ(yarvo::hosts::list_rows(accepted("[[host]]\nname = \"a\"\n"), [](std::string_view) { return std::nullopt; })[1][1],
            "2222");
}

// The two directories named by paths() do not exist when a test starts, so a test can tell whether
// a command created one. `dir` is initialised from `tmp`, so `tmp` has to stay declared first.
class Commands : public ::testing::Test {
 protected:
  yarvo::testing::TempDir tmp{"yarvo-commands"};
  const fs::path dir = tmp.path();
  yarvo::Paths paths() const { return {dir / "c", dir / "s", std::nullopt}; }
};

TEST_F(Commands, ConfigPathPrintsThePathsAndCreatesNothing) {
  CapturedConsole console;
  EXPECT_EQ(yarvo::config_command::path_command(paths(), true, yarvo::render::ColorMode::Never), 0);
  const std::string c = (dir / "c").string();
  const std::string s = (dir / "s").string();
  EXPECT_EQ(console.out.contents(), "what: config, path: " + c + "/config.toml\nwhat: known_hosts, path: " + c +
                                        "/known_hosts\nwhat: state, path: " + s + "/hosts.json\n");
  EXPECT_FALSE(fs::exists(dir / "c"));
  EXPECT_FALSE(fs::exists(dir / "s"));
}

// Having no hosts is not a failure: the exit code stays 0, and the note goes to standard error,
// which leaves standard output empty.
TEST_F(Commands, HostListWithoutHostsPrintsTheNote) {
  CapturedConsole console;
  const auto code = yarvo::hosts::list_command(paths(), true, yarvo::render::ColorMode::Never);
  ASSERT_TRUE(code);
  EXPECT_EQ(code.value(), 0);
  EXPECT_EQ(console.err.contents(), "yarvo: note: no hosts configured in " + (dir / "c" / "config.toml").string() +
                                        "; add one with `yarvo host add NAME`\n");
  EXPECT_EQ(console.out.contents(), "");
  EXPECT_FALSE(fs::exists(dir / "c"));
}

// Rows follow the order of the file, so `b` stands before `A`; sorting them would break this. No
// port is set anywhere, hence 2222 in both rows.
TEST_F(Commands, HostListPrintsOneRowPerHost) {
  yarvo::testing::write_file(dir / "c" / "config.toml", "[[host]]\nname = \"b\"\nuser = \"u\"\n[[host]]\nname = \"A\"\n");
  CapturedConsole console;
  const auto code = yarvo::hosts::list_command(paths(), false, yarvo::render::ColorMode::Never);
  ASSERT_TRUE(code);
  EXPECT_EQ(console.out.contents(),
            "host  port  user  last address\n"
            "b     2222  u     -\n"
            "A     2222  -     -\n");
}

// A config that fails its checks comes back as the error in the Result, not as a nonzero exit
// code.
TEST_F(Commands, HostListReturnsTheLoadError) {
  yarvo::testing::write_file(dir / "c" / "config.toml", "[defaults]\ngpu_jobs = 0\n");
  CapturedConsole console;
  const auto code = yarvo::hosts::list_command(paths(), true, yarvo::render::ColorMode::Never);
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().fmt_display(),
            "config " + (dir / "c" / "config.toml").string() + ": gpu_jobs 0 must be 1-64");
}

}  // namespace
