/*
 * Chooses the machine a run goes to: probes become candidates, unsuitable ones are filtered out,
 * the rest are scored (lowest wins), and the winner is claimed in a queue shared between
 * processes. acquire_host drives the waiting path: it probes, calls decide under a file lock, then
 * returns a claimed host, falls back to this machine, or sleeps and tries again. Pinned hosts skip
 * ranking and waiting, while the shard and per-OS pickers rank once and take no claims. Candidates
 * are passed around as indexes into one vector, so that vector must keep its order until
 * take_picked moves the winners out.
 */
#include "pool/pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <tuple>

#include "base/fileio.hpp"
#include "base/size.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "pool/clock.hpp"
#include "pool/footprint.hpp"
#include "pool/local.hpp"
#include "cli/log.hpp"
#include "platform/interrupt.hpp"
#include "cli/render.hpp"

namespace yarvo::pool {

namespace {

constexpr std::string_view kPoolTarget = "yarvo::pool";

// 256 MiB, the least margin added to a recorded memory peak; the ten percent share overtakes it
// once the peak passes 2.5 GiB.
constexpr std::uint64_t kPeakMargin = 268435456;
// Longest single sleep in acquire_host, so between probe passes a better queue position or Ctrl-C
// is noticed within about a quarter of a second.
constexpr auto kPoll = std::chrono::milliseconds(250);

// Clamps instead of wrapping: a huge recorded size must end up as a need no host meets, not as a
// small one that fits everywhere.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? UINT64_MAX : out;
}
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}
// Stops at zero, so claims larger than the free amount read as nothing left rather than as an
// enormous remainder.
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Null when the probe failed. The pointer leads into the candidate, so it must not be used after
// the candidate's outcome is moved away.
const Probe* probe_of(const PoolCandidate& candidate) {
  return candidate.outcome ? &candidate.outcome.value().probe : nullptr;
}

// The fallback source counts too, so a run that lands here because no helper answered is treated
// like one sent here on purpose.
bool is_this_machine(const resolve::ResolvedCall& call) {
  return call.source == resolve::AddressSource::Local || call.source == resolve::AddressSource::LocalFallback;
}

// The owner is at the keyboard, or the machine runs on battery.
bool owner_active(const Config& config, const Probe& probe) {
  const duration::Duration& idle = config.defaults.owner_idle;
  // A zero owner_idle turns the whole rule off, the battery check included, which is why this test
  // comes first.
  if (idle.secs == 0 && idle.nanos == 0) return false;
  if (probe.facts.on_battery.value_or(false)) return true;
  // Only whole seconds are compared: with a setting of 300 s, 299 s idle is active and 300 s is
  // not. A probe without an idle time counts as not active.
  return probe.facts.idle_secs && *probe.facts.idle_secs < idle.secs;
}

std::string joined(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (const auto& text : texts) {
    if (!out.empty()) out += separator;
    out += text;
  }
  return out;
}

// Repeats the verb for each item, so two unmet needs read "name: lacks a; lacks b".
std::string lacks_line(std::string_view host, const std::vector<std::string>& lacks) {
  return fmt::format("{}: lacks {}", host, joined(lacks, "; lacks "));
}

// Peak plus its margin, saturating.
std::uint64_t peak_need(std::uint64_t peak) { return sat_add(peak, std::max(peak / 10, kPeakMargin)); }

