/*
 * Checks the console layer down to the exact bytes. Pure helpers run through tables of cases; the
 * functions that write are called with their streams pointed at temporary files, which are then
 * read back and compared. The streams, the environment variables and the default logger are shared
 * by the whole process, so tests that change them put them back, mostly through scope objects
 * whose lifetime matters.
 */
#include "cli/render.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "error/error.hpp"
#include "cli/render_capture.hpp"

namespace {

using yarvo::render::ColorEnv;
using yarvo::render::ColorMode;
using yarvo::testing::CapturedConsole;
using yarvo::testing::ScopedEnv;
namespace render = yarvo::render;
namespace styles = yarvo::render::styles;

// What a line feed inside a message becomes, so that continued text cannot pass for a new status
// line.
const std::string kJoiner = "\n  | ";
const std::string kMarker = " ... (truncated)";

// Repeats whole pieces, so with a multi-byte character `n` counts characters and not bytes.
std::string repeat(const std::string& piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// ---- sanitising

struct SanitizeCase {
  const char* label;
  // A `std::string` rather than a C string, because one case holds a NUL byte and needs an
  // explicit length.
  std::string input;
  std::string output;
};

// The limit of 4096 counts characters: 4096 euro signs take 12288 bytes and pass whole. A line
// feed inside the text uses up one character, so 4095 letters, a line feed and "b" keep the full
// joiner and lose the "b" to the marker. A line feed at the very end is dropped without using up
// the limit.
TEST(Sanitize, Cases) {
  const std::string a4095 = repeat("a", 4095);
  const std::string a4096 = repeat("a", 4096);
  const std::string euro4096 = repeat("\xE2\x82\xAC", 4096);
  const std::vector<SanitizeCase> cases = {
      {"empty", "", ""},
      {"one line feed", "\n", ""},
      {"two line feeds", "\n\n", kJoiner},
      {"final line feed", "abc\n", "abc"},
      {"crlf", "a\r\nb", "a" + kJoiner + "b"},
      {"only one cr goes with the lf", "a\r\r\nb", "a?" + kJoiner + "b"},
      {"lone cr", "a\rb", "a?b"},
      {"final cr", "a\r", "a?"},
      {"empty middle line", "a\n\nb", "a" + kJoiner + kJoiner + "b"},
      {"tab stays", "a\tb", "a\tb"},
      {"vt ff esc del", "\x0b\x0c\x1b[2J\x7f", "???[2J?"},
      {"nul", std::string("a\0b", 3), "a?b"},
      {"c1 next line", "a\xC2\x85z", "a?z"},
      {"rlo is one question mark", "x\xE2\x80\xAEy", "x?y"},
      {"arabic letter mark", "\xD8\x9C", "?"},
      {"mongolian vowel separator", "\xE1\xA0\x8E", "?"},
      {"zero width space", "\xE2\x80\x8B", "?"},
      {"word joiner and isolates", "\xE2\x81\xA0\xE2\x81\xA6\xE2\x81\xAF", "???"},
      {"bom and annotation", "\xEF\xBB\xBF\xEF\xBF\xB9\xEF\xBF\xBB", "???"},
      {"kept format characters", "\xE2\x81\xA5\xE2\x80\xA8\xE2\x80\xA9\xC2\xA0",
       "\xE2\x81\xA5\xE2\x80\xA8\xE2\x80\xA9\xC2\xA0"},
      {"invalid bytes, one replacement per bad sequence", "a\xFF\xE2\x82z", "a\xEF\xBF\xBD\xEF\xBF\xBDz"},
      {"exactly 4096", a4096, a4096},
      {"4097", a4096 + "b", a4096 + kMarker},
      {"4096 three-byte characters", euro4096, euro4096},
      {"4096 and a line feed", a4096 + "\n", a4096},
      {"line end counts but never truncates", a4095 + "\nb", a4095 + kJoiner + kMarker},
      {"invalid bytes count as one character each", repeat("\xFF", 4096) + "x",
       repeat("\xEF\xBF\xBD", 4096) + kMarker},
  };
  for (const auto& c : cases) EXPECT_EQ(yarvo::text::sanitize(c.input), c.output) << c.label;
}

// ---- colour decision

struct ColorCase {
  const char* label;
  // The cases fill this by position, in the order NO_COLOR, CLICOLOR_FORCE, CLICOLOR, TERM, CI.
  // Reordering the fields of `ColorEnv` would silently change what the cases mean.
  ColorEnv env;
  bool terminal;
  bool colors;
};

// A non-empty NO_COLOR switches colour off before anything else. Next a non-empty CLICOLOR_FORCE
// switches it on, even off a terminal or with CLICOLOR=0. Without these, colour needs a terminal
// and a CLICOLOR other than "0", and a dumb terminal gets it only if CLICOLOR or CI is set.
TEST(ColorDecision, AutoReadsTheEnvironmentInOrder) {
  // Unset and empty are different inputs: an empty CLICOLOR still brings colour to a dumb
  // terminal, an unset one does not.
  const std::nullopt_t unset = std::nullopt;
  const std::vector<ColorCase> cases = {
      {"terminal, nothing set", {unset, unset, unset, unset, unset}, true, true},
      {"not a terminal", {unset, unset, unset, "xterm", unset}, false, false},
      {"NO_COLOR wins over force", {"1", "1", unset, "xterm", unset}, true, false},
      {"empty NO_COLOR ignored", {"", unset, unset, "xterm", unset}, true, true},
      {"CLICOLOR_FORCE off a terminal", {unset, "1", unset, unset, unset}, false, true},
      {"empty CLICOLOR_FORCE ignored", {unset, "", unset, unset, unset}, false, false},
      {"CLICOLOR 0", {unset, unset, "0", "xterm", unset}, true, false},
      {"CLICOLOR 0 under force", {unset, "1", "0", unset, unset}, true, true},
      {"TERM unset", {unset, unset, unset, unset, unset}, true, true},
      {"dumb", {unset, unset, unset, "dumb", unset}, true, false},
      {"dumb with CLICOLOR", {unset, unset, "1", "dumb", unset}, true, true},
      {"dumb with empty CLICOLOR", {unset, unset, "", "dumb", unset}, true, true},
      {"dumb with CI", {unset, unset, unset, "dumb", "true"}, true, true},
      {"dumb with CI off a terminal", {unset, unset, unset, "dumb", "true"}, false, false},
      {"xterm", {unset, unset, unset, "xterm-256color", unset}, true, true},
  };
  for (const auto& c : cases) EXPECT_EQ(render::auto_colors(c.env, c.terminal), c.colors) << c.label;
}

TEST(ColorDecision, ModesOnARealFile) {
  // A regular file is not a terminal, so automatic mode has to rely on the variables set here.
  yarvo::testing::CapturedFile file;
  const ScopedEnv env{{"NO_COLOR", "1"}, {"CLICOLOR_FORCE", std::nullopt}};
  EXPECT_TRUE(render::colors_on(ColorMode::Always, file.get())) << "NO_COLOR has no effect under always";
  EXPECT_FALSE(render::colors_on(ColorMode::Never, file.get()));
  EXPECT_FALSE(render::colors_on(ColorMode::Auto, file.get()));
  // Lies on top of `env`. The two are destroyed in reverse order, so this one first restores the
  // values set by `env`, and `env` then restores the original ones.
  const ScopedEnv force{{"NO_COLOR", std::nullopt}, {"CLICOLOR_FORCE", "1"}};
  EXPECT_TRUE(render::colors_on(ColorMode::Auto, file.get()));
}

// Bold and colour are written as two sequences, not merged into one with a semicolon, and the
// effect comes first. An empty style gives no start and no reset, so unstyled text carries no
// stray escapes.
TEST(Styles, OneSequencePerAttributeEffectsFirst) {
  EXPECT_EQ(render::style_start(styles::error), "\x1b[1m\x1b[31m");
  EXPECT_EQ(render::style_start(styles::done), "\x1b[1m\x1b[32m");
  EXPECT_EQ(render::style_start(styles::info), "\x1b[1m\x1b[36m");
  EXPECT_EQ(render::style_start(styles::note), "\x1b[2m");
  EXPECT_EQ(render::style_reset(styles::note), "\x1b[0m");
  EXPECT_EQ(render::style_start(render::Style{}), "");
  EXPECT_EQ(render::style_reset(render::Style{}), "");
}

TEST(StripEscapes, RemovesEverySequenceKeepsText) {
  EXPECT_EQ(render::strip_escapes("\x1b[1m\x1b[33myarvo: warning:\x1b[0m x"), "yarvo: warning: x");
  // The literal is split after \x07 because the following "b" is a hex digit and would otherwise
  // become part of the escape. The two titles end in the two accepted ways, with BEL and with ESC
  // and a backslash.
  EXPECT_EQ(render::strip_escapes("a\x1b]0;title\x07" "b\x1b]2;t\x1b\\c"), "abc");
  // Covers a three-byte sequence, a two-byte one and a lone ESC at the very end, which is dropped
  // as well.
  EXPECT_EQ(render::strip_escapes("a\x1b(Bb\x1b" "7c\x1b"), "abc");
  EXPECT_EQ(render::strip_escapes("tab\there\n"), "tab\there\n");
}

// ---- status lines and stdout

const render::Style kNoAttributes{};

// The style covers the "yarvo: tag:" part and is reset before the message, so the message keeps
// the terminal's own colour. A style without attributes adds no escapes even when colour is forced
// on.
TEST(StatusLine, BytesUnderNeverAndAlways) {
  struct Case {
    ColorMode mode;
    const render::Style* style;
    const char* tag;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {ColorMode::Never, &styles::warning, "warning", "yarvo: warning: disk low\n"},
      {ColorMode::Always, &styles::warning, "warning", "\x1b[1m\x1b[33myarvo: warning:\x1b[0m disk low\n"},
      {ColorMode::Always, &styles::note, "note", "\x1b[2myarvo: note:\x1b[0m disk low\n"},
      {ColorMode::Always, &styles::error, "error", "\x1b[1m\x1b[31myarvo: error:\x1b[0m disk low\n"},
      {ColorMode::Always, &kNoAttributes, "x", "yarvo: x: disk low\n"},
  };
  for (const auto& c : cases) {
    // A new console for each case starts with empty files, so no output carries over.
    CapturedConsole console;
    render::tagged_line(c.mode, *c.style, c.tag, "disk low");
    EXPECT_EQ(console.err.contents(), c.expected) << c.tag;
    EXPECT_EQ(console.out.contents(), "");
  }
}

TEST(StatusLine, AutoOffATerminalIsPlain) {
  // Both variables are cleared because either of them could otherwise decide the outcome before
  // the check for a terminal.
  const ScopedEnv env{{"NO_COLOR", std::nullopt}, {"CLICOLOR_FORCE", std::nullopt}};
  CapturedConsole console;
  render::failed_line(ColorMode::Auto, "shard 2");
  EXPECT_EQ(console.err.contents(), "yarvo: failed: shard 2\n");
}

// The tagged writers pass their message through the sanitiser, whether it is text, an error object
// or a format with arguments. The escape byte turns into "?", and 4097 letters are cut to 4096
// plus the marker.
TEST(StatusLine, MessageIsSanitisedAndFormatted) {
  CapturedConsole console;
  render::done_line(ColorMode::Never, "two\nlines\x1b[2J");
  render::tagged_line(ColorMode::Never, styles::error, "error",
                      yarvo::Error(yarvo::Error::UnknownHost{"ghost"}));
  render::tagged_line_fmt(ColorMode::Never, styles::info, "info", "{} on {}", "run", "alpha");
  render::note_line(ColorMode::Never, repeat("x", 4097));
  EXPECT_EQ(console.err.contents(),
            "yarvo: done: two\n  | lines?[2J\n"
            "yarvo: error: no host named `ghost` in the config; add it with `yarvo host add ghost`\n"
            "yarvo: info: run on alpha\n"
            "yarvo: note: " +
                repeat("x", 4096) + kMarker + "\n");
}

// `print_line` treats its argument as data and replaces the escape byte even under `Always`.
// `write_stdout` expects text that is already styled: it keeps the escapes under `Always` and
// strips them under `Never`.
TEST(StdoutLines, PrintLineSanitisesWriteStdoutDoesNot) {
  CapturedConsole console;
  render::print_line(ColorMode::Always, "a\x1b[31mb");
  render::print_line_owned(ColorMode::Never, std::string("owned"));
  render::print_line_fmt(ColorMode::Never, "{}-{}", 1, 2);
  render::print_line(ColorMode::Never, 42);
  render::write_stdout(ColorMode::Always, "\x1b[1mbold\x1b[0m\n");
  render::write_stdout(ColorMode::Never, "\x1b[1mplain\x1b[0m\n");
  EXPECT_EQ(console.out.contents(), "a?[31mb\nowned\n1-2\n42\n\x1b[1mbold\x1b[0m\nplain\n");
  EXPECT_EQ(console.err.contents(), "");
}

TEST(RawOutput, KeepsEveryByteAndPicksTheStream) {
  CapturedConsole console;
  render::write_output(false, "\x1b[2J\x1b]0;t\x07out");
  // The length is given explicitly because the text contains a NUL, at which a plain C string
  // would end. The first argument selects stderr when true.
  render::write_output(true, std::string("e\0rr\r", 5));
  render::write_output(true, "");
  EXPECT_EQ(console.out.contents(), "\x1b[2J\x1b]0;t\x07out");
  EXPECT_EQ(console.err.contents(), std::string("e\0rr\r", 5));
}

TEST(RawOutput, NoBytesTakesNoLock) {
  CapturedConsole console;
  // Held on this thread while another one writes: locking a plain mutex twice from the same thread
  // would be undefined behaviour.
  std::lock_guard held(render::console_lock());
  // Would block for good if the empty write took the console lock.
  std::thread writer([] { render::write_output(false, ""); });
  writer.join();
  EXPECT_EQ(console.out.contents(), "");
}

TEST(RawOutput, FailedWriteIsADebugEvent) {
  // On Linux this device opens normally but answers each write with ENOSPC, which gives a
  // dependable write error.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  // Without a buffer the error shows up in the write itself. A buffered stream could hold the few
  // bytes until a later flush.
  std::setvbuf(full, nullptr, _IONBF, 0);
  std::ostringstream log_text;
  auto logger = std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text));
  // The message is logged at debug level, which a new logger would drop by default.
  logger->set_level(spdlog::level::debug);
  logger->set_pattern("%v");
  // The default logger belongs to the whole process, so it is kept and put back before the checks
  // run.
  auto saved = spdlog::default_logger();
  spdlog::set_default_logger(logger);
  {
    yarvo::testing::CapturedFile in;
    yarvo::testing::CapturedFile err;
    // The inner block ends this redirection before `full` is closed, so the writers are not left
    // with a closed stream.
    const render::ScopedStreams scope({in.get(), full, err.get()});
    render::write_output(false, "abc");
    render::write_output(false, "def");  // goes on after a failure
  }
  spdlog::set_default_logger(saved);
  std::fclose(full);
  const std::string logged = log_text.str();
  EXPECT_NE(logged.find("output write failed"), std::string::npos) << logged;
  // The expected text is built from the error code, so it matches the wording of the system's own
  // library.
  EXPECT_NE(logged.find(std::error_code(ENOSPC, std::generic_category()).message()), std::string::npos) << logged;
}

