#pragma once
// Uninstall on one helper: reach it, have the helper script purge the
// tool's state root, revert the doctor's fix journal, take back what the
// doctor installed (or keep it, or show the administrator command), undo the
// ssh setup, and forget the host on this laptop. Every step can be repeated:
// a rerun after a failure does only what is left.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.hpp"
#include "config/config.hpp"
#include "doctor/fix.hpp"
#include "doctor/installed.hpp"
#include "error/error.hpp"
#include "journal/error.hpp"
#include "journal/system.hpp"
#include "config/paths.hpp"
#include "cli/render.hpp"
#include "helper/resolve/resolve.hpp"

namespace yarvo::uninstall {

// What uninstall does with one install record.
struct InstallUndo {
  enum class Kind { Undo, WindowsUndo, KeepPackage, KeepRustup, UnknownRecord };
  Kind kind = Kind::UnknownRecord;
  std::string command;  // Undo: bash on the helper; WindowsUndo: PowerShell
  bool root = false;    // Undo: needs administrator rights
  bool operator==(const InstallUndo&) const = default;
};

// By the record's name only: a record never supplies a command.
InstallUndo classify_install(const doctor::Installed& record);

// The plan's bullet for a record.
std::string install_bullet(const doctor::Installed& record);

// "~/ROOT" for a root below the helper's home, the root itself otherwise.
std::string shown_root(std::string_view remote_root);

// An administrator undo step waiting for --rsudo.
struct RootStep {
  std::string command;
  std::string why;
  bool operator==(const RootStep&) const = default;
};

// "set -e" and the steps' commands, one a line: one sudo session, stopping
// at the first that fails.
std::string root_script(const std::vector<RootStep>& steps);

// Shows the steps and asks once (not with `yes`); whether to run them.
bool print_root_steps(render::ColorMode color, std::string_view host, const std::vector<RootStep>& steps, bool yes,
                      const doctor::Ask& ask);

// Reverts the host's fix journal through `remote`, keeps the reverted marks
// and deletes the file; the number of entries handled (0 without a journal).
base::Result<std::size_t, journal::JournalError> undo_fix_journal(const std::filesystem::path& config_dir,
                                                                  std::string_view host, journal::System& remote);

// `ssh setup HOST --undo`, as uninstall calls it.
using UndoSetup = std::function<Result<int>(const Paths& paths, render::ColorMode color, std::string_view host)>;

// What uninstall needs to reach helpers and the user.
struct Services {
  const resolve::NameLookup& lookup;
  resolve::Connector& connector;
  UndoSetup undo_setup;
  doctor::Ask ask = render::prompt;
};

// Everything above on one host, in order; an error fails the host (its
// remaining steps are skipped).
Result<void> uninstall_host(const Config& config, const HostConfig& host, const Paths& paths,
                            render::ColorMode color, const cli::UninstallArgs& args, Services& services);

}  // namespace yarvo::uninstall
