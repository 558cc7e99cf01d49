#include "helper/remote.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include "base/base64.hpp"
#include "base/duration.hpp"
#include "base/utf8.hpp"
#include "helper/embedded.hpp"
#include "base/sha256.hpp"
#include "helper/interop/powershell.hpp"
#include "journal/records.hpp"
#include "cli/log.hpp"
#include "cli/render.hpp"
#include "helper/remote_ps.hpp"
#include "platform/interrupt.hpp"
#include "helper/session.hpp"
#include "helper/shell.hpp"
#include "error/ssh_failure.hpp"

namespace yarvo::remote {

namespace {

constexpr std::string_view kTarget = "yarvo::remote";
// What a call another thread gave up ends with, by process or by session.
constexpr std::string_view kGivenUp = "the call was given up";

// What a call Ctrl-C stopped ends with.
constexpr std::string_view kInterrupted = "interrupted";

// Prints the frame mark: printf turns the escapes into the mark itself.
constexpr std::string_view kMarkCommand = "printf \"\\001yarvo-frame\\n\"";

bool is_comment_line(std::string_view line) {
  const auto first = line.find_first_not_of(" \t\v\f");
  return first != std::string_view::npos && line[first] == '#';
}

std::string_view shell_name(RemoteScript::Shell shell) { return shell == RemoteScript::Shell::Sh ? "Sh" : "Ps"; }

Error shell_mismatch(const RemoteScript& script, HelperRoute route) {
  return Error::Usage{fmt::format("a {} script cannot run on a {} host", script.debug(), display(route))};
}

// Windows' OpenSSH server hands the remote command to cmd.exe, which takes
// a bounded line: a command past it is refused here, never cut.
Result<spawn::ChildCommand> encoded_over_ssh(const ssh::SshTarget& target, const ssh::SshContext& context,
                                             ssh::HostKeyPolicy policy, std::string_view script) {
  std::string line = powershell_encoded(script);
  if (!fits_windows_command_line(line)) return Error::ssh(target.name, too_long_for_cmd(line.size()));
  return ssh::command(target, context, policy, line);
}

}  // namespace

std::string_view display(HelperRoute route) {
  switch (route) {
    case HelperRoute::Unix: return "Unix";
    case HelperRoute::WindowsSsh: return "WindowsSsh";
    case HelperRoute::WindowsInterop: return "WindowsInterop";
  }
  return "Unix";
}

std::string RemoteScript::debug() const {
  return fmt::format("{}({})", shell_name(shell), journal::debug_text(text));
}

std::string blank_comments(std::string_view script) {
  std::string body;
  body.reserve(script.size());
  while (!script.empty()) {
    const auto end = script.find('\n');
    std::string_view line = script.substr(0, end);
    script.remove_prefix(end == std::string_view::npos ? script.size() : end + 1);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_comment_line(line)) body += line;
    body += '\n';
  }
  return body;
}

std::string bash_words(std::string_view verb, const std::vector<std::string>& args) {
  std::string line = "set -- ";
  line += shell::quote(verb);
  for (const auto& arg : args) {
    line += ' ';
    line += shell::quote(arg);
  }
  line += '\n';
  return line;
}

const std::string& bash_script_b64() {
  static const std::string encoded = base64::encode(embedded::remote_sh_gz);
  return encoded;
}

std::string bash_cut_b64(std::string_view verb) {
  std::string name(verb);
  std::replace(name.begin(), name.end(), '-', '_');
  return base64::encode(embedded::remote_sh_gz_for(name));
}

std::string bash_words_b64(std::string_view verb, const std::vector<std::string>& args) {
  // Line feeds pad the words to a whole number of Base64 groups, so that
  // their text and the script's join into one Base64 text; the NUL ends
  // them (no word can hold one) and the gzip stream follows.
  std::string words = bash_words(verb, args);
  while ((words.size() + 1) % 3 != 0) words += '\n';
  words += '\0';
  return base64::encode(words);
}

std::string bash_invocation(std::string_view verb, const std::vector<std::string>& args) {
  // The mark goes out before the decoders run, so nothing they could print
  // comes ahead of it; on stderr too, where the shell's start-up files may
  // have spoken before it. The words and the script are unpacked whole, in one
  // pipeline, before anything of them runs: a cut or corrupt payload never
  // runs half a script. Only Base64 text and this fixed text reach the login
  // shell.
  std::string command = "bash -c '";
  command += kMarkCommand;
  command += "; ";
  command += kMarkCommand;
  command += " >&2; command -v gzip >/dev/null 2>&1 || { echo \"yarvo-remote: gzip is missing on the helper\" >&2; "
             "exit 125; }; set -o pipefail; s=$(printf %s ";
  command += bash_words_b64(verb, args);
  command += bash_cut_b64(verb);
  command += " | base64 -d | { IFS= read -r -d \"\" w; printf %s \"$w\"; exec gzip -dc; }) || "
             "{ echo \"yarvo-remote: cannot unpack the script\" >&2; exit 125; }; eval \"$s\"' yarvo";
  return command;
}

std::string bash_call(const Invocation& invocation) { return bash_invocation(invocation.program, invocation.args); }

Result<spawn::ChildCommand> verb_command(HelperRoute route, const ssh::SshTarget& target,
                                         const ssh::SshContext& context, ssh::HostKeyPolicy policy,
                                         const Invocation& invocation) {
  if (route == HelperRoute::Unix) return ssh::command(target, context, policy, bash_call(invocation));
  const std::string stub = ps_call(invocation);
  return script_command(route, target, context, policy, RemoteScript::ps(stub));
}

Result<spawn::ChildCommand> script_command(HelperRoute route, const ssh::SshTarget& target,
                                           const ssh::SshContext& context, ssh::HostKeyPolicy policy,
                                           const RemoteScript& script) {
  const bool fits = (route == HelperRoute::Unix) == (script.shell == RemoteScript::Shell::Sh);
  if (!fits) return shell_mismatch(script, route);
  switch (route) {
    case HelperRoute::Unix: return ssh::command(target, context, policy, script.text);
    case HelperRoute::WindowsSsh: return encoded_over_ssh(target, context, policy, script.text);
    case HelperRoute::WindowsInterop: return interop::powershell_command(script.text);
  }
  return shell_mismatch(script, route);
}

std::pair<std::string, std::string> split_frame(std::string buffer) {
  if (buffer.size() > kFrameMark.size() - 1) {
    const auto at = buffer.find(kFrameMark);
    if (at != std::string::npos) {
      std::string before = buffer.substr(0, at);
      buffer.erase(0, at + kFrameMark.size());
      return {std::move(before), std::move(buffer)};
    }
  }
  return {std::string(), std::move(buffer)};
}

