/*
 * Checks how config.toml becomes a Config and what is then derived from it. parse() turns text
 * into the structs, naming line and column for faults of form, and then runs checks on the values
 * that stop at the first failure; Config::load puts reading the file in front of that. The helpers
 * `accepted` and `refusal` cover the two outcomes, and tables of cases feed most of the tests
 * through them. The later tests take a loaded Config and look at host lookup, the local machine's
 * place in the pool, per-host settings and disk limits. Expected messages are compared word for
 * word, so changing a message or the order of the checks shows up here.
 */
#include "config/config.hpp"
#include "base/duration.hpp"

#include <gtest/gtest.h>

#include "support/process.hpp"

#include <cmath>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace yarvo::config;

// Never opened, since parse() gets the text itself; `refusal` uses it to check that the error
// carries the path it was given.
const fs::path kPath = "/c/config.toml";

// The message of a refused document, or "" when it was accepted.
std::string refusal(const std::string& text) {
  const auto result = parse(text, kPath);
  if (result) return "";
  const auto* config = result.error().get_if<yarvo::Error::Config>();
  // An error of another kind becomes a text that matches no expected message, so the failing
  // comparison shows what really came back.
  if (!config) return "not a Config error: " + result.error().fmt_display();
  EXPECT_EQ(config->path, kPath);
  return config->message;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; a refused text
// fails the test and yields a default Config to carry on with.
Config accepted(const std::string& text) {
  auto result = parse(text, kPath);
  EXPECT_TRUE(result) << (result ? "" : result.error().fmt_display());
  return result ? std::move(result).value() : Config{};
}

// ---------------------------------------------------------------------------
// Durations

struct DurationCase {
  std::string text;
  // Empty when the text must be refused.
  std::optional<Duration> value;
};

// GoogleTest finds this by its name and argument type and uses it to show the case, instead of
// dumping the bytes of the struct.
void PrintTo(const DurationCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class Durations : public ::testing::TestWithParam<DurationCase> {};

TEST_P(Durations, ReadOrRefused) {
  const auto& c = GetParam();
  const auto got = yarvo::duration::parse(c.text).duration;
  // Must stop the test on a mismatch, because the lines below read c.value whenever a duration was
  // parsed.
  ASSERT_EQ(got.has_value(), c.value.has_value()) << "[" << c.text << "]";
  if (got) {
    EXPECT_EQ(got->secs, c.value->secs) << c.text;
    EXPECT_EQ(got->nanos, c.value->nanos) << c.text;
  }
}

// Units are case-sensitive: 1m is 60 s, while 1M is a month of 30.44 days, 30.44 * 86400 = 2630016
// s. A year is 365.25 days, 31557600 s. 1.1h must give exactly 3960 s, with no rounding error from
// binary fractions. Seconds fill 64 bits: the largest count still takes 999999999 ns, but
// 1000000000 ns would carry into one more second and overflow, so that is refused. Only a plain
// `0` may go without a unit; `90` and `00` may not.
INSTANTIATE_TEST_SUITE_P(
    Table, Durations,
    ::testing::Values(
        DurationCase{"7d", Duration{604800, 0}}, DurationCase{"1.5h", Duration{5400, 0}},
        DurationCase{"1h 30m", Duration{5400, 0}}, DurationCase{"1h30m", Duration{5400, 0}},
        DurationCase{"90 s", Duration{90, 0}}, DurationCase{"0", Duration{0, 0}},
        DurationCase{"0s", Duration{0, 0}}, DurationCase{"2 days", Duration{172800, 0}},
        DurationCase{"300s", Duration{300, 0}}, DurationCase{"1.1h", Duration{3960, 0}},
        DurationCase{"1M", Duration{2630016, 0}}, DurationCase{"1m", Duration{60, 0}},
        DurationCase{"1y", Duration{31557600, 0}}, DurationCase{"2w", Duration{1209600, 0}},
        DurationCase{"1.5ms", Duration{0, 1500000}}, DurationCase{"3\u00b5s", Duration{0, 3000}},
        DurationCase{"3us 4ns", Duration{0, 3004}}, DurationCase{"0.000000001s", Duration{0, 1}},
        DurationCase{"2.50min", Duration{150, 0}},
        DurationCase{"1000y", Duration{31557600000ULL, 0}},
        DurationCase{"18446744073709551615s", Duration{18446744073709551615ULL, 0}},
        DurationCase{"18446744073709551615s 999999999ns", Duration{18446744073709551615ULL, 999999999}},
        DurationCase{"18446744073709551615s 1000000000ns", std::nullopt},
        DurationCase{"18446744073709551616s", std::nullopt},
        DurationCase{"1000000000000y", std::nullopt},
        DurationCase{"90", std::nullopt}, DurationCase{"", std::nullopt}, DurationCase{"  ", std::nullopt},
        DurationCase{"00", std::nullopt}, DurationCase{".5h", std::nullopt}, DurationCase{"5.h", std::nullopt},
        DurationCase{"0.5ns", std::nullopt}, DurationCase{"1.0001h", std::nullopt},
        DurationCase{"1.5H", std::nullopt}, DurationCase{"5 parsecs", std::nullopt},
        DurationCase{"-5s", std::nullopt}, DurationCase{"5s,", std::nullopt},
        DurationCase{"1h 30", std::nullopt}, DurationCase{"1e3s", std::nullopt}));

// ---------------------------------------------------------------------------
// Reading

TEST(Reading, EmptyDocumentIsTheBuiltInConfig) {
  // Fixes the built-in values, so changing a default means changing this test too. Sizes such as
  // "10G" are kept as text here and become bytes only in disk_limits.
  const Config c = accepted("");
  EXPECT_TRUE(c.host.empty());
  // A missing [local] table leaves this unset, which is different from an empty table; that one
  // gives a Local with its own defaults.
  EXPECT_FALSE(c.local);
  const Defaults& d = c.defaults;
  EXPECT_EQ(d.remote_root, ".cache/yarvo");
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(d.cache_ttl, (Duration{604800, 0}));
  EXPECT_EQ(d.orphan_ttl, (Duration{86400, 0}));
  EXPECT_EQ(d.kept_ttl, (Duration{259200, 0}));
  EXPECT_EQ(d.target_slots, 4u);
  EXPECT_FALSE(d.max_disk);
  EXPECT_EQ(d.min_free, "10G");
  EXPECT_EQ(d.win_reserve, "auto");
  EXPECT_EQ(d.cache_size, "2G");
  EXPECT_FALSE(d.send_secret_files);
  EXPECT_EQ(d.port, 2222);
  EXPECT_EQ(d.priority, Priority::Low);
  EXPECT_FALSE(d.max_load);
  EXPECT_EQ(d.mem_per_core, 0.5);
  EXPECT_EQ(d.job_mem, "1.5G");
  EXPECT_EQ(d.owner_idle, (Duration{300, 0}));
  EXPECT_EQ(d.gpu_jobs, 1u);
  EXPECT_FALSE(d.job_tasks);
  EXPECT_EQ(d.job_cpu, "");
  EXPECT_EQ(d.job_memory, "");
  EXPECT_TRUE(d.keep.empty());
  EXPECT_TRUE(d.keep_ignored);
}

TEST(Reading, ValuesOfEveryKindAreTaken) {
  const Config c = accepted(R"(
[defaults]
cache_ttl = "1h 30m"
orphan_ttl = "2 days"
owner_idle = "0s"
send_env_files = true
secret_allow = [".env.example", "*.pub"]
mem_per_core = 1
max_load = 2
priority = "normal"
job_tasks = 0
max_disk = "0"
keep = ["node_modules", "target"]

[[host]]
name = "Build"
port = 65535
job_cpu = ""
labels = ["gpu", "x_1"]
os = "windows"

[[host]]
name = "two"

[local]
pool = true
margin = 1
)");
  EXPECT_EQ(c.defaults.cache_ttl, (Duration{5400, 0}));
  EXPECT_EQ(c.defaults.orphan_ttl, (Duration{172800, 0}));
  EXPECT_EQ(c.defaults.owner_idle, (Duration{0, 0}));
  // The file says `send_env_files`, which is a second spelling of this same field.
  EXPECT_TRUE(c.defaults.send_secret_files);
  EXPECT_EQ(c.defaults.secret_allow, (std::vector<std::string>{".env.example", "*.pub"}));
  // Written as the integer 1 in the file: fields that hold a fraction also take whole numbers,
  // though an integer field such as port refuses 22.0.
  EXPECT_EQ(c.defaults.mem_per_core, 1.0);
  EXPECT_EQ(c.defaults.max_load, 2.0);
  EXPECT_EQ(c.defaults.priority, Priority::Normal);
  // Zero is a value that was given, so it must not read back as unset.
  EXPECT_EQ(c.defaults.job_tasks, 0u);
  EXPECT_EQ(c.defaults.max_disk, "0");
  ASSERT_EQ(c.host.size(), 2u);
  EXPECT_EQ(c.host[0].name, "Build");
  EXPECT_EQ(c.host[0].port, 65535);
  EXPECT_EQ(c.host[0].job_cpu, "") << "an empty text is a value, not an absent key";
  EXPECT_EQ(c.host[0].labels, (std::vector<std::string>{"gpu", "x_1"}));
  EXPECT_EQ(c.host[0].os, Os::Windows);
  const HostConfig& bare = c.host[1];
  EXPECT_EQ(bare.name, "two");
  EXPECT_TRUE(bare.labels.empty());
  EXPECT_EQ(bare.os, Os::Linux);
  EXPECT_EQ(bare.transport, Transport::Ssh);
  // These fields have to stay empty rather than be filled with built-in values while reading,
  // because code that applies the defaults later can only do so if it sees that the host left them
  // out.
  EXPECT_FALSE(bare.port || bare.address || bare.user || bare.max_jobs || bare.priority || bare.max_load ||
               bare.identity || bare.gpu_jobs || bare.job_tasks || bare.job_cpu || bare.job_memory ||
               bare.job_mem || bare.max_disk || bare.min_free || bare.win_reserve || bare.cache_size);
  ASSERT_TRUE(c.local);
  EXPECT_TRUE(c.local->pool);
  EXPECT_FALSE(c.local->fallback);
  EXPECT_EQ(c.local->max_jobs, 1u);
  EXPECT_FALSE(c.local->priority);
  EXPECT_EQ(c.local->margin, 1.0);
}

// The bare header is enough to set `local`, but pool stays off, so writing it does not by itself
// add the machine to the pool.
TEST(Reading, EmptyLocalTableHoldsItsDefaults) {
  const Config c = accepted("[local]\n");
  ASSERT_TRUE(c.local);
  EXPECT_FALSE(c.local->pool);
  EXPECT_EQ(c.local->max_jobs, 1u);
  EXPECT_EQ(c.local->margin, 0.5);
}

TEST(Reading, InlineArrayOfHostsIsTheSameAsSections) {
  const Config c = accepted(R"(host = [{name = "a"}, {name = "b", port = 22}])");
  ASSERT_EQ(c.host.size(), 2u);
  EXPECT_EQ(c.host[1].name, "b");
  EXPECT_EQ(c.host[1].port, 22);
}

// config.toml is TOML 1.1: an inline table may span lines and end in a comma.
TEST(Reading, TomlOnePointOneForms) {
  const Config c = accepted("host = [\n  { name = \"a\",\n    user = \"u\", },\n]\n");
  ASSERT_EQ(c.host.size(), 1u);
  EXPECT_EQ(c.host[0].user, "u");
}

// A key nested past the bound is a syntax fault with its position, not a
// crash inside the TOML library.
TEST(Reading, DeepHeaderIsRefusedWithItsPosition) {
  std::string header = "[a";
  // Each pass adds one more level, giving 100001 in all, far past the bound of 128. A parser that
  // recursed per level without a limit could run out of stack here.
  for (int i = 0; i < 100000; ++i) header += ".a";
  auto parsed = parse(header + "]\n", "/c/config.toml");
  ASSERT_FALSE(parsed.ok());
  // The k-th `a` stands at column 2k, so the 129th, the first one too deep, is at column 258 and
  // the dot after it at column 259.
  const std::string expected =
      "config /c/config.toml: line 1, column 259: invalid TOML: keys, tables and values nested deeper than 128 levels";
  // Only the start is compared, which leaves out whatever follows the message's fixed part, such
  // as a quote of the very long line.
  EXPECT_EQ(parsed.error().fmt_display().substr(0, expected.size()), expected);
}

// A table may also be written as an array whose values are matched to fields by position: the
// defaults here fill remote_root, cache_ttl, orphan_ttl, kept_ttl and target_slots, so "3h" lands
// in kept_ttl as 10800 s. This makes the order of the fields part of the file format; moving one
// would change the meaning of such files.
TEST(Reading, PositionalRecordsTakeValuesInFieldOrder) {
  const Config c = accepted(R"(
defaults = ["work/yarvo", "1d", "2h", "3h", 8]
host = [["box", "10.0.0.1", 2200]]
local = [true, true, 4]
)");
  EXPECT_EQ(c.defaults.remote_root, "work/yarvo");
  EXPECT_EQ(c.defaults.kept_ttl, (Duration{10800, 0}));
  EXPECT_EQ(c.defaults.target_slots, 8u);
  EXPECT_EQ(c.defaults.min_free, "10G") << "values left out keep their built-in value";
  ASSERT_EQ(c.host.size(), 1u);
  EXPECT_EQ(c.host[0].address, "10.0.0.1");
  EXPECT_EQ(c.host[0].port, 2200);
  ASSERT_TRUE(c.local);
  EXPECT_TRUE(c.local->fallback);
  EXPECT_EQ(c.local->max_jobs, 4u);
  EXPECT_EQ(c.local->margin, 0.5);
}

struct RefusedCase {
  std::string name;
  std::string text;
  std::string first_line;  // the whole first line of the message
  std::string source;      // the second line: the offending line of the file
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class Refused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, NamesTheKeyTheLineAndItsText) {
  const auto& c = GetParam();
  const std::string message = refusal(c.text);
  // `refusal` gives an empty text for an accepted document, so this separates a wrong message from
  // no refusal at all.
  ASSERT_FALSE(message.empty()) << c.name << " was accepted";
  // The message is split at its first line break. Without one, substr takes everything as the
  // first line and the source part counts as empty.
  const auto newline = message.find('\n');
  EXPECT_EQ(message.substr(0, newline), c.first_line) << c.name;
  EXPECT_EQ(newline == std::string::npos ? "" : message.substr(newline + 1), c.source) << c.name;
}

// The names appear in the order of the fields, and the alias `send_env_files` is listed next to
// the field it stands for. A new key has to be added here at its place, or the unknown-field cases
// fail.
const std::string kDefaultsKeys =
    "`remote_root`, `cache_ttl`, `orphan_ttl`, `kept_ttl`, `target_slots`, `max_disk`, `min_free`, "
    "`win_reserve`, `cache_size`, `send_env_files`, `send_secret_files`, `secret_allow`, `port`, "
    "`priority`, `max_load`, `mem_per_core`, `job_mem`, `owner_idle`, `gpu_jobs`, `job_tasks`, "
    "`job_cpu`, `job_memory`, `keep`, `keep_ignored`";
// Keys that exist only in the defaults, such as `remote_root` and `keep`, are missing here, so
// giving one in a host is an unknown field.
const std::string kHostKeys =
    "`name`, `address`, `port`, `user`, `max_jobs`, `priority`, `max_load`, `identity`, `labels`, "
    "`gpu_jobs`, `job_tasks`, `job_cpu`, `job_memory`, `job_mem`, `max_disk`, `min_free`, "
    "`win_reserve`, `cache_size`, `os`, `transport`";

// A bad key is reported at the column of the key, a bad value at the column of the value: in `port
// = 22.0` the value starts at column 8. A missing name has no place of its own, so the host's
// header line is given, with the host counted from 0. The alias case reports the field's main name
// although the file repeats it under the other one. In the file order case `zeta` is reported
// first, whereas a walk through sorted keys would meet `alpha`.
INSTANTIATE_TEST_SUITE_P(
    Table, Refused,
    ::testing::Values(
        RefusedCase{"capitalised key", "[defaults]\nPort = 22\n",
                    "line 2, column 1: unknown field `Port` in struct Defaults, expected one of " + kDefaultsKeys,
                    "2 | Port = 22"},
        RefusedCase{"float port", "[[host]]\nname = \"a\"\nport = 22.0\n",
                    "line 3, column 8: invalid type for `host[0].port`: expected an integer from 0 to 65535, "
                    "found a float",
                    "3 | port = 22.0"},
        RefusedCase{"port too large", "[defaults]\nport = 65536\n",
                    "line 2, column 8: invalid value for `defaults.port`: 65536 is not an integer from 0 to 65535",
                    "2 | port = 65536"},
        RefusedCase{"negative max_jobs", "[[host]]\nname = \"a\"\nmax_jobs = -1\n",
                    "line 3, column 12: invalid value for `host[0].max_jobs`: -1 is not an integer from 0 to "
                    "4294967295",
                    "3 | max_jobs = -1"},
        RefusedCase{"target_slots past 32 bits", "[defaults]\ntarget_slots = 4294967296\n",
                    "line 2, column 16: invalid value for `defaults.target_slots`: 4294967296 is not an integer "
                    "from 0 to 4294967295",
                    "2 | target_slots = 4294967296"},
        RefusedCase{"integer for a boolean", "[local]\npool = 1\n",
                    "line 2, column 8: invalid type for `local.pool`: expected a boolean, found an integer",
                    "2 | pool = 1"},
        RefusedCase{"string for a boolean", "[defaults]\nkeep_ignored = \"true\"\n",
                    "line 2, column 16: invalid type for `defaults.keep_ignored`: expected a boolean, found a "
                    "string",
                    "2 | keep_ignored = \"true\""},
        RefusedCase{"capitalised os", "[[host]]\nname = \"a\"\nos = \"Windows\"\n",
                    "line 3, column 6: unknown variant `Windows` for `host[0].os`: expected enum Os (one of "
                    "`linux`, `windows`)",
                    "3 | os = \"Windows\""},
        RefusedCase{"capitalised priority", "[defaults]\npriority = \"Low\"\n",
                    "line 2, column 12: unknown variant `Low` for `defaults.priority`: expected enum Priority "
                    "(one of `low`, `normal`)",
                    "2 | priority = \"Low\""},
        RefusedCase{"integer duration", "[defaults]\ncache_ttl = 604800\n",
                    "line 2, column 13: invalid type for `defaults.cache_ttl`: expected a duration text such as "
                    "\"7d\", found an integer",
                    "2 | cache_ttl = 604800"},
        RefusedCase{"duration without unit", "[defaults]\ncache_ttl = \"90\"\n",
                    "line 2, column 13: invalid value for `defaults.cache_ttl`: `90` is not a duration like 90s or "
                    "5m: time unit needed, for example 90sec or 90ms",
                    "2 | cache_ttl = \"90\""},
        RefusedCase{"number for a size text", "[defaults]\nmin_free = 10\n",
                    "line 2, column 12: invalid type for `defaults.min_free`: expected a string, found an "
                    "integer",
                    "2 | min_free = 10"},
        RefusedCase{"single string for labels", "[[host]]\nname = \"a\"\nlabels = \"gpu\"\n",
                    "line 3, column 10: invalid type for `host[0].labels`: expected an array of strings, found a "
                    "string",
                    "3 | labels = \"gpu\""},
        RefusedCase{"non-string list element", "[defaults]\nkeep = [\"a\", 2]\n",
                    "line 2, column 14: invalid type for `defaults.keep[1]`: expected a string, found an integer",
                    "2 | keep = [\"a\", 2]"},
        RefusedCase{"alias twice", "[defaults]\nsend_secret_files = true\nsend_env_files = false\n",
                    "line 3, column 1: duplicate field `send_secret_files` in struct Defaults",
                    "3 | send_env_files = false"},
        RefusedCase{"host as a single table", "[host]\nname = \"a\"\n",
                    "line 1, column 1: invalid type for `host`: expected an array of struct HostConfig, found a "
                    "table",
                    "1 | [host]"},
        RefusedCase{"local as a string", "local = \"yes\"\n",
                    "line 1, column 9: invalid type for `local`: expected struct Local, found a string",
                    "1 | local = \"yes\""},
        RefusedCase{"defaults as a number", "defaults = 3\n",
                    "line 1, column 12: invalid type for `defaults`: expected struct Defaults, found an integer",
                    "1 | defaults = 3"},
        RefusedCase{"top-level hosts", "[[hosts]]\nname = \"a\"\n",
                    "line 1, column 3: unknown field `hosts` in struct Config, expected one of `defaults`, "
                    "`host`, `local`",
                    "1 | [[hosts]]"},
        RefusedCase{"host without name", "[[host]]\nname = \"a\"\n\n[[host]]\naddress = \"b\"\n",
                    "line 4, column 1: missing field `name` in struct HostConfig at `host[1]`", "4 | [[host]]"},
        RefusedCase{"defaults key in a host", "[[host]]\nname = \"a\"\nremote_root = \"x/yarvo\"\n",
                    "line 3, column 1: unknown field `remote_root` in struct HostConfig, expected one of " +
                        kHostKeys,
                    "3 | remote_root = \"x/yarvo\""},
        RefusedCase{"unknown local key", "[local]\npools = true\n",
                    "line 2, column 1: unknown field `pools` in struct Local, expected one of `pool`, "
                    "`fallback`, `max_jobs`, `priority`, `margin`",
                    "2 | pools = true"},
        RefusedCase{"first fault in file order", "[defaults]\nzeta = 1\nalpha = 2\n",
                    "line 2, column 1: unknown field `zeta` in struct Defaults, expected one of " + kDefaultsKeys,
                    "2 | zeta = 1"},
        RefusedCase{"key given twice", "[defaults]\nport = 1\nport = 2\n",
                    "line 3, column 8: invalid TOML: cannot redefine existing integer 'port'",
                    "3 | port = 2"}),
    [](const auto& info) {
      // GoogleTest allows only letters, digits and underscores in these names, so "float port"
      // becomes `float_port`. Names must also stay distinct after the replacement, or the suite
      // cannot be registered.
      std::string name = info.param.name;
      for (char& c : name) {
        // The cast is needed because isalnum has undefined behaviour for a negative char, other
        // than EOF.
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

// TOML has literals for both, so they pass the reading step and reach the range check. NaN
// compares false with every number, so a check that only asked for below 0 or above 10 would let
// it through.
TEST(Reading, NanAndInfinityAreFloatsForTheChecks) {
  EXPECT_EQ(refusal("[local]\nmargin = nan\n"), "[local] margin nan must be between 0 and 10");
  EXPECT_EQ(refusal("[local]\nmargin = inf\n"), "[local] margin inf must be between 0 and 10");
}

// ---------------------------------------------------------------------------
// Checks after reading

struct CheckCase {
  std::string name;
  std::string text;
  // Checks on values run after reading, and their messages carry no line, column or source line,
  // unlike those in the Refused table.
  std::string message;
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class Checks : public ::testing::TestWithParam<CheckCase> {};

// Many cases hold two faults, and the one that is reported shows which check runs first. A message
// must therefore match in full, with nothing about the second fault.
TEST_P(Checks, OnlyTheFirstFailureIsReported) {
  EXPECT_EQ(refusal(GetParam().text), GetParam().message) << GetParam().name;
}

// Taken together the cases fix this order: remote_root, the default sizes with max_disk before
// min_free, win_reserve, job limits including those of hosts, keep entries, host sizes, [local],
// the default gpu_jobs, and then each host in turn with gpu_jobs, name and labels. Job limits of a
// host are reported without naming the host, while its sizes start with "host `box`: ". A new
// check needs a place in this order and a case to hold it there.
INSTANTIATE_TEST_SUITE_P(
    Order, Checks,
    ::testing::Values(
        CheckCase{"remote_root before a bad host name",
                  "[defaults]\nremote_root = \"~/.cache/yarvo\"\n[[host]]\nname = \"-x\"\n",
                  "remote_root `~/.cache/yarvo` is relative to the remote home already; drop the leading ~"},
        CheckCase{"defaults size before win_reserve",
                  "[defaults]\nmin_free = \"ten gigs\"\nwin_reserve = \"plenty\"\n",
                  "min_free `ten gigs` is not a size such as 20G"},
        CheckCase{"max_disk before min_free", "[defaults]\nmax_disk = \"x\"\nmin_free = \"y\"\n",
                  "max_disk `x` is not a size such as 20G"},
        CheckCase{"win_reserve before job limits", "[defaults]\nwin_reserve = \"-1\"\njob_cpu = \"800\"\n",
                  "win_reserve `-1` is not `auto`, `off` or a size such as 20G"},
        CheckCase{"job_cpu before job_memory", "[defaults]\njob_cpu = \"800\"\njob_memory = \"0\"\n",
                  "job_cpu `800` must be a percentage such as `800%`"},
        CheckCase{"job_memory of zero", "[defaults]\njob_memory = \"0.4\"\nkeep = [\"\"]\n",
                  "job_memory `0.4` must be a size such as `6G`"},
        CheckCase{"a host's job_memory carries no host prefix",
                  "[[host]]\nname = \"a\"\njob_memory = \"0G\"\nmin_free = \"x\"\n",
                  "job_memory `0G` must be a size such as `6G`"},
        CheckCase{"host job limits before keep entries",
                  "[defaults]\nkeep = [\"../x\"]\n[[host]]\nname = \"a\"\njob_cpu = \"0%\"\n",
                  "job_cpu `0%` must be a percentage such as `800%`"},
        CheckCase{"keep entry before host sizes",
                  "[defaults]\nkeep = [\"/abs\"]\n[[host]]\nname = \"a\"\nmin_free = \"x\"\n",
                  "keep entry `/abs` must be relative to the tree root, without a leading / or ~"},
        CheckCase{"host sizes carry the host prefix",
                  "[[host]]\nname = \"box\"\ncache_size = \"lots\"\n[local]\nmax_jobs = 0\n",
                  "host `box`: cache_size `lots` is not a size such as 20G"},
        CheckCase{"host win_reserve", "[[host]]\nname = \"box\"\nwin_reserve = \"plenty\"\n",
                  "host `box`: win_reserve `plenty` is not `auto`, `off` or a size such as 20G"},
        CheckCase{"local max_jobs before gpu_jobs", "[defaults]\ngpu_jobs = 0\n[local]\nmax_jobs = 1025\n",
                  "[local] max_jobs 1025 must be 1-1024"},
        CheckCase{"local margin shown in shortest form", "[local]\nmargin = 10.5\n",
                  "[local] margin 10.5 must be between 0 and 10"},
        CheckCase{"negative margin", "[local]\nmargin = -0.1\n", "[local] margin -0.1 must be between 0 and 10"},
        CheckCase{"integer margin", "[local]\nmargin = 11\n", "[local] margin 11 must be between 0 and 10"},
        CheckCase{"defaults gpu_jobs before any host check",
                  "[defaults]\ngpu_jobs = 0\n[[host]]\nname = \"-x\"\n", "gpu_jobs 0 must be 1-64"},
        CheckCase{"host gpu_jobs before its name", "[[host]]\nname = \"-x\"\ngpu_jobs = 65\n",
                  "gpu_jobs of host `-x` must be 1-64"},
        CheckCase{"host name before labels", "[[host]]\nname = \"a.b\"\nlabels = [\"-l\"]\n",
                  "host name `a.b` must be 1-63 letters, digits, `-` or `_`"},
        CheckCase{"label", "[[host]]\nname = \"ab\"\nlabels = [\"ok\", \"-l\"]\n",
                  "label `-l` of host `ab` must be 1-63 letters, digits, `-` or `_`"},
        CheckCase{"interop needs windows first",
                  "[[host]]\nname = \"w\"\ntransport = \"interop\"\naddress = \"x\"\n",
                  "host `w` uses transport = \"interop\", which needs os = \"windows\""},
        CheckCase{"interop has no network",
                  "[[host]]\nname = \"w\"\ntransport = \"interop\"\nos = \"windows\"\nuser = \"me\"\n",
                  "host `w` uses transport = \"interop\" (no network): drop address, port, user and identity"},
        CheckCase{"duplicate names differ in case", "[[host]]\nname = \"Box\"\n[[host]]\nname = \"box\"\n",
                  "host `box` is listed twice"},
        CheckCase{"one host's checks all run before the next host's",
                  "[[host]]\nname = \"a\"\n[[host]]\nname = \"A\"\n[[host]]\nname = \"b\"\ngpu_jobs = 0\n",
                  "host `A` is listed twice"}),
    [](const auto& info) {
      // The same replacement as for the Refused table, so "max_disk before min_free" is run as
      // `max_disk_before_min_free`.
      std::string name = info.param.name;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

TEST(Checks, ValidValuesPass) {
  // Holds values at the edge of what is allowed: max_jobs 1024 and margin 10 are the upper limits
  // themselves, `c..d` has two dots inside a name rather than a `..` part, and " off " and "None"
  // are accepted with their spaces and capitals. The result is not used, as `accepted` itself
  // fails the test on a refusal.
  accepted(R"(
[defaults]
remote_root = "work/Yarvo-state/"
max_disk = "0"
win_reserve = " off "
job_cpu = "+50%"
job_memory = "6G"
keep = ["a/b", "c..d"]
[[host]]
name = "build-01"
job_memory = ""
win_reserve = "None"
[[host]]
name = "x_1"
transport = "interop"
os = "windows"
[local]
max_jobs = 1024
margin = 10
)");
}

struct RuleCase {
  std::string value;
  // Empty when the value passes. It holds only the reason; the key and the quoted value that come
  // before it in a full message are added by the caller.
  std::optional<std::string> reason;
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << '"' << c.value << '"'; }

class RemoteRoot : public ::testing::TestWithParam<RuleCase> {};
// Calls the rule directly, so these values need no TOML escaping and no other check can answer
// first.
TEST_P(RemoteRoot, Reason) { EXPECT_EQ(check_remote_root(GetParam().value), GetParam().reason) << GetParam().value; }

const std::string kDedicated = "must name a dedicated directory, not the home directory or /";
const std::string kShallow = "is too shallow; use a directory like .cache/yarvo";
const std::string kNoYarvo = "must end in a dedicated directory whose name contains `yarvo`, like .cache/yarvo";

// Only the last part of the path counts for the name, in any case and without a trailing slash:
// `work/Yarvo-state/` passes but `.cache/YARVO/x` does not. Directly under the root is too
// shallow, so `/yarvo` fails where the relative `yarvo` passes. Control characters are looked for
// before the leading ~, as "~\x01" shows. They include U+0085, which takes two bytes in UTF-8,
// while the equally two-byte é is allowed, so the test has to be made on characters and not on
// bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, RemoteRoot,
    ::testing::Values(RuleCase{".cache/yarvo", std::nullopt}, RuleCase{"yarvo", std::nullopt},
                      RuleCase{"work/Yarvo-state/", std::nullopt}, RuleCase{"/srv/yarvo", std::nullopt},
                      RuleCase{"./yarvo", std::nullopt}, RuleCase{"/yarvo", kShallow},
                      RuleCase{".cache", kNoYarvo}, RuleCase{".cache/YARVO/x", kNoYarvo},
                      RuleCase{"", kDedicated}, RuleCase{"/", kDedicated}, RuleCase{"///", kDedicated},
                      RuleCase{".", kDedicated}, RuleCase{"~", kDedicated}, RuleCase{"~/", kDedicated},
                      RuleCase{"./", kDedicated}, RuleCase{"./.", kShallow},
                      RuleCase{"~/yarvo", "is relative to the remote home already; drop the leading ~"},
                      RuleCase{"a/../yarvo", "must not contain `..`"},
                      RuleCase{"a/yar\tvo", "must not contain control characters"},
                      RuleCase{"a/yarvo\u0085", "must not contain control characters"},
                      RuleCase{"~\x01", "must not contain control characters"},
                      RuleCase{"caf\u00e9/yarvo", std::nullopt}));

class KeepEntry : public ::testing::TestWithParam<RuleCase> {};
TEST_P(KeepEntry, Reason) { EXPECT_EQ(check_keep_entry(GetParam().value), GetParam().reason) << GetParam().value; }

// A blank entry counts as empty before its tab is seen as a control character. Two dots are
// refused only as a whole path part, so `a/b..c` passes and `a/..` does not. U+009F is the last of
// the second block of control characters; ü lies beyond it and is fine.
INSTANTIATE_TEST_SUITE_P(
    Table, KeepEntry,
    ::testing::Values(RuleCase{"build", std::nullopt}, RuleCase{"a/b..c", std::nullopt},
                      RuleCase{"\u00fcber/x", std::nullopt}, RuleCase{"", "is empty"},
                      RuleCase{" \t", "is empty"}, RuleCase{"a\x7f", "must not contain control characters"},
                      RuleCase{"a\u009f", "must not contain control characters"},
                      RuleCase{"/x", "must be relative to the tree root, without a leading / or ~"},
                      RuleCase{"~x", "must be relative to the tree root, without a leading / or ~"},
                      RuleCase{"a/..", "must not contain `..`"}, RuleCase{"../a", "must not contain `..`"}));

struct JobCpuCase {
  std::string value;
  bool passes;
};
void PrintTo(const JobCpuCase& c, std::ostream* os) { *os << '"' << c.value << '"'; }

class JobCpu : public ::testing::TestWithParam<JobCpuCase> {};
TEST_P(JobCpu, Check) {
  // The value is pasted into a TOML string and goes through the whole parse, so a case must not
  // contain quotes or backslashes that would end or alter that string.
  const auto message = refusal("[defaults]\njob_cpu = \"" + GetParam().value + "\"\n");
  if (GetParam().passes) {
    EXPECT_EQ(message, "") << GetParam().value;
  } else {
    EXPECT_EQ(message, "job_cpu `" + GetParam().value + "` must be a percentage such as `800%`");
  }
}
// The number has to fit 32 bits and be above zero: 4294967295 is the largest accepted and
// 4294967296 is one too many. One leading plus is allowed, spaces inside are not, and an empty
// text passes.
INSTANTIATE_TEST_SUITE_P(Table, JobCpu,
                         ::testing::Values(JobCpuCase{"800%", true}, JobCpuCase{"+50%", true},
                                           JobCpuCase{"", true}, JobCpuCase{"4294967295%", true},
                                           JobCpuCase{"0%", false}, JobCpuCase{"%", false},
                                           JobCpuCase{"+%", false}, JobCpuCase{"-5%", false},
                                           JobCpuCase{"8 00%", false}, JobCpuCase{"800", false},
                                           JobCpuCase{"4294967296%", false}, JobCpuCase{"++5%", false}));

// Surrounding spaces and letter case are ignored, and `off`, `none` and `0` all become "0". A size
// turns into a byte count in text form: 15G is 15 * 1024 * 1024 * 1024 = 16106127360. An empty
// result means the text is no valid setting. Loading does not apply this; a config keeps the text
// as written.
TEST(WinReserve, Normalised) {
  EXPECT_EQ(normalize_win_reserve("AUTO"), "auto");
  EXPECT_EQ(normalize_win_reserve(" off "), "0");
  EXPECT_EQ(normalize_win_reserve("None"), "0");
  EXPECT_EQ(normalize_win_reserve("0"), "0");
  EXPECT_EQ(normalize_win_reserve("15G"), "16106127360");
  EXPECT_EQ(normalize_win_reserve("-1"), std::nullopt);
  EXPECT_EQ(normalize_win_reserve("plenty"), std::nullopt);
}

// The limit of 63 is inclusive, and a leading hyphen is refused even though hyphens are fine
// further in. Letters means ASCII letters only, so ü fails.
TEST(Names, ValidNames) {
  EXPECT_TRUE(valid_name("build-01"));
  EXPECT_TRUE(valid_name("x_1"));
  EXPECT_TRUE(valid_name(std::string(63, 'a')));
  EXPECT_FALSE(valid_name(std::string(64, 'a')));
  EXPECT_FALSE(valid_name("-x"));
  EXPECT_FALSE(valid_name(""));
  EXPECT_FALSE(valid_name("b\u00fcild"));
}

// ---------------------------------------------------------------------------
// Effective settings

TEST(Effective, FindHostFoldsAsciiCaseAndReportsTheNameAsAsked) {
  const Config c = accepted("[[host]]\nname = \"build\"\n");
  const auto found = c.find_host("BUILD");
  ASSERT_TRUE(found);
  EXPECT_EQ(found.value()->name, "build");
  // A part of a name and a name with a trailing space must both miss, so lookup neither matches
  // prefixes nor trims.
  for (const std::string asked : {"bui", "build "}) {
    const auto missing = c.find_host(asked);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().fmt_display(),
              "no host named `" + asked + "` in the config; add it with `yarvo host add " + asked + "`");
  }
}

TEST(Effective, LocalMembershipYieldsToAHostNamedLocal) {
  EXPECT_FALSE(accepted("").local_in_pool());
  EXPECT_FALSE(accepted("").local_fallback());
  const Config both = accepted("[local]\npool = true\nfallback = true\n");
  EXPECT_TRUE(both.local_in_pool());
  EXPECT_TRUE(both.local_fallback());
  // A host that is itself called local, in any case, takes the name, so both answers turn false
  // even though the [local] table asks for them.
  const Config taken = accepted("[local]\npool = true\nfallback = true\n[[host]]\nname = \"Local\"\n");
  EXPECT_FALSE(taken.local_in_pool());
  EXPECT_FALSE(taken.local_fallback());
}

// The copied keys are max_disk, min_free, win_reserve, cache_size, job_tasks, job_cpu and
// job_memory. Host `a` also sets port, priority, gpu_jobs and job_mem, and those must not reach
// the result: its port 22 is ignored and 2200 stays. Callers that need these have to read them
// from the host.
TEST(Effective, ForHostCopiesExactlyTheSevenKeys) {
  const Config c = accepted(R"(
[defaults]
max_disk = "100G"
job_cpu = "200%"
port = 2200
[[host]]
name = "a"
min_free = "20G"
port = 22
priority = "normal"
gpu_jobs = 4
job_mem = "3G"
[[host]]
name = "b"
max_disk = "5G"
win_reserve = "off"
cache_size = "1G"
job_tasks = 7
job_cpu = ""
job_memory = "6G"
)");
  // Taken by value, since the Config returned by for_host is a temporary that is gone after this
  // line. Below, `copy` keeps the second one alive so that `b` can refer into it.
  const Defaults a = c.for_host(c.host[0]).defaults;
  EXPECT_EQ(a.min_free, "20G");
  EXPECT_EQ(a.max_disk, "100G");
  EXPECT_EQ(a.job_cpu, "200%");
  EXPECT_EQ(a.port, 2200);
  EXPECT_EQ(a.priority, Priority::Low);
  EXPECT_EQ(a.gpu_jobs, 1u);
  EXPECT_EQ(a.job_mem, "1.5G");
  const Config copy = c.for_host(c.host[1]);
  const Defaults& b = copy.defaults;
  EXPECT_EQ(b.max_disk, "5G");
  EXPECT_EQ(b.win_reserve, "off");
  EXPECT_EQ(b.cache_size, "1G");
  EXPECT_EQ(b.job_tasks, 7u);
  // The host's empty text replaces the default "200%", because a key that is present wins even
  // when it is empty.
  EXPECT_EQ(b.job_cpu, "");
  EXPECT_EQ(b.job_memory, "6G");
  EXPECT_EQ(copy.host.size(), 2u);
  EXPECT_EQ(c.defaults.job_cpu, "200%") << "the loaded config stays as it was";
}

TEST(Effective, DiskLimitsInBytes) {
  const Config builtin = accepted("");
  // A null host means the defaults alone. The unset max_disk comes out as 0, and 10G as 10 * 1024
  // * 1024 * 1024 = 10737418240.
  const DiskLimits d = builtin.disk_limits(nullptr);
  EXPECT_EQ(d.max_disk, 0u);
  EXPECT_EQ(d.min_free, 10737418240u);
  EXPECT_EQ(d.cache_size, 2147483648u);
  Config c = accepted("[[host]]\nname = \"a\"\nmax_disk = \"1K\"\ncache_size = \"3G\"\n");
  const DiskLimits h = c.disk_limits(&c.host[0]);
  EXPECT_EQ(h.max_disk, 1024u);
  // The host sets no min_free, so this one comes from the defaults while the other two come from
  // the host.
  EXPECT_EQ(h.min_free, 10737418240u);
  EXPECT_EQ(h.cache_size, 3221225472u);
  // parse() would refuse this text, so it is put in afterwards; disk_limits cannot report an error
  // and gives 0 for a size it cannot read.
  c.host[0].cache_size = "not a size";
  EXPECT_EQ(c.disk_limits(&c.host[0]).cache_size, 0u);
}

// ---------------------------------------------------------------------------
// Loading the file

class Load : public ::testing::Test {
 protected:
  void write(const std::string& text) { yarvo::testing::write_file(dir / "config.toml", text); }
  // Turns any outcome into one text, so a single comparison tells a loaded file, a failed action
  // on the file and any other error apart.
  std::string io_action(const yarvo::Result<Config>& result) {
    if (result) return "loaded";
    const auto* io = result.error().get_if<yarvo::Error::Io>();
    if (!io) return result.error().fmt_display();
    EXPECT_EQ(io->path, dir / "config.toml");
    return std::string(io->action);
  }
  // Must stay declared before `dir`, which is initialised from it.
  yarvo::testing::TempDir tmp{"yarvo-config"};
  const fs::path dir = tmp.path();
};

TEST_F(Load, MissingAndEmptyFilesGiveTheBuiltInConfig) {
  // A file that is not there is treated like an empty one and is no error, so a first run works
  // without any setup.
  const auto missing = Config::load(dir / "config.toml");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing.value().host.empty());
  EXPECT_FALSE(fs::exists(dir / "config.toml")) << "loading creates nothing";
  write("");
  const auto empty = Config::load(dir / "config.toml");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty.value().defaults.port, 2222);
}

TEST_F(Load, UnreadableFilesAreReadErrors) {
  // A directory in place of the file exists but has no content to read, so it must be an error and
  // not pass as a missing file.
  fs::create_directories(dir / "config.toml");
  EXPECT_EQ(io_action(Config::load(dir / "config.toml")), "read");
  // The directory is empty, so this removes it and frees the name for the real file written next.
  fs::remove(dir / "config.toml");
  // The byte 0xE9 is é in Latin-1, but alone before a quote it is not valid UTF-8. The failure is
  // reported as a read error with its own error code, not as a TOML fault with a line and column.
  write("[[host]]\nname = \"caf\xe9\"\n");
  const auto latin1 = Config::load(dir / "config.toml");
  EXPECT_EQ(io_action(latin1), "read");
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().get_if<yarvo::Error::Io>()->source, std::errc::illegal_byte_sequence);
}

// Shows that load also runs the checks on values and does not stop at reading. The `config <path>:
// ` start is added when the error is displayed; `refusal` compares the message without it.
TEST_F(Load, ParsedFileIsChecked) {
  write("[defaults]\ngpu_jobs = 0\n");
  const auto result = Config::load(dir / "config.toml");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().fmt_display(), "config " + (dir / "config.toml").string() + ": gpu_jobs 0 must be 1-64");
}

}  // namespace
