/*
 * Carries one run from its arguments to an exit code. run_command calls run_attempt, which loads
 * the configuration and the project, claims a host and then runs the command locally or through
 * run_on_helper. There a pass syncs the work tree, sends the environment, translates the command,
 * runs it and verifies the copy; a mismatch allows one more pass under a new run id, with
 * PassState carried over. execute_remote runs the job's ssh beside a lifeline connection and
 * relays its output. RoadServices holds the outside steps as callbacks, so a caller can supply its
 * own.
 */
#include "run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#ifdef _WIN32
#include <process.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include "cli.hpp"
#include "drift.hpp"
#include "gitmeta.hpp"
#include "journal/utf8.hpp"
#include "log.hpp"
#include "platform/interrupt.hpp"
#include "platform/pipe.hpp"
#include "platform/terminal.hpp"
#include "local.hpp"
#include "local_run.hpp"
#include "lib.hpp"
#include "pool.hpp"
#include "project.hpp"
#include "queue.hpp"
#include "resolve.hpp"
#include "shell.hpp"
#include "state.hpp"
#include "status.hpp"
#include "termfilter.hpp"
#include "translate.hpp"
#include "verify.hpp"

namespace yarvo::run {

namespace {

constexpr std::string_view kTarget = "yarvo::run";

// An unsigned 32-bit decimal with an optional leading "+".
std::optional<std::uint32_t> parse_depth(std::string_view text) {
  auto value = cli::parse_decimal(text);
  if (!value || *value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// An unset variable and one with invalid UTF-8 look the same to the caller. The view points into
// the process environment, so it holds only until that variable is changed; check_nesting copies
// what it keeps.
std::optional<std::string_view> text_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !journal::is_valid_utf8(value)) return std::nullopt;
  return std::string_view(value);
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_key_char(char c) {
  return is_ascii_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// Accepts KEY=VALUE where KEY is made of ASCII letters, digits and underscores and does not start
// with a digit. The first `=` ends the key, so `A=b=c` is key `A` with value `b=c`, and `A=` has
// an empty value. A NUL is refused anywhere, because parse_env_args uses it to end each entry.
bool env_entry_ok(std::string_view entry) {
  const auto eq = entry.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  const std::string_view key = entry.substr(0, eq);
  if (is_ascii_digit(key.front())) return false;
  for (char c : key) {
    if (!is_key_char(c)) return false;
  }
  return entry.find('\0') == std::string_view::npos;
}

// The kinds of need that make a run ask for a GPU slot. A new GPU term must be added here too, or
// gpu_slots_word sends no slot word for it.
bool is_gpu_term(const needs::NeedTerm& term) {
  return std::holds_alternative<needs::term::Gpu>(term) || std::holds_alternative<needs::term::GpuMem>(term) ||
         std::holds_alternative<needs::term::Cuda>(term);
}

std::uint64_t this_process_id() {
#ifdef _WIN32
  return static_cast<std::uint64_t>(::_getpid());
#else
  return static_cast<std::uint64_t>(::getpid());
#endif
}

// How a shell reports a plain ssh that a closed pipe ended (128 + SIGPIPE).
constexpr std::uint8_t kClosedPipeExit = 141;

constexpr std::string_view kDropped =
    "the connection dropped while the job ran and the host no longer answers: it is asleep, off, or off the "
    "network (this is not a failure of your command). yarvo keeps a running job's host awake, but not through a "
    "closed lid or an empty battery. Wake it and run again; `yarvo status` shows when it answers";

}  // namespace

// ---- nesting guard ------------------------------------------------------

Result<NestingEntries> check_nesting(std::optional<std::string_view> depth_text,
                                     std::optional<std::string_view> chain, std::optional<std::string_view> own_name) {
  std::uint32_t depth = 0;
  if (depth_text) {
    std::string_view trimmed = journal::trim_white_space(*depth_text);
    if (!trimmed.empty()) depth = parse_depth(trimmed).value_or(nesting_limit);
  }
  // With depth `1`, chain `a` and own name `b`, the job gets YARVO_DEPTH=2 and YARVO_CHAIN=`a >
  // b`. A run without a host name of its own enters the chain as `origin`.
  std::string own(own_name && !own_name->empty() ? *own_name : "origin");
  std::string full_chain = chain && !chain->empty() ? fmt::format("{} > {}", *chain, own) : own;
  if (depth > 3) {
    log::warn(kTarget, "nesting limit reached", {log::text("own", own), log::text("chain", full_chain)});
    return Error(Error::TooDeep{depth, nesting_limit, full_chain});
  }
  log::debug(kTarget, "nested yarvo depth", {log::text("own", own), log::text("chain", full_chain)});
  return NestingEntries{fmt::format("YARVO_DEPTH={}", depth + 1), fmt::format("YARVO_CHAIN={}", full_chain)};
}

Result<NestingEntries> nesting_from_env() {
  return check_nesting(text_env("YARVO_DEPTH"), text_env("YARVO_CHAIN"), text_env("YARVO_HOST"));
}

// ---- the job's environment and its id -----------------------------------

Result<std::string> parse_env_args(const std::vector<std::string>& env) {
  // Each entry ends in a NUL, the last one too, so values may hold newlines: `A=1` and `B=2`
  // become `A=1\0B=2\0`. One bad entry refuses the whole list.
  std::string body;
  for (const auto& entry : env) {
    if (!env_entry_ok(entry)) {
      return Error(Error::Usage{fmt::format("--env expects KEY=VALUE with a shell-safe KEY, got `{}`", entry)});
    }
    body += entry;
    body += '\0';
  }
  return body;
}

Result<std::string> job_env_body(const std::vector<std::string>& env, bool stderr_terminal) {
  auto body = parse_env_args(env);
  if (!body || !stderr_terminal) return body;
  // An entry given by the user wins, even an empty `CARGO_TERM_COLOR=`, because the test looks at
  // the key alone.
  const bool named = std::any_of(env.begin(), env.end(),
                                 [](const std::string& entry) { return entry.starts_with("CARGO_TERM_COLOR="); });
  // The length 24 counts the 23 characters and the NUL that ends the entry. Without it the view
  // would stop before the NUL, and the entry would lack its terminator.
  if (!named) body.value() += std::string_view("CARGO_TERM_COLOR=always\0", 24);
  return body;
}

std::string format_run_id(std::uint64_t secs, std::uint32_t nanos, std::uint64_t pid) {
  return fmt::format("{}-{:08}-{}", secs, nanos, pid);
}

std::string new_run_id() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos_total = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before 1970 gives a negative count, which would turn into a huge number as
  // unsigned. The time parts become zero instead, and only the process id tells runs apart.
  if (nanos_total < 0) return format_run_id(0, 0, this_process_id());
  const auto total = static_cast<std::uint64_t>(nanos_total);
  return format_run_id(total / 1000000000u, static_cast<std::uint32_t>(total % 1000000000u), this_process_id());
}

// ---- the words of the helper's `run` verb --------------------------------

std::vector<std::string> gpu_slots_word(const std::vector<needs::NeedTerm>& needs, std::uint32_t defaults_gpu_jobs,
                                        std::optional<std::uint32_t> host_gpu_jobs) {
  // Several GPU needs still give one word, as the first match returns. With defaults_gpu_jobs 1
  // and a host value of 2 the word is `gpu-slots:2`; without a GPU need there is no word at all.
  for (const auto& term : needs) {
    if (is_gpu_term(term)) return {fmt::format("gpu-slots:{}", host_gpu_jobs.value_or(defaults_gpu_jobs))};
  }
  return {};
}

std::string dir_label_b64(const repo::Repo& repo, std::string_view kind) { return sync::label_b64(kind, repo); }

// The host's own setting beats the default. A text for which normalize_win_reserve gives no value
// falls back to `auto` instead of failing the run.
std::string win_reserve_value(const Config& config, const HostConfig* host) {
  const std::string& text = host && host->win_reserve ? *host->win_reserve : config.defaults.win_reserve;
  return config::normalize_win_reserve(text).value_or("auto");
}

// Six fields joined by colons in a fixed order: three times to live in seconds, then three disk
// limits. They carry no names, so a change in their order changes their meaning.
std::string ttls_word(const Config& host_config) {
  const Defaults& d = host_config.defaults;
  const config::DiskLimits limits = host_config.disk_limits(nullptr);
  return fmt::format("{}:{}:{}:{}:{}:{}", d.cache_ttl.secs, d.orphan_ttl.secs, d.kept_ttl.secs, limits.max_disk,
                     limits.min_free, limits.cache_size);
}

// The words are positional: the fixed ones come first, then the extra words, then `--` and the
// command. A fixed word without a value is still sent as an empty string, since leaving it out
// would shift those after it. The `--` marks where the extra words, whose number varies, end and
// the command begins.
Invocation helper_run_args(const Config& host_config, std::string_view priority_word, const repo::Repo& repo,
                           std::string_view run_id, bool keep, const std::vector<std::string>& extra_words,
                           const std::vector<std::string>& command) {
  const Defaults& d = host_config.defaults;
  std::string keep_list;
  // The entries are joined by newlines and later base64-encoded, so a list of any length stays one
  // word of plain characters.
  for (std::size_t i = 0; i < d.keep.size(); ++i) {
    if (i > 0) keep_list += '\n';
    keep_list += d.keep[i];
  }
  Invocation inv;
  inv.program = "run";
  inv.args = {d.remote_root,
              std::string(run_id),
              repo.id,
              keep ? "1" : "0",
              std::to_string(d.target_slots == 0 ? 1 : d.target_slots),
              dir_label_b64(repo, "cache"),
              ttls_word(host_config),
              std::string(priority_word),
              d.keep_ignored ? "1" : "0",
              keep_list.empty() ? std::string() : sync::base64(keep_list),
              status::job_limits_text(d.job_tasks, d.job_cpu, d.job_memory)};
  inv.args.insert(inv.args.end(), extra_words.begin(), extra_words.end());
  inv.args.emplace_back("--");
  inv.args.insert(inv.args.end(), command.begin(), command.end());
  return inv;
}

std::vector<std::string> extra_words(const std::vector<needs::NeedTerm>& needs, const Config& config,
                                     const HostConfig& host, const std::optional<std::string>& verify_word,
                                     const duration::Duration& wait, remote::HelperRoute route) {
  std::vector<std::string> words = gpu_slots_word(needs, config.defaults.gpu_jobs, host.gpu_jobs);
  if (verify_word) words.push_back(*verify_word);
  words.push_back(fmt::format("slot-wait:{}", wait.secs));
  // These two words go to the Unix route alone. The first reads `room:1073741824:10`; the second
  // carries the reserve that win_reserve_value settled on.
  if (route == remote::HelperRoute::Unix) {
    words.push_back(fmt::format("room:{}:{}", 1073741824, 10));
    words.push_back(pool::reserve_arg(win_reserve_value(config, &host)));
  }
  return words;
}

// An empty body sends nothing and saves a call to the helper. The body goes over stdin because its
// entries end in NUL bytes, which a command-line argument cannot carry.
Result<void> envfile_words(remote::HelperCall& helper, std::string_view root, std::string_view run_id,
                           std::string_view body) {
  if (body.empty()) return {};
  auto answered = helper.call_with_input(Invocation::from_strs("envfile", {root, run_id}), body);
  if (!answered) return std::move(answered).error();
  return {};
}

// ---- the remote job -------------------------------------------------------

Result<std::uint8_t> exit_code_for(std::string_view host, const JobEnd& end, bool interrupted,
                                   const std::function<bool()>& host_answers) {
  // The status of an ssh that a signal ended says nothing about the job, so it becomes 130 after
  // Ctrl-C and 125 otherwise.
  if (end.signaled) return static_cast<std::uint8_t>(interrupted ? 130 : 125);
  // The result has 8 bits, so a larger status would be cut: 256 would become 0 and look like
  // success.
  if (end.status >= 256) return static_cast<std::uint8_t>(125);
  if (end.status != 255) return static_cast<std::uint8_t>(end.status);
  if (interrupted) return static_cast<std::uint8_t>(130);
  // ssh exits 255 for its own failures, but a job can exit 255 too. If the host still answers, 255
  // is taken as the job's status; if not, the connection counts as lost. The probe opens another
  // connection, so it is made only when the cases above have not decided.
  if (host_answers()) return static_cast<std::uint8_t>(255);
  log::warn(kTarget, "connection lost while the job ran", {log::text("host", std::string(host))});
  return Error::ssh(host, std::string(kDropped));
}

// The safe filter works toward a terminal only, so a redirected or piped stream keeps its bytes.
// Framing depends on the route alone: the bash helper prints the mark, and it has to be skipped
// even when nothing is filtered.
OutputHandling output_handling(cli::FilterMode mode, remote::HelperRoute route, bool stdout_terminal,
                               bool stderr_terminal) {
  const bool safe = mode == cli::FilterMode::Safe;
  return {safe && stdout_terminal, safe && stderr_terminal, route == remote::HelperRoute::Unix};
}

// The handler is installed on first use. If that fails, the flag is returned all the same and the
// run goes on, but a Ctrl-C is then not told apart from another end.
const std::atomic<bool>& watch_interrupts() {
  if (platform::interrupt_handler_installed()) return platform::interrupt_flag();
  if (auto ec = platform::install_interrupt_handler()) {
    log::debug(kTarget, "ctrl-c handler not installed", {log::text("error", ec.message())});
  }
  return platform::interrupt_flag();
}

// Writes one byte and then sleeps 50 beats; with the 100 ms beat that Lifeline passes, that is a
// byte about every 5 seconds. Sleeping beat by beat means that a stop request waits for about one
// beat at most. A failed write ends the loop too, and closing the pipe gives the child its end of
// input.
void lifeline_writer(spawn::Fd pipe, const std::atomic<bool>& stop, std::chrono::milliseconds beat) {
  constexpr int kBeats = 50;
  while (!stop.load()) {
#ifdef _WIN32
    DWORD written = 0;
    if (!::WriteFile(pipe.get(), ".", 1, &written, nullptr) || written != 1) break;
#else
    ssize_t written = -1;
    // A signal can interrupt the write before the byte is out. That is no sign of a lost
    // connection, so the write is tried again.
    do {
      written = ::write(pipe.get(), ".", 1);
    } while (written < 0 && errno == EINTR);
    if (written != 1) break;
#endif
    for (int i = 0; i < kBeats && !stop.load(); ++i) std::this_thread::sleep_for(beat);
  }
  pipe.reset();
}

// Values with the top bit set are easier to recognise in hex: 0x80000001 gives `exit code:
// 0x80000001`, while 255 gives `exit code: 255`.
std::string lifeline_status_text(std::uint32_t status) {
  if (status & 0x80000000u) return fmt::format("exit code: 0x{:x}", status);
  return fmt::format("exit code: {}", status);
}

// The target is copied into both callbacks, but the ssh context is held by pointer and reference,
// so it must outlive the returned JobContext. run_on_helper owns it for all passes.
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
    // The remote command does nothing but succeed, so status 0 proves that the host can be
    // reached. With all three streams on null the probe can neither take the job's input nor add
    // to its output. A probe that cannot be started counts as no answer.
    spawn::ChildCommand probe = ssh::command(target, ssh_context, ssh::HostKeyPolicy::Strict, "exit 0");
    probe.in = probe.out = probe.err = spawn::Stdio::Null;
    auto status = spawn::status_locked(probe);
    return status && status.value() == 0;
  };
  return job;
}

