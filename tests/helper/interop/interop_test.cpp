// The WSL interop transport: finding PowerShell, the cleaned environment, the
// install-once call through a stand-in powershell.exe (a shim around pwsh
// that records what it was given), and the path guard.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "helper/embedded.hpp"
#include "helper/interop/interop.hpp"
#include "helper/remote.hpp"
#include "helper/remote_ps.hpp"
#include "helper/resolve/resolve.hpp"
#include "run/record.hpp"
#include "scripts/remote_sh_harness.hpp"
#include "helper/shell.hpp"
#include "cli/render_capture.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"

namespace yarvo::interop {
namespace {

namespace fs = std::filesystem;
namespace rs = test::remote_sh;

// Works on the text alone; none of these paths needs to exist. Each .. removes the component
// before it, so /r/a/b/../../c loses b, then a, and gives /r/c. At the root there is nothing left
// to remove, a trailing slash goes, and a relative path stays relative.
TEST(InteropPaths, NormalizeTouchesNoFileSystem) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/r/./a/../b", "/r/b"}, {"/r/a/b/../../c", "/r/c"}, {"/..", "/"}, {"/r/x/", "/r/x"}, {"a/./b", "a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize(c.in), fs::path(c.out)) << c.in;
}

// Both paths are normalized first and then compared component by component. /r/yarvo2/x begins
// with the same characters as /r/yarvo but has another second component, so it is refused. The
// root itself is refused too, also when it is written as /r/yarvo/. or /r/yarvo/a/.. in disguise.
TEST(InteropPaths, GuardKeepsOnlyWhatLiesStrictlyInsideTheRoot) {
  const struct {
    const char* root;
    const char* path;
    std::optional<const char*> kept;
  } cases[] = {
      {"/r/yarvo", "/r/yarvo/work/1", "/r/yarvo/work/1"},
      {"/r/yarvo", "/r/yarvo/a/../b", "/r/yarvo/b"},
      {"/r/yarvo/", "/r/yarvo/./x", "/r/yarvo/x"},
      {"/r/yarvo", "/r/yarvo", std::nullopt},
      {"/r/yarvo", "/r/yarvo/.", std::nullopt},
      {"/r/yarvo", "/r/yarvo/a/..", std::nullopt},
      {"/r/yarvo", "/r/yarvo/../other", std::nullopt},
      {"/r/yarvo", "/r/yarvo2/x", std::nullopt},
      {"/r/yarvo", "/etc/passwd", std::nullopt},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    auto guarded = guard_path(c.root, c.path);
    ASSERT_EQ(guarded.ok(), c.kept.has_value()) << c.path;
    if (c.kept) {
      EXPECT_EQ(guarded.value(), fs::path(*c.kept));
    } else {
      // The message shows the normalized paths, so /r/yarvo/a/.. is reported as /r/yarvo.
      EXPECT_EQ(guarded.error().fmt_display(), normalize(c.path).string() + " is outside yarvo's directory " +
                                                   normalize(c.root).string() + "; refusing to touch it");
      EXPECT_NE(log.text().find("path outside yarvo's root refused"), std::string::npos);
    }
  }
}

// A path given in YARVO_POWERSHELL is returned without checking that it exists. The inner scope
// puts the variable back before the second half, which needs it unset.
TEST(InteropFind, TheVariableWinsUncheckedAndOffWslThereIsNone) {
  testing::ScopedEnv distro{{"WSL_DISTRO_NAME", std::nullopt}};
  {
    testing::ScopedEnv given{{"YARVO_POWERSHELL", "/no/such/powershell.exe"}};
    EXPECT_EQ(find_powershell(), fs::path("/no/such/powershell.exe"));
  }
  testing::ScopedEnv unset{{"YARVO_POWERSHELL", std::nullopt}};
  // Unsetting WSL_DISTRO_NAME is not enough on a real WSL machine, where detection can still
  // succeed, so the rest is skipped there.
  if (detect_wsl()) GTEST_SKIP() << "this machine is a WSL distribution";
  EXPECT_EQ(find_powershell(), std::nullopt);
  auto call = call_windows_side("win", Invocation::from_strs("ping", {}));
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().fmt_display(),
            "the interop transport needs WSL with Windows interop (powershell.exe not found)");
  auto command = powershell_command("1");
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error().fmt_display(),
            "the interop transport needs WSL with Windows interop (powershell.exe not found); this host is for the "
            "Windows side of a WSL machine");
}

