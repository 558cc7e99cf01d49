// The diagnosis of an unreachable WSL helper through a scripted Windows
// side: what each answer of wsl.exe and schtasks becomes.
#include "doctor/wsl_down.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "sync/sync.hpp"

namespace {

using namespace yarvo::doctor;
using namespace yarvo::doctor::wsl_down;
using yarvo::resolve::CallFailure;
using yarvo::resolve::CallResult;
using yarvo::ssh::SshFailure;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Answers the calls in order and keeps what was asked.
class ScriptedWindows final : public yarvo::resolve::Connector {
 public:
  // The order of the answers is the order of the diagnosis: first the distro list, then the
  // scheduled tasks.
  explicit ScriptedWindows(std::deque<CallResult> answers) : answers_(std::move(answers)) {}
  CallResult call(const yarvo::ssh::SshTarget& target, yarvo::ssh::HostKeyPolicy policy,
                  std::string_view payload) override {
    // Recorded before the answer is chosen, so calls that fail are counted too.
    targets.push_back(target);
    policies.push_back(policy);
    payloads.emplace_back(payload);
    // A call beyond the script gets an ordinary failure, since front() on an empty deque is
    // undefined.
    if (answers_.empty()) return CallFailure{SshFailure::Other, "no more answers"};
    CallResult next = std::move(answers_.front());
    answers_.pop_front();
    return next;
  }
  std::vector<yarvo::ssh::SshTarget> targets;
  std::vector<yarvo::ssh::HostKeyPolicy> policies;
  std::vector<std::string> payloads;

 private:
  std::deque<CallResult> answers_;
};

// Port 22 is the Windows side; the tests pass the WSL port, 2222, separately. The user is set so
// that suggested commands show "ann@".
const yarvo::ssh::SshTarget kWindows{"box-windows", "192.0.2.7", 22, std::string("ann"), std::nullopt};

// wsl.exe's UTF-16 output as it arrives: a byte-order mark, NULs between
// the characters, carriage returns.
std::string utf16(std::string_view text) {
  // The mark is written as its three UTF-8 bytes. "a\n" becomes the mark, then a, NUL, CR, LF,
  // NUL. This works for ASCII text only.
  std::string out = "\xEF\xBB\xBF";
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
    out += '\0';
  }
  return out;
}

// The first task has no repeat interval ("Every: N/A"), so it counts as boot only, and its "Until"
// line must not be read as one. The second task must not lend its Running status to the first.
const char* kTasksBoot =
    "Folder: \\\r\nHostName: BOX\r\nTaskName: \\WSL Keepalive (boot)\r\nStatus: Ready\r\nLast Result: 0\r\n"
    "Repeat: Every: N/A\r\nRepeat: Until: Time: N/A\r\n\r\nTaskName: \\Other\r\nStatus: Running\r\n";

TEST(WslDown, NothingAnswers) {
  ScriptedWindows windows({CallFailure{SshFailure::Unreachable, "connect refused"}});
  const Checks findings = diagnose(windows, kWindows, 2222);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].name, "machine");
  EXPECT_EQ(findings[0].detail,
            "unreachable: nothing answers at 192.0.2.7 on port 2222 (WSL) or 22 (Windows ssh); it is off, asleep, off "
            "the network or blocked, which is not the same as WSL being stopped");
  // An unreachable machine ends the diagnosis after one call; the tasks are not asked for.
  ASSERT_EQ(windows.payloads.size(), 1u);
  // An unknown host key must come back as a failure, which the next test turns into a finding.
  EXPECT_EQ(windows.policies[0], yarvo::ssh::HostKeyPolicy::Strict);
  EXPECT_THAT(windows.payloads[0],
              StartsWith("powershell -NoProfile -NonInteractive -ExecutionPolicy Bypass -EncodedCommand "));
}

TEST(WslDown, RefusedLogins) {
  // Only the first line of the error reaches the finding, without its carriage return: "more" is
  // dropped. An unknown key also adds the hint on how to pin it.
  ScriptedWindows unpinned({CallFailure{SshFailure::HostKeyUnknown, "Host key verification failed.\r\nmore"}});
  const Checks a = diagnose(unpinned, kWindows, 2222);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].name, "windows ssh");
  EXPECT_EQ(a[0].detail,
            "the machine answers on port 22 but yarvo cannot log in to Windows (Host key verification failed.); its "
            "host key is not pinned: check `ssh -p 22 192.0.2.7 wsl -l -v` by hand once, or add it with `yarvo host "
            "add`; cannot tell whether WSL is stopped");
  // An empty error text is shown as "no detail", and a refused login gets no host key hint.
  ScriptedWindows refused({CallFailure{SshFailure::AuthRefused, ""}});
  EXPECT_EQ(diagnose(refused, kWindows, 2222)[0].detail,
            "the machine answers on port 22 but yarvo cannot log in to Windows (no detail); cannot tell whether WSL "
            "is stopped");
}