namespace {

// The lifeline child and its writer, stopped on every way out.
class Lifeline {
 public:
  // A run goes ahead without a lifeline: each failure here is logged and leaves child_ empty,
  // which ended() and stop() both accept.
  explicit Lifeline(const JobContext& job) {
    auto command = job.verb_command(Invocation::from_strs("lifeline", {job.root, job.run_id}));
    if (!command) {
      log::warn(kTarget, "no lifeline for this run", {log::text("error", command.error().fmt_display())});
      return;
    }
    command.value().in = spawn::Stdio::Pipe;
    command.value().out = spawn::Stdio::Null;
    command.value().err = spawn::Stdio::Null;
    auto child = spawn::spawn_locked(command.value());
    if (!child) {
      log::warn(kTarget, "cannot start the run's lifeline.", {log::text("error", child.error().message())});
      return;
    }
    child_.emplace(std::move(child).value());
    // The writer takes over the pipe, so the child's input closes when the writer ends. stop_ is
    // passed by reference, so the thread must be joined before this object goes away, which the
    // destructor sees to.
    writer_ = std::thread(lifeline_writer, std::move(child_->stdin_pipe()), std::cref(stop_),
                          std::chrono::milliseconds(100));
  }
  ~Lifeline() { stop(); }
  Lifeline(const Lifeline&) = delete;
  Lifeline& operator=(const Lifeline&) = delete;

