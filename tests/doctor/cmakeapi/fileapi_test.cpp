// The File API reader over synthetic replies: the newest index, majors by
// kind, cache rules in their order, library names, limits and the failures.
#include "doctor/cmakeapi/fileapi.hpp"

#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>

namespace yarvo::cmakeapi {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// PackageDir; in the unnamed namespace below it would not be found and a failure would not print
// the name.
void PrintTo(const PackageDir& dir, std::ostream* out) { *out << dir.name << (dir.found ? " found" : " not found"); }
}  // namespace yarvo::cmakeapi

namespace {

using namespace yarvo::cmakeapi;

// `objects` is pasted in as it is: the caller puts the commas between several objects.
std::string index_of(const std::string& objects) {
  return R"({"cmake":{"version":{"major":3,"string":"3.25.1"},"generator":{"name":"Ninja"}},"objects":[)" + objects +
         "]}";
}

std::string object(const std::string& kind, int major, const std::string& file) {
  return R"({"kind":")" + kind + R"(","version":{"major":)" + std::to_string(major) + R"(,"minor":0},"jsonFile":")" +
         file + R"("})";
}

// Name, type, value and, when not empty, the entry's HELPSTRING property.
using Entry = std::array<std::string, 4>;

// The strings go into the JSON unescaped, so an entry must hold no quote or backslash. ADVANCED
// stands before HELPSTRING so that a reader which merely took the first property would fail; the
// property has to be found by its name.
std::string cache_of(const std::vector<Entry>& entries) {
  std::string out = R"({"entries":[)";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ",";
    const std::string help =
        entries[i][3].empty() ? "" : R"({"name":"ADVANCED","value":"1"},{"name":"HELPSTRING","value":")" + entries[i][3] + R"("})";
    out += R"({"name":")" + entries[i][0] + R"(","type":")" + entries[i][1] + R"(","value":")" + entries[i][2] +
           R"(","properties":[)" + help + "]}";
  }
  return out + "]}";
}

// What find_package writes beside the entry of a package's configuration
// directory.
std::string config_help(const std::string& package) {
  // The package's name is part of the sentence, and the reader compares it with the entry's name:
  // "Foo_DIR" needs the sentence for "Foo", and the one for "Foo2" does not count.
  return "The directory containing a CMake configuration file for " + package + ".";
}

// An expected text can be compared directly, as no reply in these tests is meant to produce an
// error reading "ok".
std::string outcome(const Files& files) {
  auto read = read_file_api(files);
  return read ? "ok" : answer_error_text(read.error());
}

