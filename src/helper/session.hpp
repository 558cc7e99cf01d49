#pragma once
// One long-lived helper process per host that serves many verb calls over
// framed requests: on a Windows helper a PowerShell process, so a sync
// exchange does not start PowerShell anew for each verb; on a Unix helper
// the bash script over one ssh connection, so the short calls of a run do
// not each pay a handshake. A session is only ever an optimisation:
// whenever it answers nothing, the caller runs the verb as a process of its
// own.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "platform/pipe.hpp"
#include "helper/spawn.hpp"

namespace yarvo::session {

template <class T>
using Result = base::Result<T, std::string>;

inline constexpr std::size_t kInputCap = 33554432;  // request input
inline constexpr std::size_t kOutCap = 67108864;    // answer stdout
inline constexpr std::size_t kErrCap = 65536;       // answer stderr
inline constexpr std::size_t kWordsCap = 1048576;   // request words, NULs included
// A line the helper sends (the start line, an answer's line of numbers), and
// all of a login banner before the start line: a helper that goes past
// either is not a session.
inline constexpr std::size_t kLineCap = 4096;
inline constexpr std::size_t kBannerCap = 8192;
inline constexpr std::string_view kStartLine = "yarvo-session1";
// How long a session may take to come up (the login included), and an
// exchange whose caller names no time of its own. Past it the session's
// process is ended.
inline constexpr std::chrono::milliseconds kStartDeadline{30000};
inline constexpr std::chrono::milliseconds kExchangeDeadline{30000};
// How long a helper may say nothing at all while it owes an answer: a
// helper says every few seconds that its verb still works (or what it waits
// for), so silence this long is a session that hangs, not a slow verb.
// YARVO_TEST_SILENCE_MS sets it for tests.
inline constexpr std::chrono::milliseconds kSilenceLimit{30000};
std::chrono::milliseconds silence_limit();
// A time a test sets through the environment variable `name`, in
// milliseconds; `fallback` when it is unset or no time a test means (zero,
// or past a day).
std::chrono::milliseconds test_time(std::string_view name, std::chrono::milliseconds fallback);
// The text of a helper's word that it still waits (what it waits for).
inline constexpr std::size_t kWaitTextCap = 4096;

// The session's own I/O failures.
enum class Errc {
  input_too_large = 1,
  frame_too_large,
  answer_too_large,
  ended,
  answer_not_understood,
  line_too_long,
  no_answer_in_time,
  given_up,
  fell_silent,
  // The session had ended before the call, while nothing went on in it: a
  // request that could not be written, or whose answer ended before the
  // helper said a byte of it.
  ended_while_idle,
  // Another exchange's failure ended the session while this one was under
  // way or waiting for its turn: that one tells what happened.
  ended_by_another,
};

// A caller that may stop waiting for its answer: asked every few
// milliseconds while it waits.
using GiveUp = std::function<bool()>;

// Told, each time the helper says it still waits before it answers, what it
// waits for (its own words, e.g. another run's lock).
using Waiting = std::function<void(std::string_view what)>;
// Told each time the helper says its verb still works, and no more.
using Working = std::function<void()>;
// Told as the helper takes a request's input: how many of its `total`
// bytes it took so far (`total` of them once it took the last).
using Sending = std::function<void(std::size_t taken, std::size_t total)>;

// Which bound of a call ran out.
enum class Ran { Silence, Work };

// How long one call to a helper may go, the one rule for every call,
// whatever carries it: `deadline` of the helper's own work, counted from
// the last byte of its input it took (from its end once it is all
// written) or of its answer that came, however much it says meanwhile, so
// that a transfer that flows either way is never cut; and, while its input goes or where the helper beats (says
// every few seconds that it still works), `silence` without a sign that it
// is there (a byte of the input taken, a byte or word from it). A `silence`
// of zero is the deadline (and, run out, it is the work's bound that ran
// out). `waiting` and `working` hear the helper's words that it is still
// there, whatever their framing; `sending` hears how far the input went.
struct Patience {
  using Clock = std::chrono::steady_clock;
  std::chrono::milliseconds deadline = kExchangeDeadline;
  std::chrono::milliseconds silence{0};
  Waiting waiting;
  Working working;
  Sending sending;

