// The filter and score of a candidate, ranking, reason lines and the errors
// when nothing is usable, the footprint rules, and the pick of a named host.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pool/pool.hpp"
#include "pool/pool_choice_support.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace yarvo;
namespace yt = yarvo::testing;
using yt::kGiB;

// Runs the filter, score and ranking on candidates built in memory, without contacting a host. The
// tables pair a setup lambda with an expected result, and their loops rebuild config, probe and
// requirements for each row, so a lambda states just what differs from an idle host that passes.
// Filter rows are judged by the returned optional and by the exact log text, as the log is where
// the reason for an exclusion is checked. Ranking tests build on the same scores and then pin the
// tie-breaks, including those for signed zeros and NaNs.
needs::Requirements with_needs(std::vector<std::string> terms, std::vector<std::string> prefers = {}) {
  auto r = needs::parse_requirements(terms, prefers);
  EXPECT_TRUE(r) << r.error();
  return r.value();
}

// The repo string must equal the key a row uses in footprints and mem_peaks, or that row would
// measure nothing. Other fields stay at their defaults, so no needs are in play.
needs::Requirements with_repo(std::string repo = "r1") {
  needs::Requirements r;
  r.footprint_repo = std::move(repo);
  return r;
}

TEST(CandidateFilter, EachStepExcludesWithItsEvent) {
  struct Case {
    const char* what;
    // Runs before the candidate is built, because the pool stores copies of the host and probe.
    std::function<void(Config&, HostConfig&, pool::Probe&, needs::Requirements&)> setup;
    // Doubles as the expected outcome: a null event means candidate_score must return a value.
    const char* event;  // nullptr: passes
    // Starts with a space because it is glued directly behind the host field of the log line.
    const char* fields = "";
  };
  const Case cases[] = {
      {"idle host passes", [](auto&, auto&, auto&, auto&) {}, nullptr},
      {"8 cores, 8 jobs: at the limit", [](auto&, auto&, pool::Probe& p, auto&) { p.cores = 8, p.jobs = 8; },
       "host at its job limit; skipped", " jobs=8 limit=8"},
      {"8 cores, 7 jobs passes", [](auto&, auto&, pool::Probe& p, auto&) { p.cores = 8, p.jobs = 7; }, nullptr},
      {"max_jobs 1 with one job", [](auto&, HostConfig& h, pool::Probe& p, auto&) { h.max_jobs = 1, p.jobs = 1; },
       "host at its job limit; skipped", " jobs=1 limit=1"},
      {"less free than job_mem", [](auto&, auto&, pool::Probe& p, auto&) { p.facts.mem_avail = kGiB; },
       "host has less free memory than one job reserves; skipped", " avail=1073741824 reserve=1610612736"},
      {"job_mem not a size", [](Config& c, auto&, pool::Probe& p, auto&) {
         // One byte free would be below a real reserve, so passing shows that an unreadable size
         // switches the check off instead of excluding the host.
         c.defaults.job_mem = "plenty";
         p.facts.mem_avail = 1;
       }, nullptr},
      {"job_mem 0", [](Config&, HostConfig& h, pool::Probe& p, auto&) {
         h.job_mem = "0";
         p.facts.mem_avail = 1;
       }, nullptr},
      {"disk short for the footprint", [](auto&, auto&, pool::Probe& p, needs::Requirements& r) {
         r = with_repo();
         // The need comes to about 11 GiB against 5 GiB free, and nothing can be evicted to close
         // the gap.
         p.footprints["r1"] = 10 * kGiB;
         p.disk_free = 5 * kGiB;
         p.mem_peaks["r1"] = kGiB;
       }, "host has no disk room for this repository; skipped",
       " why=\"5.0 GiB free (0 B of it evictable), this repository needs about 11.0 GiB\""},
      {"footprint without disk_free: no disk check", [](auto&, auto&, pool::Probe& p, needs::Requirements& r) {
         r = with_repo();
         p.footprints["r1"] = 10 * kGiB;
         p.mem_peaks["r1"] = kGiB;
       }, nullptr},
      {"no peak while a job runs: unmeasured", [](auto&, auto&, pool::Probe& p, needs::Requirements& r) {
         r = with_repo();
         // This one job is what excludes the host: without a recorded peak, the repository has to
         // be measured with nothing else running. The idle row below passes with the same gap in
         // knowledge.
         p.jobs = 1;
       }, "host has too little memory for this repository; skipped",
       " why=\"1 yarvo jobs already run here and no host has a memory peak on record for this repository, so it "
       "waits to be measured alone\""},
      {"no peak, nothing running", [](auto&, auto&, auto&, needs::Requirements& r) { r = with_repo(); }, nullptr},
      {"short of memory and idle: runs alone", [](auto&, auto&, pool::Probe& p, needs::Requirements& r) {
         r = with_repo();
         // A 4 GiB peak is counted as about 4.4 GiB, more than the 3 GiB free. The host still
         // passes because it is idle and the job would have it to itself.
         p.mem_peaks["r1"] = 4 * kGiB;
         p.facts.mem_avail = 3 * kGiB;
       }, nullptr},
      {"short of memory and busy", [](auto&, auto&, pool::Probe& p, needs::Requirements& r) {
         r = with_repo();
         p.mem_peaks["r1"] = 4 * kGiB;
         p.facts.mem_avail = 3 * kGiB;
         // Same memory numbers as the row above; the running job alone turns the pass into an
         // exclusion.
         p.jobs = 1;
       }, "host has too little memory for this repository; skipped",
       " why=\"3.0 GiB of memory free, this repository needs about 4.4 GiB\""},
      {"mem>=0 turns the footprint checks off", [](auto&, auto&, pool::Probe& p, needs::Requirements& r) {
         r = with_needs({"mem>=0"});
         // Set after with_needs, whose result replaces the whole struct and would wipe an earlier
         // value. The running job and the single free byte of disk would each exclude the host if
         // the footprint checks were on.
         r.footprint_repo = "r1";
         p.facts.mem_total = 64 * kGiB;
         p.jobs = 1;
         p.footprints["r1"] = 10 * kGiB;
         p.disk_free = 1;
       }, nullptr},
      {"--ignore-footprint turns them off", [](auto&, auto&, pool::Probe& p, needs::Requirements& r) {
         r = with_repo();
         r.ignore_footprint = true;
         // Without the flag this is the unmeasured case from above, a running job and no recorded
         // peak, which excludes the host.
         p.jobs = 1;
       }, nullptr},
      {"load 4.0 on 4 cores passes max_load 1.0", [](Config& c, auto&, pool::Probe& p, auto&) {
         c.defaults.max_load = 1.0;
         // 4.0 / 4 cores = 1.0, equal to the limit, so the bound is inclusive. The limit comes
         // from the defaults here and from the host record in the next row.
         p.load[0] = 4.0;
       }, nullptr},
      {"load 4.1 on 4 cores is above it", [](Config&, HostConfig& h, pool::Probe& p, auto&) {
         h.max_load = 1.0;
         // 4.1 / 4 = 1.025 per core, just over 1.0.
         p.load[0] = 4.1;
       }, "host above max_load; skipped", " per_core=1.025"},
      {"other OS", [](auto&, auto&, pool::Probe& p, needs::Requirements& r) {
         r.pool_os = "linux";
         p.facts.os = "windows";
       }, "host is outside the default pool OS; skipped", " os=\"windows\""},
      {"OS in capitals matches", [](auto&, auto&, pool::Probe& p, needs::Requirements& r) {
         r.pool_os = "linux";
         p.facts.os = "Linux";
       }, nullptr},
      {"no OS reported passes", [](auto&, auto&, pool::Probe& p, needs::Requirements& r) {
         r.pool_os = "windows";
         // An unknown OS is not treated as a mismatch, even though the pool asks for windows.
         p.facts.os.reset();
       }, nullptr},
      {"a need lacking", [](auto&, auto&, auto&, needs::Requirements& r) { r = with_needs({"label=gpu"}); },
       "host fails --needs; skipped",
       " lacks=\"label=gpu: not labelled so\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Config config;
    yt::Pool pool;
    pool::Probe p = yt::probe();
    HostConfig host;
    needs::Requirements r;
    c.setup(config, host, p, r);
    // Assigning through the returned reference changes the record in place, so the candidate's
    // pointer to it stays valid. It also overwrites the name with the row's empty one, which is
    // why the next line sets it again.
    pool.add("h1", p) = host;
    pool.hosts.back().name = "h1";
    yt::LogCapture log;
    auto scored = pool::candidate_score(r, config, 0, pool.candidates[0]);
    EXPECT_EQ(scored.has_value(), c.event == nullptr) << log.text();
    if (c.event != nullptr) {
      // The closing newline makes the match cover the end of the line, so an unexpected extra
      // field fails the row.
      EXPECT_NE(log.text().find(std::string("info ") + c.event + " host=\"h1\"" + c.fields + "\n"), std::string::npos)
          << log.text();
    }
  }
}

TEST(CandidateFilter, NoProbeAndAnotherNamedHostAreSilent) {
  Config config;
  yt::Pool pool;
  pool.add_failed("down", "unreachable");
  pool.add("h2", yt::probe());
  needs::Requirements r;
  // Names neither candidate. The second has a probe that would otherwise pass, so its name alone
  // rules it out.
  r.host = "H1";
  yt::LogCapture log;
  EXPECT_FALSE(pool::candidate_score(r, config, 0, pool.candidates[0]));
  EXPECT_FALSE(pool::candidate_score(r, config, 1, pool.candidates[1]));
  EXPECT_EQ(log.text(), "");
}

TEST(CandidateScore, LoadMemoryPrefersAndThisMachinesMargin) {
  struct Case {
    const char* what;
    std::function<void(Config&, pool::Probe&, needs::Requirements&, resolve::AddressSource&)> setup;
    double score;
  };
  using S = resolve::AddressSource;
  // Expected values follow from the 4-core probe. Load 2 plus 2 jobs gives (2 + 2) / 4 = 1.0.
  // Memory pressure falls from 1 at nothing free to 0 at half a GiB per core: 1 GiB over 4 cores
  // is 0.25 GiB each, half the target, so it adds 0.5.
  const Case cases[] = {
      {"load and jobs per core", [](auto&, pool::Probe& p, auto&, auto&) { p.load[0] = 2, p.jobs = 2; }, 1.0},
      {"no free memory adds 1", [](auto&, pool::Probe& p, auto&, auto&) { p.facts.mem_avail = 0; }, 1.0},
      {"half a GiB per core free adds 0", [](auto&, pool::Probe& p, auto&, auto&) { p.facts.mem_avail = 2 * kGiB; },
       0.0},
      {"a quarter GiB per core adds 0.5", [](auto&, pool::Probe& p, auto&, auto&) { p.facts.mem_avail = kGiB; }, 0.5},
      {"total memory when free is unknown", [](auto&, pool::Probe& p, auto&, auto&) { p.facts.mem_total = kGiB; },
       0.5},
      {"mem_per_core 0: no pressure", [](Config& c, pool::Probe& p, auto&, auto&) {
         // With a target of 0 there is nothing to fall short of, so zero free memory adds 0 here
         // and not the 1.0 seen above.
         c.defaults.mem_per_core = 0;
         p.facts.mem_avail = 0;
       }, 0.0},
      {"two prefers met lower it by 1", [](auto&, auto&, needs::Requirements& r, auto&) {
         // Both hold for the default probe (4 cores, x86_64). The score may go below zero.
         r = with_needs({}, {"cores>=2", "arch=x86_64"});
       }, -1.0},
      {"this machine with the default margin", [](auto&, auto&, auto&, S& s) { s = S::Local; }, 0.5},
      {"this machine with margin 0", [](Config& c, auto&, auto&, S& s) {
         // The section has to exist before its margin can be written through it.
         c.local = config::Local{};
         c.local->margin = 0;
         s = S::LocalFallback;
       }, 0.0},
      {"owner on battery", [](auto&, pool::Probe& p, auto&, auto&) { p.facts.on_battery = true; }, 0.25},
      {"owner active", [](auto&, pool::Probe& p, auto&, auto&) { p.facts.idle_secs = 299; }, 0.25},
      {"owner idle long enough", [](auto&, pool::Probe& p, auto&, auto&) { p.facts.idle_secs = 300; }, 0.0},
      {"owner checks off", [](Config& c, pool::Probe& p, auto&, auto&) {
         // A zero duration disables the battery term too, not just the idle comparison.
         c.defaults.owner_idle = {0, 0};
         p.facts.on_battery = true;
       }, 0.0},
      {"owner_idle under a second: battery only", [](Config& c, pool::Probe& p, auto&, auto&) {
         // Half a second holds no whole seconds, so an idle time of 0 is not below the threshold
         // and adds nothing.
         c.defaults.owner_idle = {0, 500000000};
         p.facts.idle_secs = 0;
       }, 0.0},
      {"no owner term for this machine", [](auto&, pool::Probe& p, auto&, S& s) {
         // Expecting 0.5 and not 0.75 shows that the margin is charged without the battery's 0.25
         // on top.
         p.facts.on_battery = true;
         s = S::Local;
       }, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Config config;
    // Turns off the free-memory filter; the default reserve of 1.5 GiB would exclude the rows with
    // 0 or 1 GiB free before they got a score.
    config.defaults.job_mem = "0";
    pool::Probe p = yt::probe();
    needs::Requirements r;
    S source = S::Configured;
    c.setup(config, p, r, source);
    yt::Pool pool;
    pool.add("h1", p, source);
    // Position 3 is deliberately not the candidate's index, showing that the value is passed
    // through unchanged.
    auto scored = pool::candidate_score(r, config, 3, pool.candidates[0]);
    ASSERT_TRUE(scored);
    EXPECT_DOUBLE_EQ(scored->score, c.score);
    EXPECT_EQ(scored->position, 3u);
  }
}

TEST(Ranking, ScoreThenJobsThenPosition) {
  Config config;
  // Removes memory pressure, leaving (load + jobs) / cores: for "a" that is (2 + 1) / 4 = 0.75.
  config.defaults.mem_per_core = 0;
  yt::Pool pool;
  pool.add("a", yt::probe(4, 1, 2.0));  // 0.75 with a job
  pool.add("b", yt::probe(4, 0, 3.0));  // 0.75, no job
  pool.add("c", yt::probe(4, 0, 3.0));  // 0.75, no job, configured later
  pool.add("d", yt::probe(4, 0, 0.0));  // 0
  pool.add("e", yt::probe(4, 4, 0.0));  // at its limit
  pool.add_failed("f", "down");
  // "b" and "c" beat "a" on fewer jobs, and "b" beats "c" on position. The full host and the
  // failed one drop out entirely.
  EXPECT_EQ(pool::ranked_names(pool::rank_candidates(config, {}, pool.candidates), pool.candidates),
            (std::vector<std::string>{"d", "b", "c", "a"}));
  EXPECT_TRUE(pool::rank_candidates(config, {}, {}).empty());
}

TEST(Ranking, ScoresCompareByTotalOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The values are position, score and jobs, in that order. A plain comparison would call the
  // zeros equal and let position 0 win over 5, so the sign must decide here.
  const pool::Scored minus_zero{5, -0.0, 0};
  const pool::Scored plus_zero{0, 0.0, 0};
  EXPECT_TRUE(pool::ranks_before(minus_zero, plus_zero));
  EXPECT_FALSE(pool::ranks_before(plus_zero, minus_zero));
  // Ordinary `<` is false both ways for a NaN, which a sort cannot work with. Here a positive NaN
  // goes after every number and a negative one before.
  const pool::Scored high_nan{0, nan, 0};
  const pool::Scored low_nan{0, -nan, 0};
  const pool::Scored big{1, 1e300, 9};
  EXPECT_TRUE(pool::ranks_before(big, high_nan));
  EXPECT_FALSE(pool::ranks_before(high_nan, big));
  EXPECT_TRUE(pool::ranks_before(low_nan, minus_zero));
  // Equal NaNs fall through to jobs and position, so the order stays total.
  EXPECT_TRUE(pool::ranks_before(pool::Scored{2, nan, 0}, pool::Scored{1, nan, 1}));
  EXPECT_TRUE(pool::ranks_before(pool::Scored{1, nan, 0}, pool::Scored{2, nan, 0}));
  // An entry must not rank before itself, as a strict ordering requires.
  EXPECT_FALSE(pool::ranks_before(pool::Scored{1, nan, 0}, pool::Scored{1, nan, 0}));
}

}  // namespace