// PATH lists a directory, a symlink and a regular file, all named powershell.exe, in that order.
// The third must be found. The symlink leads to a regular file, so a check that follows links
// would stop one entry too early.
TEST(InteropFind, InsideWslThePathSearchTakesOnlyRegularFiles) {
  testing::TempDir dir("yarvo-interop");
  fs::create_directories(dir.path() / "a/powershell.exe");  // a directory
  fs::create_directories(dir.path() / "b");
  fs::create_directories(dir.path() / "c");
  std::ofstream(dir.path() / "c/powershell.exe") << "";
  fs::create_symlink(dir.path() / "c/powershell.exe", dir.path() / "b/powershell.exe");
  const std::string path = (dir.path() / "a").string() + ":" + (dir.path() / "b").string() + ":" +
                           (dir.path() / "c").string();
  testing::ScopedEnv given{{"YARVO_POWERSHELL", std::nullopt}};
  // Set but empty: the mere presence of the variable counts as being inside WSL.
  testing::ScopedEnv distro{{"WSL_DISTRO_NAME", ""}};
  testing::ScopedEnv search{{"PATH", path}};
  EXPECT_TRUE(detect_wsl());
  EXPECT_EQ(find_powershell(), dir.path() / "c/powershell.exe");
}

// A powershell.exe stand-in: records its environment, then runs pwsh with the
// same arguments in a home of the test's own.
class InteropShim : public ::testing::Test {
 protected:
  void SetUp() override {
    YARVO_NEED_PWSH();
    home = dir.path() / "home";
    fs::create_directories(home);
    shim = dir.path() / "powershell.exe";
    std::string text = "#!/bin/sh\nenv > " + shell::quote((dir.path() / "env").string()) + "\n";
    text += "date +%s%N >> " + shell::quote((dir.path() / "calls").string()) + "\n";
    fs::create_directories(dir.path() / "tmp");
    // These assignments apply to pwsh alone and come after env has run, so they do not show up in
    // the recorded environment. They keep pwsh out of the real home directory.
    text += "HOME=" + shell::quote(home.string()) + " TMPDIR=" + shell::quote((dir.path() / "tmp").string()) +
            " POWERSHELL_TELEMETRY_OPTOUT=1 POWERSHELL_UPDATECHECK=Off DOTNET_CLI_TELEMETRY_OPTOUT=1 ";
    // Written into the script as text, because the cleaned environment passed by the caller would
    // not carry the variable to pwsh.
    if (const char* root = std::getenv("DOTNET_ROOT")) text += "DOTNET_ROOT=" + shell::quote(root) + " ";
    text += "exec " + shell::quote(rs::pwsh_path()) + " \"$@\"\n";
    std::ofstream(shim) << text;
    fs::permissions(shim, fs::perms(0755));
  }
  // When each powershell.exe started, in nanoseconds since 1970.
  std::vector<std::int64_t> starts() const {
    std::ifstream in(dir.path() / "calls");
    std::vector<std::int64_t> out;
    for (std::string line; std::getline(in, line);) out.push_back(std::stoll(line));
    return out;
  }
  // One line per start, so the count is the number of times powershell.exe was run; it is 0 while
  // the calls file does not exist.
  std::size_t calls() const { return starts().size(); }
  testing::TempDir dir{"yarvo-interop"};
  fs::path home, shim;
};

