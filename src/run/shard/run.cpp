/*
 * Runs one command as numbered shards, or once per OS, over a set of picked hosts and folds the
 * ends of all of them into one exit status. run_sharded first does what needs no host: it checks
 * arguments, loads config, repository and project rules, and splits the command evenly. After the
 * pick it may split again by host speed, then builds one ShardTask per host and gives them to
 * run_shard_threads. The tasks hold references to run_sharded's locals, which holds up because
 * every thread is joined before the results are read. Those come back in host order, and the
 * calling thread alone turns them into summary lines, remembered state and the report.
 */
#include "run/shard/run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <optional>
#include <thread>
#include <variant>

#include "config/config.hpp"
#include "run/detect.hpp"
#include "pool/local.hpp"
#include "cli/log.hpp"
#include "platform/interrupt.hpp"
#include "project/project.hpp"
#include "sync/repo.hpp"
#include "run/env.hpp"
#include "run/job.hpp"
#include "run/record.hpp"
#include "run/road.hpp"
#include "run/runners.hpp"
#include "run/shard/one.hpp"
#include "config/state.hpp"

namespace yarvo::shard {

namespace {

constexpr std::string_view kRunTarget = "yarvo::shard";

// Whether the runner's shards may get unequal shares. An unrecognised command has no runner and so
// falls back to equal ones.
bool is_weighted(const std::optional<runners::RunnerKind>& runner) {
  if (!runner) return false;
  switch (*runner) {
    case runners::RunnerKind::Nextest:
    case runners::RunnerKind::Pytest:
    case runners::RunnerKind::Go:
    case runners::RunnerKind::Maven:
    case runners::RunnerKind::Gradle:
    case runners::RunnerKind::Rspec:
      return true;
    default:
      return false;
  }
}

// Whether the command's runner needs the project's file list to shard.
bool wants_project_files(const cli::RunArgs& args) {
  // Detection gets an empty file list here, because whether to fetch that list is the question
  // being answered. Nextest takes weighted shares but is left out: it gets no list on this path.
  const auto kind = runners::detect_runner(args.command, args.env, runners::ProjectFiles{});
  if (kind && is_weighted(kind) && *kind != runners::RunnerKind::Nextest) return true;
  // A package manager's command line need not name the test framework, so the list is fetched for
  // these even when detection found nothing.
  return runners::program_is(args.command, {"npm", "pnpm", "yarn", "bun"}).found;
}

// "[2, 0]".
std::string bracketed(const std::vector<std::int32_t>& codes) {
  std::string out = "[";
  for (std::size_t i = 0; i < codes.size(); ++i) out += (i > 0 ? ", " : "") + std::to_string(codes[i]);
  return out + "]";
}

void warning_line(render::ColorMode color, std::string text) {
  render::tagged_line(color, render::styles::warning, "warning", text);
}

// Runs every shard on a thread of its own; the results in host order. A
// shard whose thread threw is a fault of the program and ends the command.
std::vector<Result<ShardOutcome>> run_shard_threads(const std::vector<ShardTask>& tasks) {
  // Sized before any thread starts and never resized, so each thread can fill its own element
  // without a lock. An element still empty after the joins means that shard delivered no result.
  std::vector<std::optional<Result<ShardOutcome>>> results(tasks.size());
  std::vector<bool> panicked(tasks.size(), false);
  std::vector<std::thread> threads;
  // With the room reserved, emplace_back never reallocates while threads are running.
  threads.reserve(tasks.size());
  bool started = true;
  for (std::size_t k = 0; k < tasks.size() && started; ++k) {
    try {
      // k is captured by value because the loop moves on while the thread runs; the rest is
      // captured by reference and outlives the threads thanks to the join below.
      threads.emplace_back([&, k] {
        // An exception that left the thread's function would end the whole process through
        // std::terminate, so it is kept here and reported after the joins.
        try {
          results[k].emplace(run_shard(tasks[k]));
        } catch (...) {
          panicked[k] = true;
        }
      });
    } catch (const std::system_error&) {
      // The shards already started still end before the command does.
      started = false;
    }
  }
  // The joins come before any throw: destroying a joinable std::thread terminates the process, and
  // the running shards still write to this function's locals.
  for (auto& thread : threads) thread.join();
  if (!started) throw std::runtime_error("cannot start a shard thread");
  std::vector<Result<ShardOutcome>> out;
  for (std::size_t k = 0; k < tasks.size(); ++k) {
    if (panicked[k] || !results[k]) throw std::runtime_error("shard thread panicked");
    out.push_back(std::move(*results[k]));
  }
  return out;
}

}  // namespace

// Keeps the order of the hosts, so speeds[k] belongs to shard k + 1, both for the weights and for
// the share in the shard's entry.
std::vector<double> host_speeds(const std::vector<pool::PickedHost>& hosts) {
  std::vector<double> speeds;
  for (const auto& host : hosts) {
    speeds.push_back(host_speed(host.probe.cores, host.probe.load[0], host.probe.jobs));
  }
  return speeds;
}

// In each-OS mode the OS is added to the name, as in "box linux".
std::vector<std::string> host_labels(const std::vector<pool::PickedHost>& hosts, bool each_os) {
  std::vector<std::string> labels;
  for (const auto& host : hosts) {
    labels.push_back(each_os ? fmt::format("{} {}", host.host.name, host_os(host)) : host.host.name);
  }
  return labels;
}

// Shard 2 of 3 that ran 12.34 seconds reads "shard 2/3 on box (linux): exit 0 in 12.3s", followed
// by the share suffix. Each-OS mode leaves out number and share, since every host ran the whole
// command.
std::string summary_text(const ShardEntry& entry, std::size_t count, bool each_os) {
  if (each_os) {
    return fmt::format("{} on {}: exit {} in {:.1f}s", entry.os, entry.host, entry.exit_code, entry.duration_secs);
  }
  return fmt::format("shard {}/{} on {} ({}): exit {} in {:.1f}s{}", entry.shard, count, entry.host, entry.os,
                     entry.exit_code, entry.duration_secs, share_suffix(entry.share.weighted, entry.share.fraction));
}

// Prints a warning for each flag that is set; several can apply to one shard. True tells the
// caller to remember the program, so that later runs in this repository skip the detection.
bool framework_notes(render::ColorMode color, const ShardEntry& entry, const ShardResult& result,
                     std::string_view program) {
  const std::string subject = fmt::format("shard {} on {}", entry.shard, entry.host);
  if (result.duplicated) {
    warning_line(color, fmt::format("{}: {} is a GoogleTest binary but did not apply sharding, so this shard ran the "
                                    "whole suite; results stand, the work was duplicated; later runs use YARVO_SHARD "
                                    "only",
                                    subject, program));
  }
  if (result.rerun) {
    warning_line(color, fmt::format("{}: {} rejected the Catch2 shard flags; the shard was rerun once without them "
                                    "(attempts exited {}); later runs use YARVO_SHARD only",
                                    subject, program, bracketed(result.attempts)));
  }
  if (result.rejected_again) {
    warning_line(color, fmt::format("{}: {} was rejected again after the rerun; yarvo stopped there (exit {})",
                                    subject, program, entry.exit_code));
  }
  if (result.flagged) {
    warning_line(color, fmt::format("{}: {} failed with a command-line error that may be about the shard flags; not "
                                    "certain, so it was not rerun",
                                    subject, program));
  }
  // A merely suspected flag error does not count, so one uncertain failure does not switch
  // detection off for later runs.
  return result.duplicated || result.rerun;
}

// An error is returned for what stops the run as a whole. A single shard that fails to run is
// printed and counted in the combined status instead, so the other shards still get their
// summaries.
Result<int> run_sharded(const Paths& paths, const std::filesystem::path& cwd, render::ColorMode color,
                        const cli::RunArgs& args) {
  const auto start = std::chrono::steady_clock::now();
  const bool each_os = args.each_os;
  // In each-OS mode the number of hosts is known only after the pick, which sets count then.
  std::size_t count = each_os ? 0 : args.shard.value_or(1);

  // Only the check matters here; the body is dropped. A malformed entry thus fails once, before
  // any shard starts.
  if (auto body = run::parse_env_args(args.env); !body) return std::move(body).error();
  auto loaded = Config::load(paths::config_toml(paths));
  if (!loaded) return std::move(loaded).error();
  const Config& config = loaded.value();
  auto identified = repo::identify(cwd);
  if (!identified) return std::move(identified).error();
  const repo::Repo& repo = identified.value();

  auto project = project::load_run_project(repo.root, args.command, args.needs, args.prefers, args.any_os || each_os);
  if (!project) return std::move(project).error();
  needs::Requirements requirements = std::move(project.value().requirements);
  requirements.footprint_repo = repo.id;
  requirements.ignore_footprint = args.ignore_footprint;
  std::optional<nlohmann::ordered_json> rule;
  if (const auto& matched = project.value().matched) {
    rule = project::matched_rule_json(matched);
    render::note_line(color, project::rule_applies_line(*matched));
  }
  auto table = project::translate_table(repo.root);
  if (!table) return std::move(table).error();
  if (!each_os) {
    auto cross_os = project::cross_os_setting(repo.root);
    if (!cross_os) return std::move(cross_os).error();
    project::cross_os_hint(color, config, args.command, requirements, cross_os.value(), table.value());
  }
  // The argument wins, and the project's setting is then not even read, so an error in it cannot
  // stop the run.
  auto with_git = args.with_git ? Result<bool>(true) : project::with_git_setting(repo.root);
  if (!with_git) return std::move(with_git).error();

  runners::ProjectFiles files;
  if (!each_os && wants_project_files(args)) {
    auto listed = runners::project_files(repo.root);
    if (!listed) return std::move(listed).error();
    files = std::move(listed).value();
  }

  const auto hosts_file = paths::hosts_json(paths);
  auto state = state::State::load(hosts_file);
  if (!state) return std::move(state).error();

  // Every shard's command is built before any host is touched, so a command
  // no adapter can split costs no connection.
  std::vector<runners::ShardCommand> plan;
  // Shard numbers start at 1, while plan starts at 0. In each-OS mode the plan stays empty until
  // the hosts are known.
  for (std::size_t i = 1; !each_os && i <= count; ++i) {
    auto built = runners::shard_command_even(args.command, args.env, files, i, count);
    if (!built) return std::move(built).error();
    plan.push_back(std::move(built).value());
  }
  std::optional<runners::RunnerKind> runner;
  // All shards are built from the same command, environment and files, so the first one's runner
  // stands for all.
  if (!plan.empty()) runner = plan.front().runner;
  const std::string program = args.command.empty() ? std::string() : args.command.front();
  if (!plan.empty()) {
    if (runner) render::note_line(color, fmt::format("sharding as {}", runners::runner_name(*runner)));
    if (plan.front().helper_detects) {
      const auto marks = state.value().shard_marks.find(repo.id);
      const bool failed_before = marks != state.value().shard_marks.end() &&
                                 std::ranges::find(marks->second.programs, program) != marks->second.programs.end();
      if (failed_before) {
        render::note_line(color, fmt::format("not detecting the test framework of {}: it failed before in this "
                                             "repository; shards only see YARVO_SHARD and YARVO_SHARD_COUNT "
                                             "(YARVO_RUNNER=gtest or catch2 overrides)",
                                             program));
        // Without this flag a shard sends its helper no detection word and does not look for a
        // result line, so it has no detection to report at the end.
        for (auto& command : plan) command.helper_detects = false;
      } else {
        render::note_line(color, fmt::format("each helper checks whether {} is a GoogleTest or Catch2 v3 binary "
                                             "(reading it, never running it)",
                                             program));
      }
    }
  }

  // What the pick learns is merged into the file as it is after the pick.
  const state::State loaded_state = state.value();
  const pool::ProbeContext context = run::probe_context(paths, config);
  // From the pick on, Ctrl-C is the tool's to act on: it ends the probes'
  // ssh with the rest of the terminal's group, and the hosts must not then
  // look unusable.
  const std::atomic<bool>& interrupted = run::watch_interrupts();
  auto picked = each_os ? pool::pick_each_os_hosts(config, requirements, state.value(), context)
                        : pool::pick_shard_hosts(config, requirements, state.value(), context, count);
  if (!picked) return run::after_failed_pick(color, std::move(picked).error(), platform::interrupt_arrived());
  // Nothing is on any host yet: a Ctrl-C during a pick that still found
  // its hosts stops the run here.
  if (platform::interrupt_arrived()) {
    warning_line(color, run::stopped_before_job(std::nullopt));
    return run::kInterruptedStatus;
  }
  const std::vector<pool::PickedHost>& hosts = picked.value();
  if (each_os) {
    count = hosts.size();
    // Every host gets the whole command as given: no added environment, no detection and no
    // runner, which also makes the weights below equal.
    plan.assign(count, runners::ShardCommand{args.command, {}, false, std::nullopt});
  }
  // loaded_state is the state before the pick and state the one after it; their difference is
  // applied to the file's current content, which keeps what other runs wrote meanwhile. Failing to
  // save costs only the cache, so the run goes on.
  if (auto saved = state::update(
          paths, [&](state::State& fresh) { state::apply_changes(loaded_state, state.value(), fresh); });
      !saved) {
    log::warn(kRunTarget, "cannot cache host addresses", {log::text("error", saved.error().fmt_display())});
  }

  const std::vector<double> speeds = host_speeds(hosts);
  const bool weighted = !plan.empty() && is_weighted(runner);
  runners::ShardWeights weights = weighted ? runners::weights_from_speeds(speeds) : runners::equal_weights(count);
  // The even commands were built before the hosts were known; now each is replaced by one cut to
  // its host's weight, shard 3 going to plan[2]. The detection flags are saved first because a
  // rebuilt command would lose the switch-off made above for a program that failed before.
  if (weights.uneven()) {
    std::vector<bool> detects;
    for (const auto& command : plan) detects.push_back(command.helper_detects);
    for (std::size_t i = 1; i <= count; ++i) {
      auto built = runners::shard_command(args.command, args.env, files, i, weights);
      if (!built) return std::move(built).error();
      plan[i - 1] = std::move(built).value();
      plan[i - 1].helper_detects = detects[i - 1];
    }
    std::vector<std::string> names;
    for (const auto& host : hosts) names.push_back(host.host.name);
    render::note_line(color, fmt::format("shares by free cores: {}", shares_text(names, weights)));
  } else if (runner && !weighted && speeds.size() > 1 && runners::weights_from_speeds(speeds).uneven()) {
    // This is only a note: the even plan stays in force.
    render::note_line(color, "hosts differ in free capacity, but this framework splits its shards equally");
  }

  const std::vector<std::string> labels = host_labels(hosts, each_os);
  // The longest label in bytes, given to every shard for its prefix: labels "ab" and "abcde" give
  // 5.
  std::size_t width = 0;
  std::string joined;
  for (const auto& label : labels) {
    width = std::max(width, label.size());
    joined += (joined.empty() ? "" : ", ") + label;
  }
  render::tagged_line(color, render::styles::info, "info",
                      fmt::format("{} {} {}: {}", each_os ? "running" : "sharding", run::quoted_command(args.command),
                                  each_os ? fmt::format("once per OS on {} hosts", count)
                                          : fmt::format("across {} hosts", count),
                                  joined));

  const std::uint64_t now = state::now_unix_secs();
  std::vector<ShardTask> tasks;
  for (std::size_t k = 0; k < count; ++k) {
    // A recent mismatch on this host for this repository makes the shard's first attempt start
    // with both its all and fresh settings on, unless the user chose to trust the copy.
    const bool distrust = !args.trust_copy && state.value().recently_distrusted(hosts[k].host.name, repo.id, now);
    // The values are matched to ShardTask's fields by position, and neighbours such as width and
    // count share a type, so a swapped pair would still compile. plan[k] is copied; labels,
    // speeds, weights and the other reference fields must stay unchanged until the threads are
    // joined.
    tasks.push_back(ShardTask{k, width, count, labels, args, plan[k], hosts[k], paths, config, repo, requirements,
                              table.value(), speeds, weights, interrupted, distrust, each_os, color, with_git.value(),
                              weighted});
  }
  std::vector<Result<ShardOutcome>> results = run_shard_threads(tasks);

  // Holds one element per shard, empty where the shard failed to run and has no status. entries,
  // by contrast, holds only shards whose job ran, so its positions need not match the shard
  // numbers.
  std::vector<std::optional<std::uint8_t>> outcomes;
  bool detection_failed = false;
  std::vector<ShardEntry> entries;
  for (std::size_t k = 0; k < results.size(); ++k) {
    if (!results[k]) {
      const Error& error = results[k].error();
      render::tagged_line(color, render::styles::error, "error", error.fmt_display());
      log::warn(kRunTarget, "shard failed to run",
                {{"shard", std::to_string(k + 1)}, log::text("error", error.fmt_display())});
      outcomes.emplace_back(std::nullopt);
      continue;
    }
    if (const auto* stopped = std::get_if<NotStarted>(&results[k].value())) {
      warning_line(color, run::stopped_before_job(stopped->host));
      outcomes.emplace_back(static_cast<std::uint8_t>(run::kInterruptedStatus));
      continue;
    }
    ShardEntry& entry = std::get<ShardEntry>(results[k].value());
    // The call must be made for every shard, even once detection_failed is set, because it also
    // prints that shard's warnings.
    if (entry.detection && framework_notes(color, entry, *entry.detection, program)) detection_failed = true;
    const std::string line = summary_text(entry, count, each_os);
    if (entry.exit_code == 0) {
      render::done_line(color, line);
    } else {
      render::failed_line(color, line);
    }
    outcomes.emplace_back(entry.exit_code);
    // The move comes last, since the summary line and the exit code are read from the same entry.
    entries.push_back(std::move(entry));
  }
  const std::uint8_t overall = overall_status(outcomes);

  // Only a verification that listed files found a mismatch: one that could
  // not finish (Ctrl-C ends its calls too) proves nothing about the copy.
  std::vector<std::string> mismatched;
  // Any attempt counts: a host whose rerun came out right is still remembered for the mismatch of
  // its first attempt.
  for (const auto& entry : entries) {
    if (std::ranges::any_of(entry.attempts, [](const run::VerifyAttempt& a) { return !a.mismatched.empty(); })) {
      mismatched.push_back(entry.host);
    }
  }
  if (!mismatched.empty() || detection_failed) {
    // Read again under the lock: other runs may have written it meanwhile.
    const std::uint64_t at = state::now_unix_secs();
    auto updated = state::update(paths, [&](state::State& fresh) {
      for (const auto& host : mismatched) fresh.remember_mismatch(host, repo.name, repo.id, at);
      if (detection_failed) detect::remember_failed_detection(fresh, repo.name, repo.id, program);
    });
    // The shards' results stand even if this cannot be saved, so it is only logged. When both
    // facts were due, the message names the mismatch.
    if (!updated) {
      log::warn(kRunTarget,
                !mismatched.empty() ? "cannot remember the copy mismatch" : "cannot remember the failed detection",
                {log::text("error", updated.error().fmt_display())});
    }
  }

  // Counted from the start of the command, so it includes loading and the pick and exceeds the
  // slowest shard's own time.
  const double duration = run::seconds_since(start);
  render::note_line(color, fmt::format("all shards done in {:.1f}s: exit {}", duration, overall));
  // The report lists only shards whose job ran, while the overall status also covers the others. A
  // report that cannot be written turns the run into an error, even when every shard passed.
  if (args.report) {
    if (auto written = write_shard_report(*args.report, overall, duration, repo.name, rule, entries); !written) {
      return std::move(written).error();
    }
  }
  return static_cast<int>(overall);
}

}  // namespace yarvo::shard
