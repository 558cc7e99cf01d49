#pragma once
// The remote job: the `run` verb on the helper with its lifeline beside it,
// the relay of its output, Ctrl-C, and the exit code the run reports.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cli/cli.hpp"
#include "error/error.hpp"
#include "helper/remote.hpp"
#include "cli/render.hpp"
#include "helper/spawn.hpp"
#include "helper/ssh/ssh.hpp"

namespace yarvo::run {

// How the job ended, as the run reports it.
struct RemoteExit {
  RemoteExit(std::uint8_t code_ = 0, bool interrupted_ = false,
             std::optional<std::uint32_t> lifeline_broke_ = std::nullopt)
      : code(code_), interrupted(interrupted_), lifeline_broke(lifeline_broke_) {}
  // ssh ended (255) before the helper's first word, saying `words`.
  static RemoteExit never_reached(std::string words) {
    RemoteExit exit(125, false);
    exit.reached = false;
    exit.ssh_words = std::move(words);
    return exit;
  }

  std::uint8_t code = 0;
  bool interrupted = false;
  // The status of a lifeline that ended before the job's call, when no
  // Ctrl-C asked for its end. Told to the user by the caller, which alone
  // learns from the verification whether a job started at all.
  std::optional<std::uint32_t> lifeline_broke = std::nullopt;
  // False when the job never reached the helper; `ssh_words` say why.
  bool reached = true;
  std::string ssh_words;
};

// The status a helper's run ends with when it stops the run for a client it
// considers gone (128 + SIGTERM), and the silence after which its lifeline
// does so.
inline constexpr std::uint8_t kHelperStoppedExit = 143;
inline constexpr int kLifelineSilenceSecs = 120;

// The warning for a lifeline that ended on its own while the job ran.
std::string lifeline_broke_text(std::string_view host, std::uint32_t status);

// Why the helper stopped a run whose job never started: none when it did
// not (the job was cleared to start, Ctrl-C ended it, or it ended with
// another status), else the reason in the words the user reads.
std::optional<std::string> stopped_before_its_job(const RemoteExit& exit, bool job_cleared);

// The run's failure when its job never reached the helper: ssh's words and
// what to do next. Never the job's status: nothing ran.
Error not_reached_error(std::string_view host, std::string_view ssh_words);

// The warning for the text a helper's shell start-up files print ahead of
// the script (what the job's output shows without it), naming the file to
// guard.
std::string startup_noise_text(std::string_view first_line);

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

// Whether the helper heard a job's call, by how its ssh ended.
enum class CallReach : std::uint8_t {
  // The helper's script spoke (its mark came on either stream), or the end
  // is no failure of ssh's own: the status is the job's.
  Reached,
  // sshd closed the connection during the key exchange, before any login:
  // nothing reached the helper, and the same call may be tried again.
  TurnedAway,
  // ssh failed in another way before the helper's first word: nothing ran.
  NotReached,
};

// The reach of a framed call (on the Unix route) that ended with `end`:
// `marked` when the helper's mark came, `interrupted` when Ctrl-C ended it,
// `ssh_words` what ssh said on stderr, the call having no mark there.
// Unframed calls carry no mark and are always taken as Reached.
CallReach call_reach(const JobEnd& end, bool framed, bool marked, bool interrupted, std::string_view ssh_words);

// The warning for a job whose ssh was killed by a signal that was not a
// Ctrl-C (killed, out of memory, the network gone): the helper stops the
// job once its connection is gone, but how the job ended is not known.
std::string lost_connection_text(std::string_view host);

// Whether Ctrl-C ended a job whose ssh has just been reaped. An end that
// looks like its work (a signal, ssh's own failure status, a shell's 128+N)
// waits a moment for the flag: the thread that runs the handler may not
// have run yet. Any other end is judged at once.
bool interrupted_at_end(const std::atomic<bool>& interrupted, const JobEnd& end);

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

// "exit code: N", or "exit code: 0x..." when the status's top bit is set.
std::string lifeline_status_text(std::uint32_t status);

// A `run` call opened before its words are known, so that its login and
// the helper's start-up overlap the pick and the sync: ssh to the Unix
// helper's `run-on-go`, all three streams piped. Nothing of the user's
// input is read until go(). Dropped unused, its ssh is stopped, and the
// helper leaves having touched nothing.
class HeldRun {
 public:
  // Nothing when ssh cannot be started.
  static std::unique_ptr<HeldRun> open(const ssh::SshTarget& target, const ssh::SshContext& context);
  ~HeldRun();
  HeldRun(const HeldRun&) = delete;
  HeldRun& operator=(const HeldRun&) = delete;

  // Sends the run's words and the job's environment (the `envfile` body):
  // the helper starts the run. False when the call has already ended or
  // cannot take them: the helper has then started nothing, and the caller
  // sends the environment and opens a call of its own.
  bool go(const Invocation& run, std::string_view environment);
  // The call after a go that succeeded, its input ready for the job's.
  std::optional<spawn::Child> take();
  // After a taken call was turned away before the helper heard a word: the
  // same call opened afresh and told the same words (a call that ends
  // before it takes them says so by its end). Nothing when ssh cannot be
  // started.
  std::optional<spawn::Child> again();

  // The call `command` (all three streams piped), for `host`; nothing when
  // it cannot be started.
  static std::unique_ptr<HeldRun> start(std::string host, spawn::ChildCommand command);

 private:
  HeldRun(std::string host, spawn::ChildCommand command, spawn::Child child)
      : host_(std::move(host)), command_(std::move(command)), child_(std::move(child)) {}
  std::string host_;
  spawn::ChildCommand command_;
  std::optional<spawn::Child> child_;
  std::string request_;  // what go() sent
  bool gone_ = false;
};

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
  // The call opened beside the pick, already told to go, when this job
  // takes it.
  HeldRun* held = nullptr;
};

// The production verb command and reachability probe for a target.
JobContext job_context(render::ColorMode color, const ssh::SshTarget& target, const ssh::SshContext& ssh,
                       remote::HelperRoute route, cli::FilterMode output, std::string root, std::string run_id);

// Runs the `run` invocation on the host with its lifeline beside it, relays
// the output and decides the exit code. Errors are the Ssh variant for the
// host.
Result<RemoteExit> execute_remote(const JobContext& job, const Invocation& run_invocation);

}  // namespace yarvo::run
