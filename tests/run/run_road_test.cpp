// The road of one run with the host pick (and, where said, the job) replaced:
// real git work trees, a real loopback helper for the copy step, the lines
// the user reads, the words the helper gets, and the reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pool/local.hpp"
#include "cli/render_capture.hpp"
#include "run/road.hpp"
#include "run/verify.hpp"
#include "support/log_capture.hpp"
#include "support/sshd_fixture.hpp"
#include "sync/sync_fixtures.hpp"
#include "run/translate.hpp"

namespace yarvo::run {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using yarvo::testing::SshdFixture;

// Drives `run_command` with the standard services except for the pick, the job and the
// verification, which tests script through the members below. What the run passed to the replaced
// steps is recorded, so a test can check the words for the helper as well as the lines and the
// report the user gets.
class Road : public ::testing::Test {
 protected:
  void SetUp() override {
    // A write to an ssh child that has gone away raises SIGPIPE, whose default action would end
    // the whole test program. Ignored, it shows up as a write error that the run can report.
    spawn::ignore_sigpipe();
    paths_.config = tmp_.path() / "config";
    paths_.state = tmp_.path() / "state";
    work_ = tmp_.path() / "work";
    fs::create_directories(work_);
    test::git(work_, "init -q");
    test::write_file(work_ / "job.sh", "echo hi\n");
    // Both files are committed, but this one looks like a secret and is held back. That is why
    // later tests see one file synced from a tree of two.
    test::write_file(work_ / "secret.pem", "key\n");
    test::git(work_, "add -A && git commit -qm one");
    // The standard services come first and single members are then replaced, so whatever is not
    // overridden below runs for real.
    services_ = RoadServices::standard(paths_, render::ColorMode::Never);
    // The stand-in job below takes no real run call: one opened beside the
    // pick would be told to go and run the job on the helper.
    services_.early_manifest = [standard = services_.early_manifest](const Config& config, const state::State& state,
                                                                     const repo::Repo& repo, const cli::RunArgs& args) {
      // `standard` was copied into the lambda before the assignment, so this reaches the original
      // service and does not call itself.
      EarlyFetch fetch = standard(config, state, repo, args);
      fetch.run.reset();
      return fetch;
    };
    // Stands in for the job on the helper. It records the call, then runs the test's hook, then
    // answers, so a hook can change files after the run has started and before it learns the exit
    // status.
    services_.execute = [this](const JobContext& job, const Invocation& inv) -> Result<RemoteExit> {
      jobs_.push_back(job);
      invocations_.push_back(inv);
      if (on_execute_) on_execute_();
      // Queued results are used first, one per pass; once the queue is empty every further pass
      // gets `exit_`.
      if (exits_.empty()) return exit_;
      auto next = std::move(exits_.front());
      exits_.pop_front();
      return next;
    };
    // The verification thread's outcomes, pass by pass; an intact copy once
    // they are used up.
    services_.verify = [this](const VerifyContext& context, const std::atomic<bool>&) {
      // This is called on the verification thread, so tests look at `contexts_` only after `run()`
      // has returned.
      contexts_.push_back(context);
      if (outcomes_.empty()) return VerifyOutcome{};
      VerifyOutcome next = std::move(outcomes_.front());
      outcomes_.pop_front();
      return next;
    };
  }

  // Takes ownership of a running sshd fixture and makes it the host h1. The config and the host
  // key must be on disk before `run()`, which reads them; `extra_config` is appended to the host
  // table, for example to add a second host.
  void use_helper(std::unique_ptr<SshdFixture> box, std::string extra_config = "") {
    box_ = std::move(box);
    test::write_file(paths_.config / "config.toml",
                     "[[host]]\nname = \"h1\"\naddress = \"127.0.0.1\"\n" + extra_config);
    // The key is stored under the name `yarvo-h1` and not under the address, so the entry is tied
    // to the host's configured name.
    test::write_file(paths_.config / "known_hosts", box_->known_hosts_line("yarvo-h1"));
    pool::PickedHost picked;
    picked.host.name = "h1";
    picked.call.target = box_->target("h1");
    picked.call.route = remote::HelperRoute::Unix;
    picked.call.source = resolve::AddressSource::Configured;
    picked.probe.arch = "x86_64";
    picked.probe.hostname = "box";
    picked.probe.cores = 8;
    // These numbers return in the note about the picked host: load 0.5, 8 cores and 1 job read
    // `load 0.50 on 8 cores, 1 yarvo jobs`.
    picked.probe.load = {0.5, 0, 0};
    picked.probe.jobs = 1;
    pick(picked);
  }

  // Replaces the search for a host with a fixed answer. The pick is captured by value because the
  // caller's variable is gone by the time the run asks for it.
  void pick(pool::PickedHost picked) {
    services_.acquire = [this, picked](const Config&, state::State&, const needs::Requirements& req,
                                       const cli::RunArgs&, const EarlyFetch&) -> Result<Acquired> {
      // The requirements are kept so that a test can check what the options, the environment and
      // the project rules were turned into.
      requirements_ = req;
      // The callback goes to the run, which is to call it once the job starts; tests expect
      // `started_` to be 1 after a single run.
      return Acquired{picked, [this] { ++started_; }, nullptr};
    };
  }

  // Options and services are taken as they stand at the call. They stay set afterwards, so a
  // second `run()` in one test repeats the first one's options unless the test changes them.
  Result<int> run() {
    return run_command(RunInput{paths_, work_, false, render::ColorMode::Never, args_}, services_);
  }

