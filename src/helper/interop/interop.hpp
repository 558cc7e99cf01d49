#pragma once
// The Windows side of this machine as a helper, reached from inside WSL
// through interop: powershell.exe runs the installed remote.ps1 with no ssh
// in between.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "helper/interop/powershell.hpp"
#include "helper/spawn.hpp"

namespace yarvo::interop {

// Error::Ssh for the host with "WSL interop: " and the text.
Error interop_error(std::string_view host, std::string_view text);

// Runs SCRIPT with an empty input; its stdout answer.
Result<std::string> run_script(const std::filesystem::path& program, std::string_view host, std::string_view script);

// Called just before each time the verb is sent, so that a caller can time
// the attempt that answers.
using AttemptStarts = std::function<void()>;

// Runs one verb through its probe stub, installing the script once when
// the trimmed answer is exactly "yarvo-needs-install"; the untrimmed answer.
Result<std::string> call_with_install(const std::filesystem::path& program, std::string_view host,
                                      const Invocation& invocation, const AttemptStarts& starts = {});
Result<std::string> call_windows_side(std::string_view host, const Invocation& invocation,
                                      const AttemptStarts& starts = {});

// The Windows side's absolute path of the state root.
Result<std::string> windows_root(std::string_view root);
// `wslpath -u`; none when it fails or answers nothing.
std::optional<std::string> wsl_path(std::string_view windows_path);
// "." dropped, each ".." removing the component before it; no file system.
std::filesystem::path normalize(const std::filesystem::path& path);
// The normalized path when it lies strictly inside the normalized root.
Result<std::filesystem::path> guard_path(const std::filesystem::path& root, const std::filesystem::path& path);
// The Linux-side path of the state root joined with the parts, guarded.
Result<std::filesystem::path> windows_worktree_path(std::string_view root, const std::vector<std::string>& parts);

}  // namespace yarvo::interop
