#include "run/road.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <variant>

#include "base/killpoint.hpp"
#include "cli/cli.hpp"
#include "project/drift.hpp"
#include "sync/gitmeta.hpp"
#include "pool/local.hpp"
#include "cli/log.hpp"
#include "platform/interrupt.hpp"
#include "platform/terminal.hpp"
#include "pool/pool.hpp"
#include "project/project.hpp"
#include "helper/protocol.hpp"
#include "pool/queue.hpp"
#include "helper/resolve/resolve.hpp"
#include "run/env.hpp"
#include "run/local_run.hpp"
#include "run/record.hpp"
#include "run/translate.hpp"
#include "run/verify.hpp"
#include "run/words.hpp"
#include "helper/ssh/attempts.hpp"
#include "config/state.hpp"
#include "pool/status.hpp"

namespace yarvo::run {

namespace {

constexpr std::string_view kRoadTarget = "yarvo::run";
// A discard is a quick removal; a helper that has not done it by then has
// stopped answering, and gc collects what it left.
constexpr std::chrono::seconds kDiscardLimit{15};

// The first five names joined by ", ", then ", ..." when there are more.
std::string short_list(const std::vector<std::string>& names) {
  constexpr std::size_t kShown = 5;
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < kShown; ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  if (names.size() > kShown) out += ", ...";
  return out;
}

// The notes after a sync about files kept local or left unsent.
void report_kept_files(render::ColorMode color, const sync::Stats& stats) {
  if (!stats.kept_local.empty()) {
    render::note_line(color, fmt::format("kept {} secret-looking file(s) on this machine: {} (allow with "
                                         "secret_allow in the config)",
                                         stats.kept_local.size(), short_list(stats.kept_local)));
  }
  if (!stats.behind_links.empty()) {
    render::tagged_line(color, render::styles::warning, "warning",
                        fmt::format("did not send {} file(s) under symlinked directories: {}",
                                    stats.behind_links.size(), short_list(stats.behind_links)));
  }
}

}  // namespace

void discard_work_dir(const remote::HelperHost& helper, std::string_view root, std::string_view run_id) {
  auto answered = remote::call_over_ssh_within(helper, protocol::discard(root, run_id), kDiscardLimit);
  if (answered) {
    log::info(kRoadTarget, "discarded the work dir of a run that did not start",
              {log::text("run_id", std::string(run_id))});
    return;
  }
  log::warn(kRoadTarget, "cannot discard the work dir; gc will collect it",
            {log::text("run_id", std::string(run_id)), log::text("error", answered.error().fmt_display())});
}

std::string stopped_before_job(std::optional<std::string_view> host) {
  if (!host) return "interrupted before a host was picked; nothing ran";
  return fmt::format("interrupted before the job started on {}; nothing ran there", *host);
}

Result<int> after_failed_pick(render::ColorMode color, Error error, bool interrupted) {
  if (!interrupted) return error;
  log::info(kRoadTarget, "the pick ended with an interrupt", {log::text("error", error.fmt_display())});
  render::tagged_line(color, render::styles::warning, "warning", stopped_before_job(std::nullopt));
  return kInterruptedStatus;
}

Result<void> envfile_words(remote::HelperCall& helper, std::string_view root, std::string_view run_id,
                           std::string_view body) {
  if (body.empty()) return {};
  auto answered = helper.call_with_input(protocol::envfile(root, run_id), body);
  if (!answered) return std::move(answered).error();
  return {};
}

// ---- the copy step ----------------------------------------------------------

namespace {

sync::SecretPolicy secret_policy(const Config& config) {
  return sync::SecretPolicy{config.defaults.secret_allow, config.defaults.send_secret_files};
}

}  // namespace

Result<sync::Stats> sync_work_tree(const std::filesystem::path& state_dir, const Config& config,
                                   const repo::Repo& repo, std::string_view host, remote::HelperCall& helper,
                                   std::string_view run_id, bool keep, std::optional<config::Os> with_git,
                                   std::optional<sync::EarlyListing> ahead) {
  const sync::SecretPolicy policy = secret_policy(config);
  std::optional<sync::GitOverlay> overlay;
  if (with_git) {
    auto built = gitmeta::build_helper_git(repo, policy, *with_git == config::Os::Windows, state_dir);
    if (!built) return std::move(built).error();
    overlay = std::move(built).value();
  }
  const sync::ReceiveOptions options{std::string(run_id), sync::label_b64("work", repo), keep};
  auto lock = sync::SeedLock::acquire(state_dir, host, repo);
  if (!lock) return std::move(lock).error();
  auto synced = sync::sync_to_helper(helper, config.defaults.remote_root, repo, policy, options, overlay,
                                     std::move(ahead));
  // Whatever it did to the seed, a manifest fetched before it is stale now.
  lock.value().restamp();
  return synced;
}

namespace {

// Where the early fetch goes: a single candidate host (named with --host,
// or the only one configured) reached over the Unix route, at the address
// its pick tries first (the remembered one, else a configured IP address).
struct EarlyTarget {
  ssh::SshTarget target;
  resolve::AddressSource source = resolve::AddressSource::Cached;
};

std::optional<EarlyTarget> early_target(const Config& config, const state::State& state, const cli::RunArgs& args) {
  const HostConfig* host = nullptr;
  if (args.host) {
    for (const auto& h : config.host) {
      if (h.name == *args.host) host = &h;
    }
  } else if (config.host.size() == 1) {
    host = &config.host.front();
  }
  if (host == nullptr || resolve::route_of(*host) != remote::HelperRoute::Unix) return std::nullopt;
  // The fetch is a login the pick has not vouched for yet: after any recent
  // refusal it is left out, so it never adds to what a helper's fail2ban
  // counts.
  if (ssh::attempts::recent_failures(host->name) > 0) return std::nullopt;
  EarlyTarget early;
  std::string address;
  if (const auto* remembered = state.host(host->name)) {
    address = remembered->address;
  } else if (host->address && resolve::is_ip_literal(*host->address)) {
    address = *host->address;
    early.source = resolve::AddressSource::Configured;
  } else {
    return std::nullopt;
  }
  early.target = ssh::SshTarget{host->name, address, resolve::port_of(config, *host), host->user, std::nullopt};
  if (host->identity) early.target.identity = std::filesystem::path(*host->identity);
  return early;
}

bool helper_wanted(const Config& config, const cli::RunArgs& args) {
  return !config.host.empty() && !(args.host && local::is_local_name(config, *args.host));
}

}  // namespace

void open_early_session(const Paths& paths, const Config& config, const state::State& state,
                        const cli::RunArgs& args) {
  if (!helper_wanted(config, args)) return;
  if (auto early = early_target(config, state, args)) {
    remote::open_session_ahead(
        remote::HelperHost(early->target, ssh::tool_context(paths), remote::HelperRoute::Unix));
  }
}

EarlyFetch start_early_manifest(const Paths& paths, const Config& config, const state::State& state,
                                const repo::Repo& repo, const cli::RunArgs& args) {
  EarlyFetch fetch;
  // Without a helper to pick there is nothing to sync.
  if (!helper_wanted(config, args)) return fetch;
  // The laptop's side of the sync does not depend on the host.
  fetch.listing = std::async(std::launch::async, [root = repo.root, policy = secret_policy(config)] {
    return sync::list_ahead(root, policy);
  });
  auto early = early_target(config, state, args);
  if (!early) return fetch;
  const ssh::SshTarget target = early->target;
  fetch.source = early->source;
  fetch.target = target;
  fetch.run = HeldRun::open(target, ssh::tool_context(paths));
  const Invocation manifest = protocol::manifest(config.defaults.remote_root, repo.id + "/" + repo.worktree_id);
  fetch.answer = std::async(std::launch::async, [target, manifest, repo, state_dir = paths.state,
                                                 context = ssh::tool_context(paths)]() -> std::optional<sync::EarlyManifest> {
    // Under the seed's lock, as the copy step would call it; a busy lock
    // means another sync of this seed, and the copy step then asks itself.
    auto lock = sync::SeedLock::try_acquire(state_dir, target.name, repo);
    if (!lock) return std::nullopt;
    remote::HelperHost helper(target, context, remote::HelperRoute::Unix);
    auto answer = helper.call(manifest);
    return sync::EarlyManifest{lock->stamp(), std::move(answer)};
  });
  return fetch;
}

namespace {

// The report path of a run, when one was asked for.
const std::optional<std::filesystem::path>& report_path(const cli::RunArgs& args) { return args.report; }

bool same_target(const ssh::SshTarget& a, const ssh::SshTarget& b) {
  return a.name == b.name && a.address == b.address && a.port == b.port && a.user == b.user &&
         a.identity == b.identity;
}

std::string os_word_of(remote::HelperRoute route) {
  return route == remote::HelperRoute::Unix ? "linux" : "windows";
}

// The part of an attempt that runs on a helper, once the host is claimed.
struct HelperPass {
  const RunInput& in;
  const RoadServices& services;
  const Config& config;
  const repo::Repo& repo;
  const ProjectView& project;
  const state::State& state;
  const Acquired& acquired;
  std::chrono::steady_clock::time_point attempt_start;
  bool with_git = false;
  EarlyFetch* early = nullptr;
};

// What the passes of one attempt carry from one to the next.
struct PassState {
  std::uint8_t attempt = 1;
  bool all = false;    // verify every file, not only the ones this sync wrote
  bool fresh = false;  // rebuild the helper's slot copy from scratch
  std::vector<VerifyAttempt> attempts;
  std::optional<TranslationReport> translation;
  bool translation_noted = false;
};

// A pass that ran its job: the run id, how the job ended and what the
// verification found.
struct PassEnd {
  std::string run_id;
  RemoteExit exit;
  VerifyOutcome outcome;
  // False when Ctrl-C came before the job was started: nothing ran.
  bool started = true;
};

PassEnd not_started(std::string run_id) {
  PassEnd end;
  end.run_id = std::move(run_id);
  end.started = false;
  return end;
}

// Copy, envfile, translation, the job and its verification, once.
Result<PassEnd> run_pass(const HelperPass& p, remote::HelperCall& helper, const ssh::SshContext& ssh_context,
                         const project::TranslateTable& table, const needs::NeedsVerdict& verdict, PassState& s) {
  const cli::RunArgs& args = p.in.args;
  const pool::PickedHost& picked = p.acquired.picked;
  const std::string& host = picked.host.name;
  const remote::HelperRoute route = picked.call.route;
  const std::string root = p.config.defaults.remote_root;

  const std::string run_id = s.attempt == 1 ? new_run_id() : fmt::format("{}-a{}", new_run_id(), s.attempt);
  // Only the first pass may take the listing made beside the pick.
  std::optional<sync::EarlyListing> ahead;
  if (p.early != nullptr && p.early->listing.valid()) {
    auto listing = p.early->listing.get();
    if (!p.acquired.waited) ahead = std::move(listing);
  }
  // Once Ctrl-C came, whatever the sync or a later step got to, the job
  // does not start; the receive may have made the work directory already,
  // and the discard is harmless where it did not. The discard goes by a
  // fresh call of its own: the Ctrl-C ended the session and any call in
  // flight with the rest of the terminal's process group.
  const remote::HelperHost direct(picked.call.target, ssh_context, route);
  const auto stop = [&] {
    if (!args.keep) discard_work_dir(direct, root, run_id);
    return not_started(run_id);
  };
  auto stats = sync_work_tree(p.in.paths.state, p.config, p.repo, host, helper, run_id, args.keep,
                              p.with_git ? std::optional(picked.host.os) : std::nullopt, std::move(ahead));
  killpoint::reach("synced");
  // The handler installed for the queue keeps Ctrl-C from ending the
  // process, so the local work between the pick and the job looks for it
  // itself; a sync its ssh children were stopped in fails for that reason.
  if (platform::interrupt_arrived()) return stop();
  if (!stats) return std::move(stats).error();
  render::note_line(p.in.color, fmt::format("synced {} files ({} sent, {} bytes, {} deleted)", stats.value().files,
                                            stats.value().sent, stats.value().bytes, stats.value().deleted));
  report_kept_files(p.in.color, stats.value());

  auto body = job_env_body(args.env, platform::stderr_is_terminal());
  if (!body) return std::move(body).error();

  auto translated = translate_command(helper, picked.host, &picked.probe, root, run_id, args.command, table);
  if (!translated) {
    if (platform::interrupt_arrived()) return stop();
    Error error = std::move(translated).error();
    if (auto* doubt = error.get_if<Error::TranslationDoubt>()) {
      discard_work_dir(direct, root, run_id);
      doubt->repickable = doubt_repickable(args.host.has_value(), p.project.requirements);
    }
    return error;
  }
  if (const auto& report = translated.value().report) {
    if (!s.translation_noted) render::note_line(p.in.color, fmt::format("{}: {}", host, translation_note(*report)));
    s.translation_noted = true;
    s.translation = report;
  }

  const std::vector<std::string> extra = extra_words(p.project.requirements.needs, p.config, picked.host,
                                                     protocol::verify_word(s.attempt, s.all, s.fresh), args.wait, route);
  const std::string priority = p.services.priority_word(p.config, picked);
  if (auto owner = status::owner_note(host, priority, picked.probe)) render::note_line(p.in.color, *owner);
  const Invocation invocation = helper_run_args(p.config.for_host(picked.host), priority, p.repo, run_id, args.keep,
                                                extra, translated.value().words);

  if (platform::interrupt_arrived()) return stop();
  // The run call opened beside the pick takes the environment with its
  // words; a call of the job's own finds it in place.
  HeldRun* held = s.attempt == 1 && p.early != nullptr ? p.early->run.get() : nullptr;
  if (held != nullptr && !held->go(invocation, body.value())) held = nullptr;
  if (held == nullptr) {
    if (auto sent = envfile_words(helper, root, run_id, body.value()); !sent) {
      if (platform::interrupt_arrived()) return stop();
      return std::move(sent).error();
    }
  }
  render::tagged_line(p.in.color, render::styles::info, "info",
                      fmt::format("running on {} ({}, {}) at {}{}{}: {}", host, picked.probe.arch,
                                  picked.probe.hostname, picked.call.target.address, met_suffix(verdict.matches),
                                  s.attempt == 2 ? " (rerun on a rebuilt copy)" : "", quoted_command(args.command)));
  killpoint::reach("running");
  if (p.acquired.mark_started) p.acquired.mark_started();

  const PassVerification verification(p.repo.root, stats.value(), root, run_id, picked.call.target, ssh_context,
                                       route, s.attempt == 1 && s.all, std::chrono::seconds(args.wait.secs));

  JobContext job = job_context(p.in.color, picked.call.target, ssh_context, route, args.output, root, run_id);
  job.held = held;
  VerifiedJob pass = command_and_verify([&] { return p.services.execute(job, invocation); }, verification.context(),
                                        p.services.verify);
  if (!pass.exit) return std::move(pass.exit).error();
  // Ctrl-C before the helper heard that its copy is good: no job started
  // there, and the run call may not even have taken over the work
  // directory, which nothing on the helper would then remove.
  if (pass.exit.value().interrupted && !pass.outcome.job_cleared) return stop();
  s.attempts.push_back(verify_attempt_record(run_id, s.attempt, pass.exit.value().code, pass.outcome));
  return PassEnd{run_id, pass.exit.value(), std::move(pass.outcome)};
}

// Remembers a copy mismatch of this repository on the host, from a fresh
// read of hosts.json; only a failed read stops the run.
Result<void> remember_mismatch(const HelperPass& p) {
  bool read = false;
  auto updated = state::update(p.in.paths, [&](state::State& state) {
    read = true;
    state.remember_mismatch(p.acquired.picked.host.name, p.repo.name, p.repo.id, state::now_unix_secs());
  });
  if (!updated) {
    if (!read) return std::move(updated).error();
    log::warn(kRoadTarget, "cannot remember the copy mismatch", {log::text("error", updated.error().fmt_display())});
  }
  return {};
}

RunRecord helper_record(const HelperPass& p, const needs::NeedsVerdict& verdict, const PassState& s,
                        std::string_view run_id, std::uint8_t code, double elapsed) {
  const pool::PickedHost& picked = p.acquired.picked;
  RunRecord record;
  record.host = picked.host.name;
  record.address = picked.call.target.address;
  record.os = os_word_of(picked.call.route);
  record.arch = picked.probe.arch;
  record.hostname = picked.probe.hostname;
  record.command = p.in.args.command;
  record.exit_code = code;
  record.duration_secs = elapsed;
  record.run_id = std::string(run_id);
  record.repo = p.repo.name;
  record.matched = verdict.matches;
  record.rule = p.project.rule;
  record.attempts = s.attempts;
  if (auto cached = drift::cached_versions(p.state, record.host, p.repo.id)) {
    record.tool_versions = drift::to_json(*cached);
  }
  if (s.translation) record.translation = to_json(*s.translation);
  return record;
}

Result<int> run_on_helper(const HelperPass& p) {
  const cli::RunArgs& args = p.in.args;
  const pool::PickedHost& picked = p.acquired.picked;
  const std::string& host = picked.host.name;
  const needs::NeedsVerdict verdict = needs::evaluate(p.project.requirements, picked.host, picked.probe);

  if (!args.host && p.config.host.size() >= 2) {
    render::note_line(p.in.color, fmt::format("picked {} (load {:.2f} on {} cores, {} yarvo jobs)", host,
                                              picked.probe.load[0], picked.probe.cores, picked.probe.jobs));
  }
  const auto cached_drift = drift::warn_cached_drift(p.state, host, p.repo.id, state::now_unix_secs());
  if (cached_drift.note) render::note_line(p.in.color, *cached_drift.note);
  PassState s;
  if (!args.trust_copy && p.state.recently_distrusted(host, p.repo.id, state::now_unix_secs())) {
    render::note_line(p.in.color,
                      fmt::format("{} had a copy mismatch lately: verifying every file on a fresh slot copy", host));
    s.all = s.fresh = true;
  }
  auto table = project::translate_table(p.repo.root);
  if (!table) return std::move(table).error();

  const ssh::SshContext ssh_context = ssh::tool_context(p.in.paths);
  remote::HelperHost host_helper(picked.call.target, ssh_context, picked.call.route);
  // The manifest fetched beside the pick serves the first sync only when
  // the pick ended on the very target it came from.
  std::optional<sync::PrefetchedManifest> prefetched;
  EarlyFetch* early = p.early;
  const bool at_early_target = early != nullptr && early->target && picked.call.route == remote::HelperRoute::Unix &&
                               same_target(*early->target, picked.call.target);
  if (at_early_target && early->answer.valid()) {
    const std::string seed = p.repo.id + "/" + p.repo.worktree_id;
    prefetched.emplace(
        host_helper, protocol::manifest(p.config.defaults.remote_root, seed), [early] { return early->answer.get(); },
        [&p, &host] { return sync::SeedLock::stamp_of(p.in.paths.state, host, p.repo); });
  }
  remote::HelperCall& helper = prefetched ? static_cast<remote::HelperCall&>(*prefetched) : host_helper;
  // So is the run call opened there, unless the pick waited in the queue:
  // a login held open through the wait may have been cut meanwhile, and a
  // call of the job's own costs little beside the wait.
  if (early != nullptr && (!at_early_target || p.acquired.waited)) early->run.reset();

  PassEnd end;
  for (;;) {
    auto pass = run_pass(p, helper, ssh_context, table.value(), verdict, s);
    if (!pass) return std::move(pass).error();
    end = std::move(pass).value();
    if (!end.started) {
      render::tagged_line(p.in.color, render::styles::warning, "warning", stopped_before_job(host));
      return kInterruptedStatus;
    }
    if (end.outcome.error) {
      // Ctrl-C ends the verification's own calls too; the job's status is
      // the news then, not the verification that could not finish.
      if (!end.exit.interrupted) return Error::ssh(host, "copy verification failed: " + *end.outcome.error);
      log::info(kRoadTarget, "copy verification did not finish after an interrupt",
                {log::text("error", *end.outcome.error), log::text("run_id", end.run_id)});
    }
    if (end.outcome.mismatches.empty()) {
      log::info(kRoadTarget, "copy verified",
                {{"checked", std::to_string(end.outcome.checked)}, {"skipped", std::to_string(end.outcome.skipped)}});
      break;
    }
    if (auto remembered = remember_mismatch(p); !remembered) return std::move(remembered).error();
    // An interrupted run is not run again, so it gets no promise of a rerun.
    explain_mismatch(p.in.color, host, p.repo, end.outcome.mismatches, s.attempt == 1 && !end.exit.interrupted);
    if (end.exit.interrupted) break;
    if (s.attempt == 1) {
      s.attempt = 2;
      s.all = false;
      s.fresh = true;
      continue;
    }
    render::failed_line(p.in.color,
                        fmt::format("exit 125 on {}: the rebuilt copy did not verify either; yarvo stops here", host));
    if (const auto& path = report_path(args)) {
      const RunRecord record = helper_record(p, verdict, s, end.run_id, 125, seconds_since(p.attempt_start));
      if (auto written = write_run_record(*path, record); !written) return std::move(written).error();
    }
    return 125;
  }

  const RemoteExit exit = end.exit;
  const std::string root = p.config.defaults.remote_root;
  const double elapsed = seconds_since(p.attempt_start);
  log::info(kRoadTarget, "run finished",
            {log::text("host", host), {"code", std::to_string(exit.code)}, {"elapsed", fmt::format("{:.3f}s", elapsed)},
             log::text("run_id", end.run_id), {"attempts", std::to_string(s.attempts.size())}});
  if (exit.interrupted) {
    render::tagged_line(p.in.color, render::styles::warning, "warning",
                        fmt::format("interrupted; the remote job is stopped by its watchdog (run {})", end.run_id));
  }
  const std::string kept = args.keep ? kept_suffix(root, end.run_id, picked.call.route) : std::string();
  exit_line(p.in.color, exit.code, host, elapsed, kept);

  if (const auto& path = report_path(args)) {
    const RunRecord record = helper_record(p, verdict, s, end.run_id, exit.code, elapsed);
    if (auto written = write_run_record(*path, record); !written) return std::move(written).error();
  }
  return static_cast<int>(exit.code);
}

}  // namespace

bool doubt_repickable(bool named_host, const needs::Requirements& requirements) {
  if (named_host || requirements.pool_os) return false;
  return std::none_of(requirements.needs.begin(), requirements.needs.end(),
                      [](const needs::NeedTerm& term) { return std::holds_alternative<needs::term::Os>(term); });
}

namespace {

// Where the road stands, for a failed-run record: the picked host's name,
// once a host is claimed.
struct PickedSlot {
  std::optional<std::string> host;
};

// Ends, with the attempt, the session logins started ahead that no call took.
struct AheadDropper {
  AheadDropper() = default;
  AheadDropper(const AheadDropper&) = delete;
  AheadDropper& operator=(const AheadDropper&) = delete;
  ~AheadDropper() { remote::drop_sessions_ahead(); }
};

// Whether DIR or a folder above it holds a `.git`: a look without a process,
// so that no login starts for a run that git will refuse.
bool inside_git_tree(const std::filesystem::path& dir) {
  std::error_code ec;
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    if (std::filesystem::exists(p / ".git", ec)) return true;
    if (p == p.parent_path()) break;
  }
  return false;
}

// One attempt from the configuration to the exit status.
Result<int> run_attempt(const RunInput& in, const RoadServices& services, bool repick, PickedSlot& slot) {
  const cli::RunArgs& args = in.args;
  const auto attempt_start = std::chrono::steady_clock::now();

  if (auto body = parse_env_args(args.env); !body) return std::move(body).error();
  auto loaded = Config::load(paths::config_toml(in.paths));
  if (!loaded) return std::move(loaded).error();
  const Config& config = loaded.value();
  const auto hosts_file = paths::hosts_json(in.paths);
  auto state = state::State::load(hosts_file);
  if (!state) return std::move(state).error();
  // A login started ahead that no call took ends with the attempt.
  const AheadDropper drop_ahead;
  if (services.early_session && inside_git_tree(in.cwd)) services.early_session(config, state.value(), args);
  auto identified = repo::identify(in.cwd);
  if (!identified) return std::move(identified).error();
  const repo::Repo& repo = identified.value();

  auto project = services.load_project(repo, args);
  if (!project) return std::move(project).error();
  ProjectView& view = project.value();
  if (view.rule_line) render::note_line(in.color, *view.rule_line);
  view.requirements.footprint_repo = repo.id;
  view.requirements.ignore_footprint = args.ignore_footprint;
  if (repick) {
    view.requirements = needs::with_default_os(std::move(view.requirements), platform::os_word);
  } else if (!args.host) {
    if (auto hinted = services.cross_os_hint(config, repo, args, view); !hinted) return std::move(hinted).error();
  }
  auto with_git = args.with_git ? Result<bool>(true) : services.with_git_setting(repo);
  if (!with_git) return std::move(with_git).error();

  // What the pick learns is merged into the file as it is after the pick,
  // which may have waited in the queue while other runs updated it.
  const state::State loaded_state = state.value();
  std::vector<std::string> configured;
  for (const auto& host : config.host) configured.push_back(host.name);
  drift::tools_to_ask(state.value(), configured, repo, state::now_unix_secs());
  EarlyFetch early;
  if (services.early_manifest) early = services.early_manifest(config, state.value(), repo, args);
  auto acquired = services.acquire(config, state.value(), view.requirements, args, early);
  if (!acquired) return after_failed_pick(in.color, std::move(acquired).error(), platform::interrupt_arrived());
  const Acquired& got = acquired.value();
  slot.host = got.picked.host.name;
  drift::record_run_versions(state.value(), slot.host.value(), state::now_unix_secs(), got.picked.probe.facts.tools);
  if (auto saved = state::update(
          in.paths, [&](state::State& fresh) { state::apply_changes(loaded_state, state.value(), fresh); });
      !saved) {
    log::warn(kRoadTarget, "cannot cache host address", {log::text("error", saved.error().fmt_display())});
  }

  const auto source = got.picked.call.source;
  if (source == resolve::AddressSource::Local || source == resolve::AddressSource::LocalFallback) {
    early.run.reset();
    if (got.mark_started) got.mark_started();
    return local::run_local(local::LocalRunInput{in.paths, in.color, args, config, repo.name, view.requirements,
                                                 view.rule, got.picked, in.cwd, attempt_start});
  }
  return run_on_helper(
      HelperPass{in, services, config, repo, view, state.value(), got, attempt_start, with_git.value(), &early});
}

}  // namespace

