// The CMake check of one helper over a scripted helper: which calls it makes,
// the checks it builds from the answers, and how each failing step shows.
#include "doctor/cmakecheck.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "doctor/cmakeapi/verdicts.hpp"
#include "doctor/checks_support.hpp"
#include "run/env.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_helper.hpp"

namespace {

using namespace yarvo;
using namespace yarvo::doctor;
using cmakecheck::compiler_label;
using cmakecheck::tail_lines;
using doctor::testing::find;
using doctor::testing::names;
using yarvo::testing::ScriptedHelper;

// Frames one file of the helper's answer. The size covers the body alone, not the newline added
// after it, so an empty stderr becomes "@@file stderr 0" followed by a blank line.
std::string file(const std::string& name, const std::string& body) {
  return "@@file " + name + " " + std::to_string(body.size()) + "\n" + body + "\n";
}

// A build's replies: CMake 3.25.1 with gcc, a cache with the given entries.
std::string replies(const std::string& label, const std::string& cache_entries) {
  // The two jsonFile names must equal the names the files are sent under below. An index that
  // names a file not sent is an error, as a later test shows.
  const std::string index =
      R"({"cmake":{"version":{"major":3,"string":"3.25.1"}},"objects":[)"
      R"({"kind":"cache","version":{"major":2},"jsonFile":"cache-v2.json"},)"
      R"({"kind":"toolchains","version":{"major":1},"jsonFile":"toolchains-v1.json"}]})";
  const std::string toolchains =
      R"({"toolchains":[{"language":"C","compiler":{"id":"GNU","version":"12.2.0"}},)"
      R"({"language":"CXX","compiler":{"id":"GNU","version":"12.2.0"}}]})";
  return "@@build " + label + "\n" + file("index-1.json", index) +
         file("cache-v2.json", R"({"entries":[)" + cache_entries + "]}") + file("toolchains-v1.json", toolchains);
}

// A plain cache entry without properties, used for the programs CMake looked for.
std::string entry(const std::string& name, const std::string& type, const std::string& value) {
  return R"({"name":")" + name + R"(","type":")" + type + R"(","value":")" + value + R"("})";
}

// The entry find_package keeps for a package's configuration directory.
std::string package_entry(const std::string& package, const std::string& value) {
  return R"({"name":")" + package + R"(_DIR","type":"PATH","value":")" + value +
         R"(","properties":[{"name":"HELPSTRING","value":"The directory containing a CMake configuration file for )" +
         package + R"(."}]})";
}

// One package found and one not: CMake stores a value ending in -NOTFOUND when a search fails, so
// the yaml-cpp entry stands for a missing package.
const std::string kGtestAndYaml =
    package_entry("GTest", "/usr/lib/cmake/GTest") + "," + package_entry("yaml-cpp", "yaml-cpp_DIR-NOTFOUND");

// The probe facts decide the install command in a fix. With `tool.apt-get` present it is written
// for apt; the tools test swaps in dnf and pacman.
const ProbeFacts kApt = {{"tool.apt-get", "apt 2.6.1"}};

// Runs check_cmake against a scripted helper. A test queues the answers first, calls check(), then
// looks at the checks returned, the calls the helper received and the copies made. Answers are
// used in the order they were queued.
class CmakeCheck : public ::testing::Test {
 protected:
  // `configure` stands for the user's --configure. The default host is a remote one that is not
  // Windows, the kind for which the helper is called.
  Checks check(bool configure, const cmakecheck::Host& host = {"h1", false, resolve::AddressSource::Cached},
               const ProbeFacts& facts = kApt) {
    // The copy step is replaced by a function that notes its host and run id and returns
    // copy_result_. It never touches the helper, so helper_.calls holds just what the check itself
    // sends. The run id is fixed so that the expected words can be spelled out.
    const cmakecheck::Context context{config_, repo_, configure,
                                      [this](remote::HelperCall&, std::string_view host, std::string_view run_id) {
                                        copies_.emplace_back(std::string(host) + " " + std::string(run_id));
                                        return copy_result_;
                                      },
                                      [] { return std::string("7-0000abcd-9"); }};
    return cmakecheck::check_cmake(context, helper_, host, facts);
  }

