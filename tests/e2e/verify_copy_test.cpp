// Copy verification through the built binary: a helper copy changed behind
// the tool's back is caught, remembered and rebuilt; an intact copy passes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/verify_support.hpp"
#include "scripts/remote_sh_harness.hpp"
#include "support/background.hpp"

namespace yarvo::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The level word of a "set -- run ..." line.
std::string level_word(const std::string& call) {
  const auto at = call.find(" verify:");
  if (at == std::string::npos) return "";
  return call.substr(at + 1, call.find(' ', at + 1) - at - 1);
}

std::vector<std::string> level_words(const std::vector<std::string>& run_calls) {
  std::vector<std::string> out;
  for (const auto& call : run_calls) out.push_back(level_word(call));
  return out;
}

class VerifyCopy : public HelperRun {};

// The roads of verification that a Windows helper walks as the Unix one.
class VerifyRoad : public HelperRun, public ::testing::WithParamInterface<HelperOs> {
 protected:
  void SetUp() override {
    if (GetParam() == HelperOs::Windows) {
      YARVO_NEED_PWSH();
      pwsh_ = test::remote_sh::pwsh_path();
    }
    YARVO_NEED_ACCOUNT_ROW(GetParam());
    if (is_account(GetParam())) options_ = account_options(GetParam());
    HelperRun::SetUp();
  }
};

TEST_F(VerifyCopy, ChangedSlotCopyIsRebuiltRememberedAndCaughtBeforeTheJob) {
  // A run's helper goes on after its client ended (its tidy, its gc): the
  // slot is changed behind its back only once nothing of that run is left,
  // or the next run may find the slot held and build in another one.
  const auto settled = [this](const std::string& since) {
    return testing::eventually([&] { return helper_quiet(*box_, since); }, std::chrono::seconds(180));
  };
  std::string began = ticks_now();
  ASSERT_EQ(yarvo({"run", "--", "true"}).status, 0u);
  ASSERT_TRUE(settled(began));
  const fs::path slot_file = find_under(helper_root() / "cache", "/tree-0/a.txt");
  ASSERT_FALSE(slot_file.empty());
  tamper_unseen(slot_file, "bad!\n");
  forget_calls();

  auto r = yarvo({"run", "--report", report_path().string(), "--", "sh", "-c", "grep -qx good a.txt"});
  ASSERT_EQ(r.status, 0u) << r.err;
  EXPECT_THAT(r.err, HasSubstr("yarvo: warning: the copy of your tree on h1 did not match this machine: 1 file(s) "
                               "differ: a.txt (5 bytes) [content]\nyarvo: warning: this is a yarvo bug, never your "
                               "code. Please report it at "));
  EXPECT_THAT(r.err, HasSubstr("\nyarvo: note: repository id: "));
  EXPECT_THAT(r.err, HasSubstr("yarvo: note: the slot and its copy on h1 are rebuilt from scratch"));
  EXPECT_THAT(r.err, HasSubstr(" (rerun on a rebuilt copy): sh -c 'grep -qx good a.txt'\n"));
  EXPECT_THAT(r.err, HasSubstr("yarvo: done: exit 0 on h1 in "));
  // The failed job's helper waited for the second verification after it
  // finished; its lifeline stayed connected meanwhile.
  EXPECT_THAT(r.err, Not(HasSubstr("lifeline connection")));
  EXPECT_EQ(level_words(calls("run")), (std::vector<std::string>{"verify:1:changed", "verify:2:changed:fresh"}));

  const auto report = nlohmann::json::parse(testing::read_file(report_path()));
  const auto& attempts = report.at("attempts");
  ASSERT_EQ(attempts.size(), 2u) << report.dump(2);
  EXPECT_EQ(attempts[0].at("attempt"), 1);
  EXPECT_EQ(attempts[0].at("exit_code"), 125);
  EXPECT_EQ(attempts[0].at("valid"), false);
  EXPECT_EQ(attempts[0].at("mismatched"), nlohmann::json::array({"a.txt"}));
  EXPECT_EQ(attempts[1].at("attempt"), 2);
  EXPECT_EQ(attempts[1].at("exit_code"), 0);
  EXPECT_EQ(attempts[1].at("valid"), true);
  EXPECT_FALSE(attempts[1].contains("mismatched"));
  const std::string first = attempts[0].at("run_id"), second = attempts[1].at("run_id");
  EXPECT_TRUE(second.ends_with("-a2")) << second;
  EXPECT_NE(second.substr(0, second.size() - 3), first);
  EXPECT_EQ(report.at("run_id"), second);
  EXPECT_EQ(report.at("exit_code"), 0);

  // Trusted for one run: no note, the plain level.
  const std::string lately = "yarvo: note: h1 had a copy mismatch lately: verifying every file on a fresh slot copy\n";
  forget_calls();
  began = ticks_now();
  auto trusted = yarvo({"run", "--trust-copy", "--", "true"});
  ASSERT_EQ(trusted.status, 0u) << trusted.err;
  EXPECT_EQ(trusted.err.find("mismatch lately"), std::string::npos);
  EXPECT_EQ(level_words(calls("run")), (std::vector<std::string>{"verify:1:changed"}));
  ASSERT_TRUE(settled(began));

  // The remembered mismatch makes the next run claim every file of a fresh
  // slot, so a seed changed the same way is caught before the job runs.
  const fs::path seed_file = find_under(helper_root() / "seed", "/tree/a.txt");
  ASSERT_FALSE(seed_file.empty());
  tamper(seed_file, "bad!\n");
  forget_calls();
  auto caught = yarvo({"run", "--", "sh", "-c", "echo MARK; grep -qx good a.txt"});
  ASSERT_EQ(caught.status, 0u) << caught.err;
  EXPECT_EQ(caught.out, "MARK\n");
  EXPECT_EQ(count_of(caught.err, lately), 1u) << caught.err;
  EXPECT_EQ(level_words(calls("run")), (std::vector<std::string>{"verify:1:all:fresh", "verify:2:changed:fresh"}));
  EXPECT_THAT(caught.err, HasSubstr("did not verify (phase 1)"));
  EXPECT_THAT(caught.err, HasSubstr("1 file(s) differ: a.txt (5 bytes) [content]"));
  // The seed was marked fresh: the rerun's sync sends the file again.
  const auto rerun = caught.err.find("(rerun on a rebuilt copy)");
  ASSERT_NE(rerun, std::string::npos);
  const auto synced = caught.err.rfind("yarvo: note: synced ", rerun);
  ASSERT_NE(synced, std::string::npos);
  const std::string resent = "yarvo: note: synced 1 files (1 sent, 5 bytes, 0 deleted)\n";
  EXPECT_EQ(caught.err.substr(synced, resent.size()), resent) << caught.err;
}

