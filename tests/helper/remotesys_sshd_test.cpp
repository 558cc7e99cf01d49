// The change journal on a real loopback helper: quoting, exit statuses,
// start-up noise and transport failures only show against a real sshd.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "journal/apply.hpp"
#include "journal/local.hpp"
#include "journal/plan.hpp"
#include "helper/remotesys.hpp"
#include "cli/render_capture.hpp"
#include "support/log_capture.hpp"
#include "support/sshd_fixture.hpp"

namespace yarvo::remotesys {
namespace {

namespace fs = std::filesystem;
using journal::Change;
using journal::Entry;
using journal::Journal;
using journal::JournalError;
using journal::ResourceKind;
using journal::RevertOutcome;
using journal::SystemError;
namespace change = journal::change;
namespace prior = journal::prior;
namespace outcome = journal::outcome;
namespace op = journal::op;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::SshdFixture;
using testing::TempDir;

// The parameter type is a std::function, so T can't be deduced from a lambda; the overloads below
// name it explicitly. A failure is rendered with an "error: " prefix, which lets success and
// failure be compared against one expected string.
template <class T>
std::string shown(const SysResult<T>& result, const std::function<std::string(const T&)>& value) {
  return result.ok() ? value(result.value()) : "error: " + result.error().display();
}

// The "some: " prefix keeps an empty file ("some: ") distinct from a missing one ("none").
std::string shown(const SysResult<std::optional<std::string>>& result) {
  return shown<std::optional<std::string>>(
      result, [](const std::optional<std::string>& v) { return v ? "some: " + *v : std::string("none"); });
}
std::string shown(const SysResult<bool>& result) {
  return shown<bool>(result, [](bool v) { return v ? std::string("true") : std::string("false"); });
}
// Modes are printed in octal without a leading zero, so 0640 reads "640" and 04755 reads "4755",
// matching what `stat -c %a` prints on the helper.
std::string shown(const SysResult<std::uint32_t>& result) {
  return shown<std::uint32_t>(result, [](std::uint32_t v) { return fmt::format("{:o}", v); });
}
std::string shown(const SysResult<void>& result) { return result.ok() ? "ok" : "error: " + result.error().display(); }
// Joins the three parts with bars and changes none of them, so any trimming seen in a row was done
// by the code under test: "4|out\n|err" has its stdout newline kept and its stderr trimmed.
std::string shown(const SysResult<Answer>& result) {
  return shown<Answer>(result, [](const Answer& a) {
    return fmt::format("{}|{}|{}", a.status, a.stdout_bytes, a.stderr_text);
  });
}

// An `ssh` first on PATH that counts its starts, keeps its last argument
// list and runs the real one (or nothing, once `no-exec` exists).
constexpr std::string_view kSshWrapper = R"(#!/bin/sh
d=$(dirname "$0")
echo start >> "$d/starts"
: > "$d/last-argv"
for a in "$@"; do printf '%s\0' "$a" >> "$d/last-argv"; done
[ -e "$d/no-exec" ] && exit 0
exec /usr/bin/ssh "$@"
)";

class RemoteSysAgainstSshd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Some tests let ssh exit before its input is consumed or stop the sshd mid-run. A write to
    // such a closed pipe raises SIGPIPE, whose default action would end the whole test program.
    spawn::ignore_sigpipe();
    // The sshd has to be up before the next line, which asks it for its host key entry.
    box_ = SshdFixture::start();
    testing::write_file(dir_.path() / "known_hosts", box_->known_hosts_line("yarvo-box"));
    // The name must be exactly `ssh` and the file executable, because it is found through the PATH
    // entry that `path_` puts in front.
    testing::write_file(bin() / "ssh", kSshWrapper, true);
  }

  fs::path bin() const { return dir_.path() / "bin"; }
  // Each call builds a separate RemoteSystem for the same helper and the same known_hosts file, so
  // a test can change the fields of one without affecting another.
  RemoteSystem system() const { return RemoteSystem(box_->target("box"), {dir_.path() / "known_hosts", 5}); }
  // This is the directory that `$HOME` expands to on the helper; tests use it to build the
  // absolute paths that links and error messages contain.
  std::string home() const { return box_->state_root().string(); }

  // Runs a set-up or check command on the helper with the fixture's client.
  std::string on_box(const std::string& command) const {
    // EXPECT rather than ASSERT, since ASSERT macros need a function returning void. A failing
    // command is reported with its stderr and the test goes on with whatever output there was.
    auto result = box_->run(command);
    EXPECT_EQ(result.status, 0u) << command << ": " << result.err;
    return result.out;
  }

  // The wrapper appends one line to `starts` per run, so the newline count is the number of ssh
  // processes started. Before the first start there is no file, which counts as 0.
  std::size_t ssh_starts() const {
    std::error_code ec;
    if (!fs::exists(bin() / "starts", ec)) return 0;
    const std::string text = testing::read_file(bin() / "starts");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  // The wrapper ends each argument with a NUL, because arguments such as the remote command
  // contain newlines. For "a\0b\0" the loop cuts "a" at 0, moves `from` to 2, cuts "b", then finds
  // no further NUL. Empty arguments are kept as empty strings, and the program name is not in the
  // list.
  std::vector<std::string> last_argv() const {
    const std::string text = testing::read_file(bin() / "last-argv");
    std::vector<std::string> args;
    std::size_t from = 0;
    for (auto at = text.find('\0'); at != std::string::npos; at = text.find('\0', from)) {
      args.push_back(text.substr(from, at - from));
      from = at + 1;
    }
    return args;
  }

  // Declaration order matters for the members below: `path_` is built from `dir_`, so `dir_` must
  // come first. Destruction runs in reverse, so the environment guard goes before the directory it
  // points into.
  std::unique_ptr<SshdFixture> box_;
  TempDir dir_{"yarvo-remotesys"};
  ScopedEnv path_{{"PATH", (dir_.path() / "bin").string() + ":" + std::getenv("PATH")}};
};

