// Acquiring a host with stand-in helpers and a stand-in clock: the named
// host, the refusal without a pool, deciding once with --wait 0, the notes
// of a waiting run, giving up, deciding at once when a run ahead leaves, the
// fallback to this machine, and the hosts of sharded and per-OS runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "pool/pool.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"

namespace {

using namespace yarvo;
namespace fs = std::filesystem;
namespace yt = yarvo::testing;
using namespace std::chrono;

// Builds the key=value text of a probe reply. An empty os leaves the line out altogether, which is
// how a host of no known OS is made. Text in extra goes last and has to bring its own line breaks.
std::string answer(std::uint32_t cores, std::uint32_t jobs, double load1 = 0, std::string extra = "",
                   std::string os = "linux") {
  return fmt::format("cores={}\njobs={}\narch=x86_64\nhostname=box\nload1={}\nload5=0\nload15=0\n{}{}", cores, jobs,
                     load1, os.empty() ? "" : "os=" + os + "\n", extra);
}

// Helpers that answer from a table, a virtual clock that sleeping moves on,
// and the notes shown.
class Acquire : public ::testing::Test {
 protected:
  // Holds both the queue directory and the local jobs directory. gtest builds a new fixture for
  // each test, so no ticket or claim carries over.
  yt::TempDir temp{"yarvo-acquire"};
  Config config;
  state::State state;
  // The helper holds this while it counts and looks up its answer, so a test that changes answers
  // during a run must take it too. It is not recursive: do not probe while holding it.
  std::mutex lock;
  std::map<std::string, std::string> answers;  // a missing host is unreachable
  // Counts helper calls, including those to unreachable hosts. Probes of this machine go through
  // the local script line and do not show up here.
  int probes = 0;
  // Starts at the zero time point and moves only when the run sleeps, so its value is the time
  // waited so far.
  steady_clock::time_point clock{};
  std::vector<std::string> notes;
  // Called after the clock has moved, so a test can compare clock with the moment at which
  // something should change.
  std::function<void()> on_sleep;

  // answer() reports no memory by default, so with these two at zero the tests can describe a host
  // by its load and jobs alone.
  void SetUp() override {
    config.defaults.job_mem = "0";
    config.defaults.owner_idle = {0, 0};
  }

  // The reference points into config.host and may dangle once another host is added, so set fields
  // on it right away, as in host("h1").max_jobs = 1.
  HostConfig& host(const std::string& name) {
    config.host.push_back(HostConfig{});
    config.host.back().name = name;
    return config.host.back();
  }

  // The helper captures this fixture, so the context must not outlive the test.
  pool::ProbeContext context() {
    pool::TimedCaller helper = [this](const HostConfig& h, state::State&, const Invocation&) -> Result<pool::TimedAnswer> {
      std::lock_guard guard(lock);
      ++probes;
      auto it = answers.find(h.name);
      if (it == answers.end()) return Error::ssh(h.name, "connection refused");
      pool::TimedAnswer timed;
      timed.call.target.name = h.name;
      timed.call.output = it->second;
      // This is real time, not the virtual clock; moving clock does not change it.
      timed.sent = system_clock::now();
      return timed;
    };
    // This machine answers through the same shell line a real probe uses.
    pool::ScriptLine local = [](const Invocation&) -> Result<std::string> {
      // The doubled backslashes leave the escapes for the shell's printf to expand, which puts a
      // byte of value 1 before the frame marker. The two cores given here are what a need such as
      // `cores>=64` is measured against.
      return std::string("printf '\\001yarvo-frame\\ncores=2\\njobs=0\\narch=x86_64\\nhostname=me\\nload1=0\\nload5=0\\n"
                         "load15=0\\nos=linux\\n'");
    };
    return pool::ProbeContext{helper, local, temp.path() / "local-jobs"};
  }

  // Opens the queue under temp.path(), the same one the tests open themselves, so tickets they
  // take stand ahead of the run. The default wait of 300 seconds appears in the notes as 5m.
  pool::AcquireOptions options(yarvo::duration::Duration wait = {300, 0}) {
    pool::AcquireOptions o;
    o.notes = [this](const std::string& text) { notes.push_back(text); };
    o.queue = queue::open_queue(temp.path());
    o.wait = wait;
    o.now = [this] { return clock; };
    // Returns at once after adding the time asked for, so a wait of minutes takes no real time and
    // ends at an exact clock value.
    o.sleep = [this](steady_clock::duration d) {
      clock += d;
      if (on_sleep) on_sleep();
    };
    return o;
  }

