// Cargo linking facts and the language versions read from ecosystem files,
// on small fixture trees.
#include "project/ecotools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "base/utf8.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace yarvo::ecotools;
using yarvo::testing::LogCapture;
using yarvo::testing::TempDir;
using yarvo::testing::write_file;

using Env = std::map<std::string, std::string>;

// Checks how linker choices and language versions are read from project files, using small trees
// and an environment given as a map. Cargo linking is worked out per target triple: the
// environment comes first, then configuration files from the project directory up to the root,
// plus a Cargo home directory, and a record names the source of its setting. The version tests
// cover Cargo workspaces, go.mod text, Maven and Gradle files, and the helpers for parsing,
// matching and bounded reading. The returned lookup owns its map, so it does not depend on the
// caller's copy.
EnvLookup lookup(Env env) {
  return [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

TEST(CargoTargetVar, UpperCasesAndReplacesDashesAndDots) {
  EXPECT_EQ(cargo_target_var("x86_64-unknown-linux-gnu", "LINKER"), "CARGO_TARGET_X86_64_UNKNOWN_LINUX_GNU_LINKER");
  EXPECT_EQ(cargo_target_var("thumbv7em-none-eabi.x", "RUSTFLAGS"), "CARGO_TARGET_THUMBV7EM_NONE_EABI_X_RUSTFLAGS");
}

TEST(CargoConfigFiles, NearestFirstDownToTheRoot) {
  // This order is what lets a project's setting win over one in a parent directory.
  const auto dirs = cargo_config_files("/a/b");
  EXPECT_EQ(dirs, (std::vector<fs::path>{"/a/b/.cargo", "/a/.cargo", "/.cargo"}));
}

// A project directory two levels below the temp directory, so that parent
// directories can hold configuration files of their own.
class CargoLinkingTest : public ::testing::Test {
 protected:
  fs::path project() const { return tmp_.path() / "outer" / "proj"; }
  fs::path outer() const { return tmp_.path() / "outer"; }
  std::vector<CargoLinking> linking(Env env = {}, std::optional<fs::path> home = std::nullopt) {
    fs::create_directories(project());
    return cargo_linking(project(), home, lookup(std::move(env)));
  }
  // The path as the records spell it in their source text; the tests append the table and key to
  // it.
  std::string file(const fs::path& dir, const char* name = "config.toml") const {
    return yarvo::utf8::from_path(dir / ".cargo" / name);
  }
  TempDir tmp_;
};

// These two triples are examined even if no file names them. In the results aarch64 comes before
// x86_64, which the tests rely on when they index records.
constexpr const char* kX86 = "x86_64-unknown-linux-gnu";
constexpr const char* kArm = "aarch64-unknown-linux-gnu";

TEST_F(CargoLinkingTest, NothingSetGivesNoRecords) { EXPECT_TRUE(linking().empty()); }

TEST_F(CargoLinkingTest, LinkerFromEnvironment) {
  // Blanks around an environment value are trimmed, and the source is the variable name with a
  // leading dollar sign.
  const auto records = linking({{"CARGO_TARGET_AARCH64_UNKNOWN_LINUX_GNU_LINKER", "  aarch64-linux-gnu-gcc "}});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], (CargoLinking{kArm, "aarch64-linux-gnu-gcc", std::nullopt,
                                      "$CARGO_TARGET_AARCH64_UNKNOWN_LINUX_GNU_LINKER"}));
}

TEST_F(CargoLinkingTest, SetVariableThatIsNoBareNameHidesTheConfigLinker) {
  write_file(project() / ".cargo/config.toml", "[target.x86_64-unknown-linux-gnu]\nlinker = \"clang\"\n");
  const std::string var = "CARGO_TARGET_X86_64_UNKNOWN_LINUX_GNU_LINKER";
  // The config's clang must not come back here: a set variable decides for its triple even if its
  // value is unusable. A path is no bare name, and 40 characters pass where 41 do not.
  EXPECT_TRUE(linking({{var, "/usr/bin/clang"}}).empty());
  EXPECT_TRUE(linking({{var, std::string(41, 'a')}}).empty());
  const auto forty = linking({{var, std::string(40, 'a')}});
  ASSERT_EQ(forty.size(), 1u);
  EXPECT_EQ(forty[0].linker, std::string(40, 'a'));
  // Blanks only count as unset: the configuration decides.
  const auto blank = linking({{var, " \t "}});
  ASSERT_EQ(blank.size(), 1u);
  EXPECT_EQ(blank[0], (CargoLinking{kX86, "clang", std::nullopt,
                                    file(project()) + " target.x86_64-unknown-linux-gnu.linker"}));
}

