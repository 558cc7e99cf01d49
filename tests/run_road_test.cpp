// The road of one run with the host pick (and, where said, the job) replaced:
// real git work trees, a real loopback helper for the copy step, the lines
// the user reads, the words the helper gets, and the reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "local.hpp"
#include "render_capture.hpp"
#include "run.hpp"
#include "support/sshd_fixture.hpp"
#include "sync_fixtures.hpp"

namespace yarvo::run {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using yarvo::testing::SshdFixture;

// Runs run_command against a real git work tree with two services replaced: execute records the
// job instead of starting it, and acquire returns a prepared host. The other services are the
// standard ones, so the copy step and the reports are real. A test sets args_ and, where needed,
// exit_, then calls run().
class Road : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without this, a write to a helper that has gone away could kill the test process by a signal
    // instead of returning an error.
    spawn::ignore_sigpipe();
    paths_.config = tmp_.path() / "config";
    paths_.state = tmp_.path() / "state";
    work_ = tmp_.path() / "work";
    fs::create_directories(work_);
    test::git(work_, "init -q");
    test::write_file(work_ / "job.sh", "echo hi\n");
    test::write_file(work_ / "secret.pem", "key\n");
    // Both files are committed, yet only job.sh is to reach a helper: secret.pem is held back by
    // its name, which is why a later test expects "synced 1 files".
    test::git(work_, "add -A && git commit -qm one");
    services_ = RoadServices::standard(paths_, render::ColorMode::Never);
    // Captures this and reads exit_ when called, so a test may change the result after SetUp. A
    // run on the local host does not come through here.
    services_.execute = [this](const JobContext& job, const Invocation& inv) -> Result<RemoteExit> {
      jobs_.push_back(job);
      invocations_.push_back(inv);
      return exit_;
    };
  }

  // Takes over a started loopback helper and writes the config and known_hosts that name it h1.
  // The pick carries fixed probe values, which come back in the lines the user reads: load 0.5, 8
  // cores and 1 job. extra_config can add hosts that are never contacted.
  void use_helper(std::unique_ptr<SshdFixture> box, std::string extra_config = "") {
    box_ = std::move(box);
    test::write_file(paths_.config / "config.toml",
                     "[[host]]\nname = \"h1\"\naddress = \"127.0.0.1\"\n" + extra_config);
    test::write_file(paths_.config / "known_hosts", box_->known_hosts_line("yarvo-h1"));
    pool::PickedHost picked;
    picked.host.name = "h1";
    picked.call.target = box_->target("h1");
    picked.call.route = remote::HelperRoute::Unix;
    picked.call.source = resolve::AddressSource::Configured;
    picked.probe.arch = "x86_64";
    picked.probe.hostname = "box";
    picked.probe.cores = 8;
    picked.probe.load = {0.5, 0, 0};
    picked.probe.jobs = 1;
    pick(picked);
  }

  // The host is copied into the lambda, so the caller's object may go out of scope before run().
  // The requirements are kept for inspection, and the callback counts how often the run reports
  // its start.
  void pick(pool::PickedHost picked) {
    services_.acquire = [this, picked](const Config&, state::State&, const needs::Requirements& req,
                                       const cli::RunArgs&) -> Result<Acquired> {
      requirements_ = req;
      return Acquired{picked, [this] { ++started_; }, nullptr};
    };
  }

  Result<int> run() {
    return run_command(RunInput{paths_, work_, false, render::ColorMode::Never, args_}, services_);
  }

  // Declared first and so destroyed last: the helper and the other members are gone before the
  // directory is removed.
  test::TempDir tmp_{"yarvo-road"};
  Paths paths_;
  fs::path work_;
  cli::RunArgs args_;
  RoadServices services_;
  std::unique_ptr<SshdFixture> box_;
  std::vector<JobContext> jobs_;
  std::vector<Invocation> invocations_;
  Result<RemoteExit> exit_ = RemoteExit{3, false};
  needs::Requirements requirements_;
  int started_ = 0;
  // Captures from construction to the end of the test, so the output of several run() calls adds
  // up.
  testing::CapturedConsole console_;
};

