// The queue side of the host choice: pending claims added to the probes, the
// fairness rule towards earlier waiters and the passes it records, the wait
// reasons, and whole decisions against a queue in a temporary directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "pool/pool.hpp"
#include "pool/pool_choice_support.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"

namespace {

using namespace yarvo;
namespace fs = std::filesystem;
namespace yt = yarvo::testing;
using yt::kGiB;

// Names the repository whose peak and footprint the memory and disk rules look up. The default
// "r1" has to match the keys the tests put into mem_peaks and footprints. A Requirements built
// without this helper carries no repository, so those two rules have nothing to check.
needs::Requirements with_repo(std::string repo = "r1") {
  needs::Requirements r;
  r.footprint_repo = std::move(repo);
  return r;
}

// The search resumes one character after each hit, so overlapping matches are counted too. The
// tests use it to show that a log line was written exactly once, which a plain find cannot tell.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Each case starts from a probe with 1 job, 10 GiB of free memory and 50 GiB of free disk. The
// claims then add to the jobs and take from the two free figures, and a subtraction larger than
// what is left must end at 0 instead of wrapping the unsigned value.
TEST(PendingClaims, AddJobsAndTakeMemoryAndDiskEachStoppingAtZero) {
  struct Case {
    const char* what;
    std::uint32_t pending;
    // Repositories named by the pending claims, one entry per claim that has one. The list may be
    // shorter than the pending count, and a repository claimed twice appears twice.
    std::vector<std::string> repos;
    std::function<void(Config&, HostConfig&, pool::Probe&)> setup;
    std::uint32_t jobs;
    // Empty when the probe did not report the figure. It has to stay empty, because 0 would mean
    // that the host is full.
    std::optional<std::uint64_t> avail;
    std::optional<std::uint64_t> disk_free;
  };
  // Each claim first takes the job reserve, 1.5 GiB by default, and a recorded peak then takes
  // only what it has above that reserve. With two claims and a 4 GiB peak for one of them: 10 - 2
  // * 1.5 = 7, then 7 - (4 - 1.5) = 4.5 GiB, written in the table as 7/2 + 1.
  const Case cases[] = {
      {"two claims of 1.5 GiB each", 2, {}, [](auto&, auto&, auto&) {}, 3, 7 * kGiB, 50 * kGiB},
      {"a recorded peak above the reserve takes the rest", 2, {"r1"},
       [](auto&, auto&, pool::Probe& p) { p.mem_peaks["r1"] = 4 * kGiB; }, 3, 7 * kGiB / 2 + kGiB, 50 * kGiB},
      {"a peak below the reserve takes nothing more", 2, {"r1", "r2"},
       [](auto&, auto&, pool::Probe& p) {
         // One peak lies under the 1.5 GiB reserve and one exactly on it. Both are already
         // covered, so the result is the plain 10 - 3 = 7 GiB.
         p.mem_peaks["r1"] = kGiB;
         p.mem_peaks["r2"] = 3 * kGiB / 2;
       }, 3, 7 * kGiB, 50 * kGiB},
      {"a repository without a peak takes nothing more", 1, {"r9"}, [](auto&, auto&, auto&) {}, 2,
       10 * kGiB - 3 * kGiB / 2, 50 * kGiB},
      {"free memory stops at zero", 9, {}, [](auto&, auto&, auto&) {}, 10, 0, 50 * kGiB},
      {"the peak subtraction stops at zero", 1, {"r1"},
       [](auto&, auto&, pool::Probe& p) { p.mem_peaks["r1"] = 100 * kGiB; }, 2, 0, 50 * kGiB},
      {"a job_mem that is no size reserves nothing", 2, {"r1"},
       [](Config& c, auto&, pool::Probe& p) {
         // An unreadable size counts as a reserve of 0, so nothing is taken for the two claims
         // themselves. The 4 GiB peak is then wholly above the reserve: 10 - 0 - 4 = 6 GiB.
         c.defaults.job_mem = "plenty";
         p.mem_peaks["r1"] = 4 * kGiB;
       }, 3, 6 * kGiB, 50 * kGiB},
      {"the host's own job_mem", 2, {}, [](auto&, HostConfig& h, auto&) { h.job_mem = "1G"; }, 3, 8 * kGiB,
       50 * kGiB},
      {"unknown free memory stays unknown", 2, {"r1"},
       [](auto&, auto&, pool::Probe& p) {
         p.facts.mem_avail.reset();
         p.mem_peaks["r1"] = 4 * kGiB;
       }, 3, std::nullopt, 50 * kGiB},
      {"footprints of the pending repositories leave the free disk", 3, {"r1", "r1", "r2"},
       [](auto&, auto&, pool::Probe& p) {
         // The footprint is taken once per claim, so two claims on r1 cost 20 GiB and leave 50 -
         // 20 = 30. The pending r2 has no footprint on record and takes nothing, and r3 has a
         // record but no claim, so it must not count.
         p.footprints["r1"] = 10 * kGiB;
         p.footprints["r3"] = kGiB;
       }, 4, 10 * kGiB - 3 * (3 * kGiB / 2), 30 * kGiB},
      {"free disk stops at zero", 1, {"r1"}, [](auto&, auto&, pool::Probe& p) { p.footprints["r1"] = 99 * kGiB; },
       2, 10 * kGiB - 3 * kGiB / 2, 0},
      {"unknown free disk stays unknown", 1, {"r1"},
       [](auto&, auto&, pool::Probe& p) {
         p.footprints["r1"] = kGiB;
         p.disk_free.reset();
       }, 2, 10 * kGiB - 3 * kGiB / 2, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Config config;
    HostConfig host;
    pool::Probe p = yt::probe(4, 1);
    p.facts.mem_avail = 10 * kGiB;
    p.disk_free = 50 * kGiB;
    c.setup(config, host, p);
    yt::Pool pool;
    // Claims are counted under the lower-cased name.
    pool.add("Build-Box", p) = host;
    // The assignment above replaces the whole HostConfig, name included, so the name has to be put
    // back. Without it the claims under "build-box" would find no host to match.
    pool.hosts.back().name = "Build-Box";
    pool.add("other", p);
    pool.add_failed("down", "refused");
    queue::QueueScan scan;
    scan.pending["build-box"] = c.pending;
    // Claims on a host that could not be probed: there are no figures to adjust, and the call has
    // to get past that candidate.
    scan.pending["down"] = 4;
    // With no repositories the key is left out altogether, so a pending count without a matching
    // pending_repos entry is covered as well.
    if (!c.repos.empty()) scan.pending_repos["build-box"] = c.repos;
    pool::apply_pending_claims(config, scan, pool.candidates);
    const pool::Probe& got = pool.probe_of(0);
    EXPECT_EQ(got.jobs, c.jobs);
    EXPECT_EQ(got.facts.mem_avail, c.avail);
    EXPECT_EQ(got.disk_free, c.disk_free);
    // The second host was added with the same probe, so comparing it with the local p shows that
    // no field was touched.
    EXPECT_EQ(pool.probe_of(1), p) << "a host without claims is left alone";
  }
}

// A waiter's published state, and whether a host is owed to it or passed
// when another run takes the host.
TEST(Fairness, OwedAndPassedOverWaiterStates) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* what;
    // For both lists, nullopt means that the waiter has not published it yet, while an empty list
    // is an answer. The difference matters: an unpublished list leaves the host owed, an empty
    // eligible list gives up any right to it.
    std::optional<Names> eligible;
    std::optional<Names> ready;
    std::uint32_t overtaken;
    bool owed;
    bool passed;
  };
  // Each row looks at host "a" from one waiter's side. Names match without regard to case, as the
  // rows with "A" show. An eligible waiter that is not ready can be passed at counts 0 to 2, and
  // from 3 on the host is owed to it. No row is both owed and passed.
  const Case cases[] = {
      {"nothing published yet", std::nullopt, std::nullopt, 0, true, false},
      {"eligible list without the host", Names{"b"}, Names{}, 0, false, false},
      {"eligible list without the host, passed often", Names{"b"}, Names{}, 5, false, false},
      {"eligible, ready list not published", Names{"A"}, std::nullopt, 0, true, false},
      {"eligible and ready", Names{"b", "a"}, Names{"A"}, 0, true, false},
      {"eligible, not ready, never passed", Names{"a"}, Names{}, 0, false, true},
      {"eligible, not ready, passed twice", Names{"a", "b"}, Names{"b"}, 2, false, true},
      {"eligible, not ready, passed three times", Names{"a"}, Names{"b"}, 3, true, false},
      {"an empty eligible list", Names{}, Names{}, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    yt::TempDir temp{"yarvo-fair"};
    const queue::Queue q = queue::open_queue(temp.path());
    // No ticket is taken here, so the directory is made by hand before the counter file is written
    // into it.
    fs::create_directories(q.dir);
    // The waiter exists only as this struct; its id serves to build the name of the counter file,
    // "w-<id>.overtaken".
    const queue::QueueWaiter waiter{"00000000000000000001-1-000000", c.eligible, c.ready, c.overtaken};
    EXPECT_EQ(pool::owed(waiter, "a"), c.owed);
    // The file gets the same count as the struct. At 0 no file is written, so the first pass has
    // to create it with "1".
    if (c.overtaken != 0) yt::write_file(q.dir / ("w-" + waiter.id + ".overtaken"), std::to_string(c.overtaken));
    yt::LogCapture log;
    queue::pass_unfit_waiters({waiter}, q, "a");
    const fs::path overtaken = q.dir / ("w-" + waiter.id + ".overtaken");
    if (c.passed) {
      EXPECT_EQ(yt::read_file(overtaken), std::to_string(c.overtaken + 1));
      EXPECT_NE(log.text().find(fmt::format("info a waiter that cannot fit was passed waiter=\"{}\" host=\"a\" "
                                            "overtaken={}",
                                            waiter.id, c.overtaken + 1)),
                std::string::npos)
          << log.text();
    } else {
      // A waiter that was not passed keeps its state: no file appears where there was none, and an
      // existing count stays as it was, such as the 5 of the waiter that cannot use the host.
      EXPECT_EQ(fs::exists(overtaken), c.overtaken != 0);
      if (c.overtaken != 0) {
        EXPECT_EQ(yt::read_file(overtaken), std::to_string(c.overtaken));
      }
      // The capture covers only this one call, so any line at all would mean that a pass was
      // reported.
      EXPECT_EQ(log.text(), "");
    }
  }
}

TEST(Fairness, TheFirstRankedHostNoEarlierWaiterIsOwed) {
  yt::Pool pool;
  pool.add("a", yt::probe());
  pool.add("b", yt::probe());
  // Candidate indexes in order of preference, so b (1) is tried before a (0). The expected values
  // below are these indexes and not positions in the ranking.
  const std::vector<std::size_t> ranked{1, 0};
  using W = queue::QueueWaiter;
  using Names = std::vector<std::string>;
  struct Case {
    const char* what;
    std::vector<W> waiters;
    // Empty when each ranked host is owed to some waiter, in which case the run has to wait.
    std::optional<std::size_t> chosen;
  };
  // In the second row b goes to the waiter that is ready for it, while a is free to take: the
  // waiter is eligible there but not ready and has been passed 0 times. In the last row the first
  // waiter holds b and the second holds a, because an unpublished ready list still leaves a owed.
  const Case cases[] = {
      {"no waiters", {}, 1},
      {"b is ready for an earlier waiter", {W{"1", Names{"a", "b"}, Names{"b"}, 0}}, 0},
      {"b can never serve the earlier waiter", {W{"1", Names{"a"}, Names{"a"}, 0}}, 1},
      {"a waiter that published nothing", {W{"1", std::nullopt, std::nullopt, 0}}, std::nullopt},
      {"one waiter owed each", {W{"1", Names{"b"}, Names{"b"}, 0}, W{"2", Names{"a"}, std::nullopt, 0}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    queue::QueueScan scan;
    scan.waiters = c.waiters;
    EXPECT_EQ(pool::first_unreserved(ranked, scan, pool.candidates), c.chosen);
  }
}

// The base host has 4 cores, no jobs and 8 GiB free, and each case spoils one or more of these.
// The reasons are tried in a fixed order and the first that applies is the text; when none
// applies, the text is just "busy".
TEST(WaitReasons, TheFirstReasonThatAppliesForEachEligibleHost) {
  struct Case {
    const char* what;
    std::function<void(Config&, HostConfig&, pool::Probe&, needs::Requirements&, queue::QueueScan&)> setup;
    std::optional<std::string> reason;
  };
  using W = queue::QueueWaiter;
  const Case cases[] = {
      {"every job slot taken", [](auto&, HostConfig& h, pool::Probe& p, auto&, auto&) {
         // A max_jobs below the 4 cores is the limit. When it is not set, the core count is, as
         // the next case shows with 5 of 4.
         h.max_jobs = 2;
         p.jobs = 2;
       }, "h: 2 of 2 job slots in use"},
      {"the core count is the limit", [](auto&, auto&, pool::Probe& p, auto&, auto&) { p.jobs = 5; },
       "h: 5 of 4 job slots in use"},
      {"less free than one job reserves", [](auto&, auto&, pool::Probe& p, auto&, auto&) {
         p.facts.mem_avail = kGiB;
       }, "h: 1.0 GiB free, 1.5 GiB needed per job"},
      {"GiB with one decimal however large", [](Config& c, auto&, pool::Probe& p, auto&, auto&) {
         c.defaults.job_mem = "12G";
         p.facts.mem_avail = 21 * kGiB / 2;
       }, "h: 10.5 GiB free, 12.0 GiB needed per job"},
      {"a reserve of 0 is never short", [](Config& c, auto&, pool::Probe& p, auto&, auto&) {
         // A reserve of 0 passes even with 0 bytes free, since the comparison is free < reserve.
         // Without a repository no other memory rule applies, which leaves "busy".
         c.defaults.job_mem = "0";
         p.facts.mem_avail = 0;
       }, "h: busy"},
      {"no peak on record while a job runs", [](auto&, auto&, pool::Probe& p, needs::Requirements& r, auto&) {
         r = with_repo();
         p.jobs = 1;
       }, "h: 1 yarvo jobs already run here and no host has a memory peak on record for this repository, so it "
          "waits to be measured alone"},
      {"short of memory while busy", [](auto&, auto&, pool::Probe& p, needs::Requirements& r, auto&) {
         // The need is the peak plus a tenth, 4 + 0.4 = 4.4 GiB. The 3 GiB free is above the 1.5
         // GiB job reserve, so the per-job reason does not come first.
         r = with_repo();
         p.jobs = 1;
         p.mem_peaks["r1"] = 4 * kGiB;
         p.facts.mem_avail = 3 * kGiB;
       }, "h: 3.0 GiB of memory free, this repository needs about 4.4 GiB"},
      {"short of disk", [](auto&, auto&, pool::Probe& p, needs::Requirements& r, auto&) {
         // The need is 5 GiB plus the least margin of 1 GiB. The 2048 evictable bytes count
         // towards the room but are far too few to close the gap. With no job running, the
         // unrecorded peak gives no reason of its own.
         r = with_repo();
         p.footprints["r1"] = 5 * kGiB;
         p.disk_free = kGiB;
         p.disk_used = 2048;
       }, "h: 1.0 GiB free (2.0 KiB of it evictable), this repository needs about 6.0 GiB"},
      {"footprint checks off", [](auto&, auto&, pool::Probe& p, needs::Requirements& r, auto&) {
         r = with_repo();
         // Without this flag the running job with no recorded peak would already give the
         // "measured alone" text, and the disk shortfall would be a reason too. Both have to go
         // silent.
         r.ignore_footprint = true;
         p.jobs = 1;
         p.footprints["r1"] = 5 * kGiB;
         p.disk_free = kGiB;
       }, "h: busy"},
      {"owed to a run ahead", [](auto&, auto&, auto&, auto&, queue::QueueScan& s) {
         s.waiters.push_back(W{"1", std::nullopt, std::nullopt, 0});
       }, "h: reserved for runs ahead in the queue"},
      {"a run ahead that can never use it", [](auto&, auto&, auto&, auto&, queue::QueueScan& s) {
         s.waiters.push_back(W{"1", std::vector<std::string>{"x"}, std::vector<std::string>{}, 0});
       }, "h: busy"},
      {"slots before memory before the queue", [](auto&, HostConfig& h, pool::Probe& p, auto&, queue::QueueScan& s) {
         // Three reasons hold at once here: no slot, no memory and a waiter that has published
         // nothing. Only the slot text may come out.
         h.max_jobs = 1;
         p.jobs = 1;
         p.facts.mem_avail = 0;
         s.waiters.push_back(W{"1", std::nullopt, std::nullopt, 0});
       }, "h: 1 of 1 job slots in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Config config;
    HostConfig host;
    pool::Probe p = yt::probe(4, 0);
    p.facts.mem_avail = 8 * kGiB;
    needs::Requirements r;
    queue::QueueScan scan;
    // The setup edits the local values, so it has to run before the host and its probe are put
    // into the pool.
    c.setup(config, host, p, r, scan);
    yt::Pool pool;
    pool.add("h", p) = host;
    pool.hosts.back().name = "h";
    EXPECT_EQ(pool::wait_reason(config, r, pool.candidates[0], scan), c.reason);
    // The list form over a single candidate has to give the same text as the call for that one
    // host.
    EXPECT_EQ(pool::wait_reasons(config, r, pool.candidates, scan),
              c.reason ? std::vector<std::string>{*c.reason} : std::vector<std::string>{});
  }
}

TEST(WaitReasons, OnlyEligibleHostsInCandidateOrder) {
  Config config;
  yt::Pool pool;
  pool.add("b", yt::probe(2, 2));
  pool.add_failed("down", "refused");
  pool::Probe win = yt::probe(2, 2);
  win.facts.os = "windows";
  pool.add("win", win);
  pool.add("a", yt::probe(2, 0));
  needs::Requirements r;
  r.pool_os = "linux";
  // A host without a probe is not eligible, so it gives no reason at all, rather than a text about
  // the failure.
  EXPECT_EQ(pool::wait_reason(config, r, pool.candidates[1], {}), std::nullopt);
  // Neither the failed nor the windows host appears, and the order is that in which hosts were
  // added, not by name or load. Host a has free slots and still gets a line, with the fallback
  // text.
  EXPECT_EQ(pool::wait_reasons(config, r, pool.candidates, {}),
            (std::vector<std::string>{"b: 2 of 2 job slots in use", "a: busy"}));
}

// Decisions against a real queue directory.
class Decide : public ::testing::Test {
 protected:
  yt::TempDir temp{"yarvo-decide"};
  // Built from temp, so it has to be declared after it: members are initialised in the order of
  // declaration and destroyed in reverse, which keeps the directory in place as long as the queue.
  queue::Queue q = queue::open_queue(temp.path());
  Config config;
  yt::Pool pool;
  std::vector<std::string> notes;
  // Collects the notes meant for the user, so that a test can compare the exact texts and show
  // that nothing else was printed.
  pool::NotePrinter printer = [this](const std::string& text) { notes.push_back(text); };

  // With no memory reserved per job, the job reserve cannot turn a host away. What decides in
  // these tests is slots, recorded peaks, disk and the queue.
  void SetUp() override { config.defaults.job_mem = "0"; }

  // A null ticket stands for a run that is not in the queue itself. Every waiter then counts as
  // ahead of it. The candidates are changed by the call, so a second decision needs fresh ones.
  Result<pool::QueueDecision> decide(const needs::Requirements& r, const queue::QueueTicket* ticket = nullptr) {
    return pool::decide(q, printer, ticket, config, pool.candidates, r);
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    // A directory iterator gives entries in no particular order, hence the sort below.
    for (const auto& e : fs::directory_iterator(q.dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // A ticket's side files share its path and differ only in the extension, so "eligible", "ready"
  // and "overtaken" are all read through this.
  static std::string side(const queue::QueueTicket& ticket, const char* extension) {
    return yt::read_file(fs::path(ticket.path()).replace_extension(extension));
  }
};

TEST_F(Decide, ClaimsTheBestHostWithItsRepositoryAndPublishesTheLists) {
  for (auto [name, jobs] : {std::pair{"a", 2u}, {"b", 0u}, {"c", 4u}}) {  // c at its limit: eligible, not ready
    pool::Probe p = yt::probe(4, jobs);
    // The peak is needed for host a to be ready: it already runs 2 jobs, and a repository without
    // a peak would have to wait there to be measured alone.
    p.mem_peaks["r1"] = kGiB;
    pool.add(name, p);
  }
  pool.add_failed("down", "refused");
  auto ticket = queue::take_ticket(q);
  ASSERT_TRUE(ticket);
  yt::LogCapture log;
  auto decided = decide(with_repo(), &ticket.value());
  ASSERT_TRUE(decided) << decided.error();
  auto* claimed = std::get_if<pool::QueueDecision::Claimed>(&decided.value().value);
  ASSERT_NE(claimed, nullptr);
  EXPECT_EQ(claimed->index, 1u);
  EXPECT_EQ(claimed->claim.host(), "b");
  EXPECT_EQ(yt::read_file(fs::path(claimed->claim.path()).replace_extension("repo")), "r1");
  // The eligible list follows the candidates and includes the full host c. The ready list below
  // follows the ranking, with idle b before a, and leaves c out.
  EXPECT_EQ(side(ticket.value(), "eligible"), "a\nb\nc");
  EXPECT_EQ(side(ticket.value(), "ready"), "b\na");
  EXPECT_NE(log.text().find("info picked host=\"b\" position=0"), std::string::npos) << log.text();
  EXPECT_TRUE(notes.empty());
  // The lock file is left in place after the decision, so its presence does not mean that a
  // decision is under way.
  EXPECT_TRUE(fs::exists(q.dir / "decide.lock"));
}

TEST_F(Decide, PendingClaimsCountBeforeFiltering) {
  // Starts over with unadjusted probes. Decisions add the pending claims to the candidates in
  // place, so reusing them would count the claim on a twice and show 2 jobs instead of 1.
  const auto probe_again = [this] {
    pool = yt::Pool{};
    pool.add("a", yt::probe(4, 0)).max_jobs = 1;
    pool.add("b", yt::probe(4, 3));
  };
  probe_again();
  // The claim is made as "A" and has to count against host "a". It fills that host's single slot,
  // 0 + 1 of 1, so the otherwise idle a loses to b with 3 of 4 slots in use.
  auto held = queue::claim_host(q, "A", std::nullopt);
  ASSERT_TRUE(held);
  auto decided = decide({});
  ASSERT_TRUE(decided) << decided.error();
  auto* claimed = std::get_if<pool::QueueDecision::Claimed>(&decided.value().value);
  ASSERT_NE(claimed, nullptr);
  EXPECT_EQ(claimed->claim.host(), "b");
  // The candidates come back adjusted.
  EXPECT_EQ(pool.probe_of(0).jobs, 1u);
  // With b held as well, both are full at the next decision.
  probe_again();
  auto again = decide({});
  ASSERT_TRUE(again) << again.error();
  auto* wait = std::get_if<pool::QueueDecision::Wait>(&again.value().value);
  ASSERT_NE(wait, nullptr);
  EXPECT_EQ(wait->reasons, (std::vector<std::string>{"a: 1 of 1 job slots in use", "b: 4 of 4 job slots in use"}));
}

TEST_F(Decide, NoEligibleHostWritesNothing) {
  pool::Probe win = yt::probe();
  win.facts.os = "windows";
  pool.add("win", win);
  pool.add_failed("down", "refused");
  auto ticket = queue::take_ticket(q);
  ASSERT_TRUE(ticket);
  // Known contents written beforehand show that the decision leaves both lists alone, where an
  // empty list would not be told from one that was rewritten as empty.
  ASSERT_TRUE(queue::write_eligible(ticket.value(), {"old"}));
  ASSERT_TRUE(queue::write_ready(ticket.value(), {"old"}));
  needs::Requirements r;
  r.pool_os = "linux";
  auto decided = decide(r, &ticket.value());
  ASSERT_TRUE(decided) << decided.error();
  EXPECT_TRUE(std::holds_alternative<pool::QueueDecision::NoEligible>(decided.value().value));
  EXPECT_EQ(side(ticket.value(), "eligible"), "old");
  EXPECT_EQ(side(ticket.value(), "ready"), "old");
  for (const auto& name : files()) EXPECT_FALSE(name.ends_with(".claim")) << name;
}

TEST_F(Decide, APassedWaiterIsOwedTheHostAfterItsThirdPass) {
  pool.add("a", yt::probe(4, 0));
  auto earlier = queue::take_ticket(q);
  ASSERT_TRUE(earlier);
  ASSERT_TRUE(queue::write_eligible(earlier.value(), {"a"}));
  ASSERT_TRUE(queue::write_ready(earlier.value(), {}));
  // Two passes are already on record. The waiter could use the host in principle but is not ready
  // for it, so one more run may go ahead, and that pass brings the count to 3.
  yt::write_file(fs::path(earlier.value().path()).replace_extension("overtaken"), "2");
  {
    yt::LogCapture log;
    auto decided = decide({});
    ASSERT_TRUE(decided) << decided.error();
    ASSERT_TRUE(std::holds_alternative<pool::QueueDecision::Claimed>(decided.value().value));
    EXPECT_EQ(side(earlier.value(), "overtaken"), "3");
    EXPECT_EQ(count_of(log.text(), "a waiter that cannot fit was passed"), 1u) << log.text();
    EXPECT_NE(log.text().find("info picked host=\"a\" position=1"), std::string::npos) << log.text();
  }
  // Only the candidates are replaced; the claim and the waiter's files stay in the queue
  // directory. At most one of the 4 slots is taken by a claim, so the wait below comes from the
  // reservation alone.
  pool.candidates.clear();
  pool.add("a", yt::probe(4, 0));
  auto next = decide({});
  ASSERT_TRUE(next) << next.error();
  auto* wait = std::get_if<pool::QueueDecision::Wait>(&next.value().value);
  ASSERT_NE(wait, nullptr);
  EXPECT_EQ(wait->reasons, std::vector<std::string>{"a: reserved for runs ahead in the queue"});
  // Waiting takes no host from anyone, so the count must not rise.
  EXPECT_EQ(side(earlier.value(), "overtaken"), "3");
}

TEST_F(Decide, OnlyWaitersAheadOfTheCallerAreOwedAnything) {
  pool.add("a", yt::probe(4, 0));
  auto mine = queue::take_ticket(q);
  auto later = queue::take_ticket(q);  // has published nothing: owed every host
  ASSERT_TRUE(mine && later);
  {
    auto decided = decide({}, &mine.value());
    ASSERT_TRUE(decided) << decided.error();
    EXPECT_TRUE(std::holds_alternative<pool::QueueDecision::Claimed>(decided.value().value));
  }
  // A run without a ticket sees every waiter, the later one included.
  pool.candidates.clear();
  pool.add("a", yt::probe(4, 0));
  auto decided = decide({});
  ASSERT_TRUE(decided) << decided.error();
  auto* wait = std::get_if<pool::QueueDecision::Wait>(&decided.value().value);
  ASSERT_NE(wait, nullptr);
  EXPECT_EQ(wait->reasons, std::vector<std::string>{"a: reserved for runs ahead in the queue"});
}

TEST_F(Decide, AnIdleHostShortOfMemoryIsUsedAloneWithANote) {
  pool::Probe p = yt::probe(4, 0);
  p.mem_peaks["r1"] = 3 * kGiB;
  p.facts.mem_total = 16 * kGiB;
  // The need is 3 GiB plus a tenth, about 3.3 GiB, which the 16 GiB in total can hold but the 2
  // GiB free cannot. With no job running here, no yarvo job will end and give memory back, so the
  // host is used at once.
  p.facts.mem_avail = 2 * kGiB;
  pool.add("a", p);
  yt::LogCapture log;
  auto decided = decide(with_repo());
  ASSERT_TRUE(decided) << decided.error();
  ASSERT_TRUE(std::holds_alternative<pool::QueueDecision::Claimed>(decided.value().value));
  const std::string text =
      "2.0 GiB of memory free on an idle helper, this repository needs about 3.3 GiB; running alone there instead "
      "of waiting for memory that will not free";
  EXPECT_EQ(notes, std::vector<std::string>{text});
  // The same text goes to the log as a warning, with the host in a field of its own.
  EXPECT_NE(log.text().find("warning running alone host=\"a\" warning=\"" + text + "\""), std::string::npos)
      << log.text();
}

TEST_F(Decide, HostsShortOfDiskAreNamedWhenAnotherIsUsed) {
  for (const char* name : {"a", "b", "c"}) {
    pool::Probe p = yt::probe(4, 0);
    p.footprints["r1"] = 10 * kGiB;
    p.disk_free = 100 * kGiB;
    pool.add(name, p);
  }
  // Each host needs 10 GiB plus a margin of 1 GiB. With 1 and 2 GiB free, a and b fall short and
  // only c can be used; the note names both in candidate order.
  pool.probe_of(0).disk_free = kGiB;
  pool.probe_of(1).disk_free = 2 * kGiB;
  auto decided = decide(with_repo());
  ASSERT_TRUE(decided) << decided.error();
  auto* claimed = std::get_if<pool::QueueDecision::Claimed>(&decided.value().value);
  ASSERT_NE(claimed, nullptr);
  EXPECT_EQ(claimed->claim.host(), "c");
  EXPECT_EQ(notes, std::vector<std::string>{
                       "skipped for disk room: a: 1.0 GiB free (0 B of it evictable), this repository needs about "
                       "11.0 GiB; b: 2.0 GiB free (0 B of it evictable), this repository needs about 11.0 GiB; "
                       "using c"});
}

TEST_F(Decide, EveryIdleHostShortOfDiskUsesTheRoomiestWithTheFallbackWarning) {
  for (const char* name : {"a", "b"}) {
    pool::Probe p = yt::probe(4, 0);
    p.footprints["r1"] = 10 * kGiB;
    p.disk_free = kGiB;
    pool.add(name, p);
  }
  // Both hosts stay below the 11 GiB needed, so the choice falls to the one with more room, 3 GiB
  // against 1. With equal room the case would not show that room decides.
  pool.probe_of(1).disk_free = 3 * kGiB;
  auto decided = decide(with_repo());
  ASSERT_TRUE(decided) << decided.error();
  auto* claimed = std::get_if<pool::QueueDecision::Claimed>(&decided.value().value);
  ASSERT_NE(claimed, nullptr);
  EXPECT_EQ(claimed->claim.host(), "b");
  // A host taken through the fallback is claimed with its repository like any other, so later
  // decisions can count this footprint against its disk.
  EXPECT_EQ(yt::read_file(fs::path(claimed->claim.path()).replace_extension("repo")), "r1");
  EXPECT_EQ(notes, std::vector<std::string>{
                       "no helper has disk room for this repository's recorded footprint (about 11.0 GiB; the "
                       "roomiest, b, can free 3.0 GiB); running there anyway. The record may be stale: `yarvo gc "
                       "--repo r1` forgets it, `--ignore-footprint` skips the check"});
}

}  // namespace
