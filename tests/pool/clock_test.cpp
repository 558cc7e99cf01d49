// The helper clock offset and the advice shown for it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "pool/clock.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace std::chrono;
using yarvo::facts::clock::clock_advice;
using yarvo::facts::clock::host_clock_note;
using yarvo::facts::clock::measure_offset;

system_clock::time_point at_ms(std::int64_t ms) { return system_clock::time_point(milliseconds(ms)); }

const std::string kWsl = "WSL after sleep: run `wsl --shutdown` from Windows, or `sudo hwclock -s` on the host";
const std::string kWindows =
    "resync the time: Settings > Time & language > Date & time > Sync now (or `w32tm /resync` as administrator)";

TEST(ClockOffset, MeasuresAgainstTheMiddleOfTheRoundTrip) {
  const std::int64_t sent = 1700000000000;
  EXPECT_EQ(measure_offset("epoch=1700000000\n", at_ms(sent), milliseconds(200)), 400);
  // Fractions of the send time and of the round trip are dropped; the half is rounded down.
  EXPECT_EQ(measure_offset("epoch=1700000000", at_ms(sent) + microseconds(999), microseconds(201999)), 400);
  EXPECT_EQ(measure_offset("x=1\r\n  epoch = +1700000010 \r\n", at_ms(sent), milliseconds(1)), 10500);
  EXPECT_EQ(measure_offset("epoch=1\nepoch=1700000000", at_ms(sent), milliseconds(0)), 500);
  EXPECT_EQ(measure_offset("epoch=1699999000", at_ms(sent), milliseconds(0)), -999500);
}

// A helper in step whose answer took six seconds under load may have read
// its clock near the end of the trip: that is not a clock two seconds ahead.
TEST(ClockOffset, ALongRoundTripCountsOnlyWhatItProves) {
  const std::int64_t sent = 1700000000000;
  struct Row {
    std::string answer;
    std::int64_t rtt_ms;
    std::int64_t expected;
  };
  const std::vector<Row> rows = {
      {"epoch=1700000005", 3000, 4000},    // three seconds: the middle as it is
      {"epoch=1700000005", 6000, 1000},    // 5 s read, middle at 3 s: 2.5 s less 1.5 s of extra doubt
      {"epoch=1700000004", 8000, 0},       // anywhere in the trip: in step
      {"epoch=1700000600", 8000, 594000},  // ten minutes ahead stays ten minutes ahead, less the doubt
      {"epoch=1699999000", 8000, -1001000},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(measure_offset(row.answer, at_ms(sent), milliseconds(row.rtt_ms)), row.expected) << row.answer;
  }
  EXPECT_FALSE(yarvo::facts::clock::clock_advice(*measure_offset("epoch=1700000005", at_ms(sent), milliseconds(6000)),
                                                 false));
}

TEST(ClockOffset, NothingWithoutAPlausibleEpoch) {
  const auto sent = at_ms(1700000000000);
  for (const char* answer : {"", "cores=4", "epoch=", "epoch=-5", "epoch=1e9", "epoch=99999999999999999999",
                             "epoch=9223372036854775808", "epoch=9223372036854776"}) {
    EXPECT_EQ(measure_offset(answer, sent, milliseconds(10)), std::nullopt) << answer;
  }
  // Ten years and a day either way is not believed; ten years is.
  const std::int64_t ten_years = 315360000;
  EXPECT_EQ(measure_offset("epoch=" + std::to_string(1700000000 + ten_years + 86400), sent, milliseconds(0)),
            std::nullopt);
  EXPECT_EQ(measure_offset("epoch=" + std::to_string(1700000000 - ten_years - 86400), sent, milliseconds(0)),
            std::nullopt);
  EXPECT_EQ(measure_offset("epoch=" + std::to_string(1700000000 - ten_years), sent, milliseconds(1000)),
            -ten_years * 1000);
  EXPECT_EQ(measure_offset("epoch=5", at_ms(-1), milliseconds(0)), std::nullopt);
}

TEST(ClockOffset, DebugEventWheneverEpochWasRead) {
  {
    yarvo::testing::LogCapture log;
    EXPECT_FALSE(measure_offset("cores=1", at_ms(0), milliseconds(0)));
    EXPECT_EQ(log.text().find("helper clock measured"), std::string::npos);
  }
  yarvo::testing::LogCapture log;
  EXPECT_FALSE(measure_offset("epoch=99999999999", at_ms(0), milliseconds(0)));
  EXPECT_NE(log.text().find("helper clock measured"), std::string::npos);
}

TEST(ClockAdvice, Texts) {
  const struct {
    std::int64_t offset;
    bool windows;
    std::optional<std::string> advice;
  } cases[] = {
      {0, false, std::nullopt},
      {2000, false, std::nullopt},
      {-2000, true, std::nullopt},
      {2001, false, "clock is 2.0 s ahead of this machine; " + kWsl},
      {-90000, false, "clock is 90.0 s behind this machine; " + kWsl},
      {119999, true, "clock is 120.0 s ahead of this machine; " + kWindows},
      {120000, false, "clock is 2 min ahead of this machine; " + kWsl},
      {150000, false, "clock is 2 min ahead of this machine; " + kWsl},
      {-210000, false, "clock is 4 min behind this machine; " + kWsl},
  };
  for (const auto& c : cases) EXPECT_EQ(clock_advice(c.offset, c.windows), c.advice) << c.offset;
  EXPECT_EQ(host_clock_note("Box", 3000, true), "Box: clock is 3.0 s ahead of this machine; " + kWindows);
  EXPECT_EQ(host_clock_note("Box", 1999, true), std::nullopt);
}

}  // namespace
