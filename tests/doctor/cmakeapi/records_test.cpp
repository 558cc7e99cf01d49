// The reply and trace records read strictly: shapes, absent and null
// members, the first missing field, array forms and the exact messages with
// their positions.
#include "doctor/cmakeapi/records.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace yarvo::cmakeapi;

// Gives "ok" for a successful read, so error() is called just when there is an error, and a
// document that parses against expectation shows up as "ok" beside the wanted message.
template <class T>
std::string error_of(const Read<T>& read) {
  return read ? "ok" : read.error().text();
}

// One row of a failure table. The read has already run when the row is built, so the loop over the
// rows merely compares two strings.
struct RecordCase {
  const char* what;
  std::string outcome;
  std::string expected;
};

TEST(CmakeRecords, ReplyRecordFailuresCarryExactMessages) {
  // 130 nested arrays. Behind the five bytes `{"x":` the error falls at column 133, which is the
  // 128th bracket; the enclosing object already counts as one level, so that bracket would open
  // level 129. The member is unknown to the record, so the limit holds for skipped values too.
  const std::string deep = std::string(130, '[') + std::string(130, ']');
  // A missing field is reported at the closing brace, since a later member could still supply it.
  // A duplicate is reported at the end of its second key, before the value is read: column 38 for
  // `major`. A null counts as a first occurrence, so `string` given as null and then as text is a
  // duplicate. Keys match by exact case, so `Major` is skipped as unknown and `major` is then
  // missing. A negative integer is an invalid value, while one past 64 bits is an invalid type.
  const std::vector<RecordCase> cases = {
      {"empty object as Index", error_of(read_index("{}")), "missing field `cmake` at line 1 column 2"},
      {"empty file", error_of(read_index("  \n")), "EOF while parsing a value at line 2 column 0"},
      {"two values", error_of(read_index(R"({"cmake":{},"objects":[]} {})")), "trailing characters at line 1 column 27"},
      {"cmake null", error_of(read_index(R"({"cmake":null,"objects":[]})")),
       "invalid type: null, expected struct IndexCmake at line 1 column 13"},
      {"version as text", error_of(read_index(R"({"cmake":{},"objects":[{"kind":"cache","version":"2","jsonFile":"c.json"}]})")),
       "invalid type: string \"2\", expected struct Version at line 1 column 52"},
      {"empty version array", error_of(read_index(R"({"cmake":{"version":[]},"objects":[]})")),
       "invalid length 0, expected struct Version with 2 elements at line 1 column 22"},
      {"empty object as IndexObject", error_of(read_index(R"({"cmake":{},"objects":[{}]})")),
       "missing field `kind` at line 1 column 25"},
      {"major twice", error_of(read_index(R"({"cmake":{"version":{"major":3,"major":3}},"objects":[]})")),
       "duplicate field `major` at line 1 column 38"},
      {"string null then text", error_of(read_index(R"({"cmake":{"version":{"major":3,"string":null,"string":"x"}},"objects":[]})")),
       "duplicate field `string` at line 1 column 53"},
      {"major negative", error_of(read_index(R"({"cmake":{"version":{"major":-1}},"objects":[]})")),
       "invalid value: integer `-1`, expected an integer from 0 to 18446744073709551615 at line 1 column 31"},
      {"major past 64 bits", error_of(read_index(R"({"cmake":{"version":{"major":18446744073709551616}},"objects":[]})")),
       "invalid type: integer `18446744073709551616`, expected an integer from 0 to 18446744073709551615 at line 1 column 49"},
      {"major with fraction", error_of(read_index(R"({"cmake":{"version":{"major":1.5}},"objects":[]})")),
       "invalid type: floating point `1.5`, expected an integer from 0 to 18446744073709551615 at line 1 column 32"},
      {"major in letter case", error_of(read_index(R"({"cmake":{"version":{"Major":1}},"objects":[]})")),
       "missing field `major` at line 1 column 31"},
      {"cache value a number", error_of(read_cache(R"({"entries":[{"name":"a","type":"PATH","value":1}]})")),
       "invalid type: integer `1`, expected a string at line 1 column 47"},
      {"empty object as CacheEntry", error_of(read_cache(R"({"entries":[{"name":"a","type":"PATH","value":"v"},{}]})")),
       "missing field `name` at line 1 column 53"},
      {"targets null", error_of(read_codemodel(R"({"configurations":[{"targets":null}]})")),
       "invalid type: null, expected a sequence at line 1 column 34"},
      {"array too long", error_of(read_target(R"([null, 1])")), "trailing characters at line 1 column 8"},
      {"nesting past 128 in a skipped member", error_of(read_target("{\"x\":" + deep + "}")),
       "recursion limit exceeded at line 1 column 133"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and `what` tells which
  // row it was.
  for (const auto& c : cases) EXPECT_EQ(c.outcome, c.expected) << c.what;
}

TEST(CmakeRecords, ReplyRecordsReadWithAbsentNullAndUnknownMembers) {
  // Mixes both record forms. `minor`, `x`, `multiConfig` and `extra` are unknown and skipped,
  // nested content included. The object entry is an array read by position: kind, version, file.
  auto index = read_index(R"({"cmake":{"version":{"major":3,"minor":28,"string":"3.28.3","x":{"y":[1]}},
    "generator":{"name":"Ninja","multiConfig":false}},"objects":[["cache",[2],"cache-v2.json"]],"extra":[]})");
  ASSERT_TRUE(index) << index.error().text();
  EXPECT_EQ(index.value().cmake.version, (Version{3, "3.28.3"}));
  EXPECT_EQ(index.value().cmake.generator, IndexGenerator{"Ninja"});
  // The array `[2]` sets major and leaves the optional string empty, whereas the empty array in
  // the failure table is refused because major has no default.
  EXPECT_EQ(index.value().objects, (std::vector<IndexObject>{{"cache", Version{2, std::nullopt}, "cache-v2.json"}}));

  // 18446744073709551615 is 2^64 - 1, the largest value accepted. The failure table holds the next
  // integer up, so the two cases pin the boundary from both sides.
  auto max = read_index(R"({"cmake":{"version":{"major":18446744073709551615}},"objects":[]})");
  ASSERT_TRUE(max);
  EXPECT_EQ(max.value().cmake.version->major, UINT64_MAX);

  auto toolchains = read_toolchains(R"({"toolchains":[["C"],{"language":"CXX","compiler":{}}]})");
  ASSERT_TRUE(toolchains);
  // An absent compiler and an empty one stay distinct: `["C"]` ends before its second element and
  // gives no compiler, while `{}` gives a compiler object with nothing set in it.
  EXPECT_EQ(toolchains.value().toolchains,
            (std::vector<ToolchainEntry>{{"C", std::nullopt}, {"CXX", ToolchainCompiler{}}}));

  // A cache entry's properties: absent and null read as none.
  auto cache = read_cache(R"({"entries":[{"name":"a","type":"PATH","value":"v"},
    {"name":"b","type":"PATH","value":"w","properties":null},
    {"name":"c","type":"PATH","value":"x","properties":[{"name":"HELPSTRING","value":"h"},["ADVANCED","1"]]}]})");
  ASSERT_TRUE(cache) << cache.error().text();
  // The third entry's properties mix an object and an array in one list, and both give the same
  // kind of name and value pair.
  EXPECT_EQ(cache.value().entries,
            (std::vector<CacheEntry>{{"a", "PATH", "v", {}},
                                     {"b", "PATH", "w", {}},
                                     {"c", "PATH", "x", {{"HELPSTRING", "h"}, {"ADVANCED", "1"}}}}));

  // An absent `targets` reads as an empty list, but an explicit null is refused, as the failure
  // table shows. Here null and absent are not the same.
  auto codemodel = read_codemodel(R"({"configurations":[{}]})");
  ASSERT_TRUE(codemodel);
  EXPECT_TRUE(codemodel.value().configurations.at(0).targets.empty());

  // For `link`, unlike `targets`, absent and null both read as no link.
  for (const char* text : {R"({})", R"({"link":null})"}) {
    auto target = read_target(text);
    ASSERT_TRUE(target);
    EXPECT_FALSE(target.value().link);
  }
  // An empty object is a link that is present but has no fragments, so it must not collapse into
  // the no-link result above.
  auto linked = read_target(R"({"link":{}})");
  ASSERT_TRUE(linked);
  EXPECT_TRUE(linked.value().link->command_fragments.empty());
}

