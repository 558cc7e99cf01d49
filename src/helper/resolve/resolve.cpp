/*
 * Finds an address at which a host's helper answers, and returns the answer together with that
 * address. By route, a call goes to this machine's Windows side or walks the stages in kStages,
 * trying each new candidate through the connector until one answers or the helper itself fails.
 * The Windows ssh route first sends a probe, and may install the script and send the verb again.
 * An Attempt pointer runs down all these paths for the timed entry points; the untimed ones pass
 * null. Answers and helper failures from the stages both store the address in how.state, which the
 * first stage reads on the next call.
 */
#include "helper/resolve/resolve.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/utf8.hpp"
#include "helper/interop/interop.hpp"
#include "cli/log.hpp"
#include "helper/remote_ps.hpp"

namespace yarvo::resolve {

namespace {

constexpr std::string_view kResolveTarget = "yarvo::resolve";

// The first line of the text that is not blank, trimmed; empty when none.
std::string first_line(std::string_view text) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = utf8::trim_white_space(text.substr(0, end));
    if (!line.empty()) return std::string(line);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return {};
}

// The configured address's candidates: an IP literal as it stands, else what
// the lookups find, else the text itself for ssh to resolve.
std::vector<std::string> configured_candidates(const NameLookup& lookup, const std::string& address) {
  if (is_ip_literal(address)) return {address};
  auto found = filter_candidates(lookup.system_lookup(address));
  // Asked only when filtering left nothing, because this lookup may start a PowerShell process and
  // wait up to its time limit, 15 seconds by default.
  if (found.empty()) found = filter_candidates(lookup.windows_lookup(address));
  if (found.empty()) found.push_back(address);
  return found;
}

// Called when a stage is reached and not ahead of time, so a cached address that answers costs no
// name lookup at all.
std::vector<std::string> stage_candidates(AddressSource stage, const Resolution& how, const HostConfig& host) {
  switch (stage) {
    case AddressSource::Cached: {
      // Only the address is taken from the state. The port comes from the configuration, so a
      // changed port takes effect even for a remembered host.
      if (const auto* remembered = how.state.host(host.name)) return {remembered->address};
      return {};
    }
    case AddressSource::Configured:
      if (!host.address) return {};
      return configured_candidates(how.lookup, *host.address);
    case AddressSource::Name: return filter_candidates(how.lookup.system_lookup(host.name));
    case AddressSource::Mdns: return filter_candidates(how.lookup.system_lookup(host.name + ".local"));
    case AddressSource::WindowsMdns: return filter_candidates(how.lookup.windows_lookup(host.name + ".local"));
    // Sources that are no stage, such as Interop, have no candidates.
    default: return {};
  }
}

// The order of trial, which also decides the reported source: an address that several stages give
// is tried at the first of them and credited to it.
constexpr AddressSource kStages[] = {AddressSource::Cached, AddressSource::Configured, AddressSource::Name,
                                     AddressSource::Mdns, AddressSource::WindowsMdns};

// When one attempt was sent and how long it took.
struct Attempt {
  // Wall-clock time, which can be compared with a helper's clock. The duration below uses the
  // steady clock, so setting the system time during a call does not distort it.
  std::chrono::system_clock::time_point sent_at;
  std::chrono::steady_clock::duration elapsed{};
};

// Runs one attempt, noting its times in `attempt` when given: the last
// attempt of a call is the one that answered.
template <class F>
auto attempt_timed(Attempt* attempt, F&& send) {
  const auto sent_at = std::chrono::system_clock::now();
  const auto start = std::chrono::steady_clock::now();
  auto answer = send();
  // Written after failed attempts too, so each attempt overwrites the one before. If the cached
  // address fails after 10 s and the next one answers in 0.2 s, 0.2 s remains.
  if (attempt) {
    attempt->sent_at = sent_at;
    attempt->elapsed = std::max(std::chrono::steady_clock::now() - start, std::chrono::steady_clock::duration::zero());
  }
  return answer;
}

// Only the attempt that answered is timed: an address that did not answer,
// or a script installed before the verb was sent again, would make the
// helper's clock look ahead by half their time.
TimedCall timed(const std::function<Result<ResolvedCall>(Attempt*)>& call) {
  // Starting with the present time and a zero duration gives defined values even when the call
  // fails before any attempt, for example on a payload that is too long.
  Attempt answered{std::chrono::system_clock::now(), {}};
  Result<ResolvedCall> result = call(&answered);
  return TimedCall{std::move(result), answered.sent_at, answered.elapsed};
}

// This machine's Windows side: no address and no stage, nothing remembered.
Result<ResolvedCall> call_interop(const HostConfig& host, const Invocation& invocation, Attempt* attempt) {
  // The callback sets this again, so what call_windows_side does before invoking it is not
  // counted. The value given here covers the case that the callback is not invoked.
  auto start = std::chrono::steady_clock::now();
  auto answer = interop::call_windows_side(host.name, invocation, [&] {
    if (attempt) attempt->sent_at = std::chrono::system_clock::now();
    start = std::chrono::steady_clock::now();
  });
  if (attempt) {
    attempt->elapsed = std::max(std::chrono::steady_clock::now() - start, std::chrono::steady_clock::duration::zero());
  }
  if (!answer) return std::move(answer).error();
  log::info(kResolveTarget, "interop host answered", {log::text("host", host.name)});
  // The address holds words and the port is 0, so this target is for display and must not be
  // handed to ssh.
  ssh::SshTarget target{host.name, "this machine (Windows)", 0, std::nullopt, std::nullopt};
  return ResolvedCall{std::move(target), std::move(answer).value(), remote::HelperRoute::WindowsInterop,
                      AddressSource::Interop};
}

}  // namespace

