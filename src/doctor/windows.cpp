/*
 * Gathers additional facts from a Windows helper and judges them as checks with PowerShell or
 * winget fixes. extra_facts runs a script over ssh or WSL interop and appends its key=value lines
 * to the probe's answer, so it has to run before that answer is parsed into ProbeFacts.
 * check_windows_host then reads those facts together with the ordinary probe's, and needs no
 * connection of its own. The script's keys (cargobin.*, rust_msvc, build_tools, system_drive,
 * system_free) are shared with the check functions and must change on both sides.
 */
#include "doctor/windows.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "doctor/tools.hpp"
#include "helper/interop/interop.hpp"
#include "base/utf8.hpp"
#include "helper/remote_ps.hpp"
#include "cli/log.hpp"
#include "cli/render.hpp"

namespace yarvo::doctor::windows {

namespace {

constexpr std::string_view kWindowsTarget = "yarvo::doctor::windows";
// 10,737,418,240 bytes. The 64-bit operand matters, since the result does not fit in 32 bits.
constexpr std::uint64_t kTenGiB = std::uint64_t{10} << 30;

// SilentlyContinue lets the script go on past a missing tool, so a fact may be absent or empty and
// the checks must cope with both. A rustup in the cargo bin directory wins over one on PATH. The
// target list is joined into one string so that -match gives a yes or no, not a filtered array.
// Lines are joined with a bare newline and written in one go, which avoids the carriage returns
// Windows would add.
constexpr std::string_view kExtraFacts = R"PS($ErrorActionPreference = 'SilentlyContinue'
$lines = New-Object System.Collections.Generic.List[string]
$home_dir = if ($env:CARGO_HOME) { $env:CARGO_HOME } else { Join-Path $env:USERPROFILE '.cargo' }
$bin = Join-Path $home_dir 'bin'
foreach ($t in @('rustup', 'cargo', 'cargo-nextest')) {
  if (Test-Path -LiteralPath (Join-Path $bin ($t + '.exe')) -PathType Leaf) { $lines.Add("cargobin.$t=1") }
}
$rustup = $null
$local = Join-Path $bin 'rustup.exe'
if (Test-Path -LiteralPath $local -PathType Leaf) { $rustup = $local } else {
  $found = Get-Command rustup.exe -CommandType Application | Select-Object -First 1
  if ($found) { $rustup = $found.Source }
}
$msvc = 'no'
if ($rustup) {
  $targets = (& $rustup target list --installed 2>$null) -join ' '
  if ($targets -match 'windows-msvc') { $msvc = 'yes' }
}
$lines.Add("rust_msvc=$msvc")
$tools = ''
$vswhere = Join-Path ${env:ProgramFiles(x86)} 'Microsoft Visual Studio\Installer\vswhere.exe'
if (Test-Path -LiteralPath $vswhere -PathType Leaf) {
  $tools = & $vswhere -latest -products '*' -requires Microsoft.VisualStudio.Component.VC.Tools.x86.x64 -property installationPath | Select-Object -First 1
}
$lines.Add("build_tools=$tools")
if ($env:SystemDrive) {
  $drive = Get-PSDrive -Name ($env:SystemDrive.TrimEnd(':')) -PSProvider FileSystem
  if ($drive) {
    $lines.Add("system_drive=$($env:SystemDrive)")
    $lines.Add("system_free=$($drive.Free)")
  }
}
$text = ''
foreach ($l in $lines) { $text += $l + "`n" }
[Console]::Out.Write($text)
)PS";

// Evaluated by PowerShell on the host, so it follows that user's CARGO_HOME. It is passed to fmt
// as an argument, never as part of a pattern, because its single braces would be read as fields.
constexpr std::string_view kCargoBin =
    "$(if ($env:CARGO_HOME) { Join-Path $env:CARGO_HOME 'bin' } else { Join-Path $env:USERPROFILE '.cargo\\bin' })";

// Builds one PowerShell line that downloads a file into a fresh temporary folder, checks its
// digest and only then runs action. The action can use $f, the downloaded file, and $t, the
// folder. The file name, URL and digest stand inside single quotes, so they must not contain one.
std::string download_wrapper(std::string_view file, std::string_view url, std::string_view digest,
                             std::string_view action) {
  // Stop turns a failed cmdlet into an exception, and finally removes the folder after success and
  // failure alike. PowerShell's -ne ignores case, so the lower-case digests in the table match the
  // upper-case ones from Get-FileHash. TLS 1.2 is set by hand because older Windows PowerShell may
  // not offer it by itself.
  return fmt::format(
      "$ErrorActionPreference = 'Stop'; [Net.ServicePointManager]::SecurityProtocol = "
      "[Net.SecurityProtocolType]::Tls12; $t = Join-Path ([IO.Path]::GetTempPath()) ('yarvo-' + "
      "[guid]::NewGuid().ToString('N')); New-Item -ItemType Directory -Path $t | Out-Null; try {{ $f = Join-Path $t "
      "'{0}'; Invoke-WebRequest -UseBasicParsing -Uri '{1}' -OutFile $f; if ((Get-FileHash -Algorithm SHA256 "
      "-LiteralPath $f).Hash -ne '{2}') {{ throw 'sha256 mismatch for {0}; nothing was run' }}; {3} }} finally {{ "
      "Remove-Item -Recurse -Force -LiteralPath $t -ErrorAction SilentlyContinue }}",
      file, url, digest, action);
}

// Returns null when no row fits. The pointer goes into the caller's vector and holds only while
// that vector is unchanged.
const PinnedWinFile* find_row(const std::vector<PinnedWinFile>& pinned, std::string_view tool, std::string_view arch) {
  const auto it = std::find_if(pinned.begin(), pinned.end(),
                               [&](const PinnedWinFile& r) { return r.tool == tool && r.arch == arch; });
  return it == pinned.end() ? nullptr : &*it;
}

// Checks the linker, rustup, the msvc toolchain and nextest in that order; the msvc result depends
// on whether rustup was found.
void rust_checks(const ProbeFacts& facts, const std::vector<PinnedWinFile>& pinned, Checks& checks) {
  const std::string arch(fact(facts, "arch").value_or("x86_64"));
  // An unknown architecture still gets all the checks, but no fix that needs a pinned file or the
  // triple. A missing arch fact counts as x86_64.
  const bool known_arch = arch == "x86_64" || arch == "aarch64";
  const std::string triple = fmt::format("{}-pc-windows-msvc", arch);

  const auto build_tools = fact(facts, "build_tools");
  // The script prints build_tools= with nothing after it when no installation is found, so an
  // empty value means missing.
  if (build_tools && !build_tools->empty()) {
    push_check(checks, "msvc build tools", CheckStatus::Ok, std::string(*build_tools));
  } else if (probed_tool_version(facts, "cc")) {
    push_check(checks, "msvc build tools", CheckStatus::Ok, "a C compiler is on PATH");
  } else {
    // winget passes the --override text on to the Visual Studio installer, so it is quoted as a
    // single argument.
    push_check(checks, "msvc build tools", CheckStatus::Fail,
               "missing; cargo cannot link for msvc without the Visual C++ Build Tools",
               Fix{fmt::format("winget install --id {} --exact --silent --accept-package-agreements "
                               "--accept-source-agreements --override '{}'",
                               "Microsoft.VisualStudio.2022.BuildTools",
                               "--quiet --wait --norestart --add Microsoft.VisualStudio.Workload.VCTools "
                               "--includeRecommended"),
                   "the Visual Studio Build Tools with the C++ workload install system-wide; Windows asks for "
                   "administrator rights",
                   false});
  }

  // Also accepts a rustup that is only a file in the cargo bin directory, so one that is not on
  // PATH is not installed again.
  const auto rustup = tool_presence(facts, "rustup");
  if (rustup) {
    push_check(checks, "rustup", CheckStatus::Ok, *rustup);
  } else {
    std::optional<Fix> fix;
    if (const PinnedWinFile* row = known_arch ? find_row(pinned, "rustup-init", arch) : nullptr) {
      // The Stop preference does not cover the exit code of a native program, so $LASTEXITCODE is
      // tested explicitly. On aarch64 the default host becomes aarch64-pc-windows-msvc.
      fix = Fix{download_wrapper("rustup-init.exe", row->url, row->sha256,
                                 fmt::format("& $f -y --profile minimal --default-host {}; if ($LASTEXITCODE -ne 0) {{ "
                                             "throw \"rustup-init failed (exit $LASTEXITCODE)\" }}",
                                             triple)),
                "installs the pinned, checksum-verified rustup-init for the user, with the msvc host toolchain", false};
    }
    push_check(checks, "rustup", CheckStatus::Fail, "missing (no Rust toolchain for this user)", std::move(fix));
  }

  const auto msvc = fact(facts, "rust_msvc");
  if (msvc && *msvc == "yes") {
    push_check(checks, "rust msvc target", CheckStatus::Ok, "installed");
  } else if (rustup) {
    std::optional<Fix> fix;
    if (known_arch) {
      // Calls rustup by its path in the cargo bin directory, so this does not depend on PATH. On
      // x86_64 it installs stable-x86_64-pc-windows-msvc.
      fix = Fix{fmt::format("$ErrorActionPreference = 'Stop'; & (Join-Path {} 'rustup.exe') toolchain install "
                            "stable-{} --profile minimal; if ($LASTEXITCODE -ne 0) {{ throw \"rustup failed (exit "
                            "$LASTEXITCODE)\" }}",
                            kCargoBin, triple),
                "adds the msvc toolchain with rustup, for the user", false};
    }
    push_check(checks, "rust msvc target", CheckStatus::Fail, "rustup has no windows-msvc toolchain", std::move(fix));
  } else {
    // Carries no fix of its own, because the rustup fix above already chooses the msvc host
    // toolchain.
    push_check(checks, "rust msvc target", CheckStatus::Fail, "missing; rustup-init installs it with rustup");
  }

  if (const auto nextest = tool_presence(facts, "cargo-nextest")) {
    push_check(checks, "cargo-nextest", CheckStatus::Ok, *nextest);
  } else {
    std::optional<Fix> fix;
    if (const PinnedWinFile* row = known_arch ? find_row(pinned, "cargo-nextest", arch) : nullptr) {
      // Unpacks inside the temporary folder, which the wrapper deletes, and copies out only the
      // program. The bin directory is created first, since Copy-Item does not create a missing
      // parent.
      fix = Fix{download_wrapper("nextest.zip", row->url, row->sha256,
                                 fmt::format("Expand-Archive -LiteralPath $f -DestinationPath $t -Force; $bin = {}; "
                                             "New-Item -ItemType Directory -Force -Path $bin | Out-Null; Copy-Item "
                                             "-LiteralPath (Join-Path $t 'cargo-nextest.exe') -Destination (Join-Path "
                                             "$bin 'cargo-nextest.exe') -Force;",
                                             kCargoBin)),
                "installs the pinned, checksum-verified prebuilt binary into the user's cargo bin", false};
    }
    push_check(checks, "cargo-nextest", CheckStatus::Warn, "missing; `cargo nextest run` will not work", std::move(fix));
  }
}

}  // namespace