TEST_F(CargoLinkingTest, ConfigLinkerTakenAsWrittenAndNearestFileWins) {
  // The parent sets both triples. x86_64 ends at the nearer file's unusable name, while aarch64 is
  // absent there and so comes from the parent.
  write_file(project() / ".cargo/config.toml", "[target.x86_64-unknown-linux-gnu]\nlinker = \" clang\"\n");
  write_file(outer() / ".cargo/config.toml",
             "[target.x86_64-unknown-linux-gnu]\nlinker = \"gcc\"\n[target.aarch64-unknown-linux-gnu]\nlinker = "
             "\"aarch64-gcc\"\n");
  const auto records = linking();
  // " clang" is not a bare name (not trimmed), and the walk stops at it.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], (CargoLinking{kArm, "aarch64-gcc", std::nullopt,
                                      file(outer()) + " target.aarch64-unknown-linux-gnu.linker"}));
}

TEST_F(CargoLinkingTest, TargetRustflagsInParentDirectory) {
  // -C and its value stand in separate array entries here, yet count as one option. The flag sets
  // the backend and leaves the linker empty.
  write_file(outer() / ".cargo/config.toml",
             "[target.x86_64-unknown-linux-gnu]\nrustflags = [\"-C\", \"link-arg=-fuse-ld=mold\"]\n");
  const auto records = linking();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], (CargoLinking{kX86, std::nullopt, "mold",
                                      file(outer()) + " target.x86_64-unknown-linux-gnu.rustflags"}));
}

TEST_F(CargoLinkingTest, EnvironmentRustflagsBeatTheConfig) {
  write_file(project() / ".cargo/config.toml", "[build]\nrustflags = \"-C link-arg=-fuse-ld=mold\"\n");
  // RUSTFLAGS holds for both triples and hides the config's mold. lld is recorded as ld.lld and
  // gold as ld.gold, while mold and wild keep their names.
  const auto records = linking({{"RUSTFLAGS", "-Clink-arg=-fuse-ld=lld"}});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], (CargoLinking{kArm, std::nullopt, "ld.lld", "$RUSTFLAGS"}));
  EXPECT_EQ(records[1], (CargoLinking{kX86, std::nullopt, "ld.lld", "$RUSTFLAGS"}));

  // CARGO_ENCODED_RUSTFLAGS separates flags with the byte 0x1F and wins over RUSTFLAGS. A C++ hex
  // escape takes as many hex digits as follow it: the l of link-arg ends this one, but a letter
  // from a to f would be swallowed.
  const auto encoded = linking({{"CARGO_ENCODED_RUSTFLAGS", "-C\x1flink-arg=-fuse-ld=gold"}, {"RUSTFLAGS", "x"}});
  ASSERT_EQ(encoded.size(), 2u);
  EXPECT_EQ(encoded[0], (CargoLinking{kArm, std::nullopt, "ld.gold", "$CARGO_ENCODED_RUSTFLAGS"}));

  const auto per_target = linking({{"CARGO_TARGET_X86_64_UNKNOWN_LINUX_GNU_RUSTFLAGS", "-C link-arg=-fuse-ld=wild"}});
  ASSERT_EQ(per_target.size(), 2u);  // aarch64 still reads the config's build flags
  EXPECT_EQ(per_target[0], (CargoLinking{kArm, std::nullopt, "mold", file(project()) + " build.rustflags"}));
  EXPECT_EQ(per_target[1],
            (CargoLinking{kX86, std::nullopt, "wild", "$CARGO_TARGET_X86_64_UNKNOWN_LINUX_GNU_RUSTFLAGS"}));
}

