/*
 * Checks two functions against tables: digest, whose short hex ids are pinned to fixed values, and
 * host_name_from, which picks a name from two variables and a file's text.
 */
#include "sync/repo.hpp"

#include <gtest/gtest.h>

namespace {

using yarvo::repo::digest;
using yarvo::repo::host_name_from;

// Goldens from Python's hashlib: sha256(b"".join(p + b"\0" for p in parts))[:8].
TEST(RepoDigest, MatchesIndependentlyComputedGoldens) {
  struct Row {
    std::vector<std::string> parts;
    const char* expected;
  };
  // The zero byte after each part keeps the cuts apart: {"ab", "c"} and {"a", "bc"} join to the
  // same letters but hash differently, and {} hashes nothing while {""} hashes one zero byte.
  // Eight bytes give 16 hex digits.
  const std::vector<Row> rows = {
      {{"abc"}, "dc1114cd074914bd"},
      {{"ab", "c"}, "629c2f14f654f026"},
      {{"a", "bc"}, "aa795aa4bbb61179"},
      {{}, "e3b0c44298fc1c14"},
      {{""}, "6e340b9cffb37a98"},
      {{"path", "/tmp/x/.git"}, "d6e1f4c1eddba8aa"},
      {{"root", "c0ffee", "origin", "git@example.com:x.git"}, "c43a652fece4303c"},
      {{"h\xc3\xa9llo", "w\xc3\xb6rld"}, "c96e9c251a53329b"},
  };
  for (const auto& row : rows) EXPECT_EQ(digest(row.parts), row.expected) << ::testing::PrintToString(row.parts);
}

TEST(RepoHostName, FirstSourceWithAValueDecides) {
  using O = std::optional<std::string>;
  struct Row {
    O hostname, computername, file;
    const char* expected;
  };
  // The byte 0xff never occurs in UTF-8, so this name is not valid text.
  const std::string bad = "box\xff";
  const std::vector<Row> rows = {
      {"laptop", "PC", "etc\n", "laptop"},
      {" spaced ", O{}, O{}, " spaced "},      // variables are not trimmed
      {"", "PC", "etc", "unknown"},            // set but empty decides
      {O{}, "PC", "etc", "PC"},
      {bad, "PC", "etc", "PC"},                // not Unicode: passed over
      {O{}, O{}, "  myhost \n", "myhost"},     // the file is trimmed
      {O{}, O{}, "\n", "unknown"},
      {O{}, O{}, bad, "unknown"},
      {O{}, O{}, O{}, "unknown"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(host_name_from(row.hostname, row.computername, row.file), row.expected)
        << row.hostname.value_or("-") << "/" << row.computername.value_or("-");
  }
}

}  // namespace
