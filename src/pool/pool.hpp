#pragma once
// The choice among the pool's probed helpers (the probe itself is
// pool/probe.hpp's): the filter and score of each candidate, ranking, the
// pick of a named host, the fallback to this machine, the queue decision, the
// wait in the run queue, and the hosts of sharded and per-OS runs.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "base/duration.hpp"
#include "error/error.hpp"
#include "config/facts.hpp"
#include "pool/needs.hpp"
#include "pool/probe.hpp"
#include "pool/queue.hpp"
#include "helper/resolve/resolve.hpp"
#include "helper/spawn.hpp"
#include "config/state.hpp"

namespace yarvo::pool {

// The host a run gets.
struct PickedHost {
  HostConfig host;
  resolve::ResolvedCall call;
  Probe probe;
};

// Probes this machine and appends its candidate, with `local_host` (owned by
// the caller) as its record; disk facts only when a term asks about disk.
void probe_local_machine(const Config& config, const HostConfig& local_host, const std::filesystem::path& slot_dir,
                         state::State& state, const needs::Requirements& requirements,
                         std::vector<PoolCandidate>& candidates, const ScriptLine& script_line);

// The candidates at the given positions, in that order; the first failed
// probe among them is the error.
Result<std::vector<PickedHost>> take_picked(std::vector<PoolCandidate>& candidates,
                                            const std::vector<std::size_t>& positions);

// One candidate that passed the filter; lower scores are better.
struct Scored {
  std::size_t position = 0;
  double score = 0;
  std::uint32_t jobs = 0;
};

// The verdict of the memory rule for one host and one repository.
namespace fit {
struct Unknown {
  bool operator==(const Unknown&) const = default;
};
struct Fits {
  bool operator==(const Fits&) const = default;
};
struct OverTotal {
  std::uint64_t total = 0;
  std::uint64_t peak = 0;
  std::uint64_t need = 0;
  bool operator==(const OverTotal&) const = default;
};
struct Unmeasured {
  std::uint32_t jobs = 0;
  bool operator==(const Unmeasured&) const = default;
};
struct ShortIdle {
  std::uint64_t avail = 0;
  std::uint64_t need = 0;
  bool operator==(const ShortIdle&) const = default;
};
struct ShortBusy {
  std::uint64_t avail = 0;
  std::uint64_t need = 0;
  bool operator==(const ShortBusy&) const = default;
};
}  // namespace fit
using MemoryFit = std::variant<fit::Unknown, fit::Fits, fit::OverTotal, fit::Unmeasured, fit::ShortIdle, fit::ShortBusy>;

// Whether the repository's recorded footprint and memory peak count: a
// repository is given, --ignore-footprint is off and no need is `mem>=0`.
bool footprint_checks_apply(const needs::Requirements& requirements);

// Whether any need or prefer asks about disk, so probes must report it.
bool asks_disk(const needs::Requirements& requirements);

// The host's `max_jobs`, else its core count (at least 1).
std::uint32_t job_limit(const HostConfig& host, const Probe& probe);
// One job's memory reservation in bytes: the host's `job_mem`, else the
// default's; 0 when it is not a size.
std::uint64_t job_reserve(const Config& config, const HostConfig& host);

// The disk rule's figures, when it applies to this probe.
struct DiskNeed {
  std::uint64_t free = 0;
  std::uint64_t evictable = 0;
  std::uint64_t need = 0;
  std::uint64_t room = 0;
};
std::optional<DiskNeed> disk_rule(const needs::Requirements& requirements, const Probe& probe);

std::optional<Scored> candidate_score(const needs::Requirements& requirements, const Config& config,
                                      std::size_t position, const PoolCandidate& candidate);
double load_score(const Probe& probe, double mem_per_core);
std::optional<std::string> os_mismatch(const needs::Requirements& requirements, const Probe& probe);
needs::Requirements request_for_host(const needs::Requirements& requirements, std::string_view host);
MemoryFit memory_verdict(const Probe& probe, std::string_view repo_id);
// Whether the verdict keeps a host out of the ranking.
bool memory_excludes(const MemoryFit& fit);
std::optional<std::string> memory_why(const MemoryFit& fit);
std::optional<std::string> host_memory_why(const needs::Requirements& requirements, const Probe& probe);
std::string disk_why(std::uint64_t free, std::uint64_t evictable, std::uint64_t need);
std::optional<std::string> host_disk_why(const needs::Requirements& requirements, const PoolCandidate& candidate);
bool could_host(const needs::Requirements& requirements, const PoolCandidate& candidate);
bool name_in_list(const std::vector<std::string>& names, std::string_view name);
// "owner", "low" or "normal": what the helper is told about the job's manners.
std::string priority_word(const Config& config, const HostConfig& host, const resolve::ResolvedCall& call,
                          const Probe& probe);

// The ranking order: score by IEEE totalOrder (-0 before +0, NaNs at the ends
// by their sign), then fewer jobs, then the earlier position.
bool ranks_before(const Scored& a, const Scored& b);

// Positions of the candidates that pass, best first.
std::vector<std::size_t> rank_candidates(const Config& config, const needs::Requirements& requirements,
                                         const std::vector<PoolCandidate>& candidates);
std::vector<std::string> ranked_names(const std::vector<std::size_t>& positions,
                                      const std::vector<PoolCandidate>& candidates);

// How a choice reaches the pool: the helpers, this machine's helper script
// and its job slot directory.
struct ProbeContext {
  TimedCaller helper;
  ScriptLine local_line;
  std::filesystem::path slot_dir;
};

// With a name: that host (or this machine for "local"), checked against the
// needs only. Without one (callers do so only when no pool exists): the
// usage error that no hosts are configured.
Result<PickedHost> pick_host(const Config& config, const needs::Requirements& requirements, state::State& state,
                             const ProbeContext& context, const std::optional<std::string>& name);
Result<PickedHost> require_needs(const needs::Requirements& requirements, PickedHost picked);
Result<PickedHost> fallback_to_local(const Config& config, const needs::Requirements& requirements,
                                     state::State& state, const ProbeContext& context,
                                     const std::vector<PoolCandidate>& candidates);
// The idle host with the most disk room when no eligible host has room for
// the recorded footprint: its name and the warning.
std::optional<std::pair<std::string, std::string>> no_disk_room(const needs::Requirements& requirements,
                                                                 const std::vector<PoolCandidate>& candidates);
std::optional<std::string> check_footprint_fits(const needs::Requirements& requirements, const Probe& probe);
std::vector<std::string> host_lines(const needs::Requirements& requirements,
                                    const std::vector<PoolCandidate>& candidates);
// NoHost or NeedsUnmet with a line per host (and the fail-fast line when a
// recorded memory peak fits no host's total memory).
Error check_memory_peak(const needs::Requirements& requirements, const std::vector<PoolCandidate>& candidates);

// Shows one note to the user.
using NotePrinter = std::function<void(const std::string&)>;

// The outcome of one queue decision.
struct QueueDecision {
  struct Claimed {
    queue::HostClaim claim;
    std::size_t index = 0;
  };
  struct Wait {
    std::vector<std::string> reasons;
  };
  struct NoEligible {};
  std::variant<Claimed, Wait, NoEligible> value;
};

Result<QueueDecision> decide(const queue::Queue& queue, const NotePrinter& notes, const queue::QueueTicket* ticket,
                             const Config& config, std::vector<PoolCandidate>& candidates,
                             const needs::Requirements& requirements);
void apply_pending_claims(const Config& config, const queue::QueueScan& scan, std::vector<PoolCandidate>& candidates);
// Whether the waiter has a claim on the host before anyone behind it.
bool owed(const queue::QueueWaiter& waiter, std::string_view host);
std::optional<std::size_t> first_unreserved(const std::vector<std::size_t>& ranked, const queue::QueueScan& scan,
                                            const std::vector<PoolCandidate>& candidates);
std::vector<std::string> wait_reasons(const Config& config, const needs::Requirements& requirements,
                                      const std::vector<PoolCandidate>& candidates, const queue::QueueScan& scan);
std::optional<std::string> wait_reason(const Config& config, const needs::Requirements& requirements,
                                       const PoolCandidate& candidate, const queue::QueueScan& scan);
MemoryFit run_memory_verdict(const needs::Requirements& requirements, const PoolCandidate& candidate);
std::string running_alone_text(std::uint64_t free, std::uint64_t need);

// How one run waits for a host.
struct AcquireOptions {
  NotePrinter notes;
  queue::Queue queue;
  // 0: decide once, without queueing.
  duration::Duration wait{300, 0};
  std::chrono::milliseconds probe_interval{5000};
  // The monotonic clock and the pause between polls; tests replace them.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::steady_clock::duration)> sleep = [](std::chrono::steady_clock::duration d) {
    std::this_thread::sleep_for(d);
  };
};

