// The probe verb's words and the reading of its answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pool/pool.hpp"
#include "helper/protocol.hpp"

namespace yarvo {
// gtest finds this overload through the namespace of its argument, so it belongs in yarvo with
// Invocation. Without it a failed comparison would show raw bytes instead of words.
void PrintTo(const Invocation& inv, std::ostream* out) {
  *out << inv.program;
  // Brackets keep the word limits visible: one argument "a b" prints as [a b], two print as [a]
  // [b], and an empty one as [].
  for (const auto& arg : inv.args) *out << " [" << arg << "]";
}
}  // namespace yarvo

namespace {

using namespace yarvo;
using yarvo::pool::parse_probe;

// Each line must end in a newline, the last one too: answer_with steps from newline to newline,
// and the tests append further lines straight to this text.
const std::string kRequired = "cores=8\njobs=2\narch=x86_64\nhostname=box\nload1=0.5\nload5=1\nload15=2.25\n";

// The required answer with one key's line replaced (or removed, for an empty
// replacement) and extra lines appended.
std::string answer_with(const std::string& key, const std::string& line, const std::string& extra = "") {
  std::string out;
  std::size_t start = 0;
  while (start < kRequired.size()) {
    // A missing final newline would give npos here, and end + 1 would then wrap to 0 and start the
    // loop afresh without end.
    const std::size_t end = kRequired.find('\n', start);
    const std::string current = kRequired.substr(start, end - start);
    start = end + 1;
    // The "=" is part of the comparison so that the key load1 does not also match the line
    // load15=2.25.
    if (current.starts_with(key + "=")) {
      // The new line takes the old one's place, so the key occurs once and no leftover good value
      // can hide a bad one.
      if (!line.empty()) out += line + "\n";
    } else {
      out += current + "\n";
    }
  }
  return out + extra;
}

TEST(ParseProbe, RequiredKeysOnly) {
  auto p = parse_probe(kRequired);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->cores, 8u);
  EXPECT_EQ(p->jobs, 2u);
  EXPECT_EQ(p->arch, "x86_64");
  EXPECT_EQ(p->hostname, "box");
  // 0.5, 1 and 2.25 have exact binary forms, so comparing the doubles for equality is sound.
  EXPECT_EQ(p->load, (std::array<double, 3>{0.5, 1, 2.25}));
  // Facts that were not reported stay unset rather than becoming zero.
  EXPECT_FALSE(p->disk_used || p->disk_free || p->disk_max || p->win);
  EXPECT_TRUE(p->footprints.empty() && p->mem_peaks.empty());
  EXPECT_EQ(p->facts, facts::Facts{});
}

// One changed line and its verdict: key picks the line of kRequired to replace, line is what
// stands there instead (empty removes it), and ok says whether the whole answer still parses.
struct KeyCase {
  std::string key;
  std::string line;
  bool ok;
};

// PrintToString quotes and escapes the text, so a leading blank or a "\r" in a case can be seen in
// the test's output.
void PrintTo(const KeyCase& c, std::ostream* out) { *out << ::testing::PrintToString(c.line); }


class RequiredKey : public ::testing::TestWithParam<KeyCase> {};

// Only acceptance is checked here, not the parsed value. All other lines stay good, so a refusal
// can only come from the changed one.
TEST_P(RequiredKey, Boundaries) {
  const auto& c = GetParam();
  EXPECT_EQ(parse_probe(answer_with(c.key, c.line)).has_value(), c.ok) << c.line;
}

