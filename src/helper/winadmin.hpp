#pragma once
// Administrator steps on Windows without ever handling a Windows password:
// over ssh as an administrator account the user named, through a UAC prompt
// at a Windows helper's desktop (started from its WSL distribution), or
// through this laptop's own UAC prompt.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "helper/ssh/ssh.hpp"

namespace yarvo::winadmin {

// One step to run with administrator rights.
struct WindowsStep {
  std::string command;                                  // PowerShell, run as is without setup arguments
  std::optional<std::string> wsl_distro;                // must already run when the step runs
  std::optional<std::vector<std::string>> setup_args;  // run yarvo-setup with these
};

// How an administrator step reached a Windows helper.
enum class ElevationRoute { AdminSsh, DesktopUac };
std::string_view debug_name(ElevationRoute route);

struct ElevationOutcome {
  struct Ran {
    ElevationRoute route = ElevationRoute::AdminSsh;
  };
  struct Failed {
    std::string why;
    ElevationRoute route = ElevationRoute::AdminSsh;
  };
  // No route could be used; why not, route by route.
  struct Unavailable {
    std::vector<std::string> reasons;
  };
  std::variant<Ran, Failed, Unavailable> value;
};

// One attempt by one route.
struct RouteOutcome {
  enum class Kind { Success, Unavailable, Failed };
  Kind kind = Kind::Success;
  std::string text;
  bool operator==(const RouteOutcome&) const = default;
};
// 0 success; 4 (no protected yarvo-setup) and 255 (ssh itself) unavailable;
// anything else failed. The text is stderr, decoded lossily and trimmed.
RouteOutcome route_outcome(int status, std::string_view stderr_bytes);

// Defines Test-YarvoProtectedPath, Find-YarvoSetup and Invoke-YarvoSetup:
// yarvo-setup is only ever taken from administrator-owned folders, never
// from a search path.
std::string_view locator_snippet();

// The step's PowerShell text.
std::string setup_tool_script(const WindowsStep& step);
// The step for an administrator ssh session: stop at the first error, and
// refuse to start a stopped WSL distribution (exit 3).
std::string wsl_guarded_script(const WindowsStep& step);
// Elevates the step through UAC where it runs. The inner text always goes
// encoded: Start-Process joins its argument list without quoting, so a
// plain -Command text would be parsed again without its double quotes.
std::string runas_script(const WindowsStep& step);

// Whether somebody is signed in at the helper's desktop to answer a UAC
// prompt; Unknown carries why that could not be told.
struct DesktopSession {
  enum class Kind { SignedIn, Nobody, Unknown };
  Kind kind = Kind::Unknown;
  std::string why;
  bool operator==(const DesktopSession&) const = default;
};

// The three ways elevate_on_helper reaches one helper.
class AdminRoutes {
 public:
  virtual ~AdminRoutes() = default;
  virtual DesktopSession desktop_session_check() = 0;
  virtual RouteOutcome run_via_admin_ssh(const std::string& user, const WindowsStep& step) = 0;
  virtual RouteOutcome run_via_desktop_uac(const WindowsStep& step) = 0;
};

// The routes over ssh: to the helper as the administrator, and to the WSL
// distribution on the same machine for the desktop.
class SshAdminRoutes final : public AdminRoutes {
 public:
  SshAdminRoutes(std::string name, std::string address, std::uint16_t port, ssh::SshContext context,
                 std::optional<ssh::SshTarget> wsl)
      : name_(std::move(name)), address_(std::move(address)), port_(port), context_(std::move(context)),
        wsl_(std::move(wsl)) {}
  DesktopSession desktop_session_check() override;
  RouteOutcome run_via_admin_ssh(const std::string& user, const WindowsStep& step) override;
  RouteOutcome run_via_desktop_uac(const WindowsStep& step) override;

 private:
  std::string name_, address_;
  std::uint16_t port_;
  ssh::SshContext context_;
  std::optional<ssh::SshTarget> wsl_;
};

// The WSL distribution that shares a Windows helper's machine: the first
// configured Linux host reached over ssh at the same address, with its own
// name, port, user and identity; none when no such host is configured.
std::optional<ssh::SshTarget> wsl_target_of(const Config& config, const HostConfig& windows_host);

// The remote commands the desktop routes send to the WSL target.
std::string desktop_check_command();
std::string desktop_uac_command(const WindowsStep& step);

// Administrator ssh first (when a user is named), then the desktop's UAC
// prompt (when somebody is signed in); a route that ran and failed ends it.
ElevationOutcome elevate_on_helper(const WindowsStep& step, const std::optional<std::string>& user,
                                   AdminRoutes& routes);

// This laptop's own UAC prompt.
struct LocalElevation {
  enum class Kind { Done, PowershellNotFound, Failed };
  Kind kind = Kind::Done;
  std::string text;
  bool operator==(const LocalElevation&) const = default;
};
LocalElevation run_elevated_here(const WindowsStep& step);

}  // namespace yarvo::winadmin