  // The lifeline's status when it has already ended; nothing while it runs,
  // when there is none, or when the test fails.
  std::optional<std::uint32_t> ended() {
    if (!child_) return std::nullopt;
    auto status = child_->try_wait();
    if (!status) return std::nullopt;
    return status.value();
  }

  // The order matters: the flag ends the writer's loop, killing the child frees a write that is
  // stuck on a full pipe, and then the join can finish. A second call finds no child and no thread
  // to join, so execute_remote may stop the lifeline early and the destructor still run.
  void stop() {
    stop_.store(true);
    if (child_) {
#ifdef _WIN32
      child_->kill(0);
#else
      child_->kill(SIGTERM);
#endif
      (void)child_->wait();
    }
    if (writer_.joinable()) writer_.join();
    child_.reset();
  }

 private:
  std::atomic<bool> stop_{false};
  std::optional<spawn::Child> child_;
  std::thread writer_;
};

// Copies the framed stdout chunk by chunk, unchanged, through the console
// writer. When the reader of stdout went away, `closed` is told once and the
// rest is read and dropped, so the job's ssh never blocks on a full pipe.
void pump_raw(std::unique_ptr<platform::ByteReader> source, const std::function<void()>& closed) {
  std::array<char, remote::FrameSkipReader::kChunk> chunk;
  bool open = true;
  for (;;) {
    std::error_code error;
    const std::size_t n = source->read(chunk, error);
    if (n == 0) break;
    if (!open) continue;
    if (render::write_output(false, std::string_view(chunk.data(), n)) == std::errc::broken_pipe) {
      open = false;
      closed();
    }
  }
}

void pump_stdout(spawn::Fd pipe, const OutputHandling& handling, const std::function<void()>& closed) {
  // The frame reader sits directly on the pipe, so neither the filter nor the raw copy sees the
  // mark or the text before it. `closed` is handed to the raw copy alone.
  std::unique_ptr<platform::ByteReader> source = std::make_unique<platform::PipeReader>(pipe.release());
  if (handling.framed) source = std::make_unique<remote::FrameSkipReader>(std::move(source));
  if (handling.filter_out) {
    termfilter::pump_filtered(std::move(source), false);
  } else {
    pump_raw(std::move(source), closed);
  }
}

void pump_stderr(spawn::Fd pipe) {
  termfilter::pump_filtered(std::make_unique<platform::PipeReader>(pipe.release()), true);
}

// Relays the piped streams on their own threads while waiting for the job.
// A closed stdout (`yarvo run -- make | head`) ends the job's ssh as a closed
// pipe ends a plain ssh; `output_closed` tells the caller.
spawn::OsResult<std::uint32_t> pump_and_wait(spawn::Child& child, const OutputHandling& handling,
                                             bool& output_closed) {
  // The child is collected only after `ended` is set, so a stop from the
  // pump never reaches a reused pid.
  std::mutex gate;
  bool ended = false;
  std::atomic<bool> closed{false};
  // Runs on the stdout thread. It records the closed pipe before it looks at `ended`, so
  // output_closed becomes true even when the job has already finished and there is nothing left to
  // kill.
  const std::function<void()> stop = [&] {
    closed.store(true);
    std::lock_guard lock(gate);
    if (!ended) child.kill(SIGTERM);
  };
  std::thread out, err;
  // An inherited stream has no pipe and gets no thread. Two pipes need two threads: if one were
  // read to its end before the other, the job could block on the pipe nobody reads.
  if (child.stdout_pipe().valid()) out = std::thread(pump_stdout, std::move(child.stdout_pipe()), handling, stop);
  if (child.stderr_pipe().valid()) err = std::thread(pump_stderr, std::move(child.stderr_pipe()));
  (void)child.wait_ended();
  {
    std::lock_guard lock(gate);
    ended = true;
  }
  auto status = child.wait();
  // The joins let the threads deliver what is still in the pipes after the job ended. `closed` is
  // read after them, because the stdout thread may set it until then, and that thread uses this
  // function's locals through `stop`.
  if (out.joinable()) out.join();
  if (err.joinable()) err.join();
  output_closed = closed.load();
  return status;
}

}  // namespace