  Config config_;
  // The third value is the repository id, which reappears as the last word of the cmake-replies
  // call.
  repo::Repo repo_{"/w", "w", "0123456789abcdef", "fedcba9876543210", "laptop"};
  ScriptedHelper helper_;
  // One "host run_id" string for each copy that was asked for.
  std::vector<std::string> copies_;
  // Success unless a test assigns an error. Replacing helper_ does not reset it, so a test with
  // several parts has to set it back itself.
  Result<void> copy_result_;
};

TEST_F(CmakeCheck, RepliesOfTheSlotTreesGiveSummaryAndPackageChecks) {
  // Two slot trees in one answer. The second has an empty cache and the same compilers, and it
  // neither removes the packages of the first nor repeats the compilers in the summary.
  helper_.answer("yarvo-cmake1\n" + replies("tree-0/build", kGtestAndYaml) + replies("tree-1/build", "") + "@@end\n");
  const Checks checks = check(false);
  // Without --configure the stored replies are read in a single call, and nothing is copied to the
  // helper.
  ASSERT_EQ(helper_.calls.size(), 1u);
  EXPECT_EQ(helper_.words(0), (std::vector<std::string>{"cmake-replies", ".cache/yarvo", "0123456789abcdef"}));
  EXPECT_TRUE(copies_.empty());
  EXPECT_EQ(names(checks), (std::vector<std::string>{"CMake replies", "cmake: GTest", "cmake: yaml-cpp"}));
  EXPECT_EQ(checks[0].detail, "cmake 3.25.1; compilers C GNU 12.2.0, CXX GNU 12.2.0");
  EXPECT_EQ(checks[0].status, CheckStatus::Ok);
  EXPECT_EQ(checks[1].detail, "found (GTest_DIR in CMake's cache)");
  EXPECT_EQ(checks[1].status, CheckStatus::Ok);
  const Check& yaml = checks[2];
  // Known from the cache alone and not as required, the missing package is a warning. The
  // configure test below has it as a failure.
  EXPECT_EQ(yaml.status, CheckStatus::Warn);
  EXPECT_EQ(yaml.detail, "missing (yaml-cpp_DIR in CMake's cache); install libyaml-cpp-dev");
  ASSERT_TRUE(yaml.fix);
  EXPECT_EQ(yaml.fix->command, "apt-get update && apt-get install -y libyaml-cpp-dev");
  EXPECT_EQ(yaml.fix->why, "installs the development package CMake's yaml-cpp needs");
  EXPECT_TRUE(yaml.fix->root);
  EXPECT_FALSE(yaml.explain);  // no stderr without a configure
}

// Configuring is asked for here, yet the host is ruled out before any call. LocalFallback counts
// as this machine just as Local does.
TEST_F(CmakeCheck, NoHelperCallForWindowsOrThisMachine) {
  for (const cmakecheck::Host& host : {cmakecheck::Host{"w", true, resolve::AddressSource::Cached},
                                       cmakecheck::Host{"l", false, resolve::AddressSource::Local},
                                       cmakecheck::Host{"f", false, resolve::AddressSource::LocalFallback}}) {
    // A fresh capture for each host, so that each one has to log the reason itself and cannot pass
    // on the text of the one before.
    yarvo::testing::LogCapture log;
    EXPECT_TRUE(check(true, host).empty());
    EXPECT_TRUE(log.text().find("no CMake checks here: not a helper that runs the remote script") != std::string::npos);
  }
  EXPECT_TRUE(helper_.calls.empty());
}

