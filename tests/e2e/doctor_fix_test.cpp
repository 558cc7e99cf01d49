// `yarvo doctor --fix` as the built tool (through the test driver that swaps
// in a pin table of test archives) against loopback sshd helpers and a
// loopback HTTP server: pinned installs through the fix journal, a wrong
// digest, a Rust target through rustup, fixes the re-check does not confirm,
// an upgrade whose download fails, the record before the run, root fixes
// without --rsudo and in one sudo session under a terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "config/changelog.hpp"
#include "support/http_server.hpp"
#include "support/terminal.hpp"
#include "support/yarvo_binary.hpp"
#include "test_paths.hpp"

namespace yarvo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::HttpServer;
using testing::read_file;
using testing::write_file;

// Each test builds archives with archive(), serves them from www() through an HttpServer, lists
// them with pin(), states the project's needs with project() and runs the doctor with fix().
// Results are then read from both sides: the helper's home() for what was installed, and
// config_dir() for the fix journal, the change log and the record of installed checks. The
// HttpServer has to outlive the fix() calls that download from it, and its URL is needed before
// pin() can be called.
class DoctorFix : public testing::YarvoBinary {
 protected:
  // The shims answer for cargo, its companions and sshd's password login, so yarvo's own needs
  // raise no problem and the exit status depends on the tools a test asks for. www() has to exist
  // before archive() writes into it.
  void SetUp() override {
    YarvoBinary::SetUp();
    h1_ = &add_helper("h1");
    h1_->add_shim("cargo", "#!/bin/sh\necho 'cargo 1.80.0 (376290515 2024-07-16)'\n");
    h1_->add_shim("cargo-nextest", "#!/bin/sh\necho 'cargo-nextest 0.9.70'\n");
    h1_->add_shim("sccache", "#!/bin/sh\necho 'sccache 0.8.1'\n");
    h1_->add_shim("sshd", "#!/bin/sh\necho 'passwordauthentication no'\n");
    fs::create_directories(www());
  }

  fs::path www() const { return dir_.path() / "www"; }
  fs::path home() const { return h1_->state_root(); }

  // The tools are stand-ins ("godemo", "mvndemo"): this machine, and so
  // every loopback helper, has a go and an mvn of its own.
  // A gzip tar with one top directory holding bin/NAME programs that print
  // "NAME version VERSION"; its SHA-256 (or SHA-512) digest.
  std::string archive(const std::string& file, const std::vector<std::string>& bins, const std::string& version,
                      const std::string& algorithm = "sha256") {
    // A source tree per archive file keeps the programs of two archives apart, even when they
    // share names as go.tar.gz and go2.tar.gz do.
    const fs::path top = dir_.path() / ("src-" + file) / "top";
    for (const auto& bin : bins) {
      write_file(top / "bin" / bin, "#!/bin/sh\necho '" + bin + " version " + version + "'\n", true);
    }
    // The second `sh` is $0, so the archive is $1 and the directory that holds `top` is $2. The
    // algorithm's name forms the command, sha256sum or sha512sum, and cut drops the file name that
    // follows the digest.
    spawn::ChildCommand c("sh", {"-c", "tar czf \"$1\" -C \"$2\" top && " + algorithm + "sum \"$1\" | cut -d' ' -f1",
                                 "sh", (www() / file).string(), top.parent_path().string()});
    auto r = testing::run_process(c);
    EXPECT_EQ(r.status, 0u) << r.err;
    return r.out.substr(0, r.out.find('\n'));
  }

  // A line holds the tool, version, programs, architecture, URL, digest algorithm and digest, in
  // that order. It only collects in pins_; the driver sees it once driver() writes the table.
  // Tests pin x86_64 and aarch64 alike, so that they run on either machine.
  void pin(const std::string& line) { pins_ += line + "\n"; }

