// `yarvo add`'s hints for a laptop that lacks git or the OpenSSH client, for
// each laptop system and package manager.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "setup/add.hpp"

namespace yarvo::add {
namespace {

TEST(InstallHints, WingetOnWindowsThePackageManagerElsewhere) {
  struct Row {
    std::string_view os;
    std::string_view manager;
    std::string git;
    std::string ssh;
  };
  const std::vector<Row> rows{
      {"windows", "", "install git with: winget install --id Git.Git -e (no administrator needed)",
       "install the OpenSSH client in an administrator PowerShell: Add-WindowsCapability -Online -Name "
       "'OpenSSH.Client~~~~0.0.1.0' (or rerun with --lsudo for a UAC prompt)"},
      // Windows keeps its own texts whatever else is on PATH.
      {"windows", "apt-get", "install git with: winget install --id Git.Git -e (no administrator needed)",
       "install the OpenSSH client in an administrator PowerShell: Add-WindowsCapability -Online -Name "
       "'OpenSSH.Client~~~~0.0.1.0' (or rerun with --lsudo for a UAC prompt)"},
      {"linux", "apt-get", "install git with: sudo apt-get install git",
       "install the OpenSSH client with: sudo apt-get install openssh-client"},
      {"linux", "dnf", "install git with: sudo dnf install git",
       "install the OpenSSH client with: sudo dnf install openssh-clients"},
      {"linux", "pacman", "install git with: sudo pacman -S git",
       "install the OpenSSH client with: sudo pacman -S openssh"},
      {"linux", "zypper", "install git with: sudo zypper install git",
       "install the OpenSSH client with: sudo zypper install openssh-clients"},
      {"linux", "brew", "install git with: brew install git", "install the OpenSSH client with: brew install openssh"},
      {"linux", "", "install git with this system's package manager",
       "install the OpenSSH client (ssh) with this system's package manager"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(git_install_hint(row.os, row.manager), row.git) << row.os << " " << row.manager;
    EXPECT_EQ(ssh_install_hint(row.os, row.manager), row.ssh) << row.os << " " << row.manager;
  }
}

}  // namespace
}  // namespace yarvo::add