Result<int> run_command(const RunInput& in, const RoadServices& services) {
  const auto start = std::chrono::steady_clock::now();
  PickedSlot slot;
  Result<int> result = run_attempt(in, services, false, slot);
  if (!result) {
    if (const auto* doubt = result.error().get_if<Error::TranslationDoubt>(); doubt && doubt->repickable) {
      log::info(kRoadTarget, "translation in doubt; re-picking among this machine's own OS",
                {log::text("requested", doubt->requested), log::text("os", std::string(doubt->os)),
                 log::text("why", doubt->why)});
      render::note_line(in.color, fmt::format("`{}` has no certain equivalent on the {} host ({}); running on a host "
                                              "of this machine's OS instead",
                                              doubt->requested, doubt->os, doubt->why));
      result = run_attempt(in, services, true, slot);
    }
  }
  if (!result && in.args.report && !in.args.shard && !in.args.each_os) {
    const std::string text =
        failed_record_json(slot.host, in.args.command, seconds_since(start), result.error().fmt_display());
    if (auto written = state::write_atomic(*in.args.report, text); !written) {
      log::warn(kRoadTarget, "cannot write the report of a failed run",
                {log::text("error", written.error().fmt_display())});
    }
  }
  return result;
}

// The single candidate's probe goes through the session its early manifest
// opens at the same address, so one login stands before the pick instead of
// two at once (each slows the other). When that session cannot answer, the
// probe goes by its own call, which tries every address the host has.
pool::TimedCaller probe_beside_manifest(const Paths& paths, const ssh::SshTarget& target,
                                        resolve::AddressSource source, pool::TimedCaller plain) {
  return [context = ssh::tool_context(paths), target, source, plain = std::move(plain)](
             const HostConfig& host, state::State& host_state,
             const Invocation& invocation) -> Result<pool::TimedAnswer> {
    if (host.name != target.name || invocation.program != "probe") return plain(host, host_state, invocation);
    const remote::HelperHost helper(target, context, remote::HelperRoute::Unix);
    const auto sent = std::chrono::system_clock::now();
    const auto start = std::chrono::steady_clock::now();
    auto answer = remote::probe_via_session(helper, invocation);
    if (!answer) return plain(host, host_state, invocation);
    const auto rtt = std::chrono::steady_clock::now() - start;
    if (platform::interrupt_arrived()) return Error::ssh(host.name, "interrupted");
    // The helper answered at this address, by itself or with its failure.
    host_state.remember_address(host.name, target.address, target.port, state::now_unix_secs());
    if (!*answer) return std::move(*answer).error();
    log::info(kRoadTarget, "host found through its helper session",
              {log::text("host", host.name), log::text("address", target.address)});
    return pool::TimedAnswer{resolve::ResolvedCall{target, std::move(*answer).value(), remote::HelperRoute::Unix, source},
                             sent, rtt};
  };
}

