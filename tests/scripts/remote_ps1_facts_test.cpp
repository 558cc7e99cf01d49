// probe, doctor, auto-gc and the shard detection of run under both helper
// scripts: remote.sh under bash and remote.ps1 under pwsh on one state
// root, each answer held against the other's. Keys and fields that differ
// by design are named where they are left out. What pwsh on Linux cannot
// run is not compared: the Windows memory, load and processor-feature
// calls, the management interface (winvideo, the operating system's
// caption) and the hidden start of the background gc.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <set>

#include "base/base64.hpp"
#include "scripts/remote_facts_harness.hpp"
#include "scripts/remote_run_fixture.hpp"
#include "helper/shell.hpp"
#include "support/session_answers.hpp"

namespace yarvo::test::remote_sh {
namespace {

const std::string kRepo = "0123456789abcdef";
const std::string kOtherRepo = "fedcba9876543210";

std::map<std::string, std::string> as_map(const Pairs& pairs) {
  std::map<std::string, std::string> m;
  for (const auto& [k, v] : pairs) EXPECT_TRUE(m.emplace(k, v).second) << "twice: " << k;
  return m;
}

struct KeySplit {
  std::set<std::string> only_sh, only_ps;
};

// Every key both print must carry the same value, except the `loose` ones,
// which the caller checks itself.
KeySplit compare_answers(const std::map<std::string, std::string>& sh, const std::map<std::string, std::string>& ps,
                         const std::set<std::string>& loose) {
  KeySplit split;
  for (const auto& [k, v] : sh) {
    const auto it = ps.find(k);
    if (it == ps.end()) {
      split.only_sh.insert(k);
    } else if (!loose.contains(k)) {
      EXPECT_EQ(it->second, v) << k;
    }
  }
  for (const auto& [k, v] : ps) {
    if (!sh.contains(k)) split.only_ps.insert(k);
  }
  return split;
}

long long num(const std::map<std::string, std::string>& m, const std::string& key) {
  const auto it = m.find(key);
  if (it == m.end() || it->second.empty() || it->second.find_first_not_of("0123456789") != std::string::npos) {
    ADD_FAILURE() << key << " is not a number: " << (it == m.end() ? "(missing)" : it->second);
    return -1;
  }
  return std::stoll(it->second);
}

struct Call {
  std::vector<std::string> words;
  std::string input;
};

// The calls through one remote.ps1 session, one PowerShell start for all.
std::vector<Result> ps_session(const Helper& ps, const std::vector<Call>& calls) {
  std::string frames;
  for (const Call& c : calls) frames += session::request_frame(c.words, c.input).value();
  const Result served = ps.call({"session"}, frames);
  EXPECT_EQ(served.code, 0) << served.err;
  EXPECT_TRUE(served.out.starts_with("yarvo-session1\n")) << served.out;
  std::vector<Result> results;
  if (served.out.size() > 15) {
    for (auto& a : yarvo::testing::session_answers(std::string_view(served.out).substr(15))) {
      results.push_back({a.code, std::move(a.out), std::move(a.err), false});
    }
  }
  EXPECT_EQ(results.size(), calls.size()) << served.out;
  results.resize(calls.size());
  return results;
}

class BothScriptsAnswer : public ::testing::Test {
 protected:
  BothScriptsAnswer() : root_(sh_.scratch() / "root"), bin_(sh_.scratch() / "bin") {}

