// The watchdog's memory sample of a job without a systemd scope: what it
// counts, what it costs, and how often it is taken; and what a scope that
// goes with its job leaves to be read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "scripts/remote_sh_harness.hpp"
#include "helper/shell.hpp"

namespace yarvo::test::remote_sh {
namespace {

// A process that takes about 80 MB of its own memory, notes that it has by
// creating the file named by its word, and waits.
const std::string kHog = R"(printf -v x "%*s" 80000000 ""; : >"$0"; sleep 120 & wait)";

struct Sample {
  std::int64_t base = -1, outside = -1, inside = -1;
};

// The job is a shell in a session of its own; a hog in another session is
// started, then the job starts a hog of its own. One sample after each
// step, taken with PATH set to `sample_path` (empty: the helper's own).
Sample sample_with(const Helper& h, const std::string& sample_path) {
  const std::string dir = (h.scratch() / "mem").string();
  const std::string path_word = sample_path.empty() ? "$PATH" : shell::quote(sample_path);
  const Result r = h.source_and_run(
      "W=" + shell::quote(dir) + "\nmkdir -p \"$W\" && cd \"$W\" || exit 9\nHOG=" + shell::quote(kHog) +
      "\n"
      "setsid bash -c 'printf \"%s\\n\" \"$$\" >job.pid; while [ ! -e go ]; do sleep 0.05; done; "
      "bash -c \"$0\" in.ready & wait' \"$HOG\" &\n"
      "until [ -s job.pid ]; do sleep 0.05; done\n"
      "job=$(cat job.pid)\n"
      "out=\n"
      "trap 'kill -- -$job 2>/dev/null || true; if [ -n \"$out\" ]; then kill -- -$out 2>/dev/null || true; fi' EXIT\n"
      "sample() { rm -f mempeak; PATH=" +
      path_word +
      " mem_sample \"$job\" \"$W\"; if [ -s mempeak ]; then cat mempeak; else printf 0; fi; printf ' '; }\n"
      "sample\n"
      "setsid bash -c 'printf \"%s\\n\" \"$$\" >out.pid; bash -c \"$0\" out.ready & wait' \"$HOG\" &\n"
      "until [ -e out.ready ]; do sleep 0.05; done\n"
      "out=$(cat out.pid)\n"
      "sample\n"
      ": >go\n"
      "until [ -e in.ready ]; do sleep 0.05; done\n"
      "sample\n");
  EXPECT_EQ(r.code, 0) << r.err;
  Sample s;
  std::istringstream(r.out) >> s.base >> s.outside >> s.inside;
  return s;
}

constexpr std::int64_t kMB = 1000 * 1000;

// The proportional set size of the job's session: a child of the job that
// takes memory adds it, a process of another session does not. With awk or
// without it (the sample falls back to reading /proc itself).
class MemorySample : public ::testing::TestWithParam<bool> {};

TEST_P(MemorySample, CountsTheJobsSessionAndNothingElse) {
  Helper h;
  const bool with_awk = GetParam();
  const Sample s = sample_with(h, with_awk ? "" : (h.scratch() / "no-tools").string());
  ASSERT_GT(s.base, 0);
  EXPECT_LT(s.outside, s.base + 20 * kMB) << "base " << s.base;
  EXPECT_GT(s.inside, s.base + 60 * kMB) << "base " << s.base;
}

INSTANTIATE_TEST_SUITE_P(Tools, MemorySample, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("WithAwk") : std::string("WithoutAwk");
                         });

// One sample is a fixed handful of shell steps, however many processes the
// machine runs: the shell does not walk them one by one.
TEST(MemorySampleCost, StepsDoNotGrowWithTheMachinesProcesses) {
  Helper h;
  const std::string dir = (h.scratch() / "mem").string();
  const Result r = h.source_and_run(
      "W=" + shell::quote(dir) +
      "\nmkdir -p \"$W\" && cd \"$W\" || exit 9\n"
      "setsid bash -c 'printf \"%s\\n\" \"$$\" >job.pid; exec sleep 120' &\n"
      "until [ -s job.pid ]; do sleep 0.05; done\n"
      "job=$(cat job.pid)\n"
      "others=()\n"
      "for i in $(seq 100); do sleep 120 & others+=($!); done\n"
      "trap 'kill -- -$job \"${others[@]}\" 2>/dev/null || true' EXIT\n"
      "n=0; for p in /proc/[0-9]*; do n=$((n + 1)); done\n"
      "exec 7>trace\nBASH_XTRACEFD=7\nset -x\nmem_sample \"$job\" \"$W\"\nset +x\nexec 7>&-\n"
      "printf '%s %s %s' \"$n\" \"$(grep -c '^+' trace)\" \"$(cat mempeak)\"\n");
  ASSERT_EQ(r.code, 0) << r.err;
  long processes = 0, steps = 0, peak = 0;
  std::istringstream(r.out) >> processes >> steps >> peak;
  ASSERT_GE(processes, 100) << r.out;
  EXPECT_GT(peak, 0) << r.out;
  EXPECT_LT(steps, 60) << r.out;
}

// The watchdog samples at each of its first looks, then ever more rarely: a
// long job is sampled every thirty looks. The naps are stand-ins that log
// and return at once, so a long job's looks take no time; the sample only
// logs.
TEST(MemorySampleCost, TheWatchdogSamplesEveryLookAtFirstAndRarelyLater) {
  Helper h;
  const fs::path bin = h.scratch() / "bin";
  const fs::path log = h.scratch() / "looks";
  fs::create_directories(bin);
  const std::string dir = (h.scratch() / "w").string();
  // 0.5-second looks are counted; the 200th ends the session's side. The
  // timed-read nap is taken away so that the watchdog's naps are `sleep`.
  const Result r = h.source_and_run(
      "W=" + shell::quote(dir) + "\nLOG=" + shell::quote(log.string()) + "\nBIN=" +
      shell::quote(bin.string()) +
      "\nmkdir -p \"$W\" && cd \"$W\" || exit 9\n"
      "real_sleep=$(command -v sleep)\n"
      "\"$real_sleep\" 600 & session=$!\n"
      "setsid bash -c 'printf \"%s\\n\" \"$$\" >\"$0/pid\"; exec sleep 600' \"$W\" &\n"
      "until [ -s pid ]; do \"$real_sleep\" 0.05; done\n"
      "job=$(cat pid)\n"
      "trap 'kill -- -$job $session 2>/dev/null || true' EXIT\n"
      "printf '#!/bin/sh\\nif [ \"$1\" = 0.5 ]; then printf \"L\\\\n\" >>%s; "
      "if [ \"$(grep -c L %s)\" -ge 200 ]; then kill %s; "
      // Gone before the watchdog's next look, however loaded the machine:
      // a zombie counts as gone to it.
      "while [ -d /proc/%s ] && ! grep -q \"^[0-9]* (.*) Z\" /proc/%s/stat 2>/dev/null; do %s 0.01; done; "
      "fi; fi\\nexec %s 0.001\\n' "
      "\"$LOG\" \"$LOG\" \"$session\" \"$session\" \"$session\" \"$real_sleep\" \"$real_sleep\" >\"$BIN/sleep\"\n"
      "chmod +x \"$BIN/sleep\"\n"
      "nap_open() { NAP_OPEN=no; }\n"
      "mem_sample() { printf 'S\\n' >>\"$LOG\"; }\n"
      "PATH=$BIN:$PATH watchdog \"$session:\" \"$W/pid\" \"$W\"\n"
      "tr -d '\\n' <\"$LOG\"\n");
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string seq = r.out;
  ASSERT_GE(seq.size(), 200u) << seq;
  // The first three looks, each after a sample.
  EXPECT_EQ(seq.substr(0, 6), "SLSLSL") << seq;
  std::size_t looks = 0, samples = 0, late = 0;
  for (char c : seq) {
    if (c == 'L') ++looks;
    if (c == 'S') {
      ++samples;
      if (looks >= 100) ++late;
    }
  }
  EXPECT_EQ(looks, 200u) << seq;
  EXPECT_LE(samples, 25u) << seq;
  EXPECT_GE(samples, 10u) << seq;
  // Looks 100 to 200: one sample in thirty looks.
  EXPECT_GE(late, 3u) << seq;
  EXPECT_LE(late, 4u) << seq;
}

// What the watchdog records of a job that peaks or is killed for memory
// late, between two of its thinned samples. The naps are stand-ins that
// count the looks and return at once; at given looks they change the job's
// scope counters (stand-in files under the cgroup tree and /proc the
// sample reads) or end the job. A scope's counters are read at every look
// and once more at the job's end, whoever sees the end first; a job without
// a scope is walked once more at its end while its process group lives.
TEST(MemorySampleLate, AnOutOfMemoryKillOrAPeakNearTheJobsEndIsRecorded) {
  struct Row {
    std::string name;
    bool scoped = true;
    std::string job;     // the job's command (a bash program; $0 is the hog)
    std::string events;  // sh, with the look's number in $n
    bool oom = false;
    std::int64_t peak = 0;      // exact (scope) ...
    std::int64_t at_least = 0;  // ... or at least (walk)
  };
  // The job's scope reaches 5 GB and has a process killed for memory.
  const std::string peak_and_kill =
      "printf 5000000000 >\"$CG/memory.peak\"; printf 'oom 1\\noom_kill 1\\n' >\"$CG/memory.events\"";
  const std::string end_job = "kill -KILL \"$(cat \"$W/pid\")\"; gone";
  const std::string sleeper = "exec sleep 600";
  const std::vector<Row> rows = {
      {"killed in the job's last look", true, sleeper,
       "if [ \"$n\" -eq 40 ]; then " + peak_and_kill + "; " + end_job + "; fi", true, 5000000000},
      {"killed four looks before the end, the scope gone with the job", true, sleeper,
       "if [ \"$n\" -eq 40 ]; then " + peak_and_kill + "; fi; if [ \"$n\" -eq 44 ]; then rm -rf \"$CG\"; " +
           end_job + "; fi",
       true, 5000000000},
      {"killed as the job ends, the run's stop first", true, sleeper,
       "if [ \"$n\" -eq 40 ]; then " + peak_and_kill + "; " + end_job + "; kill -TERM \"$PPID\"; fi", true,
       5000000000},
      {"no scope: a late child outlives the job's leader", false,
       "while [ ! -e \"$W/go\" ]; do sleep 0.05; done; bash -c \"$0\" \"$W/hog.ready\" & "
       "while [ ! -e \"$W/hog.ready\" ]; do sleep 0.05; done",
       "if [ \"$n\" -eq 40 ]; then : >\"$W/go\"; gone; fi", false, 0, 60 * kMB},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Helper h;
    const fs::path s = h.scratch();
    const fs::path bin = s / "bin";
    const std::string w = (s / "w").string();
    const std::string cg = (s / "cg/user.slice/yarvo-r1.scope").string();
    const std::string log = (s / "looks").string();
    const Result found = h.shell("command -v sleep");
    ASSERT_EQ(found.code, 0);
    const std::string real_sleep = found.out.substr(0, found.out.find('\n'));
    // The nap of a look (0.5 s) counts it and plays the row's events; the
    // naps of the wait for a next job (0.2 s) end the session's side, and
    // so the watchdog, at the second.
    testing::write_file(
        bin / "sleep",
        "#!/bin/sh\nW=" + shell::quote(w) + " CG=" + shell::quote(cg) + " LOG=" + shell::quote(log) +
            " real_sleep=" + shell::quote(real_sleep) +
            "\n"
            "gone() { j=$(cat \"$W/pid\"); i=0; while kill -0 \"$j\" 2>/dev/null && [ \"$i\" -lt 3000 ]; do "
            "\"$real_sleep\" 0.01; i=$((i + 1)); done; }\n"
            "if [ \"$1\" = 0.5 ]; then printf 'L\\n' >>\"$LOG\"; n=$(grep -c L \"$LOG\"); " +
            row.events +
            "; fi\n"
            "if [ \"$1\" = 0.2 ]; then printf 'W\\n' >>\"$LOG\"; if [ \"$(grep -c W \"$LOG\")\" -ge 2 ]; then "
            "kill \"$(cat \"$W/../session.pid\")\"; fi; fi\n"
            "exec \"$real_sleep\" 0.001\n",
        true);
    const Result r = h.source_and_run(
        "S=" + shell::quote(s.string()) + "\nexport W=" + shell::quote(w) + "\nCG=" + shell::quote(cg) +
        "\nHOG=" + shell::quote(kHog) + "\nexport JOB=" + shell::quote(row.job) +
        "\n"
        "mkdir -p \"$W\" \"$CG\" && cd \"$W\" || exit 9\n"
        "sleep 600 & session=$!\n"
        "printf '%s\\n' \"$session\" >\"$S/session.pid\"\n"
        "setsid bash -c 'printf \"%s\\n\" \"$$\" >\"$W/pid\"; eval \"$JOB\"' \"$HOG\" &\n"
        "until [ -s pid ]; do sleep 0.05; done\n"
        "job=$(cat pid)\n"
        "trap 'kill -- -$job $session 2>/dev/null || true' EXIT\n"
        "printf 1000 >\"$CG/memory.peak\"\n"
        "printf 'oom 0\\noom_kill 0\\n' >\"$CG/memory.events\"\n" +
        (row.scoped ? "printf 'yarvo-r1.scope\\n' >scope\n"
                      "mkdir -p \"$S/proc/$job\"\n"
                      "printf '0::/user.slice/yarvo-r1.scope\\n' >\"$S/proc/$job/cgroup\"\n"
                      "PROC_CGROUPS=$S/proc\n"
                      "CGROUP_FS=$S/cg\n"
                    : std::string()) +
        "nap_open() { NAP_OPEN=no; }\n"
        "(PATH=" + shell::quote(bin.string()) + ":$PATH watchdog \"$session:\" \"$W/pid\" \"$W\") || true\n"
        "if [ -e oom ]; then printf 'oom '; else printf 'none '; fi\n"
        "cat mempeak 2>/dev/null || printf 0\n");
    ASSERT_EQ(r.code, 0) << r.err;
    std::istringstream in(r.out);
    std::string oom;
    std::int64_t peak = -1;
    in >> oom >> peak;
    EXPECT_EQ(oom, row.oom ? "oom" : "none") << r.out;
    if (row.peak > 0) {
      EXPECT_EQ(peak, row.peak) << r.out;
    }
    if (row.at_least > 0) {
      EXPECT_GE(peak, row.at_least) << r.out;
    }
    // The job ran past its thinned samples at looks 32 and before.
    const std::string looks = read_file(log);
    EXPECT_GE(std::count(looks.begin(), looks.end(), 'L'), 40) << looks;
  }
}

// A job in a transient scope of the service manager: the scope and its
// counters go the moment its last process ends, before anything of the run
// can look. The stand-in manager makes the scope's cgroup (its counters
// under a cgroup tree of the test's own, its line where /proc would give
// it) and removes it as soon as the scope's process has ended; the job
// peaks and has a process killed for memory just before it ends. The run's
// look after the job and its report still have both.
TEST(MemoryScope, AScopeGoneWithItsJobStillGivesItsPeakAndItsKill) {
  struct Row {
    std::string name;
    std::string end;  // how the job ends, after the kill
    int code = 0;
  };
  const std::vector<Row> rows = {
      {"a process of the job killed, the job fails", "exit 3", 3},
      {"the job itself killed", "kill -KILL $$", 137},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Helper h;
    const fs::path s = h.scratch();
    const std::string cg = (s / "cg/user.slice/yarvo-r1.scope").string();
    testing::write_file(
        s / "bin/systemd-run",
        "#!/bin/sh\nS=" + shell::quote(s.string()) + " CG=" + shell::quote(cg) +
            "\n"
            "while [ $# -gt 0 ]; do case $1 in --*) shift ;; *) break ;; esac; done\n"
            "mkdir -p \"$CG\" \"$S/proc/$$\"\n"
            "printf 1000 >\"$CG/memory.peak\"\n"
            "printf 'oom 0\\noom_kill 0\\n' >\"$CG/memory.events\"\n"
            "printf '0::/user.slice/yarvo-r1.scope\\n' >\"$S/proc/$$/cgroup\"\n"
            "me=$$\n"
            "(while kill -0 \"$me\" 2>/dev/null; do sleep 0.01; done; rm -rf \"$CG\"; : >\"$S/removed\") "
            "</dev/null >/dev/null 2>&1 &\n"
            "exec \"$@\"\n",
        true);
    const std::string job = "printf 5000000000 >\"$CG/memory.peak\"; printf 'oom 1\\noom_kill 1\\n' >\"$CG/memory.events\"; " +
                            row.end;
    const Result r = h.source_and_run(
        "S=" + shell::quote(s.string()) + "\nexport CG=" + shell::quote(cg) +
        "\nW=$S/w\nmkdir -p \"$W\" \"$S/root\"\n"
        "export PATH=$S/bin:$PATH\n"
        "PROC_CGROUPS=$S/proc\nCGROUP_FS=$S/cg\n"
        "SCOPE=(systemd-run --user --scope --quiet --collect --unit=yarvo-r1)\n"
        "rc=0\n"
        "launch_scoped \"$W\" \"$W/pid\" \"$W/job.env\" sh -c " + shell::quote(job) + " 2>\"$S/job.err\" || rc=$?\n"
        "i=0\nwhile [ ! -e \"$S/removed\" ] && [ \"$i\" -lt 3000 ]; do sleep 0.05; i=$((i + 1)); done\n"
        "[ -e \"$S/removed\" ] || exit 7\n"
        "mem_sample \"$(cat \"$W/pid\")\" \"$W\" end\n"
        "memory_report \"$S/root\" 0123456789abcdef \"$W\" \"$rc\" 2>\"$S/report\"\n"
        "if [ -e \"$W/oom\" ]; then printf 'oom '; else printf 'none '; fi\n"
        "printf '%s\\n' \"$rc\"\n");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "oom " + std::to_string(row.code) + "\n");
    // Nothing of the scope's own process reaches the job's stderr.
    EXPECT_EQ(read_file(s / "job.err"), "");
    EXPECT_NE(read_file(s / "report").find("ran out of memory"), std::string::npos) << read_file(s / "report");
    EXPECT_NE(read_file(s / "report").find("(measured peak 4.7 GiB of "), std::string::npos)
        << read_file(s / "report");
  }
}

}  // namespace
}  // namespace yarvo::test::remote_sh
