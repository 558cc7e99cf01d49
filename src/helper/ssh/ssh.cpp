/*
 * Builds ssh command lines with fixed options and a reduced environment, and sorts ssh's error
 * text into failure classes. command() makes the basic key login; with_tty and for_password_login
 * derive new commands from a finished one and restrict the environment again, because they
 * construct a fresh ChildCommand. password_option recognises options by the exact text command()
 * writes, so the two must change together. After a connection closed at the key exchange,
 * retry_after_key_exchange decides whether to try again and waits before saying yes.
 */
#include "helper/ssh/ssh.hpp"

#include <chrono>
#include <cstdlib>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include "base/env.hpp"
#include "base/fileio.hpp"
#include "base/utf8.hpp"
#include "cli/log.hpp"
#include "helper/ssh/attempts.hpp"
#include "platform/interrupt.hpp"

namespace yarvo::ssh {

namespace {

constexpr std::string_view kSshTarget = "yarvo::ssh";
// Changing the length of kPassThrough stops the build here until this number is changed too.
static_assert(std::size(kPassThrough) == 27);

// Steps by whole decoded characters, so white space beyond ASCII is found as well; an invalid
// sequence is skipped and does not count as white space.
bool has_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    auto d = utf8::decode(text, pos);
    if (d.valid && utf8::is_white_space(d.cp)) return true;
    pos += d.size;
  }
  return false;
}

// The extra names of YARVO_SSH_PASS_ENV: split at ",", trimmed, empties
// dropped; nothing when unset or not UTF-8.
std::vector<std::string> extra_pass_names() {
  std::vector<std::string> names;
  const auto raw = env::get("YARVO_SSH_PASS_ENV");
  if (!raw || !utf8::is_valid(*raw)) return names;
  std::string_view rest(*raw);
  for (;;) {
    auto comma = rest.find(',');
    // When no comma is left, substr takes the whole rest, so the last name is added before the
    // loop ends. "A, ,B" yields A and B.
    auto piece = utf8::trim_white_space(rest.substr(0, comma));
    if (!piece.empty()) names.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return names;
}

void create_known_hosts_dir(const std::filesystem::path& known_hosts) {
  auto dir = known_hosts.parent_path();
  if (dir.empty()) return;
  const auto ec = fileio::create_private_dirs(dir);
  if (ec) log::warn(kSshTarget, "cannot create config dir", {{"dir", utf8::from_path(dir)}, {"error", ec.message()}});
}

// The option text stays an argument of its own, because later rewriting compares or prefixes whole
// arguments.
void add_option(std::vector<std::string>& args, std::string option) {
  args.emplace_back("-o");
  args.push_back(std::move(option));
}

}  // namespace

std::string_view debug_name(HostKeyPolicy policy) {
  return policy == HostKeyPolicy::Strict ? "Strict" : "AcceptNew";
}

SshContext tool_context(const Paths& paths) {
  // Done along with the context, so the login ledger is switched on before a command built from
  // this context can run.
  attempts::init(paths.state);
  return SshContext{paths::known_hosts(paths), 5};
}