  // The bound that ran out at `now`, if one did: the helper last took
  // input at `taken`, the last sign of life came at `alive`; `input_done`
  // says whether the input is all written, `beats` whether the helper
  // beats.
  std::optional<Ran> over(Clock::time_point now, Clock::time_point taken, Clock::time_point alive, bool input_done,
                          bool beats) const;
};

// Finds where this process was stopped while a bound counted (a laptop
// asleep, a job stopped at its terminal and taken up again): a bound is
// looked at every few milliseconds, so a look that comes long after the one
// before it says the process did not run between them, whatever the clock
// made of that time. The time stopped is no time the helper took: a bound
// counts from the last wake at the earliest.
class Wakes {
 public:
  using Clock = std::chrono::steady_clock;
  // A gap between looks this long is a stop, not a busy machine's delay.
  static constexpr std::chrono::milliseconds kStopped{1000};
  // Looked at `now`: the last wake so far (the clock's earliest before any).
  Clock::time_point look(Clock::time_point now);

 private:
  std::optional<Clock::time_point> last_;
  Clock::time_point woke_ = Clock::time_point::min();
};

// How requests and answers are framed. `Binary`: the Windows helper's frames
// (big-endian 32-bit lengths). `Lines`: the Unix helper's, whose bash cannot
// read a NUL byte of a length without starting a process: a request is the
// line "WORDS BYTES", the words each ended by a NUL, then the input; an
// answer is the line "CODE OUT ERR", then both outputs (decimal numbers).
enum class Framing { Binary, Lines };
const std::error_category& category();
std::error_code make_error_code(Errc e);

// Collects a streamed call's input for a session: a write that would take
// the buffer past 32 MiB sets the overflow flag and fails whole, so the
// caller goes by one process instead.
class CappedInput final : public platform::ByteSink {
 public:
  CappedInput(std::string& buffer, bool& overflow) : buffer_(buffer), overflow_(overflow) {}
  std::error_code write(std::string_view bytes) override;

 private:
  std::string& buffer_;
  bool& overflow_;
};

// One exchange's answer.
struct Answer {
  std::string out;
  std::string err;
  std::int32_t code = 0;
  bool operator==(const Answer&) const = default;
};

// The request frame: argument-block length, input length (big-endian u32),
// every word NUL-terminated, the input.
base::Result<std::string, std::error_code> request_frame(const std::vector<std::string>& words,
                                                            std::string_view input);
// The answer frame as the helper writes it (for tests and fakes).
std::string answer_frame(const Answer& answer);

// The same two in the line framing.
std::string request_lines(const std::vector<std::string>& words, std::string_view input);
std::string answer_lines(const Answer& answer);

// The helper's word, before an answer, that it still waits for `what`: in
// the line framing the line "wait WHAT"; in the binary framing a head whose
// out length is 0xFFFFFFFF (past any cap, so never an answer's) and whose
// err length is that of WHAT, then WHAT.
std::string waiting_lines(std::string_view what);
std::string waiting_frame(std::string_view what);

// The helper's word, before an answer, that its verb still works and no
// more: in the line framing the line "busy"; in the binary framing a head
// whose out length is 0xFFFFFFFE and whose err length is 0. It counts as
// heard and is otherwise ignored.
std::string busy_lines();
std::string busy_frame();

// The one reader of a helper's words that it is still there, whatever their
// framing, a line without its line feed: `wait_mark` and what it waits for
// ("wait " on a session's lines and for a binary head, "\001yarvo-wait " on
// the stderr of a verb by a process of its own), or, on a session, "busy".
// Tells `patience` and says whether the line was such a word.
bool hear_line(std::string_view line, std::string_view wait_mark, const Patience& patience);

// Reads through an 8 KiB buffer: the start line, then exact-length fields.
class BufferedReader {
 public:
  explicit BufferedReader(std::unique_ptr<platform::ByteReader> source) : source_(std::move(source)) {}
  // One line without its line feed; at the end of the stream, what was read.
  // A line longer than `cap` bytes is Errc::line_too_long (`line` then holds
  // what was read of it, a little past the cap at most).
  std::error_code read_line(std::string& line, std::size_t cap = kLineCap);
  // Exactly n bytes appended to `out`; an early end is Errc::ended.
  std::error_code read_exact(std::size_t n, std::string& out);
  // Whether the stream ended and every byte of it was read.
  bool at_end() const { return ended_ && at_ == buffer_.size(); }
  // When bytes last came (the reader's making, before any): read by the
  // thread that watches the helper's silence.
  std::chrono::steady_clock::time_point last_heard() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(heard_.load()));
  }

  static constexpr std::size_t kBuffer = 8192;

 private:
  std::error_code fill();
  std::unique_ptr<platform::ByteReader> source_;
  std::string buffer_;
  std::size_t at_ = 0;
  bool ended_ = false;
  std::atomic<std::chrono::steady_clock::rep> heard_{std::chrono::steady_clock::now().time_since_epoch().count()};
};

