// `yarvo run` refusals through the built binary: what ends a run before any
// helper is contacted, and the failed-run record it leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.hpp"
#include "test_paths.hpp"

namespace yarvo {
namespace {

using ::testing::HasSubstr;

// Starts the built binary in a scratch directory with a controlled environment and compares its
// exit status, streams and report with what a refused run must give. The fixture's directory holds
// the config, the state and the working directory, so each test begins without leftovers from
// another.
class RunRefusals : public ::testing::Test {
 protected:
  testing::ProcessResult yarvo(std::vector<std::string> args,
                               std::vector<std::pair<std::string, std::string>> env = {}) {
    spawn::ChildCommand command(YARVO_BINARY, std::move(args));
    // Without this, a YARVO_DEPTH or YARVO_REPORT set in the developer's shell would reach the
    // binary and change the outcome.
    command.env_clear = true;
    command.set_env("HOME", dir_.path().string());
    command.set_env("PATH", "/usr/bin:/bin");
    command.set_env("YARVO_CONFIG_DIR", (dir_.path() / "config").string());
    command.set_env("YARVO_STATE_DIR", (dir_.path() / "state").string());
    command.set_env("NO_COLOR", "1");
    command.set_env("YARVO_LOG", "error");
    for (auto& [k, v] : env) command.set_env(k, v);
    command.cwd = dir_.path();
    return testing::run_process(std::move(command));
  }

  testing::TempDir dir_{"yarvo-runref"};
};

TEST_F(RunRefusals, NestingAndEnvEndBeforeAnyHost) {
  // A host that cannot be reached shows that no helper was contacted.
  testing::write_file(dir_.path() / "config" / "config.toml",
                      "[[host]]\nname = \"h1\"\naddress = \"127.0.0.1\"\nport = 1\n");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string err;
  };
  // The chain in the message is YARVO_CHAIN plus YARVO_HOST: "origin > a" and "b" give "origin > a
  // > b", and with neither set it is just "origin". A depth of -1 is refused as if it were 4, not
  // taken as shallow.
  const std::vector<Case> cases = {
      {{"run", "--", "true"},
       {{"YARVO_DEPTH", "4"}, {"YARVO_CHAIN", "origin > a"}, {"YARVO_HOST", "b"}},
       "yarvo: error: yarvo is nested 4 deep (limit 4): origin > a > b; a command that calls yarvo recursively is "
       "refused here\n"},
      {{"run", "--", "true"},
       {{"YARVO_DEPTH", "-1"}},
       "yarvo: error: yarvo is nested 4 deep (limit 4): origin; a command that calls yarvo recursively is refused "
       "here\n"},
      {{"run", "--env", "A=1", "--env", "1A=x", "--", "true"},
       {},
       "yarvo: error: --env expects KEY=VALUE with a shell-safe KEY, got `1A=x`\n"},
  };
  for (const auto& c : cases) {
    auto r = yarvo(c.args, c.env);
    EXPECT_EQ(r.status, 125u) << c.err;
    // Equality, not a substring: an added line about failing to reach h1 would fail the case.
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // The cases share one state directory, so this single check covers all three.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "state" / "hosts.json"));
}

TEST_F(RunRefusals, OutsideAGitRepositoryTheFailedRecordIsWritten) {
  // The test never creates `out`, so the run has to make the report's parent directory itself.
  auto r = yarvo({"run", "--", "make", "all"}, {{"YARVO_REPORT", (dir_.path() / "out" / "r.json").string()}});
  EXPECT_EQ(r.status, 125u);
  EXPECT_THAT(r.err, HasSubstr("yarvo: error: "));
  const std::string report = testing::read_file(dir_.path() / "out" / "r.json");
  // Pins key order and indentation up to the duration, whose value varies.
  EXPECT_THAT(report, ::testing::StartsWith("{\n  \"host\": null,\n  \"command\": [\n    \"make\",\n    \"all\"\n  ],\n"
                                            "  \"exit_code\": 125,\n  \"duration_secs\": "));
  EXPECT_THAT(report, HasSubstr("\"error\": \""));
  EXPECT_TRUE(report.ends_with("\"\n}")) << report;
}

}  // namespace
}  // namespace yarvo
