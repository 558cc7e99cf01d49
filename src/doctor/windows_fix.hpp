#pragma once
// The fixes of a Windows helper: its checks become PowerShell steps (the
// administrator ones first), confirmed once and run one at a time through a
// WindowsFixRunner, administrator steps only with --rsudo.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "doctor/check.hpp"
#include "doctor/fix_runner.hpp"
#include "doctor/report.hpp"

namespace yarvo::doctor::windows {

struct WindowsFixOutcome {
  std::vector<std::string> fixed;   // names of the steps that ran and succeeded
  std::vector<std::string> failed;  // names of those that ran, or were tried, and failed
  std::vector<std::pair<WindowsFixStep, std::vector<std::string>>> not_run;  // administrator steps, with why not
  bool declined = false;
};

// One step per problem with a fix, the first check of a command winning;
// administrator steps ("msvc build tools") first, check order kept within.
std::vector<WindowsFixStep> fix_steps(const Checks& checks);

using ConfirmSteps = std::function<bool(const std::vector<WindowsFixStep>& steps)>;

WindowsFixOutcome run_windows_fixes(const std::vector<WindowsFixStep>& steps, bool rsudo, const ConfirmSteps& confirm,
                                    WindowsFixRunner& runner);

}  // namespace yarvo::doctor::windows
