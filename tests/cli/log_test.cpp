/*
 * Checks how log output is filtered and written, by calling the building blocks directly. A filter
 * parsed from text decides by level and target, the count of verbose flags picks a level word, and
 * `payload` joins a message with its fields before `format_line` puts time and level in front.
 * Times are built by hand, so no result depends on the clock.
 */
#include "cli/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace yarvo::log {
namespace {

// A directive applies to targets that begin with its name, and the longest match decides. With
// "info,yarvo::sync=trace", a trace event from yarvo::sync is shown, while one from yarvo::render
// falls back to info and is hidden.
TEST(LogFilter, DirectivesDecideByTheMostSpecificTarget) {
  struct Case {
    std::string spec;
    Level level;
    std::string target;
    bool shown;
  };
  const Case cases[] = {
      {"yarvo=warn", Level::Warn, "yarvo::render", true},
      {"yarvo=warn", Level::Info, "yarvo::render", false},
      {"yarvo=debug", Level::Debug, "yarvo_journal::plan", true},  // a prefix of the target
      {"yarvo=trace", Level::Trace, "other::crate", false},
      {"debug", Level::Debug, "anything", true},
      {"info,yarvo::sync=trace", Level::Trace, "yarvo::sync", true},
      {"info,yarvo::sync=trace", Level::Trace, "yarvo::render", false},
      {"info,yarvo::sync=trace", Level::Info, "yarvo::render", true},
      {"yarvo=trace,yarvo::spawn=off", Level::Error, "yarvo::spawn", false},
      {"yarvo=trace,yarvo::spawn=off", Level::Error, "yarvo::ssh", true},
      {"YARVO=DEBUG", Level::Debug, "YARVO::x", true},  // level words in any case
      {" yarvo = info ", Level::Info, "yarvo::x", false},  // blanks around "=" belong to the words
      {"yarvo=info, ", Level::Info, "yarvo::x", true},
  };
  for (const auto& c : cases) {
    auto filter = Filter::parse(c.spec);
    // This row must be refused as a whole, so it leaves the loop before the filter is used, and
    // its `shown` value plays no part.
    if (c.spec == " yarvo = info ") {
      EXPECT_FALSE(filter) << c.spec;
      continue;
    }
    ASSERT_TRUE(filter) << c.spec;
    EXPECT_EQ(filter->enabled(c.level, c.target), c.shown) << c.spec << " " << c.target;
  }
}

// There is no partial result: "yarvo=debug,nonsense" gives no filter at all, although its first
// half is valid.
TEST(LogFilter, OneInvalidDirectiveRefusesTheWholeValue) {
  for (const char* spec : {"", ",", "yarvo", "yarvo=loud", "yarvo=debug,nonsense", "=debug", "yarvo[span]=debug",
                           "yarvo=debug=x"}) {
    EXPECT_FALSE(Filter::parse(spec)) << spec;
  }
}

TEST(LogFilter, VerboseCountGivesTheLevelWord) {
  EXPECT_EQ(level_word(0), "warn");
  EXPECT_EQ(level_word(1), "info");
  EXPECT_EQ(level_word(2), "debug");
  EXPECT_EQ(level_word(3), "trace");
  // Counts above 3 stay at trace, up to 255, where the command line stops counting.
  EXPECT_EQ(level_word(255), "trace");
}

TEST(LogLine, FieldsAfterTheMessageTextsQuoted) {
  EXPECT_EQ(payload("dispatch", {text("verb", "host")}), "dispatch verb=\"host\"");
  // Fields given as plain pairs are written as they are; `text` is what adds quotes and escapes.
  EXPECT_EQ(payload("spawned", {{"ok", "true"}, {"bytes", "12"}}), "spawned ok=true bytes=12");
  EXPECT_EQ(payload("x", {text("t", "a \"q\" \\ b\nc\r\t\x1b[2J\xE2\x80\xAE\xC3\xA9\xFF")}),
            "x t=\"a \\\"q\\\" \\\\ b\\nc\\r\\t\\u{1b}[2J\\u{202e}\xC3\xA9\\u{fffd}\"");
  EXPECT_EQ(payload("no fields", {}), "no fields");
}

TEST(LogLine, TimeLevelAndPayload) {
  using namespace std::chrono;
  // 2026-01-31T09:05:02.123456Z
  sys_days day = year{2026} / January / 31;
  // The extra 789 nanoseconds show that the time is cut and not rounded: rounding would print
  // .123457.
  auto time = system_clock::time_point(day) + hours{9} + minutes{5} + seconds{2} + microseconds{123456} +
              nanoseconds{789};
  EXPECT_EQ(format_line(time, Level::Debug, "dispatch verb=\"host\"", false),
            "2026-01-31T09:05:02.123456Z DEBUG dispatch verb=\"host\"\n");
  // Level words are right-aligned to five characters, so messages line up.
  EXPECT_EQ(format_line(time, Level::Info, "m", false), "2026-01-31T09:05:02.123456Z  INFO m\n");
  EXPECT_EQ(format_line(time, Level::Warn, "m", false), "2026-01-31T09:05:02.123456Z  WARN m\n");
  EXPECT_EQ(format_line(time, Level::Error, "m", false), "2026-01-31T09:05:02.123456Z ERROR m\n");
  EXPECT_EQ(format_line(time, Level::Trace, "m", false), "2026-01-31T09:05:02.123456Z TRACE m\n");
  EXPECT_EQ(format_line(system_clock::time_point(day), Level::Warn, "m", true),
            "\x1b[2m2026-01-31T00:00:00.000000Z\x1b[0m \x1b[33m WARN\x1b[0m m\n");
}

}  // namespace
}  // namespace yarvo::log
