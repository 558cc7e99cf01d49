/*
 * Reads the wall clock and the process id for both Windows and POSIX builds.
 */
#include "journal/clock.hpp"

#include <chrono>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace yarvo::journal {

std::uint64_t now_unix_secs() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A count such as -5, from a clock set before 1970, would wrap to a huge number once unsigned.
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

std::uint32_t current_process_id() {
#ifdef _WIN32
  return static_cast<std::uint32_t>(GetCurrentProcessId());
#else
  return static_cast<std::uint32_t>(getpid());
#endif
}

}  // namespace yarvo::journal
