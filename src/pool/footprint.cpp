/*
 * Works in two passes: the first gathers the largest peak per repository, the second copies it
 * into probes that lack one. Filling starts only after gathering ends, so values written here
 * never enter the maximum.
 */
#include "pool/footprint.hpp"

#include <algorithm>
#include <map>
#include <string>

#include "cli/log.hpp"

namespace yarvo::footprint {

namespace {
constexpr std::string_view kTarget = "yarvo::footprint";
}  // namespace

void estimate_memory_peaks(std::vector<pool::PoolCandidate>& candidates) {
  std::map<std::string, std::uint64_t> largest;
  for (const auto& candidate : candidates) {
    if (!candidate.outcome) continue;
    for (const auto& [repo, peak] : candidate.outcome.value().probe.mem_peaks) {
      auto [it, added] = largest.try_emplace(repo, peak);
      // For peaks 3 and 5 of one repository the entry ends as 5.
      if (!added) it->second = std::max(it->second, peak);
    }
  }
  for (auto& candidate : candidates) {
    if (!candidate.outcome) continue;
    pool::Probe& probe = candidate.outcome.value().probe;
    for (const auto& [repo, peak] : largest) {
      // A host's own record stays, even when it is smaller.
      if (probe.mem_peaks.contains(repo)) continue;
      log::debug(kTarget, "memory peak estimated from another host",
                 {log::text("repo", repo), {"peak", std::to_string(peak)}, log::text("host", probe.hostname)});
      probe.mem_peaks.emplace(repo, peak);
    }
  }
}

}  // namespace yarvo::footprint
