// Probing one host through a fake helper call: the static-facts cache, the
// clock offset, and the fan-out over several hosts with its merge.
#include <gtest/gtest.h>

#include <condition_variable>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "pool/pool.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace yarvo;
using namespace std::chrono;

// Exercises probing with scripted callers in place of a remote connection. A caller receives a
// state in which it may record the host's address, and probe_host parses the returned text and
// updates the static facts cached in that state. The fan-out gives each worker its own copy of the
// state and merges what was learned back afterwards, so these tests check the final state as much
// as the returned candidates. The last test turns chosen positions into picks, which uses up the
// candidates concerned.
const std::string kAnswer = "cores=8\njobs=0\narch=x86_64\nhostname=h\nload1=0\nload5=0\nload15=0\n";
// Appended to an answer, this adds the static part, with one gpu line and therefore one parsed
// GPU.
const std::string kStatic = "static=1\ngpu.0=nvidia|RTX 4090|24564|550.54|12.4\ncpu_flags=avx2\n";

// Tests use names such as "Box" on purpose: the state is keyed by the lower-case form, while
// messages keep the configured spelling.
HostConfig host(std::string name) {
  HostConfig h;
  h.name = std::move(name);
  return h;
}

// Answers every call with `answer` (or an error), remembering the words sent.
struct FakeHelper {
  std::string answer = kAnswer;
  std::optional<std::string> fail;
  std::mutex lock;
  std::vector<Invocation> sent;

  // The lambda captures this, so the helper must outlive the caller it hands out.
  pool::TimedCaller caller() {
    return [this](const HostConfig& h, state::State& state, const Invocation& inv) -> Result<pool::TimedAnswer> {
      {
        std::lock_guard guard(lock);
        sent.push_back(inv);
      }
      // Done before the outcome is decided, so the address is recorded even if the call fails or
      // its answer proves unusable.
      state.remember_address(h.name, "10.0.0.1", 22, 1);
      if (fail) return Error::ssh(h.name, *fail);
      pool::TimedAnswer timed;
      timed.call.target.name = h.name;
      timed.call.target.address = "10.0.0.1";
      timed.call.output = answer;
      // Send time and round trip go with the answer's epoch line to estimate the clock offset;
      // without that line there is no offset.
      timed.sent = system_clock::now();
      timed.rtt = milliseconds(10);
      return timed;
    };
  }
  // Looks at the latest call only, so a helper can be reused across probes. At least one call must
  // have been made, since back() on an empty vector is undefined.
  bool asked_static() const {
    const auto& args = sent.back().args;
    return std::find(args.begin(), args.end(), "static") != args.end();
  }
};

// The key is stored as given, so callers must pass the lower-case name for a lookup to find it.
state::State cached_at(const std::string& key, std::uint64_t at) {
  state::State s;
  s.facts[key] = state::Cached{at, facts::StaticFacts{}};
  return s;
}

TEST(ProbeHost, StaticFactsAreAskedOnceADay) {
  const Config config;
  const HostConfig h = host("Box");
  const std::uint64_t now = state::now_unix_secs();
  const struct {
    // Signed so that a row can describe a stamp lying in the future.
    std::int64_t age;
    bool asked;
  } cases[] = {{60, false}, {86399, false}, {86400, true}, {-3600, false}};
  // For 86399 the stamp becomes now - 86397, so a clock tick during the probe cannot push it over
  // the day. The 86400 row needs no slack, as later readings only make it older.
  for (const auto& c : cases) {
    // A little slack: the probe reads the clock itself, a second later at most.
    const std::uint64_t at = static_cast<std::uint64_t>(static_cast<std::int64_t>(now) - c.age + (c.asked ? 0 : 2));
    state::State s = cached_at("box", at);
    FakeHelper helper;
    auto probed = pool::probe_host(config, h, s, helper.caller(), false);
    ASSERT_TRUE(probed);
    EXPECT_EQ(helper.asked_static(), c.asked) << c.age;
    // The helper's answer has no static part, so an age here means the cached facts stay in use,
    // even in the row where new ones were asked for.
    ASSERT_TRUE(probed.value().probe.facts.hw_age);
    // A future stamp must give age 0; an unsigned subtraction would wrap to a huge age.
    if (c.age < 0) {
      EXPECT_EQ(*probed.value().probe.facts.hw_age, 0u);
    }
  }
  state::State none;
  FakeHelper helper;
  ASSERT_TRUE(pool::probe_host(config, h, none, helper.caller(), false));
  EXPECT_TRUE(helper.asked_static());
  state::State refresh = cached_at("box", now);
  // The stamp is current, so only this flag can cause the question.
  refresh.refresh_facts = true;
  ASSERT_TRUE(pool::probe_host(config, h, refresh, helper.caller(), false));
  EXPECT_TRUE(helper.asked_static());
}

