// The trace reader, CMake's "not found" messages, the project's own calls
// and the verdicts joined from the three sources.
#include "doctor/cmakeapi/verdicts.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace yarvo::cmakeapi;

// The header a trace begins with. Without a readable version on its first line a trace that is not
// blank fails, so the helpers below put this line in front.
const std::string kVersionLine = R"({"version":{"major":1,"minor":2}})";

// Builds one trace line as JSON text. `args` goes in raw between the brackets, so callers write
// the quotes and commas themselves, and an empty string gives an empty array. `cmd` and `file` are
// not escaped either, so they must not hold quotes or backslashes.
std::string call(const std::string& cmd, const std::string& args, const std::string& file, int line) {
  return R"({"args":[)" + args + R"(],"cmd":")" + cmd + R"(","file":")" + file + R"(","line":)" + std::to_string(line) +
         "}";
}

// Parses the given lines behind the version header, ending each with a newline so that none looks
// like a tail that was cut off. A parse error marks the test as failed but does not stop it; the
// caller then goes on with empty facts.
TraceFacts trace_of(const std::vector<std::string>& lines) {
  std::string text = kVersionLine + "\n";
  for (const auto& line : lines) text += line + "\n";
  auto parsed = parse_trace(text);
  EXPECT_TRUE(parsed) << answer_error_text(parsed.error());
  return parsed ? parsed.value() : TraceFacts{};
}

TEST(CmakeTrace, ReadsLinesAndMarksTheProjectsOwnCalls) {
  // Seven lines go in and six calls come out, as the blank one is skipped. The first call's file
  // sets the source directory to /src/p, against which the other paths are judged.
  const TraceFacts facts = trace_of({
      call("CMAKE_MINIMUM_REQUIRED", R"("VERSION","3.20")", "/src/p/CMakeLists.txt", 1),
      "   ",
      call("Find_Package", R"("ZLIB")", "/src/p/cmake/deps.cmake", 4),
      call("find_package", R"("X")", "/src/p/build/CMakeFiles/gen.cmake", 1),
      call("find_package", R"("Y")", "/src/p/build/_deps/y-src/CMakeLists.txt", 1),
      call("find_package", R"("Z")", "/usr/share/cmake/Modules/Foo.cmake", 1),
      call("find_package", R"("W")", "/src/pother/CMakeLists.txt", 1),
  });
  EXPECT_EQ(facts.source_dir, "/src/p");
  ASSERT_EQ(facts.calls.size(), 6u);
  // Commands are folded to lower case on reading, since CMake command names ignore case; the
  // lookups of later steps can compare them directly.
  EXPECT_EQ(facts.calls[0].cmd, "cmake_minimum_required");
  EXPECT_EQ(facts.calls[1].cmd, "find_package");
  std::vector<bool> own;
  for (const auto& c : facts.calls) own.push_back(c.own);
  // Being under the source directory is necessary but not enough: the calls from build/CMakeFiles
  // and build/_deps are not the project's own. /src/pother shares the text /src/p without lying
  // inside it, so a plain string prefix test would wrongly accept it.
  EXPECT_EQ(own, (std::vector<bool>{true, true, false, false, false, false}));
}

TEST(CmakeTrace, BlankTracesCutLinesAndFailures) {
  // A trace of nothing but whitespace succeeds with empty facts; the version header is not
  // demanded there.
  auto blank = parse_trace("\n  \n\t\n");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank.value(), TraceFacts{});

  // The last line breaks off inside a string, with no newline, as when CMake is stopped while
  // writing. It is dropped and the complete call before it is kept.
  auto cut = parse_trace(kVersionLine + "\n" + call("project", R"("p")", "/s/CMakeLists.txt", 1) + "\n{\"args\":[\"x");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut.value().calls.size(), 1u);
  EXPECT_FALSE(cut.value().source_dir);  // no cmake_minimum_required: nothing is the project's own
  EXPECT_FALSE(cut.value().calls[0].own);

  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"version":{"major":2}})", "CMake wrote a trace reply of major version 2, which yarvo does not read"},
      {"{}", "trace line 1: missing field `version` at line 1 column 2"},
      {kVersionLine + "\n\n{\"cmd\":1,\"file\":\"f\"}\n" + call("project", "", "f", 1),
       "trace line 2: invalid type: integer `1`, expected a string at line 1 column 8"},
  };
  for (const auto& [text, expected] : cases) {
    auto parsed = parse_trace(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(answer_error_text(parsed.error()), expected);
  }
  std::string huge;
  // The `<=` makes the count one more than the limit. The lines are not JSON, yet the size error
  // is the one reported, so the limit takes precedence over the contents.
  for (std::size_t i = 0; i <= kMaxTraceLines; ++i) huge += "x\n";
  auto large = parse_trace(huge);
  ASSERT_FALSE(large);
  EXPECT_EQ(answer_error_text(large.error()), "the trace is over yarvo's size limit");
}

