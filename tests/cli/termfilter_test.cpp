/*
 * Checks a streaming filter for terminal output that lets colour and style sequences, plain text
 * and UTF-8 through and drops other escape sequences and control bytes such as BEL. A table of
 * inputs with expected outputs drives the first two tests: one feeds each input whole, the other
 * cuts it in two at each position. The next test feeds single bytes. The last two run a filtering
 * pump from a pipe to a captured console and check which stream gets the text.
 */
#include "cli/termfilter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/render.hpp"
#include "cli/render_capture.hpp"

namespace {

namespace termfilter = yarvo::termfilter;
namespace render = yarvo::render;

std::string run_filter(const std::vector<std::string>& chunks) {
  // One state serves the whole list of chunks, so a sequence begun in one chunk can end in the
  // next. Nothing is flushed after the last chunk, hence a trailing 0xC2 is missing from the
  // result.
  termfilter::TermFilter state;
  std::string out;
  for (const auto& chunk : chunks) termfilter::filter(state, chunk, out);
  return out;
}

struct FilterCase {
  const char* label;
  std::string input;
  std::string output;
};

std::vector<FilterCase> filter_cases() {
  const std::string p64(64, '1');
  // Some literals are split after a hex escape because C++ takes every hex digit that follows:
  // "\x07b" would be the single character 0x7B. The input with an embedded NUL needs its explicit
  // length of 7, or it would end at that byte.
  return {
      {"bold red passes", "\x1b[1;31mred\x1b[0m", "\x1b[1;31mred\x1b[0m"},
      {"truecolour", "\x1b[38;2;255;0;0mX", "\x1b[38;2;255;0;0mX"},
      {"colon form", "\x1b[38:5:196mX", "\x1b[38:5:196mX"},
      {"bare reset", "\x1b[m", "\x1b[m"},
      {"erase display", "a\x1b[2Jb", "ab"},
      {"hide cursor", "a\x1b[?25lb", "ab"},
      {"scroll region", "a\x1b[1;31rb", "ab"},
      {"private marker kills sgr", "a\x1b[?1mb", "ab"},
      {"intermediate kills sgr", "a\x1b[1 mb", "ab"},
      {"64 parameter bytes pass", "\x1b[" + p64 + "m", "\x1b[" + p64 + "m"},
      {"65 parameter bytes vanish whole", "\x1b[" + p64 + "1m" + "z", "z"},
      {"osc title ended by bel", "a\x1b]0;title\x07" "b", "ab"},
      {"osc title ended by st", "a\x1b]0;title\x1b\\b", "ab"},
      {"dcs, sos, pm, apc", "\x1bPq#0\x1b\\1\x1bXs\x07" "2\x1b^p\x1a" "3\x1b_a\x18" "4", "1234"},
      {"unterminated string swallows the rest", "a\x1b]52;c;abc\nmore", "a"},
      {"esc in a string starts a new sequence", "\x1b]0;t\x1b[31mX", "\x1b[31mX"},
      {"esc esc in a string", "\x1b]0;t\x1b\x1b[32mX", "\x1b[32mX"},
      {"can abandons csi", "\x1b[31\x18m", "m"},
      {"line feed breaks csi and passes", "\x1b[31\nm", "\nm"},
      {"cr breaks csi and passes", "\x1b[31\rm", "\rm"},
      {"high byte breaks csi and is processed", "\x1b[31\xC3\xA9", "\xC3\xA9"},
      {"esc in csi starts again", "\x1b[31\x1b[32m", "\x1b[32m"},
      {"two-byte escapes vanish", "a\x1b" "7b\x1b" "cc\x1b(Bd\x1b\\e", "abcde"},
      {"esc esc", "\x1b\x1b[1mX", "\x1b[1mX"},
      {"esc then control byte", "\x1b\x07" "a", "a"},
      {"intermediate then esc", "\x1b(\x1b[1mX", "\x1b[1mX"},
      {"utf-8 passes", "caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"copyright sign passes", "\xC2\xA9", "\xC2\xA9"},
      {"c1 csi vanishes", "a\xC2\x9B" "2Jb", "a2Jb"},
      {"c2 then esc", "\xC2\x1b[1mX", "\xC2\x1b[1mX"},
      {"lone 9b passes", "\x9B", "\x9B"},
      {"controls vanish", std::string("a\x07\0\x0b\x0c\x7f" "b", 7), "ab"},
      {"tab cr lf bs pass", "\t\r\n\b", "\t\r\n\b"},
      {"trailing c2 is held", "ab\xC2", "ab"},
  };
}

TEST(TermFilter, Cases) {
  for (const auto& c : filter_cases()) EXPECT_EQ(run_filter({c.input}), c.output) << c.label;
}

TEST(TermFilter, EveryTwoChunkSplitMatchesOneChunk) {
  for (const auto& c : filter_cases()) {
    // Both ends are included, so an empty first or second chunk is tried too; inner cuts fall
    // inside escapes and UTF-8 characters.
    for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
      EXPECT_EQ(run_filter({c.input.substr(0, cut), c.input.substr(cut)}), c.output) << c.label << " cut " << cut;
    }
  }
}

TEST(TermFilter, StatePersistsAcrossManyChunks) {
  const std::string input = "x\x1b]0;long title\x07y\x1b[1;3";
  std::vector<std::string> bytes;
  for (char ch : input) bytes.emplace_back(1, ch);
  // Completes the pending "1;3" to "1;31", so the sequence must come out whole.
  bytes.push_back("1mz");
  EXPECT_EQ(run_filter(bytes), "xy\x1b[1;31mz");
}

TEST(FilteredPump, RelaysThroughTheFilterWithoutAddingALineFeed) {
  yarvo::testing::CapturedConsole console;
  // The reset sequence is spread over two writes, and the closing 0xC2 stays held even when the
  // pipe ends.
  yarvo::testing::FedPipe pipe({"one \x1b[1mbold\x1b", "[0m \x1b[2J", std::string(10000, 'x'), "\xC2"});
  render::pump_filtered(std::make_unique<yarvo::platform::PipeReader>(pipe.take_read_fd()), false);
  EXPECT_EQ(console.out.contents(), "one \x1b[1mbold\x1b[0m " + std::string(10000, 'x'));
  EXPECT_EQ(console.err.contents(), "");
}

TEST(FilteredPump, StderrStream) {
  yarvo::testing::CapturedConsole console;
  yarvo::testing::FedPipe pipe({"warn\x07\n"});
  // The flag selects the stream: true for stderr, false for stdout.
  render::pump_filtered(std::make_unique<yarvo::platform::PipeReader>(pipe.take_read_fd()), true);
  EXPECT_EQ(console.err.contents(), "warn\n");
  EXPECT_EQ(console.out.contents(), "");
}

}  // namespace
