// The words of the helper's `run` verb.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.hpp"
#include "config/config.hpp"
#include "pool/needs.hpp"
#include "sync/repo.hpp"
#include "run/words.hpp"
#include "sync/sync.hpp"

namespace yarvo::run {
namespace {

repo::Repo sample_repo() { return repo::Repo{"/w/proj", "proj", "0123456789abcdef", "fedcba9876543210", "lap"}; }

// Each text must parse, because the result's value is taken without a check.
std::vector<needs::NeedTerm> terms(const std::vector<std::string>& texts) {
  std::vector<needs::NeedTerm> out;
  for (const auto& t : texts) out.push_back(needs::parse_term(t).value());
  return out;
}

// Words are read by position: ten fixed ones at 0 to 9, the limits at 10, then any extra words, a
// "--" and the command. With one extra word and a three-word command that gives 10 + 1 + 1 + 1 + 3
// = 16.
TEST(HelperRunArgs, DefaultsLayOutTheTenWordsThenLimits) {
  const Config config;
  const auto inv = helper_run_args(config, "low", sample_repo(), "1-00000001-2", false, {"slot-wait:300"},
                                   {"make", "--", "-j2"});
  EXPECT_EQ(inv.program, "run");
  // Fatal on purpose: the checks below index up to 15 and would read past the end of a shorter
  // list.
  ASSERT_EQ(inv.args.size(), 16u);
  EXPECT_EQ(inv.args[0], ".cache/yarvo");
  EXPECT_EQ(inv.args[1], "1-00000001-2");
  EXPECT_EQ(inv.args[2], "0123456789abcdef");
  EXPECT_EQ(inv.args[3], "0");
  EXPECT_EQ(inv.args[4], "4");
  EXPECT_FALSE(inv.args[5].empty());
  // Here the first field is the cache lifetime in seconds (604800 is 7 days), the fourth the disk
  // cap and the fifth the free-space floor in bytes (10737418240 is 10 GiB); the disk sizes row
  // below changes these three.
  EXPECT_EQ(inv.args[6], "604800:86400:259200:0:10737418240:2147483648");
  EXPECT_EQ(inv.args[7], "low");
  EXPECT_EQ(inv.args[8], "1");
  EXPECT_EQ(inv.args[9], "");  // no keep entries: still an argument
  EXPECT_EQ(inv.args[10], "limits:auto::");
  EXPECT_EQ(inv.args[11], "slot-wait:300");
  EXPECT_EQ(inv.args[12], "--");
  EXPECT_EQ(inv.args[13], "make");
  EXPECT_EQ(inv.args[14], "--");  // a command word "--" is just a word
  EXPECT_EQ(inv.args[15], "-j2");
}

TEST(HelperRunArgs, SettingsChangeTheirWords) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*set)(Config&);
    std::size_t index;
    std::string word;
  };
  // Unusable values fall back instead of failing: 0 slots becomes 1, a CPU limit without % or a
  // memory limit of 0 leaves its field empty, yet the colons stay so later fields keep their
  // place.
  const Case cases[] = {
      {"slots 0 sends 1", [](Config& c) { c.defaults.target_slots = 0; }, 4, "1"},
      {"slots 7", [](Config& c) { c.defaults.target_slots = 7; }, 4, "7"},
      {"cpu with %", [](Config& c) { c.defaults.job_cpu = "800%"; }, 10, "limits:auto:800:"},
      {"cpu without %", [](Config& c) { c.defaults.job_cpu = "800"; }, 10, "limits:auto::"},
      {"tasks and memory",
       [](Config& c) {
         c.defaults.job_tasks = 64;
         // 2G counts in powers of 1024: 2 * 1024^3 = 2147483648. The CPU field between tasks and
         // memory stays empty.
         c.defaults.job_memory = "2G";
       },
       10, "limits:64::2147483648"},
      {"memory 0", [](Config& c) { c.defaults.job_memory = "0"; }, 10, "limits:auto::"},
      {"keep entries", [](Config& c) { c.defaults.keep = {"node_modules", ".venv"}; }, 9,
       base64::encode("node_modules\n.venv")},
      {"keep_ignored off", [](Config& c) { c.defaults.keep_ignored = false; }, 8, "0"},
      {"disk sizes",
       [](Config& c) {
         c.defaults.max_disk = "1T";
         // A size that does not parse is sent as 0, while 1T beside it becomes 1024^4 =
         // 1099511627776.
         c.defaults.min_free = "bogus";
         // Only the 60 reaches the word; the second field is dropped, not rounded up.
         c.defaults.cache_ttl = {60, 500000000};
       },
       6, "60:86400:259200:1099511627776:0:2147483648"},
  };
  for (const auto& c : cases) {
    // A fresh Config per row keeps one row's setting from leaking into the next.
    Config config;
    c.set(config);
    const auto inv = helper_run_args(config, "normal", sample_repo(), "r", true, {}, {"true"});
    EXPECT_EQ(inv.args.at(c.index), c.word) << c.name;
    EXPECT_EQ(inv.args.at(3), "1") << c.name;
    // With no extra words the separator moves up to index 11, directly after the limits.
    EXPECT_EQ(inv.args.at(11), "--") << c.name;
  }
}