// On an empty home the first probe reports that the script is missing, the script is installed and
// the probe is repeated. The second call finds the script in place and needs a single start, which
// makes four in total.
TEST_F(InteropShim, InstallsOnceOnNeedsInstallThenAnswers) {
  testing::ScopedEnv given{{"YARVO_POWERSHELL", shim.string()}};
  testing::ScopedEnv interop_socket{{"WSL_INTEROP", "/run/WSL/1_interop"}};
  // Set so that the check on names at the end has a variable that must be dropped.
  testing::ScopedEnv lang{{"LANG", "C.UTF-8"}};
  testing::LogCapture log;
  auto first = call_windows_side("win", Invocation::from_strs("ping", {}));
  ASSERT_TRUE(first) << first.error().fmt_display();
  EXPECT_EQ(first.value(), "yarvo-remote ok\n");
  EXPECT_EQ(calls(), 3u);  // probe, install, probe
  EXPECT_NE(log.text().find("installing the remote script on the Windows side"), std::string::npos);
  // The script's id is part of its file name, so looking for this name also tells whether this
  // very script is installed. The contents must match the embedded script byte for byte.
  EXPECT_EQ(testing::read_file(home / ".local/share/yarvo" / ("remote-" + remote::ps_script_id() + ".ps1")),
            embedded::remote_ps1);

  auto second = call_windows_side("win", Invocation::from_strs("ping", {}));
  ASSERT_TRUE(second);
  EXPECT_EQ(calls(), 4u);

  // What the Windows side was given of this environment.
  std::ifstream in(dir.path() / "env");
  std::set<std::string> names;
  std::string line;
  while (std::getline(in, line)) {
    const std::string name = line.substr(0, line.find('='));
    // The shell sets these three on its own, so they say nothing about what the caller passed.
    if (name != "PWD" && name != "SHLVL" && name != "_") names.insert(name);
    if (name == "WSLENV") {
      // WSLENV lists the variables that WSL hands over to Windows programs. Empty means that none
      // are.
      EXPECT_EQ(line, "WSLENV=");
    }
  }
  // The whole set is compared, so any additional variable fails the test, LANG and
  // YARVO_POWERSHELL included.
  EXPECT_EQ(names, (std::set<std::string>{"PATH", "WSLENV", "WSL_INTEROP"}));
}

// Nothing here goes over ssh.
struct NoSsh final : resolve::Connector {
  // A call routed here by mistake fails with a text of its own and cannot pass for an answer from
  // the interop side.
  resolve::CallResult call(const ssh::SshTarget&, ssh::HostKeyPolicy, std::string_view) override {
    return resolve::CallFailure{ssh::SshFailure::Other, "no ssh here"};
  }
};

// The time of a call is meant for comparing clocks, so it must belong to the probe that answered.
// If it were taken before the first probe, the time spent on the install would be counted in.
TEST_F(InteropShim, TheClockIsTimedByTheCallAfterTheInstall) {
  testing::ScopedEnv given{{"YARVO_POWERSHELL", shim.string()}};
  testing::ScopedEnv interop_socket{{"WSL_INTEROP", "/run/WSL/1_interop"}};
  testing::ScopedEnv lang{{"LANG", "C.UTF-8"}};
  Config config;
  state::State state;
  NoSsh connector;
  const resolve::Resolution how{config, state, resolve::name_lookup(), connector};
  HostConfig host;
  host.name = "win";
  host.os = config::Os::Windows;
  host.transport = config::Transport::Interop;
  const resolve::TimedCall timed = resolve::timed_call(how, host, Invocation::from_strs("ping", {}));
  ASSERT_TRUE(timed.result.ok()) << timed.result.error().fmt_display();
  const std::vector<std::int64_t> started = starts();
  // Fatal, because the next check reads the second start time.
  ASSERT_EQ(started.size(), 3u);  // probe, install, probe
  // Entry 1 is the start of the install. A time taken before the first probe or before the install
  // would be earlier and fail here.
  EXPECT_GT(timed.started_at, std::chrono::system_clock::time_point(std::chrono::nanoseconds(started[1])));
}

