#include "run/job.hpp"

#include <fmt/format.h>

#include <array>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <thread>

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif

#include "cli/log.hpp"
#include "platform/interrupt.hpp"
#include "platform/pipe.hpp"
#include "platform/terminal.hpp"
#include "base/utf8.hpp"
#include "helper/protocol.hpp"
#include "helper/resolve/guarded.hpp"
#include "helper/session.hpp"
#include "cli/render.hpp"

namespace yarvo::run {

namespace {

constexpr std::string_view kJobTarget = "yarvo::run";

// How a shell reports a plain ssh that a closed pipe ended (128 + SIGPIPE).
constexpr std::uint8_t kClosedPipeExit = 141;
// An interrupted job's status.
constexpr std::uint8_t kInterruptedExit = 130;

constexpr std::string_view kDropped =
    "the connection dropped while the job ran and the host no longer answers: it is asleep, off, or off the "
    "network (this is not a failure of your command). yarvo keeps a running job's host awake, but not through a "
    "closed lid or an empty battery. Wake it and run again; `yarvo status` shows when it answers";

// Stops a helper call's ssh and collects it.
void end_child(spawn::Child& child) {
#ifdef _WIN32
  child.kill(0);
#else
  child.kill(SIGTERM);
#endif
  (void)child.wait();
}

}  // namespace

Result<std::uint8_t> exit_code_for(std::string_view host, const JobEnd& end, bool interrupted,
                                   const std::function<bool()>& host_answers) {
  if (end.signaled) return static_cast<std::uint8_t>(interrupted ? kInterruptedExit : 125);
  if (end.status >= 256) return static_cast<std::uint8_t>(125);
  if (end.status != 255) return static_cast<std::uint8_t>(end.status);
  if (interrupted) return kInterruptedExit;
  if (host_answers()) return static_cast<std::uint8_t>(255);
  log::warn(kJobTarget, "connection lost while the job ran", {log::text("host", std::string(host))});
  return Error::ssh(host, std::string(kDropped));
}

CallReach call_reach(const JobEnd& end, bool framed, bool marked, bool interrupted, std::string_view ssh_words) {
  // ssh keeps 255 for its own failures.
  if (!framed || marked || end.signaled || end.status != 255 || interrupted) return CallReach::Reached;
  return ssh::closed_at_key_exchange(ssh_words) ? CallReach::TurnedAway : CallReach::NotReached;
}

Error not_reached_error(std::string_view host, std::string_view ssh_words) {
  const std::string said = ssh_words.empty() ? std::string("ssh said nothing") : std::string(ssh_words);
  const std::string next =
      ssh::closed_at_key_exchange(ssh_words)
          ? fmt::format("{0}'s sshd turned the connection away before the login, as it does when many connect at "
                        "once (MaxStartups in its sshd_config); run again, or raise MaxStartups there",
                        host)
          : fmt::format("`yarvo doctor {}` checks the connection; then run again", host);
  return Error::ssh(host, fmt::format("ssh ended (exit 255) before the job reached the helper, so your command did "
                                      "not run: {}\n  next: {}",
                                      said, next));
}

std::string startup_noise_text(std::string_view first_line) {
  return fmt::format("the helper's shell start-up files print text for non-interactive ssh (first line: \"{}\"); "
                     "yarvo dropped it from the job's output. Guard it at the top of ~/.bashrc: case $- in *i*) ;; "
                     "*) return ;; esac",
                     first_line);
}

std::string lost_connection_text(std::string_view host) {
  return fmt::format("the connection to the job on {} was lost (its ssh was killed by a signal); the job's own status "
                     "is unknown, and the helper stops the job",
                     host);
}

OutputHandling output_handling(cli::FilterMode mode, remote::HelperRoute route, bool stdout_terminal,
                               bool stderr_terminal) {
  const bool safe = mode == cli::FilterMode::Safe;
  return {safe && stdout_terminal, safe && stderr_terminal, route == remote::HelperRoute::Unix};
}

bool interrupted_at_end(const std::atomic<bool>& interrupted, const JobEnd& end) {
  if (interrupted.load()) return true;
  const bool casualty_like = end.signaled || end.status >= 128;
  return platform::interrupt_arrived_within(casualty_like ? std::chrono::milliseconds(250)
                                                          : std::chrono::milliseconds(0));
}

const std::atomic<bool>& watch_interrupts() {
  if (platform::interrupt_handler_installed()) return platform::interrupt_flag();
  if (auto ec = platform::install_interrupt_handler()) {
    log::debug(kJobTarget, "ctrl-c handler not installed", {log::text("error", ec.message())});
  }
  return platform::interrupt_flag();
}


std::string lifeline_broke_text(std::string_view host, std::uint32_t status) {
  return fmt::format("the lifeline connection to {} broke while the job ran (ssh {}); the helper stops a job whose "
                     "client it considers gone, which would explain an unexpected exit 143",
                     host, lifeline_status_text(status));
}

std::optional<std::string> stopped_before_its_job(const RemoteExit& exit, bool job_cleared) {
  if (job_cleared || exit.interrupted || exit.code != kHelperStoppedExit) return std::nullopt;
  // A lifeline the helper ended answered its silence; one that died on its
  // own (ssh's 255) lost its connection. One not yet reaped was ended by
  // the helper too: a lost connection would have ended the job's call with
  // ssh's status, not the helper's.
  const bool connection_lost = exit.lifeline_broke && *exit.lifeline_broke != 0;
  const std::string why = connection_lost ? "its lifeline connection to this machine broke"
                                          : fmt::format("no word from this machine for {} s", kLifelineSilenceSecs);
  return fmt::format("the helper stopped the run before its job started ({}); nothing ran there; the slot is kept",
                     why);
}

std::string lifeline_status_text(std::uint32_t status) {
  if (status & 0x80000000u) return fmt::format("exit code: 0x{:x}", status);
  return fmt::format("exit code: {}", status);
}

JobContext job_context(render::ColorMode color, const ssh::SshTarget& target, const ssh::SshContext& ssh_context,
                       remote::HelperRoute route, cli::FilterMode output, std::string root, std::string run_id) {
  JobContext job;
  job.color = color;
  job.target = target;
  job.ssh = &ssh_context;
  job.route = route;
  job.output = output;
  job.root = std::move(root);
  job.run_id = std::move(run_id);
  job.verb_command = [target, &ssh_context, route](const Invocation& inv) {
    return remote::verb_command(route, target, ssh_context, ssh::HostKeyPolicy::Strict, inv);
  };
  job.host_answers = [target, &ssh_context] {
    spawn::ChildCommand probe = ssh::command(target, ssh_context, ssh::HostKeyPolicy::Strict, "exit 0");
    probe.in = probe.out = probe.err = spawn::Stdio::Null;
    auto status = spawn::status_locked(probe);
    return status && status.value() == 0;
  };
  return job;
}


std::unique_ptr<HeldRun> HeldRun::open(const ssh::SshTarget& target, const ssh::SshContext& context) {
  auto command = remote::verb_command(remote::HelperRoute::Unix, target, context, ssh::HostKeyPolicy::Strict,
                                      protocol::run_on_go());
  if (!command) return nullptr;
  return start(target.name, std::move(command).value());
}

std::unique_ptr<HeldRun> HeldRun::start(std::string host, spawn::ChildCommand command) {
  command.in = command.out = command.err = spawn::Stdio::Pipe;
  auto child = spawn::spawn_locked(command);
  if (!child) {
    log::debug(kJobTarget, "cannot open the run call beside the pick", {log::text("error", child.error().message())});
    return nullptr;
  }
  return std::unique_ptr<HeldRun>(new HeldRun(std::move(host), std::move(command), std::move(child).value()));
}

HeldRun::~HeldRun() {
  if (!child_) return;
  // The end of its input alone would do, but its ssh may still be logging
  // in (or hanging on an address that went away).
  child_->stdin_pipe().reset();
  end_child(*child_);
  log::debug(kJobTarget, "the run call opened beside the pick was given up", {log::text("host", host_)});
}

bool HeldRun::go(const Invocation& run, std::string_view environment) {
  if (!child_ || gone_) return false;
  auto ended = child_->try_wait();
  if (!ended || ended.value()) return false;
  std::string request = session::request_lines(run.words(), environment);
  if (platform::write_all(child_->stdin_pipe().get(), request)) return false;
  request_ = std::move(request);
  gone_ = true;
  return true;
}

std::optional<spawn::Child> HeldRun::again() {
  if (!gone_) return std::nullopt;
  auto child = spawn::spawn_locked(command_);
  if (!child) {
    log::info(kJobTarget, "cannot open the run call again", {log::text("error", child.error().message())});
    return std::nullopt;
  }
  // A write to a call whose ssh has already gone fails; that ssh's status
  // then tells what happened, as for the first call.
  if (platform::write_all(child.value().stdin_pipe().get(), request_)) {
    log::info(kJobTarget, "the run call opened again ended before it took its words", {log::text("host", host_)});
  }
  return std::move(child).value();
}

std::optional<spawn::Child> HeldRun::take() {
  if (!gone_) return std::nullopt;
  std::optional<spawn::Child> taken = std::move(child_);
  child_.reset();
  return taken;
}

namespace {

// Set once, and wakes whoever waits on it at once: the end of every run
// waits for the lifeline's writer, so a stop must not wait out a nap.
class StopSignal {
 public:
  void set() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    cv_.notify_all();
  }
  // True when set, at once or within `span`.
  bool wait_for(std::chrono::milliseconds span) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, span, [this] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

// What a child that has ended said on stderr, at most `cap` bytes of it.
std::string stderr_of(spawn::Child& child, std::size_t cap = 64 * 1024) {
  if (!child.stderr_pipe().valid()) return {};
  platform::PipeReader reader(child.stderr_pipe().release());
  std::string text;
  std::array<char, 4096> chunk;
  for (;;) {
    std::error_code error;
    const std::size_t n = reader.read(chunk, error);
    if (n == 0) break;
    if (text.size() < cap) text.append(chunk.data(), std::min(n, cap - text.size()));
  }
  return text;
}

// The lifeline child and its writer, stopped on every way out. The writer
// sends a "." every beat (5 seconds in use). A lifeline that sshd turned
// away at the key exchange (too many connecting at once), before the helper
// ran anything, is opened again a few times, as the run's own call is: the
// job would otherwise run with nobody to stop it once this machine went.
class Lifeline {
 public:
  explicit Lifeline(const JobContext& job) : host_(job.target.name) {
    auto command = job.verb_command(protocol::lifeline(job.root, job.run_id));
    if (!command) {
      log::warn(kJobTarget, "no lifeline for this run", {log::text("error", command.error().fmt_display())});
      return;
    }
    command.value().in = spawn::Stdio::Pipe;
    command.value().out = spawn::Stdio::Null;
    // Read once its ssh has ended, for the words of a connection turned away.
    command.value().err = spawn::Stdio::Pipe;
    command_ = std::move(command).value();
    auto child = spawn::spawn_locked(*command_);
    if (!child) {
      log::warn(kJobTarget, "cannot start the run's lifeline.", {log::text("error", child.error().message())});
      return;
    }
    child_.emplace(std::move(child).value());
    writer_ = std::thread([this, pipe = std::move(child_->stdin_pipe())]() mutable {
      write_beats(std::move(pipe), std::chrono::milliseconds(5000));
    });
  }
  ~Lifeline() { stop(); }
  Lifeline(const Lifeline&) = delete;
  Lifeline& operator=(const Lifeline&) = delete;

