// The run report forms, byte for byte, and the exit-code decision.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "run/job.hpp"
#include "run/record.hpp"
#include "support/process.hpp"

namespace yarvo::run {
namespace {

// Fills just the members that a plain helper run has; the optional ones stay empty. It returns by
// value, so a test can change its record without touching another's.
RunRecord helper_record() {
  RunRecord r;
  r.host = "h1";
  r.address = "127.0.0.1";
  r.os = "linux";
  r.arch = "x86_64";
  r.hostname = "box";
  r.command = {"sh", "-c", "exit 3"};
  r.exit_code = 3;
  r.duration_secs = 0.1;
  r.run_id = "1700000000-00000001-9";
  r.repo = "proj";
  return r;
}

// The text is compared whole, so key order, indentation and the missing final newline are all part
// of the format. An empty attempts list is still written as `[]`, whereas matched, rule,
// tool_versions and translation are left out when unset.
TEST(RunReport, HelperRunWithoutOptionsHasElevenKeys) {
  RunRecord r = helper_record();
  EXPECT_EQ(run_record_json(r),
            "{\n"
            "  \"host\": \"h1\",\n"
            "  \"address\": \"127.0.0.1\",\n"
            "  \"os\": \"linux\",\n"
            "  \"arch\": \"x86_64\",\n"
            "  \"hostname\": \"box\",\n"
            "  \"command\": [\n"
            "    \"sh\",\n"
            "    \"-c\",\n"
            "    \"exit 3\"\n"
            "  ],\n"
            "  \"exit_code\": 3,\n"
            "  \"duration_secs\": 0.1,\n"
            "  \"run_id\": \"1700000000-00000001-9\",\n"
            "  \"repo\": \"proj\",\n"
            "  \"attempts\": []\n"
            "}");
}

// Optional members have fixed places: matched and rule stand between `repo` and `attempts`,
// tool_versions and translation after it.
TEST(RunReport, HelperRunWithEveryMember) {
  RunRecord r = helper_record();
  r.command = {"t"};
  // A whole number of seconds must keep its fraction, so 2 is printed as `2.0`.
  r.duration_secs = 2;
  // The struct is filled as term, fact, kind, but the report writes kind first, so the two orders
  // are independent.
  r.matched = {needs::NeedMatch{"mem>=1G", "16.0 GiB RAM", "need"}};
  // `ordered_json` keeps keys in the order they were added, where plain `json` would sort them.
  // The explicit `array()` makes an empty prefers list come out as `[]`.
  r.rule = nlohmann::ordered_json{{"rule", 1}, {"command", "t*"}, {"needs", {"mem>=1G"}}, {"prefers", nlohmann::ordered_json::array()}};
  // The first attempt lists its mismatched file; the second has none, and its `mismatched` key is
  // left out instead of being written as an empty list.
  r.attempts = {VerifyAttempt{1, "a", 9, false, {"x.c"}}, VerifyAttempt{2, "a-a2", 0, true, {}}};
  r.tool_versions = nlohmann::ordered_json{{"source", "yarvo doctor cache"}};
  r.translation = nlohmann::ordered_json{{"requested", "t"}, {"actual", "t.exe"}};
  EXPECT_EQ(run_record_json(r),
            "{\n  \"host\": \"h1\",\n  \"address\": \"127.0.0.1\",\n  \"os\": \"linux\",\n  \"arch\": \"x86_64\",\n"
            "  \"hostname\": \"box\",\n  \"command\": [\n    \"t\"\n  ],\n  \"exit_code\": 3,\n"
            "  \"duration_secs\": 2.0,\n  \"run_id\": \"1700000000-00000001-9\",\n  \"repo\": \"proj\",\n"
            "  \"matched\": [\n    {\n      \"kind\": \"need\",\n      \"term\": \"mem>=1G\",\n"
            "      \"fact\": \"16.0 GiB RAM\"\n    }\n  ],\n"
            "  \"rule\": {\n    \"rule\": 1,\n    \"command\": \"t*\",\n    \"needs\": [\n      \"mem>=1G\"\n    ],\n"
            "    \"prefers\": []\n  },\n"
            "  \"attempts\": [\n    {\n      \"attempt\": 1,\n      \"run_id\": \"a\",\n      \"exit_code\": 9,\n"
            "      \"valid\": false,\n      \"mismatched\": [\n        \"x.c\"\n      ]\n    },\n"
            "    {\n      \"attempt\": 2,\n      \"run_id\": \"a-a2\",\n      \"exit_code\": 0,\n"
            "      \"valid\": true\n    }\n  ],\n"
            "  \"tool_versions\": {\n    \"source\": \"yarvo doctor cache\"\n  },\n"
            "  \"translation\": {\n    \"requested\": \"t\",\n    \"actual\": \"t.exe\"\n  }\n}");
}

TEST(RunReport, LocalRunHasNoAttemptsVersionsOrTranslation) {
  RunRecord r = helper_record();
  r.host = "local";
  r.address = "this machine";
  // These three members are set on purpose: the local form must drop them even when they hold
  // something, so the omission does not depend on the caller leaving them empty.
  r.attempts = {VerifyAttempt{}};
  r.tool_versions = nlohmann::ordered_json::object();
  r.translation = nlohmann::ordered_json::object();
  const std::string text = local_run_record_json(r);
  EXPECT_EQ(text.find("attempts"), std::string::npos);
  EXPECT_EQ(text.find("tool_versions"), std::string::npos);
  EXPECT_EQ(text.find("translation"), std::string::npos);
  EXPECT_TRUE(text.ends_with("  \"repo\": \"proj\"\n}")) << text;
}

// A failed run always carries exit code 125 in these forms. Without a host the key stays and holds
// null, an empty command becomes `[]`, and quotes in the error text are escaped.
TEST(RunReport, FailedRunForms) {
  EXPECT_EQ(failed_record_json(std::nullopt, {"make"}, 1.5, "not a git repository"),
            "{\n  \"host\": null,\n  \"command\": [\n    \"make\"\n  ],\n  \"exit_code\": 125,\n"
            "  \"duration_secs\": 1.5,\n  \"error\": \"not a git repository\"\n}");
  EXPECT_EQ(failed_record_json(std::string("h1"), {}, 0.25, "x \"y\""),
            "{\n  \"host\": \"h1\",\n  \"command\": [],\n  \"exit_code\": 125,\n  \"duration_secs\": 0.25,\n"
            "  \"error\": \"x \\\"y\\\"\"\n}");
}

TEST(RunReport, WordsThatAreNotUtf8AreReplaced) {
  RunRecord r = helper_record();
  // The byte 0xFF can never occur in UTF-8. The literal is split because a hex escape takes as
  // many hex digits as follow, and `b` is one of them.
  r.command = {"printf", "a\xff" "b"};
  const std::string text = run_record_json(r);
  // The bad byte turns into U+FFFD, encoded as EF BF BD, while the letters around it survive. A
  // strict JSON dump would throw on such a word instead.
  EXPECT_NE(text.find("\"a\xEF\xBF\xBD" "b\""), std::string::npos) << text;
}

TEST(RunReport, DurationIsShortestRoundTrip) {
  RunRecord r = helper_record();
  // One third has no exact double, so the report prints the fewest digits that read back to the
  // same value: sixteen threes after the point.
  r.duration_secs = 1.0 / 3.0;
  const std::string text = run_record_json(r);
  EXPECT_NE(text.find("\"duration_secs\": 0.3333333333333333,"), std::string::npos) << text;
}

TEST(RunReport, WrittenAtomicallyWithDirectoriesCreated) {
  testing::TempDir dir("yarvo-report");
  // Neither `out` nor `deeper` exists yet, so the first write has to create both.
  const auto path = dir.path() / "out" / "deeper" / "r.json";
  ASSERT_TRUE(write_run_record(path, helper_record()));
  EXPECT_EQ(testing::read_file(path), run_record_json(helper_record()));
  RunRecord other = helper_record();
  other.exit_code = 0;
  // The second write goes to the same path in the local form. Comparing the whole file shows that
  // nothing of the longer first report is left behind.
  ASSERT_TRUE(write_local_run_record(path, other));
  EXPECT_EQ(testing::read_file(path), local_run_record_json(other));
  // A path whose parent is a file cannot be written.
  EXPECT_FALSE(write_run_record(path / "x.json", other));
}

// The probe asks whether the host still answers, and it may run only for a plain 255, which can be
// the job's own status or a dropped ssh connection. If the host answers, 255 is the job's; if not,
// the result is an error.
TEST(ExitCode, Mapping) {
  struct Case {
    std::uint32_t status;
    // `answers` is what the probe would return; it matters only in the rows that expect one probe.
    bool signaled, interrupted, answers;
    int code;  // -1: the dropped-connection error
    int probes;
  };
  // An interrupt turns 255 into 130 without a probe but leaves 254 alone. A status of 300 does not
  // fit an exit code and becomes 125. A signaled 143 becomes 125 unless interrupted, while an
  // unsignaled 137 passes through as the job's own.
  const Case cases[] = {
      {3, false, false, true, 3, 0},     {0, false, false, false, 0, 0},   {254, false, true, false, 254, 0},
      {255, false, false, true, 255, 1}, {255, false, false, false, -1, 1}, {255, false, true, false, 130, 0},
      {300, false, false, true, 125, 0}, {300, false, true, true, 125, 0},  {130, true, true, false, 130, 0},
      {143, true, false, true, 125, 0},  {137, false, false, true, 137, 0},
  };
  for (const auto& c : cases) {
    // Counting the calls matters as much as the code: a needless probe would mean another remote
    // call at the end of a run.
    int probes = 0;
    auto code = exit_code_for("h1", JobEnd{c.status, c.signaled}, c.interrupted, [&] {
      ++probes;
      return c.answers;
    });
    EXPECT_EQ(probes, c.probes) << c.status;
    if (c.code < 0) {
      ASSERT_FALSE(code) << c.status;
      EXPECT_TRUE(code.error().fmt_display().starts_with(
          "remote call to `h1` failed: the connection dropped while the job ran and the host no longer answers"));
    } else {
      ASSERT_TRUE(code) << c.status;
      EXPECT_EQ(code.value(), c.code) << c.status;
    }
  }
}

// Small statuses are written in decimal and large ones in lower-case hex: 255 stays `255`, while
// the second value keeps its hex form.
TEST(ExitCode, LifelineStatusText) {
  EXPECT_EQ(lifeline_status_text(255), "exit code: 255");
  EXPECT_EQ(lifeline_status_text(0xC000013Au), "exit code: 0xc000013a");
}

TEST(OutputHandling, ByModeRouteAndTerminal) {
  using R = remote::HelperRoute;
  // The last two arguments go with standard output and standard error in turn. With both false
  // nothing is filtered, and the Unix route in Safe mode is framed.
  auto h = output_handling(cli::FilterMode::Safe, R::Unix, false, false);
  EXPECT_FALSE(h.filter_out || h.filter_err);
  EXPECT_TRUE(h.framed);
  // On the Windows route only the stream whose flag is set gets filtered, and framing is off.
  h = output_handling(cli::FilterMode::Safe, R::WindowsSsh, true, false);
  EXPECT_TRUE(h.filter_out);
  EXPECT_FALSE(h.filter_err || h.framed);
  // Raw mode wins over the flags: both are true here and still neither stream is filtered.
  h = output_handling(cli::FilterMode::Raw, R::Unix, true, true);
  EXPECT_FALSE(h.filter_out || h.filter_err);
}

}  // namespace
}  // namespace yarvo::run
