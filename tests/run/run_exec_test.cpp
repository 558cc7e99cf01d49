// The remote job's machinery with local stand-ins for the ssh commands: the
// frame-skipping relay, the lifeline beside the job and its warning, and the
// exit-code decision.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "cli/render_capture.hpp"
#include "run/job.hpp"
#include "support/process.hpp"

namespace yarvo::run {
namespace {

using ::testing::HasSubstr;

spawn::ChildCommand sh(const std::string& script) { return spawn::ChildCommand("sh", {"-c", script}); }

struct Fake {
  std::string job;
  std::string lifeline = "cat > /dev/null";
  bool answers = true;
  int probes = 0;
};

JobContext fake_context(Fake& fake) {
  JobContext job;
  job.color = render::ColorMode::Never;
  job.target.name = "h1";
  job.output = cli::FilterMode::Safe;
  job.root = ".cache/yarvo";
  job.run_id = "1-00000001-1";
  job.verb_command = [&fake](const Invocation& inv) -> Result<spawn::ChildCommand> {
    if (inv.program == "lifeline") {
      EXPECT_EQ(inv.args, (std::vector<std::string>{".cache/yarvo", "1-00000001-1"}));
      return sh(fake.lifeline);
    }
    EXPECT_EQ(inv.program, "run");
    return sh(fake.job);
  };
  job.host_answers = [&fake] {
    ++fake.probes;
    return fake.answers;
  };
  return job;
}

class Exec : public ::testing::Test {
 protected:
  // The tool ignores SIGPIPE; so must the process a broken lifeline writes to.
  Exec() { spawn::ignore_sigpipe(); }
  testing::CapturedConsole console_;
  testing::TempDir dir_{"yarvo-exec"};
};

TEST_F(Exec, StartupTextBeforeTheFrameMarkNeverReachesStdout) {
  Fake fake{"printf 'motd noise\\n\\001yarvo-frame\\n'; echo out; exit 3"};
  auto result = execute_remote(fake_context(fake), Invocation{"run", {}});
  ASSERT_TRUE(result) << result.error().fmt_display();
  EXPECT_EQ(result.value().code, 3);
  EXPECT_EQ(console_.out.contents(), "out\n");
  EXPECT_EQ(console_.err.contents(), "");
  EXPECT_EQ(fake.probes, 0);
}

TEST_F(Exec, LifelineGetsBeatsWhileTheJobRuns) {
  const auto beats = dir_.path() / "beats";
  Fake fake{"printf '\\001yarvo-frame\\n'; sleep 0.3; exit 0", "cat > '" + beats.string() + "'"};
  auto result = execute_remote(fake_context(fake), Invocation{"run", {}});
  ASSERT_TRUE(result);
  EXPECT_EQ(result.value().code, 0);
  EXPECT_EQ(testing::read_file(beats), ".");
  EXPECT_EQ(console_.err.contents(), "");  // stopped by us, not broken
}

// The caller warns, once it knows whether the job started at all.
TEST_F(Exec, LifelineThatEndsEarlyIsToldToTheCaller) {
  Fake fake{"printf '\\001yarvo-frame\\n'; sleep 0.5; exit 143", "exit 7"};
  auto result = execute_remote(fake_context(fake), Invocation{"run", {}});
  ASSERT_TRUE(result);
  EXPECT_EQ(result.value().code, 143);
  EXPECT_EQ(result.value().lifeline_broke, std::optional<std::uint32_t>(7));
  EXPECT_EQ(console_.err.contents(), "");
  EXPECT_EQ(lifeline_broke_text("h1", 7),
            "the lifeline connection to h1 broke while the job ran (ssh exit code: 7); the helper stops a job whose "
            "client it considers gone, which would explain an unexpected exit 143");
}

// Only a run the helper stopped (143) before its job was cleared to start
// is one that ran nothing; the lifeline's end says why.
TEST_F(Exec, StoppedBeforeItsJobOnlyWhenNoJobWasCleared) {
  const std::string silent =
      "the helper stopped the run before its job started (no word from this machine for 120 s); nothing ran there; "
      "the slot is kept";
  const std::string broke =
      "the helper stopped the run before its job started (its lifeline connection to this machine broke); nothing "
      "ran there; the slot is kept";
  const struct {
    RemoteExit exit;
    bool cleared;
    std::optional<std::string> want;
  } cases[] = {
      {{143, false, 0u}, false, silent},
      {{143, false, std::nullopt}, false, silent},
      {{143, false, 255u}, false, broke},
      {{143, false, 0u}, true, std::nullopt},
      {{143, true, 0u}, false, std::nullopt},
      {{125, false, 0u}, false, std::nullopt},
      {{130, true, std::nullopt}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stopped_before_its_job(c.exit, c.cleared), c.want)
        << int(c.exit.code) << " " << c.exit.interrupted << " " << c.cleared;
  }
}

TEST_F(Exec, LifelineThatCannotStartDoesNotStopTheJob) {
  Fake fake{"printf '\\001yarvo-frame\\n'; exit 5"};
  JobContext job = fake_context(fake);
  const auto inner = job.verb_command;
  job.verb_command = [inner](const Invocation& inv) -> Result<spawn::ChildCommand> {
    if (inv.program == "lifeline") return spawn::ChildCommand("/nonexistent/yarvo-lifeline");
    return inner(inv);
  };
  auto result = execute_remote(job, Invocation{"run", {}});
  ASSERT_TRUE(result);
  EXPECT_EQ(result.value().code, 5);
}

TEST_F(Exec, Status255AsksTheHost) {
  Fake fake{"printf '\\001yarvo-frame\\n'; exit 255"};
  auto kept = execute_remote(fake_context(fake), Invocation{"run", {}});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept.value().code, 255);
  EXPECT_EQ(fake.probes, 1);
  fake.answers = false;
  auto dropped = execute_remote(fake_context(fake), Invocation{"run", {}});
  ASSERT_FALSE(dropped);
  EXPECT_THAT(dropped.error().fmt_display(), HasSubstr("the connection dropped while the job ran"));
}

TEST_F(Exec, JobCommandThatCannotBeBuiltOrSpawned) {
  Fake fake;
  JobContext job = fake_context(fake);
  job.verb_command = [&fake](const Invocation& inv) -> Result<spawn::ChildCommand> {
    if (inv.program == "lifeline") return sh(fake.lifeline);
    return Error(Error::Usage{"no route"});
  };
  auto unbuilt = execute_remote(job, Invocation{"run", {}});
  ASSERT_FALSE(unbuilt);
  EXPECT_EQ(unbuilt.error().fmt_display(), "no route");
  job.verb_command = [](const Invocation&) -> Result<spawn::ChildCommand> {
    return spawn::ChildCommand("/nonexistent/yarvo-ssh");
  };
  auto unspawned = execute_remote(job, Invocation{"run", {}});
  ASSERT_FALSE(unspawned);
  EXPECT_THAT(unspawned.error().fmt_display(), HasSubstr("remote call to `h1` failed: cannot run ssh: "));
}

}  // namespace
}  // namespace yarvo::run