TEST_F(CmakeCheck, EachFailingStepBecomesAWarnCheck) {
  // `script` prepares the helper, while `name` and `detail` describe the one check that must come
  // out. The detail is matched as a part of the text, not as the whole.
  struct Row {
    const char* what;
    std::function<void(ScriptedHelper&)> script;
    std::string name;
    std::string detail;
  };
  // The failures lie at different depths: the call itself, the framing of the answer, and the
  // replies inside a well-framed answer. An empty answer is malformed because even a helper with
  // nothing to report sends the header.
  const std::vector<Row> rows = {
      {"refused call", [](ScriptedHelper& h) { h.fail("yarvo-remote: cmake-replies: bad repository id"); },
       "CMake replies", "cmake-replies: bad repository id"},
      {"no header", [](ScriptedHelper& h) { h.answer(""); }, "CMake replies",
       "the helper's CMake answer is malformed: no yarvo-cmake1 header"},
      {"index names a missing file",
       [](ScriptedHelper& h) {
         h.answer("yarvo-cmake1\n@@build tree-0/build\n" +
                  file("index-1.json",
                       R"({"cmake":{},"objects":[{"kind":"cache","version":{"major":2},"jsonFile":"cache-v2.json"}]})") +
                  "@@end\n");
       },
       "CMake replies", "the reply index names cache-v2.json, which the helper did not send"},
  };
  for (const Row& row : rows) {
    // Starts each row with a new helper, so answers and calls of the previous row cannot leak into
    // this one.
    helper_ = ScriptedHelper{};
    row.script(helper_);
    const Checks checks = check(false);
    ASSERT_EQ(checks.size(), 1u) << row.what;
    EXPECT_EQ(checks[0].name, row.name);
    EXPECT_EQ(checks[0].status, CheckStatus::Warn);
    // A refused call shows the helper's own words inside the call's error.
    EXPECT_NE(checks[0].detail.find(row.detail), std::string::npos) << row.what << ": " << checks[0].detail;
    EXPECT_FALSE(checks[0].fix);
  }
}

TEST_F(CmakeCheck, NothingFromCmakeIsNoCheck) {
  // The header alone is a valid answer with no builds in it. It gives no check at all, in contrast
  // to the empty answer above, and the reason is left to the log.
  helper_.answer("yarvo-cmake1\n");
  yarvo::testing::LogCapture log;
  EXPECT_TRUE(check(false).empty());
  EXPECT_TRUE(log.text().find("no File API replies in the slot trees yet") != std::string::npos);
  EXPECT_TRUE(log.text().find("nothing from CMake to check") != std::string::npos);
}

TEST_F(CmakeCheck, AFailedConfigureNamesTheMissingPackageWithCmakesStderr) {
  std::string err;
  for (int i = 1; i <= 30; ++i) err += "line " + std::to_string(i) + "\r\n";
  // CMake wraps its messages, and here the package name stands on the line after "provided by", so
  // a search line by line would not find it.
  err += "CMake Error at CMakeLists.txt:3 (find_package):\n  Could not find a package configuration file provided by\n"
         "  \"yaml-cpp\" with any of the following names:\n";
  // The trace has the paths of the copied tree on the helper. The first call makes cfg-src the
  // source directory, and so the place shown is the short "CMakeLists.txt:3".
  const std::string trace = std::string(R"({"version":{"major":1,"minor":2}})") + "\n" +
                            R"({"args":["VERSION","3.20"],"cmd":"cmake_minimum_required","file":"/r/work/x/cfg-src/CMakeLists.txt","line":1})" +
                            "\n" +
                            R"({"args":["yaml-cpp","REQUIRED"],"cmd":"find_package","file":"/r/work/x/cfg-src/CMakeLists.txt","line":3})" +
                            "\n";
  // The first answer goes to the cmake-replies call, which comes first even with --configure; the
  // second goes to the configure.
  helper_.answer("yarvo-cmake1\n");
  helper_.answer("yarvo-cmake1\n@@rc 1\n" + file("stderr", err) + file("trace.jsonl", trace) + "@@end\n");
  const Checks checks = check(true);
  // The copy and the configure call must carry the same run id, since that is what ties the
  // configure to the tree just copied.
  EXPECT_EQ(copies_, (std::vector<std::string>{"h1 7-0000abcd-9"}));
  ASSERT_EQ(helper_.calls.size(), 2u);
  EXPECT_EQ(helper_.words(1), (std::vector<std::string>{"cmake-configure", ".cache/yarvo", "7-0000abcd-9", "300"}));
  // A named package accounts for the failed configure, so no general "CMake configure" failure is
  // added beside it.
  ASSERT_EQ(names(checks), (std::vector<std::string>{"cmake: yaml-cpp"}));
  const Check& yaml = checks[0];
  // Required by the project and named by CMake's error, the package is now a failure rather than a
  // warning.
  EXPECT_EQ(yaml.status, CheckStatus::Fail);
  EXPECT_EQ(yaml.detail, "missing (find_package(yaml-cpp) at CMakeLists.txt:3); install libyaml-cpp-dev");
  ASSERT_TRUE(yaml.explain);
  EXPECT_EQ(*yaml.explain, tail_lines(err));
  EXPECT_TRUE(yaml.explain->starts_with("line 9\nline 10\n"));
}

