// `yarvo doctor`'s CMake checks as the built binary against loopback sshd
// helpers, with the real cmake and gcc: the replies an ordinary run leaves,
// a traced configure, an upper-case project, a helper without cmake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/yarvo_binary.hpp"

namespace yarvo {
namespace {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::read_file;
using testing::write_file;

// The yaml-cpp call stands on the fourth line, and two tests expect `CMakeLists.txt:4` in the
// verdict, so a line added above it breaks them. As it is not REQUIRED here, a configure succeeds
// without the package and leaves the miss in CMake's cache.
const char* const kProject =
    "cmake_minimum_required(VERSION 3.20)\n"
    "project(p C CXX)\n"
    "find_package(GTest REQUIRED)\n"
    "find_package(yaml-cpp CONFIG)\n"
    "add_executable(t t.cpp)\n"
    "target_link_libraries(t GTest::gtest)\n";

class DoctorCmake : public testing::YarvoBinary {
 protected:
  // Loopback helpers see this machine's /usr/include, so the verdicts depend on what is installed
  // here: GTest has to be found and yaml-cpp has to be missing. GTEST_SKIP returns from SetUp at
  // the first condition that does not hold.
  void SetUp() override {
    testing::YarvoBinary::SetUp();
    if (std::system("command -v cmake >/dev/null 2>&1") != 0) GTEST_SKIP() << "cmake is not installed";
    if (fs::exists("/usr/include/yaml-cpp")) GTEST_SKIP() << "yaml-cpp is installed here (libyaml-cpp-dev)";
    if (!fs::exists("/usr/include/gtest/gtest.h")) GTEST_SKIP() << "GTest is not installed (libgtest-dev)";
  }

  // The shim answers the password login check with `no`, so that check adds no warning of its own
  // to these reports.
  testing::SshdFixture& add_quiet(const std::string& name, const std::string& address) {
    testing::SshdFixture& box = add_helper(name, address);
    box.add_shim("sshd", "#!/bin/sh\necho 'passwordauthentication no'\n");
    return box;
  }

  void commit_project(const std::string& cmakelists) {
    write_file(work_ / "CMakeLists.txt", cmakelists);
    write_file(work_ / "t.cpp", "#include <gtest/gtest.h>\nTEST(T, T) {}\n");
    git("add -A");
    git("commit -q -m project");
  }

  // The report's row of one check, or "".
  static std::string row_of(const std::string& out, const std::string& check) {
    std::size_t at = 0;
    // The search starts at the first newline, so the report's opening line is not a candidate. A
    // last line without a newline works too: find gives npos, and substr cuts the huge count at
    // the end of the string.
    while ((at = out.find('\n', at)) != std::string::npos) {
      ++at;
      const std::string line = out.substr(at, out.find('\n', at) - at);
      // One space before and two after make the name match as a whole column: `CMake` would not
      // find the row of `CMake replies`.
      if (line.find(" " + check + "  ") != std::string::npos) return line;
    }
    return "";
  }