Result<RemoteExit> execute_remote(const JobContext& job, const Invocation& run_invocation) {
  // Asked for before anything is started, so that a Ctrl-C during the setup is recorded as well.
  const std::atomic<bool>& interrupted = watch_interrupts();
  // Started ahead of the job, so that the job is covered from its first moment. On the early
  // returns below, the destructor ends it.
  Lifeline lifeline(job);

  auto command = job.verb_command(run_invocation);
  if (!command) return std::move(command).error();
  spawn::ChildCommand& cmd = command.value();
  const OutputHandling handling =
      output_handling(job.output, job.route, platform::stdout_is_terminal(), platform::stderr_is_terminal());
  log::debug(kTarget, "remote output handling",
             {{"filter_out", handling.filter_out ? "true" : "false"},
              {"filter_err", handling.filter_err ? "true" : "false"},
              {"framed", handling.framed ? "true" : "false"}});
  // The job reads this process's stdin directly. An output stream becomes a pipe only when
  // something has to be done to it, filtering or skipping the mark; otherwise the child writes to
  // it with no relay between.
  cmd.in = spawn::Stdio::Inherit;
  cmd.out = handling.framed || handling.filter_out ? spawn::Stdio::Pipe : spawn::Stdio::Inherit;
  cmd.err = handling.filter_err ? spawn::Stdio::Pipe : spawn::Stdio::Inherit;

  auto child = spawn::spawn_locked(cmd);
  if (!child) return Error::ssh(job.target.name, fmt::format("cannot run ssh: {}", child.error().message()));
  bool output_closed = false;
  auto status = pump_and_wait(child.value(), handling, output_closed);
  if (!status) return Error::ssh(job.target.name, fmt::format("cannot run ssh: {}", status.error().message()));
  // The job's ssh is gone; closing the lifeline at once stops the job on
  // the helper, as after Ctrl-C.
  if (output_closed) lifeline.stop();

  // The flag is read once the job has ended, so a Ctrl-C that ended it
  // counts.
  const bool was_interrupted = interrupted.load();
  // Asked after the job ended but before the normal stop() below, so a status here means that the
  // lifeline was not ended by this process. After the early stop for a closed output there is no
  // child left, and this gives nothing.
  if (auto ended = lifeline.ended()) {
    if (was_interrupted) {
      // Ctrl-C reached the lifeline's ssh too: its end was asked for.
      log::info(kTarget, "the lifeline ended with the interrupted run",
                {log::text("host", job.target.name), log::text("status", lifeline_status_text(*ended))});
    } else {
      render::tagged_line(job.color, render::styles::warning, "warning",
                          fmt::format("the lifeline connection to {} broke while the job ran (ssh {}); the helper "
                                      "stops a job whose client it considers gone, which would explain an "
                                      "unexpected exit 143",
                                      job.target.name, lifeline_status_text(*ended)));
    }
  }
  const JobEnd end{status.value(), child.value().killed_by_signal()};
  if (output_closed) {
    log::info(kTarget, "stdout was closed; the job was stopped", {log::text("host", job.target.name)});
    // exit_code_for is passed over here: this process asked the job's ssh to end, so the status
    // would read as a signal and give 125.
    return RemoteExit{kClosedPipeExit, was_interrupted};
  }
  auto code = exit_code_for(job.target.name, end, was_interrupted, job.host_answers);
  lifeline.stop();
  if (!code) return std::move(code).error();
  if (end.signaled) {
    log::info(kTarget, "ssh was killed by a signal; the job's own status is unknown",
              {{"code", std::to_string(code.value())}});
  }
  return RemoteExit{code.value(), was_interrupted};
}

