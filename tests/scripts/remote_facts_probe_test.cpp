// The probe verb on this machine: which keys come with which option words,
// the recorded footprints and memory peaks, running jobs, and the fact
// readers fed from fixture files and stand-in programs.
#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "pool/pool.hpp"
#include "scripts/remote_facts_harness.hpp"
#include "helper/shell.hpp"

namespace yarvo::test::remote_sh {
namespace {

const std::vector<std::string> kBase = {"mem_total", "mem_avail", "arch",   "hostname", "cores", "os",
                                        "epoch",     "load1",     "load5",  "load15",   "jobs",  "task_cap"};
const std::vector<std::string> kStatic = {"static", "cpu_flags", "kvm",   "docker",     "wsl",
                                          "winvideo", "interop", "winhw", "swap_total", "nvcc"};

std::vector<std::string> keys_without_gpus(const Pairs& pairs) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : pairs) {
    if (!k.starts_with("gpu.")) keys.push_back(k);
  }
  return keys;
}

std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::uint64_t disk_size(const fs::path& dir) {
  struct statvfs st {};
  EXPECT_EQ(::statvfs(dir.c_str(), &st), 0);
  return static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
}

struct WordsCase {
  std::string name;
  std::vector<std::string> words;
  std::vector<std::string> keys;  // in order, gpu.<n> lines left out
};

std::vector<WordsCase> words_cases() {
  const std::vector<std::string> mem(kBase.begin(), kBase.begin() + 2);
  const std::vector<std::string> rest(kBase.begin() + 2, kBase.end());
  return {
      {"None", {}, kBase},
      {"UnknownWordIgnored", {"whatever", "budget:x:1"}, kBase},
      {"Disk", {"disk"}, join(kBase, {"disk_used", "disk_free"})},
      {"DiskBudget", {"disk", "budget:0:1000"}, join(kBase, {"disk_used", "disk_free", "disk_max", "disk_min_free"})},
      {"BudgetWithoutDisk", {"budget:0:1000"}, kBase},
      {"Static", {"static"}, join(join(mem, kStatic), rest)},
      {"Tools", {"tools:git,nosuchtool-yarvo,a b"}, join(kBase, {"want.git", "want.nosuchtool-yarvo"})},
  };
}

class ProbeWords : public ::testing::TestWithParam<WordsCase> {};

// The default task cap comes with the run verb's job launch; until that is
// in the script, probe answers without it.
bool has_task_cap() {
  Helper helper;
  return helper.source_and_run("declare -F auto_task_cap").code == 0;
}

TEST_P(ProbeWords, KeysInOrder) {
  const WordsCase& c = GetParam();
  Helper helper;
  std::vector<std::string> words = {"probe", ".cache/yarvo"};
  words.insert(words.end(), c.words.begin(), c.words.end());
  const Result r = helper.call(words);
  ASSERT_EQ(r.code, 0) << r.err;
  const Pairs pairs = answer_pairs(r.out);
  std::vector<std::string> keys = c.keys;
  if (!has_task_cap()) std::erase(keys, "task_cap");
  EXPECT_EQ(keys_without_gpus(pairs), keys) << r.out;
  // The client's own parser takes every answer.
  EXPECT_TRUE(pool::parse_probe(r.out).has_value()) << r.out;
  EXPECT_EQ(value_of(pairs, "jobs"), "0");
  EXPECT_EQ(value_of(pairs, "os"), "linux");
  if (has_task_cap()) {
    EXPECT_NE(value_of(pairs, "task_cap").value_or(""), "");
  }
  // Probing writes nothing under the state root.
  EXPECT_FALSE(fs::exists(helper.home() / ".cache/yarvo"));
}