const NameLookup& name_lookup() {
  // Built once on first use, even with several threads, and alive until the program exits, so
  // callers may keep the reference.
  static const SystemNameLookup lookup;
  return lookup;
}

DispatchConnector dispatch_connector(const Paths& paths) { return DispatchConnector(ssh::tool_context(paths)); }

remote::HelperRoute route_of(const HostConfig& host) {
  // The transport matters only for Windows hosts; for any other system it is ignored.
  if (host.os != config::Os::Windows) return remote::HelperRoute::Unix;
  return host.transport == config::Transport::Interop ? remote::HelperRoute::WindowsInterop
                                                      : remote::HelperRoute::WindowsSsh;
}

std::uint16_t port_of(const Config& config, const HostConfig& host) {
  if (host.port) return *host.port;
  // The configured default port does not apply to Windows hosts. With a default of 2222 and no
  // port of its own, a Windows host gets 22 and a Unix host 2222.
  if (host.os == config::Os::Windows) return 22;
  return config.defaults.port;
}

namespace {

Result<ResolvedCall> call_stages_timed(const Resolution& how, const HostConfig& host, std::string_view payload,
                                       Attempt* attempt) {
  const std::uint16_t port = port_of(how.config, host);
  const remote::HelperRoute route = route_of(host);
  // Shared by all stages, so an address is called at most once in this walk.
  std::vector<std::string> tried;
  std::vector<Miss> misses;
  for (const AddressSource stage : kStages) {
    const auto candidates = stage_candidates(stage, how, host);
    log::debug(kResolveTarget, "resolution stage",
               {log::text("host", host.name), {"source", std::string(display(stage))},
                {"candidates", fmt::format("{}", candidates)}});
    for (const auto& address : candidates) {
      if (std::find(tried.begin(), tried.end(), address) != tried.end()) continue;
      tried.push_back(address);
      ssh::SshTarget target{host.name, address, port, host.user, std::nullopt};
      if (host.identity) target.identity = std::filesystem::path(*host.identity);
      auto answer = attempt_timed(attempt, [&] { return how.connector.call(target, how.policy, payload); });
      if (answer) {
        log::info(kResolveTarget, "host found",
                  {log::text("host", host.name), log::text("address", address),
                   {"source", std::string(display(stage))}});
        // Stored whichever stage found it, so the next call tries this address first.
        how.state.remember_address(host.name, address, port, state::now_unix_secs());
        return ResolvedCall{std::move(target), std::move(answer).value(), route, stage};
      }
      const CallFailure& failure = answer.error();
      if (failure.answered) {
        // The helper ran and failed by itself: another address would reach
        // the same helper, and the user is owed its own words.
        log::info(kResolveTarget, "helper failed",
                  {log::text("host", host.name), log::text("address", address),
                   {"source", std::string(display(stage))}, log::text("error", failure.text)});
        // The address is remembered despite the error, because it did reach the host.
        how.state.remember_address(host.name, address, port, state::now_unix_secs());
        return Error::ssh(host.name, failure.text);
      }
      log::info(kResolveTarget, "candidate failed",
                {log::text("host", host.name), log::text("address", address), {"source", std::string(display(stage))},
                 {"failure", std::string(ssh::debug_name(failure.failure))},
                 log::text("stderr", std::string(utf8::trim_white_space(failure.text)))});
      // Only candidates that gave no answer get here. Each leaves one entry, with its message cut
      // to one line, and the walk goes on.
      misses.push_back(Miss{address, stage, failure.failure, first_line(failure.text)});
    }
  }
  // Reached when every candidate failed or no stage had one; in the second case the list of misses
  // is empty.
  return Error::HostNotFound{host.name, std::move(misses)};
}

// The probe stub answers "yarvo-needs-install" while the script is missing:
// the answering address then gets the script and the verb once more.
Result<ResolvedCall> call_windows_ssh(const Resolution& how, const HostConfig& host, const Invocation& invocation,
                                      Attempt* attempt) {
  // Built once and used for both the probe and the repeated call, so the two send the same verb.
  const std::string payload = remote::powershell_encoded(remote::ps_probe_call(invocation));
  // The length does not depend on the address, so an oversized payload is refused before any
  // connection is made.
  if (!remote::fits_windows_command_line(payload)) return Error::ssh(host.name, remote::too_long_for_cmd(payload.size()));
  auto found = call_stages_timed(how, host, payload, attempt);
  if (!found) return found;
  if (utf8::trim_white_space(found.value().output) != remote::kNeedsInstall) return found;
  log::info(kResolveTarget, "installing the remote script", {log::text("host", host.name)});
  // The script goes to the address that just answered, with the same user, port and identity.
  if (auto failed = how.connector.install_script(found.value().route, found.value().target)) {
    return Error::ssh(host.name, std::move(*failed));
  }
  // Goes straight to the known target without walking the stages again. A failure here ends the
  // call, and the new answer is not tested for a missing script, so one call installs at most
  // once.
  auto again = attempt_timed(attempt, [&] { return how.connector.call(found.value().target, how.policy, payload); });
  if (!again) return Error::ssh(host.name, std::move(again).error().text);
  // Only the output changes; target, route and source still describe the address found by the
  // probe.
  found.value().output = std::move(again).value();
  return found;
}

Result<ResolvedCall> call_resolving_timed(const Resolution& how, const HostConfig& host, const Invocation& invocation,
                                          Attempt* attempt) {
  // Without a default label, compilers can warn when a new route is not handled here. Unix leaves
  // the switch and takes the plain walk below.
  switch (route_of(host)) {
    case remote::HelperRoute::Unix: break;
    case remote::HelperRoute::WindowsSsh: return call_windows_ssh(how, host, invocation, attempt);
    case remote::HelperRoute::WindowsInterop: return call_interop(host, invocation, attempt);
  }
  return call_stages_timed(how, host, remote::bash_call(invocation), attempt);
}

}  // namespace

// Sends the payload as given, whatever the host's route, and so does not install a script.
Result<ResolvedCall> call_stages(const Resolution& how, const HostConfig& host, std::string_view payload) {
  return call_stages_timed(how, host, payload, nullptr);
}

Result<ResolvedCall> call_resolving(const Resolution& how, const HostConfig& host, const Invocation& invocation) {
  return call_resolving_timed(how, host, invocation, nullptr);
}

TimedCall timed_call(const Resolution& how, const HostConfig& host, const Invocation& invocation) {
  return timed([&](Attempt* attempt) { return call_resolving_timed(how, host, invocation, attempt); });
}

TimedCall timed_call_stages(const Resolution& how, const HostConfig& host, const Invocation& invocation,
                            std::string_view payload) {
  // A Windows host needs the probe and its encoding, so the given payload is set aside and the
  // call is built from the invocation. For other hosts the payload is sent and the invocation is
  // not used.
  if (host.os == config::Os::Windows) return timed_call(how, host, invocation);
  return timed([&](Attempt* attempt) { return call_stages_timed(how, host, payload, attempt); });
}

}  // namespace yarvo::resolve
