/*
 * Checks that check_nesting turns a depth, a chain and an own name into the next level's two
 * entries, or refuses with TooDeep once the depth reaches 4.
 */
#include "run.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace yarvo::run {
namespace {

using Opt = std::optional<std::string_view>;

TEST(Nesting, EntriesForTheNextLevel) {
  struct Case {
    Opt depth, chain, own;
    std::string depth_entry, chain_entry;
  };
  // Unset and empty depths both count as 0, and whitespace around the number, U+3000 included, is
  // skipped. The last depth is split into two literals because \x80 would otherwise take the 0 as
  // another hex digit.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "YARVO_DEPTH=1", "YARVO_CHAIN=origin"},
      {"", "", "", "YARVO_DEPTH=1", "YARVO_CHAIN=origin"},
      {" 2\t", "origin", "box", "YARVO_DEPTH=3", "YARVO_CHAIN=origin > box"},
      {"+3", "a > b", "c", "YARVO_DEPTH=4", "YARVO_CHAIN=a > b > c"},
      {"\xE3\x80\x80" "0", std::nullopt, "box", "YARVO_DEPTH=1", "YARVO_CHAIN=box"},
  };
  for (const auto& c : cases) {
    auto result = check_nesting(c.depth, c.chain, c.own);
    ASSERT_TRUE(result) << c.depth_entry;
    EXPECT_EQ(result.value()[0], c.depth_entry);
    EXPECT_EQ(result.value()[1], c.chain_entry);
  }
}

TEST(Nesting, TooDeepOrUnparsableIsRefused) {
  struct Case {
    Opt depth;
    std::uint32_t reported;
  };
  // Text that is no unsigned 32-bit number is reported as the limit, so 4294967296 gives 4;
  // 4294967295 still fits and must not wrap to 0.
  const Case cases[] = {{"4", 4}, {"17", 17}, {"x", 4}, {"+", 4}, {"-", 4}, {"-1", 4}, {"1 2", 4},
                        {"4294967296", 4}, {"4294967295", 4294967295u}};
  for (const auto& c : cases) {
    auto result = check_nesting(c.depth, "a", "b");
    ASSERT_FALSE(result) << *c.depth;
    const auto* deep = result.error().get_if<Error::TooDeep>();
    ASSERT_NE(deep, nullptr);
    EXPECT_EQ(deep->depth, c.reported) << *c.depth;
    EXPECT_EQ(deep->limit, 4u);
    EXPECT_EQ(deep->chain, "a > b");
  }
  EXPECT_EQ(check_nesting("4", std::nullopt, std::nullopt).error().fmt_display(),
            "yarvo is nested 4 deep (limit 4): origin; a command that calls yarvo recursively is refused here");
}

}  // namespace
}  // namespace yarvo::run
