// Requirements from --needs/--prefers arguments and their evaluation against
// synthetic probes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "pool/needs.hpp"
#include "pool/pool.hpp"
#include "support/log_capture.hpp"

namespace yarvo::needs {
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `Explanation`; failures then show the text and not raw bytes.
void PrintTo(const Explanation& e, std::ostream* out) { *out << (e.met ? "met: " : "unmet: ") << e.text; }
}  // namespace yarvo::needs

namespace {

using namespace yarvo;
using namespace yarvo::needs;

// Text that doesn't parse fails the test and yields a `Kvm` term, so callers always get a usable
// value. The function can share its name with the `term` namespace because lookup before `::`
// passes over functions.
NeedTerm term(const std::string& text) {
  auto parsed = parse_term(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? parsed.value() : NeedTerm{term::Kvm{}};
}

facts::Gpu gpu(std::string vendor, std::string name, std::optional<std::uint64_t> mib,
               std::optional<std::string> cuda = std::nullopt) {
  return facts::Gpu{std::move(vendor), std::move(name), mib, std::nullopt, std::move(cuda)};
}

// Setting `hw` marks the static facts as probed. An empty GPU list therefore means that no GPU was
// found, not that nobody looked.
pool::Probe probe_with_gpus(std::vector<facts::Gpu> gpus) {
  pool::Probe p;
  p.arch = "x86_64";
  p.cores = 8;
  p.facts.hw = facts::StaticFacts{};
  p.facts.hw->gpus = std::move(gpus);
  return p;
}

Explanation explain(const std::string& text, const pool::Probe& probe, const HostConfig& host = {}) {
  return explain_term(term(text), host, probe);
}

// Three needs come out: `gpu`, `mem>=16G` and `gpu` again. Repeats are kept, while empty and blank
// pieces are dropped without an error.
TEST(Requirements, SplitsArgumentsAtCommas) {
  auto r = parse_requirements({"gpu,mem>=16G", "gpu,,", " , "}, {"cpu=avx2"});
  ASSERT_TRUE(r);
  ASSERT_EQ(r.value().needs.size(), 3u);
  EXPECT_EQ(render_term(r.value().needs[1]), "mem>=16G");
  EXPECT_EQ(r.value().prefers, (std::vector<NeedTerm>{term::Cpu{"avx2"}}));
  EXPECT_FALSE(r.value().pool_os);
  EXPECT_FALSE(r.value().ignore_footprint);

  // The piece is shown as written, blanks included.
  auto bad = parse_requirements({"gpu, mem"}, {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().fmt_display().starts_with("cannot use requirement ` mem`: `mem` needs a value."));

  // Needs are read before prefers.
  auto both = parse_requirements({"os"}, {"bogus"});
  ASSERT_FALSE(both);
  EXPECT_TRUE(both.error().fmt_display().starts_with("cannot use requirement `os`"));
}

// Only a need blocks the default: `os=linux` among the prefers still lets `windows` in. With an
// `os` need, even a `pool_os` that was already set is cleared.
TEST(Requirements, DefaultOsGivesWayToAnOsNeed) {
  yarvo::testing::LogCapture log;
  auto plain = with_default_os(parse_requirements({"gpu"}, {"os=linux"}).value(), "windows");
  EXPECT_EQ(plain.pool_os, "windows");
  auto os_need = parse_requirements({"os=windows"}, {}).value();
  os_need.pool_os = "linux";
  EXPECT_FALSE(with_default_os(os_need, "windows").pool_os);
  EXPECT_NE(log.text().find("default pool OS"), std::string::npos);
}

// `facts.hw` stays empty here, so a missing fact counts as unmet with a reason of its own,
// distinct from a fact that was probed and found absent. `evaluate` puts the term in front of that
// reason in `lacks`.
TEST(Evaluate, UnprobedStaticFactsSayWhatIsMissing) {
  pool::Probe p;
  p.arch = "x86_64";
  p.cores = 4;
  const struct {
    const char* term;
    const char* reason;
  } cases[] = {{"gpu", "GPU facts not probed yet"},     {"gpu=cuda", "GPU facts not probed yet"},
               {"gpu-mem>=8G", "GPU facts not probed yet"}, {"cuda>=12", "GPU facts not probed yet"},
               {"cpu=avx2", "CPU features not probed yet"}, {"kvm", "KVM not probed yet"},
               {"docker", "docker not probed yet"},          {"mem>=1G", "RAM unknown"},
               {"os=linux", "OS unknown"},                   {"disk>=1G", "free disk unknown"}};
  for (const auto& c : cases) EXPECT_EQ(explain(c.term, p), (Explanation{false, c.reason})) << c.term;
  auto verdict = evaluate(parse_requirements({"gpu", "cpu=avx2"}, {}).value(), HostConfig{}, p);
  EXPECT_EQ(verdict.lacks,
            (std::vector<std::string>{"gpu: GPU facts not probed yet", "cpu=avx2: CPU features not probed yet"}));
}

TEST(Evaluate, GpuVendorsMemoryAndCuda) {
  // 20480 MiB divided by 1024 gives the 20 GiB shown. When the vendor is wrong, the reason names
  // the GPU that is there.
  auto amd = probe_with_gpus({gpu("amd", "RX 7900", 20480)});
  EXPECT_EQ(explain("gpu=cuda", amd), (Explanation{false, "has RX 7900 20 GiB, not gpu=cuda"}));
  EXPECT_EQ(explain("gpu=rocm", amd), (Explanation{true, "RX 7900 20 GiB"}));

  // The first GPU of the vendor counts.
  auto mixed = probe_with_gpus({gpu("amd", "A", 1024), gpu("nvidia", "N1", 2048), gpu("nvidia", "N2", 4096)});
  EXPECT_EQ(explain("gpu=cuda", mixed), (Explanation{true, "N1 2 GiB"}));
  EXPECT_EQ(explain("gpu", mixed), (Explanation{true, "A 1 GiB"}));

  // The largest GPU decides: 24576 MiB is 24 GiB, enough for 16G but not for 32G. The size has no
  // decimals when the term is met and one when it isn't.
  auto two = probe_with_gpus({gpu("nvidia", "small", 8192), gpu("nvidia", "big", 24576)});
  EXPECT_EQ(explain("gpu-mem>=16G", two), (Explanation{true, "big 24 GiB"}));
  EXPECT_EQ(explain("gpu-mem>=32G", two), (Explanation{false, "largest GPU has 24.0 GiB"}));
  // Of equally large GPUs the last is taken; unknown memory is passed over.
  auto ties = probe_with_gpus({gpu("nvidia", "first", 8192), gpu("nvidia", "x", std::nullopt), gpu("nvidia", "last", 8192)});
  EXPECT_EQ(explain("gpu-mem>=8G", ties), (Explanation{true, "last 8 GiB"}));
  // Memory is called unknown only when no GPU reports a size; in the case above, the one without a
  // size didn't matter.
  EXPECT_EQ(explain("gpu-mem>=8G", probe_with_gpus({gpu("nvidia", "x", std::nullopt)})),
            (Explanation{false, "GPU memory unknown"}));

  // The highest readable version decides. `twelve` can't be read as one and is passed over,
  // leaving 12.4 ahead of 11.8, which meets 12.1 but not 12.5.
  auto cuda = probe_with_gpus({gpu("nvidia", "old", 1024, "11.8"), gpu("nvidia", "new", 1024, "12.4"),
                               gpu("nvidia", "odd", 1024, "twelve")});
  EXPECT_EQ(explain("cuda>=12.1", cuda), (Explanation{true, "CUDA 12.4 (new)"}));
  EXPECT_EQ(explain("cuda>=12.5", cuda), (Explanation{false, "has CUDA 12.4"}));
  // A shorter prefix is the lower version.
  EXPECT_EQ(explain("cuda>=12.0", probe_with_gpus({gpu("nvidia", "g", 1, "12")})),
            (Explanation{false, "has CUDA 12"}));
  // Equal versions: the last GPU; the fact shows the parsed version.
  EXPECT_EQ(explain("cuda>=12", probe_with_gpus({gpu("nvidia", "a", 1, "+12.4"), gpu("nvidia", "b", 1, "12.4")})),
            (Explanation{true, "CUDA 12.4 (b)"}));
  // No version on any GPU has its own reason, apart from a version that is too low.
  EXPECT_EQ(explain("cuda>=12", probe_with_gpus({gpu("nvidia", "a", 1)})),
            (Explanation{false, "no CUDA version reported"}));
}

TEST(Evaluate, NoGpuReasons) {
  auto none = probe_with_gpus({});
  EXPECT_EQ(explain("gpu", none).text, "no GPU visible");
  none.facts.hw->wsl = true;
  // Of the two Windows adapters only the NVIDIA one appears in the hint; the basic display entry
  // is left out.
  none.facts.hw->windows_gpus = {"Microsoft Basic Display", "NVIDIA GeForce RTX 3060"};
  EXPECT_EQ(explain("gpu=cuda", none).text,
            "no GPU visible (Windows has NVIDIA GeForce RTX 3060 but WSL cannot see it)");
}

// Limits are inclusive: 16 cores, 64 GiB of RAM and 50 GiB of disk meet terms of exactly that size
// and fail at one more. `amd64` satisfies `arch=x86_64`, and the text keeps the probe's spelling.
// OS names and labels ignore case, but a label is shown as the term wrote it. `docker` was never
// set, and since `hw` is present it reads as not working, not as unprobed.
TEST(Evaluate, HostFactsAndLabels) {
  pool::Probe p = probe_with_gpus({});
  p.arch = "amd64";
  p.cores = 16;
  p.disk_free = 50ull << 30;
  p.facts.mem_total = 64ull << 30;
  p.facts.os = "linux";
  p.facts.hw->cpu_features = {"avx2"};
  p.facts.hw->kvm = true;
  HostConfig host;
  host.labels = {"gpu-BOX"};
  const struct {
    const char* term;
    bool met;
    const char* text;
  } cases[] = {{"arch=x86_64", true, "amd64"},       {"arch=aarch64", false, "is amd64"},
               {"cores>=16", true, "16 cores"},      {"cores>=17", false, "has 16 cores"},
               {"mem>=64G", true, "64.0 GiB RAM"},   {"mem>=65G", false, "has 64.0 GiB RAM"},
               {"os=LINUX", true, "linux"},          {"os=windows", false, "is linux"},
               {"cpu=avx2", true, "avx2"},           {"cpu=avx512f", false, "no avx512f"},
               {"kvm", true, "/dev/kvm usable"},     {"docker", false, "docker does not work"},
               {"disk>=50G", true, "50.0 GiB free"}, {"disk>=51G", false, "has 50.0 GiB free"},
               {"label=GPU-box", true, "labelled GPU-box"}, {"label=other", false, "not labelled so"}};
  for (const auto& c : cases) EXPECT_EQ(explain(c.term, p, host), (Explanation{c.met, c.text})) << c.term;
}

// With 8 cores, `cores>=4` is listed twice, once as a need and once as a prefer, since matches
// aren't merged. The other three prefers fail without a trace in `matches` and without spoiling
// `ok()`, which leaves `met_prefers` at 1.
TEST(Evaluate, MatchesAndPrefers) {
  pool::Probe p = probe_with_gpus({});
  p.cores = 8;
  auto r = parse_requirements({"cores>=4"}, {"cores>=4", "kvm", "cores>=64", "docker"}).value();
  auto verdict = evaluate(r, HostConfig{}, p);
  EXPECT_TRUE(verdict.ok());
  EXPECT_EQ(verdict.met_prefers, 1u);
  ASSERT_EQ(verdict.matches.size(), 2u);
  EXPECT_EQ(verdict.matches[0], (NeedMatch{"cores>=4", "8 cores", "need"}));
  EXPECT_EQ(verdict.matches[1], (NeedMatch{"cores>=4", "8 cores", "prefer"}));
  EXPECT_EQ(join_names(verdict.matches), "cores>=4 (8 cores), cores>=4 (8 cores)");
  // The keys keep the order kind, term, fact. A default nlohmann object would sort them and put
  // `fact` first, so `to_json` must build the ordered kind.
  EXPECT_EQ(verdict.matches[0].to_json().dump(), R"({"kind":"need","term":"cores>=4","fact":"8 cores"})");

  // With no needs at all the verdict is ok, even when every prefer fails.
  auto none = evaluate(parse_requirements({}, {"kvm", "docker", "cores>=64"}).value(), HostConfig{}, p);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.met_prefers, 0u);
  EXPECT_TRUE(none.matches.empty());
}

}  // namespace