// A run on an unchanged seed takes a marked slot without walking it. A
// change the mark cannot see (here: the mark's time moved past the edit,
// as a clock stepped back would) must still be found by a failing job's
// second verification, and the rerun must rebuild the slot.
TEST_F(VerifyCopy, AlteredSlotOfAnUnchangedSeedIsFoundByTheSecondPhaseAndRebuilt) {
  ASSERT_EQ(yarvo({"run", "--", "true"}).status, 0u);
  const fs::path slot_file = find_under(helper_root() / "cache", "/tree-0/a.txt");
  const fs::path mark = find_under(helper_root() / "cache", "/tree-0.clean");
  ASSERT_FALSE(slot_file.empty());
  ASSERT_FALSE(mark.empty());
  tamper(slot_file, "bad!\n");
  fs::last_write_time(mark, fs::file_time_type::clock::now() + std::chrono::minutes(10));

  auto r = yarvo({"run", "--report", report_path().string(), "--", "sh", "-c", "grep -qx good a.txt"});
  ASSERT_EQ(r.status, 0u) << r.err;
  EXPECT_THAT(r.err, HasSubstr("yarvo: warning: the copy of your tree on h1 did not match this machine: 1 file(s) "
                               "differ: a.txt (5 bytes) [content]\n"));
  EXPECT_THAT(r.err, HasSubstr(" (rerun on a rebuilt copy): sh -c 'grep -qx good a.txt'\n"));
  const auto report = nlohmann::json::parse(testing::read_file(report_path()));
  const auto& attempts = report.at("attempts");
  ASSERT_EQ(attempts.size(), 2u) << report.dump(2);
  EXPECT_EQ(attempts[0].at("exit_code"), 125);
  EXPECT_EQ(attempts[0].at("mismatched"), nlohmann::json::array({"a.txt"}));
  EXPECT_EQ(attempts[1].at("exit_code"), 0);
  EXPECT_EQ(attempts[1].at("valid"), true);
  EXPECT_EQ(testing::read_file(find_under(helper_root() / "cache", "/tree-0/a.txt")), "good\n");
}