// Eight threads write to one stream, alternating status lines with raw output. Each thread repeats
// its own letter 300 times, so bytes from two writers on one line would match no expected line.
TEST(Concurrency, StatusLinesAndRawChunksArriveWhole) {
  CapturedConsole console;
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string body = repeat(std::string(1, static_cast<char>('a' + t)), 300);
      for (int i = 0; i < kLines; ++i) {
        if (i % 2 == 0) {
          render::tagged_line(ColorMode::Always, styles::info, "info", fmt::format("{}-{}-{}", t, i, body));
        } else {
          // Two lines go out in one call. The check below covers whole lines, not whether the two
          // stay next to each other.
          render::write_output(true, fmt::format("raw {}-{}-{}\nraw {}-{}-second\n", t, i, body, t, i));
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  // Rebuilt from the same formulas as in the threads, so the two loops must change together. Per
  // thread, 100 even steps give one line and 100 odd steps give two: 300 lines, and 2400 for eight
  // threads.
  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    const std::string body = repeat(std::string(1, static_cast<char>('a' + t)), 300);
    for (int i = 0; i < kLines; ++i) {
      if (i % 2 == 0) {
        expected.insert(fmt::format("\x1b[1m\x1b[36myarvo: info:\x1b[0m {}-{}-{}", t, i, body));
      } else {
        expected.insert(fmt::format("raw {}-{}-{}", t, i, body));
        expected.insert(fmt::format("raw {}-{}-second", t, i));
      }
    }
  }
  std::istringstream lines(console.err.contents());
  std::string line;
  std::size_t count = 0;
  std::map<std::string, int> seen;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_TRUE(expected.count(line)) << "mixed line: " << line.substr(0, 80);
    ++seen[line];
  }
  EXPECT_EQ(count, expected.size());
  // Needed beside the total: one lost line and one doubled line would leave the total right but
  // lower the number of distinct lines.
  EXPECT_EQ(seen.size(), expected.size());
}

