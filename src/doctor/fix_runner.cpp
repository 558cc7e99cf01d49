/*
 * Carries single fixes to a helper, over ssh for Unix and through PowerShell or an elevation route
 * for Windows. Each fix is first written to the change log, and a failed write stops it. Journaled
 * fixes also leave entries in a per-host journal file, and the runner remembers which command made
 * which change, so that a failed or unhelpful install can be reverted, its entries removed and its
 * change-log record withdrawn. Plain commands have no such undo and keep their record even when
 * they fail.
 */
#include "doctor/fix_runner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <system_error>

#include "base/utf8.hpp"
#include "journal/apply.hpp"
#include "cli/log.hpp"
#include "helper/remotesys.hpp"
#include "helper/shell.hpp"

namespace yarvo::doctor {

namespace {

constexpr std::string_view kFixRunnerTarget = "yarvo::doctor";

// A child that could not be started counts as failed, just like a nonzero exit.
bool ran_ok(const spawn::ChildCommand& command) {
  auto status = spawn::status_locked(command);
  return status && status.value() == 0;
}

// The journal after a failed fix: the entries it had before, and the fix's
// own entries only when their revert failed, so that uninstall can retry
// them. True when the fix left nothing changed on the helper.
bool settle_failed_fix(journal::ApplyError failure, std::size_t before, bool nothing_ran,
                       remotesys::RemoteSystem& remote, const std::filesystem::path& path, bool existed) {
  journal::Journal journal = std::move(failure).take_journal();
  journal::Journal part{journal.id, journal.created_unix_secs, {}};
  // before is the entry count ahead of the fix. With 3 old entries and 2 new ones, part takes the
  // entries at index 3 and 4, and the resize below cuts the journal back to the first 3.
  part.entries.assign(std::make_move_iterator(journal.entries.begin() + static_cast<std::ptrdiff_t>(before)),
                      std::make_move_iterator(journal.entries.end()));
  journal.entries.resize(before);
  // An entry that never reached the disk had nothing run for it.
  bool undone = true;
  if (!nothing_ran && !part.entries.empty()) {
    if (auto reverted = journal::apply::revert_remote(part, remote); !reverted) {
      // The entries go back to the end of the journal, where they stood before the split.
      for (auto& entry : part.entries) journal.entries.push_back(std::move(entry));
      undone = false;
    }
  }
  // A journal file that exists only because of this fix is removed once it has no entries; one
  // that was there before is kept and saved.
  if (!existed && journal.entries.empty()) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return undone;
  }
  (void)journal.save(path);
  return undone;
}

}  // namespace

// Both the run and the take-back build their label here from the same path, so that the withdrawal
// matches the record.
std::string journaled_label(const std::filesystem::path& journal_path) {
  return fmt::format("doctor --fix (journaled in {})", utf8::from_path(journal_path.filename()));
}

spawn::ChildCommand UnixFixRunner::fix_command(const std::string& command, bool root) const {
  // ssh hands the helper one string for the login shell to parse. Quoting makes the whole command
  // a single argument of bash, whichever shell the user logs in with.
  const std::string word = root ? root_command_line(command, true) : "bash -c " + shell::quote(command);
  spawn::ChildCommand ssh_command = ssh::command(target_, context_, ssh::HostKeyPolicy::Strict, word);
  // sudo on the helper asks for its password on a terminal, so the root session needs one.
  if (root) ssh_command = ssh::with_tty(ssh_command);
  ssh_command.in = spawn::Stdio::Inherit;
  ssh_command.out = spawn::Stdio::Inherit;
  ssh_command.err = spawn::Stdio::Inherit;
  return ssh_command;
}

bool UnixFixRunner::run_fix_command(const std::string& command, bool root) {
  // The record comes first, so a command cut off halfway is still listed.
  if (!record_fix(change_log_dir_, target_.name, command, root ? "doctor --fix, as root" : "doctor --fix")) {
    return false;
  }
  return ran_ok(fix_command(command, root));
}

bool UnixFixRunner::run_journaled_fix(journal::ResourceKind kind, const std::string& name, const std::string& spec,
                                      const std::string& command) {
  // The journal's path is derived from the change log directory, so without one the fix runs as a
  // plain command.
  if (!change_log_dir_) return run_fix_command(command, false);
  const std::filesystem::path path = fix_journal_path(*change_log_dir_, target_.name);
  const std::string label = journaled_label(path);
  if (!record_fix(change_log_dir_, target_.name, command, label)) return false;

  std::error_code ec;
  // symlink_status does not follow a link, so a dangling link counts as an existing journal and
  // goes through the load below.
  const bool existed = std::filesystem::exists(std::filesystem::symlink_status(path, ec));
  journal::Journal journal = journal::Journal::create();
  if (existed) {
    auto loaded = journal::Journal::load(path);
    // Going on with a fresh journal would overwrite the unreadable one and lose the entries
    // uninstall needs.
    if (!loaded) {
      log::error(kFixRunnerTarget, "could not read the fix journal; not running the fix",
                 {log::text("error", loaded.error().display())});
      return false;
    }
    journal = std::move(loaded).value();
  }

  remotesys::RemoteSystem remote(target_, context_);
  const std::size_t before = journal.entries.size();
  bool save_failed = false;
  // Handed to apply_remote to save the journal as it goes. The flag keeps a failed save apart from
  // a failed change, which settle_failed_fix needs to decide whether there is anything to revert.
  const journal::apply::Persist persist = [&](const journal::Journal& current) {
    auto saved = current.save(path);
    if (!saved) save_failed = true;
    return saved;
  };
  const std::vector<journal::Change> changes{journal::change::EnsureResource{kind, name, spec}};
  auto applied = journal::apply::apply_remote(changes, remote, std::move(journal), persist);
  if (applied) {
    // Lets take_back_journaled_fix get from the command to the change, and from there to the
    // journal entry.
    journaled_.emplace_back(command, changes.front());
    return true;
  }
  log::error(kFixRunnerTarget, "the journaled fix failed; undoing its part",
             {log::text("error", fmt::format("change {} failed: {}", applied.error().index(),
                                             applied.error().error().display()))});
  // A fix that failed and left the helper as it was is no change of the
  // user's: the change log keeps no entry that `changes` would list as one.
  if (settle_failed_fix(std::move(applied).error(), before, save_failed, remote, path, existed)) {
    withdraw_fix(change_log_dir_, target_.name, command, label);
  }
  return false;
}