// One request and its answer over a writer and a reader.
using FrameWriter = std::function<std::error_code(std::string_view)>;
base::Result<Answer, std::error_code> exchange_frames(const FrameWriter& write, BufferedReader& read,
                                                         const std::vector<std::string>& words,
                                                         std::string_view input, std::size_t out_cap,
                                                         Framing framing = Framing::Binary,
                                                         const Waiting& waiting = {}, const Working& working = {});

// A running session process.
class Session {
 public:
  Session(spawn::Child child, std::unique_ptr<BufferedReader> out, Framing framing = Framing::Binary);
  Session(Session&&) noexcept = default;
  Session& operator=(Session&&) noexcept = default;
  // Closes its stdin, terminates the process, waits for it.
  ~Session();

  // One request and its answer. Callers on several threads may exchange at
  // once: each request is written as it comes, answers are read in the order
  // the requests went, so the helper can work on the next while it answers
  // one. Not answered whole within `deadline` (counted from the write, then
  // again from this answer's turn), the session's process is ended and the
  // exchange fails with Errc::no_answer_in_time (Errc::fell_silent for a
  // helper silent past its Patience's silence); after any failure the
  // session is of no use, and exchanges not yet answered fail with
  // Errc::ended_by_another. With `give_up`, the answer is read on a thread of the
  // session's own: once give_up says so the exchange fails with
  // Errc::given_up at once, and the answer is read and dropped in its turn,
  // the session staying of use.
  base::Result<Answer, std::error_code> exchange(const std::vector<std::string>& words, std::string_view input,
                                                    std::size_t out_cap,
                                                    std::chrono::milliseconds deadline = kExchangeDeadline,
                                                    const GiveUp& give_up = {});
  // The same, where the helper may also fall silent for no longer than
  // `patience.silence` (counted, as the deadline, from this answer's turn;
  // its words that it waits count as heard).
  base::Result<Answer, std::error_code> exchange(const std::vector<std::string>& words, std::string_view input,
                                                    std::size_t out_cap, const Patience& patience,
                                                    const GiveUp& give_up = {});

 private:
  struct Order;
  static base::Result<Answer, std::error_code> read_in_turn(Order& order, spawn::Child& child, BufferedReader& out,
                                                           Framing framing, std::uint64_t ticket,
                                                           std::size_t out_cap, const Patience& patience);
  // Whether this call was the first to find the order broken.
  static bool mark_broken(Order& order);

