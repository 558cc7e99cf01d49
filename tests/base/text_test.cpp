/*
 * Checks the byte-wise text helpers for comparing names, testing digits and splitting.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace yarvo::text {
namespace {

using Pieces = std::vector<std::string_view>;

// Letters outside ASCII compare byte for byte, so Ä and ä stay different names.
TEST(Names, OnlyAsciiLettersFold) {
  EXPECT_TRUE(names_equal("BUILD", "build"));
  EXPECT_FALSE(names_equal("build ", "build"));
  EXPECT_FALSE(names_equal("\u00c4x", "\u00e4x"));
  EXPECT_TRUE(names_equal("\u00e4X", "\u00e4x"));
  EXPECT_EQ(ascii_lower("MiXeD \u00c4Z9"), "mixed \u00c4z9");
}

// Empty text passes, so a caller that needs a number must check for it separately.
TEST(Digits, EveryByteMustBeADigit) {
  EXPECT_TRUE(all_digits("0123456789"));
  EXPECT_TRUE(all_digits(""));
  EXPECT_FALSE(all_digits("12a"));
  EXPECT_FALSE(all_digits("-1"));
  EXPECT_FALSE(all_digits("\xd9\xa1"));  // ARABIC-INDIC DIGIT ONE is no ASCII digit
}

// There is one piece more than there are separators: the four commas in `,a,,b,` give five.
TEST(Split, KeepsEmptyPiecesAndBothEnds) {
  EXPECT_EQ(split("", ','), Pieces{""});
  EXPECT_EQ(split("a", ','), Pieces{"a"});
  EXPECT_EQ(split(",a,,b,", ','), (Pieces{"", "a", "", "b", ""}));
  EXPECT_EQ(split("a|b", ','), Pieces{"a|b"});
}

}  // namespace
}  // namespace yarvo::text
