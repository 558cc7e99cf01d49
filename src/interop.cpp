/*
 * Runs PowerShell on the Windows side from inside WSL and brings its answers back as text.
 * call_windows_side finds the program and hands it to call_with_install, which sends a stub
 * through run_script and installs the remote script if the stub reports it missing.
 * windows_worktree_path is a second route: PowerShell gives the root's full Windows path, wslpath
 * converts it, and guard_path refuses a result that is not below it. Each PowerShell process is
 * built by encoded_powershell.
 */
#include "interop.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "embedded.hpp"
#include "journal/utf8.hpp"
#include "log.hpp"
#include "psquote.hpp"
#include "remote.hpp"
#include "remote_ps.hpp"
#include "utf8.hpp"

namespace yarvo::interop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "yarvo::interop";
constexpr std::string_view kNotFound = "the interop transport needs WSL with Windows interop (powershell.exe not found)";
constexpr std::string_view kSystemPowershell = "/mnt/c/Windows/System32/WindowsPowerShell/v1.0/powershell.exe";

// lstat does not follow links, so a symbolic link to powershell.exe is passed over.
bool regular_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string trimmed(std::string_view text) { return std::string(journal::trim_white_space(text)); }

// PowerShell process that answers on stdout, stdin the null device.
struct Ran {
  int status = 0;
  std::string out;
};
// Only a failure to run the process comes back as an error. A non-zero exit is still a Ran, so
// callers must check `status`.
spawn::OsResult<Ran> run_quiet(spawn::ChildCommand command) {
  auto run = remote::run_capped(std::move(command), std::nullopt);
  if (!run) return run.error();
  return Ran{run.value().output.status, std::move(run.value().output.stdout_bytes)};
}

}  // namespace

