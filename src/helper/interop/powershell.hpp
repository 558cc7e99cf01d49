#pragma once
// Finding this machine's Windows PowerShell from inside WSL, and the command
// that runs a PowerShell text there with nothing of the Linux side's
// environment passed on.
#include <filesystem>
#include <optional>
#include <string_view>

#include "error/error.hpp"
#include "helper/spawn.hpp"

namespace yarvo::interop {

// YARVO_POWERSHELL as given (unchecked); inside WSL the first PATH directory
// holding powershell.exe as a regular file, then the System32 copy.
std::optional<std::filesystem::path> find_powershell();

// Inside WSL: WSL_DISTRO_NAME set, or "microsoft" in the kernel's osrelease.
bool detect_wsl();

// PROGRAM running SCRIPT as an encoded command, with an environment of only
// PATH, WSL_INTEROP, WSL_DISTRO_NAME (those that are set) and an empty
// WSLENV, so nothing else of the Linux side reaches Windows.
spawn::ChildCommand encoded_powershell(const std::filesystem::path& program, std::string_view script);

// What an interop call says when there is no PowerShell to reach.
inline constexpr std::string_view kNotFound =
    "the interop transport needs WSL with Windows interop (powershell.exe not found)";

// encoded_powershell with the PowerShell found, or a usage error.
Result<spawn::ChildCommand> powershell_command(std::string_view script);

}  // namespace yarvo::interop
