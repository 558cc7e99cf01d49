// The shared rules of the host choice on synthetic candidates: the memory
// rule and its texts, the disk rule's arithmetic, the footprint fallback, the
// warning for a pinned host, the reason lines and the error when nothing is
// usable, the priority word, and memory peaks filled in from other hosts.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "pool/footprint.hpp"
#include "pool/pool.hpp"
#include "pool/pool_choice_support.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace yarvo;
namespace yt = yarvo::testing;
using yt::kGiB;

constexpr std::uint64_t kMiB = 1048576;
// The value at which sums and products are held instead of wrapping. Used for figures no real host
// reports, to reach those limits.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Sets the repository under which peaks and footprints are looked up. Another name, such as "r2",
// gives a repository with no record on these probes.
needs::Requirements with_repo(std::string repo = "r1") {
  needs::Requirements r;
  r.footprint_repo = std::move(repo);
  return r;
}

// Builds needs through the real parser, so the tests depend on the same terms a user would write.
// The expectation prints the parse error before value() is reached.
needs::Requirements parsed(std::vector<std::string> terms) {
  auto r = needs::parse_requirements(terms, {});
  EXPECT_TRUE(r) << r.error();
  return r.value();
}

// Counts hits from each position after the previous one, so repeated lines in a captured log show
// up as more than 1.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The need is the peak plus a tenth of it, but at least 256 MiB more. The rule looks first for a
// peak, then at the total, then at the free memory, and the number of running jobs splits the
// shortage into an idle and a busy kind.
TEST(MemoryRule, VerdictsAndTheirTexts) {
  namespace fit = pool::fit;
  const std::uint64_t four_need = 4 * kGiB + 4 * kGiB / 10;  // a tenth above 256 MiB
  struct Case {
    const char* what;
    std::optional<std::uint64_t> peak;
    std::uint32_t jobs;
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> avail;
    // Carries the figures the verdict was based on, so the comparison checks the numbers as well
    // as the kind.
    pool::MemoryFit verdict;
    // Empty both for a fit and for verdicts that keep no run away: unknown figures, and a shortage
    // on an idle host, where the run goes ahead alone.
    std::optional<std::string> why;
  };
  // For a 1 GiB peak a tenth is about 102 MiB, so the 256 MiB margin applies and the need is 1.25
  // GiB. One byte less in total is over the total, while exactly that much fits. For the huge peak
  // the need stops at the largest value, so it cannot wrap to a small one that would seem to fit.
  const Case cases[] = {
      {"no peak, nothing running", std::nullopt, 0, 16 * kGiB, kGiB, fit::Unknown{}, std::nullopt},
      {"no peak, one job running", std::nullopt, 1, 16 * kGiB, 8 * kGiB, fit::Unmeasured{1},
       "1 yarvo jobs already run here and no host has a memory peak on record for this repository, so it waits to "
       "be measured alone"},
      {"total below peak plus a tenth", 4 * kGiB, 0, 4 * kGiB, 4 * kGiB, fit::OverTotal{4 * kGiB, 4 * kGiB, four_need},
       "4.0 GiB of memory in total, this repository's recorded peak is 4.0 GiB (4.4 GiB with margin)"},
      {"a small peak takes the 256 MiB margin", kGiB, 0, kGiB + 256 * kMiB - 1, kGiB,
       fit::OverTotal{kGiB + 256 * kMiB - 1, kGiB, kGiB + 256 * kMiB},
       "1.2 GiB of memory in total, this repository's recorded peak is 1.0 GiB (1.2 GiB with margin)"},
      {"total and free exactly the need", kGiB, 0, kGiB + 256 * kMiB, kGiB + 256 * kMiB, fit::Fits{}, std::nullopt},
      {"free not reported", kGiB, 1, 16 * kGiB, std::nullopt, fit::Unknown{}, std::nullopt},
      {"total not reported, enough free", kGiB, 0, std::nullopt, 2 * kGiB, fit::Fits{}, std::nullopt},
      {"short while idle", 4 * kGiB, 0, 16 * kGiB, 3 * kGiB, fit::ShortIdle{3 * kGiB, four_need}, std::nullopt},
      {"short while busy", 4 * kGiB, 2, 16 * kGiB, 3 * kGiB, fit::ShortBusy{3 * kGiB, four_need},
       "3.0 GiB of memory free, this repository needs about 4.4 GiB"},
      {"a huge peak saturates instead of wrapping", kMax - 5, 0, 16 * kGiB, 16 * kGiB,
       fit::OverTotal{16 * kGiB, kMax - 5, kMax},
       "16.0 GiB of memory in total, this repository's recorded peak is 16777216.0 TiB (16777216.0 TiB with "
       "margin)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pool::Probe p = yt::probe(4, c.jobs);
    if (c.peak) p.mem_peaks["r1"] = *c.peak;
    // A peak of another repository, small enough to fit anywhere. It must not stand in for r1,
    // least of all in the cases without a peak.
    p.mem_peaks["other"] = 1;
    p.facts.mem_total = c.total;
    p.facts.mem_avail = c.avail;
    const pool::MemoryFit verdict = pool::memory_verdict(p, "r1");
    EXPECT_EQ(verdict, c.verdict);
    EXPECT_EQ(pool::memory_why(verdict), c.why);
    EXPECT_EQ(pool::host_memory_why(with_repo(), p), c.why);
    needs::Requirements off = with_repo();
    // The same probe with the checks off: no verdict may give a reason, whatever the figures say.
    off.ignore_footprint = true;
    EXPECT_EQ(pool::host_memory_why(off, p), std::nullopt);
  }
}

// The need is the footprint plus a tenth, at least 1 GiB, plus the Windows drive's reserve where
// there is one. The room is the free disk plus what can be evicted. Each sum is held at the
// largest value.
TEST(DiskRule, MarginSumsAndTheWindowsReserve) {
  struct Case {
    const char* what;
    std::optional<std::uint64_t> footprint;
    std::optional<std::uint64_t> free;
    std::optional<std::uint64_t> used;
    std::optional<std::uint64_t> reserve;  // a WSL helper's Windows drive
    // False when the free figure or the footprint is absent: there is then no result, and the need
    // and room of 0 in that row are not compared.
    bool applies;
    std::uint64_t need;
    std::uint64_t room;
  };
  // A footprint whose tenth is computed as F * 10 / 100 with the product held
  // at the largest value: not the same as F / 10.
  const std::uint64_t wide = kMax / 5;
  // Worked through: 20 + 2 = 22 GiB needed against 10 + 5 = 15 of room; 5 + 1 + 3 = 9 with the
  // reserve. For the wide footprint the product with 10 already hits the largest value, so the
  // margin is kMax / 100, half of what a plain division by 10 would give.
  const Case cases[] = {
      {"a tenth of a big footprint", 20 * kGiB, 10 * kGiB, 5 * kGiB, std::nullopt, true, 22 * kGiB, 15 * kGiB},
      {"at least 1 GiB", 5 * kGiB, kGiB, std::nullopt, std::nullopt, true, 6 * kGiB, kGiB},
      {"a tenth rounded down", 10 * kGiB + 10, kGiB, 0, std::nullopt, true, 11 * kGiB + 11, kGiB},
      {"the Windows drive's reserve joins the need", 5 * kGiB, 100 * kGiB, std::nullopt, 3 * kGiB, true, 9 * kGiB,
       100 * kGiB},
      {"the product saturates", wide, kGiB, std::nullopt, std::nullopt, true, wide + kMax / 100, kGiB},
      {"the need saturates", kMax - 1, kGiB, std::nullopt, std::nullopt, true, kMax, kGiB},
      {"the reserve saturates the need", 5 * kGiB, kGiB, std::nullopt, kMax - 5 * kGiB, true, kMax, kGiB},
      {"the room saturates", kGiB, kMax, 5, std::nullopt, true, 2 * kGiB, kMax},
      {"no free-disk figure: no rule", 5 * kGiB, std::nullopt, kGiB, std::nullopt, false, 0, 0},
      {"no footprint on record: no rule", std::nullopt, kGiB, kGiB, std::nullopt, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pool::Probe p = yt::probe();
    if (c.footprint) p.footprints["r1"] = *c.footprint;
    // The largest footprint there is, under another name. If it were picked up for r1, the need
    // would jump to the limit in each case.
    p.footprints["other"] = kMax;
    p.disk_free = c.free;
    p.disk_used = c.used;
    if (c.reserve) {
      // Only a probe with a Windows drive has a reserve; without one the need is the footprint and
      // its margin alone.
      p.win = pool::WinDrive{};
      p.win->reserve = *c.reserve;
    }
    const auto disk = pool::disk_rule(with_repo(), p);
    // Has to stop the test on a mismatch, because the lines below dereference the result.
    ASSERT_EQ(disk.has_value(), c.applies);
    if (!c.applies) continue;
    EXPECT_EQ(disk->need, c.need);
    EXPECT_EQ(disk->room, c.room);
    EXPECT_EQ(disk->free, *c.free);
    // An unreported use counts as 0 evictable bytes, whereas an unreported free figure switches
    // the rule off.
    EXPECT_EQ(disk->evictable, c.used.value_or(0));
  }
}

TEST(DiskRule, ShortfallTextAndWhenItIsChecked) {
  yt::Pool pool;
  pool::Probe p = yt::probe();
  p.footprints["r1"] = 5 * kGiB;
  p.disk_free = kGiB;
  p.disk_used = 512;
  pool.add("h1", p);
  pool.add_failed("down", "unreachable");
  EXPECT_EQ(pool::host_disk_why(with_repo(), pool.candidates[0]),
            "h1: 1.0 GiB free (512 B of it evictable), this repository needs about 6.0 GiB");
  // A host that could not be probed has no figures, so it has no disk reason either. Its failure
  // is reported elsewhere, in the host lines.
  EXPECT_EQ(pool::host_disk_why(with_repo(), pool.candidates[1]), std::nullopt);
  needs::Requirements ignored = with_repo();
  ignored.ignore_footprint = true;
  EXPECT_EQ(pool::host_disk_why(ignored, pool.candidates[0]), std::nullopt);
  // A need of mem>=0 switches off the disk check too, just like the flag, although it speaks of
  // memory.
  needs::Requirements mem_zero = parsed({"mem>=0"});
  mem_zero.footprint_repo = "r1";
  EXPECT_EQ(pool::host_disk_why(mem_zero, pool.candidates[0]), std::nullopt);
  // The disk is just as short, but r2 has no footprint on this host, so there is nothing to
  // measure it against.
  EXPECT_EQ(pool::host_disk_why(with_repo("r2"), pool.candidates[0]), std::nullopt);
}

// Three idle helpers, each short of disk for a 10 GiB footprint (11 GiB
// needed): a has 2 GiB of room, b and c 4 GiB each.
yt::Pool short_of_disk() {
  yt::Pool pool;
  // Free and evictable bytes are passed apart so that the same room can be made in two ways.
  const auto add = [&](const std::string& name, std::uint64_t free, std::uint64_t used) {
    pool::Probe p = yt::probe();
    p.footprints["r1"] = 10 * kGiB;
    p.disk_free = free;
    p.disk_used = used;
    pool.add(name, p);
  };
  add("a", 2 * kGiB, 0);
  // Reaches 3 + 1 = 4 GiB and so ties with c, which has 4 free outright. By free disk alone c
  // would win; by room the two are equal and the earlier one, b, is taken.
  add("b", 3 * kGiB, kGiB);
  add("c", 4 * kGiB, 0);
  return pool;
}

// The fallback gives a host only if every eligible host is idle and known to be short. One with
// room, a running job or an unknown figure is enough to withhold it, since using or waiting for
// that host is the better way out.
TEST(FootprintFallback, TheRoomiestIdleHostOnlyWhenEveryEligibleHostIsShort) {
  struct Case {
    const char* what;
    std::function<void(yt::Pool&, needs::Requirements&)> setup;
    // Empty when there is no fallback.
    std::optional<std::string> host;
  };
  // A room of exactly 11 GiB meets the need of 11 and counts as enough. The later rows add hosts
  // that would withhold the fallback if they were eligible, and show that an ineligible host has
  // no say.
  const Case cases[] = {
      {"every host short and idle: the roomiest, earliest on a tie", [](auto&, auto&) {}, "b"},
      {"one host has room", [](yt::Pool& p, auto&) { p.probe_of(0).disk_free = 11 * kGiB; }, std::nullopt},
      {"one host runs a job", [](yt::Pool& p, auto&) { p.probe_of(0).jobs = 1; }, std::nullopt},
      {"one host has no footprint record", [](yt::Pool& p, auto&) { p.probe_of(2).footprints.clear(); },
       std::nullopt},
      {"one host reports no free disk", [](yt::Pool& p, auto&) { p.probe_of(1).disk_free.reset(); }, std::nullopt},
      {"an unreachable host is not looked at", [](yt::Pool& p, auto&) { p.add_failed("down", "refused"); }, "b"},
      {"a host outside the pool OS is not looked at", [](yt::Pool& p, needs::Requirements& r) {
         r.pool_os = "linux";
         // Has both a running job and 100 GiB of room. Either would withhold the fallback, so
         // getting b shows that the host was left out before its figures were read.
         pool::Probe roomy = yt::probe(4, 1);
         roomy.facts.os = "windows";
         roomy.footprints["r1"] = 10 * kGiB;
         roomy.disk_free = 100 * kGiB;
         p.add("win", roomy);
       }, "b"},
      {"a host whose total memory cannot hold the peak is not looked at", [](yt::Pool& p, auto&) {
         pool::Probe small = yt::probe();
         small.mem_peaks["r1"] = 8 * kGiB;
         // The peak of 8 GiB needs 8.8 with its margin, so 4 GiB in total rules this host out for
         // good, and its ample disk must not count.
         small.facts.mem_total = 4 * kGiB;
         small.footprints["r1"] = 10 * kGiB;
         small.disk_free = 100 * kGiB;
         p.add("small", small);
       }, "b"},
      {"a host that fails the needs is not looked at", [](yt::Pool& p, needs::Requirements& r) {
         // Only the needs are taken over, which leaves the repository set by with_repo in place.
         r.needs = parsed({"cores>=4"}).needs;
         pool::Probe two = yt::probe(2, 0);
         two.footprints["r1"] = 10 * kGiB;
         two.disk_free = 100 * kGiB;
         p.add("two", two);
       }, "b"},
      {"no eligible host at all", [](yt::Pool&, needs::Requirements& r) { r.pool_os = "windows"; }, std::nullopt},
      {"--ignore-footprint", [](auto&, needs::Requirements& r) { r.ignore_footprint = true; }, std::nullopt},
      {"a mem>=0 need", [](auto&, needs::Requirements& r) { r.needs = parsed({"mem>=0"}).needs; }, std::nullopt},
      {"a named host", [](auto&, needs::Requirements& r) { r.host = "b"; }, std::nullopt},
      {"no repository", [](auto&, needs::Requirements& r) { r.footprint_repo.reset(); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, as the setups change the probes and add hosts.
    yt::Pool pool = short_of_disk();
    needs::Requirements r = with_repo();
    c.setup(pool, r);
    const auto room = pool::no_disk_room(r, pool.candidates);
    ASSERT_EQ(room.has_value(), c.host.has_value());
    if (room) {
      EXPECT_EQ(room->first, *c.host);
    }
  }
  // The pool is a temporary that is gone after this statement, so the result has to hold its own
  // text for the checks below.
  const auto room = pool::no_disk_room(with_repo(), short_of_disk().candidates);
  ASSERT_TRUE(room);
  EXPECT_EQ(room->second,
            "no helper has disk room for this repository's recorded footprint (about 11.0 GiB; the roomiest, b, can "
            "free 4.0 GiB); running there anyway. The record may be stale: `yarvo gc --repo r1` forgets it, "
            "`--ignore-footprint` skips the check");
}

// A pinned host is used whatever the rules say, so a poor fit gives a warning and no refusal. Only
// one reason is named, and an unmeasured repository is no reason, since waiting is not an option
// here.
TEST(PinnedHostFootprint, WarnsAboutMemoryFirstThenDiskButNotUnmeasured) {
  const std::string disk_text = "1.0 GiB free (0 B of it evictable), this repository needs about 6.0 GiB";
  const std::string busy_text = "3.0 GiB of memory free, this repository needs about 4.4 GiB";
  struct Case {
    const char* what;
    std::function<void(pool::Probe&, needs::Requirements&)> setup;
    std::optional<std::string> reason;
  };
  // The base host fits easily: 4.4 GiB needed of 32 free and 6 GiB of 100 on disk. Each row then
  // changes just the figures it is about.
  const Case cases[] = {
      {"fits", [](auto&, auto&) {}, std::nullopt},
      {"over the total memory", [](pool::Probe& p, auto&) { p.facts.mem_total = 4 * kGiB; },
       "4.0 GiB of memory in total, this repository's recorded peak is 4.0 GiB (4.4 GiB with margin)"},
      {"short of free memory while busy", [](pool::Probe& p, auto&) {
         p.facts.mem_avail = 3 * kGiB;
         // The running job turns the shortage into the busy kind. With the same 3 GiB on an idle
         // host there is no warning, as the next row shows.
         p.jobs = 1;
       }, busy_text},
      {"short of free memory while idle", [](pool::Probe& p, auto&) { p.facts.mem_avail = 3 * kGiB; },
       std::nullopt},
      {"short of disk", [](pool::Probe& p, auto&) { p.disk_free = kGiB; }, disk_text},
      {"memory before disk", [](pool::Probe& p, auto&) {
         p.facts.mem_avail = 3 * kGiB;
         p.jobs = 1;
         p.disk_free = kGiB;
       }, busy_text},
      {"unmeasured gives no memory warning", [](pool::Probe& p, auto&) {
         p.mem_peaks.clear();
         p.jobs = 3;
       }, std::nullopt},
      {"unmeasured and short of disk", [](pool::Probe& p, auto&) {
         p.mem_peaks.clear();
         // The memory rule finds the repository unmeasured, but that must not end the check early:
         // the disk text still has to come through.
         p.jobs = 3;
         p.disk_free = kGiB;
       }, disk_text},
      {"checks off with --ignore-footprint", [](pool::Probe& p, needs::Requirements& r) {
         r.ignore_footprint = true;
         p.facts.mem_total = kGiB;
         p.disk_free = kGiB;
       }, std::nullopt},
      {"checks off with mem>=0", [](pool::Probe& p, needs::Requirements& r) {
         r.needs = parsed({"mem>=0"}).needs;
         p.facts.mem_total = kGiB;
         p.disk_free = kGiB;
       }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pool::Probe p = yt::probe();
    p.mem_peaks["r1"] = 4 * kGiB;
    p.facts.mem_total = 64 * kGiB;
    p.facts.mem_avail = 32 * kGiB;
    p.footprints["r1"] = 5 * kGiB;
    p.disk_free = 100 * kGiB;
    needs::Requirements r = with_repo();
    c.setup(p, r);
    const auto warning = pool::check_footprint_fits(r, p);
    if (!c.reason) {
      EXPECT_EQ(warning, std::nullopt);
      // Leaves before the lines below, which read the expected reason.
      continue;
    }
    // Both kinds of reason go into the same sentence, so the table holds only the part in
    // brackets.
    EXPECT_EQ(warning, "this repository's recorded footprint may not fit here (" + *c.reason +
                           "); running anyway because the host is pinned. `yarvo gc --repo r1` forgets stale "
                           "records, `--ignore-footprint` silences this");
  }
}

// One host for each reason line, in list order.
yt::Pool every_kind_of_host() {
  yt::Pool pool;
  pool.add_failed("down", "connection refused");
  pool::Probe win = yt::probe(2, 0);
  win.facts.os = "windows";
  pool.add("win", win);  // outside the pool and lacking: the OS line wins
  pool.add("small", yt::probe(2, 0));
  // Enough cores for the need but too little memory for the peak, so its line changes once the
  // needs are dropped.
  pool::Probe tiny = yt::probe(8, 0);
  tiny.mem_peaks["r1"] = 8 * kGiB;
  tiny.facts.mem_total = 4 * kGiB;
  pool.add("tiny", tiny);
  // The load of 1.254 is there to show the rounding to two decimals, 1.25.
  pool::Probe busy = yt::probe(4, 2, 1.254);
  busy.mem_peaks["r1"] = kGiB;
  busy.facts.mem_total = 32 * kGiB;
  pool.add("busy", busy);
  return pool;
}

// The cases are tried in this order: unreachable, outside the pool's OS, unmet needs, a peak above
// the total memory, and last the plain load line. Each host gets one line, though several unmet
// needs are joined in it, as for small.
TEST(ReasonLines, OneLinePerHostFirstCaseWins) {
  const yt::Pool pool = every_kind_of_host();
  needs::Requirements r = parsed({"cores>=4", "label=gpu"});
  r.pool_os = "linux";
  r.footprint_repo = "r1";
  auto lines = pool::host_lines(r, pool.candidates);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "down: remote call to `down` failed: connection refused",
                       "win: windows host, outside the default linux pool (pin it with --host, or ask with --needs "
                       "os=windows)",
                       "small: lacks cores>=4: has 2 cores; lacks label=gpu: not labelled so",
                       "tiny: lacks label=gpu: not labelled so",
                       "busy: lacks label=gpu: not labelled so",
                   }));
  // Without the needs the memory and load lines show.
  r.needs.clear();
  // The repository and the pool's OS stay set, so the first two lines keep their cause and only
  // the hosts that failed the needs move on to later cases.
  lines = pool::host_lines(r, pool.candidates);
  EXPECT_EQ(lines[2], "small: load 0.00 on 2 cores, 0 yarvo jobs");
  // The margin here is a tenth of 8 GiB, which gives the 8.8 in the text.
  EXPECT_EQ(lines[3], "tiny: 4.0 GiB of memory in total, this repository's recorded peak is 8.0 GiB (8.8 GiB with "
                      "margin)");
  EXPECT_EQ(lines[4], "busy: load 1.25 on 4 cores, 2 yarvo jobs");
  // With the footprint checks off the total memory is not looked at.
  r.ignore_footprint = true;
  EXPECT_EQ(pool::host_lines(r, pool.candidates)[3], "tiny: load 0.00 on 8 cores, 0 yarvo jobs");
}

// The two errors tell the user different things: with unmet needs waiting cannot help, while
// NoHost covers hosts that are busy or could not be reached. Hosts without a probe do not count as
// lacking a need, and at least one host must have been probed.
TEST(NothingUsable, NeedsUnmetOnlyWhenEveryProbedHostLacksANeed) {
  struct Case {
    const char* what;
    std::vector<std::string> needs;
    std::function<void(yt::Pool&)> setup;
    bool needs_unmet;
  };
  // In the third row a meets cores>=4 and is merely full with 4 of 4 slots, so it alone is enough
  // to keep the error from being about the needs.
  const Case cases[] = {
      {"no need given", {}, [](yt::Pool& p) { p.add("a", yt::probe(4, 4)); }, false},
      {"every probed host lacks, one unreachable", {"cores>=8"}, [](yt::Pool& p) {
         p.add_failed("down", "refused");
         p.add("a", yt::probe(4, 0));
         p.add("b", yt::probe(2, 0));
       }, true},
      {"one probed host meets the needs but is busy", {"cores>=4"}, [](yt::Pool& p) {
         p.add("a", yt::probe(4, 4));
         p.add("b", yt::probe(2, 0));
       }, false},
      {"no host probed at all", {"cores>=4"}, [](yt::Pool& p) { p.add_failed("down", "refused"); }, false},
      {"no hosts", {"cores>=4"}, [](yt::Pool&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    yt::Pool pool;
    c.setup(pool);
    const needs::Requirements r = parsed(c.needs);
    // The call yields an error even where no peak is involved. It is made once nothing is usable,
    // and it picks the kind of error and gathers the reasons.
    const Error error = pool::check_memory_peak(r, pool.candidates);
    const std::vector<std::string> lines = pool::host_lines(r, pool.candidates);
    if (c.needs_unmet) {
      const auto* unmet = error.get_if<Error::NeedsUnmet>();
      ASSERT_NE(unmet, nullptr) << error;
      // No repository is set in these cases, so the reasons are the host lines and nothing more.
      EXPECT_EQ(unmet->reasons, lines);
    } else {
      const auto* none = error.get_if<Error::NoHost>();
      ASSERT_NE(none, nullptr) << error;
      EXPECT_EQ(none->reasons, lines);
    }
  }
}

// Both reachable hosts have a recorded peak of 8 GiB and only 4 GiB in total. The advice is added
// once after the host lines, and the log gets one warning rather than one per host.
TEST(NothingUsable, APeakNoHostCanHoldFailsFastOnceForTheFirstSuchHost) {
  const std::string fail_fast =
      "failing at once rather than waiting for memory no host has; the peak may be stale: `yarvo gc --repo r1` "
      "forgets it, `--ignore-footprint` skips the check";
  yt::Pool pool;
  pool.add_failed("down", "refused");
  for (const char* name : {"a", "b"}) {
    pool::Probe p = yt::probe(4, 1);
    p.mem_peaks["r1"] = 8 * kGiB;
    p.facts.mem_total = 4 * kGiB;
    pool.add(name, p);
  }
  {
    yt::LogCapture log;
    const Error error = pool::check_memory_peak(with_repo(), pool.candidates);
    const auto* none = error.get_if<Error::NoHost>();
    ASSERT_NE(none, nullptr) << error;
    // One line for each of the three hosts plus the advice. The check also has to stop the test on
    // a mismatch, since back() needs a list that is not empty.
    ASSERT_EQ(none->reasons.size(), 4u);
    EXPECT_EQ(none->reasons.back(), fail_fast);
    EXPECT_EQ(count_of(log.text(), "warning recorded memory peak above a helper's total memory; failing fast id=\"r1\""),
              1u)
        << log.text();
  }
  // The same with the checks switched off, or with a peak that fits: no line.
  needs::Requirements ignored = with_repo();
  ignored.ignore_footprint = true;
  needs::Requirements mem_zero = parsed({"mem>=0"});
  mem_zero.footprint_repo = "r1";
  // Each of these leaves only the three host lines: two switch the checks off, and r2 has no peak
  // on record, so there is nothing to fail fast on.
  for (const needs::Requirements& r : {ignored, mem_zero, with_repo("r2")}) {
    yt::LogCapture log;
    const Error error = pool::check_memory_peak(r, pool.candidates);
    const auto* none = error.get_if<Error::NoHost>();
    ASSERT_NE(none, nullptr) << error;
    EXPECT_EQ(none->reasons.size(), 3u);
    EXPECT_EQ(log.text().find("failing fast"), std::string::npos);
  }
}

// The word is "owner" when the helper is on battery or its owner was active lately. Otherwise it
// is the host's own setting, then the defaults table, then "low". The owner rule is left out for
// this machine and for Windows helpers.
TEST(PriorityWord, SettingsAndOwnerActivity) {
  using S = resolve::AddressSource;
  using R = remote::HelperRoute;
  struct Case {
    const char* what;
    std::function<void(Config&, HostConfig&, pool::Probe&)> setup;
    S source;
    R route;
    const char* word;
  };
  // The idle limit lies between the two owner rows: with the default setting, 299 seconds still
  // counts as active and 300 no longer does.
  const Case cases[] = {
      {"the built-in default", [](auto&, auto&, auto&) {}, S::Configured, R::Unix, "low"},
      {"the defaults table", [](Config& c, auto&, auto&) { c.defaults.priority = config::Priority::Normal; },
       S::Configured, R::Unix, "normal"},
      {"the host's own over the defaults", [](Config& c, HostConfig& h, auto&) {
         c.defaults.priority = config::Priority::Normal;
         h.priority = config::Priority::Low;
       }, S::Configured, R::Unix, "low"},
      {"on battery", [](auto&, auto&, pool::Probe& p) { p.facts.on_battery = true; }, S::Cached, R::Unix, "owner"},
      {"owner active", [](auto&, auto&, pool::Probe& p) { p.facts.idle_secs = 299; }, S::Name, R::Unix, "owner"},
      {"owner idle long enough", [](auto&, HostConfig& h, pool::Probe& p) {
         // Set to normal so that the result shows the configured word coming back once the owner
         // is idle, and not merely the built-in one.
         h.priority = config::Priority::Normal;
         p.facts.idle_secs = 300;
       }, S::Configured, R::Unix, "normal"},
      {"this machine in the pool", [](auto&, auto&, pool::Probe& p) { p.facts.on_battery = true; }, S::Local,
       R::Unix, "low"},
      {"this machine as the fallback", [](auto&, auto&, pool::Probe& p) { p.facts.on_battery = true; },
       S::LocalFallback, R::Unix, "low"},
      {"a Windows helper", [](auto&, auto&, pool::Probe& p) { p.facts.on_battery = true; }, S::Configured,
       R::WindowsSsh, "low"},
      {"owner checks off", [](Config& c, auto&, pool::Probe& p) {
         // The pair is seconds and nanoseconds. Zero in both switches off the battery check as
         // well, unlike the half second in the last two rows, which only takes the idle time out
         // of play.
         c.defaults.owner_idle = {0, 0};
         p.facts.on_battery = true;
       }, S::Configured, R::Unix, "low"},
      {"owner_idle under a second: idle time never counts", [](Config& c, auto&, pool::Probe& p) {
         c.defaults.owner_idle = {0, 500000000};
         // An owner active this very second, the strongest case there is, still does not count
         // under this setting.
         p.facts.idle_secs = 0;
       }, S::Configured, R::Unix, "low"},
      {"owner_idle under a second: battery still counts", [](Config& c, auto&, pool::Probe& p) {
         c.defaults.owner_idle = {0, 500000000};
         p.facts.on_battery = true;
       }, S::Configured, R::Unix, "owner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Config config;
    HostConfig host;
    host.name = "h1";
    pool::Probe p = yt::probe();
    c.setup(config, host, p);
    resolve::ResolvedCall call;
    call.source = c.source;
    call.route = c.route;
    EXPECT_EQ(pool::priority_word(config, host, call, p), c.word);
  }
}

// A peak a host recorded itself is kept, even when another host has a larger one. Only a gap is
// filled, with the largest value recorded elsewhere.
TEST(PeakEstimates, TheLargestPeakOfOtherHostsFillsEachGap) {
  yt::Pool pool;
  pool::Probe a = yt::probe();
  // Differs from the name given to the pool, which shows below that the log names the hostname of
  // the host that receives the estimate.
  a.hostname = "box-a";
  a.mem_peaks = {{"r", 6 * kGiB}};
  pool::Probe b = yt::probe();
  b.hostname = "box-b";
  b.mem_peaks = {{"s", kGiB}};
  pool::Probe c = yt::probe();
  c.hostname = "box-c";
  c.mem_peaks = {{"r", 4 * kGiB}, {"s", 2 * kGiB}};
  pool.add("a", a);
  pool.add_failed("down", "refused");
  pool.add("b", b);
  pool.add("c", c);
  yt::LogCapture log;
  footprint::estimate_memory_peaks(pool.candidates);
  using Peaks = std::map<std::string, std::uint64_t>;
  // Host a gets s = 2 GiB, the larger of 1 on b and 2 on c. Host b gets r = 6 GiB, the larger of 6
  // and 4, and keeps its own s of 1. Host c has both and stays unchanged.
  EXPECT_EQ(pool.probe_of(0).mem_peaks, (Peaks{{"r", 6 * kGiB}, {"s", 2 * kGiB}}));
  // The failed candidate sits between the probed ones and has to be passed over without being
  // given a probe.
  EXPECT_FALSE(pool.candidates[1].outcome);
  EXPECT_EQ(pool.probe_of(2).mem_peaks, (Peaks{{"r", 6 * kGiB}, {"s", kGiB}}));
  EXPECT_EQ(pool.probe_of(3).mem_peaks, (Peaks{{"r", 4 * kGiB}, {"s", 2 * kGiB}}));
  // Two gaps were filled, s on a and r on b, with one line for each.
  EXPECT_EQ(count_of(log.text(), "memory peak estimated from another host"), 2u) << log.text();
  EXPECT_NE(log.text().find("debug memory peak estimated from another host repo=\"s\" peak=2147483648 "
                            "host=\"box-a\""),
            std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("repo=\"r\" peak=6442450944 host=\"box-b\""), std::string::npos) << log.text();

  // A repository recorded nowhere stays unmeasured everywhere.
  pool.probe_of(3).jobs = 1;
  // The running job is what makes the difference visible: on an idle host a repository without a
  // peak gives Unknown, not Unmeasured.
  EXPECT_EQ(pool::memory_verdict(pool.probe_of(3), "t"), pool::MemoryFit{pool::fit::Unmeasured{1}});
}

}  // namespace