  // The pin table is written anew for each command, so a test may change pins_ between two runs.
  // The table's path goes in front of the doctor's own arguments, and the driver replaces the
  // ordinary binary that command() set up.
  spawn::ChildCommand driver(std::vector<std::string> args) const {
    write_file(dir_.path() / "pins", pins_);
    spawn::ChildCommand c = command(std::move(args), {{"YARVO_LOG", "error"}});
    c.args.insert(c.args.begin(), (dir_.path() / "pins").string());
    c.program = YARVO_PINS_DRIVER;
    return c;
  }
  testing::ProcessResult fix(std::vector<std::string> args = {"doctor", "--fix", "h1"}) const {
    return testing::run_process(driver(std::move(args)));
  }

  // This replaces the whole yarvo.toml. The text follows the [toolchain] header, so a dotted key
  // such as `packages.apt` lands below toolchain.
  void project(const std::string& toolchain) {
    write_file(work_ / "yarvo.toml", "[toolchain]\n" + toolchain);
  }

  std::string journal() const { return read_file(config_dir() / "fixes-h1.json"); }

  // The fix commands the change log holds as active changes, oldest first.
  std::vector<std::string> recorded_fixes() const {
    // EXPECT_TRUE does not stop the function, so the early return below is what keeps value() from
    // being called on a failed read. Entries of other kinds and reverted ones are skipped: a fix
    // that was undone does not count as recorded.
    auto log = changelog::read(config_dir());
    EXPECT_TRUE(log.ok());
    std::vector<std::string> fixes;
    if (!log.ok()) return fixes;
    for (const auto& entry : log.value().entries) {
      const auto* action = std::get_if<journal::change::Action>(&entry.change);
      if (action != nullptr && !entry.reverted) fixes.push_back(action->target);
    }
    return fixes;
  }

  // Set by SetUp to the helper that the base class made; the fixture does not own it.
  testing::SshdFixture* h1_ = nullptr;
  std::string pins_;
};