  // Declared first and therefore destroyed last, so the directory outlives the members that work
  // inside it.
  test::TempDir tmp_{"yarvo-road"};
  Paths paths_;
  fs::path work_;
  cli::RunArgs args_;
  RoadServices services_;
  std::unique_ptr<SshdFixture> box_;
  // `jobs_` and `invocations_` grow together, one entry per pass. They also keep growing across
  // runs, so indexes in a test with several runs count from the first run.
  std::vector<JobContext> jobs_;
  std::vector<Invocation> invocations_;
  // The default status is 3 and not 0, so a test that sees 3 knows that it came from the job and
  // is not a default success.
  Result<RemoteExit> exit_ = RemoteExit{3, false};
  std::deque<Result<RemoteExit>> exits_;
  std::function<void()> on_execute_;
  std::deque<VerifyOutcome> outcomes_;
  std::vector<VerifyContext> contexts_;
  needs::Requirements requirements_;
  int started_ = 0;
  // Output piles up over the whole test. Tests with several runs note the length beforehand and
  // look at the rest.
  testing::CapturedConsole console_;
};

// A local pick must send the run down the local road: a real shell runs in the work tree and the
// replaced helper step is never reached.
TEST_F(Road, LocalPickRunsHereWithTheRequirementsOfTheRun) {
  pool::PickedHost picked;
  picked.host = local::local_host_config(Config{});
  picked.host.priority = config::Priority::Normal;
  picked.call = local::local_call(resolve::AddressSource::Local);
  picked.probe.arch = "x86_64";
  picked.probe.hostname = "here";
  pick(picked);
  // The shell exits with 4 only if YARVO_DEPTH arrived as 1; otherwise the failed comparison makes
  // it exit with 1. The one status thus proves both the environment and the pass-through.
  args_.command = {"sh", "-c", "test \"$YARVO_DEPTH\" = 1 && exit 4"};
  args_.env = {"YARVO_DEPTH=1", "YARVO_CHAIN=origin"};
  args_.needs = {"mem>=1G"};
  args_.ignore_footprint = true;
  auto code = run();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(code.value(), 4);
  EXPECT_EQ(started_, 1);
  EXPECT_TRUE(requirements_.ignore_footprint);
  // The repository is still filled in although the footprint is to be ignored; the flag beside it
  // carries that wish.
  EXPECT_TRUE(requirements_.footprint_repo.has_value());
  // No OS was asked for, so the pool is held to the OS of this machine.
  EXPECT_EQ(requirements_.pool_os, "linux");
  EXPECT_EQ(requirements_.needs.size(), 1u);
  EXPECT_THAT(console_.err.contents(), HasSubstr("yarvo: info: running on local (x86_64, here): sh -c "));
  EXPECT_TRUE(invocations_.empty());
}

TEST_F(Road, ProjectRuleIsNotedAndReported) {
  // The pattern `sh *` matches the command typed below, and its one preference must reach the
  // pick. Rules are counted from 1 in both the note and the report.
  test::write_file(work_ / "yarvo.toml", "[[rule]]\ncommand = \"sh *\"\nprefers = [\"cores>=2\"]\n");
  pool::PickedHost picked;
  picked.host = local::local_host_config(Config{});
  picked.host.priority = config::Priority::Normal;
  picked.call = local::local_call(resolve::AddressSource::Local);
  pick(picked);
  args_.command = {"sh", "-c", "exit 0"};
  args_.report = tmp_.path() / "r.json";
  auto code = run();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(requirements_.prefers.size(), 1u);
  EXPECT_THAT(console_.err.contents(),
              HasSubstr("yarvo: note: yarvo.toml rule 1 (command = \"sh *\") applies: prefers cores>=2\n"));
  EXPECT_THAT(test::read_file(tmp_.path() / "r.json"),
              HasSubstr("  \"rule\": {\n    \"rule\": 1,\n    \"command\": \"sh *\",\n"));
}

TEST_F(Road, RefusedEnvironmentEntryStopsBeforeThePick) {
  args_.command = {"true"};
  // A variable name may not begin with a digit, so this entry is refused.
  args_.env = {"1A=x"};
  args_.report = tmp_.path() / "r.json";
  int picks = 0;
  // This pick would fail as well, so the failed run alone would not show where it stopped; the
  // counter does.
  services_.acquire = [&](const Config&, state::State&, const needs::Requirements&,
                          const cli::RunArgs&, const EarlyFetch&) -> Result<Acquired> {
    ++picks;
    return Error(Error::NotImplemented{"x"});
  };
  auto code = run();
  ASSERT_FALSE(code);
  EXPECT_EQ(picks, 0);
  // The requested report is written even for a run that ended this early, with null for the host
  // that was never chosen.
  EXPECT_THAT(test::read_file(tmp_.path() / "r.json"), HasSubstr("\"host\": null,"));
}

TEST_F(Road, FailureAfterThePickNamesTheHostInTheFailedRecord) {
  use_helper(SshdFixture::start());
  // The helper is stopped after its address and key were recorded. The scripted pick needs no
  // connection, so the run chooses h1 normally and fails at its first real contact.
  box_->hard_stop();
  args_.command = {"true"};
  args_.report = tmp_.path() / "out" / "r.json";
  auto code = run();
  ASSERT_FALSE(code);
  const std::string report = test::read_file(*args_.report);
  // Once a host was picked, the failed record names it; compare the refused environment entry
  // above, where the host is null.
  EXPECT_THAT(report, ::testing::StartsWith("{\n  \"host\": \"h1\",\n  \"command\": [\n    \"true\"\n  ],\n"
                                            "  \"exit_code\": 125,\n"));
  EXPECT_TRUE(invocations_.empty());
}

TEST_F(Road, HelperRunLinesWordsAndReport) {
  use_helper(SshdFixture::start());
  // The shell command is never executed here: the status 3 comes from `exit_`, while the copy step
  // runs against the real helper.
  args_.command = {"sh", "-c", "exit 3"};
  args_.env = {"A=b=c", "YARVO_DEPTH=1", "YARVO_CHAIN=origin"};
  args_.keep = true;
  args_.report = tmp_.path() / "out" / "r.json";
  auto code = run();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(code.value(), 3);
  EXPECT_EQ(started_, 1);
  ASSERT_EQ(invocations_.size(), 1u);
  const Invocation& inv = invocations_[0];
  // The helper's words are checked by position. The second one is the run id, which must also be
  // the id in the job context, the work directory's name and the id in the report.
  const std::string run_id = inv.args.at(1);
  EXPECT_EQ(jobs_[0].run_id, run_id);
  EXPECT_EQ(inv.args.at(0), ".cache/yarvo");
  EXPECT_EQ(inv.args.at(3), "1");
  EXPECT_EQ(inv.args.at(7), "low");
  // From index 10 the options follow, each as a name and its values joined by colons, up to `--`.
  // After that comes the user's command, word for word, so a command word that looks like an
  // option cannot be taken for one.
  const std::vector<std::string> tail(inv.args.begin() + 10, inv.args.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"limits:auto::", "verify:1:changed", "slot-wait:300", "room:1073741824:10", "reserve:auto",
                                            "--", "sh", "-c", "exit 3"}));
  // The envfile waits on the helper for the job.
  const auto env_file = box_->state_root() / ".cache/yarvo/work" / run_id / "env";
  // Entries end with a zero byte, so values may hold `=` or newlines. The length has to be given
  // because the literal contains zeros: 6 + 14 + 19 = 39 bytes, where a plain C string would stop
  // after `A=b=c`.
  EXPECT_EQ(test::read_file(env_file), std::string("A=b=c\0YARVO_DEPTH=1\0YARVO_CHAIN=origin\0", 39));

  const std::string err = console_.err.contents();
  EXPECT_THAT(err, HasSubstr("yarvo: note: synced 1 files (1 sent, "));
  EXPECT_THAT(err, HasSubstr("yarvo: note: kept 1 secret-looking file(s) on this machine: secret.pem (allow with "
                             "secret_allow in the config)\n"));
  EXPECT_THAT(err, HasSubstr("yarvo: info: running on h1 (x86_64, box) at 127.0.0.1: sh -c 'exit 3'\n"));
  EXPECT_THAT(err, HasSubstr("yarvo: failed: exit 3 on h1 in "));
  EXPECT_THAT(err, HasSubstr("s (kept .cache/yarvo/work/" + run_id + ")\n"));
  // With one host in the config there was no choice to explain, so the note about the pick stays
  // away.
  EXPECT_EQ(err.find("picked"), std::string::npos);
  EXPECT_EQ(err.find("interrupted"), std::string::npos);

  const std::string report = test::read_file(*args_.report);
  EXPECT_THAT(report, ::testing::StartsWith("{\n  \"host\": \"h1\",\n  \"address\": \"127.0.0.1\",\n  \"os\": "
                                            "\"linux\",\n  \"arch\": \"x86_64\",\n  \"hostname\": \"box\",\n"));
  // `valid` speaks of the copy and not of the job: this attempt ended with status 3 and is still
  // valid, because the files were verified.
  EXPECT_TRUE(report.ends_with("  \"attempts\": [\n    {\n      \"attempt\": 1,\n      \"run_id\": \"" + run_id +
                               "\",\n      \"exit_code\": 3,\n      \"valid\": true\n    }\n  ]\n}"))
      << report;
}

