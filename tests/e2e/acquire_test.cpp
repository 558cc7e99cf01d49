// Host choice and the run queue through the test driver against real sshd
// helpers. Each helper answers the probe from a file in its own home, so a
// test sets each host's cores and running jobs exactly.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "support/process.hpp"
#include "support/sshd_fixture.hpp"
#include "test_paths.hpp"

namespace yarvo {
namespace {

namespace fs = std::filesystem;
namespace yt = yarvo::testing;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono;

std::uint64_t wall_nanos() {
  return static_cast<std::uint64_t>(duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count());
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// One driver started in the background, its output going to files.
class Driver {
 public:
  Driver(const fs::path& dir, std::string name, const std::vector<std::pair<std::string, std::string>>& env,
         std::vector<std::string> args)
      : out_(dir / (name + ".out")), err_(dir / (name + ".err")) {
    std::vector<std::string> words{"-c", "exec \"$0\" \"$@\" >\"$OUT\" 2>\"$ERR\"", YARVO_ACQUIRE_DRIVER};
    words.insert(words.end(), args.begin(), args.end());
    spawn::ChildCommand command("sh", std::move(words));
    command.in = spawn::Stdio::Null;
    for (const auto& [k, v] : env) command.set_env(k, v);
    command.set_env("OUT", out_.string());
    command.set_env("ERR", err_.string());
    auto child = spawn::spawn_locked(command);
    if (!child) throw std::runtime_error("cannot start the driver");
    child_.emplace(std::move(child).value());
  }
  ~Driver() {
    if (child_ && !status_) {
      child_->kill(SIGKILL);
      (void)child_->wait();
    }
  }
  std::string out() const { return fs::exists(out_) ? yt::read_file(out_) : ""; }
  std::string err() const { return fs::exists(err_) ? yt::read_file(err_) : ""; }
  std::uint32_t wait() {
    if (!status_) {
      auto waited = child_->wait();
      status_ = waited ? waited.value() : 255;
    }
    return *status_;
  }
  void signal(int sig) { child_->kill(sig); }
  // Waits (up to 30 s) until standard output holds the text.
  bool wait_for(const std::string& text) const {
    for (int i = 0; i < 3000; ++i) {
      if (out().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }
  bool wait_for_err(const std::string& text) const {
    for (int i = 0; i < 3000; ++i) {
      if (err().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }

 private:
  fs::path out_;
  fs::path err_;
  std::optional<spawn::Child> child_;
  std::optional<std::uint32_t> status_;
};

class AcquireE2e : public ::testing::Test {
 protected:
  yt::TempDir dir{"yarvo-acq"};
  std::vector<std::unique_ptr<yt::SshdFixture>> hosts;
  int started = 0;

  // Starts `count` helpers h1..hN with max_jobs 1, each answering the probe
  // with `cores` and `jobs`.
  void start_hosts(int count, std::uint32_t jobs = 0, std::string extra_config = "") {
    std::string config = "[defaults]\njob_mem = \"0\"\nowner_idle = \"0s\"\n" + extra_config;
    std::string known;
    for (int i = 1; i <= count; ++i) {
      hosts.push_back(yt::SshdFixture::start());
      const auto& box = *hosts.back();
      const std::string name = "h" + std::to_string(i);
      yt::write_file(box.wrapper_path(),
                     "#!/bin/sh\nprintf '\\001yarvo-frame\\n'\ncat '" + (box.state_root() / "probe").string() + "'\n",
                     true);
      set_jobs(i, jobs);
      config += fmt::format(
          "[[host]]\nname = \"{}\"\naddress = \"{}\"\nport = {}\nuser = \"{}\"\nidentity = \"{}\"\nmax_jobs = 1\n", name,
          box.host(), box.port(), box.user(), box.identity_file().string());
      known += box.known_hosts_line("yarvo-" + name);
    }
    yt::write_file(config_dir() / "config.toml", config);
    yt::write_file(config_dir() / "known_hosts", known);
  }
  void set_jobs(int host, std::uint32_t jobs, std::string os = "linux") {
    const auto& box = *hosts.at(host - 1);
    yt::write_file(box.state_root() / "probe",
                   fmt::format("cores=4\njobs={}\narch=x86_64\nhostname=box{}\nload1=0.00\nload5=0\nload15=0\nos={}\n",
                               jobs, host, os));
  }
  fs::path config_dir() const { return dir.path() / "config"; }
  fs::path queue_dir() const { return dir.path() / "state" / "queue"; }
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"HOME", dir.path().string()},
            {"YARVO_CONFIG_DIR", config_dir().string()},
            {"YARVO_STATE_DIR", (dir.path() / "state").string()},
            {"NO_COLOR", "1"},
            {"YARVO_LOG", ""}};
  }
  std::unique_ptr<Driver> start(std::vector<std::string> args) {
    return std::make_unique<Driver>(dir.path(), "d" + std::to_string(started++), env(), std::move(args));
  }
  std::vector<std::string> queue_files() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(queue_dir(), ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(AcquireE2e, NoHostsIsTheUsageErrorAndTheQueueStaysUntouched) {
  auto d = start({});
  EXPECT_EQ(d->wait(), 125u);
  EXPECT_EQ(d->err(),
            "yarvo: error: no hosts configured; add one with `yarvo host add NAME` (or run here with `yarvo run "
            "--host local`)\n");
  EXPECT_FALSE(fs::exists(queue_dir()));
}

TEST_F(AcquireE2e, EveryHelperDownFallsBackToThisMachineThroughItsOwnProbe) {
  // Nothing listens on port 1 of the loopback address; this machine answers
  // the real probe verb of the helper script.
  yt::write_file(config_dir() / "config.toml",
                 "[local]\nfallback = true\n[defaults]\nowner_idle = \"0s\"\n[[host]]\nname = \"h1\"\n"
                 "address = \"127.0.0.1\"\nport = 1\n");
  auto d = start({"--wait", "30s"});
  EXPECT_EQ(d->wait(), 0u) << d->err();
  EXPECT_THAT(d->out(), ::testing::StartsWith("acquired local claim=none at=")) << d->out();
  EXPECT_THAT(d->err(), ::testing::MatchesRegex(".*WARN.*no helper is reachable; falling back to this machine\n"))
      << d->err();
  EXPECT_EQ(count_of(d->err(), "\n"), 1u) << d->err();
  // The ticket it waited with is gone; no claim was made.
  EXPECT_EQ(queue_files(), std::vector<std::string>{"decide.lock"});
}

TEST_F(AcquireE2e, ANamedHostIsClaimedAtOnceAndWaitingRunsCountTheClaim) {
  start_hosts(1, 1);  // at its job limit
  auto named = start({"--host", "h1", "--hold", "6s", "-vv"});
  ASSERT_TRUE(named->wait_for("acquired h1 claim=c-")) << named->err();
  const auto files = queue_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_THAT(files[0], ::testing::MatchesRegex("c-[0-9]{20}-[0-9]+-[0-9]{6}-h1\\.claim"));
  set_jobs(1, 0);  // the helper reports nothing running: only the claim holds it
  auto waiting = start({"--wait", "30s", "--probe-interval", "1s"});
  EXPECT_EQ(named->wait(), 0u) << named->err();
  EXPECT_EQ(waiting->wait(), 0u) << waiting->err();
  EXPECT_THAT(named->err(), Not(HasSubstr("queue ticket taken")));
  EXPECT_THAT(waiting->err(),
              HasSubstr("yarvo: note: no host has room yet (h1: 1 of 1 job slots in use); queued at position 1"));
  const std::regex released("released h1 at=([0-9]+)");
  const std::regex acquired("acquired h1 claim=c-([0-9]{20})-");
  std::smatch r;
  std::smatch a;
  const std::string named_out = named->out();
  const std::string waiting_out = waiting->out();
  ASSERT_TRUE(std::regex_search(named_out, r, released)) << named_out;
  ASSERT_TRUE(std::regex_search(waiting_out, a, acquired)) << waiting_out;
  EXPECT_GE(std::stoull(a[1]), std::stoull(r[1]));
  EXPECT_EQ(queue_files(), std::vector<std::string>{"decide.lock"});
}

TEST_F(AcquireE2e, ANamedHostLackingNeedsFails) {
  start_hosts(1);
  auto d = start({"--host", "h1", "--needs", "label=gpu,cores>=8"});
  EXPECT_EQ(d->wait(), 125u);
  EXPECT_THAT(d->err(), ::testing::StartsWith("yarvo: error: no host meets the requirements:\n  |   h1: lacks label=gpu"));
  EXPECT_THAT(d->err(), HasSubstr("; lacks cores>=8"));
  EXPECT_FALSE(fs::exists(queue_dir()));
}

TEST_F(AcquireE2e, WaitZeroWithEveryHelperBusyFailsAtOnce) {
  start_hosts(2, 1);
  auto d = start({"--wait", "0", "-vv"});
  EXPECT_EQ(d->wait(), 125u);
  EXPECT_THAT(d->err(), HasSubstr("yarvo: error: no usable host:\n  |   h1: load 0.00 on 4 cores, 1 yarvo jobs\n  |   h2: "
                                  "load 0.00 on 4 cores, 1 yarvo jobs\n  |   next: "));
  EXPECT_THAT(d->err(), Not(HasSubstr("note:")));
  EXPECT_THAT(d->err(), Not(HasSubstr("queue ticket taken")));
  EXPECT_EQ(queue_files(), std::vector<std::string>{"decide.lock"});
}

TEST_F(AcquireE2e, WaitingRunsNoteTheirPlaceGiveUpAndEndOnCtrlC) {
  start_hosts(2, 1);
  std::vector<std::unique_ptr<Driver>> ahead;
  ahead.push_back(start({"--wait", "10s", "--probe-interval", "1s"}));
  ASSERT_TRUE(ahead[0]->wait_for_err("queued at position 1"));
  for (int i = 0; i < 2; ++i) ahead.push_back(start({"--wait", "10s", "--probe-interval", "1s", "-vv"}));
  for (int i = 1; i < 3; ++i) ASSERT_TRUE(ahead[i]->wait_for_err("queue ticket taken")) << ahead[i]->err();
  auto fourth = start({"--wait", "5m", "-vv"});
  ASSERT_TRUE(fourth->wait_for_err("yarvo: note: queued at position 4 behind other runs, waiting up to 5m\n"))
      << fourth->err();

  EXPECT_EQ(ahead[0]->wait(), 125u);
  const std::string first = ahead[0]->err();
  const std::string reasons = "h1: 1 of 1 job slots in use; h2: 1 of 1 job slots in use";
  EXPECT_EQ(count_of(first, "yarvo: note: "), 1u) << first;
  EXPECT_THAT(first, HasSubstr("yarvo: note: no host has room yet (" + reasons +
                               "); queued at position 1, waiting up to 10s\n"));
  // The deadline is looked at after each pass, so a slow probe may add a
  // second or two to the 10 s.
  const std::regex gave_up(
      "yarvo: error: no usable host:\n  \\|   waited (1[0-9])s in the queue \\(position 1\\) for a host with a free "
      "job slot, memory and disk for one more job\n  \\|   h1: 1 of 1 job slots in use\n  \\|   h2: 1 of 1 job slots in "
      "use\n  \\|   next: ");
  EXPECT_TRUE(std::regex_search(first, gave_up)) << first;
  for (auto& d : ahead) EXPECT_EQ(d->wait(), 125u);

  // Ctrl-C ends the wait at once instead of after five minutes.
  fourth->signal(SIGINT);
  EXPECT_EQ(fourth->wait(), 125u);
  // The user stopped it: no warning that it gave up.
  EXPECT_THAT(fourth->err(), HasSubstr("stopped waiting for a host: interrupted"));
  EXPECT_THAT(fourth->err(), Not(HasSubstr("gave up waiting for a host")));
  EXPECT_EQ(count_of(fourth->err(), "queued at position 4"), 1u) << fourth->err();
  EXPECT_EQ(queue_files(), std::vector<std::string>{"decide.lock"});
}

TEST_F(AcquireE2e, ShardShortageAndPerOsPicks) {
  start_hosts(3);
  set_jobs(2, 0, "Linux");
  set_jobs(3, 0, "windows");
  auto shards = start({"--shards", "4", "--pool-os", "linux"});
  EXPECT_EQ(shards->wait(), 125u);
  EXPECT_THAT(shards->err(),
              HasSubstr("yarvo: error: no usable host:\n  |   4 shards need 4 usable hosts, 2 are usable\n  |   h1: load 0.00 on "
                        "4 cores, 0 yarvo jobs\n  |   h2: load 0.00 on 4 cores, 0 yarvo jobs\n  |   h3: windows host, outside "
                        "the default linux pool (pin it with --host, or ask with --needs os=windows)\n"));
  auto needing = start({"--shards", "3", "--needs", "cores>=2"});
  EXPECT_EQ(needing->wait(), 125u);
  EXPECT_THAT(needing->err(), HasSubstr("no host meets the requirements:\n  |   3 shards need 3 usable hosts that each meet "
                                        "--needs, 2 are usable\n"));
  auto two = start({"--shards", "2"});
  EXPECT_EQ(two->wait(), 0u) << two->err();
  EXPECT_EQ(two->out(), "picked h1\npicked h2\n");
  auto each = start({"--each-os"});
  EXPECT_EQ(each->wait(), 0u) << each->err();
  EXPECT_EQ(each->out(), "picked h1\npicked h3\n");
  EXPECT_FALSE(fs::exists(queue_dir()));
}

// Twenty runs on three helpers with one job slot each: every run holds its
// claim about a second without starting it, three runs are killed on the
// way, and the queue must stay fair and clean.
TEST_F(AcquireE2e, StressManyProcessesShareThreeHosts) {
  start_hosts(3);
  constexpr int kRuns = 20;
  std::vector<std::unique_ptr<Driver>> runs;
  std::vector<std::uint64_t> kill_at(kRuns, 0);
  std::set<int> killed_waiters;
  int killed_holder = -1;
  for (int i = 0; i < kRuns; ++i) {
    runs.push_back(start({"--wait", "5m", "--probe-interval", "1s", "--hold", "1s", "-vv"}));
    std::this_thread::sleep_for(milliseconds(50));
    if (i == 15) {
      // Two runs that still wait, chosen from what they report so that a slow
      // machine changes nothing: the first in line (most likely probing) and
      // the last to take a ticket (with runs behind it to reap its files).
      std::vector<int> waiting;
      for (int w = 0; w <= i; ++w) {
        if (runs[w]->err().find("queue ticket taken") != std::string::npos &&
            runs[w]->out().find("acquired") == std::string::npos) {
          waiting.push_back(w);
        }
      }
      ASSERT_GE(waiting.size(), 2u);
      for (int w : {waiting.front(), waiting.back()}) {
        runs[w]->signal(SIGKILL);
        killed_waiters.insert(w);
      }
    }
  }
  // Kill the next run that gets a host, while it holds its claim.
  for (int tries = 0; tries < 3000 && killed_holder < 0; ++tries) {
    for (int i = 0; i < kRuns; ++i) {
      if (killed_waiters.contains(i) || runs[i]->out().find("acquired") == std::string::npos) continue;
      if (runs[i]->out().find("released") != std::string::npos) continue;
      runs[i]->signal(SIGKILL);
      kill_at[i] = wall_nanos();
      killed_holder = i;
      break;
    }
    if (killed_holder < 0) std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_GE(killed_holder, 0);

  struct Run {
    std::string ticket;
    std::string host;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
  };
  std::vector<Run> done(kRuns);
  std::string all_logs;
  const std::regex ticket_re("queue ticket taken id=\"([0-9-]+)\"");
  // The claim's id begins with the time it was made, under the decide lock.
  const std::regex acquired_re("acquired (h[0-9]) claim=c-([0-9]{20})-");
  const std::regex released_re("released h[0-9] at=([0-9]+)");
  for (int i = 0; i < kRuns; ++i) {
    const std::uint32_t status = runs[i]->wait();
    const std::string err = runs[i]->err();
    const std::string out = runs[i]->out();
    all_logs += err;
    std::smatch m;
    if (std::regex_search(err, m, ticket_re)) done[i].ticket = m[1];
    if (killed_waiters.contains(i)) continue;
    EXPECT_FALSE(done[i].ticket.empty()) << err;
    if (i == killed_holder) {
      ASSERT_TRUE(std::regex_search(out, m, acquired_re)) << out;
      done[i].host = m[1];
      done[i].from = std::stoull(m[2]);
      done[i].to = kill_at[i];
      continue;
    }
    EXPECT_EQ(status, 0u) << "run " << i << ": " << err;
    ASSERT_TRUE(std::regex_search(out, m, acquired_re)) << out;
    done[i].host = m[1];
    done[i].from = std::stoull(m[2]);
    ASSERT_TRUE(std::regex_search(out, m, released_re)) << out;
    done[i].to = std::stoull(m[1]);
  }

  // Hold intervals on one host never overlap.
  for (int a = 0; a < kRuns; ++a) {
    for (int b = a + 1; b < kRuns; ++b) {
      if (done[a].host.empty() || done[a].host != done[b].host) continue;
      EXPECT_TRUE(done[a].to <= done[b].from || done[b].to <= done[a].from)
          << "runs " << a << " and " << b << " overlap on " << done[a].host;
    }
  }
  // Claims follow ticket order unless the earlier waiter was passed, and no
  // waiter is passed more than three times.
  for (int a = 0; a < kRuns; ++a) {
    for (int b = 0; b < kRuns; ++b) {
      if (done[a].host.empty() || done[b].host.empty() || done[a].ticket >= done[b].ticket) continue;
      if (done[b].from >= done[a].from) continue;
      EXPECT_THAT(all_logs, HasSubstr("a waiter that cannot fit was passed waiter=\"" + done[a].ticket + "\""))
          << "run " << b << " claimed ahead of run " << a;
    }
  }
  EXPECT_EQ(count_of(all_logs, "overtaken=4"), 0u);
  // The dead runs' files were removed by later scans.
  EXPECT_GE(count_of(all_logs, "removing a queue file whose owner died"), 3u) << all_logs;

  // A last run long after: only decide.lock stays.
  std::this_thread::sleep_for(seconds(2));
  auto last = start({"--wait", "0"});
  EXPECT_EQ(last->wait(), 0u) << last->err();
  EXPECT_EQ(queue_files(), std::vector<std::string>{"decide.lock"});
}

}  // namespace
}  // namespace yarvo
