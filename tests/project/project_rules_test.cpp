// Rule patterns, rule matching, the rule line and the run's project context:
// the merge of rule terms by fact key and the pool OS in each case.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "project/project.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"

namespace yarvo::project {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Words = std::vector<std::string>;

// The pattern has to cover the whole text, so *test fails on "cargo test --all". A star takes any
// run, the empty one included, while ? takes exactly one character, so two spaces defeat npm?test.
// In *aab against aaab the star first takes nothing, the match fails at the third character, and a
// retry with one a taken succeeds.
TEST(GlobMatch, Table) {
  const struct {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"npm test*", "npm test", true},
      {"npm test*", "npm test --silent", true},
      {"npm test*", "NPM test", false},
      {"npm?test", "npm test", true},
      {"npm?test", "npm  test", false},
      {"*", "anything at all", true},
      {"*", "", true},
      {"***", "", true},
      {"", "", true},
      {"?", "", false},
      {"a*", "", false},
      {"", "a", false},
      {"cargo *", "cargo", false},
      {"*test", "cargo test", true},
      {"*test", "cargo test --all", false},
      {"a*b*c", "a x b y b z c", true},
      {"a*b*c", "a x b y c b", false},
      {"*aab", "aaab", true},  // the star takes one more after a false start
      {"?é?", "xéy", true},    // characters, not bytes
      {"??", "é", false},
      {"é*", "É", false},
      {"a\\*", "a\\bc", true},  // no escape character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match);
  }
}

ProjectFile with_rules(std::vector<std::string> patterns) {
  ProjectFile file;
  // Patterns go straight into the record, past the file reader and its checks; needs and prefers
  // stay empty.
  for (auto& pattern : patterns) file.rules.push_back({std::move(pattern), {}, {}});
  return file;
}

TEST(MatchRule, FirstMatchInFileOrderWithItsNumber) {
  const ProjectFile file = with_rules({"make *", "npm *", "npm test*"});
  // The words join to "npm test --silent", which rules 2 and 3 both match; the earlier one wins
  // even though the later pattern is more specific.
  const auto match = match_rule(file, {"npm", "test", "--silent"});
  ASSERT_TRUE(match.has_value());
  // Numbers count from 1, so rule 2 is rules[1]. The match points into file.rules, so the file has
  // to outlive it.
  EXPECT_EQ(match->number, 2u);
  EXPECT_EQ(match->rule, &file.rules[1]);
  EXPECT_FALSE(match_rule(file, {"cargo", "test"}).has_value());
  EXPECT_FALSE(match_rule(ProjectFile{}, {"npm"}).has_value());
}

// One word "a b" and the two words a and b give the same text. The empty word still gets its
// separators, which leaves two spaces where the pattern has one.
TEST(MatchRule, WordsJoinedBySingleSpacesWithoutQuoting) {
  const ProjectFile file = with_rules({"echo a b"});
  EXPECT_TRUE(match_rule(file, {"echo", "a b"}).has_value());
  EXPECT_TRUE(match_rule(file, {"echo", "a", "b"}).has_value());
  EXPECT_FALSE(match_rule(file, {"echo", "a", "", "b"}).has_value());
}

// Terms are joined with commas and no spaces. An empty list drops its heading word too, so a rule
// with neither list ends at the colon.
TEST(RuleLine, NeedsAndPrefersPartsOnlyWhenPresent) {
  EXPECT_EQ(rule_applies_line({1, "cargo *", {"mem>=8G"}, {"label=Big"}}),
            "yarvo.toml rule 1 (command = \"cargo *\") applies: needs mem>=8G prefers label=Big");
  EXPECT_EQ(rule_applies_line({3, "make*", {"gpu", "cores>=8"}, {}}),
            "yarvo.toml rule 3 (command = \"make*\") applies: needs gpu,cores>=8");
  EXPECT_EQ(rule_applies_line({2, "x", {}, {"kvm", "docker"}}),
            "yarvo.toml rule 2 (command = \"x\") applies: prefers kvm,docker");
  EXPECT_EQ(rule_applies_line({4, " y ", {}, {}}), "yarvo.toml rule 4 (command = \" y \") applies:");
}

