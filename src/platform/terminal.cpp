/*
 * Answers questions about streams, the controlling terminal and the environment, and wraps the
 * stdio locks that StreamLock takes and releases.
 */
#include "platform/terminal.hpp"

#include "base/env.hpp"

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace yarvo::platform {

bool is_terminal(std::FILE* stream) {
  if (stream == nullptr) return false;
#ifdef _WIN32
  // _isatty is true for any character device, the null device among them.
  return is_console(stream);
#else
  // A stream with no descriptor behind it gives -1 and counts as no terminal.
  const int fd = fileno(stream);
  return fd >= 0 && isatty(fd) == 1;
#endif
}

bool stdout_is_terminal() { return is_terminal(stdout); }
bool stderr_is_terminal() { return is_terminal(stderr); }

#ifndef _WIN32
bool has_controlling_terminal() {
  // /dev/tty stands for the controlling terminal itself, so redirected standard streams do not
  // matter. O_NOCTTY keeps the probe from acquiring a terminal.
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}
#endif

std::optional<std::string> env(const char* name) { return yarvo::env::get(name); }

void lock_stream(std::FILE* stream) {
#ifdef _WIN32
  _lock_file(stream);
#else
  flockfile(stream);
#endif
}

void unlock_stream(std::FILE* stream) {
#ifdef _WIN32
  _unlock_file(stream);
#else
  funlockfile(stream);
#endif
}

}  // namespace yarvo::platform
