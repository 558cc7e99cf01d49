// `yarvo ssh setup` over a password login, as the built binary against a
// loopback helper that takes a test account's password. ssh asks a test
// askpass program (passed through YARVO_SSH_PASS_ENV), which answers from a
// file and notes each prompt; yarvo itself never sees the password.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "e2e/ssh_setup_support.hpp"
#include "helper/ssh/attempts.hpp"
#include "setup/sshsetup/record.hpp"
#include "support/process.hpp"
#include "support/sshd_fixture.hpp"

namespace yarvo {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::read_file;
using testing::write_file;

class SshPassword : public e2e::SshSetupBinary {
 protected:
  void SetUp() override {
    try {
      account_ = testing::password_account();
    } catch (const std::exception& e) {
      GTEST_SKIP() << "no password login to test: " << e.what();
    }
    SshSetupBinary::SetUp();
    testing::SshdFixture::Options options;
    options.home_keys = true;
    options.login_user = account_.user;
    options.password_login = true;
    box_ = testing::SshdFixture::start(options);
    write_file(askpass(), "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + prompts().string() + "'\ncat '" +
                              password_file().string() + "'\n",
               true);
    type_password(account_.password);
    extra_env_ = {"SSH_ASKPASS=" + askpass().string(), "SSH_ASKPASS_REQUIRE=force", "DISPLAY=:0",
                  "YARVO_SSH_PASS_ENV=SSH_ASKPASS,SSH_ASKPASS_REQUIRE,DISPLAY"};
  }

  void type_password(const std::string& password) const { write_file(password_file(), password + "\n"); }
  std::vector<std::string> asked() const {
    return fs::exists(prompts()) ? testing::lines_of(read_file(prompts())) : std::vector<std::string>{};
  }
  std::size_t ledger_entries(const std::string& host) const {
    const auto ledger = ssh::attempts::load_ledger(state_dir() / "auth-failures.json");
    const auto found = ledger.hosts.find(host);
    if (found == ledger.hosts.end()) return 0;
    for (const auto& entry : found->second) EXPECT_TRUE(entry.user);
    return found->second.size();
  }
  static unsigned mode_of(const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }

  fs::path askpass() const { return dir_.path() / "askpass"; }
  fs::path prompts() const { return dir_.path() / "prompts"; }
  fs::path password_file() const { return dir_.path() / "password"; }

