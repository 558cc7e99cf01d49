/*
 * Turns the problem checks that carry a fix into an ordered list of steps, then works through that
 * list and files each step as fixed, failed or not run. The two halves meet in the step list:
 * `fix_steps` settles order and privilege, and `run_windows_fixes` follows both as given. Consent
 * is asked once for the whole list, before anything reaches the runner, and a step reported as
 * failed doesn't stop the ones after it.
 */
#include "doctor/windows_fix.hpp"

#include <algorithm>
#include <set>

#include "cli/log.hpp"

namespace yarvo::doctor::windows {

namespace {

constexpr std::string_view kWindowsFixTarget = "yarvo::doctor";

}  // namespace

std::vector<WindowsFixStep> fix_steps(const Checks& checks) {
  std::vector<WindowsFixStep> steps;
  std::set<std::string, std::less<>> taken;
  for (const Check& check : checks) {
    if (check.status == CheckStatus::Ok || !check.fix) continue;
    // The first check to bring a command gives the step its name and administrator flag; a later
    // check with the same command adds no step, so the outcome is reported under the first name.
    if (!taken.insert(check.fix->command).second) continue;
    steps.push_back(WindowsFixStep{check.name, check.fix->command, check.fix->why, check.name == "msvc build tools"});
  }
  // User step U1, administrator step A and user step U2 come out as A, U1, U2.
  std::stable_sort(steps.begin(), steps.end(),
                   [](const WindowsFixStep& a, const WindowsFixStep& b) { return a.admin && !b.admin; });
  return steps;
}

WindowsFixOutcome run_windows_fixes(const std::vector<WindowsFixStep>& steps, bool rsudo, const ConfirmSteps& confirm,
                                    WindowsFixRunner& runner) {
  WindowsFixOutcome outcome;
  // Returning before the question means an empty list prompts nobody and leaves `declined` false.
  if (steps.empty()) return outcome;
  if (!confirm(steps)) {
    log::info(kWindowsFixTarget, "windows fixes not confirmed");
    outcome.declined = true;
    return outcome;
  }
  for (const WindowsFixStep& step : steps) {
    if (step.admin && !rsudo) {
      // Without `rsudo` the step is only reported; user steps behind it still run.
      outcome.not_run.emplace_back(step,
                                   std::vector<std::string>{"rerun with --rsudo to let yarvo ask Windows for administrator rights"});
      continue;
    }
    if (!step.admin) {
      log::info(kWindowsFixTarget, "running a user step", {log::text("check", step.name)});
      (runner.run_user_step(step.command) ? outcome.fixed : outcome.failed).push_back(step.name);
      continue;
    }
    log::info(kWindowsFixTarget, "running an administrator step", {log::text("check", step.name)});
    const winadmin::ElevationOutcome elevated = runner.run_admin_step(winadmin::WindowsStep{step.command, {}, {}});
    if (const auto* ran = std::get_if<winadmin::ElevationOutcome::Ran>(&elevated.value)) {
      log::info(kWindowsFixTarget, "administrator step ran",
                {log::text("check", step.name), {"route", std::string(winadmin::debug_name(ran->route))}});
      outcome.fixed.push_back(step.name);
    } else if (const auto* failed = std::get_if<winadmin::ElevationOutcome::Failed>(&elevated.value)) {
      log::warn(kWindowsFixTarget, "administrator step failed",
                {log::text("check", step.name), {"route", std::string(winadmin::debug_name(failed->route))},
                 log::text("why", failed->why)});
      outcome.failed.push_back(step.name);
    } else {
      outcome.not_run.emplace_back(step, std::get<winadmin::ElevationOutcome::Unavailable>(elevated.value).reasons);
    }
  }
  return outcome;
}

}  // namespace yarvo::doctor::windows