TEST(CmakeTrace, ClipsArgumentsToThreeHundredCharactersAndSanitises) {
  const std::vector<std::string> clipped = clip_trace_args({std::string(1000, 'a'), "one\ntwo", ""});
  // The 1000 characters become exactly 300, with no mark for the cut. A line break inside an
  // argument is continued with "  | " so it cannot pass for a new line of output, and an empty
  // argument keeps its place in the list.
  EXPECT_EQ(clipped, (std::vector<std::string>{std::string(300, 'a'), "one\n  | two", ""}));
}

TEST(CmakeVerdicts, NamesFromCmakesMessages) {
  // The first message breaks between "find" and the name, so line breaks have to count as plain
  // spacing. The later `zlib` adds no second entry beside ZLIB, `bad/name` is refused as a package
  // name, and the final message ends before any name.
  const std::string text =
      "CMake Error at /usr/share/cmake-3.25/Modules/FindPackageHandleStandardArgs.cmake:230 (message):\n"
      "  Could NOT find\n  ZLIB (missing: ZLIB_LIBRARY ZLIB_INCLUDE_DIR)\n"
      "  Could NOT find zlib: nope\n"
      "  Could not find a package configuration file provided by \"yaml-cpp\" with any\n"
      "  Could not find a configuration file for package \"fmt\" that is compatible\n"
      "  Could NOT find bad/name\n"
      "  Could NOT find";
  // Names come back in the order of their messages, both from the "Could NOT find" form and from
  // the two forms that quote the package.
  EXPECT_EQ(missing_from_messages(text), (std::vector<std::string>{"ZLIB", "yaml-cpp", "fmt"}));
}