  testing::PasswordAccount account_;
};

TEST_F(SshPassword, NoTerminalMeansYesAndTheUndoNeedsNoPassword) {
  // The helper's own key directory and a key of its own, with loose modes.
  ASSERT_EQ(box_->run("mkdir -p ~/.ssh && chmod 755 ~/.ssh && echo 'ssh-rsa AAAAtheirs t@x' > "
                      "~/.ssh/authorized_keys && chmod 644 ~/.ssh/authorized_keys")
                .status,
            0u);
  auto r = yarvo(setup_args("h1", *box_));
  ASSERT_EQ(r.status, 0u) << r.err;
  const std::string note = "yarvo: note: ssh now asks for " + account_.user +
                           "'s password on h1 (typing is hidden; yarvo never sees or stores it).\n";
  EXPECT_THAT(r.err, HasSubstr(note));
  EXPECT_THAT(r.err, Not(HasSubstr("Do you know the password")));
  EXPECT_THAT(r.err, EndsWith("yarvo: done: key login to h1 works; undo with `yarvo ssh setup h1 --undo`\n"));
  EXPECT_THAT(scratch_files(), IsEmpty()) << "no prompt file is left behind";

  const std::string pub(utf8::trim_white_space(read_file(own_key().string() + ".pub")));
  const std::string keys = read_file(home_keys(*box_));
  const std::regex line("ssh-rsa AAAAtheirs t@x\nno-agent-forwarding,no-port-forwarding,no-X11-forwarding " +
                        std::regex_replace(pub, std::regex(R"([.+*?^$()\[\]{}|\\])"), R"(\$&)") +
                        " yarvo:[0-9]+-[0-9]+\n");
  EXPECT_TRUE(std::regex_match(keys, line)) << keys;
  EXPECT_EQ(mode_of(box_->state_root() / ".ssh"), 0700u);
  EXPECT_EQ(mode_of(home_keys(*box_)), 0600u);
  // Every prompt named the host as typed, not the tool's alias for it.
  ASSERT_THAT(asked(), Not(IsEmpty()));
  for (const auto& prompt : asked()) EXPECT_EQ(prompt, account_.user + "@h1's password: ");

  // The undo goes back over the key login: no password is asked.
  const std::size_t prompts_before = asked().size();
  auto undone = yarvo({"ssh", "setup", "h1", "--undo"});
  ASSERT_EQ(undone.status, 0u) << undone.err;
  EXPECT_EQ(undone.err, "yarvo: done: undid the ssh setup of h1\n");
  EXPECT_EQ(asked().size(), prompts_before);
  EXPECT_EQ(read_file(home_keys(*box_)), "ssh-rsa AAAAtheirs t@x\n");
  EXPECT_EQ(mode_of(box_->state_root() / ".ssh"), 0755u);
  EXPECT_EQ(mode_of(home_keys(*box_)), 0644u);
  EXPECT_FALSE(fs::exists(record("h1")));
}

TEST_F(SshPassword, ThePasswordIsAskedOnceForTheWholeSetup) {
  // Whatever is typed after the first prompt is wrong: a setup that asked
  // again would fail part way and roll back.
  write_file(askpass(), "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + prompts().string() + "'\ncat '" +
                            password_file().string() + "'\nprintf 'not-it\\n' > '" + password_file().string() +
                            "'\n",
             true);
  auto r = yarvo(setup_args("h1", *box_));
  ASSERT_EQ(r.status, 0u) << r.err;
  EXPECT_THAT(r.err, EndsWith("yarvo: done: key login to h1 works; undo with `yarvo ssh setup h1 --undo`\n"));
  EXPECT_EQ(asked(), std::vector<std::string>{account_.user + "@h1's password: "});
  EXPECT_EQ(box_->count_in_log("Failed password for " + account_.user), 0u);
  EXPECT_THAT(read_file(home_keys(*box_)), HasSubstr(" yarvo:"));
  auto record_file = sshsetup::read_record(record("h1"));
  ASSERT_TRUE(record_file.has_value());
  EXPECT_TRUE(record_file->finished);
  // The shared login ended with the setup, its folder with it.
  for (const auto& entry : fs::directory_iterator(state_dir())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("ssh-shared.")) << entry.path();
  }
}

TEST_F(SshPassword, AnUndoWhoseKeyIsRefusedAsksThePasswordOnce) {
  auto r = yarvo(setup_args("h1", *box_));
  ASSERT_EQ(r.status, 0u) << r.err;
  // Someone took the key line away by hand since.
  ASSERT_EQ(box_->run("sed -i '/yarvo:/d' ~/.ssh/authorized_keys").status, 0u);
  // From here on whatever is typed after the first prompt is wrong: an undo
  // that asked again would fail part way.
  const std::size_t prompts_before = asked().size();
  write_file(askpass(), "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + prompts().string() + "'\ncat '" +
                            password_file().string() + "'\nprintf 'not-it\\n' > '" + password_file().string() +
                            "'\n",
             true);
  const std::size_t refused_before = box_->count_in_log("Failed password for " + account_.user);
  auto undone = yarvo({"ssh", "setup", "h1", "--undo"});
  ASSERT_EQ(undone.status, 0u) << undone.err;
  EXPECT_EQ(undone.err, "yarvo: note: key login to h1 is refused; ssh now asks for " + account_.user +
                            "'s password on h1 (typing is hidden; yarvo never sees or stores it).\n"
                            "yarvo: done: undid the ssh setup of h1\n");
  const auto prompts = asked();
  ASSERT_EQ(prompts.size(), prompts_before + 1);
  EXPECT_EQ(prompts.back(), account_.user + "@h1's password: ");
  EXPECT_EQ(box_->count_in_log("Failed password for " + account_.user), refused_before);
  EXPECT_FALSE(fs::exists(record("h1")));
  EXPECT_THAT(scratch_files(), IsEmpty()) << "no prompt file is left behind";
  for (const auto& entry : fs::directory_iterator(state_dir())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("ssh-shared.")) << entry.path();
  }
}

