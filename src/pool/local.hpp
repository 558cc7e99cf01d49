#pragma once
// This machine as a member of its own pool: its host record, its probe
// through the very helper script the helpers run, and its job slots.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "error/error.hpp"
#include "config/paths.hpp"
#include "pool/probe.hpp"
#include "config/state.hpp"

namespace yarvo::local {

// "local" in any case, unless a configured host carries that name.
bool is_local_name(const Config& config, std::string_view name);

HostConfig local_host_config(const Config& config);

std::filesystem::path jobs_dir(const Paths& paths);

// Slot files whose lock is held, or that were touched in the last five
// seconds; other slot files are stale and removed.
std::uint32_t count_busy_slots(const std::filesystem::path& slot_dir);

using pool::ScriptLine;

Result<pool::Probe> probe_this_machine(const Config& config, const std::filesystem::path& slot_dir,
                                       state::State& state, bool disk, const ScriptLine& script_line);

// This machine's record, its address record and its probe.
struct LocalCandidate {
  HostConfig host;
  resolve::ResolvedCall call;
  pool::Probe probe;
};

Result<LocalCandidate> probe_local_candidate(const Config& config, const std::filesystem::path& slot_dir,
                                             state::State& state, bool disk, resolve::AddressSource source,
                                             const ScriptLine& script_line);

// The address record of this machine.
resolve::ResolvedCall local_call(resolve::AddressSource source);

}  // namespace yarvo::local
