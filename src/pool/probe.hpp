#pragma once
// The probe half of the pool: the probe verb's request words and answer,
// probing one host with its cached static facts and clock offset, and
// probing every host at once, one thread a host. The choice among the
// probed hosts is pool.hpp's; needs, local and footprint see only this half.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "config/config.hpp"
#include "error/error.hpp"
#include "config/facts.hpp"
#include "helper/resolve/call.hpp"
#include "helper/spawn.hpp"
#include "config/state.hpp"

namespace yarvo::pool {

// The Windows drive that holds a WSL helper's Linux disk.
struct WinDrive {
  std::string letter;
  bool assumed = false;
  std::uint64_t free = 0;
  std::uint64_t size = 0;
  std::uint64_t reserve = 0;
  std::optional<std::uint64_t> ext4_free;

  bool operator==(const WinDrive&) const = default;
};

// The live facts of one probe answer.
struct Probe {
  std::string arch;
  std::string hostname;
  std::uint32_t cores = 0;
  std::array<double, 3> load{};
  std::uint32_t jobs = 0;
  std::optional<std::uint64_t> disk_used;
  std::optional<std::uint64_t> disk_free;
  std::optional<std::uint64_t> disk_max;
  std::optional<WinDrive> win;
  std::map<std::string, std::uint64_t> footprints;
  std::map<std::string, std::uint64_t> mem_peaks;
  facts::Facts facts;

  bool operator==(const Probe&) const = default;
};

// The record with its field names, for the debug log.
std::string debug_text(const Probe& probe);

// A probe answer as key=value lines: each line trimmed, the key everything
// before the first "=", the value everything after it; the last of equal
// keys wins.
inline facts::AnswerMap answer_lines(std::string_view answer) {
  return text::key_values(answer, text::Blanks::AroundLine);
}

// Nothing when a required key is missing or invalid.
std::optional<Probe> parse_probe(std::string_view answer);
std::optional<WinDrive> parse_win_drive(const facts::AnswerMap& table);

// The probe verb with its words; no host record means this machine.
Invocation probe_invocation(const Config& config, const HostConfig* host, bool disk, bool want_static,
                            const std::vector<std::string>& tools);

// Whether a probe must ask for static facts: refresh set, nothing cached, or
// the cache more than a day old.
bool static_facts_due(const state::State& state, std::string_view name, std::uint64_t now);

// Parses the answer, stores fresh static facts under the lower-cased name,
// attaches the cached ones with their age.
Result<Probe> record_probe(std::string_view name, std::string_view answer, state::State& state,
                           std::uint64_t now);

// A helper call timed for the clock offset: the answer, the wall-clock time
// just before it was sent and its round trip on the monotonic clock.
struct TimedAnswer {
  resolve::ResolvedCall call;
  std::chrono::system_clock::time_point sent;
  std::chrono::steady_clock::duration rtt{};
};

// Sends one verb to one configured host, resolving its address (and
// remembering what answered in the given state). This is the seam through
// which the pool reaches helpers; commands bind the resolution context.
using TimedCaller =
    std::function<Result<TimedAnswer>(const HostConfig& host, state::State& state, const Invocation& invocation)>;

struct Probed {
  resolve::ResolvedCall call;
  Probe probe;
};

Result<Probed> probe_host(const Config& config, const HostConfig& host, state::State& state,
                          const TimedCaller& caller, bool disk);

// One host as a candidate of the pool. `host` refers to the configuration's
// record (or, for this machine, a record the caller owns).
struct PoolCandidate {
  Result<Probed> outcome;
  const HostConfig* host;
};

// Turns the probe verb into the shell command line that runs the helper
// script on this machine and prints the frame mark first. This is the seam
// through which the pool reaches the helper script on this machine.
using ScriptLine = std::function<Result<std::string>(const Invocation&)>;

// Runs `work` for every host at once, one thread each, with a private copy of
// the state; gives the results in host order and merges back each host's
// remembered address and cached static facts.
template <class R>
using HostWork = std::function<R(const HostConfig& host, state::State& copy)>;

namespace detail {
// Ends the process with "host thread panicked": a worker failed in a way no
// host result can carry.
[[noreturn]] void host_thread_panicked();
void merge_host(state::State& into, const state::State& from, std::string_view name);
}  // namespace detail

template <class R>
std::vector<std::pair<R, const HostConfig*>> scoped_fan_out(const std::vector<const HostConfig*>& hosts,
                                                             state::State& state, const HostWork<R>& work);

std::vector<PoolCandidate> probe_all(const Config& config, state::State& state, const TimedCaller& caller,
                                     bool disk);

template <class R>
std::vector<std::pair<R, const HostConfig*>> scoped_fan_out(const std::vector<const HostConfig*>& hosts,
                                                             state::State& state, const HostWork<R>& work) {
  struct Slot {
    std::optional<R> result;
    state::State copy;
  };
  std::vector<Slot> slots;
  slots.reserve(hosts.size());
  {
    // Every worker starts from the same state, whatever the others find.
    const state::State snapshot = state;
    for (std::size_t i = 0; i < hosts.size(); ++i) slots.push_back(Slot{std::nullopt, snapshot});
  }
  std::vector<std::thread> workers;
  workers.reserve(hosts.size());
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    try {
      workers.emplace_back([&work, &slots, &hosts, i] {
        // An exception leaving a std::thread ends the process without a
        // word; catching it here lets the join report it.
        try {
          slots[i].result.emplace(work(*hosts[i], slots[i].copy));
        } catch (...) {
          slots[i].result.reset();
        }
      });
    } catch (...) {
      detail::host_thread_panicked();
    }
  }
  for (auto& worker : workers) worker.join();
  for (const auto& slot : slots) {
    if (!slot.result) detail::host_thread_panicked();
  }
  std::vector<std::pair<R, const HostConfig*>> results;
  results.reserve(hosts.size());
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    detail::merge_host(state, slots[i].copy, hosts[i]->name);
    results.emplace_back(std::move(*slots[i].result), hosts[i]);
  }
  return results;
}

}  // namespace yarvo::pool
