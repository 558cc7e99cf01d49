// The pieces the strict TOML readers share.
#include "config/tomlread.hpp"

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace yarvo::tomlread {
namespace {

TEST(TomlReadFile, StopsAtTheLimit) {
  testing::TempDir dir{"yarvo-tomlread"};
  const auto path = dir.path() / "f.toml";
  testing::write_file(path, std::string(70000, 'a'));
  std::string capped;
  ASSERT_FALSE(read_file(path, capped, 65537));
  EXPECT_EQ(capped.size(), 65537u);
  std::string whole;
  ASSERT_FALSE(read_file(path, whole));
  EXPECT_EQ(whole.size(), 70000u);
  std::string missing;
  EXPECT_EQ(read_file(dir.path() / "none", missing), std::errc::no_such_file_or_directory);
}

toml::source_region region(std::uint32_t line, std::uint32_t column, std::uint32_t end_line,
                           std::uint32_t end_column) {
  return {{line, column}, {end_line, end_column}, nullptr};
}

TEST(TomlFaultText, CaretsOnTheFirstLineOfTheRegion) {
  const std::string text = "a = 1\nb = [\n  1,\n]\r\nc = 2";
  // A region over several lines: carets to the end of its first line.
  EXPECT_EQ(fault_text(region(2, 5, 4, 2), "bad", text),
            "TOML parse error at line 2, column 5\n  |\n2 | b = [\n  |     ^\nbad");
  EXPECT_EQ(fault_text(region(1, 1, 1, 2), "bad", text),
            "TOML parse error at line 1, column 1\n  |\n1 | a = 1\n  | ^\nbad");
  // An empty region still gets one caret; the line end "\r" is not shown.
  EXPECT_EQ(fault_text(region(4, 2, 4, 2), "bad", text), "TOML parse error at line 4, column 2\n  |\n4 | ]\n  |  ^\nbad");
  EXPECT_EQ(fault_text(region(0, 0, 0, 0), "no place", text), "no place");
}

// A long line shows the stretch around the fault, so the message after it
// survives the console's length limit.
TEST(TomlFaultText, LongLinesShowTheStretchAroundTheFault) {
  const std::string line = std::string(249, 'x') + "y" + std::string(50, 'x');
  EXPECT_EQ(fault_text(region(1, 250, 1, 251), "bad", line),
            "TOML parse error at line 1, column 250\n  |\n1 | ..." + std::string(69, 'x') + "y" +
                std::string(50, 'x') + "\n  | " + std::string(72, ' ') + "^\nbad");
  const std::string early = "y" + std::string(299, 'x');
  EXPECT_EQ(fault_text(region(1, 1, 1, 2), "bad", early),
            "TOML parse error at line 1, column 1\n  |\n1 | y" + std::string(119, 'x') + "...\n  | ^\nbad");
}

TEST(TomlSyntaxMessage, DropsTheParsersLead) {
  EXPECT_EQ(syntax_message("Error while parsing key-value pair: cannot redefine existing integer 'a'"),
            "cannot redefine existing integer 'a'");
  EXPECT_EQ(syntax_message("something else: x"), "something else: x");
}

}  // namespace
}  // namespace yarvo::tomlread

namespace yarvo::tomlread {
namespace {

// Where a text first nests deeper than the bound, as "line:column", or
// "ok". A key of N segments is N - 1 levels, a bracket one.
std::string depth_of(const std::string& text) {
  const auto at = too_deep(text);
  return at ? std::to_string(at->line) + ":" + std::to_string(at->column) : "ok";
}

std::string dots(std::size_t segments) {
  std::string key = "a";
  for (std::size_t i = 1; i < segments; ++i) key += ".a";
  return key;
}

TEST(TomlNesting, CountsKeySegmentsHeadersAndBracketsTogether) {
  const std::size_t max = kMaxNesting;
  struct Case {
    std::string text;
    std::string where;
  };
  const std::vector<Case> cases = {
      {dots(max + 1) + " = 1\n", "ok"},
      {dots(max + 2) + " = 1\n", "1:" + std::to_string(2 * max + 2)},
      // A header's levels count for the keys under it, and a new header starts over.
      {"[" + dots(64) + "]\n" + dots(64) + " = 1\n", "ok"},
      {"[" + dots(64) + "]\n" + dots(66) + " = 1\n", "2:130"},
      {"[" + dots(100) + "]\n[b]\n" + dots(100) + " = 1\n", "ok"},
      {"[[" + dots(max + 2) + "]]\n", "1:" + std::to_string(2 * max + 4)},
      // Arrays and inline tables are levels too, and so is the key that holds them.
      {"x = " + std::string(max, '[') + std::string(max, ']') + "\n", "ok"},
      {"x = " + std::string(max + 1, '[') + "\n", "1:" + std::to_string(4 + max + 1)},
      {dots(100) + " = {" + dots(29) + " = 1}\n", "ok"},
      {dots(100) + " = {" + dots(31) + " = 1}\n", "1:261"},
      // Dots in values, strings and comments are no levels.
      {"x = [" + std::string(300, '1') + ".5, 1979-05-27T07:32:00.999]\n", "ok"},
      {"x = \"" + dots(300) + "\"\n'" + dots(300) + "' = 1\n# " + dots(300) + "\n", "ok"},
      {"x = \"\"\"\n" + dots(300) + "\n[[[[\"\"\"\ny = '''\n{{{{" + dots(300) + "'''\n", "ok"},
      {"x = [\n  1.5,\n  2.5,\n]\n" + dots(max) + " = 1\n", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(depth_of(c.text), c.where);
  }
}

TEST(TomlNesting, ParseRefusesWithThePositionBeforeTheLibrarySeesTheText) {
  // 32,000 segments: far past what the library survives, under the 64 KiB cap of yarvo.toml.
  const std::string deep = dots(32000) + "=1\n";
  try {
    (void)parse(deep);
    FAIL() << "a deep key was parsed";
  } catch (const toml::parse_error& error) {
    EXPECT_EQ(error.description(), "keys, tables and values nested deeper than 128 levels");
    EXPECT_EQ(error.source().begin.line, 1u);
    EXPECT_EQ(error.source().begin.column, 2u * kMaxNesting + 2);
  }
}

// TOML 1.1: newlines and a trailing comma inside an inline table, and the
// \e escape.
TEST(TomlVersion, ReadsTomlOnePointOne) {
  const auto document = parse("t = {\n  a = 1,\n  b = \"x\\e[1m\",\n}\n");
  EXPECT_EQ(document["t"]["a"].value<std::int64_t>(), 1);
  EXPECT_EQ(document["t"]["b"].value<std::string>(), "x\x1b[1m");
}

}  // namespace
}  // namespace yarvo::tomlread
