// Administrator routes: the PowerShell texts, the order in which routes are
// tried, and this laptop's UAC route against a fake powershell on PATH.
#include <gtest/gtest.h>


#include <filesystem>
#include <fstream>

#include "helper/remote_ps.hpp"
#include "cli/render_capture.hpp"
#include "scripts/remote_sh_harness.hpp"
#include "helper/shell.hpp"
#include "support/log_capture.hpp"
#include "support/base64.hpp"
#include "support/process.hpp"
#include "helper/winadmin.hpp"

namespace yarvo::winadmin {
namespace {

namespace fs = std::filesystem;
namespace rs = test::remote_sh;


// The two shapes of a step: a ready PowerShell command, and arguments for the setup tool together
// with a WSL distribution.
const WindowsStep kPlain{"Restart-Service sshd", std::nullopt, std::nullopt};
// The last argument holds spaces and an apostrophe, so it stays one argument only if it is quoted
// properly.
const WindowsStep kSetup{"", "Ubuntu", std::vector<std::string>{"install", "--authorized-key", "ssh-ed25519 AAAA it's"}};

TEST(WinadminTexts, SetupToolScriptQuotesArgumentsAndKeepsACommandAsIs) {
  // A command passes through unchanged. Arguments become a single-quoted PowerShell array after
  // the locator, with the apostrophe doubled: `it's` turns into `it''s`.
  EXPECT_EQ(setup_tool_script(kPlain), "Restart-Service sshd");
  EXPECT_EQ(setup_tool_script(kSetup), std::string(locator_snippet()) +
                                           "\nInvoke-YarvoSetup @('install', '--authorized-key', "
                                           "'ssh-ed25519 AAAA it''s')");
  // The locator can sit inside any quoting.
  EXPECT_EQ(locator_snippet().find('"'), std::string_view::npos);
}

TEST(WinadminTexts, TheWslGuardOnlyWithADistribution) {
  // No distribution, so nothing asks WSL what is running; only the error preference, the UTF-8
  // setting and the final exit are put around the command.
  EXPECT_EQ(wsl_guarded_script(kPlain),
            "$ErrorActionPreference = 'Stop'; $env:WSL_UTF8 = '1'; Restart-Service sshd; exit $LASTEXITCODE");
  const std::string guarded = wsl_guarded_script(kSetup);
  // wsl.exe writes UTF-16 unless WSL_UTF8 is set, and the names would then not compare equal; the
  // variable has to be set before the list is read.
  EXPECT_TRUE(guarded.starts_with("$ErrorActionPreference = 'Stop'; $env:WSL_UTF8 = '1'; $running = @(wsl.exe --list "
                                  "--running --quiet"))
      << guarded;
  EXPECT_NE(guarded.find("if ($running -notcontains 'Ubuntu') { [Console]::Error.WriteLine('WSL distro ' + 'Ubuntu' + "
                         "' is not running, and an administrator session never starts WSL"),
            std::string::npos)
      << guarded;
  // The guard comes ahead of the step and leaves with 3, so nothing of the step runs while the
  // distribution is stopped. The status table further down counts 3 as Failed.
  EXPECT_NE(guarded.find("run this again'); exit 3 }; " + setup_tool_script(kSetup) + "; exit $LASTEXITCODE"),
            std::string::npos);
}

TEST(WinadminTexts, RunasAlwaysPassesTheInnerTextEncoded) {
  for (const auto& step : {kPlain, kSetup}) {
    const std::string text = runas_script(step);
    // -PassThru yields the process object and -Wait holds until it ends; without both, the
    // ExitCode in the tail would have nothing reliable to report.
    const std::string head =
        "$p = Start-Process powershell -Verb RunAs -Wait -PassThru -ArgumentList '-NoProfile','-EncodedCommand','";
    const std::string tail = "'; exit $p.ExitCode";
    ASSERT_TRUE(text.starts_with(head) && text.ends_with(tail)) << text;
    // What remains between head and tail is pure base64. It has no quote characters, so nothing in
    // the step can end the surrounding PowerShell string.
    const std::string b64 = text.substr(head.size(), text.size() - head.size() - tail.size());
    // The status travels up in two stages: the inner text exits with the tool's status, and the
    // outer one exits with that of the elevated process.
    EXPECT_EQ(testing::decode_base64(b64), remote::utf16le(setup_tool_script(step) + "; exit $LASTEXITCODE"));
  }
}

TEST(WinadminTexts, AdministratorStepsFitCmdExe) {
  // An ed25519 public key is 68 base64 characters long, so this line has a realistic length.
  const std::string key = "ssh-ed25519 " + std::string(68, 'A') + " yarvo@laptop";
  const WindowsStep step{"", "Ubuntu-22.04", std::vector<std::string>{"install", "--host", "--native",
                                                                         "--authorized-key", key}};
  // Encoding is what makes the length matter: three ASCII characters become six bytes of UTF-16
  // and then eight of base64, while cmd.exe accepts at most 8191 characters. A longer locator or
  // guard can therefore break this test.
  const std::string line = remote::powershell_encoded(wsl_guarded_script(step));
  EXPECT_TRUE(remote::fits_windows_command_line(line)) << line.size();
}

TEST(WinadminRoutes, RouteOutcomeByStatus) {
  // 255 is what ssh itself returns when it cannot connect, and 4 is the locator's refusal; in
  // neither case did the step run. The other nonzero statuses listed count as a failure of the
  // step.
  const struct {
    int status;
    RouteOutcome::Kind kind;
  } cases[] = {{0, RouteOutcome::Kind::Success}, {4, RouteOutcome::Kind::Unavailable},
               {255, RouteOutcome::Kind::Unavailable}, {1, RouteOutcome::Kind::Failed},
               {3, RouteOutcome::Kind::Failed}, {125, RouteOutcome::Kind::Failed}};
  for (const auto& c : cases) {
    // Blanks around the message go, and the byte ff, which is not valid UTF-8, becomes the
    // replacement character U+FFFD, written ef bf bd.
    EXPECT_EQ(route_outcome(c.status, "  why\xff \n"), (RouteOutcome{c.kind, "why\xef\xbf\xbd"})) << c.status;
  }
}

// Answers with preset outcomes and records each call in order. By default nobody is at the desktop
// and both routes would succeed, so a test sets only what it changes.
class FakeRoutes final : public AdminRoutes {
 public:
  DesktopSession desktop{DesktopSession::Kind::Nobody, ""};
  RouteOutcome admin{RouteOutcome::Kind::Success, ""};
  RouteOutcome uac{RouteOutcome::Kind::Success, ""};
  std::vector<std::string> calls;
  DesktopSession desktop_session_check() override {
    calls.push_back("check");
    return desktop;
  }
  RouteOutcome run_via_admin_ssh(const std::string& user, const WindowsStep&) override {
    calls.push_back("admin " + user);
    return admin;
  }
  RouteOutcome run_via_desktop_uac(const WindowsStep&) override {
    calls.push_back("uac");
    return uac;
  }
};

TEST(WinadminRoutes, ElevateTriesAdminThenDesktopAndStopsAtAFailure) {
  {
    // Without an account the admin route is not called at all, and an empty desktop ends the
    // search before the UAC route, though that would have succeeded here. Both omissions show up
    // as reasons.
    FakeRoutes routes;
    auto out = elevate_on_helper(kSetup, std::nullopt, routes);
    const auto* none = std::get_if<ElevationOutcome::Unavailable>(&out.value);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->reasons,
              (std::vector<std::string>{
                  "no administrator ssh account given (--windows-admin USER, a key in administrators_authorized_keys)",
                  "nobody is logged in at the helper's desktop to answer a UAC prompt"}));
    EXPECT_EQ(routes.calls, (std::vector<std::string>{"check"}));
  }
  {
    FakeRoutes routes;
    // Unavailable lets the search go on: the desktop is checked, then asked, and the result names
    // the route that ran the step.
    routes.admin = {RouteOutcome::Kind::Unavailable, "yarvo-setup was not found"};
    routes.desktop = {DesktopSession::Kind::SignedIn, ""};
    auto out = elevate_on_helper(kSetup, "admin", routes);
    const auto* ran = std::get_if<ElevationOutcome::Ran>(&out.value);
    ASSERT_NE(ran, nullptr);
    EXPECT_EQ(ran->route, ElevationRoute::DesktopUac);
    EXPECT_EQ(routes.calls, (std::vector<std::string>{"admin admin", "check", "uac"}));
  }
  {
    FakeRoutes routes;
    // Failed ends the search. The desktop is ready and would succeed, yet it is not even checked,
    // so a step that has failed is not run a second time by another route.
    routes.admin = {RouteOutcome::Kind::Failed, "boom"};
    routes.desktop = {DesktopSession::Kind::SignedIn, ""};
    auto out = elevate_on_helper(kSetup, "admin", routes);
    const auto* failed = std::get_if<ElevationOutcome::Failed>(&out.value);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->why, "boom");
    EXPECT_EQ(failed->route, ElevationRoute::AdminSsh);
    EXPECT_EQ(routes.calls, (std::vector<std::string>{"admin admin"}));
  }
  {
    FakeRoutes routes;
    routes.admin = {RouteOutcome::Kind::Unavailable, "refused"};
    // When every route is unavailable, the reasons are kept in the order tried, each with its
    // route named in front.
    routes.uac = {RouteOutcome::Kind::Unavailable, "no prompt"};
    routes.desktop = {DesktopSession::Kind::SignedIn, ""};
    auto out = elevate_on_helper(kSetup, "root", routes);
    const auto* none = std::get_if<ElevationOutcome::Unavailable>(&out.value);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->reasons, (std::vector<std::string>{"administrator ssh as root: refused",
                                                       "UAC prompt on the helper's desktop: no prompt"}));
  }
  {
    // A desktop that could not be looked at is not a desktop nobody sits at.
    FakeRoutes routes;
    routes.desktop = {DesktopSession::Kind::Unknown, "cannot be checked from here: no WSL"};
    auto out = elevate_on_helper(kSetup, std::nullopt, routes);
    const auto* none = std::get_if<ElevationOutcome::Unavailable>(&out.value);
    ASSERT_NE(none, nullptr);
    // Entry 0 is the missing administrator account, so the desktop's reason is the second one.
    EXPECT_EQ(none->reasons.at(1), "UAC prompt on the helper's desktop: cannot be checked from here: no WSL");
    EXPECT_EQ(routes.calls, (std::vector<std::string>{"check"}));
  }
}