  Result<pool::Acquired> acquire(const needs::Requirements& r = {}, std::optional<std::string> named = std::nullopt,
                                 yarvo::duration::Duration wait = {300, 0}) {
    return pool::acquire_host(config, state, r, named, options(wait), context());
  }

  // A missing queue directory gives an empty list instead of an exception, because of the error
  // code. The names are sorted since a directory is read in no fixed order.
  std::vector<std::string> queue_files() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(temp.path() / "queue", ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Three jobs against a limit of one, a load of 9 on 4 cores and an earlier ticket would each hold
// back an unnamed run. None of them delays a named one, and h2 is not probed. The name is matched
// without regard to case.
TEST_F(Acquire, ANamedHostIsClaimedAtOnceWhateverItsLoad) {
  host("h1").max_jobs = 1;
  host("h2");
  answers["h1"] = answer(4, 3, 9.0);  // above its job limit
  auto waiting = queue::take_ticket(queue::open_queue(temp.path()));
  ASSERT_TRUE(waiting);
  auto got = acquire({}, "H1");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got.value().picked.host.name, "h1");
  ASSERT_TRUE(got.value().claim);
  EXPECT_EQ(probes, 1);
  EXPECT_TRUE(notes.empty());
  const fs::path claim = got.value().claim->path();
  EXPECT_TRUE(fs::exists(claim));
  // Other runs count it at their next decision.
  EXPECT_EQ(queue::scan(queue::open_queue(temp.path()), nullptr).pending.at("h1"), 1u);
  // The claim file lives as long as the claim object, so dropping the object is what frees the
  // slot for other runs.
  got.value().claim.reset();
  EXPECT_FALSE(fs::exists(claim));
}

// Both unmet needs are joined into a single reason for the host. The empty directory shows that
// the run failed before it claimed anything or took the decision lock.
TEST_F(Acquire, ANamedHostLackingNeedsFailsWithOneLine) {
  host("h1");
  answers["h1"] = answer(2, 0);
  auto r = needs::parse_requirements({"label=gpu", "cores>=8"}, {});
  ASSERT_TRUE(r);
  auto got = acquire(r.value(), "h1");
  ASSERT_FALSE(got);
  const auto* unmet = got.error().get_if<Error::NeedsUnmet>();
  ASSERT_NE(unmet, nullptr) << got.error();
  ASSERT_EQ(unmet->reasons.size(), 1u);
  EXPECT_TRUE(unmet->reasons[0].starts_with("h1: lacks label=gpu")) << unmet->reasons[0];
  EXPECT_NE(unmet->reasons[0].find("; lacks cores>=8"), std::string::npos) << unmet->reasons[0];
  EXPECT_TRUE(queue_files().empty());
}

TEST_F(Acquire, AnUnknownOrUnreachableNamedHostIsTheError) {
  host("h1");
  auto unknown = acquire({}, "nope");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is<Error::UnknownHost>());
  auto down = acquire({}, "h1");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().is<Error::Ssh>());
}

// Also shows that opening the queue creates nothing on disk: options() has opened it by the time
// the run fails, and the directory is still not there.
TEST_F(Acquire, NoHostsAndNoLocalPoolIsTheUsageErrorWithoutTouchingTheQueue) {
  auto got = acquire();
  ASSERT_FALSE(got);
  ASSERT_TRUE(got.error().is<Error::Usage>());
  EXPECT_EQ(got.error().fmt_display(),
            "no hosts configured; add one with `yarvo host add NAME` (or run here with `yarvo run --host local`)");
  EXPECT_FALSE(fs::exists(temp.path() / "queue"));
  EXPECT_EQ(probes, 0);
}

TEST_F(Acquire, WaitZeroClaimsAReadyHostWithoutATicket) {
  host("h1");
  host("h2");
  answers["h1"] = answer(4, 2);
  answers["h2"] = answer(4, 0);
  yt::LogCapture log;
  auto got = acquire({}, std::nullopt, {0, 0});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got.value().picked.host.name, "h2");
  EXPECT_NE(log.text().find("info picked host=\"h2\" position=0"), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find("queue ticket taken"), std::string::npos);
  // The claim is still on disk because got holds it. The lock file stays behind after a decision,
  // so the tests that reach one expect it in the listing.
  const auto files = queue_files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(files[0].ends_with("-h2.claim")) << files[0];
  EXPECT_EQ(files[1], "decide.lock");
}