// ---- the run report -------------------------------------------------------

nlohmann::ordered_json to_json(const VerifyAttempt& attempt) {
  nlohmann::ordered_json j;
  j["attempt"] = attempt.attempt;
  j["run_id"] = attempt.run_id;
  j["exit_code"] = attempt.exit_code;
  j["valid"] = attempt.valid;
  // The key is left out instead of written as an empty list, so its presence alone tells a reader
  // that files differed.
  if (!attempt.mismatched.empty()) j["mismatched"] = attempt.mismatched;
  return j;
}

std::string report_text(const nlohmann::ordered_json& report) {
  // Indents by two spaces and leaves non-ASCII text as it is. The replace handler matters for
  // invalid UTF-8 in a command or a name: the library's default handler throws, and the report
  // would be lost.
  return report.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// The fields that helper and local reports share. The JSON type keeps the order of insertion, so
// the order of these lines is the order in the file. `matched` and `rule` appear only when there
// is a value for them.
nlohmann::ordered_json common_record(const RunRecord& r) {
  nlohmann::ordered_json j;
  j["host"] = r.host;
  j["address"] = r.address;
  j["os"] = r.os;
  j["arch"] = r.arch;
  j["hostname"] = r.hostname;
  j["command"] = r.command;
  j["exit_code"] = r.exit_code;
  j["duration_secs"] = r.duration_secs;
  j["run_id"] = r.run_id;
  j["repo"] = r.repo;
  if (!r.matched.empty()) {
    auto& list = j["matched"] = nlohmann::ordered_json::array();
    for (const auto& m : r.matched) list.push_back(m.to_json());
  }
  if (r.rule) j["rule"] = *r.rule;
  return j;
}

}  // namespace

// Adds what only helper runs report. `attempts` is written even when it is empty, while
// `tool_versions` and `translation` are left out when there is no value.
std::string run_record_json(const RunRecord& record) {
  nlohmann::ordered_json j = common_record(record);
  auto& attempts = j["attempts"] = nlohmann::ordered_json::array();
  for (const auto& a : record.attempts) attempts.push_back(to_json(a));
  if (record.tool_versions) j["tool_versions"] = *record.tool_versions;
  if (record.translation) j["translation"] = *record.translation;
  return report_text(j);
}

std::string local_run_record_json(const RunRecord& record) { return report_text(common_record(record)); }

// The report of a run that ended in an error and so has no exit code of its own; 125 stands in its
// place. `host` is written as null, not left out, when no host had been picked yet.
std::string failed_record_json(const std::optional<std::string>& host, const std::vector<std::string>& command,
                               double duration_secs, std::string_view error) {
  nlohmann::ordered_json j;
  j["host"] = host ? nlohmann::ordered_json(*host) : nlohmann::ordered_json(nullptr);
  j["command"] = command;
  j["exit_code"] = 125;
  j["duration_secs"] = duration_secs;
  j["error"] = std::string(error);
  return report_text(j);
}

Result<void> write_run_record(const std::filesystem::path& path, const RunRecord& record) {
  return state::write_atomic(path, run_record_json(record));
}

Result<void> write_local_run_record(const std::filesystem::path& path, const RunRecord& record) {
  return state::write_atomic(path, local_run_record_json(record));
}

// ---- texts of the road ----------------------------------------------------

std::string short_list(const std::vector<std::string>& names) {
  // Exactly five names are all shown without dots; a sixth gives the first five and `, ...`.
  constexpr std::size_t kShown = 5;
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < kShown; ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  if (names.size() > kShown) out += ", ...";
  return out;
}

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

std::string quoted_command(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += shell::quote(w);
  }
  return out;
}

// The leading space is part of the suffix, so a run without matches leaves no gap in the info
// line.
std::string met_suffix(const std::vector<needs::NeedMatch>& matches) {
  if (matches.empty()) return {};
  return fmt::format(" [{}]", needs::join_names(matches));
}

void exit_line(render::ColorMode color, std::uint8_t code, std::string_view host, double seconds,
               std::string_view suffix) {
  std::string text = fmt::format("exit {} on {} in {:.1f}s{}", code, host, seconds, suffix);
  if (code == 0) {
    render::done_line(color, std::move(text));
  } else {
    render::failed_line(color, std::move(text));
  }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) return 0;
  return std::chrono::duration<double>(elapsed).count();
}

// ---- the copy step ----------------------------------------------------------

Result<sync::Stats> sync_work_tree(const std::filesystem::path& state_dir, const Config& config,
                                   const repo::Repo& repo, std::string_view host, remote::HelperCall& helper,
                                   std::string_view run_id, bool keep, std::optional<config::Os> with_git) {
  const sync::SecretPolicy policy{config.defaults.secret_allow, config.defaults.send_secret_files};
  std::optional<sync::GitOverlay> overlay;
  if (with_git) {
    auto built = gitmeta::build_helper_git(repo, policy, *with_git == config::Os::Windows, state_dir);
    if (!built) return std::move(built).error();
    overlay = std::move(built).value();
  }
  const sync::ReceiveOptions options{std::string(run_id), dir_label_b64(repo, "work"), keep};
  // The lock is taken for this host and repository and held until the function returns, so the
  // whole transfer happens under it. The git overlay is built earlier, which keeps that work out
  // of the locked part.
  auto lock = sync::SeedLock::acquire(state_dir, host, repo);
  if (!lock) return std::move(lock).error();
  return sync::sync_to_helper(helper, config.defaults.remote_root, repo, policy, options, overlay);
}

// This is a best effort: run_pass calls it with an error already in hand, so a failed discard is
// logged and does not replace that error.
void discard_work_dir(remote::HelperCall& helper, std::string_view root, std::string_view run_id) {
  auto answered = helper.call(Invocation::from_strs("discard", {root, run_id}));
  if (answered) {
    log::info(kTarget, "discarded the work dir of a run that did not start", {log::text("run_id", std::string(run_id))});
    return;
  }
  log::warn(kTarget, "cannot discard the work dir; gc will collect it",
            {log::text("run_id", std::string(run_id)), log::text("error", answered.error().fmt_display())});
}

}  // namespace yarvo::run