TEST_F(Road, FilesChangedWhileThePickWaitedInTheQueueAreSynced) {
  use_helper(SshdFixture::start());
  args_.command = {"true"};
  // The current pick is copied out first, because the new lambda replaces the member and would
  // otherwise call itself.
  const auto standing = services_.acquire;
  // The listing made beside the pick is long done when the user edits a
  // file during the wait; the sync must list again.
  services_.acquire = [&](const Config& config, state::State& state, const needs::Requirements& req,
                          const cli::RunArgs& args, const EarlyFetch& early) -> Result<Acquired> {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The file is created inside the pick, so the listing made beside it cannot be relied on to
    // hold it.
    test::write_file(work_ / "edited-while-queued.sh", "echo late\n");
    auto got = standing(config, state, req, args, early);
    // The flag tells the run that time passed in the queue; it is what makes the early listing
    // stale.
    if (got) got.value().waited = true;
    return got;
  };
  auto code = run();
  ASSERT_TRUE(code) << code.error();
  // Two files are job.sh and the late one. The secret-looking file is still held back, so a count
  // of 1 would mean that the old listing was used.
  EXPECT_THAT(console_.err.contents(), HasSubstr("yarvo: note: synced 2 files (2 sent, "));
  const auto seed = box_->state_root() / ".cache/yarvo/seed";
  bool found = false;
  // The whole seed tree is searched because the test does not depend on how directories below it
  // are named.
  for (const auto& entry : fs::recursive_directory_iterator(seed)) {
    found = found || entry.path().filename() == "edited-while-queued.sh";
  }
  EXPECT_TRUE(found);
}