// IEEE 754 totalOrder as an integer key: -0 before +0, NaNs at the ends by
// their sign.
std::int64_t total_order_key(double value) {
  const auto bits = std::bit_cast<std::int64_t>(value);
  // Negative doubles grow in magnitude as their bits grow, so flipping every bit but the sign
  // reverses them into ascending order. -0 becomes -1, just under the 0 of +0.
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

// One decimal, fixed: "1.5", "12.0".
std::string gib(std::uint64_t bytes) { return fmt::format("{:.1f}", static_cast<double>(bytes) / size::gib); }

std::chrono::steady_clock::duration wait_length(const duration::Duration& wait) {
  using Rep = std::chrono::steady_clock::duration;
  constexpr std::uint64_t kMaxSecs = 100ULL * 365 * 86400;  // far beyond any run, far below the clock's range
  // The cap has to come before the duration_cast, because scaling seconds up to the clock's finer
  // ticks could overflow on a huge setting.
  const std::uint64_t secs = std::min(wait.secs, kMaxSecs);
  return std::chrono::duration_cast<Rep>(std::chrono::seconds(secs) + std::chrono::nanoseconds(wait.nanos));
}

// Rounds down, so 1.9 s gives 1. Negative input gives 0, since the cast to unsigned would
// otherwise turn it into a huge number.
std::uint64_t whole_secs(std::chrono::steady_clock::duration d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace

// True also guarantees that footprint_repo is set, which callers rely on when they dereference it.
// A memory need of zero bytes opts out of the disk check as well as the memory check.
bool footprint_checks_apply(const needs::Requirements& requirements) {
  if (!requirements.footprint_repo || requirements.ignore_footprint) return false;
  return std::ranges::none_of(requirements.needs, [](const needs::NeedTerm& t) {
    const auto* mem = std::get_if<needs::term::Mem>(&t);
    return mem != nullptr && mem->bytes == 0;
  });
}

// A mere preference for disk counts as well, since evaluating it takes the same probe data as a
// hard need. The result is handed to the probe calls.
bool asks_disk(const needs::Requirements& requirements) {
  const auto is_disk = [](const needs::NeedTerm& t) { return std::holds_alternative<needs::term::Disk>(t); };
  return std::ranges::any_of(requirements.needs, is_disk) || std::ranges::any_of(requirements.prefers, is_disk);
}

// A configured max_jobs wins even when it is 0, which leaves the host permanently at its limit.
// Without one the limit is one job per core, and at least 1 if the probe reports no cores.
std::uint32_t job_limit(const HostConfig& host, const Probe& probe) {
  return host.max_jobs ? *host.max_jobs : std::max<std::uint32_t>(probe.cores, 1);
}

// In bytes, with the host's own setting before the default. Text that does not parse gives 0, and
// callers take 0 as "no reserve check".
std::uint64_t job_reserve(const Config& config, const HostConfig& host) {
  return size::parse(host.job_mem ? *host.job_mem : config.defaults.job_mem).value_or(0);
}

// Hands back the numbers and leaves the verdict to the caller, who compares room with need. No
// value means there is nothing to judge by: checks are off, free space is unknown, or this host
// has no footprint on record for the repository.
std::optional<DiskNeed> disk_rule(const needs::Requirements& requirements, const Probe& probe) {
  if (!footprint_checks_apply(requirements) || !probe.disk_free) return std::nullopt;
  auto it = probe.footprints.find(*requirements.footprint_repo);
  if (it == probe.footprints.end()) return std::nullopt;
  const std::uint64_t footprint = it->second;
  // Ten percent with a floor of size::gib: a 4 GiB footprint needs 5 GiB, a 20 GiB one needs 22
  // GiB.
  const std::uint64_t margin = std::max(sat_mul(footprint, 10) / 100, size::gib);
  std::uint64_t need = sat_add(footprint, margin);
  if (probe.win) need = sat_add(need, probe.win->reserve);
  // Evictable space counts as room, so a host can pass although its free space alone is short. If
  // the probe gave no figure, only free space counts.
  const std::uint64_t evictable = probe.disk_used.value_or(0);
  return DiskNeed{*probe.disk_free, evictable, need, sat_add(*probe.disk_free, evictable)};
}

// Lower is better. The base is load plus running jobs per core: load 2 with 2 jobs on 8 cores
// gives 0.5. Memory pressure then adds between 0 and 1, or nothing when mem_per_core is not
// positive or the host reports no memory.
double load_score(const Probe& probe, double mem_per_core) {
  const double cores = std::max<std::uint32_t>(probe.cores, 1);
  double score = (probe.load[0] + probe.jobs) / cores;
  // Available memory is the better measure; total memory serves only when the probe lacks it.
  const auto memory = probe.facts.mem_avail ? probe.facts.mem_avail : probe.facts.mem_total;
  if (mem_per_core > 0 && memory) {
    // This is one minus the ratio of GiB per core to mem_per_core. With 16 GiB on 8 cores and
    // mem_per_core 4 that is 1 - 2/4 = 0.5. The clamp keeps plentiful memory from earning a bonus.
    const double pressure = static_cast<double>(*memory) * -std::ldexp(1.0, -30) / cores / mem_per_core + 1;
    score += std::clamp(pressure, 0.0, 1.0);
  }
  return score;
}

// Returns the host's OS, for use in messages, only when both sides are known and differ. A host
// that reports no OS therefore passes.
std::optional<std::string> os_mismatch(const needs::Requirements& requirements, const Probe& probe) {
  if (!requirements.pool_os || !probe.facts.os) return std::nullopt;
  if (text::names_equal(*requirements.pool_os, *probe.facts.os)) return std::nullopt;
  return *probe.facts.os;
}

// Pins the copy to one host and switches the footprint checks off. Without the second step
// candidate_score would reject that host for the very disk shortage that led to pinning it.
needs::Requirements request_for_host(const needs::Requirements& requirements, std::string_view host) {
  needs::Requirements copy = requirements;
  copy.host = std::string(host);
  copy.ignore_footprint = true;
  return copy;
}

// With a peak of 3 GiB the need is 3.3 GiB. A host with 2 GiB in total is OverTotal; one with 8
// GiB in total and 2 GiB free is ShortBusy while jobs run there and ShortIdle when none do.
MemoryFit memory_verdict(const Probe& probe, std::string_view repo_id) {
  auto it = probe.mem_peaks.find(std::string(repo_id));
  if (it == probe.mem_peaks.end()) {
    // No peak on record: a busy host is refused so that the first run can be measured alone, while
    // an idle host gives Unknown and is allowed.
    if (probe.jobs > 0) return fit::Unmeasured{probe.jobs};
    return fit::Unknown{};
  }
  const std::uint64_t peak = it->second;
  const std::uint64_t need = peak_need(peak);
  // Tested before available memory, because waiting can free memory but cannot raise the total.
  // could_host relies on this to rule the host out for good.
  if (probe.facts.mem_total && *probe.facts.mem_total < need) return fit::OverTotal{*probe.facts.mem_total, peak, need};
  if (!probe.facts.mem_avail) return fit::Unknown{};
  const std::uint64_t avail = *probe.facts.mem_avail;
  if (avail >= need) return fit::Fits{};
  // Running jobs may finish and give memory back, so waiting makes sense here. On an idle host it
  // would not, hence the separate ShortIdle.
  if (probe.jobs > 0) return fit::ShortBusy{avail, need};
  return fit::ShortIdle{avail, need};
}

// ShortIdle is left out on purpose: an idle host that is short of memory may still be picked, and
// decide then prints a note about it.
bool memory_excludes(const MemoryFit& verdict) {
  return std::holds_alternative<fit::OverTotal>(verdict) || std::holds_alternative<fit::Unmeasured>(verdict) ||
         std::holds_alternative<fit::ShortBusy>(verdict);
}

// Gives text for exactly the verdicts that memory_excludes rejects. wait_reason and host_lines
// dereference the result on that basis, so a new excluding verdict needs a branch here too.
std::optional<std::string> memory_why(const MemoryFit& verdict) {
  if (const auto* v = std::get_if<fit::OverTotal>(&verdict)) {
    return fmt::format("{} of memory in total, this repository's recorded peak is {} ({} with margin)",
                       render::byte_size(v->total), render::byte_size(v->peak), render::byte_size(v->need));
  }
  if (const auto* v = std::get_if<fit::Unmeasured>(&verdict)) {
    return fmt::format(
        "{} yarvo jobs already run here and no host has a memory peak on record for this repository, so it waits "
        "to be measured alone",
        v->jobs);
  }
  if (const auto* v = std::get_if<fit::ShortBusy>(&verdict)) {
    return fmt::format("{} of memory free, this repository needs about {}", render::byte_size(v->avail),
                       render::byte_size(v->need));
  }
  return std::nullopt;
}

std::optional<std::string> host_memory_why(const needs::Requirements& requirements, const Probe& probe) {
  if (!footprint_checks_apply(requirements)) return std::nullopt;
  return memory_why(memory_verdict(probe, *requirements.footprint_repo));
}

std::string disk_why(std::uint64_t free, std::uint64_t evictable, std::uint64_t need) {
  return fmt::format("{} free ({} of it evictable), this repository needs about {}", render::byte_size(free),
                     render::byte_size(evictable), render::byte_size(need));
}

// Silent when the probe failed or disk_rule has nothing to judge by. Room equal to the need is
// enough.
std::optional<std::string> host_disk_why(const needs::Requirements& requirements, const PoolCandidate& candidate) {
  const Probe* probe = probe_of(candidate);
  if (probe == nullptr) return std::nullopt;
  auto disk = disk_rule(requirements, *probe);
  if (!disk || disk->room >= disk->need) return std::nullopt;
  return fmt::format("{}: {}", candidate.host->name, disk_why(disk->free, disk->evictable, disk->need));
}

// Tells whether waiting for this host makes sense, not whether it is free now: job slots, load,
// the job reserve and disk room are not looked at. decide builds the eligible list from it, and a
// host that passes here but fails candidate_score is one to wait for.
bool could_host(const needs::Requirements& requirements, const PoolCandidate& candidate) {
  const Probe* probe = probe_of(candidate);
  if (probe == nullptr) return false;
  if (requirements.host && !text::names_equal(*requirements.host, candidate.host->name)) return false;
  if (os_mismatch(requirements, *probe)) return false;
  if (!needs::evaluate(requirements, *candidate.host, *probe).ok()) return false;
  if (footprint_checks_apply(requirements) &&
      std::holds_alternative<fit::OverTotal>(memory_verdict(*probe, *requirements.footprint_repo))) {
    return false;
  }
  return true;
}

bool name_in_list(const std::vector<std::string>& names, std::string_view name) {
  return std::ranges::any_of(names, [&](const std::string& n) { return text::names_equal(n, name); });
}

// An active owner overrides the configured priority, but only on another machine reached over the
// Unix route. Otherwise the host's setting beats the default, and anything except Normal becomes
// "low".
std::string priority_word(const Config& config, const HostConfig& host, const resolve::ResolvedCall& call,
                          const Probe& probe) {
  if (!is_this_machine(call) && call.route == remote::HelperRoute::Unix && owner_active(config, probe)) {
    return "owner";
  }
  const config::Priority priority = host.priority.value_or(config.defaults.priority);
  return priority == config::Priority::Normal ? "normal" : "low";
}

// No value means the host cannot take the run at this moment. The checks run in order and the
// first failure is the only one logged. Unknown memory or disk figures do not exclude a host.
std::optional<Scored> candidate_score(const needs::Requirements& requirements, const Config& config,
                                      std::size_t position, const PoolCandidate& candidate) {
  if (!candidate.outcome) return std::nullopt;
  const HostConfig& host = *candidate.host;
  const auto& [call, probe] = candidate.outcome.value();
  if (requirements.host && !text::names_equal(*requirements.host, host.name)) return std::nullopt;
  // Returning nullopt from the lambda lets each check log and leave in one statement, with the
  // host name put in front of its own fields.
  const auto skipped = [&](std::string_view message, log::Fields fields) {
    fields.insert(fields.begin(), log::text("host", host.name));
    log::info(kPoolTarget, message, fields);
    return std::nullopt;
  };
  // Within decide, probe.jobs already includes claims that are still pending, so a slot another
  // run has just taken counts as used.
  const std::uint32_t limit = job_limit(host, probe);
  if (probe.jobs >= limit) {
    return skipped("host at its job limit; skipped",
                   {{"jobs", std::to_string(probe.jobs)}, {"limit", std::to_string(limit)}});
  }
  const std::uint64_t reserve = job_reserve(config, host);
  if (reserve > 0 && probe.facts.mem_avail && *probe.facts.mem_avail < reserve) {
    return skipped("host has less free memory than one job reserves; skipped",
                   {{"avail", std::to_string(*probe.facts.mem_avail)}, {"reserve", std::to_string(reserve)}});
  }
  if (auto disk = disk_rule(requirements, probe); disk && disk->room < disk->need) {
    return skipped("host has no disk room for this repository; skipped",
                   {log::text("why", disk_why(disk->free, disk->evictable, disk->need))});
  }
  if (footprint_checks_apply(requirements)) {
    const MemoryFit verdict = memory_verdict(probe, *requirements.footprint_repo);
    if (memory_excludes(verdict)) {
      return skipped("host has too little memory for this repository; skipped",
                     {log::text("why", memory_why(verdict).value_or(""))});
    }
  }
  const double cores = std::max<std::uint32_t>(probe.cores, 1);
  // The host's limit replaces the default. Only the load average per core is compared, without the
  // job count, and a load exactly at the limit passes.
  const std::optional<double> max_load = host.max_load ? host.max_load : config.defaults.max_load;
  if (max_load && probe.load[0] / cores > *max_load) {
    return skipped("host above max_load; skipped", {{"per_core", fmt::format("{}", probe.load[0] / cores)}});
  }
  if (auto os = os_mismatch(requirements, probe)) {
    return skipped("host is outside the default pool OS; skipped", {log::text("os", *os)});
  }
  const needs::NeedsVerdict verdict = needs::evaluate(requirements, host, probe);
  if (!verdict.ok()) {
    return skipped("host fails --needs; skipped", {log::text("lacks", joined(verdict.lacks, "; "))});
  }
  // Each point of met_prefers takes 0.5 off, as much as 4 jobs add on 8 cores. The score can
  // become negative, which the ordering key handles.
  double score = load_score(probe, config.defaults.mem_per_core) - 0.5 * verdict.met_prefers;
  // This machine has to beat the others by its margin: at 0.3 with the margin of 0.5 it scores 0.8
  // and loses to a helper at 0.6. The owner surcharge applies to other machines only.
  if (is_this_machine(call)) {
    score += config.local ? config.local->margin : 0.5;
  } else if (owner_active(config, probe)) {
    score += 0.25;
  }
  return Scored{position, score, probe.jobs};
}

// Equal scores go to the host with fewer jobs, then to the earlier candidate. Positions are
// unique, so the result is the same on every sort, and the integer keys keep a NaN score from
// breaking the strict ordering that sort requires.
bool ranks_before(const Scored& a, const Scored& b) {
  return std::tuple(total_order_key(a.score), a.jobs, a.position) <
         std::tuple(total_order_key(b.score), b.jobs, b.position);
}

// Returns indexes into candidates, best first, and leaves out hosts that cannot take the run now.
// The indexes hold only while the vector keeps its order.
std::vector<std::size_t> rank_candidates(const Config& config, const needs::Requirements& requirements,
                                         const std::vector<PoolCandidate>& candidates) {
  std::vector<Scored> scored;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (auto s = candidate_score(requirements, config, i, candidates[i])) scored.push_back(*s);
  }
  std::ranges::sort(scored, ranks_before);
  std::vector<std::size_t> positions;
  positions.reserve(scored.size());
  for (const auto& s : scored) positions.push_back(s.position);
  return positions;
}

std::vector<std::string> ranked_names(const std::vector<std::size_t>& positions,
                                      const std::vector<PoolCandidate>& candidates) {
  std::vector<std::string> names;
  names.reserve(positions.size());
  for (std::size_t p : positions) names.push_back(candidates.at(p).host->name);
  return names;
}

// Hosts chosen by name or by fallback never pass through candidate_score, so this is where they
// are held to --needs. Job limit, load and memory reserve do not stop them.
Result<PickedHost> require_needs(const needs::Requirements& requirements, PickedHost picked) {
  const needs::NeedsVerdict verdict = needs::evaluate(requirements, picked.host, picked.probe);
  if (!verdict.ok()) return Error::NeedsUnmet{{lacks_line(picked.host.name, verdict.lacks)}};
  return picked;
}

namespace {

// Serves both an explicit local name and the fallback, which differ only in the address source
// passed to the probe.
Result<PickedHost> probe_this_machine_as(const Config& config, const needs::Requirements& requirements,
                                         state::State& state, const ProbeContext& context,
                                         resolve::AddressSource source) {
  auto probed = local::probe_local_candidate(config, context.slot_dir, state, asks_disk(requirements), source,
                                             context.local_line);
  if (!probed) return std::move(probed).error();
  local::LocalCandidate& c = probed.value();
  return require_needs(requirements, PickedHost{std::move(c.host), std::move(c.call), std::move(c.probe)});
}

}  // namespace

// Probes one named host without ranking it. Calling it with no name is legitimate: acquire_host
// does so to get the usage error when there is nothing to choose from.
Result<PickedHost> pick_host(const Config& config, const needs::Requirements& requirements, state::State& state,
                             const ProbeContext& context, const std::optional<std::string>& name) {
  if (!name) {
    return Error::Usage{
        "no hosts configured; add one with `yarvo host add NAME` (or run here with `yarvo run --host local`)"};
  }
  // Checked before the configured hosts, so a name that means this machine is never looked up
  // among them.
  if (local::is_local_name(config, *name)) {
    return probe_this_machine_as(config, requirements, state, context, resolve::AddressSource::Local);
  }
  auto found = config.find_host(*name);
  if (!found) return std::move(found).error();
  const HostConfig& host = *found.value();
  auto probed = probe_host(config, host, state, context.helper, asks_disk(requirements));
  if (!probed) return std::move(probed).error();
  Probed& p = probed.value();
  return require_needs(requirements, PickedHost{host, std::move(p.call), std::move(p.probe)});
}

Result<PickedHost> fallback_to_local(const Config& config, const needs::Requirements& requirements,
                                     state::State& state, const ProbeContext& context,
                                     const std::vector<PoolCandidate>& candidates) {
  const bool any_probe = std::ranges::any_of(candidates, [](const PoolCandidate& c) { return c.outcome.ok(); });
  // One successful probe is enough to rule the fallback out: the helpers are reachable then, and
  // the user gets the reasons why none suits. With no candidates at all, any_probe is false and
  // the fallback may run.
  if (!config.local_fallback() || any_probe) return check_memory_peak(requirements, candidates);
  log::warn(kPoolTarget, "no helper is reachable; falling back to this machine");
  return probe_this_machine_as(config, requirements, state, context, resolve::AddressSource::LocalFallback);
}

// Yields a host and a warning only when every host that could take the run is known to be short of
// disk and has no jobs. decide then runs on the roomiest one instead of waiting for space that is
// not going to appear.
std::optional<std::pair<std::string, std::string>> no_disk_room(const needs::Requirements& requirements,
                                                                 const std::vector<PoolCandidate>& candidates) {
  if (!footprint_checks_apply(requirements) || requirements.host) return std::nullopt;
  const PoolCandidate* roomiest = nullptr;
  // Read only once roomiest is set; the two are assigned together.
  DiskNeed best;
  for (const auto& candidate : candidates) {
    if (!could_host(requirements, candidate)) continue;
    const Probe& probe = candidate.outcome.value().probe;
    auto disk = disk_rule(requirements, probe);
    // One eligible host with room, with unknown disk figures or with jobs still counted cancels
    // the override, and the run goes through the ordinary ranking and waiting.
    if (!disk || disk->room >= disk->need || probe.jobs > 0) return std::nullopt;
    // The strict comparison keeps the earlier candidate when two have equal room.
    if (roomiest == nullptr || disk->room > best.room) {
      roomiest = &candidate;
      best = *disk;
    }
  }
  if (roomiest == nullptr) return std::nullopt;
  const std::string& name = roomiest->host->name;
  return std::make_pair(
      name, fmt::format("no helper has disk room for this repository's recorded footprint (about {}; the roomiest, "
                        "{}, can free {}); running there anyway. The record may be stale: `yarvo gc --repo {}` "
                        "forgets it, `--ignore-footprint` skips the check",
                        render::byte_size(best.need), name, render::byte_size(best.room),
                        *requirements.footprint_repo));
}

// For a pinned host a poor fit is only a warning, since the user chose it. A memory reason takes
// precedence, and disk is looked at only when there is none.
std::optional<std::string> check_footprint_fits(const needs::Requirements& requirements, const Probe& probe) {
  if (!footprint_checks_apply(requirements)) return std::nullopt;
  std::optional<std::string> reason = host_memory_why(requirements, probe);
  // The Unmeasured text speaks of waiting to be measured alone, which a pinned run does not do, so
  // that reason is dropped.
  if (std::holds_alternative<fit::Unmeasured>(memory_verdict(probe, *requirements.footprint_repo))) reason.reset();
  if (!reason) {
    if (auto disk = disk_rule(requirements, probe); disk && disk->room < disk->need) {
      reason = disk_why(disk->free, disk->evictable, disk->need);
    }
  }
  if (!reason) return std::nullopt;
  return fmt::format(
      "this repository's recorded footprint may not fit here ({}); running anyway because the host is pinned. "
      "`yarvo gc --repo {}` forgets stale records, `--ignore-footprint` silences this",
      *reason, *requirements.footprint_repo);
}

// One line per candidate, naming the first lasting obstacle: probe error, OS, unmet needs, then
// too little memory in total. A host without one gets its load and job count, even if it is short
// of something at the moment.
std::vector<std::string> host_lines(const needs::Requirements& requirements,
                                    const std::vector<PoolCandidate>& candidates) {
  std::vector<std::string> lines;
  for (const auto& candidate : candidates) {
    const std::string& name = candidate.host->name;
    if (!candidate.outcome) {
      lines.push_back(fmt::format("{}: {}", name, candidate.outcome.error().fmt_display()));
      continue;
    }
    const Probe& probe = candidate.outcome.value().probe;
    if (auto os = os_mismatch(requirements, probe)) {
      lines.push_back(fmt::format("{}: {} host, outside the default {} pool (pin it with --host, or ask with --needs os={})",
                                  name, *os, *requirements.pool_os, *os));
      continue;
    }
    const needs::NeedsVerdict verdict = needs::evaluate(requirements, *candidate.host, probe);
    if (!verdict.ok()) {
      lines.push_back(lacks_line(name, verdict.lacks));
      continue;
    }
    if (footprint_checks_apply(requirements)) {
      const MemoryFit fit = memory_verdict(probe, *requirements.footprint_repo);
      if (std::holds_alternative<fit::OverTotal>(fit)) {
        lines.push_back(fmt::format("{}: {}", name, *memory_why(fit)));
        continue;
      }
    }
    lines.push_back(fmt::format("{}: load {:.2f} on {} cores, {} yarvo jobs", name, probe.load[0], probe.cores,
                                probe.jobs));
  }
  return lines;
}

// Builds an error in every case, whether or not memory is the cause. The host lines come first,
// followed by a hint about stale records if a host's total memory is below the recorded need.
Error check_memory_peak(const needs::Requirements& requirements, const std::vector<PoolCandidate>& candidates) {
  bool any_probe = false;
  // Stays true when no probe succeeded, so it means something only together with any_probe.
  bool all_lack = true;
  for (const auto& candidate : candidates) {
    if (!candidate.outcome) continue;
    any_probe = true;
    if (needs::evaluate(requirements, *candidate.host, candidate.outcome.value().probe).ok()) all_lack = false;
  }
  std::vector<std::string> reasons = host_lines(requirements, candidates);
  if (footprint_checks_apply(requirements)) {
    const std::string& repo = *requirements.footprint_repo;
    for (const auto& candidate : candidates) {
      const Probe* probe = probe_of(candidate);
      if (probe == nullptr || !std::holds_alternative<fit::OverTotal>(memory_verdict(*probe, repo))) continue;
      log::warn(kPoolTarget, "recorded memory peak above a helper's total memory; failing fast",
                {log::text("id", repo)});
      reasons.push_back(fmt::format(
          "failing at once rather than waiting for memory no host has; the peak may be stale: `yarvo gc --repo {}` "
          "forgets it, `--ignore-footprint` skips the check",
          repo));
      // One hint is enough, as its text concerns the repository and not a particular host.
      break;
    }
  }
  // Blames --needs only if some were given, at least one host answered and each host that answered
  // fails them. Unreachable hosts prove nothing about needs.
  if (!requirements.needs.empty() && any_probe && all_lack) return Error::NeedsUnmet{std::move(reasons)};
  return Error::NoHost{std::move(reasons)};
}

// Charges each probe with the claims the scan lists as pending, so that ranking sees those runs as
// if they had started. It changes the probes in place and must run once per set of probes; a
// second call would subtract the same claims again.
void apply_pending_claims(const Config& config, const queue::QueueScan& scan, std::vector<PoolCandidate>& candidates) {
  for (auto& candidate : candidates) {
    if (!candidate.outcome) continue;
    const std::string key = text::ascii_lower(candidate.host->name);
    auto count = scan.pending.find(key);
    if (count == scan.pending.end() || count->second == 0) continue;
    const std::uint32_t n = count->second;
    // An lvalue to bind to when no repositories are listed, which lets the conditional below yield
    // a reference without copying the list.
    static const std::vector<std::string> kNone;
    auto repos_it = scan.pending_repos.find(key);
    const std::vector<std::string>& repos = repos_it == scan.pending_repos.end() ? kNone : repos_it->second;
    const std::uint64_t reserve = job_reserve(config, *candidate.host);
    Probe& probe = candidate.outcome.value().probe;
    probe.jobs = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{probe.jobs} + n, UINT32_MAX));
    if (auto& avail = probe.facts.mem_avail) {
      // Each claim costs one reserve, and a repository with a larger recorded peak costs the
      // difference on top. With 16 GiB free, a 2 GiB reserve and two claims, one of them with a 5
      // GiB peak, 16 - 4 - 3 leaves 9 GiB.
      avail = sat_sub(*avail, sat_mul(n, reserve));
      for (const auto& repo : repos) {
        auto peak = probe.mem_peaks.find(repo);
        if (peak != probe.mem_peaks.end() && peak->second >= reserve) avail = sat_sub(*avail, peak->second - reserve);
      }
    }
    if (auto& free = probe.disk_free) {
      // Claims are charged by recorded footprint, so a repository this host has no record for
      // costs no disk here.
      for (const auto& repo : repos) {
        auto footprint = probe.footprints.find(repo);
        if (footprint != probe.footprints.end()) free = sat_sub(*free, footprint->second);
      }
    }
  }
}

