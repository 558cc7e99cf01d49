#pragma once
// ssh transport: command lines, failure classes and guarded calls.
//
// Every connection to a helper is one run of the OpenSSH client, and every
// such command line is built by `ssh::command`: key login only and never a
// prompt, the host key checked against the one key pinned under the tool's
// alias for the host ("yarvo-NAME") in the tool's own known_hosts, no
// forwarding, a short connect time-out with keep-alives, no connection
// sharing, and an environment cut down to a fixed list of names.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/paths.hpp"
#include "helper/spawn.hpp"
#include "error/ssh_failure.hpp"

namespace yarvo::ssh {

// Whom to reach.
struct SshTarget {
  std::string name;     // the configured name; forms the alias "yarvo-NAME"
  std::string address;  // what ssh connects to
  std::uint16_t port = 22;
  std::optional<std::string> user;               // absent: ssh's own default
  std::optional<std::filesystem::path> identity;  // a key to use exclusively
};

// How this process talks ssh.
struct SshContext {
  std::filesystem::path known_hosts;  // the tool's known_hosts, or a scratch file
  std::uint32_t connect_timeout = 5;  // seconds
};

// How ssh treats a host key it does not know yet.
enum class HostKeyPolicy {
  Strict,     // the key must already be pinned under the alias
  AcceptNew,  // an unknown key is added; a different known key is refused
};

std::string_view debug_name(HostKeyPolicy policy);

// Takes the place of a command's host-key alias and known_hosts for a
// password login.
struct PasswordScratch {
  std::string alias;
  std::filesystem::path known_hosts;
};

// The context of a command that reaches helpers, as the dispatcher builds it:
// the login ledger pointed at the state directory first (ssh::attempts::init),
// then the tool's known_hosts with a connect time-out of 5 seconds.
SshContext tool_context(const Paths& paths);

// The 27 variables an ssh child may see, in order.
inline constexpr std::string_view kPassThrough[] = {
    "HOME",       "USER",        "LOGNAME",      "PATH",        "SHELL",           "TERM",
    "LANG",       "LC_ALL",      "LC_CTYPE",     "SSH_AUTH_SOCK", "XDG_RUNTIME_DIR", "TMPDIR",
    "SYSTEMROOT", "SYSTEMDRIVE", "WINDIR",       "COMSPEC",     "PATHEXT",         "USERPROFILE",
    "USERNAME",   "USERDOMAIN",  "HOMEDRIVE",    "HOMEPATH",    "APPDATA",         "LOCALAPPDATA",
    "PROGRAMDATA", "TEMP",       "TMP",
};

// The ssh command that runs `remote_command` (one argument, whatever it
// holds) on the target. Never fails: a known_hosts directory that cannot be
// created is logged, and ssh reports any real trouble with the file itself.
spawn::ChildCommand command(const SshTarget& target, const SshContext& context, HostKeyPolicy policy,
                            std::string_view remote_command);

// A path as the value of an ssh "-o" option, written so that ssh reads back
// exactly this path: "%" doubled (ssh expands % tokens in file options),
// quotes escaped and backslashes doubled where ssh would take them as an
// escape, and the whole value in double quotes when it holds white space.
std::string option_value(const std::filesystem::path& path);

// Clears the command's environment, then passes through the names of
// kPassThrough and those listed in YARVO_SSH_PASS_ENV that the tool's own
// environment has (an empty value counts as set).
void restrict_env(spawn::ChildCommand& command);

// A new command with "-t" before all other arguments, environment restricted.
spawn::ChildCommand with_tty(const spawn::ChildCommand& command);

// A new command for a password login: every argument through
// password_option, environment restricted.
spawn::ChildCommand for_password_login(const spawn::ChildCommand& command,
                                       const std::optional<PasswordScratch>& scratch);

// One argument rewritten for a password login.
std::string password_option(std::string_view argument, const std::optional<PasswordScratch>& scratch);

// The class of a failed ssh run (exit status 255) read from its stderr:
// HostKeyMismatch, HostKeyUnknown, AuthRefused, ClosedAtKeyExchange,
// Unreachable or Other.
SshFailure classify_failure(std::string_view stderr_text);

// Whether ssh's words say the server closed or reset the connection during
// the key exchange, before any login: sshd drops new connections there at
// random once too many are unauthenticated (MaxStartups), so another try a
// moment later may well get in.
bool closed_at_key_exchange(std::string_view stderr_text);

// After `failed` tries of one connection ended at the key exchange: waits a
// short, growing while (0.3, 0.6, 1.2 s, each stretched by up to half at
// random, so that clients dropped together do not come back together) and
// says to try again; false once the tries are spent (four in all) or Ctrl-C
// came.
bool retry_after_key_exchange(int failed, std::string_view host);

}  // namespace yarvo::ssh