TEST(WinadminRoutes, TheWslTargetIsTheLinuxHostAtTheSameAddress) {
  const auto host = [](std::string name, std::optional<std::string> address, config::Os os,
                       std::optional<std::uint16_t> port = std::nullopt) {
    HostConfig h;
    h.name = std::move(name);
    h.address = std::move(address);
    h.os = os;
    h.port = port;
    return h;
  };
  using config::Os;
  Config config;
  // The wanted host sets no port of its own, so the 2222 expected below can only come from here.
  config.defaults.port = 2222;
  HostConfig win = host("win", "10.0.0.5", Os::Windows);
  HostConfig interop = host("here", std::nullopt, Os::Linux);
  interop.transport = config::Transport::Interop;
  HostConfig wsl = host("wsl", "10.0.0.5", Os::Linux);
  wsl.user = "ann";
  wsl.identity = "/keys/wsl";
  // The near misses stand before the match: another address, the right address but Windows, and an
  // interop host without an address. `wsl-second` would match too, but the first match in config
  // order wins.
  config.host = {win, host("other", "10.0.0.6", Os::Linux), host("win2", "10.0.0.5", Os::Windows, 2022), interop, wsl,
                 host("wsl-second", "10.0.0.5", Os::Linux, 2200)};
  const auto found = wsl_target_of(config, win);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "wsl");
  EXPECT_EQ(found->address, "10.0.0.5");
  EXPECT_EQ(found->port, 2222);
  EXPECT_EQ(found->user, "ann");
  EXPECT_EQ(found->identity, fs::path("/keys/wsl"));
  // A host known by its name alone matches a Linux host that names it.
  HostConfig bare = host("box", std::nullopt, Os::Windows);
  // `box` has no address, so its name takes that place and equals the address of `box-wsl`.
  config.host.push_back(host("box-wsl", "box", Os::Linux, 2201));
  ASSERT_TRUE(wsl_target_of(config, bare));
  EXPECT_EQ(wsl_target_of(config, bare)->name, "box-wsl");
  EXPECT_FALSE(wsl_target_of(config, host("lone", "10.0.0.9", Os::Windows)));
}