TEST(CmakeRecords, TraceLinesReadByTheirOwnRules) {
  // The trace version keeps its major number; `minor` passes as an unknown member.
  auto version = read_trace_version(R"({"version":{"major":1,"minor":2}})");
  ASSERT_TRUE(version);
  EXPECT_EQ(version.value().version.major, 1u);

  auto full = read_trace_line(R"({"args":["a"],"cmd":"find_package","file":"/s/CMakeLists.txt","frame":1,"line":3,"time":1.5,"x":{}})");
  ASSERT_TRUE(full);
  // The expected record lists the command before its arguments although the JSON gives `args`
  // first: object members are matched by name, and `frame`, `time` and `x` are dropped.
  EXPECT_EQ(full.value(), (TraceLine{"find_package", {"a"}, "/s/CMakeLists.txt", 3}));

  // Just `cmd` and `file` are required in a trace line. Absent `args` gives an empty list and an
  // absent `line` gives 0.
  auto bare = read_trace_line(R"({"cmd":"project","file":"f"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare.value(), (TraceLine{"project", {}, "f", 0}));

  // The array form goes by position, in the order cmd, args, file, line.
  auto array = read_trace_line(R"(["project",["p"],"f",7])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array.value(), (TraceLine{"project", {"p"}, "f", 7}));

  // The length in an array error is the position of the first missing element that has no default.
  // In `["x"]` the args fall back to an empty list, so the gap is file, at index 2, and the
  // message says length 2; in `[]` it is cmd, at index 0. A null `line` is refused although an
  // absent one reads as 0.
  const std::vector<RecordCase> cases = {
      {"version as text", error_of(read_trace_version(R"({"version":"1"})")),
       "invalid type: string \"1\", expected struct TraceVersionNumber at line 1 column 14"},
      {"version empty array", error_of(read_trace_version(R"([])")),
       "invalid length 0, expected struct TraceVersion with 1 element at line 1 column 2"},
      {"no file", error_of(read_trace_line(R"({"cmd":"x"})")), "missing field `file` at line 1 column 11"},
      {"neither cmd nor file", error_of(read_trace_line(R"({})")), "missing field `cmd` at line 1 column 2"},
      {"args holds a number", error_of(read_trace_line(R"({"cmd":"x","args":[1],"file":"f"})")),
       "invalid type: integer `1`, expected a string at line 1 column 20"},
      {"array ends after cmd", error_of(read_trace_line(R"(["x"])")),
       "invalid length 2, expected struct TraceLine with 4 elements at line 1 column 5"},
      {"empty array", error_of(read_trace_line(R"([])")),
       "invalid length 0, expected struct TraceLine with 4 elements at line 1 column 2"},
      {"line null", error_of(read_trace_line(R"({"cmd":"x","file":"f","line":null})")),
       "invalid type: null, expected an integer from 0 to 18446744073709551615 at line 1 column 33"},
      {"two objects", error_of(read_trace_line(R"({"cmd":"x","file":"f"}{} )")), "trailing characters at line 1 column 23"},
      {"empty line", error_of(read_trace_line("")), "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.outcome, c.expected) << c.what;
  // Whitespace after the value is accepted, in contrast to the second object in the table, which
  // counts as trailing characters at its first byte.
  EXPECT_TRUE(read_trace_line(R"({"cmd":"x","file":"f"}   )"));
}

}  // namespace
