/*
 * Sorts the fixes of checks that are not Ok into manual, root and user lists, and carries them out
 * through a FixRunner. apply_fixes joins the root list into one script, puts it to the confirm
 * callback, and starts the user fixes once the root session has ended or been passed over. The
 * question functions turn terminal answers into a yes or no. The runners call record_fix before a
 * command starts, and a false from it means the command must not run.
 */
#include "doctor/fix.hpp"

#include <fmt/format.h>

#include <set>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "config/changelog.hpp"
#include "doctor/pinned.hpp"
#include "doctor/toolchain.hpp"
#include "cli/log.hpp"

namespace yarvo::doctor {

namespace {

constexpr std::string_view kFixTarget = "yarvo::doctor";
// Matched literally at the start of a command; a fix that spells its update differently keeps it
// and runs it itself.
constexpr std::string_view kUpdatePrefix = "apt-get update && ";
constexpr std::string_view kUndoText = "`yarvo uninstall` takes back what doctor --fix installed";

// The check name as one single-quoted shell word: its own quotes dropped.
std::string quoted_name(std::string_view name) {
  // A quote inside the name would end the shell word early, so a check named it's becomes 'its'.
  std::string out = "'";
  for (char c : name) {
    if (c != '\'') out += c;
  }
  return out + "'";
}

}  // namespace

std::string root_script(const std::vector<NamedFix>& fixes) {
  std::string script = "set +e\nfailed=0\n";
  // One update serves the whole session: the first command with the prefix adds it and the loop
  // stops.
  for (const NamedFix& f : fixes) {
    if (!f.fix.command.starts_with(kUpdatePrefix)) continue;
    script += "echo '==> apt-get update'\n";
    script += "apt-get update || echo 'yarvo: apt-get update failed; going on with the package lists the host has'\n";
    break;
  }
  for (const NamedFix& f : fixes) {
    std::string_view command = f.fix.command;
    // `apt-get update && apt-get install -y jq` is cut to `apt-get install -y jq`, so the install
    // no longer depends on the update's exit code.
    if (command.starts_with(kUpdatePrefix)) command.remove_prefix(kUpdatePrefix.size());
    const std::string q = quoted_name(f.name);
    // The subshell confines an `exit` or `cd` in the command to its own step. rc is set back to 0
    // before each step, or an earlier failure would be counted again. The newline before the
    // closing parenthesis keeps a trailing comment in the command from swallowing it.
    script += fmt::format("echo\necho '==>' {}\nrc=0\n(\n{}\n) || rc=$?\n", q, command);
    script += fmt::format(
        "if [ $rc -ne 0 ]; then echo \"yarvo: step failed (exit $rc):\" {0}; failed=$((failed+1)); else echo 'yarvo: "
        "step ok:' {0}; fi\n",
        q);
  }
  script += fmt::format(
      "if [ $failed -ne 0 ]; then echo \"yarvo: $failed of {} steps failed; the others ran\"; exit 1; fi\n",
      fixes.size());
  return script;
}

FixOutcome apply_fixes(const Checks& checks, bool rsudo, const ConfirmRoot& confirm, FixRunner& runner) {
  FixOutcome outcome;
  std::vector<NamedFix> root;
  std::vector<NamedFix> user;
  std::set<std::string, std::less<>> taken;
  for (const Check& check : checks) {
    if (check.status == CheckStatus::Ok || !check.fix) continue;
    // Checks that share a command run it once, under the name of the first of them.
    if (!taken.insert(check.fix->command).second) continue;
    NamedFix named{check.name, *check.fix};
    // Advice such as "install X with the system package manager" would run
    // as a program of that name: it is shown, never run.
    if (named.fix.manual) {
      outcome.manual.push_back(std::move(named));
    } else if (named.fix.root) {
      root.push_back(std::move(named));
    } else {
      user.push_back(std::move(named));
    }
  }

  if (!root.empty()) {
    const std::string script = root_script(root);
    // rsudo is tested first, so without it no question is asked. After a refusal the user fixes
    // below still run.
    if (rsudo && confirm(root, script)) {
      log::info(kFixTarget, "running root fixes in one sudo session", {{"fixes", std::to_string(root.size())}});
      if (!runner.run_fix_command(script, true)) log::warn(kFixTarget, "the root session reported failing steps");
      // The exit code tells that some step failed, not which one, so the whole list counts as run
      // and the caller must check each fix afterwards.
      outcome.root_run = std::move(root);
    } else {
      for (NamedFix& f : root) outcome.root_not_run.push_back(std::move(f.fix));
    }
  }

  for (const NamedFix& f : user) {
    log::info(kFixTarget, "running fix", {log::text("command", f.fix.command)});
    bool ok = false;
    bool journaled = true;
    // Check name and command together decide whether an install goes through the fix journal; what
    // neither lookup recognises runs as a plain command.
    if (auto pinned = projneeds::pinned_tool_resource(f.name, f.fix.command)) {
      ok = runner.run_journaled_fix(journal::ResourceKind::PinnedTool, pinned->name, pinned->spec, f.fix.command);
    } else if (auto target = projneeds::rustup_target_resource(f.name, f.fix.command)) {
      ok = runner.run_journaled_fix(journal::ResourceKind::RustupTarget, target->name, target->spec, f.fix.command);
    } else {
      ok = runner.run_fix_command(f.fix.command, false);
      journaled = false;
    }
    if (!ok) {
      outcome.failed.push_back(f.fix.command);
      continue;
    }
    if (journaled) outcome.journaled.push_back(f.fix.command);
    outcome.applied.push_back(f);
  }
  return outcome;
}

bool confirm_fixes(render::ColorMode color, std::string_view host, const std::vector<NamedFix>& fixes,
                   const std::string& script, bool yes, bool hardening, const Ask& ask) {
  if (yes) {
    render::print_lines(color, render_exact_commands(host, script));
    return true;
  }
  bool shown = false;
  while (true) {
    const auto answer = ask(ask_root_session(host, fixes, hardening));
    // No answer declines, and so does an empty reply, which falls through to the last return.
    if (!answer) return false;
    const std::string reply = text::ascii_lower(utf8::trim_white_space(*answer));
    if (reply == "s" || reply == "show") {
      render::print_lines(color, render_exact_commands(host, script));
      shown = true;
      continue;
    }
    if (reply == "y" || reply == "yes") {
      if (!shown) render::print_lines(color, render_exact_commands(host, script));
      return true;
    }
    return false;
  }
}

bool ask_run_now(render::ColorMode color, std::string_view host, const std::vector<WindowsFixStep>& steps, bool yes,
                 bool rsudo, const Ask& ask) {
  render::print_lines(color, render_windows_steps(host, steps, rsudo));
  if (yes) return true;
  return render::agreed(ask(fmt::format("Run these on {} now? [y/N]: ", host)));
}

namespace {

// Shared by record_fix and withdraw_fix, so that a withdrawal carries the same words as the record
// it takes back.
journal::change::Action fix_action(std::string_view host, const std::string& command, const std::string& label) {
  return journal::change::Action{journal::ActionKind::RunFix, command, std::string(host), label,
                                 std::string(kUndoText)};
}

}  // namespace

void withdraw_fix(const std::optional<std::filesystem::path>& dir, std::string_view host, const std::string& command,
                  const std::string& label) {
  if (!dir) return;
  if (auto withdrawn = changelog::withdraw_action(*dir, fix_action(host, command, label)); !withdrawn) {
    log::warn(kFixTarget, "could not take back the record of a fix that changed nothing",
              {log::text("error", withdrawn.error().fmt_display())});
  }
}

bool record_fix(const std::optional<std::filesystem::path>& dir, std::string_view host, const std::string& command,
                const std::string& label) {
  // Without a directory there is no log to write, and true lets the fix go ahead unrecorded.
  if (!dir) return true;
  journal::change::Action action = fix_action(host, command, label);
  auto recorded = changelog::record_action(*dir, action.kind, std::move(action.target), std::move(action.host),
                                           std::move(action.reason), std::move(action.undo));
  if (recorded) return true;
  log::error(kFixTarget, "could not record the fix; not running it",
             {log::text("error", recorded.error().fmt_display())});
  return false;
}

}  // namespace yarvo::doctor
