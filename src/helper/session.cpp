#include "helper/session.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <condition_variable>
#include <map>
#include <mutex>

#include <fmt/format.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/ioctl.h>
#endif

#include "base/env.hpp"
#include "base/utf8.hpp"
#include "cli/cli.hpp"
#include "cli/log.hpp"
#include "platform/interrupt.hpp"

namespace yarvo::session {

namespace {

constexpr std::string_view kTarget = "yarvo::session";

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "session"; }
  std::string message(int e) const override {
    switch (static_cast<Errc>(e)) {
      case Errc::input_too_large: return "input too large for a session";
      case Errc::frame_too_large: return "frame too large";
      case Errc::answer_too_large: return "the helper's answer is too large";
      case Errc::ended: return "the session's output ended";
      case Errc::answer_not_understood: return "the helper's answer is not understood";
      case Errc::line_too_long: return "a line from the helper is longer than a session allows";
      case Errc::no_answer_in_time: return "the helper's session did not answer in time";
      case Errc::given_up: return "the call was given up";
      case Errc::fell_silent: return "the helper's session fell silent";
      case Errc::ended_while_idle: return "the helper's session had ended while idle";
      case Errc::ended_by_another: return "the session was ended by another call's failure";
    }
    return "session error";
  }
};

void put_u32(std::string& out, std::uint32_t v) {
  out += static_cast<char>((v >> 24) & 0xFF);
  out += static_cast<char>((v >> 16) & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

std::uint32_t get_u32(std::string_view in) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(in[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(in[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(in[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(in[3]));
}

constexpr std::uint64_t kFrameLimit = 4294967296ULL;
// The out length of a binary head that is the helper's word that it waits.
constexpr std::uint32_t kWaitingMark = 0xFFFFFFFFU;
constexpr std::string_view kWaitingLine = "wait ";
// The same for the word that the verb still works.
constexpr std::uint32_t kBusyMark = 0xFFFFFFFEU;
constexpr std::string_view kBusyLine = "busy";

std::string trimmed(std::string_view text) { return std::string(utf8::trim_white_space(text)); }

#ifdef _WIN32
constexpr int kEndNow = SIGTERM;  // any signal terminates a child there
#else
constexpr int kEndNow = SIGKILL;
#endif

// Ends a session's process once `over` says a bound of its call ran out,
// unless dropped before: its output then ends, and whatever read or write
// waits on the process returns. The child is not waited for here, so its
// pid stays its own. `over` is told the last wake from a stop of this
// process, from which its bounds count at the earliest.
class Alarm {
 public:
  using Over = std::function<std::optional<Ran>(Wakes::Clock::time_point woke)>;
  Alarm(spawn::Child& child, Over over)
      : thread_([this, &child, over = std::move(over)] {
          std::unique_lock lock(mutex_);
          Wakes wakes;
          while (!cv_.wait_for(lock, kLook, [this] { return dropped_; })) {
            if (const auto ran = over(wakes.look(Wakes::Clock::now()))) {
              rang_ = true;
              ran_ = *ran;
              child.kill(kEndNow);
              return;
            }
          }
        }) {}
  // How often a bound is looked at.
  static constexpr std::chrono::milliseconds kLook{50};
  ~Alarm() {
    {
      std::lock_guard lock(mutex_);
      dropped_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  bool rang() {
    std::lock_guard lock(mutex_);
    return rang_;
  }
  // The error of an exchange it ended.
  std::error_code error() {
    std::lock_guard lock(mutex_);
    return ran_ == Ran::Silence ? make_error_code(Errc::fell_silent) : make_error_code(Errc::no_answer_in_time);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool dropped_ = false;
  bool rang_ = false;
  Ran ran_ = Ran::Work;
  std::thread thread_;  // last: it starts once the rest is there
};

// How many bytes wait unread in the pipe (0 when it cannot tell).
std::size_t unread_bytes(spawn::NativeHandle pipe) {
  if (pipe == spawn::kNoHandle) return 0;
#ifdef _WIN32
  DWORD available = 0;
  if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return 0;
  return available;
#else
  int available = 0;
  if (::ioctl(pipe, FIONREAD, &available) != 0 || available < 0) return 0;
  return static_cast<std::size_t>(available);
#endif
}

// A second handle of a pipe's reading end, kept beside its reader to look at
// what waits in it; none when it cannot be made.
spawn::NativeHandle second_handle(spawn::NativeHandle pipe) {
#ifdef _WIN32
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), pipe, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return spawn::kNoHandle;
  }
  return copy;
#else
  const int copy = ::fcntl(pipe, F_DUPFD_CLOEXEC, 0);
  return copy < 0 ? spawn::kNoHandle : copy;
#endif
}

std::size_t words_size(const std::vector<std::string>& words) {
  std::size_t size = 0;
  for (const auto& word : words) size += word.size() + 1;
  return size;
}

}  // namespace

const std::error_category& category() {
  static const Category instance;
  return instance;
}

std::error_code make_error_code(Errc e) { return {static_cast<int>(e), category()}; }

std::error_code CappedInput::write(std::string_view bytes) {
  if (bytes.size() > kInputCap - buffer_.size()) {
    overflow_ = true;
    return Errc::input_too_large;
  }
  buffer_.append(bytes);
  return {};
}

base::Result<std::string, std::error_code> request_frame(const std::vector<std::string>& words,
                                                            std::string_view input) {
  std::string block;
  for (const auto& word : words) {
    block += word;
    block += '\0';
  }
  if (block.size() >= kFrameLimit || input.size() >= kFrameLimit) return make_error_code(Errc::frame_too_large);
  std::string frame;
  frame.reserve(8 + block.size() + input.size());
  put_u32(frame, static_cast<std::uint32_t>(block.size()));
  put_u32(frame, static_cast<std::uint32_t>(input.size()));
  frame += block;
  frame += input;
  return frame;
}

std::string answer_frame(const Answer& answer) {
  std::string frame;
  put_u32(frame, static_cast<std::uint32_t>(answer.code));
  put_u32(frame, static_cast<std::uint32_t>(answer.out.size()));
  put_u32(frame, static_cast<std::uint32_t>(answer.err.size()));
  frame += answer.out;
  frame += answer.err;
  return frame;
}

std::string request_lines(const std::vector<std::string>& words, std::string_view input) {
  std::string frame = fmt::format("{} {}\n", words.size(), input.size());
  for (const auto& word : words) {
    frame += word;
    frame += '\0';
  }
  frame += input;
  return frame;
}

std::string answer_lines(const Answer& answer) {
  return fmt::format("{} {} {}\n", answer.code, answer.out.size(), answer.err.size()) + answer.out + answer.err;
}

std::string waiting_lines(std::string_view what) { return fmt::format("wait {}\n", what); }

std::string waiting_frame(std::string_view what) {
  std::string frame;
  put_u32(frame, 0);
  put_u32(frame, kWaitingMark);
  put_u32(frame, static_cast<std::uint32_t>(what.size()));
  frame += what;
  return frame;
}

std::string busy_lines() { return std::string(kBusyLine) + "\n"; }

Wakes::Clock::time_point Wakes::look(Clock::time_point now) {
  if (last_ && now - *last_ >= kStopped) woke_ = now;
  last_ = now;
  return woke_;
}

std::optional<Ran> Patience::over(Clock::time_point now, Clock::time_point taken, Clock::time_point alive,
                                  bool input_done, bool beats) const {
  const auto quiet = silence.count() > 0 ? silence : deadline;
  if ((!input_done || beats) && now - std::max(taken, alive) >= quiet) {
    return silence.count() > 0 ? Ran::Silence : Ran::Work;
  }
  if (now - taken >= deadline) return Ran::Work;
  return std::nullopt;
}

bool hear_line(std::string_view line, std::string_view wait_mark, const Patience& patience) {
  if (line.starts_with(wait_mark)) {
    if (patience.waiting) patience.waiting(line.substr(wait_mark.size()));
    return true;
  }
  if (wait_mark != kWaitingLine || line != kBusyLine) return false;
  if (patience.working) patience.working();
  return true;
}

std::string busy_frame() {
  std::string frame;
  put_u32(frame, 0);
  put_u32(frame, kBusyMark);
  put_u32(frame, 0);
  return frame;
}

std::error_code BufferedReader::fill() {
  if (at_ == buffer_.size()) {
    buffer_.clear();
    at_ = 0;
  }
  const std::size_t had = buffer_.size();
  buffer_.resize(had + kBuffer);
  std::error_code error;
  const std::size_t n = source_->read(std::span<char>(buffer_.data() + had, kBuffer), error);
  buffer_.resize(had + n);
  if (n > 0) heard_.store(std::chrono::steady_clock::now().time_since_epoch().count());
  if (error) return error;
  if (n == 0) {
    ended_ = true;
    return Errc::ended;
  }
  return {};
}

std::error_code BufferedReader::read_line(std::string& line, std::size_t cap) {
  line.clear();
  for (;;) {
    const auto nl = buffer_.find('\n', at_);
    if (nl != std::string::npos) {
      line.append(buffer_, at_, nl - at_);
      at_ = nl + 1;
      return line.size() > cap ? make_error_code(Errc::line_too_long) : std::error_code();
    }
    line.append(buffer_, at_);
    at_ = buffer_.size();
    if (line.size() > cap) return Errc::line_too_long;
    if (const auto error = fill()) return error == std::error_code(Errc::ended) ? std::error_code() : error;
  }
}

std::error_code BufferedReader::read_exact(std::size_t n, std::string& out) {
  while (n > 0) {
    if (at_ == buffer_.size()) {
      if (const auto error = fill()) return error;
    }
    const std::size_t take = std::min(n, buffer_.size() - at_);
    out.append(buffer_, at_, take);
    at_ += take;
    n -= take;
  }
  return {};
}

namespace {

// "CODE OUT ERR": three decimal numbers, the code possibly negative.
std::optional<std::array<std::int64_t, 3>> answer_line_fields(std::string_view line) {
  std::array<std::int64_t, 3> fields{};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::size_t end = std::min(line.find(' '), line.size());
    std::string_view field = line.substr(0, end);
    line.remove_prefix(end == line.size() ? end : end + 1);
    const bool negative = i == 0 && field.starts_with('-');
    if (negative) field.remove_prefix(1);
    if (field.empty() || field.size() > 10) return std::nullopt;
    std::int64_t value = 0;
    for (char c : field) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    fields[i] = negative ? -value : value;
  }
  if (!line.empty() || fields[0] < INT32_MIN || fields[0] > INT32_MAX) return std::nullopt;
  return fields;
}

std::error_code write_request(const FrameWriter& write, const std::vector<std::string>& words,
                              std::string_view input, Framing framing) {
  if (framing == Framing::Lines) return write(request_lines(words, input));
  auto frame = request_frame(words, input);
  if (!frame) return frame.error();
  return write(frame.value());
}

// `answering`, when given, is set once the answer's head is read: what
// comes from there on is the answer itself.
base::Result<Answer, std::error_code> read_answer(BufferedReader& read, std::size_t out_cap, Framing framing,
                                                  const Patience& patience,
                                                  std::atomic<bool>* answering = nullptr) {
  std::uint64_t out_size = 0;
  std::uint64_t err_size = 0;
  Answer answer;
  for (;;) {
    if (framing == Framing::Lines) {
      std::string line;
      if (const auto error = read.read_line(line)) return error;
      if (hear_line(line, kWaitingLine, patience)) continue;
      const auto fields = answer_line_fields(line);
      if (!fields) return line.empty() ? make_error_code(Errc::ended) : make_error_code(Errc::answer_not_understood);
      answer.code = static_cast<std::int32_t>((*fields)[0]);
      out_size = static_cast<std::uint64_t>((*fields)[1]);
      err_size = static_cast<std::uint64_t>((*fields)[2]);
    } else {
      std::string head;
      if (const auto error = read.read_exact(12, head)) return error;
      answer.code = static_cast<std::int32_t>(get_u32(head));
      out_size = get_u32(std::string_view(head).substr(4));
      err_size = get_u32(std::string_view(head).substr(8));
      if (out_size == kWaitingMark) {
        if (err_size > kWaitTextCap) return make_error_code(Errc::answer_too_large);
        std::string what;
        if (const auto error = read.read_exact(static_cast<std::size_t>(err_size), what)) return error;
        hear_line(std::string(kWaitingLine) + what, kWaitingLine, patience);
        continue;
      }
      if (out_size == kBusyMark) {
        if (err_size != 0) return make_error_code(Errc::answer_not_understood);
        hear_line(kBusyLine, kWaitingLine, patience);
        continue;
      }
    }
    break;
  }
  if (out_size > out_cap || err_size > kErrCap) return make_error_code(Errc::answer_too_large);
  if (answering != nullptr) answering->store(true);
  if (const auto error = read.read_exact(static_cast<std::size_t>(out_size), answer.out)) return error;
  if (const auto error = read.read_exact(static_cast<std::size_t>(err_size), answer.err)) return error;
  return answer;
}

}  // namespace

base::Result<Answer, std::error_code> exchange_frames(const FrameWriter& write, BufferedReader& read,
                                                         const std::vector<std::string>& words,
                                                         std::string_view input, std::size_t out_cap,
                                                         Framing framing, const Waiting& waiting,
                                                         const Working& working) {
  if (const auto error = write_request(write, words, input, framing)) return error;
  return read_answer(read, out_cap, framing, Patience{kExchangeDeadline, {}, waiting, working, {}});
}

Session::Session(spawn::Child child, std::unique_ptr<BufferedReader> out, Framing framing)
    : child_(std::make_unique<spawn::Child>(std::move(child))), out_(std::move(out)), framing_(framing) {
  if (child_->stderr_pipe().valid()) {
    auto err = std::make_shared<platform::PipeReader>(child_->stderr_pipe().release());
    drain_ = std::make_unique<std::thread>([err] {
      char buf[8192];
      for (;;) {
        std::error_code error;
        if (err->read(buf, error) == 0) return;
      }
    });
  }
}

Session::~Session() {
  if (child_ != nullptr) {
    child_->stdin_pipe().reset();
    child_->kill(SIGTERM);
    (void)child_->wait();
  }
  if (drain_ != nullptr && drain_->joinable()) drain_->join();
  if (order_ != nullptr) {
    // The process is gone: what a reader still waits for ends now.
    mark_broken(*order_);
    std::lock_guard lock(order_->readers_mutex);
    for (auto& reader : order_->readers) reader.thread.join();
  }
}

base::Result<Answer, std::error_code> Session::exchange(const std::vector<std::string>& words,
                                                           std::string_view input, std::size_t out_cap,
                                                           std::chrono::milliseconds deadline, const GiveUp& give_up) {
  return exchange(words, input, out_cap, Patience{deadline, {}, {}, {}, {}}, give_up);
}

base::Result<Answer, std::error_code> Session::exchange(const std::vector<std::string>& words,
                                                           std::string_view input, std::size_t out_cap,
                                                           const Patience& patience, const GiveUp& give_up) {
  Order& order = *order_;
  std::uint64_t ticket = 0;
  using Clock = std::chrono::steady_clock;
  Clock::time_point start;
  // Whether no other request was under way as this one went.
  bool idle = false;
  {
    std::lock_guard write_lock(order.write_mutex);
    {
      // A request's input may be read by a program that reads ahead of it
      // (head on macOS): nothing follows it until it is answered.
      std::unique_lock read_lock(order.read_mutex);
      order.turn.wait(read_lock, [&] { return order.answered >= order.input_until || order.broken.load(); });
      idle = order.answered == order.written;
    }
    if (order.broken.load()) return make_error_code(Errc::ended_by_another);
    ticket = order.written++;
    if (!input.empty()) order.input_until = ticket + 1;
    const spawn::NativeHandle fd = child_->stdin_pipe().get();
    // The request goes in pieces, each taken a sign that the helper is
    // there, as is what it says meanwhile of the requests before.
    start = Clock::now();
    std::atomic<Clock::rep> took{start.time_since_epoch().count()};
    const BufferedReader& heard = *out_;
    // Nothing reads the helper's words while the request goes; those that
    // come meanwhile (it says it is there as it reads a slow input, or of
    // the requests before) are signs of life all the same.
    const spawn::NativeHandle said_on = child_->stdout_pipe().get();
    std::size_t unread = unread_bytes(said_on);
    Clock::time_point said = start;
    Alarm alarm(*child_, [&](Clock::time_point woke) {
      const auto now = Clock::now();
      if (const std::size_t more = unread_bytes(said_on); more != unread) {
        unread = more;
        said = now;
      }
      const auto taken = std::max({start, Clock::time_point(Clock::duration(took.load())), woke});
      return patience.over(now, taken, std::max({said, heard.last_heard(), woke}), false, true);
    });
    const auto write = [fd, &took, &patience, total = input.size()](std::string_view bytes) {
      // Small pieces: a write to a pipe returns once all its bytes are in,
      // so a slow link is heard taking them piece by piece, and a piece
      // takes far less than the silence allowed even at a modem's rate.
      constexpr std::size_t kPiece = 16384;
      // The request ends with its input; the caller hears how far that went.
      const std::size_t head = bytes.size() - std::min(total, bytes.size());
      for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
        if (auto error = platform::write_all(fd, bytes.substr(at, kPiece))) return error;
        took.store(Clock::now().time_since_epoch().count());
        const std::size_t sent = std::min(bytes.size(), at + kPiece);
        if (patience.sending && total > 0 && sent > head) patience.sending(sent - head, total);
      }
      return std::error_code();
    };
    if (const auto error = write_request(write, words, input, framing_)) {
      const bool first = mark_broken(order);
      if (alarm.rang()) return alarm.error();
      if (!first) return make_error_code(Errc::ended_by_another);
      if (idle && heard.last_heard() < start) return make_error_code(Errc::ended_while_idle);
      return error;
    }
  }
  // A session whose output ends before the helper said a byte of the answer
  // to the only request under way had ended before it: a connection that
  // died while nothing went on (a laptop asleep, a helper restarted) is
  // found only when a request goes.
  const auto ended_before = [idle, start, out = out_.get()](base::Result<Answer, std::error_code> answer) {
    if (!answer && answer.error() == make_error_code(Errc::ended) && idle && out->last_heard() < start) {
      return base::Result<Answer, std::error_code>(make_error_code(Errc::ended_while_idle));
    }
    return answer;
  };
  if (!give_up) return ended_before(read_in_turn(order, *child_, *out_, framing_, ticket, out_cap, patience));
  // Read on a thread of the session's own, so that a caller who stops
  // waiting leaves the answer to be read, in its turn, and dropped there.
  struct Pending {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<base::Result<Answer, std::error_code>> answer;
  };
  auto pending = std::make_shared<Pending>();
  {
    std::lock_guard lock(order.readers_mutex);
    // The readers that finished are joined as new ones come: a long job's
    // waits leave no pile of them.
    std::erase_if(order.readers, [](Order::Reader& reader) {
      if (!reader.finished->load()) return false;
      reader.thread.join();
      return true;
    });
    auto finished = std::make_shared<std::atomic<bool>>(false);
    order.readers.push_back({std::thread([&order, child = child_.get(), out = out_.get(), framing = framing_, ticket,
                                          out_cap, patience, pending, finished, ended_before] {
                               auto answer =
                                   ended_before(read_in_turn(order, *child, *out, framing, ticket, out_cap, patience));
                               {
                                 std::lock_guard lock(pending->mutex);
                                 pending->answer.emplace(std::move(answer));
                                 pending->done.notify_all();
                               }
                               finished->store(true);
                             }),
                             finished});
  }
  std::unique_lock lock(pending->mutex);
  while (!pending->answer) {
    if (give_up()) return make_error_code(Errc::given_up);
    pending->done.wait_for(lock, std::chrono::milliseconds(10));
  }
  return std::move(*pending->answer);
}

base::Result<Answer, std::error_code> Session::read_in_turn(Order& order, spawn::Child& child, BufferedReader& out,
                                                           Framing framing, std::uint64_t ticket,
                                                           std::size_t out_cap, const Patience& patience) {
  // Answers come in the order the requests went; the deadline counts from
  // this request's turn, not from the answers before it.
  {
    std::unique_lock read_lock(order.read_mutex);
    order.turn.wait(read_lock, [&] { return order.answered == ticket || order.broken.load(); });
    if (order.answered != ticket) return make_error_code(Errc::ended_by_another);
  }
  using Clock = std::chrono::steady_clock;
  const auto turn = Clock::now();
  // The helper's work is over once its answer comes: the deadline counts
  // from the answer's last byte then, so that an answer that keeps coming
  // over a slow link is never cut.
  std::atomic<bool> answering{false};
  Alarm alarm(child, [&](Clock::time_point woke) {
    const auto heard = out.last_heard();
    const auto taken = answering.load() ? std::max(turn, heard) : turn;
    return patience.over(Clock::now(), std::max(taken, woke), std::max(heard, woke), true, true);
  });
  auto answer = read_answer(out, out_cap, framing, patience, &answering);
  if (!answer) {
    const bool first = mark_broken(order);
    if (alarm.rang()) return alarm.error();
    if (!first) return make_error_code(Errc::ended_by_another);
    return answer;
  }
  {
    std::lock_guard read_lock(order.read_mutex);
    ++order.answered;
  }
  order.turn.notify_all();
  return answer;
}

bool Session::mark_broken(Order& order) {
  bool first = false;
  {
    std::lock_guard read_lock(order.read_mutex);
    first = !order.broken.exchange(true);
  }
  order.turn.notify_all();
  return first;
}

Starting::Starting(spawn::Child child) : child_(std::make_unique<spawn::Child>(std::move(child))) {}

Starting::~Starting() {
  if (child_ == nullptr) return;
  child_->stdin_pipe().reset();
  child_->kill(SIGTERM);
  (void)child_->wait();
}

Result<Starting> start(spawn::ChildCommand command) {
  command.in = spawn::Stdio::Pipe;
  command.out = spawn::Stdio::Pipe;
  command.err = spawn::Stdio::Pipe;
  auto spawned = spawn::spawn_locked(command);
  if (!spawned) return "cannot start: " + spawned.error().message();
  spawn::Child child = std::move(spawned).value();
  if (!child.stdin_pipe().valid() || !child.stdout_pipe().valid()) {
    child.kill(SIGTERM);
    (void)child.wait();
    return std::string("no pipes");
  }
  return Starting(std::move(child));
}

Result<std::unique_ptr<Session>> spawn(spawn::ChildCommand command, const StartRule& rule) {
  auto started = start(std::move(command));
  if (!started) return std::move(started).error();
  return await_start(std::move(started).value(), rule);
}

Result<std::unique_ptr<Session>> await_start(Starting starting, const StartRule& rule) {
  spawn::Child child = std::move(*starting.child_);
  starting.child_.reset();
  const spawn::NativeHandle said = child.stdout_pipe().release();
  auto out = std::make_unique<BufferedReader>(std::make_unique<platform::PipeReader>(said));
  // The child keeps a second handle of its stdout, through which an
  // exchange looks at what the helper said while nothing reads.
  child.stdout_pipe() = spawn::Fd(second_handle(said));
  std::string line;
  bool started = false;
  bool late = false;
  {
    const auto until = std::chrono::steady_clock::now() + rule.deadline;
    Alarm alarm(child, [until](Wakes::Clock::time_point) -> std::optional<Ran> {
      if (std::chrono::steady_clock::now() >= until) return Ran::Work;
      return std::nullopt;
    });
    if (rule.after_line.empty()) {
      const auto error = out->read_line(line);
      started = !error && trimmed(line) == kStartLine;
    } else {
      // What came before the mark is kept for the failure text; a banner
      // line is the mark's line when it ends with the mark.
      std::string seen;
      auto error = out->read_line(line, kBannerCap);
      while (!error && !line.ends_with(rule.after_line) && !out->at_end()) {
        seen += line;
        seen += '\n';
        if (seen.size() > kBannerCap) {
          error = Errc::line_too_long;
          break;
        }
        error = out->read_line(line, kBannerCap);
      }
      if (!error && line.ends_with(rule.after_line)) {
        error = out->read_line(line);
        started = !error && trimmed(line) == kStartLine;
      } else {
        line = seen + line;
      }
    }
    late = !started && alarm.rang();
  }
  if (started) return std::make_unique<Session>(std::move(child), std::move(out), rule.framing);
  // Kept short: the text of a helper that talked on and on is of no use.
  if (line.size() > kLineCap) line.resize(kLineCap);
  // End the process before reading its stderr: a live one would keep the
  // pipe open and the read would wait for it.
  child.stdin_pipe().reset();
  child.kill(SIGTERM);
  (void)child.wait();
  std::string err;
  if (child.stderr_pipe().valid()) {
    platform::PipeReader reader(child.stderr_pipe().release());
    err = platform::read_to_end(reader);
    if (!utf8::is_valid(err)) err.clear();
  }
  if (late) {
    return fmt::format("no start line within {} s{}{}", rule.deadline.count() / 1000, line.empty() ? "" : ": ",
                       trimmed(line) + trimmed(err));
  }
  return trimmed(line) + trimmed(err);
}

std::chrono::milliseconds test_time(std::string_view name, std::chrono::milliseconds fallback) {
  const auto value = env::get(name);
  const auto ms = value ? cli::parse_decimal(*value) : std::nullopt;
  // Past a day is no time a test means; zero would give up at once.
  if (!ms || *ms == 0 || *ms > 86400000) return fallback;
  return std::chrono::milliseconds(static_cast<std::int64_t>(*ms));
}

std::chrono::milliseconds silence_limit() { return test_time("YARVO_TEST_SILENCE_MS", kSilenceLimit); }

bool enabled() {
  const auto value = env::get("YARVO_NO_SESSION");
  return !value || value->empty() || *value == "0";
}

namespace {

struct Slot {
  enum class State { NotStarted, Live, Off };
  std::mutex mutex;
  State state = State::NotStarted;
  // Shared with the exchanges in flight, which go on outside the mutex.
  std::shared_ptr<Session> session;
};

std::shared_ptr<Slot> slot_for(const std::string& key) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::shared_ptr<Slot>> registry;
  std::lock_guard lock(registry_mutex);
  auto& slot = registry[key];
  if (slot == nullptr) slot = std::make_shared<Slot>();
  return slot;
}

// Turns the slot off unless the step it guards finished: an exception in a
// start or an exchange leaves the slot off, never half-live.
struct OffUnlessDone {
  Slot& slot;
  bool done = false;
  ~OffUnlessDone() {
    if (!done) {
      slot.state = Slot::State::Off;
      slot.session.reset();
    }
  }
};

// The session of `slot` broke (`why`) or threw: the slot goes off. The
// exchange whose own failure broke it logs it and is named by the result,
// whichever exchange turned the slot off first; one that only found the
// session ended by another's failure says nothing. The caller tells the user
// in words of its own; the event is for -v.
bool turn_off(Slot& slot, const std::shared_ptr<Session>& session, std::optional<std::error_code> why,
              const std::string& key) {
  std::lock_guard lock(slot.mutex);
  if (slot.session == session) {
    slot.state = Slot::State::Off;
    slot.session.reset();
  }
  if (!why || *why == make_error_code(Errc::ended_by_another)) return false;
  // A Ctrl-C ends the session's ssh with the rest of the process group: the
  // caller reports the interrupt, and the broken session is no news.
  if (platform::interrupt_arrived()) {
    log::debug(kTarget, "helper session ended by the interrupt", {log::text("key", key)});
    return false;
  }
  log::info(kTarget, "helper session broke; one process per call from here",
            {log::text("key", key), log::text("error", why->message())});
  return true;
}

}  // namespace

std::optional<Answer> call(const std::string& key, const Opener& open, const std::vector<std::string>& words,
                           std::string_view input, std::chrono::milliseconds deadline, const GiveUp& give_up,
                           bool* given_up) {
  return call(key, open, words, input, Patience{deadline, {}, {}, {}, {}}, give_up, given_up);
}

std::optional<Answer> call(const std::string& key, const Opener& open, const std::vector<std::string>& words,
                           std::string_view input, const Patience& patience, const GiveUp& give_up,
                           bool* given_up, std::error_code* broke) {
  if (!enabled() || input.size() > kInputCap || words_size(words) > kWordsCap) return std::nullopt;
  const auto slot = slot_for(key);
  std::unique_lock lock(slot->mutex);
  if (slot->state == Slot::State::NotStarted) {
    OffUnlessDone guard{*slot};
    auto opened = open();
    if (!opened) {
      log::debug(kTarget, "no helper session; one process per call",
                 {log::text("key", key), log::text("error", opened.error())});
      return std::nullopt;
    }
    log::debug(kTarget, "helper session started", {log::text("key", key)});
    slot->session = std::move(opened).value();
    slot->state = Slot::State::Live;
    guard.done = true;
  }
  if (slot->state != Slot::State::Live) return std::nullopt;
  // Exchanges of several threads go to the helper at once and are answered
  // in turn, so the slot is not held while this one waits.
  const std::shared_ptr<Session> session = slot->session;
  lock.unlock();
  std::optional<base::Result<Answer, std::error_code>> answer;
  try {
    answer.emplace(session->exchange(words, input, kOutCap, patience, give_up));
  } catch (...) {
    turn_off(*slot, session, std::nullopt, key);
    throw;
  }
  if (!*answer && answer->error() == make_error_code(Errc::given_up)) {
    if (given_up != nullptr) *given_up = true;
    return std::nullopt;
  }
  if (!*answer) {
    if (turn_off(*slot, session, answer->error(), key) && broke != nullptr) *broke = answer->error();
    return std::nullopt;
  }
  return std::move(*answer).value();
}

}  // namespace yarvo::session
