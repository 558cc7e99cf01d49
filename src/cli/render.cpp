/*
 * Builds the tool's own console output and relays bytes read from other sources. Status lines,
 * printed lines and tables go through write_styled, which keeps, strips or (on Windows) translates
 * their colour sequences; relayed bytes go through write_output, which leaves them unchanged. Both
 * take console_lock() first and the stream's own lock second, and a new writer needs the same
 * order to avoid a deadlock. The streams come from one shared set that ScopedStreams can replace.
 * The pump functions read a source in a loop, carry filter and prefix state from one read to the
 * next, and hand each result to write_output.
 */
#include "cli/render.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "cli/log.hpp"
#include "platform/terminal.hpp"
#include "cli/termfilter.hpp"

namespace yarvo::render {

namespace {

// Hands out a reference to one shared set, so that ScopedStreams can replace all three streams at
// once. The set has no lock of its own, so a replacement must not run beside a writer thread.
Streams& current_streams() {
  static Streams s{stdin, stdout, stderr};
  return s;
}

// Writes while the caller holds both locks; false when a byte was not taken.
bool put(std::FILE* stream, std::string_view bytes) {
  return std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size();
}

// How styled text reaches one stream under one colour choice.
enum class Reach {
  Strip,
  Ansi,
#ifdef _WIN32
  ConsoleAttributes,
#endif
};

Reach colored_reach([[maybe_unused]] std::FILE* stream) {
#ifdef _WIN32
  // Console attributes are the last resort: the stream must be a console, virtual terminal mode
  // must fail to turn on, and TERM must be unset, "dumb" or "cygwin". A pipe or file gets the ANSI
  // bytes, since it has no attributes to set.
  if (!platform::is_console(stream) || platform::enable_virtual_terminal()) return Reach::Ansi;
  const auto term = platform::env("TERM");
  if (!term || *term == "dumb" || *term == "cygwin") return Reach::ConsoleAttributes;
#endif
  return Reach::Ansi;
}

Reach reach_of(ColorMode mode, std::FILE* stream) {
  return colors_on(mode, stream) ? colored_reach(stream) : Reach::Strip;
}

// Writes styled text to a stream under the console lock and the stream's
// lock, as the colour choice says; write failures are the caller's to ignore.
void write_styled(ColorMode mode, std::FILE* stream, std::string_view text, bool flush) {
  // The colour choice and the stripping are settled before the locks are taken, so other writers
  // wait only for the write itself.
  const Reach reach = reach_of(mode, stream);
  const std::string stripped = reach == Reach::Strip ? strip_escapes(text) : std::string();
  std::lock_guard console(console_lock());
  platform::StreamLock lock(stream);
  bool ok = true;
  switch (reach) {
    case Reach::Strip: ok = put(stream, stripped); break;
    case Reach::Ansi: ok = put(stream, text); break;
#ifdef _WIN32
    case Reach::ConsoleAttributes: ok = platform::write_with_console_attributes(stream, text); break;
#endif
  }
  if (flush && std::fflush(stream) != 0) ok = false;
  // The error flag of a C stream is sticky; without this, one failed write would make later ferror
  // checks on the stream report a failure too.
  if (!ok) std::clearerr(stream);
}

// Trailing Unicode white space removed.
void trim_end(std::string& text) {
  // Walks forward, because a UTF-8 character is decoded from its first byte, and remembers where
  // the last character worth keeping ended. Invalid bytes count as content, and a text of white
  // space alone becomes empty.
  std::size_t keep = 0;
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Decoded d = utf8::decode(text, i);
    i += d.size;
    if (!d.valid || !utf8::is_white_space(d.cp)) keep = i;
  }
  text.resize(keep);
}

bool says_nothing(std::string_view trimmed) { return trimmed.empty() || trimmed == "-"; }

std::string table_output(bool plain, const std::vector<Row>& rows) {
  std::string out;
  if (rows.empty()) return out;
  if (plain) {
    // In plain form the header gets no line of its own: its cells become the labels inside each
    // data line, so a table with only a header gives no output.
    for (const std::string& line : labelled_rows(std::span<const Row>(rows).subspan(1), rows.front())) {
      out += line;
      out += '\n';
    }
    return out;
  }
  const std::vector<std::string> lines = aligned_lines(rows);
  // There is one line per row, so front() exists here. The style is added after the alignment,
  // since escape bytes inside a cell would count towards its column's width.
  out += style_start(styles::header);
  out += lines.front();
  out += style_reset(styles::header);
  out += '\n';
  for (std::size_t i = 1; i < lines.size(); ++i) {
    out += lines[i];
    out += '\n';
  }
  return out;
}

}  // namespace