// The remote command must stay the last argument, since master_command drops whatever stands
// there. The options are rewritten in place by later steps, so their spelling matters as much as
// their effect.
spawn::ChildCommand command(const SshTarget& target, const SshContext& context, HostKeyPolicy policy,
                            std::string_view remote_command) {
  create_known_hosts_dir(context.known_hosts);

  std::vector<std::string> args;
  args.reserve(56);
  // These three keep ssh from asking for anything: a key login works or fails without a prompt.
  // password_option turns exactly these around for a password login.
  add_option(args, "BatchMode=yes");
  add_option(args, "PreferredAuthentications=publickey");
  add_option(args, "NumberOfPasswordPrompts=0");
  // Host keys are filed under this alias instead of the address, so a host that moves to another
  // address keeps its known key.
  add_option(args, "HostKeyAlias=yarvo-" + target.name);
  add_option(args, policy == HostKeyPolicy::Strict ? "StrictHostKeyChecking=yes" : "StrictHostKeyChecking=accept-new");
  add_option(args, "UserKnownHostsFile=" + option_value(context.known_hosts));
  add_option(args, "GlobalKnownHostsFile=none");
  add_option(args, "HashKnownHosts=no");
  add_option(args, "ConnectTimeout=" + std::to_string(context.connect_timeout));
  // Together with the next option, a connection whose server stops answering is dropped after
  // about 15 * 4 = 60 seconds.
  add_option(args, "ServerAliveInterval=15");
  add_option(args, "ServerAliveCountMax=4");
  add_option(args, "LogLevel=ERROR");
  add_option(args, "ForwardAgent=no");
  add_option(args, "ForwardX11=no");
  add_option(args, "ClearAllForwardings=yes");
  add_option(args, "GSSAPIDelegateCredentials=no");
  add_option(args, "PermitLocalCommand=no");
  add_option(args, "UpdateHostKeys=no");
  add_option(args, "VerifyHostKeyDNS=no");
  add_option(args, "CheckHostIP=no");
  add_option(args, "ControlMaster=no");
  add_option(args, "ControlPath=none");
  if (target.identity) {
    add_option(args, "IdentityFile=" + option_value(*target.identity));
    // Without this, ssh would also offer keys held by an agent, and each refused key uses up one
    // of the server's allowed tries.
    add_option(args, "IdentitiesOnly=yes");
  }
  args.emplace_back("-p");
  args.push_back(std::to_string(target.port));
  if (target.user) {
    args.emplace_back("-l");
    args.push_back(*target.user);
  }
  // Ends the options, so an address beginning with a dash is not read as one.
  args.emplace_back("--");
  args.push_back(target.address);
  args.emplace_back(remote_command);

  spawn::ChildCommand cmd("ssh", std::move(args));
  restrict_env(cmd);
  log::debug(kSshTarget, "ssh",
             {{"host", target.name},
              {"address", target.address},
              {"port", std::to_string(target.port)},
              {"policy", std::string(debug_name(policy))}});
  return cmd;
}

// Writes a path so that ssh's own option parser gives back the same path. For example, /home/a
// b/50% becomes "/home/a b/50%%", with the quotes as part of the value because of the blank.
std::string option_value(const std::filesystem::path& path) {
  const std::string text = utf8::from_path(path);
  const bool quoted = has_white_space(text);
  std::string out;
  out.reserve(text.size() + 4);
  if (quoted) out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      // ssh expands percent sequences in such values; a doubled sign stands for a literal one.
      case '%':
        out += "%%";
        break;
      case '\'':
      case '"':
        out += '\\';
        out += c;
        break;
      case '\\': {
        // ssh reads a backslash before a quote, a backslash or a blank as an
        // escape, and one before the closing quote would swallow it.
        const bool at_end = i + 1 == text.size();
        const char next = at_end ? '\0' : text[i + 1];
        const bool escape = next == '\'' || next == '"' || next == '\\' || next == ' ' || next == '\t' ||
                            (at_end && quoted);
        out += escape ? "\\\\" : "\\";
        break;
      }
      default:
        out += c;
    }
  }
  if (quoted) out += '"';
  return out;
}

// Clears whatever environment the command had, then copies the listed names from this process;
// names that are not set here stay unset in the child.
void restrict_env(spawn::ChildCommand& command) {
  command.env_clear = true;
  command.env.clear();
  auto pass = [&](const std::string& name) {
    if (auto value = env::get(name)) command.set_env(name, std::move(*value));
  };
  for (auto name : kPassThrough) pass(std::string(name));
  for (const auto& name : extra_pass_names()) pass(name);
}

spawn::ChildCommand with_tty(const spawn::ChildCommand& command) {
  std::vector<std::string> args;
  args.reserve(command.args.size() + 1);
  // Goes to the front because the list already contains "--" and the address, after which ssh
  // would no longer take it as an option. Only program and arguments carry over from `command`;
  // its other settings do not.
  args.emplace_back("-t");
  args.insert(args.end(), command.args.begin(), command.args.end());
  spawn::ChildCommand tty(command.program, std::move(args));
  restrict_env(tty);
  return tty;
}

