
/*
 * Drives the strict JSON reader from text to typed values and pins its messages and positions.
 * js::read parses the text and hands the root value to a callback, in which readers for maps,
 * records, lists and scalars nest. A failure at whatever depth ends up as the return value of
 * js::read, so callbacks store into outer variables that count only when no error came back. A
 * record may be written as an object or as an array in key order, and its shape says which fields
 * it cannot lack.
 */
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/jsonstrict.hpp"

namespace js = yarvo::jsonstrict;

namespace {

// A small record exercising every rule: `name` and `port` required, `size`
// optional, `tags` defaulting to empty; the array form needs the first two.
struct Point {
  std::string name;
  std::uint16_t port = 0;
  // Empty both when the member is absent and when it is null.
  std::optional<std::uint64_t> size;
  std::vector<std::string> tags;
  // Lets whole maps of points be compared with one EXPECT_EQ.
  bool operator==(const Point&) const = default;
};

// The order here is a contract: an index into this list is the field number read_point switches on
// and also the position in the array form. Reordering the keys means reordering the flags and the
// switch.
constexpr std::array<std::string_view, 4> kPointKeys{"name", "port", "size", "tags"};
constexpr std::array<bool, 4> kPointRequired{true, true, false, false};
constexpr js::RecordShape kPoint{"struct Point", kPointKeys, kPointRequired, kPointRequired};

// read_record calls back with the index and value of each known field it finds, so a field that
// was not given keeps its default in `p`. Unknown members do not reach the switch, which is why it
// has no default case.
Point read_point(const js::Value& v) {
  Point p;
  js::read_record(v, kPoint, [&](std::size_t field, const js::Value& f) {
    switch (field) {
      case 0: p.name = js::read_string(f); break;
      case 1: p.port = js::read_u16(f); break;
      case 2: p.size = js::read_optional(f, js::read_u64); break;
      case 3: p.tags = js::read_list(f, js::read_string); break;
    }
  });
  return p;
}

using Points = std::map<std::string, Point>;

// Exactly one of the two is set after read_points.
struct Outcome {
  std::optional<Points> points;
  std::optional<js::ReadError> error;
};

Outcome read_points(std::string_view text) {
  Outcome out;
  Points points;
  // The map is built in a local and moved out only on success, so a document that fails halfway
  // leaves no partial result.
  out.error = js::read(text, [&](const js::Value& v) { points = js::read_map(v, read_point); });
  if (!out.error) out.points = std::move(points);
  return out;
}

struct ErrorCase {
  const char* text;
  // An empty message stands for a syntax error whose exact wording is not pinned.
  const char* message;
};

TEST(JsonStrict, RefusesWhatARecordCannotHold) {
  // A number with a point or exponent is the wrong type even if it is whole, so 22.0 and 1e3 are
  // `invalid type`. An integer outside the range is the right type with a bad value: -1 and 65536
  // are `invalid value`. An array with a fifth element is refused as trailing characters, and a
  // broken value is found even inside a member that is skipped.
  const ErrorCase cases[] = {
      {R"({"a":{"name":"x","port":1,"port":2}})", "duplicate field `port`"},
      {R"({"a":{"name":"x"}})", "missing field `port`"},
      {R"({"a":{"port":1}})", "missing field `name`"},
      {R"({"a":{"name":"x","port":22.0}})", "invalid type: floating point `22.0`, expected an integer from 0 to 65535"},
      {R"({"a":{"name":"x","port":1e3}})", "invalid type: floating point `1e3`, expected an integer from 0 to 65535"},
      {R"({"a":{"name":"x","port":-1}})", "invalid value: integer `-1`, expected an integer from 0 to 65535"},
      {R"({"a":{"name":"x","port":65536}})", "invalid value: integer `65536`, expected an integer from 0 to 65535"},
      {R"({"a":{"name":"x","port":1,"size":18446744073709551616}})",
       "invalid value: integer `18446744073709551616`, expected an integer from 0 to 18446744073709551615"},
      {R"({"a":{"name":"x","port":"22"}})", "invalid type: string \"22\", expected an integer from 0 to 65535"},
      {R"({"a":{"name":null,"port":1}})", "invalid type: null, expected a string"},
      {R"({"a":{"name":"x","port":1,"tags":"t"}})", "invalid type: string \"t\", expected a sequence"},
      {R"({"a":{"name":"x","port":1,"tags":[1]}})", "invalid type: integer `1`, expected a string"},
      {R"({"a":true})", "invalid type: boolean `true`, expected struct Point"},
      {R"([])", "invalid type: sequence, expected a map"},
      {R"({"a":["x"]})", "invalid length 1, expected struct Point with 4 elements"},
      {R"({"a":["x",1,null,[],5]})", "trailing characters"},
      {R"({"a":{"name":"x","port":1}} x)", "trailing characters"},
      {R"({"a":{"name":"x","port":1,"other":[1,}}})", ""},  // syntax error inside a skipped value
      {"", "EOF while parsing a value"},
      {"  \n", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Outcome out = read_points(c.text);
    ASSERT_TRUE(out.error.has_value());
    // Tests the first character, so the empty message takes the looser branch.
    if (*c.message) {
      EXPECT_EQ(out.error->message, c.message);
    } else {
      EXPECT_NE(out.error->message.find("syntax error"), std::string::npos) << out.error->message;
    }
    EXPECT_GE(out.error->line, 1u);
  }
}

// A short array form names the position of the first field it must hold and
// lacks, which need not be the number of elements given; a record of one
// field expects "1 element".
TEST(JsonStrict, ShortArrayFormNamesTheFirstMissingPosition) {
  // The arrays are static because a constexpr shape that refers to them needs objects with a fixed
  // address.
  static constexpr std::array<std::string_view, 4> keys{"cmd", "args", "file", "line"};
  static constexpr std::array<bool, 4> required{true, false, true, false};
  constexpr js::RecordShape line{"struct Line", keys, required, required};
  static constexpr std::array<std::string_view, 1> one_key{"major"};
  static constexpr std::array<bool, 1> one_required{true};
  constexpr js::RecordShape one{"struct One", one_key, one_required, one_required};
  const auto message = [](std::string_view text, const js::RecordShape& shape) {
    // The field callback does nothing, as only the check of the length matters. Success is turned
    // into the word `read`, so both outcomes compare as text.
    auto error = js::read(text, [&](const js::Value& v) { js::read_record(v, shape, [](std::size_t, const js::Value&) {}); });
    return error ? error->message : std::string("read");
  };
  // One element is given, but position 1 (`args`) is optional, so the first required position that
  // is lacking is 2 (`file`). That is why one and two elements give the same message.
  EXPECT_EQ(message(R"(["c"])", line), "invalid length 2, expected struct Line with 4 elements");
  EXPECT_EQ(message(R"(["c", []])", line), "invalid length 2, expected struct Line with 4 elements");
  EXPECT_EQ(message(R"([])", line), "invalid length 0, expected struct Line with 4 elements");
  EXPECT_EQ(message(R"(["c", [], "f"])", line), "read");
  EXPECT_EQ(message(R"([])", one), "invalid length 0, expected struct One with 1 element");
}

TEST(JsonStrict, SkipsUnknownMembersAndKeepsTheLastOfARepeatedMapKey) {
  // A repeated map key is no error, unlike a repeated record field: the second `b` replaces the
  // first entirely. `junk` may repeat too, since an unknown member is not a field.
  Outcome out = read_points(R"({
    "b": {"port": 2, "junk": {"deep": [1, {"x": null}]}, "junk": 5, "name": "first"},
    "a": ["y", 3],
    "b": {"name": "second", "port": 4, "size": null, "tags": ["t1", "t2"]}
  } )");
  ASSERT_FALSE(out.error) << out.error->text();
  Points want{{"a", Point{"y", 3, std::nullopt, {}}}, {"b", Point{"second", 4, std::nullopt, {"t1", "t2"}}}};
  EXPECT_EQ(*out.points, want);
}

TEST(JsonStrict, ArrayFormFillsFieldsInOrder) {
  // A null keeps the place of an optional field, so `b` can stop after its third element and its
  // tags stay empty.
  Outcome out = read_points(R"({"a":["x", 7, 9, ["t"]], "b":["y", 8, null]})");
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_EQ(out.points->at("a"), (Point{"x", 7, 9, {"t"}}));
  EXPECT_EQ(out.points->at("b"), (Point{"y", 8, std::nullopt, {}}));
}

TEST(JsonStrict, ReportsLineAndColumnWhereReadingStopped) {
  // Lines and columns count from 1, and the column is that of the last byte read. For the repeated
  // key, two blanks and the six bytes of "port" in quotes give column 8. For 65536, 28 bytes come
  // before the number and its last digit is byte 33.
  struct Case {
    const char* text;
    std::uint64_t line;
    std::uint64_t column;
  } cases[] = {
      // after the repeated key's closing quote
      {"{\"a\": {\"name\": \"x\",\n  \"port\": 1,\n  \"port\": 2}}", 3, 8},
      // the closing brace of the object missing a field
      {"{\"a\": {\"name\": \"x\"\n}}", 2, 1},
      // the end of the offending number
      {"{\"a\": {\"name\": \"x\", \"port\": 65536}}", 1, 33},
      // the first byte after the document
      {"{}\n\n  x", 3, 3},
      // the parser's own position for a syntax error
      {"{\"a\": tru}", 1, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Outcome out = read_points(c.text);
    ASSERT_TRUE(out.error.has_value());
    EXPECT_EQ(out.error->line, c.line) << out.error->message;
    EXPECT_EQ(out.error->column, c.column) << out.error->message;
  }
}

TEST(JsonStrict, ErrorTextAppendsThePosition) {
  EXPECT_EQ((js::ReadError{"trailing characters", 3, 7}.text()), "trailing characters at line 3 column 7");
  EXPECT_EQ((js::ReadError{"no position", 0, 0}.text()), "no position");
}

TEST(JsonStrict, VariantsReadFromAStringOrAOneKeyObject) {
  constexpr std::array<std::string_view, 3> names{"off", "limited", "elevated"};
  struct Case {
    const char* text;
    // Empty marks a text that must be refused; then `message` is compared instead.
    std::optional<std::size_t> index;
    const char* message;
  } cases[] = {
      {R"("limited")", 1, ""},
      {R"({"elevated": null})", 2, ""},
      {R"("Elevated")", std::nullopt, "unknown variant `Elevated`, expected one of `off`, `limited`, `elevated`"},
      {R"({"off": 1})", std::nullopt, "invalid type: integer `1`, expected null"},
      {R"({"off": null, "limited": null})", std::nullopt, "invalid type: map, expected enum Level"},
      {R"(3)", std::nullopt, "invalid type: integer `3`, expected enum Level"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // 99 is no index into `names`, so a read that succeeds without storing a result still fails
    // the comparison.
    std::size_t index = 99;
    auto error = js::read(c.text, [&](const js::Value& v) { index = js::read_variant(v, names, "enum Level"); });
    if (c.index) {
      ASSERT_FALSE(error) << error->text();
      EXPECT_EQ(index, *c.index);
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->message, c.message);
    }
  }
}

TEST(JsonStrict, RefusesNestingBeyondTheLimitEvenInSkippedMembers) {
  // The outer map and the record use two levels, so kMaxDepth - 2 brackets reach the limit exactly
  // and must still be read.
  std::string ok = "{\"a\":{\"name\":\"x\",\"port\":1,\"deep\":" + std::string(js::kMaxDepth - 2, '[') +
                   std::string(js::kMaxDepth - 2, ']') + "}}";
  EXPECT_FALSE(read_points(ok).error);
  // The brackets are never closed, so the expected message also shows that the limit strikes
  // before the end of the text is noticed.
  std::string deep = "{\"a\":{\"name\":\"x\",\"port\":1,\"deep\":" + std::string(100000, '[');
  Outcome out = read_points(deep);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message, "recursion limit exceeded");
}

TEST(JsonStrict, NumbersAtTheEdgesOfTheirWidths) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"18446744073709551615", 18446744073709551615ull},
      {"0", 0},
      {"-0", 0},
      {"18446744073709551616", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts at 1 so that the rows expecting 0 prove the value was stored. `-0` reads as 0, while
    // the row below the smallest signed 64-bit integer is refused.
    std::uint64_t got = 1;
    auto error = js::read(c.text, [&](const js::Value& v) { got = js::read_u64(v); });
    EXPECT_EQ(!error, c.value.has_value());
    if (c.value) {
      EXPECT_EQ(got, *c.value);
    }
  }
}

}  // namespace
