/*
 * Builds the uninstall plan, prints it, and after agreement undoes each configured host, then
 * leftover setups, then this laptop's files, and last the program itself. The plan and the
 * deletion call the same listing functions, so what is shown comes from the same rules as what is
 * deleted. One failed host or setup ends the run before the laptop step, because the config and
 * keys here are what a rerun works from. The configuration is loaded once at the start and that
 * copy drives the whole run, although uninstalling a host can take it out of the file on disk.
 */
#include "housekeeping/uninstall/command.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <system_error>

#include "base/env.hpp"
#include "base/fileio.hpp"
#include "base/utf8.hpp"
#include "doctor/installed.hpp"
#include "cli/log.hpp"
#include "platform/dirlist.hpp"
#include "setup/sshsetup/record.hpp"
#include "helper/sweep.hpp"
#include "housekeeping/uninstall/install_journal.hpp"

namespace yarvo::uninstall {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCommandTarget = "yarvo::uninstall";
// Matched by exact name in the configuration directory, and again as the part before ".lock". A
// file kept there that is neither named here nor covered by a prefix below stays behind, and the
// directory then cannot be removed as empty.
constexpr std::string_view kFixedNames[] = {"config.toml",        "known_hosts", "known_hosts.old", "changes.json",
                                            "changes.json.marks", "id_ed25519",  "id_ed25519.pub"};
constexpr std::string_view kHostRecordPrefixes[] = {"ssh-setup-", "installed-", "fixes-"};
// What the tool keeps in its state directory besides hosts.json.
constexpr std::string_view kStateFiles[] = {"auth-failures.json"};
constexpr std::string_view kStateDirs[] = {"git-meta", "local-jobs", "queue", "sync-locks"};

// Looks at the entry itself and not at what a symbolic link points to, so a dangling link still
// counts and gets deleted. A status that cannot be read counts as absent and raises no error.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Needs both the prefix and the exact extension: "installed-box.json" passes, while
// "installed-box.json.lock" has the extension ".lock" and is left to is_record_lock.
bool is_host_record(const fs::path& name) {
  const std::string text = utf8::from_path(name);
  if (name.extension() != ".json") return false;
  return std::any_of(std::begin(kHostRecordPrefixes), std::end(kHostRecordPrefixes),
                     [&](std::string_view prefix) { return text.starts_with(prefix); });
}

// A lock file the tool keeps beside one of its records ("changes.json.lock").
bool is_record_lock(const fs::path& name) {
  // Strips one extension and tests what is left, so "installed-box.json.lock" is judged as
  // "installed-box.json". A lock beside an unrelated file does not match and stays.
  if (name.extension() != ".lock") return false;
  const fs::path record = name.stem();
  const std::string text = utf8::from_path(record);
  return is_host_record(record) || text == "hosts.json" || text == "auth-failures.json" ||
         std::find(std::begin(kFixedNames), std::end(kFixedNames), text) != std::end(kFixedNames);
}

// Filters on the bare name but returns full paths. Sorting makes the order independent of how the
// directory happens to be listed.
std::vector<fs::path> sorted_entries(const fs::path& dir, bool (*keep)(const fs::path&)) {
  std::vector<fs::path> found;
  for (const fs::path& name : platform::list_names(dir)) {
    if (keep(name)) found.push_back(dir / name);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The result is dropped on purpose: a directory that still holds something the tool does not know
// has to stay, and that is no failure of the uninstall.
void remove_dir_quietly(const fs::path& dir) { (void)fileio::remove_empty_dir(dir); }

constexpr std::string_view kKeyLineBullet = "remove yarvo's key line from ~/.ssh/authorized_keys and restore its modes";

void note(render::ColorMode color, std::string message) { render::note_line(color, std::move(message)); }

}  // namespace

std::vector<fs::path> laptop_files(const Paths& paths) {
  std::vector<fs::path> files;
  // Fixed names come first and lock files last, so a deletion that fails partway through the
  // records leaves their locks in place.
  for (std::string_view name : kFixedNames) {
    const fs::path path = paths.config / name;
    if (present(path)) files.push_back(path);
  }
  for (fs::path& path : sorted_entries(paths.config, is_host_record)) files.push_back(std::move(path));
  if (const fs::path hosts = paths::hosts_json(paths); present(hosts)) files.push_back(hosts);

  for (std::string_view name : kStateFiles) {
    const fs::path path = paths.state / name;
    // The search keeps a path from being listed twice, which would show it twice in the plan and
    // have clean_laptop delete it a second time.
    if (present(path) && std::find(files.begin(), files.end(), path) == files.end()) files.push_back(path);
  }
  std::vector<fs::path> locks = sorted_entries(paths.config, is_record_lock);
  // With one directory serving as both state and configuration, a second scan would return the
  // same locks again.
  if (paths.state != paths.config) {
    for (fs::path& path : sorted_entries(paths.state, is_record_lock)) locks.push_back(std::move(path));
  }
  for (fs::path& path : locks) files.push_back(std::move(path));
  return files;
}

std::vector<std::string> setups_without_host(const Config& config, const Paths& paths) {
  constexpr std::string_view kPrefix = "ssh-setup-";
  std::vector<std::string> names;
  for (const fs::path& path : sorted_entries(paths.config, is_host_record)) {
    const std::string file = utf8::from_path(path.filename());
    if (!file.starts_with(kPrefix)) continue;
    // The 5 is the length of ".json", which is_host_record has already ensured. For
    // "ssh-setup-box.json" that is 18 - 10 - 5 = 3 characters, giving "box".
    const std::string name = file.substr(kPrefix.size(), file.size() - kPrefix.size() - 5);
    // Compares whole record paths and not the cut-out name, so a host whose name is written
    // differently in its file name is still recognised as configured.
    const bool configured = std::any_of(config.host.begin(), config.host.end(), [&](const HostConfig& host) {
      return sshsetup::record_path(paths, host.name) == path;
    });
    // A file named just "ssh-setup-.json" yields an empty name, which could not be passed on as a
    // host.
    if (!configured && !name.empty()) names.push_back(name);
  }
  return names;
}

std::vector<fs::path> laptop_dirs(const Paths& paths) {
  std::vector<fs::path> dirs;
  for (std::string_view name : kStateDirs) {
    const fs::path path = paths.state / name;
    if (present(path)) dirs.push_back(path);
  }
  return dirs;
}

// Reads local records only and contacts no host, so a dry run also works while the hosts are off.
// It lists what is present now; host steps that delete their records shorten the laptop list
// before clean_laptop builds its own.
std::vector<std::string> plan_lines(const Config& config, const Paths& paths, const InstallMethod& method,
                                    const fs::path& exe) {
  std::vector<std::string> lines;
  const auto bullet = [&](std::string text) { lines.push_back(fmt::format("    - {}", text)); };
  for (const HostConfig& host : config.host) {
    lines.push_back(fmt::format("  on {}:", host.name));
    // What the install record lists is undone on the host; a record that
    // cannot be read leaves the whole host as it is.
    auto installed = doctor::load_installed(paths, host.name);
    // uninstall_host stops at the same failed load before it changes anything, so the plan
    // promises nothing for this host.
    if (!installed) {
      bullet(fmt::format("nothing is removed: {}", installed.error().fmt_display()));
      continue;
    }
    bullet(fmt::format("remove yarvo's state there ({})", shown_root(config.defaults.remote_root)));
    for (const doctor::Installed& record : installed.value()) bullet(install_bullet(record));
    if (sshsetup::record_exists(sshsetup::record_path(paths, host.name))) bullet(std::string(kKeyLineBullet));
    bullet("forget the host: config entry, pinned key, cached address");
  }
  for (const std::string& name : setups_without_host(config, paths)) {
    lines.push_back(fmt::format("  on {}:", name));
    bullet(std::string(kKeyLineBullet));
  }
  lines.push_back("  on this laptop:");
  for (const fs::path& file : laptop_files(paths)) bullet(fmt::format("delete {}", utf8::from_path(file)));
  for (const fs::path& dir : laptop_dirs(paths)) bullet(fmt::format("delete {}", utf8::from_path(dir)));
  lines.push_back(program_plan_line(method, exe));
  return lines;
}

// Expects the host steps to be over, since it removes the configuration they read. It stops at the
// first failure with the remaining files untouched, and a later call lists afresh whatever is
// still there.
Result<void> clean_laptop(const Paths& paths) {
  // What commands that died while this one ran left behind goes too, so
  // the folders can go; a live command's files stay.
  sweep::sweep_dead(paths);
  for (const fs::path& file : laptop_files(paths)) {
    if (const auto ec = fileio::delete_file(file)) return Error::io("remove", file, ec);
  }
  // Unlike the directories further down, these are removed with their contents, so kStateDirs must
  // name nothing but directories that belong wholly to the tool.
  for (const fs::path& dir : laptop_dirs(paths)) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) return Error::io("remove", dir, ec);
  }
  // Without a runtime directory the "ssh" folder lies inside the state directory and has to go
  // first, or the state directory would not be empty when its turn comes.
  if (paths.runtime_dir) {
    remove_dir_quietly(*paths.runtime_dir / "yarvo");
  } else {
    remove_dir_quietly(paths.state / "ssh");
  }
  remove_dir_quietly(paths.state);
  // If state and configuration are the same directory, this second attempt finds nothing to do and
  // its result is ignored.
  remove_dir_quietly(paths.config);
  return {};
}

