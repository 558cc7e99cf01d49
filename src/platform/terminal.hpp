#pragma once
// What the console code needs from the operating system: which OS this is,
// whether a stream is a terminal, the streams' own locks, and (on Windows)
// switching the console into ANSI mode or, failing that, colouring through
// console text attributes.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace yarvo::platform {

// This machine's OS word.
#ifdef _WIN32
inline constexpr std::string_view os_word = "windows";
#else
inline constexpr std::string_view os_word = "linux";
#endif

// Whether the stream is connected to a terminal.
bool is_terminal(std::FILE* stream);
bool stdout_is_terminal();
bool stderr_is_terminal();

// Whether this process has a terminal that a child could open to ask the user
// something itself (as ssh does for a password), whatever the standard
// streams are redirected to.
bool has_controlling_terminal();

// The value of an environment variable, none when it is not set.
std::optional<std::string> env(const char* name);

// The stream's own (reentrant) lock, the one stdio takes for every call.
void lock_stream(std::FILE* stream);
void unlock_stream(std::FILE* stream);

class StreamLock {
 public:
  explicit StreamLock(std::FILE* stream) : stream_(stream) { lock_stream(stream_); }
  ~StreamLock() { unlock_stream(stream_); }
  StreamLock(const StreamLock&) = delete;
  StreamLock& operator=(const StreamLock&) = delete;

 private:
  std::FILE* stream_;
};

#ifdef _WIN32
// Whether the stream is a Windows console (not a pipe, file or terminal
// emulator that speaks ANSI on its own).
bool is_console(std::FILE* stream);
// Switches the consoles behind stdout and stderr into virtual-terminal
// processing; false when that is refused.
bool enable_virtual_terminal();
// Writes text that holds ANSI SGR sequences to a console that cannot take
// them, turning each sequence into a change of the console's text attributes.
// Returns false when a write failed.
bool write_with_console_attributes(std::FILE* stream, std::string_view text);
#endif

}  // namespace yarvo::platform