std::size_t FrameSkipReader::read(std::span<char> buffer, std::error_code& error) {
  while (searching_) {
    char chunk[kChunk];
    std::error_code read_error;
    const std::size_t n = pipe_->read(std::span<char>(chunk, kChunk), read_error);
    if (read_error && read_error != std::errc::broken_pipe) {
      error = read_error;
      return 0;
    }
    pending_.append(chunk, n);
    if (pending_.size() > kFrameMark.size() - 1) {
      const auto at = pending_.find(kFrameMark);
      if (at != std::string::npos) {
        if (at > 0) {
          log::debug(kTarget, "the helper's shell startup files print text; yarvo ignored it",
                     {{"bytes", std::to_string(at)}});
        }
        if (news_) {
          news_->found = true;
          news_->before = pending_.substr(0, at);
        }
        pending_.erase(0, at + kFrameMark.size());
        searching_ = false;
        break;
      }
    }
    if (n == 0 && news_ && news_->hold) {
      news_->held = std::move(pending_);
      pending_.clear();
      searching_ = false;
      return 0;
    }
    if (n == 0 || pending_.size() > kSearchLimit) {
      log::debug(kTarget, "no frame mark in the helper's output; passing it through");
      searching_ = false;
    }
  }
  if (served_ < pending_.size()) {
    const std::size_t n = std::min(buffer.size(), pending_.size() - served_);
    std::memcpy(buffer.data(), pending_.data() + served_, n);
    served_ += n;
    if (served_ == pending_.size()) {
      pending_.clear();
      pending_.shrink_to_fit();
      served_ = 0;
    }
    return n;
  }
  const std::size_t n = pipe_->read(buffer, error);
  if (error == std::errc::broken_pipe) error.clear();
  return n;
}

// ---- the helper-call layer ----------------------------------------------

namespace {

constexpr std::string_view kSessionVerbs[] = {"hashes",   "changes",   "receive",     "envfile",       "manifest",
                                              "argsfile", "deletions", "verify-wait", "verify-verdict"};
// A Unix helper's session serves the same verbs. Of the copy's calls, a
// `verify-wait` that waits on the job keeps a process of its own, which a
// cancel can end (see session_usable). The session's script is a cut that
// defines only these and the probe (probe_via_session): the build's list of
// them (cmake/embed_scripts.cmake) follows this one.
constexpr std::string_view kUnixSessionVerbs[] = {"hashes",   "changes",   "receive",     "envfile",       "manifest",
                                                  "argsfile", "deletions", "times",       "verify-wait",
                                                  "verify-verdict"};
// The verbs of the seed, which may wait on its lock behind another run's
// transfer and read, hash or unpack a whole tree.
constexpr std::string_view kSeedVerbs[] = {"manifest", "hashes", "deletions", "changes", "times", "receive"};
constexpr std::size_t kStreamBuffer = 8192;
// How long a helper's wait goes on before the user is told of it, and how
// often again while it lasts (YARVO_TEST_WAIT_NOTE_MS for tests): the
// helper says it waits every two seconds, so a line comes within a minute.
constexpr std::chrono::seconds kWaitNoteAfter{3};
constexpr std::chrono::seconds kWaitNoteEvery{55};
// A helper that waits says so every few seconds, and says it works in the
// gaps between; a wait word this fresh still stands.
constexpr std::chrono::seconds kWaitWordLasts{10};
// How long a seed's verb may take, through the session or by a process of
// its own (YARVO_TEST_SEED_DEADLINE_MS for tests), and a verify-wait, which
// waits out its window of up to a minute in silence.
constexpr std::chrono::minutes kSeedDeadline{10};
constexpr std::chrono::minutes kVerifyWaitDeadline{2};
// What a verb outside a session writes on its stderr, on a line of its own
// and before what it waits for, while it waits on a lock.
constexpr std::string_view kWaitLine = "\x01yarvo-wait ";
// How the error of a call that ran out its deadline starts: waiting for
// what the helper named, or without a word from it.
constexpr std::string_view kGaveUpAfter = "gave up after ";
constexpr std::string_view kNoAnswerTo = "no answer to `";
// How the error of a call cut for its helper's silence starts.
constexpr std::string_view kFellSilent = "the helper fell silent: ";

bool is_seed_verb(std::string_view verb) {
  return std::find(std::begin(kSeedVerbs), std::end(kSeedVerbs), verb) != std::end(kSeedVerbs);
}


std::chrono::milliseconds seed_deadline() { return session::test_time("YARVO_TEST_SEED_DEADLINE_MS", kSeedDeadline); }

std::string human(std::chrono::steady_clock::duration length) {
  return duration::human(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(length).count()));
}

}  // namespace

// The one place that decides whether a helper is still there, through the
// session or by a process of its own: it hears every word the helper says
// of itself, and signs of life (input taken, bytes heard); it keeps the
// call's bounds by the one rule (session::Patience); and it tells the user,
// in one wording, a line once a wait or the helper's work has gone on for a
// few seconds (a lock taken at once is no news), then another now and then
// while it lasts, each naming the host and what the helper waits for or
// works on; and, for a copy of the work tree that takes a while, how far
// it went. A call that runs out a bound says which.
class WaitWatch {
 public:
  using Clock = std::chrono::steady_clock;
  WaitWatch(std::string host, std::string verb, session::Patience patience)
      : host_(std::move(host)), verb_(std::move(verb)), patience_(std::move(patience)) {}

  const session::Patience& patience() const { return patience_; }

  // The helper says it still waits for `what`.
  void heard(std::string_view what) {
    const std::string text = utf8::lossy(what);
    log::debug(kTarget, "the helper waits", {log::text("host", host_), log::text("for", text)});
    {
      std::lock_guard lock(mutex_);
      what_ = text;
      waited_ = Clock::now();
    }
    tell(fmt::format("waiting for {}", text), fmt::format("still waiting for {}", text));
  }
  // The helper says its verb still works, or, by a process of its own, it
  // runs on after its input. A verify-wait's work is to wait out its
  // window beside the job: no news. Nor is a beat between the words of a
  // wait that goes on, the wait being what the user hears of, nor one
  // while the input still goes, whose own time is no work of the helper's
  // (a copy says how far it went instead).
  void working() {
    if (verb_ == "verify-wait" || !input_done_.load() || !started_.load()) return;
    {
      std::lock_guard lock(mutex_);
      if (waited_ && Clock::now() - *waited_ < kWaitWordLasts) return;
    }
    // The work's time counts from the input's end, as its deadline does.
    tell("", fmt::format("still working on `{}`", verb_), at(work_since_.load()));
  }