TEST_F(SshPassword, AnUndoWithNothingToAskOnTriesNoPassword) {
  auto r = yarvo(setup_args("h1", *box_));
  ASSERT_EQ(r.status, 0u) << r.err;
  ASSERT_EQ(box_->run("sed -i '/yarvo:/d' ~/.ssh/authorized_keys").status, 0u);
  const std::string keys = read_file(home_keys(*box_));
  const std::size_t logins_before = box_->count_in_log("password for " + account_.user);
  const std::size_t connections_before = box_->count_in_log("Connection from ");
  const std::size_t prompts_before = asked().size();

  // No askpass program, and no terminal: setsid starts yarvo in a session of
  // its own, without one even when the tests run at a terminal.
  extra_env_.clear();
  spawn::ChildCommand command("setsid", {YARVO_BINARY, "ssh", "setup", "h1", "--undo"});
  command.env_clear = true;
  for (const auto& line : env()) {
    const auto eq = line.find('=');
    command.set_env(line.substr(0, eq), line.substr(eq + 1));
  }
  command.cwd = dir_.path();
  command.in = spawn::Stdio::Null;
  const auto undone = testing::run_process(std::move(command));
  EXPECT_EQ(undone.status, 125u) << undone.err;
  EXPECT_EQ(undone.err,
            "yarvo: warning: Not asking for a password on h1: there is no terminal to ask it on.\n"
            "yarvo: error: cannot add host `h1`: key login is refused and there is no terminal to ask for the "
            "password; run the undo at a terminal\n");
  EXPECT_EQ(box_->count_in_log("password for " + account_.user), logins_before);
  // The key login, refused, is the one connection made: no password login
  // was even begun.
  EXPECT_EQ(box_->count_in_log("Connection from "), connections_before + 1);
  EXPECT_EQ(asked().size(), prompts_before);
  EXPECT_EQ(ledger_entries("h1"), 0u);
  // Nothing was taken back; the undo can be run again from a terminal.
  EXPECT_EQ(read_file(home_keys(*box_)), keys);
  EXPECT_TRUE(fs::exists(record("h1")));
  EXPECT_THAT(scratch_files(), IsEmpty());
}

TEST_F(SshPassword, AWrongPasswordCountsOnceAndTurnsToThePasteRoute) {
  // Without a password the run spends its refused key logins only.
  auto args = setup_args("h1", *box_);
  args.push_back("--no-password");
  auto baseline = yarvo(args);
  ASSERT_EQ(baseline.status, 125u);
  const std::size_t without = ledger_entries("h1");
  // Refused keys are no failed passwords.
  EXPECT_EQ(without, 0u);
  forget_failed_logins();

  type_password("not-" + account_.password);
  auto r = yarvo(setup_args("h1", *box_));
  EXPECT_EQ(r.status, 125u);
  EXPECT_EQ(ledger_entries("h1"), without + 1);
  EXPECT_EQ(box_->count_in_log("Failed password for " + account_.user), 1u);
  EXPECT_THAT(r.err, HasSubstr("yarvo: warning: That password did not work on h1.\n"
                               "yarvo: note: Most likely " + account_.user +
                               " has no password set (common with automatic login) or h1 only allows key logins; "
                               "other causes are in docs/troubleshooting.md, \"yarvo add says Permission denied\".\n"
                               "yarvo: info: Let's do it the other way:\n"
                               "yarvo: info: On h1, open a terminal and paste these three lines:\n"));
  EXPECT_THAT(r.err, EndsWith("yarvo: error: cannot add host `h1`: yarvo's key is not installed there yet, and there "
                              "is no terminal to wait on\n"));
  EXPECT_THAT(r.out, HasSubstr("chmod 600 ~/.ssh/authorized_keys\n"));
  for (const auto& name : scratch_files()) EXPECT_THAT(name, Not(HasSubstr("prompt"))) << "no prompt file is left";
  EXPECT_FALSE(fs::exists(record("h1")));
}

