// `yarvo uninstall` as the built tool against loopback sshd helpers: the
// plan and its dry run, the question without a terminal, two helpers cleared
// of their state, fix journal and install records and then this laptop, a
// stopped helper that keeps this laptop's setup until a rerun, a purge
// refused by a running job, and administrator undo steps with and without
// --rsudo. Each scenario runs twice: a rerun finishes what is left.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "doctor/check.hpp"
#include "doctor/installed.hpp"
#include "journal/apply.hpp"
#include "journal/journal.hpp"
#include "journal/local.hpp"
#include "helper/shell.hpp"
#include "housekeeping/uninstall/method.hpp"
#include "e2e/ssh_setup_support.hpp"
#include "support/damaged.hpp"
#include "support/terminal.hpp"
#include "support/yarvo_binary.hpp"
#include "test_paths.hpp"

namespace yarvo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_file;
using testing::write_file;

// The removal this laptop (not Windows) names for a program no package tool
// installed: the built program's own file.
std::string rm_program() { return "rm " + uninstall::shell_word(fs::canonical(YARVO_BINARY).string()); }

// Builds what an uninstall has to take away, on loopback helpers and in this test's own
// configuration folder, then runs the built binary on it. The helpers share this machine's file
// system, so a test can plant files under a box's state_root() directly and look for them there
// afterwards. Tests add a helper first, then fill its state and write its records, because the
// records are tied to a host by the name in their file name. Most scenarios end with a second run,
// which shows what the first one left to do.
class UninstallBinary : public testing::YarvoBinary {
 protected:
  // state_root() is the helper's home directory as its shell sees it, so this is the
  // `~/.cache/yarvo` that the plan prints.
  static fs::path root_of(const testing::SshdFixture& box) { return box.state_root() / ".cache" / "yarvo"; }

  // A state root as the helper script leaves it after a run.
  static void fill(const testing::SshdFixture& box) {
    write_file(root_of(box) / ".yarvo-root", "");
    // Nobody holds this lock, so a purge may go ahead. The running job test takes a flock on this
    // same file to look like a run in progress.
    write_file(root_of(box) / "work" / "run-1" / "lock", "");
    // Tests use this file as the sign of a purge: if it is still there, the helper's state was not
    // touched.
    write_file(root_of(box) / "cache" / "aaaa" / "x", "cached");
  }

  // One journaled fix on the helper: a file the revert takes away again.
  void journaled_fix(const std::string& host, const testing::SshdFixture& box) {
    // The fix can be applied with the local system because the box's home is a directory on this
    // machine. The journal is saved as fixes-<host>.json, and from there uninstall learns what to
    // revert on that host.
    const fs::path placed = box.state_root() / ".local" / "bin" / "pinned-tool";
    journal::LocalSystem system;
    const fs::path path = config_dir() / ("fixes-" + host + ".json");
    fs::create_directories(config_dir());
    fs::create_directories(placed.parent_path());
    auto applied = journal::apply::apply_local({journal::change::WriteFile{placed, "tool"}}, system,
                                               journal::Journal::create(),
                                               [&](const journal::Journal& j) { return j.save(path); });
    // An ASSERT in a helper function only leaves the helper, so the calling test goes on after a
    // failure here.
    ASSERT_TRUE(applied) << applied.error().display();
    ASSERT_TRUE(fs::exists(placed));
  }

  // Writes the install record of one host: a JSON array of objects whose "check" names what was
  // installed. The text is written as given, so a test can also put in names that uninstall does
  // not know.
  void installed(const std::string& host, const std::string& json) {
    write_file(config_dir() / ("installed-" + host + ".json"), json);
  }

  testing::ProcessResult uninstall(std::vector<std::string> args) const {
    // The subcommand has to come before its flags: {"--dry-run"} becomes `uninstall --dry-run`.
    args.insert(args.begin(), "uninstall");
    return yarvo(std::move(args));
  }
};