std::string style_start(const Style& style) {
  std::string out;
  if (style.bold) out += "\x1b[1m";
  if (style.dimmed) out += "\x1b[2m";
  if (style.fg) out += fmt::format("\x1b[{}m", static_cast<int>(*style.fg));
  return out;
}

std::string_view style_reset(const Style& style) {
  const bool plain = !style.bold && !style.dimmed && !style.fg;
  return plain ? std::string_view() : std::string_view("\x1b[0m");
}

std::mutex& console_lock() {
  static std::mutex lock;
  return lock;
}

ColorEnv ColorEnv::from_process() {
  return ColorEnv{platform::env("NO_COLOR"), platform::env("CLICOLOR_FORCE"), platform::env("CLICOLOR"),
                  platform::env("TERM"), platform::env("CI")};
}

// The order of the checks is the precedence: NO_COLOR beats CLICOLOR_FORCE, which beats CLICOLOR=0
// and the terminal check. So CLICOLOR_FORCE=1 colours even a pipe, unless NO_COLOR is non-empty.
// An empty NO_COLOR or CLICOLOR_FORCE counts as unset. On a terminal with TERM=dumb, colour needs
// CLICOLOR or CI to be present.
bool auto_colors(const ColorEnv& env, bool is_terminal) {
  const auto non_empty = [](const std::optional<std::string>& v) { return v && !v->empty(); };
  if (non_empty(env.no_color)) return false;
  if (non_empty(env.clicolor_force)) return true;
  if (env.clicolor && *env.clicolor == "0") return false;
  if (!is_terminal) return false;
  if (!env.term) return true;
  if (*env.term == "dumb") return env.clicolor.has_value() || env.ci.has_value();
  return true;
}

bool colors_on(ColorMode mode, std::FILE* stream) {
  switch (mode) {
    case ColorMode::Never: return false;
    case ColorMode::Always: return true;
    case ColorMode::Auto: return auto_colors(ColorEnv::from_process(), platform::is_terminal(stream));
  }
  return false;
}

// Copies everything outside escape sequences, so "\x1b[1mhi\x1b[0m" gives "hi". A sequence that
// the text ends in the middle of is dropped up to the end; the bounds checks in each branch keep
// the index inside the text.
std::string strip_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < text.size()) {
    if (at(i) != 0x1B) {
      out += text[i++];
      continue;
    }
    ++i;  // ESC
    if (i >= text.size()) break;
    const unsigned char kind = at(i++);
    if (kind == '[') {
      // Parameters and intermediates up to the final byte.
      while (i < text.size() && !(at(i) >= 0x40 && at(i) <= 0x7E)) ++i;
      if (i < text.size()) ++i;
    } else if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
      // A control string, ended by BEL or ESC backslash.
      while (i < text.size() && at(i) != 0x07 && !(at(i) == 0x1B && i + 1 < text.size() && text[i + 1] == '\\')) {
        ++i;
      }
      // BEL is one byte, ESC backslash two. The loop stops at an ESC only when a backslash
      // follows, so the step of two can't pass the end.
      if (i < text.size()) i += at(i) == 0x07 ? 1 : 2;
    } else {
      // Intermediates, then the final byte of a two-byte sequence.
      if (kind >= 0x20 && kind <= 0x2F) {
        while (i < text.size() && at(i) >= 0x20 && at(i) <= 0x2F) ++i;
        if (i < text.size()) ++i;
      }
    }
  }
  return out;
}

