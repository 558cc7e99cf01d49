/*
 * Gives each kind of ssh failure a short text for users and a name for debug output. Both
 * functions return views of string literals, which live as long as the program, so a caller may
 * keep them without copying. A new enumerator needs a case in both switches.
 */
#include "error/ssh_failure.hpp"

namespace yarvo::ssh {

std::string_view short_text(SshFailure failure) {
  switch (failure) {
    case SshFailure::HostKeyMismatch: return "a different machine (host key mismatch)";
    case SshFailure::HostKeyUnknown: return "host key not pinned";
    case SshFailure::AuthRefused: return "key authentication refused";
    case SshFailure::Unreachable: return "unreachable";
    case SshFailure::ClosedAtKeyExchange: return "closed the connection during key exchange";
    case SshFailure::Throttled: return "not tried (failed-login limit)";
    case SshFailure::ProbableBan: return "connection refused after failed logins (probably banned)";
    case SshFailure::Other: return "ssh failed";
  }
  // Only a value outside the enumerators gets here; it reads like Other.
  return "ssh failed";
}

std::string_view debug_name(SshFailure failure) {
  switch (failure) {
    case SshFailure::HostKeyMismatch: return "HostKeyMismatch";
    case SshFailure::HostKeyUnknown: return "HostKeyUnknown";
    case SshFailure::AuthRefused: return "AuthRefused";
    case SshFailure::Unreachable: return "Unreachable";
    case SshFailure::ClosedAtKeyExchange: return "ClosedAtKeyExchange";
    case SshFailure::Throttled: return "Throttled";
    case SshFailure::ProbableBan: return "ProbableBan";
    case SshFailure::Other: return "Other";
  }
  // The same fallback as in short_text.
  return "Other";
}

}  // namespace yarvo::ssh