  // Signs of life: a byte of the input taken, a byte of the helper's own.
  void took() { taken_.store(Clock::now().time_since_epoch().count()); }
  void alive() { alive_.store(Clock::now().time_since_epoch().count()); }
  // The helper took `taken` bytes of the input in all, of `total` when
  // that is known (0: not known).
  void sending(std::size_t taken, std::size_t total) {
    took();
    sent_.store(taken);
    total_.store(total);
    if (verb_ == "receive") tell_progress();
  }
  // A byte of the answer came: the helper's work is done, and an answer
  // that keeps coming is as alive as an input that keeps going.
  void answered() {
    answer_.store(Clock::now().time_since_epoch().count());
    alive();
  }
  // The input is all written: from here on the helper's own work counts.
  void input_done() {
    took();
    if (!input_done_.exchange(true)) work_since_.store(Clock::now().time_since_epoch().count());
  }
  // A call by a process of its own whose helper's script says when it
  // starts: until then the login and the helper's shell start-up take
  // their time, which is no silence of the helper's (the deadline holds).
  void await_start() { started_.store(false); }
  void script_started() {
    alive();
    started_.store(true);
  }
  // Whether a bound ran out for a call by a process of its own (whose
  // helper does not beat); the first that did is kept for ran_out. Asked
  // every few milliseconds while the call goes, it also tells the user
  // that the helper still works.
  bool over() {
    const auto now = Clock::now();
    const auto woke = wakes_.look(now);
    const auto taken = std::max({since_, at(taken_.load()), at(answer_.load()), woke});
    const auto alive = started_.load() ? std::max(at(alive_.load()), woke) : now;
    const auto ran = patience_.over(now, taken, alive, input_done_.load(), false);
    if (ran) {
      set_ran(*ran);
      return true;
    }
    working();
    return false;
  }
  void set_ran(session::Ran ran) {
    std::lock_guard lock(mutex_);
    if (!ran_) ran_ = ran;
  }
  // Whether the helper's work ran out its deadline.
  bool worked_out() const {
    std::lock_guard lock(mutex_);
    return ran_ == session::Ran::Work;
  }

  // The error of the call that ran out a bound.
  Error ran_out() const {
    std::lock_guard lock(mutex_);
    if (ran_ == session::Ran::Silence) {
      return Error::ssh(host_, fmt::format("{}`{}` took no input and said nothing for {}", kFellSilent, verb_,
                                           human(patience_.silence)));
    }
    if (what_.empty()) {
      return Error::ssh(host_, fmt::format("{}{}` within {}", kNoAnswerTo, verb_, human(patience_.deadline)));
    }
    return Error::ssh(host_, fmt::format("{}{} waiting for {}", kGaveUpAfter, human(patience_.deadline), what_));
  }

 private:
  static Clock::time_point at(Clock::rep ticks) { return Clock::time_point(Clock::duration(ticks)); }

  // The first line `first` (none: the same as the later ones) once the
  // helper's word has gone on for a few seconds, then `again` with how
  // long so far (since `from`, by default the call's start) every now and
  // then.
  void tell(const std::string& first, const std::string& again, std::optional<Clock::time_point> from = {}) {
    const auto now = Clock::now();
    const auto since = std::max(since_, from.value_or(since_));
    std::string line;
    {
      std::lock_guard lock(mutex_);
      if (now - since < kWaitNoteAfter) return;
      if (!first.empty() && !first_told_) {
        // A wait is news even after a line of the work before it.
        line = fmt::format("{}: {}", host_, first);
        first_told_ = true;
      } else if (!told_ || now - *told_ >= session::test_time("YARVO_TEST_WAIT_NOTE_MS", kWaitNoteEvery)) {
        line = fmt::format("{}: {} ({} so far; yarvo gives up at {})", host_, again, human(now - since),
                           human(patience_.deadline));
      } else {
        return;
      }
      told_ = now;
    }
    note(line);
  }

  // How far the copy of the work tree went, once it has gone on for a few
  // seconds, then now and then while it goes.
  void tell_progress() {
    const auto now = Clock::now();
    const std::size_t sent = sent_.load();
    const std::size_t total = total_.load();
    {
      std::lock_guard lock(mutex_);
      if (now - since_ < kWaitNoteAfter || (total > 0 && sent >= total)) return;
      if (progress_told_ && now - *progress_told_ < session::test_time("YARVO_TEST_WAIT_NOTE_MS", kWaitNoteEvery)) {
        return;
      }
      progress_told_ = now;
    }
    const double secs = std::chrono::duration<double>(now - since_).count();
    const auto rate = static_cast<std::uint64_t>(static_cast<double>(sent) / secs);
    note(fmt::format("{}: copying the work tree: {}{} sent so far ({}/s)", host_, render::byte_size(sent),
                     total > 0 ? " of " + render::byte_size(total) : std::string(), render::byte_size(rate)));
  }

  const std::string host_;
  const std::string verb_;
  const session::Patience patience_;
  const Clock::time_point since_ = Clock::now();
  std::atomic<Clock::rep> taken_{0};
  std::atomic<Clock::rep> alive_{0};
  std::atomic<Clock::rep> answer_{0};
  std::atomic<Clock::rep> work_since_{0};
  std::atomic<std::size_t> sent_{0};
  std::atomic<std::size_t> total_{0};
  std::atomic<bool> input_done_{false};
  std::atomic<bool> started_{true};
  mutable std::mutex mutex_;
  std::string what_;
  std::optional<session::Ran> ran_;
  std::optional<Clock::time_point> told_;
  std::optional<Clock::time_point> waited_;
  // Of over()'s looks, which one thread makes.
  session::Wakes wakes_;
  std::optional<Clock::time_point> progress_told_;
  bool first_told_ = false;
};

namespace {

// A one-process call's stderr: the lines that say the helper waits go to
// the watch as they come; the rest is kept, up to the cap.
class WaitLines final : public ByteSink {
 public:
  explicit WaitLines(WaitWatch& watch) : watch_(watch) {
    heard_.waiting = [this](std::string_view what) { watch_.heard(what); };
  }
  std::error_code write(std::string_view bytes) override {
    if (!bytes.empty()) watch_.alive();
    for (const char c : bytes) {
      if (!at_start_ && line_.empty()) {
        keep(std::string_view(&c, 1));
        at_start_ = c == '\n';
        continue;
      }
      at_start_ = false;
      line_ += c;
      const bool waits = line_.starts_with(kWaitLine);
      if (waits && c == '\n') {
        session::hear_line(std::string_view(line_).substr(0, line_.size() - 1), kWaitLine, heard_);
        line_.clear();
        at_start_ = true;
      } else if ((!waits && !kWaitLine.starts_with(line_)) || line_.size() > kWaitLine.size() + session::kWaitTextCap) {
        // Not such a line after all: it is kept as it came.
        keep(line_);
        at_start_ = c == '\n';
        line_.clear();
      }
    }
    return {};
  }
  // What was kept, a line cut short at the end included.
  std::string kept() {
    keep(line_);
    line_.clear();
    return std::move(kept_);
  }