// The script is put in place beforehand, so the call fails inside the script and not for want of
// it. That failure must come back as an ssh error naming the host. One start in total proves that
// it set off neither an install nor a second try.
TEST_F(InteropShim, AVerbFailureIsTheHostsSshErrorAndNotAnInstall) {
  testing::ScopedEnv given{{"YARVO_POWERSHELL", shim.string()}};
  fs::create_directories(home / ".local/share/yarvo");
  std::ofstream(home / ".local/share/yarvo" / ("remote-" + remote::ps_script_id() + ".ps1"))
      << embedded::remote_ps1;
  auto call = call_windows_side("win", Invocation::from_strs("no-such-verb", {}));
  ASSERT_FALSE(call);
  const auto* ssh = call.error().get_if<Error::Ssh>();
  ASSERT_NE(ssh, nullptr) << call.error().fmt_display();
  EXPECT_EQ(ssh->host, "win");
  EXPECT_TRUE(ssh->message.starts_with("WSL interop: yarvo-remote: unknown verb")) << ssh->message;
  EXPECT_EQ(calls(), 1u);
}

// `run --keep` on the Windows side of this machine: pwsh (for powershell.exe)
// reports the state root, a wslpath stand-in turns it into a Linux path.
TEST_F(InteropShim, TheKeptTreeIsShownAsWslSeesIt) {
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "wslpath") << "#!/bin/sh\n[ \"$1\" = -u ] || exit 2\ncase \"$2\" in /fail*) exit 1;; esac\n"
                                    "printf '/mnt/c%s\\n' \"$2\"\n";
  fs::permissions(bin / "wslpath", fs::perms(0755));
  const char* path = std::getenv("PATH");
  // The new PATH is put together before ScopedEnv changes the variable, so the pointer from getenv
  // is still valid when it is read. The old entries stay behind bin because the scripts need the
  // usual tools.
  testing::ScopedEnv given{{"YARVO_POWERSHELL", shim.string()},
                           {"PATH", bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")}};
  using remote::HelperRoute;
  // The Windows side resolves a relative root against its home directory and leaves an absolute
  // one as it is. When the conversion fails, the suffix falls back to the short form without an
  // error. The two other routes get the short form straight away.
  const struct {
    const char* root;
    HelperRoute route;
    std::string suffix;
  } cases[] = {
      {".cache/yarvo", HelperRoute::WindowsInterop,
       " (kept .cache/yarvo/work/r1, from WSL: /mnt/c" + home.string() + "/.cache/yarvo/work/r1/tree)"},
      {"/srv/yarvo", HelperRoute::WindowsInterop, " (kept /srv/yarvo/work/r1, from WSL: /mnt/c/srv/yarvo/work/r1/tree)"},
      {"/fail/yarvo", HelperRoute::WindowsInterop, " (kept /fail/yarvo/work/r1)"},
      {".cache/yarvo", HelperRoute::WindowsSsh, " (kept .cache/yarvo/work/r1)"},
      {".cache/yarvo", HelperRoute::Unix, " (kept .cache/yarvo/work/r1)"},
  };
  std::size_t interop_calls = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(run::kept_suffix(c.root, "r1", c.route), c.suffix) << c.root;
    // Each interop case costs exactly one start, the failing /fail case included, because
    // PowerShell answers before wslpath is asked. The other routes must add none.
    interop_calls += c.route == HelperRoute::WindowsInterop ? 1 : 0;
    EXPECT_EQ(calls(), interop_calls) << "only the interop route asks the Windows side";
  }
  // Called directly, the conversion reports the error that kept_suffix hides behind its short
  // form.
  auto unconverted = windows_worktree_path("/fail/yarvo", {"work", "r1", "tree"});
  ASSERT_FALSE(unconverted);
  EXPECT_EQ(unconverted.error().fmt_display(), "wslpath cannot convert /fail/yarvo");

  // A PowerShell that answers nothing.
  std::ofstream(shim) << "#!/bin/sh\nexit 0\n";
  auto unanswered = windows_worktree_path(".cache/yarvo", {"work", "r1", "tree"});
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error().fmt_display(), "powershell.exe did not report yarvo's directory");
  EXPECT_EQ(run::kept_suffix(".cache/yarvo", "r1", HelperRoute::WindowsInterop), " (kept .cache/yarvo/work/r1)");
}

}  // namespace
}  // namespace yarvo::interop
