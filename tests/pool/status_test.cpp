// The texts of the status table, its notes, and the owner and limits words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pool/status.hpp"

namespace {

using namespace yarvo;
using namespace yarvo::status;
using duration::Duration;

// Checks the exact text the pool status code makes from hand-built probes, facts and candidates.
// The builders here supply fixed values, and the tests then set the optional facts whose effect
// they look at. The single-cell tests pin rounding and thresholds, the table test pins how cells
// combine into rows, and the last test covers the notes on clocks and memory peaks. Candidates
// hold pointers to host entries, so the entries are declared before the candidate list and must
// outlive it.
pool::Probe probe(std::uint32_t cores = 8) {
  pool::Probe p;
  p.arch = "x86_64";
  p.cores = cores;
  p.load = {0.126, 1, 12.345};
  return p;
}

resolve::ResolvedCall call(std::string address, resolve::AddressSource source,
                           remote::HelperRoute route = remote::HelperRoute::Unix) {
  resolve::ResolvedCall c;
  c.target.address = std::move(address);
  c.source = source;
  c.route = route;
  return c;
}

HostConfig host(std::string name) {
  HostConfig h;
  h.name = std::move(name);
  return h;
}

// An owner idle for 299 s still counts as present; at 300 s the state turns to idle.
const Duration kOwnerIdle{300, 0};

TEST(OwnerAndLimits, StateWords) {
  using K = OwnerState::Kind;
  EXPECT_EQ(owner_state_word({K::NoData, 0}), "-");
  EXPECT_EQ(owner_state_word({K::Idle, 0}), "idle");
  EXPECT_EQ(owner_state_word({K::OnBattery, 0}), "on battery");
  // Below 90 s no age is shown. From there whole minutes are used, rounded down, and 3600 s stays
  // 60m instead of turning into hours.
  EXPECT_EQ(owner_state_word({K::InUse, 89}), "in use");
  EXPECT_EQ(owner_state_word({K::InUse, 90}), "in use (1m ago)");
  EXPECT_EQ(owner_state_word({K::InUse, 3600}), "in use (60m ago)");
}

TEST(OwnerAndLimits, OwnerNote) {
  // Half of one core would round down to 0 jobs, yet the note still allows 1. The battery state is
  // named although input 5 s ago would also count as in use.
  pool::Probe p = probe(1);
  p.facts.on_battery = true;
  p.facts.idle_secs = 5;
  EXPECT_EQ(owner_note("lap", "owner", p),
            "lap is being used (on battery): running extra nicely (nice 19, idle I/O, at most 1 build jobs)");
  EXPECT_EQ(owner_note("lap", "low", p), std::nullopt);
  EXPECT_EQ(owner_note("lap", "normal", p), std::nullopt);

  // Nine cores give 4 jobs, half rounded down. With battery and idle time both unknown, the note
  // is still made, with a dash as the state.
  pool::Probe q = probe(9);
  EXPECT_EQ(owner_note("b", "owner", q),
            "b is being used (-): running extra nicely (nice 19, idle I/O, at most 4 build jobs)");
  q.facts.on_battery = false;
  EXPECT_EQ(*owner_note("b", "owner", q), "b is being used (idle): running extra nicely (nice 19, idle I/O, at most 4 build jobs)");
  q.facts.idle_secs = 150;
  EXPECT_EQ(*owner_note("b", "owner", q),
            "b is being used (in use (2m ago)): running extra nicely (nice 19, idle I/O, at most 4 build jobs)");
  q.facts.idle_secs = UINT64_MAX;
  EXPECT_TRUE(owner_note("b", "owner", q)->starts_with("b is being used (idle)"));
}

TEST(StatusCells, FactsAge) {
  EXPECT_EQ(facts_age_text(std::nullopt), "-");
  EXPECT_EQ(facts_age_text(0), "live");
  EXPECT_EQ(facts_age_text(89), "live");
  EXPECT_EQ(facts_age_text(90), "1m ago");
  // Minutes run up to 5399 s (5399 / 60 = 89, rounded down) and hours start at 5400 s. There is no
  // larger unit, so two days read 48h.
  EXPECT_EQ(facts_age_text(5399), "89m ago");
  EXPECT_EQ(facts_age_text(5400), "1h ago");
  EXPECT_EQ(facts_age_text(86400 * 2), "48h ago");
}

TEST(StatusCells, RamAndDisk) {
  facts::Facts f;
  EXPECT_EQ(ram_text(f), "-");
  // Available memory without a total shows nothing, while a total without the available part is
  // shown alone.
  f.mem_avail = 1ull << 30;
  EXPECT_EQ(ram_text(f), "-");
  f.mem_total = 16ull << 30;
  EXPECT_EQ(ram_text(f), "1.0/16.0 GiB");
  f.mem_avail.reset();
  f.mem_total = 1610612736;
  EXPECT_EQ(ram_text(f), "1.5 GiB");

  pool::Probe p = probe();
  EXPECT_EQ(disk_used_text(p), "-");
  p.disk_used = 1536;
  EXPECT_EQ(disk_used_text(p), "1.5 KiB");
  p.disk_used = 1023;
  EXPECT_EQ(disk_used_text(p), "1023 B");
  // 12 GiB against a 10 GiB limit is marked as over; usage equal to the limit is not.
  p.disk_used = 12ull << 30;
  p.disk_max = 10ull << 30;
  EXPECT_EQ(disk_used_text(p), "12.0 GiB / 10.0 GiB (over)");
  p.disk_max = 12ull << 30;
  EXPECT_EQ(disk_used_text(p), "12.0 GiB / 12.0 GiB");
}

TEST(StatusCells, FreeWithWindowsDrive) {
  pool::Probe p = probe();
  EXPECT_EQ(free_text(p), "-");
  p.disk_free = 2048;
  EXPECT_EQ(free_text(p), "2.0 KiB");
  // A reserve of 0 is left out, and an unknown amount inside WSL becomes a dash. The 2 GiB given
  // as the fourth value appears in neither expected text.
  p.win = pool::WinDrive{"C", false, 1ull << 30, 2ull << 30, 0, std::nullopt};
  EXPECT_EQ(free_text(p), "2.0 KiB (C: drive 1.0 GiB, inside WSL -)");
  p.win = pool::WinDrive{"d", true, 1ull << 30, 2ull << 30, 512ull << 20, 3ull << 30};
  EXPECT_EQ(free_text(p), "2.0 KiB (d: drive 1.0 GiB, assumed, inside WSL 3.0 GiB; reserve 512.0 MiB)");
}

TEST(StatusCells, Owner) {
  facts::Facts f;
  EXPECT_EQ(owner_cell(f, kOwnerIdle), "-");
  f.on_battery = false;
  EXPECT_EQ(owner_cell(f, kOwnerIdle), "idle");
  f.idle_secs = 299;
  EXPECT_EQ(owner_cell(f, kOwnerIdle), "in use (4m ago)");
  f.idle_secs = 30;
  EXPECT_EQ(owner_cell(f, kOwnerIdle), "in use");
  f.idle_secs = 300;
  EXPECT_EQ(owner_cell(f, kOwnerIdle), "idle");
  // If the 0.9 s counted, 300 s would fall short of the threshold and read as in use.
  EXPECT_EQ(owner_cell(f, Duration{300, 900000000}), "idle");  // whole seconds
  // Battery wins over an idle time that would read idle, but a zero threshold switches the cell
  // off, battery included.
  f.on_battery = true;
  EXPECT_EQ(owner_cell(f, kOwnerIdle), "on battery");
  EXPECT_EQ(owner_cell(f, Duration{0, 0}), "-");
}

TEST(StatusTable, RowsForEveryKindOfCandidate) {
  HostConfig a = host("alpha");
  a.max_jobs = 3;
  HostConfig dead = host("Dead");
  HostConfig win = host("win");
  HostConfig local = host("local");

  pool::Probe pa = probe();
  pa.jobs = 1;
  pa.facts.os = "linux";
  pa.facts.mem_total = 8ull << 30;
  pa.facts.mem_avail = 4ull << 30;
  pa.facts.hw = facts::StaticFacts{};
  pa.facts.hw->gpus = {facts::Gpu{"nvidia", "RTX", 8192, "550", "12.4"}, facts::Gpu{"amd", "RX", std::nullopt, std::nullopt, std::nullopt}};
  pa.facts.hw->cpu_features = {"avx2"};
  pa.facts.hw->kvm = true;
  pa.facts.hw_age = 120;
  pa.facts.idle_secs = 10;
  pa.disk_used = 1536;
  pa.disk_free = 1ull << 40;

  // Zero cores still give a job limit of 1, hence 0/1 in the win row. For alpha, max_jobs replaces
  // the core count: 1/3, not 1/8.
  pool::Probe pw = probe(0);
  pw.facts.os = "Windows";
  // A hardware record without GPUs prints none; local has no such record and shows a dash.
  pw.facts.hw = facts::StaticFacts{};

  pool::Probe pl = probe(2);
  // The same idle time as alpha's, yet the local row shows a dash in the owner column.
  pl.facts.idle_secs = 10;

  std::vector<pool::PoolCandidate> candidates;
  candidates.push_back({pool::Probed{call("10.0.0.5", resolve::AddressSource::Name), pa}, &a});
  candidates.push_back({Error::ssh("Dead", "connection refused"), &dead});
  candidates.push_back({pool::Probed{call("10.0.0.6", resolve::AddressSource::Cached,
                                          remote::HelperRoute::WindowsSsh), pw}, &win});
  candidates.push_back({pool::Probed{local::local_call(resolve::AddressSource::Local), pl}, &local});

  // With windows as the default system, alpha's linux is outside the pool, win matches despite its
  // capital letter, and local, whose system is unset, counts as inside.
  const auto rows = status_table(candidates, false, "windows", kOwnerIdle);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], (render::Row{"host", "address", "arch", "default pool", "cores", "ram avail/total", "gpu",
                                  "features", "load 1/5/15", "jobs", "owner", "yarvo disk", "free", "facts"}));
  EXPECT_EQ(rows[1], (render::Row{"alpha", "10.0.0.5 (dns)", "x86_64", "no (linux)", "8", "4.0/8.0 GiB",
                                  "RTX 8 GiB drv 550 cuda 12.4, RX", "avx2 kvm", "0.13 1.00 12.35", "1/3", "in use",
                                  "1.5 KiB", "1.0 TiB", "2m ago"}));
  EXPECT_EQ(rows[2], (render::Row{"Dead", "unreachable", "-", "-", "-", "-", "-", "-", "-", "-", "-", "-", "-", "-"}));
  EXPECT_EQ(rows[3], (render::Row{"win", "10.0.0.6 (cached)", "x86_64", "yes", "0", "-", "none", "-",
                                  "0.13 1.00 12.35", "0/1", "-", "-", "-", "-"}));
  EXPECT_EQ(rows[4], (render::Row{"local", "this machine (not in the pool)", "x86_64", "yes", "2", "-", "-", "-",
                                  "0.13 1.00 12.35", "0/2", "-", "-", "-", "-"}));

  // With linux as the default the pool column turns round, and the bracket keeps the reported
  // spelling Windows. The zero threshold blanks alpha's owner cell.
  EXPECT_EQ(status_table(candidates, true, "linux", Duration{0, 0})[4][1], "this machine (in the pool)");
  EXPECT_EQ(status_table(candidates, true, "linux", Duration{0, 0})[1][10], "-");
  EXPECT_EQ(status_table(candidates, true, "linux", Duration{0, 0})[1][3], "yes");
  EXPECT_EQ(status_table(candidates, true, "linux", Duration{0, 0})[3][3], "no (Windows)");
}

