#pragma once
// The road of one run, from the parsed arguments to the exit status: the
// project's requirements, the claimed host, the copy step, and on a helper
// the passes (copy, envfile, translation, the job and its verification,
// once more on a rebuilt copy after a mismatch); on this machine the local
// run.
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli.hpp"
#include "config/config.hpp"
#include "error/error.hpp"
#include "pool/needs.hpp"
#include "config/paths.hpp"
#include "pool/pool.hpp"
#include "helper/remote.hpp"
#include "cli/render.hpp"
#include "sync/repo.hpp"
#include "run/job.hpp"
#include "run/verify.hpp"
#include "config/state.hpp"
#include "sync/sync.hpp"

namespace yarvo::run {

// Asks the helper, by a call of its own that gives up after a few seconds,
// to remove the work directory of a run whose job did not start; only logs
// a failure (gc collects what is left).
void discard_work_dir(const remote::HelperHost& helper, std::string_view root, std::string_view run_id);
// An `envfile` failure in the tool's words: a work directory the helper no
// longer has means the run's copy went before its job; others as they are.
Error envfile_failure(Error error);
// Why a discard failed, never empty: a call that ended without a word says
// so with its status.
std::string discard_failure(const Error& error);

// The status of a run that Ctrl-C stopped before any job of it started.
inline constexpr int kInterruptedStatus = 130;

// The warning of such a run: stopped before a host was picked (no host), or
// on `host` before its job started there.
std::string stopped_before_job(std::optional<std::string_view> host);

// How a run whose host pick failed ends. A Ctrl-C during the pick also ends
// the probes' ssh children, so the hosts only seem gone: the interrupt is
// the news (the warning and 130), not the failure it caused.
Result<int> after_failed_pick(render::ColorMode color, Error error, bool interrupted);

// Sends the envfile body of a job to the helper (nothing when empty).
Result<void> envfile_words(remote::HelperCall& helper, std::string_view root, std::string_view run_id,
                           std::string_view body);

// ---- the copy step ----------------------------------------------------------

// Brings the helper's copy into step and cuts the run's work directory from
// it, holding this laptop's seed lock for the host and work tree meanwhile.
// With `with_git` (the host's OS), the copy also gets the work tree's .git.
Result<sync::Stats> sync_work_tree(const std::filesystem::path& state_dir, const Config& config,
                                   const repo::Repo& repo, std::string_view host, remote::HelperCall& helper,
                                   std::string_view run_id, bool keep, std::optional<config::Os> with_git,
                                   std::optional<sync::EarlyListing> ahead = std::nullopt);

// ---- the road of one run ----------------------------------------------------

// Whether a command that cannot be translated with certainty may be run on
// a host of this machine's OS instead: only when the user named no host and
// neither the pool OS nor an `os=` need holds the run to an OS.
bool doubt_repickable(bool named_host, const needs::Requirements& requirements);

// How the pool reaches hosts in use: the helpers over ssh with address
// resolution, this machine's helper script and its job slot directory.
// `config` must outlive the context.
pool::ProbeContext probe_context(const Paths& paths, const Config& config);

// What the run takes from the project file.
struct ProjectView {
  needs::Requirements requirements;
  std::optional<nlohmann::ordered_json> rule;  // the matched rule's record
  std::optional<std::string> rule_line;        // its note, when a rule applies
};

// A host the pool gave the run, with the claim it holds until the run ends.
struct Acquired {
  pool::PickedHost picked;
  std::function<void()> mark_started;  // nothing to do without a claim
  std::shared_ptr<void> claim;         // released when the last copy goes
  bool waited = false;                 // the pick waited in the queue
};

// What the first sync needs, fetched beside the host pick: the laptop's
// listing of the work tree, and, when the pick has one candidate, the seed's
// manifest with the target it was fetched from and the answer to come (none
// when the seed's lock was busy). The manifest is used only when the pick
// ends on that very target, the listing only when the pick did not wait in
// the queue (the user may have changed files meanwhile).
struct EarlyFetch {
  std::optional<ssh::SshTarget> target;
  // Where the target's address came from, as the pick would say it.
  resolve::AddressSource source = resolve::AddressSource::Cached;
  std::future<std::optional<sync::EarlyManifest>> answer;
  std::future<sync::EarlyListing> listing;
  // The run call, opened at the same target as the manifest; the first pass
  // takes it when the pick ended there without waiting in the queue.
  std::unique_ptr<HeldRun> run;
};

// Starts the fetch: the listing whenever a helper may be picked (not for a
// run named to this machine); the manifest only for a single candidate host
// (named with --host, or the only one configured) reached over the Unix
// route, at the address its pick tries first (the remembered one, else a
// configured IP address).
EarlyFetch start_early_manifest(const Paths& paths, const Config& config, const state::State& state,
                                const repo::Repo& repo, const cli::RunArgs& args);

// Starts the login of the early fetch's session (the same single candidate,
// at the same address), before the repository is looked at: the login is
// the longest wait before the pick. The fetch's first call takes it.
void open_early_session(const Paths& paths, const Config& config, const state::State& state,
                        const cli::RunArgs& args);

// The services of other parts of the tool that the road calls, so that the
// road can be driven with stand-ins.
struct RoadServices {
  std::function<Result<ProjectView>(const repo::Repo& repo, const cli::RunArgs& args)> load_project;
  // Prints the cross-OS hint when it applies.
  std::function<Result<void>(const Config& config, const repo::Repo& repo, const cli::RunArgs& args,
                              const ProjectView& project)>
      cross_os_hint;
  std::function<Result<bool>(const repo::Repo& repo)> with_git_setting;
  // The early fetch's session, when it has one, may carry the probe.
  std::function<Result<Acquired>(const Config& config, state::State& state, const needs::Requirements& req,
                                 const cli::RunArgs& args, const EarlyFetch& early)>
      acquire;
  std::function<std::string(const Config& config, const pool::PickedHost& picked)> priority_word;
  // Runs the job.
  std::function<Result<RemoteExit>(const JobContext& job, const Invocation& run_invocation)> execute;
  // Verifies the job's copy on a thread beside it.
  Verifier verify;
  // Starts fetching the seed's manifest beside the host pick; none leaves
  // the fetch to the copy step.
  std::function<EarlyFetch(const Config& config, const state::State& state, const repo::Repo& repo,
                           const cli::RunArgs& args)>
      early_manifest;
  // Starts the early fetch's session login before the repository is looked
  // at; none leaves the login to the fetch.
  std::function<void(const Config& config, const state::State& state, const cli::RunArgs& args)> early_session;

  static RoadServices standard(const Paths& paths, render::ColorMode color);
};

struct RunInput {
  const Paths& paths;
  std::filesystem::path cwd;
  bool plain = false;
  render::ColorMode color = render::ColorMode::Auto;
  const cli::RunArgs& args;
};

// The `run` handler: the attempt, then the failed-run record when it ended
// in an error and a report was asked for.
Result<int> run_command(const RunInput& in, const RoadServices& services);

}  // namespace yarvo::run
