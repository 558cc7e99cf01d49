#pragma once
// Byte readers: the one interface through which the output pumps read a
// child's pipe or a reader stacked on one (frame skipping, shard results);
// and byte sinks, through which a child's input is written.
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <string>
#include <system_error>

namespace yarvo::platform {

// A pipe end: a file descriptor, or a HANDLE on Windows.
#ifdef _WIN32
using PipeHandle = void*;
#else
using PipeHandle = int;
#endif

// Writes every byte to a pipe's write end; the system's error when a write
// fails. A reader that went away is an error (EPIPE, or ERROR_NO_DATA on
// Windows), never a signal.
std::error_code write_all(PipeHandle pipe, std::string_view bytes);

// A writable byte stream: the input of a streamed helper call.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all bytes, or returns the I/O error that stopped it.
  virtual std::error_code write(std::string_view bytes) = 0;
};

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Places at most buffer.size() bytes and answers how many; 0 once the
  // stream has ended. A failed read answers 0 and sets `error`.
  virtual std::size_t read(std::span<char> buffer, std::error_code& error) = 0;
};

// The read end of a pipe, owned: closed when the reader goes. A broken pipe
// counts as the end of the stream.
class PipeReader final : public ByteReader {
 public:
#ifdef _WIN32
  // The tool's end of a pipe made for overlapped reads (see spawn).
  explicit PipeReader(PipeHandle handle) : handle_(handle) {}
#else
  explicit PipeReader(PipeHandle fd) : fd_(fd) {}
#endif
  ~PipeReader() override;
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  std::size_t read(std::span<char> buffer, std::error_code& error) override;

 private:
#ifdef _WIN32
  PipeHandle handle_;
#else
  int fd_;
#endif
};

// The write end of a pipe, owned: closed when the writer goes (or earlier,
// by close()). A reader that has gone makes a write fail with the broken
// pipe error.
class PipeWriter final : public ByteSink {
 public:
#ifdef _WIN32
  explicit PipeWriter(PipeHandle handle) : handle_(handle) {}
#else
  explicit PipeWriter(int fd) : fd_(fd) {}
#endif
  ~PipeWriter() override { close(); }
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;

  std::error_code write(std::string_view bytes) override;
  void close();

 private:
#ifdef _WIN32
  PipeHandle handle_;
#else
  int fd_;
#endif
};

// Copies this process's standard input into a pipe, on a thread of its
// own, from its start until the input ends (the pipe is then closed, which
// is the end of input for its reader) or until stop(). Nothing is read from
// the input before it starts, so a caller that never starts one leaves every
// byte to whoever reads the input next.
class InputRelay {
 public:
  // Takes over `to`, the write end of a pipe.
  explicit InputRelay(PipeHandle to);
  ~InputRelay() { stop(); }
  InputRelay(const InputRelay&) = delete;
  InputRelay& operator=(const InputRelay&) = delete;

  // Ends the copying; bytes read and not yet written are dropped, as a
  // reader that has gone drops them. Call it once the pipe's reader is gone
  // or will take no more.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One plain (not overlapped) read from a file or pipe: the bytes placed, 0
// at the end, -1 on failure.
std::ptrdiff_t read_plain(PipeHandle handle, std::span<char> buffer);

// Everything a reader gives until its end; a read error keeps what came
// before it.
std::string read_to_end(ByteReader& reader);
// The same for a pipe, taken over and closed here.
std::string read_to_end(PipeHandle pipe);

}  // namespace yarvo::platform