  std::unique_ptr<spawn::Child> child_;
  std::unique_ptr<BufferedReader> out_;
  Framing framing_ = Framing::Binary;
  // Requests are numbered as written; the reader whose number is next reads.
  // Behind unique_ptr so that a Session stays movable.
  struct Order {
    std::mutex write_mutex;
    std::mutex read_mutex;
    std::condition_variable turn;
    std::uint64_t written = 0;
    std::uint64_t answered = 0;
    std::uint64_t input_until = 0;  // answered must reach it before a write
    std::atomic<bool> broken{false};
    // The readers of answers whose callers may give up, joined at the end.
    struct Reader {
      std::thread thread;
      std::shared_ptr<std::atomic<bool>> finished;
    };
    std::mutex readers_mutex;
    std::vector<Reader> readers;
  };
  std::unique_ptr<Order> order_ = std::make_unique<Order>();
  // Drains the session's stderr for its whole life: programs a verb starts
  // inherit it, and a full pipe would stall the helper mid-answer.
  std::unique_ptr<std::thread> drain_;
};

// Starts a prepared command with three pipes and checks its start line. On
// a mismatch the process is ended before its stderr is read, and the
// failure is the trimmed line followed by the trimmed stderr.
//
// `after_line`, when not empty, is a line the start line follows: whatever
// comes before it (a login banner, kBannerCap bytes at most) is skipped; a
// line that ends with it counts, since a banner need not end with a line
// feed. A start line that has not come within `deadline` is a failure too.
struct StartRule {
  Framing framing = Framing::Binary;
  std::string_view after_line;
  std::chrono::milliseconds deadline = kStartDeadline;
};
Result<std::unique_ptr<Session>> spawn(spawn::ChildCommand command, const StartRule& rule = {});

// A session process started but not yet checked, so that its login runs
// while the caller does other work. Dropped unchecked, the process is ended.
class Starting {
 public:
  explicit Starting(spawn::Child child);
  Starting(Starting&&) noexcept = default;
  Starting& operator=(Starting&&) noexcept = default;
  ~Starting();

 private:
  friend Result<std::unique_ptr<Session>> await_start(Starting starting, const StartRule& rule);
  std::unique_ptr<spawn::Child> child_;
};

// The first half of spawn: the process with its three pipes.
Result<Starting> start(spawn::ChildCommand command);
// The second half: its start line checked as spawn checks it.
Result<std::unique_ptr<Session>> await_start(Starting starting, const StartRule& rule = {});

// Whether sessions are on: YARVO_NO_SESSION unset, empty or "0".
bool enabled();

// Starts the session of one host (installing the script once if needed).
using Opener = std::function<Result<std::unique_ptr<Session>>()>;

// The answer through the session registered under `key` ("WindowsSsh/box1"),
// started by `open` on first use; nothing when the call must go by one
// process: sessions off, input above 32 MiB or words above 1 MiB, the
// session could not start, broke or did not answer within `deadline` (it
// then stays off for the rest of the process).
// With `give_up`, a caller that stops waiting gets nothing and `*given_up`
// is set: the call must not go by a process then, and the session stays on.
std::optional<Answer> call(const std::string& key, const Opener& open, const std::vector<std::string>& words,
                           std::string_view input, std::chrono::milliseconds deadline = kExchangeDeadline,
                           const GiveUp& give_up = {}, bool* given_up = nullptr);
// The same with a limit on the helper's silence too (Session::exchange).
// `*broke`, when given, says why this call's own exchange broke the session
// (left alone when another call's failure ended it, or a Ctrl-C did).
std::optional<Answer> call(const std::string& key, const Opener& open, const std::vector<std::string>& words,
                           std::string_view input, const Patience& patience, const GiveUp& give_up = {},
                           bool* given_up = nullptr, std::error_code* broke = nullptr);

}  // namespace yarvo::session

template <>
struct std::is_error_code_enum<yarvo::session::Errc> : std::true_type {};