bool detect_wsl() {
  // The variable's presence is enough. Otherwise the kernel release decides, in lower case because
  // WSL kernels spell the name both "Microsoft" and "microsoft".
  if (std::getenv("WSL_DISTRO_NAME") != nullptr) return true;
  std::ifstream in("/proc/sys/kernel/osrelease");
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  std::string release = text.str();
  std::transform(release.begin(), release.end(), release.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return release.find("microsoft") != std::string::npos;
}

std::optional<fs::path> find_powershell() {
  // An explicit choice is used as given, before the WSL test and without checking that the file
  // exists.
  if (const char* given = std::getenv("YARVO_POWERSHELL")) return fs::path(given);
  if (!detect_wsl()) return std::nullopt;
  const char* path = std::getenv("PATH");
  const std::string dirs = path != nullptr ? path : "";
  // The last entry has no colon after it, so npos is cut to the length. "/a::/b" gives "/a", an
  // empty entry that is skipped, then "/b"; pos is then 7, past the length of 6, and the loop
  // ends.
  for (std::size_t pos = 0; pos <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', pos), dirs.size());
    const std::string dir = dirs.substr(pos, end - pos);
    if (!dir.empty() && regular_file(fs::path(dir) / "powershell.exe")) return fs::path(dir) / "powershell.exe";
    pos = end + 1;
  }
  // Still finds PowerShell when PATH carries no Windows directories.
  if (regular_file(fs::path(kSystemPowershell))) return fs::path(kSystemPowershell);
  return std::nullopt;
}

spawn::ChildCommand encoded_powershell(const fs::path& program, std::string_view script) {
  log::debug(kTarget, "powershell interop", {log::text("exe", utf8::from_path(program))});
  const std::string line = remote::powershell_encoded(script);
  // Takes the last word of the command line, which must therefore be the encoded script; base64
  // has no spaces, so the cut cannot fall inside it.
  const std::string b64 = line.substr(line.rfind(' ') + 1);
  spawn::ChildCommand command(program.string(),
                              {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand", b64});
  // The child starts from an empty environment and gets back only what is listed here. WSL_INTEROP
  // names the socket through which WSL starts Windows programs. WSLENV lists the variables WSL
  // shares with them, so it is set here and not inherited.
  command.env_clear = true;
  for (const char* name : {"PATH", "WSL_INTEROP", "WSL_DISTRO_NAME"}) {
    if (const char* value = std::getenv(name)) command.set_env(name, value);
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

Error interop_error(std::string_view host, std::string_view text) {
  return Error::ssh(host, "WSL interop: " + std::string(text));
}

Result<std::string> run_script(const fs::path& program, std::string_view host, std::string_view script) {
  auto answer = remote::run_with_input(encoded_powershell(program, script), "");
  if (!answer) {
    // An Ssh error is rebuilt so that its message names WSL interop; other kinds pass unchanged.
    if (const auto* ssh = answer.error().get_if<Error::Ssh>()) return interop_error(host, ssh->message);
    return std::move(answer).error();
  }
  return answer;
}

Result<std::string> call_with_install(const fs::path& program, std::string_view host, const Invocation& invocation) {
  const std::string stub = remote::ps_probe_call(invocation);
  auto first = run_script(program, host, stub);
  if (!first) return first;
  std::string text = journal::lossy_utf8(first.value());
  // Trimming serves the comparison only; the caller gets the untrimmed text. There is at most one
  // install: the second answer is returned whatever it says, so a failing install cannot loop.
  if (trimmed(text) != remote::kNeedsInstall) return text;
  log::info(kTarget, "installing the remote script on the Windows side", {log::text("host", std::string(host))});
  // The script itself travels on standard input, while the encoded command only receives it.
  auto installed = remote::run_with_input(encoded_powershell(program, remote::ps_install_command()),
                                          embedded::remote_ps1);
  if (!installed) return interop_error(host, installed.error().fmt_display());
  auto second = run_script(program, host, stub);
  if (!second) return second;
  return journal::lossy_utf8(second.value());
}

Result<std::string> call_windows_side(std::string_view host, const Invocation& invocation) {
  const auto program = find_powershell();
  if (!program) return Error::Usage{std::string(kNotFound)};
  return call_with_install(*program, host, invocation);
}

Result<std::string> windows_root(std::string_view root) {
  const std::string script =
      "$r = " + psquote::ps_quote(root) +
      "; if (-not [IO.Path]::IsPathRooted($r)) { $r = [IO.Path]::Combine([Environment]::GetFolderPath('UserProfile'), "
      "$r) }; [Console]::Out.Write([IO.Path]::GetFullPath($r))";
  auto command = powershell_command(script);
  if (!command) return std::move(command).error();
  auto ran = run_quiet(std::move(command).value());
  if (!ran) return Error::Usage{"cannot run powershell.exe: " + ran.error().message()};
  const std::string answer = trimmed(journal::lossy_utf8(ran.value().out));
  if (ran.value().status != 0 || answer.empty()) return Error::Usage{"powershell.exe did not report yarvo's directory"};
  return answer;
}

std::optional<std::string> wsl_path(std::string_view windows_path) {
  auto ran = run_quiet(spawn::ChildCommand("wslpath", {"-u", std::string(windows_path)}));
  if (!ran || ran.value().status != 0) return std::nullopt;
  // Only trailing white space is removed, such as wslpath's line break; leading spaces would
  // belong to the path.
  std::string answer = ran.value().out;
  while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.back()))) answer.pop_back();
  if (answer.empty()) return std::nullopt;
  return answer;
}

// Works on the text alone, so the path need not exist: /a/./b/../c/ becomes /a/c. A ".." at the
// root, or with nothing before it, is dropped.
fs::path normalize(const fs::path& path) {
  fs::path out;
  for (const auto& part : path) {
    if (part == ".") continue;
    if (part == "..") {
      if (out.has_filename()) out = out.parent_path();
      continue;
    }
    if (part.empty()) continue;
    out /= part;
  }
  return out;
}

Result<fs::path> guard_path(const fs::path& root, const fs::path& path) {
  const fs::path r = normalize(root);
  const fs::path p = normalize(path);
  auto ri = r.begin();
  auto pi = p.begin();
  for (; ri != r.end() && pi != p.end() && *ri == *pi; ++ri, ++pi) {
  }
  // The path must have all of the root's components and at least one more. With root /r/y, /r/y/z
  // passes, while /r/y itself, /r/yz and /r/y/../z are refused.
  if (ri == r.end() && pi != p.end()) return p;
  const std::string ptext = utf8::from_path(p);
  const std::string rtext = utf8::from_path(r);
  log::warn(kTarget, "path outside yarvo's root refused", {log::text("root", rtext), log::text("path", ptext)});
  return Error::Usage{ptext + " is outside yarvo's directory " + rtext + "; refusing to touch it"};
}

Result<fs::path> windows_worktree_path(std::string_view root, const std::vector<std::string>& parts) {
  auto windows = windows_root(root);
  if (!windows) return std::move(windows).error();
  const auto linux_side = wsl_path(windows.value());
  if (!linux_side) return Error::Usage{"wslpath cannot convert " + windows.value()};
  fs::path joined(*linux_side);
  for (const auto& part : parts) joined /= part;
  // Checked after joining because a part can leave the root: ".." climbs out, and an absolute part
  // such as "/etc" replaces everything before it.
  return guard_path(fs::path(*linux_side), joined);
}

}  // namespace yarvo::interop