TEST_F(Road, TwoHostsGiveThePickedNoteAndAnInterruptIsReported) {
  // A second configured host turns the pick into a real choice, so the note appears even though
  // the pick itself is scripted.
  use_helper(SshdFixture::start(), "[[host]]\nname = \"h2\"\naddress = \"127.0.0.2\"\n");
  // The second member marks an interrupt by the user. The run still returns a status, 130, and not
  // an error.
  exit_ = RemoteExit{130, true};
  args_.command = {"sleep", "30"};
  auto code = run();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(code.value(), 130);
  const std::string err = console_.err.contents();
  EXPECT_THAT(err, HasSubstr("yarvo: note: picked h1 (load 0.50 on 8 cores, 1 yarvo jobs)\n"));
  const std::string run_id = invocations_.at(0).args.at(1);
  const auto warned = err.find("yarvo: warning: interrupted; the remote job is stopped by its watchdog (run " +
                               run_id + ")\n");
  ASSERT_NE(warned, std::string::npos) << err;
  // The warning that explains the stop has to come before the closing line, so the user reads the
  // cause first.
  EXPECT_LT(warned, err.find("yarvo: failed: exit 130 on h1 in "));
  // A named host gets no note.
  args_.host = "h1";
  EXPECT_TRUE(run());
  const std::string both = console_.err.contents();
  // The output now covers both runs. First and last position being equal means that the note
  // occurs once, so the second run, with its host named, added none.
  EXPECT_EQ(both.find("yarvo: note: picked"), both.rfind("yarvo: note: picked"));
}

// ---- the pass loop: verification outcomes, the rerun, translation ----------

VerifyOutcome mismatch(std::string path) {
  VerifyOutcome outcome;
  // One file with different content; its size and reason return in the warning as `(5 bytes)
  // [content]`.
  outcome.mismatches.push_back({5, std::move(path), sync::MismatchReason::Content});
  outcome.checked = 1;
  return outcome;
}

// An outcome with an error and no mismatches: the check itself failed, so the copy is known
// neither to be good nor to be bad.
VerifyOutcome undecided(std::string text) {
  VerifyOutcome outcome;
  outcome.error = std::move(text);
  return outcome;
}

// The verification of a run that ended before its good verdict went out.
VerifyOutcome not_cleared() {
  VerifyOutcome outcome;
  outcome.job_cleared = false;
  return outcome;
}

// Returns the first word that carries the verification level, such as `verify:2:changed:fresh`. An
// empty string means there was none, which fails the comparison with a clear message.
std::string verify_word(const Invocation& inv) {
  for (const auto& word : inv.args) {
    if (word.starts_with("verify:")) return word;
  }
  return "";
}

// The search moves on by one character, so overlapping hits count too: `aa` occurs twice in `aaa`.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Adds what the tests of repeated passes need: the repository's id, a look at the remembered
// mismatches and a way back to a clean start within one test.
class PassLoop : public Road {
 protected:
  std::string repo_id() { return repo::identify(work_).value().id; }
  // Loads the state from disk, since that is where a run leaves its memory for the next one. A
  // state that cannot be loaded counts as no distrust.
  bool distrusted() {
    auto state = state::State::load(paths_.state / "hosts.json");
    return state && state.value().recently_distrusted("h1", repo_id(), state::now_unix_secs());
  }
  // Removing the state file matters most: a mismatch remembered from one case would make the next
  // one start with `verify:1:all:fresh`. The old report goes too, so it cannot pass for a new one.
  // Options, `exit_` and the console text are kept.
  void reset() {
    jobs_.clear();
    invocations_.clear();
    contexts_.clear();
    exits_.clear();
    outcomes_.clear();
    fs::remove(paths_.state / "hosts.json");
    fs::remove(tmp_.path() / "r.json");
  }
};

