// yarvo.toml on disk: loading, the reader's refusals with their exact texts,
// the checks after reading and their order, and the three settings queries.
#include "project/project.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "support/log_capture.hpp"
#include "support/process.hpp"

namespace yarvo {
namespace {

namespace fs = std::filesystem;
using project::ProjectFile;
using testing::TempDir;

// A temporary top directory for one test. The file does not exist until write() is called, and a
// further write() replaces its text, which the tests that edit yarvo.toml halfway need.
struct Project {
  TempDir dir{"yarvo-project"};
  fs::path file() const { return dir.path() / "yarvo.toml"; }
  void write(std::string_view text) const { testing::write_file(file(), text); }
};

// The Config message of a refused text, or a failure when it is accepted.
std::string refusal(std::string_view text) {
  // Parsing works on the text alone; the path does not have to exist and serves as the label in
  // the error.
  auto parsed = project::parse_project_file(text, "/top/yarvo.toml");
  // An accepted text gives an empty string, which equals none of the expected messages, so the
  // caller's comparison fails.
  if (parsed) return {};
  const auto* config = parsed.error().get_if<Error::Config>();
  if (config == nullptr) return "not a Config error: " + parsed.error().fmt_display();
  EXPECT_EQ(config->path, fs::path("/top/yarvo.toml"));
  return config->message;
}

// The counterpart of refusal(): a refused text is recorded as a failure and an empty record
// returned. The test then runs on, so callers check the number of rules before they index into
// them.
ProjectFile accepted(std::string_view text) {
  auto parsed = project::parse_project_file(text, "/top/yarvo.toml");
  if (!parsed) {
    ADD_FAILURE() << parsed.error().fmt_display();
    return {};
  }
  return std::move(parsed).value();
}

// The wording of a term fault is fetched from needs::parse_term, so the table of checks pins what
// the project reader puts in front of it and not the wording itself. A term that parses has no
// error to show and gives an empty string.
std::string term_error(std::string_view term) {
  auto parsed = needs::parse_term(term);
  EXPECT_FALSE(parsed.ok());
  return parsed ? std::string{} : parsed.error().fmt_display();
}

// For valid terms only, since value() is taken without a check.
needs::NeedTerm term(std::string_view text) { return needs::parse_term(text).value(); }

// ---------------------------------------------------------------------------
// The reader's refusals

struct ReaderCase {
  // Becomes part of the test's name, so it has to be unique in the table and made of letters,
  // digits and underscores.
  const char* name;
  const char* text;
  // The whole text is compared: position, source line with its gutter, carets and reason.
  const char* message;
};

class ReaderRefuses : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ReaderRefuses, WithPositionGutterCaretsAndMessage) {
  EXPECT_EQ(refusal(GetParam().text), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReaderRefuses,
    ::testing::Values(
        ReaderCase{"with_git_integer", "with_git = 1\n",
                   "TOML parse error at line 1, column 12\n  |\n1 | with_git = 1\n  |            ^\n"
                   "invalid type: integer `1`, expected a boolean"},
        ReaderCase{"cross_os_string", "cross_os = \"yes\"\n",
                   "TOML parse error at line 1, column 12\n  |\n1 | cross_os = \"yes\"\n  |            ^^^^^\n"
                   "invalid type: string \"yes\", expected a boolean"},
        ReaderCase{"top_key_rules", "with_git = true\nrules = []\n",
                   "TOML parse error at line 2, column 1\n  |\n2 | rules = []\n  | ^^^^^\n"
                   "unknown field `rules`, expected one of `rule`, `toolchain`, `with_git`, `cross_os`, `translate`"},
        ReaderCase{"single_rule_table", "[rule]\ncommand = \"x\"\n",
                   "TOML parse error at line 1, column 1\n  |\n1 | [rule]\n  | ^^^^^^\n"
                   "invalid type: map, expected a sequence"},
        ReaderCase{"rule_without_command", "[[rule]]\nneeds = [\"gpu\"]\n",
                   "TOML parse error at line 1, column 1\n  |\n1 | [[rule]]\n  | ^^^^^^^^\nmissing field `command`"},
        ReaderCase{"rule_unknown_key", "[[rule]]\ncommand = \"x\"\nneed = []\n",
                   "TOML parse error at line 3, column 1\n  |\n3 | need = []\n  | ^^^^\n"
                   "unknown field `need`, expected one of `command`, `needs`, `prefers`"},
        ReaderCase{"rule_needs_text", "[[rule]]\ncommand = \"x\"\nneeds = \"gpu\"\n",
                   "TOML parse error at line 3, column 9\n  |\n3 | needs = \"gpu\"\n  |         ^^^^^\n"
                   "invalid type: string \"gpu\", expected a sequence"},
        ReaderCase{"rule_prefers_element", "[[rule]]\ncommand = \"x\"\nprefers = [\"gpu\", 2]\n",
                   "TOML parse error at line 3, column 19\n  |\n3 | prefers = [\"gpu\", 2]\n  |                   ^\n"
                   "invalid type: integer `2`, expected a string"},
        ReaderCase{"rule_command_bool", "[[rule]]\ncommand = true\n",
                   "TOML parse error at line 2, column 11\n  |\n2 | command = true\n  |           ^^^^\n"
                   "invalid type: boolean `true`, expected a string"},
        ReaderCase{"rule_element_integer", "rule = [1]\n",
                   "TOML parse error at line 1, column 9\n  |\n1 | rule = [1]\n  |         ^\n"
                   "invalid type: integer `1`, expected struct RawRule"},
        ReaderCase{"rule_array_empty", "rule = [[]]\n",
                   "TOML parse error at line 1, column 9\n  |\n1 | rule = [[]]\n  |         ^^\n"
                   "invalid length 0, expected struct RawRule with 3 elements"},
        ReaderCase{"toolchain_version_integer", "[toolchain]\ncmake = 3\n",
                   "TOML parse error at line 2, column 9\n  |\n2 | cmake = 3\n  |         ^\n"
                   "invalid type: integer `3`, expected a string"},
        ReaderCase{"toolchain_not_table", "toolchain = [\"cmake\"]\n",
                   "TOML parse error at line 1, column 13\n  |\n1 | toolchain = [\"cmake\"]\n  |             ^^^^^^^^^\n"
                   "invalid type: sequence, expected struct RawToolchain"},
        ReaderCase{"toolchain_tools_text", "[toolchain]\ntools = \"cmake\"\n",
                   "TOML parse error at line 2, column 9\n  |\n2 | tools = \"cmake\"\n  |         ^^^^^^^\n"
                   "invalid type: string \"cmake\", expected a sequence"},
        ReaderCase{"packages_unknown_key", "[toolchain.packages]\napk = []\n",
                   "TOML parse error at line 2, column 1\n  |\n2 | apk = []\n  | ^^^\n"
                   "unknown field `apk`, expected one of `apt`, `dnf`, `pacman`"},
        ReaderCase{"packages_float", "[toolchain]\npackages = 1.5\n",
                   "TOML parse error at line 2, column 12\n  |\n2 | packages = 1.5\n  |            ^^^\n"
                   "invalid type: floating point `1.5`, expected struct RawPackages"},
        ReaderCase{"translate_not_map", "translate = 3\n",
                   "TOML parse error at line 1, column 13\n  |\n1 | translate = 3\n  |             ^\n"
                   "invalid type: integer `3`, expected a map"},
        ReaderCase{"translate_unknown_os", "[translate.app]\nwin = \"app.exe\"\n",
                   "TOML parse error at line 2, column 1\n  |\n2 | win = \"app.exe\"\n  | ^^^\n"
                   "unknown field `win`, expected one of `windows`, `linux`, `macos`"},
        ReaderCase{"translate_value_integer", "[translate.app]\nlinux = 7\n",
                   "TOML parse error at line 2, column 9\n  |\n2 | linux = 7\n  |         ^\n"
                   "invalid type: integer `7`, expected a string"},
        ReaderCase{"translate_entry_text", "[translate]\napp = \"x\"\n",
                   "TOML parse error at line 2, column 7\n  |\n2 | app = \"x\"\n  |       ^^^\n"
                   "invalid type: string \"x\", expected struct RawTranslate"},
        ReaderCase{"translate_array_short", "[translate]\napp = [\"a\"]\n",
                   "TOML parse error at line 2, column 7\n  |\n2 | app = [\"a\"]\n  |       ^^^^^\n"
                   "invalid length 1, expected struct RawTranslate with 3 elements"},
        ReaderCase{"two_digit_line", "\n\n\n\n\n\n\n\n\nwith_git = \"no\"\n",
                   "TOML parse error at line 10, column 12\n   |\n10 | with_git = \"no\"\n   |            ^^^^\n"
                   "invalid type: string \"no\", expected a boolean"},
        ReaderCase{"columns_count_characters", "[[rule]]\ncommand = \"é\"\nneeds = [\"é\", 1]\n",
                   "TOML parse error at line 3, column 15\n  |\n3 | needs = [\"é\", 1]\n  |               ^\n"
                   "invalid type: integer `1`, expected a string"}),
    [](const auto& info) { return std::string(info.param.name); });

// yarvo.toml is TOML 1.1: an inline table may span lines and end in a comma.
TEST(ProjectReader, TomlOnePointOneForms) {
  // TOML 1.0 allows neither form, so a parser held to that version would fail here.
  const ProjectFile file = accepted("rule = [\n  { command = \"make\",\n    needs = [\"gpu\"], },\n]\n");
  ASSERT_EQ(file.rules.size(), 1u);
  EXPECT_EQ(file.rules[0].command, "make");
}

// Both keys are unknown in the first text, and a walk in sorted order would name alpha. In the
// second both values have a wrong type, and the error is about prefers, written first, although
// command is the first field of a rule.
TEST(ProjectReader, FirstFaultInFileOrderWins) {
  // Keys are looked at as written, not by name.
  EXPECT_NE(refusal("zeta = 1\nalpha = 2\n").find("unknown field `zeta`"), std::string::npos);
  EXPECT_NE(refusal("[[rule]]\nprefers = 1\ncommand = 2\n").find("invalid type: integer `1`, expected a sequence"),
            std::string::npos);
}

TEST(ProjectReader, SyntaxFaultsAndKeysWrittenTwiceShowWhere) {
  for (const char* text : {"with_git = true\nwith_git = false\n", "[[rule]]\ncommand = \"a\"\ncommand = \"b\"\n",
                           "[translate.app]\nlinux = \"a\"\n[translate.app]\nmacos = \"b\"\n", "with_git = \n"}) {
    SCOPED_TRACE(text);
    const std::string message = refusal(text);
    // Only the shape is checked here, not the wording of the reason; position, gutter and caret
    // must look as they do in the table of refusals.
    EXPECT_TRUE(message.starts_with("TOML parse error at line ")) << message;
    // Two spaces fit a one-digit line number, so the texts in this list have to stay under ten
    // lines.
    EXPECT_NE(message.find("\n  |\n"), std::string::npos) << message;
    EXPECT_NE(message.find('^'), std::string::npos) << message;
    EXPECT_EQ(message.find("Error while parsing"), std::string::npos) << message;
  }
}

// An array fills fields by position: command, needs, prefers for a rule; apt, dnf, pacman for
// packages; windows, linux, macos for a translate entry. Elements past the last field are dropped
// without a type check, as the integer 4 shows. Rule and package lists left off the end stay
// empty, but a translate array of one element is refused in the table above.
TEST(ProjectReader, ArrayFormsFillFieldsInKeyOrder) {
  const ProjectFile file = accepted(
      "rule = [[\"cargo *\", [\"gpu\"], [\"kvm\"], \"past the end\"], [\"make\"]]\n"
      "[toolchain]\npackages = [[\"libssl-dev\"], [\"openssl-devel\"]]\n"
      "[translate]\napp = [\"app.exe\", \"bin/app\", \"app\", 4]\n");
  ASSERT_EQ(file.rules.size(), 2u);
  EXPECT_EQ(file.rules[0], (project::ProjectRule{"cargo *", {term("gpu")}, {term("kvm")}}));
  EXPECT_EQ(file.rules[1], (project::ProjectRule{"make", {}, {}}));
  EXPECT_EQ(file.toolchain.packages, (project::RawPackages{{"libssl-dev"}, {"openssl-devel"}, {}}));
  using run::ProgramSpec;
  // A value with a slash becomes a Path, and one without becomes a Name.
  EXPECT_EQ(file.translate, (project::TranslateTable{{"app",
                                                      {{"linux", {ProgramSpec::Kind::Path, "bin/app"}},
                                                       {"macos", {ProgramSpec::Kind::Name, "app"}},
                                                       {"windows", {ProgramSpec::Kind::Name, "app.exe"}}}}}));
}

TEST(ProjectReader, WholeFileIntoTheCheckedRecord) {
  const ProjectFile file = accepted(R"(with_git = true
cross_os = false

[[rule]]
command = "  cargo *  "
needs = ["mem:8G", "gpu"]
prefers = ["label=Big"]

[toolchain]
tools = ["cmake", "ninja"]
rust_targets = ["x86_64-unknown-linux-gnu"]
go = "1.22"
cmake = "3.28"

[toolchain.packages]
apt = ["libssl-dev"]
pacman = ["openssl"]

[translate.app]
linux = "./bin/app"
windows = 'tools\app.cmd'

[translate.idle]
)");
  ProjectFile expected;
  // mem:8G comes back in its >= form, while the command keeps its outer spaces.
  expected.rules = {{"  cargo *  ", {term("mem>=8G"), term("gpu")}, {term("label=Big")}}};
  expected.toolchain.tools = {"cmake", "ninja"};
  expected.toolchain.rust_targets = {"x86_64-unknown-linux-gnu"};
  // Versions are collected by tool name, cmake before go although the file has go first; tools
  // without a key get no entry.
  expected.toolchain.versions = {{"cmake", "3.28"}, {"go", "1.22"}};
  expected.toolchain.packages = {{"libssl-dev"}, {}, {"openssl"}};
  expected.with_git = true;
  expected.cross_os = false;
  // The leading ./ is dropped and the backslash in tools\app.cmd turns into a slash. The idle
  // table names no program, so it leaves no entry.
  expected.translate = {{"app",
                         {{"linux", {run::ProgramSpec::Kind::Path, "bin/app"}},
                          {"windows", {run::ProgramSpec::Kind::Path, "tools/app.cmd"}}}}};
  // Comparing the whole record also catches a field that was set without a key for it.
  EXPECT_EQ(file, expected);
}

// ---------------------------------------------------------------------------
// Checks after reading, and their order

struct CheckCase {
  const char* name;
  // Owned strings, unlike in ReaderCase, because some rows are put together at run time, such as
  // the one with a 201-byte name.
  std::string text;
  std::string message;
};

// These texts have the right keys and types and fail on their content, so the messages carry a
// rule number or program name instead of a line and column.
class ChecksRefuse : public ::testing::TestWithParam<CheckCase> {};

TEST_P(ChecksRefuse, WithTheRuleOrProgramNamed) { EXPECT_EQ(refusal(GetParam().text), GetParam().message); }

// The same text is expected for control characters, an empty name and one that is too long,
// although it does not mention them.
const std::string kBadName = "the program name must not hold spaces, `;` or `,`";

// Several rows hold two faults to fix which one is reported: rules come before translate, a blank
// command before its terms, needs before prefers even when written after, and windows before
// linux. Program names are taken in byte order, so "Z z" precedes "z z", and a name is checked
// before its values. Blank includes Unicode spaces such as U+2003. The literals "a\x01" and "b"
// are split because the hex escape would otherwise take the b as one more digit.
INSTANTIATE_TEST_SUITE_P(
    Table, ChecksRefuse,
    ::testing::Values(
        CheckCase{"second_rule_blank", "[[rule]]\ncommand = \"a\"\n[[rule]]\ncommand = \"   \"\n",
                  "rule 2 has an empty `command`"},
        CheckCase{"unicode_blank_command", "[[rule]]\ncommand = \"\\u2003\\t\\u3000\"\n",
                  "rule 1 has an empty `command`"},
        CheckCase{"empty_command", "rule = [[\"\"]]\n", "rule 1 has an empty `command`"},
        CheckCase{"comma_term_is_one_term", "[[rule]]\ncommand = \"x *\"\nneeds = [\"gpu,mem>=8G\"]\n",
                  "rule 1 (command = \"x *\"): " + term_error("gpu,mem>=8G")},
        CheckCase{"empty_term", "[[rule]]\ncommand = \"x\"\nneeds = [\"gpu\", \"\"]\n",
                  "rule 1 (command = \"x\"): " + term_error("")},
        CheckCase{"needs_before_prefers", "[[rule]]\ncommand = \" y \"\nprefers = [\"cores\"]\nneeds = [\"mem\"]\n",
                  "rule 1 (command = \" y \"): " + term_error("mem")},
        CheckCase{"bad_prefer", "[[rule]]\ncommand = \"y\"\nneeds = [\"gpu\"]\nprefers = [\"cpu=sse\"]\n",
                  "rule 1 (command = \"y\"): " + term_error("cpu=sse")},
        CheckCase{"command_checked_before_terms", "[[rule]]\ncommand = \" \"\nneeds = [\"bogus\"]\n",
                  "rule 1 has an empty `command`"},
        CheckCase{"rule_before_translate",
                  "[translate.app]\nlinux = \"../app\"\n[[rule]]\ncommand = \"x\"\nneeds = [\"bogus\"]\n",
                  "rule 1 (command = \"x\"): " + term_error("bogus")},
        CheckCase{"translate_outside_tree", "[translate.app]\nlinux = \"../app\"\n",
                  "[translate] app: `../app` is not a path inside the work tree (no `..`, no absolute paths)"},
        CheckCase{"translate_bad_bare_name", "[translate.app]\nmacos = \"my tool\"\n",
                  "[translate] app: `my tool` is not a bare program name (letters, digits and ._+- only)"},
        CheckCase{"windows_before_linux", "[translate.app]\nlinux = \"/usr/bin/app\"\nwindows = \"a:b\"\n",
                  "[translate] app: `a:b` is not a bare program name (letters, digits and ._+- only)"},
        CheckCase{"names_in_byte_order", "[translate.\"z z\"]\nlinux = \"x\"\n[translate.\"Z z\"]\nlinux = \"x\"\n",
                  "[translate] Z z: " + kBadName},
        CheckCase{"name_before_values", "[translate.\"a;b\"]\nlinux = \"../x\"\n", "[translate] a;b: " + kBadName},
        CheckCase{"name_comma", "[translate.\"a,b\"]\nlinux = \"x\"\n", "[translate] a,b: " + kBadName},
        CheckCase{"name_control", "[translate.\"a\\u0001b\"]\nlinux = \"x\"\n",
                  "[translate] a\x01" "b: " + kBadName},
        CheckCase{"name_del", "[translate.\"a\\u007fb\"]\nlinux = \"x\"\n", "[translate] a\x7f" "b: " + kBadName},
        CheckCase{"name_empty", "[translate.\"\"]\nlinux = \"x\"\n", "[translate] : " + kBadName},
        CheckCase{"name_201_bytes", "[translate." + std::string(201, 'n') + "]\nlinux = \"x\"\n",
                  "[translate] " + std::string(201, 'n') + ": " + kBadName}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProjectChecks, NameLimitsLetLongAndNonAsciiNamesPass) {
  // 200 bytes is the longest name accepted; the table above has 201 refused. The second name shows
  // that bytes outside ASCII are let through.
  const std::string long_name(200, 'n');
  const ProjectFile file = accepted("[translate." + long_name + "]\nlinux = \"x\"\n[translate.\"zähler\"]\nmacos = \"z\"\n");
  EXPECT_EQ(file.translate.size(), 2u);
  EXPECT_TRUE(file.translate.contains(long_name));
  EXPECT_TRUE(file.translate.contains("zähler"));
}

TEST(ProjectChecks, TwoTermsStayTwoAndTheCommandKeepsItsSpaces) {
  const ProjectFile file = accepted("[[rule]]\ncommand = \" npm test \"\nneeds = [\"gpu\", \"mem>=8G\"]\n");
  ASSERT_EQ(file.rules.size(), 1u);
  // The blank check ignores outer spaces, yet the stored pattern keeps them, and they count when
  // it is matched.
  EXPECT_EQ(file.rules[0].command, " npm test ");
  EXPECT_EQ(file.rules[0].needs, (std::vector{term("gpu"), term("mem>=8G")}));
}

// ---------------------------------------------------------------------------
// Loading from disk

TEST(ProjectLoad, NothingThereIsNoProjectFile) {
  Project p;
  fs::create_directory(p.file());  // a directory of that name
  auto loaded = project::load_project_file(p.dir.path());
  // There are two layers: the load succeeds, and the empty optional inside says that there is no
  // project file.
  ASSERT_TRUE(loaded.ok());
  EXPECT_FALSE(loaded.value().has_value());

  TempDir other{"yarvo-project"};
  auto missing = project::load_project_file(other.path());
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing.value().has_value());

  auto no_top = project::load_project_file(other.path() / "gone");
  ASSERT_TRUE(no_top.ok());
  EXPECT_FALSE(no_top.value().has_value());
}

TEST(ProjectLoad, LinksAreFollowed) {
  TempDir dir{"yarvo-project"};
  fs::create_directory(dir.path() / "a-dir");
  // A link is judged by its target, so this one counts as a directory and not as a project file.
  fs::create_directory_symlink(dir.path() / "a-dir", dir.path() / "yarvo.toml");
  auto to_dir = project::load_project_file(dir.path());
  ASSERT_TRUE(to_dir.ok());
  EXPECT_FALSE(to_dir.value().has_value());

  // This removes the link and not its target, which frees the name for the next link.
  fs::remove(dir.path() / "yarvo.toml");
  // The link exists but its target does not, and that counts as no file rather than as a read
  // failure.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "yarvo.toml");
  auto dangling = project::load_project_file(dir.path());
  ASSERT_TRUE(dangling.ok());
  EXPECT_FALSE(dangling.value().has_value());

  fs::remove(dir.path() / "yarvo.toml");
  testing::write_file(dir.path() / "real.toml", "with_git = true\n");
  fs::create_symlink(dir.path() / "real.toml", dir.path() / "yarvo.toml");
  auto to_file = project::load_project_file(dir.path());
  ASSERT_TRUE(to_file.ok());
  ASSERT_TRUE(to_file.value().has_value());
  EXPECT_TRUE(to_file.value()->with_git);
}

TEST(ProjectLoad, EmptyFileHoldsNothing) {
  Project p;
  p.write("");
  auto loaded = project::load_project_file(p.dir.path());
  ASSERT_TRUE(loaded.ok());
  // An empty file is still a project file: the optional is filled and holds defaults, while a
  // missing file leaves it empty.
  ASSERT_TRUE(loaded.value().has_value());
  EXPECT_EQ(*loaded.value(), ProjectFile{});
  // Unset has to stay apart from false, because cross_os = false silences the cross-OS hint and an
  // unset value does not.
  EXPECT_FALSE(loaded.value()->cross_os.has_value());
}

TEST(ProjectLoad, SizeLimitIsInclusive) {
  Project p;
  // The # opens a comment, so the padding up to the limit keeps the file valid TOML. The head has
  // 17 bytes, which leaves 65519 for the padding at a limit of 65536.
  const std::string head = "with_git = true\n#";
  p.write(head + std::string(project::max_file_size - head.size(), 'x'));
  // Confirms the size on disk first: a newline translated on writing would push the file over the
  // limit.
  ASSERT_EQ(fs::file_size(p.file()), project::max_file_size);
  auto at_limit = project::load_project_file(p.dir.path());
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().fmt_display();
  EXPECT_TRUE(at_limit.value()->with_git);

  // One byte more: refused before anything is read, so its bad bytes never
  // matter.
  p.write(std::string(project::max_file_size, 'x') + "\xff");
  auto over = project::load_project_file(p.dir.path());
  ASSERT_FALSE(over.ok());
  // The number is spelled out, so a change of max_file_size has to be made here as well.
  EXPECT_EQ(over.error().fmt_display(), "config " + p.file().string() + ": larger than 65536 bytes");
}

TEST(ProjectLoad, ReadFailuresAreIoReadErrors) {
  Project p;
  // 0xC3 opens a two-byte UTF-8 sequence and 0x28 cannot continue it. The bytes sit in a TOML
  // comment, so the text is refused for its encoding and not for its keys.
  p.write("with_git = true # \xc3\x28\n");
  auto bad_utf8 = project::load_project_file(p.dir.path());
  ASSERT_FALSE(bad_utf8.ok());
  // Bad encoding is reported as a failed read, an Io error, and not as a Config error like a TOML
  // fault.
  const auto* io = bad_utf8.error().get_if<Error::Io>();
  ASSERT_NE(io, nullptr) << bad_utf8.error().fmt_display();
  EXPECT_EQ(io->action, "read");
  EXPECT_EQ(io->path, p.file());

  // A top "directory" that is a file: looking fails without "not found".
  auto not_dir = project::load_project_file(p.file());
  // A missing top directory loads as no project, but a path that runs through a regular file is an
  // error.
  ASSERT_FALSE(not_dir.ok());
  const auto* io2 = not_dir.error().get_if<Error::Io>();
  ASSERT_NE(io2, nullptr) << not_dir.error().fmt_display();
  EXPECT_EQ(io2->action, "read");
}

TEST(ProjectLoad, ErrorsNameTheFullPath) {
  Project p;
  p.write("with_git = 1\n");
  auto loaded = project::load_project_file(p.dir.path());
  ASSERT_FALSE(loaded.ok());
  // Loading puts the word config and the path on disk in front of the reader's message. The middle
  // part with gutter and carets is left to the table of refusals.
  const std::string text = loaded.error().fmt_display();
  EXPECT_TRUE(text.starts_with("config " + p.file().string() + ": TOML parse error at line 1, column 12\n")) << text;
  EXPECT_TRUE(text.ends_with("\ninvalid type: integer `1`, expected a boolean")) << text;
}

TEST(ProjectLoad, ReadEventCountsTheRules) {
  Project p;
  p.write("[[rule]]\ncommand = \"a\"\n[[rule]]\ncommand = \"b\"\n");
  testing::LogCapture capture;
  ASSERT_TRUE(project::load_project_file(p.dir.path()).ok());
  const std::string log = capture.text();
  EXPECT_NE(log.find("read yarvo.toml"), std::string::npos) << log;
  EXPECT_NE(log.find("rules=2"), std::string::npos) << log;
}

// ---------------------------------------------------------------------------
// The three settings

TEST(ProjectSettings, DefaultsWithoutAFile) {
  TempDir dir{"yarvo-project"};
  auto cross_os = project::cross_os_setting(dir.path());
  auto translate = project::translate_table(dir.path());
  auto with_git = project::with_git_setting(dir.path());
  ASSERT_TRUE(cross_os.ok() && translate.ok() && with_git.ok());
  // cross_os has three states and stays unset here; with_git has two and falls back to false.
  EXPECT_FALSE(cross_os.value().has_value());
  EXPECT_TRUE(translate.value().empty());
  EXPECT_FALSE(with_git.value());
}

// The same directory is queried before and after each rewrite, so a result kept from an earlier
// read would show up as a wrong value.
TEST(ProjectSettings, EachQueryReadsTheFileAnew) {
  Project p;
  p.write("with_git = true\ncross_os = true\n[translate.app]\nlinux = \"app\"\n");
  ASSERT_TRUE(project::with_git_setting(p.dir.path()).value());
  ASSERT_EQ(project::cross_os_setting(p.dir.path()).value(), std::optional<bool>(true));
  ASSERT_EQ(project::translate_table(p.dir.path()).value().size(), 1u);

  p.write("with_git = 1\n");  // a bad edit: every query fails, none defaults
  auto with_git = project::with_git_setting(p.dir.path());
  auto cross_os = project::cross_os_setting(p.dir.path());
  auto translate = project::translate_table(p.dir.path());
  // Null marks a query that succeeded, which the ASSERT below turns into a failure. The bad key is
  // with_git, yet the cross_os and translate queries must fail too, because a fault anywhere in
  // the file refuses all of it.
  for (const Error* error : {with_git.ok() ? nullptr : &with_git.error(), cross_os.ok() ? nullptr : &cross_os.error(),
                             translate.ok() ? nullptr : &translate.error()}) {
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(error->is<Error::Config>());
    EXPECT_NE(error->fmt_display().find("expected a boolean"), std::string::npos);
  }

  // A corrected file works again at once, and with_git, no longer in it, is back at false.
  p.write("cross_os = false\n");
  EXPECT_EQ(project::cross_os_setting(p.dir.path()).value(), std::optional<bool>(false));
  EXPECT_FALSE(project::with_git_setting(p.dir.path()).value());
}

// ---------------------------------------------------------------------------
// Hosts of another OS

TEST(ProjectOtherOsHosts, ComparesTheOsWordAndCountsDarwinAsLinux) {
  // The hosts a and c keep the default OS, which counts as Linux in the checks below.
  std::vector<HostConfig> hosts(3);
  hosts[0].name = "a";
  hosts[1].name = "b";
  hosts[1].os = config::Os::Windows;
  hosts[2].name = "c";
  EXPECT_EQ(project::other_os_hosts(hosts, "windows"), (std::vector<std::string_view>{"a", "c"}));
  EXPECT_EQ(project::other_os_hosts(hosts, "linux"), (std::vector<std::string_view>{"b"}));
  // No host is marked darwin, yet a and c are left out, just as they are for linux.
  EXPECT_EQ(project::other_os_hosts(hosts, "darwin"), (std::vector<std::string_view>{"b"}));
  EXPECT_EQ(project::other_os_hosts(hosts, "Windows").size(), 3u);  // byte for byte
  EXPECT_TRUE(project::other_os_hosts({}, "windows").empty());
}

}  // namespace
}  // namespace yarvo