TEST_F(CmakeCheck, NoCmakeOnTheHelperIsOneUnexplainedFailure) {
  helper_.answer("yarvo-cmake1\n");
  // 127 is the shell's exit code for a command that was not found. Neither stderr nor a trace
  // comes with it, so no package can be named and a general failure is the one check left.
  helper_.answer("yarvo-cmake1\n@@rc 127\n@@end\n");
  const Checks checks = check(true);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].name, "CMake configure");
  EXPECT_EQ(checks[0].detail, "failed for a reason yarvo cannot name; see --explain");
  EXPECT_EQ(checks[0].status, CheckStatus::Fail);
  // The explanation is the tail of stderr; with no stderr sent it stays unset instead of becoming
  // an empty text.
  EXPECT_FALSE(checks[0].explain);
}

TEST_F(CmakeCheck, ConfigureStepsThatFailAndRepliesThatStay) {
  // The copy step fails: a WARN, and the replies' facts still give checks.
  helper_.answer("yarvo-cmake1\n" + replies("tree-0/build", kGtestAndYaml) + "@@end\n");
  copy_result_ = Error::ssh("h1", "connection lost");
  Checks checks = check(true);
  EXPECT_EQ(names(checks),
            (std::vector<std::string>{"CMake configure", "CMake configure", "cmake: GTest", "cmake: yaml-cpp"}));
  EXPECT_EQ(checks[0].status, CheckStatus::Warn);
  EXPECT_EQ(checks[1].status, CheckStatus::Ok);  // the summary, named for --configure
  // A failed copy ends the configure before its call to the helper, so just the call for the
  // stored replies was made. The facts from that call still give the summary and the package
  // checks.
  EXPECT_EQ(helper_.calls.size(), 1u);

  // A configure that wrote no replies and a broken trace: the trace WARN,
  // the slot trees' facts kept, exit 0 gives a summary.
  helper_ = ScriptedHelper{};
  // The error assigned above would otherwise still make the copy fail in this part.
  copy_result_ = Result<void>();
  helper_.answer("yarvo-cmake1\n" + replies("tree-0/build", kGtestAndYaml) + "@@end\n");
  helper_.answer("yarvo-cmake1\n@@rc 0\n" + file("stderr", "") +
                 file("trace.jsonl", "{\"version\":{\"major\":1}}\nnot json\n{}\n") + "@@end\n");
  checks = check(true);
  EXPECT_EQ(names(checks),
            (std::vector<std::string>{"CMake trace", "CMake configure", "cmake: GTest", "cmake: yaml-cpp"}));
  EXPECT_EQ(checks[0].detail, "trace line 2: syntax error while parsing value - invalid literal; last read: 'no' at line 1 column 2");

  // The configure's own replies replace those of the slot trees.
  helper_ = ScriptedHelper{};
  helper_.answer("yarvo-cmake1\n" + replies("tree-0/build", kGtestAndYaml) + "@@end\n");
  // This time the configure sends a build of its own. Its facts replace those of the slot trees
  // rather than joining them, so GTest and yaml-cpp vanish and ZLIB remains.
  helper_.answer("yarvo-cmake1\n@@rc 0\n" + replies("configure", package_entry("ZLIB", "/z")) + "@@end\n");
  checks = check(true);
  EXPECT_EQ(names(checks), (std::vector<std::string>{"CMake configure", "cmake: ZLIB"}));
}