pool::ProbeContext probe_context(const Paths& paths, const Config& config) {
  auto connector = std::make_shared<resolve::DispatchConnector>(resolve::dispatch_connector(paths));
  pool::ProbeContext context;
  context.helper = [&config, connector](const HostConfig& host, state::State& host_state,
                                        const Invocation& invocation) -> Result<pool::TimedAnswer> {
    const resolve::Resolution how{config, host_state, resolve::name_lookup(), *connector};
    auto timed = resolve::timed_call(how, host, invocation);
    if (!timed.result) return std::move(timed.result).error();
    return pool::TimedAnswer{std::move(timed.result).value(), timed.started_at, timed.elapsed};
  };
  context.local_line = [](const Invocation& invocation) -> Result<std::string> { return remote::bash_call(invocation); };
  context.slot_dir = local::jobs_dir(paths);
  return context;
}

RoadServices RoadServices::standard(const Paths& paths, render::ColorMode color) {
  RoadServices s;
  remote::set_wait_notes([color](const std::string& text) { render::note_line(color, text); });
  s.load_project = [](const repo::Repo& repo, const cli::RunArgs& args) -> Result<ProjectView> {
    auto loaded = project::load_run_project(repo.root, args.command, args.needs, args.prefers, args.any_os);
    if (!loaded) return std::move(loaded).error();
    ProjectView view;
    view.requirements = std::move(loaded.value().requirements);
    if (const auto& matched = loaded.value().matched) {
      view.rule = project::matched_rule_json(matched);
      view.rule_line = project::rule_applies_line(*matched);
    }
    return view;
  };
  s.cross_os_hint = [color](const Config& config, const repo::Repo& repo, const cli::RunArgs& args,
                            const ProjectView& view) -> Result<void> {
    auto cross_os = project::cross_os_setting(repo.root);
    if (!cross_os) return std::move(cross_os).error();
    auto table = project::translate_table(repo.root);
    if (!table) return std::move(table).error();
    project::cross_os_hint(color, config, args.command, view.requirements, cross_os.value(), table.value());
    return {};
  };
  s.with_git_setting = [](const repo::Repo& repo) { return project::with_git_setting(repo.root); };
  s.acquire = [&paths, color](const Config& config, state::State& state, const needs::Requirements& requirements,
                              const cli::RunArgs& args, const EarlyFetch& early) -> Result<Acquired> {
    pool::ProbeContext context = probe_context(paths, config);
    if (early.target) context.helper = probe_beside_manifest(paths, *early.target, early.source, context.helper);
    pool::AcquireOptions options;
    options.notes = [color](const std::string& text) { render::note_line(color, text); };
    options.queue = queue::open_queue(paths.state);
    options.wait = args.wait;
    options.probe_interval = std::chrono::seconds(5);
    bool waited = false;
    options.sleep = [&waited, sleep = options.sleep](std::chrono::steady_clock::duration pause) {
      waited = true;
      sleep(pause);
    };
    // Before the pick: a Ctrl-C while queued must end the wait, and with it
    // the ticket, rather than the process.
    (void)watch_interrupts();
    auto got = pool::acquire_host(config, state, requirements, args.host, options, context);
    if (!got) return std::move(got).error();
    Acquired acquired;
    acquired.picked = std::move(got.value().picked);
    acquired.waited = waited;
    if (got.value().claim) {
      auto claim = std::make_shared<queue::HostClaim>(std::move(*got.value().claim));
      acquired.mark_started = [claim] { queue::mark_claim_started(*claim); };
      acquired.claim = claim;
    }
    return acquired;
  };
  s.priority_word = [](const Config& config, const pool::PickedHost& picked) {
    return pool::priority_word(config, picked.host, picked.call, picked.probe);
  };
  s.execute = execute_remote;
  s.verify = verify_copy;
  s.early_manifest = [&paths](const Config& config, const state::State& state, const repo::Repo& repo,
                              const cli::RunArgs& args) {
    return start_early_manifest(paths, config, state, repo, args);
  };
  s.early_session = [&paths](const Config& config, const state::State& state, const cli::RunArgs& args) {
    open_early_session(paths, config, state, args);
  };
  return s;
}

}  // namespace yarvo::run