spawn::ChildCommand for_password_login(const spawn::ChildCommand& command,
                                       const std::optional<PasswordScratch>& scratch) {
  std::vector<std::string> args;
  args.reserve(command.args.size());
  for (const auto& arg : command.args) args.push_back(password_option(arg, scratch));
  spawn::ChildCommand login(command.program, std::move(args));
  restrict_env(login);
  return login;
}

// Returns the argument to use in place of `argument`, unchanged unless it matches. Replacing in
// place matters because ssh keeps the first value of a repeated option, so one appended later
// would have no effect.
std::string password_option(std::string_view argument, const std::optional<PasswordScratch>& scratch) {
  if (argument == "PreferredAuthentications=publickey") return "PreferredAuthentications=password,keyboard-interactive";
  // One prompt means a wrong password ends the login after a single password refusal.
  if (argument == "NumberOfPasswordPrompts=0") return "NumberOfPasswordPrompts=1";
  if (argument == "BatchMode=yes") return "BatchMode=no";
  if (scratch) {
    // Alias and file change together: the key is looked up under the scratch alias in the scratch
    // file.
    if (argument.starts_with("HostKeyAlias=")) return "HostKeyAlias=" + scratch->alias;
    if (argument.starts_with("UserKnownHostsFile=")) return "UserKnownHostsFile=" + option_value(scratch->known_hosts);
  }
  return std::string(argument);
}

SshFailure classify_failure(std::string_view stderr_text) {
  std::string text(stderr_text);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto has = [&](std::string_view needle) { return text.find(needle) != std::string::npos; };
  // The order of these tests decides the class. For a changed key ssh also prints "Host key
  // verification failed", so the mismatch phrases must be tried before the unknown-key ones.
  if (has("host key for") && has("has changed")) return SshFailure::HostKeyMismatch;
  if (has("remote host identification has changed")) return SshFailure::HostKeyMismatch;
  if (has("host key verification failed")) return SshFailure::HostKeyUnknown;
  if (has("no host key is known")) return SshFailure::HostKeyUnknown;
  if (has("permission denied")) return SshFailure::AuthRefused;
  // Something answered at the address: "Connection closed by remote host"
  // there is no sign of a host that is off.
  if (closed_at_key_exchange(stderr_text)) return SshFailure::ClosedAtKeyExchange;
  for (std::string_view phrase : {"connection refused", "timed out", "no route to host", "could not resolve hostname",
                                  "network is unreachable", "connection closed by", "connection reset"}) {
    if (has(phrase)) return SshFailure::Unreachable;
  }
  return SshFailure::Other;
}

bool closed_at_key_exchange(std::string_view stderr_text) {
  return stderr_text.find("kex_exchange_identification") != std::string_view::npos ||
         stderr_text.find("ssh_exchange_identification") != std::string_view::npos;
}

// `failed` is the number of tries made so far and must be at least 1, since the shift below uses
// failed - 1. True means the pause has passed and the caller may try again; false means stop,
// after four failures or on an interrupt.
bool retry_after_key_exchange(int failed, std::string_view host) {
  constexpr int kTries = 4;
  if (failed >= kTries || platform::interrupt_arrived()) return false;
  // One generator per thread, seeded on first use, so no lock is needed.
  static thread_local std::minstd_rand random(std::random_device{}());
  // Gives 300, 600 and 1200 for the first three failures. The random part adds up to half of that,
  // so the first pause lies between 300 and 450 ms, and clients that failed together spread out.
  const int base = 300 << (failed - 1);
  const auto pause = std::chrono::milliseconds(base + static_cast<int>(random() % static_cast<unsigned>(base / 2 + 1)));
  log::info("yarvo::ssh", "connection closed at the key exchange; trying again",
            {log::text("host", std::string(host)), {"failed", std::to_string(failed)},
             {"pause_ms", std::to_string(pause.count())}});
  const auto until = std::chrono::steady_clock::now() + pause;
  // Sleeps in short steps so that an interrupt ends the wait within about 20 ms instead of after
  // the whole pause.
  while (std::chrono::steady_clock::now() < until) {
    if (platform::interrupt_arrived()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace yarvo::ssh
