// Pure rules of the sync: secret-looking paths, wildcards, manifest and hash
// records, planning and the directory label.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "cli/log.hpp"
#include "support/log_capture.hpp"
#include "sync/sync.hpp"

namespace {

using namespace yarvo::sync;

// Feeds tables of inputs to the sync's decision functions and compares the results, mostly without
// touching a file. The tests follow the data's path: which names stay local, how a helper's
// NUL-separated manifest and hash records are parsed, how the local list and the remote map become
// a plan, which time goes into the archive, and how the seed label is written. The helpers file,
// link and nul_join build the inputs. One Linux test reads this process's memory figures from
// /proc to bound the cost of parsing.
TEST(SyncSecrets, PathRuleTable) {
  struct Row {
    const char* path;
    bool secret;
  };
  // Several rows come in pairs that differ in one point. Only a final .pub clears a key, so
  // server.pub.key stays secret. The extension matters: my-secret.yaml is secret,
  // secret-handling.rs is not. A path must lie below .config/gh, not be that directory. Upper case
  // changes nothing, as Service-Account-Prod.JSON shows.
  const Row rows[] = {
      {".env", true},
      {"app/.env", true},
      {".env.local", true},
      {"prod.env", true},
      {".env.example", true},
      {"id_rsa", true},
      {"id_rsa.pub", false},
      {"server.key.pub", false},
      {"server.pub.key", true},
      {"home/.ssh/config", true},
      {"deploy/.kube/config", true},
      {"docs/ssh/config", false},
      {"x/.config/gh/hosts.yml", true},
      {"x/.config/gh", false},
      {"README.md", false},
      {"secrets/README.md", false},
      {"my-secret.yaml", true},
      {"Credentials", true},
      {"secret-handling.rs", false},
      {"Service-Account-Prod.JSON", true},
      {"service_account.yaml", false},
      {"Terraform/STATE.TFSTATE", true},
      {"kubeconfig-prod", true},
      {"kubeconfig.pub", false},
      {".pem", true},
      {"a/.password-store/x", true},
      {"credentials.", true},  // empty extension
      {"secretary.rs", false},
      {".secret", true},       // a leading "." is no extension separator
      {"ci/.yarnrc.yml", true},
      {"x/.config/doctl/config.yaml", true},
      {".config/gcloud", false},
  };
  for (const auto& row : rows) EXPECT_EQ(is_secret_looking(row.path), row.secret) << row.path;
}

TEST(SyncSecrets, PolicyDecidesWithAllowPatterns) {
  struct Row {
    SecretPolicy policy;
    const char* path;
    bool kept;
  };
  // A policy is a list of allow patterns and a flag that allows everything. A path is kept when it
  // looks secret, the flag is off and no pattern matches it; README.md is therefore not kept under
  // either policy that names it.
  const Row rows[] = {
      {{{}, false}, ".env.example", true},
      {{{".env.example"}, false}, ".env.example", false},
      {{{"*.example"}, false}, ".env.example", false},
      {{{".ENV"}, false}, ".env", true},  // patterns are case-sensitive
      {{{"deploy/*"}, false}, "deploy/.ssh/id_ed25519", false},
      {{{}, true}, "id_rsa", false},
      {{{"nothing"}, true}, ".env", false},
      {{{"*"}, false}, "README.md", false},
      {{{}, false}, "README.md", false},
  };
  for (const auto& row : rows) EXPECT_EQ(keeps_local(row.policy, row.path), row.kept) << row.path;
}

TEST(SyncSecrets, WildcardTable) {
  struct Row {
    const char* pattern;
    const char* path;
    bool match;
  };
  const Row rows[] = {
      {"*", "anything/at/all", true},
      {"*", "", true},
      {"config/*.pem", "config/dev.pem", true},
      {"config/*.pem", "config/a/b.pem", true},
      {"config/*.pem", "config/dev.pem.bak", false},
      {"a.txt", "a.txt", true},
      {"a.txt", "a.txt2", false},
      {"a*b*c", "abc", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "acb", false},
      {"ab*ba", "aba", false},  // pieces may not overlap
      {"a**", "a", true},
      {"*.PEM", "x.pem", false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(wildcard_match(row.pattern, row.path), row.match) << row.pattern << " vs " << row.path;
}

std::string nul_join(std::initializer_list<std::string> records) {
  std::string out;
  for (const auto& r : records) {
    out += r;
    // Appended as a single character; the literal "\0" would count as an empty string and add
    // nothing. The last record is terminated as well.
    out += '\0';
  }
  return out;
}

TEST(SyncManifest, RecordsTable) {
  // The fields are kind, size, time, octal mode, link target and path, parted by TABs. The path
  // comes last and may contain TABs itself. The record ending in "short" has five fields and is
  // dropped.
  const std::string answer = nul_join({
      "G\t0\t0\t0\t\t123-45-6",
      "f\t10\t1700000000.123456789\t755\t\ttool.sh",
      "f\t3\t1700000001\t644\t\twith\ttab",
      "l\t7\t1700000002.5\t777\ttarget\tlink",
      "f\t+5\t+1700000003\t+700\t\tplus",
      "f\tx\t\tzz\t\tbad-numbers",
      "f\t1\t2\t3\tshort",
      "f\t1\t1\t644\t\tdup",
      "f\t2\t2\t755\t\tdup",
      "f\t99999999999999999999\t1\t40000000000\t\thuge",
  });
  const RemoteMap map = parse_manifest(answer);
  // Numbers that cannot be read become 0 and the entry stays: huge has a size beyond 64 bits, gets
  // size 0 and keeps its time 1. Of the two dup records the later wins, with size 2 and the
  // execute bit. The "G" record makes no entry.
  const RemoteMap expected = {
      {"tool.sh", {std::nullopt, true, 10, 1700000000, 123456789}},
      {"with\ttab", {std::nullopt, false, 3, 1700000001}},
      {"link", {std::string("target"), false, 7, 1700000002, 500000000}},
      {"plus", {std::nullopt, true, 5, 1700000003}},
      {"bad-numbers", {std::nullopt, false, 0, 0}},
      {"dup", {std::nullopt, true, 2, 2}},
      {"huge", {std::nullopt, false, 0, 1}},
  };
  EXPECT_EQ(map, expected);
  EXPECT_EQ(manifest_generation(answer), "123-45-6");
}

TEST(SyncManifest, TimeFractions) {
  struct Case {
    std::string_view time;
    std::uint64_t secs;
    std::uint32_t nsec;
  };
  // Fraction digits are scaled to nanoseconds by their place, so .05 is 50000000 and not 5. A
  // fraction with a stray character counts as none, while the seconds before it are kept.
  const Case cases[] = {
      {"1700000000.1234567890", 1700000000, 123456789},  // GNU find's ten digits: the tenth is cut
      {"1700000000.0000000000", 1700000000, 0},
      {"1700000000.05", 1700000000, 50000000},
      {"1700000000.", 1700000000, 0},
      {"1700000000.12x", 1700000000, 0},
      {"1700000000", 1700000000, 0},
  };
  for (const auto& c : cases) {
    const RemoteMap map = parse_manifest(nul_join({"f\t1\t" + std::string(c.time) + "\t644\t\ta"}));
    // Must stop the test on failure, since at("a") throws when the entry is missing.
    ASSERT_EQ(map.size(), 1u) << c.time;
    EXPECT_EQ(map.at("a").mtime, c.secs) << c.time;
    EXPECT_EQ(map.at("a").mtime_nsec, c.nsec) << c.time;
  }
}

TEST(SyncManifest, GenerationCases) {
  EXPECT_EQ(manifest_generation(""), "");
  EXPECT_EQ(manifest_generation(nul_join({"f\t1\t1\t644\t\ta"})), "");
  // The record need not come first, and the generation is what follows its last TAB: "gen\tlast"
  // yields "last", unlike a path, which keeps its TABs.
  EXPECT_EQ(manifest_generation(nul_join({"f\t1\t1\t644\t\ta", "G\t0\t0\t0\t\tgen\tlast"})), "last");
  // A record "G" without the TAB is no generation record.
  EXPECT_EQ(manifest_generation(nul_join({"G", "G\t0\t0\t0\t\tx"})), "x");
}

// The lines of `log` (captured at every level) that the tool shows at
// `level`: "warning" by default, "info" under -v.
std::vector<std::string> shown_at(const std::string& log, const std::string& level) {
  std::vector<std::string> shown;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // Warnings and errors show at both levels, info lines only when asked for; lines of another
    // level are dropped.
    const bool warning = line.starts_with("warning ") || line.starts_with("error ");
    if (warning || (level == "info" && line.starts_with("info "))) shown.push_back(line);
  }
  return shown;
}

// A helper that answers garbage is told of once at the default level; the
// records it sent are details for -v.
TEST(SyncManifest, GarbageIsOneWarningAndItsRecordsDetails) {
  // shown_at imitates the tool's filter, so the test first makes sure that no -v means "warn" and
  // one -v means "info".
  ASSERT_EQ(yarvo::log::level_word(0), "warn");
  ASSERT_EQ(yarvo::log::level_word(1), "info");
  // Two records without a TAB and one with too few fields: three malformed records, the number the
  // warning must give.
  const std::vector<std::string> garbage = {"zz", "\x01\x02garbage", "f\t1\t2\tshort"};
  const std::string answer = nul_join({"f\t1\t1\t644\t\tgood", garbage[0], garbage[1], garbage[2]});
  yarvo::testing::LogCapture log;
  const RemoteMap map = parse_manifest(answer);
  EXPECT_EQ(map.size(), 1u);
  const std::string warning = "warning the helper's manifest answer is not understood malformed_records=3";
  EXPECT_EQ(shown_at(log.text(), "warning"), std::vector<std::string>{warning}) << log.text();
  std::vector<std::string> verbose;
  for (const auto& record : garbage) {
    // The expected line is made by the log's own payload function, so the test need not spell out
    // how control bytes such as \x01 are written.
    verbose.push_back("info " + yarvo::log::payload("malformed manifest record", {{"record", record}}));
  }
  // The warning comes after the details, because the count is known only once the whole answer has
  // been read.
  verbose.push_back(warning);
  EXPECT_EQ(shown_at(log.text(), "info"), verbose) << log.text();
}

#ifdef __linux__
// One figure of this process's /proc status in bytes ("VmRSS", "VmHWM").
std::size_t status_bytes(const std::string& name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // A line reads like "VmRSS:   2048 kB". stoull skips the blanks and stops at the unit, so 2048
    // becomes 2097152 bytes. A name that is not found gives 0.
    if (line.starts_with(name + ":")) return std::stoull(line.substr(name.size() + 1)) * 1024;
  }
  return 0;
}

// What a hostile helper answers costs little beyond its own bytes, and none
// of it goes back on a command line: a great many tiny records, and one
// field of many MiB without a NUL where the generation goes.
TEST(SyncManifest, AHostileAnswerCostsLittleBeyondItsOwnBytes) {
  // 16 MiB, large enough for the parser's own memory to stand out from the noise of the process.
  constexpr std::size_t kSize = 16u << 20;
  struct Case {
    const char* what;
    std::string answer;
  };
  std::string tiny;
  // The length 2 is given because "z\0" read as a C string would lose its NUL. At two bytes each
  // this makes 8388608 malformed records.
  for (std::size_t i = 0; i < kSize / 2; ++i) tiny += std::string_view("z\0", 2);
  const Case cases[] = {
      {"tiny records", std::move(tiny)},
      {"a field without NULs", "G\t0\t0\t0\t\t" + std::string(kSize, '7')},
  };
  for (const auto& c : cases) {
    // The peak is counted from here, the answer already in memory.
    std::ofstream("/proc/self/clear_refs") << "5";
    // Writing 5 to clear_refs resets VmHWM to the present resident size. The VmHWM read after both
    // calls is thus their own peak, not that of building the answers.
    const std::size_t before = status_bytes("VmRSS");
    const RemoteMap map = parse_manifest(c.answer);
    const std::string generation = manifest_generation(c.answer);
    const std::size_t peak = status_bytes("VmHWM");
    EXPECT_TRUE(map.empty()) << c.what;
    EXPECT_EQ(generation, "") << c.what;
    // Both figures are unsigned; min keeps the difference at 0 instead of wrapping when the peak
    // lies below the start. The bound is 4 MiB, so even one byte kept for each of the 8388608 tiny
    // records would break it.
    EXPECT_LT(peak - std::min(peak, before), kSize / 4) << c.what;
  }
  // One character over the limit gives an empty generation, not a shortened one; exactly
  // kGenerationLimit characters are accepted below. A blank inside, as in "1-2 3", also empties
  // it.
  const std::string long_one = "G\t0\t0\t0\t\t" + std::string(kGenerationLimit + 1, '7');
  EXPECT_EQ(manifest_generation(nul_join({long_one})), "");
  EXPECT_EQ(manifest_generation(nul_join({"G\t0\t0\t0\t\t1-2 3"})), "");
  EXPECT_EQ(manifest_generation(nul_join({"G\t0\t0\t0\t\t" + std::string(kGenerationLimit, '7')})),
            std::string(kGenerationLimit, '7'));
}
#endif

TEST(SyncHashes, RecordTable) {
  using R = std::optional<std::pair<std::string, std::string>>;
  EXPECT_EQ(parse_hash_record("abc  path/a"), R(std::make_pair(std::string("path/a"), std::string("abc"))));
  // Only the first pair of blanks separates hash and path, so later pairs belong to the path. The
  // result holds the path first, the reverse of the record.
  EXPECT_EQ(parse_hash_record("abc  two  blanks"),
            R(std::make_pair(std::string("two  blanks"), std::string("abc"))));
  EXPECT_EQ(parse_hash_record("abc path"), R());
  EXPECT_EQ(parse_hash_record(""), R());
}

// Leaves the nanoseconds at their default; tests that need a fraction set mtime_nsec afterwards.
LocalEntry file(std::string path, std::uint64_t size, std::uint64_t mtime, bool exec = false) {
  return {std::move(path), std::nullopt, exec, size, mtime};
}
// Fixes size 0 and time 5, so the planning rows for links differ in their target or kind where
// that is the point.
LocalEntry link(std::string path, std::string target) { return {std::move(path), std::move(target), false, 0, 5}; }

TEST(SyncPlanning, MergeWalkTable) {
  // The numbers in the comments are positions in this list, and the plan refers to them. The
  // entries stand in byte order, as list_local_files returns them.
  const std::vector<LocalEntry> local = {
      file("a.txt", 1, 10),          // 0 unchanged
      file("a/b", 1, 10),            // 1 new
      file("c", 2, 10),              // 2 size differs
      file("d", 1, 11),              // 3 time differs: check
      file("e", 1, 10, true),        // 4 exec bit differs
      link("f", "x"),                // 5 same link
      link("g", "y"),                // 6 link target differs
      link("h", "z"),                // 7 was a file
      file("i", 1, 10),              // 8 was a link
      file("\xc3\xa9t\xc3\xa9", 1, 10),  // 9 UTF-8 name, byte order puts it last
  };
  // The remote f has time 1 against the local 5 and still counts as unchanged: links are compared
  // by target. The three names without a local partner fall before the first local entry, between
  // a/b and c, and between i and the last one, so deletes are found at different points of the
  // walk.
  RemoteMap remote = {
      {"a.txt", {std::nullopt, false, 1, 10}}, {"c", {std::nullopt, false, 1, 10}},
      {"d", {std::nullopt, false, 1, 10}},     {"e", {std::nullopt, false, 1, 10}},
      {"f", {std::string("x"), false, 0, 1}},  {"g", {std::string("q"), false, 0, 5}},
      {"h", {std::nullopt, false, 0, 5}},      {"i", {std::string("z"), false, 0, 10}},
      {"0gone", {std::nullopt, false, 1, 1}},  {"b/gone", {std::nullopt, false, 1, 1}},
      {"zz", {std::nullopt, false, 1, 1}},     {"\xc3\xa9t\xc3\xa9", {std::nullopt, false, 1, 10}},
  };
  const SyncPlan plan = plan_sync(local, remote);
  EXPECT_EQ(plan.send, (std::vector<std::size_t>{1, 2, 4, 6, 7, 8}));
  // Same size and another time is no proof of a change, so d is only marked for checking. A
  // differing execute bit, as on e, is sent straight away.
  EXPECT_EQ(plan.check, (std::vector<std::size_t>{3}));
  EXPECT_EQ(plan.deletes, (std::vector<std::string>{"0gone", "b/gone", "zz"}));
}

TEST(SyncPlanning, QuickCheckTimes) {
  struct Case {
    std::uint64_t local_secs;
    std::uint32_t local_nsec;
    std::uint64_t remote_secs;
    std::uint32_t remote_nsec;
    bool same;
  };
  // The remote fraction may be the local one cut to a coarser tick: 123456789 matches 123456700,
  // 120000000 and 0. It does not match 133456789, which is no cut of it, and a remote fraction
  // against a local 0 is a difference too.
  const Case cases[] = {
      {10, 123456789, 10, 123456789, true},   // kept to the nanosecond
      {10, 123456789, 10, 123456700, true},   // a file system of 100 ns ticks
      {10, 123456789, 10, 120000000, true},   // one of 10 ms ticks
      {10, 123456789, 10, 0, true},           // a copy dated by whole seconds
      {10, 0, 10, 0, true},
      {10, 623456789, 10, 123456789, false},  // edited within the same second
      {10, 123456789, 10, 133456789, false},
      {10, 0, 10, 500000000, false},
      {10, 123456789, 9, 123456789, false},   // archived a second early
  };
  for (const auto& c : cases) {
    LocalEntry local = file("a", 1, c.local_secs);
    local.mtime_nsec = c.local_nsec;
    const RemoteEntry remote{std::nullopt, false, 1, c.remote_secs, c.remote_nsec};
    EXPECT_EQ(same_time(local, remote), c.same) << c.local_secs << "." << c.local_nsec << " against "
                                                << c.remote_secs << "." << c.remote_nsec;
    // The planner must agree with same_time: size, kind and mode are equal here, so a differing
    // time alone yields exactly one check.
    EXPECT_EQ(plan_sync({local}, {{"a", remote}}).check.size(), c.same ? 0u : 1u);
  }
}

TEST(SyncTar, ArchivedTimes) {
  constexpr std::uint64_t kSec = 1000000000;
  // Listing at 100.5 s: the whole-second rule's T is 99.
  const ListingTime whole{99, std::nullopt};
  // The second field is the listing's moment in nanoseconds since 1970, here 100500000000 for
  // 100.5 s. Without it only whole seconds can be judged.
  const ListingTime precise{99, 100 * kSec + 500000000};
  struct Case {
    std::uint64_t secs;
    std::uint32_t nsec;
    const ListingTime& listing;
    ArchivedTime archived;
  };
  // By the whole-second rule a time of T or later goes back one second: 99 becomes 98, 100 becomes
  // 99, and 98 stays. With a precise listing 100.3 s is 200 ms old and kept exactly, but
  // 100.400000001 s is just under 100 ms old and falls back to 99.
  const Case cases[] = {
      {98, 0, whole, {98, std::nullopt}},
      {99, 0, whole, {98, std::nullopt}},
      {100, 300000000, whole, {99, std::nullopt}},         // sub-second times do not travel
      {0, 0, whole, {0, std::nullopt}},
      {100, 300000000, precise, {100, 300000000}},         // 200 ms before the listing: kept exactly
      {99, 999999999, precise, {99, 999999999}},
      {100, 400000001, precise, {99, std::nullopt}},       // within the racy window
      {100, 900000000, precise, {99, std::nullopt}},       // dated after the listing
      {100, 0, precise, {99, std::nullopt}},               // no fraction: the whole-second rule
      {98, 0, precise, {98, std::nullopt}},
  };
  for (const auto& c : cases) {
    LocalEntry entry = file("a", 1, c.secs);
    entry.mtime_nsec = c.nsec;
    // A time set back this way no longer equals the local one, so the next plan checks the file
    // again, as the last row of the quick-check table shows.
    const ArchivedTime got = archived_time(entry, c.listing);
    EXPECT_EQ(got, c.archived) << c.secs << "." << c.nsec << (c.listing.nsec ? " precise" : " whole");
  }
}

TEST(SyncPlanning, EmptySides) {
  const std::vector<LocalEntry> local = {file("a", 1, 1), file("b", 1, 1)};
  // An empty remote sends everything; an empty local list, below, deletes everything and sends
  // nothing.
  EXPECT_EQ(plan_sync(local, {}).send, (std::vector<std::size_t>{0, 1}));
  const SyncPlan gone = plan_sync({}, {{"a", {}}, {"b", {}}});
  EXPECT_EQ(gone.deletes, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(gone.send.empty());
}

TEST(SyncLabel, CompactJsonAndBase64) {
  // The worktree carries a backslash, a quote and a byte that is not valid UTF-8. The first two
  // must be escaped and the last must become U+FFFD, or the label would not parse as JSON.
  const Seed seed{"seed", "proj", "0123456789abcdef", "C:\\work\\\"q\"\xff", "box", 1700000000};
  // The prefix shows that to_json appends to the string and does not replace it; substr(7) cuts
  // these seven characters off again before parsing.
  std::string out = "prefix:";
  seed.to_json(out);
  EXPECT_EQ(out,
            "prefix:{\"kind\":\"seed\",\"repo\":\"proj\",\"repo_id\":\"0123456789abcdef\","
            "\"worktree\":\"C:\\\\work\\\\\\\"q\\\"\xef\xbf\xbd\",\"client\":\"box\",\"updated\":1700000000}");
  const auto parsed = nlohmann::json::parse(out.substr(7));
  EXPECT_EQ(parsed["worktree"], "C:\\work\\\"q\"\xef\xbf\xbd");
  EXPECT_EQ(yarvo::base64::encode(""), "");
  EXPECT_EQ(yarvo::base64::encode("a"), "YQ==");
  EXPECT_EQ(yarvo::base64::encode("ab"), "YWI=");
  // Three bytes fill the first group. The single 0xff left over splits into 63 and 48, "/" and
  // "w", and is padded with two "=".
  EXPECT_EQ(yarvo::base64::encode("abc\xff"), "YWJj/w==");
}

}  // namespace