// Each host has its single slot taken. With no time to wait there is no ticket to report on, so
// the reasons come only in the error, one for each host in the order of the config.
TEST_F(Acquire, WaitZeroWithEveryHostBusyFailsAtOnceWithoutANote) {
  host("h1").max_jobs = 1;
  host("h2").max_jobs = 1;
  answers["h1"] = answer(4, 1, 0.5);
  answers["h2"] = answer(8, 1);
  auto got = acquire({}, std::nullopt, {0, 0});
  ASSERT_FALSE(got);
  const auto* none = got.error().get_if<Error::NoHost>();
  ASSERT_NE(none, nullptr) << got.error();
  EXPECT_EQ(none->reasons, (std::vector<std::string>{"h1: load 0.50 on 4 cores, 1 yarvo jobs",
                                                     "h2: load 0.00 on 8 cores, 1 yarvo jobs"}));
  EXPECT_TRUE(notes.empty());
  EXPECT_EQ(queue_files(), std::vector<std::string>{"decide.lock"});
}

TEST_F(Acquire, ThreeRunsAheadNotesThePositionOnceAndNeverProbes) {
  host("h1");
  answers["h1"] = answer(4, 0);
  const queue::Queue q = queue::open_queue(temp.path());
  // The tickets must stay alive during the run, since destroying one would move the run up the
  // line.
  std::vector<queue::QueueTicket> ahead;
  for (int i = 0; i < 3; ++i) ahead.push_back(std::move(queue::take_ticket(q).value()));
  auto got = acquire({}, std::nullopt, {10, 0});
  ASSERT_FALSE(got);
  EXPECT_EQ(probes, 0);
  EXPECT_EQ(notes, std::vector<std::string>{"queued at position 4 behind other runs, waiting up to 10s"});
  const auto* none = got.error().get_if<Error::NoHost>();
  ASSERT_NE(none, nullptr) << got.error();
  EXPECT_EQ(none->reasons, std::vector<std::string>{
                               "waited 10s in the queue (position 4) for a host with a free job slot, memory and "
                               "disk for one more job"});
  // Its own ticket went with it.
  EXPECT_EQ(queue_files().size(), 3u);
}

TEST_F(Acquire, FirstInLineNotesTheReasonsOnlyWhenTheyChangeAndGivesUpWithThem) {
  host("a").max_jobs = 2;
  host("b").max_load = 0.5;
  answers["a"] = answer(4, 2);
  answers["b"] = answer(4, 0, 3.0);
  // The load of b rises between the passes at 5 and 10 seconds, but its reason reads "busy" either
  // way. Since the text is unchanged, no second note may appear. The lock is needed because the
  // helper reads the same table.
  on_sleep = [this] {
    std::lock_guard guard(lock);
    if (clock >= steady_clock::time_point{} + seconds(7)) answers["b"] = answer(4, 0, 3.5);
  };
  auto got = acquire({}, std::nullopt, {10, 0});
  ASSERT_FALSE(got);
  EXPECT_EQ(probes, 6);  // at 0, 5 and 10 s, two hosts each
  const std::string reasons = "a: 2 of 2 job slots in use; b: busy";
  EXPECT_EQ(notes, std::vector<std::string>{"no host has room yet (" + reasons +
                                            "); queued at position 1, waiting up to 10s"});
  const auto* none = got.error().get_if<Error::NoHost>();
  ASSERT_NE(none, nullptr) << got.error();
  EXPECT_EQ(none->reasons,
            (std::vector<std::string>{"waited 10s in the queue (position 1) for a host with a free job slot, memory "
                                      "and disk for one more job",
                                      "a: 2 of 2 job slots in use", "b: busy"}));
  EXPECT_EQ(queue_files(), std::vector<std::string>{"decide.lock"});
}

