// `yarvo ssh setup HOST --undo` against loopback helpers that allow key
// logins only: the helper's changes go back over one key login held open for
// the whole walk, then this laptop's, the configuration and the change log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "config/changelog.hpp"
#include "config/config.hpp"
#include "config/config_edit.hpp"
#include "e2e/ssh_setup_support.hpp"
#include "journal/apply.hpp"
#include "journal/journal.hpp"
#include "config/paths.hpp"
#include "cli/render_capture.hpp"
#include "helper/remotesys.hpp"
#include "helper/ssh/attempts.hpp"
#include "setup/sshsetup/linux_route.hpp"
#include "setup/sshsetup/record.hpp"
#include "setup/sshsetup/undo.hpp"
#include "config/state.hpp"

namespace yarvo {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::read_file;
using testing::write_file;

// Runs the built binary, and in the later fixture calls undo_setup in-process, to check that
// undoing a setup removes what it added and leaves other people's data alone. SshUndo makes real
// setups by pasting into a helper, then compares key files, configuration, state and change log
// with what stood before. SshUndoSteps builds one record by hand, so a test can bend its port, its
// entries or the delete step before the undo reads it. In both, the record file is the hinge: it
// has to exist for an undo to start, and its removal marks a finished one.
class SshUndo : public e2e::SshSetupBinary {
 protected:
  // A paste setup of `name` on `box` at a terminal; the pasted line.
  std::string paste_setup(const std::string& name, const testing::SshdFixture& box) {
    auto args = setup_args(name, box);
    args.push_back("--no-password");
    auto terminal = on_terminal(args);
    // The terminal run is still waiting at this point, so the paste has to happen before finish()
    // can collect an exit status.
    const std::string pasted = paste_and_press_enter(*terminal, box);
    EXPECT_EQ(terminal->finish(), 0u) << terminal->output();
    forget_failed_logins();
    return pasted;
  }

  // Lists the top level of the state folder, in no particular order. The folder must exist,
  // because directory_iterator throws otherwise.
  std::vector<std::string> state_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(state_dir())) names.push_back(entry.path().filename().string());
    return names;
  }

  // Masks st_mode down to the nine permission bits, so a folder stored as 040700 comes back as
  // 0700. If stat fails, the zeroed struct yields 0, which cannot pass for an expected 0700.
  static unsigned mode_of(const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }
};

