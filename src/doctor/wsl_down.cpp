/*
 * Asks the Windows side of a machine why the WSL helper on it is silent, and turns the answers
 * into warnings with a next step in their text. `diagnose` drives it: it runs `wsl.exe`, then
 * `schtasks.exe`, each wrapped by `bounded_ps_command` and sent through `run_on_windows`, and
 * feeds the text to the two parsers. A failed or timed-out `wsl.exe` call ends the diagnosis with
 * a single finding, while trouble with `schtasks.exe` is logged and the diagnosis goes on.
 * `render_findings` then joins the findings to the caller's reason for display.
 */
#include "doctor/wsl_down.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "config/config.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "cli/log.hpp"
#include "helper/remote_ps.hpp"
#include "error/ssh_failure.hpp"

namespace yarvo::doctor::wsl_down {

namespace {

constexpr std::string_view kTarget = "yarvo::doctor::wsl_down";

// Inside a PowerShell single-quoted string nothing is expanded and a quote is written twice, so
// `a'b` becomes `'a''b'` and `$x` stays literal text.
std::string ps_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// The fallback keeps the parentheses around the reason in the login finding from being empty. Text
// without a line break is taken whole, since `find` then gives `npos`.
std::string first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line.empty() ? std::string("no detail") : std::string(line);
}

// Without a user the bare address is returned, which leaves the choice of login name to ssh.
std::string login_of(const ssh::SshTarget& target) {
  return target.user ? fmt::format("{}@{}", *target.user, target.address) : target.address;
}

// Findings are always warnings with both optional fields empty: the advice is part of the detail
// text, not a step that could be run.
Check finding(std::string_view name, std::string detail) {
  return Check{std::string(name), std::move(detail), std::nullopt, std::nullopt, CheckStatus::Warn};
}

// The detail spans several lines, which `render_findings` indents. The limit is shown in whole
// seconds, so 10000 ms reads as 10 s; a limit that isn't a multiple of 1000 would be rounded down.
Check wsl_service_finding(const ssh::SshTarget& target) {
  return finding(
      "wsl service",
      fmt::format("WSL service is not responding: wsl.exe did not finish in {} s on {} and was killed there. Recover "
                  "on the helper, in an administrator PowerShell, in this order:\n"
                  "1. Stop-Process -Name wsl -Force   (stuck wsl.exe processes)\n"
                  "2. Stop-Process -Name sshd -Force; Start-Service sshd   (stuck Windows OpenSSH sessions; refuses "
                  "new logins while they pile up)\n"
                  "3. wsl --shutdown\n"
                  "4. Stop-Process -Name wslservice -Force   (last resort; the service restarts on the next wsl call)\n"
                  "then retry `yarvo doctor`; see docs/troubleshooting.md",
                  kTimeLimitMs / 1000, target.address));
}

// Neither a failed call nor a timeout is passed on, so that the distro findings can still be
// given. An empty result therefore stands for a failed call, a hang or a helper with no matching
// task; only the log tells them apart.
std::vector<KeepaliveTask> read_tasks(resolve::Connector& connector, const ssh::SshTarget& target) {
  auto listed = run_on_windows(connector, target,
                               bounded_ps_command("schtasks.exe", {"/query", "/v", "/fo", "list"}, kTimeLimitMs));
  if (!listed) {
    log::warn(kTarget, "cannot list scheduled tasks",
              {log::text("host", target.name), log::text("why", listed.error().text)});
    return {};
  }
  // A killed `schtasks.exe` still counts as a successful ssh call, so the marker has to be looked
  // for before the text is parsed.
  if (timed_out(listed.value())) {
    log::warn(kTarget, "schtasks hung on the helper and was killed there", {log::text("host", target.name)});
    return {};
  }
  return parse_keepalive_tasks(listed.value());
}

}  // namespace

std::vector<std::string> quote_ps_args(const std::vector<std::string>& args) {
  std::vector<std::string> quoted;
  quoted.reserve(args.size());
  for (const auto& arg : args) quoted.push_back(ps_literal(arg));
  return quoted;
}