// A waiter that has not yet written its eligible list may want any host, so every host is held for
// it. Once the list exists, hosts outside it are free to take.
bool owed(const queue::QueueWaiter& waiter, std::string_view host) {
  if (!waiter.eligible) return true;
  if (!name_in_list(*waiter.eligible, host)) return false;
  // A waiter eligible for a and b but ready only for a leaves b to others, until it has been
  // overtaken three times; from then on b is held for it too. A missing ready list also holds the
  // host.
  return waiter.overtaken >= 3 || !waiter.ready || name_in_list(*waiter.ready, host);
}

// Takes the best-ranked host that no waiter in the scan is owed. Nothing is returned either when
// all are reserved or when the ranking is empty.
std::optional<std::size_t> first_unreserved(const std::vector<std::size_t>& ranked, const queue::QueueScan& scan,
                                            const std::vector<PoolCandidate>& candidates) {
  for (std::size_t position : ranked) {
    const std::string& host = candidates.at(position).host->name;
    if (std::ranges::none_of(scan.waiters, [&](const queue::QueueWaiter& w) { return owed(w, host); })) {
      return position;
    }
  }
  return std::nullopt;
}

// Repeats the checks of candidate_score on the same adjusted probe and names the first that
// applies. What it does not test by name, such as a load above max_load, ends up as "busy".
std::optional<std::string> wait_reason(const Config& config, const needs::Requirements& requirements,
                                       const PoolCandidate& candidate, const queue::QueueScan& scan) {
  const Probe* probe = probe_of(candidate);
  if (probe == nullptr) return std::nullopt;
  const std::string& name = candidate.host->name;
  const std::uint32_t limit = job_limit(*candidate.host, *probe);
  if (probe->jobs >= limit) return fmt::format("{}: {} of {} job slots in use", name, probe->jobs, limit);
  const std::uint64_t reserve = job_reserve(config, *candidate.host);
  if (reserve != 0 && probe->facts.mem_avail && *probe->facts.mem_avail < reserve) {
    return fmt::format("{}: {} GiB free, {} GiB needed per job", name, gib(*probe->facts.mem_avail), gib(reserve));
  }
  if (footprint_checks_apply(requirements)) {
    const MemoryFit verdict = memory_verdict(*probe, *requirements.footprint_repo);
    if (memory_excludes(verdict)) return fmt::format("{}: {}", name, *memory_why(verdict));
    if (auto disk = disk_rule(requirements, *probe); disk && disk->room < disk->need) {
      return fmt::format("{}: {}", name, disk_why(disk->free, disk->evictable, disk->need));
    }
  }
  if (std::ranges::any_of(scan.waiters, [&](const queue::QueueWaiter& w) { return owed(w, name); })) {
    return fmt::format("{}: reserved for runs ahead in the queue", name);
  }
  return fmt::format("{}: busy", name);
}

