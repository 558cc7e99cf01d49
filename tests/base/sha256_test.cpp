#include "base/sha256.hpp"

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
  const Case cases[] = {
      {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {{"abc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {{"a", "", "bc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {{std::string("\0", 1)}, "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
  };
  for (const auto& c : cases) {
    yarvo::sha256::Hasher hasher;
    for (const auto& piece : c.pieces) hasher.update(piece);
    EXPECT_EQ(hasher.hex(), c.hex);
  }
}

}  // namespace
