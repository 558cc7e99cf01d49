// The helper's slot tree and the job's surroundings, through the built
// binary against a loopback helper: nothing is written outside the slot, the
// user's --env reaches the job and nothing else, the job's own directories
// survive the next reconcile, and a closed stdout ends the run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "helper/shell.hpp"
#include "support/process.hpp"
#include "support/yarvo_binary.hpp"

namespace yarvo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::write_file;

// Each test commits a work tree, runs jobs on a loopback helper and looks at what they print or
// leave behind. Since helper and test share one machine, paths under dir_ and the process list
// show the helper's side effects directly. Several tests run twice, because the second run meets
// the slot that the first one left.
class HelperTree : public testing::YarvoBinary {
 protected:
  void commit_all(const std::string& message) {
    git("add -A");
    // The message lands inside single quotes, so it must not contain one itself.
    git("commit -q -m '" + message + "'");
  }
};

// Polls until `done` holds or about `seconds` pass.
template <class F>
bool eventually(F done, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return done();
}

// With -f the pattern is matched as a regular expression against whole command lines, on this
// machine and not just among the test's children.
bool process_named(const std::string& pattern) {
  return testing::run_process(spawn::ChildCommand("pgrep", {"-f", pattern})).status == 0;
}

TEST_F(HelperTree, KeptLinkThatBecameADirectoryIsNotWrittenThrough) {
  add_helper("h1");
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  write_file(work_ / "CMakeLists.txt", "project(x)\n");
  fs::create_symlink(outside, work_ / "build");
  commit_all("link");
  auto first = yarvo({"run", "--", "true"});
  ASSERT_EQ(first.status, 0u) << first.err;

  // Removes the link, not its target. It has to go before the next write, which would otherwise
  // put x.txt into outside from the test itself.
  fs::remove(work_ / "build");
  write_file(work_ / "build" / "x.txt", "inside\n");
  commit_all("directory");
  auto second = yarvo({"run", "--", "ls", "build"});
  ASSERT_EQ(second.status, 0u) << second.err;
  EXPECT_EQ(second.out, "x.txt\n");
  EXPECT_TRUE(fs::is_empty(outside)) << "a write went through the slot's old link";
}

