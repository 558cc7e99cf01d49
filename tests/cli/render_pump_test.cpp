// Line prefixes and the prefixed pumps, the latter over real pipes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/render.hpp"
#include "cli/render_capture.hpp"

namespace {

using yarvo::render::LinePrefixer;

// Sends all chunks through one prefixer, so a line may span several of them. `finish` closes a
// line still open at the end: {"x\ny"} comes out with a newline after y as well.
std::string prefixed(const std::string& prefix, const std::vector<std::string>& chunks) {
  LinePrefixer p(prefix);
  std::string out;
  for (const auto& chunk : chunks) p.write(chunk, out);
  p.finish(out);
  return out;
}

// The continuation prefix marks a line that was cut for length. A prefix ending in "] " gets the
// plus directly after the bracket; the others get "+ " appended.
TEST(LinePrefixer, ContinuationPrefix) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[alpha] ", "[alpha]+ "}, {"alpha: ", "alpha: + "}, {" ", " + "}, {"] ", "]+ "}, {"", "+ "},
  };
  for (const auto& [prefix, continuation] : cases) EXPECT_EQ(LinePrefixer(prefix).continuation(), continuation) << prefix;
}

TEST(LinePrefixer, Lines) {
  struct Case {
    const char* label;
    std::vector<std::string> chunks;
    std::string output;
  };
  // The two lengths sit on either side of the cut. 65535 bytes and their line feed pass whole;
  // 65536 bytes fill a piece before the line feed is seen, so it ends an empty continuation line.
  const std::string a65535(65535, 'a');
  const std::string a65536(65536, 'a');
  const std::vector<Case> cases = {
      {"two lines, last one finished", {"x\ny"}, "[h] x\n[h] y\n"},
      {"line split across chunks", {"he", "llo", "\n"}, "[h] hello\n"},
      {"empty line", {"\n"}, "[h] \n"},
      {"nothing", {}, ""},
      {"65535 bytes and lf stay whole", {a65535 + "\n"}, "[h] " + a65535 + "\n"},
      {"65536 bytes and lf", {a65536 + "\n"}, "[h] " + a65536 + "\n[h]+ \n"},
      {"continued piece ends the line", {a65536, "tail\nnext\n"}, "[h] " + a65536 + "\n[h]+ tail\n[h] next\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(prefixed("[h] ", c.chunks), c.output) << c.label;
}

// The cut moves back to the start of a character that would be split. After 65534 letters just two
// bytes of a three-byte character fit, so the piece ends at 65534; after 65533 letters all three
// fit and it ends at 65536. Bytes with no character start among them are cut at the cap.
TEST(LinePrefixer, CutNeverSplitsACharacter) {
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    const char* label;
    std::string line;
    std::size_t first_piece;
  };
  const std::vector<Case> cases = {
      {"second byte of three at the cap", std::string(65534, 'a') + euro + "b", 65534},
      {"third byte of three at the cap", std::string(65533, 'a') + euro + "b", 65536},
      {"first byte of three at the cap", std::string(65535, 'a') + euro + "b", 65535},
      {"four-byte character", std::string(65534, 'a') + "\xF0\x9F\x98\x80" + "b", 65534},
      {"all continuation bytes cut at the end", std::string(65530, 'a') + std::string(6, '\x80') + "b", 65536},
  };
  for (const auto& c : cases) {
    const std::string out = prefixed("", {c.line + "\n"});
    // With an empty prefix the first piece starts bare and the continuation is "+ ".
    const std::string expected = c.line.substr(0, c.first_piece) + "\n+ " + c.line.substr(c.first_piece) + "\n";
    EXPECT_EQ(out, expected) << c.label;
  }
}

TEST(PrefixedPump, LinesOverARealPipe) {
  yarvo::testing::CapturedConsole console;
  // The last piece has no line feed, so the pump has to finish the line at the end of the pipe.
  yarvo::testing::FedPipe pipe({"x\n", "y"});
  yarvo::render::pump_prefixed(std::make_unique<yarvo::platform::PipeReader>(pipe.take_read_fd()), "[alpha] ",
                               false, false);
  EXPECT_EQ(console.out.contents(), "[alpha] x\n[alpha] y\n");
}

TEST(PrefixedPump, LongLineComesOutInCappedPieces) {
  yarvo::testing::CapturedConsole console;
  const std::string line(200000, 'z');
  // Several writes that do not line up with the reads.
  yarvo::testing::FedPipe pipe({line.substr(0, 70000), line.substr(70000, 1), line.substr(70001), "\nlast"});
  yarvo::render::pump_prefixed(std::make_unique<yarvo::platform::PipeReader>(pipe.take_read_fd()), "[alpha] ",
                               false, true);
  const std::string piece(65536, 'z');
  // 200000 bytes make three full pieces of 65536, 196608 in total, and a rest of 3392. The final
  // argument sent them to stderr.
  EXPECT_EQ(console.err.contents(), "[alpha] " + piece + "\n[alpha]+ " + piece + "\n[alpha]+ " + piece +
                                        "\n[alpha]+ " + std::string(3392, 'z') + "\n[alpha] last\n");
  EXPECT_EQ(console.out.contents(), "");
}

TEST(PrefixedPump, ThreeByteCharacterAtTheCutOverAPipe) {
  yarvo::testing::CapturedConsole console;
  const std::string euro = "\xE2\x82\xAC";
  const std::string line = std::string(65534, 'a') + euro + "rest";
  // The first write ends after 65535 bytes, one byte into the character, so its bytes can arrive
  // in separate reads and still must stay together.
  yarvo::testing::FedPipe pipe({line.substr(0, 65535), line.substr(65535) + "\n"});
  yarvo::render::pump_prefixed(std::make_unique<yarvo::platform::PipeReader>(pipe.take_read_fd()), "[b] ", false,
                               false);
  EXPECT_EQ(console.out.contents(), "[b] " + std::string(65534, 'a') + "\n[b]+ " + euro + "rest\n");
}

TEST(PrefixedPump, FilterRunsBeforeThePrefixer) {
  yarvo::testing::CapturedConsole console;
  // One escape sequence is split between the first two writes, so the filter has to remember an
  // unfinished sequence. The colour codes survive, while the line erase and the title are dropped.
  yarvo::testing::FedPipe pipe({"\x1b[31mred\x1b", "[0m\x1b[2K\n\x1b]0;t\x07", "plain"});
  yarvo::render::pump_prefixed(std::make_unique<yarvo::platform::PipeReader>(pipe.take_read_fd()), "[c] ", true,
                               false);
  EXPECT_EQ(console.out.contents(), "[c] \x1b[31mred\x1b[0m\n[c] plain\n");
}

}  // namespace