// The rustup script below exits with 7 unless this machine's changes.json already names the
// command, so a successful `target add` proves that the record came first. It can look there
// because the loopback helper shares this file system. Its target list is a plain file in the
// helper's home, which uninstall has to empty at the end.
TEST_F(DoctorFix, PinnedToolAndRustTargetThroughTheJournalRecordedFirst) {
  const std::string digest = archive("go.tar.gz", {"godemo", "godemofmt"}, "go1.27.1");
  HttpServer http(www());
  for (const char* arch : {"x86_64", "aarch64"}) {
    pin(std::string("godemo 1.27.1 bin/godemo,bin/godemofmt ") + arch + " " + http.url("go.tar.gz") + " sha256 " + digest);
  }
  project("tools = [\"godemo\"]\nrust_targets = [\"aarch64-unknown-linux-gnu\"]\n");
  // rustup for the helper's user: it adds a target only once the doctor has
  // recorded that fix in this machine's change log.
  write_file(home() / ".cargo" / "bin" / "rustup",
             "#!/bin/sh\n"
             "f=\"$HOME/targets\"\n"
             "case \"$1 $2\" in\n"
             "'--version ') echo 'rustup 1.27.1' ;;\n"
             "'target list') cat \"$f\" 2>/dev/null; exit 0 ;;\n"
             "'target add') grep -q 'rustup target add aarch64-unknown-linux-gnu' '" +
                 (config_dir() / "changes.json").string() +
                 "' || exit 7; echo \"$3\" >> \"$f\" ;;\n"
                 "'target remove') : > \"$f\" ;;\n"
                 "*) exit 2 ;;\n"
                 "esac\n",
             true);

  // --all makes the second report show the repaired checks, which are then `ok` and would
  // otherwise be left out.
  auto r = fix({"doctor", "--fix", "--all", "h1"});
  EXPECT_EQ(r.status, 0u) << r.out << r.err;
  EXPECT_THAT(r.out, MatchesRegex("(.|\n)*FAIL +godemo +missing; yarvo.toml \\[toolchain\\](.|\n)*"));
  EXPECT_THAT(r.out, MatchesRegex("(.|\n)*FAIL +target:aarch64-unknown-linux-gnu +missing for the default toolchain(.|\n)*"));
  EXPECT_THAT(r.err, HasSubstr("yarvo: done: h1: fixed: t=$(mktemp -d) && curl -fsSL " + http.url("go.tar.gz")));
  EXPECT_THAT(r.err, HasSubstr("yarvo: done: h1: fixed: PATH=\"${CARGO_HOME:-$HOME/.cargo}/bin:$PATH\"; rustup target "
                               "add aarch64-unknown-linux-gnu\n"));
  EXPECT_THAT(r.err, HasSubstr("yarvo: note: after fixes:\n"));
  // Standard output holds a report from before the fixes and one from after; rfind picks the last
  // host header, so what follows is the re-check. The FAIL rows matched above belong to the first
  // report.
  const std::string after = r.out.substr(r.out.rfind("h1 ("));
  // MatchesRegex has to match the whole string, hence the `(.|\n)*` at both ends; the `\n` before
  // `ok` ties the match to the start of a row.
  EXPECT_THAT(after, MatchesRegex("(.|\n)*\nok +godemo +godemo version go1\\.27\\.1 +h1\n(.|\n)*"));
  EXPECT_THAT(after, MatchesRegex("(.|\n)*\nok +target:aarch64-unknown-linux-gnu +installed for the default "
                                  "toolchain +h1\n(.|\n)*"));
  EXPECT_THAT(after, Not(HasSubstr("FAIL")));

  EXPECT_TRUE(fs::is_symlink(home() / ".local/bin/godemofmt"));
  // The link is absolute and leads straight to bin/godemo below yarvo-godemo: the archive's `top`
  // directory is gone from the installed path.
  EXPECT_EQ(fs::read_symlink(home() / ".local/bin/godemo"), home() / ".local/opt/yarvo-godemo/bin/godemo");
  const std::string changes = read_file(config_dir() / "changes.json");
  EXPECT_THAT(changes, HasSubstr("\"doctor --fix (journaled in fixes-h1.json)\""));
  EXPECT_THAT(journal(), HasSubstr("\"godemo:godemo,godemofmt\""));
  EXPECT_THAT(journal(), HasSubstr("\"pinned_tool\""));
  EXPECT_THAT(journal(), HasSubstr("\"rustup_target\""));
  // The fix journal is their one record: uninstall knows no other kind.
  EXPECT_FALSE(fs::exists(config_dir() / "installed-h1.json"));

  // Nothing left to fix: no second record, the journal as it was.
  const std::string before = journal();
  auto again = fix();
  EXPECT_EQ(again.status, 0u) << again.out << again.err;
  EXPECT_THAT(again.err, Not(HasSubstr("after fixes:")));
  EXPECT_FALSE(fs::exists(config_dir() / "installed-h1.json"));
  EXPECT_EQ(journal(), before);

  // The ordinary binary undoes the installs, without the driver's pin table; the fix journal has
  // to be enough for it.
  auto gone = yarvo({"uninstall", "--yes"});
  EXPECT_EQ(gone.status, 0u) << gone.out << gone.err;
  EXPECT_THAT(gone.err, HasSubstr("yarvo: done: h1: undid 2 journaled install(s) (pinned tools, rustup targets)\n"));
  EXPECT_THAT(gone.err, Not(HasSubstr("unknown record")));
  EXPECT_FALSE(fs::exists(home() / ".local/opt/yarvo-godemo"));
  // Asking for the link's own status matters, as its tree is gone by now: a plain exists() follows
  // the link and would miss one left dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(home() / ".local/bin/godemo")));
  // The script's `target remove` truncates the file, so empty contents mean that the target added
  // above was taken out again.
  EXPECT_EQ(read_file(home() / "targets"), "");
}