 private:
  void keep(std::string_view bytes) { kept_.append(bytes.substr(0, kStderrCap - std::min(kStderrCap, kept_.size()))); }

  WaitWatch& watch_;
  session::Patience heard_;
  std::string kept_;
  std::string line_;  // the start of a line that may say the helper waits
  bool at_start_ = true;
};

// A one-process call's stdout: kept up to the cap as it came; the frame
// mark that the helper's script prints first says to the watch that the
// script started, and every byte after it that the answer comes.
class AnswerSink final : public ByteSink {
 public:
  AnswerSink(WaitWatch& watch, std::size_t cap) : watch_(watch), cap_(cap) {}
  std::error_code write(std::string_view bytes) override {
    const std::size_t keep = std::min(bytes.size(), cap_ - std::min(cap_, kept_.size()));
    kept_.append(bytes.substr(0, keep));
    cut_ = cut_ || keep < bytes.size();
    if (!marked_) {
      // The mark may come split across reads: its start is kept for the next.
      window_.append(bytes);
      const auto at = window_.find(kFrameMark);
      if (at == std::string::npos) {
        if (window_.size() >= kFrameMark.size()) window_.erase(0, window_.size() - (kFrameMark.size() - 1));
        return {};
      }
      marked_ = true;
      watch_.script_started();
      const bool more = at + kFrameMark.size() < window_.size();
      window_.clear();
      if (!more) return {};
    }
    if (!bytes.empty()) watch_.answered();
    return {};
  }
  std::string take() { return std::move(kept_); }
  bool cut() const { return cut_; }

 private:
  WaitWatch& watch_;
  const std::size_t cap_;
  std::string kept_;
  std::string window_;  // the unsearched end, while the mark has not come
  bool marked_ = false;
  bool cut_ = false;
};

// The streamed input of a helper: an 8 KiB buffer in front of its stdin.
class BufferedSink final : public ByteSink {
 public:
  // `taken`, when given, hears of each piece the helper took.
  explicit BufferedSink(ByteSink& to_helper, WaitWatch* taken = nullptr) : to_helper_(to_helper), taken_(taken) {
    buffer_.reserve(kStreamBuffer);
  }
  std::error_code write(std::string_view bytes) override {
    if (failed_) return failed_;
    if (buffer_.size() + bytes.size() > kStreamBuffer) {
      if (auto error = flush()) return error;
      if (bytes.size() >= kStreamBuffer) return failed_ = pass(bytes);
    }
    buffer_ += bytes;
    return {};
  }
  std::error_code flush() {
    if (failed_) return failed_;
    failed_ = pass(buffer_);
    buffer_.clear();
    return failed_;
  }
  // Whether a write to the helper failed (it went away, or stopped reading).
  bool failed() const { return static_cast<bool>(failed_); }

 private:
  // In pieces no larger than the buffer: each write that returns is a
  // piece the helper took, however slowly they go.
  std::error_code pass(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size(); at += kStreamBuffer) {
      const auto piece = bytes.substr(at, kStreamBuffer);
      if (auto error = to_helper_.write(piece)) return error;
      sent_ += piece.size();
      if (taken_ != nullptr) taken_->sending(sent_, 0);
    }
    return {};
  }

  ByteSink& to_helper_;
  WaitWatch* taken_;
  std::size_t sent_ = 0;
  std::string buffer_;
  std::error_code failed_;
};

Error with_host(Error error, std::string_view host) {
  if (auto* ssh_error = error.get_if<Error::Ssh>()) ssh_error->host = std::string(host);
  return error;
}

// The answer of a finished one-process call, or the error that stands for it.
Result<std::string> answer_of(HelperOutput output) {
  if (output.status != 0) return Error::helper_exit("", stderr_text(output.stderr_bytes), output.status);
  if (output.cut) return Error::ssh("", "the helper's answer is larger than yarvo accepts");
  return std::move(output.stdout_bytes);
}

void log_call(const Invocation& invocation, std::chrono::steady_clock::time_point start) {
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  log::debug(kTarget, "helper call",
             {log::text("verb", invocation.program), {"elapsed", fmt::format("{:.3f}s", elapsed.count())}});
}

Result<std::string> call_over_ssh_watched(const HelperHost& host, const Invocation& invocation,
                                          std::optional<std::string_view> input,
                                          std::optional<std::chrono::milliseconds> limit,
                                          const std::shared_ptr<WaitWatch>& waits = nullptr, bool deaf = false);

// How long a session's verb may take by a process of its own: as long as it
// may in the session, so that a session given up leaves no wait without an
// end. A quick verb's time counts a login too, which the session made
// before, and is never a test's shorter silence.
std::optional<std::chrono::milliseconds> process_deadline(const HelperHost& host, std::string_view verb) {
  if (!(host.route == HelperRoute::Unix ? is_unix_session_verb(verb) : is_session_verb(verb))) return std::nullopt;
  if (is_seed_verb(verb)) return seed_deadline();
  if (verb == "verify-wait") return kVerifyWaitDeadline;
  return session::kStartDeadline + session::kExchangeDeadline;
}

// The watch of a call by a process of its own that may take `deadline`:
// silent that long while its input goes, and then that long at work.
std::shared_ptr<WaitWatch> wait_watch(const HelperHost& host, std::string_view verb,
                                      std::chrono::milliseconds deadline) {
  return std::make_shared<WaitWatch>(host.target.name, std::string(verb),
                                     session::Patience{deadline, session::silence_limit(), {}, {}, {}});
}

Result<std::string> one_process(const HelperHost& host, const Invocation& invocation,
                                std::optional<std::string_view> input) {
  if (const auto deadline = process_deadline(host, invocation.program)) {
    return call_over_ssh_watched(host, invocation, input, deadline, wait_watch(host, invocation.program, *deadline));
  }
  return input ? call_over_ssh_with_input(host, invocation, *input) : call_over_ssh(host, invocation);
}

// A Unix helper is reached under the address the pick resolved: a session
// opened to another address must not serve it.
std::string session_key(const HelperHost& host) {
  return host.route == HelperRoute::Unix
             ? fmt::format("{}/{}/{}@{}:{}", display(host.route), host.target.name, host.target.user.value_or(""),
                           host.target.address, host.target.port)
             : fmt::format("{}/{}", display(host.route), host.target.name);
}

// Session logins started ahead, by key, until a call takes them.
std::mutex& ahead_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::map<std::string, session::Starting>& ahead() {
  static std::map<std::string, session::Starting> started;
  return started;
}

std::optional<session::Starting> take_ahead(const std::string& key) {
  std::lock_guard lock(ahead_mutex());
  auto found = ahead().find(key);
  if (found == ahead().end()) return std::nullopt;
  session::Starting starting = std::move(found->second);
  ahead().erase(found);
  return starting;
}

