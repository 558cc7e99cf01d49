/*
 * Covers the in-memory helpers for line-based files, lists and registry values. LineFile splits
 * text at line feeds and renders it back unchanged; the linefile functions find sections and keys
 * by their index in the line vector, and write_back turns an edited file into an operation. The
 * plan helpers search lists and compare registry values. Nothing here touches a file or a system.
 */
#include "journal/linefile.hpp"

#include <gtest/gtest.h>

namespace yarvo::journal {
namespace {

TEST(LineFile, ParseAndRenderRoundTrip) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
    bool trailing;
  };
  // A line feed ends a line and does not start another, so "a\n\n" is two lines, "a" and an empty
  // one. Carriage returns stay in the line, which lets files with Windows line ends come back byte
  // for byte.
  const Case cases[] = {
      {"", {}, false},
      {"a", {"a"}, false},
      {"a\n", {"a"}, true},
      {"\n", {""}, true},
      {"a\n\n", {"a", ""}, true},
      {"a\r\nb\r\n", {"a\r", "b\r"}, true},
      {"a\n\nb", {"a", "", "b"}, false},
  };
  for (const auto& c : cases) {
    const LineFile file = LineFile::parse(c.text);
    EXPECT_EQ(file.lines, c.lines) << c.text;
    EXPECT_EQ(file.trailing_newline, c.trailing) << c.text;
    EXPECT_EQ(file.render(), c.text);
  }
  // Without lines there is nothing to terminate, so the flag is ignored and no stray line feed
  // appears.
  EXPECT_EQ((LineFile{{}, true}).render(), "");
}

TEST(LineFile, InsertReportsTheAddedLineFeed) {
  LineFile empty;
  // The result tells whether an existing last line had to be given a line feed. An empty file has
  // no such line, so this is false although the output ends in one.
  EXPECT_FALSE(empty.insert(0, "x"));
  EXPECT_EQ(empty.render(), "x\n");

  LineFile unterminated = LineFile::parse("a");
  // Here "a" had no line feed and needs one before "x" can follow. Reporting it lets a caller know
  // that more than the new line changed.
  EXPECT_TRUE(unterminated.insert(1, "x"));
  EXPECT_EQ(unterminated.render(), "a\nx\n");

  LineFile terminated = LineFile::parse("a\n");
  EXPECT_FALSE(terminated.insert(1, "x"));
  EXPECT_EQ(terminated.render(), "a\nx\n");

  LineFile middle = LineFile::parse("a\nc");
  // Inserting before the last line leaves the end of the file alone, so "c" stays unterminated.
  EXPECT_FALSE(middle.insert(1, "b"));
  EXPECT_EQ(middle.render(), "a\nb\nc");
  middle.remove(0);
  EXPECT_EQ(middle.render(), "b\nc");
}

