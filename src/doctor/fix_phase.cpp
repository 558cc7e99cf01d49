/*
 * Runs the fixes of each probed host and judges them by a second probe instead of by exit codes
 * alone. fix_phase picks the Unix or Windows path by the helper's route; each path runs its fixes,
 * reports what did not run or failed, probes again, records the confirmed installs and then
 * replaces the host's checks. That order matters, because the install records are worked out from
 * the checks as they stood before the fixes. A host where nothing ran returns false and keeps its
 * report.
 */
#include "doctor/fix_phase.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "doctor/fix.hpp"
#include "doctor/fix_runner.hpp"
#include "doctor/installed.hpp"
#include "doctor/tools.hpp"
#include "doctor/windows.hpp"
#include "doctor/windows_fix.hpp"
#include "cli/log.hpp"

namespace yarvo::doctor {

namespace {

constexpr std::string_view kFixPhaseTarget = "yarvo::doctor";

void warning(render::ColorMode color, std::string message) {
  render::tagged_line(color, render::styles::warning, "warning", message);
}

// The host probed again on a copy of the state: its evaluator's checks, or
// none when it did not answer.
Result<Checks> recheck(const FixContext& ctx, const ProbedHost& host) {
  // The probe takes a state it may change, while the context's state is const; changes made to
  // this copy are dropped on return.
  state::State copy = ctx.state;
  auto answer = ctx.probe(host.host, copy);
  if (!answer) return std::move(answer).error();
  const resolve::ResolvedCall& call = answer.value();
  const ProbeFacts facts = parse_probe_facts(call.output);
  // The route of the new answer picks the evaluator, not the route found by the first probe.
  if (call.route != remote::HelperRoute::Unix) return windows::check_windows_host(call.route, facts, projneeds::judges_rust(ctx.needs));
  return check_host_tools(facts, ctx.needs);
}

void record_installs(const FixContext& ctx, const ProbedHost& host, const std::vector<std::string>& names) {
  if (names.empty()) return;
  // cargo_home comes from the facts of the first probe, since a re-check hands back checks and no
  // facts.
  auto added = add_installed(ctx.paths, host.host.name, names, fact(host.facts, "cargo_home"));
  // The installs have already happened by now, so a failure to record them is a warning and does
  // not stop the phase.
  if (!added) {
    warning(ctx.color, fmt::format("cannot record what was installed on {}: {}", host.host.name, added.error()));
    return;
  }
  if (added.value() > 0) {
    log::info(kFixPhaseTarget, "recorded what doctor installed",
              {log::text("host", host.host.name), {"items", std::to_string(added.value())}});
  }
}

// Whether the host reached its re-check.
bool fix_unix_host(const FixContext& ctx, ProbedHost& host) {
  const std::string& name = host.host.name;
  UnixFixRunner runner(host.probe.target, ssh::tool_context(ctx.paths), ctx.paths.config);
  // Builds the confirm callback for one apply_fixes call. hardening is captured by value because
  // the returned lambda outlives this parameter; a reference to it would dangle.
  const auto confirm = [&](bool hardening) {
    return [&, hardening](const std::vector<NamedFix>& fixes, const std::string& script) {
      return confirm_fixes(ctx.color, name, fixes, script, ctx.args.yes, hardening);
    };
  };
  auto [hardening_checks, others] = split_hardening(host.checks);
  FixOutcome outcome = apply_fixes(others, ctx.args.rsudo, confirm(false), runner);
  // The hardening goes through an apply_fixes call of its own, so it gets its own question and its
  // own sudo session. A user can accept the ordinary root fixes and still decline the hardening.
  if (ctx.args.harden) {
    FixOutcome hardened = apply_fixes(hardening_checks, ctx.args.rsudo, confirm(true), runner);
    for (Fix& f : hardened.root_not_run) outcome.root_not_run.push_back(std::move(f));
    for (NamedFix& f : hardened.root_run) outcome.root_run.push_back(std::move(f));
  }

  for (const std::string& command : outcome.failed) warning(ctx.color, fmt::format("{}: fix failed: {}", name, command));
  if (!outcome.root_not_run.empty()) {
    warning(ctx.color, fmt::format("{0}: {1} fix(es) need administrator rights and were not run; rerun with --rsudo "
                                   "(sudo on {0} asks for its password once; yarvo never sees it)",
                                   name, outcome.root_not_run.size()));
  }
  for (const NamedFix& f : outcome.manual) {
    warning(ctx.color, fmt::format("{}: {}: not run; do it by hand: {}", name, f.name, f.fix.command));
  }
  // With nothing but manual or declined fixes the host is unchanged, so a second probe is skipped.
  // Failed fixes do count, because a command can change something before it fails.
  if (outcome.applied.empty() && outcome.failed.empty() && outcome.root_run.empty()) return false;

  const auto journaled = [&](const std::string& command) {
    return std::find(outcome.journaled.begin(), outcome.journaled.end(), command) != outcome.journaled.end();
  };
  // Fix commands whose checks get install records.
  std::vector<std::string> verified;
  const Result<Checks> fresh = recheck(ctx, host);
  if (!fresh) {
    if (!outcome.applied.empty()) {
      warning(ctx.color, fmt::format("{}: cannot re-check, so the fixes that ran are not confirmed", name));
    }
    // Unlike the applied user fixes, which exited 0, an entry in root_run says only that the fix
    // entered the session. Without a re-check nothing tells whether its step worked, so it stays
    // out of verified.
    if (!outcome.root_run.empty()) warning(ctx.color, fmt::format("{}: cannot re-check, so the root fixes are not recorded", name));
    // Not known to have failed: what ran stays recorded, so that uninstall
    // can take it back.
    for (const NamedFix& f : outcome.applied) verified.push_back(f.fix.command);
  } else {
    // Every fix in applied has exited 0; the fresh checks decide whether it also cured its
    // problem.
    const auto [took, did_not] = split_fixed(outcome.applied, fresh.value());
    for (const NamedFix* f : took) {
      render::done_line(ctx.color, fmt::format("{}: fixed: {}", name, f->fix.command));
      verified.push_back(f->fix.command);
    }
    for (const NamedFix* f : did_not) {
      std::string after;
      // A journaled install that did not help is taken back at once. A plain command has no such
      // undo, so its warning ends without a word on what became of it.
      if (journaled(f->fix.command)) {
        after = runner.take_back_journaled_fix(f->fix.command)
                    ? "; yarvo took the install back"
                    : "; the fix journal keeps the install for `yarvo uninstall`";
      }
      warning(ctx.color, fmt::format("{}: not fixed: {} (it ran, but the re-check still fails{})", name, f->name, after));
    }
    const auto [confirmed, unconfirmed] = split_fixed(outcome.root_run, fresh.value());
    for (const NamedFix* f : confirmed) {
      render::done_line(ctx.color, fmt::format("{}: fixed: {}", name, f->name));
      verified.push_back(f->fix.command);
    }
    for (const NamedFix* f : unconfirmed) {
      warning(ctx.color, fmt::format("{}: not fixed: {} (its output is above)", name, f->name));
    }
  }

  // A journaled fix is recorded in the fix journal alone, which uninstall
  // reverts.
  std::vector<std::string> names;
  // Goes by check and compares commands, because apply_fixes runs a shared command only once: if
  // two checks have the same verified command, both names are recorded. host.checks must still
  // hold the old checks here, since a check that now passes may no longer carry its fix.
  for (const Check& check : host.checks) {
    if (!check.fix || journaled(check.fix->command)) continue;
    if (std::find(verified.begin(), verified.end(), check.fix->command) == verified.end()) continue;
    if (std::find(names.begin(), names.end(), check.name) == names.end()) names.push_back(check.name);
  }
  record_installs(ctx, host, names);
  // When the re-check failed, the earlier checks stay in the report.
  if (fresh) host.checks = fresh.value();
  return true;
}

bool fix_windows_host(const FixContext& ctx, ProbedHost& host) {
  const std::string& name = host.host.name;
  const std::unique_ptr<WindowsFixRunner> runner = ctx.windows_runner(host);
  const std::vector<WindowsFixStep> steps = windows::fix_steps(host.checks);
  // The callback shows the steps and asks before they are run; the outcome then sorts them into
  // not run, failed and fixed.
  const windows::WindowsFixOutcome outcome = windows::run_windows_fixes(
      steps, ctx.args.rsudo,
      [&](const std::vector<WindowsFixStep>& shown) {
        return ask_run_now(ctx.color, name, shown, ctx.args.yes, ctx.args.rsudo);
      },
      *runner);

  for (const auto& [step, reasons] : outcome.not_run) {
    warning(ctx.color, fmt::format("{}: {} needs administrator rights and was not run: {}", name, step.name, step.why));
    for (const std::string& reason : reasons) render::note_line(ctx.color, fmt::format("not elevated: {}", reason));
    render::tagged_line(ctx.color, render::styles::next, "next",
                        fmt::format("in an administrator PowerShell on {}: {}", name, step.command));
  }
  for (const std::string& step : outcome.failed) {
    warning(ctx.color, fmt::format("{}: the step for {} failed (its output is above)", name, step));
  }
  // Steps that were only declined or not elevated changed nothing, so no second probe is made.
  if (outcome.fixed.empty() && outcome.failed.empty()) return false;

  std::vector<std::string> names;
  const Result<Checks> fresh = recheck(ctx, host);
  if (!fresh) {
    log::warn(kFixPhaseTarget, "cannot re-check the Windows host",
              {log::text("host", name), log::text("error", fresh.error().fmt_display())});
    // names stays empty on this path, so record_installs returns at once. This is stricter than
    // the Unix path, which still records user fixes that exited 0.
    warning(ctx.color, fmt::format("{}: cannot re-check, so the installs are not recorded", name));
  } else {
    for (const std::string& step : outcome.fixed) {
      // A step counts as fixed only if the new checks hold one of the same name with status Ok; a
      // check that has gone missing counts as not fixed.
      const bool ok = std::any_of(fresh.value().begin(), fresh.value().end(),
                                  [&](const Check& c) { return c.name == step && c.status == CheckStatus::Ok; });
      if (ok) {
        render::done_line(ctx.color, fmt::format("{}: fixed: {}", name, step));
        // The prefix sets Windows installs apart from the plain check names of the Unix path: a
        // step named git is recorded as win:git.
        names.push_back("win:" + step);
      } else {
        warning(ctx.color, fmt::format("{}: not fixed: {}", name, step));
      }
    }
  }
  record_installs(ctx, host, names);
  if (fresh) host.checks = fresh.value();
  return true;
}

}  // namespace

WindowsRunnerFor windows_host_runners(const Config& config, const Paths& paths, const cli::DoctorArgs& args) {
  // config, paths and args are captured by reference, so they must outlive the returned function.
  return [&config, &paths, &args](const ProbedHost& host) -> std::unique_ptr<WindowsFixRunner> {
    return std::make_unique<WindowsHostFixRunner>(host.probe.target, host.probe.route, ssh::tool_context(paths),
                                                  paths.config, args.windows_admin,
                                                  winadmin::wsl_target_of(config, host.host));
  };
}

void fix_phase(const FixContext& ctx, std::vector<HostReport>& reports, std::vector<ProbedHost>& probed) {
  for (const std::string& line : render_fix_lists(reports, ctx.args.harden, ctx.args.rsudo)) {
    render::print_line(ctx.color, line);
  }
  bool rechecked = false;
  for (ProbedHost& host : probed) {
    const bool windows_route = host.probe.route != remote::HelperRoute::Unix;
    if (windows_route ? fix_windows_host(ctx, host) : fix_unix_host(ctx, host)) {
      // host.report is the index of this host's entry in reports, so reports must not be reordered
      // or shortened between the probe and this phase.
      reports[host.report].checks = host.checks;
      rechecked = true;
    }
  }
  // If no host ran a fix, the report already printed still holds and is not printed again.
  if (!rechecked) return;
  render::note_line(ctx.color, "after fixes:");
  for (const std::string& line : render_report(reports, ctx.args.all, ctx.plain)) render::print_line(ctx.color, line);
}

}  // namespace yarvo::doctor
