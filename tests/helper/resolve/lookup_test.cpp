/*
 * Checks how host names become candidate addresses: filtering and ordering a list, recognising
 * literals, asking the system resolver, and asking PowerShell from inside WSL. The Windows tests
 * run a shell script in place of PowerShell, which leaves a file behind as proof that it ran. They
 * steer the lookup through environment variables, which must be set before the lookup is called.
 */
#include "helper/resolve/lookup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/render_capture.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"

namespace yarvo::resolve {
namespace {

using testing::ScopedEnv;

TEST(FilterCandidates, KeepsOtherMachinesAddressesInStandardForm) {
  struct Case {
    std::string name;
    std::vector<std::string> in, out;
  };
  // Addresses are normalised before they are compared, so the long and short spellings of
  // 2001:db8::1 count as one. IPv4 comes first, with the input order kept inside each family.
  // Link-local is fe80::/10, which ends in the febf block: febf::1 is dropped and fec0::1 stays.
  const std::vector<Case> cases = {
      {"IPv4 before IPv6, each in order",
       {"2001:db8::2", "192.0.2.2", "2001:db8::1", "192.0.2.1"},
       {"192.0.2.2", "192.0.2.1", "2001:db8::2", "2001:db8::1"}},
      {"unspecified, loopback and link-local dropped",
       {"0.0.0.0", "127.0.0.1", "127.0.1.1", "169.254.10.1", "::", "::1", "fe80::1", "febf::1", "192.0.2.1"},
       {"192.0.2.1"}},
      {"fec0:: is not link-local", {"fec0::1"}, {"fec0::1"}},
      {"repeats dropped after normalising",
       {"2001:db8:0:0:0:0:0:1", "2001:db8::1", "192.0.2.1", "192.0.2.1"},
       {"192.0.2.1", "2001:db8::1"}},
      {"texts that are no address dropped", {"box.lan", "", " 192.0.2.1", "192.0.2.1"}, {"192.0.2.1"}},
      {"nothing in, nothing out", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_candidates(c.in), c.out) << c.name;
}

TEST(IsIpLiteral, OnlyWholeAddresses) {
  for (const char* yes : {"127.0.0.1", "10.1.2.3", "::1", "2001:db8::1", "fe80::1"}) {
    EXPECT_TRUE(is_ip_literal(yes)) << yes;
  }
  // The whole text must be an address, so a trailing blank, brackets, a port, or too few or too
  // many parts make it a name.
  for (const char* no : {"", "localhost", "10.1.2", "10.1.2.3 ", "[::1]", "10.1.2.3:22", "1.2.3.4.5"}) {
    EXPECT_FALSE(is_ip_literal(no)) << no;
  }
}

TEST(SystemLookup, LocalNamesWithoutTheNetwork) {
  // Loopback literals and the hosts-file name only: nothing leaves the machine.
  EXPECT_EQ(lookup_system("127.0.0.1"), (std::vector<std::string>{"127.0.0.1"}));
  // The machine decides whether localhost gives IPv4, IPv6 or both, so the test asks only for some
  // answer and that the filter drops all of it.
  const auto local = lookup_system("localhost");
  EXPECT_FALSE(local.empty());
  EXPECT_TRUE(filter_candidates(local).empty()) << "localhost is never a candidate";
  EXPECT_TRUE(lookup_system("").empty());
}

// A stand-in powershell.exe that records its arguments and prints `output`.
struct FakePowershell {
  testing::TempDir dir{"yarvo-wl"};
  WindowsLookupOptions options;

  // The script writes its arguments, one per line, before it runs the body. The file therefore
  // exists even when the body hangs or prints nothing useful.
  explicit FakePowershell(std::string_view body) {
    options.program = dir.path() / "powershell.exe";
    testing::write_file(options.program,
                        "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                            (dir.path() / "args").string() + "\"\n" + std::string(body),
                        true);
    // A generous bound keeps a slow machine from failing the ordinary cases, and the short poll
    // interval keeps them quick.
    options.bound = std::chrono::milliseconds(3000);
    options.poll = std::chrono::milliseconds(10);
  }
  bool ran() const { return std::filesystem::exists(dir.path() / "args"); }
  std::string args() const { return testing::read_file(dir.path() / "args"); }
};

TEST(WindowsLookup, KeepsTheIpv4LinesOfResolveDnsName) {
  // The first variable makes the lookup take this machine for WSL, and the second is cleared so
  // that a value from the caller's environment cannot switch the lookup off.
  const ScopedEnv env{{"WSL_DISTRO_NAME", "Debian"}, {"YARVO_WINDOWS_LOOKUP", std::nullopt}};
  // Covers carriage returns, blanks around an address, an IPv6 line, plain text and an empty line.
  // Only the two IPv4 addresses may come back, trimmed and in order.
  FakePowershell ps("printf '192.0.2.1\\r\\n  fe80::1 \\r\\nnot an address\\n 192.0.2.2 \\n\\n'\n");
  EXPECT_EQ(lookup_windows("box.local", ps.options), (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
  // The host name sits inside single quotes in the PowerShell command, so a quote in the name
  // would end the string early.
  EXPECT_EQ(ps.args(),
            "-NoProfile\n-NonInteractive\n-Command\nResolve-DnsName -Name 'box.local' -ErrorAction "
            "SilentlyContinue | ForEach-Object { $_.IPAddress }\n");
}

TEST(WindowsLookup, WhenItIsNotAsked) {
  struct Case {
    std::string name;
    std::optional<std::string> wsl, switch_value;
    std::string host;
    bool runs;
  };
  // Being set is what counts for WSL_DISTRO_NAME, even to an empty value, and only the exact text
  // 0 is an off switch. Names with a blank or a quote are turned away before the program starts.
  const std::vector<Case> cases = {
      {"WSL_DISTRO_NAME empty still counts", "", std::nullopt, "box", true},
      {"switched off by exactly 0", "Debian", "0", "box", false},
      {"00 does not switch it off", "Debian", "00", "box", true},
      {"false does not switch it off", "Debian", "false", "box", true},
      {"a blank in the name", "Debian", std::nullopt, "bo x", false},
      {"a quote in the name", "Debian", std::nullopt, "bo'x", false},
      {"underscores, dots and dashes are fine", "Debian", std::nullopt, "a_b-c.D9", true},
  };
  for (const auto& c : cases) {
    const ScopedEnv env{{"WSL_DISTRO_NAME", c.wsl}, {"YARVO_WINDOWS_LOOKUP", c.switch_value}};
    FakePowershell ps("echo 192.0.2.1\n");
    const auto ips = lookup_windows(c.host, ps.options);
    EXPECT_EQ(ps.ran(), c.runs) << c.name;
    // A run must also hand back the one address the script prints, so a lookup that starts the
    // program and loses its answer fails here.
    EXPECT_EQ(ips.empty(), !c.runs) << c.name;
  }
}

TEST(WindowsLookup, OutsideWslNothingRuns) {
  // On a real WSL machine clearing the variable may not be enough to hide it, so the test would
  // prove nothing there.
  if (std::filesystem::exists("/proc/sys/fs/binfmt_misc/WSLInterop")) GTEST_SKIP() << "this machine is WSL";
  const ScopedEnv env{{"WSL_DISTRO_NAME", std::nullopt}};
  EXPECT_FALSE(detect_wsl());
  FakePowershell ps("echo 192.0.2.1\n");
  EXPECT_TRUE(lookup_windows("box", ps.options).empty());
  EXPECT_FALSE(ps.ran());
}

TEST(WindowsLookup, HangIsKilledAtTheBoundMissingProgramIsLogged) {
  const ScopedEnv env{{"WSL_DISTRO_NAME", "Debian"}, {"YARVO_WINDOWS_LOOKUP", std::nullopt}};
  testing::LogCapture log;
  // An address is printed before the hang, and it must not be returned after the timeout. With
  // exec the sleep takes over the shell's process, so killing that one process leaves no child
  // holding the output open.
  FakePowershell ps("echo 192.0.2.1\nexec sleep 30\n");
  ps.options.bound = std::chrono::milliseconds(200);
  EXPECT_TRUE(lookup_windows("box", ps.options).empty());
  EXPECT_NE(log.text().find("windows lookup timed out name=\"box\""), std::string::npos) << log.text();

  // The same log capture is still running, but the text looked for differs, so the timeout message
  // above cannot satisfy this check.
  WindowsLookupOptions missing;
  missing.program = ps.dir.path() / "no-such-powershell.exe";
  EXPECT_TRUE(lookup_windows("box", missing).empty());
  EXPECT_NE(log.text().find("windows interop unavailable"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace yarvo::resolve