TEST_F(SshUndo, PasteSetupIsTakenBackOverOneKeyLoginWithoutAPassword) {
  // The helper keeps a key of its own, which the undo must leave alone.
  const std::string theirs = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOtheroneXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX them@x\n";
  // Written before the setup, so that the file after the undo can be compared byte for byte with
  // this one line.
  write_file(home_keys(*box_), theirs);
  const std::string pasted = paste_setup("h1", *box_);
  // Without this check the final comparison with `theirs` would also pass for a setup that had
  // added nothing.
  ASSERT_THAT(read_file(home_keys(*box_)), HasSubstr(pasted));
  ASSERT_TRUE(fs::exists(record("h1")));
  // A doctor fix logged after the setup is no part of it.
  ASSERT_TRUE(changelog::record_action(config_dir(), journal::ActionKind::RunFix, "sudo apt-get install -y gcc", "h1",
                                       "doctor fix", std::nullopt)
                  .ok());
  // Counted after the setup, whose own key logins are in the same log; the difference then belongs
  // to the undo alone.
  const auto logins_before = box_->count_in_log("Accepted publickey");

  auto r = yarvo({"ssh", "setup", "h1", "--undo"});
  ASSERT_EQ(r.status, 0u) << r.err;
  // Compared whole rather than by substring, so a stray note or warning on stderr fails the test
  // too.
  EXPECT_EQ(r.err, "yarvo: done: undid the ssh setup of h1\n");
  EXPECT_EQ(box_->count_in_log("Accepted publickey"), logins_before + 1) << "one login for the whole walk";

  EXPECT_EQ(read_file(home_keys(*box_)), theirs);
  // The folder has to outlive the undo because the helper's own key is still in it.
  EXPECT_EQ(mode_of(box_->state_root() / ".ssh"), 0700u);
  EXPECT_FALSE(fs::exists(record("h1")));
  EXPECT_FALSE(fs::exists(own_key())) << "no other host uses it";
  EXPECT_FALSE(fs::exists(own_key().string() + ".pub"));
  auto config = Config::load(config_dir() / "config.toml");
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_THAT(config.value().host, IsEmpty());
  auto state = state::State::load(state_dir() / "hosts.json");
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state.value().host("h1"), nullptr);
  EXPECT_THAT(read_file(config_dir() / "known_hosts"), Not(HasSubstr("yarvo-h1")));
  for (const auto& name : state_entries()) EXPECT_THAT(name, Not(HasSubstr("ssh-shared"))) << name;

  // Only the doctor's action stays active in the change log.
  auto log = journal::Journal::load(config_dir() / "changes.json");
  ASSERT_TRUE(log.ok()) << log.error().display();
  std::size_t active = 0;
  for (const auto& entry : log.value().entries) {
    const bool is_action = std::holds_alternative<journal::change::Action>(entry.change);
    EXPECT_EQ(entry.reverted, !is_action) << journal::debug(entry.change);
    // The loop alone would accept a log that had lost the doctor's entry; counting unreverted
    // entries and expecting exactly 1 rules that out.
    active += entry.reverted ? 0 : 1;
  }
  EXPECT_EQ(active, 1u);

  // Nothing left to undo: refused, nothing touched.
  const std::string config_text = read_file(config_dir() / "config.toml");
  // Both files are kept as text, so even a rewrite with equivalent content would show up after the
  // refused undo.
  const std::string log_text = read_file(config_dir() / "changes.json");
  // The other spelling of the name shows that the refusal quotes the host as typed.
  auto again = yarvo({"ssh", "setup", "H1", "--undo"});
  EXPECT_EQ(again.status, 125u);
  EXPECT_EQ(again.err, "yarvo: error: cannot undo the ssh setup of `H1`: no ssh setup recorded for this host\n");
  EXPECT_EQ(read_file(config_dir() / "config.toml"), config_text);
  EXPECT_EQ(read_file(config_dir() / "changes.json"), log_text);
}

TEST_F(SshUndo, SharedOwnKeyIsKeptWhileAnotherHostUsesIt) {
  // A second loopback address gives the two hosts separate helpers with separate authorized_keys
  // files, so undoing h1 can be told apart from breaking h2.
  auto box2 = e2e::start_helper("127.0.0.2");
  paste_setup("h1", *box_);
  // Read between the two setups; a second setup that generated a fresh pair would change this
  // text.
  const std::string pub = read_file(own_key().string() + ".pub");
  paste_setup("h2", *box2);
  ASSERT_EQ(read_file(own_key().string() + ".pub"), pub) << "the second setup reuses the pair";

  auto r = yarvo({"ssh", "setup", "h1", "--undo"});
  ASSERT_EQ(r.status, 0u) << r.err;
  EXPECT_EQ(r.err, "yarvo: note: kept yarvo's own key " + own_key().string() +
                       ": other hosts still use it\nyarvo: done: undid the ssh setup of h1\n");
  EXPECT_TRUE(fs::exists(own_key()));
  EXPECT_EQ(read_file(own_key().string() + ".pub"), pub);
  // The other host still takes the key.
  remotesys::RemoteSystem h2(ssh::SshTarget{"h2", box2->host(), box2->port(), box2->user(), own_key()},
                             ssh::SshContext{config_dir() / "known_hosts", 5});
  auto answer = remotesys::run_stdout(h2, "echo still-in");
  ASSERT_TRUE(answer.ok()) << answer.error().display();
  // echo prints a trailing newline and the expected text has none, so this relies on run_stdout
  // dropping it.
  EXPECT_EQ(answer.value(), "still-in");
  EXPECT_THAT(read_file(home_keys(*box_)), Not(HasSubstr("yarvo:")));
}

