// The desktop routes against a loopback helper playing the WSL distribution
// of a Windows machine, with a stand-in powershell.exe on its PATH that
// records the arguments it was given.
#include <gtest/gtest.h>

#include "remote_ps.hpp"
#include "spawn.hpp"
#include "support/base64.hpp"
#include "support/process.hpp"
#include "support/sshd_fixture.hpp"
#include "winadmin.hpp"

namespace yarvo::winadmin {
namespace {

using testing::SshdFixture;

// Checks the commands that the desktop routes start on the WSL side and how they judge the exit
// status. Each test installs a fake powershell.exe with fake(), calls a method on a fresh
// routes(), then reads the recorded arguments with args(). The log is overwritten by each run, so
// args() has to be read before the next call.
class DesktopRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    spawn::ignore_sigpipe();
    box = SshdFixture::start();
    testing::write_file(dir.path() / "known_hosts", box->known_hosts_line("yarvo-wsl"));
  }
  // powershell.exe: one argument per line into args.log, then `body`.
  void fake(const std::string& body) {
    // The arguments are logged before the body runs, since the body ends the script with exit.
    box->add_shim("powershell.exe", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$HOME/args.log\"\n" + body + "\n");
  }
  std::string args() const { return testing::read_file(box->state_root() / "args.log"); }
  SshAdminRoutes routes() const {
    return SshAdminRoutes("win", "127.0.0.9", 22, context, box->target("wsl"));
  }

  std::unique_ptr<SshdFixture> box;
  testing::TempDir dir{"yarvo-winadmin"};
  // Members are initialised in order of declaration, so dir has to stay above context, which uses
  // its path.
  ssh::SshContext context{dir.path() / "known_hosts", 5};
};

TEST_F(DesktopRoutes, TheDesktopCheckSendsItsExactCommand) {
  fake("exit 0");
  EXPECT_TRUE(routes().desktop_session_check());
  EXPECT_EQ(args(), "-NoProfile\n-Command\nif (Get-Process explorer -ErrorAction SilentlyContinue) { exit 0 } else "
                    "{ exit 1 }\n");
  fake("exit 1");
  EXPECT_FALSE(routes().desktop_session_check());
  // Without a WSL target the check answers false.
  SshAdminRoutes no_wsl("win", "127.0.0.9", 22, context, std::nullopt);
  EXPECT_FALSE(no_wsl.desktop_session_check());
}

TEST_F(DesktopRoutes, TheUacRouteSendsTheEncodedStepAndJudgesItsStatus) {
  const WindowsStep step{"", std::nullopt, std::vector<std::string>{"install", "it's"}};
  fake("echo ' the prompt was declined ' >&2; exit 1");
  // Exit 1 means Failed, and the message is the stderr text with its outer spaces trimmed.
  EXPECT_EQ(routes().run_via_desktop_uac(step), (RouteOutcome{RouteOutcome::Kind::Failed, "the prompt was declined"}));
  const std::string line = desktop_uac_command(step);
  // Base64 has no spaces, so the text after the last space is the whole encoded script.
  const std::string b64 = line.substr(line.rfind(' ') + 1);
  EXPECT_EQ(args(), "-NoProfile\n-EncodedCommand\n" + b64 + "\n");
  // PowerShell's -EncodedCommand takes base64 of UTF-16LE text. The added exit passes the tool's
  // own status on, which the route then judges.
  EXPECT_EQ(testing::decode_base64(b64), remote::utf16le(setup_tool_script(step) + "; exit $LASTEXITCODE"));

  fake("exit 4");
  // Exit 4 is told apart from a failure: the route counts as Unavailable.
  EXPECT_EQ(routes().run_via_desktop_uac(step).kind, RouteOutcome::Kind::Unavailable);
  fake("exit 0");
  EXPECT_EQ(routes().run_via_desktop_uac(step).kind, RouteOutcome::Kind::Success);
  SshAdminRoutes no_wsl("win", "127.0.0.9", 22, context, std::nullopt);
  EXPECT_EQ(no_wsl.run_via_desktop_uac(step),
            (RouteOutcome{RouteOutcome::Kind::Unavailable, "the helper has no WSL to start yarvo-setup from"}));
}

}  // namespace
}  // namespace yarvo::winadmin