// Runs the whole loop once per row. A mismatch allows one rerun on a rebuilt copy and no more, and
// the result then comes from the last pass; the other outcomes end the run after its first pass.
TEST_F(PassLoop, OutcomesDecideTheRerunAndTheStatus) {
  struct Case {
    std::string name;
    std::vector<VerifyOutcome> outcomes;
    // The optional third member of an exit is the status of the lifeline connection; the 7 below
    // returns in the text `ssh exit code: 7`.
    std::vector<RemoteExit> exits;
    std::variant<int, std::string> want;  // exit status, or the error's text
    std::vector<std::string> words;       // the level word of each pass
    // Whether the host is distrusted afterwards. It follows the mismatch and not the result: it is
    // true even where the rerun succeeds or the user interrupts.
    bool remembered;
    std::vector<std::string> lines;       // on stderr, in this order
    // Written as attempt:exit:valid, followed by the mismatched files. `1:125:false:a.txt
    // 2:0:true` is a first pass stopped for a.txt and a second that verified and ended with 0.
    std::string attempts;                 // the report's attempts, "" when no report
    std::string event = "";               // a log event the run writes
  };
  // An undecided check makes the run an error although the job ended with 3, because its result
  // rests on an unproven copy. After an interrupt the same failure is only logged and 130 stands.
  // A run not cleared before its job turns the helper's 143 into 125, while a 143 from a job that
  // ran is passed on.
  const std::vector<Case> cases = {
      {"intact copy", {VerifyOutcome{}}, {{3, false}}, 3, {"verify:1:changed"}, false,
       {"yarvo: failed: exit 3 on h1 in "}, "1:3:true"},
      {"mismatch, then a rebuilt copy that verifies",
       {mismatch("a.txt"), VerifyOutcome{}},
       {{125, false}, {0, false}},
       0,
       {"verify:1:changed", "verify:2:changed:fresh"},
       true,
       {"yarvo: warning: the copy of your tree on h1 did not match this machine: 1 file(s) differ: a.txt (5 bytes) "
        "[content]\n",
        "rebuilt from scratch and the command is rerun once",
        " (rerun on a rebuilt copy): sh -c 'exit 0'\n", "yarvo: done: exit 0 on h1 in "},
       "1:125:false:a.txt 2:0:true", "info copy verified checked=0 skipped=0"},
      {"two mismatches",
       {mismatch("a.txt"), mismatch("b.txt")},
       {{125, false}, {125, false}},
       125,
       {"verify:1:changed", "verify:2:changed:fresh"},
       true,
       {"(rerun on a rebuilt copy)", "yarvo: failed: exit 125 on h1: the rebuilt copy did not verify either; yarvo "
                                     "stops here\n"},
       "1:125:false:a.txt 2:125:false:b.txt"},
      {"verification undecided", {undecided("the helper's verify-wait answer is not understood")},
       {{3, false}}, std::string("remote call to `h1` failed: copy verification failed: the helper's verify-wait "
                                 "answer is not understood"),
       {"verify:1:changed"}, false, {}, ""},
      {"interrupted while verifying", {undecided("ssh died")}, {{130, true}}, 130, {"verify:1:changed"}, false,
       {"yarvo: warning: interrupted; the remote job is stopped by its watchdog (run ", "yarvo: failed: exit 130 on h1"},
       "1:130:false", "info copy verification did not finish after an interrupt error=\"ssh died\""},
      {"interrupted after a mismatch", {mismatch("a.txt")}, {{130, true}}, 130, {"verify:1:changed"}, true,
       {"did not match this machine", "yarvo: warning: interrupted; the remote job is stopped by its watchdog (run ",
        "yarvo: failed: exit 130 on h1"},
       "1:130:false:a.txt"},
      {"stopped by the helper before its job", {not_cleared()}, {{143, false, 0u}}, 125, {"verify:1:changed"}, false,
       {"yarvo: failed: exit 125 on h1: the helper stopped the run before its job started (no word from this machine "
        "for 120 s); nothing ran there; the slot is kept\n"},
       "1:125:true"},
      {"a job of its own that ended 143 as its lifeline broke", {VerifyOutcome{}}, {{143, false, 7u}}, 143,
       {"verify:1:changed"}, false,
       {"yarvo: warning: the lifeline connection to h1 broke while the job ran (ssh exit code: 7); ",
        "yarvo: failed: exit 143 on h1 in "},
       "1:143:true"},
  };
  use_helper(SshdFixture::start());
  args_.command = {"sh", "-c", "exit 0"};
  args_.report = tmp_.path() / "r.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    outcomes_.assign(c.outcomes.begin(), c.outcomes.end());
    for (const auto& e : c.exits) exits_.push_back(e);
    // The console keeps the text of earlier cases, so only what comes after this length belongs to
    // this one.
    const std::size_t before = console_.err.contents().size();
    // A fresh capture per case keeps an earlier case's event from satisfying this one.
    testing::LogCapture log;
    auto code = run();
    const std::string err = console_.err.contents().substr(before);
    if (!c.event.empty()) {
      EXPECT_THAT(log.text(), HasSubstr(c.event));
    }
    if (const int* status = std::get_if<int>(&c.want)) {
      ASSERT_TRUE(code) << code.error();
      EXPECT_EQ(code.value(), *status);
    } else {
      ASSERT_FALSE(code);
      EXPECT_EQ(code.error().fmt_display(), std::get<std::string>(c.want));
    }
    ASSERT_EQ(invocations_.size(), c.words.size());
    for (std::size_t i = 0; i < c.words.size(); ++i) EXPECT_EQ(verify_word(invocations_[i]), c.words[i]);
    if (invocations_.size() == 2) {
      // The rerun gets an id of its own. It ends with `-a2`, and what is left without those three
      // characters still differs from the first id, so the two passes share no base.
      const std::string first = invocations_[0].args.at(1), second = invocations_[1].args.at(1);
      EXPECT_TRUE(second.ends_with("-a2")) << second;
      EXPECT_NE(second.substr(0, second.size() - 3), first);
      EXPECT_EQ(contexts_.at(1).run_id, second);
    }
    EXPECT_EQ(distrusted(), c.remembered);
    // Each search starts where the previous fragment was found. The fragments must therefore come
    // in this order, but several may lie on one output line.
    std::size_t at = 0;
    for (const auto& line : c.lines) {
      at = err.find(line, at);
      ASSERT_NE(at, std::string::npos) << line << "\n" << err;
    }
    EXPECT_EQ(count_of(err, "rebuilt from scratch"), c.words.size() == 2 ? 1u : 0u);
    // A job that ran is warned of its broken lifeline; a run stopped before
    // its job is told once, as that.
    const bool job_ran = c.want == std::variant<int, std::string>(143);
    EXPECT_EQ(count_of(err, "the lifeline connection"), job_ran ? 1u : 0u) << err;
    EXPECT_LE(count_of(err, "yarvo: failed: "), 1u) << err;
    const std::string report = test::read_file(tmp_.path() / "r.json");
    // No attempts are expected where the run ended as an error. The report is then the short
    // failed form, so the checks of the full form are skipped.
    if (c.attempts.empty()) {
      EXPECT_THAT(report, HasSubstr("\"exit_code\": 125,\n  \"duration_secs\""));
      EXPECT_THAT(report, HasSubstr("\"error\": "));
      continue;
    }
    auto json = nlohmann::json::parse(report);
    std::string attempts;
    for (const auto& a : json.at("attempts")) {
      if (!attempts.empty()) attempts += ' ';
      attempts += fmt::format("{}:{}:{}", a.at("attempt").get<int>(), a.at("exit_code").get<int>(),
                              a.at("valid").get<bool>());
      for (const auto& m : a.value("mismatched", nlohmann::json::array())) attempts += ":" + m.get<std::string>();
      // Attempts count from 1 and the recorded calls from 0, hence the minus one.
      EXPECT_EQ(a.at("run_id"), invocations_.at(a.at("attempt").get<int>() - 1).args.at(1));
    }
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(json.at("exit_code"), std::get<int>(c.want));
    // The report as a whole carries the id of the last pass, since that is the one whose result
    // counts.
    EXPECT_EQ(json.at("run_id"), invocations_.back().args.at(1));
  }
}