INSTANTIATE_TEST_SUITE_P(RemoteSh, ProbeWords, ::testing::ValuesIn(words_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(RemoteShProbe, DiskFiguresAndToolValues) {
  Helper helper;
  const fs::path root = helper.scratch() / "root";
  put_file(root / "work/r1/tree/a.bin", std::string(5000, 'a'));
  const Result r = helper.call({"probe", root.string(), "budget:0:1000", "disk", "static", "tools:git,nosuchtool-yarvo"});
  ASSERT_EQ(r.code, 0) << r.err;
  const Pairs pairs = answer_pairs(r.out);
  const std::uint64_t size = disk_size(helper.home());
  EXPECT_EQ(value_of(pairs, "disk_max"), std::to_string(std::min<std::uint64_t>(size / 5, 53687091200ull)));
  EXPECT_EQ(value_of(pairs, "disk_min_free"), "1000");
  const auto used = std::stoull(value_of(pairs, "disk_used").value_or("0"));
  EXPECT_GE(used, 5000u);
  EXPECT_LT(used, 5000u + 64 * 1024);
  EXPECT_EQ(value_of(pairs, "want.nosuchtool-yarvo"), "");
  EXPECT_TRUE(value_of(pairs, "want.git").value_or("").starts_with("git version ")) << r.out;
  EXPECT_EQ(pairs.front().first, "mem_total");
  EXPECT_EQ(value_of(pairs, "wsl"), "0");
  EXPECT_EQ(value_of(pairs, "interop"), "");
  const std::string flags = value_of(pairs, "cpu_flags").value_or("?");
  EXPECT_TRUE(flags.empty() || flags.find_first_not_of("avx2512fneo,") == std::string::npos) << flags;
}

TEST(RemoteShProbe, JobsCountsHeldWorkLocksOnly) {
  Helper helper;
  const fs::path root = helper.scratch() / "root";
  put_file(root / "work/held/lock", "");
  put_file(root / "work/free/lock", "");
  fs::create_directories(root / "work/nolock");
  HeldLock held(root / "work/held/lock");
  const Result r = helper.call({"probe", root.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(value_of(answer_pairs(r.out), "jobs"), "1");
  EXPECT_FALSE(fs::exists(root / "work/nolock/lock"));
}

TEST(RemoteShProbe, FootprintsAndMemoryPeaks) {
  Helper helper;
  const fs::path root = helper.scratch() / "root";
  put_file(root / "footprints/aaaa", "4096\n");
  put_file(root / "footprints/bbbb", "12x\n");
  put_file(root / "footprints/cccc", "");
  put_file(root / "mempeaks/aaaa", "5\n7\n9\n11\n13\n");
  put_file(root / "mempeaks/zero", "0\n0\n");
  put_file(root / "mempeaks/mixed", "junk\n300\n2x\n");
  const Result r = helper.call({"probe", root.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  const Pairs pairs = answer_pairs(r.out);
  const std::vector<std::string> keys = answer_keys(pairs);
  EXPECT_EQ(value_of(pairs, "footprint.aaaa"), "4096");
  EXPECT_EQ(std::count_if(keys.begin(), keys.end(), [](const auto& k) { return k.starts_with("footprint."); }), 1);
  EXPECT_EQ(value_of(pairs, "mempeak.aaaa"), "13");
  EXPECT_EQ(value_of(pairs, "mempeak.mixed"), "300");
  EXPECT_FALSE(value_of(pairs, "mempeak.zero").has_value());
  // A small footprint fits: the free space is told, the usage is not.
  EXPECT_TRUE(value_of(pairs, "disk_free").has_value()) << r.out;
  EXPECT_FALSE(value_of(pairs, "disk_used").has_value()) << r.out;
  auto parsed = pool::parse_probe(r.out);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->footprints.at("aaaa"), 4096u);
  EXPECT_EQ(parsed->mem_peaks.at("aaaa"), 13u);
}

TEST(RemoteShProbe, FootprintThatNoLongerFitsAddsTheUsage) {
  Helper helper;
  const fs::path root = helper.scratch() / "root";
  put_file(root / "footprints/big", "9000000000000000\n");
  const Result r = helper.call({"probe", root.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  const Pairs pairs = answer_pairs(r.out);
  EXPECT_TRUE(value_of(pairs, "disk_free").has_value()) << r.out;
  EXPECT_TRUE(value_of(pairs, "disk_used").has_value()) << r.out;
  // With the disk facts asked for, the check adds nothing twice.
  const Result disk = helper.call({"probe", root.string(), "disk"});
  const std::vector<std::string> keys = answer_keys(answer_pairs(disk.out));
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "disk_free"), 1);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "disk_used"), 1);
}

// ---- fact readers, fed from fixtures ------------------------------------------------

struct CpuCase {
  std::string name, cpuinfo, flags;
};

class CpuFlags : public ::testing::TestWithParam<CpuCase> {};

TEST_P(CpuFlags, WholeWordsOfFlagLines) {
  Helper helper;
  const fs::path info = helper.scratch() / "cpuinfo";
  put_file(info, GetParam().cpuinfo);
  const Result r = helper.source_and_run("PROC_CPUINFO=" + shell::quote(info.string()) + "\ncpu_flags");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, GetParam().flags);
}

INSTANTIATE_TEST_SUITE_P(
    RemoteSh, CpuFlags,
    ::testing::Values(CpuCase{"X86", "processor\t: 0\nflags\t\t: fpu sse avx512f avx2\n", "avx2,avx512f"},
                      CpuCase{"PartialWordsDoNotCount", "flags\t: avx2x xavx512f avx512fx\n", ""},
                      CpuCase{"Aarch64AsimdIsNeon", "Features\t: fp asimd evtstrm\n", "neon"},
                      CpuCase{"OtherLinesIgnored", "model name\t: avx2 box\nvmx flags\t: avx512f\n", ""},
                      CpuCase{"NoFile", "", ""}),
    [](const auto& info) { return info.param.name; });

struct PowerCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> files;  // relative path, content
  std::string out;
};

class PowerState : public ::testing::TestWithParam<PowerCase> {};

TEST_P(PowerState, Line) {
  Helper helper;
  const fs::path dir = helper.scratch() / "power_supply";
  fs::create_directories(dir);
  for (const auto& [path, content] : GetParam().files) put_file(dir / path, content);
  const Result r = helper.source_and_run("POWER_SUPPLY_DIR=" + shell::quote(dir.string()) + "\npower_state");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    RemoteSh, PowerState,
    ::testing::Values(
        PowerCase{"NoSupplies", {}, ""},
        PowerCase{"Discharging", {{"BAT0/type", "Battery\n"}, {"BAT0/status", "Discharging\n"}}, "power=battery\n"},
        PowerCase{"NotChargingIsMains", {{"BAT0/type", "Battery\n"}, {"BAT0/status", "Not charging\n"}}, "power=ac\n"},
        PowerCase{"UsbOnlineIsMains",
                  {{"BAT0/type", "Battery\n"}, {"BAT0/status", "Discharging\n"}, {"usb/type", "USB_PD\n"},
                   {"usb/online", "1\n"}},
                  "power=ac\n"},
        PowerCase{"MainsOffline",
                  {{"AC/type", "Mains\n"}, {"AC/online", "0\n"}, {"BAT0/type", "Battery\n"}, {"BAT0/status", "Discharging\n"}},
                  "power=battery\n"}),
    [](const auto& info) { return info.param.name; });

TEST(RemoteShFacts, WantFactsVersionLines) {
  Helper helper;
  stand_in(helper, "go", "echo \"go $1 go1.22\"\n");
  stand_in(helper, "java", "echo \"java $1 21\" >&2\nexit 1\n");
  const fs::path bin = stand_in(helper, "rustc", "printf 'rustc 1.80\\r\\nsecond line\\n'\n");
  const Result r = helper.source_and_run("PATH=" + shell::quote(bin.string()) + ":$PATH\n" +
                                         "want_facts go 'a b' '' java rustc nosuchtool-yarvo die");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "want.go=go version go1.22\nwant.java=java -version 21\nwant.rustc=rustc 1.80\n"
            "want.nosuchtool-yarvo=\nwant.die=\n");
}