TEST_F(CmakeCheck, MissingToolsAndTheirFixes) {
  // pkg-config is listed before git in the cache, yet the checks come out with git first, so their
  // order does not follow the cache.
  const std::string cache = entry("PKG_CONFIG_EXECUTABLE", "FILEPATH", "PKG_CONFIG_EXECUTABLE-NOTFOUND") + "," +
                            entry("GIT_EXECUTABLE", "FILEPATH", "GIT_EXECUTABLE-NOTFOUND");
  // The same tool has another package name under each manager, and the apt command alone begins
  // with an update of the package lists.
  const std::vector<std::pair<ProbeFacts, std::string>> hosts = {
      {kApt, "apt-get update && apt-get install -y pkg-config"},
      {{{"tool.dnf", "4.14"}}, "dnf install -y pkgconf-pkg-config"},
      {{{"tool.pacman", "6.0"}}, "pacman -S --noconfirm pkgconf"},
  };
  for (const auto& [facts, command] : hosts) {
    helper_ = ScriptedHelper{};
    helper_.answer("yarvo-cmake1\n" + replies("tree-0/build", cache) + "@@end\n");
    const Checks checks = check(false, {"h1", false, resolve::AddressSource::Cached}, facts);
    EXPECT_EQ(names(checks), (std::vector<std::string>{"CMake replies", "cmake: git", "cmake: pkg-config"}));
    EXPECT_EQ(checks[1].detail, "missing; CMake looked for it");
    // git is reported as missing but carries no install command, while pkg-config gets one for
    // each of the three managers.
    EXPECT_FALSE(checks[1].fix);
    ASSERT_TRUE(checks[2].fix);
    EXPECT_EQ(checks[2].fix->command, command);
    EXPECT_EQ(checks[2].fix->why, "CMake looked for pkg-config and did not find it");
    EXPECT_EQ(checks[2].status, CheckStatus::Warn);
  }
}

// From thirty lines the last 25 are 6 to 30.
TEST(CmakeCheckParts, TailLinesKeepsTheLastTwentyFive) {
  std::string thirty;
  for (int i = 1; i <= 30; ++i) thirty += std::to_string(i) + "\n";
  std::string want;
  // The last line gets no newline: the one that ends the input is not an empty further line and is
  // not kept in the result.
  for (int i = 6; i <= 30; ++i) want += std::to_string(i) + (i < 30 ? "\n" : "");
  EXPECT_EQ(tail_lines(thirty), want);
  // CRLF becomes a plain newline, and fewer than 25 lines come back whole.
  EXPECT_EQ(tail_lines("a\r\nb\nc\n"), "a\nb\nc");
  EXPECT_EQ(tail_lines("a\nb"), "a\nb");
  EXPECT_EQ(tail_lines(""), "");
}

TEST(CmakeCheckParts, CompilerLabels) {
  // The fields are language, compiler id, version and one more that stays unset here. A missing
  // version is simply left out, but a missing id is shown as "?" so the label still says that the
  // compiler is unknown.
  EXPECT_EQ(compiler_label({"CXX", "GNU", "13.2.0", std::nullopt}), "CXX GNU 13.2.0");
  EXPECT_EQ(compiler_label({"CXX", "GNU", std::nullopt, std::nullopt}), "CXX GNU");
  EXPECT_EQ(compiler_label({"C", std::nullopt, std::nullopt, std::nullopt}), "C ?");
}

TEST(CmakeCheckParts, ConfigureRunIdTakesItsNanosecondsInHex) {
  // 999999999 is 3b9ac9ff in hex, so even the largest nanosecond count fits in eight digits; 10
  // becomes 0000000a. The ordinary run id writes the same 10 in decimal, padded to eight digits.
  EXPECT_EQ(run::format_configure_run_id(1700000000, 999999999, 42), "1700000000-3b9ac9ff-42");
  EXPECT_EQ(run::format_configure_run_id(1, 10, 7), "1-0000000a-7");
  EXPECT_EQ(run::format_run_id(1, 10, 7), "1-00000010-7");
}

TEST(CmakeCheckParts, IsCmakeProjectOnlyForARegularFile) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // directory, and remove_all clears what an earlier process with that id may have left.
  const auto dir = std::filesystem::temp_directory_path() / ("yarvo-cmakeproj-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  repo::Repo repo{dir, "w", "", "", ""};
  EXPECT_FALSE(cmakecheck::is_cmake_project(repo));
  // A directory of the right name must not count, so testing for mere existence would not do.
  std::filesystem::create_directory(dir / "CMakeLists.txt");
  EXPECT_FALSE(cmakecheck::is_cmake_project(repo));
  // The directory has to go first, since a file cannot be created under a name that a directory
  // holds.
  std::filesystem::remove(dir / "CMakeLists.txt");
  // The temporary stream is destroyed at the end of this statement, which writes and closes the
  // file before the next check looks at it.
  std::ofstream(dir / "CMakeLists.txt") << "project(p)\n";
  EXPECT_TRUE(cmakecheck::is_cmake_project(repo));
  std::filesystem::remove_all(dir);
}

}  // namespace
