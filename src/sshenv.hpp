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

enum class SshProblem { NoSshClient, NoKey };

// The text users read.
std::string_view display(SshProblem problem);
// The variant's name.
std::string_view debug_name(SshProblem problem);
// "[NoSshClient]", "[]" ...: a list of problems in its debug form.
std::string debug_list(const std::vector<SshProblem>& problems);

// The identity files ssh would offer for the destination, in ssh's order, or
// nothing when `ssh -G` cannot be run or fails. "~/" is the home directory
// ssh itself uses (the account's passwd entry on POSIX, not $HOME).
std::optional<std::vector<std::filesystem::path>> ssh_config_of(std::string_view destination, std::uint16_t port);

// The local problems that keep ssh from logging in to the destination; empty
// when all is well.
std::vector<SshProblem> assess_local_ssh(std::string_view destination, std::uint16_t port);

}  // namespace yarvo::sshenv