// The January index and both decoys hold text that is no JSON, so opening any of them would fail
// the test. "index-9.txt" and "indexes.json" even sort after the February index, and only the
// shape of their names rules them out. The configureLog object has an odd major and a file that
// was not sent, yet does no harm: a kind the reader has no use for is skipped before either is
// checked.
TEST(CmakeFileApi, ReadsTheNewestIndexAndItsObjects) {
  const Files files = {
      {"index-2024-01-01T00-00-00-0000.json", "not read"},
      {"index-2024-02-01T00-00-00-0000.json", index_of(object("cache", 2, "cache-v2.json") + "," +
                                                       object("toolchains", 1, "toolchains-v1.json") + "," +
                                                       object("cmakeFiles", 1, "cmakeFiles-v1.json") + "," +
                                                       object("codemodel", 2, "codemodel-v2.json") + "," +
                                                       object("configureLog", 9, "absent.json"))},
      {"index-9.txt", "not an index"},
      {"indexes.json", "not an index"},
      {"cache-v2.json",
       cache_of({{"FETCHCONTENT_SOURCE_DIR_FMT", "STRING", "x", ""},
                 {"OpenSSL_DIR", "PATH", "OpenSSL_DIR-NOTFOUND", config_help("OpenSSL")},
                 {"Qt6_DIR", "PATH", "/usr/lib/cmake/Qt6", config_help("Qt6")},
                 {"CMAKE_FOO_DIR", "PATH", "x", config_help("CMAKE_FOO")},
                 {"CPM_PACKAGE_DIR", "PATH", "x", config_help("CPM_PACKAGE")},
                 {"FETCHCONTENT_BASE_DIR", "PATH", "x", config_help("FETCHCONTENT_BASE")},
                 {"_DIR", "PATH", "x", config_help("")},
                 {"GIT_EXECUTABLE", "FILEPATH", "GIT_EXECUTABLE-NOTFOUND", ""},
                 {"DOXYGEN_EXECUTABLE", "FILEPATH", "/usr/bin/doxygen", ""},
                 {"PKG_CONFIG_EXECUTABLE", "FILEPATH", "PKG_CONFIG_EXECUTABLE-NOTFOUND", ""},
                 {"OTHER_EXECUTABLE", "FILEPATH", "OTHER_EXECUTABLE-NOTFOUND", ""},
                 {"GTest_DIR", "STRING", "GTest_DIR-NOTFOUND", config_help("GTest")}})},
      {"toolchains-v1.json",
       R"({"toolchains":[{"language":"C","compiler":{"id":"GNU","version":"12.2.0","path":"/usr/bin/cc"}},{"language":"CUDA"}]})"},
      {"cmakeFiles-v1.json", "{}"},
      {"codemodel-v2.json",
       R"({"configurations":[{"targets":[{"jsonFile":"target-a.json"},{"jsonFile":"target-b.json"}]},{}]})"},
      {"target-a.json", R"({"link":{"commandFragments":[
         {"fragment":" -lssl ","role":"libraries"},{"fragment":"-lpthread","role":"libraries"},
         {"fragment":"/usr/lib/x86_64-linux-gnu/libcrypto.so.3","role":"libraries"},
         {"fragment":"/usr/lib/libz.a","role":"libraries"},{"fragment":"/opt/lib/libfoo.so","role":"libraries"},
         {"fragment":"-lyaml","role":"flags"},{"fragment":"-l","role":"libraries"}]}})"},
      {"target-b.json", "{}"},
  };
  auto read = read_file_api(files);
  ASSERT_TRUE(read) << answer_error_text(read.error());
  const FileApiFacts& facts = read.value();
  EXPECT_EQ(facts.cmake_version, "3.25.1");
  EXPECT_EQ(facts.generator, "Ninja");
  // A toolchain without a compiler object is kept, with its language alone.
  EXPECT_EQ(facts.compilers, (std::vector<CompilerFact>{{"C", "GNU", "12.2.0", "/usr/bin/cc"}, {"CUDA", {}, {}, {}}}));
  // CMAKE_FOO, CPM_PACKAGE, FETCHCONTENT_BASE and the empty name are left out although their help
  // strings match, and GTest because its type is STRING, not PATH. A value ending in -NOTFOUND
  // keeps the package, marked as not found.
  EXPECT_EQ(facts.package_dirs, (std::vector<PackageDir>{{"OpenSSL", false}, {"Qt6", true}}));
  // What follows FETCHCONTENT_SOURCE_DIR_ is the name, in the capitals of the cache entry.
  EXPECT_EQ(facts.fetched, (std::set<std::string>{"FMT"}));
  // Only known tools are reported, under their command names: PKG_CONFIG becomes "pkg-config",
  // while OTHER is dropped although it is not found. Doxygen has a path and so is not missing.
  EXPECT_EQ(facts.missing_tools, (std::set<std::string>{"git", "pkg-config"}));
  // The blanks around "-lssl" are trimmed. Left out are pthread, the library under /opt, the bare
  // "-l", and yaml, whose fragment has the role "flags" and not "libraries".
  EXPECT_EQ(facts.libraries, (std::set<std::string>{"crypto", "ssl", "z"}));
}

// A name ending in _DIR is not enough, since Find modules and users set such entries too. What
// decides is the help string that find_package writes for exactly this package; whether the value
// is a real path only sets `found`.
TEST(CmakeFileApi, OnlyPackageConfigurationDirectoriesArePackages) {
  struct Case {
    const char* what;
    Entry entry;
    std::vector<PackageDir> packages;
  } cases[] = {
      {"found by find_package", {"ZLIB_DIR", "PATH", "/usr/lib/cmake/ZLIB", config_help("ZLIB")}, {{"ZLIB", true}}},
      {"not found by find_package", {"yaml-cpp_DIR", "PATH", "yaml-cpp_DIR-NOTFOUND", config_help("yaml-cpp")},
       {{"yaml-cpp", false}}},
      {"a Find module's include directory", {"ZLIB_INCLUDE_DIR", "PATH", "/usr/include", "Path to a file."}, {}},
      {"a Find module's directory not found",
       {"ZLIB_INCLUDE_DIR", "PATH", "ZLIB_INCLUDE_DIR-NOTFOUND", "Path to a file."}, {}},
      {"no help string at all", {"Foo_DIR", "PATH", "/opt/foo", ""}, {}},
      {"the help string of another package", {"Foo_DIR", "PATH", "/opt/foo", config_help("Bar")}, {}},
      {"the help string of a longer name", {"Foo_DIR", "PATH", "/opt/foo", config_help("Foo2")}, {}},
      {"set by hand on the command line", {"Foo_DIR", "PATH", "/opt/foo", "No help, variable specified on the command line."},
       {}},
  };
  for (const Case& c : cases) {
    // Each entry gets a cache of its own, so no row can hide or supply the package of another.
    auto read = read_file_api({{"index-1.json", index_of(object("cache", 2, "c.json"))}, {"c.json", cache_of({c.entry})}});
    ASSERT_TRUE(read) << c.what << ": " << answer_error_text(read.error());
    EXPECT_EQ(read.value().package_dirs, c.packages) << c.what;
  }
}