TEST_F(CargoLinkingTest, BackendFromFlags) {
  struct Case {
    std::string flags;  // joined with U+001F into CARGO_ENCODED_RUSTFLAGS
    std::optional<std::string> backend;
  };
  // The last -fuse-ld decides: gold then wild gives wild, and mold then an empty name gives none.
  // bfd gives no backend either. A link-arg without -C is ignored, and so is a -C with nothing
  // after it.
  const std::vector<Case> cases = {
      {"-C\x1flink-args=-fuse-ld=gold -fuse-ld=wild", "wild"},
      {"-Clink-arg=-fuse-ld=bfd", std::nullopt},
      {"-Clink-arg=-fuse-ld=mold\x1f-Clink-arg=-fuse-ld=", std::nullopt},
      {"-C\x1f-Clink-arg=-fuse-ld=lld", std::nullopt},  // "-C" consumes the next flag whatever it is
      {"link-arg=-fuse-ld=lld", std::nullopt},
      {"-Copt-level=3\x1f-C\x1flink-arg=-Wl,-O1 -fuse-ld=mold", "mold"},
      {"-Clink-arg=-fuse-ld=mold\x1f-C", "mold"},
  };
  for (const Case& c : cases) {
    const auto records = linking({{"CARGO_ENCODED_RUSTFLAGS", c.flags}});
    if (!c.backend) {
      EXPECT_TRUE(records.empty()) << c.flags;
      continue;
    }
    ASSERT_EQ(records.size(), 2u) << c.flags;
    // Index 1 is x86_64; the variable applies to aarch64 as well, hence two records.
    EXPECT_EQ(records[1].backend, c.backend) << c.flags;
  }
}

TEST_F(CargoLinkingTest, BuildFlagsOfNearerFileComeFirstAndSourceNamesFartherFile) {
  // The build flags of both files are joined, nearer ones first. As the last -fuse-ld decides, the
  // farther mold beats lld and its file is named as the source. The parent's file is called
  // config, which is read because no config.toml stands beside it.
  write_file(project() / ".cargo/config.toml", "[build]\nrustflags = [\"-Clink-arg=-fuse-ld=lld\"]\n");
  write_file(outer() / ".cargo/config", "[build]\nrustflags = \"-C link-arg=-fuse-ld=mold\"\n");
  const auto records = linking();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1], (CargoLinking{kX86, std::nullopt, "mold", file(outer(), "config") + " build.rustflags"}));
}

TEST_F(CargoLinkingTest, TargetFlagsBeatBuildFlagsAndSkipNonStrings) {
  // x86_64 has flags of its own and does not take the build flags, whereas aarch64 falls back to
  // them. The number in the array is skipped without spoiling the string after it.
  write_file(project() / ".cargo/config.toml",
             "[build]\nrustflags = [\"-Clink-arg=-fuse-ld=mold\"]\n"
             "[target.x86_64-unknown-linux-gnu]\nrustflags = [1, \"-Clink-arg=-fuse-ld=lld\"]\n");
  const auto records = linking();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].backend, "mold");
  EXPECT_EQ(records[1], (CargoLinking{kX86, std::nullopt, "ld.lld",
                                      file(project()) + " target.x86_64-unknown-linux-gnu.rustflags"}));
}

TEST_F(CargoLinkingTest, ExtraTriplesFromTargetTablesButNotCfg) {
  // A table named by a triple adds that triple to the examined ones; a cfg expression is a
  // condition, so its cc yields no record.
  write_file(project() / ".cargo/config.toml",
             "[target.'cfg(unix)']\nlinker = \"cc\"\n[target.x86_64-pc-windows-msvc]\nlinker = \"lld-link\"\n");
  const auto records = linking();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].triple, "x86_64-pc-windows-msvc");
  EXPECT_EQ(records[0].linker, "lld-link");
}

TEST_F(CargoLinkingTest, ConfigTomlBeforeConfigAndCargoHomeAsIs) {
  // An empty flag list sets nothing, but the file's presence is enough to hide config beside it;
  // otherwise the linker "ignored" would show up for x86_64. The home directory holds config.toml
  // directly, with no .cargo below it.
  write_file(project() / ".cargo/config.toml", "[target.x86_64-unknown-linux-gnu]\nrustflags = []\n");
  write_file(project() / ".cargo/config", "[target.x86_64-unknown-linux-gnu]\nlinker = \"ignored\"\n");
  const fs::path home = tmp_.path() / "home-cargo";
  write_file(home / "config.toml", "[target.aarch64-unknown-linux-gnu]\nlinker = \"from-home\"\n");
  const auto records = linking({}, home);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], (CargoLinking{kArm, "from-home", std::nullopt,
                                      yarvo::utf8::from_path(home / "config.toml") +
                                          " target.aarch64-unknown-linux-gnu.linker"}));
}