// The rows run in order against one helper and share its files, so a row that changes something
// can affect later ones. Relative paths resolve in the login directory, the same place where
// `on_box` creates them.
TEST_F(RemoteSysAgainstSshd, OperationsAnswerAsTheHelperDoes) {
  // `cat` cannot be kept from reading as root: a shim refuses one file.
  box_->add_shim("cat", R"(#!/bin/sh
case "$1" in *locked*) echo "cat: $1: Permission denied" >&2; exit 1 ;; esac
exec /bin/cat "$@"
)");
  // The file `text` has leading spaces and trailing blank lines so that any trimming on the way
  // back would show. `locked` is an ordinary file whose name matches the shim's pattern.
  on_box("mkdir -p empty full/sub d && touch suid locked && chmod 4755 suid && printf '  two\\nlines \\n\\n' > text"
         " && printf abc > abc");
  struct Row {
    std::string name;
    std::function<std::string(RemoteSystem&)> run;
    std::string expected;
  };
  // A missing directory counts as empty, and reading or hashing a directory gives "none", not an
  // error. Status 255 is the one ssh uses for its own failures, so a remote command that exits
  // with it is reported as an ssh failure, while 4 comes back as an answer. The oversized row
  // sends 64 * 1024 * 1024 + 1 = 67108865 bytes.
  const std::vector<Row> rows = {
      {"read missing", [](RemoteSystem& s) { return shown(s.read_file("nope")); }, "none"},
      {"read directory", [](RemoteSystem& s) { return shown(s.read_file("d")); }, "none"},
      {"read untrimmed", [](RemoteSystem& s) { return shown(s.read_file("text")); }, "some:   two\nlines \n\n"},
      {"read unreadable", [](RemoteSystem& s) { return shown(s.read_file("locked")); },
       "error: invalid state: cat: locked: Permission denied"},
      {"mode 4755", [](RemoteSystem& s) { return shown(s.file_mode("suid")); }, "4755"},
      {"mode missing", [](RemoteSystem& s) { return shown(s.file_mode("gone")); }, "error: not found: gone"},
      {"empty: missing dir", [](RemoteSystem& s) { return shown(s.dir_is_empty("nope")); }, "true"},
      {"empty: empty dir", [](RemoteSystem& s) { return shown(s.dir_is_empty("empty")); }, "true"},
      {"empty: full dir", [](RemoteSystem& s) { return shown(s.dir_is_empty("full")); }, "false"},
      {"dir: a file", [](RemoteSystem& s) { return shown(s.dir_exists("abc")); }, "false"},
      {"dir: a dir", [](RemoteSystem& s) { return shown(s.dir_exists("full/sub")); }, "true"},
      {"sha missing", [](RemoteSystem& s) { return shown(s.file_sha256("nope")); }, "none"},
      {"sha directory", [](RemoteSystem& s) { return shown(s.file_sha256("d")); }, "none"},
      {"sha file", [](RemoteSystem& s) { return shown(s.file_sha256("abc")); },
       "some: ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"mkdir without parent", [](RemoteSystem& s) { return shown(s.create_dir("no/sub")); },
       "error: invalid state: remote mkdir no/sub failed: mkdir: cannot create directory 'no/sub': No such file or "
       "directory"},
      {"rmdir full", [](RemoteSystem& s) { return shown(s.remove_dir("full")); },
       "error: invalid state: remote rmdir full failed: rmdir: failed to remove 'full': Directory not empty"},
      {"remove missing file", [](RemoteSystem& s) { return shown(s.remove_file("nope")); }, "ok"},
      {"chmod", [](RemoteSystem& s) {
         // The result is stored first because the operands of `+` have no fixed order of
         // evaluation; in a single expression the mode could be read before it is set.
         const std::string set = shown(s.set_mode("abc", 0640));
         return set + shown(s.file_mode("abc"));
       },
       "ok640"},
      {"status 4", [](RemoteSystem& s) { return shown(run_shell(s, "echo out; echo '  err  ' >&2; exit 4")); },
       "4|out\n|err"},
      {"status 255", [](RemoteSystem& s) { return shown(run_shell(s, "echo boom >&2; exit 255")); },
       "error: invalid state: ssh failed: boom"},
      {"stdout over the cap", [](RemoteSystem& s) { return shown(run_shell(s, "head -c 67108865 /dev/zero")); },
       "error: invalid state: the helper's answer is larger than yarvo accepts"},
      {"checked", [](RemoteSystem& s) { return shown(run_checked(s, "echo no >&2; exit 2", "frob", "x y")); },
       "error: invalid state: remote frob x y failed: no"},
      {"stdout trimmed", [](RemoteSystem& s) {
         // The brackets make leftover blanks visible: "  hi \n" has to come back as "[hi]", with
         // both ends trimmed.
         auto out = run_stdout(s, "printf '  hi \\n'");
         return out.ok() ? "[" + out.value() + "]" : out.error().display();
       },
       "[hi]"},
      {"stdout failed", [](RemoteSystem& s) {
         // With a non-zero status the stdout text "out" is dropped and the trimmed stderr becomes
         // the error message.
         auto out = run_stdout(s, "echo out; echo bad >&2; exit 1");
         return out.ok() ? out.value() : "error: " + out.error().display();
       },
       "error: invalid state: bad"},
  };
  auto sys = system();
  // EXPECT lets the remaining rows run after a mismatch, and the row name tells which one failed.
  for (const auto& row : rows) EXPECT_EQ(row.run(sys), row.expected) << row.name;
}