TEST(RemoteShFacts, GpuLinesFromStandInTools) {
  Helper helper;
  stand_in(helper, "nvidia-smi",
           "if [ $# -eq 0 ]; then echo '| NVIDIA-SMI 550.1   Driver Version: 550.1   CUDA Version: 12.4 |'; exit 0; fi\n"
           "printf ' NVIDIA \\\\| RTX 4090 , 24564 MiB, 550.54 \\n,1,2\\n'\n");
  const fs::path bin = stand_in(helper, "rocm-smi",
                                "printf 'device,Card series,Card model\\ncard0,Radeon RX 7900,x\\ncard1, ,y\\nother,z\\n'\n");
  const Result r = helper.source_and_run("PATH=" + shell::quote(bin.string()) + ":$PATH\ngpu_lines");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "gpu.0=nvidia|NVIDIA  RTX 4090|24564|550.54|12.4\n"
            "gpu.1=amd|Radeon RX 7900|||\n"
            "gpu.2=amd|AMD GPU|||\n");
}

// ---- disk figures -------------------------------------------------------------------

TEST(RemoteShDisk, NumbersAndUnits) {
  Helper helper;
  const Result r = helper.source_and_run(
      "for b in 0 1023 1024 1536 3328599654 1099511627776 5629499534213120; do human \"$b\"; echo; done\n"
      "room_margin 1073741824:10 100; echo\n"
      "room_margin 1073741824:10 53687091200; echo\n"
      "min_of '' 5; echo; min_of 7 ''; echo; min_of 9 8; echo; min_of '' ''; echo\n"
      "budget_max / 1234; echo\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "0 B\n1023 B\n1.0 KiB\n1.5 KiB\n3.1 GiB\n1.0 TiB\n5120.0 TiB\n"
            "1073741824\n5368709120\n5\n7\n8\n\n1234\n");
}