TEST(HelperRunArgs, PerHostValuesButRootOnlyFromDefaults) {
  Config config;
  config.defaults.remote_root = "/srv/yarvo";
  HostConfig host;
  host.name = "h";
  host.job_cpu = "150%";
  host.min_free = "1G";
  // for_host lays the host's values over the defaults, so 150% and 1G (1073741824) show up in
  // their words while unset fields keep the default numbers.
  const auto inv = helper_run_args(config.for_host(host), "owner", sample_repo(), "r", false, {}, {"x"});
  EXPECT_EQ(inv.args[0], "/srv/yarvo");
  EXPECT_EQ(inv.args[6], "604800:86400:259200:0:1073741824:2147483648");
  EXPECT_EQ(inv.args[7], "owner");
  EXPECT_EQ(inv.args[10], "limits:auto:150:");
}

TEST(ExtraWords, OrderAndRouteAndGpu) {
  Config config;
  config.defaults.gpu_jobs = 3;
  HostConfig host;
  host.name = "h";
  const duration::Duration wait{90, 700000000};
  struct Case {
    std::vector<std::string> needs;
    std::optional<std::uint32_t> host_gpu_jobs;
    std::optional<std::string> verify;
    remote::HelperRoute route;
    std::vector<std::string> words;
  };
  // The order is fixed: gpu-slots, verify, slot-wait, room, reserve. A gpu, cuda or gpu-mem term
  // brings gpu-slots, a plain mem term does not, and room and reserve go out only on the Unix
  // route. The wait of {90, 700000000} is cut to 90.
  const Case cases[] = {
      {{}, {}, {}, remote::HelperRoute::Unix, {"slot-wait:90", "room:1073741824:10", "reserve:auto"}},
      {{"mem>=16G"}, {}, {}, remote::HelperRoute::WindowsSsh, {"slot-wait:90"}},
      {{"gpu"}, {}, "verify:1:changed", remote::HelperRoute::WindowsInterop,
       {"gpu-slots:3", "verify:1:changed", "slot-wait:90"}},
      {{"mem>=1G", "cuda>=12.1"}, 2, {}, remote::HelperRoute::Unix,
       {"gpu-slots:2", "slot-wait:90", "room:1073741824:10", "reserve:auto"}},
      {{"gpu-mem>=8G"}, {}, {}, remote::HelperRoute::WindowsSsh, {"gpu-slots:3", "slot-wait:90"}},
  };
  for (const auto& c : cases) {
    // The host is shared by the rows, so this also clears the count: without it the 2 of the
    // fourth row would replace the default 3 in the fifth.
    host.gpu_jobs = c.host_gpu_jobs;
    EXPECT_EQ(extra_words(terms(c.needs), config, host, c.verify, wait, c.route), c.words);
  }
}

TEST(ExtraWords, ReserveFromHostElseDefaults) {
  Config config;
  config.defaults.win_reserve = "off";
  HostConfig host;
  EXPECT_EQ(config.helper_win_reserve(&host), "0");
  host.win_reserve = "10G";
  EXPECT_EQ(config.helper_win_reserve(&host), "10737418240");
  host.win_reserve = "nonsense";
  // An unreadable host value gives auto and does not fall back to the defaults' off, which would
  // be 0; only an unset value or a null host does that.
  EXPECT_EQ(config.helper_win_reserve(&host), "auto");
  EXPECT_EQ(config.helper_win_reserve(nullptr), "0");
}

}  // namespace
}  // namespace yarvo::run
