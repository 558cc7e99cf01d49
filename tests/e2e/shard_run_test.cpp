// Sharded runs as a user runs them: the built binary, a real git work tree
// and three loopback sshd helpers h1, h2 and h3 (each with its own HOME, so
// its own helper state root), started once for the suite. The runners are
// the real ones from the system's packages; a case whose runner is missing
// skips, naming it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <regex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e/verify_support.hpp"
#include "support/background.hpp"
#include "support/process.hpp"
#include "support/sshd_fixture.hpp"
#include "test_paths.hpp"

namespace yarvo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::eventually;
using testing::read_file;
using testing::write_file;

constexpr std::array<const char*, 3> kNames = {"h1", "h2", "h3"};

// Whether a command works with the PATH the tool and the helpers get.
bool runs(const std::string& shell_command) {
  spawn::ChildCommand c("sh", {"-c", shell_command + " >/dev/null 2>&1"});
  c.set_env("PATH", "/usr/local/bin:/usr/bin:/bin");
  return testing::run_process(c).status == 0;
}

// The hosts of a sharded run in shard order, from its info line.
std::vector<std::string> shard_hosts(const std::string& err) {
  std::smatch m;
  if (!std::regex_search(err, m, std::regex("yarvo: info: sharding .* across \\d+ hosts: ([a-z0-9, ]+)\n"))) return {};
  std::vector<std::string> names;
  std::string list = m[1];
  for (std::size_t at = 0; at <= list.size();) {
    const auto comma = list.find(", ", at);
    names.push_back(list.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 2;
  }
  return names;
}

std::size_t count_of(const std::string& text, const std::string& needle) { return e2e::count_of(text, needle); }

// The first file under `dir` whose path ends in `tail`.
fs::path find_under(const fs::path& dir, const std::string& tail) {
  if (!fs::exists(dir)) return {};
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().string().ends_with(tail)) return e.path();
  }
  return {};
}

// The run directories on a helper (its `work/` entries).
std::vector<std::string> work_entries(const testing::SshdFixture& box) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(box.state_root() / ".cache/yarvo/work", ec)) {
    names.push_back(e.path().filename());
  }
  return names;
}

class ShardRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      helpers_[i] = testing::SshdFixture::start();
      e2e::note_helper_verbs(helper(i), calls_log(i));
    }
  }
  static void TearDownTestSuite() {
    for (auto& helper : helpers_) helper.reset();
  }

  void SetUp() override {
    spawn::ignore_sigpipe();
    std::string config, known;
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      ASSERT_TRUE(helpers_[i]) << "the helpers did not start";
      // Each test meets helpers with nothing of an earlier test's runs.
      for (const auto& entry : fs::directory_iterator(helper(i).state_root())) fs::remove_all(entry.path());
      fs::remove(calls_log(i));
      config += fmt::format("[[host]]\nname = \"{}\"\naddress = \"{}\"\nport = {}\nuser = \"{}\"\nidentity = \"{}\"\n",
                            kNames[i], helper(i).host(), helper(i).port(), helper(i).user(),
                            helper(i).identity_file().string());
      known += helper(i).known_hosts_line(std::string("yarvo-") + kNames[i]);
    }
    write_file(dir_.path() / "config" / "config.toml", config);
    write_file(dir_.path() / "config" / "known_hosts", known);
    fs::create_directories(work_);
    e2e::git(work_, "init -q -b main");
  }

  static const testing::SshdFixture& helper(std::size_t i) { return *helpers_[i]; }
  static const testing::SshdFixture& helper(const std::string& name) {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (name == kNames[i]) return helper(i);
    }
    throw std::runtime_error("no helper " + name);
  }
  static fs::path calls_log(std::size_t i) { return helper(i).dir() / "calls.log"; }
  static std::vector<std::string> calls(const std::string& name, const std::string& verb) {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (name == kNames[i]) return e2e::noted_calls(calls_log(i), verb);
    }
    return {};
  }

  void commit(const std::string& paths) const {
    e2e::git(work_, "add " + paths);
    e2e::git(work_, "-c user.name=t -c user.email=t@e commit -qm files");
  }
  void commit_all() const { commit("-A"); }

  spawn::ChildCommand command(std::vector<std::string> args) const {
    spawn::ChildCommand c(YARVO_BINARY, std::move(args));
    c.env_clear = true;
    c.set_env("HOME", dir_.path().string());
    c.set_env("PATH", path_);
    c.set_env("YARVO_CONFIG_DIR", (dir_.path() / "config").string());
    c.set_env("YARVO_STATE_DIR", (dir_.path() / "state").string());
    c.set_env("NO_COLOR", "1");
    c.set_env("YARVO_LOG", "error");
    c.cwd = work_;
    return c;
  }
  testing::ProcessResult yarvo(std::vector<std::string> args) const { return testing::run_process(command(args)); }

  // Outside the work tree, so that no later run syncs it.
  fs::path report_path() const { return dir_.path() / "r.json"; }

  // A terminal's Ctrl-C to the run, which must then end with 130.
  static void interrupt(testing::Background& run) {
    ASSERT_TRUE(run.interrupt());
    ASSERT_TRUE(eventually([&] { return run.ended(); }, std::chrono::seconds(60))) << run.err();
    EXPECT_EQ(run.wait(), 130u) << run.err();
  }
  // Each of the run's `shards` hosts says that the Ctrl-C came before its job.
  static void expect_stopped_before_each_job(const std::string& err, std::size_t shards) {
    const std::vector<std::string> hosts = shard_hosts(err);
    ASSERT_EQ(hosts.size(), shards) << err;
    for (const auto& host : hosts) {
      EXPECT_THAT(err,
                  HasSubstr("yarvo: warning: interrupted before the job started on " + host + "; nothing ran there\n"));
    }
  }
  // No job ran on any helper (each job touches "ran" in the helper's HOME),
  // and no run directory is left there: at once, or within `within`.
  static void expect_nothing_left(std::chrono::seconds within = std::chrono::seconds(0)) {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      EXPECT_FALSE(fs::exists(helper(i).state_root() / "ran")) << kNames[i];
      const auto none = [&] { return work_entries(helper(i)).empty(); };
      EXPECT_TRUE(within.count() == 0 ? none() : eventually(none, within))
          << kNames[i] << ": " << ::testing::PrintToString(work_entries(helper(i)));
    }
  }

  testing::TempDir dir_{"yarvo-e2e-shard"};
  fs::path work_ = dir_.path() / "work";
  std::string path_ = "/usr/local/bin:/usr/bin:/bin";
  static std::array<std::unique_ptr<testing::SshdFixture>, 3> helpers_;
};
std::array<std::unique_ptr<testing::SshdFixture>, 3> ShardRun::helpers_;

