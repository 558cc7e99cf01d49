#pragma once
// Staged address resolution: finding the address of a host that answers.
//
// A configured host is known by its name; its address is found while the
// first helper verb is sent to it. The candidates come stage by stage (the
// address remembered in hosts.json, the configured `address`, the name
// through the system resolver, NAME.local, the same through this machine's
// Windows side under WSL), one at a time, each address once. The first one
// that answers wins and is remembered in the (caller's) host state; every
// other becomes a Miss of the HostNotFound error. A helper that answers with
// a failure of its own (a non-zero exit, an answer past the cap) was found
// all the same: its address is remembered and its error is the host's. A
// remembered address is
// trusted only through its answer: every call checks the key pinned under the
// host's alias, so a machine that took the address over fails with
// HostKeyMismatch and the later stages run.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "config/config.hpp"
#include "error/error.hpp"
#include "config/paths.hpp"
#include "helper/remote.hpp"
#include "helper/resolve/call.hpp"
#include "helper/resolve/guarded.hpp"
#include "helper/resolve/lookup.hpp"
#include "error/miss.hpp"
#include "helper/spawn.hpp"
#include "helper/ssh/ssh.hpp"
#include "config/state.hpp"

namespace yarvo::resolve {

// The process's one name lookup, lent to every command that resolves hosts.
const NameLookup& name_lookup();

// The connector of the commands that reach helpers through the resolver:
// guarded calls over the tool's ssh context (the login ledger pointed at the
// state directory first).
DispatchConnector dispatch_connector(const Paths& paths);

// How the host is reached, by its `os` and `transport`.
remote::HelperRoute route_of(const HostConfig& host);

// The port every candidate of the host is tried on: its own `port`, else 22
// for a Windows host, else the `defaults` table's port.
std::uint16_t port_of(const Config& config, const HostConfig& host);

// Everything a resolution needs besides the host and what it sends. The
// state is borrowed and only gains the working address.
struct Resolution {
  const Config& config;
  state::State& state;
  const NameLookup& lookup;
  Connector& connector;
  ssh::HostKeyPolicy policy = ssh::HostKeyPolicy::Strict;
};

// Runs one helper verb on a configured host, by the route its settings give.
Result<ResolvedCall> call_resolving(const Resolution& how, const HostConfig& host, const Invocation& invocation);

// Sends a ready payload (a remote command text) to the host's candidates,
// stage by stage, until one answers.
Result<ResolvedCall> call_stages(const Resolution& how, const HostConfig& host, std::string_view payload);

// A call with the wall-clock time just before its answering attempt and
// that attempt's duration: addresses that failed before it and a script
// installed before the verb went again are not in them.
struct TimedCall {
  Result<ResolvedCall> result;
  std::chrono::system_clock::time_point started_at;
  std::chrono::steady_clock::duration elapsed{};  // zero if the monotonic clock went backwards
};

// call_resolving, timed (pool probes).
TimedCall timed_call(const Resolution& how, const HostConfig& host, const Invocation& invocation);

// Timed for the clock-offset measurement: a Windows host gets the invocation
// through call_resolving, any other host the ready payload through the stages.
TimedCall timed_call_stages(const Resolution& how, const HostConfig& host, const Invocation& invocation,
                            std::string_view payload);

}  // namespace yarvo::resolve
