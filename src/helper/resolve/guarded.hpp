#pragma once
// Guarded ssh calls: every call the resolver makes to a candidate address,
// and each key-login test of `ssh setup`, asks the login-failure ledger
// first (a helper's fail2ban must never ban this machine), takes a refused
// connection right after refused passwords for a probable ban, and strips
// what the helper's shell start-up files print. A refused key is not
// recorded: it is no failed password.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "helper/remote.hpp"
#include "helper/ssh/ssh.hpp"
#include "helper/ssh/attempts.hpp"

namespace yarvo::resolve {

// A guarded call that did not give an answer: its class and stderr text.
// `answered` marks a failure of the helper itself (its own non-zero exit, or
// an answer past the cap): the address did answer, so it is the host's
// error, not a reason to try the host's other addresses.
struct CallFailure {
  ssh::SshFailure failure;
  std::string text;
  bool answered = false;
};

using CallResult = base::Result<std::string, CallFailure>;

// How the resolver calls a candidate address.
class Connector {
 public:
  virtual ~Connector() = default;
  // The answer of `payload` (a remote command text) at the target.
  virtual CallResult call(const ssh::SshTarget& target, ssh::HostKeyPolicy policy, std::string_view payload) = 0;
  // Installs the helper script where the route needs one; an error text on
  // failure.
  virtual std::optional<std::string> install_script(remote::HelperRoute route, const ssh::SshTarget& target);
};

// The dispatcher's connector: guarded calls over the tool's ssh context.
class DispatchConnector final : public Connector {
 public:
  explicit DispatchConnector(ssh::SshContext context) : context_(std::move(context)) {}
  CallResult call(const ssh::SshTarget& target, ssh::HostKeyPolicy policy, std::string_view payload) override;
  std::optional<std::string> install_script(remote::HelperRoute route, const ssh::SshTarget& target) override;

 private:
  ssh::SshContext context_;
};

// Marks the calling thread as running `ssh setup` while it lives: its logins
// count as the user's own in the ledger.
class SetupScope {
 public:
  SetupScope();
  ~SetupScope();
  SetupScope(const SetupScope&) = delete;
  SetupScope& operator=(const SetupScope&) = delete;
};

// User while a SetupScope lives on this thread, else Automatic.
ssh::attempts::LoginOrigin current_origin();

// Runs `remote_command` at the target unless the ledger holds it back. A
// successful answer gains "\nstartup_noise=LINE\n" when the shell's start-up
// files printed text, so no caller may compare a guarded answer exactly.
CallResult ssh_call_guarded(const ssh::SshContext& context, const ssh::SshTarget& target, ssh::HostKeyPolicy policy,
                            std::string_view remote_command);

// The answer without the start-up noise line a guarded call appends.
std::string_view without_startup_noise(std::string_view answer);

// The first usable line of start-up text: control characters removed,
// trimmed, at most 100 characters. Nothing when every line is blank.
std::optional<std::string> startup_noise(std::string_view text);

}  // namespace yarvo::resolve