Streams streams() { return current_streams(); }

// The old set is saved before the body overwrites it. Nested objects have to end in reverse order,
// as scopes do, for the original streams to come back.
ScopedStreams::ScopedStreams(Streams replacement) : saved_(current_streams()) {
  current_streams() = replacement;
}

ScopedStreams::~ScopedStreams() { current_streams() = saved_; }

void tagged_line(ColorMode color, const Style& style, std::string_view tag, std::string_view message) {
  std::string line = style_start(style);
  line += "yarvo: ";
  line += tag;
  line += ':';
  line += style_reset(style);
  line += ' ';
  // Only the message is sanitised. The tag goes in as given, and the style's own sequences stay
  // outside this call so that write_styled can still act on them.
  line += text::sanitize(message);
  line += '\n';
  write_styled(color, streams().err, line, false);
}

void done_line(ColorMode color, std::string message) { tagged_line(color, styles::done, "done", message); }
void note_line(ColorMode color, std::string message) { tagged_line(color, styles::note, "note", message); }
void failed_line(ColorMode color, std::string message) { tagged_line(color, styles::failed, "failed", message); }

void print_line(ColorMode color, std::string_view text) {
  std::string line = text::sanitize(text);
  line += '\n';
  write_stdout(color, line);
}

void print_line_owned(ColorMode color, std::string text) { print_line(color, std::string_view(text)); }

void print_lines(ColorMode color, const std::vector<std::string>& lines) {
  for (const auto& line : lines) print_line(color, line);
}

void write_stdout(ColorMode color, std::string_view text) { write_styled(color, streams().out, text, true); }

std::error_code write_output(bool to_stderr, std::string_view bytes) {
  if (bytes.empty()) return {};
  std::FILE* stream = to_stderr ? streams().err : streams().out;
  int failure = 0;
  {
    std::lock_guard console(console_lock());
    platform::StreamLock lock(stream);
    // Cleared first so that a value left by an earlier call isn't taken for the cause of this
    // failure. If the library sets none, EIO is used, because a failure of 0 would read as success
    // below.
    errno = 0;
    if (!put(stream, bytes) || (!to_stderr && std::fflush(stream) != 0)) {
      failure = errno != 0 ? errno : EIO;
      std::clearerr(stream);
    }
  }
  // A stream with no usable handle drops its output silently.
  if (failure == 0) return {};
  const std::error_code error(failure, std::generic_category());
  // Logged after both locks are released: console_lock() is a plain std::mutex, so anything that
  // took it again on this thread while it was held would deadlock.
  if (failure != EBADF) log::debug("yarvo::render", "output write failed", {{"error", error.message()}});
  return error;
}

bool agreed(const std::optional<std::string>& answer) {
  if (!answer) return false;
  const std::string_view reply = utf8::trim_white_space(*answer);
  return reply == "y" || reply == "Y" || reply == "yes" || reply == "Yes" || reply == "YES";
}

std::optional<std::string> prompt(std::string_view question) {
  const Streams s = streams();
  if (!platform::is_terminal(s.in)) return std::nullopt;
  {
    // The question can carry names and answers from outside the tool, so it
    // is sanitised like any status message before it reaches the terminal.
    const std::string text = "yarvo: " + text::sanitize(question);
    platform::StreamLock lock(s.err);
    if (!put(s.err, text) || std::fflush(s.err) != 0) std::clearerr(s.err);
  }
  std::string line;
  bool failed = false;
  {
    // The stderr lock is already released here, so other threads can still write status lines
    // while the user is thinking.
    platform::StreamLock lock(s.in);
    int c = 0;
    while ((c = std::getc(s.in)) != EOF) {
      line += static_cast<char>(c);
      if (c == '\n') break;
    }
    // The error flag must be read before clearerr wipes it. Clearing also removes the end-of-file
    // mark, so a later question can read again. End of input without any bytes gives an empty
    // answer, which agreed() takes as no.
    failed = std::ferror(s.in) != 0;
    std::clearerr(s.in);
  }
  if (failed || !utf8::is_valid(line)) return std::nullopt;
  return line;
}