std::vector<std::string> wait_reasons(const Config& config, const needs::Requirements& requirements,
                                      const std::vector<PoolCandidate>& candidates, const queue::QueueScan& scan) {
  std::vector<std::string> reasons;
  for (const auto& candidate : candidates) {
    // Hosts that could never take the run are passed over, so the user sees only those the wait is
    // about.
    if (!could_host(requirements, candidate)) continue;
    if (auto reason = wait_reason(config, requirements, candidate, scan)) reasons.push_back(std::move(*reason));
  }
  return reasons;
}

// Unknown also when footprint checks are off, so a run pinned by the disk override gets no note
// about running alone.
MemoryFit run_memory_verdict(const needs::Requirements& requirements, const PoolCandidate& candidate) {
  const Probe* probe = probe_of(candidate);
  if (probe == nullptr || !footprint_checks_apply(requirements)) return fit::Unknown{};
  return memory_verdict(*probe, *requirements.footprint_repo);
}

std::string running_alone_text(std::uint64_t free, std::uint64_t need) {
  return fmt::format(
      "{} of memory free on an idle helper, this repository needs about {}; running alone there instead of waiting "
      "for memory that will not free",
      render::byte_size(free), render::byte_size(need));
}

// Makes one decision: claim a host, wait, or report that no host is eligible. The probes in
// candidates must be fresh, since pending claims are subtracted from them here. Without a ticket
// the run leaves no lists in the queue for others to read.
Result<QueueDecision> decide(const queue::Queue& queue, const NotePrinter& notes, const queue::QueueTicket* ticket,
                             const Config& config, std::vector<PoolCandidate>& candidates,
                             const needs::Requirements& requirements) {
  // The lock file lives in this directory, so it has to exist before the lock can be opened.
  if (const auto ec = fileio::create_private_dirs(queue.dir)) return Error::io("create", queue.dir, ec);
  // Held to the end on every path: decisions of all processes are serialized.
  auto lock = queue::open_locked(queue.dir / "decide.lock");
  if (!lock) return std::move(lock).error();

  // Must come after the lock is taken: an earlier scan could miss a claim made in between, and two
  // runs would count on the same slot.
  const queue::QueueScan scan = queue::scan(queue, ticket);
  apply_pending_claims(config, scan, candidates);

  needs::Requirements active = requirements;
  std::optional<std::string> fallback_warning;
  // Relies on the claims having been applied, because hosts with pending jobs are worth waiting
  // for. From here on active is what counts; with the override it names a single host.
  if (auto room = no_disk_room(requirements, candidates)) {
    active = request_for_host(requirements, room->first);
    fallback_warning = std::move(room->second);
  }

  std::vector<std::string> eligible;
  for (const auto& candidate : candidates) {
    if (could_host(active, candidate)) eligible.push_back(candidate.host->name);
  }
  // Not a reason to wait, as no host could ever take the run; acquire_host turns this into the
  // local fallback or an error.
  if (eligible.empty()) return QueueDecision{QueueDecision::NoEligible{}};

  const std::vector<std::size_t> ranked = rank_candidates(config, active, candidates);
  if (ticket != nullptr) {
    // Written before the choice, so the lists stay up to date even if this pass ends in waiting.
    // Later runs read them through owed, and until the eligible list exists this ticket holds back
    // every host.
    if (auto written = queue::write_eligible(*ticket, eligible); !written) return std::move(written).error();
    if (auto written = queue::write_ready(*ticket, ranked_names(ranked, candidates)); !written) {
      return std::move(written).error();
    }
  }

  const auto chosen = first_unreserved(ranked, scan, candidates);
  if (!chosen) return QueueDecision{QueueDecision::Wait{wait_reasons(config, active, candidates, scan)}};
  const PoolCandidate& pick = candidates[*chosen];
  const std::string& name = pick.host->name;

  const MemoryFit verdict = run_memory_verdict(active, pick);
  // The host is idle yet short of memory, so waiting would gain nothing; the run goes ahead with a
  // warning.
  if (const auto* alone = std::get_if<fit::ShortIdle>(&verdict)) {
    std::string text = running_alone_text(alone->avail, alone->need);
    log::warn(kPoolTarget, "running alone", {log::text("host", name), log::text("warning", text)});
    notes(text);
  }
  // Reached only once a host is chosen, so a pass that ends in waiting does not touch the other
  // waiters.
  queue::pass_unfit_waiters(scan.waiters, queue, name);
  if (fallback_warning) notes(*fallback_warning);
  std::vector<std::string> short_of_disk;
  // Under the disk override the footprint checks are off in active and this list stays empty, so
  // the user never gets both disk notes.
  for (const auto& candidate : candidates) {
    if (auto why = host_disk_why(active, candidate)) short_of_disk.push_back(std::move(*why));
  }
  if (!short_of_disk.empty()) {
    notes(fmt::format("skipped for disk room: {}; using {}", joined(short_of_disk, "; "), name));
  }

  // Claimed while the lock is still held, so the next process to decide starts its scan after this
  // claim exists.
  auto claim = queue::claim_host(queue, name, active.footprint_repo);
  if (!claim) return std::move(claim).error();
  log::info(kPoolTarget, "picked", {log::text("host", name), {"position", std::to_string(scan.waiters.size())}});
  return QueueDecision{QueueDecision::Claimed{std::move(claim).value(), *chosen}};
}

