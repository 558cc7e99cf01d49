/*
 * Checks the duration text format from both sides: tables of accepted and refused texts go through
 * parse, and the texts human produces are fed back into parse. A result has either a duration and
 * an empty reason, or no duration and an exact reason. Whole seconds and the nanosecond rest are
 * separate integers, which lets the tables demand exact values up to the largest 64-bit count of
 * seconds.
 */
#include "base/duration.hpp"

#include <gtest/gtest.h>

#include <string>

namespace yarvo::duration {
namespace {

// `nanos` is the rest below one second, so 1500ms is expected as 1 and 500000000.
struct Accepted {
  std::string text;
  std::uint64_t secs;
  std::uint32_t nanos;
};

TEST(Duration, AcceptedTexts) {
  // Parts add up in whatever order they come and may repeat: 2d1w is 172800 + 604800 = 777600
  // seconds. White space is ignored even inside a number, so `1 0s` is ten seconds. Case matters:
  // `m` is a minute, `M` a month of 30.44 days, which is 2630016 seconds.
  const Accepted cases[] = {
      {"90s", 90, 0},
      {"1h30m", 5400, 0},
      {"1h 30m", 5400, 0},
      {"0", 0, 0},
      {"0s", 0, 0},
      {"1.5h", 5400, 0},
      {"1 0s", 10, 0},
      {"5 m", 300, 0},
      {"  5m  ", 300, 0},
      {"5\xE3\x80\x80m", 300, 0},                 // ideographic space between number and unit
      {"\xC2\x85" "5m\xC2\xA0", 300, 0},          // NEL and no-break space around it
      {"1 . 5 h", 5400, 0},
      {"1M", 2630016, 0},
      {"2m", 120, 0},
      {"0.5m", 30, 0},
      {"0.1us", 0, 100},
      {"3\xC2\xB5s", 0, 3000},                    // micro sign
      {"1.01h", 3636, 0},
      {"18446744073709551615s", UINT64_MAX, 0},
      {"18446744073709551615s 999999999ns", UINT64_MAX, 999999999},
      {"1500ms", 1, 500000000},
      {"500ms 500ms", 1, 0},
      {"1.5s", 1, 500000000},
      {"2d1w", 2 * 86400 + 604800, 0},
      {"1y", 31557600, 0},
      {"7nanos 1nsec", 0, 8},
      {"0.0010000000000000000us", 0, 1},          // 19 fraction digits, exact
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.text);
    // Stops the test here on a refusal, because the next lines dereference the optional.
    ASSERT_TRUE(p.duration) << c.text << ": " << p.reason;
    EXPECT_EQ(p.duration->secs, c.secs) << c.text;
    EXPECT_EQ(p.duration->nanos, c.nanos) << c.text;
    EXPECT_EQ(p.reason, "") << c.text;
  }
}

TEST(Duration, RefusedTextsGiveExactReasons) {
  const std::string overflow =
      "number is too large or cannot be represented without a lack of precision (values below 1ns are not "
      "supported)";
  const std::string units =
      ", supported units: ns, us/\xC2\xB5s, ms, sec, min, hours, days, weeks, months, years (and few variations)";
  // A bare `0` is accepted, but `00` and `0 ` need a unit. A fraction of an hour must come to
  // whole seconds: 1.01h adds 36, while 1.001h would add 3.6 and is refused. Two halves of a
  // second overflow at the top because their carry does. Positions are byte offsets from 0, and
  // extra blanks do not move the one for a missing number: `5m  x` reports 3 although the x is at
  // 4.
  const std::pair<std::string, std::string> cases[] = {
      {"5", "time unit needed, for example 5sec or 5ms"},
      {"0 ", "time unit needed, for example 0sec or 0ms"},
      {"00", "time unit needed, for example 0sec or 0ms"},
      {"1.5", "time unit needed, for example 1sec or 1ms"},
      {"5x", "unknown time unit \"x\"" + units},
      {"5S", "unknown time unit \"S\"" + units},
      {"1h5mins5q", "unknown time unit \"q\"" + units},
      {"1.001h", overflow},
      {"1.0ns", overflow},
      {"1.0000000001s", overflow},
      {"18446744073709551616s", overflow},
      {"18446744073709551615s 1s", overflow},
      {"18446744073709551615s 500ms 500ms", overflow},
      {"18446744073709551615m", overflow},
      {"1.00000000000000000000h", overflow},      // 20 fraction digits
      {"", "value was empty"},
      {"   ", "value was empty"},
      {"x", "expected number at 0"},
      {"-5s", "expected number at 0"},
      {"5m x", "expected number at 3"},
      {"5m  x", "expected number at 3"},
      {"5m \xE3\x80\x80x", "expected number at 3"},
      {"5,5s", "invalid character at 1"},
      {"5.", "invalid character at 1"},
      {"5.h", "invalid character at 1"},
      {"5. h", "invalid character at 3"},
      {"5.5.5s", "invalid character at 3"},
      {"5m,", "invalid character at 2"},
      {"5m.5s", "invalid character at 2"},
      {"5.5,s", "invalid character at 3"},
  };
  for (const auto& [text, reason] : cases) {
    Parsed p = parse(text);
    EXPECT_FALSE(p.duration) << text;
    EXPECT_EQ(p.reason, reason) << text;
  }
}

TEST(Duration, RefusalMessageNamesTheValue) {
  EXPECT_EQ(refusal("5", "time unit needed, for example 5sec or 5ms"),
            "`5` is not a duration like 90s or 5m: time unit needed, for example 5sec or 5ms");
}

TEST(Duration, HumanTextsReadBackAsTheSameLength) {
  // Units run from largest to smallest and those with a count of zero are left out. Years, months
  // and days are spelled out and take a plural s; hours, minutes and seconds keep one letter. 2 *
  // 2630016 + 61 therefore reads `2months 1m 1s`, and parse cannot mistake the minute for a month.
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "0s"},
      {1, "1s"},
      {59, "59s"},
      {300, "5m"},
      {5400, "1h 30m"},
      {86400, "1day"},
      {2 * 86400 + 3, "2days 3s"},
      {2630016, "1month"},
      {2 * 2630016 + 61, "2months 1m 1s"},
      {31557600, "1year"},
      {2 * 31557600 + 86400 + 3600, "2years 1day 1h"},
      {UINT64_MAX, "584542046090years 7months 15days 17h 5m 3s"},
  };
  for (const auto& [secs, text] : cases) {
    EXPECT_EQ(human(secs), text) << secs;
    Parsed back = parse(text);
    ASSERT_TRUE(back.duration) << text << ": " << back.reason;
    EXPECT_EQ(back.duration->secs, secs) << text;
  }
}

}  // namespace
}  // namespace yarvo::duration
