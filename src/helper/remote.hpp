#pragma once
// How the rest of the tool calls a verb of the helper-side script on one
// helper and gets its answer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "platform/pipe.hpp"
#include "helper/spawn.hpp"
#include "helper/ssh/ssh.hpp"

namespace yarvo::remote {

// How a helper is reached: bash over ssh, PowerShell over ssh, or PowerShell
// through this machine's WSL interop.
enum class HelperRoute { Unix, WindowsSsh, WindowsInterop };

using platform::ByteSink;

// What one finished helper process gave back.
struct HelperOutput {
  std::string stdout_bytes;  // the answer after the frame mark
  std::string stderr_bytes;
  std::int32_t status = 0;
  bool cut = false;  // stdout held more than the cap
};

// Feeds a streamed call's input. It may be called twice for one call and
// must then write the same bytes again.
using StreamWriter = std::function<Result<void>(ByteSink&)>;

// Runs verbs of the helper-side script on one helper. A verb that exits with
// a status other than 0 gives the Ssh error carrying its trimmed stderr and
// that status.
class HelperCall {
 public:
  virtual ~HelperCall() = default;
  // The verb with no input; its stdout answer.
  virtual Result<std::string> call(const Invocation& invocation) = 0;
  // The verb with `input` on its stdin; its stdout answer.
  virtual Result<std::string> call_with_input(const Invocation& invocation, std::string_view input) = 0;
  // The verb's stdin is what `writer` writes; its stdout is not kept. When
  // the verb exits 0, an error of the writer is the result.
  virtual Result<void> call_streaming(const Invocation& invocation, const StreamWriter& writer) = 0;
  // Whether the helper's archive reader keeps a PAX record's time below the
  // second (GNU tar does); only then do such times travel.
  virtual bool keeps_subsecond_times() const { return false; }
};

// ---- commands for a helper ----------------------------------------------

// "Unix", "WindowsSsh", "WindowsInterop".
std::string_view display(HelperRoute route);

// A script text for a helper and the shell that runs it. The text is
// borrowed.
struct RemoteScript {
  enum class Shell { Sh, Ps };
  Shell shell;
  std::string_view text;

  static RemoteScript sh(std::string_view text) { return {Shell::Sh, text}; }
  static RemoteScript ps(std::string_view text) { return {Shell::Ps, text}; }
  // `Sh("...")`: the shell's name and the text, quoted and escaped.
  std::string debug() const;
};

// Printed first by every bash payload, so that what the helper's shell
// start-up files print can be told apart from the answer.
inline constexpr std::string_view kFrameMark{"\x01yarvo-frame\n", 13};

// The script with every comment line emptied (not removed, so line numbers
// in the helper's error messages still match the source), each line ended by
// one line feed, carriage returns before line feeds dropped.
std::string blank_comments(std::string_view script);

// "set -- VERB ARGS...": the line that makes the verb and its arguments the
// script's positional parameters, each word quoted for the shell.
std::string bash_words(std::string_view verb, const std::vector<std::string>& args);

// The Base64 text of the embedded remote.sh as it travels (comment lines
// emptied, gzip-compressed at build time).
const std::string& bash_script_b64();
// The same for the cut that `verb` travels with: only the functions the verb
// can reach keep their lines (the rest stay as empty lines); a name that is
// no verb of the script gets the whole script.
std::string bash_cut_b64(std::string_view verb);

// The Base64 text that leads a call's payload: the words of `bash_words`,
// line feeds up to a whole number of Base64 groups, and a NUL.
std::string bash_words_b64(std::string_view verb, const std::vector<std::string>& args);

// The remote command that runs `verb` of the embedded remote.sh on a Unix
// helper: it prints the frame mark, decodes one Base64 text (the words, then
// the gzip-compressed script) in one pipeline, and evaluates the words and
// the script with "yarvo" as $0. The helper needs bash, base64 and gzip.
std::string bash_invocation(std::string_view verb, const std::vector<std::string>& args);
std::string bash_call(const Invocation& invocation);

// The prepared command that runs one helper verb over the host's route.
Result<spawn::ChildCommand> verb_command(HelperRoute route, const ssh::SshTarget& target,
                                         const ssh::SshContext& context, ssh::HostKeyPolicy policy,
                                         const Invocation& invocation);
// The prepared command that runs a whole script; a script whose shell does
// not fit the route is a usage error.
Result<spawn::ChildCommand> script_command(HelperRoute route, const ssh::SshTarget& target,
                                           const ssh::SshContext& context, ssh::HostKeyPolicy policy,
                                           const RemoteScript& script);

// Splits a captured stdout at the first frame mark: the text before it (the
// shell's start-up noise) and the answer after it. Without a mark the
// answer is everything.
std::pair<std::string, std::string> split_frame(std::string buffer);

// What a FrameSkipReader learnt of its stream, for the thread that waits
// for the call: set by the reader, read once its stream has ended.
struct FrameNews {
  bool found = false;    // the mark came: the helper's script spoke
  std::string before;    // the start-up text ahead of it
  // Set by the caller: a stream that ends without the mark keeps its bytes
  // in `held` (they are ssh's own words then) rather than passing them on.
  bool hold = false;
  std::string held;
};

// A helper's stdout (or stderr) stream without the start-up text ahead of
// the frame mark. Looks for the mark in the first MiB only; a stream without
// it passes through whole, unless `news` holds it.
class FrameSkipReader final : public platform::ByteReader {
 public:
  explicit FrameSkipReader(std::unique_ptr<platform::ByteReader> pipe, std::shared_ptr<FrameNews> news = nullptr)
      : pipe_(std::move(pipe)), news_(std::move(news)) {}
  std::size_t read(std::span<char> buffer, std::error_code& error) override;