// The local candidate keeps a pointer to local_host, which must therefore outlive the returned
// vector. It is added last, so on equal score and job count a helper comes first.
std::vector<PoolCandidate> pool_candidates(const Config& config, const needs::Requirements& requirements,
                                           state::State& state, const ProbeContext& context,
                                           const HostConfig& local_host) {
  std::vector<PoolCandidate> candidates = probe_all(config, state, context.helper, asks_disk(requirements));
  if (config.local_in_pool()) {
    probe_local_machine(config, local_host, context.slot_dir, state, requirements, candidates, context.local_line);
  }
  return candidates;
}

Result<Acquired> acquire_host(const Config& config, state::State& state, const needs::Requirements& requirements,
                              const std::optional<std::string>& named, const AcquireOptions& options,
                              const ProbeContext& context) {
  if (named) {
    auto picked = pick_host(config, requirements, state, context, named);
    if (!picked) return std::move(picked).error();
    // Only a note: the pinned run goes ahead. The claim follows the probe, so a host that is
    // unreachable or fails --needs is never claimed.
    if (auto warning = check_footprint_fits(requirements, picked.value().probe)) options.notes(*warning);
    auto claim = queue::claim_host(options.queue, picked.value().host.name, requirements.footprint_repo);
    if (!claim) return std::move(claim).error();
    return Acquired{std::move(picked).value(), std::move(claim).value()};
  }
  // With nothing to probe there is no sense in queueing, so the usage error is returned at once.
  if (config.host.empty() && !config.local_fallback() && !config.local_in_pool()) {
    return pick_host(config, requirements, state, context, std::nullopt).error();
  }

  // Declared outside the loop because each round's candidates point to it.
  const HostConfig local_host = local::local_host_config(config);
  const bool waits = options.wait.secs != 0 || options.wait.nanos != 0;
  const auto wait = wait_length(options.wait);
  const std::string wait_text = duration::human(options.wait.secs);
  std::optional<queue::QueueTicket> ticket;
  // Only a run that is prepared to wait takes a place in the queue. Without a ticket the first
  // round always decides, and each outcome of it returns.
  if (waits) {
    auto taken = queue::take_ticket(options.queue);
    if (!taken) return std::move(taken).error();
    ticket.emplace(std::move(taken).value());
  }
  const queue::QueueTicket* own = ticket ? &*ticket : nullptr;

  const auto start = options.now();
  // Empty at first, which makes the first round due at once.
  std::optional<std::chrono::steady_clock::time_point> last_probe;
  std::optional<std::size_t> last_noted;
  std::size_t previous = SIZE_MAX;
  std::vector<std::string> last_reasons;
  // Reports the reasons of the last pass that ended in waiting. There are none if the run never
  // got near enough to the front to make a decision.
  const auto give_up = [&](std::chrono::steady_clock::duration elapsed, std::size_t position) -> Error {
    const std::string waited = duration::human(whole_secs(elapsed));
    // The user who pressed Ctrl-C needs no warning of it; the run says so.
    if (platform::interrupted()) {
      log::info(kPoolTarget, "stopped waiting for a host: interrupted", {log::text("elapsed", waited)});
    } else {
      log::warn(kPoolTarget, "gave up waiting for a host", {log::text("elapsed", waited)});
    }
    std::vector<std::string> lines{fmt::format(
        "waited {} in the queue (position {}) for a host with a free job slot, memory and disk for one more job",
        waited, position + 1)};
    lines.insert(lines.end(), last_reasons.begin(), last_reasons.end());
    return Error::NoHost{std::move(lines)};
  };
  for (;;) {
    // Read without the lock, just to learn the position; decide scans again under the lock before
    // acting on it.
    const std::size_t position = queue::scan(options.queue, own).waiters.size();
    const bool due = !last_probe || options.now() - *last_probe >= options.probe_interval;
    // From the fourth place on a run neither probes nor decides, which spares the hosts probes
    // from runs with little chance of a slot. It only notes its position when that changes.
    if (own != nullptr && position >= 3) {
      if (last_noted != position) {
        options.notes(fmt::format("queued at position {} behind other runs, waiting up to {}", position + 1, wait_text));
        last_noted = position;
      }
    } else if (due || position < previous) {
      // Reached once per probe_interval, or at once when the run moves up. The probes are taken
      // anew each time because decide alters them.
      std::vector<PoolCandidate> candidates = pool_candidates(config, requirements, state, context, local_host);
      footprint::estimate_memory_peaks(candidates);
      // Set after probing, so the interval counts from the end of a slow probe pass and passes do
      // not follow each other without a break.
      last_probe = options.now();
      auto decided = decide(options.queue, options.notes, own, config, candidates, requirements);
      if (!decided) return std::move(decided).error();
      // Ctrl-C during the pass also ends the probes' ssh children, so what
      // was decided may rest on hosts that only seemed down; a claim just
      // taken is released with the outcome.
      if (platform::interrupted()) return give_up(options.now() - start, position);
      auto& outcome = decided.value().value;
      if (auto* claimed = std::get_if<QueueDecision::Claimed>(&outcome)) {
        auto picked = take_picked(candidates, {claimed->index});
        if (!picked) return std::move(picked).error();
        return Acquired{std::move(picked.value().front()), std::move(claimed->claim)};
      }
      if (std::holds_alternative<QueueDecision::NoEligible>(outcome)) {
        // No claim accompanies this result, since the fallback host is not taken through the
        // queue.
        auto fallback = fallback_to_local(config, requirements, state, context, candidates);
        if (!fallback) return std::move(fallback).error();
        return Acquired{std::move(fallback).value(), std::nullopt};
      }
      auto& reasons = std::get<QueueDecision::Wait>(outcome).reasons;
      if (!waits) return check_memory_peak(requirements, candidates);
      // The note is repeated only if the position or the reasons differ from the last one, not
      // after every pass.
      const bool changed = reasons != last_reasons;
      last_reasons = std::move(reasons);
      if (last_noted != position || changed) {
        options.notes(fmt::format("no host has room yet ({}); queued at position {}, waiting up to {}",
                                  joined(last_reasons, "; "), position + 1, wait_text));
        last_noted = position;
      }
    }
    // Measured after the pass, so even a very short wait gets one full attempt before the deadline
    // counts.
    const auto elapsed = options.now() - start;
    // Ctrl-C ends the wait as the deadline would: the run has no host.
    if (elapsed >= wait || platform::interrupted()) return give_up(elapsed, position);
    // Positive, because the deadline check above has already returned otherwise. The shorter of
    // the two keeps the last sleep from running past the deadline.
    options.sleep(std::min<std::chrono::steady_clock::duration>(wait - elapsed, kPoll));
    previous = position;
  }
}

