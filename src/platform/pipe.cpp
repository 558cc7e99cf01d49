/*
 * Moves bytes through pipes with one set of functions per platform. Both versions of write_all
 * loop until the view is empty, and PipeWriter and InputRelay send their bytes through it; the
 * readers treat zero bytes as the end of the stream. InputRelay runs a thread that copies standard
 * input into a pipe and closes that pipe itself when the copying ends. stop() differs by platform:
 * on Windows it cancels and detaches the thread, elsewhere it wakes and joins it.
 */
#include "platform/pipe.hpp"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

namespace yarvo::platform {

#ifdef _WIN32

namespace {

// Pipe reads are overlapped and waited for alertably, so that a console
// control event can still be delivered to this thread while it waits.
constexpr DWORD kChunk = 8192;

// Lives on the stack of PipeReader::read while the system holds a pointer to it, so read() must
// not return between a successful ReadFileEx and `done`.
struct Pending {
  OVERLAPPED overlapped{};
  DWORD error = 0;
  DWORD bytes = 0;
  bool done = false;
};

// Runs on the reading thread itself, inside its SleepEx, which is why `done` can be a plain bool.
// The OVERLAPPED address leads back to the Pending around it.
void CALLBACK read_done(DWORD error, DWORD bytes, LPOVERLAPPED overlapped) {
  auto* pending = CONTAINING_RECORD(overlapped, Pending, overlapped);
  pending->error = error;
  pending->bytes = bytes;
  pending->done = true;
}

}  // namespace

PipeReader::~PipeReader() {
  if (handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr) CloseHandle(handle_);
}

std::error_code write_all(PipeHandle pipe, std::string_view bytes) {
  while (!bytes.empty()) {
    // WriteFile counts in 32 bits: without the cap a 4 GiB view would cast to 0 and the loop would
    // never advance.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(pipe, bytes.data(), want, &written, nullptr)) {
      return std::error_code(static_cast<int>(GetLastError()), std::system_category());
    }
    bytes.remove_prefix(written);
  }
  return {};
}

std::size_t PipeReader::read(std::span<char> buffer, std::error_code& error) {
  Pending pending;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), kChunk));
  // When the call itself fails, read_done is not queued, so returning without the wait is right
  // here.
  if (!ReadFileEx(handle_, buffer.data(), want, &pending.overlapped, read_done)) {
    const DWORD e = GetLastError();
    if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return 0;
    error = std::error_code(static_cast<int>(e), std::system_category());
    return 0;
  }
  while (!pending.done) SleepEx(INFINITE, TRUE);
  if (pending.error == ERROR_BROKEN_PIPE || pending.error == ERROR_HANDLE_EOF) return 0;
  if (pending.error != 0) {
    error = std::error_code(static_cast<int>(pending.error), std::system_category());
    return 0;
  }
  return pending.bytes;
}

void PipeWriter::close() {
  if (handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr) CloseHandle(handle_);
  // Makes a second close(), such as the destructor's after an explicit one, do nothing.
  handle_ = nullptr;
}

std::error_code PipeWriter::write(std::string_view bytes) { return write_all(handle_, bytes); }

#else