// Six pytest files, one test each, that say which file ran.
void write_pytest_files(const fs::path& work, int failing = 0) {
  for (int i = 1; i <= 6; ++i) {
    write_file(work / fmt::format("test_m{}.py", i),
               fmt::format("def test_{0}():\n    print('RAN m{0}')\n    assert {1}\n", i, i == failing ? "False" : "True"));
  }
}

TEST_F(ShardRun, PytestFilesRunOnceAcrossThreeHelpersWithTheReport) {
  if (!runs("python3 -c 'import pytest'")) GTEST_SKIP() << "pytest is not installed (python3-pytest)";
  write_pytest_files(work_);
  commit_all();
  auto r = yarvo({"run", "--shard", "3", "--report", report_path().string(), "--", "python3", "-m", "pytest", "-q",
                  "-s"});
  ASSERT_EQ(r.status, 0u) << r.err;
  EXPECT_THAT(r.err, HasSubstr("yarvo: note: sharding as pytest\n"));
  const auto hosts = shard_hosts(r.err);
  ASSERT_EQ(hosts.size(), 3u) << r.err;
  EXPECT_EQ(std::set<std::string>(hosts.begin(), hosts.end()), (std::set<std::string>{"h1", "h2", "h3"}));
  EXPECT_THAT(r.err, HasSubstr("yarvo: info: sharding python3 -m pytest -q -s across 3 hosts: "));
  // Every file ran once in all, each line of a shard under its host's
  // prefix.
  for (int i = 1; i <= 6; ++i) {
    std::smatch m;
    const std::string out = r.out;
    EXPECT_EQ(count_of(out, fmt::format("RAN m{}", i)), 1u) << out;
    EXPECT_TRUE(std::regex_search(out, m, std::regex(fmt::format("\\[h[123]\\] [^\n]*RAN m{}", i)))) << out;
  }
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_TRUE(std::regex_search(r.err, std::regex(fmt::format("yarvo: done: shard {}/3 on {} \\(linux\\): exit 0 in "
                                                                "\\d+\\.\\ds\n",
                                                                k + 1, hosts[k]))))
        << r.err;
  }
  EXPECT_TRUE(std::regex_search(r.err, std::regex("yarvo: note: all shards done in \\d+\\.\\ds: exit 0\n$"))) << r.err;

  // The report, byte for byte in its form: keys in order, equal shares, no
  // rule without a matching rule, no final line feed.
  const std::string text = read_file(report_path());
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.find("\"rule\""), std::string::npos);
  EXPECT_EQ(count_of(text, "\"fraction\": 0.3333333333333333,\n"), 3u) << text;
  const auto report = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& item : report.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"exit_code", "duration_secs", "repo", "shards"}));
  ASSERT_EQ(report.at("shards").size(), 3u);
  std::multiset<std::string> files;
  for (std::size_t k = 0; k < 3; ++k) {
    const auto& shard = report.at("shards")[k];
    keys.clear();
    for (const auto& item : shard.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"shard", "host", "address", "os", "arch", "hostname", "command",
                                              "exit_code", "share", "attempts", "duration_secs"}));
    EXPECT_EQ(shard.at("shard"), k + 1);
    EXPECT_EQ(shard.at("host"), hosts[k]);
    EXPECT_EQ(shard.at("share").dump(),
              R"({"capacity":)" + shard.at("share").at("capacity").dump() +
                  R"(,"weight":1,"total_weight":3,"fraction":0.3333333333333333,"weighted":false})");
    const auto& command = shard.at("command");
    ASSERT_EQ(command.size(), 7u) << command.dump();
    files.insert(command[5].get<std::string>());
    files.insert(command[6].get<std::string>());
    EXPECT_TRUE(shard.at("attempts")[0].at("run_id").get<std::string>().ends_with(fmt::format("-s{}", k + 1)));
  }
  EXPECT_EQ(files, (std::multiset<std::string>{"test_m1.py", "test_m2.py", "test_m3.py", "test_m4.py", "test_m5.py",
                                               "test_m6.py"}));
}

