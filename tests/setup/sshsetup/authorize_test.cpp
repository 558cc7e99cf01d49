// Authorizing the key without a password: the texts of the paste and
// Windows routes, the helper-side change list, the probe's answer, and the
// Windows routes driven through a stand-in for the administrator routes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "journal/journal.hpp"
#include "cli/render_capture.hpp"
#include "setup/sshsetup/authorize.hpp"
#include "setup/sshsetup/linux_route.hpp"
#include "support/process.hpp"
#include "support/sshd_fixture.hpp"

namespace yarvo::sshsetup {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using journal::Change;
namespace change = journal::change;

TEST(WindowsTexts, ToolCallQuotingAndTheKeyArgument) {
  struct Row {
    std::vector<std::string> args;
    std::string display;
  } rows[] = {
      {{"install", "--host", "--native"}, "yarvo-setup install --host --native"},
      {{"C:/x/y.ps1", "a_b.c:d"}, "yarvo-setup C:/x/y.ps1 a_b.c:d"},
      {{"ssh-ed25519 AAAA"}, "yarvo-setup 'ssh-ed25519 AAAA'"},
      {{""}, "yarvo-setup ''"},
      {{"it's", "a=b", "\u2019q"}, "yarvo-setup 'it''s' 'a=b' '\u2019\u2019q'"},
  };
  for (const auto& row : rows) {
    const SetupToolCall call = setup_tool_call(row.args, "why");
    EXPECT_EQ(call, (SetupToolCall{"why", row.display, std::nullopt, row.args}));
  }

  struct KeyRow {
    std::string_view key, arg;
  } keys[] = {
      {"ssh-ed25519 AAAA me@laptop", "ssh-ed25519 AAAA"},
      {"  ssh-ed25519\t\tAAAA  c d\r\nsecond line", "ssh-ed25519 AAAA"},
      {"ssh-ed25519\r\n", "ssh-ed25519"},
      {"", ""},
  };
  for (const auto& row : keys) EXPECT_EQ(authorized_key_arg(row.key), row.arg) << row.key;
  EXPECT_EQ(manual_setup_command("ssh-ed25519 AAAA it's me"),
            "yarvo-setup install --host --native --authorized-key 'ssh-ed25519 AAAA'");
  EXPECT_EQ(manual_setup_command("ssh-ed25519"), "yarvo-setup install --host --native --authorized-key 'ssh-ed25519'");
}

TEST(PasteLines, TheKeyLineInSingleQuotes) {
  EXPECT_EQ(paste_lines("ssh-ed25519 AAAA ann's laptop", "1700000000-42"),
            (std::vector<std::string>{
                "mkdir -p ~/.ssh && chmod 700 ~/.ssh",
                "echo 'no-agent-forwarding,no-port-forwarding,no-X11-forwarding ssh-ed25519 AAAA ann'\\''s laptop "
                "yarvo:1700000000-42' >> ~/.ssh/authorized_keys",
                "chmod 600 ~/.ssh/authorized_keys"}));
  EXPECT_THAT(setup_stamp(), ::testing::MatchesRegex("[0-9]+-" + std::to_string(::getpid())));
}

TEST(AuthorizeKeyChanges, DirectoryModesAndTheLine) {
  const std::string line = "no-agent-forwarding,no-port-forwarding,no-X11-forwarding ssh-ed25519 K c";
  const std::vector<Change> fresh{
      change::EnsureDir{"/home/ann/.ssh"},
      change::SetUnixMode{"/home/ann/.ssh", 448},
      change::EnsureLine{"/home/ann/.ssh/authorized_keys", line, "yarvo:1-2"},
      change::SetUnixMode{"/home/ann/.ssh/authorized_keys", 384},
  };
  EXPECT_EQ(authorize_key_changes("/home/ann", "ssh-ed25519 K c", "yarvo:1-2", false), fresh);
  EXPECT_EQ(authorize_key_changes("/home/ann/", "ssh-ed25519 K c", "yarvo:1-2", false), fresh);
  EXPECT_EQ(authorize_key_changes("/", "ssh-ed25519 K c", "yarvo:1-2", true),
            (std::vector<Change>{change::EnsureDir{"/.ssh"}, change::SetUnixMode{"/.ssh", 448},
                                 change::SetUnixMode{"/.ssh/authorized_keys", 384}}));
}

TEST(PasswordQuestion, OnlyTheFiveNoFormsMeanNo) {
  const std::vector<std::pair<std::optional<std::string>, bool>> rows = {
      {"n\n", false},  {"N\n", false},   {"no\n", false}, {"No\n", false}, {" NO \n", false},
      {"nO\n", true},  {"nope\n", true}, {"\n", true},    {"", true},       {"y\n", true},
      {std::nullopt, false},
  };
  for (const auto& [answer, knows] : rows) {
    EXPECT_EQ(knows_password_answer(answer), knows) << answer.value_or("(no answer)");
  }
}

TEST(PasswordQuestion, AskedOnlyWhereSshHasAWayToAsk) {
  struct Row {
    std::vector<std::pair<std::string, std::string>> env;
    bool terminal;
    bool asked;
  };
  const std::vector<Row> rows{
      {{}, true, true},
      {{}, false, false},
      // An askpass program with a display, or forced.
      {{{"SSH_ASKPASS", "/x/askpass"}, {"DISPLAY", ":0"}}, false, true},
      {{{"SSH_ASKPASS", "/x/askpass"}, {"WAYLAND_DISPLAY", "w"}}, false, true},
      {{{"SSH_ASKPASS", "/x/askpass"}, {"SSH_ASKPASS_REQUIRE", "force"}}, false, true},
      {{{"SSH_ASKPASS", "/x/askpass"}}, false, false},
      {{{"DISPLAY", ":0"}}, false, false},
      {{{"SSH_ASKPASS", "/x/askpass"}, {"DISPLAY", ":0"}, {"SSH_ASKPASS_REQUIRE", "never"}}, false, false},
      {{{"SSH_ASKPASS", "/x/askpass"}, {"DISPLAY", ":0"}, {"SSH_ASKPASS_REQUIRE", "never"}}, true, true},
      // Forced without a program: ssh has nothing to run, terminal or not.
      {{{"SSH_ASKPASS_REQUIRE", "force"}}, true, false},
      {{{"SSH_ASKPASS", ""}, {"DISPLAY", ":0"}}, false, false},
  };
  for (const Row& row : rows) {
    spawn::ChildCommand login("ssh");
    login.env_clear = true;
    for (const auto& [name, value] : row.env) login.set_env(name, value);
    EXPECT_EQ(password_can_be_asked(login, row.terminal), row.asked)
        << ::testing::PrintToString(row.env) << " terminal " << row.terminal;
  }
}

TEST(PasswordPrompt, PinsUnderTheAliasBecomeTheBareHost) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"yarvo-h1 ssh-ed25519 AAAA\n", "h1 ssh-ed25519 AAAA\n"},
      {"yarvo-h1 ssh-ed25519 AAAA\r\nyarvo-h1 ecdsa-sha2 BBBB", "h1 ssh-ed25519 AAAA\nh1 ecdsa-sha2 BBBB\n"},
      {"yarvo-h10 ssh-ed25519 AAAA\nyarvo-h1x k\n[127.0.0.1]:22 k\nh1 k\n", ""},
      {"", ""},
  };
  for (const auto& [known_hosts, prompt] : rows) EXPECT_EQ(prompt_known_hosts_text("h1", known_hosts), prompt) << known_hosts;

  testing::TempDir dir("yarvo-prompt");
  const fs::path scratch = dir.path() / "known_hosts.prompt.1";
  testing::write_file(scratch, "stale\n");
  auto written = write_prompt_known_hosts("h1", dir.path() / "missing", scratch);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written.value().alias, "h1");
  EXPECT_EQ(written.value().known_hosts, scratch);
  EXPECT_EQ(testing::read_file(scratch), "") << "an unreadable known_hosts counts as empty";
}

