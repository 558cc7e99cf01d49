// Which fixes run, in which order and as whom: the root script (golden and
// run by real bash), the selection, the root question's answers, the
// Windows question's answers, and recording before running.
#include "doctor/fix.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "support/log_capture.hpp"
#include "support/process.hpp"

namespace {

using namespace yarvo;
using namespace yarvo::doctor;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

TEST(RootScript, GoldenTextWithOneUpdateBlock) {
  const std::vector<NamedFix> fixes{
      {"pkg:a", Fix{"apt-get update && apt-get install -y a", "w", true}},
      {"it's broken", Fix{"apt-get update && apt-get install -y b", "w", true}},
  };
  EXPECT_EQ(root_script(fixes),
            "set +e\n"
            "failed=0\n"
            "echo '==> apt-get update'\n"
            "apt-get update || echo 'yarvo: apt-get update failed; going on with the package lists the host has'\n"
            "echo\n"
            "echo '==>' 'pkg:a'\n"
            "rc=0\n"
            "(\n"
            "apt-get install -y a\n"
            ") || rc=$?\n"
            "if [ $rc -ne 0 ]; then echo \"yarvo: step failed (exit $rc):\" 'pkg:a'; failed=$((failed+1)); else echo "
            "'yarvo: step ok:' 'pkg:a'; fi\n"
            "echo\n"
            "echo '==>' 'its broken'\n"
            "rc=0\n"
            "(\n"
            "apt-get install -y b\n"
            ") || rc=$?\n"
            "if [ $rc -ne 0 ]; then echo \"yarvo: step failed (exit $rc):\" 'its broken'; failed=$((failed+1)); else "
            "echo 'yarvo: step ok:' 'its broken'; fi\n"
            "if [ $failed -ne 0 ]; then echo \"yarvo: $failed of 2 steps failed; the others ran\"; exit 1; fi\n");
  EXPECT_EQ(root_script({{"x", Fix{"dnf install -y x", "w", true}}}).find("apt-get update"), std::string::npos);
}

TEST(RootScript, StepsRunInBashPastAFailure) {
  const std::vector<NamedFix> fixes{
      {"one", Fix{"echo first", "w", true}},
      {"two", Fix{"cd / && exit 3", "w", true}},
      {"three", Fix{"echo third", "w", true}},
  };
  auto r = yarvo::testing::run_process(spawn::ChildCommand("bash", {"-c", root_script(fixes)}));
  EXPECT_EQ(r.status, 1u);
  EXPECT_EQ(r.out,
            "\n==> one\nfirst\nyarvo: step ok: one\n"
            "\n==> two\nyarvo: step failed (exit 3): two\n"
            "\n==> three\nthird\nyarvo: step ok: three\n"
            "yarvo: 1 of 3 steps failed; the others ran\n");
}

// Remembers what it was asked to run; answers from its lists.
class FakeRunner : public FixRunner {
 public:
  bool run_fix_command(const std::string& command, bool root) override {
    calls.push_back((root ? "root: " : "user: ") + command);
    return !failing.contains(command);
  }
  bool run_journaled_fix(journal::ResourceKind kind, const std::string& name, const std::string& spec,
                         const std::string& command) override {
    calls.push_back(fmt::format("journal {}: {} ({})", journal::stored_name(kind), name, spec == command));
    return !failing.contains(command);
  }
  bool take_back_journaled_fix(const std::string& command) override {
    calls.push_back("take back: " + command);
    return true;
  }
  std::vector<std::string> calls;
  std::set<std::string> failing;
};

const std::string kRustup = "PATH=\"${CARGO_HOME:-$HOME/.cargo}/bin:$PATH\"; rustup target add wasm32-unknown-unknown";

Checks sample_checks() {
  return {
      {"ok one", "", Fix{"never", "w", false}, std::nullopt, CheckStatus::Ok},
      {"no fix", "", std::nullopt, std::nullopt, CheckStatus::Fail},
      {"pkg:a", "", Fix{"apt-get update && apt-get install -y a", "w", true}, std::nullopt, CheckStatus::Fail},
      {"nextest", "", Fix{"install nextest", "w", false}, std::nullopt, CheckStatus::Warn},
      {"same command", "", Fix{"install nextest", "w", false}, std::nullopt, CheckStatus::Fail},
      {"target:wasm32-unknown-unknown", "", Fix{kRustup, "w", false}, std::nullopt, CheckStatus::Fail},
      {"cc (linker)", "", Fix{"install build-essential with the system package manager", "w", true, true},
       std::nullopt, CheckStatus::Fail},
      {"broken", "", Fix{"false", "w", false}, std::nullopt, CheckStatus::Fail},
  };
}

TEST(ApplyFixes, WithoutRsudoOnlyUserFixesRunAndAdviceNever) {
  FakeRunner runner;
  runner.failing = {"false"};
  bool asked = false;
  const FixOutcome outcome = apply_fixes(
      sample_checks(), false, [&](const auto&, const auto&) { return asked = true; }, runner);
  EXPECT_FALSE(asked);
  EXPECT_EQ(runner.calls, (std::vector<std::string>{"user: install nextest",
                                                    "journal rustup_target: wasm32-unknown-unknown (true)",
                                                    "user: false"}));
  std::vector<std::string> applied;
  for (const NamedFix& f : outcome.applied) applied.push_back(f.name + ": " + f.fix.command);
  EXPECT_EQ(applied, (std::vector<std::string>{"nextest: install nextest", "target:wasm32-unknown-unknown: " + kRustup}));
  EXPECT_EQ(outcome.journaled, (std::vector<std::string>{kRustup}));
  EXPECT_EQ(outcome.failed, (std::vector<std::string>{"false"}));
  ASSERT_EQ(outcome.root_not_run.size(), 1u);
  EXPECT_EQ(outcome.root_not_run[0].command, "apt-get update && apt-get install -y a");
  EXPECT_TRUE(outcome.root_run.empty());
  ASSERT_EQ(outcome.manual.size(), 1u);
  EXPECT_EQ(outcome.manual[0].name, "cc (linker)");
}

TEST(ApplyFixes, ConfirmedRootSessionRunsFirstAndCountsEvenWhenItFails) {
  FakeRunner runner;
  Checks checks = sample_checks();
  checks.push_back({"pkg:b", "", Fix{"apt-get update && apt-get install -y b", "w", true}, std::nullopt, CheckStatus::Fail});
  std::string shown_script;
  std::vector<std::string> shown_names;
  const FixOutcome outcome = apply_fixes(
      checks, true,
      [&](const std::vector<NamedFix>& fixes, const std::string& script) {
        for (const auto& f : fixes) shown_names.push_back(f.name);
        shown_script = script;
        return true;
      },
      runner);
  EXPECT_EQ(shown_names, (std::vector<std::string>{"pkg:a", "pkg:b"}));
  ASSERT_FALSE(runner.calls.empty());
  EXPECT_EQ(runner.calls[0], "root: " + shown_script);
  EXPECT_EQ(runner.calls[1], "user: install nextest");
  ASSERT_EQ(outcome.root_run.size(), 2u);
  EXPECT_TRUE(outcome.root_not_run.empty());

  FakeRunner declined;
  const FixOutcome no = apply_fixes(checks, true, [](const auto&, const auto&) { return false; }, declined);
  EXPECT_EQ(no.root_not_run.size(), 2u);
  EXPECT_TRUE(no.root_run.empty());
  EXPECT_EQ(declined.calls.front(), "user: install nextest");
}

// Answers a question from a list, recording what was asked.
struct Answers {
  std::vector<std::optional<std::string>> replies;
  std::size_t asked = 0;
  Ask ask() {
    return [this](std::string_view) -> std::optional<std::string> {
      return asked < replies.size() ? replies[asked++] : std::nullopt;
    };
  }
};

TEST(ConfirmFixes, Answers) {
  const std::vector<NamedFix> fixes{{"pkg:a", Fix{"apt-get install -y a", "w", true}}};
  const std::string script = "set +e\nline two\n";
  struct Case {
    std::vector<std::optional<std::string>> replies;
    bool yes_flag;
    bool agreed;
    std::size_t questions;
    std::size_t listings;  // times the exact commands were printed
  } cases[] = {
      {{"  YES \n"}, false, true, 1, 1},
      {{"y\n"}, false, true, 1, 1},
      {{"S\n", "y\n"}, false, true, 2, 1},
      {{"show\n", "s\n", "no\n"}, false, false, 3, 2},
      {{"n\n"}, false, false, 1, 0},
      {{"\n"}, false, false, 1, 0},
      {{"sure\n"}, false, false, 1, 0},
      {{std::nullopt}, false, false, 1, 0},
      {{}, true, true, 0, 1},
  };
  for (const Case& c : cases) {
    Answers answers{c.replies};
    ::testing::internal::CaptureStdout();
    const bool agreed = confirm_fixes(render::ColorMode::Never, "h1", fixes, script, c.yes_flag, false, answers.ask());
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(agreed, c.agreed) << out;
    EXPECT_EQ(answers.asked, c.questions);
    std::size_t listings = 0;
    for (std::size_t at = 0; (at = out.find("exact commands for h1", at)) != std::string::npos; ++at) ++listings;
    EXPECT_EQ(listings, c.listings) << out;
    if (c.listings > 0) {
      EXPECT_THAT(out, HasSubstr("exact commands for h1, run as root in one sudo session:\n    set +e\n    line two\n"));
    }
  }
}

TEST(AskRunNow, ExactlyTheFiveYeses) {
  const std::vector<WindowsFixStep> steps{{"rustup", "Install-It", "why", false}};
  struct Case {
    std::optional<std::string> reply;
    bool agreed;
  } cases[] = {{"yes\n", true}, {"Yes", true}, {" YES ", true}, {"y", true}, {"Y\n", true},
               {"yES", false},  {"ok", false}, {"", false},     {std::nullopt, false}};
  for (const Case& c : cases) {
    Answers answers{{c.reply}};
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ask_run_now(render::ColorMode::Never, "w1", steps, false, false, answers.ask()), c.agreed)
        << c.reply.value_or("(none)");
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("on w1, yarvo will run (PowerShell):\n"));
  }
  Answers none;
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(ask_run_now(render::ColorMode::Never, "w1", steps, true, false, none.ask()));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(none.asked, 0u);
}

TEST(RecordFix, RecordsFirstOrRefuses) {
  yarvo::testing::TempDir dir;
  EXPECT_TRUE(record_fix(std::nullopt, "h1", "cmd", "doctor --fix"));
  ASSERT_TRUE(record_fix(dir.path(), "H1", "echo 'hi'", "doctor --fix"));
  const std::string log = yarvo::testing::read_file(dir.path() / "changes.json");
  EXPECT_THAT(log, HasSubstr("\"run_fix\""));
  EXPECT_THAT(log, HasSubstr("\"echo 'hi'\""));
  EXPECT_THAT(log, HasSubstr("\"H1\""));
  EXPECT_THAT(log, HasSubstr("`yarvo uninstall` takes back what doctor --fix installed"));

  // A directory where the log goes: nothing may run.
  yarvo::testing::TempDir blocked;
  fs::create_directories(blocked.path() / "changes.json");
  yarvo::testing::LogCapture capture;
  EXPECT_FALSE(record_fix(blocked.path(), "h1", "cmd", "doctor --fix"));
  EXPECT_THAT(capture.text(), HasSubstr("could not record the fix; not running it"));
}

}  // namespace
