/*
 * Presents this machine in the same shape as a pool host: a host record, an address record and a
 * probe. The probe runs the helper script through a local `sh`, cuts the answer out of its output
 * and records it under the name "local". The number of running jobs comes from lock files in the
 * slot directory, and counting them also deletes the stale ones.
 */
#include "pool/local.hpp"

#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "base/lockfile.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "helper/remote.hpp"
#include "helper/spawn.hpp"

namespace yarvo::local {

namespace {

constexpr std::chrono::seconds kFreshSlot{5};

// Whether a slot file was modified less than five seconds ago. A time in the
// future, or none, does not count as recent.
bool recently_modified(const std::filesystem::path& path) {
  std::error_code ec;
  const auto modified = std::filesystem::last_write_time(path, ec);
  if (ec) return false;
  const auto now = std::filesystem::file_time_type::clock::now();
  return modified <= now && now - modified < kFreshSlot;
}

// Something must stand before the suffix: "1.lock" counts, a bare ".lock" does not.
bool is_slot_name(const std::filesystem::path& name) {
  const std::string text = name.string();
  return text.size() > 5 && text.ends_with(".lock");
}

}  // namespace

bool is_local_name(const Config& config, std::string_view name) {
  return text::names_equal(name, "local") && !config.find_host(name).ok();
}

// Without a local section in the configuration, one job is allowed and the priority stays at the
// default of HostConfig.
HostConfig local_host_config(const Config& config) {
  HostConfig host;
  host.name = "local";
  host.labels = {"local"};
  host.max_jobs = config.local ? config.local->max_jobs : 1;
  if (config.local) host.priority = config.local->priority;
  return host;
}

std::filesystem::path jobs_dir(const Paths& paths) { return paths.state / "local-jobs"; }

// A directory that cannot be opened, such as one not created yet, counts as zero busy slots. An
// error while listing ends the loop and keeps the count so far.
std::uint32_t count_busy_slots(const std::filesystem::path& slot_dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(slot_dir, ec);
  if (ec) return 0;
  std::uint32_t busy = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path path = it->path();
    if (!is_slot_name(path.filename())) continue;
    std::error_code unopened;
    fileio::LockFile slot = fileio::LockFile::open(path, fileio::LockFile::Open::Existing, unopened);
    if (!slot.is_open()) continue;
    // A free lock is not enough to call a slot stale: a file created a moment before its owner
    // locks it must survive, so a fresh one still counts as busy.
    if (!slot.try_lock() || recently_modified(path)) {
      ++busy;
      continue;
    }
    // Reached only with the lock held here, so no running job that holds its lock loses its file.
    slot.remove_and_close(path);
  }
  return busy;
}

resolve::ResolvedCall local_call(resolve::AddressSource source) {
  resolve::ResolvedCall call;
  call.target.name = "local";
  call.target.address = "this machine";
  call.target.port = 0;
  call.route = remote::HelperRoute::Unix;
  call.source = source;
  return call;
}

Result<pool::Probe> probe_this_machine(const Config& config, const std::filesystem::path& slot_dir,
                                       state::State& state, bool disk, const ScriptLine& script_line) {
  const std::uint64_t now = state::now_unix_secs();
  // The same `now` decides whether static facts are due and stamps the recorded probe.
  const bool want_static = pool::static_facts_due(state, "local", now);
  auto line = script_line(pool::probe_invocation(config, nullptr, disk, want_static, {}));
  if (!line) return std::move(line).error();

  const auto cannot = [](std::string_view why) -> Error {
    return Error::Usage{fmt::format("cannot probe this machine: {}", why)};
  };
  auto ran = spawn::capture(spawn::ChildCommand("sh", {"-c", line.value()}), std::nullopt);
  if (!ran) return cannot(ran.error().message());
  if (ran.value().status != 0) return cannot(utf8::trim_white_space(utf8::lossy(ran.value().err)));

  // What the shell's start-up files print before the mark is not the answer.
  const std::string answer = utf8::lossy(remote::split_frame(std::move(ran.value().out)).second);
  auto probe = pool::record_probe("local", answer, state, now);
  if (!probe) return probe;
  // Set after recording, so the returned job count comes from the slot files, whatever the answer
  // said.
  probe.value().jobs = count_busy_slots(slot_dir);
  return probe;
}

Result<LocalCandidate> probe_local_candidate(const Config& config, const std::filesystem::path& slot_dir,
                                             state::State& state, bool disk, resolve::AddressSource source,
                                             const ScriptLine& script_line) {
  auto probe = probe_this_machine(config, slot_dir, state, disk, script_line);
  if (!probe) return std::move(probe).error();
  return LocalCandidate{local_host_config(config), local_call(source), std::move(probe).value()};
}

}  // namespace yarvo::local