// ---- questions

TEST(Prompt, NotATerminalReturnsNothingAndWritesNothing) {
  // Standard input is an empty regular file here, so there is nobody to ask and the question must
  // not be shown either.
  CapturedConsole console;
  EXPECT_EQ(render::prompt("trust this key? "), std::nullopt);
  EXPECT_EQ(console.err.contents(), "");
}

TEST(Prompt, OnATerminalShowsTheSanitisedQuestionAndReadsOneLine) {
  int master = -1;
  int slave = -1;
  // A pseudo-terminal makes the terminal check succeed. The test plays the user on `master`, while
  // `slave` serves as standard input and error.
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios mode{};
  ASSERT_EQ(::tcgetattr(slave, &mode), 0);
  // With echo on, the typed answer would come back on `master` and mix with the question read
  // below.
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &mode), 0);
  std::FILE* in = ::fdopen(slave, "r");
  // The duplicate gives each FILE its own descriptor, so closing both later does not close the
  // same one twice.
  std::FILE* err = ::fdopen(::dup(slave), "w");
  ASSERT_NE(in, nullptr);
  ASSERT_NE(err, nullptr);
  yarvo::testing::CapturedFile out;

  // Typed before the question is asked; the terminal holds it, so no second thread is needed. The
  // second line shows that a prompt takes just one line.
  const std::string answer = "yes\nnext\n";
  ASSERT_EQ(::write(master, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
  std::optional<std::string> got;
  {
    const render::ScopedStreams scope({in, out.get(), err});
    got = render::prompt("trust \x1b]0;pwned\x07 alpha? ");
  }
  ASSERT_TRUE(got.has_value());
  // The line feed stays in the answer, so callers have to allow for it when they compare.
  EXPECT_EQ(*got, "yes\n");

  char buf[256];
  const ssize_t n = ::read(master, buf, sizeof buf);
  ASSERT_GT(n, 0);
  // The question gets the program's name in front and is sanitised: ESC and BEL each become "?",
  // so text from elsewhere cannot change the terminal.
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "yarvo: trust ?]0;pwned? alpha? ");
  std::fclose(in);
  std::fclose(err);
  ::close(master);
}

