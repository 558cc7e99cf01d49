// A test-only stand-in for the run command's host choice: it loads the
// configuration and host state as a run does, asks the pool for a host the
// way a run does, holds the claim for a while and says what it did.
//
//   yarvo_acquire_driver [-v...] [--needs T] [--prefers T] [--host NAME]
//       [--wait DUR] [--probe-interval DUR] [--pool-os OS] [--repo ID]
//       [--hold DUR] [--shards N | --each-os]
//
// With --shards or --each-os it picks the hosts of a sharded or per-OS run
// instead and prints "picked HOST" for each, best first.
//
// On standard output: "acquired HOST claim=FILE|none at=NANOS" when it got a
// host, then "released HOST at=NANOS" after the hold (wall-clock nanoseconds
// since the epoch). Notes and errors go to standard error as the tool's
// status lines; an error ends with 125.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "config/config.hpp"
#include "base/duration.hpp"
#include "app/lib.hpp"
#include "pool/local.hpp"
#include "cli/log.hpp"
#include "pool/needs.hpp"
#include "config/paths.hpp"
#include "platform/interrupt.hpp"
#include "platform/terminal.hpp"
#include "pool/pool.hpp"
#include "pool/queue.hpp"
#include "helper/remote.hpp"
#include "cli/render.hpp"
#include "helper/spawn.hpp"
#include "helper/ssh/ssh.hpp"
#include "config/state.hpp"

using namespace yarvo;

namespace {

struct Args {
  unsigned verbose = 0;
  std::vector<std::string> needs;
  std::vector<std::string> prefers;
  std::optional<std::string> host;
  std::string wait = "5m";
  std::string probe_interval = "5s";
  std::string pool_os{platform::os_word};
  std::optional<std::string> repo;
  std::string hold = "0s";
  std::optional<std::size_t> shards;
  bool each_os = false;
};

std::uint64_t wall_nanos() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

Result<duration::Duration> read_duration(const std::string& text) {
  auto parsed = duration::parse(text);
  if (!parsed.duration) return Error::Usage{duration::refusal(text, parsed.reason)};
  return *parsed.duration;
}

// Helpers are reached at their configured address over the tool's ssh
// context, the helper script travelling inline.
pool::ProbeContext reach(const Config& config, const Paths& paths) {
  const ssh::SshContext context = ssh::tool_context(paths);
  pool::TimedCaller helper = [&config, context](const HostConfig& host, state::State&,
                                                const Invocation& invocation) -> Result<pool::TimedAnswer> {
    ssh::SshTarget target{host.name, host.address.value_or(host.name), host.port.value_or(config.defaults.port),
                          host.user, host.identity};
    remote::HelperHost helper_host(target, context, remote::HelperRoute::Unix);
    const auto sent = std::chrono::system_clock::now();
    const auto before = std::chrono::steady_clock::now();
    auto answer = helper_host.call(invocation);
    const auto rtt = std::chrono::steady_clock::now() - before;
    if (!answer) return std::move(answer).error();
    resolve::ResolvedCall call{target, std::move(answer).value(), remote::HelperRoute::Unix,
                               resolve::AddressSource::Configured};
    return pool::TimedAnswer{std::move(call), sent, rtt};
  };
  pool::ScriptLine local_line = [](const Invocation& invocation) -> Result<std::string> {
    return remote::bash_call(invocation);
  };
  return pool::ProbeContext{std::move(helper), std::move(local_line), local::jobs_dir(paths)};
}

Result<int> drive(const Args& args, render::ColorMode color) {
  const Paths paths = Paths::resolve();
  auto config = Config::load(paths::config_toml(paths));
  if (!config) return std::move(config).error();
  auto state = state::State::load(paths::hosts_json(paths));
  if (!state) return std::move(state).error();
  auto requirements = needs::parse_requirements(args.needs, args.prefers);
  if (!requirements) return std::move(requirements).error();
  needs::Requirements wanted = needs::with_default_os(std::move(requirements).value(), args.pool_os);
  wanted.footprint_repo = args.repo;
  auto wait = read_duration(args.wait);
  if (!wait) return std::move(wait).error();
  auto interval = read_duration(args.probe_interval);
  if (!interval) return std::move(interval).error();
  auto hold = read_duration(args.hold);
  if (!hold) return std::move(hold).error();

  pool::AcquireOptions options;
  options.notes = [color](const std::string& text) { render::note_line(color, text); };
  options.queue = queue::open_queue(paths.state);
  options.wait = wait.value();
  options.probe_interval = std::chrono::milliseconds(interval.value().secs * 1000 + interval.value().nanos / 1000000);
  const pool::ProbeContext context = reach(config.value(), paths);

  if (args.shards || args.each_os) {
    auto picked = args.shards ? pool::pick_shard_hosts(config.value(), wanted, state.value(), context, *args.shards)
                              : pool::pick_each_os_hosts(config.value(), wanted, state.value(), context);
    if (!picked) return std::move(picked).error();
    for (const auto& host : picked.value()) std::printf("picked %s\n", host.host.name.c_str());
    return 0;
  }
  auto acquired = pool::acquire_host(config.value(), state.value(), wanted, args.host, options, context);
  if (auto saved = state.value().save(paths::hosts_json(paths)); !saved) {
    log::warn("yarvo::driver", "cannot cache host addresses", {log::text("error", saved.error().fmt_display())});
  }
  if (!acquired) return std::move(acquired).error();
  pool::Acquired& got = acquired.value();
  const std::string claim = got.claim ? got.claim->path().filename().string() : "none";
  std::printf("acquired %s claim=%s at=%llu\n", got.picked.host.name.c_str(), claim.c_str(),
              static_cast<unsigned long long>(wall_nanos()));
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(hold.value().secs) + std::chrono::nanoseconds(hold.value().nanos));
  const std::uint64_t released = wall_nanos();
  got.claim.reset();
  std::printf("released %s at=%llu\n", got.picked.host.name.c_str(), static_cast<unsigned long long>(released));
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  spawn::ignore_sigpipe();
  (void)platform::install_interrupt_handler();
  Args args;
  CLI::App app{"acquire a host as a run would"};
  app.add_flag("-v", args.verbose);
  app.add_option("--needs", args.needs);
  app.add_option("--prefers", args.prefers);
  app.add_option("--host", args.host);
  app.add_option("--wait", args.wait);
  app.add_option("--probe-interval", args.probe_interval);
  app.add_option("--pool-os", args.pool_os);
  app.add_option("--repo", args.repo);
  app.add_option("--hold", args.hold);
  app.add_option("--shards", args.shards);
  app.add_flag("--each-os", args.each_os);
  CLI11_PARSE(app, argc, argv);

  const render::ColorMode color = render::ColorMode::Never;
  lib::init_logging(static_cast<std::uint8_t>(args.verbose), color);
  auto outcome = drive(args, color);
  if (outcome) return outcome.value();
  const Error& error = outcome.error();
  log::debug("yarvo::driver", "yarvo failed", {{"error", error.debug()}});
  render::tagged_line(color, render::styles::error, "error", error);
  return 125;
}