TEST_F(PassLoop, RememberedMismatchVerifiesEveryFileUnlessTrusted) {
  use_helper(SshdFixture::start());
  auto state = state::State::load(paths_.state / "hosts.json");
  ASSERT_TRUE(state);
  // The mismatch is saved before the run starts, as if an earlier run had found it; the host, the
  // repository and the time have to match for it to be applied.
  state.value().remember_mismatch("h1", "work", repo_id(), state::now_unix_secs());
  ASSERT_TRUE(state.value().save(paths_.state / "hosts.json"));
  args_.command = {"true"};

  ASSERT_TRUE(run());
  const std::string note = "yarvo: note: h1 had a copy mismatch lately: verifying every file on a fresh slot copy\n";
  EXPECT_THAT(console_.err.contents(), HasSubstr(note));
  // Distrust changes the first pass in two ways: `all` checks every file instead of the changed
  // ones, and `fresh` asks for a new slot copy.
  EXPECT_EQ(verify_word(invocations_.at(0)), "verify:1:all:fresh");
  EXPECT_TRUE(contexts_.at(0).claims_everything);
  // The manifest holds job.sh alone: checking everything means every file that was sent, not the
  // secret held back here.
  EXPECT_EQ(contexts_.at(0).manifest.size(), 1u);
  EXPECT_EQ(contexts_.at(0).root, fs::canonical(work_));

  // A mismatch now reruns with the changed files only.
  outcomes_.push_back(mismatch("job.sh"));
  exit_ = RemoteExit{0, false};
  ASSERT_TRUE(run());
  // Index 0 is the first run. The second run added two passes, 1 and 2, so this is its rerun. That
  // copy was just rebuilt, and the changed files are enough.
  EXPECT_EQ(verify_word(invocations_.at(2)), "verify:2:changed:fresh");
  EXPECT_FALSE(contexts_.at(2).claims_everything);

  // The host is still remembered as distrusted at this point. The option overrides that for this
  // run: no note, and the ordinary level for the first pass.
  args_.trust_copy = true;
  const std::size_t notes = count_of(console_.err.contents(), note);
  ASSERT_TRUE(run());
  EXPECT_EQ(count_of(console_.err.contents(), note), notes);
  EXPECT_EQ(verify_word(invocations_.back()), "verify:1:changed");
  EXPECT_FALSE(contexts_.back().claims_everything);
}

TEST_F(PassLoop, UnreadableStateAfterAMismatchStopsTheRun) {
  use_helper(SshdFixture::start());
  args_.command = {"true"};
  outcomes_.push_back(mismatch("job.sh"));
  // The hook damages the file after the run has read it and before the mismatch is to be
  // remembered, which is the moment when the state is needed again.
  on_execute_ = [this] { test::write_file(paths_.state / "hosts.json", "{ not json"); };
  auto code = run();
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().fmt_display(), state::State::load(paths_.state / "hosts.json").error().fmt_display());
  // A mismatch that cannot be remembered stops the run, so there is no rerun; the error is the
  // same one that loading the file gives.
  EXPECT_EQ(invocations_.size(), 1u);
}

