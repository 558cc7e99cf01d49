/*
 * Takes one host back to its state before the tool and then forgets it locally, with each install
 * record sorted into undo, keep or ignore by its name. It reads the local records and pings the
 * host first, so an unreadable record or an unreachable host fails before anything is changed.
 * Purge, fix journal, install undos, setup undo and forgetting follow in that order. A failed
 * install undo or journal revert is just a warning, while a failed purge, setup undo or forgetting
 * is returned to the caller as an error. Undos that need administrator rights are collected and
 * handled together at the end of the install records.
 */
#include "housekeeping/uninstall/host.hpp"

#include <fmt/format.h>

#include <system_error>

#include "base/fileio.hpp"
#include "base/utf8.hpp"
#include "doctor/check.hpp"
#include "doctor/fix_runner.hpp"
#include "doctor/needs_check.hpp"
#include "helper/hosts.hpp"
#include "journal/apply.hpp"
#include "journal/journal.hpp"
#include "cli/log.hpp"
#include "helper/remote.hpp"
#include "helper/remotesys.hpp"
#include "helper/ssh/ssh.hpp"
#include "setup/sshsetup/record.hpp"
#include "config/state.hpp"

namespace yarvo::uninstall {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHostTarget = "yarvo::uninstall";
constexpr std::string_view kWinPrefix = "win:";

// Whole names are compared, including the "cc (linker)" spelling, so these strings must match what
// the install records contain.
bool is_base_tool(std::string_view check) {
  constexpr std::string_view kBase[] = {"tar", "bash", "curl", "flock", "setsid", "cc (linker)"};
  return std::find(std::begin(kBase), std::end(kBase), check) != std::end(kBase);
}

void warning(render::ColorMode color, std::string message) {
  render::tagged_line(color, render::styles::warning, "warning", message);
}

void next_line(render::ColorMode color, std::string message) {
  render::tagged_line(color, render::styles::next, "next", message);
}

// A command that could not be started and one that exited with anything but 0 both come back as
// false.
bool ran_ok(const spawn::ChildCommand& command) {
  auto status = spawn::status_locked(command);
  return status && status.value() == 0;
}

// The record's PowerShell undo on a Windows helper, run to its end.
bool run_windows_undo(const ssh::SshTarget& target, remote::HelperRoute route, const ssh::SshContext& context,
                      const std::string& command) {
  auto built = remote::script_command(route, target, context, ssh::HostKeyPolicy::Strict,
                                      remote::RemoteScript::ps(command));
  // A command that cannot be built is logged with its reason and then reported as false, so the
  // caller prints the same warning as for an undo that ran and failed.
  if (!built) {
    log::warn(kHostTarget, "cannot start the Windows undo", {log::text("error", built.error().fmt_display())});
    return false;
  }
  spawn::ChildCommand child = std::move(built).value();
  // With all three streams closed off, the script can neither wait for input nor write into the
  // uninstall's own output; its exit status is the one thing used.
  child.in = spawn::Stdio::Null;
  child.out = spawn::Stdio::Null;
  child.err = spawn::Stdio::Null;
  return ran_ok(child);
}

}  // namespace

// Used by both install_bullet and uninstall_host, so the plan and the actual run agree on each
// record. The order of the tests matters, as the first match decides, and a name that matches none
// is ignored.
InstallUndo classify_install(const doctor::Installed& record) {
  using Kind = InstallUndo::Kind;
  const std::string_view check = record.check;
  // Windows records have their own table, looked up without the prefix: "win:git" is passed on as
  // "git". They are settled first so that they are not matched against the Unix steps below.
  if (check.size() > 3 && check.starts_with(kWinPrefix)) {
    const auto windows = doctor::windows::undo_install(check.substr(kWinPrefix.size()), record.cargo_home_existed);
    using W = doctor::windows::InstallUndo::Kind;
    switch (windows.kind) {
      case W::WindowsUndo: return {Kind::WindowsUndo, windows.command, false};
      case W::KeepPackage: return {Kind::KeepPackage, "", false};
      case W::KeepRustup: return {Kind::KeepRustup, "", false};
      case W::UnknownRecord: return {Kind::UnknownRecord, "", false};
    }
  }
  // Rustup may be removed only if the record says outright that the cargo home did not exist
  // before. Both true and a missing value keep it, and the test has to precede the step lookup,
  // which could otherwise return a removal for "cargo".
  if (check == "cargo" && record.cargo_home_existed != std::optional<bool>(false)) return {Kind::KeepRustup, "", false};
  // The command comes from the doctor's own table, and its root flag later decides whether it runs
  // at once or waits for administrator rights.
  if (auto step = doctor::undo_install_step(check)) return {Kind::Undo, step->command, step->root};
  if (is_base_tool(check)) return {Kind::KeepPackage, "", false};
  // Reached when no undo step is known for the name. System packages are kept because other
  // software on the host may have come to rely on them.
  if (doctor::projneeds::has_distro_package(check) ||
      (check.size() > 3 && check.starts_with("pkg:"))) {
    return {Kind::KeepPackage, "", false};
  }
  return {Kind::UnknownRecord, "", false};
}

