// After a job's command ends the run looks for what the job left behind by
// the run's tag: only live processes of this very run count, and the run's
// own watchdog is gone before anyone looks.
#include <gtest/gtest.h>

#include "scripts/remote_run_fixture.hpp"

namespace yarvo::test::remote_sh {
namespace {

std::string q(const fs::path& p) { return shell::quote(p.string()); }

TEST(RunSweep, TheTagSweepTakesLiveProcessesOfThisRunOnly) {
  Helper helper;
  const std::string id = "t" + unique_suffix();
  // Each process is named by its role; the sweep's answer comes back as roles.
  // The zombie's parent never reaps it: a tagged child that has exited, once
  // its parent is `sleep` (a shell might still reap it before its exec).
  const fs::path zombie = helper.scratch() / "zombie";
  const Result r = helper.source_and_run(
      "id=" + id +
      "\n"
      "YARVO_RUN_ID=$id sleep 300 & live=$!\n"
      "YARVO_RUN_ID=${id}0 sleep 300 & longer=$!\n"
      "YARVO_RUN_ID=x$id sleep 300 & prefixed=$!\n"
      "YARVO_RUN_ID=$id sleep 300 & runner=$!\n"
      "sleep 300 & plain=$!\n"
      "sh -c 'YARVO_RUN_ID=$1 sh -c \"until grep -qx sleep /proc/\\$PPID/comm; do sleep 0.05; done\" & "
      "echo $! >\"$2\"; exec sleep 300' sh \"$id\" " +
      q(zombie) +
      " & parent=$!\n"
      "trap 'kill $live $longer $prefixed $runner $plain $parent 2>/dev/null || true' EXIT\n"
      "z=; state=; line=\n"
      "while [ \"$SECONDS\" -lt 120 ] && [ \"$state\" != Z ]; do\n"
      "  if [ -z \"$z\" ]; then read -r z 2>/dev/null <" +
      q(zombie) +
      " || true; fi\n"
      "  if [ -n \"$z\" ]; then read -r line 2>/dev/null </proc/$z/stat || true; line=${line##*) }; state=${line%% *}; fi\n"
      "  if [ \"$state\" != Z ]; then sleep 0.05; fi\n"
      "done\n"
      "echo \"zombie state $state\"\n"
      "for p in $(run_pids \"$id\" \"$runner\"); do\n"
      "  case $p in $live) echo live ;; $longer) echo longer ;; $prefixed) echo prefixed ;; $runner) echo runner ;;\n"
      "  $plain) echo plain ;; $parent) echo parent ;; $z) echo zombie ;; *) echo \"other $p\" ;; esac\n"
      "done\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "zombie state Z\nlive\n") << r.err;
}

TEST(RunSweep, StoppingTheWatchdogWaitsUntilItsMemorySampleIsDone) {
  Helper helper;
  const fs::path bin = helper.scratch() / "bin";
  const fs::path work = helper.scratch() / "work";
  fs::create_directories(work);
  // A slow `ps`: the watchdog's memory sample falls back to it for a job
  // that has no process in a session of its own.
  testing::write_file(bin / "ps", "#!/bin/sh\n: >" + q(work / "ps-started") + "\nsleep 1\n: >" + q(work / "ps-done") + "\n",
                      true);
  const Result r = helper.source_and_run(
      "PATH=" + q(bin) +
      ":$PATH\n"
      "sleep 300 & job=$!\n"
      "trap 'kill \"$job\" 2>/dev/null || true' EXIT\n"
      "printf '%s\\n' \"$job\" >" + q(work / "pid") +
      "\n"
      "watchdog \"$$:\" " + q(work / "pid") + " " + q(work) +
      " </dev/null >/dev/null 2>&1 &\n"
      "dog=$!\n"
      "while [ \"$SECONDS\" -lt 120 ] && [ ! -e " + q(work / "ps-started") + " ]; do sleep 0.05; done\n"
      "stop_watchdog \"$dog\"\n"
      "if alive \"$dog\" ''; then echo 'watchdog still running'; fi\n"
      "if [ -e " + q(work / "ps-done") + " ]; then echo 'sample done'; fi\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "sample done\n") << r.err;
}

TEST(RunSweep, ALeftoverIsWhatStaysAcrossBothLooks) {
  Helper helper;
  const std::string id = "t" + unique_suffix();
  // A tagged shell that ends on its own between the looks is no leftover; a
  // tagged process that stays is. Each is looked at once it shows its tag.
  const Result r = helper.source_and_run(
      "id=" + id +
      "\n"
      "seen() { local n=0; while [ \"$n\" -lt 200 ] && kill -0 \"$1\" 2>/dev/null; do\n"
      "  case \" $(run_pids \"$id\" | tr '\\n' ' ') \" in *\" $1 \"*) return 0 ;; esac\n"
      "  sleep 0.01; n=$((n + 1)); done; }\n"
      "YARVO_RUN_ID=$id sh -c 'sleep 0.1; :' & short=$!\n"
      "seen \"$short\" || true\n"
      "if tagged_left \"$id\"; then echo \"left:$STRAYS\"; else echo none; fi\n"
      "YARVO_RUN_ID=$id sleep 300 & stays=$!\n"
      "trap 'kill $stays 2>/dev/null || true' EXIT\n"
      "seen \"$stays\" || true\n"
      "if tagged_left \"$id\"; then\n"
      "  for p in $STRAYS; do if [ \"$p\" = \"$stays\" ]; then echo stays; else echo \"other $p\"; fi; done\n"
      "else echo none; fi\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "none\nstays\n") << r.err;
}

TEST(RunSweep, TheWatchdogsOwnProcessesCarryNoTag) {
  Helper helper;
  const fs::path work = helper.scratch() / "work";
  fs::create_directories(work);
  const std::string id = "t" + unique_suffix();
  // The watchdog starts with the run's tag exported, as the run has it,
  // and naps while it waits for the job's pid.
  const Result r = helper.source_and_run(
      "export YARVO_RUN_ID=" + id + "\n: >" + q(work / "pid") + "\nwatchdog \"$$:\" " + q(work / "pid") + " " +
      q(work) +
      " </dev/null >/dev/null 2>&1 &\n"
      "dog=$!\n"
      "trap 'kill \"$dog\" 2>/dev/null || true' EXIT\n"
      "n=0\n"
      "while [ \"$n\" -lt 10 ]; do\n"
      "  sleep 0.1\n"
      "  if [ -n \"$(run_pids \"$YARVO_RUN_ID\")\" ]; then echo tagged; fi\n"
      "  n=$((n + 1))\n"
      "done\n"
      "stop_watchdog \"$dog\"\n"
      "if alive \"$dog\" ''; then echo 'watchdog still running'; fi\n"
      "echo looked\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "looked\n") << r.err;
}

}  // namespace
}  // namespace yarvo::test::remote_sh