std::string_view extra_facts_script() { return kExtraFacts; }

// Does its work through call.output, which it extends on success and leaves as it was on failure.
// The extra facts are optional: a failure is logged as a warning and the checks go on with what
// the ordinary probe gave.
void extra_facts(const HostConfig& host, resolve::ResolvedCall& call, resolve::Connector& connector) {
  if (call.route == remote::HelperRoute::Unix) return;
  std::optional<std::string> output;
  std::string error;
  if (call.route == remote::HelperRoute::WindowsSsh) {
    auto answer = connector.call(call.target, ssh::HostKeyPolicy::Strict, remote::powershell_encoded(kExtraFacts));
    if (answer) {
      output = std::move(answer).value();
    } else {
      error = answer.error().text;
    }
  } else {
    auto command = interop::powershell_command(kExtraFacts);
    // Building the command can fail as well; its error is wrapped in the same result type, so both
    // failures take the path below.
    auto answer = command ? remote::run_with_input(std::move(command).value(), "") : Result<std::string>(command.error());
    if (answer) {
      output = std::move(answer).value();
    } else {
      error = answer.error().fmt_display();
    }
  }
  if (!output) {
    log::warn(kWindowsTarget, "cannot read the Windows host's extra facts",
              {log::text("host", host.name), log::text("error", error)});
    return;
  }
  // Console output from Windows need not be valid UTF-8, so it is converted before it joins the
  // answer.
  append_extra_output(call.output, utf8::lossy(*output));
}