TEST(WslDown, HungWslService) {
  // The hang arrives as the output of a call that succeeded, not as a CallFailure, so it is
  // recognized by its text. The 10000 ms become 10 s in the finding.
  ScriptedWindows windows({std::string("yarvo-timeout: wsl.exe did not finish in 10000 ms and was killed\n")});
  const Checks findings = diagnose(windows, kWindows, 2222);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].name, "wsl service");
  // Once wsl.exe hangs, the scheduled tasks are not queried.
  EXPECT_EQ(windows.payloads.size(), 1u);
  const std::string rendered = render_findings("h: unreachable", findings);
  EXPECT_EQ(rendered,
            "h: unreachable\n"
            "    wsl service: WSL service is not responding: wsl.exe did not finish in 10 s on 192.0.2.7 and was killed "
            "there. Recover on the helper, in an administrator PowerShell, in this order:\n"
            "        1. Stop-Process -Name wsl -Force   (stuck wsl.exe processes)\n"
            "        2. Stop-Process -Name sshd -Force; Start-Service sshd   (stuck Windows OpenSSH sessions; refuses new "
            "logins while they pile up)\n"
            "        3. wsl --shutdown\n"
            "        4. Stop-Process -Name wslservice -Force   (last resort; the service restarts on the next wsl call)\n"
            "        then retry `yarvo doctor`; see docs/troubleshooting.md");
}

TEST(WslDown, StoppedDefaultDistroAndABootOnlyTask) {
  // The star marks the default distro, so the stopped Ubuntu is reported although Debian is listed
  // first and runs. The answer is in the raw encoding and has to be cleaned before its columns can
  // be read.
  ScriptedWindows windows({utf16("  NAME            STATE           VERSION\n  Debian          Running         2\n"
                                 "* Ubuntu          Stopped         2\n\n"),
                           std::string(kTasksBoot)});
  const Checks findings = diagnose(windows, kWindows, 2222);
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].name, "wsl distro");
  // The task name found in the second answer goes into the suggested command, in quotes because it
  // contains spaces.
  EXPECT_EQ(findings[0].detail,
            "WSL distro Ubuntu is stopped (Windows answers, WSL ssh port 2222 does not); start the keepalive: ssh -p 22 "
            "ann@192.0.2.7 schtasks /run /tn \"WSL Keepalive (boot)\"");
  EXPECT_EQ(findings[1].name, "keepalive task");
  EXPECT_EQ(findings[1].detail,
            "WSL Keepalive (boot) has only a boot or logon trigger (status Ready, last result 0): a WSL shutdown leaves "
            "the helper offline until the next boot; re-run yarvo-setup install to replace it with the repeating task");
  ASSERT_EQ(windows.payloads.size(), 2u);
}

TEST(WslDown, RunningDistroRepeatingTaskAndFailedTaskList) {
  // Without a star the first distro listed is used. The task sits in a folder, and only the last
  // part of its path is reported.
  ScriptedWindows running({std::string("Ubuntu Running 2\nDebian Stopped 2\n"),
                           std::string("TaskName: \\Other\\Ubuntu WSL Keepalive\nStatus: Ready\nRepeat: Every: 0 "
                                       "Hour(s), 5 Minute(s)\nLast Result: 267011\n")});
  const Checks a = diagnose(running, kWindows, 2222);
  EXPECT_EQ(a[0].detail,
            "WSL distro Ubuntu is running, yet its ssh port 2222 does not answer; check sshd and the firewall rule "
            "inside and outside WSL");
  EXPECT_EQ(a[1].detail, "Ubuntu WSL Keepalive repeats (status Ready, last result 267011)");

  yarvo::ssh::SshTarget no_user = kWindows;
  // Without a user the suggested ssh command names the host alone.
  no_user.user.reset();
  // A failed task query does not spoil the distro finding: the command falls back to the plain
  // name "WSL Keepalive", and the second finding says that no task was found.
  ScriptedWindows failed({std::string("Ubuntu Stopped 2\n"), CallFailure{SshFailure::Other, "boom"}});
  const Checks b = diagnose(failed, no_user, 2222);
  EXPECT_THAT(b[0].detail, HasSubstr("start the keepalive: ssh -p 22 192.0.2.7 schtasks /run /tn \"WSL Keepalive\""));
  EXPECT_EQ(b[1].detail, "no WSL Keepalive scheduled task found; run yarvo-setup install on the host");

  // "x" has no state or version column, so no distro is found, yet the tasks are still asked for.
  // A timeout there reads as no task, unlike a timeout of wsl.exe, which ends the diagnosis.
  ScriptedWindows hung({std::string("x\n"), std::string("yarvo-timeout: schtasks.exe did not finish")});
  const Checks c = diagnose(hung, kWindows, 2222);
  EXPECT_EQ(c[0].detail, "Windows answers but `wsl -l -v` lists no distro; run `ssh -p 22 192.0.2.7 wsl -l -v` by hand");
  EXPECT_EQ(c[1].detail, "no WSL Keepalive scheduled task found; run yarvo-setup install on the host");
}