TEST_F(PassLoop, TranslatedProgramIsNotedOnceAndReported) {
  use_helper(SshdFixture::start());
  // The translation is needed only where `python` is missing and `python3` exists, so a helper
  // that has both cannot show it.
  if (box_->run("command -v python").status == 0) GTEST_SKIP() << "the helper's system PATH holds a python";
  const std::string python3 = box_->run("command -v python3").out;
  ASSERT_FALSE(python3.empty());
  // Cuts off the newline that ends the output of `command -v`. The check before it also keeps the
  // subtraction from going below zero on empty output.
  const std::string actual = python3.substr(0, python3.size() - 1);
  args_.command = {"python", "-V"};
  args_.report = tmp_.path() / "r.json";
  // The mismatch forces a second pass, which gives the note a chance to appear twice; it must be
  // printed once for the run.
  outcomes_.push_back(mismatch("job.sh"));
  exits_.push_back(RemoteExit{125, false});
  exit_ = RemoteExit{0, false};
  auto code = run();
  ASSERT_TRUE(code) << code.error();
  ASSERT_EQ(invocations_.size(), 2u);
  for (const auto& inv : invocations_) {
    const auto dashes = std::find(inv.args.begin(), inv.args.end(), "--");
    // Both passes must send the translated program, as its full path on the helper, with the
    // arguments untouched.
    EXPECT_EQ(std::vector<std::string>(dashes + 1, inv.args.end()), (std::vector<std::string>{actual, "-V"}));
  }
  const std::string err = console_.err.contents();
  EXPECT_EQ(count_of(err, "yarvo: note: h1: python -> python3\n"), 1u) << err;
  // The running line shows the command as typed.
  EXPECT_THAT(err, HasSubstr("at 127.0.0.1 (rerun on a rebuilt copy): python -V\n"));
  const auto json = nlohmann::ordered_json::parse(test::read_file(tmp_.path() / "r.json"));
  // The ordered type keeps `requested` before `actual`, so the comparison of the text covers the
  // order of the keys as well.
  EXPECT_EQ(json.at("translation").dump(), nlohmann::ordered_json({{"requested", "python"}, {"actual", actual}}).dump());
  EXPECT_EQ(json.at("command"), nlohmann::ordered_json({"python", "-V"}));
}

