/*
 * Runs the doctor command from the probe to the exit status. run_doctor builds one probe from the
 * project's needs, sends it to the chosen hosts through pool::scoped_fan_out, and sorts the
 * outcomes into reports, one per host, and ProbedHost entries for those that answered. The CMake
 * checks then extend both, after which the report, the version drift table and the optional fixes
 * are produced from them. A ProbedHost points to its report by index, so reports must not be
 * reordered or erased from. Cached state is saved twice, after the probes and after the tool
 * versions are known.
 */
#include "doctor/command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "doctor/cmakecheck.hpp"
#include "doctor/fix_phase.hpp"
#include "doctor/mac.hpp"
#include "doctor/needs_check.hpp"
#include "doctor/toolchain.hpp"
#include "doctor/tools.hpp"
#include "doctor/windows.hpp"
#include "doctor/wsl_down.hpp"
#include "pool/clock.hpp"
#include "cli/log.hpp"
#include "platform/terminal.hpp"
#include "pool/pool.hpp"
#include "helper/protocol.hpp"
#include "helper/remote.hpp"
#include "sync/repo.hpp"
#include "run/env.hpp"
#include "run/road.hpp"
#include "helper/sshenv.hpp"

namespace yarvo::doctor {

namespace {

constexpr std::string_view kCommandTarget = "yarvo::doctor";

using projneeds::Ecosystem;
using projneeds::ProjectNeeds;

// Tests the configured system, not the route a call really took; code that depends on how the host
// was reached looks at the route instead.
bool is_windows(const HostConfig& host) { return host.os == config::Os::Windows; }

// The address the host is known by when it does not answer.
std::string address_text(const HostConfig& host) { return host.address.value_or(host.name); }

std::optional<std::filesystem::path> identity_of(const HostConfig& host) {
  if (!host.identity) return std::nullopt;
  return std::filesystem::path(*host.identity);
}

// What the probe of one host gave: its answer, or the error that made it
// unreachable.
using ProbeOutcome = Result<resolve::ResolvedCall>;

// Turns one answer into checks, then stores them twice: in the report that is printed and in the
// ProbedHost that later steps extend.
void add_probed(const ProjectNeeds& needs, resolve::ResolvedCall call, const HostConfig& host,
                std::vector<HostReport>& reports, std::vector<ProbedHost>& probed) {
  ProbeFacts facts = parse_probe_facts(call.output);
  // The route that answered decides which checks apply, whatever the config says about the host's
  // system.
  const bool windows_route = call.route != remote::HelperRoute::Unix;
  Checks checks = windows_route ? windows::check_windows_host(call.route, facts, projneeds::judges_rust(needs))
                                : check_host_tools(facts, needs);
  // probe_host appended this fact to the output when it could measure an offset. Without it, or if
  // it is not a number, the clock is not judged.
  if (const auto offset = fact(facts, "clock_offset_ms")) {
    if (const auto ms = signed_number(*offset)) {
      if (auto advice = facts::clock::clock_advice(*ms, windows_route)) {
        push_check(checks, "clock", CheckStatus::Warn, std::move(*advice));
      }
    }
  }
  // A call through Windows interop does not go over ssh, so the local ssh setup has no bearing on
  // it.
  if (call.route != remote::HelperRoute::WindowsInterop) {
    for (const auto& problem : sshenv::assess_local_ssh(call.target.address, call.target.port, identity_of(host))) {
      push_check(checks, "local ssh", CheckStatus::Warn, sshenv::display(problem));
    }
  }
  // Must come before the next statement, which moves call, checks and facts away. The push also
  // has to come first because the index stored there is the last one, reports.size() - 1.
  reports.push_back(HostReport::probed(checks, host.name, call.target.address,
                                       std::string(fact(facts, "os").value_or("unknown OS")),
                                       std::string(fact(facts, "arch").value_or("?"))));
  probed.push_back(ProbedHost{std::move(call), std::move(checks), host, std::move(facts), reports.size() - 1});
}

// Reports a host that gave no answer. Such a report has no checks to hang ssh problems on, so they
// go into local_problems, a set: the same text found for several hosts is printed once.
void add_unreachable(const Config& config, const HostConfig& host, const Error& error, resolve::Connector& connector,
                     std::vector<HostReport>& reports, std::set<std::string>& local_problems) {
  std::string reason = error.fmt_display();
  // For a host not configured as Windows, the Windows side at the same address is examined too,
  // and what that shows is worked into the reason.
  if (!is_windows(host)) {
    const ssh::SshTarget windows_side = windows_side_of(config, host);
    const std::uint16_t wsl_port = host.port.value_or(config.defaults.port);
    reason = wsl_down::render_findings(reason, wsl_down::diagnose(connector, windows_side, wsl_port));
  }
  reports.push_back(HostReport::unreachable(std::move(reason), host.name, host.address.value_or("")));
  for (const auto& problem :
       sshenv::assess_local_ssh(address_text(host), resolve::port_of(config, host), identity_of(host))) {
    local_problems.insert(sshenv::display(problem));
  }
}

// Each probed host's CMake checks, one host after another, when the work
// tree is a CMake project; the host's report gets a fresh copy of its checks.
void run_cmake_checks(const Paths& paths, render::ColorMode color, const Config& config, bool configure,
                      std::vector<HostReport>& reports, std::vector<ProbedHost>& probed) {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  // An unreadable working directory is passed on as an empty path, which leaves it to identify to
  // give no repository instead of ending the command here.
  auto repo = repo::identify(ec ? std::filesystem::path() : cwd);
  if (!repo || !cmakecheck::is_cmake_project(repo.value())) {
    // Said only when --configure was given: that user asked for something that will not happen,
    // while a plain doctor run outside a CMake project has nothing to explain.
    if (configure) render::note_line(color, "--configure: this is not a CMake project (no CMakeLists.txt at its root)");
    return;
  }
  const ssh::SshContext ssh_context = ssh::tool_context(paths);
  // The context refers to config, the repository and this function's locals, so it must not
  // outlive this call.
  const cmakecheck::Context context{
      config, repo.value(), configure,
      [&](remote::HelperCall& helper, std::string_view host, std::string_view run_id) -> Result<void> {
        auto synced =
            run::sync_work_tree(paths.state, config, repo.value(), host, helper, run_id, false, std::nullopt);
        if (!synced) return std::move(synced).error();
        return {};
      },
      &run::new_configure_run_id};
  for (ProbedHost& host : probed) {
    if (configure) {
      render::note_line(color,
                        fmt::format("configuring on {} (a snapshot, in yarvo's own scratch directory)", host.host.name));
    }
    remote::HelperHost helper(host.probe.target, ssh_context, host.probe.route);
    // Either sign of Windows is enough to make check_cmake return without checks: the configured
    // system or a route other than Unix.
    const cmakecheck::Host target{host.host.name,
                                  is_windows(host.host) || host.probe.route != remote::HelperRoute::Unix,
                                  host.probe.source};
    for (Check& check : cmakecheck::check_cmake(context, helper, target, host.facts)) {
      host.checks.push_back(std::move(check));
    }
    // The report holds its own copy of the checks, so it has to be refreshed after the additions;
    // otherwise the printed report and exit_status would miss the CMake results.
    reports[host.report].checks = host.checks;
  }
}

}  // namespace

// Builds both forms of the probe. The Unix line is the doctor verb with further shell probes
// appended, while the Windows form is the bare verb.
ProbeCommand probe_command(const Config& config, const ProjectNeeds& needs) {
  const Invocation verb = protocol::doctor(config.defaults.remote_root, projneeds::tool_names(needs));
  std::string line = remote::bash_call(verb);
  line = projneeds::append_toolchain_probe(needs, line);
  line = mac::append_mac_probe(line);
  line = mac::append_logind_probe(line, config.defaults.remote_root);
  // The helper's clock is read last, just before the answer goes back: the
  // verb and the probes take seconds, far too long for the middle of the
  // round trip to stand for the moment the verb read its clock.
  line += "; date +epoch=%s";
  return ProbeCommand{std::move(line), verb};
}

// Probes one host and appends locally known facts to its output as key=value lines, so that
// parse_probe_facts reads them like the host's own. The state is passed on writable to the address
// resolution, which is why the fan-out gives the worker a copy.
Result<resolve::ResolvedCall> probe_host(const Config& config, const HostConfig& host, state::State& state,
                                         const resolve::NameLookup& lookup, resolve::Connector& connector,
                                         const ProbeCommand& command) {
  const resolve::Resolution how{config, state, lookup, connector, ssh::HostKeyPolicy::Strict};
  resolve::TimedCall timed = resolve::timed_call_stages(how, host, command.windows, command.unix_line);
  if (!timed.result) return std::move(timed.result).error();
  resolve::ResolvedCall call = std::move(timed.result).value();
  // A Unix helper read its clock at the end (probe_command); a Windows one
  // as its verb's answer describes.
  const bool read_last = call.route == remote::HelperRoute::Unix;
  // If a call starts at 12:00:00 and takes 3 s, a Unix clock is compared with 12:00:03 and a
  // window of zero, since it was read at the very end. Any other route gets 12:00:00 and a window
  // of 3 s.
  const auto read_at =
      read_last ? timed.started_at + std::chrono::duration_cast<std::chrono::system_clock::duration>(timed.elapsed)
                : timed.started_at;
  const auto window = read_last ? std::chrono::steady_clock::duration::zero() : timed.elapsed;
  if (const auto offset = facts::clock::measure_offset(call.output, read_at, window)) {
    // The leading line feed keeps the fact on a line of its own even if the output does not end
    // with one.
    call.output += fmt::format("\nclock_offset_ms={}\n", *offset);
  }
  if (is_windows(host)) {
    windows::extra_facts(host, call, connector);
    return call;
  }
  call.output += fmt::format("\nwin_reserve_setting={}\n", config.helper_win_reserve(&host));
  return call;
}

// Gives 1 as soon as a host has no checks, which means it was unreachable, or has a FAIL check.
// Warnings alone leave it at 0.
int exit_status(const std::vector<HostReport>& reports) {
  for (const HostReport& report : reports) {
    if (!report.checks) return 1;
    for (const Check& check : *report.checks) {
      if (check.status == CheckStatus::Fail) return 1;
    }
  }
  return 0;
}

// Gives one column per probed host, in the same order, even if none of the tools was found there.
// Used both for the drift table and for the versions cached in the state.
std::vector<drift::HostColumn> host_tool_versions(const ProjectNeeds& needs, const std::vector<ProbedHost>& hosts) {
  const std::vector<std::string> tools = projneeds::tool_names(needs);
  std::vector<drift::HostColumn> columns;
  for (const ProbedHost& host : hosts) {
    drift::HostColumn column{host.host.name, {}};
    for (const std::string& tool : tools) {
      const auto value = fact(host.facts, "want." + tool);
      // An empty value counts like a missing one, so the column has no entry for that tool instead
      // of a blank version.
      if (value && !value->empty()) column.versions.emplace(tool, std::string(*value));
    }
    columns.push_back(std::move(column));
  }
  return columns;
}

// Returns no lines when there is nothing to compare, or when no tool drifts and all is false.
// local_version is a parameter, so a caller can supply versions without asking this machine.
Lines tool_drift_lines(bool plain, bool all, const ProjectNeeds& needs, const std::vector<ProbedHost>& hosts,
                       const LocalVersion& local_version) {
  const std::vector<std::string> tools = projneeds::tool_names(needs);
  if (tools.empty() || hosts.empty()) return {};
  const std::vector<drift::HostColumn> columns = host_tool_versions(needs, hosts);
  const std::vector<std::string> toolchain = projneeds::toolchain_tool_names(needs);
  std::vector<std::string> drifting;
  for (const std::string& tool : tools) {
    if (drift::compare_tool(tool, columns, toolchain)) drifting.push_back(tool);
  }
  if (!all && drifting.empty()) return {};
  std::map<std::string, std::string> local;
  for (const std::string& tool : tools) {
    // Asked after the early return above, so the local versions are not looked up when no table
    // will be shown. A tool without an answer is left out of the map.
    if (auto line = local_version(tool)) local.emplace(tool, std::move(*line));
  }
  // Starts with an empty line to set the table apart from the report printed before it.
  Lines lines{""};
  for (auto& line : drift::drift_table(tools, toolchain, columns, local, plain)) lines.push_back(std::move(line));
  if (!drifting.empty()) {
    lines.push_back(fmt::format("{} differ across the hosts; builds may behave differently depending on where they run.",
                                fmt::join(drifting, ", ")));
  }
  return lines;
}

void check_tool_drift(bool plain, render::ColorMode color, bool all, const ProjectNeeds& needs,
                      const std::vector<ProbedHost>& hosts) {
  render::print_lines(color, tool_drift_lines(plain, all, needs, hosts, &drift::local_tool_version));
}

// Finds the ssh target of the Windows system that shares the host's address. The first configured
// Windows host with ssh transport and exactly that address wins, with its own user, port and
// identity.
ssh::SshTarget windows_side_of(const Config& config, const HostConfig& host) {
  const std::string address = address_text(host);
  for (const HostConfig& other : config.host) {
    if (is_windows(other) && other.transport == config::Transport::Ssh && other.address && *other.address == address) {
      ssh::SshTarget target{other.name, address, other.port.value_or(22), other.user, std::nullopt};
      if (other.identity) target.identity = std::filesystem::path(*other.identity);
      return target;
    }
  }
  // No such host is configured, so a target is made up from this host's user and identity. The
  // port is 22 and not host.port, which belongs to the host itself: for "box" with port 2222 the
  // result is "box-windows" on port 22.
  ssh::SshTarget target{fmt::format("{}-windows", host.name), address, 22, host.user, std::nullopt};
  if (host.identity) target.identity = std::filesystem::path(*host.identity);
  return target;
}

Result<int> run_doctor(const Paths& paths, bool plain, render::ColorMode color, const cli::DoctorArgs& args,
                       const resolve::NameLookup& lookup, resolve::Connector& connector, Outside outside) {
  // Refused before anything is loaded or probed, because sudo could not ask for its password later
  // on.
  if (args.rsudo && !platform::is_terminal(stdin)) {
    return Error(Error::Usage{"--rsudo needs an interactive terminal so the host's sudo can ask for the password"});
  }
  auto loaded = Config::load(paths::config_toml(paths));
  if (!loaded) return std::move(loaded).error();
  const Config& config = loaded.value();

  auto chosen = config.chosen_hosts(args.host);
  if (!chosen) return std::move(chosen).error();
  const std::vector<const HostConfig*>& hosts = chosen.value();
  if (hosts.empty()) {
    render::note_line(color, "no hosts configured; add one with `yarvo host add NAME`");
    return 1;
  }

  auto scanned = project_needs();
  if (!scanned) return std::move(scanned).error();
  ProjectNeeds& needs = scanned.value();
  // Set only if the caller allows a helper-only doctor and the scan found no ecosystem; a project
  // with needs of its own is judged by them. It has to be set before the summary and the probe are
  // made from needs.
  needs.helper_only = outside == Outside::HelperOnly && needs.ecosystems.empty();
  render::note_line(color, projneeds::needs_summary(needs));

  const ProbeCommand command = probe_command(config, needs);

  const auto hosts_file = paths::hosts_json(paths);
  auto state_loaded = state::State::load(hosts_file);
  if (!state_loaded) return std::move(state_loaded).error();
  state::State& state = state_loaded.value();
  // Each save merges what this command changed since the last one into the
  // file as it is then: a host removed or a mismatch remembered by another
  // command while the probes ran stays as that command left it.
  state::State saved_state = state;
  const auto save_changes = [&](std::string_view what) {
    auto saved =
        state::update(paths, [&](state::State& fresh) { state::apply_changes(saved_state, state, fresh); });
    // A failed save is a warning, not the end of the command. saved_state then stays as it was, so
    // the next save carries the unsaved changes again.
    if (!saved) {
      log::warn(kCommandTarget, what, {{"error", saved.error().fmt_display()}});
      return;
    }
    saved_state = state;
  };

  const pool::HostWork<ProbeOutcome> work = [&](const HostConfig& host, state::State& copy) -> ProbeOutcome {
    return probe_host(config, host, copy, lookup, connector, command);
  };
  // The references captured by the worker have to stay valid until the hosts are done, and the
  // results are gathered before the next line saves the addresses.
  auto outcomes = pool::scoped_fan_out<ProbeOutcome>(hosts, state, work);
  save_changes("cannot cache host addresses");

  std::vector<HostReport> reports;
  std::vector<ProbedHost> probed;
  std::set<std::string> local_problems;
  for (auto& [outcome, host] : outcomes) {
    if (outcome) {
      add_probed(needs, std::move(outcome).value(), *host, reports, probed);
    } else {
      add_unreachable(config, *host, outcome.error(), connector, reports, local_problems);
    }
  }

  // Runs before anything is printed or returned, so the CMake checks count for --explain, the
  // report, the fixes and the exit status alike.
  run_cmake_checks(paths, color, config, args.configure, reports, probed);

  for (const std::string& problem : local_problems) {
    render::tagged_line(color, render::styles::warning, "warning", fmt::format("local ssh: {}", problem));
  }

  // With --explain the command ends here: no report or drift table, no tool versions cached and no
  // fixes, even if --fix was given too. The host addresses have already been saved.
  if (args.explain) {
    render::print_lines(color, render_explain(reports, *args.explain));
    return exit_status(reports);
  }

  render::print_lines(color, render_report(reports, args.all, plain));
  check_tool_drift(plain, color, args.all, needs, probed);

  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  // Stays empty when the working directory cannot be read or is in no repository; the versions are
  // then recorded under the empty id.
  std::string repo_id;
  if (!ec) {
    if (auto repo = repo::identify(cwd)) repo_id = repo.value().id;
  }
  const std::uint64_t now = state::now_unix_secs();
  for (auto& column : host_tool_versions(needs, probed)) {
    // Hosts that did not answer have no column, so this loop leaves their earlier cached versions
    // alone.
    state.set_tool_versions(column.name, repo_id, now, std::move(column.versions));
  }
  save_changes("cannot cache tool versions");

  if (args.fix) {
    // Repeats the first probe with the same command, so the facts after a fix can be compared with
    // those from before it.
    const Reprobe reprobe = [&](const HostConfig& host, state::State& copy) {
      return probe_host(config, host, copy, lookup, connector, command);
    };
    const WindowsRunnerFor windows_runner = windows_host_runners(config, paths, args);
    fix_phase(FixContext{paths, plain, color, args, state, needs, reprobe, windows_runner}, reports, probed);
  }
  // Worked out after the fix phase, from the same reports that phase was given.
  return exit_status(reports);
}

}  // namespace yarvo::doctor
