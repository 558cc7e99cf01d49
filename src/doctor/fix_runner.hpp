#pragma once
// The runners that carry fixes to a helper. Each records the fix in the
// change log first and runs it only once the record is saved: shell commands
// over ssh on Linux and macOS helpers (as root through sudo, with a terminal
// for its password prompt), pinned-tool and Rust-target installs through the
// host's fix journal, and PowerShell steps on Windows helpers, administrator
// steps through an administrator route.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "doctor/fix.hpp"
#include "helper/remote.hpp"
#include "helper/ssh/ssh.hpp"
#include "helper/winadmin.hpp"

namespace yarvo::doctor {

// The helper's connection: its configured name, the address and port it
// answered at, its user and identity.
class UnixFixRunner final : public FixRunner {
 public:
  UnixFixRunner(ssh::SshTarget target, ssh::SshContext context, std::optional<std::filesystem::path> change_log_dir)
      : target_(std::move(target)), context_(std::move(context)), change_log_dir_(std::move(change_log_dir)) {}

  bool run_fix_command(const std::string& command, bool root) override;
  bool run_journaled_fix(journal::ResourceKind kind, const std::string& name, const std::string& spec,
                         const std::string& command) override;
  bool take_back_journaled_fix(const std::string& command) override;

  // The ssh command of one fix: one remote word, a terminal for root.
  spawn::ChildCommand fix_command(const std::string& command, bool root) const;

 private:
  ssh::SshTarget target_;
  ssh::SshContext context_;
  std::optional<std::filesystem::path> change_log_dir_;
  // Each journaled fix applied here: its command and its change.
  std::vector<std::pair<std::string, journal::Change>> journaled_;
};

// "doctor --fix (journaled in fixes-HOST.json)": the file name alone.
std::string journaled_label(const std::filesystem::path& journal_path);

// How a Windows helper's steps run.
class WindowsFixRunner {
 public:
  virtual ~WindowsFixRunner() = default;
  virtual bool run_user_step(const std::string& command) = 0;
  virtual winadmin::ElevationOutcome run_admin_step(const winadmin::WindowsStep& step) = 0;
};

// `wsl`: the WSL distribution on the helper's machine, through which the
// UAC prompt on the helper's desktop is reached (winadmin::wsl_target_of).
class WindowsHostFixRunner final : public WindowsFixRunner {
 public:
  WindowsHostFixRunner(ssh::SshTarget target, remote::HelperRoute route, ssh::SshContext context,
                       std::filesystem::path change_log_dir, std::optional<std::string> windows_admin,
                       std::optional<ssh::SshTarget> wsl)
      : target_(std::move(target)), route_(route), context_(std::move(context)),
        change_log_dir_(std::move(change_log_dir)), windows_admin_(std::move(windows_admin)), wsl_(std::move(wsl)) {}

  bool run_user_step(const std::string& command) override;
  winadmin::ElevationOutcome run_admin_step(const winadmin::WindowsStep& step) override;

 private:
  ssh::SshTarget target_;
  remote::HelperRoute route_;
  ssh::SshContext context_;
  std::filesystem::path change_log_dir_;
  std::optional<std::string> windows_admin_;
  std::optional<ssh::SshTarget> wsl_;
};

}  // namespace yarvo::doctor
