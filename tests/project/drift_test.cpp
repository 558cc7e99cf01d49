/*
 * Checks how tool version lines from several hosts are reduced to numbers, compared, cached and
 * turned into a note. The cache tests follow one path through a hand-built state: tools_to_ask
 * leaves a pending request when a host's entry is missing, a day old or from another repository,
 * record_run_versions turns a host's answer to that request into a stored entry, and
 * warn_cached_drift compares the stored entries. Time is passed in as kNow, so the age limits can
 * be hit to the second.
 */
#include "project/drift.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace yarvo::drift {
namespace {

TEST(DriftVersionKey, ReducesLinesToNumbers) {
  // The key is the first run of digits and dots without a closing dot, so "3." becomes 3. A line
  // without digits is cut to its first 20 characters; the accented case shows that characters
  // count, not bytes, so no letter is split.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cmake version 3.28.3", "3.28.3"},
      {"go version go1.22.1 linux/amd64", "1.22.1"},
      {"Python 3.", "3"},
      {"v18.19.0-rc1", "18.19.0"},
      {"no digits in this long line at all", "no digits in this lo"},
      {"ééééééééééééééééééééééé", "éééééééééééééééééééé"},
      {"", ""},
  };
  for (const auto& [line, key] : cases) EXPECT_EQ(version_key(line), key) << line;
}

struct CompareCase {
  std::string name;
  std::string tool;
  std::vector<std::string> lines;  // one host each; "" lacks the tool
  // Tools whose minor version counts as well, on top of those that are sensitive without being
  // named, such as gcc and go below.
  std::vector<std::string> extra;
  std::optional<std::string> text;
};

// Numbers are gathered in host order and repeats dropped: node 20, 18, 20, 16 gives 20 vs 18 vs
// 16. A missing minor counts as 0, so gcc 3 and 3.0.2 agree.
TEST(DriftCompare, MajorAlwaysMinorOnlyForSensitiveTools) {
  const std::vector<CompareCase> cases = {
      {"major", "cmake", {"cmake version 3.28.3", "cmake version 4.0.1"}, {}, "major: 3 vs 4"},
      {"minor of an insensitive tool", "cmake", {"3.28.3", "3.30.5"}, {}, std::nullopt},
      {"minor of a named tool", "cmake", {"3.28.3", "3.30.5"}, {"cmake"}, "minor: 3.28 vs 3.30"},
      {"gcc minors once each", "gcc", {"13.2.0", "13.3.1", "13.2.1"}, {}, "minor: 13.2 vs 13.3"},
      {"go minor", "go", {"go1.22.1", "go1.23.0"}, {}, "minor: 1.22 vs 1.23"},
      {"patch only", "rustc", {"rustc 1.80.0", "rustc 1.80.1"}, {}, std::nullopt},
      {"missing minor is 0", "gcc", {"3", "3.0.2"}, {}, std::nullopt},
      {"missing and digitless hosts take no part", "cmake", {"", "unknown", "4.0"}, {}, std::nullopt},
      {"three majors in host order", "node", {"v20.1", "v18.2", "v20.3", "v16"}, {}, "major: 20 vs 18 vs 16"},
  };
  for (const auto& c : cases) {
    std::vector<HostColumn> hosts;
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      HostColumn column{"h" + std::to_string(i), {}};
      // A host without the tool gets no entry at all, rather than an empty version line.
      if (!c.lines[i].empty()) column.versions[c.tool] = c.lines[i];
      hosts.push_back(column);
    }
    const auto item = compare_tool(c.tool, hosts, c.extra);
    // Stops the test at a mismatch, so c.text is known to hold a value when it is read below.
    ASSERT_EQ(item.has_value(), c.text.has_value()) << c.name;
    if (item) {
      EXPECT_EQ(item->text, *c.text) << c.name;
      EXPECT_EQ(item->tool, c.tool);
    }
  }
}

constexpr std::uint64_t kNow = 1'800'000'000;

state::State with_versions(std::vector<std::tuple<std::string, std::string, std::uint64_t, std::string>> rows) {
  state::State state;
  for (auto& [host, repo, captured, cmake] : rows) state.set_tool_versions(host, repo, captured, {{"cmake", cmake}});
  return state;
}