namespace yarvo::run {

namespace {

// The report path of a run, when one was asked for.
const std::optional<std::filesystem::path>& report_path(const cli::RunArgs& args) { return args.report; }

std::string os_word_of(remote::HelperRoute route) {
  return route == remote::HelperRoute::Unix ? "linux" : "windows";
}

// The part of an attempt that runs on a helper, once the host is claimed.
struct HelperPass {
  // The reference members point into run_attempt's arguments and locals, so a HelperPass must not
  // be kept beyond that call.
  const RunInput& in;
  const RoadServices& services;
  const Config& config;
  const repo::Repo& repo;
  const ProjectView& project;
  const state::State& state;
  const Acquired& acquired;
  std::chrono::steady_clock::time_point attempt_start;
  bool with_git = false;
};

// What the passes of one attempt carry from one to the next.
struct PassState {
  // Either 1 or 2; run_on_helper ends the run after the second.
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
};

// Copy, envfile, translation, the job and its verification, once.
Result<PassEnd> run_pass(const HelperPass& p, remote::HelperCall& helper, const ssh::SshContext& ssh_context,
                         const project::TranslateTable& table, const needs::NeedsVerdict& verdict, PassState& s) {
  const cli::RunArgs& args = p.in.args;
  const pool::PickedHost& picked = p.acquired.picked;
  const std::string& host = picked.host.name;
  const remote::HelperRoute route = picked.call.route;
  const std::string root = p.config.defaults.remote_root;

  // A pass gets a new id and with it a work dir of its own. The id of the second one ends in
  // `-a2`, so the rerun can be told apart by name.
  const std::string run_id = s.attempt == 1 ? new_run_id() : fmt::format("{}-a{}", new_run_id(), s.attempt);
  auto stats = sync_work_tree(p.in.paths.state, p.config, p.repo, host, helper, run_id, args.keep,
                              p.with_git ? std::optional(picked.host.os) : std::nullopt);
  if (!stats) return std::move(stats).error();
  render::note_line(p.in.color, fmt::format("synced {} files ({} sent, {} bytes, {} deleted)", stats.value().files,
                                            stats.value().sent, stats.value().bytes, stats.value().deleted));
  report_kept_files(p.in.color, stats.value());

  auto body = job_env_body(args.env, platform::stderr_is_terminal());
  if (!body) return std::move(body).error();
  if (auto sent = envfile_words(helper, root, run_id, body.value()); !sent) return std::move(sent).error();

  auto translated = translate_command(helper, picked.host, &picked.probe, root, run_id, args.command, table);
  if (!translated) {
    Error error = std::move(translated).error();
    // A doubt means that the command has no certain equivalent on this host. The tree just copied
    // is then of no use and is discarded; other translation errors leave it in place. `repickable`
    // tells run_command whether it may try again on a host of this machine's OS.
    if (auto* doubt = error.get_if<Error::TranslationDoubt>()) {
      discard_work_dir(helper, root, run_id);
      doubt->repickable = doubt_repickable(args.host.has_value(), p.project.requirements);
    }
    return error;
  }
  // The note is printed once per run, but a later pass with a report replaces s.translation, so
  // the record describes the latest one.
  if (const auto& report = translated.value().report) {
    if (!s.translation_noted) render::note_line(p.in.color, fmt::format("{}: {}", host, translation_note(*report)));
    s.translation_noted = true;
    s.translation = report;
  }

  const std::vector<std::string> extra = extra_words(p.project.requirements.needs, p.config, picked.host,
                                                     verify_level(s.attempt, s.all, s.fresh), args.wait, route);
  const std::string priority = p.services.priority_word(p.config, picked);
  if (auto owner = status::owner_note(host, priority, picked.probe)) render::note_line(p.in.color, *owner);
  const Invocation invocation = helper_run_args(p.config.for_host(picked.host), priority, p.repo, run_id, args.keep,
                                                extra, translated.value().words);

  render::tagged_line(p.in.color, render::styles::info, "info",
                      fmt::format("running on {} ({}, {}) at {}{}{}: {}", host, picked.probe.arch,
                                  picked.probe.hostname, picked.call.target.address, met_suffix(verdict.matches),
                                  s.attempt == 2 ? " (rerun on a rebuilt copy)" : "", quoted_command(args.command)));
  // Called only now, when the sync and the translation have succeeded, so the claim is not marked
  // as started while those steps can still fail. The callback is empty when the host came without
  // a claim.
  if (p.acquired.mark_started) p.acquired.mark_started();

  VerifyContext context;
  context.root = p.repo.root;
  context.manifest = stats.value().manifest.entries;
  context.git_overlay = stats.value().git_overlay;
  context.remote_root = root;
  context.run_id = run_id;
  // The verification's own handle, so that its wait for a phase 2 can be
  // given up once the job ended with 0.
  remote::CallCanceller waits;
  remote::HelperHost verify_helper(picked.call.target, ssh_context, route);
  // verify_helper and context hold only the address of `waits`, so it must stay alive until
  // command_and_verify returns.
  verify_helper.canceller = &waits;
  context.helper = &verify_helper;
  context.waits = &waits;
  // The bash helper leaves a file it lacks out of an every-file answer.
  context.claims_everything = s.attempt == 1 && s.all && route == remote::HelperRoute::Unix;

  const JobContext job = job_context(p.in.color, picked.call.target, ssh_context, route, args.output, root, run_id);
  VerifiedJob pass = command_and_verify([&] { return p.services.execute(job, invocation); }, context,
                                        p.services.verify);
  // A job that could not be run fails the pass at once, before an attempt is recorded for it.
  if (!pass.exit) return std::move(pass.exit).error();
  s.attempts.push_back(verify_attempt_record(run_id, s.attempt, pass.exit.value().code, pass.outcome));
  return PassEnd{run_id, pass.exit.value(), std::move(pass.outcome)};
}

// Remembers a copy mismatch of this repository on the host, from a fresh
// read of hosts.json; only a failed read stops the run.
Result<void> remember_mismatch(const HelperPass& p) {
  // Tells two failures apart: if the callback never ran, hosts.json could not be read; if it ran,
  // the failure came later, and the run goes on with a warning.
  bool read = false;
  auto updated = state::update(paths::hosts_json(p.in.paths), [&](state::State& state) {
    read = true;
    state.remember_mismatch(p.acquired.picked.host.name, p.repo.name, p.repo.id, state::now_unix_secs());
  });
  if (!updated) {
    if (!read) return std::move(updated).error();
    log::warn(kTarget, "cannot remember the copy mismatch", {log::text("error", updated.error().fmt_display())});
  }
  return {};
}

// The exit code is passed in and not taken from the attempts, because a run whose rebuilt copy
// does not verify reports 125 whatever the job returned.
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