// The road of a user without a terminal to wait on: the lines are shown, the
// user pastes them, and the next run finds the key working. That run records
// the pasted line as its own, so the undo takes it away; a line another
// setup recorded is never taken over.
TEST_F(SshUndo, ALinePastedAfterTheRunEndedIsRecordedByTheNextRunAndTakenBack) {
  auto args = setup_args("h1", *box_);
  args.push_back("--no-password");
  // Run without a terminal, the command cannot wait for the paste: it prints the lines on stdout
  // and ends with 125.
  auto shown = yarvo(args);
  ASSERT_EQ(shown.status, 125u) << shown.err;
  EXPECT_THAT(shown.err, HasSubstr("yarvo: next: run the lines above on h1, then rerun the same `yarvo ssh setup h1` "
                                   "command\n"));
  const auto first = shown.out.find("mkdir -p ~/.ssh");
  const auto last = shown.out.find("chmod 600 ~/.ssh/authorized_keys\n");
  ASSERT_NE(first, std::string::npos) << shown.out;
  ASSERT_NE(last, std::string::npos) << shown.out;
  // Cuts the shell commands out of the surrounding output and runs them on the helper as the user
  // would. 33 is the length of the chmod line with its newline: with first at 100 and last at 300,
  // 233 characters are taken, ending just after that newline.
  box_->run(shown.out.substr(first, last + 33 - first));
  const std::string keys = read_file(home_keys(*box_));
  // Takes the marker from the last line, without the space before it or the newline after it. For
  // "k yarvo:1-2\n", 12 characters with the match at 1, this is substr(2, 9), giving "yarvo:1-2".
  // It needs the file to end in a newline.
  const std::string marker = keys.substr(keys.rfind(" yarvo:") + 1, keys.size() - keys.rfind(" yarvo:") - 2);
  forget_failed_logins();

  auto recorded = yarvo(args);
  ASSERT_EQ(recorded.status, 0u) << recorded.err;
  EXPECT_THAT(recorded.err, HasSubstr("yarvo: info: key login to h1 at 127.0.0.1 works with the line pasted there "
                                      "before; recording the setup\n"));
  EXPECT_THAT(recorded.err, EndsWith("yarvo: done: key login to h1 works; undo with `yarvo ssh setup h1 --undo`\n"));
  EXPECT_EQ(read_file(home_keys(*box_)), keys) << "nothing pasted twice";
  auto rec = sshsetup::read_record(record("h1"));
  ASSERT_TRUE(rec.has_value());
  // The first run ended before the login worked, so it is this run that has to claim the
  // configuration entry for the undo to remove.
  EXPECT_TRUE(rec->host_added);
  EXPECT_EQ(sshsetup::recorded_key_markers(config_dir()), std::vector<std::string>{marker});

  // Another name for the same helper finds the line taken.
  auto other = yarvo(setup_args("h2", *box_));
  ASSERT_EQ(other.status, 0u) << other.err;
  EXPECT_EQ(other.err, "yarvo: done: key login to h2 at 127.0.0.1 already works; nothing to change\n");
  // h2 gets a configuration entry but no record, so the pasted line keeps h1 as its one owner.
  EXPECT_FALSE(fs::exists(record("h2")));

  auto undone = yarvo({"ssh", "setup", "h1", "--undo"});
  ASSERT_EQ(undone.status, 0u) << undone.err;
  // The line goes although h2 reaches the same helper with it, since ownership follows the record
  // and not the use.
  EXPECT_THAT(read_file(home_keys(*box_)), Not(HasSubstr("yarvo:")));
  EXPECT_FALSE(fs::exists(record("h1")));
  auto config = Config::load(config_dir() / "config.toml");
  ASSERT_TRUE(config.ok()) << config.error();
  // The undo removes h1's entry and leaves h2's, which was added by a run of its own.
  ASSERT_EQ(config.value().host.size(), 1u);
  EXPECT_EQ(config.value().host[0].name, "h2");
}