// ---- tables

TEST(Table, AlignedHeaderIsStyledAndStrippedWhenColourIsOff) {
  // A column is as wide as its longest cell, with two spaces between columns: "host" is padded to
  // the five letters of "alpha", which leaves three spaces before "port". The style wraps the
  // whole header line.
  const std::vector<render::Row> rows = {{"host", "port"}, {"alpha", "22"}};
  {
    CapturedConsole console;
    render::print_table(false, ColorMode::Always, rows);
    EXPECT_EQ(console.out.contents(), "\x1b[1m\x1b[36mhost   port\x1b[0m\nalpha  22\n");
  }
  {
    CapturedConsole console;
    render::print_table(false, ColorMode::Never, rows);
    EXPECT_EQ(console.out.contents(), "host   port\nalpha  22\n");
  }
}

// Plain mode writes one line per data row with the header as labels, trims the cells and leaves
// out those that are blank or "-". A row with nothing left still prints an empty line, so lines
// and rows stay in step.
TEST(Table, PrintedModes) {
  struct Case {
    const char* label;
    bool plain;
    std::vector<render::Row> rows;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"plain pairs", true, {{"host", "port", "user"}, {"alpha", "-", " bob "}}, "host: alpha, user: bob\n"},
      {"header only, aligned", false, {{"host", "port"}}, "host  port\n"},
      {"header only, plain", true, {{"host", "port"}}, ""},
      {"no rows, aligned", false, {}, ""},
      {"no rows, plain", true, {}, ""},
      {"plain row of nothing is an empty line", true, {{"a", "b"}, {" ", "-"}, {"x"}}, "\na: x\n"},
      {"cells are sanitised", false, {{"h"}, {"a\x1b[2Jb"}}, "h\na?[2Jb\n"},
      {"multi-line cell keeps its joiner", true, {{"h"}, {"a\nb"}}, "h: a\n  | b\n"},
  };
  for (const auto& c : cases) {
    CapturedConsole console;
    render::print_table(c.plain, ColorMode::Never, c.rows);
    EXPECT_EQ(console.out.contents(), c.output) << c.label;
  }
}

