// The pieces the strict TOML readers share.
#include "tomlread.hpp"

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

TEST(TomlSyntaxMessage, DropsTheParsersLead) {
  EXPECT_EQ(syntax_message("Error while parsing key-value pair: cannot redefine existing integer 'a'"),
            "cannot redefine existing integer 'a'");
  EXPECT_EQ(syntax_message("something else: x"), "something else: x");
}

}  // namespace
}  // namespace yarvo::tomlread