TEST_F(ShardRun, FailingShardDecidesTheStatusAndABrokenCopyIsAnErrorAfterTheSummaries) {
  if (!runs("python3 -c 'import pytest'")) GTEST_SKIP() << "pytest is not installed (python3-pytest)";
  // The fifth file fails.
  write_pytest_files(work_, 5);
  commit_all();
  // A plain file where h3's seed directory belongs: its copy step fails.
  write_file(helper(2).state_root() / ".cache/yarvo/seed", "in the way\n");
  auto r = yarvo({"run", "--shard", "3", "--report", report_path().string(), "--", "python3", "-m", "pytest", "-q"});
  const auto hosts = shard_hosts(r.err);
  ASSERT_EQ(hosts.size(), 3u) << r.err;
  const std::size_t broken = std::find(hosts.begin(), hosts.end(), "h3") - hosts.begin();
  // Which shard gets the failing file follows the shares, and those follow
  // the helpers' free cores at the probe (equal thirds on an idle machine,
  // not always under load): the report names each shard's files.
  const auto report = nlohmann::json::parse(read_file(report_path()));
  std::optional<std::size_t> failing;
  for (const auto& shard : report.at("shards")) {
    for (const auto& word : shard.at("command")) {
      if (word == "test_m5.py") failing = shard.at("shard").get<std::size_t>() - 1;
    }
  }
  // The first shard in shard order that did not end with 0 decides: the
  // broken one, or the one with the failing file (which never runs when
  // it fell to the broken shard).
  std::uint32_t expected = 0;
  for (std::size_t k = 0; k < 3 && expected == 0; ++k) {
    if (k == broken) expected = 125;
    if (failing == k) expected = 1;
  }
  EXPECT_EQ(r.status, expected) << r.err;
  if (failing) {
    EXPECT_TRUE(std::regex_search(r.err, std::regex(fmt::format("yarvo: failed: shard {}/3 on {} \\(linux\\): exit 1 in ",
                                                                *failing + 1, hosts[*failing]))))
        << r.err;
  }
  // After every shard ended, one line per shard in shard order: the broken
  // helper's error in its place, the others' summaries; then the close.
  std::size_t last = 0;
  for (std::size_t k = 0; k < 3; ++k) {
    const auto line = r.err.find(k == broken ? std::string("yarvo: error: ")
                                             : fmt::format("shard {}/3 on {} (linux): exit ", k + 1, hosts[k]));
    ASSERT_NE(line, std::string::npos) << r.err;
    EXPECT_GT(line, last) << r.err;
    last = line;
  }
  EXPECT_LT(last, r.err.find("yarvo: note: all shards done in ")) << r.err;
  EXPECT_EQ(r.err.find(fmt::format("shard {}/3 on h3", broken + 1)), std::string::npos) << r.err;
  EXPECT_EQ(report.at("exit_code"), expected);
  ASSERT_EQ(report.at("shards").size(), 2u);
  for (const auto& shard : report.at("shards")) EXPECT_NE(shard.at("host"), "h3");
}

// Files a runner would read as options (pytest's --basetemp= even empties
// the folder it names) run as the files they are, each once.
TEST_F(ShardRun, TestFilesNamedLikeOptionsRunAsFiles) {
  if (!runs("python3 -c 'import pytest'")) GTEST_SKIP() << "pytest is not installed (python3-pytest)";
  const std::vector<std::string> names = {"--basetemp=zz_test.py", "-rf_test.py", "--help_test.py"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    write_file(work_ / names[i], fmt::format("def test_{0}():\n    print('RAN f{0}')\n", i));
  }
  commit_all();
  auto r = yarvo({"run", "--shard", "3", "--", "python3", "-m", "pytest", "-q", "-s"});
  ASSERT_EQ(r.status, 0u) << r.err << r.out;
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(count_of(r.out, fmt::format("RAN f{}", i)), 1u) << r.out;
}