TEST_F(UninstallBinary, DryRunShowsThePlanAndNoTerminalRemovesNothing) {
  auto& h1 = add_helper("h1");
  fill(h1);
  write_file(config_dir() / "ssh-setup-h1.json", "{}");
  // One record of each kind: a plain check, one with the `win:` prefix whose undo is a PowerShell
  // command, and one that no undo is known for.
  installed("h1", R"([{"check": "sccache"}, {"check": "win:cargo-nextest"}, {"check": "mystery"}])");
  // The plan below has no line for notes.json. Since the whole output is compared, listing a file
  // that is not yarvo's own would fail the test.
  write_file(config_dir() / "notes.json", "{}");

  const std::string c = config_dir().string();
  // The full text is compared, so the order counts too: the host's steps follow its records,
  // forgetting the host comes last among them, and this laptop's files come after the host.
  const std::string plan = "  on h1:\n"
                           "    - remove yarvo's state there (~/.cache/yarvo)\n"
                           "    - remove sccache (yarvo installed it)\n"
                           "    - remove cargo-nextest (yarvo installed it; runs `" +
                           doctor::windows::undo_install("cargo-nextest", std::nullopt).command +
                           "` in PowerShell there)\n"
                           "    - ignore the unknown record `mystery` (yarvo does not run commands from records)\n"
                           "    - remove yarvo's key line from ~/.ssh/authorized_keys and restore its modes\n"
                           "    - forget the host: config entry, pinned key, cached address\n"
                           "  on this laptop:\n"
                           "    - delete " + c + "/config.toml\n"
                           "    - delete " + c + "/known_hosts\n"
                           "    - delete " + c + "/installed-h1.json\n"
                           "    - delete " + c + "/ssh-setup-h1.json\n"
                           "    - (the yarvo program: remove it with `" + rm_program() + "`)\n";
  // The second round must print the same plan, which it can only do if the first dry run left
  // records and files in place.
  for (int round = 0; round < 2; ++round) {
    auto dry = uninstall({"--dry-run"});
    EXPECT_EQ(dry.status, 0u) << dry.err;
    // The heading goes to stderr and the plan itself to stdout, so the plan can be piped without
    // the messages.
    EXPECT_EQ(dry.err, "yarvo: info: yarvo uninstall will:\n");
    EXPECT_EQ(dry.out, plan);
  }

  // Without a terminal the question cannot be answered. That counts as a no, not as a failure: the
  // exit status is 0 and the last line names the flag that skips the question.
  auto asked = uninstall({});
  EXPECT_EQ(asked.status, 0u) << asked.err;
  EXPECT_EQ(asked.out, plan);
  EXPECT_EQ(asked.err,
            "yarvo: info: yarvo uninstall will:\n"
            "yarvo: note: nothing was removed\n"
            "yarvo: next: run `yarvo uninstall --everywhere` to remove it without the question\n");
  EXPECT_TRUE(fs::exists(root_of(h1) / ".yarvo-root"));
  EXPECT_TRUE(fs::exists(config_dir() / "installed-h1.json"));
  EXPECT_TRUE(fs::exists(config_dir() / "config.toml"));
}