TEST(ProbeAnswer, LinesAndKeys) {
  EXPECT_EQ(parse_probe_answer("Linux\r\nbox\n/home/ann\nssh-rsa A\r\n\nssh-ed25519 B"),
            (ProbeAnswer{"Linux", "box", "/home/ann", {"ssh-rsa A", "", "ssh-ed25519 B"}}));
  EXPECT_EQ(parse_probe_answer("Darwin\nmac"), (ProbeAnswer{"Darwin", "mac", "", {}}));
  EXPECT_EQ(parse_probe_answer(""), (ProbeAnswer{}));

  const std::vector<std::string> keys{"# comment", "from=\"10.*\" ssh-ed25519 AAAA old yarvo:1-1", ""};
  EXPECT_TRUE(authorized_keys_has(keys, "ssh-ed25519 AAAA"));
  EXPECT_FALSE(authorized_keys_has(keys, "ssh-ed25519 AAAB"));
  EXPECT_FALSE(authorized_keys_has(keys, "ssh-rsa AAAA"));
}

// A loopback port nothing listens on: key login fails at once.
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

class WindowsRoute : public ::testing::Test {
 protected:
  AuthorizeRequest request(std::optional<bool> admin) const {
    return AuthorizeRequest{"win1",
                            "ssh-ed25519 AAAA me@laptop",
                            ssh::SshTarget{"win1", "127.0.0.1", port_, "ann", std::nullopt},
                            ssh::SshContext{dir_.path() / "known_hosts", 2},
                            dir_.path() / "config",
                            "Admin",
                            admin,
                            false,
                            render::ColorMode::Never,
                            true,
                            "1-2",
                            std::nullopt,
                            "add"};
  }