  void SetUp() override {
    YARVO_NEED_PWSH();
    // A GPU tool and a project tool both scripts find first on PATH.
    put_file(bin_ / "nvidia-smi",
             "#!/bin/sh\ncase \"$1\" in\n"
             "--query-gpu=*) printf 'NVIDIA GeForce RTX 4090, 24564, 550.54.14\\n Tesla T4 , 15360 MiB, 550.54 .14\\n' ;;\n"
             "*) printf '| NVIDIA-SMI 550.54.14   Driver Version: 550.54.14   CUDA Version: 12.4     |\\n' ;;\n"
             "esac\n",
             fs::perms(0755));
    put_file(bin_ / "yarvo-fake-tool", "#!/bin/sh\necho 'fake-tool 1.2.3'\necho 'second line'\n", fs::perms(0755));
    put_file(bin_ / "cargo-nextest", "#!/bin/sh\necho \"cargo-nextest $1 $2 0.9.70\"\n", fs::perms(0755));
    put_file(bin_ / "sccache", "#!/bin/sh\nexit 0\n", fs::perms(0755));
    sh_.prepend_path(bin_);
    ps_.prepend_path(bin_);
  }

  struct Answers {
    Result sh_result, ps_result;
    std::map<std::string, std::string> sh, ps;
  };
  // Both scripts' answers to the same words; each must end well and quietly.
  void answer_both(const std::vector<std::string>& words, Answers& a) {
    a.sh_result = sh_.call(words);
    a.ps_result = ps_.call(words);
    ASSERT_EQ(a.sh_result.code, 0) << a.sh_result.err;
    ASSERT_EQ(a.ps_result.code, 0) << a.ps_result.err;
    EXPECT_EQ(a.sh_result.err, "");
    EXPECT_EQ(a.ps_result.err, "");
    a.sh = as_map(answer_pairs(a.sh_result.out));
    a.ps = as_map(answer_pairs(a.ps_result.out));
  }