TEST(ProbeHost, FreshStaticFactsReplaceTheCache) {
  yarvo::testing::LogCapture log;
  const Config config;
  // Stamp 5 is seconds after the Unix epoch, far older than a day, so the entry counts as stale.
  state::State s = cached_at("box", 5);
  FakeHelper helper;
  helper.answer = kAnswer + kStatic + "epoch=" + std::to_string(state::now_unix_secs()) + "\n";
  auto probed = pool::probe_host(config, host("Box"), s, helper.caller(), true);
  ASSERT_TRUE(probed);
  const pool::Probe& p = probed.value().probe;
  EXPECT_EQ(p.facts.hw_age, 0u);
  ASSERT_TRUE(p.facts.hw);
  ASSERT_EQ(p.facts.hw->gpus.size(), 1u);
  // The probe result and the cache must hold the same new facts, stored under the lower-case key.
  EXPECT_EQ(s.facts.at("box").facts, *p.facts.hw);
  EXPECT_GE(s.facts.at("box").at, state::now_unix_secs() - 5);
  EXPECT_TRUE(p.facts.clock_offset_ms.has_value());
  EXPECT_NE(log.text().find("host facts refreshed"), std::string::npos);
  EXPECT_NE(log.text().find("Box"), std::string::npos);
}

TEST(ProbeHost, BadAnswerLeavesTheCacheAlone) {
  const Config config;
  state::State s = cached_at("box", 5);
  FakeHelper helper;
  // Zero cores makes the answer unusable although it announces static facts. The outer blanks and
  // newlines are there to show that the error quotes trimmed text.
  helper.answer = "  static=1\ncores=0\n\n";
  auto probed = pool::probe_host(config, host("Box"), s, helper.caller(), false);
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().fmt_display(), "remote call to `Box` failed: unexpected probe output: static=1\ncores=0");
  // The old stamp proves that nothing from the rejected answer reached the cache.
  EXPECT_EQ(s.facts.at("box").at, 5u);
  // What resolution learned stays in the state.
  EXPECT_TRUE(s.host("box"));
}

TEST(ProbeHost, NoStaticPartKeepsAnEmptyCache) {
  const Config config;
  state::State s;
  FakeHelper helper;
  auto probed = pool::probe_host(config, host("Box"), s, helper.caller(), false);
  ASSERT_TRUE(probed);
  EXPECT_FALSE(probed.value().probe.facts.hw);
  EXPECT_FALSE(probed.value().probe.facts.hw_age);
  EXPECT_FALSE(probed.value().probe.facts.clock_offset_ms);
  // Looking up the missing entry must not insert a blank one, which would later pass for cached
  // facts.
  EXPECT_TRUE(s.facts.empty());
}