TEST(StatusNotes, ClockAndPeaks) {
  HostConfig a = host("a"), b = host("b"), c = host("c"), d = host("d");
  pool::Probe pa = probe();
  // a and c have the same offset and neither names its system; c's interop route is what changes
  // the advice.
  pa.facts.clock_offset_ms = 3000;
  pa.facts.mem_total = 16ull << 30;
  pa.mem_peaks = {{"zz", 2048}, {"aa", 3ull << 30}};
  pool::Probe pb = probe();
  pb.facts.clock_offset_ms = -3000;
  pb.facts.os = "windows";
  pb.mem_peaks = {{"r", 10}};
  pool::Probe pc = probe();
  pc.facts.clock_offset_ms = 3000;
  pool::Probe pd = probe();
  pd.facts.clock_offset_ms = 100;
  std::vector<pool::PoolCandidate> candidates;
  candidates.push_back({pool::Probed{call("x", resolve::AddressSource::Cached), pa}, &a});
  candidates.push_back({pool::Probed{call("x", resolve::AddressSource::Cached), pb}, &b});
  candidates.push_back({pool::Probed{call("x", resolve::AddressSource::Cached, remote::HelperRoute::WindowsInterop), pc}, &c});
  candidates.push_back({pool::Probed{call("x", resolve::AddressSource::Cached), pd}, &d});
  candidates.push_back({Error::ssh("e", "down"), &d});

  // Three notes from five candidates, in candidate order: the 100 ms offset of d is too small to
  // mention, and the failed probe has no clock to compare.
  const auto notes = clock_notes(candidates);
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_TRUE(notes[0].starts_with("a: clock is 3.0 s ahead of this machine; WSL after sleep")) << notes[0];
  EXPECT_TRUE(notes[1].starts_with("b: clock is 3.0 s behind this machine; resync the time")) << notes[1];
  EXPECT_TRUE(notes[2].starts_with("c: clock is 3.0 s ahead of this machine; resync the time")) << notes[2];

  // Names come out sorted, aa before zz although zz was given first. The host's memory is named
  // when mem_total is known, as for a but not b.
  EXPECT_EQ(peak_note(candidates[0]), "a: recorded memory peaks (host has 16.0 GiB): aa 3.0 GiB, zz 2.0 KiB");
  EXPECT_EQ(peak_note(candidates[1]), "b: recorded memory peaks: r 10 B");
  EXPECT_EQ(peak_note(candidates[2]), std::nullopt);
  EXPECT_EQ(peak_note(candidates[4]), std::nullopt);
}

}  // namespace
