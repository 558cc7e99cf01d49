/*
 * Checks that children are started with the right pipes, signals, environment and arguments, using
 * real programs such as `sh`, `cat` and `sleep`. A `ChildCommand` is filled in first;
 * `spawn_locked` then gives a child to read from and wait for, while `status_locked` runs one to
 * its end and gives its exit code. Much here rests on end of file: a reader sees it only once no
 * process holds the write end of the pipe, so an end leaked into a sibling would show up as a
 * hang.
 */
#include "spawn.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "support/process.hpp"

namespace yarvo::spawn {
namespace {

using testing::run_process;

// Returns once the last write end is closed. A read broken off by a signal is tried again; any
// other error ends the loop and gives back what has arrived so far. `errno` is looked at only
// after a negative result, as it means nothing otherwise.
std::string read_to_end(Fd& fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR) break;
  }
  return out;
}

// With `WNOHANG`, 0 means the child exists and has not ended. If it had ended, this call would
// collect its status and a later wait would find nothing, so use it only on a child expected to
// run.
bool still_running(pid_t pid) {
  int st = 0;
  return ::waitpid(pid, &st, WNOHANG) == 0;
}

TEST(Spawn, ShortChildReachesEndOfFileWhileLongSiblingStillRuns) {
  ChildCommand long_cmd("sleep", {"30"});
  long_cmd.out = Stdio::Pipe;
  auto long_child = spawn_locked(long_cmd);
  ASSERT_TRUE(long_child) << long_child.error().message();

  ChildCommand short_cmd("echo", {"short"});
  short_cmd.out = Stdio::Pipe;
  auto short_child = spawn_locked(short_cmd);
  ASSERT_TRUE(short_child) << short_child.error().message();
  EXPECT_EQ(read_to_end(short_child.value().stdout_pipe()), "short\n");
  EXPECT_TRUE(still_running(long_child.value().pid()));
  EXPECT_EQ(short_child.value().wait().value(), 0u);

  long_child.value().kill(SIGKILL);
  // Death by a signal is reported the way a shell does it, as 128 plus the signal number: 137 for
  // SIGKILL.
  EXPECT_EQ(long_child.value().wait().value(), 128u + SIGKILL);
}