// The host a run gets, with its claim in the queue (none for the fallback to
// this machine). The run holds the claim until it ends.
struct Acquired {
  PickedHost picked;
  std::optional<queue::HostClaim> claim;
};

Result<Acquired> acquire_host(const Config& config, state::State& state, const needs::Requirements& requirements,
                              const std::optional<std::string>& named, const AcquireOptions& options,
                              const ProbeContext& context);

// The candidates of one probing pass: the configured hosts, then this
// machine when it is a pool member (`local_host`, owned by the caller).
std::vector<PoolCandidate> pool_candidates(const Config& config, const needs::Requirements& requirements,
                                           state::State& state, const ProbeContext& context,
                                           const HostConfig& local_host);

Result<std::vector<PickedHost>> pick_shard_hosts(const Config& config, const needs::Requirements& requirements,
                                                 state::State& state, const ProbeContext& context,
                                                 std::size_t count);
Result<std::vector<PickedHost>> pick_each_os_hosts(const Config& config, const needs::Requirements& requirements,
                                                   state::State& state, const ProbeContext& context);
std::optional<std::size_t> best_host_for_os(const needs::Requirements& requirements, const Config& config,
                                            const std::vector<PoolCandidate>& candidates, std::string_view os);
// The shard shortage error over ranked candidates (`usable` of them).
Error shard_shortage(const needs::Requirements& requirements, const std::vector<PoolCandidate>& candidates,
                     std::size_t count, std::size_t usable);

}  // namespace yarvo::pool