  Helper sh_{Script::Sh};
  Helper ps_{Script::Ps};
  fs::path root_, bin_;
};

TEST_F(BothScriptsAnswer, Probe) {
  put_file(root_ / "work/r1/tree/a.bin", std::string(5000, 'a'));
  put_file(root_ / "work/idle/lock", "");
  put_file(root_ / "work/held/lock", "");
  HeldLock held(root_ / "work/held/lock");
  const std::vector<std::string> words = {"probe",  root_.string(), "disk", "budget:0:1000", "static",
                                          "tools:git,yarvo-fake-tool,nosuchtool-yarvo,a b"};
  Answers both;
  ASSERT_NO_FATAL_FAILURE(answer_both(words, both));
  const auto& sh = both.sh;
  const auto& ps = both.ps;
  const KeySplit split =
      compare_answers(sh, ps, {"epoch", "mem_avail", "load1", "load5", "load15", "disk_used", "disk_free"});
  // By design: remote.ps1 has no task cap and, off WSL, no interop facts,
  // swap or nvcc.
  EXPECT_EQ(split.only_sh, (std::set<std::string>{"task_cap", "interop", "winhw", "swap_total", "nvcc"})) << both.sh_result.out;
  EXPECT_EQ(split.only_ps, std::set<std::string>{}) << both.ps_result.out;

  EXPECT_EQ(sh.at("jobs"), "1");
  EXPECT_EQ(sh.at("gpu.0"), "nvidia|NVIDIA GeForce RTX 4090|24564|550.54.14|12.4");
  EXPECT_EQ(sh.at("gpu.1"), "nvidia|Tesla T4|15360|550.54.14|12.4");
  EXPECT_EQ(sh.at("want.yarvo-fake-tool"), "fake-tool 1.2.3");
  EXPECT_EQ(sh.at("want.nosuchtool-yarvo"), "");
  EXPECT_EQ(sh.at("disk_min_free"), "1000");
  EXPECT_LE(std::llabs(num(sh, "epoch") - num(ps, "epoch")), 60);
  EXPECT_GT(num(sh, "mem_avail"), 0);
  EXPECT_GT(num(ps, "mem_avail"), 0);
  for (const char* k : {"load1", "load5", "load15"}) {
    EXPECT_TRUE(std::regex_match(sh.at(k), std::regex("[0-9]+\\.[0-9]{2}"))) << k << "=" << sh.at(k);
    EXPECT_TRUE(std::regex_match(ps.at(k), std::regex("[0-9]+\\.[0-9]{2}"))) << k << "=" << ps.at(k);
  }
  // The same disk, read a moment apart while other tests write to it.
  EXPECT_LE(std::llabs(num(sh, "disk_free") - num(ps, "disk_free")), 1ll << 30);
  // remote.ps1 sums the lengths of the files; du counts the directories too.
  EXPECT_EQ(num(ps, "disk_used"), 5000);
  EXPECT_GE(num(sh, "disk_used"), 5000);
}

TEST_F(BothScriptsAnswer, Doctor) {
  fs::create_directories(root_);
  const std::vector<std::string> words = {"doctor", root_.string(), "git", "yarvo-fake-tool", "nosuchtool-yarvo", "a;b"};
  Answers both;
  ASSERT_NO_FATAL_FAILURE(answer_both(words, both));
  const auto& sh = both.sh;
  const auto& ps = both.ps;
  // By design: remote.ps1 calls any C compiler "present", names the
  // operating system only on Windows ("linux" elsewhere) and reads sshd's
  // setting from sshd_config alone, where remote.sh asks sshd -T and the
  // drop-in files first.
  const KeySplit split = compare_answers(sh, ps, {"epoch", "disk_free", "tool.cc", "os", "password_auth", "home"});
  EXPECT_EQ(split.only_sh,
            (std::set<std::string>{"proxy_vars", "kernel", "tool.brew", "mem_total", "mem_avail", "cores", "root_fs",
                                   "root_free", "root_size", "root_noexec", "tmp_fs", "tmp_free", "tmp_size",
                                   "tmp_noexec", "root_case_insensitive", "interop", "winhw", "swap_total", "nvcc"}))
      << both.sh_result.out;
  EXPECT_EQ(split.only_ps, std::set<std::string>{"tool.winget"}) << both.ps_result.out;

  EXPECT_EQ(sh.at("tool.cargo-nextest"), "cargo-nextest nextest --version 0.9.70");
  EXPECT_EQ(sh.at("tool.sccache"), "present");
  EXPECT_EQ(sh.at("want.yarvo-fake-tool"), "fake-tool 1.2.3");
  EXPECT_EQ(sh.at("gpu.0"), "nvidia|NVIDIA GeForce RTX 4090|24564|550.54.14|12.4");
  EXPECT_EQ(sh.at("cargo_env"), "no");
  EXPECT_EQ(sh.at("cargo_home"), "0");
  // Each fake helper has a home of its own.
  EXPECT_EQ(sh.at("home"), sh_.home().string());
  EXPECT_EQ(ps.at("home"), ps_.home().string());
  EXPECT_EQ(ps.at("os"), "linux");
  EXPECT_NE(sh.at("os"), "");
  EXPECT_TRUE(std::regex_match(ps.at("password_auth"), std::regex("[a-z-]+"))) << ps.at("password_auth");
  EXPECT_LE(std::llabs(num(sh, "epoch") - num(ps, "epoch")), 60);
  EXPECT_LE(std::llabs(num(sh, "disk_free") - num(ps, "disk_free")), 1ll << 30);
  EXPECT_TRUE(fs::is_empty(root_));
}

// ---- gc and the automatic gc --------------------------------------------------------

class BothScriptsGc : public BothScriptsAnswer {
 protected:
  // Entries aged against t0_: two past their time, one kept, one fresh, one
  // busy and one without a label.
  void lay_out() {
    fs::remove_all(root_);
    put_file(root_ / ".yarvo-root", "yarvo state; safe to delete with yarvo gc --all\n");
    label(root_ / "work/old", "work", t0_ - 100000);
    put_file(root_ / "work/old/lock", "");
    put_file(root_ / "work/old/tree/f.txt", std::string(300, 'w'));
    label(root_ / "work/kept", "work", t0_ - 100000);
    put_file(root_ / "work/kept/keep", "");
    fs::create_directories(root_ / "work/stray");
    label(root_ / "seed" / kRepo / "aaaaaaaaaaaaaaaa", "seed", t0_ - 100000);
    put_file(root_ / "seed" / kRepo / "aaaaaaaaaaaaaaaa/tree/s.txt", "seed");
    label(root_ / "cache" / kRepo, "cache", t0_ - 10);
    put_file(root_ / "cache" / kRepo / "target-0.lock", "");
    label(root_ / "cache" / kOtherRepo, "cache", t0_ - 100000);
    put_file(root_ / "cache" / kOtherRepo / "target-0.lock", "");
  }
  void label(const fs::path& dir, const std::string& kind, long when) {
    put_file(dir / "meta.json", R"({"kind":")" + kind + R"(","repo":"demo","repo_id":")" + kRepo + R"("})");
    set_mtime(dir / "meta.json", when);
  }
  std::vector<std::string> gc_words(const std::string& verb, long now, const std::string& mode) const {
    return {verb, root_.string(), std::to_string(now), "500", "500", "1000000", mode, "", ""};
  }
  // The answer with the byte counts left out: du counts directories, the
  // PowerShell walk only files.
  static std::string without_bytes(const std::string& answer) {
    std::string out;
    std::size_t pos = 0;
    while (pos < answer.size()) {
      std::size_t end = answer.find('\n', pos);
      if (end == std::string::npos) end = answer.size() - 1;
      std::string line = answer.substr(pos, end + 1 - pos);
      pos = end + 1;
      // The fourth field: between the third and the fourth tab.
      std::size_t tab = std::string::npos;
      for (int i = 0; i < 3; ++i) {
        tab = line.find('\t', tab + 1);
        if (tab == std::string::npos) break;
      }
      const std::size_t next = tab == std::string::npos ? tab : line.find('\t', tab + 1);
      if (next != std::string::npos) line.replace(tab + 1, next - tab - 1, "*");
      out += line;
    }
    return out;
  }
  std::set<std::string> entries() const {
    std::set<std::string> found;
    for (const char* top : {"work", "cache"}) {
      if (!fs::is_directory(root_ / top)) continue;
      for (const auto& e : fs::directory_iterator(root_ / top)) found.insert(std::string(top) + "/" + e.path().filename().string());
    }
    if (fs::is_directory(root_ / "seed" / kRepo)) {
      for (const auto& e : fs::directory_iterator(root_ / "seed" / kRepo)) found.insert("seed/" + e.path().filename().string());
    }
    return found;
  }
  // remote.sh's automatic gc as a run starts it, waited for to its end.
  void sh_auto_gc() {
    const Result r = sh_.source_and_run("auto_gc " + shell::quote(root_.string()) + " " +
                                        shell::quote(root_.string()) + " " + kRepo + " " +
                                        shell::quote((root_ / "cache" / kRepo).string()) +
                                        " 0 500 500 1000000 '' ''\necho \"$!\"");
    ASSERT_EQ(r.code, 0) << r.err;
    const fs::path stat = "/proc/" + r.out.substr(0, r.out.find('\n')) + "/stat";
    EXPECT_TRUE(eventually([&] {
      const std::string s = fs::exists(stat) ? read_file(stat) : "";
      const auto paren = s.rfind(')');
      return s.empty() || paren == std::string::npos || s.compare(paren, 3, ") Z") == 0;
    }));
  }

