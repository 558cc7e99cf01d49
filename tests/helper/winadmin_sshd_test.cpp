// The desktop routes against a loopback helper playing the WSL distribution
// of a Windows machine, with a stand-in powershell.exe on its PATH that
// records the arguments it was given.
#include <gtest/gtest.h>

#include "doctor/fix_phase.hpp"
#include "helper/remote_ps.hpp"
#include "setup/sshsetup/authorize.hpp"
#include "helper/spawn.hpp"
#include "support/base64.hpp"
#include "support/process.hpp"
#include "support/sshd_fixture.hpp"
#include "helper/winadmin.hpp"

namespace yarvo::winadmin {
namespace {

using testing::SshdFixture;

// The box is a real sshd on loopback in the part of the WSL host. A test sets the behaviour of
// powershell.exe with fake(), runs a route, then reads back which arguments arrived.
class DesktopRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    spawn::ignore_sigpipe();
    box = SshdFixture::start();
    // Files the box's host key under the alias that belongs to the target named `wsl`, which
    // routes() uses.
    testing::write_file(dir.path() / "known_hosts", box->known_hosts_line("yarvo-wsl"));
  }
  // powershell.exe: one argument per line into args.log, then `body`.
  void fake(const std::string& body) {
    // `>` starts the log afresh on each call, so args() shows the latest call only. HOME on the
    // box is its state root, where args() looks.
    box->add_shim("powershell.exe", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$HOME/args.log\"\n" + body + "\n");
  }
  std::string args() const { return testing::read_file(box->state_root() / "args.log"); }
  SshAdminRoutes routes() const {
    // Only the `wsl` target points at the running box; the address given for Windows itself is a
    // placeholder the desktop route does not need.
    return SshAdminRoutes("win", "127.0.0.9", 22, context, box->target("wsl"));
  }

  std::unique_ptr<SshdFixture> box;
  testing::TempDir dir{"yarvo-winadmin"};
  // Stays below dir, whose path it reads while being initialized.
  ssh::SshContext context{dir.path() / "known_hosts", 5};
};

TEST_F(DesktopRoutes, TheDesktopCheckSendsItsExactCommandAndTellsNobodyFromUnknown) {
  using Kind = DesktopSession::Kind;
  // Status 0 means somebody is signed in and 1 means nobody is; a status such as 126 says nothing
  // about the desktop and gives Unknown.
  fake("exit 0");
  EXPECT_EQ(routes().desktop_session_check(), (DesktopSession{Kind::SignedIn, ""}));
  // The whole script arrives as one argument, so its quoting survived the remote shell on the way.
  EXPECT_EQ(args(), "-NoProfile\n-Command\nif (Get-Process explorer -ErrorAction SilentlyContinue) { exit 0 } else "
                    "{ exit 1 }\n");
  fake("exit 1");
  EXPECT_EQ(routes().desktop_session_check(), (DesktopSession{Kind::Nobody, ""}));
  // WSL without interop, say: nothing is known of the desktop.
  fake("echo 'powershell.exe: cannot execute binary file' >&2; exit 126");
  EXPECT_EQ(routes().desktop_session_check(),
            (DesktopSession{Kind::Unknown, "cannot be checked from here: the check through wsl exited 126: "
                                           "powershell.exe: cannot execute binary file"}));
  SshAdminRoutes no_wsl("win", "127.0.0.9", 22, context, std::nullopt);
  EXPECT_EQ(no_wsl.desktop_session_check(),
            (DesktopSession{Kind::Unknown, "cannot be checked from here: no Linux host in config.toml shares the "
                                           "helper's address, so there is no WSL to reach its desktop through"}));
}