// The program's output goes to temporary files, because `Start-Process` redirects to files and the
// script must stay free to wait with a limit. On time, only standard output is printed; standard
// error is captured and dropped. On timeout, `taskkill /T` ends the process together with its
// children, and `Kill` is a second try whose exception is swallowed, since the process may be gone
// by then. `finally` removes both files either way. With `wsl.exe` and 10000 the timeout text is
// `yarvo-timeout: wsl.exe did not finish in 10000 ms and was killed`.
std::string bounded_ps_command(std::string_view program, const std::vector<std::string>& args,
                               std::uint32_t limit_ms) {
  // Doubled braces are fmt's escape for the single ones PowerShell needs. The quoted arguments are
  // joined with commas, which PowerShell reads as an array: `'-l','-v'`.
  return fmt::format(
      "$ErrorActionPreference = 'SilentlyContinue'\n"
      "$sys = Join-Path $env:SystemRoot 'System32'\n"
      "$out = [IO.Path]::GetTempFileName()\n"
      "$err = [IO.Path]::GetTempFileName()\n"
      "try {{\n"
      "  $p = Start-Process -FilePath (Join-Path $sys {0}) -ArgumentList {1} -NoNewWindow -PassThru "
      "-RedirectStandardOutput $out -RedirectStandardError $err\n"
      "  if ($p.WaitForExit({2})) {{\n"
      "    [Console]::Out.Write([IO.File]::ReadAllText($out))\n"
      "  }} else {{\n"
      "    & (Join-Path $sys 'taskkill.exe') /T /F /PID $p.Id | Out-Null\n"
      "    try {{ $p.Kill() }} catch {{ }}\n"
      "    [Console]::Out.Write(\"{3}: \" + {0} + \" did not finish in {2} ms and was killed`n\")\n"
      "  }}\n"
      "}} finally {{\n"
      "  Remove-Item -LiteralPath $out, $err -Force -ErrorAction SilentlyContinue\n"
      "}}\n",
      ps_literal(program), fmt::join(quote_ps_args(args), ","), limit_ms, kTimeoutMarker);
}

// `wsl.exe` commonly writes UTF-16, which read as single bytes leaves a NUL after each ASCII
// character: `U`, NUL, `b`, NUL becomes `Ub` here. Without this the word comparisons in the
// parsers would fail. Bytes that don't decode become U+FFFD and are dropped with the rest.
std::string clean_output(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : utf8::decode_lossy(text)) {
    if (c == U'\0' || c == U'\r' || c == U'\uFEFF' || c == U'\uFFFD') continue;
    utf8::append(out, c);
  }
  return out;
}

// An error here means the ssh call itself failed. A program killed at its time limit comes back as
// ordinary text holding the marker, so callers have to check `timed_out` before they parse.
base::Result<std::string, resolve::CallFailure> run_on_windows(resolve::Connector& connector,
                                                                  const ssh::SshTarget& target,
                                                                  std::string_view script) {
  auto answer = connector.call(target, ssh::HostKeyPolicy::Strict, remote::powershell_encoded(script));
  if (!answer) return std::move(answer).error();
  return clean_output(answer.value());
}

bool timed_out(std::string_view text) { return text.find(kTimeoutMarker) != std::string_view::npos; }

// Accepts a row of exactly three words that ends in a number. `* Ubuntu Stopped 2` gives the name
// `Ubuntu`, the state `Stopped` and `is_default` true; blank lines and prose give nothing.
std::optional<WslDistro> parse_wsl_list_line(std::string_view line) {
  line = utf8::trim_white_space(line);
  WslDistro distro;
  distro.is_default = line.starts_with('*');
  while (line.starts_with('*')) line.remove_prefix(1);
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < line.size();) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) words.push_back(line.substr(i, j - i));
    i = j;
  }
  // The count is tested first because `words[1]` and `words[2]` are read right after it. The
  // heading row also has three words and is turned away by its `STATE` column.
  if (words.size() != 3 || words[1] == "STATE") return std::nullopt;
  // Requiring digits in the last column also rejects a heading or a three-word message in another
  // wording.
  for (char c : words[2]) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  distro.name = std::string(words[0]);
  distro.state = std::string(words[1]);
  return distro;
}

