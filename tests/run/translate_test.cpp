/*
 * Checks how the first word of a command is replaced by a program that the target host really has.
 * The word and the host's system give a plan of candidates, which is sent to the host as text
 * lines; the first line of the answer is parsed into unchanged, translated or doubtful. A
 * translation is spliced into the command and reported, while a doubt becomes an error. The tests
 * take these steps one by one with plain values, then run them together against a fake helper that
 * records what it was sent.
 */
#include "run/translate.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace yarvo::run {
namespace {

using Words = std::vector<std::string>;

// Matching ignores case, and a word that is neither macOS nor Windows, even an empty one, counts
// as Linux. The host word prefers the probed system and uses the configured one only when nothing
// was probed.
TEST(TranslateOs, WordsAndHostOs) {
  EXPECT_EQ(target_os("Darwin"), TargetOs::Macos);
  EXPECT_EQ(target_os("MACOS"), TargetOs::Macos);
  EXPECT_EQ(target_os("Windows"), TargetOs::Windows);
  EXPECT_EQ(target_os("linux"), TargetOs::Linux);
  EXPECT_EQ(target_os(""), TargetOs::Linux);
  EXPECT_EQ(target_os("freebsd"), TargetOs::Linux);
  EXPECT_EQ(host_os_word(std::nullopt, config::Os::Windows), "windows");
  EXPECT_EQ(host_os_word(std::nullopt, config::Os::Linux), "linux");
  EXPECT_EQ(host_os_word(std::string("darwin"), config::Os::Windows), "darwin");
}

struct PlanCase {
  std::string name;
  Words words;
  TargetOs os;
  std::optional<std::string> lines;  // none: no plan
};

TEST(TranslatePlan, CandidateLinesPerOs) {
  // The table is keyed by program and then by system. A Name entry becomes a "bare" candidate and
  // a Path entry a "tree" candidate; a name equal to the requested program gives no plan, since
  // nothing would change.
  project::TranslateTable table;
  table["make"]["linux"] = ProgramSpec{ProgramSpec::Kind::Name, "gmake"};
  table["mytool"]["linux"] = ProgramSpec{ProgramSpec::Kind::Name, "no-such-tool"};
  table["same"]["linux"] = ProgramSpec{ProgramSpec::Kind::Name, "same"};
  table["tool"]["linux"] = ProgramSpec{ProgramSpec::Kind::Path, "tools/run.sh"};
  // Each candidate line holds a number, a kind, a program, its extra arguments and a second
  // argument list, with the lists joined by commas. For python3 on Windows, py.exe gets -3, and
  // the second list repeats it and adds -c,pass. The Debug and Release builds share the number 1,
  // behind the plain path with 0. Relative programs get a Windows suffix only if the name has no
  // dot and the path no backslash.
  const std::vector<PlanCase> cases = {
      {"empty command", {}, TargetOs::Linux, std::nullopt},
      {"python on linux", {"python", "-V"}, TargetOs::Linux, "0;same;python;;\n1;bare;python3;;\n"},
      {"python on macos", {"python"}, TargetOs::Macos, "0;same;python;;\n1;bare;python3;;\n"},
      {"python3 on linux", {"python3", "-m", "pytest"}, TargetOs::Linux, std::nullopt},
      {"python3 on windows", {"python3"}, TargetOs::Windows, "0;bare;py.exe;-3;-3,-c,pass\n1;bare;python.exe;;-c,pass\n"},
      {"pip on linux", {"pip", "install"}, TargetOs::Linux, "0;same;pip;;\n1;bare;pip3;;\n"},
      {"pip3 on windows", {"pip3"}, TargetOs::Windows, "0;bare;py.exe;-3,-m,pip;-3,-m,pip,--version\n"},
      {"gradlew on windows", {"./gradlew", "build"}, TargetOs::Windows, "0;tree;gradlew.bat;;\n"},
      {"mvnw in a directory", {"./sub/mvnw"}, TargetOs::Windows, "0;tree;sub/mvnw.cmd;;\n"},
      {"built program", {"./build/app"}, TargetOs::Windows,
       "0;tree;build/app.exe;;\n1;tree;build/Debug/app.exe;;\n1;tree;build/Release/app.exe;;\n"},
      {"dotted name", {"./run.sh"}, TargetOs::Windows, std::nullopt},
      {"backslash", {"./a\\b"}, TargetOs::Windows, std::nullopt},
      {"relative program on linux", {"./build/app"}, TargetOs::Linux, std::nullopt},
      {"project entry without this OS", {"make"}, TargetOs::Windows, std::nullopt},
      {"project name", {"mytool", "x"}, TargetOs::Linux, "0;bare;no-such-tool;;\n"},
      {"project name equal to the program", {"same"}, TargetOs::Linux, std::nullopt},
      {"project path", {"tool"}, TargetOs::Linux, "0;tree;tools/run.sh;;\n"},
      {"key is byte-exact", {"Make"}, TargetOs::Linux, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto plan = translation_plan(c.words, c.os, table);
    // This has to stop the test on a mismatch, because the lines below dereference both the plan
    // and the expected text.
    ASSERT_EQ(plan.has_value(), c.lines.has_value()) << c.name;
    if (plan) {
      EXPECT_EQ(candidate_lines(*plan), *c.lines) << c.name;
      EXPECT_EQ(plan->requested, c.words.front());
    }
  }
  // A project entry shadows the built-in list even without a value for this OS.
  table["python"]["windows"] = ProgramSpec{ProgramSpec::Kind::Name, "python.exe"};
  // The Windows entry is added only after the loop, since the "python on linux" case above needs
  // the built-in list.
  EXPECT_FALSE(translation_plan({"python"}, TargetOs::Linux, table));
}

TEST(TranslateAnswer, ReadsTheFirstLine) {
  using K = Translation::Kind;
  // Trailing blanks and later lines are ignored, but a leading space or another letter case is not
  // understood. A bare "none" gets a default reason, while "none;" keeps its empty one. "ok" needs
  // a non-empty program without a comma and at most one argument field, from which empty items are
  // dropped: "a,,b" gives a and b. The length limit is inclusive and leaves out the line ending:
  // four characters of "ok;/" plus the limit minus four just fit.
  const std::vector<std::pair<std::string, Translation>> cases = {
      {"same\n", {K::Unchanged, "", {}, ""}},
      {"same \r\nok;/x;\n", {K::Unchanged, "", {}, ""}},
      {" same", {K::Doubt, "", {}, "the host's answer was not understood"}},
      {"Same", {K::Doubt, "", {}, "the host's answer was not understood"}},
      {"same;x", {K::Doubt, "", {}, "the host's answer was not understood"}},
      {"", {K::Doubt, "", {}, "the host's answer was not understood"}},
      {"none", {K::Doubt, "", {}, "nothing found"}},
      {"none;", {K::Doubt, "", {}, ""}},
      {"none;several candidates match;x\n", {K::Doubt, "", {}, "several candidates match"}},
      {"ok;/usr/bin/python3;\n", {K::Translated, "/usr/bin/python3", {}, ""}},
      {"ok;/usr/bin/python3", {K::Translated, "/usr/bin/python3", {}, ""}},
      {"ok;C:\\py.exe;-3\r\n", {K::Translated, "C:\\py.exe", {"-3"}, ""}},
      {"ok;p;a,,b", {K::Translated, "p", {"a", "b"}, ""}},
      {"ok;p;a;b", {K::Doubt, "", {}, "the host's answer was not understood"}},
      {"ok;;a", {K::Doubt, "", {}, "the host's answer was not understood"}},
      {"ok", {K::Doubt, "", {}, "the host's answer was not understood"}},
      {"ok;a,b", {K::Doubt, "", {}, "the host's answer was not understood"}},
      // A path longer than any a helper finds never reaches a command line.
      {"ok;/" + std::string(kResolveLineLimit, 'p') + "\n", {K::Doubt, "", {}, "the host's answer was not understood"}},
      {"none;" + std::string(kResolveLineLimit, 'r'), {K::Doubt, "", {}, "the host's answer was not understood"}},
      {"ok;/" + std::string(kResolveLineLimit - 4, 'p') + "\r\n",
       {K::Translated, "/" + std::string(kResolveLineLimit - 4, 'p'), {}, ""}},
  };
  // The answer is cut to 80 characters in the failure message because some cases are as long as
  // the line limit.
  for (const auto& [answer, want] : cases) EXPECT_EQ(parse_resolve_answer(answer), want) << answer.substr(0, 80);
}

TEST(TranslateNote, SpliceAndNote) {
  // Only the first word is replaced; the extra arguments go between it and the caller's own
  // arguments, whose order stays as it was.
  EXPECT_EQ(splice_program({"python", "script.py"}, "C:\\py.exe", {"-3"}), (Words{"C:\\py.exe", "-3", "script.py"}));
  // The note shortens the program to the part after the last slash or backslash, even if the path
  // is in the other system's style. When nothing follows the slash, as in "dir/", the path is kept
  // whole.
  EXPECT_EQ(translation_note({"python", "C:\\Windows\\py.exe", {"-3"}}), "python -> py.exe -3");
  EXPECT_EQ(translation_note({"python", "/usr/bin/python3", {}}), "python -> python3");
  EXPECT_EQ(translation_note({"x", "dir/", {}}), "x -> dir/");
}

TEST(TranslateReport, ArgsOnlyWhenThereAreAny) {
  // Unlike the note, the report keeps the full path of the program. An empty argument list leaves
  // the key out.
  EXPECT_EQ(to_json(TranslationReport{"python", "/usr/bin/python3", {}}).dump(),
            R"({"requested":"python","actual":"/usr/bin/python3"})");
  EXPECT_EQ(to_json(TranslationReport{"pip", "C:\\py.exe", {"-3", "-m", "pip"}}).dump(),
            R"({"requested":"pip","actual":"C:\\py.exe","args":["-3","-m","pip"]})");
}

// Answers `resolve` with a fixed result and keeps what it was sent.
class ResolveHelper : public remote::HelperCall {
 public:
  explicit ResolveHelper(Result<std::string> answer) : answer_(std::move(answer)) {}
  // This and the streaming call return an error, so code that takes the wrong route fails its test
  // with a readable message.
  Result<std::string> call(const Invocation&) override { return Error::ssh("h1", "not expected"); }
  Result<std::string> call_with_input(const Invocation& invocation, std::string_view input) override {
    calls.push_back(invocation);
    // The view is copied into a string of its own, because the caller's buffer may be gone when
    // the test looks at it. Calls and inputs grow together, so one index fits both.
    inputs.emplace_back(input);
    return answer_;
  }
  Result<void> call_streaming(const Invocation&, const remote::StreamWriter&) override {
    return Error::ssh("h1", "not expected");
  }
  std::vector<Invocation> calls;
  std::vector<std::string> inputs;

 private:
  Result<std::string> answer_;
};

TEST(TranslateCommand, AsksOnceAndSplicesOrDoubts) {
  HostConfig host;
  host.name = "h1";
  pool::Probe probe;
  probe.facts.os = "linux";

  ResolveHelper found(std::string("ok;/usr/bin/python3;\n"));
  // Probed Linux offers two candidates for python. The answer replaces the first word and leaves
  // -V in place.
  auto result = translate_command(found, host, &probe, "/r", "1-2-3", {"python", "-V"}, {});
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value().words, (Words{"/usr/bin/python3", "-V"}));
  ASSERT_TRUE(result.value().report);
  EXPECT_EQ(*result.value().report, (TranslationReport{"python", "/usr/bin/python3", {}}));
  // The count is asserted before calls[0] is read, and it also proves that the host was asked just
  // once.
  ASSERT_EQ(found.calls.size(), 1u);
  EXPECT_EQ(found.calls[0].program, "resolve");
  EXPECT_EQ(found.calls[0].args, (Words{"/r", "1-2-3"}));
  EXPECT_EQ(found.inputs[0], "0;same;python;;\n1;bare;python3;;\n");

  // python3 on Linux has no plan, so the command must come back unchanged without a call to the
  // host, whatever this helper would answer.
  ResolveHelper unused(std::string("same"));
  result = translate_command(unused, host, &probe, "/r", "1-2-3", {"python3", "-V"}, {});
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value().words, (Words{"python3", "-V"}));
  EXPECT_TRUE(unused.calls.empty());