// The newline keeps the first new fact off an unfinished last line: without it "a=1" and
// "rust_msvc=no" would become "a=1rust_msvc=no".
void append_extra_output(std::string& answer, std::string_view output) {
  if (output.empty()) return;
  answer += '\n';
  answer += output;
}

// Prefers the probed version and falls back to the file test of the extra facts, which the script
// makes only for rustup, cargo and cargo-nextest. For another tool the version alone decides.
std::optional<std::string> tool_presence(const ProbeFacts& facts, std::string_view tool) {
  if (const auto version = probed_tool_version(facts, tool)) return std::string(*version);
  const auto bin = fact(facts, fmt::format("cargobin.{}", tool));
  if (bin && *bin == "1") return std::string("present (a file in the cargo bin directory)");
  return std::nullopt;
}

// The URL and the digest of a row belong together: with only one of them changed, the download
// fails the digest test and nothing is run.
const std::vector<PinnedWinFile>& pinned_files() {
  // rustup-init stays at this release until the table is moved on, not the
  // newest the Rust project serves; the digests are the published ones.
  static const std::vector<PinnedWinFile> rows{
      {"rustup-init", "x86_64",
       "https://static.rust-lang.org/rustup/archive/1.28.2/x86_64-pc-windows-msvc/rustup-init.exe",
       "88d8258dcf6ae4f7a80c7d1088e1f36fa7025a1cfd1343731b4ee6f385121fc0"},
      {"rustup-init", "aarch64",
       "https://static.rust-lang.org/rustup/archive/1.28.2/aarch64-pc-windows-msvc/rustup-init.exe",
       "de9f7d29ccd39efa59a3dda3ec363b396e09b92681229b9b8f6aaa4c84285e9c"},
      {"cargo-nextest", "x86_64",
       "https://github.com/nextest-rs/nextest/releases/download/cargo-nextest-0.9.146/"
       "cargo-nextest-0.9.146-x86_64-pc-windows-msvc.zip",
       "0fa689815c8157e4633225b6b173184b3d546eb6ffb754c3d0e6ea5973284a20"},
      {"cargo-nextest", "aarch64",
       "https://github.com/nextest-rs/nextest/releases/download/cargo-nextest-0.9.146/"
       "cargo-nextest-0.9.146-aarch64-pc-windows-msvc.zip",
       "8a071bd8190b287863c8aaa0b20fc56485f9190f0fc02206f48a0b0af4416de4"},
  };
  return rows;
}