// Widths count characters and not bytes: "café" is four wide although it takes five bytes. White
// space at the end of a line is removed, leading space stays, and "-" is printed, unlike in plain
// mode.
TEST(Table, AlignedLines) {
  struct Case {
    const char* label;
    std::vector<render::Row> rows;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"widths in characters", {{"caf\xC3\xA9", "x"}, {"ab", "y"}}, {"caf\xC3\xA9  x", "ab    y"}},
      {"short row ends early", {{"a", "b", "c"}, {"longer"}}, {"a       b  c", "longer"}},
      {"trailing unicode white space goes", {{"a", "b\xE3\x80\x80"}, {"c", ""}}, {"a  b", "c"}},
      {"dash printed", {{"h", "p"}, {"x", "-"}}, {"h  p", "x  -"}},
      {"leading space kept", {{" a"}}, {" a"}},
      {"no rows", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(render::aligned_lines(c.rows), c.lines) << c.label;
}

// A value without a header, or with an empty one, is written bare, so no data is lost in a row
// longer than the header. Values are trimmed, including Unicode spaces, but header cells are used
// as they are.
TEST(Table, LabelledRows) {
  struct Case {
    const char* label;
    render::Row header;
    std::vector<render::Row> data;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"extra cells are bare", {"a"}, {{"1", "2"}}, {"a: 1, 2"}},
      {"empty header cell makes the value bare", {"a", "", "c"}, {{"1", "2", "3"}}, {"a: 1, 2, c: 3"}},
      {"header cell used untrimmed", {" a "}, {{"1"}}, {" a : 1"}},
      {"unicode white space trimmed", {"a"}, {{"\xC2\xA0v\xE2\x80\x83"}}, {"a: v"}},
      {"nothing to say", {"a", "b"}, {{"", " - "}, {}}, {"", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(render::labelled_rows(c.data, c.header), c.lines) << c.label;
  // `labelled_lines` takes the first row as the header, where `labelled_rows` gets it separately.
  EXPECT_EQ(render::labelled_lines({{"host", "port"}, {"alpha", "22"}}), std::vector<std::string>{"host: alpha, port: 22"});
  EXPECT_TRUE(render::labelled_lines({}).empty());
}

// The unit is chosen before rounding, so 1048575 bytes, just under 1024 KiB, print as "1024.0 KiB"
// and not as "1.0 MiB". TiB is the largest unit, and bigger values simply grow: 2^50 bytes are
// "1024.0 TiB".
TEST(ByteSize, UnitsAndRounding) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {5ull << 30, "5.0 GiB"},
      {1ull << 40, "1.0 TiB"},
      {1ull << 50, "1024.0 TiB"},
      {UINT64_MAX, "16777216.0 TiB"},
  };
  for (const auto& [count, text] : cases) EXPECT_EQ(render::byte_size(count), text) << count;
}

}  // namespace