TEST(FanOut, KeepsOrderAndMergesEachHostsDiscoveries) {
  Config config;
  config.host = {host("a"), host("Dead"), host("c"), host("d")};
  state::State s;
  // The entries for "c" and "d" are ones their workers do not renew, so they must survive the
  // merge.
  s.facts["c"] = state::Cached{7, facts::StaticFacts{}};
  s.hosts["d"] = state::HostState{"old", 22, 1};
  // Each worker waits until all four have started: a fan-out that joined
  // one worker before starting the next would leave them waiting.
  std::mutex lock;
  std::condition_variable arrived;
  int started = 0;
  bool all_started = true;
  // Runs on several threads at once; the counters it captures by reference are touched under the
  // lock.
  const pool::TimedCaller caller = [&](const HostConfig& h, state::State& copy,
                                       const Invocation&) -> Result<pool::TimedAnswer> {
    {
      std::unique_lock guard(lock);
      ++started;
      arrived.notify_all();
      // The timeout turns a sequential fan-out into a failed expectation instead of a hang.
      if (!arrived.wait_for(guard, seconds(10), [&] { return started == 4; })) all_started = false;
    }
    // Every worker starts from the same snapshot, whatever the others do.
    EXPECT_FALSE(copy.host("a") && h.name != "a");
    if (h.name == "Dead") {
      // Learned before the failure, and expected in the merged state: a failed host still
      // contributes its discoveries.
      copy.remember_address(h.name, "new-but-bad", 22, 2);
      return Error::ssh(h.name, "connection refused");
    }
    if (h.name != "d") copy.remember_address(h.name, "addr-" + h.name, 22, 2);
    pool::TimedAnswer t;
    t.call.target.name = h.name;
    t.call.output = kAnswer + (h.name == "a" ? kStatic : "");
    return t;
  };
  auto candidates = pool::probe_all(config, s, caller, true);
  ASSERT_EQ(candidates.size(), 4u);
  // Order follows the config, not which worker finished first. Candidates point into config.host,
  // so that vector must not be resized or destroyed while they are in use.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(candidates[i].host, &config.host[i]);
  EXPECT_TRUE(candidates[0].outcome);
  ASSERT_FALSE(candidates[1].outcome);
  EXPECT_EQ(candidates[1].outcome.error().fmt_display(), "remote call to `Dead` failed: connection refused");
  EXPECT_TRUE(candidates[2].outcome);
  EXPECT_TRUE(all_started);

  EXPECT_EQ(s.hosts.at("a").address, "addr-a");
  EXPECT_EQ(s.hosts.at("dead").address, "new-but-bad");
  // The worker for "d" recorded nothing, so its unchanged copy must not disturb the existing
  // address.
  EXPECT_EQ(s.hosts.at("d").address, "old");
  ASSERT_TRUE(s.facts.count("a"));
  EXPECT_EQ(s.facts.at("a").facts.gpus.size(), 1u);
  EXPECT_EQ(s.facts.at("c").at, 7u);
  EXPECT_FALSE(s.facts.count("dead"));
}

TEST(FanOut, NoHostsStartsNothing) {
  state::State s;
  const pool::HostWork<int> work = [](const HostConfig&, state::State&) {
    // Reports without returning, so the lambda can still supply the int its type demands.
    ADD_FAILURE() << "no worker expected";
    return 0;
  };
  EXPECT_TRUE(pool::scoped_fan_out<int>({}, s, work).empty());
}

TEST(FanOutDeathTest, AThrowingWorkerEndsTheProcess) {
  const HostConfig h = host("a");
  // The return type is spelled out because a body that only throws would be deduced as void.
  const pool::HostWork<int> work = [](const HostConfig&, state::State&) -> int { throw std::runtime_error("bug"); };
  // Runs in a child process, so the exit does not end the test run. An exception escaping a
  // std::thread would abort by signal; exit code 125 therefore shows that it was caught and turned
  // into an orderly exit.
  EXPECT_EXIT(
      {
        state::State s;
        (void)pool::scoped_fan_out<int>({&h}, s, work);
      },
      ::testing::ExitedWithCode(125), "host thread panicked");
}

TEST(TakePicked, InTheOrderOfThePositions) {
  // The candidates hold pointers to these records, which must outlive them.
  HostConfig a = host("a"), b = host("b"), c = host("c");
  auto probed = [](std::string name) {
    pool::Probed p;
    p.call.target.name = std::move(name);
    return p;
  };
  std::vector<pool::PoolCandidate> candidates;
  candidates.push_back({probed("a"), &a});
  candidates.push_back({Error::ssh("b", "down"), &b});
  candidates.push_back({probed("c"), &c});
  // Results follow the requested order, so position 2 comes out first. Taking also consumes the
  // candidates at those positions.
  auto picked = pool::take_picked(candidates, {2, 0});
  ASSERT_TRUE(picked);
  ASSERT_EQ(picked.value().size(), 2u);
  EXPECT_EQ(picked.value()[0].host.name, "c");
  EXPECT_EQ(picked.value()[1].call.target.name, "a");

  // Picking a host whose probe failed returns that host's own error, not a partial list.
  auto failed = pool::take_picked(candidates, {1});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().fmt_display(), "remote call to `b` failed: down");
  // Position 2 was already taken above, so asking for it again must end the process.
  EXPECT_DEATH((void)pool::take_picked(candidates, {2}), "each index once");
}

}  // namespace
