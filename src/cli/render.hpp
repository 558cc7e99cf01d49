#pragma once
// Everything the tool writes to the console on its own behalf: tagged status
// lines on stderr, plain lines, blocks and tables on stdout, relayed helper
// bytes, questions on the terminal, and the sanitiser every shown text goes
// through. All writers take one process-wide console lock before the
// stream's own lock, so lines of several threads never mix.
#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/pipe.hpp"

namespace yarvo::render {

// The user's colour choice (`--color`).
enum class ColorMode { Auto, Always, Never };

enum class Color : std::uint8_t { Red = 31, Green = 32, Yellow = 33, Cyan = 36 };

// An optional foreground colour and a set of effects, written as one SGR
// sequence per attribute, effects first.
struct Style {
  std::optional<Color> fg;
  bool bold = false;
  bool dimmed = false;
};

// The start sequences of a style, and its reset; both empty for a style
// without attributes.
std::string style_start(const Style& style);
std::string_view style_reset(const Style& style);

// The style of each status tag.
namespace styles {
inline constexpr Style error{Color::Red, true, false};
inline constexpr Style warning{Color::Yellow, true, false};
inline constexpr Style failed{Color::Yellow, true, false};
inline constexpr Style done{Color::Green, true, false};
inline constexpr Style info{Color::Cyan, true, false};
inline constexpr Style next{Color::Cyan, true, false};
inline constexpr Style note{std::nullopt, false, true};
inline constexpr Style header{Color::Cyan, true, false};
}  // namespace styles

// Guards no data: held while one line, block or chunk is written.
std::mutex& console_lock();

// The environment that `auto` reads.
struct ColorEnv {
  std::optional<std::string> no_color;
  std::optional<std::string> clicolor_force;
  std::optional<std::string> clicolor;
  std::optional<std::string> term;
  std::optional<std::string> ci;

  static ColorEnv from_process();
};

// Whether `auto` colours a stream, given the environment and whether the
// stream is a terminal.
bool auto_colors(const ColorEnv& env, bool is_terminal);

// Whether styled text written under this choice keeps its ANSI sequences on
// this stream (false: they are stripped).
bool colors_on(ColorMode mode, std::FILE* stream);

// The text without its escape sequences.
std::string strip_escapes(std::string_view text);

// The streams the writers use: the process's stdin, stdout and stderr,
// unless a test has put others in their place.
struct Streams {
  std::FILE* in;
  std::FILE* out;
  std::FILE* err;
};
Streams streams();

// Puts other streams in place for the life of the object (tests only; set up
// before any writer thread starts).
class ScopedStreams {
 public:
  explicit ScopedStreams(Streams replacement);
  ~ScopedStreams();
  ScopedStreams(const ScopedStreams&) = delete;
  ScopedStreams& operator=(const ScopedStreams&) = delete;

 private:
  Streams saved_;
};

// One status line on stderr: "yarvo: TAG: MESSAGE", the style covering
// "yarvo: TAG:", the message sanitised.
void tagged_line(ColorMode color, const Style& style, std::string_view tag, std::string_view message);

template <class T>
  requires(!std::is_convertible_v<const T&, std::string_view>)
void tagged_line(ColorMode color, const Style& style, std::string_view tag, const T& message) {
  tagged_line(color, style, tag, std::string_view(fmt::to_string(message)));
}

template <class... Args>
void tagged_line_fmt(ColorMode color, const Style& style, std::string_view tag,
                     fmt::format_string<Args...> format, Args&&... args) {
  tagged_line(color, style, tag, std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

void done_line(ColorMode color, std::string message);
void note_line(ColorMode color, std::string message);
void failed_line(ColorMode color, std::string message);

// One sanitised line on stdout.
void print_line(ColorMode color, std::string_view text);
void print_line_owned(ColorMode color, std::string text);
// Each text as a sanitised line of its own.
void print_lines(ColorMode color, const std::vector<std::string>& lines);

template <class T>
  requires(!std::is_convertible_v<const T&, std::string_view>)
void print_line(ColorMode color, const T& value) {
  print_line(color, std::string_view(fmt::to_string(value)));
}

template <class... Args>
void print_line_fmt(ColorMode color, fmt::format_string<Args...> format, Args&&... args) {
  print_line(color, std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

// A prepared text (already sanitised, possibly styled) on stdout in one
// write, then stdout flushed.
void write_stdout(ColorMode color, std::string_view text);

// Relayed helper bytes, unchanged, to stderr when `to_stderr` is set, else
// to stdout (flushed). Nothing happens for no bytes. Returns the write's
// failure (broken_pipe when the reader went away), nothing when it worked.
std::error_code write_output(bool to_stderr, std::string_view bytes);

// Asks one question on the terminal; the answer line as read (its line end
// included), or none when stdin is not a terminal, the read fails or the
// answer is not UTF-8.
std::optional<std::string> prompt(std::string_view question);

// The answer to a question that defaults to no ("[y/N]"): trimmed, exactly
// "y", "Y", "yes", "Yes" or "YES" agrees; anything else, and no answer, is no.
bool agreed(const std::optional<std::string>& answer);

// Tables: rows of cells, the first row the header.
using Row = std::vector<std::string>;

void print_table(bool plain, ColorMode color, const std::vector<Row>& rows);
std::vector<std::string> aligned_lines(const std::vector<Row>& rows);
std::vector<std::string> labelled_lines(const std::vector<Row>& rows);
std::vector<std::string> labelled_rows(std::span<const Row> data, const Row& header);

// "1023 B", "1.5 KiB", "1024.0 TiB" ...
std::string byte_size(std::uint64_t count);

// An age in whole seconds, rounded down: "59m" under an hour, "23h" under a
// day, else "3d".
std::string age_text(std::uint64_t secs);

// Puts a prefix in front of every line of a stream, holding at most 64 KiB of
// an unfinished line; a longer line is cut (never inside a UTF-8 character)
// and its further pieces get the continuation prefix.
class LinePrefixer {
 public:
  static constexpr std::size_t kCap = 65536;

  explicit LinePrefixer(std::string prefix);

  void write(std::string_view bytes, std::string& out);
  void finish(std::string& out);

  const std::string& prefix() const { return prefix_; }
  const std::string& continuation() const { return continuation_; }

 private:
  const std::string& current_prefix() const { return continued_ ? continuation_ : prefix_; }

  std::string prefix_;
  std::string continuation_;
  std::string held_;
  bool continued_ = false;
};

// Pump thread body: copies the source to stderr (flag set) or stdout until
// it ends, optionally through the terminal output filter, every line under
// the prefix. Owns the source and drops it (closing its pipe) at the end.
void pump_prefixed(std::unique_ptr<platform::ByteReader> source, std::string prefix, bool filter,
                   bool to_stderr);

// Pump thread bodies: relay a source to stderr (flag set) or stdout through a
// new filter, in reads of 8 KiB, until it ends; the source (and its pipe) is
// dropped at the end. Whatever the filter still holds then is dropped.
void pump_filtered(std::unique_ptr<platform::ByteReader> source, bool to_stderr);

}  // namespace yarvo::render