  long t0_ = static_cast<long>(std::time(nullptr));
};

TEST_F(BothScriptsGc, AutoGcAnswersAsGcAndStandsBackForAHeldLock) {
  lay_out();
  auto busy = std::make_unique<HeldLock>(root_ / "cache" / kOtherRepo / "target-0.lock");
  const Result s = sh_.call(gc_words("gc", t0_, "dry"));
  ASSERT_EQ(s.code, 0) << s.err;
  const std::string r = root_.string();
  EXPECT_EQ(without_bytes(s.out), "keep\twork\t100000\t*\tdemo\t" + kRepo + "\t" + r + "/work/kept\n" +
                                      "remove\twork\t100000\t*\tdemo\t" + kRepo + "\t" + r + "/work/old\n" +
                                      "unlabelled\twork\t0\t*\t-\t-\t" + r + "/work/stray\n" +
                                      "remove\tseed\t100000\t*\tdemo\t" + kRepo + "\t" + r + "/seed/" + kRepo +
                                      "/aaaaaaaaaaaaaaaa\n" + "keep\tcache\t10\t*\tdemo\t" + kRepo + "\t" + r +
                                      "/cache/" + kRepo + "\n" + "busy\tcache\t100000\t*\tdemo\t" + kRepo + "\t" + r +
                                      "/cache/" + kOtherRepo + "\n");
  // Both verbs of remote.ps1 in one session: gc and auto-gc answer alike.
  const auto both = ps_session(ps_, {{gc_words("gc", t0_, "dry"), ""}, {gc_words("auto-gc", t0_, "dry"), ""}});
  for (const Result& p : both) {
    EXPECT_EQ(p.code, 0) << p.err;
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(without_bytes(p.out), without_bytes(s.out));
    // What remote.ps1 counts: the lengths of the files.
    const auto old_bytes = fs::file_size(root_ / "work/old/meta.json") + 300;
    EXPECT_NE(p.out.find("remove\twork\t100000\t" + std::to_string(old_bytes) + "\t"), std::string::npos) << p.out;
  }

  // Another gc holds gc.lock: neither script's automatic gc touches a thing.
  const std::set<std::string> all = entries();
  {
    HeldLock gc_lock(root_ / "gc.lock");
    sh_auto_gc();
    EXPECT_EQ(entries(), all);
    const Result p = ps_.call(gc_words("auto-gc", static_cast<long>(std::time(nullptr)), "apply"));
    EXPECT_EQ(p.code, 0) << p.err;
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(entries(), all);
  }

  // Free: each removes what the dry run listed for removal, and only that.
  std::set<std::string> left = all;
  left.erase("work/old");
  left.erase("seed/aaaaaaaaaaaaaaaa");
  const Result p = ps_.call(gc_words("auto-gc", static_cast<long>(std::time(nullptr)), "apply"));
  EXPECT_EQ(p.code, 0) << p.err;
  EXPECT_NE(p.out.find("remove\twork\t"), std::string::npos) << p.out;
  EXPECT_EQ(entries(), left);
  busy.reset();
  lay_out();
  busy = std::make_unique<HeldLock>(root_ / "cache" / kOtherRepo / "target-0.lock");
  sh_auto_gc();
  EXPECT_EQ(entries(), left);
}

// ---- the shard detection of run -------------------------------------------------------

// A copy of `program` with the marker names appended (built apart, so this
// test binary never holds a whole set).
void marked_copy(const fs::path& out, const fs::path& program, const std::vector<std::string>& markers) {
  fs::create_directories(out.parent_path());
  fs::copy_file(program, out, fs::copy_options::overwrite_existing);
  std::ofstream tail(out, std::ios::app | std::ios::binary);
  for (const auto& m : markers) tail << '\0' << m << '\0';
  tail.close();
  fs::permissions(out, fs::perms(0755));
}

TEST_F(BothScriptsAnswer, ShardDetectionOfRun) {
  const fs::path src = sh_.scratch() / "src";
  marked_copy(src / "unit", "/bin/true",
              {std::string("GTEST_SHARD") + "_INDEX", std::string("GTEST_TOTAL") + "_SHARDS",
               std::string("--gtest_list") + "_tests", std::string("--gtest") + "_filter"});
  marked_copy(src / "c2", "/bin/bash",
              {std::string("--shard") + "-count", std::string("--shard") + "-index", std::string("--list") + "-tests",
               std::string("catch2") + "-version"});
  const std::vector<std::string> files = {"c2", "unit"};
  const std::string rejecting =
      "if [ \"${1-}\" = --shard-count ]; then printf '\\nError(s) in input:\\n  Unrecognised token: %s\\n' \"$1\" >&2; "
      "exit 2; fi; echo \"ran:$*\"";
  struct Case {
    std::string name;
    std::vector<std::string> command;
    std::string env;  // the run's envfile
  };
  const std::vector<Case> cases = {
      {"gtest", {"./unit"}, ""},
      {"catch2", {"./c2", "-c", rejecting, "c2"}, ""},
      {"flagged", {"./c2", "-c", "echo start >&2; echo 'Unrecognised token: -x' >&2; exit 1", "c2"}, ""},
      {"own-env", {"./unit"}, std::string("GTEST_SHARD") + "_INDEX=0" + std::string(1, '\0')},
  };
  // Each script syncs its own repository into the one state root, one
  // work tree per case, and runs every case as shard 2 of 3. remote.ps1
  // takes the syncs in one session.
  auto run_all = [&](const Helper& h, const std::string& repo) {
    std::vector<Call> syncs;
    std::vector<std::string> rids;
    const std::string tar = gnu_tar(h, src, files);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const std::string seed = repo + "/" + std::string(15, 'a') + std::to_string(i);
      rids.push_back(cases[i].name + unique_suffix());
      syncs.push_back({{"changes", root_.string(), seed, "a1"}, nul_list(files)});
      syncs.push_back({{"receive", root_.string(), seed, base64::encode(R"({"kind":"seed"})"), "", rids.back(),
                        base64::encode(R"({"kind":"work"})"), "0", "a1"},
                       tar});
      if (!cases[i].env.empty()) syncs.push_back({{"envfile", root_.string(), rids.back()}, cases[i].env});
    }
    std::vector<Result> synced;
    if (h.script() == Script::Ps) {
      synced = ps_session(h, syncs);
    } else {
      for (const Call& c : syncs) synced.push_back(h.call(c.words, c.input));
    }
    for (const Result& r : synced) EXPECT_EQ(r.code, 0) << r.err;
    std::vector<Result> results;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      std::vector<std::string> words = {"run", root_.string(), rids[i], repo, "0", "2",
                                        base64::encode(R"({"kind":"cache","repo":"demo","repo_id":")" + repo + "\"}"),
                                        "", "normal", "0", "", "shard-detect:2:3:n0nce", "--"};
      words.insert(words.end(), cases[i].command.begin(), cases[i].command.end());
      results.push_back(h.call(words));
    }
    return results;
  };
  // Side by side: a PowerShell start costs seconds.
  auto ps_side = std::async(std::launch::async, [&] { return run_all(ps_, kOtherRepo); });
  const auto sh = run_all(sh_, kRepo);
  const auto ps = ps_side.get();
  const std::vector<std::string> lines = {
      "detected=gtest attempts=0 rerun=0 rejected=0 flagged=0 duplicated=1",
      "detected=catch2 attempts=2,0 rerun=1 rejected=0 flagged=0 duplicated=0",
      "detected=catch2 attempts=1 rerun=0 rejected=0 flagged=1 duplicated=0",
      "detected=none attempts=0 rerun=0 rejected=0 flagged=0 duplicated=0",
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(ps[i].code, sh[i].code) << cases[i].name;
    EXPECT_EQ(ps[i].out, sh[i].out) << cases[i].name;
    EXPECT_EQ(ps[i].err, sh[i].err) << cases[i].name;
    EXPECT_TRUE(sh[i].err.ends_with("\x01yarvo-shard-result:n0nce " + lines[i] + "\n")) << cases[i].name << ": " << sh[i].err;
  }
  EXPECT_EQ(sh[1].out, "ran:\n");
  EXPECT_EQ(sh[2].code, 1);
}

}  // namespace
}  // namespace yarvo::test::remote_sh