struct BudgetCase {
  std::string name, wsl_letter, size;
  std::string budget;
};

class DefaultBudget : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(DefaultBudget, FifthOfTheDisk) {
  const BudgetCase& c = GetParam();
  Helper helper;
  const Result r = helper.source_and_run("real_size() { printf %s " + c.size + "; }\nWSL_LETTER=" + c.wsl_letter +
                                         "\nbudget_max / 0");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, c.budget);
}

INSTANTIATE_TEST_SUITE_P(RemoteSh, DefaultBudget,
                         ::testing::Values(BudgetCase{"TeraByte", "", "1000000000000", "53687091200"},
                                           BudgetCase{"HundredGigabytes", "", "100000000000", "20000000000"},
                                           BudgetCase{"WslHasNoCap", "C", "1000000000000", "200000000000"},
                                           BudgetCase{"Unknown", "", "''", "0"}),
                         [](const auto& info) { return info.param.name; });

// The probe asks one df for the free room and the size the default budget
// is a fifth of; its lines read as when each figure had a df of its own.
TEST(RemoteShDisk, ProbeFreeRoomAndBudgetFromOneDf) {
  Helper helper;
  const fs::path bin = stand_in(helper, "df",
                                "for a; do case $a in --output=*) o=${a#--output=} ;; esac; done\n"
                                "if [ \"$DF_MODE\" = fail ]; then echo 'df: no file system' >&2; exit 1; fi\n"
                                "echo \"$o\" >>\"$DF_LOG\"\n"
                                "case $o in\n"
                                "avail) printf '    Avail\\n  123\\n' ;;\n"
                                "size) printf ' 1B-blocks\\n  4560\\n' ;;\n"
                                "avail,size) printf '    Avail 1B-blocks\\n      123      4560\\n' ;;\n"
                                "esac\n");
  const fs::path log = helper.scratch() / "df.log";
  const struct {
    std::string mode, lines;
  } cases[] = {
      {"ok", "disk_free=123\ndisk_max=912\ndisk_min_free=7\n"},
      {"fail", "disk_free=\ndisk_max=0\ndisk_min_free=7\n"},
  };
  for (const auto& c : cases) {
    fs::remove(log);
    const Result r = helper.source_and_run("PATH=" + shell::quote(bin.string()) + ":$PATH DF_MODE=" + c.mode +
                                           " DF_LOG=" + shell::quote(log.string()) + "\nexport DF_MODE DF_LOG\n" +
                                           "verb_probe " + shell::quote((helper.scratch() / "root").string()) +
                                           " disk budget:0:7 | grep -E '^disk_(free|max|min_free)='");
    ASSERT_EQ(r.code, 0) << c.mode << ": " << r.err;
    EXPECT_EQ(r.out, c.lines) << c.mode;
    if (c.mode == "ok") {
      EXPECT_EQ(read_file(log), "avail,size\n");
    }
  }
}