  // With a host named by the user, or only one configured, there was no choice to explain.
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
  // Loaded before the first pass, so a table that cannot be read fails the run before files are
  // copied, and both passes use the same one.
  auto table = project::translate_table(p.repo.root);
  if (!table) return std::move(table).error();

  const ssh::SshContext ssh_context = ssh::tool_context(p.in.paths);
  remote::HelperHost helper(picked.call.target, ssh_context, picked.call.route);

  PassEnd end;
  // Runs two passes at most. A pass without mismatches leaves the loop, a mismatch in the first
  // one sets up the second, and a mismatch there returns 125. An interrupt ends the loop after
  // either pass, and the code of that job is then reported.
  for (;;) {
    auto pass = run_pass(p, helper, ssh_context, table.value(), verdict, s);
    if (!pass) return std::move(pass).error();
    end = std::move(pass).value();
    if (end.outcome.error) {
      // Ctrl-C ends the verification's own calls too; the job's status is
      // the news then, not the verification that could not finish.
      if (!end.exit.interrupted) return Error::ssh(host, "copy verification failed: " + *end.outcome.error);
      log::info(kTarget, "copy verification did not finish after an interrupt",
                {log::text("error", *end.outcome.error), log::text("run_id", end.run_id)});
    }
    if (end.outcome.mismatches.empty()) {
      log::info(kTarget, "copy verified",
                {{"checked", std::to_string(end.outcome.checked)}, {"skipped", std::to_string(end.outcome.skipped)}});
      break;
    }
    // Stored before deciding how to go on, so the mismatch is remembered even when this run was
    // interrupted or stops after its second pass. A later run reads it through
    // recently_distrusted.
    if (auto remembered = remember_mismatch(p); !remembered) return std::move(remembered).error();
    // An interrupted run is not run again, so it gets no promise of a rerun.
    explain_mismatch(p.in.color, host, p.repo, end.outcome.mismatches, s.attempt == 1 && !end.exit.interrupted);
    if (end.exit.interrupted) break;
    if (s.attempt == 1) {
      // The rerun asks for a rebuilt slot copy, because the present one has just been shown to
      // differ from the local files.
      s.attempt = 2;
      s.all = false;
      s.fresh = true;
      continue;
    }
    render::failed_line(p.in.color,
                        fmt::format("exit 125 on {}: the rebuilt copy did not verify either; yarvo stops here", host));
    // The record says 125, while its attempts still hold the codes that the job itself returned.
    if (const auto& path = report_path(args)) {
      const RunRecord record = helper_record(p, verdict, s, end.run_id, 125, seconds_since(p.attempt_start));
      if (auto written = write_run_record(*path, record); !written) return std::move(written).error();
    }
    return 125;
  }

  const RemoteExit exit = end.exit;
  const std::string root = p.config.defaults.remote_root;
  const double elapsed = seconds_since(p.attempt_start);
  log::info(kTarget, "run finished",
            {log::text("host", host), {"code", std::to_string(exit.code)}, {"elapsed", fmt::format("{:.3f}s", elapsed)},
             log::text("run_id", end.run_id), {"attempts", std::to_string(s.attempts.size())}});
  if (exit.interrupted) {
    render::tagged_line(p.in.color, render::styles::warning, "warning",
                        fmt::format("interrupted; the remote job is stopped by its watchdog (run {})", end.run_id));
  }
  const std::string kept = args.keep ? fmt::format(" (kept {}/work/{})", root, end.run_id) : std::string();
  exit_line(p.in.color, exit.code, host, elapsed, kept);

  if (const auto& path = report_path(args)) {
    const RunRecord record = helper_record(p, verdict, s, end.run_id, exit.code, elapsed);
    if (auto written = write_run_record(*path, record); !written) return std::move(written).error();
  }
  return static_cast<int>(exit.code);
}

}  // namespace

// A new pick may choose the OS only if nothing has fixed it. A named host, a pool OS or an `os`
// need each rule it out, since moving to this machine's OS could go against what was asked for.
bool doubt_repickable(bool named_host, const needs::Requirements& requirements) {
  if (named_host || requirements.pool_os) return false;
  return std::none_of(requirements.needs.begin(), requirements.needs.end(),
                      [](const needs::NeedTerm& term) { return std::holds_alternative<needs::term::Os>(term); });
}

