#pragma once
// `yarvo uninstall`: a plan of exactly what goes, one question, then every
// helper one after another in configuration order, and only when all of
// them finished this laptop's files and the program. A helper that cannot be
// finished leaves this laptop's setup in place, so that the command can
// simply be run again.
#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "config/config.hpp"
#include "error/error.hpp"
#include "config/paths.hpp"
#include "cli/render.hpp"
#include "housekeeping/uninstall/host.hpp"
#include "housekeeping/uninstall/method.hpp"

namespace yarvo::uninstall {

// This laptop's records that go, existing ones only, in order: the fixed
// files of the configuration directory, the per-host records ("ssh-setup-",
// "installed-", "fixes-" with the extension "json") sorted by path,
// hosts.json; then the tool's other files (the login ledger, lock files
// beside its records).
std::vector<std::filesystem::path> laptop_files(const Paths& paths);

// The hosts of setup records (by their file names) that no [[host]] of
// `config` has: setups that died before adding their host, or whose host
// was removed since. Their records alone say what to take back.
std::vector<std::string> setups_without_host(const Config& config, const Paths& paths);

// The tool's working directories on this laptop (git metadata, local job
// slots, the run queue, sync locks) that exist; they go with what they hold.
std::vector<std::filesystem::path> laptop_dirs(const Paths& paths);

// The plan's stdout lines: the hosts' bullets, then this laptop's.
std::vector<std::string> plan_lines(const Config& config, const Paths& paths, const InstallMethod& method);

// Deletes this laptop's files and directories (the first failure is the
// error), then the emptied directories, quietly.
Result<void> clean_laptop(const Paths& paths);

// The handler, with the services of the helper calls and the questions.
Result<int> uninstall_command(const Paths& paths, render::ColorMode color, const cli::UninstallArgs& args,
                              Services& services);

}  // namespace yarvo::uninstall