TEST_F(DoctorFix, WrongDigestLeavesJournalAndRecordsAsTheyWere) {
  const std::string go = archive("go.tar.gz", {"godemo", "godemofmt"}, "go1.27.1");
  // The digest returned here is dropped: the pins below carry 128 digits, the length of a SHA-512
  // in hex, that are not this archive's. The download itself works, and the install has to stop at
  // the digest.
  archive("mvn.tar.gz", {"mvndemo"}, "3.9.16", "sha512");
  HttpServer http(www());
  pin("godemo 1.27.1 bin/godemo,bin/godemofmt x86_64 " + http.url("go.tar.gz") + " sha256 " + go);
  pin("godemo 1.27.1 bin/godemo,bin/godemofmt aarch64 " + http.url("go.tar.gz") + " sha256 " + go);
  for (const char* arch : {"x86_64", "aarch64"}) {
    pin(std::string("mvndemo 3.9.16 bin/mvndemo ") + arch + " " + http.url("mvn.tar.gz") + " sha512 " + std::string(128, '0'));
  }
  project("tools = [\"godemo\", \"mvndemo\"]\n");

  auto r = fix();
  // One good and one bad fix in a single run: the failure sets the exit status but does not stop
  // or undo the godemo install.
  EXPECT_EQ(r.status, 1u) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("yarvo: done: h1: fixed: t=$(mktemp -d) && curl -fsSL " + http.url("go.tar.gz")));
  EXPECT_THAT(r.err, HasSubstr("yarvo: warning: h1: fix failed: t=$(mktemp -d) && curl -fsSL " + http.url("mvn.tar.gz")));
  EXPECT_THAT(r.err, HasSubstr("the journaled fix failed; undoing its part"));
  EXPECT_FALSE(fs::exists(home() / ".local/opt/yarvo-mvndemo"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home() / ".local/bin/mvndemo")));
  EXPECT_TRUE(fs::exists(home() / ".local/opt/yarvo-godemo/bin/godemo"));
  EXPECT_THAT(journal(), Not(HasSubstr("mvndemo")));
  EXPECT_THAT(journal(), HasSubstr("godemo"));
  EXPECT_FALSE(fs::exists(config_dir() / "installed-h1.json"));
  // The failed download changed nothing, so it is no change in the log: only
  // the install that stands is there for `changes` to list.
  const std::vector<std::string> recorded = recorded_fixes();
  // ASSERT, because front() on an empty vector is undefined.
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_THAT(recorded.front(), HasSubstr(http.url("go.tar.gz")));

  // Again: the failed fix leaves the journal byte for byte as it found it,
  // and the log as well.
  const std::string before = journal();
  const std::string log_before = read_file(config_dir() / "changes.json");
  // godemo is in place by now, so only mvndemo is tried again. Its attempt must not pile up
  // entries in the journal or the change log.
  auto again = fix();
  EXPECT_THAT(again.err, HasSubstr("yarvo: warning: h1: fix failed: "));
  EXPECT_EQ(journal(), before);
  EXPECT_EQ(read_file(config_dir() / "changes.json"), log_before);
}

