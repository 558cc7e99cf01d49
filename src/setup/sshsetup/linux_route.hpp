#pragma once
// The Linux route of `ssh setup`: the key reaches the helper's
// ~/.ssh/authorized_keys, then one look at the helper (system, name, home,
// authorized keys) and the helper's change journal record the directory, the
// key line and the file modes, so that `--undo` can take them back.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "error/error.hpp"
#include "journal/apply.hpp"
#include "journal/records.hpp"
#include "helper/remotesys.hpp"
#include "cli/render.hpp"
#include "helper/ssh/ssh.hpp"
#include "helper/ssh/shared_login.hpp"
#include "setup/sshsetup/authorize.hpp"

namespace yarvo::sshsetup {

// The look at the helper, one line to `sh -c`.
inline constexpr std::string_view kProbeCommand =
    "uname -s; uname -n; printf '%s\\n' \"$HOME\"; cat ~/.ssh/authorized_keys 2>/dev/null || true";

// The probe's answer: system, node name, home, then authorized_keys' lines.
struct ProbeAnswer {
  std::string system;
  std::string node;
  std::string home;
  std::vector<std::string> keys;
  bool operator==(const ProbeAnswer&) const = default;
};

// Lines split at line feeds, a carriage return before one dropped; missing
// lines are empty.
ProbeAnswer parse_probe_answer(std::string_view text);

// Whether a line of authorized_keys holds the same key.
bool authorized_keys_has(const std::vector<std::string>& lines, std::string_view identity);

// HOME/.ssh (one "/" between), then its modes and the key line.
std::string key_directory(std::string_view home);

// In order: the key directory, its mode 700, the key line (unless `already`),
// the keys file's mode 600.
std::vector<journal::Change> authorize_key_changes(std::string_view home, std::string_view key_text,
                                                   std::string_view marker, bool already);

// What the answer to "Do you know the password ...? [Y/n]" means: only
// "n", "N", "no", "No" and "NO" (trimmed) are no; no answer at all (a failed
// read, not UTF-8) is no too; the empty answer, as the end of input gives
// it, is yes.
bool knows_password_answer(const std::optional<std::string>& answer);

// Whether to log in once with the account's password: yes, silently, with
// `yes` or when stdin is not a terminal; otherwise after two notes, the
// user's answer.
bool ask_knows_password(render::ColorMode color, std::string_view host, std::string_view user, bool yes);

// Whether ssh, started with the environment of `login` for a password login,
// has a way to ask for the password: the terminal it opens itself
// (`terminal`), or an askpass program it is told to use (SSH_ASKPASS with
// SSH_ASKPASS_REQUIRE=force, or with a display). Without one ssh would send
// the server an empty password, a failed login that nobody typed.
bool password_can_be_asked(const spawn::ChildCommand& login, bool terminal);
// The same for an ssh started from this process now: the environment an ssh
// child is given, and the terminal this process has.
bool password_can_be_asked_here();

// The connection every call of a setup or its undo rides, so that a
// password is asked once: a key login, or a login by `password` when given.
// Its folder is "ssh-shared.PID" in `state_dir` (one of this pid can only be
// a dead run's, and goes first).
base::Result<std::unique_ptr<ssh::SharedLogin>, ssh::SharedLoginFailure> open_shared_login(
    const ssh::SshTarget& target, const ssh::SshContext& context, const std::filesystem::path& state_dir,
    const std::optional<ssh::PasswordLogin>& password = std::nullopt);

// The lines of a known_hosts text pinned under "yarvo-HOST", each rewritten
// to start with the bare host instead and ended with "\n".
std::string prompt_known_hosts_text(std::string_view host, std::string_view known_hosts);
// Those lines in `scratch` (an empty file when there are none; an unreadable
// known_hosts counts as empty), for a password login whose host key alias is
// the bare host: ssh names the alias in its password prompt, so the user is
// asked for the password "on HOST", not on "yarvo-HOST".
Result<ssh::PasswordScratch> write_prompt_known_hosts(std::string_view host, const std::filesystem::path& known_hosts,
                                                      const std::filesystem::path& scratch);

// What the route needs of the setup.
struct LinuxRouteInput {
  std::string host;
  bool configured = false;
  std::optional<std::string> address_arg;  // --address
  bool no_password = false;
  bool yes = false;  // the password question's answer
  bool plain = false;
  render::ColorMode color = render::ColorMode::Auto;
  ssh::SshTarget target;  // the target that answered
  ssh::SshContext env;
  std::string key_text;
  std::optional<std::string> identity;
  std::filesystem::path state_dir;
  // Given the helper's journal as it stands before each change on the
  // helper, the user's pasted line included: the setup's record is written
  // there. Without it the journal stays in memory.
  journal::apply::Persist keep;
  std::string command;  // the one the user ran, named in the hint to rerun it
  // A line an earlier run gave the user to paste, with which key login
  // works: no password is asked, nothing is pasted again, and the line is
  // recorded as the setup's own.
  std::optional<std::string> pasted;
};

// The helper's changes failed part way: the journal up to the failing change
// (to be reverted over `remote`) and the failure's text, "change N failed: ...".
// A password login's shared connection, which `remote` rides, is kept open
// in `login` for the roll back.
struct RemoteApplyFailure {
  journal::Journal journal;
  remotesys::RemoteSystem remote;
  std::string text;
  std::shared_ptr<ssh::SharedLogin> login = {};
};

using RouteFailure = std::variant<Error, RemoteApplyFailure>;

// The applied remote journal, or why the route stopped.
base::Result<journal::Journal, RouteFailure> linux_route(const LinuxRouteInput& input);

}  // namespace yarvo::sshsetup