TEST_F(ShardRun, GoogleTestBinaryIsShardedByEachHelperOrByTheLaptopWithABriefWord) {
  const fs::path source = dir_.path() / "unit.cpp";
  write_file(source, "#include <gtest/gtest.h>\nTEST(A, One) {}\nTEST(A, Two) {}\nTEST(A, Three) {}\n"
                     "TEST(B, Four) {}\nTEST(B, Five) {}\nTEST(B, Six) {}\n");
  fs::create_directories(work_ / "build");
  if (!runs(fmt::format("g++ -o {} {} -lgtest_main -lgtest -pthread", (work_ / "build/unit_tests").string(),
                        source.string()))) {
    GTEST_SKIP() << "no C++ compiler with GoogleTest here (g++, libgtest-dev)";
  }
  write_file(work_ / "README", "the binary stays untracked in build/\n");
  commit("README");

  auto r = yarvo({"run", "--shard", "3", "--report", report_path().string(), "--", "./build/unit_tests"});
  ASSERT_EQ(r.status, 0u) << r.err;
  EXPECT_THAT(r.err, HasSubstr("yarvo: note: each helper checks whether ./build/unit_tests is a GoogleTest or Catch2 "
                               "v3 binary (reading it, never running it)\n"));
  const auto hosts = shard_hosts(r.err);
  ASSERT_EQ(hosts.size(), 3u) << r.err;
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_THAT(r.err, HasSubstr(fmt::format("[{}] yarvo: shard {}/3: ./build/unit_tests is a GoogleTest binary "
                                             "(detected by reading it); sharding with GTEST_TOTAL_SHARDS and "
                                             "GTEST_SHARD_INDEX\n",
                                             hosts[k], k + 1)));
    const auto words = calls(hosts[k], "run");
    ASSERT_EQ(words.size(), 1u);
    EXPECT_THAT(words[0], HasSubstr(fmt::format(" shard-detect:{}:3:", k + 1)));
  }
  EXPECT_EQ(count_of(r.out, "[       OK ]"), 6u) << r.out;
  for (const char* name : {"A.One", "A.Two", "A.Three", "B.Four", "B.Five", "B.Six"}) {
    EXPECT_EQ(count_of(r.out, std::string("[       OK ] ") + name), 1u) << name;
  }
  EXPECT_EQ(r.out.find('\x01'), std::string::npos);
  EXPECT_EQ(r.err.find('\x01'), std::string::npos);
  EXPECT_EQ(r.err.find("yarvo-shard-result"), std::string::npos);
  const auto report = nlohmann::ordered_json::parse(read_file(report_path()));
  for (const auto& shard : report.at("shards")) {
    EXPECT_EQ(shard.at("detection").dump(),
              R"({"detected":"gtest","attempts":[0],"rerun":false,"rejected_again":false,"flagged":false,)"
              R"("duplicated":false})");
  }

  // A GoogleTest word on the command line: the laptop shards through the
  // environment and no helper is asked to detect.
  for (std::size_t i = 0; i < kNames.size(); ++i) fs::remove(calls_log(i));
  auto brief = yarvo({"run", "--shard", "3", "--", "./build/unit_tests", "--gtest_brief=1"});
  ASSERT_EQ(brief.status, 0u) << brief.err;
  EXPECT_THAT(brief.err, HasSubstr("yarvo: note: sharding as gtest\n"));
  EXPECT_THAT(brief.err, Not(HasSubstr("each helper checks")));
  EXPECT_THAT(brief.out, Not(HasSubstr("[       OK ]")));
  EXPECT_EQ(count_of(brief.out, "[  PASSED  ] 2 tests."), 3u) << brief.out;
  for (const char* name : kNames) {
    const auto words = calls(name, "run");
    ASSERT_EQ(words.size(), 1u);
    EXPECT_THAT(words[0], Not(HasSubstr("shard-detect:")));
  }
}

TEST_F(ShardRun, ProgramThatDidNotShardIsRememberedAndNotDetectedAgain) {
  // /bin/true with GoogleTest's markers: detected as GoogleTest, but it
  // never writes the status file, so each shard ran "the whole suite".
  fs::create_directories(work_ / "tools");
  fs::copy_file("/bin/true", work_ / "tools/unit");
  {
    std::ofstream tail(work_ / "tools/unit", std::ios::app | std::ios::binary);
    for (const std::string& marker : {std::string("GTEST_SHARD") + "_INDEX", std::string("GTEST_TOTAL") + "_SHARDS",
                                     std::string("--gtest_list") + "_tests", std::string("--gtest") + "_filter"}) {
      tail << '\0' << marker << '\0';
    }
  }
  fs::permissions(work_ / "tools/unit", fs::perms(0755));
  commit_all();
  auto r = yarvo({"run", "--shard", "2", "--", "./tools/unit"});
  ASSERT_EQ(r.status, 0u) << r.err;
  EXPECT_EQ(count_of(r.err, "is a GoogleTest binary but did not apply sharding, so this shard ran the whole suite; "
                            "results stand, the work was duplicated; later runs use YARVO_SHARD only\n"),
            2u)
      << r.err;
  // The warning comes before that shard's summary.
  EXPECT_LT(r.err.find("yarvo: warning: shard 1 on "), r.err.find("yarvo: done: shard 1/2 on ")) << r.err;

  auto again = yarvo({"run", "--shard", "2", "--", "./tools/unit"});
  ASSERT_EQ(again.status, 0u) << again.err;
  EXPECT_THAT(again.err, HasSubstr("yarvo: note: not detecting the test framework of ./tools/unit: it failed before "
                                   "in this repository; shards only see YARVO_SHARD and YARVO_SHARD_COUNT "
                                   "(YARVO_RUNNER=gtest or catch2 overrides)\n"));
  EXPECT_THAT(again.err, Not(HasSubstr("did not apply sharding")));
}

