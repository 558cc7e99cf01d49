#include "platform/terminal.hpp"

#include <cstdlib>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace yarvo::platform {

bool is_terminal(std::FILE* stream) {
  if (stream == nullptr) return false;
#ifdef _WIN32
  const int fd = _fileno(stream);
  return fd >= 0 && _isatty(fd) != 0;
#else
  const int fd = fileno(stream);
  return fd >= 0 && isatty(fd) == 1;
#endif
}

bool stdout_is_terminal() { return is_terminal(stdout); }
bool stderr_is_terminal() { return is_terminal(stderr); }

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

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