TEST_F(RemoteSysAgainstSshd, AnswersComeAfterTheHelpersStartupText) {
  // The second banner line begins with byte 1, just as the frame mark printed ahead of each
  // command's output does, but goes on differently. Looking for that byte alone would start the
  // answer too early.
  box_->set_banner("Welcome to the box\n\x01not a mark\n");
  auto sys = system();
  // Quotes, `$HOME` and backquotes would all be altered if a shell on the helper expanded the
  // contents, so an exact match shows that they travel as plain data.
  const std::string contents = "line one\n  it's \"quoted\" $HOME `x`\n";
  ASSERT_EQ(shown(sys.write_file("notes.txt", contents)), "ok");
  EXPECT_EQ(shown(sys.read_file("notes.txt")), "some: " + contents);
  EXPECT_EQ(shown(sys.dir_exists("notes.txt")), "false");
  EXPECT_EQ(shown(sys.dir_is_empty(".")), "false");
  // `on_box` hands back the output as it comes, so the banner has to go before the file can be
  // compared byte for byte.
  box_->set_banner("");
  EXPECT_EQ(on_box("cat notes.txt"), contents);
}

TEST_F(RemoteSysAgainstSshd, WritesKeepModesLinksAndOldFilesOnFailure) {
  on_box("printf old > private && chmod 600 private && touch fresh-ref && printf real > real.profile"
         " && ln -s real.profile .profile && printf kept > plain && mkdir adir");
  // The mode of a newly touched file depends on the helper's umask, so it is measured here instead
  // of being assumed. The later comparison has the trailing newline of `stat` on both sides.
  const std::string default_mode = on_box("stat -c %a fresh-ref");
  auto sys = system();

  // The file already has mode 600, and replacing its contents must not widen that to the default
  // for new files.
  ASSERT_EQ(shown(sys.write_file("private", "new")), "ok");
  EXPECT_EQ(on_box("stat -c %a private; cat private"), "600\nnew");

  ASSERT_EQ(shown(sys.write_file("made", "x")), "ok");
  EXPECT_EQ(on_box("stat -c %a made"), default_mode);

  // A linked start-up file stays a link; its target gets the contents.
  ASSERT_EQ(shown(sys.write_file(".profile", "export A=1\n")), "ok");
  EXPECT_EQ(on_box("readlink .profile; cat real.profile"), "real.profile\nexport A=1\n");

  // A file where the directory should be, and a directory at the path.
  auto under_file = sys.write_file("plain/x", "data");
  ASSERT_FALSE(under_file.ok());
  // The temporary file is named after the target and sits beside it. Only the beginning is
  // compared because a varying suffix follows the last dot.
  EXPECT_NE(under_file.error().display().find("cannot create plain/x.yarvo-tmp."), std::string::npos)
      << under_file.error().display();
  auto onto_dir = sys.write_file("adir", "data");
  ASSERT_FALSE(onto_dir.ok());
  EXPECT_EQ(onto_dir.error().display(), "invalid state: adir is a directory");
  // `plain` holds "kept" without a newline, so any output from the other two commands would show
  // up after it. Their silence means nothing was placed inside `adir` and no temporary file was
  // left behind.
  EXPECT_EQ(on_box("cat plain; ls -A adir; find . -name '*.yarvo-tmp.*'"), "kept");
}

TEST_F(RemoteSysAgainstSshd, ApplyRecordsFirstAndRevertPutsEverythingBack) {
  on_box("printf 'export PATH=/x\\n' > .profile && printf '[core]\\nname = a\\n' > app.ini"
         " && printf secret > key.txt && chmod 644 key.txt");
  // The snapshot covers contents, the mode and a listing that includes dot files, so a `.config`
  // left over after the revert would make the final comparison fail.
  const std::string before = on_box("cat .profile app.ini; stat -c %a key.txt; ls -A");
  const std::vector<Change> changes = {
      change::EnsureDir{".config/t/a/b"},
      change::WriteFile{".config/t/a/b/settings.json", "{\"a\": 1}\n"},
      change::EnsureLine{".profile", "export PATH=$HOME/.local/bin:$PATH", "# yarvo"},
      change::SetIniKey{"app.ini", "core", "editor", "vi"},
      change::SetUnixMode{"key.txt", 0600},
  };
  // Before each change runs, the helper must not show it yet.
  const std::vector<std::string> unchanged_probe = {
      "test ! -e .config && echo ok", "test ! -e .config/t/a/b/settings.json && echo ok",
      "grep -q yarvo .profile || echo ok", "grep -q editor app.ini || echo ok", "stat -c %a key.txt"};
  // One expected answer per probe, in the order of `changes`. The last probe prints the mode
  // itself, which must still be 644.
  const std::vector<std::string> unchanged = {"ok\n", "ok\n", "ok\n", "ok\n", "644\n"};
  std::vector<std::size_t> persisted;
  auto sys = system();
  // The callback runs when an entry has been appended but its change has not yet run, so the
  // newest entry's index picks the probe. This order is what makes an interrupted run undoable:
  // were the change made first, a stop in between would leave it without a record. Returning
  // success lets the apply go on.
  auto applied = journal::apply::apply_remote(changes, sys, Journal::create(), [&](const Journal& j) {
    const std::size_t index = j.entries.size() - 1;
    persisted.push_back(j.entries.size());
    EXPECT_EQ(on_box(unchanged_probe[index]), unchanged[index]) << index;
    return base::Result<void, JournalError>();
  });
  ASSERT_TRUE(applied.ok()) << applied.error().display();
  // One call per change, each seeing a journal one entry longer, shows that entries are persisted
  // singly and not in a batch at the end.
  EXPECT_EQ(persisted, (std::vector<std::size_t>{1, 2, 3, 4, 5}));
  Journal journal = std::move(applied).value();
  // One EnsureDir made four directories, since not even `.config` existed. They are recorded
  // parent first, so undoing them has to go through the list backwards: a directory can only be
  // removed once its children are gone.
  EXPECT_EQ(journal.entries[0].prior,
            journal::Prior(prior::DirsCreated{{".config", ".config/t", ".config/t/a", ".config/t/a/b"}}));
  // The old PATH line stays and the new one follows it with the marker after a space. In app.ini
  // the new key goes to the end of `[core]` as `editor=vi`, while the existing `name = a` keeps
  // its spacing.
  EXPECT_EQ(on_box("cat .config/t/a/b/settings.json .profile app.ini; stat -c %a key.txt"),
            "{\"a\": 1}\nexport PATH=/x\nexport PATH=$HOME/.local/bin:$PATH # yarvo\n[core]\nname = a\neditor=vi\n600\n");

  auto reverted = journal::apply::revert_remote(journal, sys);
  ASSERT_TRUE(reverted.ok()) << reverted.error().display();
  for (const auto& [index, result] : reverted.value().outcomes) {
    EXPECT_EQ(result, RevertOutcome(outcome::Restored{})) << index;
  }
  EXPECT_EQ(on_box("cat .profile app.ini; stat -c %a key.txt; ls -A"), before);

  // The first revert marked the entries in this same Journal object, which is why the second pass
  // finds nothing to do. A copy taken before the first revert would not carry those marks.
  auto again = journal::apply::revert_remote(journal, sys);
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(again.value().outcomes.size(), 5u);
  for (const auto& [index, result] : again.value().outcomes) {
    EXPECT_EQ(result, RevertOutcome(outcome::AlreadyReverted{})) << index;
  }
}