TEST_F(Acquire, ARunAheadLeavingMeansDecidingAtOnce) {
  host("h1");
  answers["h1"] = answer(4, 0);
  const queue::Queue q = queue::open_queue(temp.path());
  // An optional lets on_sleep drop the ticket in the middle of the run, which is how the run ahead
  // leaves.
  std::optional<queue::QueueTicket> ahead(std::move(queue::take_ticket(q).value()));
  on_sleep = [&] {
    if (clock >= steady_clock::time_point{} + seconds(1)) ahead.reset();
  };
  auto got = acquire();
  ASSERT_TRUE(got) << got.error();
  // Waiting behind the earlier ticket, then claimed at the first poll after it
  // left, well before the next probe was due.
  EXPECT_EQ(clock, steady_clock::time_point{} + milliseconds(1000));
  // One probe at 0 seconds, when the only host was reserved for the earlier ticket, and one at 1
  // second, when it could be claimed.
  EXPECT_EQ(probes, 2);
  EXPECT_EQ(notes, std::vector<std::string>{
                       "no host has room yet (h1: reserved for runs ahead in the queue); queued at position 2, "
                       "waiting up to 5m"});
}

// h1 has no entry in answers and so counts as unreachable. The fallback gives a host without a
// claim, unlike this machine as a pool member, which is claimed like the others.
TEST_F(Acquire, EveryHelperDownFallsBackToThisMachineWithoutAClaim) {
  host("h1");
  config.local = config::Local{};
  config.local->fallback = true;
  yt::LogCapture log;
  auto got = acquire();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got.value().picked.host.name, "local");
  EXPECT_EQ(got.value().picked.call.source, resolve::AddressSource::LocalFallback);
  EXPECT_FALSE(got.value().claim);
  EXPECT_NE(log.text().find("warning no helper is reachable; falling back to this machine"), std::string::npos);
  EXPECT_EQ(queue_files(), std::vector<std::string>{"decide.lock"});
}

TEST_F(Acquire, WithoutTheFallbackEveryHelperDownIsNoHost) {
  host("h1");
  auto got = acquire({}, std::nullopt, {0, 0});
  ASSERT_FALSE(got);
  const auto* none = got.error().get_if<Error::NoHost>();
  ASSERT_NE(none, nullptr) << got.error();
  ASSERT_EQ(none->reasons.size(), 1u);
  EXPECT_TRUE(none->reasons[0].starts_with("h1: remote call to `h1` failed")) << none->reasons[0];
}

// No helper is configured here, yet there is no usage error: this machine being in the pool is
// enough to have a candidate.
TEST_F(Acquire, ThisMachineAsAPoolMemberComesLastAndCanBeClaimed) {
  config.local = config::Local{};
  config.local->pool = true;
  auto got = acquire({}, std::nullopt, {0, 0});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got.value().picked.host.name, "local");
  ASSERT_TRUE(got.value().claim);
  EXPECT_TRUE(got.value().claim->path().filename().string().ends_with("-local.claim"));
}

// The host has 4 GiB in total (4294967296 bytes) and the recorded peak is 8 GiB, or 8.8 with a
// tenth added. footprint_repo has to match the suffix of the mempeak line for that record to be
// found. Naming the host turns what does not fit into a note instead of a refusal.
TEST_F(Acquire, ANamedHostThatMayNotHoldTheFootprintIsUsedWithANote) {
  host("h1");
  answers["h1"] = answer(4, 1, 0, "mem_total=4294967296\nmempeak.r1=8589934592\n");
  needs::Requirements r;
  r.footprint_repo = "r1";
  auto got = acquire(r, "h1");
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(got.value().claim);
  EXPECT_EQ(notes, std::vector<std::string>{
                       "this repository's recorded footprint may not fit here (4.0 GiB of memory in total, this "
                       "repository's recorded peak is 8.0 GiB (8.8 GiB with margin)); running anyway because the host "
                       "is pinned. `yarvo gc --repo r1` forgets stale records, `--ignore-footprint` silences this"});
  // The repository's name is stored beside the claim, in a file that differs only in its
  // extension.
  EXPECT_EQ(yt::read_file(fs::path(got.value().claim->path()).replace_extension("repo")), "r1");
}

// The first half needs no local section in the config and calls no helper. Once a host named
// `local` is configured, the same name means that host, and the helper is asked.
TEST_F(Acquire, ANamedLocalIsThisMachineUnlessAHostHasThatName) {
  auto here = acquire({}, "LOCAL");
  ASSERT_TRUE(here) << here.error();
  EXPECT_EQ(here.value().picked.call.source, resolve::AddressSource::Local);
  EXPECT_EQ(probes, 0);
  ASSERT_TRUE(here.value().claim);
  EXPECT_TRUE(here.value().claim->path().filename().string().ends_with("-local.claim"));
  here.value().claim.reset();
  host("local");
  answers["local"] = answer(4, 0);
  auto configured = acquire({}, "local");
  ASSERT_TRUE(configured) << configured.error();
  EXPECT_NE(configured.value().picked.call.source, resolve::AddressSource::Local);
  EXPECT_EQ(probes, 1);
}