// Unlike the printed line, the JSON keeps an empty list as []. The text pins the key order too:
// sorted keys would put command before rule.
TEST(MatchedRuleJson, KeysInOrderOrNull) {
  EXPECT_EQ(matched_rule_json(std::nullopt).dump(), "null");
  EXPECT_EQ(matched_rule_json(MatchedRule{2, "cargo *", {"mem>=8G"}, {}}).dump(),
            R"({"rule":2,"command":"cargo *","needs":["mem>=8G"],"prefers":[]})");
}

// ---------------------------------------------------------------------------
// The run's project context

needs::NeedTerm term(std::string_view text) { return needs::parse_term(text).value(); }

struct Top {
  TempDir dir{"yarvo-project"};
  // Empty text means no file is written, which is not the same as an empty file; the rows without
  // a file in the pool OS table rely on it.
  explicit Top(std::string_view text = {}) {
    if (!text.empty()) testing::write_file(dir.path() / "yarvo.toml", text);
  }
  RunProject context(const Words& command, const Words& needs_args = {}, const Words& prefers_args = {},
                     bool any_os = false, std::string_view os = "linux") const {
    auto result = load_run_project(dir.path(), command, needs_args, prefers_args, any_os, os);
    // A value has to be returned here, so a load error is recorded as a failure and a default
    // project handed back. Tests that expect an error call load_run_project themselves.
    if (!result) {
      ADD_FAILURE() << result.error();
      return {};
    }
    return std::move(result).value();
  }
};

// mem:8G is another spelling of mem>=8G; the loaded terms and the rule line show the latter.
const char* const kCargoRule = "[[rule]]\ncommand = \"cargo *\"\nneeds = [\"mem:8G\"]\nprefers = [\"label=Big\"]\n";

TEST(RunProject, RuleTermsJoinTheRequirementsAndTheLineNamesThem) {
  const Top top(kCargoRule);
  testing::LogCapture capture;
  const RunProject run = top.context({"cargo", "test"});
  ASSERT_TRUE(run.matched.has_value());
  EXPECT_EQ(*run.matched, (MatchedRule{1, "cargo *", {"mem>=8G"}, {"label=Big"}}));
  EXPECT_EQ(rule_applies_line(*run.matched),
            "yarvo.toml rule 1 (command = \"cargo *\") applies: needs mem>=8G prefers label=Big");
  EXPECT_EQ(run.requirements.needs, std::vector{term("mem>=8G")});
  EXPECT_EQ(run.requirements.prefers, std::vector{term("label=Big")});
  EXPECT_EQ(run.requirements.pool_os, std::optional<std::string>("linux"));
  EXPECT_FALSE(run.requirements.footprint_repo || run.requirements.host || run.requirements.ignore_footprint);
  const std::string log = capture.text();
  EXPECT_NE(log.find("yarvo.toml rule applies"), std::string::npos) << log;
  EXPECT_NE(log.find("rule=1"), std::string::npos) << log;
}

TEST(RunProject, CommandLineTermsWinByFactKey) {
  const Top top(
      "[[rule]]\ncommand = \"*\"\nneeds = [\"mem>=8G\", \"cpu=avx2\", \"gpu\"]\n"
      "prefers = [\"label=a\", \"cores>=4\"]\n");
  // One argument may hold several terms split by commas. Here mem and gpu replace the rule's terms
  // of the same key, but cpu=neon does not displace cpu=avx2, so the value of a cpu term is part
  // of its key. What is left of the rule comes first, then the command line's terms in their
  // order.
  const RunProject run = top.context({"make"}, {"mem>=16G,cpu=neon", "gpu=cuda"}, {"cores>=16"});
  // The extra parentheses keep the preprocessor from splitting the macro argument at the commas in
  // the braces.
  EXPECT_EQ(run.requirements.needs,
            (std::vector{term("cpu=avx2"), term("mem>=16G"), term("cpu=neon"), term("gpu=cuda")}));
  EXPECT_EQ(run.requirements.prefers, (std::vector{term("label=a"), term("cores>=16")}));
  // The rule still lists every one of its terms.
  ASSERT_TRUE(run.matched.has_value());
  EXPECT_EQ(run.matched->needs, (std::vector<std::string>{"mem>=8G", "cpu=avx2", "gpu"}));
  EXPECT_EQ(run.matched->prefers, (std::vector<std::string>{"label=a", "cores>=4"}));
}