// Two independent counters are compared: ssh processes started on this side, and connections in
// the sshd's log. The baselines are taken first, so earlier connections made by the fixture do not
// matter.
TEST_F(RemoteSysAgainstSshd, RefusalsStartNoSsh) {
  auto sys = system();
  const std::size_t connections = box_->count_in_log("Connection from");
  const std::size_t starts = ssh_starts();
  struct Row {
    Change change;
    std::string expected;
  };
  // The two PATH rows show the order of checks: "/x" is a valid entry and gets the platform
  // refusal, while "/x:/y" contains the separator and is reported as invalid before the platform
  // is considered.
  const std::vector<Row> rows = {
      {change::EnsureListEntry{"PATH", "/x", U':', journal::ListPosition::Back},
       "unsupported on this platform: variables on a remote host"},
      {change::EnsureListEntry{"PATH", "/x:/y", U':', journal::ListPosition::Back},
       "invalid change: list entry is empty or contains the separator"},
      {change::EnsureRegKey{"HKCU\\Software\\yarvo"}, "unsupported on this platform: registry on a remote host"},
      {change::SetRegistryValue{"HKCU\\Software\\yarvo", "v", journal::RegValue::string("x")},
       "unsupported on this platform: registry on a remote host"},
      {change::SetAcl{"key.txt", "D:P"}, "unsupported on this platform: ACLs on a remote host"},
      {change::EnsureLine{".profile", "a\nb", ""}, "invalid change: line or marker contains a newline"},
      {change::SetIniKey{"app.ini", "", "k", "v"},
       "invalid change: ini section, key or value is empty or contains a newline"},
      {change::EnsureResource{ResourceKind::FirewallRule, "r", ""},
       "unsupported on this platform: these resources on a remote host"},
      {change::EnsureResource{ResourceKind::PinnedTool, "uv:..", ""}, "invalid state: not a pinned tool name: uv:.."},
  };
  for (const auto& row : rows) {
    // This only plans and executes nothing, so the refusal has to come from the planning step,
    // before any probe of the helper.
    auto planned = journal::plan::plan_apply_remote(row.change, sys);
    EXPECT_EQ(planned.ok() ? "ok" : planned.error().display(), row.expected) << journal::debug(row.change);
  }
  // Reverts of entries the helper cannot hold are errors, not drift; an ACL
  // entry is left alone.
  const std::vector<std::pair<Entry, std::string>> reverts = {
      {{change::EnsureRegKey{"HKCU\\S"}, prior::KeyCreated{}, false},
       "unsupported on this platform: registry on a remote host"},
      {{change::SetRegistryValue{"HKCU\\S", "v", journal::RegValue::dword(1)}, prior::Registry{std::nullopt}, false},
       "unsupported on this platform: registry on a remote host"},
      {{change::EnsureListEntry{"PATH", "/x", U':', journal::ListPosition::Back}, prior::ListEntry{false}, false},
       "unsupported on this platform: variables on a remote host"},
      {{change::SetAcl{"key.txt", "D:P"}, prior::Acl{"D:"}, false}, "LeftAlone(\"ACL changed since install\")"},
      {{change::Action{journal::ActionKind::RunFix, "t", "box", "r", std::nullopt}, prior::Action{1}, false},
       "NotReversible"},
  };
  for (const auto& [entry, expected] : reverts) {
    auto planned = journal::plan::plan_revert_remote(entry, sys);
    const std::string got = planned.ok() ? journal::debug(planned.value().outcome) : planned.error().display();
    // Only the beginning is compared, because an outcome's debug text may carry more detail after
    // its name. If the actual text is shorter, `substr` returns all of it and the comparison still
    // fails.
    EXPECT_EQ(got.substr(0, expected.size()), expected) << journal::debug(entry);
  }
  for (const journal::Op& refused : std::vector<journal::Op>{
           op::CopyFile{"/laptop/file", "file"}, op::SetVar{"A", "b"}, op::RemoveVar{"A"}, op::CreateKey{"HKCU\\S"},
           op::RegDelete{"HKCU\\S", "v"}, op::SetAcl{"f", "D:"}, op::RestoreResource{ResourceKind::RustupTarget, "x", ""}}) {
    // Each operation is passed in a list of its own; in a shared list the first refusal would hide
    // whether the later ones are refused too.
    EXPECT_FALSE(journal::plan::execute_ops_remote({refused}, sys).ok()) << journal::debug(refused);
  }
  EXPECT_EQ(ssh_starts(), starts);
  EXPECT_EQ(box_->count_in_log("Connection from"), connections);

  // A file to install plans its copy, and the copy is what the helper refuses.
  testing::write_file(dir_.path() / "payload", "bytes");
  // The first `value()` unwraps the result, the second the optional digest, which is empty for a
  // missing file. The payload was written just above, so both hold something.
  const std::string digest = journal::local::file_sha256(dir_.path() / "payload").value().value();
  // This comes after the counters have been compared, so any ssh that planning or executing the
  // install starts does not upset them.
  auto install = journal::plan::plan_apply_remote(change::InstallFile{"installed", dir_.path() / "payload", digest}, sys);
  ASSERT_TRUE(install.ok()) << install.error().display();
  EXPECT_EQ(install.value(),
            (journal::plan::Planned{prior::FileInstalled{}, {op::CopyFile{dir_.path() / "payload", "installed"}}}));
  auto copied = journal::plan::execute_ops_remote(install.value().ops, sys);
  ASSERT_FALSE(copied.ok());
  EXPECT_EQ(copied.error().display(), "unsupported on this platform: copying files to a remote host");
}

