#pragma once
// The `run` command: the nesting guard, the job's environment entries, the
// words of the helper's `run` verb, the remote job with its lifeline, output
// relay and Ctrl-C handling, the run report, and the road of one run from
// the parsed arguments to the exit status.
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "config.hpp"
#include "error.hpp"
#include "needs.hpp"
#include "paths.hpp"
#include "pool.hpp"
#include "remote.hpp"
#include "render.hpp"
#include "repo.hpp"
#include "spawn.hpp"
#include "ssh.hpp"
#include "state.hpp"
#include "sync.hpp"

namespace yarvo::run {

// ---- nesting guard ------------------------------------------------------

// Nesting deeper than this is refused.
inline constexpr std::uint32_t nesting_limit = 4;

// The two environment entries a job gets: "YARVO_DEPTH=N" (this depth plus
// one) and "YARVO_CHAIN=..." (the hosts that led here, joined by " > ").
using NestingEntries = std::array<std::string, 2>;

// The rule, given YARVO_DEPTH, YARVO_CHAIN and YARVO_HOST (none: unset).
// A depth that does not parse counts as the limit; above 3 is `TooDeep`.
Result<NestingEntries> check_nesting(std::optional<std::string_view> depth, std::optional<std::string_view> chain,
                                     std::optional<std::string_view> own_name);

// The same from the process environment; a value that is not valid UTF-8
// counts as unset.
Result<NestingEntries> nesting_from_env();

// ---- the job's environment and its id -----------------------------------

// The envfile body: each KEY=VALUE entry followed by one NUL byte. The first
// entry with no "=", an empty key, a key that starts with a digit or holds a
// byte other than ASCII letters, digits and "_", or a NUL anywhere, is the
// usage error naming the whole entry.
Result<std::string> parse_env_args(const std::vector<std::string>& env);

// The envfile body of a run: `env` (the user's --env entries, then the
// nesting entries) as parse_env_args gives it, then "CARGO_TERM_COLOR=always"
// when this process's stderr is a terminal and no entry names that key.
Result<std::string> job_env_body(const std::vector<std::string>& env, bool stderr_terminal);

// "{secs}-{nanos:08}-{pid}": only digits and "-", as the helper verbs want.
std::string format_run_id(std::uint64_t secs, std::uint32_t nanos, std::uint64_t pid);
std::string new_run_id();

// ---- the words of the helper's `run` verb --------------------------------

// "gpu-slots:N" when a need asks for a GPU, GPU memory or CUDA: N the host's
// gpu_jobs, else the defaults' one. Otherwise no word.
std::vector<std::string> gpu_slots_word(const std::vector<needs::NeedTerm>& needs, std::uint32_t defaults_gpu_jobs,
                                        std::optional<std::uint32_t> host_gpu_jobs);

// The Base64 label of one of the run's directories on the helper.
std::string dir_label_b64(const repo::Repo& repo, std::string_view kind);

// The host's win_reserve (else the defaults' one) as the helper takes it;
// "auto" when it does not normalise.
std::string win_reserve_value(const Config& config, const HostConfig* host);

// "cache_ttl:orphan_ttl:kept_ttl:max_disk:min_free:cache_size", durations in
// whole seconds, sizes in bytes (0 when unset or not a size).
std::string ttls_word(const Config& host_config);

// The `run` verb: ROOT (from `defaults` only) and the nine words after it,
// LIMITS, the extra words, "--" and the command. `host_config` is the
// per-host configuration (Config::for_host).
Invocation helper_run_args(const Config& host_config, std::string_view priority_word, const repo::Repo& repo,
                           std::string_view run_id, bool keep, const std::vector<std::string>& extra_words,
                           const std::vector<std::string>& command);

// The extra words of an ordinary run, in order: the GPU-slots word, the
// verification level word when there is one, "slot-wait:" with the whole
// seconds of the wait, and for the Unix route the room and reserve words.
std::vector<std::string> extra_words(const std::vector<needs::NeedTerm>& needs, const Config& config,
                                     const HostConfig& host, const std::optional<std::string>& verify_word,
                                     const duration::Duration& wait, remote::HelperRoute route);

// Sends the envfile body for the run to the helper (nothing when empty).
Result<void> envfile_words(remote::HelperCall& helper, std::string_view root, std::string_view run_id,
                           std::string_view body);

// ---- the remote job -------------------------------------------------------

// How the job ended, as the run reports it.
struct RemoteExit {
  std::uint8_t code = 0;
  bool interrupted = false;
};

// What waiting for the job's ssh gave: its status, and whether a signal
// killed it (no status of its own then).
struct JobEnd {
  std::uint32_t status = 0;
  bool signaled = false;
};

// The job's exit code: below 256 and not 255 as it is; 256 or more 125; a
// signal death 130 when interrupted, else 125 (the job's status is unknown);
// 255 after Ctrl-C 130; 255 otherwise 255 when `host_answers` says the host
// still answers, else the "connection dropped" Ssh error for the host.
Result<std::uint8_t> exit_code_for(std::string_view host, const JobEnd& end, bool interrupted,
                                   const std::function<bool()>& host_answers);

// How the job's output is relayed.
struct OutputHandling {
  bool filter_out = false;  // safe mode and stdout a terminal
  bool filter_err = false;  // safe mode and stderr a terminal
  bool framed = false;      // the Unix route: stdout starts after the frame mark
};

OutputHandling output_handling(cli::FilterMode mode, remote::HelperRoute route, bool stdout_terminal,
                               bool stderr_terminal);

// The process-wide interrupted flag, with the console's interrupt handling
// installed on first use. Every attempt and pass reads the same flag, so a
// Ctrl-C is never lost to a later attempt.
const std::atomic<bool>& watch_interrupts();

// Writes a "." to the lifeline about every 5 seconds until `stop` is set or
// a write fails; closes the pipe when it ends. `beat` is 100 ms in use.
void lifeline_writer(spawn::Fd pipe, const std::atomic<bool>& stop,
                     std::chrono::milliseconds beat = std::chrono::milliseconds(100));

// "exit code: N", or "exit code: 0x..." when the status's top bit is set.
std::string lifeline_status_text(std::uint32_t status);

// Everything the remote job needs besides the `run` invocation.
struct JobContext {
  render::ColorMode color = render::ColorMode::Auto;
  ssh::SshTarget target;
  const ssh::SshContext* ssh = nullptr;
  remote::HelperRoute route = remote::HelperRoute::Unix;
  cli::FilterMode output = cli::FilterMode::Safe;
  std::string root;
  std::string run_id;
  // Builds the command that runs a helper verb on the host; in use
  // remote::verb_command with strict host-key checking.
  std::function<Result<spawn::ChildCommand>(const Invocation&)> verb_command;
  // Whether the host still answers a plain "exit 0" over ssh.
  std::function<bool()> host_answers;
};

// The production verb command and reachability probe for a target.
JobContext job_context(render::ColorMode color, const ssh::SshTarget& target, const ssh::SshContext& ssh,
                       remote::HelperRoute route, cli::FilterMode output, std::string root, std::string run_id);

// Runs the `run` invocation on the host with its lifeline beside it, relays
// the output and decides the exit code. Errors are the Ssh variant for the
// host.
Result<RemoteExit> execute_remote(const JobContext& job, const Invocation& run_invocation);

// ---- the run report -------------------------------------------------------

// One pass of a helper run, as the report lists it.
struct VerifyAttempt {
  std::uint8_t attempt = 1;
  std::string run_id;
  std::uint8_t exit_code = 0;
  bool valid = true;
  std::vector<std::string> mismatched;  // at most 50
};

nlohmann::ordered_json to_json(const VerifyAttempt& attempt);

// The values of a finished run's report; optional members are left out.
struct RunRecord {
  std::string host;
  std::string address;
  std::string os;
  std::string arch;
  std::string hostname;
  std::vector<std::string> command;
  std::uint8_t exit_code = 0;
  double duration_secs = 0;
  std::string run_id;
  std::string repo;
  std::vector<needs::NeedMatch> matched;
  std::optional<nlohmann::ordered_json> rule;
  std::vector<VerifyAttempt> attempts;
  std::optional<nlohmann::ordered_json> tool_versions;
  std::optional<nlohmann::ordered_json> translation;
};

// Pretty JSON with two blanks a level and no line feed at the end; bytes
// that are not UTF-8 are replaced rather than refused.
std::string report_text(const nlohmann::ordered_json& report);

// The report of a helper run ("attempts" always present) and of a run on
// this machine (the keys "host" to "rule" only).
std::string run_record_json(const RunRecord& record);
std::string local_run_record_json(const RunRecord& record);

// The record of a run that failed before it had a status.
std::string failed_record_json(const std::optional<std::string>& host, const std::vector<std::string>& command,
                               double duration_secs, std::string_view error);

// Atomic writes of the two report forms.
Result<void> write_run_record(const std::filesystem::path& path, const RunRecord& record);
Result<void> write_local_run_record(const std::filesystem::path& path, const RunRecord& record);

// ---- texts of the road ----------------------------------------------------

// The first five names joined by ", ", then ", ..." when there are more.
std::string short_list(const std::vector<std::string>& names);

// The notes after a sync about files kept local or left unsent.
void report_kept_files(render::ColorMode color, const sync::Stats& stats);

// The command's words shell-quoted and joined by blanks.
std::string quoted_command(const std::vector<std::string>& words);

// " [TERMS]" with the met terms, or nothing.
std::string met_suffix(const std::vector<needs::NeedMatch>& matches);

// "exit {} on {} in {:.1}s{}", tagged "done" for 0, else "failed".
void exit_line(render::ColorMode color, std::uint8_t code, std::string_view host, double seconds,
               std::string_view suffix);

// Seconds since `start` on the monotonic clock.
double seconds_since(std::chrono::steady_clock::time_point start);

// ---- the copy step ----------------------------------------------------------

// Brings the helper's copy into step and cuts the run's work directory from
// it, holding this laptop's seed lock for the host and work tree meanwhile.
// With `with_git` (the host's OS), the copy also gets the work tree's .git.
Result<sync::Stats> sync_work_tree(const std::filesystem::path& state_dir, const Config& config,
                                   const repo::Repo& repo, std::string_view host, remote::HelperCall& helper,
                                   std::string_view run_id, bool keep, std::optional<config::Os> with_git);

// Asks the helper to remove a run's work directory; only logs a failure.
void discard_work_dir(remote::HelperCall& helper, std::string_view root, std::string_view run_id);

// ---- the road of one run ----------------------------------------------------

struct VerifyContext;
struct VerifyOutcome;
// The body of the copy-verification thread: the context of the pass and the
// job-done flag it watches.
using Verifier = std::function<VerifyOutcome(const VerifyContext& context, const std::atomic<bool>& job_done)>;

// Whether a command that cannot be translated with certainty may be run on
// a host of this machine's OS instead: only when the user named no host and
// neither the pool OS nor an `os=` need holds the run to an OS.
bool doubt_repickable(bool named_host, const needs::Requirements& requirements);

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
};

