// The pure pieces of a sharded run: speeds, shares, prefixes, the status
// order and the helper's result line.
#include <gtest/gtest.h>

#include <cmath>

#include "run/job.hpp"
#include "cli/render_capture.hpp"
#include "run/shard/shard.hpp"
#include "run/shard/run.hpp"
#include "support/process.hpp"

namespace {

using namespace yarvo::shard;
using yarvo::runners::make_shard_weights;

// Speed is cores minus load minus running jobs, with a floor of 0.5, so even an overloaded host
// keeps a positive speed. 8 - 2.5 - 1 gives 4.5, while 2 - 3.7 - 2 gives -3.7 and is lifted to
// 0.5.
TEST(ShardSpeeds, FreeCoresWithAFloor) {
  EXPECT_DOUBLE_EQ(host_speed(8, 2.5, 1), 4.5);
  EXPECT_DOUBLE_EQ(host_speed(2, 3.7, 2), 0.5);
  // NaN compares false with every number, so the floor has to be applied in a way that turns a NaN
  // core count into 0.5 instead of letting it through.
  EXPECT_DOUBLE_EQ(host_speed(std::nan(""), 0, 0), 0.5);
  EXPECT_DOUBLE_EQ(host_speed(4, 3.5, 0), 0.5);
}

TEST(ShardShares, TextAndSuffix) {
  // Labels are listed by falling weight, not in input order: the weights 1 and 4 sum to 5, so b
  // with 4/5 comes before a.
  EXPECT_EQ(shares_text({"a", "b"}, make_shard_weights({1, 4})), "b 4/5, a 1/5");
  // The weights 2, 2, 4 are reduced by their common factor to 1, 1, 2, hence the total of 4. The
  // tie between c and b is settled by label, so b is listed first although c was passed first.
  EXPECT_EQ(shares_text({"c", "b", "a"}, make_shard_weights({2, 2, 4})), "a 2/4, b 1/4, c 1/4");
  EXPECT_EQ(share_suffix(true, 0.8), ", 80% share");
  EXPECT_EQ(share_suffix(true, 0.25), ", 25% share");
  // The percentage is not rounded: the product of fraction and 100 is printed with all the digits
  // of the double.
  EXPECT_EQ(share_suffix(true, 2.0 / 3), ", 66.66666666666666% share");
  EXPECT_EQ(share_suffix(false, 0.8), "");
}

// The label is padded inside the brackets, so the text after the prefix lines up across shards:
// "a" at width 8 gets seven spaces. The width is a minimum, so a width of 0 leaves "h1" whole
// instead of cutting it.
TEST(ShardPrefix, PaddedToTheWidestLabel) {
  EXPECT_EQ(shard_prefix("a", 8), "[a       ] ");
  EXPECT_EQ(shard_prefix("build-01", 8), "[build-01] ");
  EXPECT_EQ(shard_prefix("h1", 0), "[h1] ");
}

// A shard without a status counts as 125, but only when the scan reaches it: {3, none} stops at 3,
// while {none, 3} gives 125. The position decides, not the size, so {0, 1, 2} gives 1. No shards
// at all count as success.
TEST(ShardStatus, FirstNonZeroInShardOrderWins) {
  using O = std::vector<std::optional<std::uint8_t>>;
  EXPECT_EQ(overall_status(O{0, 0, 0}), 0);
  EXPECT_EQ(overall_status(O{3, std::nullopt}), 3);
  EXPECT_EQ(overall_status(O{std::nullopt, 3}), 125);
  EXPECT_EQ(overall_status(O{0, 1, 2}), 1);
  EXPECT_EQ(overall_status(O{}), 0);
}

// A shard has no lifeline to tell a dropped connection from the job's own
// 255, so its host check always says yes.
TEST(ShardStatus, JobStatusWithAHostThatAlwaysAnswers) {
  struct Row {
    std::uint32_t status;
    bool signaled;
    bool interrupted;
    std::uint8_t code;
  };
  // An interrupt turns a remote 255 or a signal into 130, but a job that still finished with 0
  // keeps its 0. Statuses that do not fit a byte become 125 even when interrupted; plain
  // truncation would turn 256 into 0 and report success. A signal without an interrupt is 125 too.
  for (const Row& row : {Row{255, false, true, 130}, Row{255, false, false, 255}, Row{0, false, true, 0},
                         Row{300, false, false, 125}, Row{256, false, true, 125}, Row{0, true, true, 130},
                         Row{0, true, false, 125}}) {
    auto code = yarvo::run::exit_code_for("h", {row.status, row.signaled}, row.interrupted, [] { return true; });
    // The result may hold no code, so this must stop the test before value() is read.
    ASSERT_TRUE(code);
    EXPECT_EQ(code.value(), row.code) << row.status << " " << row.signaled << " " << row.interrupted;
  }
}

TEST(ShardResultLine, Table) {
  // The four flags are positional: rerun, rejected, flagged, duplicated, in the order of the
  // result line's keys.
  const ShardResult catch2{"catch2", {2, 0}, true, false, false, false};
  const ShardResult gtest{"gtest", {0}, false, false, false, true};
  // The two ends of the 32-bit range must survive parsing; one row below goes one past the upper
  // end and has to be refused.
  const ShardResult negative{"none", {-2147483648, 2147483647}, false, true, true, false};
  // Keys may come in any order, an attempt may carry a plus sign, and fields may be split by tabs,
  // repeated spaces or a no-break space. Otherwise the line is strict: each key exactly once, no
  // unknown key, flags 0 or 1, one or two attempts, and a known framework name. The row with
  // "detected" twice still has six fields, so counting fields would not notice that "attempts" is
  // missing.
  struct Row {
    const char* text;
    std::optional<ShardResult> want;
  } rows[] = {
      {"detected=catch2 attempts=2,0 rerun=1 rejected=0 flagged=0 duplicated=0", catch2},
      {"duplicated=1 flagged=0 rejected=0 rerun=0 attempts=+0 detected=gtest", gtest},
      {"\tdetected=gtest\u00a0attempts=0   rerun=0 rejected=0 flagged=0 duplicated=1\n", gtest},
      {"detected=none attempts=-2147483648,2147483647 rerun=0 rejected=1 flagged=1 duplicated=0", negative},
      {"detected=none attempts=2147483648 rerun=0 rejected=1 flagged=1 duplicated=0", std::nullopt},
      {"detected=catch2 attempts=2,0 rerun=1 rejected=0 flagged=0 duplicated=0 extra=1", std::nullopt},
      {"detected=catch2 attempts=2,0 rerun=1 rejected=0 flagged=0 duplicated=0 rerun=1", std::nullopt},
      {"detected=catch2 attempts=2,0 rerun=1 rejected=0 flagged=0", std::nullopt},
      {"detected=catch2 attempts=2,0 rerun=2 rejected=0 flagged=0 duplicated=0", std::nullopt},
      {"detected=catch2 attempts=1,2,3 rerun=1 rejected=0 flagged=0 duplicated=0", std::nullopt},
      {"detected=catch2 attempts=1, rerun=1 rejected=0 flagged=0 duplicated=0", std::nullopt},
      {"detected=catch2 attempts=+-1 rerun=1 rejected=0 flagged=0 duplicated=0", std::nullopt},
      {"detected=catch3 attempts=1 rerun=1 rejected=0 flagged=0 duplicated=0", std::nullopt},
      {"detected=none detected=none rerun=1 rejected=0 flagged=0 duplicated=0", std::nullopt},
      {"detected=none attempts=1 rerun=0 rejected=0 flagged=0 duplicated", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(parse_result_line(row.text), row.want) << row.text;
  // The JSON key is "rejected_again" although the result line says "rejected", so the two formats
  // cannot share one list of names.
  EXPECT_EQ(to_json(catch2).dump(),
            R"({"detected":"catch2","attempts":[2,0],"rerun":true,"rejected_again":false,"flagged":false,"duplicated":false})");
}

TEST(ShardReport, GoldenWithAHelperShardALocalShardAndAFailedOne) {
  // Three equal weights give each shard 1/3. Only shards 1 and 3 get an entry below, yet
  // total_weight stays 3, because it comes from the weights and not from the entries.
  const auto even = yarvo::runners::equal_weights(3);
  ShardEntry helper;
  helper.shard = 1;
  helper.host = "h1";
  helper.address = "127.0.0.1:2201";
  helper.os = "linux";
  helper.arch = "x86_64";
  helper.hostname = "box";
  helper.command = {"./t"};
  helper.exit_code = 1;
  // The initializer order is term, fact, kind, while the report prints kind first.
  helper.matched = {{"cores>=2", "8 cores", "need"}};
  // The index into the weights is zero-based, so shard 1 uses 0 here and shard 3 uses 2 further
  // down.
  helper.share = shard_share(4.5, even, 0, true);
  // The first attempt exited 0 but was not valid because of a mismatched file; the second is valid
  // and has the same exit code 1 as the entry. An empty mismatch list leaves its key out of the
  // report.
  helper.attempts = {{1, "r-s1", 0, false, {"a.txt"}}, {2, "r-s1-a2", 1, true, {}}};
  helper.detection = ShardResult{"gtest", {1}, false, false, false, false};
  helper.translation = yarvo::run::TranslationReport{"python", "py.exe", {"-3"}};
  helper.duration_secs = 2.5;
  ShardEntry local;
  local.shard = 3;
  local.host = "local";
  local.address = "local";
  local.os = "linux";
  local.arch = "x86_64";
  local.hostname = "laptop";
  // Matches, attempts, detection and translation stay unset for this entry, and their keys are
  // absent from the report instead of being null or empty. The exit code is not set either and is
  // reported as 0.
  local.command = {"true"};
  local.share = shard_share(0.5, even, 2, true);
  local.duration_secs = 0.25;
  // The text is compared byte for byte, so key order, the two-space indent and number formatting
  // are part of the contract. Without a rule there is no "rule" key.
  EXPECT_EQ(shard_report_text(1, 3.5, "proj", std::nullopt, {helper, local}), R"({
  "exit_code": 1,
  "duration_secs": 3.5,
  "repo": "proj",
  "shards": [
    {
      "shard": 1,
      "host": "h1",
      "address": "127.0.0.1:2201",
      "os": "linux",
      "arch": "x86_64",
      "hostname": "box",
      "command": [
        "./t"
      ],
      "exit_code": 1,
      "matched": [
        {
          "kind": "need",
          "term": "cores>=2",
          "fact": "8 cores"
        }
      ],
      "share": {
        "capacity": 4.5,
        "weight": 1,
        "total_weight": 3,
        "fraction": 0.3333333333333333,
        "weighted": false
      },
      "attempts": [
        {
          "attempt": 1,
          "run_id": "r-s1",
          "exit_code": 0,
          "valid": false,
          "mismatched": [
            "a.txt"
          ]
        },
        {
          "attempt": 2,
          "run_id": "r-s1-a2",
          "exit_code": 1,
          "valid": true
        }
      ],
      "detection": {
        "detected": "gtest",
        "attempts": [
          1
        ],
        "rerun": false,
        "rejected_again": false,
        "flagged": false,
        "duplicated": false
      },
      "translation": {
        "requested": "python",
        "actual": "py.exe",
        "args": [
          "-3"
        ]
      },
      "duration_secs": 2.5
    },
    {
      "shard": 3,
      "host": "local",
      "address": "local",
      "os": "linux",
      "arch": "x86_64",
      "hostname": "laptop",
      "command": [
        "true"
      ],
      "exit_code": 0,
      "share": {
        "capacity": 0.5,
        "weight": 1,
        "total_weight": 3,
        "fraction": 0.3333333333333333,
        "weighted": false
      },
      "duration_secs": 0.25
    }
  ]
})");
}

TEST(ShardReport, WeightedSharesARuleAndNoShards) {
  const auto weights = yarvo::runners::make_shard_weights({4, 1});
  // Shard index 0 has weight 4 of 4 + 1, so the fraction is 0.8. The speed of 8 has no part in it.
  const auto fast = shard_share(8, weights, 0, true);
  EXPECT_EQ(fast.weight, 4u);
  EXPECT_EQ(fast.total_weight, 5u);
  EXPECT_DOUBLE_EQ(fast.fraction, 0.8);
  EXPECT_TRUE(fast.weighted);
  // A share counts as weighted only if the caller passes true and the weights differ: here the
  // flag is false, and in the golden report above equal weights give false despite a true flag.
  EXPECT_FALSE(shard_share(8, weights, 0, false).weighted);
  EXPECT_EQ(share_suffix(fast.weighted, fast.fraction), ", 80% share");

  nlohmann::ordered_json rule;
  rule["match"] = "pytest";
  // The rule object is copied in as given, between "repo" and "shards". A whole number of seconds
  // is still written as 1.0, and an empty shard list as [].
  EXPECT_EQ(shard_report_text(125, 1, "p", rule, {}),
            "{\n  \"exit_code\": 125,\n  \"duration_secs\": 1.0,\n  \"repo\": \"p\",\n  \"rule\": {\n"
            "    \"match\": \"pytest\"\n  },\n  \"shards\": []\n}");
}

TEST(ShardReport, AWriteThatFailsIsAnError) {
  yarvo::testing::TempDir dir("yarvo-shard-report");
  const auto path = dir.path() / "sub" / "r.json";
  // The directory "sub" does not exist yet, so the writer has to create missing parents.
  ASSERT_TRUE(write_shard_report(path, 0, 1, "p", std::nullopt, {}).ok());
  // The report ends with its closing brace, without a final newline.
  EXPECT_EQ(yarvo::testing::read_file(path).back(), '}');
  yarvo::testing::write_file(dir.path() / "file", "x");
  // A regular file stands where a directory is needed, which fails whatever rights the user has; a
  // test based on permissions would pass for root.
  EXPECT_FALSE(write_shard_report(dir.path() / "file" / "r.json", 0, 1, "p", std::nullopt, {}).ok());
}

}  // namespace

namespace {

// Builds a host with just the fields that labels and speeds need. The probed system may be absent
// and can disagree with the configured one; the load goes into the first of three slots.
yarvo::pool::PickedHost picked(std::string name, std::optional<std::string> os, yarvo::config::Os configured,
                               std::uint32_t cores, double load, std::uint32_t jobs) {
  yarvo::pool::PickedHost host;
  host.host.name = std::move(name);
  host.host.os = configured;
  host.probe.facts.os = std::move(os);
  host.probe.cores = cores;
  host.probe.load = {load, 0, 0};
  host.probe.jobs = jobs;
  return host;
}

TEST(ShardHosts, LabelsSpeedsAndSummaries) {
  using yarvo::config::Os;
  const std::vector<yarvo::pool::PickedHost> hosts = {picked("a", "Linux", Os::Linux, 8, 2.5, 1),
                                                      picked("build-01", std::nullopt, Os::Windows, 2, 3.7, 2),
                                                      picked("m", "Darwin", Os::Linux, 4, 0, 0)};
  EXPECT_EQ(host_labels(hosts, false), (std::vector<std::string>{"a", "build-01", "m"}));
  // The probed system is lowercased and wins over the configured one, so m is darwin though
  // configured as Linux. build-01 has no probed system and falls back to windows.
  EXPECT_EQ(host_labels(hosts, true), (std::vector<std::string>{"a linux", "build-01 windows", "m darwin"}));
  // 8 - 2.5 - 1 is 4.5, 2 - 3.7 - 2 is lifted to the floor of 0.5, and an idle host keeps its 4
  // cores.
  EXPECT_EQ(host_speeds(hosts), (std::vector<double>{4.5, 0.5, 4}));

  ShardEntry entry;
  entry.shard = 2;
  entry.host = "b";
  entry.os = "linux";
  entry.exit_code = 0;
  entry.duration_secs = 41.66;
  entry.share.weighted = true;
  entry.share.fraction = 0.25;
  // Seconds are rounded to one decimal, so 41.66 becomes 41.7.
  EXPECT_EQ(summary_text(entry, 3, false), "shard 2/3 on b (linux): exit 0 in 41.7s, 25% share");
  entry.share.weighted = false;
  entry.exit_code = 3;
  EXPECT_EQ(summary_text(entry, 3, false), "shard 2/3 on b (linux): exit 3 in 41.7s");
  entry.duration_secs = 3.2;
  // With a total of 1 and the last argument true, the system leads the line and the shard number
  // is dropped.
  EXPECT_EQ(summary_text(entry, 1, true), "linux on b: exit 3 in 3.2s");
}

// The return value tells whether later runs should skip the framework's own flags. It is true
// after a duplicated suite or a rerun, and false for a merely suspicious error, which is too
// uncertain to remember.
TEST(ShardHosts, FrameworkNotesAndWhatIsRemembered) {
  ShardEntry entry;
  entry.shard = 2;
  entry.host = "b";
  entry.exit_code = 4;
  struct Row {
    ShardResult result;
    std::string lines;
    bool remembered;
  };
  const std::string subject = "yarvo: warning: shard 2 on b: ./t ";
  const std::vector<Row> rows = {
      {{"gtest", {0}, false, false, false, false}, "", false},
      {{"gtest", {0}, false, false, false, true},
       subject + "is a GoogleTest binary but did not apply sharding, so this shard ran the whole suite; results "
                 "stand, the work was duplicated; later runs use YARVO_SHARD only\n",
       true},
      {{"catch2", {2, 4}, true, true, false, false},
       subject + "rejected the Catch2 shard flags; the shard was rerun once without them (attempts exited [2, 4]); "
                 "later runs use YARVO_SHARD only\n" +
           subject + "was rejected again after the rerun; yarvo stopped there (exit 4)\n",
       true},
      {{"catch2", {2}, false, false, true, false},
       subject + "failed with a command-line error that may be about the shard flags; not certain, so it was not "
                 "rerun\n",
       false},
  };
  for (const Row& row : rows) {
    // A fresh capture for each row must exist before the call, so that the text holds this row's
    // notes alone. Color is off to keep escape codes out of the comparison.
    yarvo::testing::CapturedConsole console;
    EXPECT_EQ(framework_notes(yarvo::render::ColorMode::Never, entry, row.result, "./t"), row.remembered);
    EXPECT_EQ(console.err.contents(), row.lines);
  }
}

}  // namespace