std::optional<std::size_t> best_host_for_os(const needs::Requirements& requirements, const Config& config,
                                            const std::vector<PoolCandidate>& candidates, std::string_view os) {
  // Works on a copy whose pool OS is replaced, so the default pool OS does not hide hosts of the
  // other groups.
  needs::Requirements copy = requirements;
  copy.pool_os = std::string(os);
  const std::vector<std::size_t> ranked = rank_candidates(config, copy, candidates);
  // The pool OS lets a host that reports no OS through, so it would be the
  // best of every group at once and be picked twice: only a host of this OS
  // counts.
  std::optional<std::size_t> best;
  for (std::size_t position : ranked) {
    const Probe* probe = probe_of(candidates[position]);
    if (probe != nullptr && probe->facts.os && text::names_equal(*probe->facts.os, os)) {
      best = position;
      break;
    }
  }
  log::info(kPoolTarget, "best host for this OS",
            {log::text("os", std::string(os)), {"best", best ? std::to_string(*best) : std::string("none")}});
  return best;
}

// The first line gives the shortfall and the rest explain each host. Any --needs at all makes this
// a NeedsUnmet error, whatever kept the hosts from being usable.
Error shard_shortage(const needs::Requirements& requirements, const std::vector<PoolCandidate>& candidates,
                     std::size_t count, std::size_t usable) {
  const bool with_needs = !requirements.needs.empty();
  std::vector<std::string> lines{fmt::format("{} shards need {} usable hosts{}, {} are usable", count, count,
                                             with_needs ? " that each meet --needs" : "", usable)};
  for (auto& line : host_lines(requirements, candidates)) lines.push_back(std::move(line));
  if (with_needs) return Error::NeedsUnmet{std::move(lines)};
  return Error::NoHost{std::move(lines)};
}