// A path counts only in a system library directory and with the "lib" prefix; its name ends before
// the suffix, so "libcrypto.so.3" gives "crypto" and even a doubled ".a.a" is removed. After "-l"
// the rest must be a plausible name: a blank inside or a length of 61 characters is refused. "-lm"
// is well formed but yields nothing.
TEST(CmakeFileApi, LibraryNamesOfLinkFragments) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {"-lssl", "ssl"},
      {"-lm", std::nullopt},
      {"-l", std::nullopt},
      {"/usr/lib/x86_64-linux-gnu/libcrypto.so.3", "crypto"},
      {"/lib/libfoo.a.a", "foo"},
      {"/usr/lib/foo.so", std::nullopt},
      {"/opt/lib/libfoo.so", std::nullopt},
      {"-Wl,--as-needed", std::nullopt},
      {"-lboost_filesystem", "boost_filesystem"},
      {"-lfoo bar", std::nullopt},
      {"-l" + std::string(61, 'a'), std::nullopt},
  };
  for (const auto& [fragment, expected] : rows) EXPECT_EQ(library_of_fragment(fragment), expected) << fragment;
}

// One bad reply fails the whole reading; no partial facts come back. The major is checked before
// the file is looked up, so major 3 is reported although "c.json" was not sent either. A name with
// a path in it is refused even when a file of that very name is there. Columns count from 1 and
// point at the fault: in {"entries":{}} the inner brace is the 12th character.
TEST(CmakeFileApi, FailuresEndTheReading) {
  // Two rows share this index: one without the cache file it names, one with a file of the wrong
  // shape.
  const std::string cache_index = index_of(object("cache", 2, "cache-v2.json"));
  const std::vector<std::pair<Files, std::string>> cases = {
      {{{"cache-v2.json", "{}"}}, "the reply index names index-*.json, which the helper did not send"},
      {{{"index-1.json", "{}"}}, "index-1.json: missing field `cmake` at line 1 column 2"},
      {{{"index-1.json", index_of(object("cache", 3, "c.json"))}},
       "CMake wrote a cache reply of major version 3, which yarvo does not read"},
      {{{"index-1.json", cache_index}}, "the reply index names cache-v2.json, which the helper did not send"},
      {{{"index-1.json", index_of(object("cache", 2, "../cache.json"))}, {"../cache.json", "{}"}},
       "the reply index names ../cache.json, which the helper did not send"},
      {{{"index-1.json", cache_index}, {"cache-v2.json", R"({"entries":{}})"}},
       "cache-v2.json: invalid type: map, expected a sequence at line 1 column 12"},
      {{{"index-1.json", index_of(object("codemodel", 2, "cm.json"))},
        {"cm.json", R"({"configurations":[{"targets":[{"jsonFile":"t.json"}]}]})"}},
       "the reply index names t.json, which the helper did not send"},
  };
  for (const auto& [files, expected] : cases) EXPECT_EQ(outcome(files), expected);
}

TEST(CmakeFileApi, LimitsOfCacheTargetsAndCompilers) {
  // One entry over the limit. All have the same name, so the limit counts entries as sent, not
  // distinct names.
  std::vector<Entry> entries(kMaxCacheEntries + 1, {"A", "STRING", "b", ""});
  EXPECT_EQ(outcome({{"index-1.json", index_of(object("cache", 2, "c.json"))}, {"c.json", cache_of(entries)}}),
            "the cache reply is over yarvo's size limit");

  std::string targets;
  // The "<=" makes one reference more than allowed. They all name the same small file, so it is
  // the number of references that is limited, not the number of files.
  for (std::size_t i = 0; i <= kMaxTargets; ++i) targets += std::string(i ? "," : "") + R"({"jsonFile":"t.json"})";
  EXPECT_EQ(outcome({{"index-1.json", index_of(object("codemodel", 2, "cm.json"))},
                     {"cm.json", R"({"configurations":[{"targets":[)" + targets + "]}]}"},
                     {"t.json", "{}"}}),
            "the codemodel is over yarvo's size limit");

  std::string toolchains;
  // Unlike the two limits above, this one is no error: of 20 toolchains the first kMaxCompilers
  // worth are kept and the reading succeeds.
  for (int i = 0; i < 20; ++i) toolchains += std::string(i ? "," : "") + R"({"language":"L)" + std::to_string(i) + R"("})";
  auto read = read_file_api({{"index-1.json", index_of(object("toolchains", 1, "tc.json"))},
                             {"tc.json", R"({"toolchains":[)" + toolchains + "]}"}});
  ASSERT_TRUE(read);
  EXPECT_EQ(read.value().compilers.size(), kMaxCompilers);
}

// The limit is 300 characters, not bytes: 350 times "ä" is cut to 300 of them, which are 600
// bytes. A cut at 300 bytes would keep only half, and at an odd limit would split a character.
TEST(CmakeFileApi, TextsAreCutByCharactersAndSanitised) {
  const std::string long_text(400, 'x');
  std::string wide;
  for (int i = 0; i < 350; ++i) wide += "\xc3\xa4";  // ä, two bytes each
  EXPECT_EQ(cut_text(long_text), std::string(300, 'x'));
  EXPECT_EQ(cut_text(wide).size(), 600u);
  // The escape byte becomes "?", so text from a reply cannot steer the terminal; the printable
  // rest of the sequence stays.
  EXPECT_EQ(cut_text("a\x1b[31mb"), "a?[31mb");
}

}  // namespace
