/*
 * Runs real child processes to check spawning, waiting, signalling and the capture of output. The
 * first tests hold a Child themselves, read its pipe and then wait for it; later ones call
 * capture, which feeds the input, collects both outputs and returns them with the status. A status
 * is the exit code, or 128 plus the signal number when a signal ended the child. Tests that may
 * write to a pipe nobody reads call ignore_sigpipe first, so the write fails with an error and
 * does not end the test binary.
 */
#include "helper/spawn.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipe.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"

// Every kill() of this test binary comes through here, unchanged: a signal
// sent to the watched pid once it no longer exists is counted.
std::atomic<pid_t> g_kill_watched{0};
std::atomic<int> g_kills_on_gone_pid{0};

// A kill defined in the program is bound before the C library's own. It uses the raw system call
// because calling kill here would come straight back to this function. The pid > 0 test leaves out
// process groups and the idle value 0 of the watched pid.
extern "C" int kill(pid_t pid, int signal) noexcept {
  const long sent = ::syscall(SYS_kill, pid, signal);
  if (sent != 0 && errno == ESRCH && pid > 0 && pid == g_kill_watched.load()) g_kills_on_gone_pid.fetch_add(1);
  return static_cast<int>(sent);
}

namespace yarvo::spawn {
namespace {

using testing::run_process;

// Returns at end of file, which comes once every copy of the pipe's write end is closed, this
// process's own included. An interrupted read is tried again; any other error ends the loop with
// what was read so far.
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

// With WNOHANG, waitpid gives 0 while the child has not ended. If it has ended, this call collects
// it and its status is gone for a later wait, so use it where the child is expected to be running.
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
  // Asked before either wait: the end of file above must have come while sleep was still going.
  EXPECT_TRUE(still_running(long_child.value().pid()));
  EXPECT_EQ(short_child.value().wait().value(), 0u);