// One try at the whole run. `slot` is filled as soon as a host is picked, so run_command can name
// that host in the failure report even when a later step returns an error.
Result<int> run_attempt(const RunInput& in, const RoadServices& services, bool repick, PickedSlot& slot) {
  const cli::RunArgs& args = in.args;
  if (args.each_os || args.shard) return Error(Error::NotImplemented{"sharded runs"});
  const auto attempt_start = std::chrono::steady_clock::now();

  // The entries are only checked here, and run_pass builds the body again later. A mistyped
  // `--env` thus fails before a host is claimed or a file is copied.
  if (auto body = parse_env_args(args.env); !body) return std::move(body).error();
  auto loaded = Config::load(paths::config_toml(in.paths));
  if (!loaded) return std::move(loaded).error();
  const Config& config = loaded.value();
  auto identified = repo::identify(in.cwd);
  if (!identified) return std::move(identified).error();
  const repo::Repo& repo = identified.value();

  auto project = services.load_project(repo, args);
  if (!project) return std::move(project).error();
  ProjectView& view = project.value();
  if (view.rule_line) render::note_line(in.color, *view.rule_line);
  view.requirements.footprint_repo = repo.id;
  view.requirements.ignore_footprint = args.ignore_footprint;
  // The second try adds this machine's OS to the requirements and prints no hint. A named host
  // gets no hint either, as the user has already chosen where to run.
  if (repick) {
    view.requirements = needs::with_default_os(std::move(view.requirements), platform::os_word);
  } else if (!args.host) {
    if (auto hinted = services.cross_os_hint(config, repo, args, view); !hinted) return std::move(hinted).error();
  }
  auto with_git = args.with_git ? Result<bool>(true) : services.with_git_setting(repo);
  if (!with_git) return std::move(with_git).error();

  const auto hosts_file = paths::hosts_json(in.paths);
  auto state = state::State::load(hosts_file);
  if (!state) return std::move(state).error();
  // What the pick learns is merged into the file as it is after the pick,
  // which may have waited in the queue while other runs updated it.
  const state::State loaded_state = state.value();
  std::vector<std::string> configured;
  for (const auto& host : config.host) configured.push_back(host.name);
  // This comes after loaded_state was copied, so what it and the pick change in `state` shows up
  // as a difference and is merged below.
  drift::tools_to_ask(state.value(), configured, repo.id, state::now_unix_secs());
  auto acquired = services.acquire(config, state.value(), view.requirements, args);
  if (!acquired) return std::move(acquired).error();
  const Acquired& got = acquired.value();
  slot.host = got.picked.host.name;
  drift::record_run_versions(state.value(), slot.host.value(), state::now_unix_secs(), got.picked.probe.facts.tools);
  // Only the differences between the two snapshots are applied to the freshly read file, so
  // entries that other runs wrote in the meantime are kept. A failure costs no more than cached
  // knowledge, so the run goes on.
  if (auto saved = state::update(
          hosts_file, [&](state::State& fresh) { state::apply_changes(loaded_state, state.value(), fresh); });
      !saved) {
    log::warn(kTarget, "cannot cache host address", {log::text("error", saved.error().fmt_display())});
  }

  const auto source = got.picked.call.source;
  // Local runs go through neither the sync nor ssh. With no such preparation ahead, the claim is
  // marked as started at once; on a helper, run_pass does that after its own preparation.
  if (source == resolve::AddressSource::Local || source == resolve::AddressSource::LocalFallback) {
    if (got.mark_started) got.mark_started();
    return local::run_local(local::LocalRunInput{in.paths, in.color, args, config, repo.name, view.requirements,
                                                 view.rule, got.picked, in.cwd, attempt_start});
  }
  // The claim belongs to `acquired`, a local of this function, so it is held until the helper run
  // has returned.
  return run_on_helper(
      HelperPass{in, services, config, repo, view, state.value(), got, attempt_start, with_git.value()});
}

// Makes one attempt, and a second when a translation doubt may be solved by another host. The
// second result stands as it is, so a further doubt is not tried again.
Result<int> run_command(const RunInput& in, const RoadServices& services) {
  const auto start = std::chrono::steady_clock::now();
  PickedSlot slot;
  Result<int> result = run_attempt(in, services, false, slot);
  if (!result) {
    if (const auto* doubt = result.error().get_if<Error::TranslationDoubt>(); doubt && doubt->repickable) {
      log::info(kTarget, "translation in doubt; re-picking among this machine's own OS",
                {log::text("requested", doubt->requested), log::text("os", std::string(doubt->os)),
                 log::text("why", doubt->why)});
      render::note_line(in.color, fmt::format("`{}` has no certain equivalent on the {} host ({}); running on a host "
                                              "of this machine's OS instead",
                                              doubt->requested, doubt->os, doubt->why));
      result = run_attempt(in, services, true, slot);
    }
  }
  // Only an error gets this short report; a helper run that reached an exit code has written the
  // full one. If the write fails, that is logged and the run's own error is still what the caller
  // gets.
  if (!result && in.args.report && !in.args.shard && !in.args.each_os) {
    const std::string text =
        failed_record_json(slot.host, in.args.command, seconds_since(start), result.error().fmt_display());
    if (auto written = state::write_atomic(*in.args.report, text); !written) {
      log::warn(kTarget, "cannot write the report of a failed run",
                {log::text("error", written.error().fmt_display())});
    }
  }
  return result;
}

Result<int> run_command(const Paths& paths, const std::filesystem::path& cwd, bool plain, render::ColorMode color,
                        const cli::RunArgs& args) {
  return run_command(RunInput{paths, cwd, plain, color, args}, RoadServices::standard(paths, color));
}

}  // namespace yarvo::run

namespace yarvo::run {

// The services used outside of a caller's own set. `acquire` captures `paths` by reference, so the
// Paths must outlive the returned object, while `color` is copied.
RoadServices RoadServices::standard(const Paths& paths, render::ColorMode color) {
  RoadServices s;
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
                              const cli::RunArgs& args) -> Result<Acquired> {
    // Shared ownership lets the probe callback keep the connector alive and use the same one for
    // each host it calls.
    auto connector = std::make_shared<resolve::DispatchConnector>(lib::dispatch_connector(paths));
    pool::ProbeContext context;
    context.helper = [&config, connector](const HostConfig& host, state::State& host_state,
                                          const Invocation& invocation) -> Result<pool::TimedAnswer> {
      const resolve::Resolution how{config, host_state, lib::name_lookup(), *connector};
      auto timed = resolve::timed_call(how, host, invocation);
      if (!timed.result) return std::move(timed.result).error();
      return pool::TimedAnswer{std::move(timed.result).value(), timed.started_at, timed.elapsed};
    };
    context.local_line = [](const Invocation& invocation) -> Result<std::string> {
      return remote::bash_call(invocation);
    };
    context.slot_dir = local::jobs_dir(paths);
    pool::AcquireOptions options;
    options.notes = [color](const std::string& text) { render::note_line(color, text); };
    options.queue = queue::open_queue(paths.state);
    options.wait = args.wait;
    options.probe_interval = std::chrono::seconds(5);
    auto got = pool::acquire_host(config, state, requirements, args.host, options, context);
    if (!got) return std::move(got).error();
    Acquired acquired;
    acquired.picked = std::move(got.value().picked);
    // A pick may come without a claim, and mark_started then stays empty, which its callers test
    // for. Otherwise the callback and Acquired share the claim, so it lives as long as either of
    // them does.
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
  return s;
}

}  // namespace yarvo::run
