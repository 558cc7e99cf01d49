#pragma once
// Local ssh assessment: before the tool can use a helper it needs an ssh
// client on this machine and a key to log in with. Checked locally, without
// contacting the helper: `ssh -G` names the identity files ssh would offer,
// `ssh-add -l` tells whether an agent holds keys.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yarvo::sshenv {

// One problem of this machine's ssh set-up; a loose key names its file.
struct SshProblem {
  enum class Kind { NoSshClient, NoKey, LooseKeyPermissions, AgentEmpty };
  Kind kind = Kind::NoSshClient;
  std::filesystem::path key;  // LooseKeyPermissions only

  static const SshProblem NoSshClient;
  static const SshProblem NoKey;
  static const SshProblem AgentEmpty;
  static SshProblem loose_key(std::filesystem::path key) { return {Kind::LooseKeyPermissions, std::move(key)}; }
  bool operator==(const SshProblem&) const = default;
};
inline const SshProblem SshProblem::NoSshClient{SshProblem::Kind::NoSshClient, {}};
inline const SshProblem SshProblem::NoKey{SshProblem::Kind::NoKey, {}};
inline const SshProblem SshProblem::AgentEmpty{SshProblem::Kind::AgentEmpty, {}};

// The text users read.
std::string display(const SshProblem& problem);
// The variant's name: "NoKey", "LooseKeyPermissions(/path)".
std::string debug_name(const SshProblem& problem);
// "[NoSshClient]", "[]" ...: a list of problems in its debug form.
std::string debug_list(const std::vector<SshProblem>& problems);

// The identity files ssh would offer for the destination, in ssh's order, or
// nothing when `ssh -G` cannot be run or fails. "~/" is the home directory
// ssh itself uses (the account's passwd entry on POSIX, not $HOME).
std::optional<std::vector<std::filesystem::path>> ssh_config_of(std::string_view destination, std::uint16_t port);

// The local problems that keep ssh from logging in to the destination; empty
// when all is well. A private key that others may read is one (ssh ignores
// it); an agent that runs empty is one only when no key file is usable.
// `identity` is the key the tool itself hands ssh for this host, if any.
std::vector<SshProblem> assess_local_ssh(std::string_view destination, std::uint16_t port,
                                         const std::optional<std::filesystem::path>& identity = std::nullopt);

}  // namespace yarvo::sshenv
