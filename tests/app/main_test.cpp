// The built binary, run with a clean environment and its own directories.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.hpp"
#include "support/process.hpp"
#include "support/terminal.hpp"
#include "test_paths.hpp"

namespace yarvo {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using Vars = std::vector<std::pair<std::string, std::string>>;

// Each test gets its own fixture object and so its own `dir_`: runs within one test share
// configuration and state, runs in different tests do not.
class Binary : public ::testing::Test {
 protected:
  // The base variables are set first and `vars` last, because the colour tests count on the later
  // value winning: passing {"NO_COLOR", ""} has to displace the "1" set here. Output is captured
  // rather than shown on a terminal, so tests that need a terminal go through run_on_terminal with
  // an environment of their own.
  testing::ProcessResult yarvo(std::vector<std::string> args, const Vars& vars = {}) {
    spawn::ChildCommand command(YARVO_BINARY, std::move(args));
    command.env_clear = true;
    command.set_env("HOME", dir_.path().string());
    command.set_env("YARVO_CONFIG_DIR", (dir_.path() / "config").string());
    command.set_env("YARVO_STATE_DIR", (dir_.path() / "state").string());
    command.set_env("NO_COLOR", "1");
    for (const auto& [name, value] : vars) command.set_env(name, value);
    return testing::run_process(std::move(command));
  }

  // The error line of a duration gc refuses before doing anything.
  static std::string refusal_line() {
    // The reason is taken from the parser itself, so the tests using this line pin only the frame
    // around it: program name, option and the value in backticks.
    return "yarvo: error: --older-than `3x`: " + duration::parse("3x").reason + "\n";
  }

  testing::TempDir dir_{"yarvo-main"};
};

TEST_F(Binary, HelpVersionAndNoArguments) {
  // A bare call is misuse: usage goes to stderr with status 2 and stdout stays empty. Help that
  // was asked for goes to stdout with status 0.
  auto none = yarvo({});
  EXPECT_EQ(none.status, 2u);
  EXPECT_EQ(none.out, "");
  EXPECT_THAT(none.err, HasSubstr("Usage: yarvo"));

  auto help = yarvo({"--help"});
  EXPECT_EQ(help.status, 0u);
  EXPECT_EQ(help.err, "");
  EXPECT_THAT(help.out,
              HasSubstr("Run a command on the least-loaded machine of a pool, natively, from the current git work tree."));

  auto version = yarvo({"--version"});
  EXPECT_EQ(version.status, 0u);
  EXPECT_EQ(version.out, "yarvo 0.1.0\n");

  // A verb that needs a subcommand behaves like the bare call, but shows the usage of that verb.
  auto host = yarvo({"host"});
  EXPECT_EQ(host.status, 2u);
  EXPECT_EQ(host.out, "");
  EXPECT_THAT(host.err, HasSubstr("Usage: yarvo host"));
}

TEST_F(Binary, UsageErrorsExitTwo) {
  // A number without a unit is refused while the arguments are read, hence status 2. The text
  // expected here is the one duration::refusal builds.
  auto wait = yarvo({"run", "--wait", "5", "--", "true"});
  EXPECT_EQ(wait.status, 2u);
  EXPECT_THAT(wait.err, HasSubstr("`5` is not a duration like 90s or 5m: time unit needed, for example 5sec or 5ms"));
  auto unknown = yarvo({"status", "--frobnicate"});
  EXPECT_EQ(unknown.status, 2u);
  EXPECT_THAT(unknown.err, HasSubstr("--frobnicate"));
  // Colour choices are matched by case, so `Never` is refused although `never` is accepted.
  auto color = yarvo({"--color", "Never", "status"});
  EXPECT_EQ(color.status, 2u);
  EXPECT_THAT(color.err, HasSubstr("auto, always, never"));
  // A bad value from the environment ends with the same status as a bad flag.
  auto env_output = yarvo({"run", "--", "true"}, {{"YARVO_OUTPUT", "Raw"}});
  EXPECT_EQ(env_output.status, 2u);
}

TEST_F(Binary, ToolFailureFailsWith125) {
  // The same kind of mistake that gives 2 for `run --wait` gives 125 here, since gc reports a bad
  // --older-than as its own failure. Stderr is compared whole, so one extra line would fail the
  // test.
  auto gc = yarvo({"gc", "--older-than", "3x", "--color", "never"});
  EXPECT_EQ(gc.status, 125u);
  EXPECT_EQ(gc.out, "");
  EXPECT_EQ(gc.err, refusal_line());
}

TEST_F(Binary, ErrorLineColour) {
  const std::string line = refusal_line();
  // The first 13 characters, `yarvo: error:`, are cut off and put back between bold plus red and a
  // reset. The message after them stays uncoloured.
  const std::string red = "\x1b[1m\x1b[31myarvo: error:\x1b[0m" + line.substr(std::string("yarvo: error:").size());
  // The flag has to beat the NO_COLOR=1 that yarvo() sets.
  EXPECT_EQ(yarvo({"--color", "always", "gc", "--older-than", "3x"}).err, red);
  // On a pipe, `auto` colours only when forced.
  EXPECT_EQ(yarvo({"gc", "--older-than", "3x"}, {{"NO_COLOR", ""}, {"CLICOLOR_FORCE", "1"}}).err, red);
  // An empty NO_COLOR counts as not set, yet a pipe stays plain because nothing forces colour.
  EXPECT_EQ(yarvo({"gc", "--older-than", "3x"}, {{"NO_COLOR", ""}}).err, line);
  // On a terminal it colours unless NO_COLOR says otherwise.
  const std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", dir_.path().string()},
      {"YARVO_CONFIG_DIR", (dir_.path() / "config").string()},
      {"YARVO_STATE_DIR", (dir_.path() / "state").string()},
      {"TERM", "xterm"}};
  // This environment is built by hand because yarvo() would add NO_COLOR. The result is the exit
  // status and the text the terminal received.
  auto [code, shown] = testing::run_on_terminal(YARVO_BINARY, {"gc", "--older-than", "3x"}, env, "");
  EXPECT_EQ(code, 125u);
  EXPECT_EQ(shown, red);
  auto with_no_color = env;
  with_no_color.emplace_back("NO_COLOR", "1");
  EXPECT_EQ(testing::run_on_terminal(YARVO_BINARY, {"gc", "--older-than", "3x"}, with_no_color, "").second, line);
}

