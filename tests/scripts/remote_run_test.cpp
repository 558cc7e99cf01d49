// The run verb's main road: arguments, the job's streams, environment and
// status, clean-up, and what a job leaves behind.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <regex>
#include <set>

#include "helper/session.hpp"
#include "scripts/remote_facts_harness.hpp"
#include "scripts/remote_run_fixture.hpp"

namespace yarvo::test::remote_sh {
namespace {

using RunVerb = RunFixture;

TEST_F(RunVerb, RunsInTheSlotWithStreamsEnvironmentAndStatusPassedThrough) {
  put("a.txt", "hello\n");
  put("sub/b.txt", "b\n");
  sync("r1", {"a.txt", "sub/b.txt"});
  const Result r = run("r1",
                       {"sh", "-c",
                        "pwd; cat a.txt; cat; printf 'to stderr' >&2; "
                        "echo \"Y=$YARVO ID=$YARVO_RUN_ID H=${YARVO_HOST:+set} T=$TMPDIR\"; exit 7"},
                       {}, "from stdin\n");
  EXPECT_EQ(r.code, 7) << r.err;
  EXPECT_EQ(r.out, slot(0).string() + "\nhello\nfrom stdin\nY=1 ID=" + rid("r1") + " H=set T=" +
                       (work("r1") / "tmp").string() + "\n");
  EXPECT_EQ(r.err, "to stderr");
  EXPECT_FALSE(fs::exists(work("r1")));
  EXPECT_EQ(read_file(slot(0).string() + ".stats"), "written=2 removed=0\n");
  EXPECT_EQ(read_file(cache() / "meta.json"), R"({"kind":"cache"})");
  EXPECT_EQ(read_file(cache() / "affinity-fedcba9876543210"), "0");
}

// A run whose script fails after it took its work directory and before
// its job (here its runner's note cannot be written) starts nothing and
// leaves no work directory behind, its --env values with it.
TEST_F(RunVerb, ARunThatFailsBeforeItsJobLeavesNoWorkDirectory) {
  put("a.txt", "a\n");
  sync("f1", {"a.txt"});
  ASSERT_EQ(call({"envfile", root_.string(), rid("f1")}, std::string("SECRET=s3\0", 10)).code, 0);
  fs::create_directories(work("f1") / "runner");
  const Result r = run("f1", {"sh", "-c", "touch ran"});
  EXPECT_EQ(r.code, 125) << r.err;
  EXPECT_NE(r.err.find("yarvo-remote: failed at line"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(slot(0) / "ran"));
  EXPECT_FALSE(fs::exists(work("f1")));
}

TEST_F(RunVerb, StatusOfSignalsAndMissingCommands) {
  put("a.txt", "a\n");
  struct Case {
    std::vector<std::string> command;
    int code;
  } cases[] = {
      {{"sh", "-c", "kill -TERM $$"}, 143},
      {{"sh", "-c", "kill -KILL $$"}, 137},
      {{"yarvo-no-such-command"}, 127},
      {{"sh", "-c", "exit 0"}, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "s" + std::to_string(n++);
    sync(id, {"a.txt"});
    const Result r = run(id, c.command);
    EXPECT_EQ(r.code, c.code) << c.command.back() << "\n" << r.err;
    // The shell's own "Killed" report never mixes into the job's stderr.
    EXPECT_EQ(r.err.find("Killed"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Terminated"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(work(id)));
  }
}

// A stop of every process tagged with the run (here a process the job left,
// which ends them over and over as the lifeline's stop would) while the
// run tidies after its job never takes a command of the run's own shell,
// whose end by the signal bash would report as a bare "Terminated".
TEST_F(RunVerb, AStopOfTheRunsTaggedProcessesNeverTakesTheRunsOwnCommands) {
  put("stopper.sh",
      "trap '' TERM\n"
      "sleep 0.3\n"
      "i=0\n"
      "while [ $i -lt 300 ]; do\n"
      "  for f in $(grep -l -s -z -x -F -e \"YARVO_RUN_ID=$YARVO_RUN_ID\" /proc/[0-9]*/environ); do\n"
      "    p=${f#/proc/}; p=${p%/environ}\n"
      "    if [ \"$p\" != \"$$\" ]; then kill -TERM \"$p\" 2>/dev/null; fi\n"
      "  done\n"
      "  i=$((i + 1))\n"
      "done\n");
  sync("t1", {"stopper.sh"});
  const Result r = run("t1", {"sh", "-c", "setsid bash stopper.sh </dev/null >/dev/null 2>&1 & exit 0"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.find("Terminated"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("left processes behind"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(work("t1")));
}

TEST_F(RunVerb, RefusesBadWordsWithItsOwnStatus) {
  put("a.txt", "a\n");
  sync("ok1", {"a.txt"});
  struct Case {
    std::string run_id, repo;
    std::vector<std::string> options, command;
    std::string message;
  } cases[] = {
      {"ok1", kRunRepo, {"colour:red"}, {"true"}, "run: unknown option colour:red"},
      {"ok1", kRunRepo, {"gpu-slots:x"}, {"true"}, "run: bad gpu-slots"},
      {"ok1", kRunRepo, {"slot-wait:1s"}, {"true"}, "run: bad slot-wait"},
      {"ok1", kRunRepo, {"shard-detect:1:2:n-1"}, {"true"}, "run: bad shard-detect"},
      {"ok1", kRunRepo, {"shard-detect:0:2:n1"}, {"true"}, "run: bad shard-detect"},
      {"ok1", kRunRepo, {"shard-detect:3:2:n1"}, {"true"}, "run: bad shard-detect"},
      {"ok1", kRunRepo, {"shard-detect:1:2:"}, {"true"}, "run: bad shard-detect"},
      {"ok1", kRunRepo, {"shard-detect:1::n1"}, {"true"}, "run: bad shard-detect"},
      {"ok1", kRunRepo, {"shard-detect:1:2:n1:x"}, {"true"}, "run: bad shard-detect"},
      {"ok1", kRunRepo, {"shard-detect:a:2:n1"}, {"true"}, "run: bad shard-detect"},
      {"ok1", kRunRepo, {}, {}, "run: no command"},
      {"../ok1", kRunRepo, {}, {"true"}, "run: bad run id"},
      {"ok1", "..", {}, {"true"}, "run: bad repository id"},
      {"ok1", "a/b", {}, {"true"}, "run: bad repository id"},
      {"never-synced", kRunRepo, {}, {"true"},
       "run: no work dir at " + work("never-synced").string() + " (was it synced?)"},
  };
  for (const auto& c : cases) {
    auto words = run_words(c.run_id, c.command, RunWords().with_options(c.options));
    words[3] = c.repo;
    const Result r = helper_.call(words);
    EXPECT_EQ(r.code, 125) << c.message;
    EXPECT_EQ(r.err, "yarvo-remote: " + c.message + "\n");
  }
  // Refused before it starts, the run leaves its synced work directory.
  EXPECT_TRUE(fs::exists(work("ok1") / "lazy"));
}

TEST_F(RunVerb, RunOnGoTakesItsWordsFromTheInputAndLeavesUntouchedWhenGivenUp) {
  put("a.txt", "hello\n");
  sync("go1", {"a.txt"});
  // The job's environment comes between the words and the job's input.
  // The job inherits nothing of the naps the call readied before its go.
  const std::string go = session::request_lines(
      run_words("go1", {"sh", "-c", "cat a.txt; echo \"$GREETING\"; cat; [ ! -e /proc/$$/fd/6 ] || echo nap; exit 7"}),
      std::string("GREETING=hi\0", 12));
  const Result r = helper_.call({"run-on-go"}, go + "from stdin\n");
  EXPECT_EQ(r.code, 7) << r.err;
  EXPECT_EQ(r.out, "hello\nhi\nfrom stdin\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(work("go1")));

  // Every byte of the environment and not one more, in a UTF-8 locale too:
  // values with line feeds, multibyte and stray bytes; a big one as well.
  using namespace std::string_literals;
  const std::string odd = "A=h\xc3\xa9 \xe2\x9c\x93\0B=line1\nline2\0C=\xff\xfe\0\0"s;
  const std::string show = "printf '%s|' \"$A\" \"$B\" \"$C\" \"${#D}\"; cat";
  for (const std::string& body : {odd, odd + "D=" + std::string(70000, 'x') + "\0"s}) {
    sync("go3", {"a.txt"});
    const std::string line = session::request_lines(run_words("go3", {"sh", "-c", show}), body);
    const Result env = helper_.source_and_run("export LC_ALL=C.utf8 LANG=C.utf8\nmain run-on-go", line + "\xc3rest\n");
    EXPECT_EQ(env.code, 0) << env.err;
    EXPECT_EQ(env.out, "h\xc3\xa9 \xe2\x9c\x93|line1\nline2|\xff\xfe|" +
                           std::string(body.size() > odd.size() ? "70000" : "0") + "|\xc3rest\n")
        << body.size();
  }

  // The client gave the call up before or while sending the words: the
  // synced run stays as it was.
  sync("go2", {"a.txt"});
  const auto entries = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(work("go2"))) names.insert(e.path().string());
    return names;
  };
  const auto before = entries();
  const std::string full = session::request_lines(run_words("go2", {"true"}), "A=b");
  const std::string words_only = session::request_lines(run_words("go2", {"true"}), "");
  for (const std::string& cut : {std::string(), full.substr(0, 3), full.substr(0, full.find('\n') + 1),
                                 full.substr(0, full.size() - 4), full.substr(0, full.size() - 1),
                                 words_only.substr(0, words_only.size() - 1)}) {
    const Result given_up = helper_.call({"run-on-go"}, cut);
    EXPECT_EQ(given_up.code, 0) << given_up.err;
    EXPECT_EQ(given_up.out, "");
    EXPECT_EQ(given_up.err, "");
    EXPECT_FALSE(fs::exists(work("go2") / "runner")) << cut.size();
    EXPECT_FALSE(fs::exists(work("go2") / "env")) << cut.size();
  }
  EXPECT_EQ(entries(), before);

  using namespace std::string_literals;
  struct Case {
    std::string input, message;
  } refused[] = {
      {"x 0\n"s, "run-on-go: bad request line"},
      {"3 5 1\nrun\0a\0b\0"s, "run-on-go: bad request line"},
      {"3\nrun\0a\0b\0"s, "run-on-go: bad request line"},
      {"1 0\nrun\0"s, "run-on-go: bad request line"},
      {"2 0\nprobe\0x\0"s, "run-on-go: not a run"},
  };
  for (const auto& c : refused) {
    const Result bad = helper_.call({"run-on-go"}, c.input);
    EXPECT_EQ(bad.code, 125) << c.input;
    EXPECT_EQ(bad.err, "yarvo-remote: " + c.message + "\n");
  }
  EXPECT_FALSE(fs::exists(work("go2") / "runner"));
}

TEST_F(RunVerb, AShardRunsThroughDetectionAndEndsStderrWithItsResult) {
  put("t.sh", "#!/bin/sh\necho \"$YARVO_RUN_ID:$*\"\nexit 4\n", fs::perms(0755));
  sync("sh1", {"t.sh"});
  // The priority wrappers stay apart: the shard still reads ./t.sh itself.
  const Result r = run("sh1", {"./t.sh", "x"},
                       RunWords().with_priority("low").with_options({"shard-detect:02:3:abc9"}));
  EXPECT_EQ(r.code, 4) << r.err;
  EXPECT_EQ(r.out, rid("sh1") + ":x\n");
  const std::string line = "\x01yarvo-shard-result:abc9 detected=none attempts=4 rerun=0 rejected=0 flagged=0 duplicated=0\n";
  ASSERT_GE(r.err.size(), line.size()) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - line.size()), line) << r.err;
}

TEST_F(RunVerb, StopsWhatTheJobLeftBehindAndKeepsItsStatus) {
  put("a.txt", "a\n");
  sync("left", {"a.txt"});
  const Result r = run("left", {"sh", "-c", "sleep 31 & exit 3"});
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("yarvo-remote: the job of run " + rid("left") + " left processes behind; stopping them: pid "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(" (sleep 31)"), std::string::npos) << r.err;
  // The run's tag finds a double-forked child in a session of its own.
  sync("fork", {"a.txt"});
  const Result f = run("fork", {"sh", "-c", "setsid sh -c 'sleep 32 & exit 0' </dev/null >/dev/null 2>&1; exit 0"});
  EXPECT_EQ(f.code, 0);
  EXPECT_NE(f.err.find(" (sleep 32)"), std::string::npos) << f.err;
  // What a job the lifeline stops still has is stopped without that word:
  // the job left nothing, it was stopped (the lifeline's note stands in).
  sync("stopped", {"a.txt"});
  const Result s = run("stopped", {"sh", "-c", ": >\"$TMPDIR/../stopped\"; sleep 33 & exit 3"});
  EXPECT_EQ(s.code, 3);
  EXPECT_EQ(s.err.find("left processes behind"), std::string::npos) << s.err;
  const Result ps = helper_.shell("ps -eo args= | grep -c '^sleep 3[123]$' || true");
  EXPECT_EQ(ps.out, "0\n");
}

// The file that holds a run's stderr until the run owns its work directory
// goes with the run, whichever way the run ends.
TEST_F(RunVerb, TheHeldStderrFileGoesWithTheRunHoweverItEnds) {
  const fs::path tmp = helper_.scratch() / "tmp";
  fs::create_directories(tmp);
  extra_env_ = {{"TMPDIR", tmp.string()}};
  const auto held = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(tmp)) n += e.path().filename().string().starts_with("yarvo-err.");
    return n;
  };
  put("a.txt", "a\n");
  for (const char* id : {"done", "kept", "holder", "busy"}) sync(id, {"a.txt"});
  EXPECT_EQ(call(run_words("done", {"sh", "-c", "echo said >&2; exit 4"})).code, 4);
  EXPECT_TRUE(eventually([&] { return held() == 0; }));
  EXPECT_EQ(call(run_words("kept", {"true"}, RunWords().with_keep("1"))).code, 0);
  EXPECT_TRUE(eventually([&] { return held() == 0; }));
  EXPECT_EQ(call(run_words("never-synced", {"true"})).code, 125);
  EXPECT_TRUE(eventually([&] { return held() == 0; }));
  // Given up waiting for a build slot, after the run took its directory.
  auto holder = start(run_words("holder", {"sh", "-c", "cat >/dev/null"}, RunWords().with_slots("1")));
  ASSERT_TRUE(eventually([&] { return job_started("holder"); }));
  const Result busy = call(run_words("busy", {"true"}, RunWords().with_slots("1").with_options({"slot-wait:0"})));
  EXPECT_EQ(busy.code, 125) << busy.err;
  EXPECT_TRUE(eventually([&] { return held() == 0; }));
  holder->close_input();
  EXPECT_EQ(holder->wait().code, 0);
  EXPECT_EQ(held(), 0);
}

// The second phase's wait beside a run looks at the run's lock, and can
// hold it for an instant just as the run takes it. The run's stderr is the
// job's stream: the run waits for its lock there without a word.
TEST_F(RunVerb, ARunWaitsForItsWorkDirectorysLockWithoutAWordOnTheJobsStream) {
  put("a.txt", "a\n");
  sync("held", {"a.txt"});
  auto look = std::make_unique<HeldLock>(work("held") / "lock", LOCK_SH);
  auto running = start(run_words("held", {"sh", "-c", "echo ran >&2"}));
  const std::string waiter = "pgrep -P " + std::to_string(running->pid()) + " -x flock >/dev/null && echo waits";
  ASSERT_TRUE(eventually([&] { return helper_.shell(waiter).out == "waits\n"; }));
  look.reset();
  const Result r = running->wait();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "ran\n");
}

// The run's wait for the seed's lock, held by another (a stuck receive,
// another laptop's sync), is told on the job's stream after a few seconds
// and again while it lasts, and ends at the deadline with 125 naming what
// it waited for; the job never starts and the work directory goes.
TEST_F(RunVerb, ARunWaitingOnTheSeedsLockSaysSoAndGivesUpAtTheDeadline) {
  put("a.txt", "a\n");
  sync("seed-held", {"a.txt"});
  const HeldLock seed(root_ / "seed" / kRunSeed / "lock", LOCK_EX);
  extra_env_ = {{"YARVO_TEST_LOCK_WAIT", "1 2 7"}};
  auto running = start(run_words("seed-held", {"sh", "-c", "echo ran >&2"}));
  const Result r = running->wait();
  EXPECT_EQ(r.code, 125) << r.err;
  const std::string what = "the lock on this work tree's copy \\(another run is using it\\)";
  EXPECT_TRUE(std::regex_match(r.err, std::regex("yarvo: waiting for " + what +
                                                  "\n(yarvo: still waiting for " + what +
                                                  " \\([0-9]s so far; yarvo gives up at 7s\\)\n)+"
                                                  "yarvo-remote: gave up after 7s waiting for " + what + "\n")))
      << r.err;
  EXPECT_FALSE(fs::exists(work("seed-held")));
}

TEST_F(RunVerb, KeepOneKeepsTheWorkDirectoryWithTheFinishedTreeAndTheMemoryPeak) {
  put("a.txt", "a\n");
  sync("kept", {"a.txt"});
  // Long enough for the watchdog to take a memory sample.
  const Result r = run("kept", {"bash", "-c", "echo made > out.txt; ulimit -u; sleep 1"},
                       RunWords().with_keep("1").with_options({"limits:100::"}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read_file(work("kept") / "tree/out.txt"), "made\n");
  EXPECT_EQ(read_file(work("kept") / "tree/a.txt"), "a\n");
  EXPECT_TRUE(fs::exists(work("kept") / "done"));
  EXPECT_GT(std::atol(read_file(work("kept") / "mempeak").c_str()), 0);
  // The process cap counts on top of what the user runs already.
  EXPECT_GE(std::atol(r.out.c_str()), 100) << r.out;
}

TEST_F(RunVerb, DefaultProcessCapIsHalfTheKernelBoundWithinTheHardLimit) {
  long bound = -1;
  for (const fs::path& f : {fs::path("/proc/sys/kernel/threads-max"),
                           fs::path("/sys/fs/cgroup/user.slice/user-" + std::to_string(::getuid()) + ".slice/pids.max")}) {
    if (!fs::exists(f)) continue;
    const std::string text = read_file(f);
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) continue;
    const long v = std::atol(text.c_str());
    if (bound < 0 || v < bound) bound = v;
  }
  struct rlimit lim {};
  ::getrlimit(RLIMIT_NPROC, &lim);
  const long hard = lim.rlim_max == RLIM_INFINITY ? -1 : static_cast<long>(lim.rlim_max);
  long cap = bound >= 0 ? bound / 2 : hard;
  if (hard >= 0 && cap > hard) cap = hard;
  long floor = 16384;
  if (bound >= 0 && bound < floor) floor = bound;
  if (hard >= 0 && hard < floor) floor = hard;
  if (cap < floor) cap = floor;
  if (bound < 0 && hard < 0) cap = 4096;

  const Result r = helper_.source_and_run("auto_task_cap; job_tasks auto; job_tasks 012; job_tasks ''; job_tasks x:5:6");
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string c = std::to_string(cap);
  EXPECT_EQ(r.out, c + "\n" + c + "\n12\n0\n0\n");
}

}  // namespace
}  // namespace yarvo::test::remote_sh