TEST_F(HelperTree, EnvItemsReachTheJobOnly) {
  const fs::path evil = dir_.path() / "evil";
  const fs::path marks = dir_.path() / "marks";
  fs::create_directories(marks);
  // Stand-ins that leave a mark and then do the real thing.
  for (const std::string tool : {"find", "sort", "flock", "nice", "rm", "cp", "sha256sum", "mkdir", "cat"}) {
    write_file(evil / tool, "#!/bin/sh\n: >'" + (marks / tool).string() + "'\nexec /usr/bin/" + tool + " \"$@\"\n",
               true);
  }
  write_file(dir_.path() / "bash_env", ": >'" + (marks / "bash_env").string() + "'\n");
  write_file(work_ / "a.txt", "a\n");
  commit_all("a");
  add_helper("h1");

  const std::vector<std::string> items = {
      "PATH=/opt/none",
      "IFS=0123456789/ ",
      "POSIXLY_CORRECT=1",
      "PATH=" + evil.string() + ":/usr/bin:/bin",
      "BASH_ENV=" + (dir_.path() / "bash_env").string(),
  };
  for (const auto& item : items) {
    SCOPED_TRACE(item);
    // env is named by its full path because one item leaves a PATH without any programs.
    auto r = yarvo({"run", "-e", item, "--", "/usr/bin/env"});
    EXPECT_EQ(r.status, 0u) << r.err;
    // The newline put in front lets the item match as a whole line even when it is the first one
    // printed.
    EXPECT_THAT("\n" + r.out, HasSubstr("\n" + item + "\n"));
    EXPECT_THAT(r.out, HasSubstr("YARVO=1\n"));
    EXPECT_EQ(r.err.find("did not verify"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(fs::is_empty(marks)) << "the tool ran a program of the job's PATH or sourced its BASH_ENV";
  // The slot survived every run: the file is still there for the next job.
  auto last = yarvo({"run", "--", "cat", "a.txt"});
  EXPECT_EQ(last.out, "a\n") << last.err;
}

TEST_F(HelperTree, DirectoriesAJobMadeSurviveAndEmptiedOnesGo) {
  write_file(work_ / "keep.txt", "k\n");
  write_file(work_ / "gone" / "deeper" / "only.txt", "o\n");
  commit_all("first");
  add_helper("h1");
  // made exists only on the helper, while gone also holds a committed file. The second commit
  // deletes that file, so gone/deeper must vanish, yet gone has to stay for the job's own .depend.
  auto first = yarvo({"run", "--", "mkdir", "-p", "made/.depend", "gone/.depend"});
  ASSERT_EQ(first.status, 0u) << first.err;

  git("rm -q gone/deeper/only.txt");
  git("commit -q -m second");
  // The closing true keeps the status at 0, since the last test fails when gone/deeper is absent
  // as expected.
  auto second = yarvo({"run", "--", "sh", "-c",
                       "test -d made/.depend && echo made; test -d gone/.depend && echo job; "
                       "test -e gone/deeper && echo stale; true"});
  ASSERT_EQ(second.status, 0u) << second.err;
  EXPECT_EQ(second.out, "made\njob\n");
}

TEST_F(HelperTree, JobDoesNotInheritThePayload) {
  write_file(work_ / "a.txt", "a\n");
  commit_all("a");
  add_helper("h1");  // its sshd runs a ForceCommand, so sessions carry the command
  // Without a colon the expansion gives "unset" only for a variable that does not exist; an empty
  // one would print [].
  auto r = yarvo({"run", "--", "sh", "-c", "echo \"[${SSH_ORIGINAL_COMMAND-unset}]\""});
  ASSERT_EQ(r.status, 0u) << r.err;
  EXPECT_EQ(r.out, "[unset]\n");
}

TEST_F(HelperTree, ClosedStdoutStopsTheJobAndEndsTheRun) {
  write_file(work_ / "a.txt", "a\n");
  commit_all("a");
  add_helper("h1");
  // The process id keeps the later pgrep from finding the job of another test run.
  const std::string marker = "q1a-closed-pipe-" + std::to_string(::getpid());
  spawn::ChildCommand inner = command({"run", "--", "yes", marker});
  // Bounded, so that a run that never ends fails the test instead of
  // hanging it.
  spawn::ChildCommand c("bash", {"-c", "timeout 200 \"$0\" \"$@\" | head -n 1; echo \"status=${PIPESTATUS[0]}\" >&2",
                                 inner.program});
  // The program became $0 and these become "$@", so bash passes the words on without a second
  // round of quoting.
  c.args.insert(c.args.end(), inner.args.begin(), inner.args.end());
  c.env_clear = inner.env_clear;
  c.env = inner.env;
  c.cwd = inner.cwd;
  auto r = testing::run_process(c);
  EXPECT_EQ(r.out, marker + "\n");
  // 141 is 128 + 13, the shell's status for SIGPIPE: head leaves after one line and closes the
  // pipe. A run cut off by timeout would show 124.
  EXPECT_THAT(r.err, HasSubstr("status=141\n"));
  // The job may outlive the client for a moment, so its end is waited for.
  EXPECT_TRUE(eventually([&] { return !process_named("yes " + marker); }, 30)) << "the job still runs on the helper";
}

TEST_F(HelperTree, CargoColorFollowsTheTerminal) {
  write_file(work_ / "a.txt", "a\n");
  commit_all("a");
  add_helper("h1");
  // `script` gives the tool a terminal for its stdout and stderr.
  auto in_terminal = [&](const std::vector<std::string>& args) {
    spawn::ChildCommand inner = command(args);
    // script takes the command as one shell string, so every word is quoted to arrive unchanged.
    // Its -e option hands back the command's own exit status.
    std::string line = shell::quote(inner.program);
    for (const auto& a : inner.args) line += " " + shell::quote(a);
    spawn::ChildCommand c("script", {"-q", "-e", "-c", line, "/dev/null"});
    c.env_clear = inner.env_clear;
    c.env = inner.env;
    c.cwd = inner.cwd;
    return testing::run_process(c);
  };
  const std::string job = "echo \"color=${CARGO_TERM_COLOR-unset}\"";
  auto plain = yarvo({"run", "--", "sh", "-c", job});
  EXPECT_EQ(plain.out, "color=unset\n") << plain.err;
  auto tty = in_terminal({"run", "--", "sh", "-c", job});
  EXPECT_EQ(tty.status, 0u) << tty.out;
  // Only a substring is compared, as a terminal turns line ends into \r\n and mixes stderr into
  // the same output.
  EXPECT_THAT(tty.out, HasSubstr("color=always"));
  auto own = in_terminal({"run", "-e", "CARGO_TERM_COLOR=never", "--", "sh", "-c", job});
  // A value given by the user wins over the one a terminal brings.
  EXPECT_THAT(own.out, HasSubstr("color=never"));
}

}  // namespace
}  // namespace yarvo
