// The helper script's CMake verbs and the run's File API query, on a
// temporary root, with the real cmake where a configure is needed.
#include <gtest/gtest.h>

#include <string>

#include "doctor/cmakeapi/answer.hpp"
#include "doctor/cmakeapi/fileapi.hpp"
#include "doctor/cmakeapi/trace.hpp"
#include "scripts/remote_run_fixture.hpp"

namespace yarvo::test::remote_sh {
namespace {

using CmakeVerbs = RunFixture;

const char* const kQuery = ".cmake/api/v1/query/client-yarvo/query.json";

bool have_cmake() { return std::system("command -v cmake >/dev/null 2>&1") == 0; }

cmakeapi::CmakeAnswer parsed(const Result& r) {
  auto answer = cmakeapi::parse_answer(r.out);
  EXPECT_TRUE(answer) << (answer ? "" : cmakeapi::answer_error_text(answer.error())) << "\n" << r.out.substr(0, 400);
  return answer ? answer.value() : cmakeapi::CmakeAnswer{};
}

std::vector<std::string> names_of(const cmakeapi::Files& files) {
  std::vector<std::string> out;
  for (const auto& [name, body] : files) out.push_back(name);
  return out;
}

// A reply directory of a build directory below the repository's slot tree k.
fs::path reply_dir(const fs::path& slot, const std::string& build = "build") {
  return slot / build / ".cmake/api/v1/reply";
}

TEST_F(CmakeVerbs, RepliesAnswerTheHeaderAloneWithoutReplies) {
  const Result fresh = call({"cmake-replies", root_.string(), kRunRepo});
  EXPECT_EQ(fresh.code, 0) << fresh.err;
  EXPECT_EQ(fresh.out, "yarvo-cmake1\n");
  EXPECT_FALSE(fs::exists(root_ / ".yarvo-root"));  // reads only

  for (const std::string bad : {"", "..", "a/b", "a b"}) {
    const Result refused = call({"cmake-replies", root_.string(), bad});
    EXPECT_EQ(refused.code, 125) << bad;
    EXPECT_EQ(refused.out, "") << bad;
    EXPECT_NE(refused.err.find("cmake-replies: bad repository id"), std::string::npos) << refused.err;
  }
}

TEST_F(CmakeVerbs, RepliesSendTheBuildWithTheNewestIndex) {
  put_file(reply_dir(slot(0)) / "index-2.json", "old");
  put_file(reply_dir(slot(1)) / "index-1.json", "new");
  put_file(reply_dir(slot(1)) / "cache-v2.json", "{}");
  put_file(reply_dir(slot(1), "cmake-build-debug") / "index-1.json", "tie");
  put_file(reply_dir(slot(2)) / "cache-v2.json", "no index");
  set_mtime(reply_dir(slot(0)) / "index-2.json", 1000000000);
  set_mtime(reply_dir(slot(1)) / "index-1.json", 1000000100);
  set_mtime(reply_dir(slot(1), "cmake-build-debug") / "index-1.json", 1000000100);
  const Result r = call({"cmake-replies", root_.string(), kRunRepo});
  ASSERT_EQ(r.code, 0) << r.err;
  const cmakeapi::CmakeAnswer answer = parsed(r);
  ASSERT_EQ(answer.builds.size(), 1u);
  EXPECT_EQ(answer.builds[0].label, "tree-1/build");
  EXPECT_EQ(answer.builds[0].files, (cmakeapi::Files{{"cache-v2.json", "{}"}, {"index-1.json", "new"}}));
  EXPECT_TRUE(r.out.ends_with("@@end\n"));
}

TEST_F(CmakeVerbs, RepliesSkipOddFilesAndStopAtTheLimits) {
  const fs::path dir = reply_dir(slot(0));
  put_file(dir / "index-1.json", "i");
  put_file(dir / "a b.json", "blank");
  put_file(dir / "a..b.json", "dots");
  put_file(dir / "empty.json", "");
  put_file(dir / "big.json", std::string(5 * 1024 * 1024, 'x'));
  put_file(dir / "note.txt", "not json");
  fs::create_symlink(dir / "index-1.json", dir / "link.json");
  Result r = call({"cmake-replies", root_.string(), kRunRepo});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(names_of(parsed(r).builds.at(0).files), (std::vector<std::string>{"index-1.json"}));

  // 401 small files: 400 go.
  for (int i = 0; i < 401; ++i) put_file(dir / ("r" + std::to_string(1000 + i) + ".json"), "x");
  r = call({"cmake-replies", root_.string(), kRunRepo});
  const auto many = parsed(r);
  ASSERT_EQ(many.builds.size(), 1u);
  EXPECT_EQ(many.builds[0].files.size(), 400u);
  EXPECT_FALSE(many.builds[0].files.contains("r1400.json"));
}

TEST_F(CmakeVerbs, RepliesEndTheGroupBeforeTheFileThatPassesSixteenMebibytes) {
  const fs::path dir = reply_dir(slot(0));
  for (int i = 1; i <= 5; ++i) put_file(dir / ("f" + std::to_string(i) + ".json"), std::string(4194304, 'a'));
  put_file(dir / "index-1.json", "i");
  put_file(dir / "z.json", "z");
  const Result r = call({"cmake-replies", root_.string(), kRunRepo});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(names_of(parsed(r).builds.at(0).files),
            (std::vector<std::string>{"f1.json", "f2.json", "f3.json", "f4.json"}));
}

TEST_F(CmakeVerbs, ConfigureRefusesBadWordsBeforeItsHeader) {
  put("CMakeLists.txt", "project(p NONE)\n");
  sync("cfg", {"CMakeLists.txt"});
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"cmake-configure", root_.string(), "a_b", "5"}, "cmake-configure: bad run id"},
      {{"cmake-configure", root_.string(), rid("cfg"), "x"}, "cmake-configure: bad seconds"},
      {{"cmake-configure", root_.string(), rid("cfg"), "-1"}, "cmake-configure: bad seconds"},
      {{"cmake-configure", root_.string(), rid("none")},
       "cmake-configure: no work dir at " + work("none").string() + " (was it synced?)"},
  };
  for (const auto& [words, message] : cases) {
    const Result r = call(words);
    EXPECT_EQ(r.code, 125) << message;
    EXPECT_EQ(r.out, "") << message;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  }
  EXPECT_TRUE(fs::exists(work("cfg") / "lazy"));
}