PipeReader::~PipeReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::error_code write_all(PipeHandle pipe, std::string_view bytes) {
  while (!bytes.empty()) {
    // A write may take only part of the bytes, hence the loop. main ignores SIGPIPE, so a reader
    // that has gone shows up here as EPIPE.
    const ssize_t n = ::write(pipe, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::error_code(errno, std::generic_category());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::size_t PipeReader::read(std::span<char> buffer, std::error_code& error) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    error = std::error_code(errno, std::generic_category());
    return 0;
  }
}

void PipeWriter::close() {
  if (fd_ >= 0) ::close(fd_);
  // Forgetting the number keeps the destructor's close() from closing a descriptor that has since
  // been given to something else.
  fd_ = -1;
}

std::error_code PipeWriter::write(std::string_view bytes) { return write_all(fd_, bytes); }

#endif

#ifdef _WIN32

// A console read cannot be woken portably: stop() cancels it and lets the
// thread go, and the thread closes the pipe whenever it ends.
struct InputRelay::State {
  HANDLE to = nullptr;
  std::thread thread;
  std::mutex mutex;
  HANDLE reader = nullptr;  // the relay thread, for the cancel
  bool stopping = false;
};

InputRelay::InputRelay(PipeHandle to) : state_(std::make_shared<State>()) {
  state_->to = to;
  // The thread holds its own reference to the state, because after the detach in stop() it can
  // outlive the InputRelay.
  state_->thread = std::thread([state = state_] {
    {
      std::lock_guard lock(state->mutex);
      // GetCurrentThread would give a pseudo handle that means whichever thread uses it; stop()
      // runs on another thread and needs a real one, with the access right CancelSynchronousIo
      // asks for.
      state->reader = OpenThread(THREAD_TERMINATE, FALSE, GetCurrentThreadId());
    }
    const HANDLE from = GetStdHandle(STD_INPUT_HANDLE);
    char buffer[65536];
    while (from != nullptr && from != INVALID_HANDLE_VALUE) {
      {
        std::lock_guard lock(state->mutex);
        if (state->stopping) break;
      }
      DWORD n = 0;
      if (!ReadFile(from, buffer, sizeof buffer, &n, nullptr) || n == 0) break;
      if (write_all(state->to, std::string_view(buffer, n))) break;
    }
    CloseHandle(state->to);
    // Closed and cleared under the lock, so that stop() cannot cancel through a handle that is
    // already closed.
    std::lock_guard lock(state->mutex);
    if (state->reader != nullptr) CloseHandle(state->reader);
    state->reader = nullptr;
  });
}

void InputRelay::stop() {
  if (!state_ || !state_->thread.joinable()) return;
  {
    std::lock_guard lock(state_->mutex);
    // The flag ends a thread that has yet to make its check; the cancel ends a read already under
    // way, which then fails and leaves the loop.
    state_->stopping = true;
    if (state_->reader != nullptr) CancelSynchronousIo(state_->reader);
  }
  // Destroying a joinable std::thread would terminate the process. Once detached it is no longer
  // joinable, so a later stop() returns at once.
  state_->thread.detach();
}

#else

// The thread waits on the input and on a pipe of its own, which stop()
// writes to, so a read that would block never holds stop() up.
struct InputRelay::State {
  int to = -1;
  int wake[2] = {-1, -1};
  std::thread thread;
};

namespace {

void relay_input(int to, int wake) {
  char buffer[65536];
  for (;;) {
    pollfd fds[2] = {{0, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Looked at before the input, so that a stop wins over waiting bytes and leaves them unread.
    if (fds[1].revents != 0) break;
    // A closed descriptor 0 would make poll return at once every time. A hangup is let through
    // instead: read() delivers what is left and then answers 0.
    if ((fds[0].revents & POLLNVAL) != 0) break;
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    if (write_all(to, std::string_view(buffer, static_cast<std::size_t>(n)))) break;
  }
  ::close(to);
}

}  // namespace

InputRelay::InputRelay(PipeHandle to) : state_(std::make_shared<State>()) {
  state_->to = to;
  // On failure both wake descriptors stay -1 and the thread is not joinable, so stop() skips the
  // wake, the join and the closes.
  if (::pipe2(state_->wake, O_CLOEXEC) != 0) {
    // Without a way to wake it, no thread: the reader sees the end of input.
    ::close(to);
    return;
  }
  state_->thread = std::thread(relay_input, to, state_->wake[0]);
}

void InputRelay::stop() {
  if (!state_) return;
  if (state_->thread.joinable()) {
    // A write blocked on a full pipe ends when its reader goes, which the
    // caller has seen to.
    (void)write_all(state_->wake[1], "x");
    state_->thread.join();
  }
  // Closed only after the join, since the thread polls wake[0] by number until it ends. `to` is
  // not closed here: the thread, or the constructor when it failed, has done that.
  for (int& fd : state_->wake) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  state_.reset();
}

#endif

std::ptrdiff_t read_plain(PipeHandle handle, std::span<char> buffer) {
#ifdef _WIN32
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  // A pipe whose writer has gone makes ReadFile fail; that failure is the normal end and becomes
  // 0.
  if (!ReadFile(handle, buffer.data(), want, &n, nullptr)) return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
  return static_cast<std::ptrdiff_t>(n);
#else
  for (;;) {
    const ssize_t n = ::read(handle, buffer.data(), buffer.size());
    if (n >= 0 || errno != EINTR) return n;
  }
#endif
}

std::string read_to_end(PipeHandle pipe) {
  PipeReader reader(pipe);
  return read_to_end(reader);
}

std::string read_to_end(ByteReader& reader) {
  std::string out;
  char buffer[65536];
  for (;;) {
    std::error_code error;
    const std::size_t n = reader.read(buffer, error);
    // The end and a failure leave by the same return, so a caller cannot tell a cut-off text from
    // a whole one.
    if (error || n == 0) return out;
    out.append(buffer, n);
  }
}

}  // namespace yarvo::platform