  // The lifeline's status when it has already ended; nothing while it runs
  // or is being opened again, when there is none, or when the test fails.
  std::optional<std::uint32_t> ended() {
    std::lock_guard lock(mutex_);
    if (!child_) return std::nullopt;
    auto status = child_->try_wait();
    if (!status) return std::nullopt;
    return status.value();
  }

  void stop() {
    stop_.set();
    end_held();
    if (writer_.joinable()) writer_.join();
    // A lifeline the writer opened again while this stop began.
    end_held();
    std::lock_guard lock(mutex_);
    child_.reset();
  }

 private:
  void end_held() {
    std::lock_guard lock(mutex_);
    if (child_) end_child(*child_);
  }

  void write_beats(spawn::Fd pipe, std::chrono::milliseconds beat) {
    int failed = 0;
    while (!stop_.wait_for(std::chrono::milliseconds(0))) {
      if (!platform::write_all(pipe.get(), ".")) {
        if (stop_.wait_for(beat)) break;
        continue;
      }
      pipe.reset();
      auto again = reopen(++failed);
      if (!again) break;
      pipe = std::move(*again);
    }
    pipe.reset();
  }

  // The input of a lifeline opened again after its ssh ended turned away;
  // nothing when it ended otherwise, when the tries are spent or when the
  // run is being stopped.
  std::optional<spawn::Fd> reopen(int failed) {
    std::optional<spawn::Child> gone;
    {
      std::lock_guard lock(mutex_);
      gone.swap(child_);
    }
    if (!gone) return std::nullopt;
    const auto status = gone->wait();
    const bool turned_away =
        status && status.value() == 255 && ssh::closed_at_key_exchange(stderr_of(*gone));
    if (turned_away && ssh::retry_after_key_exchange(failed, host_)) {
      std::lock_guard lock(mutex_);
      if (!stop_.wait_for(std::chrono::milliseconds(0))) {
        auto child = spawn::spawn_locked(*command_);
        if (child) {
          log::info(kJobTarget, "the run's lifeline was opened again", {log::text("host", host_)});
          child_.emplace(std::move(child).value());
          return std::move(child_->stdin_pipe());
        }
      }
    }
    // Its end stands: the run tells it as a broken lifeline.
    std::lock_guard lock(mutex_);
    child_ = std::move(gone);
    return std::nullopt;
  }