TEST_F(RemoteSysAgainstSshd, CommandsTravelAsOneWordAndPasswordLoginsAreRewritten) {
  auto sys = system();
  // If the path were not quoted, the remote shell would end the command at the semicolon and run
  // `echo pwned`. The later `cat` shows that one file with this whole name was made instead.
  ASSERT_EQ(shown(sys.write_file("a b; echo pwned", "x")), "ok");
  auto argv = last_argv();
  ASSERT_FALSE(argv.empty());
  EXPECT_TRUE(argv.back().starts_with("sh -c '")) << argv.back();
  // The host is followed by exactly one argument, the whole remote command, so ssh has no separate
  // words to join with spaces.
  EXPECT_EQ(argv[argv.size() - 2], box_->host());
  EXPECT_EQ(on_box("cat 'a b; echo pwned'"), "x");

  // From here on the wrapper records its arguments and exits without contacting the helper, so
  // password options can be inspected without a login that would need a password.
  testing::write_file(bin() / "no-exec", "");
  sys.password_login = true;
  // The scratch host alias and known_hosts path differ from the ones the fixture's target uses, so
  // finding them in the arguments shows that the options were really replaced.
  sys.scratch = ssh::PasswordScratch{"yarvo-first", dir_.path() / "scratch_known_hosts"};
  EXPECT_EQ(shown(sys.dir_exists("x")), "true");  // the stand-in answers nothing and exits 0
  argv = last_argv();
  for (const std::string& wanted : std::vector<std::string>{
           "BatchMode=no", "PreferredAuthentications=password,keyboard-interactive", "NumberOfPasswordPrompts=1",
        "HostKeyAlias=yarvo-first", "UserKnownHostsFile=" + (dir_.path() / "scratch_known_hosts").string(),
        "StrictHostKeyChecking=yes"}) {
    // Each option value must be a complete argument of its own; a value embedded in a longer
    // argument would not match.
    EXPECT_NE(std::find(argv.begin(), argv.end(), wanted), argv.end()) << wanted;
  }
  // Each single quote inside the script is written as '\'' because the whole script is itself
  // single-quoted. Once the login shell has removed that layer, `sh` gets two lines: a printf of
  // the frame mark, then `[ -d x ]`. The `\001` is still an escape at this point, expanded by the
  // remote printf.
  EXPECT_EQ(argv.back(), "sh -c 'printf '\\''\\001yarvo-frame\\n'\\''\n[ -d x ]'");
}

TEST_F(RemoteSysAgainstSshd, TextThatIsNotUtf8IsRefusedAndNothingIsRecorded) {
  // Octal 351 is byte 0xE9, which in UTF-8 begins a three-byte sequence. A newline follows it
  // instead, so the file cannot be valid UTF-8.
  on_box("printf 'caf\\351\\n' > .profile");
  auto sys = system();
  auto read = sys.read_file(".profile");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), SystemError(SystemError::Io{".profile", std::make_error_code(std::errc::illegal_byte_sequence)}));
  int persisted = 0;
  // Planning this line needs the current contents of `.profile`, so the apply stops at the read,
  // before there is an entry to persist. Both the callback count and the journal inside the error
  // confirm it.
  auto applied = journal::apply::apply_remote({change::EnsureLine{".profile", "export A=1", ""}}, sys,
                                              Journal::create(), [&](const Journal&) {
                                                ++persisted;
                                                return base::Result<void, JournalError>();
                                              });
  ASSERT_FALSE(applied.ok());
  EXPECT_TRUE(applied.error().journal().entries.empty());
  EXPECT_EQ(persisted, 0);
  EXPECT_EQ(on_box("cat .profile"), "caf\xe9\n");
}