  long_child.value().kill(SIGKILL);
  // SIGKILL is 9, so the status is 137.
  EXPECT_EQ(long_child.value().wait().value(), 128u + SIGKILL);
}

// One thread collects a short child while another keeps signalling it: no
// signal may go out once the child is collected, when its pid is free for
// any new process (here it is still free, and such a signal meets none).
TEST(Spawn, KillBesideTheCollectingThreadNeverOutlivesTheChild) {
  int gone = 0;
  // The race is a matter of timing, so it is tried up to 300 times and stops at the first stray
  // signal.
  for (int round = 0; round < 300 && gone == 0; ++round) {
    auto child = spawn_locked(ChildCommand("true"));
    ASSERT_TRUE(child) << child.error().message();
    Child& c = child.value();
    // Set before the signaller starts, so that its first kill is already watched.
    g_kill_watched.store(c.pid());
    std::atomic<bool> collected{false};
    std::thread signaller([&] {
      while (!collected.load()) c.kill(0);
      // The child is collected by now, so all of these must be held back inside Child. One that
      // got out would fail with ESRCH and be counted.
      for (int after = 0; after < 100; ++after) c.kill(0);
    });
    // The error is kept and asserted after the join: an ASSERT returns from the test at once, and
    // destroying a thread that is still joinable ends the program.
    std::error_code failed;
    for (;;) {
      // Polls without blocking, so collecting the child overlaps with the signaller's calls.
      auto ended = c.try_wait();
      if (!ended) failed = ended.error();
      if (!ended || ended.value()) break;
    }
    collected.store(true);
    signaller.join();
    g_kill_watched.store(0);
    gone = g_kills_on_gone_pid.exchange(0);
    ASSERT_FALSE(failed) << failed.message();
    // The child was collected by try_wait, so wait has to answer from the status that Child kept.
    EXPECT_EQ(c.wait().value(), 0u);
  }
  EXPECT_EQ(gone, 0) << "a kill reached the pid of a child already collected";
}

TEST(Spawn, ConcurrentSpawnsEachSeeTheirOwnEndOfFile) {
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized. Thread i writes slot i alone, so no lock is
  // needed, and the joins come before the slots are read.
  std::vector<std::string> outputs(8);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    threads.emplace_back([i, &outputs] {
      // The first operand after the script becomes $0, so child 3 prints "3" and a newline.
      ChildCommand cmd("sh", {"-c", "echo $0", std::to_string(i)});
      cmd.out = Stdio::Pipe;
      auto child = spawn_locked(cmd);
      // A failed spawn leaves its slot empty, which the comparison after the joins reports.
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
  // The failure comes from the spawn itself; it is not a child that started and then exited with a
  // code such as 127.
  EXPECT_EQ(failed.error(), std::errc::no_such_file_or_directory);
  auto text = log.text();
  EXPECT_NE(text.find("spawned a child under the spawn lock"), std::string::npos) << text;
  EXPECT_NE(text.find("ok=false"), std::string::npos) << text;

  auto status = status_locked(ChildCommand("true"));
  ASSERT_TRUE(status);
  EXPECT_EQ(status.value(), 0u);
  EXPECT_NE(log.text().find("ok=true"), std::string::npos);

  // A name with a slash is taken as a path and not looked up in PATH, so this covers the other way
  // a program can be missing.
  ChildCommand by_path("/nonexistent/dir/prog");
  EXPECT_FALSE(status_locked(by_path));
}

TEST(Spawn, StatusLockedClosesPipedInputAndReportsExitCodes) {
  ChildCommand cat("cat");
  // Nobody here writes to this pipe. cat ends only when status_locked closes the write end; left
  // open, the call would never return.
  cat.in = Stdio::Pipe;
  cat.out = Stdio::Null;
  auto status = status_locked(cat);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status.value(), 0u);

  // The last two scripts signal their own shell through $$, giving 128 + 9 = 137 and 128 + 15 =
  // 143.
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
  ignore_sigpipe();
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  // A signal mask is inherited across a spawn, so without a reset the children would start with
  // SIGTERM blocked.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  // A shell keeps a signal ignored that it was given ignored, so SIGPIPE
  // kills it only when the spawn reset the disposition.
  auto pipe = status_locked(ChildCommand("sh", {"-c", "kill -PIPE $$; exit 0"}));
  // With SIGTERM still blocked the signal would stay pending, the shell would go on to exit 0 and
  // the status would be 0, not 143.
  auto term = status_locked(ChildCommand("sh", {"-c", "kill -TERM $$; exit 0"}));
  // Restored before the assertions, since a failing ASSERT would return and leave SIGTERM blocked
  // for the tests that follow.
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
  // ONLY is set twice, and the later value must win without leaving a second entry. An empty value
  // is still a variable that is set.
  cmd.set_env("ONLY", "one").set_env("EMPTY", "").set_env("ONLY", "two");
  cmd.cwd = dir.path();
  auto r = run_process(cmd);
  ASSERT_EQ(r.status, 0u) << r.err;
  // sh adds PWD (and perhaps SHLVL) itself; nothing of the tool's own comes through.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), dir.path().string());
  // The leading newline ties the match to the start of a line. There is always one before it,
  // because pwd prints its line first.
  EXPECT_NE(r.out.find("\nEMPTY=\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nONLY=two\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("HOME="), std::string::npos) << r.out;
  EXPECT_EQ(cmd.env_value("ONLY"), "two");
  // The command was cleared, so HOME has no value here even if the test's own environment has one.
  EXPECT_EQ(cmd.env_value("HOME"), std::nullopt);

  // Built before the variable is set below, so the environment must be taken when the child starts
  // and not when the command is made.
  ChildCommand inherit("/bin/sh", {"-c", "echo \"$YARVO_SPAWN_TEST_VAR\""});
  ::setenv("YARVO_SPAWN_TEST_VAR", "inherited", 1);
  auto r2 = run_process(inherit);
  ::unsetenv("YARVO_SPAWN_TEST_VAR");
  EXPECT_EQ(r2.out, "inherited\n");
}

TEST(Spawn, ArgumentsReachTheChildUnchanged) {
  std::vector<std::string> args = {"", "a b", "it's", "$HOME", "line\nbreak", "naïve"};
  // printf uses its format again for each further argument, so the brackets show where each one
  // begins and ends, and an empty argument appears as [].
  ChildCommand cmd("printf", {"[%s]"});
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  auto r = run_process(cmd);
  EXPECT_EQ(r.out, "[][a b][it's][$HOME][line\nbreak][naïve]");
}

#ifdef __linux__
// A child that ends with its parent is started another way (fork and exec),
// and sees what every child sees: its streams, environment, directory and
// default signals, and a program that cannot start is the spawn's error.
// Once the thread that started it ends, it is sent SIGTERM.
TEST(Spawn, AChildThatEndsWithItsParent) {
  ignore_sigpipe();
  testing::TempDir dir;
  // One script covers the directory, the environment, all three streams and the signal reset. With
  // SIGPIPE still ignored, the last command would not end the shell with 128 + 13 = 141.
  ChildCommand cmd("sh", {"-c", "pwd; echo \"$ONLY\"; cat; echo err >&2; kill -PIPE $$"});
  cmd.env_clear = true;
  cmd.set_env("ONLY", "one");
  cmd.cwd = dir.path();
  cmd.end_with_parent = true;
  auto r = run_process(cmd, "in\n");
  EXPECT_EQ(r.status, 128u + SIGPIPE);
  EXPECT_EQ(r.out, dir.path().string() + "\none\nin\n");
  EXPECT_EQ(r.err, "err\n");

  // One name is searched for in PATH, the other is a path. After a fork the failure happens in the
  // new process, yet it must come back as the spawn's own error.
  for (const char* program : {"yarvo-no-such-program-here", "/nonexistent/dir/prog"}) {
    ChildCommand missing(program);
    missing.end_with_parent = true;
    auto failed = spawn_locked(missing);
    ASSERT_FALSE(failed) << program;
    EXPECT_EQ(failed.error(), std::errc::no_such_file_or_directory) << program;
  }

  // Declared outside the thread so that the Child outlives it and can be waited for here.
  std::optional<Child> child;
  std::thread([&child] {
    ChildCommand sleeper("sleep", {"600"});
    sleeper.in = Stdio::Null;
    sleeper.out = Stdio::Null;
    sleeper.end_with_parent = true;
    auto spawned = spawn_locked(sleeper);
    if (spawned) child.emplace(std::move(spawned).value());
  }).join();
  ASSERT_TRUE(child);
  // The join has ended the starting thread, so SIGTERM arrives long before the 600 seconds are
  // over.
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status.value(), 128u + SIGTERM);
}

// A child deaf to Ctrl-C starts with SIGINT ignored, and only that: a
// terminal's Ctrl-C passes it by while every other signal ends it as
// before. One that is not deaf hears it.
TEST(Spawn, AChildDeafToInterruptsIgnoresSigintOnly) {
  ignore_sigpipe();
  const auto ignored = [](bool deaf) {
    // SigIgn is a hexadecimal mask in which signal n has bit n - 1. SIGINT is 2, giving 0x2, and
    // SIGTERM is 15, giving 0x4000.
    ChildCommand look("sh", {"-c", "sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status"});
    look.deaf_to_interrupts = deaf;
    auto r = run_process(look);
    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_FALSE(r.out.empty());
    // stoull throws on an empty string, so a missing line becomes 0 after the expectation above
    // has recorded the failure.
    return r.out.empty() ? 0ull : std::stoull(r.out, nullptr, 16);
  };
  const unsigned long long deaf = ignored(true);
  EXPECT_NE(deaf & (1ull << (SIGINT - 1)), 0u) << std::hex << deaf;
  EXPECT_EQ(deaf & (1ull << (SIGTERM - 1)), 0u) << std::hex << deaf;
  EXPECT_EQ(ignored(false) & (1ull << (SIGINT - 1)), 0u);
}
#endif

// ---- capture ---------------------------------------------------------------

ChildCommand shell(const std::string& script) { return ChildCommand("sh", {"-c", script}); }

// A sink that keeps what it is given and fails from its `fail_after`th write.
struct KeptSink final : platform::ByteSink {
  std::string bytes;
  int writes = 0;
  // -1 never fails. 0 refuses the first write, and 2 would let two through and refuse the rest.
  int fail_after = -1;
  std::error_code write(std::string_view chunk) override {
    // A refused write is neither kept nor counted, so the sink goes on refusing.
    if (fail_after >= 0 && writes >= fail_after) return std::make_error_code(std::errc::no_space_on_device);
    ++writes;
    bytes += chunk;
    return {};
  }
};

TEST(Capture, BothOutputsAndInputMoveTogetherPastThePipeBuffers) {
  ignore_sigpipe();
  // 2 MiB in, each echoed back on both outputs: a reader that waited for
  // one output before the other, or wrote all input first, would stall.
  const std::string input(2u << 20, 'x');
  auto r = capture(shell("tee /dev/stderr; exit 7"), std::string_view(input));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r.value().status, 7u);
  EXPECT_EQ(r.value().out.size(), input.size());
  EXPECT_EQ(r.value().err, input);
  EXPECT_FALSE(r.value().out_cut || r.value().err_cut || r.value().timed_out);
  EXPECT_FALSE(r.value().input_error);

  auto none = capture(shell("cat; echo end"), std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(none.value().out, "end\n") << "no input is the null device, not a pipe left open";
}

TEST(Capture, InputTheChildDoesNotReadIsAnInputErrorNotAFailure) {
  ignore_sigpipe();
  // 4 MiB cannot fit in the pipe, so part of it is still unwritten when the shell exits and the
  // write meets a closed reader.
  const std::string input(4u << 20, 'x');
  auto r = capture(shell("echo gone; exit 2"), std::string_view(input));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r.value().status, 2u);
  EXPECT_EQ(r.value().out, "gone\n");
  // The broken pipe is reported beside the status and output, and the capture as a whole still
  // succeeds.
  EXPECT_EQ(r.value().input_error, std::errc::broken_pipe);
}

TEST(Capture, CapsKeepTheHeadAndTellWhetherMoreCame) {
  ignore_sigpipe();
  using Overflow = Caps::Overflow;
  struct Row {
    const char* name;
    std::string script;
    Caps caps;
    std::string out, err;
    bool out_cut, err_cut;
    std::uint32_t status;
  };
  // A cut means that at least one byte came after the cap: 12345 with a cap of 3 keeps 123 and is
  // cut, while 123 with the same cap is not. Reaching the cap is therefore not enough to set the
  // flag.
  const std::vector<Row> rows = {
      {"drain reads past the cap: the child ends on its own", "printf 12345; printf abcdef >&2; exit 4",
       {.out = 3, .err = 4}, "123", "abcd", true, true, 4},
      {"exactly the cap is no cut", "printf 123; printf ab >&2", {.out = 3, .err = 2}, "123", "ab", false, false, 0},
      {"exactly the cap is no cut when closing either", "printf 123", {.out = 3, .overflow = Overflow::Close},
       "123", "", false, false, 0},
      {"close: a child that writes on meets a broken pipe", "exec yes", {.out = 4, .overflow = Overflow::Close},
       "y\ny\n", "", true, false, 128 + SIGPIPE},
      {"a cap of 0 is the null device", "readlink /proc/self/fd/1 >&2; readlink /proc/self/fd/2",
       {.out = 64, .err = 0}, "/dev/null\n", "", false, false, 0},
  };
  for (const auto& row : rows) {
    auto r = capture(shell(row.script), std::nullopt, row.caps);
    ASSERT_TRUE(r) << row.name;
    EXPECT_EQ(r.value().out, row.out) << row.name;
    EXPECT_EQ(r.value().err, row.err) << row.name;
    EXPECT_EQ(r.value().out_cut, row.out_cut) << row.name;
    EXPECT_EQ(r.value().err_cut, row.err_cut) << row.name;
    EXPECT_EQ(r.value().status, row.status) << row.name;
  }
}

TEST(Capture, StdoutHandedToASinkKeepsNothingAndOutlivesItsFailure) {
  KeptSink sink;
  // 300000 bytes overflow the pipe many times over, so head can finish only while its output is
  // being read.
  auto r = capture(shell("head -c 300000 /dev/zero; echo done >&2"), std::nullopt, {.out_to = &sink});
  ASSERT_TRUE(r);
  EXPECT_EQ(sink.bytes, std::string(300000, '\0'));
  EXPECT_EQ(r.value().out, "");
  EXPECT_EQ(r.value().err, "done\n");

  KeptSink failing;
  // The very first write is refused, so nothing is kept.
  failing.fail_after = 0;
  auto drained = capture(shell("head -c 300000 /dev/zero; echo done >&2"), std::nullopt, {.out_to = &failing});
  ASSERT_TRUE(drained);
  EXPECT_EQ(drained.value().status, 0u) << "the rest is read and dropped, not left to block the child";
  EXPECT_EQ(failing.bytes, "");
}

TEST(Capture, TimeLimitKillsAChildThatHangsAndSparesOneThatEnds) {
  Watch watch;
  watch.time_limit = std::chrono::milliseconds(200);
  watch.poll = std::chrono::milliseconds(5);
  const auto start = std::chrono::steady_clock::now();
  // exec puts sleep in the shell's place, so the kill reaches the process that holds the pipes. A
  // sleep run as the shell's child would survive it and keep them open.
  auto hung = capture(shell("echo started; exec sleep 30"), std::nullopt, {}, watch);
  ASSERT_TRUE(hung);
  // Well above the 200 ms limit to allow for a slow machine, and well below the 30 seconds of the
  // sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(hung.value().timed_out);
  EXPECT_EQ(hung.value().status, 128u + SIGKILL);
  // What came before the kill is kept.
  EXPECT_EQ(hung.value().out, "started\n");

  watch.time_limit = std::chrono::seconds(20);
  auto quick = capture(shell("echo quick"), std::nullopt, {}, watch);
  ASSERT_TRUE(quick);
  EXPECT_FALSE(quick.value().timed_out);
  EXPECT_EQ(quick.value().status, 0u);
  EXPECT_EQ(quick.value().out, "quick\n");
}

// A watch that says the child is over ends it as the time limit would,
// with or without a feed, however long it might have run; one that never
// says so leaves the child to end by itself.
TEST(Capture, AWatchThatSaysItIsOverEndsTheChild) {
  ignore_sigpipe();
  const Feed feed = [](platform::ByteSink& to_child) { (void)to_child.write("fed\n"); };
  for (const bool fed : {false, true}) {
    std::atomic<bool> now{false};
    Watch watch;
    watch.poll = std::chrono::milliseconds(5);
    // Holds a reference to now, which lives outside the capture; the flag is atomic because
    // another thread sets it.
    watch.over = [&now] { return now.load(); };
    std::thread later([&now] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      now = true;
    });
    auto hung = fed ? capture(shell("cat; exec sleep 30"), feed, {}, watch)
                    : capture(shell("echo started; exec sleep 30"), std::nullopt, {}, watch);
    // Joined before the first ASSERT can return, since the thread uses now and must not be
    // destroyed while joinable.
    later.join();
    ASSERT_TRUE(hung) << fed;
    // timed_out is set for this ending too, though the watch has no time limit of its own here.
    EXPECT_TRUE(hung.value().timed_out) << fed;
    EXPECT_EQ(hung.value().status, 128u + SIGKILL) << fed;
    // In the fed case cat must see the end of its input before sleep starts, so the pipe closes
    // when the feed returns.
    EXPECT_EQ(hung.value().out, fed ? "fed\n" : "started\n");

    watch.over = [] { return false; };
    auto quick = capture(shell("echo quick"), std::nullopt, {}, watch);
    ASSERT_TRUE(quick);
    EXPECT_FALSE(quick.value().timed_out);
    EXPECT_EQ(quick.value().out, "quick\n");
  }
}

// A child that reads none of its input while it waits on something else
// fills the pipe and holds the feed: the time limit still ends it. Its
// stderr, handed to a sink, comes as it is written.
TEST(Capture, TheTimeLimitRunsBesideAFeedTheChildDoesNotRead) {
  ignore_sigpipe();
  KeptSink err;
  Watch watch;
  watch.time_limit = std::chrono::milliseconds(300);
  watch.poll = std::chrono::milliseconds(5);
  const Feed feed = [](platform::ByteSink& to_child) {
    const std::string chunk(1 << 20, 'x');
    // Offers 8 MiB, so the write blocks once the pipe is full. Killing the child closes the
    // reading end, the write then fails and the feed returns.
    for (int i = 0; i < 8; ++i) {
      if (to_child.write(chunk)) return;
    }
  };
  auto r = capture(shell("echo waiting >&2; exec sleep 20"), feed, {.out = Caps::kWhole, .err_to = &err}, watch);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r.value().timed_out);
  EXPECT_EQ(r.value().status, 128u + SIGKILL);
  EXPECT_EQ(err.bytes, "waiting\n");
  // Bytes handed to the sink are not kept in the result as well.
  EXPECT_EQ(r.value().err, "");
}

