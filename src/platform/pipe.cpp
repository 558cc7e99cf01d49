#include "platform/pipe.hpp"

#include <algorithm>
#include <cerrno>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace yarvo::platform {

#ifdef _WIN32

namespace {

// Pipe reads are overlapped and waited for alertably, so that a console
// control event can still be delivered to this thread while it waits.
constexpr DWORD kChunk = 8192;

struct Pending {
  OVERLAPPED overlapped{};
  DWORD error = 0;
  DWORD bytes = 0;
  bool done = false;
};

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
  handle_ = nullptr;
}

std::error_code PipeWriter::write(std::string_view bytes) { return write_all(handle_, bytes); }

#else

PipeReader::~PipeReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::error_code write_all(PipeHandle pipe, std::string_view bytes) {
  while (!bytes.empty()) {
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
  fd_ = -1;
}

std::error_code PipeWriter::write(std::string_view bytes) { return write_all(fd_, bytes); }

#endif

std::ptrdiff_t read_plain(PipeHandle handle, std::span<char> buffer) {
#ifdef _WIN32
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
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
    if (error || n == 0) return out;
    out.append(buffer, n);
  }
}

}  // namespace yarvo::platform