// The record of a configured host whose key line was added through the
// helper's journal, as setup leaves it, built here step by step.
class SshUndoSteps : public e2e::SshSetupBinary {
 protected:
  void SetUp() override {
    // The base set-up comes first because everything below uses box_ and the configuration and
    // state folders.
    SshSetupBinary::SetUp();
    paths_ = Paths{config_dir(), state_dir(), std::nullopt};
    // These tests call the ssh code inside the test process rather than through the binary, so
    // this set-up has to be done here.
    ssh::attempts::init(state_dir());
    // The helper's host key has to be on file before RemoteSystem below opens its connection.
    write_file(config_dir() / "known_hosts", box_->known_hosts_line("yarvo-h1"));
    HostConfig host;
    host.name = "h1";
    host.address = box_->host();
    host.port = box_->port();
    host.user = box_->user();
    // Counted before add_host so that whatever it logs falls at or after this position. With an
    // empty log the count is 0, and the undo's range starts at the first entry.
    auto from = changelog::entry_count(config_dir());
    ASSERT_TRUE(from.ok());
    ASSERT_TRUE(config::add_host(config_dir() / "config.toml", host).ok());

    remotesys::RemoteSystem remote(box_->target("h1"), ssh::SshContext{config_dir() / "known_hosts", 5});
    const auto changes = sshsetup::authorize_key_changes(box_->state_root().string(), "ssh-ed25519 AAAAkey k@x",
                                                         "yarvo:1-2", false);
    // The callback reports success without saving anything, so the journal of applied changes
    // lives in memory until it is moved into record_.
    auto applied = journal::apply::apply_remote(changes, remote, journal::Journal::create(),
                                                [](const journal::Journal&) { return base::Result<void, journal::JournalError>(); });
    ASSERT_TRUE(applied.ok()) << applied.error().display();
    record_.host = "h1";
    record_.address = box_->host();
    record_.port = box_->port();
    record_.user = box_->user();
    record_.identity = box_->identity_file().string();
    // Left empty because no file on this side was changed through a journal; the undo has only the
    // helper's entries and the logged configuration change to walk.
    record_.local = journal::Journal::create();
    // Moves the journal out, so `applied` must not be read after this line.
    record_.remote = std::move(applied).value();
    record_.host_added = true;
    record_.changes_from = from.value();
  }

  // Sets the port and replaces the record on disk. A test has to call this after its last change
  // to record_, since the undo reads the file.
  void write_record(std::uint16_t port) {
    record_.port = port;
    ASSERT_TRUE(sshsetup::write_record(record("h1"), record_).ok());
  }

  Paths paths_;
  // SetUp fills this in memory without writing it, which leaves each test free to alter it first.
  sshsetup::Record record_;
};

TEST_F(SshUndoSteps, AnUnreachableHelperChangesNothingAndAFailedDeleteIsRerun) {
  const std::string key_line = "no-agent-forwarding,no-port-forwarding,no-X11-forwarding ssh-ed25519 AAAAkey k@x "
                               "yarvo:1-2\n";
  ASSERT_EQ(read_file(home_keys(*box_)), key_line);
  const std::string config_text = read_file(config_dir() / "config.toml");

  // Only the record gets the dead port; the configuration still names the live one. The failure
  // below therefore shows that the undo connects to where the record points.
  write_record(testing::dead_port());
  auto unreachable = sshsetup::undo_setup(paths_, render::ColorMode::Never, "h1");
  ASSERT_FALSE(unreachable.ok());
  EXPECT_THAT(unreachable.error().fmt_display(), HasSubstr("cannot add host `h1`: "));
  EXPECT_TRUE(fs::exists(record("h1")));
  // The helper's part comes first, so a failed connection must leave this side untouched and the
  // undo repeatable.
  EXPECT_EQ(read_file(config_dir() / "config.toml"), config_text);
  EXPECT_EQ(read_file(home_keys(*box_)), key_line);

  write_record(box_->port());
  // Stands in for the deletion of the record and fails with a busy error, which stops the undo at
  // its last step with all other work done.
  const sshsetup::UndoSeams stuck{[](const fs::path&) { return std::make_error_code(std::errc::device_or_resource_busy); }};
  auto undeletable = sshsetup::undo_setup(paths_, render::ColorMode::Never, "h1", stuck);
  ASSERT_FALSE(undeletable.ok());
  EXPECT_THAT(undeletable.error().fmt_display(), HasSubstr("remove"));
  EXPECT_THAT(undeletable.error().fmt_display(), HasSubstr(record("h1").string()));
  EXPECT_TRUE(fs::exists(record("h1")));
  // The key file itself stays, now empty; what is undone is the line.
  EXPECT_EQ(read_file(home_keys(*box_)), "");
  auto config = Config::load(config_dir() / "config.toml");
  ASSERT_TRUE(config.ok());
  EXPECT_THAT(config.value().host, IsEmpty());

  // The rerun walks both journals again and finishes.
  auto rerun = sshsetup::undo_setup(paths_, render::ColorMode::Never, "H1");
  ASSERT_TRUE(rerun.ok()) << rerun.error().fmt_display();
  EXPECT_EQ(rerun.value(), 0);
  EXPECT_FALSE(fs::exists(record("h1")));
  EXPECT_FALSE(fs::exists(config_dir() / "changes.json")) << "nothing else was logged";
}