// Needs count different hosts, one per shard, and fails rather than doubling up. Pending claims of
// other runs are not subtracted here.
Result<std::vector<PickedHost>> pick_shard_hosts(const Config& config, const needs::Requirements& requirements,
                                                 state::State& state, const ProbeContext& context,
                                                 std::size_t count) {
  const HostConfig local_host = local::local_host_config(config);
  std::vector<PoolCandidate> candidates = pool_candidates(config, requirements, state, context, local_host);
  std::vector<std::size_t> ranked = rank_candidates(config, requirements, candidates);
  if (ranked.size() < count) return shard_shortage(requirements, candidates, count, ranked.size());
  // The ranking is best first, so cutting off the tail keeps the best hosts.
  ranked.resize(count);
  return take_picked(candidates, ranked);
}

Result<std::vector<PickedHost>> pick_each_os_hosts(const Config& config, const needs::Requirements& requirements,
                                                   state::State& state, const ProbeContext& context) {
  const HostConfig local_host = local::local_host_config(config);
  std::vector<PoolCandidate> candidates = pool_candidates(config, requirements, state, context, local_host);
  // Lower-casing merges spellings such as "Linux" and "linux" into one group, and the set makes
  // the hosts come out in order of OS name. Hosts without a known OS form no group.
  std::set<std::string> groups;
  for (const auto& candidate : candidates) {
    const Probe* probe = probe_of(candidate);
    if (probe != nullptr && probe->facts.os) groups.insert(text::ascii_lower(*probe->facts.os));
  }
  std::vector<std::size_t> positions;
  for (const auto& os : groups) {
    // An OS whose hosts are all unusable is left out; only an empty result is an error. Each host
    // belongs to one group, so no position appears twice, as take_picked requires.
    if (auto best = best_host_for_os(requirements, config, candidates, os)) positions.push_back(*best);
  }
  if (positions.empty()) return check_memory_peak(requirements, candidates);
  return take_picked(candidates, positions);
}