// A fix is fixed when the re-check says so, not when its command exits 0: a
// corepack that installs nothing, and a pinned archive whose program is
// older than the project asks for.
TEST_F(DoctorFix, OnlyWhatTheRecheckConfirmsIsFixedAndRecorded) {
  // The pin promises 1.27.1 and carries the archive's true digest, but the program inside reports
  // go1.20.0. Download and install therefore succeed, and it is the re-check against `>=1.27` that
  // fails.
  const std::string digest = archive("go.tar.gz", {"godemo", "godemofmt"}, "go1.20.0");
  HttpServer http(www());
  for (const char* arch : {"x86_64", "aarch64"}) {
    pin(std::string("godemo 1.27.1 bin/godemo,bin/godemofmt ") + arch + " " + http.url("go.tar.gz") + " sha256 " + digest);
  }
  project("tools = [\"pnpm\"]\ngodemo = \">=1.27\"\n");
  // Exit 0 with nothing installed: pnpm is still missing when the doctor looks again.
  h1_->add_shim("corepack", "#!/bin/sh\nexit 0\n");

  auto r = fix();
  EXPECT_EQ(r.status, 1u) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("yarvo: warning: h1: not fixed: pnpm (it ran, but the re-check still fails)\n"));
  EXPECT_THAT(r.err, HasSubstr("yarvo: warning: h1: not fixed: godemo (it ran, but the re-check still fails; yarvo "
                               "took the install back)\n"));
  // Neither command may be reported as fixed, though both exited with 0.
  EXPECT_THAT(r.err, Not(HasSubstr("fixed: corepack")));
  EXPECT_THAT(r.err, Not(HasSubstr("fixed: t=$(mktemp")));
  const std::string after = r.out.substr(r.out.rfind("h1 ("));
  EXPECT_THAT(after, MatchesRegex("(.|\n)*\nFAIL +godemo +godemo version go1\\.20\\.0: needs >=1\\.27(.|\n)*"));
  EXPECT_THAT(after, MatchesRegex("(.|\n)*\nFAIL +pnpm +missing(.|\n)*"));
  EXPECT_FALSE(fs::exists(config_dir() / "installed-h1.json"));
  // The install that was taken back was the only journaled one, and no journal file may remain
  // after it, not even an empty one.
  EXPECT_FALSE(fs::exists(config_dir() / "fixes-h1.json"));
  EXPECT_FALSE(fs::exists(home() / ".local/opt/yarvo-godemo"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home() / ".local/bin/godemo")));
  // The install taken back is no change; what corepack did, unknown, stays.
  const std::vector<std::string> recorded = recorded_fixes();
  // Two commands ran and one record stays: yarvo can undo its own pinned install, but not whatever
  // corepack did.
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_THAT(recorded.front(), HasSubstr("corepack"));
}

// An upgrade of a tool yarvo installed earlier: the download that fails its
// digest leaves the earlier tree and its links working.
TEST_F(DoctorFix, AnUpgradeWhoseDownloadFailsKeepsTheEarlierTool) {
  const std::string digest = archive("go.tar.gz", {"godemo", "godemofmt"}, "go1.27.1");
  // The new archive is served under its own name; its digest is dropped because the pins for
  // 1.28.0 are meant not to match it.
  archive("go2.tar.gz", {"godemo", "godemofmt"}, "go1.28.0");
  HttpServer http(www());
  for (const char* arch : {"x86_64", "aarch64"}) {
    pin(std::string("godemo 1.27.1 bin/godemo,bin/godemofmt ") + arch + " " + http.url("go.tar.gz") + " sha256 " + digest);
  }
  project("tools = [\"godemo\"]\n");
  auto first = fix();
  ASSERT_EQ(first.status, 0u) << first.out << first.err;
  const fs::path tree = home() / ".local/opt/yarvo-godemo";
  ASSERT_TRUE(fs::exists(tree / "bin/godemo"));
  const std::string before = journal();

  // The next fix() writes the table from pins_, so clearing it first leaves 1.28.0 as the one
  // version on offer.
  pins_.clear();
  for (const char* arch : {"x86_64", "aarch64"}) {
    pin(std::string("godemo 1.28.0 bin/godemo,bin/godemofmt ") + arch + " " + http.url("go2.tar.gz") + " sha256 " +
        std::string(64, '0'));
  }
  // The installed 1.27.1 no longer satisfies the project, which is what makes the doctor try the
  // upgrade.
  project("godemo = \">=1.28\"\n");
  auto upgrade = fix();
  EXPECT_EQ(upgrade.status, 1u) << upgrade.out << upgrade.err;
  EXPECT_THAT(upgrade.err, HasSubstr("yarvo: warning: h1: fix failed: t=$(mktemp -d) && curl -fsSL " + http.url("go2.tar.gz")));
  std::error_code no_link;
  // With the error code, a missing link gives an empty path and a failed comparison with its
  // reason, instead of an exception that ends the test.
  EXPECT_EQ(fs::read_symlink(home() / ".local/bin/godemo", no_link), tree / "bin/godemo") << no_link.message();
  ASSERT_TRUE(fs::exists(tree / "bin/godemo"));
  // The contents are checked because the path alone would look the same after an upgrade: both
  // versions install to the same tree.
  EXPECT_THAT(read_file(tree / "bin/godemo"), HasSubstr("godemo version go1.27.1"));
  // exists() follows the link, so this covers the second program's link and its target together.
  EXPECT_TRUE(fs::exists(home() / ".local/bin/godemofmt"));
  EXPECT_EQ(journal(), before);
}