TEST(LineFile, SectionsAndKeys) {
  const std::vector<std::string> lines{"top=1", "  [ Boot ]  ", "# c", " Systemd = true ", "[]", "[other]", "k=v"};
  EXPECT_EQ(linefile::section_name(lines[1]), std::optional<std::string_view>("Boot"));
  // Empty brackets are a header with an empty name, which is different from no header at all.
  EXPECT_EQ(linefile::section_name("[]"), std::optional<std::string_view>(""));
  EXPECT_FALSE(linefile::section_name("["));
  EXPECT_FALSE(linefile::section_name("a]"));
  const auto boot = linefile::find_section(lines, "bOOT");
  ASSERT_TRUE(boot);
  // The pair is the header's index and the index just past the section. Boot starts at 1 and ends
  // at 4, where "[]" begins a new section; the last section ends at the number of lines, 7.
  EXPECT_EQ(*boot, std::make_pair(std::size_t{1}, std::size_t{4}));
  EXPECT_EQ(linefile::find_section(lines, "other"), std::make_pair(std::size_t{5}, std::size_t{7}));
  EXPECT_FALSE(linefile::find_section(lines, "boo"));
  // The search range excludes its end: 2 to 4 reaches the key at index 3, while 2 to 3 looks at
  // the comment line alone. Key names match without regard to case.
  EXPECT_EQ(linefile::find_key(lines, 2, 4, "SYSTEMD"), std::optional<std::size_t>(3));
  EXPECT_FALSE(linefile::find_key(lines, 2, 3, "systemd"));
  // The line is split at the first equals sign, so later ones belong to the value, and both parts
  // are trimmed.
  const auto kv = linefile::parse_key_line(" Systemd = a=b ");
  ASSERT_TRUE(kv);
  EXPECT_EQ(kv->first, "Systemd");
  EXPECT_EQ(kv->second, "a=b");
  for (const char* not_key : {"", "  ", "# a=b", "; a=b", "[a=b]", "no equals"}) {
    EXPECT_FALSE(linefile::parse_key_line(not_key)) << not_key;
  }
  // Unicode white space is trimmed; a non-breaking space is white space.
  EXPECT_EQ(linefile::parse_key_line("\xc2\xa0k\xe2\x80\x83=\tv\xc2\xa0")->first, "k");
  EXPECT_TRUE(linefile::is_blank("\xe3\x80\x80 \t"));
}

TEST(LineFile, ListsKeepEmptyItems) {
  EXPECT_EQ(linefile::split_list(std::string("a;;b"), U';'), (std::vector<std::string>{"a", "", "b"}));
  // An empty string gives no items instead of one empty item, the same as a value that is not set.
  EXPECT_TRUE(linefile::split_list(std::string(""), U';').empty());
  EXPECT_TRUE(linefile::split_list(std::nullopt, U';').empty());
  // The separator is a single code point but takes three bytes in UTF-8, so splitting cannot go
  // byte by byte. The one at the end yields a last empty item.
  EXPECT_EQ(linefile::split_list(std::string("a€b€"), U'€'), (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(linefile::join_list({"a", "", "b"}, U'€'), "a€€b");
  EXPECT_EQ(linefile::join_list({}, U';'), "");
  std::vector<std::string> items{"a", "b", "a"};
  EXPECT_EQ(plan::position_of(items, "a"), std::optional<std::size_t>(0));
  // Searches from the back: "a" stands at 0 and 2, and this finds 2 where position_of finds 0.
  EXPECT_EQ(plan::rposition_of(items, "a"), std::optional<std::size_t>(2));
  EXPECT_FALSE(plan::position_of(items, "A"));
  plan::insert_front(items, "z");
  EXPECT_EQ(items.front(), "z");
}

TEST(LineFile, RegistryValuesCompareByTypeAndValue) {
  EXPECT_TRUE(plan::reg_value_eq(RegValue::string("x"), RegValue::string("x")));
  // The same text under another type is a different value, so replacing one by the other counts as
  // a change.
  EXPECT_FALSE(plan::reg_value_eq(RegValue::string("x"), RegValue::expand_string("x")));
  EXPECT_FALSE(plan::reg_value_eq(RegValue::string("x"), RegValue::string("X")));
  EXPECT_TRUE(plan::reg_value_eq(RegValue::dword(7), RegValue::dword(7)));
  EXPECT_FALSE(plan::reg_value_eq(RegValue::dword(7), RegValue::dword(8)));
}

TEST(LineFile, WriteBackRemovesOnlyWhenAskedAndEmpty) {
  // Removal needs both the flag and an empty result. Without the flag an empty file is written,
  // and with lines left the flag has no effect.
  EXPECT_EQ(linefile::write_back("/f", LineFile{}, true), Op(op::RemoveFile{"/f"}));
  EXPECT_EQ(linefile::write_back("/f", LineFile{}, false), Op(op::WriteFile{"/f", ""}));
  EXPECT_EQ(linefile::write_back("/f", LineFile::parse("a\n"), true), Op(op::WriteFile{"/f", "a\n"}));
}

}  // namespace
}  // namespace yarvo::journal