TEST(Capture, StartedSeesTheChildBeforeItIsReadAndMayEndIt) {
  ProcessId seen = 0;
  Watch watch;
  watch.started = [&seen](Child& child) {
    seen = child.pid();
    // The signal may land before or after the echo, so the output is either empty or the whole
    // line.
    child.kill(SIGTERM);
  };
  auto r = capture(shell("echo $$; exec sleep 30"), std::nullopt, {}, watch);
  ASSERT_TRUE(r);
  EXPECT_NE(seen, 0);
  EXPECT_EQ(r.value().status, 128u + SIGTERM);
  if (!r.value().out.empty()) {
    // $$ is the shell's own pid, so it must match the pid that the started hook saw.
    EXPECT_EQ(r.value().out, std::to_string(seen) + "\n");
  }
}

TEST(Capture, FeedWritesAsTheChildRunsAndWhatItThrowsComesOutAfterTheEnd) {
  ignore_sigpipe();
  const Feed feed = [](platform::ByteSink& to_child) {
    // 64 chunks of 65536 bytes make the 4194304 that wc counts. A failing ASSERT here leaves the
    // lambda, not the test.
    for (int i = 0; i < 64; ++i) ASSERT_FALSE(to_child.write(std::string(65536, 'a' + i % 26)));
  };
  auto r = capture(shell("wc -c; echo read >&2"), feed);
  ASSERT_TRUE(r);
  // Some versions of wc pad the count with leading blanks, which are skipped.
  EXPECT_EQ(r.value().out.substr(r.value().out.find_first_not_of(' ')), "4194304\n");
  EXPECT_EQ(r.value().err, "read\n");

  const Feed throwing = [](platform::ByteSink& to_child) {
    (void)to_child.write("partial");
    throw std::runtime_error("feed broke");
  };
  EXPECT_THROW((void)capture(shell("cat >/dev/null"), throwing), std::runtime_error)
      << "the child's input closes with the throw, so cat ends and the call returns";
}

TEST(Capture, AProgramThatCannotStartIsTheSystemsError) {
  bool started = false;
  Watch watch;
  watch.started = [&started](Child&) { started = true; };
  auto r = capture(ChildCommand("yarvo-no-such-program-here"), std::string_view("in"), {}, watch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
  // The started hook must not run when there is no child to hand it.
  EXPECT_FALSE(started);
}

TEST(Invocation, CopiesProgramAndArgumentsInOrder) {
  EXPECT_TRUE(Invocation::from_strs("ping", {}).args.empty());
  auto inv = Invocation::from_strs("run", {"a", "", "b"});
  EXPECT_EQ(inv.program, "run");
  EXPECT_EQ(inv.args, (std::vector<std::string>{"a", "", "b"}));
  std::string x = "purge", y = "";
  // Takes pointers but copies the strings: changing x afterwards leaves "purge" in args. The empty
  // y stays as an argument of its own.
  auto refs = Invocation::from_refs("purge", {&x, &y});
  x = "changed";
  EXPECT_EQ(refs.args, (std::vector<std::string>{"purge", ""}));
}

}  // namespace
}  // namespace yarvo::spawn