  static fs::path work_dirs(const testing::SshdFixture& box) { return box.state_root() / ".cache/yarvo/work"; }
};

// kProject with yaml-cpp required.
std::string required_project() {
  std::string required = kProject;
  required.replace(required.find("yaml-cpp CONFIG"), 15, "yaml-cpp REQUIRED");
  return required;
}

TEST_F(DoctorCmake, RepliesThatAnOrdinaryRunLeft) {
  add_quiet("h1", "127.0.0.1");
  commit_project(kProject);

  auto built = yarvo({"run", "--", "cmake", "-S", ".", "-B", "build"});
  ASSERT_EQ(built.status, 0u) << built.out << built.err;

  // Without --configure the verdicts rest on what the run above left behind. --all is needed
  // because passing checks are otherwise left out of the table.
  auto all = yarvo({"doctor", "--all"});
  EXPECT_THAT(row_of(all.out, "CMake replies"),
              ContainsRegex("^ok +CMake replies +cmake [0-9.]+; compilers C GNU [0-9.]+, CXX GNU [0-9.]+ +h1$"))
      << all.out;
  EXPECT_THAT(row_of(all.out, "cmake: GTest"), ContainsRegex("^ok +cmake: GTest +found \\(GTest_DIR in CMake's cache\\)"))
      << all.out;
  // A package the project can do without is a WARN; the tests with required_project() expect FAIL
  // for the same miss.
  EXPECT_THAT(row_of(all.out, "cmake: yaml-cpp"),
              ContainsRegex("^WARN +cmake: yaml-cpp +missing \\(yaml-cpp_DIR in CMake's cache\\); install "
                            "libyaml-cpp-dev +h1$"))
      << all.out;
  auto fix = yarvo({"doctor", "--explain", "cmake: yaml-cpp"});
  EXPECT_THAT(fix.out, HasSubstr("exact: sudo bash -c 'apt-get update && apt-get install -y libyaml-cpp-dev'"))
      << fix.out;
}

TEST_F(DoctorCmake, ATracedConfigureNamesTheRequiredPackageItMisses) {
  testing::SshdFixture& h1 = add_quiet("h1", "127.0.0.1");
  commit_project(required_project());
  auto explain = yarvo({"doctor", "--configure", "--explain", "cmake: yaml-cpp"});
  EXPECT_EQ(explain.status, 1u) << explain.out << explain.err;
  EXPECT_THAT(explain.err, HasSubstr("yarvo: note: configuring on h1 (a snapshot, in yarvo's own scratch directory)\n"));
  EXPECT_THAT(explain.out, StartsWith("FAIL cmake: yaml-cpp: missing (find_package(yaml-cpp) at CMakeLists.txt:4); "
                                      "install libyaml-cpp-dev  [h1]\n"))
      << explain.out;
  // CMake's own words, from its stderr.
  EXPECT_THAT(explain.out, HasSubstr("yaml-cpp-config.cmake")) << explain.out;
  // is_empty throws when the path does not exist, so this also demands that the parent of the work
  // directories was created on h1.
  EXPECT_TRUE(fs::is_empty(work_dirs(h1))) << "the configure's work directory stays on h1";
}

TEST_F(DoctorCmake, AnUpperCaseProjectGetsTheSameVerdict) {
  add_quiet("h1", "127.0.0.1");
  std::string upper = required_project();
  upper.replace(upper.find("cmake_minimum_required"), 22, "CMAKE_MINIMUM_REQUIRED");
  // Searching up to `(yaml-cpp` skips the GTest call, which stays in lower case. CMake ignores the
  // case of command names but not of package names, so only the 12 characters of `find_package`
  // change.
  upper.replace(upper.find("find_package(yaml-cpp"), 12, "FIND_PACKAGE");
  commit_project(upper);
  auto r = yarvo({"doctor", "--configure"});
  EXPECT_EQ(r.status, 1u) << r.out << r.err;
  EXPECT_THAT(row_of(r.out, "cmake: yaml-cpp"),
              ContainsRegex("^FAIL +cmake: yaml-cpp +missing \\(find_package\\(yaml-cpp\\) at CMakeLists.txt:4\\); "
                            "install libyaml-cpp-dev +h1$"))
      << r.out;
  // Once the missing package has its own row, the general row for an unexplained failure must not
  // appear beside it.
  EXPECT_THAT(r.out, Not(HasSubstr("CMake configure")));
}

TEST_F(DoctorCmake, AHelperWithoutCmakeAndATreeWithoutCmakeLists) {
  testing::SshdFixture& h2 = add_quiet("h2", "127.0.0.2");
  // Its sessions' PATH: links to every system program except cmake.
  const fs::path links = h2.dir() / "no-cmake";
  fs::create_directories(links);
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    std::error_code ec;
    // With the error code, a directory that does not exist gives an empty loop instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      const std::string name = entry.path().filename().string();
      // The first directory to offer a name wins, as in a PATH search. symlink_status looks at the
      // link itself, so a dangling link counts as taken too; create_symlink would throw on it.
      if (name.starts_with("cmake") || fs::exists(fs::symlink_status(links / name))) continue;
      fs::create_symlink(entry.path(), links / name);
    }
  }
  // The shim directory comes before the links in PATH, so add_quiet's sshd still answers in place
  // of the system's.
  write_file(h2.wrapper_path(),
             "#!/bin/sh\nexport HOME='" + h2.state_root().string() + "'\nexport PATH='" + h2.bin_dir().string() + ":" +
                 links.string() + "'\nexport YARVO_FIXTURE_TAG='" + h2.dir().string() +
                 "'\ncd \"$HOME\" || exit 125\nexec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\"\n",
             true);
  commit_project(kProject);
  auto r = yarvo({"doctor", "--configure"});
  EXPECT_EQ(r.status, 1u) << r.out << r.err;
  EXPECT_THAT(row_of(r.out, "CMake configure"),
              ContainsRegex("^FAIL +CMake configure +failed for a reason yarvo cannot name; see --explain +h2$"))
      << r.out;
  // With no cmake to run there are no package verdicts and no replies, so the failed configure is
  // the one CMake row left.
  EXPECT_THAT(r.out, Not(HasSubstr("cmake: ")));
  EXPECT_THAT(r.out, Not(HasSubstr("CMake replies")));
  auto explain = yarvo({"doctor", "--explain", "CMake configure", "--configure"});
  EXPECT_EQ(explain.out, "FAIL CMake configure: failed for a reason yarvo cannot name; see --explain  [h2]\n");

  // t.cpp stays in the tree: the missing CMakeLists.txt alone makes --configure a note, with no
  // configure started on h2.
  git("rm -q CMakeLists.txt");
  git("commit -q -m gone");
  auto plain = yarvo({"doctor", "--configure"});
  EXPECT_THAT(plain.err, HasSubstr("yarvo: note: --configure: this is not a CMake project (no CMakeLists.txt at its root)\n"));
  EXPECT_THAT(plain.err, Not(HasSubstr("configuring on")));
  EXPECT_THAT(plain.out, Not(HasSubstr("CMake")));
}

}  // namespace
}  // namespace yarvo
