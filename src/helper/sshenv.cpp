/*
 * Finds what on this machine would keep ssh from logging in, without opening a connection.
 * assess_local_ssh is the entry point: it takes the candidate key files from ssh_config_of, asks
 * agent_state about the agent, tests the files on disk with loose and turns the results into a
 * list of findings. display and debug_name put a finding into words, for users and for the log.
 * Nothing is cached, so a later call sees keys and permissions as they are then.
 */
#include "helper/sshenv.hpp"

#include "base/utf8.hpp"
#include "cli/log.hpp"
#include "helper/spawn.hpp"

#ifdef _WIN32
#include "config/paths.hpp"
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace yarvo::sshenv {

namespace {

// Unknown covers an ssh-add that could not be run and an exit status other than 0 or 1. A missing
// agent, for which ssh-add exits with 2, therefore does not count as an empty one.
enum class AgentState { HoldsKeys, Empty, Unknown };

// The directory ssh expands "~/" to. ssh takes it from the account, not
// from $HOME, so neither does this.
std::filesystem::path ssh_home() {
#ifdef _WIN32
  return paths::profile_dir().value_or(std::filesystem::path());
#else
  std::vector<char> buf(16384);
  passwd entry{};
  passwd* found = nullptr;
  // The strings of the entry live in buf, so pw_dir has to be copied into the returned path before
  // buf goes. An account without an entry gives a return value of 0 with found null, hence the
  // separate test.
  if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir) return {};
  return found->pw_dir;
#endif
}

AgentState agent_state() {
  spawn::ChildCommand cmd("ssh-add", {"-l"});
  cmd.in = cmd.out = cmd.err = spawn::Stdio::Null;
  auto status = spawn::status_locked(cmd);
  if (!status) return AgentState::Unknown;
  if (status.value() == 0) return AgentState::HoldsKeys;
  if (status.value() == 1) return AgentState::Empty;
  return AgentState::Unknown;
}

// ssh refuses a private key that its group or others may use at all.
bool loose(const std::filesystem::path& file) {
#ifdef _WIN32
  (void)file;
  // There are no group and other mode bits to judge here, so no key is reported as loose.
  return false;
#else
  std::error_code ec;
  const auto perms = std::filesystem::status(file, ec).permissions();
  if (ec) return false;
  using P = std::filesystem::perms;
  // One shared bit is enough: mode 0640 has group read and is loose, 0600 has no group or other
  // bit and passes.
  return (perms & (P::group_all | P::others_all)) != P::none;
#endif
}

}  // namespace

std::string display(const SshProblem& problem) {
  switch (problem.kind) {
    case SshProblem::Kind::NoSshClient:
      return "no `ssh` client on PATH (Linux: install openssh-client; Windows: enable the OpenSSH Client feature)";
    case SshProblem::Kind::NoKey:
      return "no ssh key found (no agent keys, no identity file); run `yarvo ssh setup HOST`";
    case SshProblem::Kind::LooseKeyPermissions: {
      const std::string path = problem.key.string();
      return path + " is readable by others; ssh will ignore it (fix: chmod 600 " + path + ")";
    }
    case SshProblem::Kind::AgentEmpty: return "ssh-agent is running but holds no keys";
  }
  return "";
}

std::string debug_name(const SshProblem& problem) {
  switch (problem.kind) {
    case SshProblem::Kind::NoSshClient: return "NoSshClient";
    case SshProblem::Kind::NoKey: return "NoKey";
    case SshProblem::Kind::LooseKeyPermissions: return "LooseKeyPermissions(" + problem.key.string() + ")";
    case SshProblem::Kind::AgentEmpty: return "AgentEmpty";
  }
  return "";
}

std::string debug_list(const std::vector<SshProblem>& problems) {
  std::string out = "[";
  for (std::size_t i = 0; i < problems.size(); ++i) {
    if (i) out += ", ";
    out += debug_name(problems[i]);
  }
  return out + "]";
}

std::optional<std::vector<std::filesystem::path>> ssh_config_of(std::string_view destination, std::uint16_t port) {
  // With -G ssh prints its resolved settings and exits without connecting. The "--" keeps a
  // destination that begins with a dash from being read as an option.
  auto ran = spawn::capture(
      spawn::ChildCommand("ssh", {"-G", "-p", std::to_string(port), "--", std::string(destination)}), std::nullopt,
      {.err = 0});
  if (!ran || ran.value().status != 0) return std::nullopt;

  const auto home = ssh_home();
  const std::string text = utf8::lossy(ran.value().out);
  std::vector<std::filesystem::path> files;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto space = line.find(' ');
    // Only the first space splits keyword from value, so a file name that holds spaces stays
    // whole.
    if (space == std::string_view::npos || line.substr(0, space) != "identityfile") continue;
    auto value = line.substr(space + 1);
    // Both characters of "~/" must go: with the slash left on, the right-hand side would be an
    // absolute path and replace home.
    if (value.starts_with("~/")) files.push_back(home / std::string(value.substr(2)));
    else files.emplace_back(std::string(value));
  }
  return files;
}

std::vector<SshProblem> assess_local_ssh(std::string_view destination, std::uint16_t port,
                                         const std::optional<std::filesystem::path>& identity) {
  auto identities = ssh_config_of(destination, port);
  // ssh offers the key given with -i first.
  if (identities && identity) identities->insert(identities->begin(), *identity);
  auto agent = agent_state();
  std::vector<SshProblem> findings;
  if (!identities) {
    findings.push_back(SshProblem::NoSshClient);
  } else {
    bool key_file = false;
    bool usable_file = false;
    for (const auto& file : *identities) {
      std::error_code ec;
      // ssh -G also lists default key names whether or not they exist, so only files that are
      // present count.
      if (!std::filesystem::is_regular_file(file, ec)) continue;
      key_file = true;
      if (loose(file)) {
        findings.push_back(SshProblem::loose_key(file));
      } else {
        usable_file = true;
      }
    }
    // One key with mode 0640 and an empty agent give LooseKeyPermissions and AgentEmpty. No key
    // file and an empty agent give NoKey alone, as this branch comes first. An agent that holds
    // keys rules out both NoKey and AgentEmpty, but a loose file is still listed.
    if (agent != AgentState::HoldsKeys && !key_file) {
      findings.push_back(SshProblem::NoKey);
    } else if (agent == AgentState::Empty && !usable_file) {
      findings.push_back(SshProblem::AgentEmpty);
    }
  }
  log::debug("yarvo::sshenv", "local ssh assessment", {{"findings", debug_list(findings)}});
  return findings;
}

}  // namespace yarvo::sshenv