// Puts a script called `powershell` in a temporary folder; each test decides what PATH looks like
// around it.
class LocalUac : public ::testing::Test {
 protected:
  void fake(const std::string& body) {
    // The stream is a temporary, closed at the end of this statement. That matters because Linux
    // refuses to execute a file that is still open for writing.
    std::ofstream(dir.path() / "powershell") << "#!/bin/sh\n" << body << "\n";
    fs::permissions(dir.path() / "powershell", fs::perms(0755));
  }
  testing::TempDir dir{"yarvo-winadmin"};
};

TEST_F(LocalUac, ADeclinedPromptAStderrAndNoPowershell) {
  // The fake's folder comes first, so its powershell is chosen over an installed one.
  const std::string path = dir.path().string() + ":/usr/bin:/bin";
  testing::ScopedEnv env{{"PATH", path}};
  // With nothing on stderr, a general message stands in as the reason.
  fake("exit 1");
  EXPECT_EQ(run_elevated_here(kPlain),
            (LocalElevation{LocalElevation::Kind::Failed, "the elevated step failed or the UAC prompt was declined"}));
  // Prints two blanks and 500 zeros; 400 zeros are expected back, so the text is trimmed before it
  // is cut to 400 characters.
  fake("printf '  %0500d\\n' 0 >&2; exit 2");
  EXPECT_EQ(run_elevated_here(kPlain), (LocalElevation{LocalElevation::Kind::Failed, std::string(400, '0')}));
  // Succeeds only if the first two arguments are the expected ones; otherwise the status is 9 and
  // the step would not be Done.
  fake("[ \"$1\" = -NoProfile ] && [ \"$2\" = -Command ] && exit 0; exit 9");
  EXPECT_EQ(run_elevated_here(kPlain).kind, LocalElevation::Kind::Done);
  fs::remove(dir.path() / "powershell");
  // Deleting the fake is not enough, since a system folder might hold a powershell; PATH shrinks
  // to the folder that is now empty.
  testing::ScopedEnv none{{"PATH", dir.path().string()}};
  EXPECT_EQ(run_elevated_here(kPlain).kind, LocalElevation::Kind::PowershellNotFound);
}

TEST(WinadminUnderPwsh, TheLocatorParsesAndFindsNoUnprotectedCopy) {
  YARVO_NEED_PWSH();
  // Only the base64 tail of the generated command is used below: its Windows prefix is cut off by
  // length and pwsh is started by its own path, so a changed prefix has to be changed here too.
  rs::Helper helper(rs::Script::Ps);
  // Off Windows there is no Program Files copy: the refusal and its status.
  auto result = helper.shell(shell::quote(rs::pwsh_path()) + " -NoProfile -NonInteractive -EncodedCommand " +
                             remote::powershell_encoded(wsl_guarded_script({"", std::nullopt,
                                                                            std::vector<std::string>{"x"}}))
                                 .substr(std::string("powershell -NoProfile -NonInteractive -ExecutionPolicy Bypass "
                                                     "-EncodedCommand ")
                                             .size()));
  // The same 4 that route_outcome turns into Unavailable, so a helper without the setup tool does
  // not stop the search for a route.
  EXPECT_EQ(result.code, 4) << result.err;
  EXPECT_NE(result.err.find("yarvo-setup was not found in a protected location"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace yarvo::winadmin
