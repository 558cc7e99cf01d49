#pragma once
// Byte readers: the one interface through which the output pumps read a
// child's pipe or a reader stacked on one (frame skipping, shard results);
// and byte sinks, through which a child's input is written.
#include <cstddef>
#include <span>
#include <string_view>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace yarvo::platform {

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
  explicit PipeReader(HANDLE handle) : handle_(handle) {}
#else
  explicit PipeReader(int fd) : fd_(fd) {}
#endif
  ~PipeReader() override;
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  std::size_t read(std::span<char> buffer, std::error_code& error) override;

 private:
#ifdef _WIN32
  HANDLE handle_;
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
  explicit PipeWriter(HANDLE handle) : handle_(handle) {}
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
  HANDLE handle_;
#else
  int fd_;
#endif
};

}  // namespace yarvo::platform
