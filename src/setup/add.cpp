/*
 * Takes a host from unknown to ready in one command: checks the terminal, then the laptop's ssh
 * and git, then sets up key login and runs the doctor with fixes. add_command drives the steps in
 * that order, and each one that fails ends the add, so later steps can count on the earlier ones.
 * The helpers above it word install hints for the package manager found on PATH and, on Windows
 * with --lsudo, install the OpenSSH client. A nonzero status from the key setup or the doctor is
 * passed on as the command's own result.
 */
#include "setup/add.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/program.hpp"
#include "config/changelog.hpp"
#include "doctor/command.hpp"
#include "platform/terminal.hpp"
#include "helper/spawn.hpp"
#include "setup/sshsetup/command.hpp"
#include "setup/sshsetup/record.hpp"
#include "helper/winadmin.hpp"

namespace yarvo::add {

namespace {

// The prompt, the change record, the elevated step and the hints all take this one text, so what
// the user agrees to is what runs. The undo command recorded in install_ssh_client spells the
// capability name out again and has to change along with it.
constexpr std::string_view kInstallCommand = "Add-WindowsCapability -Online -Name 'OpenSSH.Client~~~~0.0.1.0'";

Error usage(std::string text) { return Error(Error::Usage{std::move(text)}); }

// The separator is written only once the text is non-empty, so a single word comes back bare:
// "ssh" and "git" with " and " give "ssh and git".
std::string joined(const std::vector<std::string>& words, std::string_view separator) {
  std::string text;
  for (const auto& word : words) {
    if (!text.empty()) text += separator;
    text += word;
  }
  return text;
}

// The OpenSSH client through this laptop's UAC prompt, with --lsudo on
// Windows, after the user agreed (or --yes) and the step was recorded.
Result<void> install_ssh_client(const Paths& paths, render::ColorMode color, const cli::AddArgs& args) {
  // Elsewhere the install is the package manager's, with the user's own sudo.
  if (!args.lsudo || platform::os_word != "windows") {
    // This branch changes nothing on the laptop: it prints the hint and ends the add with an
    // error.
    render::tagged_line(color, render::styles::next, "next",
                        ssh_install_hint(platform::os_word, laptop_package_manager()));
    return usage("missing ssh");
  }
  // --yes short-circuits the condition, so the prompt is not shown at all.
  if (!args.yes &&
      !render::agreed(render::prompt(
          fmt::format("Run `{}` through the Windows UAC prompt on this laptop? [y/N] ", kInstallCommand)))) {
    return usage("local tools not installed");
  }
  // Recorded before the step runs, together with the command that undoes it. If the record cannot
  // be written, the function returns here and the laptop is left unchanged.
  if (auto recorded = changelog::record_action(paths.config, journal::ActionKind::RunFix, std::string(kInstallCommand),
                                               "localhost",
                                               "add the OpenSSH client yarvo needs on this laptop (--lsudo)",
                                               "Remove-WindowsCapability -Online -Name 'OpenSSH.Client~~~~0.0.1.0'");
      !recorded) {
    return std::move(recorded).error();
  }
  const winadmin::WindowsStep step{std::string(kInstallCommand), std::nullopt, std::nullopt};
  const winadmin::LocalElevation outcome = winadmin::run_elevated_here(step);
  switch (outcome.kind) {
    case winadmin::LocalElevation::Kind::Done:
      // A finished install does not prove that this process can start ssh, because its PATH was
      // fixed when it started. The later steps need ssh, so the tool is probed again before
      // success is reported.
      if (!probe_tool("ssh")) {
        return usage("the OpenSSH client was added but ssh is not on PATH yet; open a new terminal and rerun");
      }
      render::done_line(color, "installed the OpenSSH client");
      return {};
    case winadmin::LocalElevation::Kind::PowershellNotFound:
      return usage(fmt::format("cannot reach PowerShell here; run in an administrator PowerShell: {}", kInstallCommand));
    case winadmin::LocalElevation::Kind::Failed:
      // Leaves the switch for the return below it, which carries the step's own error text.
      break;
  }
  return usage(fmt::format("the elevated step failed: {}", outcome.text));
}

// The install command of a package, by the package manager that has it.
struct PackageNames {
  // Callers fill these by position, and all five have the same type, so reordering them would
  // still compile but pair managers with the wrong package names.
  std::string_view apt;
  std::string_view dnf;
  std::string_view pacman;
  std::string_view zypper;
  std::string_view brew;
};

// An unknown or empty manager gives an empty string, which both hint functions turn into a general
// sentence.
std::string package_command(std::string_view manager, const PackageNames& names) {
  if (manager == "apt-get") return fmt::format("sudo apt-get install {}", names.apt);
  if (manager == "dnf") return fmt::format("sudo dnf install {}", names.dnf);
  if (manager == "pacman") return fmt::format("sudo pacman -S {}", names.pacman);
  if (manager == "zypper") return fmt::format("sudo zypper install {}", names.zypper);
  if (manager == "brew") return fmt::format("brew install {}", names.brew);
  return {};
}

}  // namespace

std::string git_install_hint(std::string_view os, std::string_view manager) {
  if (os == "windows") return "install git with: winget install --id Git.Git -e (no administrator needed)";
  const std::string command = package_command(manager, {"git", "git", "git", "git", "git"});
  if (command.empty()) return "install git with this system's package manager";
  return fmt::format("install git with: {}", command);
}

// Package names differ between managers: "dnf" gives "sudo dnf install openssh-clients", while
// "apt-get" gets "openssh-client". On Windows the manager is ignored.
std::string ssh_install_hint(std::string_view os, std::string_view manager) {
  if (os == "windows") {
    return fmt::format("install the OpenSSH client in an administrator PowerShell: {} (or rerun with --lsudo for a "
                       "UAC prompt)",
                       kInstallCommand);
  }
  const std::string command =
      package_command(manager, {"openssh-client", "openssh-clients", "openssh", "openssh-clients", "openssh"});
  if (command.empty()) return "install the OpenSSH client (ssh) with this system's package manager";
  return fmt::format("install the OpenSSH client with: {}", command);
}

// The first match in list order wins, so a system with both apt-get and brew is told to use
// apt-get. Empty when none is on PATH.
std::string laptop_package_manager() {
  for (std::string_view manager : {"apt-get", "dnf", "pacman", "zypper", "brew"}) {
    if (program::find_on_path(manager)) return std::string(manager);
  }
  return {};
}

// Tries to start the tool instead of searching PATH for its name. All three streams go to null, so
// the version text does not reach the user's terminal.
bool probe_tool(std::string_view tool) {
  spawn::ChildCommand command{std::string(tool), {"-V"}};
  command.in = spawn::Stdio::Null;
  command.out = spawn::Stdio::Null;
  command.err = spawn::Stdio::Null;
  return spawn::status_locked(command).ok();
}

Result<int> add_command(const Paths& paths, bool plain, render::ColorMode color, const cli::AddArgs& args,
                        const resolve::NameLookup& lookup, resolve::Connector& connector) {
  const std::string& host = args.host;

  // 1. Questions and sudo need a terminal; --yes answers the questions only.
  const bool terminal = platform::is_terminal(stdin);
  // With --yes and no terminal, --lsudo passes both checks, while --rsudo is stopped by the next
  // one, since --yes cannot supply a password.
  if ((args.rsudo || args.lsudo) && !args.yes && !terminal) {
    return usage("--rsudo and --lsudo need a terminal to confirm (or add --yes); sudo itself asks for the password");
  }
  // The doctor would refuse this only after the setup changed things.
  if (args.rsudo && !terminal) {
    return usage("--rsudo needs an interactive terminal so the host's sudo can ask for the password");
  }

  // 2. This laptop's tools, in order.
  std::vector<std::string> missing;
  // The probing order matters: ssh can only be the first entry of `missing` and git only the last,
  // which the front and back tests below rely on. With git alone missing, both look at the same
  // entry, giving no_ssh false and no_git true.
  for (const char* tool : {"ssh", "git"}) {
    if (!probe_tool(tool)) missing.emplace_back(tool);
  }
  if (!missing.empty()) {
    const bool no_ssh = missing.front() == "ssh";
    const bool no_git = missing.back() == "git";
    render::tagged_line(color, render::styles::warning, "warning",
                        fmt::format("this laptop is missing {}; yarvo needs them to reach the helper",
                                    joined(missing, " and ")));
    if (no_git) {
      render::tagged_line(color, render::styles::next, "next",
                          git_install_hint(platform::os_word, laptop_package_manager()));
    }
    // With only git missing the add ends here, after the hint. With ssh missing it goes on to the
    // install.
    if (!no_ssh) return usage(fmt::format("missing {}", joined(missing, ", ")));
    // 3. The OpenSSH client; a missing git is not asked about again.
    if (auto installed = install_ssh_client(paths, color, args); !installed) return std::move(installed).error();
  }

  // 4. Key login, unless a setup was recorded before; one that did not
  // finish is the setup's own to take over or refuse.
  if (const std::filesystem::path record = sshsetup::record_path(paths, host);
      sshsetup::record_exists(record) && !sshsetup::record_unfinished(record)) {
    // Reached only when a record exists and is finished. The setup is skipped, and the doctor
    // below does the checking.
    render::note_line(color, fmt::format("key login to {} was set up before; checking it", host));
  } else {
    cli::SshSetupArgs setup;
    setup.host = host;
    setup.address = args.address;
    setup.port = args.port;
    setup.user = args.user;
    setup.key = args.key;
    setup.fingerprint = args.fingerprint;
    setup.no_password = args.no_password;
    setup.rsudo = args.rsudo;
    setup.windows_admin = args.windows_admin;
    setup.yes = args.yes;
    auto set_up = sshsetup::ssh_setup_command(paths, plain, color, setup, lookup, args.yes, sshsetup::admin_routes,
                                                "add");
    if (!set_up) return std::move(set_up).error();
    // The setup can fail in two ways, as an error or as a nonzero status. Both stop the add before
    // the doctor tries the host.
    if (set_up.value() != 0) return set_up.value();
  }

  // 5. The doctor, on this host alone, with fixes.
  cli::DoctorArgs doctor;
  doctor.host = host;
  doctor.fix = true;
  doctor.rsudo = args.rsudo;
  doctor.yes = args.yes;
  doctor.windows_admin = args.windows_admin;
  // Outside a project only what the helper itself lacks fails the add.
  auto checked = doctor::run_doctor(paths, plain, color, doctor, lookup, connector, doctor::Outside::HelperOnly);
  if (!checked) return std::move(checked).error();

  // 6. What to do next.
  if (checked.value() != 0) {
    // The doctor's status is returned unchanged after this hint, so the add reports success only
    // when the doctor returned 0.
    render::tagged_line(color, render::styles::next, "next",
                        fmt::format("fix what is listed above (`yarvo add {0} --rsudo` runs the administrator steps), "
                                    "then check with `yarvo doctor {0}`",
                                    host));
    return checked.value();
  }
  render::done_line(color, fmt::format("{} is ready", host));
  render::tagged_line(color, render::styles::next, "next",
                      fmt::format("in a project folder, run a command there: yarvo run --host {} -- cargo test", host));
  return 0;
}

}  // namespace yarvo::add