std::string install_bullet(const doctor::Installed& record) {
  using Kind = InstallUndo::Kind;
  // Classifying afresh from the record keeps this text in step with what uninstall_host will do,
  // so a new kind needs a case in both switches.
  const InstallUndo undo = classify_install(record);
  switch (undo.kind) {
    case Kind::Undo:
      if (undo.root) {
        return fmt::format("undo the {} change (needs --rsudo: administrator rights there; runs `{}`)", record.check,
                           undo.command);
      }
      return fmt::format("remove {} (yarvo installed it)", record.check);
    case Kind::WindowsUndo: {
      std::string_view name = record.check;
      while (name.starts_with(kWinPrefix)) name.remove_prefix(kWinPrefix.size());
      return fmt::format("remove {} (yarvo installed it; runs `{}` in PowerShell there)", name, undo.command);
    }
    case Kind::KeepPackage:
      return fmt::format("keep the system package for {} (other software may use it; listed with its removal command)",
                         record.check);
    case Kind::KeepRustup:
      return "keep rustup and ~/.cargo (they may have existed before yarvo; remove them yourself if you want)";
    case Kind::UnknownRecord: break;
  }
  return fmt::format("ignore the unknown record `{}` (yarvo does not run commands from records)", record.check);
}

// For example "tools/state" is shown as "~/tools/state", while "/srv/state" is shown unchanged.
std::string shown_root(std::string_view remote_root) {
  if (remote_root.starts_with('/')) return std::string(remote_root);
  return fmt::format("~/{}", remote_root);
}

// Two steps with the commands `a` and `b` give "set -e", `a` and `b` on three lines. Steps that
// finished before a failing one stay done, and the caller learns only that the script as a whole
// failed.
std::string root_script(const std::vector<RootStep>& steps) {
  std::string script = "set -e";
  for (const RootStep& step : steps) {
    script += '\n';
    script += step.command;
  }
  return script;
}

bool print_root_steps(render::ColorMode color, std::string_view host, const std::vector<RootStep>& steps, bool yes,
                      const doctor::Ask& ask) {
  render::tagged_line(color, render::styles::info, "info",
                      fmt::format("{} change(s) on {} need administrator rights:", steps.size(), host));
  // The commands and their reasons are printed before `yes` is looked at, so they are on screen
  // even when no question follows.
  for (const RootStep& step : steps) {
    render::print_line(color, fmt::format("  {}\n    why: {}", doctor::root_command_line(step.command, true), step.why));
  }
  if (yes) return true;
  return render::agreed(
      ask(fmt::format("Run them on {0} now? sudo there asks for {0}'s password once [y/N]: ", host)));
}

base::Result<std::size_t, journal::JournalError> undo_fix_journal(const fs::path& config_dir, std::string_view host,
                                                                  journal::System& remote) {
  const fs::path path = doctor::fix_journal_path(config_dir, host);
  std::error_code ec;
  // No journal is a normal case, as on a rerun after the file was deleted. The link itself is
  // tested, so a dangling one goes on to the load and fails there.
  if (!fs::exists(fs::symlink_status(path, ec))) return std::size_t{0};
  auto loaded = journal::Journal::load(path);
  if (!loaded) return std::move(loaded).error();
  journal::Journal& fixes = loaded.value();
  // Revert, save, delete, in this order. If the deletion fails, the saved file already carries the
  // marks of what was reverted; if the revert itself returns an error, the file is neither saved
  // nor deleted.
  auto reverted = journal::apply::revert_remote(fixes, remote);
  if (!reverted) return std::move(reverted).error();
  if (auto saved = fixes.save(path); !saved) return std::move(saved).error();
  if (const auto removed = fileio::delete_file(path)) return journal::JournalError(journal::JournalError::Io{path, removed});
  return reverted.value().outcomes.size();
}

