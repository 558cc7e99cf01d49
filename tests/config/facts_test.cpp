/*
 * Checks how plain "key=value" text about a machine becomes typed facts, and how those facts are
 * rendered as short texts and as JSON. Text passes through answer() into a key map, which
 * parse_static_facts or parse_live_facts turns into a struct; the helpers for single GPU lines,
 * CPU flags and Windows adapter names are also called directly. The JSON tests go the other way,
 * through to_json and back through the strict reader. The tests share no mutable state and can run
 * in any order. Many are tables whose rows sit on both sides of a limit, so changing a limit means
 * changing a pair of rows.
 */
#include "config/facts.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace facts = yarvo::facts;
using facts::Gpu;
using facts::InteropLevel;
using facts::StaticFacts;

namespace {

facts::AnswerMap answer(std::string_view text) { return facts::answer_map(text); }

TEST(AnswerMap, SplitsLinesAtTheFirstEqualsSignAndTrims) {
  // One input covers several rules. The line without an equals sign is dropped, "want.x=a=b" keeps
  // its second equals sign in the value, and "empty=" stays in the map with an empty value. The
  // later kvm=0 replaces the earlier 1. Trimming also removes the carriage return and the Unicode
  // spaces U+00A0, U+2003 and U+3000, so text from Windows or with wide spaces still yields the
  // plain key "os".
  auto map = answer(" kvm = 1 \r\nno equals here\nwant.x=a=b\nempty=\nkvm=0\n\u00a0os\u2003=\u3000Linux\u00a0");
  facts::AnswerMap want{{"kvm", "0"}, {"want.x", "a=b"}, {"empty", ""}, {"os", "Linux"}};
  EXPECT_EQ(map, want);
}

TEST(UnsignedDecimal, TakesOnePlusAndDigitsOnly) {
  // The limit is inclusive: with max 4096, "4096" is accepted and "4097" is not. One past
  // UINT64_MAX gives no value instead of wrapping to 0. Blanks are not tolerated here, so a caller
  // that wants " 5" accepted has to trim first.
  struct Case {
    const char* text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", UINT64_MAX, 0},
      {"+1024", UINT64_MAX, 1024},
      {"18446744073709551615", UINT64_MAX, 18446744073709551615ull},
      {"18446744073709551616", UINT64_MAX, std::nullopt},
      {"4096", 4096, 4096},
      {"4097", 4096, std::nullopt},
      {"", UINT64_MAX, std::nullopt},
      {"+", UINT64_MAX, std::nullopt},
      {"++1", UINT64_MAX, std::nullopt},
      {"-5", UINT64_MAX, std::nullopt},
      {" 5", UINT64_MAX, std::nullopt},
      {"5.0", UINT64_MAX, std::nullopt},
      {"0x10", UINT64_MAX, std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message; the loop would otherwise report the same source line for
    // each case.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(facts::unsigned_decimal(c.text, c.max), c.value);
  }
}

TEST(StaticFacts, NeedStaticOneAndDefaultToEmpty) {
  // A complete answer apart from the static key, so the three rejections below can come from
  // nothing but that key being absent, 0 or "yes".
  const char* full = "gpu.0=nvidia|A|1|2|3\nkvm=1\ndocker=1\nwsl=1\ncpu_flags=avx2\n";
  EXPECT_FALSE(facts::parse_static_facts(answer(full)));
  EXPECT_FALSE(facts::parse_static_facts(answer(std::string(full) + "static=0\n")));
  EXPECT_FALSE(facts::parse_static_facts(answer(std::string(full) + "static=yes\n")));
  // The key alone is enough: missing facts keep their defaults and do not fail the parse.
  auto only = facts::parse_static_facts(answer("static=1"));
  ASSERT_TRUE(only);
  EXPECT_EQ(*only, StaticFacts{});
}

TEST(StaticFacts, FlagsCountOnlyWhenExactlyOne) {
  // "kvm = 1" counts because answer_map has already trimmed both sides. "yes" and "true" leave the
  // flag false without failing the parse.
  auto f = facts::parse_static_facts(answer("static=1\nkvm = 1\ndocker=yes\nwsl=true\nnvcc=1\n"));
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->kvm);
  EXPECT_FALSE(f->docker);
  EXPECT_FALSE(f->wsl);
  EXPECT_TRUE(f->nvcc);
}

TEST(StaticFacts, GpuLinesFromTheAnswer) {
  auto f = facts::parse_static_facts(answer("static=1\ngpu.0=nvidia|NVIDIA A100|81920|535.104.05|12.2\n"));
  ASSERT_TRUE(f);
  ASSERT_EQ(f->gpus.size(), 1u);
  EXPECT_EQ(f->gpus[0], (Gpu{"nvidia", "NVIDIA A100", 81920, "535.104.05", "12.2"}));
}

TEST(GpuLine, ParsesVendorNameMemoryAndVersions) {
  // These two names straddle the length limit: 120 characters are kept, while 121 reject the whole
  // line rather than cutting the name short.
  std::string name120(120, 'n');
  std::string name121(121, 'n');
  // Vendor and name decide whether a line survives; the later fields can only go missing. The
  // vendor must match exactly, so "nvidia " and "NVIDIA" fail, while the name is trimmed first and
  // must not end up empty. A control character in the name becomes "?", and fields after the fifth
  // are ignored. Memory runs from 1 to 16777216 inclusive, and one bad version leaves the other in
  // place.
  struct Case {
    std::string line;
    std::optional<Gpu> gpu;
  } cases[] = {
      {"nvidia|NVIDIA A100|81920|535.104.05|12.2", Gpu{"nvidia", "NVIDIA A100", 81920, "535.104.05", "12.2"}},
      {"amd|Radeon PRO W7900|||", Gpu{"amd", "Radeon PRO W7900", std::nullopt, std::nullopt, std::nullopt}},
      {"amd| AMD GPU ", Gpu{"amd", "AMD GPU", std::nullopt, std::nullopt, std::nullopt}},
      {"nvidia|X|+16|1|2|extra|fields", Gpu{"nvidia", "X", 16, "1", "2"}},
      {"nvidia", std::nullopt},
      {"nvidia |X|1", std::nullopt},
      {"intel|Arc|8192", std::nullopt},
      {"NVIDIA|x|1", std::nullopt},
      {"nvidia||1", std::nullopt},
      {"nvidia|   |1", std::nullopt},
      {"nvidia|" + name120, Gpu{"nvidia", name120, std::nullopt, std::nullopt, std::nullopt}},
      {"nvidia|" + name121, std::nullopt},
      {"nvidia|bad\x1b[31mname", Gpu{"nvidia", "bad?[31mname", std::nullopt, std::nullopt, std::nullopt}},
      // memory: out of range or not a number leaves it none, the line stays
      {"nvidia|X|0", Gpu{"nvidia", "X", std::nullopt, std::nullopt, std::nullopt}},
      {"nvidia|X|-1", Gpu{"nvidia", "X", std::nullopt, std::nullopt, std::nullopt}},
      {"nvidia|X|8 GB", Gpu{"nvidia", "X", std::nullopt, std::nullopt, std::nullopt}},
      {"nvidia|X|16777217", Gpu{"nvidia", "X", std::nullopt, std::nullopt, std::nullopt}},
      {"nvidia|X|16777216", Gpu{"nvidia", "X", 16777216, std::nullopt, std::nullopt}},
      {"nvidia|X| 1024 ", Gpu{"nvidia", "X", 1024, std::nullopt, std::nullopt}},
      // versions: 1 to 32 of letters, digits, "." and "-"
      {"nvidia|X|1|" + std::string(33, '1') + "|12.2", Gpu{"nvidia", "X", 1, std::nullopt, "12.2"}},
      {"nvidia|X|1|" + std::string(32, '1') + "|a b", Gpu{"nvidia", "X", 1, std::string(32, '1'), std::nullopt}},
      {"nvidia|X|1|5_1| 12.2-rc ", Gpu{"nvidia", "X", 1, std::nullopt, "12.2-rc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(facts::parse_gpu_line(c.line), c.gpu);
  }
}

TEST(CollectGpus, StopsAtTheFirstMissingIndexAndSkipsBadLines) {
  auto names = [](const std::vector<Gpu>& gpus) {
    std::vector<std::string> out;
    for (const auto& g : gpus) out.push_back(g.name);
    return out;
  };
  // Index 1 is absent, so the scan ends there and gpu.2 is not reached.
  EXPECT_EQ(names(facts::collect_gpus(answer("gpu.0=amd|A\ngpu.2=amd|C\n"), 0, 64)), std::vector<std::string>{"A"});
  // An unusable line differs from a missing one: gpu.0 is skipped and the scan goes on to gpu.1.
  EXPECT_EQ(names(facts::collect_gpus(answer("gpu.0=bad|A\ngpu.1=amd|B\n"), 0, 64)), std::vector<std::string>{"B"});
  // The duplicate is settled before the scan, because the key map keeps the last value.
  EXPECT_EQ(names(facts::collect_gpus(answer("gpu.0=amd|A\ngpu.0=amd|Later\n"), 0, 64)),
            std::vector<std::string>{"Later"});
  // Keys are compared as text, so "gpu.00" does not stand in for "gpu.0".
  EXPECT_EQ(names(facts::collect_gpus(answer("gpu.00=amd|A\n"), 0, 64)), std::vector<std::string>{});
  std::string many = "static=1\n";
  // Builds G0 to G69 without a gap, so that the cap ends the list and not a missing index. 64
  // entries remain, the last being G63.
  for (int i = 0; i < 70; ++i) many += "gpu." + std::to_string(i) + "=amd|G" + std::to_string(i) + "\n";
  auto f = facts::parse_static_facts(answer(many));
  ASSERT_TRUE(f);
  ASSERT_EQ(f->gpus.size(), 64u);
  EXPECT_EQ(f->gpus.back().name, "G63");
}

TEST(StaticFacts, CpuFlagsKeepExactWordsInOrder) {
  using W = std::vector<std::string>;
  EXPECT_EQ(facts::cpu_feature_words("avx2,avx512f,neon"), (W{"avx2", "avx512f", "neon"}));
  // Words are not trimmed after the split at commas, so " neon" with its leading blank matches
  // nothing.
  EXPECT_EQ(facts::cpu_feature_words("avx2, neon"), (W{"avx2"}));
  // Matching is case-sensitive, and a word outside the known set is dropped without affecting the
  // others.
  EXPECT_EQ(facts::cpu_feature_words("AVX2,sse4_2"), (W{}));
  // Repeats are kept; a caller that needs distinct words must remove them itself.
  EXPECT_EQ(facts::cpu_feature_words("neon,neon"), (W{"neon", "neon"}));
  EXPECT_EQ(facts::cpu_feature_words(""), (W{}));
}

TEST(StaticFacts, WindowsGpuNamesAreTrimmedBoundedAndAtMostEight) {
  using W = std::vector<std::string>;
  // Empty pieces between semicolons are skipped, so single and double separators give the same
  // names.
  EXPECT_EQ(facts::windows_gpu_names(";;A;;B;"), (W{"A", "B"}));
  EXPECT_EQ(facts::windows_gpu_names(" A ;;B"), (W{"A", "B"}));
  EXPECT_EQ(facts::windows_gpu_names(std::string(121, 'x') + ";B"), (W{"B"}));
  std::string twelve;
  // Entry 2 is too long and is dropped. The limit of eight counts kept names, not entries read, so
  // the result runs to N8 and not just to N7.
  for (int i = 0; i < 12; ++i) twelve += (i == 2 ? std::string(121, 'x') : "N" + std::to_string(i)) + ";;";
  EXPECT_EQ(facts::windows_gpu_names(twelve), (W{"N0", "N1", "N3", "N4", "N5", "N6", "N7", "N8"}));
}

TEST(StaticFacts, WinhwGivesBothOrNeither) {
  // The value is memory, a semicolon, then cores. Memory goes up to 1125899906842624 (2^50) and
  // cores up to 4096, both inclusive, and zero is refused for either. One bad half, or a third
  // field, clears both, so a reader never sees one without the other. The facts themselves still
  // parse.
  struct Case {
    const char* value;
    std::optional<std::uint64_t> ram;
    std::optional<std::uint32_t> cores;
  } cases[] = {
      {"34359738368;16", 34359738368ull, 16},
      {" 34359738368 ; 16 ", 34359738368ull, 16},
      {"1125899906842624;4096", 1125899906842624ull, 4096},
      {"1125899906842625;16", std::nullopt, std::nullopt},
      {"34359738368", std::nullopt, std::nullopt},
      {"0;16", std::nullopt, std::nullopt},
      {"34359738368;0", std::nullopt, std::nullopt},
      {"34359738368;4097", std::nullopt, std::nullopt},
      {"34359738368;16;1", std::nullopt, std::nullopt},
      {";", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto f = facts::parse_static_facts(answer(std::string("static=1\nwinhw=") + c.value));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->windows_ram, c.ram);
    EXPECT_EQ(f->windows_cores, c.cores);
  }
}

TEST(StaticFacts, SwapAndInterop) {
  // Each key is judged alone: "2 GB" leaves swap empty while interop on the next line is still
  // read. A swap of 0 is a real value, unlike a memory total of 0 in the live facts. Interop words
  // must be lowercase.
  struct Case {
    const char* lines;
    std::optional<std::uint64_t> swap;
    std::optional<InteropLevel> interop;
  } cases[] = {
      {"swap_total=0\ninterop=off", 0, InteropLevel::Off},
      {"swap_total=+2048\ninterop=limited", 2048, InteropLevel::Limited},
      {"swap_total=2 GB\ninterop=elevated", std::nullopt, InteropLevel::Elevated},
      {"interop=Elevated", std::nullopt, std::nullopt},
      {"interop=", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    auto f = facts::parse_static_facts(answer(std::string("static=1\n") + c.lines));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->swap_total, c.swap);
    EXPECT_EQ(f->interop, c.interop);
  }
}

TEST(LiveFacts, MemoryOsPowerAndIdle) {
  // A memory total of 0 is dropped, yet mem_avail is kept without a total to compare against. With
  // a total of 100, an available 100 stays and 101 is dropped, leaving the total intact. The OS
  // name is lowercased, has control characters replaced by "?", and may be 32 characters long; at
  // 33 it is dropped. Idle time accepts 0 to 315360000, so 0 is distinct from unknown.
  struct Case {
    const char* lines;
    std::function<void(facts::Facts&)> want;
  } cases[] = {
      {"", [](facts::Facts&) {}},
      {"mem_total=0\nmem_avail=+1024", [](facts::Facts& f) { f.mem_avail = 1024; }},
      {"mem_total=1125899906842624\nmem_avail=1125899906842625", [](facts::Facts& f) { f.mem_total = 1125899906842624ull; }},
      {"mem_total=100\nmem_avail=101", [](facts::Facts& f) { f.mem_total = 100; }},
      {"mem_total=100\nmem_avail=100", [](facts::Facts& f) { f.mem_total = 100; f.mem_avail = 100; }},
      {"os=Linux", [](facts::Facts& f) { f.os = "linux"; }},
      {"os=WIN\x01", [](facts::Facts& f) { f.os = "win?"; }},
      {"os=", [](facts::Facts&) {}},
      {"os=abcdefghijklmnopqrstuvwxyzabcdef", [](facts::Facts& f) { f.os = "abcdefghijklmnopqrstuvwxyzabcdef"; }},
      {"os=abcdefghijklmnopqrstuvwxyzabcdefg", [](facts::Facts&) {}},
      {"power=ac", [](facts::Facts& f) { f.on_battery = false; }},
      {"power=battery", [](facts::Facts& f) { f.on_battery = true; }},
      {"power=AC", [](facts::Facts&) {}},
      {"idle_secs=315360000", [](facts::Facts& f) { f.idle_secs = 315360000; }},
      {"idle_secs=0", [](facts::Facts& f) { f.idle_secs = 0; }},
      {"idle_secs=315360001", [](facts::Facts&) {}},
      {"idle_secs=-5", [](facts::Facts&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    // Starts from default facts and lets the row set just what it expects. Comparing whole structs
    // then also catches a field that was filled by mistake.
    facts::Facts want;
    c.want(want);
    facts::Facts got = facts::parse_live_facts(answer(c.lines));
    EXPECT_EQ(got, want) << facts::debug_text(got);
  }
}

TEST(LiveFacts, ToolVersionsFromWantKeys) {
  // The prefix includes the dot, so "wanted" is not a tool. An empty version is left out, whereas
  // an empty tool name is kept under the key "". The escape character in the version turns into
  // "?".
  auto f = facts::parse_live_facts(answer("want.git=git version 2.43.0\nwant.cmake=\nwant.=x\nwanted=1\nwant.go=go\x1b!"));
  std::map<std::string, std::string> want{{"git", "git version 2.43.0"}, {"", "x"}, {"go", "go?!"}};
  EXPECT_EQ(f.tools, want);
}

TEST(FactsTexts, GpuSummaryRoundsMemoryUp) {
  // Memory is given in MiB and shown in whole GiB, rounded up: 16376 / 1024 is about 15.99 and
  // shows as 16, 1025 shows as 2, and 1 shows as 1. An absent field disappears together with its
  // label.
  struct Case {
    Gpu gpu;
    const char* text;
  } cases[] = {
      {{"nvidia", "RTX A4000", 16376, "550.54", "12.4"}, "RTX A4000 16 GiB drv 550.54 cuda 12.4"},
      {{"nvidia", "RTX A4000", std::nullopt, std::nullopt, std::nullopt}, "RTX A4000"},
      {{"amd", "G", 1024, std::nullopt, std::nullopt}, "G 1 GiB"},
      {{"amd", "G", 1025, std::nullopt, std::nullopt}, "G 2 GiB"},
      {{"amd", "G", 1, std::nullopt, "12.2"}, "G 1 GiB cuda 12.2"},
  };
  for (const auto& c : cases) EXPECT_EQ(facts::gpu_summary(c.gpu), c.text);
}

TEST(FactsTexts, FeaturesText) {
  StaticFacts docker_only;
  docker_only.docker = true;
  StaticFacts rich;
  rich.cpu_features = {"avx2", "avx512f"};
  rich.kvm = true;
  // Absent facts and facts with nothing to list both read "-", so this text cannot tell them
  // apart.
  EXPECT_EQ(facts::features_text(std::nullopt), "-");
  EXPECT_EQ(facts::features_text(StaticFacts{}), "-");
  EXPECT_EQ(facts::features_text(docker_only), "docker");
  // CPU words come before the flags, whatever order the members were set in.
  EXPECT_EQ(facts::features_text(rich), "avx2 avx512f kvm");
}

TEST(FactsTexts, WindowsGpuHintOnlyForWslWithoutGpus) {
  StaticFacts wsl;
  wsl.wsl = true;
  // The basic adapter comes first so that the test shows it being passed over, not just the first
  // name being returned.
  wsl.windows_gpus = {"Microsoft Basic Display Adapter", "NVIDIA GeForce RTX 4070"};
  auto hint = facts::windows_gpu_hint(wsl);
  ASSERT_TRUE(hint);
  EXPECT_EQ(*hint, "NVIDIA GeForce RTX 4070");
  // The same address proves that the hint points into windows_gpus and is not a copy. The facts
  // must therefore outlive the hint, and changing that list can leave it dangling.
  EXPECT_EQ(hint->data(), wsl.windows_gpus[1].data());

  // This and the following variants copy the working case and change one thing, so each result can
  // be traced to a single condition.
  StaticFacts amd = wsl;
  amd.windows_gpus = {"AMD Radeon(TM) Graphics"};
  EXPECT_EQ(facts::windows_gpu_hint(amd), "AMD Radeon(TM) Graphics");

  StaticFacts with_gpu = wsl;
  with_gpu.gpus.push_back(Gpu{"nvidia", "X", std::nullopt, std::nullopt, std::nullopt});
  EXPECT_FALSE(facts::windows_gpu_hint(with_gpu));

  StaticFacts not_wsl = wsl;
  not_wsl.wsl = false;
  EXPECT_FALSE(facts::windows_gpu_hint(not_wsl));

  StaticFacts basic = wsl;
  // Having names is not enough: neither the basic adapter nor the Intel one produces a hint.
  basic.windows_gpus = {"Microsoft Basic Display Adapter", "Intel(R) UHD Graphics"};
  EXPECT_FALSE(facts::windows_gpu_hint(basic));
}

TEST(FactsTexts, DiagnosticTextsKeepFieldOrder) {
  // The quotes in the name check escaping, and the missing driver next to a present cuda checks
  // None against Some.
  Gpu gpu{"nvidia", "A \"x\"", 81920, std::nullopt, "12.2"};
  EXPECT_EQ(facts::debug_text(gpu),
            "Gpu { vendor: \"nvidia\", name: \"A \\\"x\\\"\", mem_mib: Some(81920), driver: None, cuda: Some(\"12.2\") }");
  StaticFacts s;
  s.cpu_features = {"avx2"};
  s.interop = InteropLevel::Elevated;
  EXPECT_EQ(facts::debug_text(s),
            "StaticFacts { gpus: [], cpu_features: [\"avx2\"], kvm: false, docker: false, wsl: false, "
            "windows_gpus: [], windows_ram: None, windows_cores: None, swap_total: None, nvcc: false, "
            "interop: Some(Elevated) }");
  facts::Facts live;
  live.os = "linux";
  live.on_battery = false;
  // A negative offset checks that the value stays signed through to the text.
  live.clock_offset_ms = -5;
  live.tools = {{"git", "2"}};
  EXPECT_EQ(facts::debug_text(live),
            "Facts { os: Some(\"linux\"), mem_total: None, mem_avail: None, hw: None, hw_age: None, "
            "on_battery: Some(false), idle_secs: None, clock_offset_ms: Some(-5), tools: {\"git\": \"2\"} }");
}

// The JSON forms inside hosts.json.
std::optional<StaticFacts> read_static(std::string_view text, std::string* error = nullptr) {
  // Filled by the callback through a reference, since the reader hands back just an optional
  // error. On an error this object is dropped, so a half-read value cannot reach the caller.
  StaticFacts out;
  auto e = yarvo::jsonstrict::read(text, [&](const yarvo::jsonstrict::Value& v) { out = StaticFacts::from_json(v); });
  if (e) {
    if (error) *error = e->message;
    return std::nullopt;
  }
  return out;
}

TEST(FactsJson, WritesEveryMemberAndReadsItBack) {
  StaticFacts s;
  s.gpus = {Gpu{"nvidia", "A", std::nullopt, std::nullopt, std::nullopt}, Gpu{"amd", "B", 2, "d", "c"}};
  s.cpu_features = {"neon"};
  s.kvm = true;
  s.windows_gpus = {"W"};
  s.windows_ram = 1;
  s.windows_cores = 4294967295u;
  // Zero must be written as 0 and not as null, because null reads back as unknown. The core count
  // above is the largest 32-bit value, which guards against a signed or narrower conversion.
  s.swap_total = 0;
  s.nvcc = true;
  s.interop = InteropLevel::Limited;
  std::string text = s.to_json().dump();
  // Comparing the exact text fixes the member order too. A default nlohmann::json object would
  // sort its keys and put cpu_features before gpus.
  EXPECT_EQ(text,
            R"({"gpus":[{"vendor":"nvidia","name":"A","mem_mib":null,"driver":null,"cuda":null},)"
            R"({"vendor":"amd","name":"B","mem_mib":2,"driver":"d","cuda":"c"}],"cpu_features":["neon"],)"
            R"("kvm":true,"docker":false,"wsl":false,"windows_gpus":["W"],"windows_ram":1,)"
            R"("windows_cores":4294967295,"swap_total":0,"nvcc":true,"interop":"limited"})");
  EXPECT_EQ(read_static(text), s);
  EXPECT_EQ(StaticFacts{}.to_json().dump(),
            R"({"gpus":[],"cpu_features":[],"kvm":false,"docker":false,"wsl":false,"windows_gpus":[],)"
            R"("windows_ram":null,"windows_cores":null,"swap_total":null,"nvcc":false,"interop":null})");
}

TEST(FactsJson, ReadingRules) {
  // The members are kept without braces so that rows can append more. Docker is true so that a
  // loaded result differs from a default one. The optional members are left out here, which the
  // first row shows to be allowed.
  const std::string base = R"("gpus":[],"cpu_features":[],"kvm":false,"docker":true,"wsl":false,"windows_gpus":[])";
  // Unknown members are ignored, but a repeated one is an error. Absent nvcc is fine while an
  // explicit null is not. When several members are missing, the first in field order is named: the
  // row without gpus and kvm reports gpus. Structs may also come as arrays by position:
  // StaticFacts loads from its first six values, five are too few, and a twelfth is trailing. A
  // Gpu given as an array needs all five.
  struct Case {
    std::string text;
    const char* error;  // empty: loads
  } cases[] = {
      {"{" + base + "}", ""},
      {"{" + base + R"(,"later":{"x":[1]},"interop":null,"windows_ram":null})", ""},
      {"{" + base + R"(,"interop":{"elevated":null}})", ""},
      {"{" + base + R"(,"interop":"Elevated"})", "unknown variant `Elevated`, expected one of `off`, `limited`, `elevated`"},
      {"{" + base + R"(,"interop":"full"})", "unknown variant `full`, expected one of `off`, `limited`, `elevated`"},
      {"{" + base + R"(,"interop":3})", "invalid type: integer `3`, expected `off`, `limited` or `elevated`"},
      {"{" + base + R"(,"nvcc":null})", "invalid type: null, expected a boolean"},
      {"{" + base + R"(,"windows_cores":4294967296})",
       "invalid value: integer `4294967296`, expected an integer from 0 to 4294967295"},
      {"{" + base + R"(,"kvm":true})", "duplicate field `kvm`"},
      {R"({"gpus":[],"cpu_features":[],"kvm":false,"docker":true,"wsl":false})", "missing field `windows_gpus`"},
      {R"({"cpu_features":[],"docker":true,"wsl":false,"windows_gpus":[]})", "missing field `gpus`"},
      {R"({"gpus":[{"vendor":"nvidia"}],"cpu_features":[],"kvm":false,"docker":true,"wsl":false,"windows_gpus":[]})",
       "missing field `name`"},
      {R"({"gpus":[["nvidia","X"]],"cpu_features":[],"kvm":false,"docker":true,"wsl":false,"windows_gpus":[]})",
       "invalid length 2, expected struct Gpu with 5 elements"},
      {R"({"gpus":[["nvidia","X",null,null,null]],"cpu_features":[],"kvm":0,"docker":true,"wsl":false,"windows_gpus":[]})",
       "invalid type: integer `0`, expected a boolean"},
      {R"([[],[],false,true,false,[]])", ""},
      {R"([[],[],false,true,false])", "invalid length 5, expected struct StaticFacts with 11 elements"},
      {R"([[],[],false,true,false,[],null,null,null,false,null,1])", "trailing characters"},
      {R"("static")", "invalid type: string \"static\", expected struct StaticFacts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    auto s = read_static(c.text, &error);
    // An empty expected message means the text has to load; otherwise the wording must match
    // exactly.
    if (*c.error) {
      EXPECT_FALSE(s);
      EXPECT_EQ(error, c.error);
    } else {
      EXPECT_TRUE(s) << error;
    }
  }
  // The object form with a null payload means the same as the plain string "elevated". The table
  // checks just that it loads, so the values are checked here.
  auto elevated = read_static("{" + base + R"(,"interop":{"elevated":null}})");
  ASSERT_TRUE(elevated);
  EXPECT_EQ(elevated->interop, InteropLevel::Elevated);
  // nvcc is not in the text and falls back to false.
  EXPECT_FALSE(elevated->nvcc);
  EXPECT_TRUE(elevated->docker);
}

}  // namespace