// Both ends of the ranges are probed: cores takes 65536 but neither 0 nor 65537, jobs takes 0 and
// 1000000, and a load must stay below 1000000, so 999999.9 passes and 1e6 fails. One leading plus
// is allowed, two are not. A load too small for a double, 1e-999, is still accepted. arch may be
// empty but its line must be there.
INSTANTIATE_TEST_SUITE_P(
    Table, RequiredKey,
    ::testing::Values(
        KeyCase{"cores", "cores=0", false}, KeyCase{"cores", "cores=65537", false},
        KeyCase{"cores", "cores=65536", true}, KeyCase{"cores", "cores=+4", true},
        KeyCase{"cores", "cores=++4", false}, KeyCase{"cores", "cores=-4", false},
        KeyCase{"cores", "cores= 4", false},  // the value is not trimmed again
        KeyCase{"cores", "cores =8", false}, KeyCase{"cores", "", false},
        KeyCase{"cores", "  cores=8\r", true}, KeyCase{"jobs", "jobs=1000000", true},
        KeyCase{"jobs", "jobs=1000001", false}, KeyCase{"jobs", "jobs=", false}, KeyCase{"jobs", "jobs=+", false},
        KeyCase{"jobs", "jobs=0", true}, KeyCase{"arch", "arch=", true}, KeyCase{"arch", "", false},
        KeyCase{"hostname", "", false}, KeyCase{"load1", "load1=nan", false},
        KeyCase{"load1", "load1=inf", false}, KeyCase{"load1", "load1=-0.1", false},
        KeyCase{"load1", "load1=0x1p3", false}, KeyCase{"load1", "load1=", false},
        KeyCase{"load1", "load1=.", false}, KeyCase{"load1", "load1=1e", false},
        KeyCase{"load1", "load1=1e2", true}, KeyCase{"load1", "load1=+.5", true},
        KeyCase{"load1", "load1=5.", true}, KeyCase{"load1", "load1=1e6", false},
        KeyCase{"load1", "load1=1e-999", true}, KeyCase{"load1", "load1=1 2", false},
        KeyCase{"load15", "load15=999999.9", true}, KeyCase{"load15", "load15=1000000", false},
        KeyCase{"load5", "", false}));

TEST(ParseProbe, LastDuplicateWinsAndLinesAreTrimmed) {
  // The appended cores=4 follows cores=8 and replaces it. Trimming takes the tab and "\r" off the
  // line's ends but keeps the blank inside "other box", and a line without "=" is skipped without
  // failing the answer.
  auto p = parse_probe(kRequired + "cores=4\n\t hostname=other box \r\nnoise without equals\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->cores, 4u);
  EXPECT_EQ(p->hostname, "other box");
  // A blank before "=" makes another key: the earlier cores line still counts.
  EXPECT_EQ(parse_probe(kRequired + "cores =2\n")->cores, 8u);
  // The live facts read the same table: "mem_total =" is no mem_total, and
  // the value after "=" is taken as it stands.
  auto live = parse_probe(kRequired + "mem_total =1000\nmem_avail= 500\nos=linux\n");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->facts.mem_total, std::nullopt);
  EXPECT_EQ(live->facts.mem_avail, std::nullopt);
  EXPECT_EQ(live->facts.os, "linux");
}