TEST_F(Road, LocalPickRunsHereWithTheRequirementsOfTheRun) {
  pool::PickedHost picked;
  picked.host = local::local_host_config(Config{});
  picked.host.priority = config::Priority::Normal;
  picked.call = local::local_call(resolve::AddressSource::Local);
  picked.probe.arch = "x86_64";
  picked.probe.hostname = "here";
  pick(picked);
  // Exits with 4 only if the variable reached the command; otherwise the failed test gives 1. The
  // fake execute would return 3, so 4 also shows that the command really ran here.
  args_.command = {"sh", "-c", "test \"$YARVO_DEPTH\" = 1 && exit 4"};
  args_.env = {"YARVO_DEPTH=1", "YARVO_CHAIN=origin"};
  args_.needs = {"mem>=1G"};
  args_.ignore_footprint = true;
  auto code = run();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(code.value(), 4);
  EXPECT_EQ(started_, 1);
  EXPECT_TRUE(requirements_.ignore_footprint);
  EXPECT_TRUE(requirements_.footprint_repo.has_value());
  EXPECT_EQ(requirements_.pool_os, "linux");
  EXPECT_EQ(requirements_.needs.size(), 1u);
  EXPECT_THAT(console_.err.contents(), HasSubstr("yarvo: info: running on local (x86_64, here): sh -c "));
  EXPECT_TRUE(invocations_.empty());
}

TEST_F(Road, ProjectRuleIsNotedAndReported) {
  // Written after the commit, so the rule is read from a file that git does not track yet.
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
  // Refused because the name starts with a digit.
  args_.env = {"1A=x"};
  args_.report = tmp_.path() / "r.json";
  int picks = 0;
  services_.acquire = [&](const Config&, state::State&, const needs::Requirements&,
                          const cli::RunArgs&) -> Result<Acquired> {
    // The count must stay 0, so the error returned below is never the one that run() reports. The
    // report is still written, with a null host because none was picked.
    ++picks;
    return Error(Error::NotImplemented{"x"});
  };
  auto code = run();
  ASSERT_FALSE(code);
  EXPECT_EQ(picks, 0);
  EXPECT_THAT(test::read_file(tmp_.path() / "r.json"), HasSubstr("\"host\": null,"));
}

TEST_F(Road, FailureAfterThePickNamesTheHostInTheFailedRecord) {
  use_helper(SshdFixture::start());
  // Stopped only after use_helper has read its target and host key. The pick therefore succeeds
  // and the copy step is what fails, so the report names h1 with exit code 125 and no job is
  // started.
  box_->hard_stop();
  args_.command = {"true"};
  args_.report = tmp_.path() / "out" / "r.json";
  auto code = run();
  ASSERT_FALSE(code);
  const std::string report = test::read_file(*args_.report);
  EXPECT_THAT(report, ::testing::StartsWith("{\n  \"host\": \"h1\",\n  \"command\": [\n    \"true\"\n  ],\n"
                                            "  \"exit_code\": 125,\n"));
  EXPECT_TRUE(invocations_.empty());
}

