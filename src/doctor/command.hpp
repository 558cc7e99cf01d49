#pragma once
// `yarvo doctor`: probes every chosen helper at once through the helper
// script's `doctor` verb, turns each answer into named checks, adds what only
// this machine can tell (its own ssh set-up, the helper's clock), diagnoses a
// WSL helper that does not answer, prints the report or one check's
// explanation, compares tool versions across the hosts and caches them in
// hosts.json. Exit status 1 when a host did not answer, a check failed or no
// host is configured.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "config/config.hpp"
#include "doctor/check.hpp"
#include "doctor/probed.hpp"
#include "project/projneeds.hpp"
#include "doctor/report.hpp"
#include "project/drift.hpp"
#include "error/error.hpp"
#include "config/paths.hpp"
#include "cli/render.hpp"
#include "helper/resolve/resolve.hpp"
#include "helper/spawn.hpp"
#include "config/state.hpp"

namespace yarvo::doctor {

// The probe, composed once for all hosts: the Unix command line (the verb
// and the appended probes) and the Windows invocation.
struct ProbeCommand {
  std::string unix_line;
  Invocation windows;
};

// The `doctor` verb's words (the remote root, then the needed tools) and the
// line with the toolchain, security-module and logind probes appended.
ProbeCommand probe_command(const Config& config, const projneeds::ProjectNeeds& needs);

// One host's timed probe. The answer gains "clock_offset_ms" when the clock
// could be measured, then a Windows helper's extra facts, else
// "win_reserve_setting".
Result<resolve::ResolvedCall> probe_host(const Config& config, const HostConfig& host, state::State& state,
                                         const resolve::NameLookup& lookup, resolve::Connector& connector,
                                         const ProbeCommand& command);

// 1 when a report is unreachable or holds a FAIL check, else 0.
int exit_status(const std::vector<HostReport>& reports);

// Each probed host's versions of the needed tools ("want.TOOL" facts).
std::vector<drift::HostColumn> host_tool_versions(const projneeds::ProjectNeeds& needs,
                                                  const std::vector<ProbedHost>& hosts);

// The drift table and its closing line, when tools differ (or with `all`).
// `local_version` asks this machine for a tool's version line.
using LocalVersion = std::function<std::optional<std::string>(const std::string& tool)>;
Lines tool_drift_lines(bool plain, bool all, const projneeds::ProjectNeeds& needs,
                       const std::vector<ProbedHost>& hosts, const LocalVersion& local_version);
void check_tool_drift(bool plain, render::ColorMode color, bool all, const projneeds::ProjectNeeds& needs,
                      const std::vector<ProbedHost>& hosts);

// The WSL diagnosis's Windows side of an unreachable non-Windows host: the
// first configured Windows ssh host at the same address, else NAME-windows on
// port 22 with the host's own user and identity.
ssh::SshTarget windows_side_of(const Config& config, const HostConfig& host);

// What the doctor judges where no project files are recognised: yarvo's own
// needs as a user of `yarvo run -- cargo test` meets them (the command's),
// or only what the helper itself needs (the doctor that `add` runs, which
// must not fail a working helper for a toolchain no project asked for).
enum class Outside { OwnNeeds, HelperOnly };

// The handler.
Result<int> run_doctor(const Paths& paths, bool plain, render::ColorMode color, const cli::DoctorArgs& args,
                       const resolve::NameLookup& lookup, resolve::Connector& connector,
                       Outside outside = Outside::OwnNeeds);

}  // namespace yarvo::doctor