// A failing job that rewrote a tracked file keeps its status (the file it
// touched is not claimed), and the next run puts the file back.
TEST_F(VerifyCopy, FailingJobsWriteIntoTheSlotIsUndoneByTheNextRun) {
  ASSERT_EQ(yarvo({"run", "--", "true"}).status, 0u);
  auto failed = yarvo({"run", "--", "sh", "-c", "echo bad! >a.txt; exit 3"});
  ASSERT_EQ(failed.status, 3u) << failed.err;
  EXPECT_EQ(failed.err.find("did not match"), std::string::npos) << failed.err;
  auto next = yarvo({"run", "--", "sh", "-c", "grep -qx good a.txt"});
  ASSERT_EQ(next.status, 0u) << next.err;
  EXPECT_EQ(next.err.find("did not match"), std::string::npos) << next.err;
}

// A successful job that rewrites a tracked file and gives it back its size
// and time (as cp -p, tar x or a test fixture restoring stamps do) leaves
// nothing in the file's record; the next run still puts the file back.
TEST_F(VerifyCopy, SucceedingJobsRewriteThatKeepsSizeAndTimeIsUndoneByTheNextRun) {
  testing::write_file(work_ / "a.txt", "hi\n");
  git(work_, "add -A");
  const std::string job = "t=$(stat -c %y a.txt); printf \"HI\\n\" >a.txt; touch -d \"$t\" a.txt";
  auto poison = yarvo({"run", "--", "sh", "-c", job});
  ASSERT_EQ(poison.status, 0u) << poison.err;
  const fs::path slot_file = find_under(helper_root() / "cache", "/tree-0/a.txt");
  ASSERT_FALSE(slot_file.empty());
  ASSERT_EQ(testing::read_file(slot_file), "HI\n");
  for (int i = 0; i < 2; ++i) {
    auto next = yarvo({"run", "--", "cat", "a.txt"});
    ASSERT_EQ(next.status, 0u) << next.err;
    EXPECT_EQ(next.out, "hi\n") << "run " << i;
    EXPECT_EQ(next.err.find("did not match"), std::string::npos) << next.err;
  }
}

// A run whose client is killed while its first verdict is on the way
// judged nothing of what its reconcile wrote. A faulty copy among those
// files (here: one the helper cannot notice) is caught by the next run,
// though its slot holds its seed version already and it writes nothing,
// and the rerun rebuilds the slot.
TEST_F(VerifyCopy, WhatARunWroteForAClientKilledBeforeItsVerdictIsVerifiedByTheNextRun) {
  ASSERT_EQ(yarvo({"run", "--", "true"}).status, 0u);
  testing::write_file(work_ / "a.txt", "new!\n");
  // An edit from before this second: the next sync finds nothing to send
  // or to stamp anew, and the seed keeps its version.
  fs::last_write_time(work_ / "a.txt", fs::file_time_type::clock::now() - std::chrono::hours(1));
  git(work_, "add -A");
  const fs::path asked = dir_.path() / "verdict-asked";
  const fs::path go = dir_.path() / "verdict-go";
  {
    // The verdict never arrives: its call waits until the client is gone.
    VerbStandIn held(*box_, "verify-verdict",
                     ": >'" + asked.string() + "'; i=0; while [ ! -e '" + go.string() +
                         "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i + 1)); done; exit 1");
    spawn::ChildCommand c = yarvo_command({"run", "--", "true"});
    c.set_env("YARVO_NO_SESSION", "1");
    auto run = std::make_unique<testing::Background>(c, dir_.path() / "killed.out", dir_.path() / "killed.err");
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(asked); })) << run->err();
    run.reset();  // SIGKILL to its process group: the client and its ssh
    EXPECT_TRUE(testing::eventually([&] { return work_dirs() == 0; }));
  }
  testing::write_file(go, "");
  const fs::path slot_file = find_under(helper_root() / "cache", "/tree-0/a.txt");
  ASSERT_FALSE(slot_file.empty());
  ASSERT_EQ(testing::read_file(slot_file), "new!\n");
  tamper_unseen(slot_file, "bad!\n");

  auto r = yarvo({"run", "--", "cat", "a.txt"});
  ASSERT_EQ(r.status, 0u) << r.err;
  EXPECT_EQ(r.out, "new!\n") << r.err;
  EXPECT_THAT(r.err, HasSubstr("yarvo: warning: the copy of your tree on h1 did not match this machine: 1 file(s) "
                               "differ: a.txt (5 bytes) [content]\n"));
  EXPECT_THAT(r.err, HasSubstr(" (rerun on a rebuilt copy): cat a.txt\n"));
}