TEST(CmakeVerdicts, FindPackagesModulesAndFetchedPackagesOfOwnCalls) {
  const std::string cml = "/s/CMakeLists.txt";
  // The call to cmake_minimum_required has to be there: it fixes the source directory, and without
  // that no later call would count as the project's own.
  const TraceFacts trace = trace_of({
      call("cmake_minimum_required", R"("VERSION","3.20")", cml, 1),
      call("find_package", R"("zlib")", cml, 2),
      call("find_package", R"("ZLIB","REQUIRED")", cml, 3),
      call("find_package", R"("fmt","CONFIG")", cml, 4),
      call("find_package", R"("Boost","1.2","REQUIRED")", cml, 5),
      call("find_package", R"("bad name")", cml, 6),
      call("pkg_check_modules", R"("GLIB","REQUIRED","IMPORTED_TARGET","glib-2.0>=2.56","zlib","zlib")", cml, 7),
      call("FetchContent_Declare", R"("json","URL","x")", cml, 8),
      call("CPMAddPackage", R"("gh:fmtlib/fmt#10.0.0")", cml, 9),
      call("CPMAddPackage", R"("NAME","spdlog","VERSION","1")", cml, 10),
      call("CPMAddPackage", R"("NAME")", cml, 11),
      call("CPMAddPackage", R"("GITHUB_REPOSITORY","catchorg/Catch2","VERSION","3")", cml, 12),
      call("CPMAddPackage", R"("a b")", cml, 13),
      call("CPMFindPackage", R"("VERSION","1")", cml, 14),
  });
  // `zlib` and `ZLIB` become one entry with the first spelling and the first place, while REQUIRED
  // on the second call still makes it required. The second argument is a version when it looks
  // like one, as "1.2" does and "CONFIG" does not. The name with a space is dropped.
  EXPECT_EQ(find_packages(trace),
            (std::vector<FindPackage>{{"zlib", std::nullopt, "CMakeLists.txt:2", true},
                                      {"fmt", std::nullopt, "CMakeLists.txt:4", false},
                                      {"Boost", "1.2", "CMakeLists.txt:5", true}}));
  // The first argument is the variable prefix, so GLIB is not a module. The option words are
  // skipped, "glib-2.0>=2.56" is cut at its comparison, and the repeated zlib is listed once.
  EXPECT_EQ(pkg_modules(trace), (std::vector<std::string>{"glib-2.0", "zlib"}));
  // A CPM name comes from the shorthand, from NAME or from the repository: "gh:fmtlib/fmt#10.0.0"
  // gives fmt, the part after the slash and before the "#", and "catchorg/Catch2" gives Catch2. A
  // NAME without a value, a lone VERSION and "a b" give no entry.
  EXPECT_EQ(fetched_packages(trace), (std::vector<FetchedPackage>{{"json", "FetchContent"},
                                                                  {"fmt", "CPM"},
                                                                  {"spdlog", "CPM"},
                                                                  {"Catch2", "CPM"}}));
}

// Names match without regard to case, so the four calls work on a single verdict.
TEST(CmakeVerdicts, MergeLetsMissingWinAndKeepsWhereAndPackage) {
  std::vector<PackageVerdict> verdicts;
  const DevPackage* zlib = dev_package_by_cmake("zlib");
  merge_verdict(verdicts, "ZLIB", "first", zlib, false, PackageState::Undecided);
  merge_verdict(verdicts, "zlib", "second", nullptr, false, PackageState::Found);
  EXPECT_EQ(verdicts.at(0).state, PackageState::Found);  // Undecided yields
  // Being required is sticky and separate from the state: this call turns the flag on, but its
  // Undecided does not replace Found.
  merge_verdict(verdicts, "Zlib", "third", nullptr, true, PackageState::Undecided);
  EXPECT_EQ(verdicts.at(0).state, PackageState::Found);
  merge_verdict(verdicts, "ZLIB", "fourth", nullptr, false, PackageState::Missing);
  ASSERT_EQ(verdicts.size(), 1u);
  // Name, place and package stay as the first call gave them, even though later calls pass other
  // spellings and a null package. Missing replaces Found.
  EXPECT_EQ(verdicts[0], (PackageVerdict{"ZLIB", "first", zlib, true, PackageState::Missing}));
}

TEST(CmakeVerdicts, DevelopmentPackageLookups) {
  // Pins the size of the table, so adding or removing a package means changing this number too.
  EXPECT_EQ(dev_packages().size(), 29u);
  // Lookups by CMake name and by pkg-config name ignore case, unlike those by library, where "gl"
  // does not match "GL". A name that is not in the table gives a null pointer.
  EXPECT_EQ(dev_package_by_cmake("pkgconfig")->pacman, "pkgconf");
  EXPECT_EQ(dev_package_by_pkg_config("LIBXML-2.0")->cmake, "LibXml2");
  EXPECT_EQ(dev_package_by_pkg_config("glib-2.0"), nullptr);
  EXPECT_EQ(dev_package_by_library("boost_filesystem")->cmake, "Boost");
  EXPECT_EQ(dev_package_by_library("boost_")->cmake, "Boost");  // more than five bytes
  EXPECT_EQ(dev_package_by_library("boost"), nullptr);
  EXPECT_EQ(dev_package_by_library("crypto")->cmake, "OpenSSL");
  EXPECT_EQ(dev_package_by_library("GL")->cmake, "OpenGL");
  EXPECT_EQ(dev_package_by_library("gl"), nullptr);  // exact
  EXPECT_EQ(dev_package_by_library("foo"), nullptr);
  // One entry may hold several packages parted by a space, ready to be placed in an install
  // command.
  EXPECT_EQ(dev_package_by_cmake("Protobuf")->apt, "libprotobuf-dev protobuf-compiler");
}

// The evidence for one package. Each source is optional because its absence means something
// different from an empty value: no replies at all versus replies without the package, or no
// stderr versus an empty one.
struct VerdictRow {
  const char* what;
  std::optional<FileApiFacts> file_api;
  std::optional<std::string> stderr_text;
  std::optional<std::int32_t> rc;
  bool required;
  PackageState expected;
};

TEST(CmakeVerdicts, StateOfAFindPackageByTheEvidence) {
  // Left at its defaults on purpose: the replies exist but hold no directory for the package.
  FileApiFacts no_dir;
  FileApiFacts found_dir;
  // The name is in lower case while the trace asks for ZLIB, so this row also depends on matching
  // without regard to case.
  found_dir.package_dirs = {{"zlib", true}};
  FileApiFacts missing_dir;
  missing_dir.package_dirs = {{"ZLIB", false}};
  const std::string not_found = "Could NOT find ZLIB (missing: ZLIB_LIBRARY)";
  // The rows run from the strongest evidence to none. A message on stderr wins over a directory
  // that was found, and a directory entry wins over the rest. Failing both, a required package is
  // Found if replies exist or CMake exited with 0, since CMake stops when a REQUIRED package is
  // absent. An optional one may be absent without stopping it, so it stays Undecided.
  const std::vector<VerdictRow> rows = {
      {"stderr names it", std::nullopt, not_found, 1, false, PackageState::Missing},
      {"stderr beats a found dir", found_dir, not_found, 1, false, PackageState::Missing},
      {"dir not found", missing_dir, std::nullopt, std::nullopt, false, PackageState::Missing},
      {"dir found", found_dir, std::nullopt, std::nullopt, false, PackageState::Found},
      {"facts, no dir, required", no_dir, std::nullopt, std::nullopt, true, PackageState::Found},
      {"facts, no dir, optional", no_dir, std::nullopt, std::nullopt, false, PackageState::Undecided},
      {"exit 0, required", std::nullopt, "", 0, true, PackageState::Found},
      {"exit 0, optional", std::nullopt, "", 0, false, PackageState::Undecided},
      {"exit 1, required", std::nullopt, "", 1, true, PackageState::Undecided},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, true, PackageState::Undecided},
  };
  for (const auto& row : rows) {
    const std::string args = row.required ? R"("ZLIB","REQUIRED")" : R"("ZLIB")";
    const TraceFacts trace = trace_of({call("cmake_minimum_required", "", "/s/CMakeLists.txt", 1),
                                       call("find_package", args, "/s/CMakeLists.txt", 3)});
    const CmakeVerdicts v = package_verdicts(row.file_api, trace, row.stderr_text, row.rc);
    // Guards the index below; an empty list ends the test here instead of reading past the end.
    ASSERT_FALSE(v.verdicts.empty()) << row.what;
    EXPECT_EQ(v.verdicts[0].state, row.expected) << row.what;
  }
}