  // A stand-in for the administrator routes that notes its calls.
  Elevate answering(ElevationOutcome outcome) {
    return [this, outcome](const SetupToolCall& call, const std::optional<std::string>& admin,
                           const WindowsHelper& helper) {
      calls_.push_back(call.display + " as " + admin.value_or("-") + " on " + helper.host + " " + helper.address);
      logged_before_ = fs::exists(dir_.path() / "config" / "changes.json");
      return outcome;
    };
  }

  static constexpr std::string_view kManual =
      "yarvo: info: On win1, open PowerShell as Administrator and run this (yarvo-setup is the installer you used "
      "for win1):\n";
  static constexpr std::string_view kNoTerminal =
      "yarvo: next: run the command above on win1, then rerun the same `yarvo add win1` command\n";
  static constexpr std::string_view kError =
      "cannot add host `win1`: yarvo's key is not installed there yet, and there is no terminal to wait on";

  testing::TempDir dir_{"yarvo-win"};
  testing::CapturedConsole console_;
  std::uint16_t port_ = closed_port();
  std::vector<std::string> calls_;
  bool logged_before_ = false;
};

TEST_F(WindowsRoute, WithoutRsudoTheCommandIsShown) {
  auto r = authorize_on_helper(request(std::nullopt), "ann", answering({ElevationOutcome::Ran{}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().fmt_display(), kError);
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(console_.err.contents(), std::string(kManual) + std::string(kNoTerminal));
  EXPECT_EQ(console_.out.contents(),
            "\nyarvo-setup install --host --native --authorized-key 'ssh-ed25519 AAAA'\n\n");
  EXPECT_FALSE(fs::exists(dir_.path() / "config" / "changes.json"));
}

TEST_F(WindowsRoute, NoAnswerToTheQuestionMeansNo) {
  auto r = authorize_on_helper(request(false), "ann", answering({ElevationOutcome::Ran{}}));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(console_.err.contents(), "yarvo: note: not elevating; showing the command instead\n" +
                                         std::string(kManual) + std::string(kNoTerminal));
}

TEST_F(WindowsRoute, RecordedBeforeItRunsThenEachOutcome) {
  struct Row {
    ElevationOutcome outcome;
    std::string lines;
  } rows[] = {
      {{ElevationOutcome::Ran{ElevationRoute::DesktopUac}},
       "yarvo: warning: the administrator step ran on win1 but the key does not work yet\n"},
      {{ElevationOutcome::Failed{"exit 3: access denied", ElevationRoute::AdminSsh}},
       "yarvo: warning: the administrator step failed on win1: exit 3: access denied\n"},
      {{ElevationOutcome::Unavailable{{"administrator ssh as Admin: refused", "nobody is logged in"}}},
       "yarvo: note: not elevated: administrator ssh as Admin: refused\nyarvo: note: not elevated: nobody is logged "
       "in\n"},
  };
  std::size_t logged = 0;
  for (const auto& row : rows) {
    const std::size_t before = console_.err.contents().size();
    calls_.clear();
    auto r = authorize_on_helper(request(true), "ann", answering(row.outcome));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().fmt_display(), kError);
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0],
              "yarvo-setup install --host --native --authorized-key 'ssh-ed25519 AAAA' as Admin on win1 127.0.0.1");
    EXPECT_TRUE(logged_before_) << "the action is in the change log before the step runs";
    EXPECT_EQ(console_.err.contents().substr(before), row.lines + std::string(kManual) + std::string(kNoTerminal));
    auto log = journal::Journal::load(dir_.path() / "config" / "changes.json");
    ASSERT_TRUE(log.ok());
    ASSERT_EQ(log.value().entries.size(), ++logged);
    EXPECT_EQ(log.value().entries.back().change,
              Change(change::Action{journal::ActionKind::RunFix,
                                    "yarvo-setup install --host --native --authorized-key 'ssh-ed25519 AAAA'", "win1",
                                    "authorize yarvo's key on a native Windows helper (--rsudo)",
                                    "`yarvo ssh setup NAME --undo`, then `yarvo-setup uninstall --host` on the "
                                    "helper"}));
  }
}