  static constexpr std::size_t kChunk = 8192;
  static constexpr std::size_t kSearchLimit = 1048576;

 private:
  std::string pending_;
  std::size_t served_ = 0;  // bytes of pending_ already handed out
  std::unique_ptr<platform::ByteReader> pipe_;
  std::shared_ptr<FrameNews> news_;
  bool searching_ = true;
};

// ---- the helper-call layer ----------------------------------------------

// Caps of a one-process call's answer.
inline constexpr std::size_t kStdoutCap = 67108864;
inline constexpr std::size_t kStderrCap = 65536;

// The verbs that may go through a Windows helper's long-lived session.
bool is_session_verb(std::string_view verb);
// The verbs a Unix helper's session serves (its script's cut for the
// session defines them).
bool is_unix_session_verb(std::string_view verb);

// Lets one thread give up the one-process helper calls another thread is
// waiting on: once armed, a cancel ends each running call's ssh and fails
// every later call at once.
class CallCanceller {
 public:
  void arm();
  bool armed() const;
  // Cancels when armed; whether it did.
  bool cancel_if_armed();
  bool cancelled() const;
  // A call's ssh started; false when the calls are cancelled already (the
  // caller then ends it itself).
  bool enter(spawn::ProcessId pid);
  // The call's ssh ended.
  void leave(spawn::ProcessId pid);

 private:
  mutable std::mutex mutex_;
  bool armed_ = false;
  bool cancelled_ = false;
  std::vector<spawn::ProcessId> live_;
};

// The HelperCall of one host. Borrows the target and the context.
class HelperHost final : public HelperCall {
 public:
  HelperHost(const ssh::SshTarget& target, const ssh::SshContext& context, HelperRoute route)
      : target(target), context(context), route(route) {}

  Result<std::string> call(const Invocation& invocation) override;
  Result<std::string> call_with_input(const Invocation& invocation, std::string_view input) override;
  Result<void> call_streaming(const Invocation& invocation, const StreamWriter& writer) override;
  bool keeps_subsecond_times() const override { return route == HelperRoute::Unix; }

