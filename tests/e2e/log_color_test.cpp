// The built binary's log lines on stderr: coloured as its status lines are,
// by --color and whether stderr is a terminal, and a host held back after
// failed logins told in a status line, the log event left to -v.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "support/sshd_fixture.hpp"
#include "support/yarvo_binary.hpp"

namespace yarvo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::write_file;

class LogLines : public testing::YarvoBinary {
 protected:
  // NO_COLOR and YARVO_LOG out of the way: the flags decide.
  testing::ProcessResult run(std::vector<std::string> args) const {
    return yarvo(std::move(args), {{"NO_COLOR", ""}, {"YARVO_LOG", ""}});
  }
};

TEST_F(LogLines, FollowTheColorChoiceAsStatusLinesDo) {
  struct Row {
    std::vector<std::string> args;
    bool colored;
  };
  const std::vector<Row> rows{
      {{"--color", "never", "-vv", "config", "path"}, false},
      // stderr is a pipe here.
      {{"-vv", "config", "path"}, false},
      {{"--color", "auto", "-vv", "config", "path"}, false},
      {{"--color", "always", "-vv", "config", "path"}, true},
  };
  for (const Row& row : rows) {
    const auto r = run(row.args);
    const std::string shown = ::testing::PrintToString(row.args);
    ASSERT_EQ(r.status, 0u) << shown << r.err;
    if (row.colored) {
      EXPECT_THAT(r.err, HasSubstr("\x1b[34mDEBUG\x1b[0m dispatch verb=\"config\"\n")) << shown;
    } else {
      EXPECT_THAT(r.err, HasSubstr(" DEBUG dispatch verb=\"config\"\n")) << shown;
      EXPECT_THAT(r.err, Not(HasSubstr("\x1b"))) << shown;
    }
  }
}

TEST_F(LogLines, AHeldBackHostIsAStatusLineNotALogLine) {
  config_ = "[[host]]\nname = \"h1\"\naddress = \"127.0.0.1\"\nport = " + std::to_string(testing::dead_port()) + "\n";
  write_config();
  const std::string now = std::to_string(std::time(nullptr));
  std::string entries;
  for (int i = 0; i < 4; ++i) entries += std::string(i ? "," : "") + "{\"at\":" + now + ",\"user\":true}";
  write_file(state_dir() / "auth-failures.json", "{\"hosts\":{\"h1\":[" + entries + "]}}");

  const auto quiet = run({"status"});
  EXPECT_THAT(quiet.err, HasSubstr("yarvo: warning: h1: cannot reach host `h1`; tried:\n"));
  EXPECT_THAT(quiet.err, HasSubstr("yarvo is holding back: too many failed logins to this host in the last 10 minutes"));
  EXPECT_THAT(quiet.err, Not(HasSubstr("login attempt held back")));
  EXPECT_THAT(quiet.err, Not(HasSubstr("WARN")));

  const auto verbose = run({"-v", "status"});
  EXPECT_THAT(verbose.err, HasSubstr(" INFO login attempt held back host=h1 origin=Automatic retry_in_secs="));
  EXPECT_THAT(verbose.err, Not(HasSubstr("\x1b")));
}

}  // namespace
}  // namespace yarvo