// ---- resources ------------------------------------------------------------------

constexpr std::string_view kUvSpec =
    "mkdir -p \"$HOME/.local/opt/yarvo-uv/bin\" \"$HOME/.local/bin\" && "
    "printf '#!/bin/sh\\necho uv\\n' > \"$HOME/.local/opt/yarvo-uv/bin/uv\" && "
    "chmod 755 \"$HOME/.local/opt/yarvo-uv/bin/uv\" && "
    "ln -sfn \"$HOME/.local/opt/yarvo-uv/bin/uv\" \"$HOME/.local/bin/uv\" && "
    "ln -sfn \"$HOME/.local/opt/yarvo-uv/bin/uv\" \"$HOME/.local/bin/uvx\"";

// A persist callback that accepts everything, for tests that look at the returned journal and not
// at when entries are recorded.
base::Result<void, JournalError> keep(const Journal&) { return {}; }

TEST_F(RemoteSysAgainstSshd, PinnedToolIsCreatedAndRemovedWithItsEmptyParents) {
  auto sys = system();
  // In "uv:uv,uvx" the part before the colon matches the tree `yarvo-uv`, and the list after it
  // matches the links in `.local/bin`. The third field is the shell script that creates them.
  const change::EnsureResource uv{ResourceKind::PinnedTool, "uv:uv,uvx", std::string(kUvSpec)};
  auto applied = journal::apply::apply_remote({uv}, sys, Journal::create(), keep);
  ASSERT_TRUE(applied.ok()) << applied.error().display();
  Journal journal = std::move(applied).value();
  EXPECT_EQ(journal.entries[0].prior, journal::Prior(prior::ResourceCreated{}));
  // Running the tool through its link checks the link, the tree and the executable bit at once.
  EXPECT_EQ(on_box(".local/bin/uvx"), "uv\n");
  EXPECT_EQ(shown(sys.resource_exists(ResourceKind::PinnedTool, "uv:uv,uvx")), "true");

  auto reverted = journal::apply::revert_remote(journal, sys);
  ASSERT_TRUE(reverted.ok()) << reverted.error().display();
  // `ls` would fail if `.local` were missing, and `on_box` would report that. Empty output
  // therefore means `bin` and `opt` are gone while `.local` itself remains.
  EXPECT_EQ(on_box("ls -A .local"), "");
  EXPECT_EQ(shown(sys.resource_exists(ResourceKind::PinnedTool, "uv:uv,uvx")), "false");
}

TEST_F(RemoteSysAgainstSshd, PinnedToolReplacingAnOutsideLinkPutsItBack) {
  on_box("mkdir -p .local/bin && ln -s /usr/bin/true .local/bin/uvx");
  auto sys = system();
  const change::EnsureResource uv{ResourceKind::PinnedTool, "uv:uv,uvx", std::string(kUvSpec)};
  auto applied = journal::apply::apply_remote({uv}, sys, Journal::create(), keep);
  ASSERT_TRUE(applied.ok()) << applied.error().display();
  Journal journal = std::move(applied).value();
  // The snapshot has one `L name target` line for the link that was in the way. There is no line
  // for `uv`, which did not exist.
  EXPECT_EQ(journal.entries[0].prior, journal::Prior(prior::ResourceReplaced{"L uvx /usr/bin/true\n"}));
  EXPECT_EQ(on_box("readlink .local/bin/uvx"), home() + "/.local/opt/yarvo-uv/bin/uv\n");

  LogCapture logs;
  auto reverted = journal::apply::revert_remote(journal, sys);
  ASSERT_TRUE(reverted.ok()) << reverted.error().display();
  // Three answers in a row: `uvx` points outside again, it is the only name in `bin` so the new
  // `uv` link is gone, and `bin` is the only name in `.local` so `opt` is gone too.
  EXPECT_EQ(on_box("readlink .local/bin/uvx; ls -A .local/bin; ls -A .local"), "/usr/bin/true\nuvx\nbin\n");

  // A snapshot with the tree logs that the tree itself is gone for good.
  on_box("mkdir -p .local/opt/yarvo-uv");
  // Called directly, without a journal, to supply a snapshot whose `D` line marks an earlier tree.
  // The link is put back and the call succeeds; the lost tree shows up only in the log.
  ASSERT_EQ(shown(sys.restore_resource(ResourceKind::PinnedTool, "uv:uv,uvx", "L uv /usr/bin/false\nD\n")), "ok");
  EXPECT_EQ(on_box("readlink .local/bin/uv"), "/usr/bin/false\n");
  EXPECT_NE(logs.text().find("an earlier tree of the tool was replaced"), std::string::npos) << logs.text();
}