TEST_F(DoctorFix, UnrecordableFixNeverReachesTheHelper) {
  const std::string digest = archive("go.tar.gz", {"godemo", "godemofmt"}, "go1.27.1");
  HttpServer http(www());
  pin("godemo 1.27.1 bin/godemo,bin/godemofmt x86_64 " + http.url("go.tar.gz") + " sha256 " + digest);
  pin("godemo 1.27.1 bin/godemo,bin/godemofmt aarch64 " + http.url("go.tar.gz") + " sha256 " + digest);
  project("tools = [\"godemo\"]\n");
  // A directory where the change log's file belongs makes writing the record fail, while the
  // helper and the download stay in working order.
  fs::create_directories(config_dir() / "changes.json");

  auto r = fix();
  EXPECT_EQ(r.status, 1u) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("could not record the fix; not running it"));
  EXPECT_THAT(r.err, HasSubstr("yarvo: warning: h1: fix failed: t=$(mktemp -d)"));
  // The helper has no .local/opt at all, so the install command did not even begin there.
  EXPECT_FALSE(fs::exists(home() / ".local/opt"));
  EXPECT_FALSE(fs::exists(config_dir() / "fixes-h1.json"));
  EXPECT_FALSE(fs::exists(config_dir() / "installed-h1.json"));
}