// The fallback to this machine on the candidates of one probing pass.
TEST_F(Acquire, TheFallbackOnlyWhenNoHelperAnswered) {
  struct Case {
    const char* what;
    bool fallback;
    std::vector<std::string> needs;
    bool reachable_busy_helper;
    const char* outcome;  // "local", or the error's first reason
  };
  const Case cases[] = {
      {"fallback on, every helper down", true, {}, false, "local"},
      {"fallback on, a helper answered but is full", true, {}, true, "h2: load 0.00 on 4 cores, 4 yarvo jobs"},
      {"fallback off", false, {}, false, "h1: remote call to `h1` failed: connection refused"},
      {"this machine lacks a need", true, {"cores>=64"}, false, "local: lacks cores>=64: has 2 cores"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one fixture, so hosts, answers and the local section are set anew each time
    // round.
    config.host.clear();
    answers.clear();
    config.local = config::Local{};
    config.local->fallback = c.fallback;
    host("h1");
    if (c.reachable_busy_helper) {
      host("h2");
      answers["h2"] = answer(4, 4);
    }
    auto r = needs::parse_requirements(c.needs, {});
    ASSERT_TRUE(r);
    state::State st;
    auto candidates = pool::probe_all(config, st, context().helper, false);
    yt::LogCapture log;
    auto got = pool::fallback_to_local(config, r.value(), st, context(), candidates);
    const bool warned = log.text().find("no helper is reachable; falling back to this machine") != std::string::npos;
    // The warning is expected in the last case too, where this machine then turns out to lack the
    // need: it is given before the needs decide the outcome.
    EXPECT_EQ(warned, c.fallback && !c.reachable_busy_helper);
    if (std::string(c.outcome) == "local") {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got.value().host.name, "local");
      EXPECT_EQ(got.value().call.source, resolve::AddressSource::LocalFallback);
      continue;
    }
    ASSERT_FALSE(got);
    const auto* none = got.error().get_if<Error::NoHost>();
    const auto* unmet = got.error().get_if<Error::NeedsUnmet>();
    ASSERT_TRUE(none != nullptr || unmet != nullptr) << got.error();
    const std::vector<std::string>& reasons = none != nullptr ? none->reasons : unmet->reasons;
    // This compares the last reason. With h1 down and h2 full, that is the line for h2, the host
    // added last.
    EXPECT_EQ(reasons.back(), c.outcome);
    EXPECT_EQ(unmet != nullptr, !c.needs.empty());
  }
}

// Usable hosts are ranked by load, giving b (0), c (1), a (2). The fourth has its only slot taken
// and is left out, so three shards succeed and four do not.
TEST_F(Acquire, ShardsTakeTheBestUsableHostsOrFailWithTheShortage) {
  host("a");
  host("b");
  host("c");
  host("busy").max_jobs = 1;
  answers["a"] = answer(4, 0, 2.0);
  answers["b"] = answer(4, 0, 0.0);
  answers["c"] = answer(4, 0, 1.0);
  answers["busy"] = answer(4, 1);
  auto three = pool::pick_shard_hosts(config, {}, state, context(), 3);
  ASSERT_TRUE(three) << three.error();
  std::vector<std::string> names;
  for (const auto& picked : three.value()) names.push_back(picked.host.name);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "c", "a"}));

  // The reasons follow the order of the config, not the ranking, and list the usable hosts as
  // well.
  const std::vector<std::string> lines{"a: load 2.00 on 4 cores, 0 yarvo jobs", "b: load 0.00 on 4 cores, 0 yarvo jobs",
                                       "c: load 1.00 on 4 cores, 0 yarvo jobs",
                                       "busy: load 0.00 on 4 cores, 1 yarvo jobs"};
  auto four = pool::pick_shard_hosts(config, {}, state, context(), 4);
  ASSERT_FALSE(four);
  const auto* none = four.error().get_if<Error::NoHost>();
  ASSERT_NE(none, nullptr) << four.error();
  std::vector<std::string> expected{"4 shards need 4 usable hosts, 3 are usable"};
  expected.insert(expected.end(), lines.begin(), lines.end());
  EXPECT_EQ(none->reasons, expected);

  // With a need the shortage is NeedsUnmet, whatever kept each host out.
  auto r = needs::parse_requirements({"cores>=2"}, {});
  ASSERT_TRUE(r);
  auto needing = pool::pick_shard_hosts(config, r.value(), state, context(), 4);
  ASSERT_FALSE(needing);
  const auto* unmet = needing.error().get_if<Error::NeedsUnmet>();
  ASSERT_NE(unmet, nullptr) << needing.error();
  EXPECT_EQ(unmet->reasons.front(), "4 shards need 4 usable hosts that each meet --needs, 3 are usable");
  // The headline and one line for each of the four hosts. All of them have 4 cores and meet the
  // need, so only the taken slot causes the shortage.
  EXPECT_EQ(unmet->reasons.size(), 5u);
  EXPECT_TRUE(notes.empty());
  EXPECT_FALSE(fs::exists(temp.path() / "queue"));
}