TEST_F(CargoLinkingTest, OversizedAndInvalidFilesAreSkippedWithWarnings) {
  // The trailing # starts a TOML comment, so the padding keeps the file valid and just sets its
  // size. text is exactly kCargoConfigLimit bytes long, and one more x goes over.
  const std::string head = "[target.x86_64-unknown-linux-gnu]\nlinker = \"near\"\n#";
  std::string text = head + std::string(kCargoConfigLimit - head.size(), 'x');
  write_file(project() / ".cargo/config.toml", text + "x");
  write_file(outer() / ".cargo/config.toml", "[target.aarch64-unknown-linux-gnu\n");
  LogCapture capture;
  EXPECT_TRUE(linking().empty());
  EXPECT_THAT(capture.text(), ::testing::HasSubstr("cargo config too large; not read"));
  EXPECT_THAT(capture.text(), ::testing::HasSubstr("cargo config is not valid TOML; ignored"));

  // The broken parent file is still there and does not stop the nearer one from being used.
  write_file(project() / ".cargo/config.toml", text);  // exactly the limit
  const auto records = linking();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].linker, "near");
}

// ----- language versions ----------------------------------------------------

TEST(ParseVersion, Texts) {
  // Surrounding blanks and quotes are dropped, and a plus sign before a number is accepted. An
  // empty part or a suffix makes the whole text unreadable rather than shortening it. Parts are
  // unsigned 64-bit numbers: 2^64 - 1 fits, and one more is refused instead of wrapping.
  const std::vector<std::pair<std::string, std::optional<Version>>> cases = {
      {"1.70", Version{1, 70}},
      {" \"1.70.0\" ", Version{1, 70, 0}},
      {"+1.+2", Version{1, 2}},
      {"1.70-beta", std::nullopt},
      {"1..70", std::nullopt},
      {"1.70.", std::nullopt},
      {"", std::nullopt},
      {"18446744073709551615", Version{18446744073709551615ull}},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_version(text), expected) << text;
}

TEST(GlobMatch, WholeNameByteForByte) {
  // A star may stand for nothing, but a question mark needs one character, hence a?c does not
  // match ac.
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("crate-*", "crate-a"));
  EXPECT_TRUE(glob_match("a?c", "abc"));
  EXPECT_TRUE(glob_match("*b*d", "abcbd"));
  EXPECT_FALSE(glob_match("a?c", "ac"));
  EXPECT_FALSE(glob_match("A*", "abc"));
  EXPECT_FALSE(glob_match("a*", "ba"));
}

class RustVersionTest : public ::testing::Test {
 protected:
  void cargo(const std::string& dir, const std::string& text) { write_file(tmp_.path() / dir / "Cargo.toml", text); }
  // Checks the source and the approximate flag whenever a version is found, so the tests below can
  // compare numbers alone.
  std::optional<Version> version() {
    auto declared = rust_version(tmp_.path());
    if (!declared) return std::nullopt;
    EXPECT_EQ(declared->source, kRustSource);
    EXPECT_FALSE(declared->approximate);
    return declared->version;
  }
  TempDir tmp_;
};

TEST_F(RustVersionTest, PackageOnly) {
  cargo("", "[package]\nname = \"a\"\nrust-version = \"1.70\"\n");
  EXPECT_EQ(version(), (Version{1, 70}));
}

TEST_F(RustVersionTest, WorkspaceValueInheritedAndHighestWins) {
  cargo("",
        "[package]\nname = \"root\"\nrust-version = \"1.70\"\n"
        "[workspace]\nmembers = [\"crates/*\"]\n[workspace.package]\nrust-version = \"1.74\"\n");
  cargo("crates/a", "[package]\nname = \"a\"\nrust-version = { workspace = true }\n");
  EXPECT_EQ(version(), (Version{1, 74}));
}

TEST_F(RustVersionTest, LongerSequenceIsHigher) {
  cargo("", "[workspace]\nmembers = [\"a\", \"b\"]\n");
  cargo("a", "[package]\nname = \"a\"\nrust-version = \"1.70\"\n");
  cargo("b", "[package]\nname = \"b\"\nrust-version = \"1.70.0\"\n");
  // Parts are compared in order, and when one list is the start of the other, the longer one is
  // higher.
  EXPECT_EQ(version(), (Version{1, 70, 0}));
}