TEST(CmakeVerdicts, JoinsTheSourcesInOrder) {
  FileApiFacts facts;
  facts.cmake_version = "3.25.1";
  facts.compilers = {{"CXX", "GNU", "12.2.0", std::nullopt}};
  // Four different fates: GTest also has a call in the trace, yaml-cpp is known from the cache
  // alone, Threads is left out of the verdicts altogether, and Qt6 is contradicted by stderr.
  facts.package_dirs = {{"GTest", true}, {"yaml-cpp", false}, {"Threads", false}, {"Qt6", true}};
  // `crypto` and `ssl` both belong to OpenSSL and give one verdict, placed by `crypto`, which
  // comes first. `gtest` adds nothing to the GTest verdict already there, and `foo` is in no table
  // entry.
  facts.libraries = {"crypto", "foo", "gtest", "ssl"};
  facts.fetched = {"JSON", "googletest"};
  facts.missing_tools = {"pkg-config"};
  const TraceFacts trace = trace_of({
      call("cmake_minimum_required", "", "/s/CMakeLists.txt", 1),
      call("find_package", R"("Threads","REQUIRED")", "/s/CMakeLists.txt", 2),
      call("find_package", R"("GTest","REQUIRED")", "/s/CMakeLists.txt", 3),
      call("pkg_check_modules", R"("Z","zlib")", "/s/CMakeLists.txt", 4),
      call("FetchContent_Declare", R"("json")", "/s/CMakeLists.txt", 5),
  });
  const CmakeVerdicts v =
      package_verdicts(facts, trace, "Could NOT find Qt6 (missing: Qt6_DIR)", 1);
  EXPECT_TRUE(v.configure_failed);
  EXPECT_EQ(v.cmake_version, "3.25.1");
  EXPECT_EQ(v.compilers, facts.compilers);
  std::vector<std::tuple<std::string, std::string, bool, PackageState>> got;
  for (const auto& verdict : v.verdicts) got.emplace_back(verdict.name, verdict.where, verdict.required, verdict.state);
  using T = std::tuple<std::string, std::string, bool, PackageState>;
  // The order is that of the sources: find_package calls, pkg-config modules, cache directories,
  // linked libraries. The message about Qt6 adds no row; it merges into the one from the cache,
  // turning it to Missing and required while its place stays.
  EXPECT_EQ(got, (std::vector<T>{
                     {"GTest", "find_package(GTest) at CMakeLists.txt:3", true, PackageState::Found},
                     {"zlib", "pkg_check_modules(zlib)", false, PackageState::Found},
                     {"yaml-cpp", "yaml-cpp_DIR in CMake's cache", false, PackageState::Missing},
                     {"Qt6", "Qt6_DIR in CMake's cache", true, PackageState::Missing},
                     {"OpenSSL", "a target links -lcrypto", false, PackageState::Found},
                 }));
  // The verdict keeps the module's name `zlib`, but its package was found through pkg-config and
  // is the same table entry as CMake's ZLIB. Qt6 has no entry, hence the null below.
  EXPECT_EQ(v.verdicts[1].package, dev_package_by_cmake("ZLIB"));
  EXPECT_EQ(v.verdicts[3].package, nullptr);
  // The trace's spelling `json` comes first and absorbs `JSON` from the replies; `googletest`,
  // known from the replies alone, follows.
  EXPECT_EQ(v.fetched, (std::vector<FetchedPackage>{{"json", "FetchContent"}, {"googletest", "FetchContent"}}));
  EXPECT_EQ(v.missing_tools, (std::vector<std::string>{"pkg-config"}));
}

}  // namespace