Result<void> uninstall_host(const Config& config, const HostConfig& host, const Paths& paths,
                            render::ColorMode color, const cli::UninstallArgs& args, Services& services) {
  const std::string& name = host.name;
  // The install record is read before anything is changed: one that cannot
  // be read stops the host here, kept for the next try, instead of counting
  // as nothing installed.
  auto installed = doctor::load_installed(paths, name);
  if (!installed) return std::move(installed).error();
  // Loaded next to the install record and before the first connection, since the address lookup
  // below uses this state.
  auto state = state::State::load(paths::hosts_json(paths));
  if (!state) return std::move(state).error();

  const resolve::Resolution how{config, state.value(), services.lookup, services.connector,
                                ssh::HostKeyPolicy::Strict};
  // The ping proves the host can be reached and settles which target and route to use. The calls
  // below reuse that target, so they all talk to the machine that answered.
  auto reached = resolve::call_resolving(how, host, Invocation::from_strs("ping", {}));
  if (!reached) return std::move(reached).error();
  const ssh::SshTarget& target = reached.value().target;
  const remote::HelperRoute route = reached.value().route;
  const ssh::SshContext context = ssh::tool_context(paths);

  remote::HelperHost helper(target, context, route);
  auto purged = helper.call(Invocation::from_strs("purge", {config.defaults.remote_root}));
  if (!purged) return std::move(purged).error();
  // The script's reply is searched for the word "absent". Both replies count as success, which
  // lets a rerun pass over a state root that is already gone.
  const bool absent = utf8::lossy(purged.value()).find("absent") != std::string::npos;
  render::done_line(color, fmt::format("{}: yarvo's state {}", name, absent ? "was already gone" : "removed"));

  {
    remotesys::RemoteSystem remote_system(target, context);
    // A failure here is reported but does not fail the host, so the steps after it still run.
    auto undone = undo_fix_journal(paths.config, name, remote_system);
    if (!undone) {
      warning(color, fmt::format("{}: could not undo the journaled installs: {}", name, undone.error().display()));
    } else if (undone.value() > 0) {
      render::done_line(color, fmt::format("{}: undid {} journaled install(s) (pinned tools, rustup targets)", name,
                                           undone.value()));
    }
  }

  // Nothing here is recorded in the change log: it takes the tool's own
  // changes back, and the log goes with the rest of this laptop's files.
  doctor::UnixFixRunner runner(target, context, std::nullopt);
  // Filled by the loop and handled after it, so that the password is asked for once and not for
  // each record.
  std::vector<RootStep> root_steps;
  for (const doctor::Installed& record : installed.value()) {
    using Kind = InstallUndo::Kind;
    const InstallUndo undo = classify_install(record);
    switch (undo.kind) {
      case Kind::Undo:
        if (undo.root) {
          root_steps.push_back({undo.command, fmt::format("undoes yarvo's {} change", record.check)});
        } else if (runner.run_fix_command(undo.command, false)) {
          render::done_line(color, fmt::format("{}: removed {}", name, record.check));
        } else {
          warning(color, fmt::format("{}: could not remove {}", name, record.check));
        }
        break;
      case Kind::WindowsUndo:
        // Uses the route found by the ping, which the Unix runner is not given, because the
        // PowerShell script is started through it.
        if (run_windows_undo(target, route, context, undo.command)) {
          render::done_line(color, fmt::format("{}: removed {}", name, record.check));
        } else {
          warning(color, fmt::format("{}: could not remove {}", name, record.check));
        }
        break;
      case Kind::KeepPackage:
        render::note_line(color, fmt::format("{}: kept the system package yarvo installed for {}", name, record.check));
        break;
      case Kind::KeepRustup:
        render::note_line(color, fmt::format("{}: kept rustup and ~/.cargo (they may have existed before yarvo)", name));
        break;
      case Kind::UnknownRecord:
        log::warn(kHostTarget, "unknown install record ignored",
                  {log::text("host", name), log::text("check", record.check)});
        warning(color, fmt::format("{}: ignored the unknown record `{}`; yarvo only runs undo actions it knows", name,
                                   record.check));
        break;
    }
  }

  if (!root_steps.empty()) {
    bool run = false;
    // The user is asked only with --rsudo. Without it, or when the answer is no, `run` stays false
    // and the commands are printed for running by hand.
    if (args.rsudo) run = print_root_steps(color, name, root_steps, args.yes, services.ask);
    if (run) {
      // All steps go over as one script, so a failure cannot be pinned on a single step and the
      // warning names just the host.
      if (!runner.run_fix_command(root_script(root_steps), true)) {
        warning(color, fmt::format("{}: the administrator undo failed", name));
      }
    } else {
      for (const RootStep& step : root_steps) {
        next_line(color, fmt::format("on {}: {}  ({})", name, doctor::root_command_line(step.command, true), step.why));
      }
    }
  }

  {
    std::error_code ignored;
    // The install record goes after the loop that works from it, never before. An error in
    // deleting it is ignored and the remaining steps go on.
    fs::remove(doctor::installed_path(paths, name), ignored);
  }

  // Undoing the setup takes the tool's key line off the host, so it follows all the steps above
  // that still have to log in there. A missing record means there is nothing to take back.
  if (sshsetup::record_exists(sshsetup::record_path(paths, name))) {
    auto undone = services.undo_setup(paths, color, name);
    if (!undone) return std::move(undone).error();
  }

  // Read again from disk because `config` is the caller's earlier copy. A host that is no longer
  // in the file is skipped here, which counts as done.
  auto current = Config::load(paths::config_toml(paths));
  if (!current) return std::move(current).error();
  if (current.value().find_host(name)) {
    // Every file the forgetting writes is checked before the first changes.
    if (auto checked = hosts::check_host_files(paths); !checked) return std::move(checked).error();
    auto forgotten = hosts::forget_host(paths, name);
    if (!forgotten) return std::move(forgotten).error();
    // Forgetting can succeed in part and carry the failure of the state file inside its value, so
    // that has to be checked separately or it would pass as success.
    if (auto& state_error = forgotten.value().state_error) return std::move(*state_error);
  }

  render::done_line(color, fmt::format("{}: yarvo is gone from it", name));
  return {};
}

}  // namespace yarvo::uninstall