// Walks the `key: value` lines of the listing as a small state machine: a `TaskName` line selects
// a task or switches collection off, and the lines after it belong to that choice. A name that
// comes up again, as for a task with several triggers, is merged into its first entry.
std::vector<KeepaliveTask> parse_keepalive_tasks(std::string_view text) {
  std::vector<KeepaliveTask> tasks;
  // The position of the task whose lines these are; none while the lines
  // belong to some other task.
  std::size_t current = 0;
  // `current` may be used as an index only while this is true, since `tasks` can still be empty.
  // An index also stays valid when `push_back` moves the elements, which a pointer would not.
  bool in_task = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The split is at the first colon, so `Repeat: Every: 0 Hour(s), 5 Minute(s)` gives the key
    // `Repeat` and a value that still begins with `Every:`.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = utf8::trim_white_space(line.substr(0, colon));
    const std::string_view value = utf8::trim_white_space(line.substr(colon + 1));
    if (key == "TaskName") {
      std::string_view name = value;
      if (const auto slash = name.rfind('\\'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
      std::string_view base = name;
      // The suffix is seven characters long and is cut from `base` only. The entry keeps its full
      // name, so a task and its ` (boot)` twin stay two entries.
      if (base.ends_with(" (boot)")) base.remove_suffix(7);
      // The space before `WSL` in the second test demands a whole-word prefix: `my WSL Keepalive`
      // matches, `myWSL Keepalive` doesn't.
      in_task = base == "WSL Keepalive" || base.ends_with(" WSL Keepalive");
      if (!in_task) continue;
      const auto it = std::find_if(tasks.begin(), tasks.end(), [&](const KeepaliveTask& t) { return t.name == name; });
      if (it == tasks.end()) {
        tasks.push_back(KeepaliveTask{std::string(name), "", "", false});
        current = tasks.size() - 1;
      } else {
        current = static_cast<std::size_t>(it - tasks.begin());
      }
    } else if (!in_task) {
      continue;
    } else if (key == "Status") {
      // For a task listed more than once the last status and result win, whereas `repeats` is only
      // ever switched on, so one repeating trigger is enough.
      tasks[current].status = std::string(value);
    } else if (key == "Last Result") {
      tasks[current].last_result = std::string(value);
    } else if (key == "Repeat" && value.starts_with("Every:")) {
      const std::string_view every = utf8::trim_white_space(value.substr(6));
      if (!every.empty() && every != "N/A" && every != "Disabled") tasks[current].repeats = true;
    }
  }
  return tasks;
}

// Separates the cases step by step: nothing answers, the login fails, WSL hangs, or WSL lists its
// distros. The first three return one finding each; the last returns two, one on the distro and
// one on the keepalive task.
Checks diagnose(resolve::Connector& connector, const ssh::SshTarget& target, std::uint16_t wsl_port) {
  log::info(kTarget, "asking Windows about an unreachable WSL helper",
            {log::text("host", target.name), log::text("address", target.address),
             {"wsl_port", std::to_string(wsl_port)}});
  auto listed = run_on_windows(connector, target, bounded_ps_command("wsl.exe", {"-l", "-v"}, kTimeLimitMs));
  if (!listed) {
    const resolve::CallFailure& failure = listed.error();
    // Unreachable is the one failure read as a silent machine. Other failures are taken as an
    // answer from it, which leaves the state of WSL unknown.
    if (failure.failure == ssh::SshFailure::Unreachable) {
      log::warn(kTarget, "nothing answers at the address", {log::text("host", target.name), log::text("why", failure.text)});
      return {finding("machine",
                      fmt::format("unreachable: nothing answers at {} on port {} (WSL) or {} (Windows ssh); it is off, "
                                  "asleep, off the network or blocked, which is not the same as WSL being stopped",
                                  target.address, wsl_port, target.port))};
    }
    log::warn(kTarget, "Windows ssh answers but refuses the login",
              {log::text("host", target.name), {"failure", std::string(ssh::debug_name(failure.failure))}});
    // Calls are made with the strict host key policy, so an unknown key stops them; only then does
    // the text explain how to get the key pinned.
    const std::string hint =
        failure.failure == ssh::SshFailure::HostKeyUnknown
            ? fmt::format("; its host key is not pinned: check `ssh -p {} {} wsl -l -v` by hand once, or add it with "
                          "`yarvo host add`",
                          target.port, target.address)
            : std::string();
    return {finding("windows ssh",
                    fmt::format("the machine answers on port {} but yarvo cannot log in to Windows ({}){}; cannot tell "
                                "whether WSL is stopped",
                                target.port, first_line(failure.text), hint))};
  }
  const std::string& output = listed.value();
  if (timed_out(output)) {
    log::warn(kTarget, "wsl.exe hung on the helper and was killed there", {log::text("host", target.name)});
    return {wsl_service_finding(target)};
  }
  const std::vector<KeepaliveTask> tasks = read_tasks(connector, target);
  // The tasks are read before the distros are judged because the command offered for a stopped
  // distro names the task. The fallback name keeps that command complete when no task was found.
  const std::string task_name = tasks.empty() ? std::string("WSL Keepalive") : tasks.front().name;

  std::vector<WslDistro> distros;
  std::string_view rest = output;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    if (auto d = parse_wsl_list_line(rest.substr(0, end))) distros.push_back(std::move(*d));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  Checks findings;
  if (distros.empty()) {
    findings.push_back(finding("wsl distro", fmt::format("Windows answers but `wsl -l -v` lists no distro; run `ssh -p "
                                                         "{} {} wsl -l -v` by hand",
                                                         target.port, target.address)));
  } else {
    // The default distro is judged, or the first one listed when none carries the star; the branch
    // guarantees that `front` exists.
    const auto chosen_it =
        std::find_if(distros.begin(), distros.end(), [](const WslDistro& d) { return d.is_default; });
    const WslDistro& chosen = chosen_it == distros.end() ? distros.front() : *chosen_it;
    // Lowering the case lets `Stopped` match and also gives the wording used in the other message,
    // such as `is running`.
    const std::string state = text::ascii_lower(chosen.state);
    if (state == "stopped") {
      findings.push_back(finding(
          "wsl distro",
          fmt::format("WSL distro {} is stopped (Windows answers, WSL ssh port {} does not); start the keepalive: {}",
                      chosen.name, wsl_port,
                      fmt::format("ssh -p {} {} schtasks /run /tn \"{}\"", target.port, login_of(target), task_name))));
    } else {
      findings.push_back(finding("wsl distro",
                                 fmt::format("WSL distro {} is {}, yet its ssh port {} does not answer; check sshd and "
                                             "the firewall rule inside and outside WSL",
                                             chosen.name, state, wsl_port)));
    }
  }
  // One repeating task anywhere in the list settles the matter, even behind a boot task. The first
  // task is reported only when none repeats.
  const auto repeating = std::find_if(tasks.begin(), tasks.end(), [](const KeepaliveTask& t) { return t.repeats; });
  if (repeating != tasks.end()) {
    findings.push_back(finding("keepalive task", fmt::format("{} repeats (status {}, last result {})", repeating->name,
                                                             repeating->status, repeating->last_result)));
  } else if (!tasks.empty()) {
    const KeepaliveTask& t = tasks.front();
    findings.push_back(finding(
        "keepalive task",
        fmt::format("{} has only a boot or logon trigger (status {}, last result {}): a WSL shutdown leaves the helper "
                    "offline until the next boot; re-run yarvo-setup install to replace it with the repeating task",
                    t.name, t.status, t.last_result)));
  } else {
    findings.push_back(finding("keepalive task", "no WSL Keepalive scheduled task found; run yarvo-setup install on the host"));
  }
  return findings;
}

// A detail of `a`, line break, `b` under the name `n` is shown as `n: a` with `b` on its own line,
// eight spaces in. With no findings the reason comes back unchanged.
std::string render_findings(std::string_view reason, const Checks& findings) {
  std::string text(reason);
  for (const Check& f : findings) {
    std::string detail;
    for (char c : f.detail) {
      detail += c;
      if (c == '\n') detail += "        ";
    }
    text += fmt::format("\n    {}: {}", f.name, detail);
  }
  return text;
}

}  // namespace yarvo::doctor::wsl_down