// Both hosts run one job, and only a has a recorded peak for r1. It counts as usable while b does
// not, so the peak of one host must not be applied to another.
TEST_F(Acquire, ShardsCountOnlyEachHostsOwnPeaks) {
  host("a");
  host("b");
  answers["a"] = answer(4, 1, 0, "mempeak.r1=1073741824\n");
  answers["b"] = answer(4, 1);  // busy, and no peak of its own
  needs::Requirements r;
  r.footprint_repo = "r1";
  auto two = pool::pick_shard_hosts(config, r, state, context(), 2);
  ASSERT_FALSE(two);
  const auto* none = two.error().get_if<Error::NoHost>();
  ASSERT_NE(none, nullptr) << two.error();
  EXPECT_EQ(none->reasons.front(), "2 shards need 2 usable hosts, 1 are usable");
}

// OS names are grouped without regard to case, so l1 and l2 compete and the lower load wins. w2
// has less load than w1 but no free slot. The `best` value in the log is the host's index in the
// config, counted from zero: l2 is 1 and w1 is 2.
TEST_F(Acquire, OneHostPerOsGroup) {
  host("l1");
  host("l2");
  host("w1");
  host("w2").max_jobs = 1;
  host("none");
  host("down");
  answers["l1"] = answer(4, 0, 2.0, "", "Linux");
  answers["l2"] = answer(4, 0, 1.0, "", "linux");
  answers["w1"] = answer(4, 0, 3.0, "", "windows");
  answers["w2"] = answer(4, 1, 0.0, "", "windows");
  answers["none"] = answer(64, 0, 0.0, "", "");  // the best host, but of no OS
  yt::LogCapture log;
  auto picked = pool::pick_each_os_hosts(config, {}, state, context());
  ASSERT_TRUE(picked) << picked.error();
  std::vector<std::string> names;
  for (const auto& p : picked.value()) names.push_back(p.host.name);
  EXPECT_EQ(names, (std::vector<std::string>{"l2", "w1"}));
  EXPECT_NE(log.text().find("info best host for this OS os=\"linux\" best=1"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("info best host for this OS os=\"windows\" best=2"), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find("os=\"Linux\""), std::string::npos) << log.text();

  // A group whose hosts are all kept out is skipped; with every group empty,
  // the error of the fail-fast check.
  answers["w1"] = answer(4, 4, 0.0, "", "windows");
  picked = pool::pick_each_os_hosts(config, {}, state, context());
  ASSERT_TRUE(picked) << picked.error();
  ASSERT_EQ(picked.value().size(), 1u);
  EXPECT_EQ(picked.value().front().host.name, "l2");
  // The hosts that name an OS have 4 cores or did not answer, so no group can be filled. The
  // 64-core host meets the need but belongs to no group, and that makes the error NoHost rather
  // than NeedsUnmet, with a reason for each of the six hosts.
  auto r = needs::parse_requirements({"cores>=8"}, {});
  ASSERT_TRUE(r);
  auto nothing = pool::pick_each_os_hosts(config, r.value(), state, context());
  ASSERT_FALSE(nothing);
  const auto* unmet = nothing.error().get_if<Error::NeedsUnmet>();
  EXPECT_EQ(unmet, nullptr) << "the host without an OS meets the need";
  const auto* none = nothing.error().get_if<Error::NoHost>();
  ASSERT_NE(none, nullptr) << nothing.error();
  EXPECT_EQ(none->reasons.size(), 6u);
}

}  // namespace