TEST_F(ShardRun, CtestAndGoPackagesAreSplitAndAnUnsplittableGoCommandTouchesNoHelper) {
  // ctest from a committed test file, no configure step.
  std::string tests;
  for (int i = 1; i <= 6; ++i) tests += fmt::format("add_test(t{0} sh -c \"echo RAN t{0}\")\n", i);
  write_file(work_ / "CTestTestfile.cmake", tests);
  const bool have_go = runs("go version");
  if (have_go) {
    write_file(work_ / "go.mod", "module example.com/m\n\ngo 1.19\n");
    for (const char* pkg : {"alpha", "beta", "gamma"}) {
      write_file(work_ / pkg / "p_test.go",
                 fmt::format("package {0}\n\nimport \"testing\"\n\nfunc TestP(t *testing.T) {{ t.Log(\"RAN {0}\") }}\n",
                             pkg));
    }
    // Never run: vendored code and a nested module.
    write_file(work_ / "vendor/v/v_test.go", "package v\n\nimport \"testing\"\n\nfunc TestV(t *testing.T) { t.Fatal(\"vendor\") }\n");
    write_file(work_ / "nested/go.mod", "module example.com/nested\n\ngo 1.19\n");
    write_file(work_ / "nested/n/n_test.go", "package n\n\nimport \"testing\"\n\nfunc TestN(t *testing.T) { t.Fatal(\"nested\") }\n");
  }
  commit_all();

  if (runs("ctest --version")) {
    auto r = yarvo({"run", "--shard", "3", "--report", report_path().string(), "--", "ctest", "-V"});
    ASSERT_EQ(r.status, 0u) << r.err;
    EXPECT_THAT(r.err, HasSubstr("yarvo: note: sharding as ctest\n"));
    for (int i = 1; i <= 6; ++i) EXPECT_EQ(count_of(r.out, fmt::format(": RAN t{}\n", i)), 1u) << r.out;
    const auto report = nlohmann::json::parse(read_file(report_path()));
    EXPECT_EQ(report.at("shards")[1].at("command"), nlohmann::json::array({"ctest", "-I", "2,,3", "-V"}));
  } else {
    ADD_FAILURE() << "ctest is not installed (cmake)";
  }

  if (!have_go) GTEST_SKIP() << "go is not installed (golang-go)";
  auto go = yarvo({"run", "--shard", "3", "--report", report_path().string(), "--", "go", "test", "-v", "./..."});
  ASSERT_EQ(go.status, 0u) << go.err;
  EXPECT_THAT(go.err, HasSubstr("yarvo: note: sharding as go\n"));
  for (const char* pkg : {"alpha", "beta", "gamma"}) {
    EXPECT_EQ(count_of(go.out, fmt::format("RAN {}", pkg)), 1u) << go.out;
  }
  const auto report = nlohmann::json::parse(read_file(report_path()));
  std::vector<nlohmann::json> commands;
  for (const auto& shard : report.at("shards")) commands.push_back(shard.at("command"));
  EXPECT_EQ(commands, (std::vector<nlohmann::json>{{"go", "test", "-v", "./alpha"},
                                                   {"go", "test", "-v", "./beta"},
                                                   {"go", "test", "-v", "./gamma"}}));

  // An ssh that notes each start: a refused plan starts none.
  const fs::path bin = dir_.path() / "bin";
  write_file(bin / "ssh", "#!/bin/sh\necho \"$*\" >>\"" + (dir_.path() / "ssh.log").string() + "\"\nexec /usr/bin/ssh \"$@\"\n",
             true);
  path_ = bin.string() + ":" + path_;
  auto refused = yarvo({"run", "--shard", "3", "--", "go", "test", "-run", "X"});
  EXPECT_EQ(refused.status, 125u) << refused.err;
  EXPECT_EQ(refused.err, "yarvo: error: yarvo needs a package pattern to shard `go test` (such as `./...`)\n");
  EXPECT_FALSE(fs::exists(dir_.path() / "ssh.log")) << read_file(dir_.path() / "ssh.log");
}

TEST_F(ShardRun, EachOsRunsOnceOnTheBestHostOfEachOsWithoutShardVariables) {
  write_file(work_ / "README", "hi\n");
  commit_all();
  auto r = yarvo({"run", "--each-os", "--", "sh", "-c", "echo \"shard=${YARVO_SHARD-none} count=${YARVO_SHARD_COUNT-none}\""});
  ASSERT_EQ(r.status, 0u) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex("yarvo: done: linux on (h[123]): exit 0 in \\d+\\.\\ds\n"))) << r.err;
  EXPECT_THAT(r.err, HasSubstr(fmt::format("yarvo: info: running sh -c 'echo \"shard=${{YARVO_SHARD-none}} "
                                           "count=${{YARVO_SHARD_COUNT-none}}\"' once per OS on 1 hosts: {} linux\n",
                                           m[1].str())));
  EXPECT_EQ(r.out, fmt::format("[{} linux] shard=none count=none\n", m[1].str()));

  auto both = yarvo({"run", "--each-os", "--shard", "4", "--", "true"});
  EXPECT_EQ(both.status, 2u) << both.err;
}

TEST_F(ShardRun, CtrlCEndsEveryShardWith130AndLeavesNoJob) {
  write_file(work_ / "README", "hi\n");
  commit_all();
  testing::Background run(command({"run", "--shard", "3", "--", "sh", "-c", "echo started; sleep 30"}),
                          dir_.path() / "run.out", dir_.path() / "run.err");
  const auto sleeping = [&](std::size_t i) {
    const auto processes = testing::helper_processes(helper(i));
    return std::count(processes.begin(), processes.end(), std::string("sleep 30"));
  };
  ASSERT_TRUE(eventually([&] { return count_of(run.out(), "started") == 3; })) << run.err();
  ASSERT_TRUE(eventually([&] { return sleeping(0) == 1 && sleeping(1) == 1 && sleeping(2) == 1; })) << run.err();
  ASSERT_NO_FATAL_FAILURE(interrupt(run));
  EXPECT_EQ(count_of(run.err(), ": exit 130 in "), 3u) << run.err();
  EXPECT_THAT(run.err(), HasSubstr("yarvo: note: all shards done in "));
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    EXPECT_TRUE(eventually([&] { return sleeping(i) == 0; })) << kNames[i];
  }

  // A verification that Ctrl-C cut short found no mismatch: no host is
  // remembered as one whose copies need full checks.
  const auto state = nlohmann::json::parse(read_file(dir_.path() / "state" / "hosts.json"));
  EXPECT_FALSE(state.contains("distrust")) << state.dump(2);
}