  struct DoubtCase {
    Result<std::string> answer;
    std::string why;
  };
  // A failed call ends up as the same kind of doubt as a "none" answer, with the text of the
  // remote error kept in the reason, so callers have one error type to handle.
  const std::vector<DoubtCase> doubts = {
      {std::string("none;nothing found on PATH\n"), "nothing found on PATH"},
      {Error::ssh("h1", "connection closed"),
       "the host could not be asked: remote call to `h1` failed: connection closed"},
  };
  for (const auto& d : doubts) {
    ResolveHelper helper(d.answer);
    // Darwin from the probe wins over a configured Windows.
    host.os = config::Os::Windows;
    probe.facts.os = "Darwin";
    auto doubted = translate_command(helper, host, &probe, "/r", "1-2-3", {"python"}, {});
    ASSERT_FALSE(doubted.ok());
    const auto* doubt = doubted.error().get_if<Error::TranslationDoubt>();
    // The pointer is null when the error is of another kind, so this must come before the fields
    // are read.
    ASSERT_NE(doubt, nullptr);
    EXPECT_EQ(doubt->requested, "python");
    EXPECT_EQ(doubt->os, "macos");
    EXPECT_EQ(doubt->why, d.why);
    EXPECT_FALSE(doubt->repickable);
  }

  // Without a probed OS the configuration decides.
  ResolveHelper windows(std::string("ok;C:\\Python\\py.exe;-3"));
  // With no probe at all, the system comes from host.os, which the loop above left set to Windows.
  // The -3 from the answer lands before x.py.
  result = translate_command(windows, host, nullptr, "/r", "1-2-3", {"python", "x.py"}, {});
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value().words, (Words{"C:\\Python\\py.exe", "-3", "x.py"}));
}

}  // namespace
}  // namespace yarvo::run
