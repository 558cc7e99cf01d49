// The checks of a native Windows helper, from synthetic facts.
#include "doctor/windows.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "doctor/checks_support.hpp"

namespace {

using namespace yarvo::doctor;
using namespace yarvo::doctor::windows;
using yarvo::remote::HelperRoute;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using yarvo::doctor::testing::find;
using yarvo::doctor::testing::names;

// Feeds made-up probe facts to check_windows_host and compares the names, states, texts and fixes
// that come back; no Windows machine is involved. These pins, for x86_64 only, are passed as the
// last argument to take the place of the shipped table, which keeps the expected commands fixed.
// Calls that leave the argument out use the shipped table.
const std::vector<PinnedWinFile> kPinned = {
    {"rustup-init", "x86_64", "https://example.invalid/rustup-init.exe", std::string(64, 'c')},
    {"cargo-nextest", "x86_64", "https://example.invalid/nextest.zip", std::string(64, 'd')},
};

TEST(WindowsChecks, TransportAndOrder) {
  EXPECT_EQ(check_windows_host(HelperRoute::WindowsInterop, {}, false)[0].detail,
            "powershell.exe through WSL interop (no ssh)");
  const Checks ssh = check_windows_host(HelperRoute::WindowsSsh, {{"system_free", "1"}}, true);
  EXPECT_EQ(ssh[0].detail, "ssh to the Windows OpenSSH server, running powershell");
  // The comparison covers the order as well as the set of names.
  EXPECT_EQ(names(ssh), (std::vector<std::string>{"transport", "msvc build tools", "rustup", "rust msvc target",
                                                  "cargo-nextest", "disk"}));
  // Not a Rust project: transport and disk only.
  EXPECT_EQ(names(check_windows_host(HelperRoute::WindowsSsh, {{"system_free", "1"}}, false)),
            (std::vector<std::string>{"transport", "disk"}));
}

// Each row looks at one check and ignores the rest of the list. Values are matched exactly: an
// empty build_tools counts as not found, so tool.cc decides; "yes" for a cargobin fact is not "1";
// "YES" for rust_msvc is not "yes".
TEST(WindowsChecks, ToolchainTable) {
  struct Case {
    const char* what;
    ProbeFacts facts;
    const char* check;
    CheckStatus status;
    std::string detail;
    // Whether a fix must be offered. A missing msvc target without rustup has none, because the
    // rustup fix already brings the target.
    bool fix;
  } cases[] = {
      {"build tools path", {{"build_tools", "C:\\VS"}}, "msvc build tools", CheckStatus::Ok, "C:\\VS", false},
      {"empty path, cc on PATH", {{"build_tools", ""}, {"tool.cc", "cl"}}, "msvc build tools", CheckStatus::Ok,
       "a C compiler is on PATH", false},
      {"nothing", {}, "msvc build tools", CheckStatus::Fail,
       "missing; cargo cannot link for msvc without the Visual C++ Build Tools", true},
      {"rustup file only", {{"tool.rustup", ""}, {"cargobin.rustup", "1"}}, "rustup", CheckStatus::Ok,
       "present (a file in the cargo bin directory)", false},
      {"yes is not 1", {{"cargobin.rustup", "yes"}}, "rustup", CheckStatus::Fail,
       "missing (no Rust toolchain for this user)", true},
      {"YES is not yes", {{"tool.rustup", "rustup 1.28"}, {"rust_msvc", "YES"}}, "rust msvc target", CheckStatus::Fail,
       "rustup has no windows-msvc toolchain", true},
      {"no rustup: no fix", {{"rust_msvc", "no"}}, "rust msvc target", CheckStatus::Fail,
       "missing; rustup-init installs it with rustup", false},
      {"installed", {{"rust_msvc", "yes"}}, "rust msvc target", CheckStatus::Ok, "installed", false},
      {"nextest missing is a warning", {}, "cargo-nextest", CheckStatus::Warn,
       "missing; `cargo nextest run` will not work", true},
      {"nextest in the cargo bin", {{"cargobin.cargo-nextest", "1"}}, "cargo-nextest", CheckStatus::Ok,
       "present (a file in the cargo bin directory)", false},
  };
  for (const auto& c : cases) {
    const Checks checks = check_windows_host(HelperRoute::WindowsSsh, c.facts, true, kPinned);
    const Check* found = find(checks, c.check);
    // Stops here when the check is absent, since the lines below dereference the pointer.
    ASSERT_NE(found, nullptr) << c.what;
    EXPECT_EQ(found->status, c.status) << c.what;
    EXPECT_EQ(found->detail, c.detail) << c.what;
    EXPECT_EQ(found->fix.has_value(), c.fix) << c.what;
    if (found->fix) {
      // Holds for the build tools too: their need for administrator rights is not expressed
      // through root.
      EXPECT_FALSE(found->fix->root) << c.what;
    }
  }
}

TEST(WindowsChecks, FixTextsAndArchitectures) {
  // There is no arch fact here, and the commands below still name x86_64, so that is the default.
  const Checks checks = check_windows_host(HelperRoute::WindowsSsh, {{"tool.rustup", "rustup"}}, true, kPinned);
  // The single quotes keep everything after --override together as one argument for winget.
  EXPECT_EQ(find(checks, "msvc build tools")->fix->command,
            "winget install --id Microsoft.VisualStudio.2022.BuildTools --exact --silent --accept-package-agreements "
            "--accept-source-agreements --override '--quiet --wait --norestart --add "
            "Microsoft.VisualStudio.Workload.VCTools --includeRecommended'");
  // rustup.exe is found through CARGO_HOME or the user profile, not through PATH. The exit code is
  // tested by hand because the Stop preference alone does not turn a native program's non-zero
  // exit into an error.
  EXPECT_EQ(find(checks, "rust msvc target")->fix->command,
            "$ErrorActionPreference = 'Stop'; & (Join-Path $(if ($env:CARGO_HOME) { Join-Path $env:CARGO_HOME 'bin' } "
            "else { Join-Path $env:USERPROFILE '.cargo\\bin' }) 'rustup.exe') toolchain install "
            "stable-x86_64-pc-windows-msvc --profile minimal; if ($LASTEXITCODE -ne 0) { throw \"rustup failed (exit "
            "$LASTEXITCODE)\" }");
  const std::string nextest = find(checks, "cargo-nextest")->fix->command;
  EXPECT_THAT(nextest, StartsWith("$ErrorActionPreference = 'Stop'; [Net.ServicePointManager]::SecurityProtocol"));
  // The digest test stands directly after the download, so a mismatch throws before the file is
  // used. PowerShell's -ne ignores case, which lets a lower-case pin match the upper-case hex of
  // Get-FileHash.
  EXPECT_THAT(nextest, HasSubstr("$f = Join-Path $t 'nextest.zip'; Invoke-WebRequest -UseBasicParsing -Uri "
                                 "'https://example.invalid/nextest.zip' -OutFile $f; if ((Get-FileHash -Algorithm "
                                 "SHA256 -LiteralPath $f).Hash -ne '" +
                                 std::string(64, 'd') + "') { throw 'sha256 mismatch for nextest.zip; nothing was run' }"));

  const Checks none = check_windows_host(HelperRoute::WindowsSsh, {}, true, kPinned);
  // With no facts at all rustup itself is missing, so its fix takes the place of the toolchain
  // install seen above.
  EXPECT_THAT(find(none, "rustup")->fix->command, HasSubstr("& $f -y --profile minimal --default-host x86_64-pc-windows-msvc;"));

  // Neither name is a supported architecture, and "arm64" is not taken as another spelling of
  // aarch64. Fixes that need a target triple or a pinned file disappear, while the build tools
  // fix, which names no architecture, stays.
  for (const char* arch : {"i686", "arm64"}) {
    const Checks odd = check_windows_host(HelperRoute::WindowsSsh, {{"arch", arch}, {"tool.rustup", "r"}}, true, kPinned);
    EXPECT_TRUE(find(odd, "msvc build tools")->fix) << arch;
    EXPECT_FALSE(find(odd, "rust msvc target")->fix) << arch;
    EXPECT_FALSE(find(odd, "cargo-nextest")->fix) << arch;
  }
  // The shipped table: rustup-init at its pinned release with the msvc host
  // toolchain, and nextest's zip, for both architectures.
  for (const char* arch : {"x86_64", "aarch64"}) {
    const Checks shipped = check_windows_host(HelperRoute::WindowsSsh, {{"arch", arch}}, true);
    const std::string triple = std::string(arch) + "-pc-windows-msvc";
    const Check* rustup = find(shipped, "rustup");
    ASSERT_TRUE(rustup->fix) << arch;
    EXPECT_THAT(rustup->fix->command,
                HasSubstr("-Uri 'https://static.rust-lang.org/rustup/archive/1.28.2/" + triple + "/rustup-init.exe'"));
    // The semicolon proves that the triple ends the argument list.
    EXPECT_THAT(rustup->fix->command, HasSubstr("--default-host " + triple + ";"));
    EXPECT_EQ(rustup->fix->why,
              "installs the pinned, checksum-verified rustup-init for the user, with the msvc host toolchain");
    ASSERT_TRUE(find(shipped, "cargo-nextest")->fix) << arch;
    EXPECT_THAT(find(shipped, "cargo-nextest")->fix->command, HasSubstr("cargo-nextest-0.9.146-" + triple + ".zip'"));
  }
}

TEST(WindowsChecks, SystemDrive) {
  // Returns a copy, because the list that find points into is gone when the lambda returns. An
  // empty result means that no disk check was made.
  const auto disk = [](ProbeFacts facts) -> std::optional<Check> {
    const Checks checks = check_windows_host(HelperRoute::WindowsSsh, facts, false);
    if (const Check* d = find(checks, "disk")) return *d;
    return std::nullopt;
  };
  // One byte under 10 GiB (10 * 1024 * 1024 * 1024 = 10737418240) already warns, although the text
  // rounds to 10.0. The state comes from the byte count, not from the rounded figure.
  auto below = disk({{"system_drive", "C:"}, {"system_free", "10737418239"}});
  EXPECT_EQ(below->status, CheckStatus::Warn);
  EXPECT_EQ(below->detail, "10.0 GiB free on C:");
  // Exactly 10 GiB is enough; the limit itself does not warn.
  EXPECT_EQ(disk({{"system_drive", "C:"}, {"system_free", "10737418240"}})->status, CheckStatus::Ok);
  // Below 1024 the number stays in plain bytes.
  EXPECT_EQ(disk({{"system_drive", "C:"}, {"system_free", "1023"}})->detail, "1023 B free on C:");
  // A leading plus is accepted, 2048 / 1024 gives 2.0 KiB, and without system_drive a general
  // wording stands in for the letter.
  EXPECT_EQ(disk({{"system_free", "+2048"}})->detail, "2.0 KiB free on the system drive");
  // A negative number or trailing text drops the whole check instead of reporting a made-up size.
  EXPECT_FALSE(disk({{"system_free", "-1"}}));
  EXPECT_FALSE(disk({{"system_free", "12 GB"}}));
}

TEST(WindowsFacts, AppendedAfterALineBreak) {
  std::string answer = "os=windows";
  // Empty extra output must leave the answer as it is, without even a line break.
  append_extra_output(answer, "");
  EXPECT_EQ(answer, "os=windows");
  // The answer lacks a final line break here, so one is put in first; otherwise the two facts
  // would run together as "os=windowsrust_msvc=no".
  append_extra_output(answer, "rust_msvc=no\n");
  EXPECT_EQ(answer, "os=windows\nrust_msvc=no\n");
  // The query asks for an installation that has the C++ tools component, so one without a compiler
  // does not count.
  EXPECT_THAT(std::string(extra_facts_script()), HasSubstr("-requires Microsoft.VisualStudio.Component.VC.Tools.x86.x64 -property installationPath"));
}

}  // namespace