TEST(RemoteShDisk, WindowsReserve) {
  Helper helper;
  const Result r = helper.source_and_run(
      "wsl_drive_size() { printf %s \"$SIZE\"; }\n"
      "WSL_LETTER=C\n"
      "for w in auto:500000000000 auto:200000000000 auto: 123:1 '':1 x1:1; do\n"
      "  WIN_RESERVE=${w%%:*} SIZE=${w#*:}; win_reserve_bytes; echo\n"
      "done\n"
      "WSL_LETTER= WIN_RESERVE=auto; win_reserve_bytes; echo\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "25000000000\n16106127360\n16106127360\n123\n0\n0\n0\n");
}

TEST(RemoteShDisk, WslMountsAndDriveChoice) {
  Helper helper;
  const fs::path s = helper.scratch();
  const fs::path c = s / "mnt/c", d = s / "mnt/d";
  put_file(d / "Users/me/AppData/Local/Packages/Ubuntu/LocalState/ext4.vhdx", "");
  fs::create_directories(c);
  put_file(s / "mounts", "/dev/sdc / ext4 rw 0 0\nC:\\134 " + c.string() + " 9p rw,aname=drvfs;path=C:\\ 0 0\n" +
                             "d: " + d.string() + " drvfs rw 0 0\nnone /mnt/x drvfs rw 0 0\n");
  put_file(s / "version", "Linux version 5.15.153.1-Microsoft-standard-WSL2\n");
  put_file(s / "root/.keep", "");
  const std::string setup = "PROC_MOUNTS=" + shell::quote((s / "mounts").string()) +
                            "\nPROC_VERSION=" + shell::quote((s / "version").string()) + "\n";
  const Result mounts = helper.source_and_run(setup + "wsl_mounts");
  EXPECT_EQ(mounts.out, "C " + c.string() + "\nD " + d.string() + "\n");

  // The drive that holds a virtual disk is found and remembered.
  const std::string init = "wsl_drive_init " + shell::quote((s / "root").string()) +
                           "\nprintf '%s|%s|%s\\n' \"$WSL_LETTER\" \"$WSL_MNT\" \"$WSL_SRC\"";
  const Result found = helper.source_and_run(setup + init);
  ASSERT_EQ(found.code, 0) << found.err;
  EXPECT_EQ(found.out, "D|" + d.string() + "|found\n");
  EXPECT_EQ(read_file(s / "root/wsl-drive"), "D " + d.string() + "\n");

  // Without a virtual disk, drive C is assumed.
  fs::remove_all(d / "Users");
  fs::remove(s / "root/wsl-drive");
  EXPECT_EQ(helper.source_and_run(setup + init).out, "C|" + c.string() + "|assumed\n");

  // No drvfs line: the automount root of wsl.conf.
  put_file(s / "mounts", "/dev/sdc / ext4 rw 0 0\n");
  put_file(s / "wsl.conf", "[boot]\nroot = /nope/\n[automount]\n root = " + (s / "mnt").string() + "/ \n");
  EXPECT_EQ(helper.source_and_run(setup + "WSL_CONF=" + shell::quote((s / "wsl.conf").string()) + "\nwsl_mounts").out,
            "C " + c.string() + "\n");

  // Off WSL nothing is looked up.
  put_file(s / "version", "Linux version 6.1.0-18-amd64\n");
  EXPECT_EQ(helper.source_and_run(setup + init).out, "||\n");
}

}  // namespace
}  // namespace yarvo::test::remote_sh
