#pragma once
// `doctor --fix` after the report: host after host, the fixes that need no
// root at once, the root fixes in one confirmed sudo session (--rsudo), the
// hardening only with --harden, a Windows helper's steps through its own
// runner; then a fresh probe of the host tells which fixes took, what was
// installed is recorded for uninstall, and the host's report is replaced.
#include <functional>
#include <memory>
#include <vector>

#include "cli/cli.hpp"
#include "config/config.hpp"
#include "doctor/fix_runner.hpp"
#include "doctor/probed.hpp"
#include "project/projneeds.hpp"
#include "doctor/report.hpp"
#include "error/error.hpp"
#include "config/paths.hpp"
#include "cli/render.hpp"
#include "config/state.hpp"

namespace yarvo::doctor {

// The doctor's probe of one host, on a state copy of its own.
using Reprobe = std::function<Result<resolve::ResolvedCall>(const HostConfig& host, state::State& copy)>;

// The runner that carries a Windows helper's steps.
using WindowsRunnerFor = std::function<std::unique_ptr<WindowsFixRunner>(const ProbedHost& host)>;

// Runners to the helper over its own route, with the configured WSL host at
// the helper's address for the UAC prompt on its desktop.
WindowsRunnerFor windows_host_runners(const Config& config, const Paths& paths, const cli::DoctorArgs& args);

struct FixContext {
  const Paths& paths;
  bool plain;
  render::ColorMode color;
  const cli::DoctorArgs& args;
  const state::State& state;  // copied for each re-check, never saved
  const projneeds::ProjectNeeds& needs;
  const Reprobe& probe;
  const WindowsRunnerFor& windows_runner;
};

// Fixes every probed host in order and prints "after fixes:" with the new
// report when a host was checked again.
void fix_phase(const FixContext& ctx, std::vector<HostReport>& reports, std::vector<ProbedHost>& probed);

}  // namespace yarvo::doctor