void print_table(bool plain, ColorMode color, const std::vector<Row>& rows) {
  // Cells are sanitised before the layout, so column widths are measured on the text that is
  // shown, and the header style added later isn't touched.
  std::vector<Row> safe;
  safe.reserve(rows.size());
  for (const Row& row : rows) {
    Row cells;
    cells.reserve(row.size());
    for (const std::string& cell : row) cells.push_back(text::sanitize(cell));
    safe.push_back(std::move(cells));
  }
  const std::string out = table_output(plain, safe);
  if (!out.empty()) write_stdout(color, out);
}

std::vector<std::string> aligned_lines(const std::vector<Row>& rows) {
  // The first pass finds each column's widest cell by utf8::count, the second pads to it. Both use
  // the same count, so the subtraction below can't go under zero. Rows may differ in length; a
  // short one just ends early.
  std::vector<std::size_t> widths;
  for (const Row& row : rows) {
    if (row.size() > widths.size()) widths.resize(row.size(), 0);
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], utf8::count(row[c]));
  }
  std::vector<std::string> lines;
  lines.reserve(rows.size());
  for (const Row& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (c > 0) line += "  ";
      line += row[c];
      line.append(widths[c] - utf8::count(row[c]), ' ');
    }
    trim_end(line);
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<std::string> labelled_lines(const std::vector<Row>& rows) {
  if (rows.empty()) return {};
  return labelled_rows(std::span<const Row>(rows).subspan(1), rows.front());
}