TEST_F(Binary, DebugLogLine) {
  // The leading group ties the timestamp to the start of a line, and the closing newline makes
  // `verb="host"` the last thing on it. The fraction must have exactly six digits.
  const std::regex line(R"((^|\n)\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z DEBUG dispatch verb="host"\n)");
  auto vv = yarvo({"-vv", "host", "list"});
  EXPECT_EQ(vv.status, 0u);
  EXPECT_TRUE(std::regex_search(vv.err, line)) << vv.err;
  // One -v is not enough for debug lines; two are.
  EXPECT_THAT(yarvo({"-v", "host", "list"}).err, Not(HasSubstr("dispatch")));
  EXPECT_TRUE(std::regex_search(yarvo({"host", "list"}, {{"YARVO_LOG", "yarvo=debug"}}).err, line));
  // `yarvo=loud` is not taken as a filter, so the flags decide: with -v there is no dispatch line,
  // with -vv in the next check there is, even when the flag follows the verb.
  EXPECT_THAT(yarvo({"-v", "host", "list"}, {{"YARVO_LOG", "yarvo=loud"}}).err, Not(HasSubstr("dispatch")));
  EXPECT_TRUE(std::regex_search(yarvo({"host", "-vv", "list"}, {{"YARVO_LOG", "yarvo=loud"}}).err, line));
  // Log lines take the status lines' colour choice: none on a pipe unless
  // asked for, none with --color never even on a terminal.
  EXPECT_TRUE(std::regex_search(yarvo({"-vv", "host", "list"}, {{"NO_COLOR", ""}}).err, line));
  // Colour has to be asked for here because yarvo() sets NO_COLOR. The blue covers only the level
  // word.
  EXPECT_THAT(yarvo({"--color", "always", "-vv", "host", "list"}).err, HasSubstr("\x1b[34mDEBUG\x1b[0m dispatch"));
  const std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", dir_.path().string()},
      {"YARVO_CONFIG_DIR", (dir_.path() / "config").string()},
      {"YARVO_STATE_DIR", (dir_.path() / "state").string()},
      {"TERM", "xterm"}};
  EXPECT_THAT(testing::run_on_terminal(YARVO_BINARY, {"-vv", "host", "list"}, env, "").second,
              HasSubstr("\x1b[34mDEBUG\x1b[0m dispatch"));
  EXPECT_THAT(testing::run_on_terminal(YARVO_BINARY, {"--color", "never", "-vv", "host", "list"}, env, "").second,
              AllOf(HasSubstr(" DEBUG dispatch"), Not(HasSubstr("\x1b"))));
}

TEST_F(Binary, NestingRefused) {
  // A depth equal to the limit is already refused: 4 of 4 fails.
  auto deep = yarvo({"run", "--", "true"}, {{"YARVO_DEPTH", "4"}});
  EXPECT_EQ(deep.status, 125u);
  const std::string last =
      "yarvo: error: yarvo is nested 4 deep (limit 4): origin; a command that calls yarvo recursively is refused "
      "here\n";
  // Without this stop, a shorter stderr would make the subtraction below wrap around and substr
  // throw. Only the tail is compared, so other lines may come before the error.
  ASSERT_GE(deep.err.size(), last.size());
  EXPECT_EQ(deep.err.substr(deep.err.size() - last.size()), last) << deep.err;
}

TEST_F(Binary, DeletedWorkingDirectoryFailsBeforeTheGuard) {
  auto gone = dir_.path() / "gone";
  std::filesystem::create_directory(gone);
  // `sh` fills $0, so the folder is $1 and the binary $2. The shell removes the folder it stands
  // in and then execs, which keeps that working directory and makes the exit status the binary's
  // own.
  spawn::ChildCommand command("/bin/sh", {"-c", "cd \"$1\" && rmdir \"$1\" && exec \"$2\" run -- true", "sh",
                                          gone.string(), YARVO_BINARY});
  command.env_clear = true;
  command.set_env("YARVO_CONFIG_DIR", (dir_.path() / "config").string());
  command.set_env("YARVO_STATE_DIR", (dir_.path() / "state").string());
  command.set_env("NO_COLOR", "1");
  // Depth 9 is past the limit of 4, so both errors are possible at once. The one reported shows
  // that the working directory is looked at first.
  command.set_env("YARVO_DEPTH", "9");
  auto result = testing::run_process(std::move(command));
  EXPECT_EQ(result.status, 125u);
  EXPECT_THAT(result.err, HasSubstr("yarvo: error: cannot read .: No such file or directory\n"));
  EXPECT_THAT(result.err, Not(HasSubstr("nested")));
}

}  // namespace
}  // namespace yarvo