  const ssh::SshTarget& target;
  const ssh::SshContext& context;
  HelperRoute route;
  // Set for calls another thread may give up.
  CallCanceller* canceller = nullptr;
};

Result<std::string> call_helper(const HelperHost& host, const Invocation& invocation);
Result<std::string> call_helper_with_input(const HelperHost& host, const Invocation& invocation,
                                           std::string_view input);
Result<void> call_helper_streaming(const HelperHost& host, const Invocation& invocation, const StreamWriter& writer);

// The session route: nothing when this call cannot use a session.
std::optional<Result<std::string>> call_via_session(const HelperHost& host, const Invocation& invocation,
                                                    std::string_view input);

// The probe verb through the host's session, which serves no probe
// otherwise: for a single candidate, whose session is opened beside its pick
// anyway. Nothing when the session cannot answer (it could not be opened at
// this address, or broke): the pick's own call then goes as ever. A helper
// that answered with a failure is the error, as is a Ctrl-C.
std::optional<Result<std::string>> probe_via_session(const HelperHost& host, const Invocation& invocation);

// Where the user hears what befalls a host's calls (a helper that waits on
// another run's lock, a session given up, a sync started over), one status
// line each: the run sets its note printer here; until then a note is a
// status line in the colours the terminal takes.
using WaitNotes = std::function<void(const std::string&)>;
void set_wait_notes(WaitNotes notes);
// One such line.
void note(const std::string& text);
// The note of a call that found the helper's session broken (`why`), after
// which calls go by one process each.
std::string broken_session_note(std::string_view host, std::error_code why);

// Whether a call ended for running out its deadline: its helper waited (on
// a lock) or gave no answer as long as the verb may take.
bool ran_out_of_time(const Error& error);

// Starts the login of a Unix host's session before anything asks it a
// question, so that the login runs beside the caller's own work; the
// session's first call takes it. Nothing when sessions are off.
void open_session_ahead(const HelperHost& host);
// Ends the logins started ahead that no call took.
void drop_sessions_ahead();

// Installs the embedded remote.ps1 on a Windows helper (or this machine's
// Windows side) from its stdin; the install keeps it only when its bytes
// match the script's id.
Result<void> install_windows_script(HelperRoute route, const ssh::SshTarget& target, const ssh::SshContext& context);

// One process per call.
Result<std::string> call_over_ssh(const HelperHost& host, const Invocation& invocation);
// The same, its ssh ended when it has not finished within `limit`: for a
// tidying call that must not hold the tool on a helper that stopped
// answering. It tidies after a Ctrl-C, so another Ctrl-C does not end it.
Result<std::string> call_over_ssh_within(const HelperHost& host, const Invocation& invocation,
                                         std::chrono::milliseconds limit);
Result<std::string> call_over_ssh_with_input(const HelperHost& host, const Invocation& invocation,
                                             std::string_view input);
// What a call's helper says of its waits, and the call's deadline.
class WaitWatch;
// An Ssh error of this one leaves the host's name empty for the caller.
// With `bound`, its ssh is ended at the watch's deadline, and the error says
// what the helper waited for.
Result<void> call_over_ssh_streaming(spawn::ChildCommand command, const StreamWriter& writer,
                                     const std::shared_ptr<WaitWatch>& bound = nullptr);

// Spawns a prepared command with `input` on its stdin and returns its stdout
// answer; an Ssh error leaves the host's name empty.
Result<std::string> run_with_input(spawn::ChildCommand command, std::string_view input);

// A prepared command run to its end with capped outputs: stdin the null
// device, or `input` written on a thread of its own while the outputs are
// read. A helper that stops reading early is judged by its exit status;
// `input_error` says whether the input failed to go through.
struct CappedRun {
  HelperOutput output;
  std::error_code input_error;
};
spawn::OsResult<CappedRun> run_capped(spawn::ChildCommand command, std::optional<std::string_view> input);

// A captured helper's output: the answer is the stdout after the frame
// mark; a stdout cut at `stdout_cap` is logged.
HelperOutput helper_output(spawn::Captured captured, std::size_t stdout_cap);

// The text that stands for a failed call: stderr decoded lossily, trimmed.
std::string stderr_text(std::string_view bytes);

}  // namespace yarvo::remote
