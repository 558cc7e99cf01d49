/*
 * Pins siphash to known results and checks that its round counts matter, then draws 200 ids from
 * random_id to check their form and that none repeats.
 */
#include "sync/randid.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <vector>

namespace yarvo::randid {
namespace {

TEST(SipHash, PublishedTwoFourVectors) {
  // Key 00 01 .. 0f, message 00 01 .. (length - 1).
  const std::uint64_t k0 = 0x0706050403020100ull, k1 = 0x0f0e0d0c0b0a0908ull;
  // Key bytes are read little-endian, so 00 01 .. 07 gives k0 = 0x0706050403020100.
  std::array<std::uint8_t, 15> message{};
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i);
  const std::pair<std::size_t, std::uint64_t> vectors[] = {
      {0, 0x726fdb47dd0e0e31ull},
      {1, 0x74f839c593dc67fdull},
      {2, 0x0d6c8009d9a94f5aull},
      {3, 0x85676696d7fb7e2dull},
      {15, 0xa129ca6149be45e5ull},
  };
  for (const auto& [length, expected] : vectors) {
    // Each row hashes a prefix of message: length 3 covers 00 01 02.
    EXPECT_EQ(siphash(k0, k1, std::span(message.data(), length), 2, 4), expected) << length;
  }
  // The round counts are real parameters.
  EXPECT_NE(siphash(k0, k1, message, 1, 3), siphash(k0, k1, message, 2, 4));
}

TEST(RandomId, SixteenLowerHexDigitsAndNeverTwiceInARow) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = random_id();
    ASSERT_EQ(id.size(), 16u) << id;
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    // insert() reports false for an id seen in any earlier round, not just the last.
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

}  // namespace
}  // namespace yarvo::randid