TEST_F(UninstallBinary, EverywhereClearsBothHelpersThenThisLaptop) {
  auto& h1 = add_helper("h1", "127.0.0.1");
  auto& h2 = add_helper("h2", "127.0.0.2");
  for (auto* box : {&h1, &h2}) {
    fill(*box);
    write_file(box->state_root() / ".cargo" / "bin" / "sccache", "x");
    // A file beside yarvo's own in the helper's home; it must outlive the uninstall.
    write_file(box->state_root() / "keep-me", "not yarvo's");
  }
  journaled_fix("h1", h1);
  journaled_fix("h2", h2);
  // Four records with four outcomes: cargo is kept because its home existed before, git is kept as
  // a system package, sccache is removed, and the unknown one is ignored with a warning.
  const std::string records = R"([{"check": "cargo", "cargo_home_existed": true}, {"check": "git"},)"
                              R"( {"check": "sccache"}, {"check": "mystery"}])";
  installed("h1", records);
  installed("h2", records);

  auto r = uninstall({"--everywhere"});
  ASSERT_EQ(r.status, 0u) << r.out << r.err;
  // `at` is the end of the last line found, and each search starts there. The lines must therefore
  // appear in this order, and all of h1's before the first of h2's.
  std::size_t at = 0;
  for (const char* host : {"h1", "h2"}) {
    const std::string h(host);
    for (const std::string& line :
         {"yarvo: done: " + h + ": yarvo's state removed\n",
          "yarvo: done: " + h + ": undid 1 journaled install(s) (pinned tools, rustup targets)\n",
          "yarvo: note: " + h + ": kept rustup and ~/.cargo (they may have existed before yarvo)\n",
          "yarvo: note: " + h + ": kept the system package yarvo installed for git\n",
          "yarvo: done: " + h + ": removed sccache\n",
          "yarvo: warning: " + h + ": ignored the unknown record `mystery`; yarvo only runs undo actions it knows\n",
          "yarvo: done: " + h + ": yarvo is gone from it\n"}) {
      const auto found = r.err.find(line, at);
      ASSERT_NE(found, std::string::npos) << line << r.err;
      at = found + line.size();
    }
  }
  // `at` now stands behind h2's last line, so this match proves that this laptop is cleared only
  // after both helpers are done.
  EXPECT_NE(r.err.find("yarvo: done: removed yarvo's config, keys and state from this laptop\n", at), std::string::npos)
      << r.err;
  EXPECT_THAT(r.err, HasSubstr("yarvo: next: remove the yarvo program with `" + rm_program() + "`\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("Settings > Apps")));
  for (auto* box : {&h1, &h2}) {
    EXPECT_FALSE(fs::exists(root_of(*box)));
    EXPECT_FALSE(fs::exists(box->state_root() / ".local" / "bin" / "pinned-tool"));
    EXPECT_FALSE(fs::exists(box->state_root() / ".cargo" / "bin" / "sccache"));
    EXPECT_TRUE(fs::exists(box->state_root() / "keep-me"));
  }
  EXPECT_FALSE(fs::exists(config_dir()));
  EXPECT_FALSE(fs::exists(state_dir()));

  // Nothing is left: the rerun only plans this laptop's program line.
  auto again = uninstall({"--everywhere"});
  // With the configuration gone there is no host left to plan for, and an uninstall with nothing
  // to do still succeeds.
  EXPECT_EQ(again.status, 0u) << again.err;
  EXPECT_EQ(again.out, "  on this laptop:\n"
                       "    - (the yarvo program: remove it with `" + rm_program() + "`)\n");
  EXPECT_THAT(again.err, HasSubstr("yarvo: done: removed yarvo's config, keys and state from this laptop\n"));
}

TEST_F(UninstallBinary, AStoppedHelperKeepsThisLaptopsSetupUntilARerun) {
  auto& h1 = add_helper("h1", "127.0.0.1");
  auto& h2 = add_helper("h2", "127.0.0.2");
  // Only h1 gets state. h2 never has any, which is why the rerun further down reports its state as
  // already gone.
  fill(h1);
  h2.hard_stop();

  auto r = uninstall({"--yes"});
  EXPECT_EQ(r.status, 1u) << r.err;
  EXPECT_THAT(r.err, HasSubstr("yarvo: done: h1: yarvo is gone from it\n"));
  EXPECT_THAT(r.err, HasSubstr("yarvo: warning: h2: cannot reach host `h2`"));
  EXPECT_THAT(r.err, HasSubstr("yarvo: failed: could not finish on h2; this laptop's yarvo setup is kept so you can "
                               "rerun `yarvo uninstall` when they are on\n"));
  // The closing message about this laptop contains these words, so their absence shows that the
  // last stage did not run.
  EXPECT_THAT(r.err, Not(HasSubstr("from this laptop")));
  // h1 was finished and is forgotten at once, in the config and in known_hosts, while h2 keeps
  // both entries. The rerun needs them to reach h2 again.
  const std::string config = read_file(config_dir() / "config.toml");
  EXPECT_THAT(config, Not(HasSubstr("\"h1\"")));
  EXPECT_THAT(config, HasSubstr("name = \"h2\""));
  EXPECT_THAT(read_file(config_dir() / "known_hosts"), HasSubstr("yarvo-h2 "));
  EXPECT_THAT(read_file(config_dir() / "known_hosts"), Not(HasSubstr("yarvo-h1 ")));

  h2.restart();
  auto again = uninstall({"--yes"});
  EXPECT_EQ(again.status, 0u) << again.err;
  // h1's entry went in the first run, so the new plan does not mention it and only h2 is visited.
  EXPECT_THAT(again.out, Not(HasSubstr("on h1:")));
  EXPECT_THAT(again.err, HasSubstr("yarvo: done: h2: yarvo's state was already gone\n"));
  EXPECT_THAT(again.err, HasSubstr("yarvo: done: h2: yarvo is gone from it\n"));
  EXPECT_THAT(again.err, HasSubstr("yarvo: done: removed yarvo's config, keys and state from this laptop\n"));
  EXPECT_FALSE(fs::exists(config_dir()));
}

TEST_F(UninstallBinary, APurgeRefusedByARunningJobFailsThatHostAndKeepsItsRecords) {
  auto& h1 = add_helper("h1");
  fill(h1);
  installed("h1", R"([{"check": "sccache"}])");
  const fs::path lock = root_of(h1) / "work" / "run-1" / "lock";
  // Opened without O_CREAT: the lock must be the file that fill() made, or the test stops here
  // instead of locking a file nobody looks at.
  const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A flock belongs to the open file, so it also blocks the helper's processes, which run on this
  // machine. It holds until the close() after the uninstall.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  auto r = uninstall({"--everywhere"});
  ::close(fd);
  EXPECT_EQ(r.status, 1u) << r.err;
  EXPECT_THAT(r.err, HasSubstr("a yarvo run is in progress on this host; try again when it ends"));
  EXPECT_THAT(r.err, HasSubstr("yarvo: failed: could not finish on h1;"));
  // The purge comes before the install records are undone. A refused purge ends the work on this
  // host, so sccache is not removed and its record stays for the rerun.
  EXPECT_THAT(r.err, Not(HasSubstr("removed sccache")));
  EXPECT_TRUE(fs::exists(root_of(h1) / "cache" / "aaaa" / "x"));
  EXPECT_TRUE(fs::exists(config_dir() / "installed-h1.json"));
  EXPECT_THAT(read_file(config_dir() / "config.toml"), HasSubstr("name = \"h1\""));

  // The run ended: the rerun finishes.
  auto again = uninstall({"--everywhere"});
  EXPECT_EQ(again.status, 0u) << again.err;
  EXPECT_THAT(again.err, HasSubstr("yarvo: done: h1: yarvo's state removed\n"));
  EXPECT_THAT(again.err, HasSubstr("yarvo: done: h1: yarvo is gone from it\n"));
  EXPECT_FALSE(fs::exists(root_of(h1)));
}

// An install record that cannot be read is not "nothing installed": the
// plan says nothing is removed there, and uninstall stops for that host
// before touching it, keeping the record and this laptop's setup.
TEST_F(UninstallBinary, ADamagedInstallRecordStopsThatHostAndIsKept) {
  auto& h1 = add_helper("h1");
  fill(h1);
  const fs::path record = config_dir() / "installed-h1.json";
  const std::string whole = R"([{"check": "sccache"}, {"check": "cargo-nextest"}])";
  // The helper is filled once, before the loop. Each round can rely on its state only because the
  // round before was refused without touching it.
  for (const testing::Damage damage : {testing::Damage::LinkToZero, testing::Damage::Fifo,
                                       testing::Damage::Truncated, testing::Damage::OverCap}) {
    SCOPED_TRACE(testing::damage_name(damage));
    testing::damage_file(record, damage, whole);
    const std::string refusal = testing::refusal_of(record, damage);

    auto dry = uninstall({"--dry-run"});
    // A dry run only reports, so the damaged record shows up in the plan and the exit status stays
    // 0. The real run below meets the same refusal and exits with 1.
    EXPECT_EQ(dry.status, 0u) << dry.err;
    EXPECT_THAT(dry.out, HasSubstr("  on h1:\n    - nothing is removed: "));
    EXPECT_THAT(dry.out, HasSubstr(refusal));
    EXPECT_THAT(dry.out, Not(HasSubstr("remove yarvo's state there")));

    auto r = uninstall({"--everywhere"});
    EXPECT_EQ(r.status, 1u) << r.err;
    EXPECT_THAT(r.err, HasSubstr("yarvo: warning: h1: "));
    EXPECT_THAT(r.err, HasSubstr(refusal));
    EXPECT_THAT(r.err, HasSubstr("yarvo: failed: could not finish on h1;"));
    // symlink_status looks at the entry itself and does not follow a link, so this asks whether
    // the record is still there, whatever it points to.
    EXPECT_TRUE(fs::exists(fs::symlink_status(record)));
    // Only the truncated record is read back, and it must still be the first half of the text.
    // Reading a FIFO would block until someone writes to it.
    if (damage == testing::Damage::Truncated) {
      EXPECT_EQ(read_file(record), whole.substr(0, whole.size() / 2));
    }
    EXPECT_TRUE(fs::exists(root_of(h1) / "cache" / "aaaa" / "x")) << "the helper was purged";
    EXPECT_THAT(read_file(config_dir() / "config.toml"), HasSubstr("name = \"h1\""));
  }
}

TEST_F(UninstallBinary, AdministratorStepsWithoutRsudoAreNextLines) {
  auto& h1 = add_helper("h1");
  fill(h1);
  installed("h1", R"([{"check": "cuda toolkit"}])");
  // This sudo only leaves a trace in the helper's home. The missing trace file below proves that
  // sudo was never called without --rsudo.
  h1.add_shim("sudo", "#!/bin/sh\necho ran >> \"$HOME/sudo-calls\"\n");

  auto r = uninstall({"--everywhere"});
  // Steps left to the user do not count as a failure: they are printed as next lines, the host is
  // forgotten and the exit status is 0.
  EXPECT_EQ(r.status, 0u) << r.err;
  // The expected line is built from the same functions that supply the undo, so the test checks
  // that the step is shown as a root command, not its exact wording.
  const std::string command = doctor::undo_install_step("cuda toolkit")->command;
  EXPECT_THAT(r.err, HasSubstr("yarvo: next: on h1: " + doctor::root_command_line(command, true) +
                               "  (undoes yarvo's cuda toolkit change)\n"));
  EXPECT_THAT(r.err, HasSubstr("yarvo: done: h1: yarvo is gone from it\n"));
  EXPECT_FALSE(fs::exists(h1.state_root() / "sudo-calls"));
  EXPECT_FALSE(fs::exists(config_dir() / "installed-h1.json"));

  auto again = uninstall({"--everywhere"});
  EXPECT_EQ(again.status, 0u) << again.err;
  // The record went with the first run, so the step is named only once and the rerun has nothing
  // to repeat.
  EXPECT_THAT(again.err, Not(HasSubstr("next: on h1")));
}

TEST_F(UninstallBinary, RsudoRunsEveryAdministratorStepInOneSudoSession) {
  auto& h1 = add_helper("h1");
  fill(h1);
  // Two of the three records need administrator rights, hence the "2 change(s)" expected below.
  // sccache stands between them to show that it is left out of the sudo script and removed without
  // it.
  installed("h1", R"([{"check": "cuda toolkit"}, {"check": "sccache"}, {"check": "sshd password login"}])");
  // sudo asks for its password on the terminal and keeps the script instead
  // of running it: these steps would touch this machine's own system.
  h1.add_shim("sudo", "#!/bin/sh\nprintf '[sudo] password for test: '\nread -r pw\n"
                      "[ \"$1 $2\" = 'bash -c' ] || exit 9\necho call >> \"$HOME/sudo-calls\"\n"
                      "printf '%s' \"$3\" > \"$HOME/sudo-script\"\n");

  // The terminal takes its environment as KEY=value strings, so the variables of a normal test
  // command are converted to point this run at the same scratch folders.
  std::vector<std::string> env;
  for (const auto& [k, v] : command({}).env) env.push_back(k + "=" + v);
  env.push_back("TERM=dumb");
  spawn::ChildCommand c = command({"uninstall", "--everywhere", "--rsudo"});
  // The shell takes the work directory as $0 and the program with its arguments as "$@". It
  // changes directory first and then uses exec, so the exit code read from the terminal is yarvo's
  // own.
  std::vector<std::string> argv{"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", work_.string(), c.program};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  testing::Terminal t(argv, env);
  // Each answer is typed only after its prompt has appeared, so the "y" goes to yarvo's question
  // and the password to the sudo on the helper. The question defaults to no, so the "y" has to be
  // typed.
  ASSERT_TRUE(t.wait_for("Run them on h1 now? sudo there asks for h1's password once [y/N]: ")) << t.output();
  t.type("y\n");
  ASSERT_TRUE(t.wait_for("[sudo] password for test: ")) << t.output();
  t.type("secret\n");
  const auto code = t.finish();
  const std::string& out = t.output();
  EXPECT_EQ(code, 0u) << out;
  EXPECT_THAT(out, HasSubstr("yarvo: info: 2 change(s) on h1 need administrator rights:\n"));
  EXPECT_THAT(out, HasSubstr("    why: undoes yarvo's sshd password login change\n"));
  EXPECT_THAT(out, HasSubstr("yarvo: done: h1: removed sccache\n"));
  EXPECT_THAT(out, HasSubstr("yarvo: done: h1: yarvo is gone from it\n"));
  // A single line means that sudo was started once for both steps, so the password was asked for
  // once.
  EXPECT_EQ(read_file(h1.state_root() / "sudo-calls"), "call\n");
  // `set -e` comes first so that a failing step stops the ones after it. The steps follow in
  // record order, joined by a newline; the shim writes them with '%s', so the text is compared
  // exactly as sent.
  EXPECT_EQ(read_file(h1.state_root() / "sudo-script"),
            "set -e\n" + doctor::undo_install_step("cuda toolkit")->command + "\n" +
                doctor::undo_install_step("sshd password login")->command);
}

TEST_F(UninstallBinary, TheInstallJournalTakesTheProgramAndItsPathLineLast) {
  // HOME is the test's own directory: its .profile and .local are scratch.
  const fs::path home = dir_.path();
  const fs::path bin = home / ".local" / "bin";
  write_file(bin / "yarvo", "a copy standing for the program\n");
  write_file(home / ".profile", "umask 022\nexport PATH=\"$HOME/.local/bin:$PATH\"\n");
  spawn::ChildCommand sum("sha256sum", {(bin / "yarvo").string()});
  // sha256sum prints 64 hex digits and then the file name; only the digits belong in the journal.
  const std::string digest = testing::run_process(sum).out.substr(0, 64);
  const fs::path journal = home / ".local" / "state" / "yarvo" / "install-journal";
  // The journal lists what an install did, in order: it made the directory, placed the file with
  // this digest, and added one line to .profile.
  write_file(journal, "dir " + bin.string() + "\nfile " + (bin / "yarvo").string() + " " + digest + "\nline 1 " +
                          (home / ".profile").string() + " export PATH=\"$HOME/.local/bin:$PATH\"\n");
  write_config();

  auto r = uninstall({"--yes"});
  ASSERT_EQ(r.status, 0u) << r.err;
  EXPECT_THAT(r.out, HasSubstr("    - remove the yarvo program and its PATH line (install journal)\n"));
  // These lines must follow each other directly. They undo the journal from its end: the PATH
  // line, then the program, then the directory, which has to be empty before it can be removed.
  EXPECT_THAT(r.err, HasSubstr("yarvo: done: removed yarvo's config, keys and state from this laptop\n"
                               "yarvo: done: removed the PATH line from " + (home / ".profile").string() + "\n"
                               "yarvo: done: removed " + (bin / "yarvo").string() + "\n"
                               "yarvo: done: removed " + bin.string() + "\n"
                               "yarvo: done: yarvo is uninstalled; open a new terminal to refresh PATH\n"));
  // Only the journaled line is taken out; the rest of .profile stays as it was.
  EXPECT_EQ(read_file(home / ".profile"), "umask 022\n");
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_FALSE(fs::exists(bin));

  // The journal is gone: the rerun can only point at the program.
  auto again = uninstall({"--yes"});
  EXPECT_EQ(again.status, 0u) << again.err;
  EXPECT_THAT(again.err, HasSubstr("yarvo: next: remove the yarvo program with `" + rm_program() + "`\n"));
}

// A helper configured as Windows, played by a loopback sshd whose
// `powershell` is the compiled stand-in: the helper verbs go through the
// installed script, and a record's PowerShell undo reaches the helper as its
// own script (the stand-in keeps it and refuses to run it, so the undo is
// reported as not done).
TEST_F(UninstallBinary, AWindowsHelpersUndoIsSentAsPowerShell) {
  auto& w1 = add_helper("w1");
  w1.add_shim("powershell", "#!/bin/sh\nexec " + shell::quote(YARVO_FAKE_POWERSHELL) + " \"$@\"\n");
  // A TOML key belongs to the last table opened above it, so this sets the OS of w1 only while w1
  // is the last host in config_. The file has to be written again for the change to count.
  config_ += "os = \"windows\"\n";
  write_config();
  fill(w1);
  installed("w1", R"([{"check": "win:cargo-nextest"}, {"check": "win:msvc build tools"}])");

  auto r = uninstall({"--everywhere"});
  // An undo that did not work is a warning here, not a failure: the host is still forgotten and
  // this laptop is still cleared.
  EXPECT_EQ(r.status, 0u) << r.err;
  EXPECT_THAT(r.err, HasSubstr("yarvo: done: w1: yarvo's state removed\n"));
  EXPECT_THAT(r.err, HasSubstr("yarvo: warning: w1: could not remove win:cargo-nextest\n"));
  EXPECT_THAT(r.err, HasSubstr("yarvo: note: w1: kept the system package yarvo installed for win:msvc build tools\n"));
  EXPECT_THAT(r.err, HasSubstr("yarvo: done: w1: yarvo is gone from it\n"));
  EXPECT_THAT(read_file(w1.state_root() / "fake-ps.scripts"),
              HasSubstr(doctor::windows::undo_install("cargo-nextest", std::nullopt).command));
  EXPECT_FALSE(fs::exists(root_of(w1)));
  EXPECT_FALSE(fs::exists(config_dir()));
}

// A helper set up by pasted lines (its sshd reads only the home's
// authorized_keys for yarvo's key): uninstall takes the setup back over key
// login, and then nothing of yarvo is left on either side.
class UninstallAfterSetup : public e2e::SshSetupBinary {};

TEST_F(UninstallAfterSetup, TheSetupUndoTakesTheKeyLineAndTheHostAway) {
  // Somebody else's key, in the file before the setup adds yarvo's line. The file must match this
  // text exactly at the end.
  const std::string theirs = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOtheroneXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX them@x\n";
  write_file(home_keys(*box_), theirs);
  auto args = setup_args("h1", *box_);
  args.push_back("--no-password");
  auto terminal = on_terminal(args);
  const std::string pasted = paste_and_press_enter(*terminal, *box_);
  ASSERT_EQ(terminal->finish(), 0u) << terminal->output();
  forget_failed_logins();
  ASSERT_TRUE(fs::exists(record("h1")));
  // The setup alone leaves no run state on the helper, so this marker gives the uninstall
  // something to purge.
  write_file(box_->state_root() / ".cache" / "yarvo" / ".yarvo-root", "");

  auto plan = yarvo({"uninstall", "--dry-run"});
  EXPECT_EQ(plan.status, 0u) << plan.err;
  EXPECT_THAT(plan.out, HasSubstr("  on h1:\n    - remove yarvo's state there (~/.cache/yarvo)\n"
                                  "    - remove yarvo's key line from ~/.ssh/authorized_keys and restore its modes\n"
                                  "    - forget the host: config entry, pinned key, cached address\n"));
  EXPECT_THAT(plan.out, HasSubstr("    - delete " + own_key().string() + "\n"));

  auto r = yarvo({"uninstall", "--everywhere"});
  ASSERT_EQ(r.status, 0u) << r.err;
  // The order matters: the state is removed while yarvo's key still opens the helper, and only
  // then is the setup undone, which takes that key away. This laptop's own files go last.
  EXPECT_THAT(r.err, HasSubstr("yarvo: done: h1: yarvo's state removed\n"
                               "yarvo: done: undid the ssh setup of h1\n"
                               "yarvo: done: h1: yarvo is gone from it\n"
                               "yarvo: done: removed yarvo's config, keys and state from this laptop\n"));
  EXPECT_EQ(read_file(home_keys(*box_)), theirs);
  EXPECT_FALSE(fs::exists(box_->state_root() / ".cache" / "yarvo"));
  EXPECT_FALSE(fs::exists(config_dir()));
  EXPECT_FALSE(fs::exists(state_dir()));

  auto again = yarvo({"uninstall", "--everywhere"});
  EXPECT_EQ(again.status, 0u) << again.err;
  EXPECT_THAT(again.out, Not(HasSubstr("on h1")));
}

}  // namespace
}  // namespace yarvo
