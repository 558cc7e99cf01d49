// The Windows console: ANSI mode, and colour through text attributes where a
// console cannot be switched into ANSI mode. Built only on Windows.
#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include <cstdlib>

#include "platform/terminal.hpp"

namespace yarvo::platform {

namespace {

HANDLE handle_of(std::FILE* stream) {
  const int fd = _fileno(stream);
  if (fd < 0) return INVALID_HANDLE_VALUE;
  // A descriptor without a system handle gives -1, which equals INVALID_HANDLE_VALUE, so callers
  // have one value to test.
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

bool enable_on(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return false;
  DWORD mode = 0;
  // Fails for a pipe or file, so a redirected stream counts as refused.
  if (!GetConsoleMode(h, &mode)) return false;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  return SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

// Folds one SGR code into the attributes in force: 0 goes back to those found at the start, 1 and
// 2 set and clear the intensity bit, and an unlisted code changes nothing. The colours replace the
// red, green and blue bits but keep background and intensity, so 1 followed by 31 gives bright
// red.
WORD attributes_for(int sgr, WORD current, WORD initial) {
  const WORD fg_mask = FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE | FOREGROUND_INTENSITY;
  switch (sgr) {
    case 0: return initial;
    case 1: return current | FOREGROUND_INTENSITY;
    case 2: return current & static_cast<WORD>(~FOREGROUND_INTENSITY);
    case 31: return (current & ~fg_mask) | FOREGROUND_RED | (current & FOREGROUND_INTENSITY);
    case 32: return (current & ~fg_mask) | FOREGROUND_GREEN | (current & FOREGROUND_INTENSITY);
    case 33: return (current & ~fg_mask) | FOREGROUND_RED | FOREGROUND_GREEN | (current & FOREGROUND_INTENSITY);
    case 36: return (current & ~fg_mask) | FOREGROUND_GREEN | FOREGROUND_BLUE | (current & FOREGROUND_INTENSITY);
    default: return current;
  }
}

}  // namespace

bool has_controlling_terminal() {
  // CONIN$ names the console's input buffer even when standard input is redirected; opening it
  // fails when the process has no console.
  HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return false;
  CloseHandle(in);
  return true;
}

bool is_console(std::FILE* stream) {
  DWORD mode = 0;
  HANDLE h = handle_of(stream);
  return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

bool enable_virtual_terminal() {
  // Both calls are made before the results are joined, so a refusal on stdout does not leave
  // stderr untried.
  const bool out = enable_on(STD_OUTPUT_HANDLE);
  const bool err = enable_on(STD_ERROR_HANDLE);
  return out && err;
}

bool write_with_console_attributes(std::FILE* stream, std::string_view text) {
  HANDLE h = handle_of(stream);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  // Without a screen buffer there are no attributes to set, and the text goes out whole with its
  // sequences still in it.
  if (!GetConsoleScreenBufferInfo(h, &info)) {
    return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  }
  const WORD initial = info.wAttributes;
  WORD current = initial;
  bool ok = true;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t esc = text.find("\x1b[", pos);
    const std::size_t plain_end = esc == std::string_view::npos ? text.size() : esc;
    if (plain_end > pos) {
      const std::size_t n = plain_end - pos;
      // The write stands left of `&& ok` so that it still runs after an earlier failure, which
      // `ok` remembers.
      ok = std::fwrite(text.data() + pos, 1, n, stream) == n && ok;
    }
    if (esc == std::string_view::npos) break;
    const std::size_t final_at = text.find('m', esc + 2);
    // A sequence with no closing 'm' is dropped together with everything after it.
    if (final_at == std::string_view::npos) break;
    // Attributes colour what reaches the console from then on, so buffered text must go out before
    // they change.
    std::fflush(stream);
    // Each sequence is read as one code, since atoi stops at the first character that is no digit;
    // an empty one, "\x1b[m", gives 0 and so resets.
    const int code = std::atoi(std::string(text.substr(esc + 2, final_at - esc - 2)).c_str());
    current = attributes_for(code, current, initial);
    SetConsoleTextAttribute(h, current);
    pos = final_at + 1;
  }
  std::fflush(stream);
  // Also reached when the text ends without a reset, so its last colour does not spill into later
  // output.
  SetConsoleTextAttribute(h, initial);
  return ok;
}

}  // namespace yarvo::platform
#endif