// The pool is held to the given OS word unless something lifts the limit: any_os, cross_os = true,
// or an OS need from the command line or from a matching rule. A rule that does not match brings
// nothing, so its OS need has no effect.
TEST(RunProject, PoolOsInEachCase) {
  const struct {
    const char* name;
    const char* file;  // empty: no yarvo.toml
    Words needs_args;
    bool any_os;
    std::optional<std::string> pool_os;
  } cases[] = {
      {"no file", "", {}, false, "linux"},
      {"no file, any OS", "", {}, true, std::nullopt},
      {"no file, an OS need", "", {"os=windows"}, false, std::nullopt},
      {"cross_os true", "cross_os = true\n", {}, false, std::nullopt},
      {"cross_os false", "cross_os = false\n", {}, false, "linux"},
      {"cross_os unset", "with_git = true\n", {}, false, "linux"},
      {"rule brings an OS need", "[[rule]]\ncommand = \"*\"\nneeds = [\"os=windows\"]\n", {}, false, std::nullopt},
      {"rule OS need, any OS", "[[rule]]\ncommand = \"*\"\nneeds = [\"os=linux\"]\n", {}, true, std::nullopt},
      {"no rule matches", "[[rule]]\ncommand = \"other\"\nneeds = [\"os=windows\"]\n", {}, false, "linux"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Top top(c.file);
    EXPECT_EQ(top.context({"cargo", "test"}, c.needs_args, {}, c.any_os).requirements.pool_os, c.pool_os);
  }
  // The OS word is this machine's, handed in.
  const Top top;
  EXPECT_EQ(top.context({"x"}, {}, {}, false, "windows").requirements.pool_os, std::optional<std::string>("windows"));
}

TEST(RunProject, WithoutARuleOnlyTheCommandLineTerms) {
  const Top none;
  const RunProject bare = none.context({"cargo", "test"}, {"gpu"}, {"kvm"});
  EXPECT_FALSE(bare.matched.has_value());
  EXPECT_EQ(bare.requirements.needs, std::vector{term("gpu")});
  EXPECT_EQ(bare.requirements.prefers, std::vector{term("kvm")});

  // This time a rule exists, but its pattern starts with npm, so its mem need must not reach the
  // run.
  const Top other("[[rule]]\ncommand = \"npm *\"\nneeds = [\"mem>=8G\"]\n");
  testing::LogCapture capture;
  const RunProject unmatched = other.context({"cargo", "test"});
  EXPECT_FALSE(unmatched.matched.has_value());
  EXPECT_TRUE(unmatched.requirements.needs.empty());
  EXPECT_NE(capture.text().find("no yarvo.toml rule matches the command"), std::string::npos) << capture.text();
}

TEST(RunProject, FileFaultsComeFirstThenTermFaults) {
  const Top bad("with_git = 1\n");
  // The term bogus is bad as well, but the file's error is the one returned, so the kind is Config
  // and not Usage.
  auto file_fault = load_run_project(bad.dir.path(), {"x"}, {"bogus"}, {}, false, "linux");
  ASSERT_FALSE(file_fault.ok());
  EXPECT_TRUE(file_fault.error().is<Error::Config>());

  const Top good(kCargoRule);
  auto term_fault = load_run_project(good.dir.path(), {"cargo", "test"}, {"gpu"}, {"cpu=sse"}, false, "linux");
  ASSERT_FALSE(term_fault.ok());
  EXPECT_TRUE(term_fault.error().is<Error::Usage>());
  // The term error is passed on unchanged, with no file or rule named in front of it.
  EXPECT_EQ(term_fault.error().fmt_display(), needs::parse_term("cpu=sse").error().fmt_display());
}

}  // namespace
}  // namespace yarvo::project
