/*
 * Runs PowerShell scripts on the Windows side of a WSL machine and turns Windows directories into
 * Linux paths that can be touched from here. A remote call goes out as a small stub; if the stub
 * answers that the script is not installed, the embedded script is sent over and the stub is run
 * again. Worktree paths take another route: PowerShell makes the root absolute, wslpath converts
 * it, and a lexical check confines the joined result to that root.
 */
#include "helper/interop/interop.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "helper/embedded.hpp"
#include "cli/log.hpp"
#include "helper/psquote.hpp"
#include "helper/remote.hpp"
#include "helper/remote_ps.hpp"

namespace yarvo::interop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInteropTarget = "yarvo::interop";

std::string trimmed(std::string_view text) { return std::string(utf8::trim_white_space(text)); }

// PowerShell process that answers on stdout, stdin the null device.
struct Ran {
  int status = 0;
  std::string out;
};
spawn::OsResult<Ran> run_quiet(spawn::ChildCommand command) {
  auto run = remote::run_capped(std::move(command), std::nullopt);
  if (!run) return run.error();
  return Ran{run.value().output.status, std::move(run.value().output.stdout_bytes)};
}

}  // namespace

Error interop_error(std::string_view host, std::string_view text) {
  return Error::ssh(host, "WSL interop: " + std::string(text));
}

// Runs the script with empty input. An ssh-class failure is rebuilt to carry the interop prefix;
// other classes pass through unchanged.
Result<std::string> run_script(const fs::path& program, std::string_view host, std::string_view script) {
  auto answer = remote::run_with_input(encoded_powershell(program, script), "");
  if (!answer) {
    if (const auto* ssh = answer.error().get_if<Error::Ssh>()) {
      Error error = interop_error(host, ssh->message);
      // The rebuilt error starts without the original's exit status, so it is copied over for
      // callers that look at it.
      error.get_if<Error::Ssh>()->exit_status = ssh->exit_status;
      return error;
    }
    return std::move(answer).error();
  }
  return answer;
}

// `starts`, when set, is called before each stub run but not before the install. The answer is
// returned untrimmed.
Result<std::string> call_with_install(const fs::path& program, std::string_view host, const Invocation& invocation,
                                      const AttemptStarts& starts) {
  const std::string stub = remote::ps_probe_call(invocation);
  if (starts) starts();
  auto first = run_script(program, host, stub);
  if (!first) return first;
  std::string text = utf8::lossy(first.value());
  // Trimming is for this comparison only: line ends around the marker must not hide it.
  if (trimmed(text) != remote::kNeedsInstall) return text;
  log::info(kInteropTarget, "installing the remote script on the Windows side", {log::text("host", std::string(host))});
  auto installed = remote::run_with_input(encoded_powershell(program, remote::ps_install_command()),
                                          embedded::remote_ps1);
  if (!installed) return interop_error(host, installed.error().fmt_display());
  if (starts) starts();
  // One retry only: a second answer is returned whatever it says, so a repeated install marker
  // cannot cause a loop.
  auto second = run_script(program, host, stub);
  if (!second) return second;
  return utf8::lossy(second.value());
}

Result<std::string> call_windows_side(std::string_view host, const Invocation& invocation, const AttemptStarts& starts) {
  const auto program = find_powershell();
  if (!program) return Error::Usage{std::string(kNotFound)};
  return call_with_install(*program, host, invocation, starts);
}

// A relative root is taken from the Windows user's profile: with a profile of C:\Users\me, "work"
// becomes C:\Users\me\work.
Result<std::string> windows_root(std::string_view root) {
  const std::string script =
      "$r = " + psquote::ps_quote(root) +
      "; if (-not [IO.Path]::IsPathRooted($r)) { $r = [IO.Path]::Combine([Environment]::GetFolderPath('UserProfile'), "
      "$r) }; [Console]::Out.Write([IO.Path]::GetFullPath($r))";
  auto command = powershell_command(script);
  if (!command) return std::move(command).error();
  auto ran = run_quiet(std::move(command).value());
  if (!ran) return Error::Usage{"cannot run powershell.exe: " + ran.error().message()};
  const std::string answer = trimmed(utf8::lossy(ran.value().out));
  // A script that fails or prints only white space gives an error, so an empty root never reaches
  // wslpath.
  if (ran.value().status != 0 || answer.empty()) return Error::Usage{"powershell.exe did not report yarvo's directory"};
  return answer;
}

std::optional<std::string> wsl_path(std::string_view windows_path) {
  auto ran = run_quiet(spawn::ChildCommand("wslpath", {"-u", std::string(windows_path)}));
  if (!ran || ran.value().status != 0) return std::nullopt;
  std::string answer = ran.value().out;
  while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.back()))) answer.pop_back();
  if (answer.empty()) return std::nullopt;
  return answer;
}

// Purely lexical, without looking at the disk: "/a/./b/../c/" becomes "/a/c".
fs::path normalize(const fs::path& path) {
  fs::path out;
  for (const auto& part : path) {
    if (part == ".") continue;
    if (part == "..") {
      // "/" has no filename, so ".." at the top stays there.
      if (out.has_filename()) out = out.parent_path();
      continue;
    }
    // A trailing slash yields an empty last part; appending it would add a component and upset the
    // comparison in guard_path.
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
  // Whole components are compared, so with root /mnt/c/y both /mnt/c/yy and /mnt/c/y/../z are
  // refused. The root itself is refused too, since the path must have something left over.
  if (ri == r.end() && pi != p.end()) return p;
  const std::string ptext = utf8::from_path(p);
  const std::string rtext = utf8::from_path(r);
  log::warn(kInteropTarget, "path outside yarvo's root refused", {log::text("root", rtext), log::text("path", ptext)});
  return Error::Usage{ptext + " is outside yarvo's directory " + rtext + "; refusing to touch it"};
}

Result<fs::path> windows_worktree_path(std::string_view root, const std::vector<std::string>& parts) {
  auto windows = windows_root(root);
  if (!windows) return std::move(windows).error();
  const auto linux_side = wsl_path(windows.value());
  if (!linux_side) return Error::Usage{"wslpath cannot convert " + windows.value()};
  fs::path joined(*linux_side);
  // An absolute part replaces everything joined so far and ".." climbs out, so the guard must run
  // after the last part.
  for (const auto& part : parts) joined /= part;
  return guard_path(fs::path(*linux_side), joined);
}

}  // namespace yarvo::interop
