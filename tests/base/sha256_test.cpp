/*
 * Checks SHA-256 and Base64 against known results. A hasher takes its input through repeated
 * updates and is then asked once for the hex digest, while sha256::hex does the same for a single
 * text.
 */
#include "base/sha256.hpp"

#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Published test vectors; pieces fed one by one hash as their concatenation.
TEST(Sha256, PiecesHashAsTheirConcatenation) {
  struct Case {
    std::vector<std::string> pieces;
    std::string hex;
  };
  // The row with no pieces asks for a digest without an update, and the empty piece in the middle
  // must change nothing. The zero byte needs an explicit length, or the string would end before
  // it.
  const Case cases[] = {
      {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {{"abc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {{"a", "", "bc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {{std::string("\0", 1)}, "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
      {{std::string(1'000'000, 'a')}, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {{std::string(999'999, 'a'), "a"}, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    yarvo::sha256::Hasher hasher;
    for (const auto& piece : c.pieces) hasher.update(piece);
    EXPECT_EQ(hasher.hex(), c.hex);
    // The one-call form takes a single text, so only rows of one piece can be compared with it.
    if (c.pieces.size() == 1) {
      EXPECT_EQ(yarvo::sha256::hex(c.pieces[0]), c.hex);
    }
  }
}

// RFC 4648's vectors, every padding length, and bytes above 0x7f.
TEST(Base64, EncodesTheStandardVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"abc", "YWJj"},
      {std::string("\xff\xfe\x00\x80", 4), "//4AgA=="},
  };
  for (const auto& [plain, encoded] : cases) EXPECT_EQ(yarvo::base64::encode(plain), encoded) << plain;
  const std::string million = yarvo::base64::encode(std::string(1'000'000, 'a'));
  // A million bytes are 333333 groups of three and one byte over, so 333334 groups of four
  // characters: 1333336. The byte left over gives the ending `YQ==`.
  EXPECT_EQ(million.size(), 1'333'336u);
  EXPECT_EQ(million.substr(0, 8), "YWFhYWFh");
  EXPECT_EQ(million.substr(million.size() - 4), "YQ==");
}

}  // namespace