TEST(DriftStale, DayBoundaryRepositoryAndFutureCaptures) {
  const auto state = with_versions({{"fresh", "r1", kNow - 86399, "3.28"},
                                    {"old", "r1", kNow - 86400, "3.28"},
                                    {"other", "r2", kNow, "3.28"},
                                    {"future", "r1", kNow + 500, "3.28"}});
  // 86399 s is one second under a day and still fresh; 86400 s is stale. A capture 500 s ahead of
  // now counts as fresh, although now minus captured would wrap in unsigned arithmetic. FUTURE
  // finds the entry future, so letter case does not matter.
  EXPECT_FALSE(versions_stale(state, {"fresh", "FUTURE"}, "r1", kNow));
  // One stale host is enough, whatever the others hold; an empty host list is not stale.
  EXPECT_TRUE(versions_stale(state, {"fresh", "old"}, "r1", kNow));
  EXPECT_TRUE(versions_stale(state, {"other"}, "r1", kNow));
  EXPECT_TRUE(versions_stale(state, {"absent"}, "r1", kNow));
  EXPECT_FALSE(versions_stale(state, {}, "r1", kNow));
}

TEST(DriftAsk, RequestsTheNeededToolsOnlyWhenAHostIsStale) {
  using doctor::projneeds::ProjectNeeds;
  using doctor::projneeds::ToolNeed;
  ProjectNeeds cmake_project;
  cmake_project.tools = {ToolNeed{"cmake", {}, "CMakeLists.txt", {}, false, false},
                         ToolNeed{"c++", {}, "CMakeLists.txt", {}, false, false}};
  const ProjectNeeds nothing_needed;
  struct Case {
    std::string name;
    std::vector<std::string> hosts;
    std::string repo;
    std::optional<ProjectNeeds> needs;  // none: reading them fails
    // Whether the callback must run. The needs are not read when no host is stale or the
    // repository id is empty.
    bool reads;
    std::optional<std::vector<std::string>> asked;
  };
  const std::vector<Case> cases = {
      {"every host fresh", {"fresh", "FRESH"}, "r1", cmake_project, false, std::nullopt},
      {"no configured host", {}, "r1", cmake_project, false, std::nullopt},
      {"empty repository id", {"absent"}, "", cmake_project, false, std::nullopt},
      {"one host without entry", {"fresh", "absent"}, "r1", cmake_project, true,
       std::vector<std::string>{"cmake", "c++"}},
      {"entry a day old", {"old"}, "r1", cmake_project, true, std::vector<std::string>{"cmake", "c++"}},
      {"entry of another repository", {"fresh"}, "r2", cmake_project, true,
       std::vector<std::string>{"cmake", "c++"}},
      {"unreadable needs", {"absent"}, "r1", std::nullopt, true, std::nullopt},
      {"no tools needed", {"absent"}, "r1", nothing_needed, true, std::nullopt},
  };
  for (const auto& c : cases) {
    // Built anew for each case, since tools_to_ask writes its request into the state.
    state::State state = with_versions({{"fresh", "r1", kNow - 86399, "3.28"}, {"old", "r1", kNow - 86400, "3.28"}});
    int reads = 0;
    tools_to_ask(state, c.hosts, c.repo, kNow, [&]() -> Result<doctor::projneeds::ProjectNeeds> {
      ++reads;
      if (!c.needs) return Error(Error::Config{"yarvo.toml", "bad"});
      return *c.needs;
    });
    EXPECT_EQ(reads, c.reads ? 1 : 0) << c.name;
    ASSERT_EQ(state.pending_versions.has_value(), c.asked.has_value()) << c.name;
    if (c.asked) {
      EXPECT_EQ(state.pending_versions->repo_id, c.repo) << c.name;
      EXPECT_EQ(state.pending_versions->programs, *c.asked) << c.name;
    }
  }

  // A later request replaces an earlier one; a fresh pool leaves it alone.
  state::State state;
  state.pending_versions = state::PendingVersions{"r0", {"go"}};
  // h1 has no entry in this empty state, so it is stale and the r0 request is overwritten.
  tools_to_ask(state, {"h1"}, "r1", kNow, [&] { return Result<ProjectNeeds>(cmake_project); });
  EXPECT_EQ(state.pending_versions, (state::PendingVersions{"r1", {"cmake", "c++"}}));
}

TEST(DriftRecord, StoresOnlyForARequestThatCoveredTheHost) {
  state::State state = with_versions({{"h2", "r1", kNow - 10, "4.0.1"}});
  const std::map<std::string, std::string> reported = {{"cmake", "cmake version 3.28.3"}};
  EXPECT_FALSE(record_run_versions(state, "h1", kNow, reported));  // no request

  state.pending_versions = state::PendingVersions{"r1", {"cmake"}};
  EXPECT_FALSE(record_run_versions(state, "h1", kNow, {}));
  EXPECT_FALSE(record_run_versions(state, "h2", kNow, reported));  // fresh already
  // The refused calls left the request in place. H1 is stored under the lower-case key h1, and the
  // repository comes from the request, since the call is not given one.
  ASSERT_TRUE(record_run_versions(state, "H1", kNow, reported));
  const auto& stored = state.tool_versions.at("h1");
  EXPECT_EQ(stored.captured, kNow);
  EXPECT_EQ(stored.repo, "r1");
  EXPECT_EQ(stored.versions, reported);
}

