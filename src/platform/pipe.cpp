#include "platform/pipe.hpp"

#include <algorithm>
#include <cerrno>

#ifndef _WIN32
#include <unistd.h>

#include "base/fileio.hpp"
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

std::error_code PipeWriter::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    DWORD written = 0;
    if (!WriteFile(handle_, bytes.data(), want, &written, nullptr)) {
      return std::error_code(static_cast<int>(GetLastError()), std::system_category());
    }
    bytes.remove_prefix(written);
  }
  return {};
}

#else

PipeReader::~PipeReader() {
  if (fd_ >= 0) ::close(fd_);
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

std::error_code PipeWriter::write(std::string_view bytes) {
  if (!fileio::write_all(fd_, bytes)) return std::error_code(errno, std::generic_category());
  return {};
}

#endif

}  // namespace yarvo::platform