TEST_F(CmakeVerbs, ConfigureWithoutCmakeAnswersExitCode127) {
  // A PATH of links to everything but cmake.
  const fs::path bin = helper_.scratch() / "no-cmake-bin";
  fs::create_directories(bin);
  for (const auto& e : fs::directory_iterator("/usr/bin")) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("cmake")) continue;
    std::error_code ec;
    fs::create_symlink(e.path(), bin / name, ec);
  }
  extra_env_.emplace_back("PATH", bin.string());
  put("CMakeLists.txt", "project(p NONE)\n");
  sync("nocm", {"CMakeLists.txt"});
  const Result r = call({"cmake-configure", root_.string(), rid("nocm"), "30"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "yarvo-cmake1\n@@rc 127\n@@end\n");
  EXPECT_FALSE(fs::exists(work("nocm")));
}

TEST_F(CmakeVerbs, ConfigureCapsItsTimeLimitAtNineHundredSeconds) {
  stand_in("timeout", "printf '%s\\n' \"$1\" >>\"$HOME/timeout.args\"; shift; exec \"$@\"\n");
  stand_in("cmake", "echo 'CMake Error: boom' >&2; exit 3\n");
  put("CMakeLists.txt", "project(p NONE)\n");
  sync("cap", {"CMakeLists.txt"});
  const Result r = call({"cmake-configure", root_.string(), rid("cap"), "5000"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read_file(helper_.home() / "timeout.args"), "900\n");
  // The failing configure wrote no replies: its code, the two files, no group.
  const cmakeapi::CmakeAnswer answer = parsed(r);
  EXPECT_EQ(answer.rc, 3);
  EXPECT_TRUE(answer.builds.empty());
  EXPECT_EQ(answer.files, (cmakeapi::Files{{"stderr", "CMake Error: boom\n"}, {"trace.jsonl", ""}}));
  EXPECT_FALSE(fs::exists(work("cap")));
}

TEST_F(CmakeVerbs, QueriesGoOnlyIntoBuildDirectoriesOfCmakeTrees) {
  // No CMakeLists.txt: no build directory.
  put("main.c", "int main(void) { return 0; }\n");
  sync("plain", {"main.c"});
  Result r = run("plain", {"true"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(slot(0) / "build"));

  // A CMake tree: build is made and queried; cmake-build-x holds the
  // project's own files (no cache): left alone; cmake-build-y is a build.
  put("CMakeLists.txt", "project(p NONE)\n");
  put("cmake-build-x/notes.txt", "mine\n");
  put("cmake-build-y/CMakeCache.txt", "# cache\n");
  put("cmake-build-y/stuff.txt", "x\n");
  sync("cm", {"CMakeLists.txt", "cmake-build-x/notes.txt", "cmake-build-y/CMakeCache.txt", "cmake-build-y/stuff.txt"});
  r = run("cm", {"true"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read_file(slot(0) / "build" / kQuery),
            R"({"requests":[{"kind":"codemodel","version":2},{"kind":"cache","version":2},)"
            R"({"kind":"cmakeFiles","version":1},{"kind":"toolchains","version":1}]})"
            "\n");
  EXPECT_FALSE(fs::exists(slot(0) / "cmake-build-x" / ".cmake"));
  EXPECT_TRUE(fs::exists(slot(0) / "cmake-build-y" / kQuery));

  // A query file already there is kept as it is.
  testing::write_file(slot(0) / "build" / kQuery, "mine");
  sync("cm2", {"CMakeLists.txt"});
  r = run("cm2", {"true"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read_file(slot(0) / "build" / kQuery), "mine");
}

class CmakeRealVerbs : public RunFixture {
 protected:
  void SetUp() override {
    if (!have_cmake()) GTEST_SKIP() << "cmake is not installed";
  }
};

// The real cmake configures in a slot tree through a run; its replies come
// back through cmake-replies and read as File API facts. A traced
// configure of an upper-case project keeps its calls.
TEST_F(CmakeRealVerbs, RepliesOfARealConfigureAndATracedOne) {
  put("CMakeLists.txt", "cmake_minimum_required(VERSION 3.20)\nproject(p C)\nfind_package(ZLIB)\n");
  sync("real", {"CMakeLists.txt"});
  Result r = run("real", {"cmake", "-S", ".", "-B", "build"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = call({"cmake-replies", root_.string(), kRunRepo});
  ASSERT_EQ(r.code, 0) << r.err;
  const cmakeapi::CmakeAnswer answer = parsed(r);
  ASSERT_EQ(answer.builds.size(), 1u);
  EXPECT_EQ(answer.builds[0].label, "tree-0/build");
  auto facts = cmakeapi::read_file_api(answer.builds[0].files);
  ASSERT_TRUE(facts) << cmakeapi::answer_error_text(facts.error());
  ASSERT_TRUE(facts.value().cmake_version);
  EXPECT_FALSE(facts.value().cmake_version->empty());
  ASSERT_EQ(facts.value().compilers.size(), 1u);
  EXPECT_EQ(facts.value().compilers[0].language, "C");

  put("CMakeLists.txt",
      "CMAKE_MINIMUM_REQUIRED(VERSION 3.20)\nPROJECT(p NONE)\nFIND_PACKAGE(Yarvo-Absent-Pkg REQUIRED)\n");
  sync("traced", {"CMakeLists.txt"});
  r = call({"cmake-configure", root_.string(), rid("traced"), "120"});
  ASSERT_EQ(r.code, 0) << r.err;
  const cmakeapi::CmakeAnswer traced = parsed(r);
  ASSERT_TRUE(traced.rc);
  EXPECT_NE(*traced.rc, 0);
  EXPECT_NE(traced.files.at("stderr").find("Yarvo-Absent-Pkg"), std::string::npos);
  auto trace = cmakeapi::parse_trace(traced.files.at("trace.jsonl"));
  ASSERT_TRUE(trace) << cmakeapi::answer_error_text(trace.error());
  std::vector<std::string> cmds;
  for (const auto& c : trace.value().calls) {
    if (c.own) cmds.push_back(c.cmd);
  }
  EXPECT_EQ(cmds, (std::vector<std::string>{"cmake_minimum_required", "project", "find_package"}));
  EXPECT_FALSE(fs::exists(work("traced")));
}

}  // namespace
}  // namespace yarvo::test::remote_sh
