// Translation values, work-tree paths of typed programs and the built-in
// translations for a Windows helper.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "project/project.hpp"

namespace yarvo::run {
namespace {

// Checks how a program word is accepted, normalised or refused, and which Windows programs are
// proposed for a Unix-style `./name`. A word holding a separator is judged as a path inside the
// work tree, any other word as a bare name; turn_separators is tested separately for the path half
// of these rules. The built-in translations take two steps in a fixed order: relative_program_path
// strips the leading `./`, and its result is the input of builtin_translation. Candidate lists are
// compared whole, so their order and tier count as much as their names.
struct SpecCase {
  std::string value;
  std::optional<ProgramSpec> spec;  // nothing: refused
};

TEST(ProgramSpecCheck, NamesPathsAndRefusals) {
  // The length limit applies after a leading `./` is dropped: `./` plus these 200 bytes is 202
  // bytes as written and still passes, while one more `p` makes a 201-byte path and is refused.
  // Bare names stop earlier, at 64 characters.
  const std::string long_path = "d/" + std::string(198, 'p');  // 200 bytes
  const SpecCase cases[] = {
      {"gradlew.bat", ProgramSpec{ProgramSpec::Kind::Name, "gradlew.bat"}},
      {"c++", ProgramSpec{ProgramSpec::Kind::Name, "c++"}},
      {std::string(64, 'n'), ProgramSpec{ProgramSpec::Kind::Name, std::string(64, 'n')}},
      {"tools/run.cmd", ProgramSpec{ProgramSpec::Kind::Path, "tools/run.cmd"}},
      {"tools\\run.cmd", ProgramSpec{ProgramSpec::Kind::Path, "tools/run.cmd"}},
      {"./bin/app.exe", ProgramSpec{ProgramSpec::Kind::Path, "bin/app.exe"}},
      {"my tools/app", ProgramSpec{ProgramSpec::Kind::Path, "my tools/app"}},
      {"./" + long_path, ProgramSpec{ProgramSpec::Kind::Path, long_path}},
      {"./" + long_path + "p", std::nullopt},
      {"../outside/app", std::nullopt},
      {"/usr/bin/app", std::nullopt},
      {"C:\\app.exe", std::nullopt},
      {"bin//app", std::nullopt},
      {"bin/", std::nullopt},
      {"a/./b", std::nullopt},
      {"././a/b", std::nullopt},
      {"./", std::nullopt},
      {"a/b:c", std::nullopt},
      {std::string(65, 'n'), std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"my tool", std::nullopt},
      {"app:2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto spec = parse_program_spec(c.value);
    if (c.spec) {
      ASSERT_TRUE(spec.ok()) << spec.error();
      EXPECT_EQ(spec.value(), *c.spec);
    } else {
      ASSERT_FALSE(spec.ok());
    }
  }
}

TEST(ProgramSpecCheck, MessagesQuoteTheValueAsWritten) {
  // The message repeats the backslash although a path is stored with forward slashes, so users
  // find the text they typed. Which message appears depends on the separator: `./` gets the path
  // text, an empty value the name text.
  EXPECT_EQ(parse_program_spec("..\\x").error(),
            "`..\\x` is not a path inside the work tree (no `..`, no absolute paths)");
  EXPECT_EQ(parse_program_spec("./").error(), "`./` is not a path inside the work tree (no `..`, no absolute paths)");
  EXPECT_EQ(parse_program_spec("").error(), "`` is not a bare program name (letters, digits and ._+- only)");
  EXPECT_EQ(parse_program_spec("app:2").error(), "`app:2` is not a bare program name (letters, digits and ._+- only)");
}

TEST(TurnSeparators, OnlyOneLeadingDotSlashIsDropped) {
  EXPECT_EQ(turn_separators("./a\\b"), std::optional<std::string>("a/b"));
  EXPECT_EQ(turn_separators(".\\a"), std::nullopt);  // ".\" is no "./": "." piece
  EXPECT_EQ(turn_separators("././a"), std::nullopt);
  EXPECT_EQ(turn_separators("."), std::nullopt);
  EXPECT_EQ(turn_separators(""), std::nullopt);
  EXPECT_EQ(turn_separators("a b/c+d_e-f.g"), std::optional<std::string>("a b/c+d_e-f.g"));
  EXPECT_EQ(turn_separators("\\a"), std::nullopt);  // absolute once turned
  // The two bytes are one UTF-8 encoded letter outside ASCII; a piece with such bytes is refused.
  EXPECT_EQ(turn_separators("a/\xc3\xa9"), std::nullopt);
}

TEST(RelativeProgramPath, OnlyDotSlashWordsWithoutBackslashOrSpace) {
  EXPECT_EQ(relative_program_path("./gradlew"), std::optional<std::string>("gradlew"));
  EXPECT_EQ(relative_program_path("./build/app"), std::optional<std::string>("build/app"));
  // Stricter than parse_program_spec, which accepts `my tools/app`: here a space or a backslash
  // yields nothing.
  EXPECT_EQ(relative_program_path("./my tools/app"), std::nullopt);
  EXPECT_EQ(relative_program_path(".\\gradlew"), std::nullopt);
  EXPECT_EQ(relative_program_path("./a\\b"), std::nullopt);
  EXPECT_EQ(relative_program_path("gradlew"), std::nullopt);
  EXPECT_EQ(relative_program_path("bin/app"), std::nullopt);
  EXPECT_EQ(relative_program_path("./"), std::nullopt);
  EXPECT_EQ(relative_program_path("./../x"), std::nullopt);
}

TranslationCandidate tree(std::uint8_t tier, std::string program) {
  return {std::move(program), {}, {}, CandidateKind::Tree, tier};
}

TEST(BuiltinTranslation, ByBaseName) {
  // Wrapper names match by exact case, so `Gradlew` is treated as an ordinary program and gets
  // `.exe` candidates. For an ordinary program the build directories go between its directory and
  // its name: `build/app` gives `build/Debug/app.exe` at tier 1. A name that already has an
  // extension, such as `run.sh`, gets an empty list.
  const struct {
    const char* program;
    std::vector<TranslationCandidate> candidates;
  } cases[] = {
      {"./gradlew", {tree(0, "gradlew.bat")}},
      {"./sub/mvnw", {tree(0, "sub/mvnw.cmd")}},
      {"./build/app", {tree(0, "build/app.exe"), tree(1, "build/Debug/app.exe"), tree(1, "build/Release/app.exe")}},
      {"./app", {tree(0, "app.exe"), tree(1, "Debug/app.exe"), tree(1, "Release/app.exe")}},
      {"./Gradlew", {tree(0, "Gradlew.exe"), tree(1, "Debug/Gradlew.exe"), tree(1, "Release/Gradlew.exe")}},
      {"./run.sh", {}},
      {"./app.exe", {}},
      {"./gradlew.bat", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const auto path = relative_program_path(c.program);
    // Must stop here on failure, because the next line dereferences the optional.
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(builtin_translation(*path), c.candidates);
  }
}

TEST(TranslationEntry, CopiesItsPartsAndNamesItsKind) {
  // Tier and kind come first in this call but last in the TranslationCandidate it is compared
  // with.
  const auto entry = translation_entry(3, CandidateKind::Bare, "python3", {"-X", "utf8"}, {"--version"});
  EXPECT_EQ(entry, (TranslationCandidate{"python3", {"-X", "utf8"}, {"--version"}, CandidateKind::Bare, 3}));
  EXPECT_EQ(kind_word(CandidateKind::Same), "same");
  EXPECT_EQ(kind_word(CandidateKind::Bare), "bare");
  EXPECT_EQ(kind_word(CandidateKind::Tree), "tree");
  // Pins the number behind the enumerator, so reordering the kinds fails here.
  EXPECT_EQ(static_cast<int>(CandidateKind::Tree), 2);
}

}  // namespace
}  // namespace yarvo::run
