#pragma once
// Synthetic pool candidates for the choice tests: a probe built field by
// field, a host record, and a candidate list that owns its host records.
#include <deque>
#include <string>
#include <vector>

#include "pool/pool.hpp"

namespace yarvo::testing {

inline constexpr std::uint64_t kGiB = 1073741824;

inline pool::Probe probe(std::uint32_t cores = 4, std::uint32_t jobs = 0, double load1 = 0) {
  pool::Probe p;
  p.arch = "x86_64";
  p.hostname = "h";
  p.cores = cores;
  p.jobs = jobs;
  p.load = {load1, load1, load1};
  p.facts.os = "linux";
  return p;
}

// Candidates with their host records; records live as long as the pool.
struct Pool {
  std::deque<HostConfig> hosts;
  std::vector<pool::PoolCandidate> candidates;

  HostConfig& add(const std::string& name, const pool::Probe& p,
                  resolve::AddressSource source = resolve::AddressSource::Configured) {
    hosts.push_back(HostConfig{});
    hosts.back().name = name;
    resolve::ResolvedCall call;
    call.target.name = name;
    call.source = source;
    candidates.push_back(pool::PoolCandidate{pool::Probed{call, p}, &hosts.back()});
    return hosts.back();
  }
  HostConfig& add_failed(const std::string& name, const std::string& why) {
    hosts.push_back(HostConfig{});
    hosts.back().name = name;
    candidates.push_back(pool::PoolCandidate{Error::ssh(name, why), &hosts.back()});
    return hosts.back();
  }
  pool::Probe& probe_of(std::size_t i) { return candidates.at(i).outcome.value().probe; }
};

}  // namespace yarvo::testing