// A failed probe still adds a candidate, carrying the error, so that host_lines can tell the user
// why this machine was not used.
void probe_local_machine(const Config& config, const HostConfig& local_host, const std::filesystem::path& slot_dir,
                         state::State& state, const needs::Requirements& requirements,
                         std::vector<PoolCandidate>& candidates, const ScriptLine& script_line) {
  auto probed = local::probe_local_candidate(config, slot_dir, state, asks_disk(requirements),
                                             resolve::AddressSource::Local, script_line);
  if (!probed) {
    // Logged before the next statement moves the error into the candidate.
    log::warn(kPoolTarget, "this machine cannot be probed; not in the pool", {{"error", probed.error().fmt_display()}});
    candidates.push_back(PoolCandidate{std::move(probed).error(), &local_host});
    return;
  }
  local::LocalCandidate& c = probed.value();
  candidates.push_back(PoolCandidate{Probed{std::move(c.call), std::move(c.probe)}, &local_host});
}

// Moves the call and probe out of the chosen candidates, which must not be used afterwards.
// Results follow the order of positions, and a position whose probe failed returns that error.
Result<std::vector<PickedHost>> take_picked(std::vector<PoolCandidate>& candidates,
                                            const std::vector<std::size_t>& positions) {
  std::vector<PickedHost> picked;
  for (std::size_t position : positions) {
    PoolCandidate& candidate = candidates.at(position);
    // A null host marks a candidate already taken. A repeated index is a programming error, and
    // going on would hand out a moved-from probe, so the process ends here.
    if (candidate.host == nullptr) {
      std::fputs("each index once\n", stderr);
      // _Exit does not promise to flush streams, so the message is pushed out first.
      std::fflush(stderr);
      std::_Exit(125);
    }
    const HostConfig* host = std::exchange(candidate.host, nullptr);
    if (!candidate.outcome) return std::move(candidate.outcome).error();
    Probed& probed = candidate.outcome.value();
    // The host settings are copied, so the result stays valid after the local_host of the calling
    // function is gone.
    picked.push_back(PickedHost{*host, std::move(probed.call), std::move(probed.probe)});
  }
  return picked;
}

}  // namespace yarvo::pool
