/*
 * Builds and prints the table of hosts, followed by notes and warnings about them. run_status
 * loads the configuration and the cached state, has the pool probe the configured hosts, adds a
 * row for this machine where due, saves what the probes learned, and only then prints. The cell
 * functions turn one probe into text and write "-" for facts the probe did not bring. A host that
 * fails to answer keeps its row, and its error is printed below the table, so one bad host does
 * not hide the others.
 */
#include "pool/status.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "pool/clock.hpp"
#include "cli/log.hpp"
#include "platform/terminal.hpp"
#include "helper/remote.hpp"
#include "config/state.hpp"

namespace yarvo::status {

namespace {

constexpr std::string_view kTarget = "yarvo::status";

// Printed once after the peak notes of all hosts, and only if there was at least one.
constexpr std::string_view kStalePeakNote =
    "a stale peak holds a repository back: `yarvo gc --repo ID` forgets it (`yarvo gc --all` forgets every one), "
    "`yarvo run --ignore-footprint` skips the check for one run";

constexpr std::string_view kElevatedInterop =
    "WSL interop on this host runs Windows programs as a Windows administrator (WSL was started by an elevated "
    "process, or by a boot task of an administrator account): anyone who can log in to this WSL can act as a "
    "Windows administrator. Fix on Windows: run `wsl --shutdown` from a normal, non-admin terminal and let the "
    "logon keepalive task restart it limited, or disable interop with `[interop] enabled=false` in the distro's "
    "/etc/wsl.conf";

// These three limits are in seconds: the first two choose the wording of facts_age_text, the third
// that of owner_state_word.
constexpr std::uint64_t kLiveSecs = 90;
constexpr std::uint64_t kHoursFrom = 5400;
constexpr std::uint64_t kIdleLong = 90;

double gib(std::uint64_t bytes) { return static_cast<double>(bytes) / 1073741824.0; }

bool is_this_machine(const resolve::ResolvedCall& call) {
  return call.source == resolve::AddressSource::Local || call.source == resolve::AddressSource::LocalFallback;
}

// A zero duration switches the owner checks off. Both parts must be zero, so half a second still
// counts as switched on.
bool owner_checks_off(const duration::Duration& owner_idle) { return owner_idle.secs == 0 && owner_idle.nanos == 0; }

// For this machine the source of the address is replaced by whether it takes part in the pool;
// other hosts show how their address was found.
std::string address_cell(const resolve::ResolvedCall& call, bool local_in_pool) {
  if (is_this_machine(call)) {
    return fmt::format("{} ({})", call.target.address, local_in_pool ? "in the pool" : "not in the pool");
  }
  return fmt::format("{} ({})", call.target.address, resolve::display(call.source));
}

// A host that did not report its system is shown as part of the default pool; only a known and
// different one gives "no", with its name.
std::string default_pool_cell(const facts::Facts& f, std::string_view pool_os) {
  if (!f.os || text::names_equal(*f.os, pool_os)) return "yes";
  return fmt::format("no ({})", *f.os);
}

// "-" means the hardware is unknown, "none" that it is known and has no GPU.
std::string gpu_cell(const facts::Facts& f) {
  if (!f.hw) return "-";
  if (f.hw->gpus.empty()) return "none";
  std::string out;
  for (const auto& gpu : f.hw->gpus) {
    if (!out.empty()) out += ", ";
    out += facts::gpu_summary(gpu);
  }
  return out;
}

render::Row host_row(const pool::PoolCandidate& candidate, bool local_in_pool, std::string_view pool_os,
                     const duration::Duration& owner_idle) {
  const HostConfig& host = *candidate.host;
  if (!candidate.outcome) {
    render::Row row{host.name, "unreachable"};
    // The row is filled up to the 14 columns of the heading in status_table. A column added there
    // must be added to both kinds of row here and to this number.
    row.resize(14, "-");
    return row;
  }
  const auto& [call, probe] = candidate.outcome.value();
  const facts::Facts& f = probe.facts;
  // Without a configured limit the core count serves, but at least 1: three jobs on 16 cores show
  // as "3/16", and a host reporting 0 cores shows "0/1" when idle.
  const std::uint32_t limit = host.max_jobs.value_or(std::max<std::uint32_t>(probe.cores, 1));
  return {host.name,
          address_cell(call, local_in_pool),
          probe.arch,
          default_pool_cell(f, pool_os),
          std::to_string(probe.cores),
          ram_text(f),
          gpu_cell(f),
          facts::features_text(f.hw),
          fmt::format("{:.2f} {:.2f} {:.2f}", probe.load[0], probe.load[1], probe.load[2]),
          fmt::format("{}/{}", probe.jobs, limit),
          is_this_machine(call) ? std::string("-") : owner_cell(f, owner_idle),
          disk_used_text(probe),
          free_text(probe),
          facts_age_text(f.hw_age)};
}

}  // namespace

// Input seen less than 90 s ago reads "in use". From 90 s on the minutes are added, rounded down,
// so 90 gives "in use (1m ago)" and 200 gives "in use (3m ago)".
std::string owner_state_word(const OwnerState& state) {
  switch (state.kind) {
    case OwnerState::Kind::NoData: return "-";
    case OwnerState::Kind::Idle: return "idle";
    case OwnerState::Kind::OnBattery: return "on battery";
    case OwnerState::Kind::InUse:
      if (state.idle_secs < kIdleLong) return "in use";
      return fmt::format("in use ({}m ago)", state.idle_secs / 60);
  }
  return "-";
}

std::optional<std::string> owner_note(std::string_view host, std::string_view priority_word,
                                      const pool::Probe& probe) {
  // Any other priority word gives no note, whatever the probe says about the owner.
  if (priority_word != "owner") return std::nullopt;
  const facts::Facts& f = probe.facts;
  OwnerState state;
  // Battery wins over input: a host on battery is reported as such even when its owner is typing.
  // Idle time comes next, and a known "not on battery" alone is enough for idle.
  if (f.on_battery == true) {
    state.kind = OwnerState::Kind::OnBattery;
  } else if (f.idle_secs) {
    // The largest value stands for "no input seen at all".
    state = *f.idle_secs == UINT64_MAX ? OwnerState{OwnerState::Kind::Idle, 0}
                                       : OwnerState{OwnerState::Kind::InUse, *f.idle_secs};
  } else if (f.on_battery) {
    state.kind = OwnerState::Kind::Idle;
  }
  // Half the cores, rounded down but at least 1: 9 cores give 4, and 1 core gives 1.
  const std::uint32_t jobs = std::max<std::uint32_t>(probe.cores / 2, 1);
  return fmt::format("{} is being used ({}): running extra nicely (nice 19, idle I/O, at most {} build jobs)", host,
                     owner_state_word(state), jobs);
}

// Minutes and hours are rounded down: 89 s is "live", 90 s is "1m ago", 5399 s is "89m ago" and
// 5400 s is "1h ago".
std::string facts_age_text(std::optional<std::uint64_t> age_secs) {
  if (!age_secs) return "-";
  if (*age_secs < kLiveSecs) return "live";
  if (*age_secs < kHoursFrom) return fmt::format("{}m ago", *age_secs / 60);
  return fmt::format("{}h ago", *age_secs / 3600);
}

std::string ram_text(const facts::Facts& f) {
  if (f.mem_total && f.mem_avail) return fmt::format("{:.1f}/{:.1f} GiB", gib(*f.mem_avail), gib(*f.mem_total));
  if (f.mem_total) return fmt::format("{:.1f} GiB", gib(*f.mem_total));
  return "-";
}

std::string disk_used_text(const pool::Probe& probe) {
  if (!probe.disk_used) return "-";
  const std::string used = render::byte_size(*probe.disk_used);
  if (!probe.disk_max) return used;
  const std::string max = render::byte_size(*probe.disk_max);
  // Use equal to the limit is not over it. The raw bytes are compared, so "(over)" can appear even
  // where both rounded sizes look the same.
  if (*probe.disk_used > *probe.disk_max) return fmt::format("{} / {} (over)", used, max);
  return fmt::format("{} / {}", used, max);
}

std::string free_text(const pool::Probe& probe) {
  if (!probe.disk_free) return "-";
  const std::string free = render::byte_size(*probe.disk_free);
  if (!probe.win) return free;
  const pool::WinDrive& win = *probe.win;
  // For a WSL host the free space is followed by the figures of the Windows drive and of the Linux
  // disk. An unknown Linux figure becomes "-", while a reserve of 0 is left out.
  return fmt::format("{} ({}: drive {}{}, inside WSL {}{})", free, win.letter, render::byte_size(win.free),
                     win.assumed ? ", assumed" : "", win.ext4_free ? render::byte_size(*win.ext4_free) : "-",
                     win.reserve != 0 ? "; reserve " + render::byte_size(win.reserve) : std::string());
}

// With a threshold of 600 s, 30 s without input gives "in use", 120 s gives "in use (2m ago)" and
// 600 s gives "idle". Battery is tested first, as in owner_note.
std::string owner_cell(const facts::Facts& f, const duration::Duration& owner_idle) {
  if (owner_checks_off(owner_idle)) return "-";
  if (f.on_battery == true) return "on battery";
  if (f.idle_secs) {
    if (*f.idle_secs < owner_idle.secs) return owner_state_word({OwnerState::Kind::InUse, *f.idle_secs});
    // The value for "no input seen at all" also ends here, since the largest number is below no
    // threshold.
    return "idle";
  }
  // Without an idle time, a reported battery state can only be "not on battery" at this point,
  // which reads as idle; with neither fact the cell stays "-".
  return f.on_battery ? "idle" : "-";
}

// The first row is the heading, and its order must match the cells that host_row returns. The
// others follow the order of the candidates.
std::vector<render::Row> status_table(const std::vector<pool::PoolCandidate>& candidates, bool local_in_pool,
                                      std::string_view pool_os, const duration::Duration& owner_idle) {
  std::vector<render::Row> rows;
  rows.push_back({"host", "address", "arch", "default pool", "cores", "ram avail/total", "gpu", "features",
                  "load 1/5/15", "jobs", "owner", "yarvo disk", "free", "facts"});
  for (const auto& candidate : candidates) rows.push_back(host_row(candidate, local_in_pool, pool_os, owner_idle));
  return rows;
}

// Gives nothing for a host that did not answer or has no recorded peaks. Repositories come out
// sorted by id because the peaks are kept in a map.
std::optional<std::string> peak_note(const pool::PoolCandidate& candidate) {
  if (!candidate.outcome) return std::nullopt;
  const pool::Probe& probe = candidate.outcome.value().probe;
  if (probe.mem_peaks.empty()) return std::nullopt;
  const std::string has =
      probe.facts.mem_total ? fmt::format(" (host has {})", render::byte_size(*probe.facts.mem_total)) : "";
  std::string peaks;
  for (const auto& [repo, bytes] : probe.mem_peaks) {
    if (!peaks.empty()) peaks += ", ";
    peaks += fmt::format("{} {}", repo, render::byte_size(bytes));
  }
  return fmt::format("{}: recorded memory peaks{}: {}", candidate.host->name, has, peaks);
}

std::vector<std::string> clock_notes(const std::vector<pool::PoolCandidate>& candidates) {
  std::vector<std::string> notes;
  for (const auto& candidate : candidates) {
    if (!candidate.outcome) continue;
    const auto& [call, probe] = candidate.outcome.value();
    if (!probe.facts.clock_offset_ms) continue;
    // A host counts as Windows if it says so or if its helper was reached by a route other than
    // the Unix one, which also covers a probe that did not report the system.
    const bool windows = probe.facts.os == "windows" || call.route != remote::HelperRoute::Unix;
    if (auto note = facts::clock::host_clock_note(candidate.host->name, *probe.facts.clock_offset_ms, windows)) {
      notes.push_back(std::move(*note));
    }
  }
  return notes;
}

Reach standard_reach(const resolve::NameLookup& lookup, resolve::Connector& connector) {
  return Reach{lookup, connector,
               [](const Invocation& invocation) -> Result<std::string> { return remote::bash_call(invocation); }};
}

// The returned function holds references to all three arguments, so they must outlive it. The pool
// calls it from one thread per host, which means the lookup and connector are shared between
// threads, while the state is whichever one the call is given.
pool::TimedCaller resolving_caller(const Config& config, const resolve::NameLookup& lookup,
                                   resolve::Connector& connector) {
  return [&config, &lookup, &connector](const HostConfig& host, state::State& state,
                                        const Invocation& invocation) -> Result<pool::TimedAnswer> {
    const resolve::Resolution how{config, state, lookup, connector, ssh::HostKeyPolicy::Strict};
    resolve::TimedCall timed = resolve::timed_call(how, host, invocation);
    if (!timed.result) return std::move(timed.result).error();
    return pool::TimedAnswer{std::move(timed.result).value(), timed.started_at, timed.elapsed};
  };
}

Result<int> run_status(const Paths& paths, bool plain, render::ColorMode color, bool refresh, const Reach& reach) {
  const auto config_file = paths::config_toml(paths);
  auto loaded = Config::load(config_file);
  if (!loaded) return std::move(loaded).error();
  const Config& config = loaded.value();
  // Ends with success before any state is read or host probed: with neither a host nor "[local]"
  // there is nothing to show.
  if (config.host.empty() && !config.local) {
    render::note_line(color, fmt::format("no hosts configured in {}; add one with `yarvo host add NAME`",
                                         utf8::from_path(config_file)));
    return 0;
  }
  const auto hosts_file = paths::hosts_json(paths);
  auto state_loaded = state::State::load(hosts_file);
  if (!state_loaded) return std::move(state_loaded).error();
  state::State& state = state_loaded.value();
  // Set before the copy below is taken, and the copy is taken before any probe runs, so the two
  // states differ only by what the probes change.
  state.refresh_facts = refresh;
  const state::State loaded_state = state;

  std::vector<pool::PoolCandidate> candidates =
      pool::probe_all(config, state, resolving_caller(config, reach.lookup, reach.connector), true);
  // This machine gets a row whenever `[local]` exists, so that users see it
  // whether or not it takes runs; a configured host named "local" wins.
  std::optional<HostConfig> local_host;
  if (config.local && !config.find_host("local").ok()) {
    auto probed =
        local::probe_local_candidate(config, local::jobs_dir(paths), state, true, resolve::AddressSource::Local,
                                     reach.local_line);
    // The candidate keeps a pointer to this record, so it is declared outside the block and must
    // stay in place until the last note is printed.
    local_host = local::local_host_config(config);
    if (probed) {
      local::LocalCandidate& c = probed.value();
      candidates.push_back({pool::Probed{std::move(c.call), std::move(c.probe)}, &*local_host});
    } else {
      // A failed local probe still adds a row, shown as unreachable like that of any other host.
      candidates.push_back({std::move(probed).error(), &*local_host});
    }
  }

  // Applies the differences between the two states to the one handed in, instead of writing this
  // run's whole copy over it. A failure is only logged, since the table can be printed without the
  // cache.
  if (auto saved = state::update(paths,
                                 [&](state::State& fresh) { state::apply_changes(loaded_state, state, fresh); });
      !saved) {
    log::warn(kTarget, "cannot cache host addresses", {{"error", saved.error().fmt_display()}});
  }

  render::print_table(plain, color,
                      status_table(candidates, config.local_in_pool(), platform::os_word, config.defaults.owner_idle));
  for (const auto& note : clock_notes(candidates)) render::tagged_line(color, render::styles::warning, "warning", note);
  bool any_peak = false;
  for (const auto& candidate : candidates) {
    if (auto note = peak_note(candidate)) {
      render::note_line(color, std::move(*note));
      any_peak = true;
    }
  }
  if (any_peak) render::note_line(color, std::string(kStalePeakNote));
  for (const auto& candidate : candidates) {
    const std::string& name = candidate.host->name;
    // The table says only "unreachable"; the reason follows here, and such a host has no probe for
    // the check below.
    if (!candidate.outcome) {
      render::tagged_line(color, render::styles::warning, "warning",
                          fmt::format("{}: {}", name, candidate.outcome.error().fmt_display()));
      continue;
    }
    const auto& hw = candidate.outcome.value().probe.facts.hw;
    if (hw && hw->wsl && hw->interop == facts::InteropLevel::Elevated) {
      render::tagged_line(color, render::styles::warning, "warning",
                          fmt::format("{}: SECURITY: {}", name, kElevatedInterop));
    }
  }
  // Hosts that did not answer do not change the exit code; only a configuration or state that
  // cannot be loaded makes the command fail.
  return 0;
}

}  // namespace yarvo::status
