/*
 * Locates a Windows PowerShell from inside WSL and builds the child command that runs a script in
 * it. powershell_command joins the two halves: the path from find_powershell goes to
 * encoded_powershell, and no path becomes a usage error. detect_wsl is asked only when
 * YARVO_POWERSHELL is unset, so that override also works outside WSL.
 */
#include "helper/interop/powershell.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/env.hpp"
#include "base/wide.hpp"
#include "cli/log.hpp"
#include "helper/remote_ps.hpp"
#include "base/utf8.hpp"

namespace yarvo::interop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPowershellTarget = "yarvo::interop";
constexpr std::string_view kSystemPowershell = "/mnt/c/Windows/System32/WindowsPowerShell/v1.0/powershell.exe";

// symlink_status does not follow links, so a symlink to an executable answers false. The error
// code keeps a missing or unreadable path from throwing; it answers false too.
bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

}  // namespace

bool detect_wsl() {
  if (env::get("WSL_DISTRO_NAME")) return true;
  std::ifstream in("/proc/sys/kernel/osrelease");
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  std::string release = text.str();
  // Lowercased so that "Microsoft" matches as well; the unsigned char parameter keeps tolower
  // defined for bytes above 127.
  std::transform(release.begin(), release.end(), release.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return release.find("microsoft") != std::string::npos;
}

std::optional<fs::path> find_powershell() {
  if (const auto given = env::get("YARVO_POWERSHELL")) return wide::path_from_utf8(*given);
  if (!detect_wsl()) return std::nullopt;
  const std::string dirs = env::get("PATH").value_or("");
  // Without another ':' end is the size, so pos passes it and the loop stops. "a::b" gives "a", ""
  // and "b"; the empty one is skipped, never read as the current directory.
  for (std::size_t pos = 0; pos <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', pos), dirs.size());
    const std::string dir = dirs.substr(pos, end - pos);
    if (!dir.empty() && regular_file(fs::path(dir) / "powershell.exe")) return fs::path(dir) / "powershell.exe";
    pos = end + 1;
  }
  if (regular_file(fs::path(kSystemPowershell))) return fs::path(kSystemPowershell);
  return std::nullopt;
}

spawn::ChildCommand encoded_powershell(const fs::path& program, std::string_view script) {
  log::debug(kPowershellTarget, "powershell interop", {log::text("exe", utf8::from_path(program))});
  const std::string line = remote::powershell_encoded(script);
  // Base64 holds no space, so the text after the last one is the whole payload.
  const std::string b64 = line.substr(line.rfind(' ') + 1);
  spawn::ChildCommand command(program.string(),
                              {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand", b64});
  command.env_clear = true;
  for (const char* name : {"PATH", "WSL_INTEROP", "WSL_DISTRO_NAME"}) {
    if (const auto value = env::get(name)) command.set_env(name, *value);
  }
  command.set_env("WSLENV", "");
  return command;
}

Result<spawn::ChildCommand> powershell_command(std::string_view script) {
  const auto program = find_powershell();
  if (!program) {
    return Error::Usage{std::string(kNotFound) + "; this host is for the Windows side of a WSL machine"};
  }
  return encoded_powershell(*program, script);
}

}  // namespace yarvo::interop