// Ctrl-C while the shards' hosts still receive their first copy: no shard's
// job starts, each shard says it was interrupted, and the work directories
// the receives made are discarded.
TEST_F(ShardRun, CtrlCDuringTheFirstCopyStopsEachShardBeforeItsJob) {
  write_file(work_ / "README", "hi\n");
  commit_all();
  const auto received = [&](std::size_t i) { return dir_.path() / fmt::format("received-{}", i); };
  std::vector<std::unique_ptr<e2e::VerbStandIn>> stand_ins;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    stand_ins.push_back(std::make_unique<e2e::VerbStandIn>(helper(i), "receive", e2e::finish_then_hold(received(i))));
  }
  spawn::ChildCommand c = command({"run", "--shard", "2", "--", "sh", "-c", "touch \"$HOME/ran\""});
  // Warnings shown, as a user sees them; one login per call, so that each
  // receive is a login of its own.
  c.set_env("YARVO_LOG", "warn");
  c.set_env("YARVO_NO_SESSION", "1");
  testing::Background run(c, dir_.path() / "run.out", dir_.path() / "run.err");
  const auto receiving = [&] {
    std::size_t n = 0;
    for (std::size_t i = 0; i < kNames.size(); ++i) n += fs::exists(received(i)) ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return receiving() == 2; })) << run.err();
  ASSERT_NO_FATAL_FAILURE(interrupt(run));
  const std::string err = run.err();
  ASSERT_NO_FATAL_FAILURE(expect_stopped_before_each_job(err, 2));
  EXPECT_THAT(err, HasSubstr("yarvo: note: all shards done in "));
  EXPECT_THAT(err, Not(HasSubstr("error:")));
  EXPECT_THAT(err, Not(HasSubstr(" WARN ")));
  expect_nothing_left();
}

// Ctrl-C while the shards' hosts still receive a first copy that travels
// slowly: each transfer stops at once instead of running to its end, each
// shard says it stopped before its job, no host keeps a work directory or
// a seed version of the cut copy, and the next sharded run syncs in full.
// The Ctrl-C reaches the whole process group once both hosts receive, or,
// by a test-only point inside an archive, the tool alone, whose own ssh
// children then carry on unless it stops them.
TEST_F(ShardRun, CtrlCDuringASlowFirstCopyStopsEveryTransfer) {
  constexpr int kDirs = 12, kFiles = 100;
  for (int d = 0; d < kDirs; ++d) {
    for (int f = 0; f < kFiles; ++f) write_file(work_ / fmt::format("d{}/f{}", d, f), std::string(512, 'x'));
  }
  commit_all();
  const auto reading = [&](std::size_t i) { return dir_.path() / fmt::format("reading-{}", i); };
  // The helpers serve the whole suite: the stand-ins go whatever happens.
  const auto remove_shims = [] {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      for (const char* tool : {"head", "tar"}) fs::remove(helper(i).bin_dir() / tool);
    }
  };
  struct Guard {
    std::function<void()> at_end;
    ~Guard() { at_end(); }
  } guard{remove_shims};
  for (const bool whole_group : {true, false}) {
    SCOPED_TRACE(whole_group ? "Ctrl-C to the group" : "Ctrl-C to the tool inside an archive");
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      for (const auto& entry : fs::directory_iterator(helper(i).state_root())) fs::remove_all(entry.path());
      fs::remove(reading(i));
      // Whichever way the receive goes, through the session or by itself.
      for (const std::string tool : {"head", "tar"}) helper(i).add_shim(tool, e2e::slow_reader(tool, reading(i)));
    }
    const std::string began = e2e::ticks_now();
    spawn::ChildCommand c = command({"run", "--shard", "2", "--", "sh", "-c", "touch \"$HOME/ran\""});
    c.set_env("YARVO_LOG", "warn");
    if (!whole_group) c.set_env("YARVO_TEST_KILL_AT", "int:archived#20");
    testing::Background run(c, dir_.path() / "run.out", dir_.path() / "run.err");
    if (whole_group) {
      const auto receiving = [&] {
        std::size_t n = 0;
        for (std::size_t i = 0; i < kNames.size(); ++i) n += fs::exists(reading(i)) ? 1 : 0;
        return n;
      };
      ASSERT_TRUE(eventually([&] { return receiving() == 2 || run.ended(); })) << run.err();
      ASSERT_FALSE(run.ended()) << run.err();
      ASSERT_TRUE(run.interrupt());
    }
    // The whole transfers take two minutes.
    ASSERT_TRUE(eventually([&] { return run.ended(); }, std::chrono::seconds(25))) << run.err();
    EXPECT_EQ(run.wait(), 130u) << run.err();
    const std::string err = run.err();
    ASSERT_NO_FATAL_FAILURE(expect_stopped_before_each_job(err, 2));
    EXPECT_THAT(err, Not(HasSubstr("error:")));
    EXPECT_THAT(err, Not(HasSubstr(" WARN ")));
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      SCOPED_TRACE(kNames[i]);
      ASSERT_TRUE(eventually([&] { return e2e::helper_quiet(helper(i), began); }, std::chrono::seconds(180)));
      EXPECT_FALSE(fs::exists(helper(i).state_root() / "ran"));
      const fs::path cache = helper(i).state_root() / ".cache/yarvo";
      EXPECT_TRUE(!fs::exists(cache / "work") || fs::is_empty(cache / "work"));
      std::error_code ec;
      for (const auto& file : fs::recursive_directory_iterator(cache / "seed", ec)) {
        if (file.path().filename() == "version") {
          EXPECT_EQ(read_file(file.path()), "") << file.path();
        }
      }
    }
  }
  remove_shims();

  auto next = testing::run_process(command({"run", "--shard", "2", "--", "sh", "-c", "find d* -type f | wc -l"}));
  EXPECT_EQ(next.status, 0u) << next.err;
  EXPECT_EQ(count_of(next.out, fmt::format("{}\n", kDirs * kFiles)), 2u) << next.out;
}