Result<int> uninstall_command(const Paths& paths, render::ColorMode color, const cli::UninstallArgs& args,
                              Services& services) {
  auto loaded = Config::load(paths::config_toml(paths));
  if (!loaded) return std::move(loaded).error();
  const Config& config = loaded.value();

  const fs::path exe = current_exe();
  const std::optional<fs::path> journal = install_journal_path();
  const std::optional<std::string> path_value = env::get("PATH");
  // Worked out before anything is removed, because it depends on the executable's location, PATH
  // and whether the install journal exists. The same value feeds the plan and the final
  // remove_program call.
  const InstallMethod method = install_method(exe, install_locations(), path_value, journal && present(*journal));
  log::info(kCommandTarget, "how yarvo was installed",
            {log::text("exe", utf8::from_path(exe)), {"removal", debug(method)}});

  render::tagged_line(color, render::styles::info, "info", "yarvo uninstall will:");
  for (const std::string& line : plan_lines(config, paths, method, exe)) render::print_line(color, line);
  // The plan is already printed here, so a dry run shows exactly what a real run would ask about.
  if (args.dry_run) return 0;

  // Either --everywhere or --yes skips the question. Declining returns 0, since leaving everything
  // in place is a normal outcome.
  if (!args.everywhere && !args.yes && !render::agreed(services.ask("Remove all of that now? [y/N]: "))) {
    note(color, "nothing was removed");
    render::tagged_line(color, render::styles::next, "next",
                        "run `yarvo uninstall --everywhere` to remove it without the question");
    return 0;
  }

  std::vector<std::string> failed;
  // Walks the copy loaded at the start, so hosts dropped from the file on disk meanwhile do not
  // disturb the loop. A failing host is noted and the next one is still tried.
  for (const HostConfig& host : config.host) {
    auto done = uninstall_host(config, host, paths, color, args, services);
    if (!done) {
      render::tagged_line(color, render::styles::warning, "warning",
                          fmt::format("{}: {}", host.name, done.error().fmt_display()));
      failed.push_back(host.name);
    }
  }
  // A setup of a host that is not (or no longer) configured, one that died
  // before it added the host among them, is undone from its record alone.
  for (const std::string& name : setups_without_host(config, paths)) {
    if (auto undone = services.undo_setup(paths, color, name); !undone) {
      render::tagged_line(color, render::styles::warning, "warning",
                          fmt::format("{}: {}", name, undone.error().fmt_display()));
      failed.push_back(name);
    }
  }
  if (!failed.empty()) {
    render::failed_line(color, fmt::format("could not finish on {}; this laptop's yarvo setup is kept so you can rerun "
                                           "`yarvo uninstall` when they are on",
                                           fmt::join(failed, ", ")));
    return 1;
  }

  if (auto cleaned = clean_laptop(paths); !cleaned) return std::move(cleaned).error();
  render::done_line(color, "removed yarvo's config, keys and state from this laptop");

  const fs::path profile = paths::profile_dir().value_or(fs::path());
  // An empty path means the executable's location is unknown, and it is passed as no value so that
  // it is not mistaken for a real path.
  const std::optional<fs::path> exe_known = exe.empty() ? std::nullopt : std::optional<fs::path>(exe);
  if (auto removed = remove_program(method, profile, journal, exe_known, color); !removed) {
    return std::move(removed).error();
  }
  return 0;
}

}  // namespace yarvo::uninstall
