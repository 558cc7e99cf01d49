/*
 * Filters terminal output: text and plain colour sequences (SGR, ending in "m") pass, while other
 * escape sequences, control strings and most control characters are dropped. It is a state machine
 * whose state lives in the caller's TermFilter, so a sequence split between two chunks is still
 * recognised if the same object is passed each time. filter() copies runs of ordinary text
 * directly and gives the remaining bytes to Run one by one.
 */
#include "cli/termfilter.hpp"

#include <array>
#include <string>
#include <system_error>

#include "cli/log.hpp"

namespace yarvo::termfilter {

namespace {

constexpr unsigned char ESC = 0x1B;
constexpr std::string_view kTarget = "yarvo::termfilter";

// A byte that Ground appends as it is, without a change of state.
bool passes_in_ground(unsigned char b) {
  // Has to agree with Run::ground: a byte accepted here skips the state machine. 0xC2 is held back
  // because it may begin a two-byte C1 control.
  if (b >= 0x20) return b != 0x7F && b != 0xC2;
  return b == 0x08 || b == 0x09 || b == 0x0A || b == 0x0D;
}

// One pass over one chunk; the trace check is made once per chunk so that
// dropping bytes costs nothing when tracing is off.
class Run {
 public:
  Run(TermFilter& f, std::string& out)
      : f_(f), out_(out), trace_(log::enabled(log::Level::Trace, kTarget)) {}

  void feed(unsigned char b) {
    switch (f_.state) {
      case State::Ground: ground(b); break;
      case State::Escape: escape(b); break;
      case State::EscapeIntermediate: escape_intermediate(b); break;
      case State::Csi: csi(b); break;
      case State::ControlString: control_string(b); break;
      case State::ControlStringEscape: control_string_escape(b); break;
      case State::AfterC2: after_c2(b); break;
    }
  }

 private:
  void ground(unsigned char b) {
    if (b == ESC) {
      f_.state = State::Escape;
    } else if (b == 0xC2) {
      f_.state = State::AfterC2;
    } else if (b == 0x08 || b == 0x09 || b == 0x0A || b == 0x0D) {
      out_ += static_cast<char>(b);
    } else if (b < 0x20 || b == 0x7F) {
      if (trace_) log::trace(kTarget, "dropped control byte", {{"byte", std::to_string(b)}});
    } else {
      out_ += static_cast<char>(b);
    }
  }

  void escape(unsigned char b) {
    if (b == ESC) return;
    if (b == '[') {
      f_.state = State::Csi;
      // The object is reused for every sequence, so what the previous one collected must be
      // cleared here.
      f_.param_count = 0;
      f_.sgr_ok = true;
    } else if (b == 'P' || b == 'X' || b == ']' || b == '^' || b == '_') {
      f_.state = State::ControlString;
    } else if (b >= 0x20 && b <= 0x2F) {
      f_.state = State::EscapeIntermediate;
    } else {
      f_.state = State::Ground;
    }
  }

  void escape_intermediate(unsigned char b) {
    if (b >= 0x20 && b <= 0x2F) return;
    f_.state = b == ESC ? State::Escape : State::Ground;
  }

  void csi(unsigned char b) {
    if (b == 0x18 || b == 0x1A) {
      f_.state = State::Ground;
    } else if (b == ESC) {
      f_.state = State::Escape;
    } else if (b >= 0x30 && b <= 0x3B) {
      if (f_.param_count < TermFilter::kMaxParams) {
        f_.params[f_.param_count++] = static_cast<char>(b);
      } else {
        // Too long to keep, but still read up to its final byte, so the rest doesn't show up as
        // text.
        f_.sgr_ok = false;
      }
    } else if ((b >= 0x3C && b <= 0x3F) || (b >= 0x20 && b <= 0x2F)) {
      // Private markers and intermediates mean this is no plain SGR, so "ESC[?1m" is dropped
      // although it ends in "m".
      f_.sgr_ok = false;
    } else if (b >= 0x40 && b <= 0x7E) {
      f_.state = State::Ground;
      if (b == 'm' && f_.sgr_ok) {
        out_ += "\x1b[";
        out_.append(f_.params, f_.param_count);
        out_ += 'm';
      }
    } else {
      // Any other byte breaks the sequence off and is treated as ordinary input, so a line feed
      // after "ESC[12" survives. The state is set first because ground() may change it again.
      f_.state = State::Ground;
      ground(b);
    }
  }

  void control_string(unsigned char b) {
    if (b == 0x07 || b == 0x18 || b == 0x1A) {
      f_.state = State::Ground;
    } else if (b == ESC) {
      f_.state = State::ControlStringEscape;
    }
  }

  void control_string_escape(unsigned char b) {
    if (b == '\\') {
      f_.state = State::Ground;
    } else {
      // The ESC didn't end the string but begins a new sequence, so a "[" here opens a CSI. Escape
      // must be set first, as escape() leaves the state alone on another ESC.
      f_.state = State::Escape;
      escape(b);
    }
  }

  void after_c2(unsigned char b) {
    f_.state = State::Ground;
    if (b >= 0x80 && b <= 0x9F) {
      if (trace_) log::trace(kTarget, "dropped C1 control", {{"byte", std::to_string(b)}});
      return;
    }
    // The held 0xC2 was not part of a C1 control, so it is written now: C2 A9 passes whole, while
    // C2 9B is dropped whole.
    out_ += '\xC2';
    ground(b);
  }

  TermFilter& f_;
  std::string& out_;
  const bool trace_;
};

}  // namespace

void filter(TermFilter& state, std::string_view input, std::string& out) {
  Run run(state, out);
  std::size_t i = 0;
  while (i < input.size()) {
    if (state.state == State::Ground) {
      // Plain text passes in runs rather than byte by byte.
      std::size_t j = i;
      while (j < input.size() && passes_in_ground(static_cast<unsigned char>(input[j]))) ++j;
      out.append(input.substr(i, j - i));
      // Without this stop, the feed below would read past the end of the input.
      if (j == input.size()) break;
      i = j;
    }
    run.feed(static_cast<unsigned char>(input[i++]));
  }
}

}  // namespace yarvo::termfilter