// The services of other parts of the tool that the road calls, so that the
// road can be driven with stand-ins.
struct RoadServices {
  std::function<Result<ProjectView>(const repo::Repo& repo, const cli::RunArgs& args)> load_project;
  // Prints the cross-OS hint when it applies.
  std::function<Result<void>(const Config& config, const repo::Repo& repo, const cli::RunArgs& args,
                              const ProjectView& project)>
      cross_os_hint;
  std::function<Result<bool>(const repo::Repo& repo)> with_git_setting;
  std::function<Result<Acquired>(const Config& config, state::State& state, const needs::Requirements& req,
                                 const cli::RunArgs& args)>
      acquire;
  std::function<std::string(const Config& config, const pool::PickedHost& picked)> priority_word;
  // Runs the job.
  std::function<Result<RemoteExit>(const JobContext& job, const Invocation& run_invocation)> execute;
  // Verifies the job's copy on a thread beside it.
  Verifier verify;

  static RoadServices standard(const Paths& paths, render::ColorMode color);
};

// Where the road stands, for a failed-run record: the picked host's name,
// once a host is claimed.
struct PickedSlot {
  std::optional<std::string> host;
};

struct RunInput {
  const Paths& paths;
  std::filesystem::path cwd;
  bool plain = false;
  render::ColorMode color = render::ColorMode::Auto;
  const cli::RunArgs& args;
};

// One attempt from the configuration to the exit status.
Result<int> run_attempt(const RunInput& in, const RoadServices& services, bool repick, PickedSlot& slot);

// The `run` handler: the attempt, then the failed-run record when it ended
// in an error and a report was asked for.
Result<int> run_command(const RunInput& in, const RoadServices& services);
Result<int> run_command(const Paths& paths, const std::filesystem::path& cwd, bool plain, render::ColorMode color,
                        const cli::RunArgs& args);

}  // namespace yarvo::run
