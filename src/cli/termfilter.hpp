#pragma once
// The filter that makes a remote command's output safe for the user's
// terminal: colours (SGR sequences) pass, every other escape sequence,
// control string and control character is removed. It is a state machine fed
// byte by byte whose state survives from one chunk to the next, so a
// sequence split across two reads is treated as if it came in one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace yarvo::termfilter {

enum class State : std::uint8_t {
  Ground,
  Escape,
  EscapeIntermediate,
  Csi,
  ControlString,
  ControlStringEscape,
  AfterC2,
};

struct TermFilter {
  static constexpr std::size_t kMaxParams = 64;

  State state = State::Ground;
  char params[kMaxParams] = {};
  std::size_t param_count = 0;
  bool sgr_ok = false;
};

// Feeds the bytes through the filter and appends what passes to `out`.
void filter(TermFilter& state, std::string_view input, std::string& out);

}  // namespace yarvo::termfilter
