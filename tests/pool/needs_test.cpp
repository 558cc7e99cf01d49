/*
 * Runs yarvo::size::parse over a table that pairs each text with its byte count, or with nullopt
 * where the text must be refused. gtest calls ReadsOrRefuses once per row, and comparing optionals
 * checks value and refusal in one step. Units step by 1024, whether written G, GB or GiB.
 */
#include "base/size.hpp"
#include "pool/needs.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace {


struct SizeCase {
  std::string text;
  std::optional<std::uint64_t> bytes;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ParseSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ParseSize, ReadsOrRefuses) {
  const auto& c = GetParam();
  EXPECT_EQ(yarvo::size::parse(c.text), c.bytes) << "text: [" << c.text << "]";
}

// 2^30, so that the rows below can state their counts as multiples of it.
constexpr std::uint64_t G = 1073741824;

// Fractions round to the nearest byte with halves going up: 1.1G is 1181116006.4 and gives
// 1181116006, while 0.5 gives 1. The limit of 2^60 applies after rounding, so
// 1152921504606846975.5 is still accepted. 1048576T is 2^20 * 2^40, exactly the limit, and one T
// more is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseSize,
    ::testing::Values(
        SizeCase{"10G", 10 * G}, SizeCase{"1.5G", 1610612736}, SizeCase{"1.1G", 1181116006},
        SizeCase{"512MiB", 536870912}, SizeCase{"512mb", 536870912}, SizeCase{"512M", 536870912},
        SizeCase{"2t", 2199023255552}, SizeCase{"100", 100}, SizeCase{"100B", 100},
        SizeCase{"100b", 100}, SizeCase{"1iB", 1}, SizeCase{"0", 0}, SizeCase{"0.4", 0},
        SizeCase{"0.5", 1}, SizeCase{"1.5", 2}, SizeCase{".5K", 512}, SizeCase{"5.K", 5120},
        SizeCase{"  10G\t", 10 * G},
        // The limit is exact: a double would take the 128 numbers above 2^60 for 2^60.
        SizeCase{"1152921504606846976", 1ull << 60}, SizeCase{"1152921504606846977", std::nullopt},
        SizeCase{"1152921504606847104", std::nullopt}, SizeCase{"1152921504606846976.5", std::nullopt},
        SizeCase{"1152921504606846975.5", 1ull << 60},
        // Unicode blanks around the text are trimmed too (no-break space, ideographic space).
        SizeCase{"\u00a010G\u3000", 10 * G},
        SizeCase{"1gib", G}, SizeCase{"1GB", G}, SizeCase{"2GiB", 2 * G},
        SizeCase{"1048576T", 1152921504606846976ULL},
        SizeCase{"1048577T", std::nullopt},
        SizeCase{"5.", std::nullopt}, SizeCase{"8 G", std::nullopt}, SizeCase{"G", std::nullopt},
        SizeCase{"B", std::nullopt}, SizeCase{"iB", std::nullopt}, SizeCase{"KB", std::nullopt},
        SizeCase{"", std::nullopt}, SizeCase{"   ", std::nullopt}, SizeCase{"1e3", std::nullopt},
        SizeCase{"-1G", std::nullopt}, SizeCase{"+1G", std::nullopt},
        SizeCase{"1,5G", std::nullopt}, SizeCase{"1_000", std::nullopt},
        SizeCase{"1.2.3G", std::nullopt}, SizeCase{".G", std::nullopt},
        SizeCase{"1P", std::nullopt}, SizeCase{"1KK", std::nullopt},
        SizeCase{"10GBB", std::nullopt}, SizeCase{"inf", std::nullopt},
        SizeCase{"0x10", std::nullopt}, SizeCase{"\u00bd", std::nullopt}));

}  // namespace