// The helper names the tools of its answer: names the request did not ask
// for never reach hosts.json, however many it sends.
TEST(DriftRecord, KeepsOnlyTheAskedNames) {
  state::State state;
  state.pending_versions = state::PendingVersions{"r1", {"cmake", "go"}};
  std::map<std::string, std::string> reported = {{"cmake", "cmake version 3.28.3"}, {"rogue", "x"}};
  for (int i = 0; i < 1000; ++i) reported.emplace("extra" + std::to_string(i), "y");
  // go was asked for but not reported; the answer is still stored, with cmake alone.
  ASSERT_TRUE(record_run_versions(state, "h1", kNow, reported));
  EXPECT_EQ(state.tool_versions.at("h1").versions,
            (std::map<std::string, std::string>{{"cmake", "cmake version 3.28.3"}}));

  // An answer holding none of the asked names changes nothing.
  state::State other;
  other.pending_versions = state::PendingVersions{"r1", {"go"}};
  EXPECT_FALSE(record_run_versions(other, "h1", kNow, {{"rogue", "x"}}));
  EXPECT_TRUE(other.tool_versions.empty());
}

TEST(DriftNote, NamesDifferingToolsWithTheAge) {
  state::State state;
  // gcc differs in the patch number alone, so the note leaves it out. The r2 entry with cmake 5.0
  // must not show up in "3 vs 4".
  state.set_tool_versions("h1", "r1", kNow - 300, {{"cmake", "cmake version 3.28.3"}, {"gcc", "gcc 13.2.0"}});
  state.set_tool_versions("h2", "r1", kNow - 9, {{"cmake", "cmake version 4.0.1"}, {"gcc", "gcc 13.2.4"}});
  state.set_tool_versions("gone", "r2", kNow, {{"cmake", "cmake version 5.0"}});

  auto warning = warn_cached_drift(state, "H1", "r1", kNow);
  ASSERT_TRUE(warning.note);
  EXPECT_EQ(*warning.note,
            "tool versions differ across your hosts: cmake 3.28.3 here (major: 3 vs 4) (cached by yarvo doctor 5m "
            "ago; builds may behave differently here)");
  ASSERT_TRUE(warning.report);
  EXPECT_EQ(warning.report->source, "yarvo doctor cache");
  // The age is that of the host asked about: 300 s gives 5m, although h2 was captured 9 s ago.
  EXPECT_EQ(warning.report->captured, kNow - 300);
  EXPECT_EQ(warning.report->versions.at("gcc"), "gcc 13.2.0");

  // Ages are rounded down to one unit: 3599 / 60 gives 59m and 86399 / 3600 gives 23h. An entry a
  // day old still warns, even though it is stale enough to be asked for again.
  const std::vector<std::pair<std::uint64_t, std::string>> ages = {
      {3599, "59m"}, {3600, "1h"}, {86399, "23h"}, {86400, "1d"}};
  for (const auto& [age, text] : ages) {
    state.tool_versions.at("h1").captured = kNow - age;
    warning = warn_cached_drift(state, "h1", "r1", kNow);
    ASSERT_TRUE(warning.note);
    EXPECT_NE(warning.note->find("cached by yarvo doctor " + text + " ago"), std::string::npos) << *warning.note;
  }
  // A capture ahead of now reads as 0m instead of a huge, wrapped age.
  state.tool_versions.at("h1").captured = kNow + 100;
  EXPECT_NE(warn_cached_drift(state, "h1", "r1", kNow).note->find(" 0m ago"), std::string::npos);

  // Nothing for another repository, an empty id, or a host without entry.
  EXPECT_FALSE(warn_cached_drift(state, "h1", "r2", kNow).report);
  EXPECT_FALSE(warn_cached_drift(state, "h1", "", kNow).report);
  EXPECT_FALSE(warn_cached_drift(state, "h9", "r1", kNow).report);

  // Equal versions: the report, no note.
  state.tool_versions.at("h2").versions["cmake"] = "cmake version 3.30.0";
  warning = warn_cached_drift(state, "h1", "r1", kNow);
  EXPECT_FALSE(warning.note);
  EXPECT_TRUE(warning.report);
}

}  // namespace
}  // namespace yarvo::drift
