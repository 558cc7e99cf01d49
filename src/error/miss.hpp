#pragma once
// Where a candidate address came from and how trying it failed. Plain data,
// kept apart from the resolver so that the error type can carry it.
#include <cstdint>
#include <string>
#include <string_view>

#include "error/ssh_failure.hpp"

namespace yarvo::resolve {

enum class AddressSource : std::uint8_t {
  Cached,
  Configured,
  Name,
  Mdns,
  WindowsMdns,
  Interop,
  Local,
  LocalFallback,
};

// "cached", "dns", "this machine (fallback)" ...: shown in log fields and in
// what commands print.
std::string_view display(AddressSource source);

// The variant's name, as debug output shows it.
std::string_view debug_name(AddressSource source);

// One failed address candidate of a host.
struct Miss {
  std::string address;
  AddressSource source = AddressSource::Cached;
  ssh::SshFailure failure = ssh::SshFailure::Other;
  std::string detail;  // empty when there is none; for Throttled the hold-back text

  bool operator==(const Miss&) const = default;
};

}  // namespace yarvo::resolve