TEST_F(DesktopRoutes, TheUacRouteSendsTheEncodedStepAndJudgesItsStatus) {
  // The apostrophe makes the quoting of arguments part of what is checked.
  const WindowsStep step{"", std::nullopt, std::vector<std::string>{"install", "it's"}};
  // The reason in the outcome is stderr with the blanks around it trimmed.
  fake("echo ' the prompt was declined ' >&2; exit 1");
  EXPECT_EQ(routes().run_via_desktop_uac(step), (RouteOutcome{RouteOutcome::Kind::Failed, "the prompt was declined"}));
  const std::string line = desktop_uac_command(step);
  // Base64 contains no spaces, so the text after the last space is the whole payload.
  const std::string b64 = line.substr(line.rfind(' ') + 1);
  EXPECT_EQ(args(), "-NoProfile\n-EncodedCommand\n" + b64 + "\n");
  // PowerShell expects -EncodedCommand to be base64 over UTF-16LE. The added exit hands the setup
  // tool's own status back to the caller.
  EXPECT_EQ(testing::decode_base64(b64), remote::utf16le(setup_tool_script(step) + "; exit $LASTEXITCODE"));

  // Status 4 is Unavailable and not Failed, which leaves the caller free to try another route.
  fake("exit 4");
  EXPECT_EQ(routes().run_via_desktop_uac(step).kind, RouteOutcome::Kind::Unavailable);
  fake("exit 0");
  EXPECT_EQ(routes().run_via_desktop_uac(step).kind, RouteOutcome::Kind::Success);
  SshAdminRoutes no_wsl("win", "127.0.0.9", 22, context, std::nullopt);
  EXPECT_EQ(no_wsl.run_via_desktop_uac(step),
            (RouteOutcome{RouteOutcome::Kind::Unavailable, "the helper has no WSL to start yarvo-setup from"}));
}

// The doctor's Windows runner and ssh setup's routes, each given a config
// where a Linux host shares the Windows helper's address: the administrator
// step goes through that host's WSL to the helper's desktop.
TEST_F(DesktopRoutes, BothBuildersReachTheDesktopThroughTheWslHostAtTheHelpersAddress) {
  // Unlike fake(), this appends, and keeps only the second argument of each call, so one log shows
  // the calls of both builders in order.
  box->add_shim("powershell.exe", "#!/bin/sh\nprintf '%s\\n' \"$2\" >> \"$HOME/calls.log\"\nexit 0\n");
  const Paths paths{dir.path() / "config", dir.path() / "state", std::nullopt};
  // The alias now follows the configured host name `wsl1`; the host key is looked up under it.
  testing::write_file(paths.config / "known_hosts", box->known_hosts_line("yarvo-wsl1"));
  Config config;
  HostConfig win;
  win.name = "win1";
  win.address = box->host();
  win.port = 1;  // never tried: no administrator account is named
  win.os = config::Os::Windows;
  HostConfig wsl;
  wsl.name = "wsl1";
  wsl.address = box->host();
  wsl.port = box->port();
  wsl.user = box->user();
  wsl.identity = box->identity_file().string();
  // Nothing links the two entries but their equal address, which is what the lookup goes by.
  config.host = {win, wsl};
  const WindowsStep step{"winget install Build.Tools", std::nullopt, std::nullopt};

  cli::DoctorArgs args;
  const doctor::ProbedHost probed{
      resolve::ResolvedCall{ssh::SshTarget{"win1", box->host(), 1, std::nullopt, std::nullopt}, "",
                            remote::HelperRoute::WindowsSsh, resolve::AddressSource::Configured},
      {}, win, {}, 0};
  const auto runner = doctor::windows_host_runners(config, paths, args)(probed);
  const ElevationOutcome by_doctor = runner->run_admin_step(step);
  const auto* ran = std::get_if<ElevationOutcome::Ran>(&by_doctor.value);
  ASSERT_NE(ran, nullptr);
  EXPECT_EQ(ran->route, ElevationRoute::DesktopUac);

  // Setup is handed its WSL target ready made, from the same config and the same lookup.
  const sshsetup::WindowsHelper helper{"win1", box->host(), 1, ssh::SshContext{paths.config / "known_hosts", 5},
                                       wsl_target_of(config, win)};
  const ElevationOutcome by_setup =
      sshsetup::admin_routes(sshsetup::setup_tool_call({"install", "--host"}, "test"), std::nullopt, helper);
  ran = std::get_if<ElevationOutcome::Ran>(&by_setup.value);
  ASSERT_NE(ran, nullptr);
  EXPECT_EQ(ran->route, ElevationRoute::DesktopUac);
  // Each builder makes two calls: the desktop check with -Command, then the administrator step
  // with -EncodedCommand.
  EXPECT_EQ(testing::read_file(box->state_root() / "calls.log"),
            "-Command\n-EncodedCommand\n-Command\n-EncodedCommand\n");
}

}  // namespace
}  // namespace yarvo::winadmin