TEST_F(PassLoop, DoubtDiscardsTheWorkDirAndRepicksOnceWhenFree) {
  use_helper(SshdFixture::start());
  // The project's own table translates the tool to a program that the helper does not have, so the
  // equivalent stays uncertain on purpose.
  test::write_file(work_ / "yarvo.toml", "[translate.mytool]\nlinux = \"no-such-tool\"\n");
  args_.command = {"mytool", "x"};
  int picks = 0;
  std::vector<std::optional<std::string>> pool_os;
  const auto pick_h1 = services_.acquire;
  // Counts the picks and keeps the OS each was held to, then hands over h1 again. The second pick
  // therefore meets the same doubt, which shows that the run does not go on picking.
  services_.acquire = [&](const Config& c, state::State& st, const needs::Requirements& req,
                          const cli::RunArgs& a, const EarlyFetch& e) {
    ++picks;
    pool_os.push_back(req.pool_os);
    return pick_h1(c, st, req, a, e);
  };
  // A missing directory counts as empty, since a helper that never started a run has none.
  const auto work_dirs = [&] {
    std::size_t n = 0;
    const auto dir = box_->state_root() / ".cache/yarvo/work";
    if (fs::exists(dir)) n = std::distance(fs::directory_iterator(dir), fs::directory_iterator());
    return n;
  };
  const std::string repick_note =
      "yarvo: note: `mytool` has no certain equivalent on the linux host (nothing found on PATH); running on a host "
      "of this machine's OS instead\n";
  const std::string final_text =
      "`mytool` has no certain equivalent on this linux host (nothing found on PATH); yarvo does not run a guess.";

  struct Case {
    std::string name;
    std::optional<std::string> host;
    bool any_os;
    int picks;
  };
  // A new pick needs both freedoms. A named host leaves no choice even with any OS allowed, and a
  // pool already held to this OS would gain nothing. Only the last case picks twice.
  const std::vector<Case> cases = {
      {"named host", "h1", true, 1},
      {"pool held to this OS", std::nullopt, false, 1},
      {"any OS", std::nullopt, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    picks = 0;
    pool_os.clear();
    args_.host = c.host;
    args_.any_os = c.any_os;
    const std::size_t before = console_.err.contents().size();
    auto code = run();
    ASSERT_FALSE(code);
    const auto* doubt = code.error().get_if<Error::TranslationDoubt>();
    ASSERT_NE(doubt, nullptr) << code.error();
    // The error that reaches the user is final, also after the second pick, where the first doubt
    // could still be answered by picking again.
    EXPECT_FALSE(doubt->repickable);
    EXPECT_THAT(code.error().fmt_display(), ::testing::StartsWith(final_text));
    EXPECT_EQ(picks, c.picks);
    EXPECT_EQ(count_of(console_.err.contents().substr(before), repick_note), c.picks == 2 ? 1u : 0u);
    if (c.picks == 2) {
      // The first pick was free of any OS; the second is held to this machine's, where no
      // translation is needed.
      EXPECT_EQ(pool_os.at(0), std::nullopt);
      EXPECT_EQ(pool_os.at(1), std::optional<std::string>("linux"));
    }
    EXPECT_TRUE(invocations_.empty());
    // The doubt comes up after the run's directory was made on the helper, so a clean end has to
    // remove it again.
    EXPECT_EQ(work_dirs(), 0u);
  }

  // A kept run keeps the work directory of a start that failed.
  args_.host = "h1";
  args_.keep = true;
  auto kept = run();
  ASSERT_FALSE(kept);
  EXPECT_NE(kept.error().get_if<Error::TranslationDoubt>(), nullptr) << kept.error();
  std::size_t kept_dirs = 0;
  // The cases above left nothing behind, so the one directory counted here is from this run. A
  // true value adds 1.
  for (const auto& e : fs::directory_iterator(box_->state_root() / ".cache/yarvo/work")) kept_dirs += e.is_directory();
  EXPECT_EQ(kept_dirs, 1u);
}

// What the user reads of a tidying call that failed, and of a run whose copy
// went before its job: never an empty reason, never the helper's bare words.
TEST(RoadWords, FailuresSayWhatHappened) {
  // A call that ended without a message still gets a reason, with its status when there is one; a
  // message that does exist is passed on inside the usual error text.
  EXPECT_EQ(discard_failure(Error::helper_exit("h1", "", 130)), "its call ended with status 130 and said nothing");
  EXPECT_EQ(discard_failure(Error::ssh("h1", "")), "its call ended and said nothing");
  EXPECT_EQ(discard_failure(Error::ssh("h1", "no answer within 20 s")),
            "remote call to `h1` failed: no answer within 20 s");

  // Only the helper's answer about a missing work directory is rewritten, because the user can act
  // on it by running the command again. Its path is left out of the new text.
  const Error gone = envfile_failure(Error::helper_exit("h1", "envfile: no work dir /home/a/.cache/yarvo/work/r1", 1));
  EXPECT_EQ(gone.fmt_display(),
            "remote call to `h1` failed: this run's copy of your tree was gone from the helper before its job started "
            "(its work directory was removed there); nothing ran, and running the command again makes a new copy");
  // Another failure of the same call, with the same status 1, keeps its own text, so the message
  // and not the status decides.
  const Error other = envfile_failure(Error::helper_exit("h1", "envfile: bad run id", 1));
  EXPECT_EQ(other.fmt_display(), "remote call to `h1` failed: envfile: bad run id");
}

// After a doubtful translation another host may be tried only if the user left the OS open. A need
// for memory does not limit that, but a single `os=` term does, wherever it stands in the list.
TEST(DoubtRepickable, OnlyWhenNothingHoldsTheRunToAnOs) {
  auto os_need = needs::parse_term("os=linux");
  auto mem_need = needs::parse_term("mem>=1G");
  // Both terms must have parsed before their values are taken in the table below.
  ASSERT_TRUE(os_need && mem_need);
  struct Case {
    std::string name;
    bool named;
    std::optional<std::string> pool_os;
    std::vector<needs::NeedTerm> needs;
    bool want;
  };
  const std::vector<Case> cases = {
      {"free", false, std::nullopt, {}, true},
      {"other needs", false, std::nullopt, {mem_need.value()}, true},
      {"named host", true, std::nullopt, {}, false},
      {"pool OS", false, "linux", {}, false},
      {"os= need", false, std::nullopt, {mem_need.value(), os_need.value()}, false},
  };
  for (const auto& c : cases) {
    needs::Requirements req;
    req.pool_os = c.pool_os;
    req.needs = c.needs;
    EXPECT_EQ(doubt_repickable(c.named, req), c.want) << c.name;
  }
}

// A pick that failed while Ctrl-C came was stopped by it: the probes' ssh
// ended with the tool's, so the hosts only seemed gone. It says so, in the
// words of a run stopped after the pick, and ends with 130; a pick that
// failed by itself keeps its error.
TEST(FailedPick, AnInterruptIsTheNewsNotTheFailureItCaused) {
  struct Case {
    std::string name;
    Error error;
    bool interrupted;
    std::optional<int> code;  // none: the error itself
  };
  // A missing host and a failed connection each appear with and without an interrupt, so the flag
  // decides the outcome and not the kind of error.
  const std::vector<Case> cases = {
      {"no host, no interrupt", Error::NoHost{{"h1: load 9.00 on 1 cores, 1 yarvo jobs"}}, false, std::nullopt},
      {"named host unreachable", Error::ssh("h1", "connection refused"), false, std::nullopt},
      {"queue ended by Ctrl-C",
       Error::NoHost{{"waited 0s in the queue (position 1) for a host with a free job slot, memory and disk for one "
                      "more job"}},
       true, 130},
      {"named host's probe ended by Ctrl-C", Error::ssh("h1", "interrupted"), true, 130},
  };
  for (const auto& c : cases) {
    // A console per case lets the text be compared whole, including the cases that must print
    // nothing.
    testing::CapturedConsole console;
    auto ended = after_failed_pick(render::ColorMode::Never, c.error, c.interrupted);
    const std::string err = console.err.contents();
    // Without an interrupt the error comes back unchanged and nothing is printed here, so it is
    // not reported twice.
    if (!c.code) {
      ASSERT_FALSE(ended) << c.name;
      EXPECT_EQ(ended.error().fmt_display(), c.error.fmt_display()) << c.name;
      EXPECT_EQ(err, "") << c.name;
      continue;
    }
    ASSERT_TRUE(ended) << c.name;
    EXPECT_EQ(ended.value(), *c.code) << c.name;
    EXPECT_EQ(err, "yarvo: warning: interrupted before a host was picked; nothing ran\n") << c.name;
  }
}

// Before the pick or on the host before its job, the two stops read alike.
TEST(StoppedBeforeJob, NamesTheHostOnceThereIsOne) {
  // Without a host the text says that nothing ran at all; with one it says so only of that host.
  EXPECT_EQ(stopped_before_job(std::nullopt), "interrupted before a host was picked; nothing ran");
  EXPECT_EQ(stopped_before_job("h2"), "interrupted before the job started on h2; nothing ran there");
}

}  // namespace
}  // namespace yarvo::run