// A present tool stays until its replacement got through: a create that
// fails before it touches the tree (a download whose digest does not match)
// leaves the earlier tree working, and undoing that failed change keeps it;
// a replacement that got through, even one made in place, is taken back.
TEST_F(RemoteSysAgainstSshd, PinnedToolKeepsItsEarlierTreeUntilTheNewOneIsIn) {
  auto sys = system();
  const change::EnsureResource uv{ResourceKind::PinnedTool, "uv:uv,uvx", std::string(kUvSpec)};
  ASSERT_TRUE(journal::apply::apply_remote({uv}, sys, Journal::create(), keep).ok());
  // The inode number identifies the directory itself, so the later comparison can notice a tree
  // that was removed and built again with the same contents.
  const std::string tree_before = on_box("ls -i -d .local/opt/yarvo-uv");

  const change::EnsureResource bad{ResourceKind::PinnedTool, "uv:uv,uvx",
                                   "echo 'sha256sum: WARNING: 1 computed checksum did NOT match' >&2; exit 1"};
  auto failed = journal::apply::apply_remote({bad}, sys, Journal::create(), keep);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().display(), ::testing::HasSubstr("did NOT match"));
  // A failed apply hands back the entries recorded so far inside its error. The entry for the
  // failing change is among them because it was recorded before the script ran, so the caller can
  // still revert it.
  Journal part = std::move(failed).error().take_journal();
  ASSERT_EQ(part.entries.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<prior::ResourceReplaced>(part.entries[0].prior));
  EXPECT_EQ(on_box(".local/bin/uvx"), "uv\n");
  auto kept = journal::apply::revert_remote(part, sys);
  ASSERT_TRUE(kept.ok()) << kept.error().display();
  // The resource still matches its recorded state, so the revert leaves it alone. Treating the
  // entry as a finished replacement would have removed a working tool.
  EXPECT_EQ(kept.value().outcomes, (std::vector<std::pair<std::size_t, RevertOutcome>>{
                                       {0, outcome::LeftAlone{"resource is as it was before the change"}}}));
  EXPECT_EQ(on_box(".local/bin/uvx"), "uv\n");
  EXPECT_EQ(on_box("ls -i -d .local/opt/yarvo-uv"), tree_before);

  // The same script runs over the existing tree, and its `mkdir -p` and `ln -sfn` update it in
  // place. Even so, the revert below must count this as a replacement that went through.
  auto replaced = journal::apply::apply_remote({uv}, sys, Journal::create(), keep);
  ASSERT_TRUE(replaced.ok()) << replaced.error().display();
  Journal journal = std::move(replaced).value();
  ASSERT_TRUE(std::holds_alternative<prior::ResourceReplaced>(journal.entries[0].prior));
  auto back = journal::apply::revert_remote(journal, sys);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(back.value().outcomes,
            (std::vector<std::pair<std::size_t, RevertOutcome>>{{0, outcome::Restored{}}}));
  // The first `ls` prints "bin" and the second nothing, so the links and the tree are gone. The
  // outcome is still Restored: the snapshot does not bring an earlier tree back.
  EXPECT_EQ(on_box("ls -A .local; ls -A .local/bin"), "bin\n");
}

TEST_F(RemoteSysAgainstSshd, PinnedToolNeverReplacesAFileItDidNotMake) {
  on_box("mkdir -p .local/bin && echo mine > .local/bin/uvx");
  auto sys = system();
  const change::EnsureResource uv{ResourceKind::PinnedTool, "uv:uv,uvx", std::string(kUvSpec)};
  auto applied = journal::apply::apply_remote({uv}, sys, Journal::create(), keep);
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error().display(), "change 0 failed: invalid state: yarvo: " + home() +
                                           "/.local/bin/uvx is a file yarvo did not make; not replacing it");
  // This refusal comes before anything is recorded, unlike a script that fails while running. With
  // no entry, a later revert has nothing that could touch the user's file.
  EXPECT_TRUE(applied.error().journal().entries.empty());
  EXPECT_EQ(on_box("cat .local/bin/uvx; ls -A .local"), "mine\nbin\n");
}

// A stand-in rustup that keeps its installed targets in a file.
constexpr std::string_view kRustup = R"(#!/bin/sh
echo "$*" >> "$HOME/rustup-calls"
f="$HOME/.rustup-targets"; touch "$f"
[ "$1" = target ] || exit 1
verb=$2; shift 2
[ "$verb" = list ] && shift
[ "$1" = --toolchain ] && shift 2
case "$verb" in
  list) cat "$f" ;;
  add) echo "$1" >> "$f" ;;
  remove) grep -vx "$1" "$f" > "$f.new"; mv "$f.new" "$f" ;;
  *) exit 1 ;;
esac
)";

TEST_F(RemoteSysAgainstSshd, RustupTargetsAreAddedAndRemovedThroughTheCargoHome) {
  on_box("mkdir -p .cargo/bin && echo x86_64-unknown-linux-gnu > .rustup-targets");
  // The second argument is fed to the command's standard input, which spares the script a round of
  // shell quoting.
  EXPECT_EQ(box_->run("cat > .cargo/bin/rustup && chmod 755 .cargo/bin/rustup", kRustup).status, 0u);
  auto sys = system();
  // The second target is already installed. The third names a toolchain before the slash, which
  // has to be split off and passed separately.
  const std::vector<Change> changes = {
      change::EnsureResource{ResourceKind::RustupTarget, "wasm32-unknown-unknown", ""},
      change::EnsureResource{ResourceKind::RustupTarget, "x86_64-unknown-linux-gnu", ""},
      change::EnsureResource{ResourceKind::RustupTarget, "nightly/aarch64-apple-darwin", ""},
  };
  auto applied = journal::apply::apply_remote(changes, sys, Journal::create(), keep);
  ASSERT_TRUE(applied.ok()) << applied.error().display();
  Journal journal = std::move(applied).value();
  EXPECT_EQ(journal.entries[0].prior, journal::Prior(prior::ResourceCreated{}));
  // A target that was present beforehand is recorded as Noop, so the revert must not remove it.
  EXPECT_EQ(journal.entries[1].prior, journal::Prior(prior::Noop{}));
  EXPECT_EQ(journal.entries[2].prior, journal::Prior(prior::ResourceCreated{}));
  EXPECT_EQ(on_box("cat .rustup-targets"), "x86_64-unknown-linux-gnu\nwasm32-unknown-unknown\naarch64-apple-darwin\n");
  EXPECT_NE(on_box("cat rustup-calls").find("target add --toolchain nightly aarch64-apple-darwin\n"), std::string::npos);

  auto reverted = journal::apply::revert_remote(journal, sys);
  ASSERT_TRUE(reverted.ok()) << reverted.error().display();
  EXPECT_EQ(on_box("cat .rustup-targets"), "x86_64-unknown-linux-gnu\n");
}