Result<spawn::ChildCommand> session_command(const HelperHost& host) {
  return verb_command(host.route, host.target, host.context, ssh::HostKeyPolicy::Strict,
                      Invocation::from_strs("session", {}));
}

session::Result<std::unique_ptr<session::Session>> start_session(const HelperHost& host) {
  if (host.route != HelperRoute::Unix) {
    auto command = session_command(host);
    if (!command) return command.error().fmt_display();
    return session::spawn(std::move(command).value());
  }
  // The bash script prints the frame mark first, as on every call, so that
  // a login banner before it is never taken for the start line.
  static constexpr std::string_view kMarkLine = kFrameMark.substr(0, kFrameMark.size() - 1);
  const session::StartRule rule{session::Framing::Lines, kMarkLine};
  // A session that did not start says why on stderr, after the mark there.
  const auto said = [](session::Result<std::unique_ptr<session::Session>> started) {
    if (started) return started;
    std::string text = started.error();
    if (const auto at = text.find(kFrameMark); at != std::string::npos) text.erase(at, kFrameMark.size());
    return session::Result<std::unique_ptr<session::Session>>(std::move(text));
  };
  if (auto started = take_ahead(session_key(host))) return said(session::await_start(std::move(*started), rule));
  auto command = session_command(host);
  if (!command) return command.error().fmt_display();
  return said(session::spawn(std::move(command).value(), rule));
}

session::Result<std::unique_ptr<session::Session>> open_session(const HelperHost& host) {
  if (host.route == HelperRoute::Unix) return start_session(host);
  auto opened = start_session(host);
  if (opened || opened.error().find(kScriptNotInstalled) == std::string::npos) return opened;
  auto installed = install_windows_script(host.route, host.target, host.context);
  if (!installed) return installed.error().fmt_display();
  return start_session(host);
}

// How long a session may take over one verb before the call goes by a
// process of its own: the seed's verbs and a verify-wait as long as they
// may take at all; the rest answer at once. A helper says every few seconds
// that its verb still works, or what it waits for, so every verb but the
// verify-wait is given up once its helper has been silent too long; the
// deadline holds whatever it says.
session::Patience session_patience(std::string_view verb) {
  const auto silence = session::silence_limit();
  if (is_seed_verb(verb)) return {seed_deadline(), silence, {}, {}, {}};
  if (verb == "verify-wait") return {kVerifyWaitDeadline, {}, {}, {}, {}};
  return {silence, silence, {}, {}, {}};
}

bool session_usable(const HelperHost& host, const Invocation& invocation) {
  if (!session::enabled()) return false;
  // A call another thread may give up: on a Unix helper a wait or a verdict
  // goes through the session unless given up already; a wait given up
  // there leaves its answer to the session, which reads and drops it once
  // the helper sends it (a finished run's wait ends by itself). A process
  // of its own would put a login beside the job, or, before the job,
  // between the run and its job. Elsewhere such a call goes by a process
  // of its own, which a cancel can end.
  if (host.route == HelperRoute::Unix) {
    if (!is_unix_session_verb(invocation.program)) return false;
    if (host.canceller == nullptr) return true;
    return (invocation.program == "verify-wait" || invocation.program == "verify-verdict") &&
           !host.canceller->cancelled();
  }
  return is_session_verb(invocation.program) && host.canceller == nullptr;
}

// A Windows helper without the installed script: its stub said so.
bool script_missing(const HelperHost& host, const Error& error) {
  if (host.route == HelperRoute::Unix) return false;
  const auto* ssh_error = error.get_if<Error::Ssh>();
  return ssh_error != nullptr && ssh_error->message.find(kScriptNotInstalled) != std::string::npos;
}

// Installs the script and runs `again` once; the install's error otherwise.
template <class T, class Again>
Result<T> install_and_retry(const HelperHost& host, const Again& again) {
  log::info(kTarget, "installing the remote script", {log::text("host", host.target.name)});
  auto installed = install_windows_script(host.route, host.target, host.context);
  if (!installed) return std::move(installed).error();
  return again();
}

Result<std::string> call_logged(const HelperHost& host, const Invocation& invocation,
                                std::optional<std::string_view> input) {
  const auto start = std::chrono::steady_clock::now();
  auto session = call_via_session(host, invocation, input.value_or(std::string_view()));
  Result<std::string> result = session ? std::move(*session) : one_process(host, invocation, input);
  if (!session && !result && script_missing(host, result.error())) {
    result = install_and_retry<std::string>(host, [&] { return one_process(host, invocation, input); });
  }
  log_call(invocation, start);
  return result;
}

Result<void> stream_one_process(const HelperHost& host, const Invocation& invocation, const StreamWriter& writer) {
  auto command = verb_command(host.route, host.target, host.context, ssh::HostKeyPolicy::Strict, invocation);
  if (!command) return std::move(command).error();
  const auto deadline = process_deadline(host, invocation.program);
  const auto watch = deadline ? wait_watch(host, invocation.program, *deadline) : nullptr;
  if (watch && host.route == HelperRoute::Unix) watch->await_start();
  auto streamed = call_over_ssh_streaming(std::move(command).value(), writer, watch);
  if (!streamed) return with_host(std::move(streamed).error(), host.target.name);
  return streamed;
}

// The streamed input gathered for the session, when it fits one; nothing
// (and the writer's result dropped) when it went past the cap.
std::optional<Result<void>> stream_via_session(const HelperHost& host, const Invocation& invocation,
                                               const StreamWriter& writer) {
  if (!session_usable(host, invocation)) return std::nullopt;
  std::string buffer;
  bool overflow = false;
  session::CappedInput sink(buffer, overflow);
  auto written = writer(sink);
  // Ctrl-C while the input was gathered: nothing went, and nothing may go,
  // neither through the session nor by a process started after it, which
  // the Ctrl-C could not reach.
  if (platform::interrupt_arrived()) return Result<void>(Error::ssh(host.target.name, std::string(kInterrupted)));
  if (overflow) return std::nullopt;
  if (!written) return std::move(written).error();
  auto answered = call_via_session(host, invocation, buffer);
  if (!answered) return std::nullopt;
  if (!*answered) return std::move(*answered).error();
  return Result<void>();
}

}  // namespace

bool is_session_verb(std::string_view verb) {
  return std::find(std::begin(kSessionVerbs), std::end(kSessionVerbs), verb) != std::end(kSessionVerbs);
}

bool is_unix_session_verb(std::string_view verb) {
  return std::find(std::begin(kUnixSessionVerbs), std::end(kUnixSessionVerbs), verb) != std::end(kUnixSessionVerbs);
}

