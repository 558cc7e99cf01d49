/*
 * Builds the PowerShell text that installs the embedded helper script on a Windows helper and
 * later runs its verbs. Both sides derive the file's path from an id hashed from the script, so a
 * changed script gets a new file name and calls never pick up an older copy. A call's stub checks
 * that the file exists, runs it with quoted words and passes on its exit code. The encoder then
 * turns such text into a command line, whose length can be checked against the limit of cmd.exe.
 */
#include "helper/remote_ps.hpp"

#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "helper/embedded.hpp"
#include "helper/psquote.hpp"
#include "base/sha256.hpp"

namespace yarvo::remote {

namespace {

// The id lands unescaped inside a single-quoted PowerShell literal, so it must hold no quote; hex
// digits meet that.
std::string path_line(std::string_view script_id) {
  std::string line =
      "$p = [IO.Path]::Combine([Environment]::GetFolderPath('LocalApplicationData'), 'yarvo', 'remote-";
  line += script_id;
  line += ".ps1')";
  return line;
}

// `$p` and the quoted words. $LASTEXITCODE is cleared first so that only
// the script's own exit gives the stub its status.
std::string call_words(std::string_view verb, const std::vector<std::string>& args) {
  std::string call = "$global:LASTEXITCODE = $null; & $p ";
  call += psquote::ps_quote(verb);
  for (const auto& arg : args) {
    call += ' ';
    call += psquote::ps_quote(arg);
  }
  return call;
}

// A script that did not load, or ran off its end, leaves no exit code; that
// is a failure of the helper, not an empty answer.
constexpr std::string_view kStubEnd =
    "; if ($null -eq $LASTEXITCODE) { [Console]::Error.WriteLine('yarvo-remote: the helper script did not load "
    "or ended without an exit code'); exit 125 }; exit $LASTEXITCODE";

// With `probe`, a missing script is an ordinary answer on stdout with status 0; otherwise it is a
// failure on stderr with its own status.
std::string stub(std::string_view verb, const std::vector<std::string>& args, bool probe) {
  std::string text = path_line(ps_script_id());
  if (probe) {
    text += "; if (-not [IO.File]::Exists($p)) { [Console]::Out.WriteLine('";
    text += kNeedsInstall;
    text += "'); exit 0 }; ";
  } else {
    text += "; if (-not [IO.File]::Exists($p)) { [Console]::Error.WriteLine('";
    text += kScriptNotInstalled;
    text += "'); exit ";
    text += std::to_string(kScriptNotInstalledStatus);
    text += " }; ";
  }
  text += call_words(verb, args);
  text += kStubEnd;
  return text;
}

}  // namespace

// The installer compares this prefix with lowercase hex digits, so the two forms must stay alike.
std::string ps_script_id() {
  sha256::Hasher hasher;
  hasher.update(embedded::remote_ps1);
  return hasher.hex().substr(0, 12);
}

std::string ps_stub(std::string_view verb, const std::vector<std::string>& args) { return stub(verb, args, false); }
std::string ps_call(const Invocation& invocation) { return ps_stub(invocation.program, invocation.args); }
std::string ps_probe_stub(std::string_view verb, const std::vector<std::string>& args) {
  return stub(verb, args, true);
}
std::string ps_probe_call(const Invocation& invocation) { return ps_probe_stub(invocation.program, invocation.args); }

std::string ps_install_command_for(std::string_view script_id) {
  std::string text = path_line(script_id);
  // Stdin is copied as raw bytes, since decoding it as text could change the hash.
  text +=
      "; $d = [IO.Path]::GetDirectoryName($p); [void][IO.Directory]::CreateDirectory($d); "
      "$ms = New-Object IO.MemoryStream; [Console]::OpenStandardInput().CopyTo($ms); $b = $ms.ToArray(); "
      "$h = -join ([Security.Cryptography.SHA256]::Create().ComputeHash($b) | ForEach-Object { $_.ToString('x2') }); "
      "if (-not $h.StartsWith('";
  text += script_id;
  // The bytes go to a name holding the process id and are moved into place only once fully
  // written. The move does not overwrite, hence the delete before it. The clean-up spares files
  // younger than a day and those of this id: "remote-ab.native.dll" reduces to "remote-ab", the
  // same as "remote-ab.ps1".
  text +=
      "')) { [Console]::Error.WriteLine('yarvo-remote: the received script is incomplete or changed (' + "
      "$b.Length + ' bytes); nothing installed'); exit 1 }; "
      "$t = \"$p.$PID.tmp\"; [IO.File]::WriteAllBytes($t, $b); "
      "if ([IO.File]::Exists($p)) { [IO.File]::Delete($p) }; [IO.File]::Move($t, $p); "
      "foreach ($f in @([IO.Directory]::GetFiles($d, 'remote-*.ps1')) + @([IO.Directory]::GetFiles($d, "
      "'remote-*.native.dll'))) { if ($f -ne $p -and [IO.Path]::GetFileNameWithoutExtension($f).Replace('.native', "
      "'') -ne [IO.Path]::GetFileNameWithoutExtension($p) -and [IO.File]::GetLastWriteTimeUtc($f) -lt "
      "[DateTime]::UtcNow.AddDays(-1)) { try { [IO.File]::Delete($f) } catch { } } }; exit 0";
  return text;
}

std::string ps_install_command() { return ps_install_command_for(ps_script_id()); }

std::string utf16le(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  const auto unit = [&out](char32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>((u >> 8) & 0xFF);
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = utf8::decode(text, pos);
    pos += d.size;
    // Code points beyond 16 bits become a surrogate pair: U+1F600 leaves 0xF600, giving 0xD83D and
    // 0xDE00.
    if (d.cp >= 0x10000) {
      const char32_t v = d.cp - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3FF));
    } else {
      unit(d.cp);
    }
  }
  return out;
}

// Base64 spares the script another layer of shell quoting but lengthens it: 300 ASCII characters
// become 600 bytes, then 800 characters.
std::string powershell_encoded(std::string_view script) {
  std::string line = "powershell -NoProfile -NonInteractive -ExecutionPolicy Bypass -EncodedCommand ";
  line += base64::encode(utf16le(script));
  return line;
}

// Counts bytes, which equal characters for an encoded command because it is all ASCII.
bool fits_windows_command_line(std::string_view command) { return command.size() <= kWindowsCommandLineMax; }

std::string too_long_for_cmd(std::size_t length) {
  return "the PowerShell command for this helper is " + std::to_string(length) +
         " characters long; Windows' cmd.exe takes at most " + std::to_string(kWindowsCommandLineMax) +
         ", so the verb's words are too long to send";
}

}  // namespace yarvo::remote