Checks check_windows_host(remote::HelperRoute route, const ProbeFacts& facts, bool check_rust) {
  return check_windows_host(route, facts, check_rust, pinned_files());
}

// Expects facts from a host that has answered, which is why the transport check is ok without a
// test. Any route other than WindowsInterop is described as ssh.
Checks check_windows_host(remote::HelperRoute route, const ProbeFacts& facts, bool check_rust,
                          const std::vector<PinnedWinFile>& pinned) {
  Checks checks;
  push_check(checks, "transport", CheckStatus::Ok,
             route == remote::HelperRoute::WindowsInterop ? "powershell.exe through WSL interop (no ssh)"
                                                         : "ssh to the Windows OpenSSH server, running powershell");
  if (check_rust) rust_checks(facts, pinned, checks);
  const auto free = fact_number(facts, "system_free");
  // Without a number for the free space there is no disk check at all, not a warning; the checks
  // made so far are still returned.
  if (!free) {
    log::debug(kWindowsTarget, "no system drive facts from the Windows host");
    return checks;
  }
  const std::string drive(fact(facts, "system_drive").value_or("the system drive"));
  // Exactly 10 GiB free is still ok; one byte less gives the warning.
  push_check(checks, "disk", *free < kTenGiB ? CheckStatus::Warn : CheckStatus::Ok,
             fmt::format("{} free on {}", render::byte_size(*free), drive));
  return checks;
}

}  // namespace yarvo::doctor::windows
