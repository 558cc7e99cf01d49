// The remote job's machinery with local stand-ins for the ssh commands: the
// frame-skipping relay, the lifeline beside the job and its warning, and the
// exit-code decision.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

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
  Fake fake{"printf 'motd noise\\n\\001yarvo-frame\\n'; printf '\\001yarvo-frame\\n' >&2; echo out; exit 3"};
  auto result = execute_remote(fake_context(fake), Invocation{"run", {}});
  ASSERT_TRUE(result) << result.error().fmt_display();
  EXPECT_EQ(result.value().code, 3);
  EXPECT_EQ(console_.out.contents(), "out\n");
  EXPECT_EQ(console_.err.contents(), "yarvo: warning: " + startup_noise_text("motd noise") + "\n");
  EXPECT_EQ(fake.probes, 0);
}

// The shell's start-up files may print on stderr too (`echo note >&2` in
// ~/.bashrc): that never reaches the job's stderr, and the run says once
// which file to guard; what the job itself writes there streams as ever.
TEST_F(Exec, StartupTextOnStderrIsDroppedAndToldOnce) {
  Fake fake{"printf 'note\\n' >&2; printf '\\001yarvo-frame\\n'; printf 'note\\n\\001yarvo-frame\\n' >&2; "
            "echo out; echo err >&2; exit 0"};
  auto result = execute_remote(fake_context(fake), Invocation{"run", {}});
  ASSERT_TRUE(result) << result.error().fmt_display();
  EXPECT_EQ(result.value().code, 0);
  EXPECT_EQ(console_.out.contents(), "out\n");
  EXPECT_EQ(console_.err.contents(), "err\nyarvo: warning: " + startup_noise_text("note") + "\n");
  EXPECT_THAT(startup_noise_text("note"), HasSubstr("~/.bashrc"));
}

// A run call's end as a row expects it: the job's status when the helper
// was reached, else ssh's own words.
void expect_reach(const RemoteExit& exit, std::optional<int> code, std::string_view words, const char* what) {
  if (code) {
    EXPECT_TRUE(exit.reached) << what;
    EXPECT_EQ(exit.code, *code) << what;
    return;
  }
  EXPECT_FALSE(exit.reached) << what;
  EXPECT_EQ(exit.ssh_words, words) << what;
}

// ssh's own failure before the helper's first word: a connection sshd
// turned away at the key exchange is tried again a few times; one that never
// gets in, or fails in any other way, is the tool's failure with ssh's words,
// never the job's status, and the host is not asked whether it answers.
TEST_F(Exec, AConnectionThatNeverReachedTheHelperIsNoJobStatus) {
  const auto tries = dir_.path() / "tries";
  const std::string count = "echo x >> '" + tries.string() + "'; ";
  const std::string kex = "echo 'kex_exchange_identification: Connection closed by remote host' >&2; exit 255";
  struct Row {
    const char* what;
    std::string job;
    std::size_t tries;
    std::optional<int> code;  // none: never reached
    const char* words;
  };
  const Row rows[] = {
      {"in at the third try", count + "[ $(wc -l < '" + tries.string() + "') -ge 3 ] || { " + kex +
                                  "; }; printf '\\001yarvo-frame\\n'; printf '\\001yarvo-frame\\n' >&2; exit 4",
       3, 4, ""},
      {"turned away every time", count + kex, 4, std::nullopt,
       "kex_exchange_identification: Connection closed by remote host"},
      {"refused", count + "echo 'ssh: connect to host 10.0.0.9 port 22: Connection refused' >&2; exit 255", 1,
       std::nullopt, "ssh: connect to host 10.0.0.9 port 22: Connection refused"},
  };
  for (const Row& row : rows) {
    std::filesystem::remove(tries);
    Fake fake{row.job};
    auto result = execute_remote(fake_context(fake), Invocation{"run", {}});
    ASSERT_TRUE(result) << row.what << ": " << result.error().fmt_display();
    EXPECT_EQ(testing::read_file(tries).size(), 2 * row.tries) << row.what;
    EXPECT_EQ(fake.probes, 0) << row.what;
    EXPECT_THAT(console_.err.contents(), ::testing::Not(HasSubstr("kex_exchange"))) << row.what;
    expect_reach(result.value(), row.code, row.words, row.what);
    if (!row.code) {
      EXPECT_EQ(result.value().code, 125) << row.what;
    }
  }
  EXPECT_THAT(not_reached_error("h1", "kex_exchange_identification: Connection closed by remote host").fmt_display(),
              HasSubstr("remote call to `h1` failed: ssh ended (exit 255) before the job reached the helper, so your "
                        "command did not run: kex_exchange_identification: Connection closed by remote host\n  next: "
                        "h1's sshd turned the connection away before the login"));
  EXPECT_THAT(not_reached_error("h1", "Connection refused").fmt_display(),
              HasSubstr("\n  next: `yarvo doctor h1` checks the connection; then run again"));
}

