#pragma once
// The PowerShell side of helper calls: the stubs that run one verb of the
// installed remote.ps1 on a Windows helper, the command that installs it, and
// the encoded command line that carries any PowerShell text over ssh.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "helper/spawn.hpp"

namespace yarvo::remote {

// What a stub prints when the installed script is missing: on stderr with
// exit status 126 (`ps_stub`), on stdout with status 0 (`ps_probe_stub`).
inline constexpr std::string_view kScriptNotInstalled = "yarvo-script-not-installed";
inline constexpr std::string_view kNeedsInstall = "yarvo-needs-install";
inline constexpr int kScriptNotInstalledStatus = 126;

// The id of the embedded remote.ps1: the first 6 bytes of the SHA-256 of
// its exact bytes, 12 lower-case hex digits. It names the installed file, so
// a changed script is installed beside older copies, never over them.
std::string ps_script_id();

// The stub that runs `verb` of the installed script; a missing script is a
// failure. A script that ends without an exit code of its own (it did not
// load, or fell off its end) exits 125 with a "yarvo-remote: " line instead
// of passing on an empty success.
std::string ps_stub(std::string_view verb, const std::vector<std::string>& args);
std::string ps_call(const Invocation& invocation);
// The same stub, but a missing script answers "yarvo-needs-install" on
// stdout with status 0.
std::string ps_probe_stub(std::string_view verb, const std::vector<std::string>& args);
std::string ps_probe_call(const Invocation& invocation);

// Installs remote.ps1 from its stdin under this build's id. The received
// bytes are installed only when their SHA-256 begins with the id, so a cut
// transfer is refused (exit 1) instead of installed for good under the right
// name. Older copies more than a day old are pruned.
std::string ps_install_command();
// The same for a given id; the build's own id is the only one that
// matches the embedded script.
std::string ps_install_command_for(std::string_view script_id);

// The text as UTF-16LE code units (beyond the basic plane as surrogate
// pairs); bytes that are not UTF-8 become U+FFFD.
std::string utf16le(std::string_view text);

// The command line that runs a PowerShell text on a Windows machine:
// "powershell -NoProfile -NonInteractive -ExecutionPolicy Bypass
// -EncodedCommand " and the padded Base64 of the text's UTF-16LE bytes.
std::string powershell_encoded(std::string_view script);

// Windows' OpenSSH server runs the remote command through cmd.exe, which
// takes at most this many characters on one command line.
inline constexpr std::size_t kWindowsCommandLineMax = 8191;
// Whether a remote command fits; one that does not must be refused, never cut.
bool fits_windows_command_line(std::string_view command);
// Why a command line of `length` characters is refused.
std::string too_long_for_cmd(std::size_t length);

}  // namespace yarvo::remote