TEST(ParseProbe, TextsAreSanitised) {
  // The hex escape ends at "[", which is no hex digit, so the text holds one escape byte. That
  // byte alone becomes "?" and the printable rest stays.
  auto p = parse_probe(answer_with("arch", "arch=x\x1b[31m"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->arch, "x?[31m");
}

// Well-formed lines with other keys do not make an answer while the required keys are absent.
TEST(ParseProbe, UnknownKeysOnlyFail) { EXPECT_FALSE(parse_probe("task_cap=4\ndisk_min_free=1\n")); }

TEST(ParseProbe, MemoryAndOwnerFacts) {
  // An unusable memory figure is dropped alone and the probe still parses. Zero counts as unknown,
  // 2^50 is the largest total taken, and an avail of 200 above a total of 100 loses the avail but
  // keeps the total. Without a total there is nothing to compare, so avail stands.
  const struct {
    std::string extra;
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> avail;
  } mem[] = {
      {"mem_total=100\nmem_avail=200\n", 100, std::nullopt}, {"mem_avail=200\n", std::nullopt, 200},
      {"mem_total=0\nmem_avail=0\n", std::nullopt, std::nullopt},
      {"mem_total=1125899906842624\n", 1125899906842624ull, std::nullopt},
      {"mem_total=1125899906842625\n", std::nullopt, std::nullopt}, {"mem_total=200\nmem_avail=100\n", 200, 100}};
  for (const auto& c : mem) {
    auto p = parse_probe(kRequired + c.extra);
    ASSERT_TRUE(p) << c.extra;
    EXPECT_EQ(p->facts.mem_total, c.total) << c.extra;
    EXPECT_EQ(p->facts.mem_avail, c.avail) << c.extra;
  }
  // AC gives no value rather than false, so callers must not read an unset on_battery as a report.
  EXPECT_EQ(parse_probe(kRequired + "power=AC\n")->facts.on_battery, std::nullopt);
  EXPECT_EQ(parse_probe(kRequired + "power=battery\n")->facts.on_battery, true);
  EXPECT_EQ(parse_probe(kRequired + "idle_secs=315360000\n")->facts.idle_secs, 315360000u);
  // One above the largest accepted value drops the fact; it is not clamped to the limit.
  EXPECT_EQ(parse_probe(kRequired + "idle_secs=315360001\n")->facts.idle_secs, std::nullopt);
  EXPECT_EQ(parse_probe(kRequired + "os=" + std::string(33, 'l') + "\n")->facts.os, std::nullopt);
  EXPECT_EQ(parse_probe(kRequired + "os=Darwin\n")->facts.os, "darwin");
  // The result is copied out with auto because the parsed answer is a temporary that ends with
  // this statement. The "want." prefix is cut from the key, and a tool with an empty value is left
  // out of the map.
  auto tools = parse_probe(kRequired + "want.cargo=cargo 1.80\nwant.go=\n")->facts.tools;
  EXPECT_EQ(tools, (std::map<std::string, std::string>{{"cargo", "cargo 1.80"}}));
}

TEST(ParseProbe, FootprintsAndMemoryPeaks) {
  // One character over the longest id accepted; the 128 z's below are just within it. Empty ids,
  // ids with a slash and values that are no number are skipped one by one, leaving their
  // neighbours in place.
  const std::string long_id(129, 'a');
  auto p = parse_probe(kRequired + "footprint.=5\nfootprint." + long_id + "=5\nfootprint.a/b=5\nfootprint.r-1_x.Y=7\n" +
                       "footprint.bad=x\nmempeak." + std::string(128, 'z') + "=9\nmempeak.b=2\nmempeak.a=1\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->footprints, (std::map<std::string, std::uint64_t>{{"r-1_x.Y", 7}}));
  EXPECT_EQ(p->mem_peaks,
            (std::map<std::string, std::uint64_t>{{"a", 1}, {"b", 2}, {std::string(128, 'z'), 9}}));
}

TEST(ParseProbe, DiskAndWindowsDrive) {
  auto p = parse_probe(kRequired + "disk_used=10\ndisk_free=+20\ndisk_max=x\nwin_drive=c\nwin_free=5\nwin_size=9\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->disk_used, 10u);
  EXPECT_EQ(p->disk_free, 20u);
  EXPECT_EQ(p->disk_max, std::nullopt);
  // The drive letter keeps its case. With no win_source the assumed flag is false, with no
  // win_reserve the reserve is 0, and disk_free_fs stays unset.
  EXPECT_EQ(p->win, (pool::WinDrive{"c", false, 5, 9, 0, std::nullopt}));

  auto full = parse_probe(kRequired +
                          "win_drive=D\nwin_source=assumed\nwin_free=5\nwin_size=9\nwin_reserve=3\ndisk_free_fs=4\n");
  EXPECT_EQ(full->win, (pool::WinDrive{"D", true, 5, 9, 3, 4}));
  // A drive counts only with a single letter and both sizes; otherwise the whole group is unset,
  // while a bad reserve merely falls back to 0.
  EXPECT_FALSE(parse_probe(kRequired + "win_drive=CD\nwin_free=5\nwin_size=9\n")->win);
  EXPECT_FALSE(parse_probe(kRequired + "win_drive=1\nwin_free=5\nwin_size=9\n")->win);
  EXPECT_FALSE(parse_probe(kRequired + "win_drive=C\nwin_free=5\n")->win);
  EXPECT_EQ(parse_probe(kRequired + "win_drive=C\nwin_free=5\nwin_size=9\nwin_reserve=no\n")->win->reserve, 0u);
}

Config config_with(const std::string& toml) {
  auto parsed = config::parse(toml, "config.toml");
  // ASSERT macros cannot be used in a function that returns a value, so this records the failure
  // and the caller goes on with a default Config.
  if (!parsed) ADD_FAILURE() << parsed.error().fmt_display();
  return parsed ? parsed.value() : Config{};
}

TEST(ProbeInvocation, WordsInOrder) {
  Config defaults = config_with("");
  EXPECT_EQ(pool::probe_invocation(defaults, nullptr, false, false, {}),
            Invocation::from_strs("probe", {".cache/yarvo", "reserve:auto", "owner"}));
  // The third argument adds "disk" and the budget, the fourth adds "static". Names that are not
  // valid tool names fall out of the list before it is joined with commas.
  EXPECT_EQ(pool::probe_invocation(defaults, nullptr, true, true, {"cargo", "bad name", "", "g++"}),
            Invocation::from_strs("probe", {".cache/yarvo", "reserve:auto", "disk", "budget:0:10737418240",
                                            "static", "owner", "tools:cargo,g++"}));
  // When no valid name is left, the tools word is omitted altogether instead of being sent empty.
  EXPECT_EQ(pool::probe_invocation(defaults, nullptr, false, false, {"a b", "c;d"}),
            Invocation::from_strs("probe", {".cache/yarvo", "reserve:auto", "owner"}));

  Config tuned = config_with(
      "[defaults]\nremote_root = \"/srv/yarvo-root\"\nwin_reserve = \"Off\"\nowner_idle = \"0s\"\nmax_disk = \"1G\"\n"
      "[[host]]\nname = \"a\"\nwin_reserve = \" 2K \"\nmin_free = \"1K\"\n");
  // "Off" becomes reserve:0 whatever its case, and an owner_idle of 0s removes the "owner" word.
  // The budget is max_disk, here 1G = 1073741824, then min_free, which is still the default of 10
  // * 1024^3.
  EXPECT_EQ(pool::probe_invocation(tuned, nullptr, true, false, {}),
            Invocation::from_strs("probe", {"/srv/yarvo-root", "reserve:0", "disk", "budget:1073741824:10737418240"}));
  // A host's own settings win one by one: " 2K " is trimmed to 2048 and min_free becomes 1024,
  // while max_disk still comes from the defaults.
  EXPECT_EQ(pool::probe_invocation(tuned, &tuned.host[0], true, false, {}),
            Invocation::from_strs("probe", {"/srv/yarvo-root", "reserve:2048", "disk", "budget:1073741824:1024"}));
  Config odd = tuned;
  // Set on the struct directly, past config::parse, to show that an unreadable reserve falls back
  // to auto when the words are built.
  odd.defaults.win_reserve = "lots";
  EXPECT_EQ(pool::probe_invocation(odd, nullptr, false, false, {}).args[1], "reserve:auto");
}

TEST(ProbeInvocation, ToolNames) {
  EXPECT_TRUE(protocol::valid_tool_name("c++-14.2_x"));
  EXPECT_FALSE(protocol::valid_tool_name(""));
  EXPECT_FALSE(protocol::valid_tool_name("a/b"));
  // The two bytes of a UTF-8 letter are refused, so letters outside ASCII do not pass.
  EXPECT_FALSE(protocol::valid_tool_name("caf\xc3\xa9"));
}

}  // namespace
