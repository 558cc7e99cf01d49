// A Windows helper's fix steps and their run through a fake runner.
#include "doctor/windows_fix.hpp"

#include <gtest/gtest.h>

namespace {

using namespace yarvo;
using namespace yarvo::doctor;
using namespace yarvo::doctor::windows;

// Turns a fixed list of check results into fix steps and runs them against a fake that records
// what it was asked to do. checks() supplies the results, fix_steps picks and orders the steps,
// and run_windows_fixes sends each to the user or the administrator call, unless the confirmation
// callback says no. The order of the calls list shows the order of the run.
class FakeWindowsRunner : public WindowsFixRunner {
 public:
  bool run_user_step(const std::string& command) override {
    calls.push_back("user: " + command);
    // Fails only the command that the "broken" row carries, so one step ends in failed while the
    // others succeed.
    return command != "Fail-It";
  }
  winadmin::ElevationOutcome run_admin_step(const winadmin::WindowsStep& step) override {
    calls.push_back("admin: " + step.command);
    return admin;
  }
  std::vector<std::string> calls;
  // A test that needs another administrator outcome sets this before the run.
  winadmin::ElevationOutcome admin{winadmin::ElevationOutcome::Ran{winadmin::ElevationRoute::AdminSsh}};
};

// Rows that each try a rule: "copy" repeats the command of "rustup", "fine" has a fix but is Ok,
// and the build tools stand late although their step must come first.
Checks checks() {
  return {
      {"rustup", "", Fix{"Install-Rustup", "r", false}, std::nullopt, CheckStatus::Fail},
      {"cargo-nextest", "", Fix{"Install-Nextest", "n", false}, std::nullopt, CheckStatus::Warn},
      {"copy", "", Fix{"Install-Rustup", "r", false}, std::nullopt, CheckStatus::Fail},
      {"fine", "", Fix{"Never", "x", false}, std::nullopt, CheckStatus::Ok},
      {"msvc build tools", "", Fix{"winget install", "b", false}, std::nullopt, CheckStatus::Fail},
      {"broken", "", Fix{"Fail-It", "f", false}, std::nullopt, CheckStatus::Fail},
  };
}

TEST(WindowsFixSteps, AdministratorFirstOnePerCommand) {
  std::vector<std::string> names;
  for (const auto& step : fix_steps(checks())) names.push_back(step.name);
  EXPECT_EQ(names, (std::vector<std::string>{"msvc build tools", "rustup", "cargo-nextest", "broken"}));
  // The Fix of this row ends in false like the others, so that flag is not what makes a step an
  // administrator one.
  EXPECT_TRUE(fix_steps(checks())[0].admin);
  EXPECT_FALSE(fix_steps(checks())[1].admin);
}

TEST(RunWindowsFixes, OutcomesByRoute) {
  const auto steps = fix_steps(checks());
  FakeWindowsRunner runner;
  // With administrator steps not allowed, the user steps still run and the build tools land in
  // not_run with a hint.
  const auto without = run_windows_fixes(steps, false, [](const auto&) { return true; }, runner);
  EXPECT_EQ(runner.calls, (std::vector<std::string>{"user: Install-Rustup", "user: Install-Nextest", "user: Fail-It"}));
  EXPECT_EQ(without.fixed, (std::vector<std::string>{"rustup", "cargo-nextest"}));
  EXPECT_EQ(without.failed, (std::vector<std::string>{"broken"}));
  ASSERT_EQ(without.not_run.size(), 1u);
  EXPECT_EQ(without.not_run[0].second,
            (std::vector<std::string>{"rerun with --rsudo to let yarvo ask Windows for administrator rights"}));

  FakeWindowsRunner admin;
  admin.admin = {winadmin::ElevationOutcome::Unavailable{{"a", "b"}}};
  const auto unavailable = run_windows_fixes(steps, true, [](const auto&) { return true; }, admin);
  EXPECT_EQ(admin.calls.front(), "admin: winget install");
  // The lines of an Unavailable outcome are passed on unchanged as the reason.
  EXPECT_EQ(unavailable.not_run[0].second, (std::vector<std::string>{"a", "b"}));

  FakeWindowsRunner failing;
  failing.admin = {winadmin::ElevationOutcome::Failed{"declined", winadmin::ElevationRoute::DesktopUac}};
  // The administrator step comes first and fails, yet "broken" is still reached: one failure does
  // not end the run.
  EXPECT_EQ(run_windows_fixes(steps, true, [](const auto&) { return true; }, failing).failed,
            (std::vector<std::string>{"msvc build tools", "broken"}));

  FakeWindowsRunner declined;
  const auto no = run_windows_fixes(steps, true, [](const auto&) { return false; }, declined);
  EXPECT_TRUE(no.declined);
  EXPECT_TRUE(declined.calls.empty());

  bool asked = false;
  // The callback would set asked, so this proves that an empty list brings no question, and that
  // it does not count as declined.
  const auto empty = run_windows_fixes({}, true, [&](const auto&) { return asked = true; }, declined);
  EXPECT_FALSE(asked);
  EXPECT_FALSE(empty.declined);
}

}  // namespace