bool UnixFixRunner::take_back_journaled_fix(const std::string& command) {
  // Searches from the newest fix back; a command this runner did not journal itself is refused.
  const auto made =
      std::find_if(journaled_.rbegin(), journaled_.rend(), [&](const auto& fix) { return fix.first == command; });
  if (made == journaled_.rend() || !change_log_dir_) return false;
  const std::filesystem::path path = fix_journal_path(*change_log_dir_, target_.name);
  auto loaded = journal::Journal::load(path);
  if (!loaded) {
    log::error(kFixRunnerTarget, "could not read the fix journal; not taking the fix back",
               {log::text("error", loaded.error().display())});
    return false;
  }
  journal::Journal journal = std::move(loaded).value();
  // The file may hold equal changes from earlier runs, so the newest one not yet reverted is
  // taken.
  const auto entry = std::find_if(journal.entries.rbegin(), journal.entries.rend(), [&](const journal::Entry& e) {
    return !e.reverted && e.change == made->second;
  });
  if (entry == journal.entries.rend()) return false;

  // A journal with just this one entry limits the revert to it and leaves the host's other
  // installs alone.
  journal::Journal part{journal.id, journal.created_unix_secs, {*entry}};
  remotesys::RemoteSystem remote(target_, context_);
  if (auto reverted = journal::apply::revert_remote(part, remote); !reverted) {
    log::warn(kFixRunnerTarget, "could not take back the fix", {log::text("error", reverted.error().display())});
    return false;
  }
  // A reverse iterator's base() points one element past it, hence the std::next: for the last of 3
  // entries base() is index 3, and after the step it is index 2, the entry itself.
  journal.entries.erase(std::next(entry).base());
  journaled_.erase(std::next(made).base());
  withdraw_fix(change_log_dir_, target_.name, command, journaled_label(path));
  if (journal.entries.empty()) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return true;
  }
  // The install is gone all the same; an entry left behind finds nothing
  // to revert later.
  if (auto saved = journal.save(path); !saved) {
    log::warn(kFixRunnerTarget, "could not save the fix journal", {log::text("error", saved.error().display())});
  }
  return true;
}

bool WindowsHostFixRunner::run_user_step(const std::string& command) {
  if (!record_fix(change_log_dir_, target_.name, command, "doctor --fix on a Windows helper")) return false;
  auto built = remote::script_command(route_, target_, context_, ssh::HostKeyPolicy::Strict,
                                      remote::RemoteScript::ps(command));
  if (!built) {
    log::warn(kFixRunnerTarget, "cannot start the Windows fix", {log::text("error", built.error().fmt_display())});
    return false;
  }
  spawn::ChildCommand child = std::move(built).value();
  // With no input, a step that tries to read an answer gets end of file instead of waiting.
  child.in = spawn::Stdio::Null;
  child.out = spawn::Stdio::Inherit;
  child.err = spawn::Stdio::Inherit;
  return ran_ok(child);
}

winadmin::ElevationOutcome WindowsHostFixRunner::run_admin_step(const winadmin::WindowsStep& step) {
  using Outcome = winadmin::ElevationOutcome;
  if (!record_fix(change_log_dir_, target_.name, step.command, "doctor --fix, as a Windows administrator")) {
    return Outcome{Outcome::Failed{"the change could not be recorded", winadmin::ElevationRoute::AdminSsh}};
  }
  // On the interop route the step is elevated on this machine's own desktop. Missing PowerShell is
  // Unavailable, since nothing was started, while Failed carries the text of an attempt.
  if (route_ == remote::HelperRoute::WindowsInterop) {
    const winadmin::LocalElevation local = winadmin::run_elevated_here(step);
    switch (local.kind) {
      case winadmin::LocalElevation::Kind::Done: return Outcome{Outcome::Ran{winadmin::ElevationRoute::DesktopUac}};
      case winadmin::LocalElevation::Kind::PowershellNotFound:
        return Outcome{Outcome::Unavailable{{"PowerShell is not reachable from here, so no UAC prompt"}}};
      case winadmin::LocalElevation::Kind::Failed:
        return Outcome{Outcome::Failed{local.text, winadmin::ElevationRoute::DesktopUac}};
    }
  }
  // The other routes go through elevate_on_helper, which gets the configured admin setting and the
  // WSL target to choose from.
  winadmin::SshAdminRoutes routes(target_.name, target_.address, target_.port, context_, wsl_);
  return winadmin::elevate_on_helper(step, windows_admin_, routes);
}

}  // namespace yarvo::doctor