TEST_F(WindowsRoute, AnUnrecordedStepIsNeverRun) {
  testing::write_file(dir_.path() / "config", "a file where the directory should be");
  auto r = authorize_on_helper(request(true), "ann", answering({ElevationOutcome::Ran{}}));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(calls_.empty());
  EXPECT_THAT(console_.err.contents(),
              ::testing::StartsWith("yarvo: warning: not elevating: the change could not be recorded ("));
  EXPECT_THAT(console_.err.contents(), HasSubstr(std::string(kManual) + std::string(kNoTerminal)));
}

// A helper that only accepts the key once the administrator step ran: the
// stand-in does what yarvo-setup would and authorizes it.
TEST(WindowsRouteOnAHelper, KeyWorksAfterTheStep) {
  auto box = testing::SshdFixture::start();
  testing::TempDir dir("yarvo-win");
  testing::CapturedConsole console;
  testing::write_file(dir.path() / "known_hosts", box->known_hosts_line("yarvo-win1"));
  const std::string key = testing::read_file(box->public_key_file());
  box->set_authorized_keys("");
  const AuthorizeRequest request{"win1",      key,     box->target("win1"), ssh::SshContext{dir.path() / "known_hosts", 5},
                                 dir.path(),  std::nullopt, true,           false,
                                 render::ColorMode::Never, true, "1-2", std::nullopt, "add"};
  int ran = 0;
  auto r = authorize_on_helper(request, box->user(),
                               [&](const SetupToolCall&, const std::optional<std::string>&, const WindowsHelper&) {
                                 ++ran;
                                 box->set_authorized_keys(key);
                                 return ElevationOutcome{ElevationOutcome::Ran{ElevationRoute::AdminSsh}};
                               });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(console.err.contents(), "yarvo: done: Key works. win1 is ready.\n");
  EXPECT_EQ(console.out.contents(), "");

  // Once the key works nothing else happens.
  auto again = authorize_on_helper(request, box->user(), no_admin_routes);
  ASSERT_TRUE(again.ok());
  EXPECT_THAT(console.err.contents(), ::testing::EndsWith("yarvo: done: yarvo's key already works on win1\n"));
  EXPECT_EQ(ran, 1);
}

TEST(SetupConnectorOnAHelper, ARefusedKeyStillFindsTheHost) {
  auto box = testing::SshdFixture::start();
  testing::TempDir dir("yarvo-conn");
  testing::write_file(dir.path() / "known_hosts", box->known_hosts_line("yarvo-h1"));
  SetupConnector connector(ssh::SshContext{dir.path() / "known_hosts", 5});
  auto works = connector.call(box->target("h1"), ssh::HostKeyPolicy::Strict, "echo yarvo-key-login-ok");
  ASSERT_TRUE(works.ok());
  EXPECT_THAT(works.value(), HasSubstr("yarvo-key-login-ok"));
  box->set_authorized_keys("");
  auto refused = connector.call(box->target("h1"), ssh::HostKeyPolicy::Strict, "echo yarvo-key-login-ok");
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused.value(), "");
  ssh::SshTarget closed = box->target("h1");
  closed.port = closed_port();
  auto unreachable = connector.call(closed, ssh::HostKeyPolicy::Strict, "true");
  ASSERT_FALSE(unreachable.ok()) << "an address that does not answer is not the host";
  // (Unreachable, or a probable ban once another test turned the ledger on.)
  EXPECT_NE(unreachable.error().failure, ssh::SshFailure::AuthRefused);
}

TEST(LoginUserName, TargetThenEnvironment) {
  ssh::SshTarget target{"h", "a", 22, "bob", std::nullopt};
  EXPECT_EQ(login_user_name(target), "bob");
  target.user.reset();
  {
    const testing::ScopedEnv env{{"USER", "ann"}, {"USERNAME", "ANN"}};
    EXPECT_EQ(login_user_name(target), "ann");
  }
  {
    const testing::ScopedEnv env{{"USER", ""}, {"USERNAME", "ANN"}};
    EXPECT_EQ(login_user_name(target), "ANN");
  }
  {
    const testing::ScopedEnv env{{"USER", "\xff"}, {"USERNAME", std::nullopt}};
    EXPECT_EQ(login_user_name(target), "your account");
  }
}

}  // namespace
}  // namespace yarvo::sshsetup