TEST_F(DoctorFix, RootFixesWaitForRsudo) {
  project("packages.apt = [\"yarvo-test-a\", \"yarvo-test-b\"]\n");
  h1_->add_shim("apt-get", "#!/bin/sh\necho 'apt 2.6.1 (amd64)'\n");
  // A failing dpkg-query makes both packages count as not installed, which gives one root fix per
  // package and so the `2 fix(es)` below.
  h1_->add_shim("dpkg-query", "#!/bin/sh\nexit 1\n");
  auto r = fix();
  EXPECT_EQ(r.status, 1u) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Fixes:\n  pkg:yarvo-test-a: install yarvo-test-a with the system package manager "
                               "(administrator rights), from repository `"));
  EXPECT_THAT(r.err, HasSubstr("yarvo: warning: h1: 2 fix(es) need administrator rights and were not run; rerun with "
                               "--rsudo (sudo on h1 asks for its password once; yarvo never sees it)\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("after fixes:")));
  EXPECT_THAT(r.err, Not(HasSubstr("Go ahead?")));
  // Fixes that are held back are not changes, so the run must not even create the log.
  EXPECT_FALSE(fs::exists(config_dir() / "changes.json"));
}

TEST_F(DoctorFix, RootSessionUnderATerminal) {
  project("packages.apt = [\"yarvo-test-a\", \"yarvo-test-b\"]\n");
  // The apt-get shim appends to this file and the dpkg-query shim looks names up in it, so the
  // re-check sees what the root session really installed.
  const fs::path installed = home() / "dpkg-installed";
  // sudo reads its password from the terminal and runs the script with bash;
  // apt-get installs package a and fails for b.
  h1_->add_shim("sudo",
                "#!/bin/sh\nprintf '[sudo] password for test: '\nread -r pw\n[ \"$1 $2\" = 'bash -c' ] || exit 9\n"
                "exec bash -c \"$3\"\n");
  // In `install -y --no-remove -- PACKAGE` the package is the fifth argument. Package a is noted
  // as installed; for b the shim exits with 100, the code that the step's failure message has to
  // repeat.
  h1_->add_shim("apt-get",
                "#!/bin/sh\ncase \"$1\" in\n--version) echo 'apt 2.6.1' ;;\nupdate) echo updated ;;\n"
                "install) [ \"$5\" = yarvo-test-a ] || exit 100; echo \"$5\" >> '" +
                    installed.string() + "' ;;\nesac\n");
  // The package name is the third argument, and grep -x compares whole lines. The shim exits with
  // 0 either way, so a missing package shows as empty output and not as a failure.
  h1_->add_shim("dpkg-query", "#!/bin/sh\ngrep -qx \"$3\" '" + installed.string() +
                                  "' 2>/dev/null && printf 'install ok installed'\nexit 0\n");

  std::vector<std::string> env;
  for (const auto& [k, v] : driver({}).env) env.push_back(k + "=" + v);
  env.push_back("TERM=dumb");
  spawn::ChildCommand c = driver({"doctor", "--fix", "--rsudo", "h1"});
  // The terminal is given just a command and an environment, so a shell changes to the project
  // first. `work_` is passed as $0, which leaves the program and its arguments untouched in "$@",
  // and exec puts the driver in the shell's place.
  std::vector<std::string> argv{"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", work_.string(), c.program};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  testing::Terminal t(argv, env);
  ASSERT_TRUE(t.wait_for("Go ahead? [s]how exact commands / [y]es / [N]o: ")) << t.output();
  EXPECT_THAT(t.output(), HasSubstr("sudo on h1 asks for its password (yarvo never sees it)."));
  // `s` lists the exact commands and leads back to the question; nothing runs until `y`.
  t.type("s\n");
  ASSERT_TRUE(t.wait_for("Go ahead?")) << t.output();
  t.type("y\n");
  ASSERT_TRUE(t.wait_for("[sudo] password for test: ")) << t.output();
  // The sudo shim reads this line from the terminal; without it the shim waits and the root script
  // does not start.
  t.type("secret\n");
  const auto code = t.finish();
  const std::string& out = t.output();
  EXPECT_EQ(code, 1u) << out;
  // Two packages share one root session, so their commands belong in a single listing. Stepping
  // `at` by one after a hit keeps find from returning the same place again.
  std::size_t listings = 0;
  for (std::size_t at = 0; (at = out.find("exact commands for h1, run as root", at)) != std::string::npos; ++at) {
    ++listings;
  }
  EXPECT_EQ(listings, 1u) << out;
  EXPECT_THAT(out, HasSubstr("    apt-get install -y --no-remove -- yarvo-test-b\n"));
  EXPECT_THAT(out, HasSubstr("yarvo: step ok: pkg:yarvo-test-a"));
  EXPECT_THAT(out, HasSubstr("yarvo: step failed (exit 100): pkg:yarvo-test-b"));
  EXPECT_THAT(out, HasSubstr("yarvo: 1 of 2 steps failed; the others ran"));
  EXPECT_THAT(out, HasSubstr("yarvo: done: h1: fixed: pkg:yarvo-test-a\n"));
  EXPECT_THAT(out, HasSubstr("yarvo: warning: h1: not fixed: pkg:yarvo-test-b (its output is above)\n"));
  EXPECT_THAT(read_file(config_dir() / "changes.json"), HasSubstr("\"doctor --fix, as root\""));
  // The exact text shows that b's failed step leaves no record. Unlike the pinned tools and Rust
  // targets, which the fix journal holds, a root fix that worked is recorded in this file.
  EXPECT_EQ(read_file(config_dir() / "installed-h1.json"), "[\n  {\n    \"check\": \"pkg:yarvo-test-a\"\n  }\n]");
}

}  // namespace
}  // namespace yarvo
