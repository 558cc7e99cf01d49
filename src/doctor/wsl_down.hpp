#pragma once
// Why a WSL helper does not answer, asked of the same machine's Windows side
// over ssh: the WSL distributions' states and the keep-alive task, each read
// through PowerShell under a hard time limit, since a hung WSL service is
// often the failure being diagnosed. Never fails: what it cannot learn
// becomes a finding.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doctor/check.hpp"
#include "helper/resolve/guarded.hpp"
#include "helper/ssh/ssh.hpp"

namespace yarvo::doctor::wsl_down {

inline constexpr std::string_view kTimeoutMarker = "yarvo-timeout";
inline constexpr std::uint32_t kTimeLimitMs = 10000;

struct KeepaliveTask {
  std::string name;  // without its folder, " (boot)" kept
  std::string status;
  std::string last_result;
  bool repeats = false;
  bool operator==(const KeepaliveTask&) const = default;
};

struct WslDistro {
  std::string name;
  std::string state;
  bool is_default = false;
  bool operator==(const WslDistro&) const = default;
};

// Each argument as a PowerShell single-quoted literal: ASCII "'" doubled.
std::vector<std::string> quote_ps_args(const std::vector<std::string>& args);

// The script that starts a System32 program with a time limit and prints the
// timeout marker when it had to kill it.
std::string bounded_ps_command(std::string_view program, const std::vector<std::string>& args,
                               std::uint32_t limit_ms);

// The command's output text (NULs, CRs, BOMs and U+FFFD removed), or the
// failure of the ssh call. Only a pinned host key is accepted.
base::Result<std::string, resolve::CallFailure> run_on_windows(resolve::Connector& connector,
                                                                  const ssh::SshTarget& target,
                                                                  std::string_view script);

// The output without U+0000, U+000D, U+FEFF and U+FFFD.
std::string clean_output(std::string_view text);

bool timed_out(std::string_view text);
std::optional<WslDistro> parse_wsl_list_line(std::string_view line);
std::vector<KeepaliveTask> parse_keepalive_tasks(std::string_view text);

// The findings about the machine behind `target` (its Windows ssh side) for
// a WSL helper on `wsl_port`.
Checks diagnose(resolve::Connector& connector, const ssh::SshTarget& target, std::uint16_t wsl_port);

// The reason, then "\n    NAME: DETAIL" per finding, later lines of a
// detail indented by eight.
std::string render_findings(std::string_view reason, const Checks& findings);

}  // namespace yarvo::doctor::wsl_down