std::string stderr_text(std::string_view bytes) {
  // What the shell's start-up files said ahead of the script is none of it.
  if (const auto mark = bytes.find(kFrameMark); mark != std::string_view::npos) {
    bytes.remove_prefix(mark + kFrameMark.size());
  }
  if (bytes.find(kWaitLine) == std::string_view::npos) return std::string(utf8::trim_white_space(utf8::lossy(bytes)));
  // The lines that say a verb waits are none of what it said.
  std::string said;
  while (!bytes.empty()) {
    const auto end = bytes.find('\n');
    const std::string_view line = bytes.substr(0, end == std::string_view::npos ? bytes.size() : end + 1);
    if (!line.starts_with(kWaitLine)) said += line;
    bytes.remove_prefix(line.size());
  }
  return std::string(utf8::trim_white_space(utf8::lossy(said)));
}

HelperOutput helper_output(spawn::Captured captured, std::size_t stdout_cap) {
  if (captured.out_cut) log::warn(kTarget, "helper stdout exceeded the cap and was cut", {{"cap", std::to_string(stdout_cap)}});
  auto [before, answer] = split_frame(std::move(captured.out));
  auto [said_before, err] = split_frame(std::move(captured.err));
  // The run's own call says so once; every call of a run would say it again.
  if (!before.empty() || !said_before.empty()) {
    log::debug(kTarget, "the helper's shell startup files print text; yarvo ignored it",
               {{"bytes", std::to_string(before.size() + said_before.size())}});
  }
  return HelperOutput{std::move(answer), std::move(err), static_cast<std::int32_t>(captured.status),
                      captured.out_cut};
}

bool CallCanceller::armed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return armed_;
}

void CallCanceller::arm() {
  std::lock_guard<std::mutex> lock(mutex_);
  armed_ = true;
}

bool CallCanceller::cancel_if_armed() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!armed_) return false;
  cancelled_ = true;
#ifndef _WIN32
  // A call leaves right after its ssh was reaped; only a pid reused within
  // that moment could be hit, and the kernel hands out pids in sequence.
  for (const auto pid : live_) ::kill(pid, SIGTERM);
#endif
  return true;
}

bool CallCanceller::cancelled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_;
}

bool CallCanceller::enter(spawn::ProcessId pid) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cancelled_) return false;
  live_.push_back(pid);
  return true;
}

void CallCanceller::leave(spawn::ProcessId pid) {
  std::lock_guard<std::mutex> lock(mutex_);
  live_.erase(std::remove(live_.begin(), live_.end(), pid), live_.end());
}

namespace {

// Whether a call's ssh ended at the key exchange, before the helper's first
// word: sshd dropped the connection, and the call may be tried again.
bool never_reached(const spawn::Captured& captured, std::optional<WaitLines>& err_lines) {
  if (captured.status != 255 || captured.timed_out || captured.out.find(kFrameMark) != std::string::npos) return false;
  return ssh::closed_at_key_exchange(err_lines ? err_lines->kept() : captured.err);
}

// One process, `input` on its stdin, ended at `limit`; what its helper says
// of its waits goes to `waits`, which also words the end at the limit.
Result<std::string> call_over_ssh_watched(const HelperHost& host, const Invocation& invocation,
                                          std::optional<std::string_view> input,
                                          std::optional<std::chrono::milliseconds> limit,
                                          const std::shared_ptr<WaitWatch>& waits, bool deaf) {
  auto command = verb_command(host.route, host.target, host.context, ssh::HostKeyPolicy::Strict, invocation);
  if (!command) return std::move(command).error();
  command.value().deaf_to_interrupts = deaf;
  if (host.canceller && host.canceller->cancelled()) return Error::ssh(host.target.name, std::string(kGivenUp));
  std::optional<spawn::ProcessId> entered;
  spawn::Watch watch;
  watch.time_limit = limit;
  if (host.canceller) {
    watch.started = [&](spawn::Child& child) {
      entered = child.pid();
      if (!host.canceller->enter(*entered)) child.kill(SIGTERM);
    };
  }
  std::optional<WaitLines> err_lines;
  std::optional<AnswerSink> answer;
  spawn::Caps caps{.out = kStdoutCap, .err = kStderrCap};
  if (waits) {
    if (host.route == HelperRoute::Unix) waits->await_start();
    watch.time_limit.reset();
    watch.over = [&waits] { return waits->over(); };
  }
  // One try of the call; sshd may turn a connection away at the key
  // exchange when many come at once, and the same call then goes again.
  const auto run = [&] {
    auto ran = [&] {
      if (!waits) return spawn::capture(command.value(), input, caps, watch);
      caps.err_to = &err_lines.emplace(*waits);
      caps.out_to = &answer.emplace(*waits, kStdoutCap);
      if (!input) {
        waits->input_done();
        return spawn::capture(command.value(), std::nullopt, caps, watch);
      }
      // The input goes as a streamed one does, each piece the helper takes
      // a sign that it is there, and its work counted from its end.
      const spawn::Feed feed = [&](ByteSink& to_helper) {
        BufferedSink sink(to_helper, waits.get());
        if (!sink.write(*input)) (void)sink.flush();
        waits->input_done();
      };
      return spawn::capture(command.value(), feed, caps, watch);
    }();
    if (entered) host.canceller->leave(*entered);
    entered.reset();
    return ran;
  };
  auto captured = run();
  for (int failed = 1; captured && never_reached(captured.value(), err_lines) &&
                       ssh::retry_after_key_exchange(failed, host.target.name);
       ++failed) {
    if (host.canceller && host.canceller->cancelled()) break;
    captured = run();
  }
  if (!captured) return Error::ssh(host.target.name, "cannot run ssh: " + captured.error().message());
  if (limit && captured.value().timed_out) {
    if (waits) return waits->ran_out();
    return Error::ssh(host.target.name, fmt::format("no answer within {} s", limit->count() / 1000));
  }
  if (answer) {
    captured.value().out = answer->take();
    captured.value().out_cut = answer->cut();
  }
  if (err_lines) captured.value().err = err_lines->kept();
  auto result = answer_of(helper_output(std::move(captured).value(), kStdoutCap));
  if (!result) return with_host(std::move(result).error(), host.target.name);
  return result;
}

}  // namespace

Result<std::string> call_over_ssh(const HelperHost& host, const Invocation& invocation) {
  return call_over_ssh_watched(host, invocation, std::nullopt, std::nullopt);
}

Result<std::string> call_over_ssh_within(const HelperHost& host, const Invocation& invocation,
                                         std::chrono::milliseconds limit) {
  return call_over_ssh_watched(host, invocation, std::nullopt, limit, nullptr, true);
}

spawn::OsResult<CappedRun> run_capped(spawn::ChildCommand command, std::optional<std::string_view> input) {
  auto captured = spawn::capture(std::move(command), input, {.out = kStdoutCap, .err = kStderrCap});
  if (!captured) return captured.error();
  const std::error_code input_error = captured.value().input_error;
  return CappedRun{helper_output(std::move(captured).value(), kStdoutCap), input_error};
}