TEST_P(VerifyRoad, IntactCopyKeepsTheStatusAndEndsWithTheRun) {
  one_process_per_call();
  auto failed = yarvo({"run", "--report", report_path().string(), "--", "sh", "-c", "exit 3"}, "info");
  ASSERT_EQ(failed.status, 3u) << failed.err;
  EXPECT_THAT(failed.err, HasSubstr("copy verification phase=1 checked=1 skipped=0 bad=0"));
  EXPECT_THAT(failed.err, HasSubstr("copy verification phase=2 checked=1 skipped=0 bad=0"));
  // The verdicts as the helper was asked for them, where its wrapper notes
  // them.
  if (!box_->ordinary()) {
    const auto verdicts = calls("verify-verdict");
    ASSERT_EQ(verdicts.size(), 2u);
    EXPECT_TRUE(verdicts[1].ends_with(" 2 ok")) << verdicts[1];
  }
  const auto report = nlohmann::json::parse(testing::read_file(report_path()));
  ASSERT_EQ(report.at("attempts").size(), 1u);
  EXPECT_EQ(report.at("attempts")[0].at("valid"), true);
  EXPECT_EQ(report.at("attempts")[0].at("exit_code"), 3);
  EXPECT_EQ(report.at("attempts")[0].at("run_id"), report.at("run_id"));

  // A job that succeeds publishes no phase 2; the helper's "ended" ends the
  // wait for it rather than its 50-second window. That wait is the run's
  // last call of the verb; the run as a whole may take longer on a loaded
  // machine than the window, with a Windows helper's pwsh started per call.
  auto ok = yarvo({"run", "--", "true"}, "debug");
  ASSERT_EQ(ok.status, 0u) << ok.err;
  const std::string waited = "helper call verb=\"verify-wait\" elapsed=";
  const auto last_wait = ok.err.rfind(waited);
  ASSERT_NE(last_wait, std::string::npos) << ok.err;
  EXPECT_LT(std::stod(ok.err.substr(last_wait + waited.size())), 45.0) << ok.err;
  EXPECT_EQ(ok.err.find("copy verification failed"), std::string::npos);
}

// While the job runs, the helper's wait for the second phase blocks on the
// run's lock instead of looking at it with a process ten times a second. A
// stand-in `flock` first on the helper's PATH counts the starts made while
// the job runs, whatever ends it (a job that succeeds publishes no second
// phase; one that fails does).
TEST_F(VerifyCopy, TheSecondPhasesWaitStartsNoProcessWhileTheJobRuns) {
  const auto found = testing::run_process(spawn::ChildCommand("sh", {"-c", "command -v flock"}));
  ASSERT_EQ(found.status, 0);
  const std::string real = found.out.substr(0, found.out.find('\n'));
  const fs::path during = dir_.path() / "during";
  const fs::path starts = dir_.path() / "starts";
  box_->add_shim("flock", "#!/bin/sh\nif [ -e '" + during.string() + "' ]; then printf x >>'" + starts.string() +
                              "'; fi\nexec '" + real + "' \"$@\"\n");
  for (const int status : {0, 3}) {
    SCOPED_TRACE(status);
    fs::remove(starts);
    auto r = yarvo({"run", "--", "sh", "-c",
                    ": >'" + during.string() + "'; sleep 4; rm -f '" + during.string() + "'; exit " +
                        std::to_string(status)},
                   "info");
    ASSERT_EQ(r.status, static_cast<unsigned>(status)) << r.err;
    if (status != 0) {
      EXPECT_THAT(r.err, HasSubstr("copy verification phase=2 checked=1 skipped=0 bad=0"));
    }
    EXPECT_LE(fs::exists(starts) ? fs::file_size(starts) : 0u, 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(Helpers, VerifyRoad,
                         ::testing::Values(HelperOs::Unix, HelperOs::Windows, HelperOs::AccountBash,
                                           HelperOs::AccountDash, HelperOs::AccountHidepid),
                         [](const auto& info) { return PrintToString(info.param); });

}  // namespace
}  // namespace yarvo::e2e