std::vector<std::string> labelled_rows(std::span<const Row> data, const Row& header) {
  // Yields one line per data row, even an empty one when no cell says anything. With the header
  // {"NAME", "AGE"}, the row {"a", "3d"} becomes "NAME: a, AGE: 3d" and {"a", "-"} becomes "NAME:
  // a". A cell beyond the header, or under an empty heading, is written without a label.
  std::vector<std::string> lines;
  lines.reserve(data.size());
  for (const Row& row : data) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      const std::string_view value = utf8::trim_white_space(row[c]);
      if (says_nothing(value)) continue;
      if (!line.empty()) line += ", ";
      if (c < header.size() && !header[c].empty()) {
        line += header[c];
        line += ": ";
      }
      line += value;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string byte_size(std::uint64_t count) {
  if (count < 1024) return fmt::format("{} B", count);
  static constexpr std::array<std::string_view, 4> kUnits = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(count) / 1024.0;
  std::size_t unit = 0;
  // Stops at the last unit, so huge counts grow in TiB instead of running past the table. 1536
  // gives "1.5 KiB"; 1048576 is divided twice and gives "1.0 MiB".
  while (value >= 1024.0 && unit + 1 < kUnits.size()) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string age_text(std::uint64_t secs) {
  if (secs < 3600) return fmt::format("{}m", secs / 60);
  if (secs < 86400) return fmt::format("{}h", secs / 3600);
  return fmt::format("{}d", secs / 86400);
}

// ---- line prefixes and the prefixed pumps

namespace {

// Marks the further pieces of a cut line: "[web] " becomes "[web]+ ", and a prefix without the
// closing bracket and blank, such as "web: ", becomes "web: + ".
std::string continuation_of(const std::string& prefix) {
  if (prefix.size() > 1 && prefix.ends_with("] ")) return prefix.substr(0, prefix.size() - 2) + "]+ ";
  return prefix + "+ ";
}

// Where to cut a full buffer so that no UTF-8 character is split: looks at
// the final four bytes only.
std::size_t cut_point(std::string_view held) {
  const std::size_t n = held.size();
  const std::size_t lowest = n >= 4 ? n - 4 : 0;
  // Steps back over continuation bytes to the last lead byte and checks whether its whole
  // character is present. If the buffer ends in 0xE2 0x82, the lead expects 3 bytes but only 2 are
  // there, so the cut goes before it; with the third byte present the cut is at the end.
  for (std::size_t i = n; i-- > lowest;) {
    const auto b = static_cast<unsigned char>(held[i]);
    if (b >= 0x80 && b <= 0xBF) continue;
    const std::size_t expected = b >= 0xF0 && b <= 0xF7 ? 4 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xC0 && b <= 0xDF ? 2 : 1;
    return n - i < expected ? i : n;
  }
  return n;
}

}  // namespace

// continuation_ is built from prefix_, not from the moved-from parameter; this relies on prefix_
// being declared first in the class.
LinePrefixer::LinePrefixer(std::string prefix) : prefix_(std::move(prefix)), continuation_(continuation_of(prefix_)) {
  held_.reserve(kCap);
}

void LinePrefixer::write(std::string_view bytes, std::string& out) {
  while (!bytes.empty()) {
    // Never zero: a full buffer is emptied below before the loop goes round, leaving at most three
    // bytes of a split character. With no room the loop would make no progress.
    const std::size_t room = kCap - held_.size();
    const std::string_view look = bytes.substr(0, room);
    const std::size_t lf = look.find('\n');
    if (lf != std::string_view::npos) {
      out += current_prefix();
      out += held_;
      out.append(look.substr(0, lf + 1));
      held_.clear();
      // Reset only after current_prefix() was used, so the last piece of a cut line still gets the
      // continuation prefix and the next line the normal one.
      continued_ = false;
      bytes.remove_prefix(lf + 1);
      continue;
    }
    held_.append(look);
    bytes.remove_prefix(look.size());
    if (held_.size() >= kCap) {
      const std::size_t cut = cut_point(held_);
      out += current_prefix();
      out.append(held_, 0, cut);
      out += '\n';
      held_.erase(0, cut);
      continued_ = true;
    }
  }
}

// Writes the unfinished last line with a line feed added, so that whatever is printed next starts
// on a line of its own.
void LinePrefixer::finish(std::string& out) {
  if (held_.empty()) return;
  out += current_prefix();
  out += held_;
  out += '\n';
  held_.clear();
  continued_ = false;
}

void pump_prefixed(std::unique_ptr<platform::ByteReader> source, std::string prefix, bool filter,
                   bool to_stderr) {
  std::vector<char> chunk(LinePrefixer::kCap);
  std::string filtered;
  std::string out;
  // Lives outside the loop because an escape sequence can be split between two reads.
  termfilter::TermFilter state;
  LinePrefixer prefixer(std::move(prefix));
  for (;;) {
    std::error_code error;
    const std::size_t n = source->read(chunk, error);
    if (n == 0) break;  // the end, or a read error: both end the pump quietly
    out.clear();
    const std::string_view bytes(chunk.data(), n);
    if (filter) {
      filtered.clear();
      termfilter::filter(state, bytes, filtered);
      // Filtering comes before prefixing, so dropped bytes don't count towards the line cap and
      // the prefix itself isn't filtered.
      prefixer.write(filtered, out);
    } else {
      prefixer.write(bytes, out);
    }
    // Holds only whole prefixed lines, so the lines of several pumps don't mix. The result is
    // ignored and reading goes on, which keeps the source drained after an output failure.
    write_output(to_stderr, out);
  }
  out.clear();
  prefixer.finish(out);
  write_output(to_stderr, out);
}

void pump_filtered(std::unique_ptr<platform::ByteReader> source, bool to_stderr) {
  std::array<char, 8192> chunk;
  std::string out;
  termfilter::TermFilter state;
  for (;;) {
    std::error_code error;
    const std::size_t n = source->read(chunk, error);
    if (n == 0) break;  // the end, or a read error: both end the pump quietly
    out.clear();
    termfilter::filter(state, std::string_view(chunk.data(), n), out);
    // Nothing waits for a line end here, so partial lines appear as soon as they are read.
    write_output(to_stderr, out);
  }
}

}  // namespace yarvo::render