// Ctrl-C just after a shard's copy step succeeded: its job is not started,
// and the work directory the copy made is discarded.
TEST_F(ShardRun, CtrlCAfterTheCopyKeepsTheShardsJobFromStarting) {
  write_file(work_ / "README", "hi\n");
  commit_all();
  spawn::ChildCommand c = command({"run", "--shard", "1", "--", "sh", "-c", "touch \"$HOME/ran\""});
  c.set_env("YARVO_TEST_KILL_AT", "int:synced");
  auto r = testing::run_process(c);
  EXPECT_EQ(r.status, 130u) << r.err;
  ASSERT_NO_FATAL_FAILURE(expect_stopped_before_each_job(r.err, 1));
  expect_nothing_left();
}

// Each helper's sshd turns the shards' job calls away at the key exchange,
// as it does when many connect at once (the stand-in says what ssh says
// then, before the helper's first word): a call let in at its third try
// runs its shard's job once; one never let in is the tool's failure with
// ssh's words and a next step after a few tries, never its shard's exit
// status, and leaves no work directory.
TEST_F(ShardRun, AJobCallTurnedAwayAtTheKeyExchangeIsTriedAgainAndNeverTheShardsStatus) {
  write_file(work_ / "README", "hi\n");
  commit_all();
  const auto tries = [&](std::size_t i) { return dir_.path() / fmt::format("tries-{}", i); };
  struct Row {
    const char* what;
    int turned_away;  // calls turned away before one is let in
    unsigned status;
    std::size_t tries;
  };
  // The row that leaves nothing on the helpers comes first.
  const Row rows[] = {{"never let in", 1000, 125, 4}, {"let in at the third try", 2, 0, 3}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::unique_ptr<e2e::VerbStandIn>> stand_ins;
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      fs::remove(tries(i));
      stand_ins.push_back(std::make_unique<e2e::VerbStandIn>(
          helper(i), "run",
          fmt::format("echo x >>'{0}'; [ $(wc -l <'{0}') -gt {1} ] || {{ echo 'kex_exchange_identification: "
                      "Connection closed by remote host' >&2; exit 255; }}",
                      tries(i).string(), row.turned_away)));
    }
    auto r = yarvo({"run", "--shard", "2", "--", "sh", "-c", "touch \"$HOME/ran\"; echo ran"});
    EXPECT_EQ(r.status, row.status) << r.err;
    const std::vector<std::string> hosts = shard_hosts(r.err);
    ASSERT_EQ(hosts.size(), 2u) << r.err;
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      const bool picked = std::ranges::find(hosts, kNames[i]) != hosts.end();
      EXPECT_EQ(read_file(tries(i)).size(), picked ? 2 * row.tries : 0) << kNames[i];
    }
    EXPECT_THAT(r.err, Not(HasSubstr("] kex_exchange"))) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("exit 255 in"))) << r.err;
    if (row.status == 0) {
      EXPECT_EQ(count_of(r.out, "ran\n"), 2u) << r.out;
      continue;
    }
    for (const auto& host : hosts) {
      EXPECT_THAT(r.err, HasSubstr("yarvo: error: remote call to `" + host +
                                   "` failed: ssh ended (exit 255) before the job reached the helper, so your "
                                   "command did not run: kex_exchange_identification: Connection closed by remote "
                                   "host\n  |   next: " +
                                   host + "'s sshd turned the connection away before the login"))
          << r.err;
    }
    EXPECT_TRUE(std::regex_search(r.err, std::regex("yarvo: note: all shards done in \\d+\\.\\ds: exit 125\n$")))
        << r.err;
    expect_nothing_left(std::chrono::seconds(20));
  }
}

// A Ctrl-C of the terminal while the pick probes the hosts: the run was
// stopped before any host was picked, and says so as a single-host run does.
TEST_F(ShardRun, CtrlCDuringThePickStopsTheRunBeforeAnyHost) {
  write_file(work_ / "README", "hi\n");
  commit_all();
  const auto asked = [&](std::size_t i) { return dir_.path() / fmt::format("probed-{}", i); };
  std::vector<std::unique_ptr<e2e::VerbStandIn>> stand_ins;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    stand_ins.push_back(
        std::make_unique<e2e::VerbStandIn>(helper(i), "probe", ": >'" + asked(i).string() + "'; exec sleep 60"));
  }
  spawn::ChildCommand c = command({"run", "--shard", "2", "--", "sh", "-c", "touch \"$HOME/ran\""});
  c.set_env("YARVO_LOG", "warn");
  testing::Background run(c, dir_.path() / "run.out", dir_.path() / "run.err");
  ASSERT_TRUE(eventually([&] {
    return fs::exists(asked(0)) && fs::exists(asked(1)) && fs::exists(asked(2));
  })) << run.err();
  ASSERT_NO_FATAL_FAILURE(interrupt(run));
  const std::string err = run.err();
  EXPECT_THAT(err, HasSubstr("yarvo: warning: interrupted before a host was picked; nothing ran\n"));
  EXPECT_THAT(err, Not(HasSubstr("no usable host")));
  EXPECT_THAT(err, Not(HasSubstr("error:")));
  EXPECT_THAT(err, Not(HasSubstr("sharding")));
  expect_nothing_left();
}

