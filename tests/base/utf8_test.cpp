#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace yarvo::utf8 {
namespace {

// One row: bytes, whether they are UTF-8, their lossy form and its length in
// characters. Bad sequences are replaced one maximal prefix at a time.
struct Row {
  std::string_view bytes;
  bool valid;
  std::string_view lossy;
  std::size_t chars;
};

TEST(Utf8, OneDecoderForValidityLossyFormAndLength) {
  const Row rows[] = {
      {"", true, "", 0},
      {"plain", true, "plain", 5},
      {"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", 3},
      {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b", 3},
      {"\xE2\x82", false, "\xEF\xBF\xBD", 1},                                 // cut short: one
      {"\xE2\x82" "a", false, "\xEF\xBF\xBD" "a", 2},                         // cut short: one
      {"\xC0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD", 2},                     // overlong: never a start
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 3},     // surrogate
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 4},  // above U+10FFFF
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(std::string(row.bytes)));
    EXPECT_EQ(is_valid(row.bytes), row.valid);
    EXPECT_EQ(lossy(row.bytes), row.lossy);
    EXPECT_EQ(count(row.bytes), row.chars);
    EXPECT_EQ(decode_lossy(row.bytes).size(), row.chars);
  }
}

TEST(Utf8, SingleScalarAndAppendRoundTrip) {
  for (const char32_t c : {U'a', U'\u00e4', U'\u20ac', U'\U0001F600', U'\U0010FFFF'}) {
    std::string text;
    append(text, c);
    EXPECT_EQ(single_scalar(text), c);
  }
  EXPECT_EQ(single_scalar(""), std::nullopt);
  EXPECT_EQ(single_scalar("ab"), std::nullopt);
  EXPECT_EQ(single_scalar("\xC3"), std::nullopt);
}

TEST(Utf8, TrimTakesUnicodeWhiteSpaceAndKeepsBadBytes) {
  EXPECT_EQ(trim_white_space(" \t\u00a0x y\u3000\n"), "x y");
  EXPECT_EQ(trim_white_space("\u2028"), "");
  EXPECT_EQ(trim_white_space(" \xFF "), "\xFF");
  EXPECT_EQ(trim_white_space("\xC2 "), "\xC2");  // a cut sequence is not white space
  EXPECT_EQ(trim_white_space("x\u200b"), "x\u200b");  // zero-width space is not white space
}

}  // namespace
}  // namespace yarvo::utf8