Result<std::string> run_with_input(spawn::ChildCommand command, std::string_view input) {
  auto run = run_capped(std::move(command), input);
  if (!run) return Error::ssh("", "cannot spawn: " + run.error().message());
  return answer_of(std::move(run).value().output);
}

Result<std::string> call_over_ssh_with_input(const HelperHost& host, const Invocation& invocation,
                                             std::string_view input) {
  auto command = verb_command(host.route, host.target, host.context, ssh::HostKeyPolicy::Strict, invocation);
  if (!command) return std::move(command).error();
  for (int failed = 1;; ++failed) {
    auto run = run_capped(command.value(), input);
    if (!run) return Error::ssh(host.target.name, "cannot spawn: " + run.error().message());
    const HelperOutput& output = run.value().output;
    if (output.status == 255 && output.stdout_bytes.empty() && ssh::closed_at_key_exchange(output.stderr_bytes) &&
        ssh::retry_after_key_exchange(failed, host.target.name)) {
      continue;
    }
    auto result = answer_of(std::move(run).value().output);
    if (!result) return with_host(std::move(result).error(), host.target.name);
    return result;
  }
}

namespace {

Result<void> streaming_try(spawn::ChildCommand command, const StreamWriter& writer,
                           const std::shared_ptr<WaitWatch>& bound, int failed);

}  // namespace

Result<void> call_over_ssh_streaming(spawn::ChildCommand command, const StreamWriter& writer,
                                     const std::shared_ptr<WaitWatch>& bound) {
  return streaming_try(std::move(command), writer, bound, 0);
}

namespace {

// One try of a streamed call; `failed` tries before it ended at the key
// exchange.
Result<void> streaming_try(spawn::ChildCommand command, const StreamWriter& writer,
                           const std::shared_ptr<WaitWatch>& bound, int failed) {
  // A Ctrl-C before the start: an ssh started now would be beyond its reach.
  if (platform::interrupt_arrived()) return Error::ssh("", std::string(kInterrupted));
  // stderr is read while the writer feeds stdin, so a helper that talks
  // before it reads can never stall the writer.
  spawn::Child* child = nullptr;
  std::optional<Result<void>> written;
  // The writer failed of itself, not for a helper that went away: the
  // helper then refuses the archive it cut short, and the writer says why.
  bool own_failure = false;
  bool stopped = false;
  const spawn::Feed feed = [&](ByteSink& to_helper) {
    BufferedSink sink(to_helper, bound.get());
    written.emplace(writer(sink));
    if (written->ok()) {
      if (auto error = sink.flush()) written.emplace(Error::io("send", "<remote>", error));
    } else {
      own_failure = !sink.failed();
    }
    // A writer stopped by Ctrl-C: its ssh goes at once, whatever the
    // Ctrl-C did to it, so nothing of the buffered rest travels on and the
    // helper sees its input end early.
    if (!written->ok() && platform::interrupt_arrived()) {
      stopped = true;
      child->kill(SIGTERM);
    }
    if (bound) bound->input_done();
  };
  spawn::Watch watch;
  watch.started = [&child](spawn::Child& started) { child = &started; };
  std::optional<WaitLines> err_lines;
  std::optional<AnswerSink> answer;
  spawn::Caps caps{.out = 0, .err = kStderrCap};
  if (bound) {
    // Bounded by silence while the input goes and by the helper's own work
    // after it, never by how long the transfer takes; the answer is not
    // kept, only heard.
    watch.over = [&bound] { return bound->over(); };
    caps.err_to = &err_lines.emplace(*bound);
    caps.out_to = &answer.emplace(*bound, 0);
  }
  auto captured = spawn::capture(command, feed, caps, watch);
  if (stopped) return Error::ssh("", std::string(kInterrupted));
  // sshd dropped the connection before the helper read a byte: the writer
  // writes the same bytes again on a new one.
  if (captured && !captured.value().timed_out && captured.value().status == 255 && !own_failure &&
      ssh::closed_at_key_exchange(err_lines ? err_lines->kept() : captured.value().err) &&
      ssh::retry_after_key_exchange(failed + 1, "")) {
    return streaming_try(std::move(command), writer, bound, failed + 1);
  }
  if (!captured) {
    return Error::ssh("", (child != nullptr ? "wait failed: " : "cannot spawn: ") + captured.error().message());
  }
  if (bound && captured.value().timed_out) return bound->ran_out();
  if (own_failure) return std::move(*written);
  if (err_lines) captured.value().err = err_lines->kept();
  if (captured.value().status != 0) {
    return Error::helper_exit("", stderr_text(captured.value().err), static_cast<std::int32_t>(captured.value().status));
  }
  return std::move(*written);
}

std::mutex& wait_notes_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Until the run sets its own, notes go out as a status line in the colours
// the terminal takes.
WaitNotes& wait_notes() {
  static WaitNotes notes = [](const std::string& text) { render::note_line(render::ColorMode::Auto, text); };
  return notes;
}

// The watch of a call through the session, bound by the verb's deadline there.
std::shared_ptr<WaitWatch> session_watch(const HelperHost& host, std::string_view verb) {
  return std::make_shared<WaitWatch>(host.target.name, std::string(verb), session_patience(verb));
}

// Whether a call through the session that broke it ran out its time there:
// a seed's verb whose work did (not the silence the quick verbs' time is),
// which would only work as long again by a process of its own.
bool ran_out_there(const Invocation& invocation, const WaitWatch& waits) {
  return is_seed_verb(invocation.program) && waits.worked_out();
}

// One exchange with the host's session, which the first caller opens. Nothing
// when the session cannot serve it; `open_failure`, when given, then says why
// this call could not open it, when it was the one that tried. What the
// helper says of its waits goes to `waits`. The
// exchange that finds the session broken tells the user that calls go on
// by one process each, unless it ran out its time there.
std::optional<session::Answer> session_exchange(const HelperHost& host, const Invocation& invocation,
                                                std::string_view input, std::string* open_failure,
                                                bool* given_up, const std::shared_ptr<WaitWatch>& waits) {
  session::GiveUp give_up;
  if (host.canceller != nullptr) give_up = [canceller = host.canceller] { return canceller->cancelled(); };
  session::Patience patience = waits->patience();
  // Shared: a reader of a given-up call may hear the helper after the call.
  patience.waiting = [waits](std::string_view what) { waits->heard(what); };
  patience.working = [waits] { waits->working(); };
  if (input.empty()) waits->input_done();
  patience.sending = [waits](std::size_t taken, std::size_t total) {
    waits->sending(taken, total);
    if (taken == total) waits->input_done();
  };
  std::error_code broke;
  auto answer = session::call(
      session_key(host),
      [&host, open_failure] {
        auto opened = open_session(host);
        if (!opened && open_failure != nullptr) *open_failure = opened.error();
        return opened;
      },
      invocation.words(), input, patience, give_up, given_up, &broke);
  if (broke == session::make_error_code(session::Errc::no_answer_in_time)) waits->set_ran(session::Ran::Work);
  if (broke == session::make_error_code(session::Errc::fell_silent)) waits->set_ran(session::Ran::Silence);
  // After Ctrl-C nothing goes on, by any connection: the session ended
  // with the rest, and the caller stops.
  if (broke && !ran_out_there(invocation, *waits) && !platform::interrupt_arrived()) {
    note(broken_session_note(host.target.name, broke));
  }
  return answer;
}

Result<std::string> session_answer(const HelperHost& host, session::Answer answer) {
  if (answer.code == 0) return Result<std::string>(std::move(answer.out));
  return Result<std::string>(Error::helper_exit(host.target.name, stderr_text(answer.err), answer.code));
}

}  // namespace