// A Ctrl-C of the terminal after each shard's copy, while its job's call
// logs in (held before the helper script runs, as a slow login is) or while
// its run waits for the verdict on its copy: no shard's job started, each
// says so, and within seconds nothing of the run is left on any helper.
TEST_F(ShardRun, CtrlCBeforeEachShardsJobStartedSaysSoAndLeavesNothing) {
  write_file(work_ / "README", "hi\n");
  commit_all();
  const auto marked = [&](std::size_t i) { return dir_.path() / fmt::format("held-{}", i); };
  const auto waits_for_its_verdict = [&](std::size_t i) {
    for (const auto& name : work_entries(helper(i))) {
      if (fs::exists(helper(i).state_root() / ".cache/yarvo/work" / name / "verify.1.ready")) return true;
    }
    return false;
  };
  for (const bool call_held : {true, false}) {
    SCOPED_TRACE(call_held ? "the job's call has not taken over" : "the run waits for its verdict");
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      fs::remove(marked(i));
      for (const auto& name : work_entries(helper(i))) {
        fs::remove_all(helper(i).state_root() / ".cache/yarvo/work" / name);
      }
    }
    std::vector<std::unique_ptr<e2e::VerbStandIn>> stand_ins;
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      stand_ins.push_back(call_held ? std::make_unique<e2e::VerbStandIn>(
                                          helper(i), "run", ": >'" + marked(i).string() + "'; exec sleep 60")
                                    : std::make_unique<e2e::VerbStandIn>(helper(i), "verify-wait", "exec sleep 60"));
    }
    spawn::ChildCommand c = command({"run", "--shard", "2", "--", "sh", "-c", "touch \"$HOME/ran\"; sleep 30"});
    c.set_env("YARVO_LOG", "warn");
    // One login per call, so that each wait for the claims is one of its own.
    c.set_env("YARVO_NO_SESSION", "1");
    testing::Background run(c, dir_.path() / "run.out", dir_.path() / "run.err");
    const auto at_the_moment = [&] {
      std::size_t n = 0;
      for (std::size_t i = 0; i < kNames.size(); ++i) {
        n += (call_held ? fs::exists(marked(i)) : waits_for_its_verdict(i)) ? 1 : 0;
      }
      return n;
    };
    ASSERT_TRUE(eventually([&] { return at_the_moment() == 2; })) << run.err();
    ASSERT_NO_FATAL_FAILURE(interrupt(run));
    const std::string err = run.err();
    ASSERT_NO_FATAL_FAILURE(expect_stopped_before_each_job(err, 2));
    EXPECT_THAT(err, Not(HasSubstr(": exit 130 in ")));
    EXPECT_THAT(err, Not(HasSubstr("error:")));
    expect_nothing_left(std::chrono::seconds(20));
  }
}

TEST_F(ShardRun, TamperedCopyRerunsItsShardAndTheNextRunVerifiesThatHostInFull) {
  e2e::write_settled(work_ / "a.txt", "good\n");
  commit_all();
  const std::vector<std::string> check = {"run", "--shard", "3", "--report", report_path().string(), "--",
                                          "sh", "-c", "grep -qx good a.txt"};
  auto first = yarvo(check);
  ASSERT_EQ(first.status, 0u) << first.err;
  const fs::path slot_file = find_under(helper(1).state_root() / ".cache/yarvo/cache", "/a.txt");
  ASSERT_FALSE(slot_file.empty());
  e2e::tamper_unseen(slot_file, "bad!\n");
  for (std::size_t i = 0; i < kNames.size(); ++i) fs::remove(calls_log(i));

  auto r = yarvo(check);
  ASSERT_EQ(r.status, 0u) << r.err;
  EXPECT_THAT(r.err, HasSubstr("yarvo: warning: the copy of your tree on h2 did not match this machine: 1 file(s) "
                               "differ: a.txt (5 bytes) [content]\n"));
  const auto hosts = shard_hosts(r.err);
  ASSERT_EQ(hosts.size(), 3u) << r.err;
  const std::size_t k = std::find(hosts.begin(), hosts.end(), "h2") - hosts.begin();
  const auto report = nlohmann::json::parse(read_file(report_path()));
  const auto& attempts = report.at("shards")[k].at("attempts");
  ASSERT_EQ(attempts.size(), 2u) << report.dump(2);
  EXPECT_EQ(attempts[0].at("valid"), false);
  EXPECT_EQ(attempts[1].at("valid"), true);
  EXPECT_TRUE(attempts[1].at("run_id").get<std::string>().ends_with(fmt::format("-s{}-a2", k + 1)));
  for (std::size_t j = 0; j < 3; ++j) {
    if (j != k) {
      EXPECT_EQ(report.at("shards")[j].at("attempts").size(), 1u);
    }
  }

  for (std::size_t i = 0; i < kNames.size(); ++i) fs::remove(calls_log(i));
  auto next = yarvo(check);
  ASSERT_EQ(next.status, 0u) << next.err;
  for (const char* name : kNames) {
    const auto words = calls(name, "run");
    ASSERT_EQ(words.size(), 1u) << name;
    EXPECT_THAT(words[0], HasSubstr(std::string(name) == "h2" ? " verify:1:all:fresh " : " verify:1:changed ")) << name;
  }
}

}  // namespace
}  // namespace yarvo
