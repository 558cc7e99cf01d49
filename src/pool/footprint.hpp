#pragma once
// What a repository took on a host: recorded disk footprints and memory
// peaks, and filling in the peaks a host has no record of.
#include <vector>

#include "pool/probe.hpp"

namespace yarvo::footprint {

// Gives each probed candidate without a memory peak for a repository the
// largest peak any other probed candidate recorded for it. Failed probes
// neither give nor take; disk footprints are left alone.
void estimate_memory_peaks(std::vector<pool::PoolCandidate>& candidates);

}  // namespace yarvo::footprint
