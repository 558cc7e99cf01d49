// `yarvo ssh setup` as the built binary against loopback sshd helpers whose
// sshd also reads HOME/.ssh/authorized_keys, so what setup (and the user's
// pasted lines) write there is what decides key login. ssh runs through a
// wrapper first on PATH that gives it a config of the test's own, and no
// agent is set: neither `ssh -G` nor a login ever sees this account's keys.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "config/config.hpp"
#include "journal/apply.hpp"
#include "journal/journal.hpp"
#include "helper/remotesys.hpp"
#include "helper/ssh/attempts.hpp"
#include "setup/sshsetup/linux_route.hpp"
#include "setup/sshsetup/record.hpp"
#include "config/state.hpp"
#include "support/process.hpp"
#include "support/sshd_fixture.hpp"
#include "support/terminal.hpp"
#include "e2e/ssh_setup_support.hpp"

namespace yarvo {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::read_file;
using testing::write_file;
namespace change = journal::change;

using e2e::SshSetupBinary;
using e2e::kPressEnter;
using e2e::start_helper;

TEST_F(SshSetupBinary, NewHostWhoseKeyWorksIsPinnedAndAdded) {
  use_identity(box_->identity_file());
  auto r = yarvo(setup_args("h1", *box_));
  ASSERT_EQ(r.status, 0u) << r.err;
  EXPECT_EQ(r.err, "yarvo: done: key login to h1 at 127.0.0.1 already works; nothing to change\n");
  EXPECT_EQ(read_file(config_dir() / "known_hosts"), "yarvo-h1 " + box_->host_key_line() + "\n");
  auto config = Config::load(config_dir() / "config.toml");
  ASSERT_TRUE(config.ok()) << config.error();
  ASSERT_EQ(config.value().host.size(), 1u);
  const HostConfig& host = config.value().host[0];
  EXPECT_EQ(host.name, "h1");
  EXPECT_EQ(host.address, "127.0.0.1");
  EXPECT_EQ(host.port, box_->port());
  EXPECT_EQ(host.user, box_->user());
  EXPECT_EQ(host.identity, std::nullopt);
  auto state = state::State::load(state_dir() / "hosts.json");
  ASSERT_TRUE(state.ok());
  ASSERT_NE(state.value().host("h1"), nullptr);
  EXPECT_EQ(state.value().host("h1")->address, "127.0.0.1");
  EXPECT_FALSE(fs::exists(record("h1")));
  EXPECT_FALSE(fs::exists(own_key()));
  EXPECT_THAT(scratch_files(), ::testing::IsEmpty());

  // Configured now, and still working: nothing changes, nothing is asked.
  const std::string before = read_file(config_dir() / "config.toml");
  auto again = yarvo({"ssh", "setup", "H1", "--address", "10.9.9.9", "--port", "1"});
  ASSERT_EQ(again.status, 0u) << again.err;
  EXPECT_EQ(again.err, "yarvo: done: key login to H1 at 127.0.0.1 already works; nothing to change\n");
  EXPECT_EQ(read_file(config_dir() / "config.toml"), before);
}

TEST_F(SshSetupBinary, RefusalsBeforeAnyKeyIsChosen) {
  // No --fingerprint and no terminal: the host key cannot be confirmed.
  auto unconfirmed = yarvo(setup_args("h1", *box_, false));
  EXPECT_EQ(unconfirmed.status, 125u);
  EXPECT_THAT(unconfirmed.err,
              EndsWith(fmt::format("yarvo: error: cannot add host `h1`: the host key {0} needs confirmation; run "
                                   "this in a terminal, or pass --fingerprint SHA256:... (get it on h1 with: "
                                   "ssh-keygen -lf /etc/ssh/ssh_host_ed25519_key.pub)\n",
                                   box_->fingerprint())));
  EXPECT_THAT(unconfirmed.err, Not(HasSubstr("key login")));
  EXPECT_FALSE(fs::exists(own_key()));
  EXPECT_THAT(scratch_files(), ::testing::IsEmpty());
  EXPECT_FALSE(fs::exists(config_dir() / "config.toml"));

  // A record refuses the setup before config.toml is read, and before any
  // connection.
  write_file(record("h1"), "{}");
  write_file(config_dir() / "config.toml", "[[[ not toml");
  auto recorded = yarvo(setup_args("H1", *box_));
  EXPECT_EQ(recorded.status, 125u);
  EXPECT_EQ(recorded.err, fmt::format("yarvo: error: cannot add host `H1`: already set up (record {}); run `yarvo "
                                      "ssh setup H1 --undo` first\n",
                                      record("h1").string()));
  fs::remove(record("h1"));
  fs::remove(config_dir() / "config.toml");

  // --key files are checked once the host answered and refused the login.
  write_file(dir_.path() / "k.PUB", "ssh-ed25519 AAAA\n");
  write_file(dir_.path() / "blank.pub", "\nssh-ed25519 AAAA\n");
  for (const auto& [file, reason] :
       {std::pair{dir_.path() / "k.PUB", "--key must name a public key file ending in .pub, not {}"},
        std::pair{dir_.path() / "blank.pub", "{} is not an ssh public key"}}) {
    auto args = setup_args("h1", *box_);
    args.insert(args.end(), {"--key", file.string()});
    auto r = yarvo(args);
    EXPECT_EQ(r.status, 125u);
    EXPECT_EQ(r.err, fmt::format("yarvo: info: h1 at 127.0.0.1:{} answers but refuses key login; setting it up\n"
                                 "yarvo: error: cannot add host `h1`: {}\n",
                                 box_->port(), fmt::format(fmt::runtime(reason), file.string())));
  }
  EXPECT_FALSE(fs::exists(own_key()));
  EXPECT_FALSE(fs::exists(config_dir() / "config.toml"));

  // A configured host whose key is not pinned is not found; its settings
  // win over --address and no question is asked.
  write_file(config_dir() / "config.toml",
             fmt::format("[[host]]\nname = \"c1\"\naddress = \"127.0.0.1\"\nport = {}\n", box_->port()));
  auto unpinned = yarvo({"ssh", "setup", "c1", "--address", "127.0.0.9"});
  EXPECT_EQ(unpinned.status, 125u);
  EXPECT_THAT(unpinned.err, StartsWith("yarvo: error: "));
  EXPECT_THAT(unpinned.err, HasSubstr("127.0.0.1"));
  EXPECT_THAT(unpinned.err, Not(HasSubstr("127.0.0.9")));
  EXPECT_THAT(unpinned.err, Not(HasSubstr("fingerprint")));
  EXPECT_FALSE(fs::exists(own_key()));
}

TEST_F(SshSetupBinary, OwnKeyMadeThenPastedAtTheTerminalAndRecorded) {
  auto args = setup_args("h1", *box_);
  args.push_back("--no-password");

  // No terminal: the pair is made, the lines shown, and nothing waits.
  auto r = yarvo(args);
  EXPECT_EQ(r.status, 125u);
  const std::string pub = std::string(utf8::trim_white_space(read_file(own_key().string() + ".pub")));
  EXPECT_EQ(r.err, fmt::format("yarvo: info: h1 at 127.0.0.1:{} answers but refuses key login; setting it up\n"
                               "yarvo: note: created yarvo's own key {}\n"
                               "yarvo: note: --no-password: not asking for a password; the key is added by hand\n"
                               "yarvo: info: On h1, open a terminal and paste these three lines:\n"
                               "yarvo: next: run the lines above on h1, then rerun the same `yarvo ssh setup h1` "
                               "command\n"
                               "yarvo: error: cannot add host `h1`: yarvo's key is not installed there yet, and "
                               "there is no terminal to wait on\n",
                               box_->port(), own_key().string()));
  EXPECT_THAT(pub, StartsWith("ssh-ed25519 "));
  EXPECT_THAT(pub, EndsWith(" yarvo@laptop9"));
  struct stat st{};
  ASSERT_EQ(::stat(own_key().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(r.out, StartsWith("\nmkdir -p ~/.ssh && chmod 700 ~/.ssh\necho 'no-agent-forwarding,no-port-"
                                "forwarding,no-X11-forwarding " + pub + " yarvo:"));
  EXPECT_THAT(r.out, EndsWith("' >> ~/.ssh/authorized_keys\nchmod 600 ~/.ssh/authorized_keys\n\n"));
  EXPECT_FALSE(fs::exists(record("h1")));
  // Each run spends two refused logins (the resolution and the first test of
  // the chosen key); two runs back to back would reach the ledger's limit.
  forget_failed_logins();

  // At a terminal the pair is found again; the user pastes the lines.
  auto terminal = on_terminal(args);
  const std::string pasted = paste_and_press_enter(*terminal, *box_);
  ASSERT_EQ(terminal->finish(), 0u) << terminal->output();
  const std::string& said = terminal->output();
  EXPECT_THAT(said, HasSubstr("yarvo: note: using your existing key " + pub.substr(0, pub.rfind(' ')) + "\n"));
  EXPECT_THAT(said, HasSubstr("yarvo: done: Key works. h1 is ready.\n"));
  EXPECT_THAT(said, EndsWith("yarvo: done: key login to h1 works; undo with `yarvo ssh setup h1 --undo`\n"));
  EXPECT_THAT(read_file(home_keys(*box_)), HasSubstr(pasted + "\n"));

  const std::string text = read_file(record("h1"));
  EXPECT_THAT(text, StartsWith("{\n  \"host\": \"h1\",\n  \"address\": \"127.0.0.1\",\n  \"port\": "));
  EXPECT_THAT(text, HasSubstr(",\n  \"identity_set\": false,\n  \"host_added\": true,\n  \"changes_from\": 0\n}"));
  EXPECT_THAT(text, EndsWith("}"));
  auto parsed = sshsetup::parse_record(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  const sshsetup::Record& rec = parsed.value();
  EXPECT_EQ(rec.user, box_->user());
  EXPECT_EQ(rec.identity, own_key().string());
  EXPECT_TRUE(rec.local.entries.empty()) << "the pair was made by the first run";
  const std::string home = box_->state_root().string();
  const std::string marker = pasted.substr(pasted.rfind(' ') + 1);
  ASSERT_EQ(rec.remote.entries.size(), 4u);
  EXPECT_EQ(rec.remote.entries[0].change, journal::Change(change::EnsureDir{home + "/.ssh"}));
  EXPECT_EQ(rec.remote.entries[1].change, journal::Change(change::SetUnixMode{home + "/.ssh", 0700}));
  EXPECT_EQ(rec.remote.entries[2].change,
            journal::Change(change::EnsureLine{home + "/.ssh/authorized_keys", pasted.substr(0, pasted.rfind(' ')),
                                               marker}));
  EXPECT_EQ(rec.remote.entries[2].prior, journal::Prior(journal::prior::Line{false, false}));
  EXPECT_EQ(rec.remote.entries[3].change, journal::Change(change::SetUnixMode{home + "/.ssh/authorized_keys", 0600}));

  auto config = Config::load(config_dir() / "config.toml");
  ASSERT_TRUE(config.ok());
  ASSERT_EQ(config.value().host.size(), 1u);
  EXPECT_EQ(config.value().host[0].identity, own_key().string());
  EXPECT_EQ(read_file(config_dir() / "known_hosts"), "yarvo-h1 " + box_->host_key_line() + "\n");

  // The refused key logins were no failed passwords: nothing is counted.
  const auto ledger = ssh::attempts::load_ledger(state_dir() / "auth-failures.json");
  EXPECT_EQ(ledger.hosts.count("h1"), 0u);

  // A second setup is refused while the record stands.
  auto twice = yarvo(args);
  EXPECT_EQ(twice.status, 125u);
  EXPECT_THAT(twice.err, HasSubstr("already set up (record "));

  // Reverting the record's helper journal takes the pasted line away again.
  remotesys::RemoteSystem remote(ssh::SshTarget{"h1", "127.0.0.1", box_->port(), box_->user(), own_key()},
                                 ssh::SshContext{config_dir() / "known_hosts", 5});
  journal::Journal journal = rec.remote;
  auto reverted = journal::apply::revert_remote(journal, remote);
  ASSERT_TRUE(reverted.ok()) << reverted.error().display();
  EXPECT_THAT(read_file(home_keys(*box_)), Not(HasSubstr(marker)));
}

// At umask 000 the folders made for yarvo's own key pair, the config folder
// and its missing parents, are the user's alone all the same.
TEST_F(SshSetupBinary, FoldersMadeForTheOwnKeyDoNotFollowTheUmask) {
  const fs::path top = dir_.path() / "deep";
  const fs::path config = top / "er" / "config";
  extra_env_.push_back("YARVO_CONFIG_DIR=" + config.string());
  auto args = setup_args("h1", *box_);
  args.push_back("--no-password");
  spawn::ChildCommand command("sh", {"-c", "umask 000; exec \"$@\"", "sh", YARVO_BINARY});
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.env_clear = true;
  for (const auto& line : env()) {
    const auto eq = line.find('=');
    command.set_env(line.substr(0, eq), line.substr(eq + 1));
  }
  command.cwd = dir_.path();
  auto r = testing::run_process(std::move(command));
  EXPECT_EQ(r.status, 125u) << r.err;
  ASSERT_TRUE(fs::exists(config / "id_ed25519")) << r.err;
  for (const fs::path& dir : {top, top / "er", config}) {
    struct stat st{};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
}

TEST_F(SshSetupBinary, DarwinIsRefusedAndAFailedApplyIsRolledBack) {
  auto args = setup_args("h1", *box_);
  args.push_back("--no-password");
  box_->add_shim("uname", "#!/bin/sh\nif [ \"$1\" = -s ]; then echo Darwin; else exec /bin/uname \"$@\"; fi\n");
  {
    auto terminal = on_terminal(args);
    paste_and_press_enter(*terminal, *box_);
    EXPECT_EQ(terminal->finish(), 125u);
    EXPECT_THAT(terminal->output(), EndsWith("yarvo: error: cannot add host `h1`: 127.0.0.1 is Darwin, not Linux\n"));
  }
  EXPECT_FALSE(fs::exists(record("h1")));
  EXPECT_TRUE(fs::exists(own_key())) << "only a failed apply takes the new pair back";

  // A fresh start whose last change fails on the helper.
  forget_failed_logins();
  fs::remove(box_->bin_dir() / "uname");
  fs::remove(own_key());
  fs::remove(own_key().string() + ".pub");
  fs::remove(home_keys(*box_));
  box_->add_shim("chmod",
                 "#!/bin/sh\nif [ \"$1\" = 600 ]; then echo 'chmod: not here' >&2; exit 1; fi\nexec /bin/chmod \"$@\"\n");
  auto terminal = on_terminal(args);
  const std::string pasted = paste_and_press_enter(*terminal, *box_);
  EXPECT_EQ(terminal->finish(), 125u);
  EXPECT_THAT(terminal->output(), HasSubstr("yarvo: note: created yarvo's own key "));
  EXPECT_THAT(terminal->output(), HasSubstr("yarvo: error: cannot add host `h1`: authorizing the key failed and was "
                                            "rolled back: change 3 failed: "));
  EXPECT_THAT(terminal->output(), HasSubstr("chmod: not here"));
  EXPECT_FALSE(fs::exists(own_key()));
  EXPECT_FALSE(fs::exists(own_key().string() + ".pub"));
  EXPECT_THAT(read_file(home_keys(*box_)), Not(HasSubstr(pasted)));
  EXPECT_FALSE(fs::exists(record("h1")));
  EXPECT_FALSE(fs::exists(config_dir() / "config.toml"));
}

// A configured Windows helper, played by the loopback sshd: yarvo-setup
// cannot run here, so the command is shown and the user runs it.
TEST_F(SshSetupBinary, WindowsHelperQuestionRecordAndManualCommand) {
  write_file(config_dir() / "config.toml",
             fmt::format("[[host]]\nname = \"w1\"\naddress = \"127.0.0.1\"\nport = {}\nuser = \"{}\"\nos = "
                         "\"windows\"\n",
                         box_->port(), box_->user()));
  write_file(config_dir() / "known_hosts", box_->known_hosts_line("yarvo-w1"));
  box_->set_authorized_keys("");

  // Only the five yes forms agree.
  auto declined = on_terminal({"ssh", "setup", "w1", "--rsudo"});
  ASSERT_TRUE(declined->wait_for("? [y/N] ")) << declined->output();
  EXPECT_THAT(declined->output(), HasSubstr("yarvo: Run `yarvo-setup install --host --native --authorized-key "
                                            "'ssh-ed25519 "));
  declined->type("yEs\n");
  ASSERT_TRUE(declined->wait_for(kPressEnter)) << declined->output();
  EXPECT_THAT(declined->output(), HasSubstr("yarvo: note: not elevating; showing the command instead\n"));
  EXPECT_FALSE(fs::exists(config_dir() / "changes.json"));
  for (int check = 1; check <= 2; ++check) {
    declined->type("\n");
    ASSERT_TRUE(declined->wait_for("The key still does not work on w1. yarvo tried logging in as " + box_->user()))
        << declined->output();
  }
  // The refused key checks are no failed passwords: nothing is counted.
  EXPECT_EQ(ssh::attempts::load_ledger(state_dir() / "auth-failures.json").hosts.count("w1"), 0u);
  // Refused passwords of another run reach the ledger's limit meanwhile: the
  // next check is held back instead of risking a ban.
  for (int i = 0; i < 4; ++i) {
    ssh::attempts::LedgerFile(state_dir() / "auth-failures.json").record_failure("w1", ssh::attempts::LoginOrigin::User);
  }
  declined->type("\n");
  EXPECT_EQ(declined->finish(), 125u);
  EXPECT_THAT(declined->output(), HasSubstr("yarvo: warning: yarvo is holding back: too many failed logins"));
  EXPECT_THAT(declined->output(), EndsWith("yarvo: error: cannot add host `w1`: stopped checking the key to stay "
                                           "under the helper's failed-login limit; wait a few minutes and rerun\n"));
  forget_failed_logins();

  // Agreed: recorded first, then no route is there; the user runs it.
  auto agreed = on_terminal({"ssh", "setup", "w1", "--rsudo"});
  ASSERT_TRUE(agreed->wait_for("? [y/N] ")) << agreed->output();
  agreed->type("yes\n");
  ASSERT_TRUE(agreed->wait_for(kPressEnter)) << agreed->output();
  EXPECT_THAT(agreed->output(), HasSubstr("yarvo: note: not elevated: "));
  EXPECT_THAT(agreed->output(), HasSubstr("yarvo: info: On w1, open PowerShell as Administrator and run this"));
  auto log = journal::Journal::load(config_dir() / "changes.json");
  ASSERT_TRUE(log.ok());
  ASSERT_EQ(log.value().entries.size(), 1u);
  EXPECT_EQ(journal::tag(log.value().entries[0].change), "action");
  box_->set_authorized_keys(read_file(own_key().string() + ".pub"));
  agreed->type("\n");
  ASSERT_EQ(agreed->finish(), 0u) << agreed->output();
  EXPECT_THAT(agreed->output(), HasSubstr("yarvo: done: Key works. w1 is ready.\n"));
  EXPECT_THAT(agreed->output(), EndsWith("yarvo: done: key login to w1 works; undo with `yarvo ssh setup w1 --undo`\n"));

  auto rec = sshsetup::parse_record(read_file(record("w1")));
  ASSERT_TRUE(rec.ok()) << rec.error().text();
  EXPECT_TRUE(rec.value().remote.entries.empty());
  EXPECT_TRUE(rec.value().identity_set);
  EXPECT_FALSE(rec.value().host_added);
  EXPECT_EQ(rec.value().changes_from, 1u) << "after the action, before the identity edit";
  auto config = Config::load(config_dir() / "config.toml");
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config.value().host[0].identity, own_key().string());
}

// The same helper with its WSL distribution in the config (a Linux host at
// its address): the UAC prompt on its desktop is reached through WSL, and
// the stand-in powershell.exe there does what yarvo-setup would.
TEST_F(SshSetupBinary, WindowsHelperElevatesThroughItsWslDesktop) {
  const auto wsl = testing::SshdFixture::start();
  write_file(config_dir() / "config.toml",
             fmt::format("[[host]]\nname = \"w1\"\naddress = \"127.0.0.1\"\nport = {}\nuser = \"{}\"\nos = "
                         "\"windows\"\n[[host]]\nname = \"wsl1\"\naddress = \"127.0.0.1\"\nport = {}\nuser = "
                         "\"{}\"\nidentity = \"{}\"\n",
                         box_->port(), box_->user(), wsl->port(), wsl->user(), wsl->identity_file().string()));
  write_file(config_dir() / "known_hosts", box_->known_hosts_line("yarvo-w1") + wsl->known_hosts_line("yarvo-wsl1"));
  box_->set_authorized_keys("");
  wsl->add_shim("powershell.exe", "#!/bin/sh\nprintf '%s\\n' \"$2\" >> \"$HOME/calls.log\"\n"
                                  "[ \"$2\" = -EncodedCommand ] || exit 0\nmkdir -p '" +
                                      home_keys(*box_).parent_path().string() + "'\ncat '" + own_key().string() +
                                      ".pub' >> '" + home_keys(*box_).string() + "'\n");

  auto agreed = on_terminal({"ssh", "setup", "w1", "--rsudo"});
  ASSERT_TRUE(agreed->wait_for("? [y/N] ")) << agreed->output();
  agreed->type("yes\n");
  ASSERT_TRUE(agreed->wait_for("yarvo: done: Key works. w1 is ready.\n")) << agreed->output();
  ASSERT_EQ(agreed->finish(), 0u) << agreed->output();
  EXPECT_THAT(agreed->output(), Not(HasSubstr("not elevated")));
  EXPECT_EQ(read_file(wsl->state_root() / "calls.log"), "-Command\n-EncodedCommand\n");
}

}  // namespace
}  // namespace yarvo
