/*
 * Runs a Windows step that needs administrator rights, on a helper or on this machine. For a
 * helper, elevate_on_helper tries ssh to the Windows side as an administrator, then a UAC prompt
 * on its desktop, reached through the ssh server of its WSL; the second is tried only if the first
 * was unavailable. The script builders wrap the step for each route, and the exit status is handed
 * up through the shells so that route_outcome can tell a step that failed from a route that could
 * not be used. run_elevated_here is the separate path for this machine.
 */
#include "helper/winadmin.hpp"

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "cli/log.hpp"
#include "helper/psquote.hpp"
#include "helper/remote.hpp"
#include "helper/remote_ps.hpp"
#include "helper/resolve/resolve.hpp"

namespace yarvo::winadmin {

namespace {

constexpr std::string_view kTarget = "yarvo::winadmin";

// Only single quotes, so it can sit inside any other quoting. It has to stay
// short: with a step's arguments, encoded, it must fit cmd.exe's command
// line. 0x500D0156 is WriteData, AppendData, WriteExtendedAttributes,
// WriteAttributes, Delete, DeleteSubdirectoriesAndFiles, ChangePermissions
// and TakeOwnership, with GenericWrite and GenericAll, which grant them too.
// An empty system folder (never on Windows) is skipped, so a relative path
// never brings the current directory in.
constexpr std::string_view kLocator =
    "function Test-YarvoProtectedPath([string]$Path) { $S = [Security.Principal.SecurityIdentifier]; "
    "$i = Get-Item -LiteralPath $Path -Force -EA 0; if ($null -eq $i) { return $false }; "
    "if ($i.Attributes -band [IO.FileAttributes]::ReparsePoint) { return $false }; "
    "$t = @('S-1-5-18', 'S-1-5-32-544', 'S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464'); "
    "$a = Get-Acl -LiteralPath $Path -EA 0; if ($null -eq $a) { return $false }; "
    "if ($t -notcontains $a.GetOwner($S).Value) { return $false }; "
    "foreach ($r in $a.GetAccessRules($true, $true, $S)) { "
    "if ($r.AccessControlType -ne 'Allow' -or ($r.PropagationFlags -band 2) -or "
    "$t -contains $r.IdentityReference.Value) { continue }; "
    "if (([int64]$r.FileSystemRights -band 0x500D0156) -ne 0) { return $false } }; return $true }\n"
    "function Find-YarvoSetup { $f = [Environment]::GetFolderPath('ProgramFiles'); if ($f) { "
    "$d = [IO.Path]::Combine($f, 'yarvo'); $e = [IO.Path]::Combine($d, 'yarvo-setup.exe'); "
    "if ([IO.File]::Exists($e) -and (Test-YarvoProtectedPath $d) -and (Test-YarvoProtectedPath $e)) { return $e } }; "
    "$f = [Environment]::GetFolderPath('CommonApplicationData'); if (-not $f) { return $null }; "
    "$pd = [IO.Path]::Combine($f, 'yarvo'); if (-not [IO.Directory]::Exists($pd)) { return $null }; "
    "foreach ($s in [IO.Directory]::GetDirectories($pd)) { $b = [IO.Path]::Combine($s, 'bin'); "
    "$e = [IO.Path]::Combine($b, 'yarvo-setup.exe'); "
    "if ([IO.File]::Exists($e) -and (Test-YarvoProtectedPath $pd) -and (Test-YarvoProtectedPath $s) -and "
    "(Test-YarvoProtectedPath $b) -and (Test-YarvoProtectedPath $e)) { return $e } }; return $null }\n"
    "function Invoke-YarvoSetup([string[]]$SetupArgs) { $e = Find-YarvoSetup; if ($null -eq $e) { "
    "[Console]::Error.WriteLine('yarvo-setup was not found in a protected location (under Program Files, or in the "
    "administrator-only directory under ProgramData that a host install creates). An administrator session never "
    "runs a copy that a normal user could have replaced. Run the command by hand in an administrator PowerShell "
    "from the installer you downloaded'); exit 4 }; & $e @SetupArgs }";

// PowerShell's -EncodedCommand takes base64 over UTF-16LE: dir becomes ZABpAHIA. The text grows by
// more than twice, so 3000 ASCII characters turn into 6000 bytes and then 8000 characters, close
// to the 8191 that cmd.exe accepts.
std::string encoded(std::string_view text) { return base64::encode(remote::utf16le(text)); }

// Without the explicit exit, PowerShell would reduce the program's status to 0 or 1, and the codes
// that route_outcome tells apart would be lost.
std::string inner(const WindowsStep& step) { return setup_tool_script(step) + "; exit $LASTEXITCODE"; }

// The first `limit` characters.
std::string first_chars(std::string_view text, std::size_t limit) {
  // pos moves by the byte length of each decoded character, so the cut cannot fall inside a
  // multi-byte one. With a limit of 2, three letters of two bytes each are cut to 4 bytes.
  std::size_t pos = 0;
  for (std::size_t n = 0; n < limit && pos < text.size(); ++n) pos += utf8::decode(text, pos).size;
  return std::string(text.substr(0, pos));
}

RouteOutcome run_over_ssh(const ssh::SshTarget& target, const ssh::SshContext& context, const std::string& remote) {
  // Strict means that the host key must already be pinned: an elevated step is no occasion to
  // accept a new one.
  auto run = remote::run_capped(ssh::command(target, context, ssh::HostKeyPolicy::Strict, remote), std::nullopt);
  // ssh did not start, so the step cannot have run, and the caller may go on to its other route.
  if (!run) return {RouteOutcome::Kind::Unavailable, "cannot run ssh: " + run.error().message()};
  return route_outcome(run.value().output.status, run.value().output.stderr_bytes);
}

}  // namespace

std::string_view debug_name(ElevationRoute route) {
  return route == ElevationRoute::AdminSsh ? "AdminSsh" : "DesktopUac";
}

// Maps an exit status to what the caller may do next. Success and Failed settle the matter, while
// Unavailable allows another route.
RouteOutcome route_outcome(int status, std::string_view stderr_bytes) {
  const std::string text(utf8::trim_white_space(utf8::lossy(stderr_bytes)));
  if (status == 0) return {RouteOutcome::Kind::Success, text};
  // 4 is the exit of Invoke-YarvoSetup when it finds no yarvo-setup.exe that passes its checks,
  // and 255 is what ssh returns for its own errors.
  if (status == 4 || status == 255) return {RouteOutcome::Kind::Unavailable, text};
  return {RouteOutcome::Kind::Failed, text};
}

// The script defines three functions and calls none; setup_tool_script adds the call.
// Find-YarvoSetup looks under Program Files first, then in the bin folder of each directory below
// yarvo in ProgramData. The program and its folders from yarvo down must pass
// Test-YarvoProtectedPath: no reparse point, an owner from the fixed list, and no write-like right
// allowed to anyone else. The owner counts because an owner can rewrite the permissions. An item
// or access list that cannot be read fails the test.
std::string_view locator_snippet() { return kLocator; }

std::string setup_tool_script(const WindowsStep& step) {
  // No argument list means that the step is a plain command, which is used as it stands. An empty
  // list is a different case: it still runs yarvo-setup, with no arguments.
  if (!step.setup_args) return step.command;
  std::string text(kLocator);
  text += "\nInvoke-YarvoSetup @(";
  for (std::size_t i = 0; i < step.setup_args->size(); ++i) {
    if (i > 0) text += ", ";
    // Each argument is quoted by itself and becomes one element of the PowerShell array, so spaces
    // in it do not split it.
    text += psquote::ps_quote((*step.setup_args)[i]);
  }
  text += ")";
  return text;
}

// Script for the administrator ssh route. The check of the distro has to come before the step, so
// that the step is not begun while the distro is down. A step that names no distro gets no check.
std::string wsl_guarded_script(const WindowsStep& step) {
  std::string text = "$ErrorActionPreference = 'Stop'; $env:WSL_UTF8 = '1'; ";
  if (step.wsl_distro) {
    const std::string name = psquote::ps_quote(*step.wsl_distro);
    // WSL_UTF8 asks wsl.exe for UTF-8. A wsl.exe that ignores it writes UTF-16, where each ASCII
    // letter is followed by a zero character, and the names would not compare equal; Replace
    // strips these. The exit status 3 used below counts as Failed in route_outcome, so
    // elevate_on_helper reports the message and does not turn to the desktop.
    text += "$running = @(wsl.exe --list --running --quiet | ForEach-Object { $_.Replace([string][char]0, '').Trim() }); "
            "if ($running -notcontains " +
            name + ") { [Console]::Error.WriteLine('WSL distro ' + " + name +
            " + ' is not running, and an administrator session never starts WSL (interop would lend the "
            "administrator token to every WSL user). Start it from a normal terminal, then run this again'); "
            "exit 3 }; ";
  }
  text += setup_tool_script(step);
  text += "; exit $LASTEXITCODE";
  return text;
}

// An ordinary PowerShell starts an elevated one and waits for it. -PassThru yields the process
// object whose ExitCode is passed on. The inner script is encoded because it holds single quotes
// of its own, which would end the quoted argument here.
std::string runas_script(const WindowsStep& step) {
  return "$p = Start-Process powershell -Verb RunAs -Wait -PassThru -ArgumentList "
         "'-NoProfile','-EncodedCommand','" +
         encoded(inner(step)) + "'; exit $p.ExitCode";
}

std::optional<ssh::SshTarget> wsl_target_of(const Config& config, const HostConfig& windows_host) {
  // A host without an address is reached by its name, and the same fallback is used for both
  // sides. The comparison is textual: a name and the IP address it resolves to do not match.
  const std::string address = windows_host.address.value_or(windows_host.name);
  for (const HostConfig& other : config.host) {
    if (other.os != config::Os::Linux || other.transport != config::Transport::Ssh) continue;
    if (other.address.value_or(other.name) != address) continue;
    // The target keeps the Linux entry's own name, port, user and key. The name matters because
    // the pinned host key is looked up under it. If several entries match, the first in the
    // configuration wins.
    ssh::SshTarget target{other.name, address, resolve::port_of(config, other), other.user, std::nullopt};
    if (other.identity) target.identity = std::filesystem::path(*other.identity);
    return target;
  }
  return std::nullopt;
}

// Takes a running explorer process as the sign that someone is signed in, and answers by status: 0
// for yes, 1 for no. The line passes through a Linux shell first, so the script inside the double
// quotes must stay free of $, which that shell would expand.
std::string desktop_check_command() {
  return "powershell.exe -NoProfile -Command \"if (Get-Process explorer -ErrorAction SilentlyContinue) { exit 0 } "
         "else { exit 1 }\"";
}

// Sent to the WSL side, whose interop starts powershell.exe on Windows. Encoding keeps the
// script's quotes and $ signs from the Linux shell.
std::string desktop_uac_command(const WindowsStep& step) {
  return "powershell.exe -NoProfile -EncodedCommand " + encoded(inner(step));
}

DesktopSession SshAdminRoutes::desktop_session_check() {
  using Kind = DesktopSession::Kind;
  if (!wsl_) {
    return {Kind::Unknown, "cannot be checked from here: no Linux host in config.toml shares the helper's address, "
                           "so there is no WSL to reach its desktop through"};
  }
  // The question goes to the WSL host and not to the Windows ssh server, as this is the way
  // run_via_desktop_uac would take too.
  auto run = remote::run_capped(ssh::command(*wsl_, context_, ssh::HostKeyPolicy::Strict, desktop_check_command()),
                                std::nullopt);
  if (!run) return {Kind::Unknown, "cannot be checked from here: cannot run ssh: " + run.error().message()};
  const int status = run.value().output.status;
  if (status == 0) return {Kind::SignedIn, ""};
  if (status == 1) return {Kind::Nobody, ""};
  // Anything else is ssh or WSL interop failing, which says nothing about
  // who sits at the desktop.
  const std::string err(utf8::trim_white_space(utf8::lossy(run.value().output.stderr_bytes)));
  // A status of 255 with text on stderr reads "the check through NAME exited 255: " and then at
  // most 400 characters of that text.
  std::string why = fmt::format("cannot be checked from here: the check through {} exited {}", wsl_->name, status);
  if (!err.empty()) why += ": " + first_chars(err, 400);
  return {Kind::Unknown, std::move(why)};
}

RouteOutcome SshAdminRoutes::run_via_admin_ssh(const std::string& user, const WindowsStep& step) {
  // Uses the Windows host's own name, address and port, with the administrator account in place of
  // a configured user. No key is named, so ssh chooses among those it would offer by itself.
  ssh::SshTarget target{name_, address_, port_, user, std::nullopt};
  return run_over_ssh(target, context_, remote::powershell_encoded(wsl_guarded_script(step)));
}

RouteOutcome SshAdminRoutes::run_via_desktop_uac(const WindowsStep& step) {
  if (!wsl_) return {RouteOutcome::Kind::Unavailable, "the helper has no WSL to start yarvo-setup from"};
  return run_over_ssh(*wsl_, context_, desktop_uac_command(step));
}

// Administrator ssh comes first because it needs nobody at the desktop. A Failed outcome returns
// at once: the step was refused or ran and failed, and a second route must not repeat it. Where
// neither route can be used, the result holds two reasons, one for each route in the order tried.
ElevationOutcome elevate_on_helper(const WindowsStep& step, const std::optional<std::string>& user,
                                   AdminRoutes& routes) {
  std::vector<std::string> reasons;
  if (user) {
    log::info(kTarget, "elevating through the helper's Windows OpenSSH server", {log::text("user", *user)});
    const auto outcome = routes.run_via_admin_ssh(*user, step);
    if (outcome.kind == RouteOutcome::Kind::Success) return {ElevationOutcome::Ran{ElevationRoute::AdminSsh}};
    if (outcome.kind == RouteOutcome::Kind::Failed) {
      return {ElevationOutcome::Failed{outcome.text, ElevationRoute::AdminSsh}};
    }
    log::info(kTarget, "administrator ssh unavailable", {log::text("why", outcome.text)});
    reasons.push_back("administrator ssh as " + *user + ": " + outcome.text);
  } else {
    // The missing account is recorded as a reason as well, so that the final message tells the
    // user how to open this route.
    reasons.emplace_back("no administrator ssh account given (--windows-admin USER, a key in administrators_authorized_keys)");
  }
  // Asked before the step is sent, since a UAC prompt with nobody at the desktop would find no one
  // to answer it. Only a definite SignedIn goes on; Unknown is treated as unavailable, with its
  // cause kept.
  const DesktopSession desktop = routes.desktop_session_check();
  if (desktop.kind == DesktopSession::Kind::SignedIn) {
    log::info(kTarget, "elevating through a UAC prompt on the helper's desktop");
    const auto outcome = routes.run_via_desktop_uac(step);
    if (outcome.kind == RouteOutcome::Kind::Success) return {ElevationOutcome::Ran{ElevationRoute::DesktopUac}};
    if (outcome.kind == RouteOutcome::Kind::Failed) {
      return {ElevationOutcome::Failed{outcome.text, ElevationRoute::DesktopUac}};
    }
    log::info(kTarget, "UAC route unavailable", {log::text("why", outcome.text)});
    reasons.push_back("UAC prompt on the helper's desktop: " + outcome.text);
  } else if (desktop.kind == DesktopSession::Kind::Nobody) {
    reasons.emplace_back("nobody is logged in at the helper's desktop to answer a UAC prompt");
  } else {
    log::info(kTarget, "UAC route unavailable", {log::text("why", desktop.why)});
    reasons.push_back("UAC prompt on the helper's desktop: " + desktop.why);
  }
  return {ElevationOutcome::Unavailable{std::move(reasons)}};
}

// Runs the step on this machine: an ordinary PowerShell is started with runas_script, which raises
// the prompt, and its status is read here.
LocalElevation run_elevated_here(const WindowsStep& step) {
  const std::string program = "powershell";
  log::info(kTarget, "running a Windows-side step through this laptop's UAC prompt", {log::text("program", program)});
  spawn::ChildCommand command(program, {"-NoProfile", "-Command", runas_script(step)});
  auto run = remote::run_capped(std::move(command), std::nullopt);
  if (!run) {
    // Kept apart from other start errors so that the caller can tell a machine without PowerShell
    // from a step that went wrong.
    if (run.error() == std::errc::no_such_file_or_directory) return {LocalElevation::Kind::PowershellNotFound, ""};
    return {LocalElevation::Kind::Failed, "cannot run " + program + ": " + run.error().message()};
  }
  if (run.value().output.status == 0) return {LocalElevation::Kind::Done, ""};
  const std::string err(utf8::trim_white_space(utf8::lossy(run.value().output.stderr_bytes)));
  // The elevated process does not share this one's stderr, so a step that fails there can leave
  // nothing to quote and a general text has to do.
  if (err.empty()) return {LocalElevation::Kind::Failed, "the elevated step failed or the UAC prompt was declined"};
  return {LocalElevation::Kind::Failed, first_chars(err, 400)};
}

}  // namespace yarvo::winadmin