TEST(WslDown, Parsers) {
  EXPECT_EQ(parse_wsl_list_line("* Ubuntu  Running  2"), (WslDistro{"Ubuntu", "Running", true}));
  // Stars are stripped even when doubled or joined to the name.
  EXPECT_EQ(parse_wsl_list_line("**Ubuntu Running 2"), (WslDistro{"Ubuntu", "Running", true}));
  // The header is told from a distro by its last column, which must be a whole number; "2a" below
  // fails for the same reason.
  EXPECT_FALSE(parse_wsl_list_line("  NAME   STATE   VERSION"));
  EXPECT_FALSE(parse_wsl_list_line("Ubuntu Running 2a"));
  EXPECT_FALSE(parse_wsl_list_line("Ubuntu Running"));
  EXPECT_FALSE(parse_wsl_list_line(""));

  // Blocks with the same task name merge into one entry: Ready comes from the first, result 1 from
  // the last, and one real interval is enough to make it repeating. "N/A" and "Disabled" are not
  // intervals. "WSL Keepalive2" is another task, so its Bad status must not show up.
  const auto tasks = parse_keepalive_tasks(
      "TaskName: \\WSL Keepalive\nStatus: Ready\nRepeat: Every: N/A\nTaskName: \\WSL Keepalive2\nStatus: Bad\n"
      "TaskName: \\WSL Keepalive\nRepeat: Every: Disabled\nRepeat: Until: Duration: 5\nTaskName: \\WSL Keepalive\n"
      "Repeat: Every: 0 Hour(s), 1 Minute(s)\nLast Result: 1\n");
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0], (KeepaliveTask{"WSL Keepalive", "Ready", "1", true}));
  EXPECT_TRUE(timed_out("x yarvo-timeout y"));
  EXPECT_FALSE(timed_out("yarvo timeout"));
  // Undoes what utf16 adds: the mark, the NULs and the carriage returns.
  EXPECT_EQ(clean_output(utf16("a\nb")), "a\nb");
  // The replacement character and a byte that is not valid UTF-8 are removed, and the text around
  // them closes up.
  EXPECT_EQ(clean_output("x\xEF\xBF\xBDy\xFF"), "xy");
}

TEST(WslDown, QuotingAndTheBoundedScript) {
  // A single quote is doubled, as PowerShell needs inside single quotes, and an empty argument
  // stays as a quoted empty string so that the later ones keep their places.
  EXPECT_EQ(quote_ps_args({"it's", "", "-l", "\xE2\x80\x99"}),
            (std::vector<std::string>{"'it''s'", "''", "'-l'", "'\xE2\x80\x99'"}));
  const std::string script = bounded_ps_command("wsl.exe", {"-l", "-v"}, 10000);
  EXPECT_THAT(script, HasSubstr("Start-Process -FilePath (Join-Path $sys 'wsl.exe') -ArgumentList '-l','-v' "
                                "-NoNewWindow -PassThru -RedirectStandardOutput $out -RedirectStandardError $err"));
  // WaitForExit returns false when the time runs out, which is what leads to the kill.
  EXPECT_THAT(script, HasSubstr("if ($p.WaitForExit(10000)) {"));
  // The /T switch ends the child processes along with the program.
  EXPECT_THAT(script, HasSubstr("& (Join-Path $sys 'taskkill.exe') /T /F /PID $p.Id | Out-Null"));
  // timed_out looks for this marker, so the two must change together.
  EXPECT_THAT(script, HasSubstr("\"yarvo-timeout: \" + 'wsl.exe' + \" did not finish in 10000 ms and was killed`n\""));
  EXPECT_THAT(script, HasSubstr("Remove-Item -LiteralPath $out, $err -Force"));
}

}  // namespace