TEST_F(Road, HelperRunLinesWordsAndReport) {
  use_helper(SshdFixture::start());
  args_.command = {"sh", "-c", "exit 3"};
  args_.env = {"A=b=c", "YARVO_DEPTH=1", "YARVO_CHAIN=origin"};
  args_.keep = true;
  // Nothing creates the "out" directory beforehand, so writing the report has to.
  args_.report = tmp_.path() / "out" / "r.json";
  auto code = run();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(code.value(), 3);
  EXPECT_EQ(started_, 1);
  ASSERT_EQ(invocations_.size(), 1u);
  const Invocation& inv = invocations_[0];
  // The run id is taken from the words sent to the helper and then looked for in the job, the env
  // file's path, the "kept" line and the report, so all of them must agree.
  const std::string run_id = inv.args.at(1);
  EXPECT_EQ(jobs_[0].run_id, run_id);
  EXPECT_EQ(inv.args.at(0), ".cache/yarvo");
  EXPECT_EQ(inv.args.at(3), "1");
  EXPECT_EQ(inv.args.at(7), "low");
  // Words before index 10 are checked singly above, since some vary by run. From there on the
  // order is fixed, and "--" separates the settings from the user's command.
  const std::vector<std::string> tail(inv.args.begin() + 10, inv.args.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"limits:auto::", "slot-wait:300", "room:1073741824:10", "reserve:auto",
                                            "--", "sh", "-c", "exit 3"}));
  // The envfile waits on the helper for the job.
  const auto env_file = box_->state_root() / ".cache/yarvo/work" / run_id / "env";
  // Entries end in NUL, so the length is given: 6 + 14 + 19 = 39 bytes. "A=b=c" shows that only
  // the first equals sign divides name from value.
  EXPECT_EQ(test::read_file(env_file), std::string("A=b=c\0YARVO_DEPTH=1\0YARVO_CHAIN=origin\0", 39));

  const std::string err = console_.err.contents();
  EXPECT_THAT(err, HasSubstr("yarvo: note: synced 1 files (1 sent, "));
  EXPECT_THAT(err, HasSubstr("yarvo: note: kept 1 secret-looking file(s) on this machine: secret.pem (allow with "
                             "secret_allow in the config)\n"));
  EXPECT_THAT(err, HasSubstr("yarvo: info: running on h1 (x86_64, box) at 127.0.0.1: sh -c 'exit 3'\n"));
  EXPECT_THAT(err, HasSubstr("yarvo: failed: exit 3 on h1 in "));
  EXPECT_THAT(err, HasSubstr("s (kept .cache/yarvo/work/" + run_id + ")\n"));
  // One configured host leaves nothing to choose, so no "picked" note may appear.
  EXPECT_EQ(err.find("picked"), std::string::npos);
  EXPECT_EQ(err.find("interrupted"), std::string::npos);

  const std::string report = test::read_file(*args_.report);
  EXPECT_THAT(report, ::testing::StartsWith("{\n  \"host\": \"h1\",\n  \"address\": \"127.0.0.1\",\n  \"os\": "
                                            "\"linux\",\n  \"arch\": \"x86_64\",\n  \"hostname\": \"box\",\n"));
  // Exit 3 is the command's own result and leaves the attempt valid. The attempts close the
  // report, with no newline after the last brace.
  EXPECT_TRUE(report.ends_with("  \"attempts\": [\n    {\n      \"attempt\": 1,\n      \"run_id\": \"" + run_id +
                               "\",\n      \"exit_code\": 3,\n      \"valid\": true\n    }\n  ]\n}"))
      << report;
}

TEST_F(Road, TwoHostsGiveThePickedNoteAndAnInterruptIsReported) {
  use_helper(SshdFixture::start(), "[[host]]\nname = \"h2\"\naddress = \"127.0.0.2\"\n");
  // The flag marks the run as interrupted; 130 is the usual 128 + 2 for SIGINT.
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
  // The warning has to come before the closing "failed" line, so the reader knows the reason
  // first.
  EXPECT_LT(warned, err.find("yarvo: failed: exit 130 on h1 in "));
  // A named host gets no note.
  args_.host = "h1";
  EXPECT_TRUE(run());
  const std::string both = console_.err.contents();
  // The output holds both runs. The first and the last match being the same place means that the
  // second run, with its host named, added no note.
  EXPECT_EQ(both.find("yarvo: note: picked"), both.rfind("yarvo: note: picked"));
}

}  // namespace
}  // namespace yarvo::run