std::optional<Result<std::string>> call_via_session(const HelperHost& host, const Invocation& invocation,
                                                    std::string_view input) {
  if (!session_usable(host, invocation)) return std::nullopt;
  std::string open_failure;
  bool given_up = false;
  const auto waits = session_watch(host, invocation.program);
  auto answer = session_exchange(host, invocation, input, &open_failure, &given_up, waits);
  if (given_up) return Result<std::string>(Error::ssh(host.target.name, std::string(kGivenUp)));
  if (!answer) {
    // ssh itself failed to log in or connect: the same call as a process
    // would fail the same way, and a refused login must not be tried twice.
    if (host.route == HelperRoute::Unix && !open_failure.empty() &&
        ssh::classify_failure(open_failure) != ssh::SshFailure::Other) {
      return Result<std::string>(Error::helper_exit(host.target.name, open_failure, 255));
    }
    // A Ctrl-C ended the session's ssh (or PowerShell) with the rest of the
    // process group, on every route: going on by a fresh process would
    // carry on what the user stopped, a wait for a lock included.
    if (platform::interrupt_arrived()) {
      return Result<std::string>(Error::ssh(host.target.name, std::string(kInterrupted)));
    }
    if (ran_out_there(invocation, *waits)) return Result<std::string>(waits->ran_out());
    return std::nullopt;
  }
  return session_answer(host, std::move(*answer));
}

void set_wait_notes(WaitNotes notes) {
  std::lock_guard lock(wait_notes_mutex());
  wait_notes() = std::move(notes);
}

bool ran_out_of_time(const Error& error) {
  const auto* ssh_error = error.get_if<Error::Ssh>();
  return ssh_error != nullptr && !ssh_error->exit_status &&
         (ssh_error->message.starts_with(kGaveUpAfter) || ssh_error->message.starts_with(kNoAnswerTo));
}

std::string broken_session_note(std::string_view host, std::error_code why) {
  if (why == session::make_error_code(session::Errc::ended_while_idle)) {
    return fmt::format(
        "{}: the helper's session had ended while it was idle; yarvo goes on with one connection per call", host);
  }
  return fmt::format("{}: the helper's session stopped answering; yarvo goes on with one connection per call", host);
}

void note(const std::string& text) {
  WaitNotes notes;
  {
    std::lock_guard lock(wait_notes_mutex());
    notes = wait_notes();
  }
  if (notes) notes(text);
}

void open_session_ahead(const HelperHost& host) {
  if (!session::enabled() || host.route != HelperRoute::Unix) return;
  const std::string key = session_key(host);
  {
    std::lock_guard lock(ahead_mutex());
    if (ahead().contains(key)) return;
  }
  auto command = session_command(host);
  if (!command) return;
  auto started = session::start(std::move(command).value());
  if (!started) return;
  log::debug(kTarget, "helper session login started ahead", {log::text("key", key)});
  std::lock_guard lock(ahead_mutex());
  ahead().emplace(key, std::move(started).value());
}

void drop_sessions_ahead() {
  std::map<std::string, session::Starting> dropped;
  {
    std::lock_guard lock(ahead_mutex());
    dropped.swap(ahead());
  }
  if (!dropped.empty()) {
    log::debug(kTarget, "helper session logins started ahead dropped", {{"count", std::to_string(dropped.size())}});
  }
}

std::optional<Result<std::string>> probe_via_session(const HelperHost& host, const Invocation& invocation) {
  if (!session::enabled() || host.route != HelperRoute::Unix || invocation.program != "probe") return std::nullopt;
  auto answer = session_exchange(host, invocation, {}, nullptr, nullptr,
                                 session_watch(host, invocation.program));
  if (!answer) {
    if (platform::interrupt_arrived()) return Result<std::string>(Error::ssh(host.target.name, std::string(kInterrupted)));
    // Whatever kept the session from this address, the pick's own call
    // tries every address it knows of the host.
    return std::nullopt;
  }
  if (answer->code == 0) return Result<std::string>(utf8::lossy(answer->out));
  // As the pick's own call words a helper that failed by itself.
  std::string text = stderr_text(answer->err);
  if (text.empty()) text = fmt::format("the helper exited with status {}", answer->code);
  return Result<std::string>(Error::ssh(host.target.name, std::move(text)));
}

Result<void> install_windows_script(HelperRoute route, const ssh::SshTarget& target, const ssh::SshContext& context) {
  const std::string text = ps_install_command();
  auto command = script_command(route, target, context, ssh::HostKeyPolicy::Strict, RemoteScript::ps(text));
  if (!command) return std::move(command).error();
  auto installed = run_with_input(std::move(command).value(), embedded::remote_ps1);
  if (!installed) return with_host(std::move(installed).error(), target.name);
  return {};
}

Result<std::string> call_helper(const HelperHost& host, const Invocation& invocation) {
  return call_logged(host, invocation, std::nullopt);
}

Result<std::string> call_helper_with_input(const HelperHost& host, const Invocation& invocation,
                                           std::string_view input) {
  return call_logged(host, invocation, input);
}

Result<void> call_helper_streaming(const HelperHost& host, const Invocation& invocation, const StreamWriter& writer) {
  const auto start = std::chrono::steady_clock::now();
  auto session = stream_via_session(host, invocation, writer);
  Result<void> result = session ? std::move(*session) : stream_one_process(host, invocation, writer);
  if (!session && !result && script_missing(host, result.error())) {
    result = install_and_retry<void>(host, [&] { return stream_one_process(host, invocation, writer); });
  }
  log_call(invocation, start);
  return result;
}

Result<std::string> HelperHost::call(const Invocation& invocation) { return call_helper(*this, invocation); }

Result<std::string> HelperHost::call_with_input(const Invocation& invocation, std::string_view input) {
  return call_helper_with_input(*this, invocation, input);
}

Result<void> HelperHost::call_streaming(const Invocation& invocation, const StreamWriter& writer) {
  return call_helper_streaming(*this, invocation, writer);
}

}  // namespace yarvo::remote
