#pragma once
// `yarvo status`: every host probed at once, one table row per host, then
// the notes and warnings the probes give cause for. Also the owner-activity
// and job-limit texts that runs share with the table.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "base/duration.hpp"
#include "error/error.hpp"
#include "pool/local.hpp"
#include "config/paths.hpp"
#include "pool/pool.hpp"
#include "cli/render.hpp"

namespace yarvo::status {

// What the owner of a helper is doing.
struct OwnerState {
  enum class Kind { NoData, Idle, OnBattery, InUse };
  Kind kind = Kind::NoData;
  std::uint64_t idle_secs = 0;  // for InUse
};

std::string owner_state_word(const OwnerState& state);

// The note a run prints when it lands on a host whose owner is using it;
// nothing unless the priority word is "owner".
std::optional<std::string> owner_note(std::string_view host, std::string_view priority_word,
                                      const pool::Probe& probe);

// Cell texts of the table.
std::string facts_age_text(std::optional<std::uint64_t> age_secs);
std::string ram_text(const facts::Facts& facts);
std::string free_text(const pool::Probe& probe);
std::string disk_used_text(const pool::Probe& probe);
std::string owner_cell(const facts::Facts& facts, const duration::Duration& owner_idle);

// Header first, then one row per candidate in list order.
std::vector<render::Row> status_table(const std::vector<pool::PoolCandidate>& candidates, bool local_in_pool,
                                      std::string_view pool_os, const duration::Duration& owner_idle);

std::optional<std::string> peak_note(const pool::PoolCandidate& candidate);
std::vector<std::string> clock_notes(const std::vector<pool::PoolCandidate>& candidates);

// How the command reaches helpers and this machine: helpers through the
// staged resolver with the lent name lookup and connector, this machine
// through the shell command line of its script.
struct Reach {
  const resolve::NameLookup& lookup;
  resolve::Connector& connector;
  local::ScriptLine local_line;
};

// The production reach: the given lookup and connector, and the bash_call
// line of the embedded script for this machine.
Reach standard_reach(const resolve::NameLookup& lookup, resolve::Connector& connector);

// Probes a configured host through the resolver with the pinned-key policy,
// timed for the clock offset. Borrows everything it is given.
pool::TimedCaller resolving_caller(const Config& config, const resolve::NameLookup& lookup,
                                   resolve::Connector& connector);

// The `status` handler. Fails only when config.toml or hosts.json cannot be
// read; unreachable hosts are rows and warnings, not failures.
Result<int> run_status(const Paths& paths, bool plain, render::ColorMode color, bool refresh, const Reach& reach);

}  // namespace yarvo::status