// Whether the helper heard a job's call decides what its ssh's end is:
// only ssh's own 255 before the helper's first word is none of the job's,
// and only a connection closed at the key exchange may be tried again.
TEST(CallReach, OnlySshsOwnEndBeforeTheHelpersFirstWordIsNotTheJobs) {
  const std::string kex = "kex_exchange_identification: Connection closed by remote host";
  struct Row {
    std::uint32_t status;
    bool signaled;
    bool framed;
    bool marked;
    bool interrupted;
    std::string words;
    CallReach want;
  };
  const Row rows[] = {
      {255, false, true, false, false, kex, CallReach::TurnedAway},
      {255, false, true, false, false, "ssh_exchange_identification: read: Connection reset by peer",
       CallReach::TurnedAway},
      {255, false, true, false, false, "ssh: connect to host 10.0.0.9 port 22: Connection refused",
       CallReach::NotReached},
      {255, false, true, false, false, "", CallReach::NotReached},
      // The helper spoke: its job may have started, so it is never tried again.
      {255, false, true, true, false, kex, CallReach::Reached},
      {255, true, true, false, false, kex, CallReach::Reached},
      {255, false, true, false, true, kex, CallReach::Reached},
      // Without the frame nothing tells ssh's words from the job's.
      {255, false, false, false, false, kex, CallReach::Reached},
      {3, false, true, false, false, kex, CallReach::Reached},
      {0, false, true, false, false, "", CallReach::Reached},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(call_reach(JobEnd{row.status, row.signaled}, row.framed, row.marked, row.interrupted, row.words),
              row.want)
        << row.status << " signaled=" << row.signaled << " framed=" << row.framed << " marked=" << row.marked
        << " interrupted=" << row.interrupted << " words=" << row.words;
  }
}

// The run call opened beside the pick, already told its words, that sshd
// turns away at the key exchange is opened again and told the same words;
// one that never gets in ends as one that never reached the helper, and one
// the helper spoke on is never opened again, whatever ended it.
TEST_F(Exec, ARunCallOpenedBesideThePickThatSshdTurnedAwayIsOpenedAgain) {
  const auto tries = dir_.path() / "tries";
  const auto own = dir_.path() / "own";
  const std::string kex = "echo 'kex_exchange_identification: Connection closed by remote host' >&2; exit 255";
  const std::string mark = "printf '\\001yarvo-frame\\n'; printf '\\001yarvo-frame\\n' >&2; ";
  // Each try notes the first line of the words it was told.
  const std::string told = "IFS= read -r line; printf '%s\\n' \"$line\" >> '" + tries.string() + "'; ";
  struct Row {
    const char* what;
    std::string call;
    std::size_t tries;
    std::optional<int> code;  // none: never reached
  };
  const Row rows[] = {
      {"in at the third try",
       told + "[ $(wc -l < '" + tries.string() + "') -ge 3 ] || { " + kex + "; }; " + mark + "exit 4", 3, 4},
      {"turned away every time", told + kex, 4, std::nullopt},
      {"ended by ssh after the helper spoke", told + mark + "exit 255", 1, 255},
  };
  for (const Row& row : rows) {
    std::filesystem::remove(tries);
    Fake fake{": > '" + own.string() + "'; exit 99"};
    auto held = HeldRun::start("h1", sh(row.call));
    ASSERT_TRUE(held) << row.what;
    ASSERT_TRUE(held->go(Invocation{"run", {"make", "all"}}, "A=1\n")) << row.what;
    JobContext job = fake_context(fake);
    job.held = held.get();
    auto result = execute_remote(job, Invocation{"run", {"make", "all"}});
    ASSERT_TRUE(result) << row.what << ": " << result.error().fmt_display();
    std::vector<std::string> lines;
    std::istringstream noted(testing::read_file(tries));
    for (std::string line; std::getline(noted, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), row.tries) << row.what;
    for (const auto& line : lines) EXPECT_EQ(line, lines.front()) << row.what;
    EXPECT_FALSE(lines.front().empty()) << row.what;
    EXPECT_FALSE(std::filesystem::exists(own)) << row.what << ": the job's own call was opened";
    EXPECT_THAT(console_.err.contents(), ::testing::Not(HasSubstr("kex_exchange"))) << row.what;
    expect_reach(result.value(), row.code, "kex_exchange_identification: Connection closed by remote host", row.what);
  }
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
