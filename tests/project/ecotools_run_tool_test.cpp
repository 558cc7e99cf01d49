// Running a local ecosystem tool: small shell scripts as the tools.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "project/ecotools.hpp"
#include "cli/render_capture.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using yarvo::ecotools::find_program;
using yarvo::ecotools::run_tool;
using yarvo::testing::LogCapture;
using yarvo::testing::ScopedEnv;
using yarvo::testing::TempDir;
using yarvo::testing::write_file;

// Runs run_tool against throwaway shell scripts and checks what comes back. The fixture owns a
// temporary tree, writes scripts into its bin directory and points YARVO_STATE_DIR at a directory
// that does not exist yet, which run_tool creates and uses as the tool's working directory. A
// result means exit code 0; a failing tool, a missing program or a timeout gives none.
class RunToolTest : public ::testing::Test {
 protected:
  std::string tool(const std::string& name, const std::string& body) {
    const fs::path path = tmp_.path() / "bin" / name;
    write_file(path, "#!/bin/sh\n" + body, true);
    return path.string();
  }
  fs::path state() const { return tmp_.path() / "state" / "nested"; }
  TempDir tmp_;
  // Declared after tmp_, because members are set up in declaration order and this value needs the
  // temporary path.
  ScopedEnv env_{{"YARVO_STATE_DIR", (tmp_.path() / "state" / "nested").string()}};
};

TEST_F(RunToolTest, ExitZeroGivesBothTexts) {
  const auto result = run_tool(tool("rustc", "echo 'rustc 1.79.0'\necho note >&2\n"), {"--version"}, {});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->out, "rustc 1.79.0\n");
  EXPECT_EQ(result->err, "note\n");
}

TEST_F(RunToolTest, StderrOnlyAndArguments) {
  // "two words" arrives as one argument, so $# is 2: no shell splits the arguments again.
  const auto result = run_tool(tool("java", "echo \"$# $1 $2\" >&2\n"), {"-version", "two words"}, {});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->out, "");
  EXPECT_EQ(result->err, "2 -version two words\n");
}

TEST_F(RunToolTest, NonZeroExitAndMissingProgramGiveNothingWithoutEvents) {
  LogCapture capture;
  EXPECT_FALSE(run_tool(tool("go", "echo 'go version go1.22.5'\nexit 1\n"), {"version"}, {}));
  EXPECT_FALSE(run_tool((tmp_.path() / "bin" / "absent").string(), {}, {}));
  EXPECT_FALSE(run_tool("yarvo-no-such-tool-anywhere", {}, {}));
  EXPECT_THAT(capture.text(), ::testing::Not(::testing::HasSubstr("warning")));
}

TEST_F(RunToolTest, EnvironmentAndWorkingDirectory) {
  const std::string script = tool("env-tool", "pwd\necho \"$RUSTUP_AUTO_INSTALL|$EXTRA\"\n");
  // The later of two equal names wins, hence 2. RUSTUP_AUTO_INSTALL is 0 unless the caller sets
  // it, as the second run does.
  const auto plain = run_tool(script, {}, {{"EXTRA", "1"}, {"EXTRA", "2"}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->out, fs::canonical(state()).string() + "\n0|2\n");
  const auto overridden = run_tool(script, {}, {{"RUSTUP_AUTO_INSTALL", "1"}});
  ASSERT_TRUE(overridden);
  EXPECT_THAT(overridden->out, ::testing::EndsWith("\n1|\n"));
}

TEST_F(RunToolTest, StateDirectoryThatCannotBeMadeStartsNothing) {
  // A directory cannot be made below a regular file. The marker would exist if the script had run
  // all the same.
  write_file(tmp_.path() / "blocker", "x");
  const fs::path marker = tmp_.path() / "ran";
  ScopedEnv env{{"YARVO_STATE_DIR", (tmp_.path() / "blocker" / "state").string()}};
  EXPECT_FALSE(run_tool(tool("t", "touch '" + marker.string() + "'\n"), {}, {}));
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(RunToolTest, OutputIsCappedAndDecodedLossily) {
  // 1 MiB + 5 bytes on stdout; the tool exits 0 even though its pipe closes.
  const auto big = run_tool(tool("big", "head -c 1048581 /dev/zero | tr '\\0' 'a'\nexit 0\n"), {}, {});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->out.size(), 1048576u);
  // Octal 377 and 300 are bytes that cannot occur in UTF-8. Each becomes one U+FFFD, and the 1
  // after them is kept.
  const auto bad = run_tool(tool("bad", "printf 'v\\377\\3001\\n'\n"), {}, {});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->out, "v\xEF\xBF\xBD\xEF\xBF\xBD" "1\n");
}

TEST_F(RunToolTest, BareNameIsFoundOnAbsolutePathEntriesOnly) {
  tool("yarvo-eco-probe", "echo found\n");
  write_file(tmp_.path() / "rel" / "yarvo-eco-planted", "#!/bin/sh\necho planted\n", true);
  const std::string bin = (tmp_.path() / "bin").string();
  EXPECT_EQ(find_program("yarvo-eco-probe", "relative/dir:" + bin), fs::path(bin) / "yarvo-eco-probe");
  EXPECT_EQ(find_program("yarvo-eco-planted", "rel:" + bin), std::nullopt);
  // A name with a slash skips the search and comes back unchanged, even though this file does not
  // exist.
  EXPECT_EQ(find_program("./rel/x", ""), fs::path("./rel/x"));
  EXPECT_EQ(find_program("", bin), std::nullopt);

  ScopedEnv path{{"PATH", "rel:" + bin + ":/usr/bin:/bin"}};
  const auto found = run_tool("yarvo-eco-probe", {}, {});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->out, "found\n");
  // A relative PATH entry would be looked up from the tool's own working
  // directory; it is never searched.
  fs::create_directories(state());
  write_file(state() / "rel" / "yarvo-eco-planted", "#!/bin/sh\necho planted\n", true);
  EXPECT_FALSE(run_tool("yarvo-eco-planted", {}, {}));
}

TEST_F(RunToolTest, ToolThatNeverEndsIsKilledAfterTenSeconds) {
  const fs::path pid_file = tmp_.path() / "pid";
  LogCapture capture;
  // exec lets sleep take over the shell's process, so the recorded id is that of the process to be
  // killed.
  const auto result = run_tool(tool("hang", "echo $$ > '" + pid_file.string() + "'\nexec sleep 60\n"), {}, {});
  EXPECT_FALSE(result);
  EXPECT_THAT(capture.text(), ::testing::HasSubstr("ecosystem tool timed out; killed"));
  EXPECT_THAT(capture.text(), ::testing::HasSubstr("hang"));
  const std::string pid = yarvo::testing::read_file(pid_file);
  // A killed child keeps its /proc entry until it is waited for, so this also shows that it was
  // reaped.
  EXPECT_FALSE(fs::exists("/proc/" + pid.substr(0, pid.find('\n'))));
}

}  // namespace