TEST_F(SshPassword, NothingToAskOnMeansNoPasswordTriedAndNoneCounted) {
  // No askpass program, and no terminal: setsid starts yarvo in a session of
  // its own, without one even when the tests run at a terminal.
  extra_env_.clear();
  const auto detached = [&] {
    auto args = setup_args("h1", *box_);
    args.insert(args.begin(), YARVO_BINARY);
    spawn::ChildCommand command("setsid", std::move(args));
    command.env_clear = true;
    for (const auto& line : env()) {
      const auto eq = line.find('=');
      command.set_env(line.substr(0, eq), line.substr(eq + 1));
    }
    command.cwd = dir_.path();
    command.in = spawn::Stdio::Null;
    return testing::run_process(std::move(command));
  };
  const auto r = detached();
  EXPECT_EQ(r.status, 125u) << r.err;
  EXPECT_THAT(r.err, HasSubstr("yarvo: warning: Not asking for a password on h1: there is no terminal to ask it on.\n"
                               "yarvo: note: No password: yarvo will show you what to paste on h1 instead.\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("That password did not work")));
  EXPECT_THAT(r.err, Not(HasSubstr("ssh now asks for")));
  EXPECT_THAT(r.err, EndsWith("yarvo: error: cannot add host `h1`: yarvo's key is not installed there yet, and there "
                              "is no terminal to wait on\n"));
  EXPECT_EQ(ledger_entries("h1"), 0u);
  EXPECT_EQ(box_->count_in_log("password for " + account_.user), 0u);

  // The same run again is not held back: it still offers the lines to paste.
  const auto again = detached();
  EXPECT_THAT(again.err, Not(HasSubstr("holding back")));
  EXPECT_THAT(again.err, HasSubstr("yarvo: warning: Not asking for a password on h1: there is no terminal"));
  EXPECT_EQ(ledger_entries("h1"), 0u);
}

TEST_F(SshPassword, AtATerminalTheQuestionDecides) {
  const std::string question = "Do you know the password of " + account_.user + " on h1? [Y/n] ";
  {
    auto declined = on_terminal(setup_args("h1", *box_));
    ASSERT_TRUE(declined->wait_for(question)) << declined->output();
    EXPECT_THAT(declined->output(),
                HasSubstr("yarvo: note: To let this laptop log in to h1 without a password from now on, yarvo puts a "
                          "key on h1 once.\nyarvo: note: (If " + account_.user +
                          " has no password, or you are not sure, answer n: yarvo shows three lines to paste on h1 "
                          "instead.)\n"));
    declined->type("n\n");
    ASSERT_TRUE(declined->wait_for(e2e::kPressEnter)) << declined->output();
    EXPECT_THAT(declined->output(), HasSubstr("yarvo: note: No password: yarvo will show you what to paste on h1 instead."));
    EXPECT_THAT(asked(), IsEmpty());
  }
  forget_failed_logins();

  auto agreed = on_terminal(setup_args("h1", *box_));
  ASSERT_TRUE(agreed->wait_for(question)) << agreed->output();
  agreed->type("\n");
  ASSERT_EQ(agreed->finish(), 0u) << agreed->output();
  EXPECT_THAT(agreed->output(), HasSubstr("yarvo: note: ssh now asks for " + account_.user + "'s password on h1"));
  EXPECT_THAT(asked(), Not(IsEmpty()));
  EXPECT_TRUE(fs::exists(record("h1")));
}

}  // namespace
}  // namespace yarvo