TEST(Spawn, ConcurrentSpawnsEachSeeTheirOwnEndOfFile) {
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized, so each thread can write its own element
  // without a lock. A failed spawn leaves its element empty, which the comparison after the joins
  // reports.
  std::vector<std::string> outputs(8);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    threads.emplace_back([i, &outputs] {
      // The first argument after the script becomes `$0`, so the child with index 3 prints `3`.
      ChildCommand cmd("sh", {"-c", "echo $0", std::to_string(i)});
      cmd.out = Stdio::Pipe;
      auto child = spawn_locked(cmd);
      if (!child) return;
      outputs[i] = read_to_end(child.value().stdout_pipe());
      (void)child.value().wait();
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < outputs.size(); ++i) EXPECT_EQ(outputs[i], std::to_string(i) + "\n");
}

TEST(Spawn, MissingProgramIsASpawnErrorAndTheNextSpawnWorks) {
  testing::LogCapture log;
  ChildCommand missing("yarvo-no-such-program-here", {"x"});
  missing.out = Stdio::Pipe;
  auto failed = spawn_locked(missing);
  ASSERT_FALSE(failed);
  // The failed exec has to come back to the caller as the system's own error and not as a child
  // that exits with some code.
  EXPECT_EQ(failed.error(), std::errc::no_such_file_or_directory);
  auto text = log.text();
  EXPECT_NE(text.find("spawned a child under the spawn lock"), std::string::npos) << text;
  EXPECT_NE(text.find("ok=false"), std::string::npos) << text;

  auto status = status_locked(ChildCommand("true"));
  ASSERT_TRUE(status);
  EXPECT_EQ(status.value(), 0u);
  EXPECT_NE(log.text().find("ok=true"), std::string::npos);

  // A name with a slash is not looked up in `PATH`, so this takes the other way to a missing
  // program.
  ChildCommand by_path("/nonexistent/dir/prog");
  EXPECT_FALSE(status_locked(by_path));
}

TEST(Spawn, StatusLockedClosesPipedInputAndReportsExitCodes) {
  ChildCommand cat("cat");
  // `cat` ends only when its input does. `status_locked` has to close its end of the pipe before
  // it waits, or both sides would wait for ever.
  cat.in = Stdio::Pipe;
  cat.out = Stdio::Null;
  auto status = status_locked(cat);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status.value(), 0u);

  struct Case {
    const char* script;
    std::uint32_t code;
  } cases[] = {{"exit 3", 3}, {"exit 0", 0}, {"kill -KILL $$", 128 + SIGKILL}, {"kill -TERM $$", 128 + SIGTERM}};
  for (const auto& c : cases) {
    auto r = status_locked(ChildCommand("sh", {"-c", c.script}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value(), c.code) << c.script;
  }
}

TEST(Spawn, ChildrenStartWithDefaultSignalsAndNothingBlocked) {
  // Ignored signals and the blocked mask both survive an exec, so the spawn has to reset each of
  // them. This call covers the first, the mask below the second.
  ignore_sigpipe();
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  // A shell keeps a signal ignored that it was given ignored, so SIGPIPE
  // kills it only when the spawn reset the disposition.
  auto pipe = status_locked(ChildCommand("sh", {"-c", "kill -PIPE $$; exit 0"}));
  // Were SIGTERM still blocked in the child, it would stay pending and the shell would go on to
  // `exit 0`.
  auto term = status_locked(ChildCommand("sh", {"-c", "kill -TERM $$; exit 0"}));
  // Restored before the assertions, since a failing `ASSERT` returns at once and would leave
  // SIGTERM blocked for the tests that follow.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(pipe);
  ASSERT_TRUE(term);
  EXPECT_EQ(pipe.value(), 128u + SIGPIPE);
  EXPECT_EQ(term.value(), 128u + SIGTERM);
}

TEST(Spawn, EnvironmentAndWorkingDirectory) {
  testing::TempDir dir;
  ChildCommand cmd("/bin/sh", {"-c", "pwd; env | sort"});
  cmd.env_clear = true;
  // `ONLY` is set twice and the later value wins. An empty value is still a variable, and must
  // reach the child as `EMPTY=`.
  cmd.set_env("ONLY", "one").set_env("EMPTY", "").set_env("ONLY", "two");
  cmd.cwd = dir.path();
  auto r = run_process(cmd);
  ASSERT_EQ(r.status, 0u) << r.err;
  // sh adds PWD (and perhaps SHLVL) itself; nothing of the tool's own comes through.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), dir.path().string());
  EXPECT_NE(r.out.find("\nEMPTY=\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nONLY=two\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("HOME="), std::string::npos) << r.out;
  EXPECT_EQ(cmd.env_value("ONLY"), "two");
  EXPECT_EQ(cmd.env_value("HOME"), std::nullopt);

  ChildCommand inherit("/bin/sh", {"-c", "echo \"$YARVO_SPAWN_TEST_VAR\""});
  ::setenv("YARVO_SPAWN_TEST_VAR", "inherited", 1);
  auto r2 = run_process(inherit);
  ::unsetenv("YARVO_SPAWN_TEST_VAR");
  EXPECT_EQ(r2.out, "inherited\n");
}

TEST(Spawn, ArgumentsReachTheChildUnchanged) {
  std::vector<std::string> args = {"", "a b", "it's", "$HOME", "line\nbreak", "naïve"};
  // `printf` repeats its format for each argument left, so the brackets show where each one begins
  // and ends, the empty one included.
  ChildCommand cmd("printf", {"[%s]"});
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  auto r = run_process(cmd);
  EXPECT_EQ(r.out, "[][a b][it's][$HOME][line\nbreak][naïve]");
}

TEST(Invocation, CopiesProgramAndArgumentsInOrder) {
  EXPECT_TRUE(Invocation::from_strs("ping", {}).args.empty());
  auto inv = Invocation::from_strs("run", {"a", "", "b"});
  EXPECT_EQ(inv.program, "run");
  EXPECT_EQ(inv.args, (std::vector<std::string>{"a", "", "b"}));
  std::string x = "purge", y = "";
  auto refs = Invocation::from_refs("purge", {&x, &y});
  // Changed after the call to show that the invocation holds its own copy of the text and not the
  // pointers it was given.
  x = "changed";
  EXPECT_EQ(refs.args, (std::vector<std::string>{"purge", ""}));
}

}  // namespace
}  // namespace yarvo::spawn