TEST_F(RustVersionTest, ExcludedLinkedAndFileMembersAreNotRead) {
  cargo("", "[workspace]\nmembers = [\"crates/*\", \".\", \"\", \"../up\", \"x\\\\y\", \"c:d\"]\nexclude = [\"crates/old\"]\n");
  cargo("crates/a", "[package]\nname = \"a\"\nrust-version = \"1.60\"\n");
  cargo("crates/old", "[package]\nname = \"old\"\nrust-version = \"1.90\"\n");
  cargo("elsewhere", "[package]\nname = \"e\"\nrust-version = \"1.91\"\n");
  fs::create_directory_symlink(tmp_.path() / "elsewhere", tmp_.path() / "crates" / "linked");
  write_file(tmp_.path() / "crates" / "plain-file", "x");
  cargo("up", "[package]\nname = \"u\"\nrust-version = \"1.92\"\n");
  EXPECT_EQ(version(), (Version{1, 60}));
}

TEST_F(RustVersionTest, UnreadableVersionsGiveNothing) {
  cargo("", "[package]\nname = \"a\"\nrust-version = \"1.70-beta\"\n[workspace]\nmembers = [\"b\"]\n");
  cargo("b", "[package]\nname = \"b\"\nrust-version = \"1..2\"\n");
  EXPECT_EQ(version(), std::nullopt);
  // This replaces the whole root manifest, so b is no longer a member either.
  cargo("", "[package]\nname = \"a\"\nrust-version = { workspace = true }\n");
  EXPECT_EQ(version(), std::nullopt);  // inherits, but there is no workspace value
}

TEST_F(RustVersionTest, MemberLimit) {
  // "m/*" expands to its first 512 directories (none with a Cargo.toml), so
  // "late" is the 513th member and is not read.
  cargo("", "[package]\nname = \"r\"\nrust-version = \"1.50\"\n[workspace]\nmembers = [\"m/*\", \"late\"]\n");
  for (int i = 0; i < 600; ++i) fs::create_directories(tmp_.path() / "m" / std::to_string(i));
  cargo("late", "[package]\nname = \"late\"\nrust-version = \"1.99\"\n");
  EXPECT_EQ(expand_members(tmp_.path(), "m/*").size(), 512u);
  LogCapture capture;
  EXPECT_EQ(version(), (Version{1, 50}));
  EXPECT_THAT(capture.text(), ::testing::HasSubstr("workspace lists more than 512 members; the rest are not read"));
}

TEST(ExpandMembers, PatternsAndTheBaseItself) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "crates/a");
  fs::create_directories(tmp.path() / "crates/b");
  EXPECT_EQ(expand_members(tmp.path(), "."), std::vector<fs::path>{tmp.path()});
  EXPECT_EQ(expand_members(tmp.path(), ""), std::vector<fs::path>{tmp.path()});
  // Without a wildcard the path is returned whether or not it exists; the leading ./ and the
  // doubled slash disappear.
  EXPECT_EQ(expand_members(tmp.path(), "./crates//missing"), std::vector<fs::path>{tmp.path() / "crates/missing"});
  auto wild = expand_members(tmp.path(), "crates/?");
  // Directory entries come in no fixed order, so the result is sorted before comparing.
  std::sort(wild.begin(), wild.end());
  EXPECT_EQ(wild, (std::vector<fs::path>{tmp.path() / "crates/a", tmp.path() / "crates/b"}));
  // A .. part gives no members, even where the path would lead back inside the base.
  EXPECT_TRUE(expand_members(tmp.path(), "crates/../crates/*").empty());
  EXPECT_TRUE(expand_members(tmp.path(), "no-such/*").empty());
}

TEST(GoVersion, FirstParsableGoLine) {
  // 1.22rc1 cannot be parsed, so the search goes on to the next go line, where the carriage return
  // is dropped. A tab after go is not accepted, and a toolchain line does not count.
  EXPECT_EQ(go_version("module x\n\ngo 1.22rc1\ngo 1.21\r\n")->version, (Version{1, 21}));
  EXPECT_EQ(go_version("  go 1.22.5  \n")->source, kGoSource);
  EXPECT_EQ(go_version("go\t1.21\n"), std::nullopt);
  EXPECT_EQ(go_version("module x\ntoolchain go1.22\n"), std::nullopt);
}

class JavaVersionTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  void file(const char* name, const std::string& text) { write_file(tmp_.path() / name, text); }
};

