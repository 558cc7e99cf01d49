#pragma once
// The kinds of ssh failure the tool tells apart. Kept apart from the rest of
// the ssh module so that the error type can name them without pulling in
// (and cycling through) the transport itself.
#include <cstdint>
#include <string_view>

namespace yarvo::ssh {

enum class SshFailure : std::uint8_t {
  HostKeyMismatch,
  HostKeyUnknown,
  AuthRefused,
  Unreachable,
  // The host answered, but closed the connection during the key exchange,
  // before any login: its sshd does so when too many connect at once, and a
  // port forward (to WSL) with nothing running behind it alike.
  ClosedAtKeyExchange,
  Throttled,
  ProbableBan,
  Other,
};

// The short text shown for a failed address in "cannot reach host" errors.
std::string_view short_text(SshFailure failure);

// The variant's name, as debug output shows it.
std::string_view debug_name(SshFailure failure);

}  // namespace yarvo::ssh