// ---- drift and transport failures -----------------------------------------------

TEST_F(RemoteSysAgainstSshd, DriftIsLeftAloneAndMarked) {
  on_box("printf a > mode-changed && printf b > mode-deleted && chmod 644 mode-changed mode-deleted");
  auto sys = system();
  const std::vector<Change> changes = {
      change::WriteFile{"written", "ours\n"},
      change::SetUnixMode{"mode-changed", 0600},
      change::SetUnixMode{"mode-deleted", 0600},
  };
  auto applied = journal::apply::apply_remote(changes, sys, Journal::create(), keep);
  ASSERT_TRUE(applied.ok()) << applied.error().display();
  Journal journal = std::move(applied).value();
  // Three kinds of drift: other contents, a mode that is neither the old 644 nor the applied 600,
  // and a file that no longer exists.
  on_box("printf theirs > written && chmod 640 mode-changed && rm mode-deleted");

  auto reverted = journal::apply::revert_remote(journal, sys);
  ASSERT_TRUE(reverted.ok()) << reverted.error().display();
  // Outcomes are listed newest entry first, the order in which the revert works. The deleted file
  // is reported in the same words as the changed mode.
  EXPECT_EQ(reverted.value().outcomes,
            (std::vector<std::pair<std::size_t, RevertOutcome>>{
                {2, outcome::LeftAlone{"mode changed since install"}},
                {1, outcome::LeftAlone{"mode changed since install"}},
                {0, outcome::LeftAlone{"file no longer holds the written contents"}}}));
  // "theirs" has no newline of its own, so the mode follows directly. Both values are the ones set
  // after the install, untouched by the revert.
  EXPECT_EQ(on_box("cat written; stat -c %a mode-changed"), "theirs640\n");
  // Entries left alone are marked as well, so a repeated revert does not take them up again.
  for (const auto& entry : journal.entries) EXPECT_TRUE(entry.reverted);
}

// Forwards to the helper and stops its sshd before the call numbered `stop_at`.
class StoppingSystem : public RemoteSystem {
 public:
  // Takes over the given RemoteSystem but only refers to the fixture, which must outlive this
  // object.
  StoppingSystem(RemoteSystem base, SshdFixture& box, int stop_at)
      : RemoteSystem(std::move(base)), box_(box), stop_at_(stop_at) {}
  // Only reads, writes and file removals are counted. The other operations go straight to the base
  // class, so they do not shift the call numbers.
  SysResult<std::optional<std::string>> read_file(const fs::path& path) override {
    tick();
    return RemoteSystem::read_file(path);
  }
  SysResult<void> write_file(const fs::path& path, const std::string& contents) override {
    tick();
    return RemoteSystem::write_file(path, contents);
  }
  SysResult<void> remove_file(const fs::path& path) override {
    tick();
    return RemoteSystem::remove_file(path);
  }

 private:
  void tick() {
    // The counter is raised before the comparison, so numbering starts at 1. The stop happens
    // before the call is forwarded, which makes that very call the first to fail, and `==` stops
    // the sshd only once.
    if (++calls_ == stop_at_) box_.hard_stop();
  }
  SshdFixture& box_;
  int stop_at_;
  int calls_ = 0;
};

TEST_F(RemoteSysAgainstSshd, AStoppedHelperEndsTheRevertAndKeepsTheUndo) {
  auto sys = system();
  auto applied = journal::apply::apply_remote({change::WriteFile{"one", "1"}, change::WriteFile{"two", "2"}}, sys,
                                              Journal::create(), keep);
  ASSERT_TRUE(applied.ok()) << applied.error().display();
  Journal journal = std::move(applied).value();

  // Entry 1: probe and removal go through; entry 0's probe meets no sshd.
  StoppingSystem stopping(system(), *box_, 3);
  // The revert starts with the newest entry: call 1 reads `two`, call 2 removes it, and call 3 is
  // the read of `one` that finds the sshd gone.
  auto reverted = journal::apply::revert_remote(journal, stopping);
  ASSERT_FALSE(reverted.ok());
  EXPECT_TRUE(reverted.error().display().starts_with("invalid state: ssh failed: ")) << reverted.error().display();
  // The journal is updated in place even though the revert as a whole returned an error. Finished
  // entries stay marked, and entry 0 stays open so that a later revert can still undo it.
  EXPECT_TRUE(journal.entries[1].reverted);
  EXPECT_FALSE(journal.entries[0].reverted);

  // A mode probe that fails the same way is no drift either.
  auto mode = journal::plan::plan_revert_remote(Entry{change::SetUnixMode{"one", 0600}, prior::Mode{0644}, false}, sys);
  // Had the failed probe been taken for a changed mode, the entry would be left alone and marked,
  // and its undo would be lost.
  ASSERT_FALSE(mode.ok());
  EXPECT_TRUE(mode.error().display().starts_with("invalid state: ssh failed: ")) << mode.error().display();

  // So does a directory probe while planning.
  auto dirs = journal::plan::plan_apply_remote(change::EnsureDir{"x/y"}, sys);
  // Reading a failed probe as "directory missing" would plan the creation of directories that may
  // already exist, and record them as ones to remove on revert.
  ASSERT_FALSE(dirs.ok());
  EXPECT_TRUE(dirs.error().display().starts_with("invalid state: ssh failed: ")) << dirs.error().display();
}

}  // namespace
}  // namespace yarvo::remotesys
