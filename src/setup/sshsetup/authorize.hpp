#pragma once
// Putting the key on a helper without a password: lines the user pastes on a
// Linux or macOS helper, and on a native Windows helper the helper's own
// setup tool `yarvo-setup`, run as administrator (with --rsudo, after the
// user agreed and the step was recorded) or by the user. Either way the tool
// then waits for Enter and tests key login, at most three times, never past
// what the failed-login ledger allows.
//
// Also here: the key-login test and the connector ssh setup gives the
// address resolver.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "cli/render.hpp"
#include "helper/resolve/guarded.hpp"
#include "helper/ssh/ssh.hpp"
#include "helper/winadmin.hpp"

namespace yarvo::sshsetup {

// The remote account as messages name it: the target's user, else USER,
// else USERNAME (set, Unicode, not empty), else "your account".
std::string login_user_name(const ssh::SshTarget& target);

// The options every key line the tool authorizes carries.
inline constexpr std::string_view kKeyOptions = "no-agent-forwarding,no-port-forwarding,no-X11-forwarding";

// This process's id: it names the run's scratch files and its stamp.
std::uint64_t process_id();

// "SECS-PID": one per run, the same in the pasted line and in the journal's
// marker.
std::string setup_stamp();

// The options, one space and the key text as chosen (comment included).
std::string authorized_key_line(std::string_view key_text);

// The three lines to paste on a Linux or macOS helper; the key line ends in
// " yarvo:STAMP".
std::vector<std::string> paste_lines(std::string_view key_text, std::string_view stamp);

// One administrator step for the Windows routes.
struct SetupToolCall {
  std::string reason;
  std::string display;  // as shown: "yarvo-setup WORDS..."
  std::optional<std::string> wsl_distro;
  std::optional<std::vector<std::string>> args;  // unquoted
  bool operator==(const SetupToolCall&) const = default;
};

// `yarvo-setup` with the arguments, each shown bare when it is made only of
// ASCII letters, digits and "-./:_", else as a PowerShell literal.
SetupToolCall setup_tool_call(const std::vector<std::string>& args, std::string reason);

// Key type and data of the key text's first line (the comment dropped).
std::string authorized_key_arg(std::string_view public_key);

// The command to run as Administrator by hand, the key always quoted.
std::string manual_setup_command(std::string_view public_key);

// How an administrator step reaches a Windows helper, and what came of it.
using winadmin::debug_name;
using winadmin::ElevationOutcome;
using winadmin::ElevationRoute;

// The helper the administrator routes act on; `wsl` is the WSL
// distribution on the same machine that reaches its desktop, when one is
// configured.
struct WindowsHelper {
  std::string host;
  std::string address;
  std::uint16_t port = 22;
  ssh::SshContext env;
  std::optional<ssh::SshTarget> wsl;
};

// Runs an administrator step on a Windows helper: through the helper's
// administrator ssh account when one is named, else a UAC prompt at its
// desktop.
using Elevate = std::function<ElevationOutcome(const SetupToolCall& call,
                                               const std::optional<std::string>& windows_admin,
                                               const WindowsHelper& helper)>;

// No administrator route: every step is shown for the user to run by hand.
ElevationOutcome no_admin_routes(const SetupToolCall& call, const std::optional<std::string>& windows_admin,
                                 const WindowsHelper& helper);

// The helper's administrator routes: ssh as the named administrator, then a
// UAC prompt at its desktop, reached through the helper's WSL.
ElevationOutcome admin_routes(const SetupToolCall& call, const std::optional<std::string>& windows_admin,
                              const WindowsHelper& helper);

struct AuthorizeRequest {
  std::string host;
  std::string public_key;
  ssh::SshTarget target;  // identity: the key that is to work
  ssh::SshContext env;
  std::filesystem::path config_dir;
  std::optional<std::string> windows_admin;
  std::optional<bool> admin;  // with --rsudo: --yes
  bool plain = false;
  render::ColorMode color = render::ColorMode::Auto;
  bool windows = false;
  std::string stamp;  // setup_stamp() of this run
  std::optional<ssh::SshTarget> wsl;  // winadmin::wsl_target_of the helper
  // The command the user ran ("add", "ssh setup"): the hint to rerun names it.
  std::string command;
};

// Makes key login work, or says why it does not (HostAdd).
Result<void> authorize_on_helper(const AuthorizeRequest& request, std::string_view user,
                                 const Elevate& elevate = no_admin_routes);

// Whether "true" runs over key login, strict host-key checking, within the
// ledger's limits.
bool key_login_works(const ssh::SshTarget& target, const ssh::SshContext& env);

// The resolver's connector during ssh setup: a login refused for the key
// still means the host was found (with an empty answer).
class SetupConnector final : public resolve::Connector {
 public:
  explicit SetupConnector(ssh::SshContext env) : env_(std::move(env)) {}
  resolve::CallResult call(const ssh::SshTarget& target, ssh::HostKeyPolicy policy,
                           std::string_view payload) override;

 private:
  ssh::SshContext env_;
};

}  // namespace yarvo::sshsetup