TEST_F(SshUndoSteps, ARecordThatDoesNotParseStopsBeforeAnything) {
  write_file(record("h1"), "{\"host\": \"h1\", \"host\": \"h1\"}");
  auto r = sshsetup::undo_setup(paths_, render::ColorMode::Never, "h1");
  ASSERT_FALSE(r.ok());
  // Column 21 is the closing quote of the second "host" key: the first pair and its comma fill
  // columns 2 to 14, and the key spans 16 to 21.
  EXPECT_EQ(r.error().fmt_display(), "cannot add host `h1`: duplicate field `host` at line 1 column 21");
  EXPECT_TRUE(fs::exists(record("h1")));
  EXPECT_THAT(read_file(home_keys(*box_)), HasSubstr("yarvo:1-2"));
}

TEST_F(SshUndoSteps, OnTheHelperOnlyItsSshFolderAndYarvosMarkedLineAreTakenBack) {
  // Entries ssh setup never makes: a marked line of another file, and an
  // empty directory outside ~/.ssh.
  const fs::path home = box_->state_root();
  // Carries the same marker as the real key line, so the marker alone must not be enough for the
  // undo to remove a line.
  write_file(home / ".profile", "export A=1 yarvo:1-2\n");
  fs::create_directories(home / "work");
  const journal::Entry profile_line{journal::change::EnsureLine{home / ".profile", "export A=1", "yarvo:1-2"},
                                    journal::prior::Line{false, false}, false};
  const journal::Entry work_dir{journal::change::EnsureDir{home / "work"},
                                journal::prior::DirsCreated{{home / "work"}}, false};
  // Placed ahead of the genuine entries in one journal, so the undo has to sort them out entry by
  // entry rather than accept or reject the whole record.
  record_.remote.entries.insert(record_.remote.entries.begin(), {profile_line, work_dir});
  write_record(box_->port());

  // Has to exist before undo_setup runs, because the warnings are printed by this process and
  // there is no child whose stderr could be read.
  testing::CapturedConsole console;
  auto undone = sshsetup::undo_setup(paths_, render::ColorMode::Never, "h1");
  ASSERT_TRUE(undone.ok()) << undone.error().fmt_display();
  for (const auto& entry : {profile_line, work_dir}) {
    EXPECT_THAT(console.err.contents(), HasSubstr("yarvo: warning: kept: " + changelog::describe_entry(entry) +
                                                  " (not a change ssh setup makes)\n"));
  }
  EXPECT_EQ(read_file(home / ".profile"), "export A=1 yarvo:1-2\n");
  EXPECT_TRUE(fs::is_directory(home / "work"));
  EXPECT_EQ(read_file(home_keys(*box_)), "") << "the record's own entries are taken back";
  // Kept entries count as dealt with: the undo still succeeds and drops its record.
  EXPECT_FALSE(fs::exists(record("h1")));
}

}  // namespace
}  // namespace yarvo