TEST_F(JavaVersionTest, MavenProperties) {
  struct Case {
    std::string pom;
    std::optional<std::uint64_t> version;
  };
  // An old style 1.8 becomes 8. ${java} is not expanded, so the next property decides and gives
  // 17. "1." has no number after the dot and 17-ea has a suffix, so both give no version.
  const std::vector<Case> cases = {
      {"<maven.compiler.source> 1.8 </maven.compiler.source>", 8},
      {"<maven.compiler.release>${java}</maven.compiler.release><java.version>17</java.version>", 17},
      {"<release>1.</release>", std::nullopt},
      {"<release>+11</release>", 11},
      {"<java.version>17-ea</java.version>", std::nullopt},
      {"<maven.compiler.target>\n  11\n</maven.compiler.target>", 11},
  };
  for (const Case& c : cases) {
    file("pom.xml", "<project><properties>" + c.pom + "</properties></project>");
    const auto declared = java_version(tmp_.path());
    if (!c.version) {
      EXPECT_EQ(declared, std::nullopt) << c.pom;
      continue;
    }
    ASSERT_TRUE(declared) << c.pom;
    EXPECT_EQ(*declared, (DeclaredVersion{{*c.version}, std::string(kMavenSource), true})) << c.pom;
  }
}

TEST_F(JavaVersionTest, GradleMarkers) {
  const std::string kts_source =
      "build.gradle.kts text (approximate: yarvo does not run gradle, which would run the project's build scripts)";
  // A pom.xml without a version does not end the search; the Gradle files are looked at next.
  file("pom.xml", "<project/>");
  file("build.gradle.kts", "kotlin { jvmToolchain(17) }\n");
  EXPECT_EQ(java_version(tmp_.path()), (DeclaredVersion{{17}, kts_source, true}));

  // Removed so that the answers below can come from build.gradle alone. In the last case
  // jvmToolchain(x) has no number, so the next marker is tried and gives 11.
  fs::remove(tmp_.path() / "build.gradle.kts");
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"sourceCompatibility = '1.8'", 8},
      {"languageVersion = JavaLanguageVersion.of(21)", 21},
      {"targetCompatibility = JavaVersion.VERSION_17", 17},
      {"jvmToolchain(x)\nsourceCompatibility = \"11\"", 11},
  };
  for (const auto& [text, number] : cases) {
    file("build.gradle", text);
    const auto declared = java_version(tmp_.path());
    ASSERT_TRUE(declared) << text;
    EXPECT_EQ(declared->version, Version{number}) << text;
    EXPECT_THAT(declared->source, ::testing::StartsWith("build.gradle text (approximate")) << text;
  }
}

TEST_F(JavaVersionTest, OversizedPomIsPassedOver) {
  const std::string pom = "<java.version>11</java.version>";
  // Padded to 1048577 bytes, one over 1 MiB. The 11 at its start is not used, and the answer 17
  // comes from build.gradle.
  file("pom.xml", pom + std::string(1048577 - pom.size(), ' '));
  file("build.gradle", "jvmToolchain(17)");
  EXPECT_EQ(java_version(tmp_.path())->version, Version{17});
}

TEST(ReadTextFile, LimitsKindsAndEncoding) {
  TempDir tmp;
  write_file(tmp.path() / "ok", "abc");
  write_file(tmp.path() / "bad", "a\xff");
  fs::create_directories(tmp.path() / "dir");
  fs::create_symlink("ok", tmp.path() / "link");
  // The limit is inclusive: 3 bytes pass with 3 and fail with 2. The link is followed to ok. A
  // byte that is not UTF-8 makes the file Unreadable, while a directory and a missing path share
  // NotFile.
  EXPECT_EQ(read_text_file(tmp.path() / "ok", 3).status, ReadStatus::Ok);
  EXPECT_EQ(read_text_file(tmp.path() / "link", 3).text, "abc");
  EXPECT_EQ(read_text_file(tmp.path() / "ok", 2).status, ReadStatus::TooLarge);
  EXPECT_EQ(read_text_file(tmp.path() / "bad", 10).status, ReadStatus::Unreadable);
  EXPECT_EQ(read_text_file(tmp.path() / "dir", 10).status, ReadStatus::NotFile);
  EXPECT_EQ(read_text_file(tmp.path() / "missing", 10).status, ReadStatus::NotFile);
}

TEST(SplitWhiteSpace, UnicodeWhiteSpace) {
  // U+00A0 and U+2003 separate words too. The literal is broken before c because c is a hex digit
  // and would otherwise join the escape in front of it.
  EXPECT_EQ(split_white_space(" a\tb\xc2\xa0" "c\xe2\x80\x83 d "), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(split_white_space(" \n ").empty());
}

}  // namespace