  std::string host_;
  std::optional<spawn::ChildCommand> command_;
  StopSignal stop_;
  std::mutex mutex_;
  std::optional<spawn::Child> child_;
  std::thread writer_;
};

// Copies an output chunk by chunk, unchanged, through the console writer.
// When its reader went away, `closed` is told once and the rest is read and
// dropped, so the job's ssh never blocks on a full pipe.
void pump_raw(std::unique_ptr<platform::ByteReader> source, bool to_stderr, const std::function<void()>& closed) {
  std::array<char, remote::FrameSkipReader::kChunk> chunk;
  bool open = true;
  for (;;) {
    std::error_code error;
    const std::size_t n = source->read(chunk, error);
    if (n == 0) break;
    if (!open) continue;
    if (render::write_output(to_stderr, std::string_view(chunk.data(), n)) == std::errc::broken_pipe) {
      open = false;
      closed();
    }
  }
}

void pump_stdout(spawn::Fd pipe, const OutputHandling& handling, const std::function<void()>& closed,
                 const std::shared_ptr<remote::FrameNews>& news) {
  std::unique_ptr<platform::ByteReader> source = std::make_unique<platform::PipeReader>(pipe.release());
  if (handling.framed) source = std::make_unique<remote::FrameSkipReader>(std::move(source), news);
  if (handling.filter_out) {
    render::pump_filtered(std::move(source), false);
  } else {
    pump_raw(std::move(source), false, closed);
  }
}

// stderr comes through a pipe when it is filtered or framed, and always
// from a call opened beside the pick (whose ssh would otherwise speak before
// its time). Framed, what ssh says of a connection that never reached the
// helper is held back for the run's own error.
void pump_stderr(spawn::Fd pipe, bool filter, bool framed, const std::shared_ptr<remote::FrameNews>& news) {
  std::unique_ptr<platform::ByteReader> source = std::make_unique<platform::PipeReader>(pipe.release());
  if (framed) source = std::make_unique<remote::FrameSkipReader>(std::move(source), news);
  if (filter) {
    render::pump_filtered(std::move(source), true);
  } else {
    pump_raw(std::move(source), true, [] {});
  }
}

// Relays the piped streams on their own threads while waiting for the job.
// A closed stdout (`yarvo run -- make | head`) ends the job's ssh as a closed
// pipe ends a plain ssh; `output_closed` tells the caller.
spawn::OsResult<std::uint32_t> pump_and_wait(spawn::Child& child, const OutputHandling& handling,
                                             const std::atomic<bool>& interrupted, bool& output_closed,
                                             const std::shared_ptr<remote::FrameNews>& out_news,
                                             const std::shared_ptr<remote::FrameNews>& err_news) {
  // The child is collected only after `ended` is set, so a stop from the
  // pump never reaches a reused pid.
  std::mutex gate;
  bool ended = false;
  std::atomic<bool> closed{false};
  const std::function<void()> stop = [&] {
    closed.store(true);
    std::lock_guard lock(gate);
    if (!ended) child.kill(SIGTERM);
  };
  std::thread out, err;
  if (child.stdout_pipe().valid()) {
    out = std::thread(pump_stdout, std::move(child.stdout_pipe()), handling, stop, out_news);
  }
  if (child.stderr_pipe().valid()) {
    err = std::thread(pump_stderr, std::move(child.stderr_pipe()), handling.filter_err, handling.framed, err_news);
  }
  // Ctrl-C reaches a call started before it with the terminal's process
  // group; one started after it (or one that only this process was sent)
  // would go on to its verdict and its job. It is ended here, so that no
  // job starts after the interrupt and the client ends at once.
  StopSignal call_ended;
  std::thread interrupt_watch([&] {
    while (!call_ended.wait_for(std::chrono::milliseconds(20))) {
      if (!interrupted.load()) continue;
      std::lock_guard lock(gate);
      if (!ended) child.kill(SIGTERM);
      return;
    }
  });
  (void)child.wait_ended();
  {
    std::lock_guard lock(gate);
    ended = true;
  }
  call_ended.set();
  interrupt_watch.join();
  auto status = child.wait();
  if (out.joinable()) out.join();
  if (err.joinable()) err.join();
  output_closed = closed.load();
  return status;
}

}  // namespace

Result<RemoteExit> execute_remote(const JobContext& job, const Invocation& run_invocation) {
  const std::atomic<bool>& interrupted = watch_interrupts();
  // Ctrl-C before a call of the job's own started: the helper hears of no
  // run, and the work directory is the caller's to discard. A call opened
  // beside the pick has its words already; it is ended below.
  if (job.held == nullptr && platform::interrupt_arrived()) {
    log::info(kJobTarget, "interrupted before the job's call started", {log::text("host", job.target.name)});
    return RemoteExit{kInterruptedExit, true};
  }
  Lifeline lifeline(job);

  const OutputHandling handling =
      output_handling(job.output, job.route, platform::stdout_is_terminal(), platform::stderr_is_terminal());
  log::debug(kJobTarget, "remote output handling",
             {{"filter_out", handling.filter_out ? "true" : "false"},
              {"filter_err", handling.filter_err ? "true" : "false"},
              {"framed", handling.framed ? "true" : "false"}});

  std::optional<spawn::Child> call;
  if (job.held != nullptr) call = job.held->take();
  std::optional<platform::InputRelay> input;
  const bool own_call = !call;
  if (call) {
    log::info(kJobTarget, "the run call opened beside the pick is used", {log::text("host", job.target.name)});
    input.emplace(call->stdin_pipe().release());
  }
  std::shared_ptr<remote::FrameNews> out_news;
  std::shared_ptr<remote::FrameNews> err_news;
  bool output_closed = false;
  spawn::OsResult<std::uint32_t> status = std::uint32_t{0};
  for (int failed = 1;; ++failed) {
    if (own_call) {
      auto command = job.verb_command(run_invocation);
      if (!command) return std::move(command).error();
      spawn::ChildCommand& cmd = command.value();
      cmd.in = spawn::Stdio::Inherit;
      cmd.out = handling.framed || handling.filter_out ? spawn::Stdio::Pipe : spawn::Stdio::Inherit;
      cmd.err = handling.framed || handling.filter_err ? spawn::Stdio::Pipe : spawn::Stdio::Inherit;
      auto spawned = spawn::spawn_locked(cmd);
      if (!spawned) return Error::ssh(job.target.name, fmt::format("cannot run ssh: {}", spawned.error().message()));
      call = std::move(spawned).value();
    }
    out_news = std::make_shared<remote::FrameNews>();
    err_news = std::make_shared<remote::FrameNews>();
    err_news->hold = true;
    status = pump_and_wait(*call, handling, interrupted, output_closed, out_news, err_news);
    // sshd may turn a connection away before the login when many come at
    // once; the job's call, which nothing has reached yet, tries again. One
    // the helper heard a word of is never tried again: its job may have
    // started.
    const bool turned_away =
        status && !output_closed &&
        call_reach(JobEnd{status.value(), call->killed_by_signal()}, handling.framed,
                   out_news->found || err_news->found, interrupted.load(),
                   err_news->held) == CallReach::TurnedAway;
    if (!turned_away || !ssh::retry_after_key_exchange(failed, job.target.name)) break;
    if (!own_call) {
      // The call opened beside the pick had its words already; the new one
      // is told them again, and the input goes to it from here on.
      if (input) input->stop();
      input.reset();
      auto again = job.held->again();
      if (!again) break;
      call = std::move(again);
      log::info(kJobTarget, "the run call opened beside the pick is opened again", {log::text("host", job.target.name)});
      input.emplace(call->stdin_pipe().release());
    }
  }
  spawn::Child& child = *call;
  // The job's ssh has ended, so a write the relay is blocked in fails now.
  if (input) input->stop();
  if (!status) return Error::ssh(job.target.name, fmt::format("cannot run ssh: {}", status.error().message()));
  // What the helper's shell said ahead of the script is dropped from the
  // job's output, and told once: the run's other calls drop it silently.
  if (!out_news->before.empty() || !err_news->before.empty()) {
    if (const auto noise = resolve::startup_noise(out_news->before + err_news->before)) {
      render::tagged_line(job.color, render::styles::warning, "warning", startup_noise_text(*noise));
    }
  }
  // The job's ssh is gone; closing the lifeline at once stops the job on
  // the helper, as after Ctrl-C.
  if (output_closed) lifeline.stop();

  // The flag is read once the job has ended, so a Ctrl-C that ended it
  // counts.
  const JobEnd end{status.value(), child.killed_by_signal()};
  const bool was_interrupted = interrupted_at_end(interrupted, end);
  std::optional<std::uint32_t> broke;
  if (!output_closed && call_reach(end, handling.framed, out_news->found || err_news->found, was_interrupted,
                                   err_news->held) != CallReach::Reached) {
    // ssh's own failure before the helper heard a word: nothing ran.
    lifeline.stop();
    log::info(kJobTarget, "the job's connection ended before it reached the helper",
              {log::text("host", job.target.name), log::text("ssh", err_news->held)});
    return RemoteExit::never_reached(std::string(utf8::trim_white_space(utf8::lossy(err_news->held))));
  }
  // A stream that never carried the mark: what it said is not held back.
  if (!err_news->held.empty()) (void)render::write_output(true, err_news->held);
  if (auto ended = lifeline.ended()) {
    if (was_interrupted) {
      // Ctrl-C reached the lifeline's ssh too: its end was asked for.
      log::info(kJobTarget, "the lifeline ended with the interrupted run",
                {log::text("host", job.target.name), log::text("status", lifeline_status_text(*ended))});
    } else {
      broke = *ended;
    }
  }
  if (output_closed) {
    log::info(kJobTarget, "stdout was closed; the job was stopped", {log::text("host", job.target.name)});
    return RemoteExit{kClosedPipeExit, was_interrupted, broke};
  }
  auto code = exit_code_for(job.target.name, end, was_interrupted, job.host_answers);
  lifeline.stop();
  if (!code) return std::move(code).error();
  if (end.signaled) {
    log::info(kJobTarget, "ssh was killed by a signal; the job's own status is unknown",
              {{"code", std::to_string(code.value())}});
    if (!was_interrupted) {
      render::tagged_line(job.color, render::styles::warning, "warning", lost_connection_text(job.target.name));
    }
  }
  return RemoteExit{code.value(), was_interrupted, broke};
}

}  // namespace yarvo::run
