// Helper calls over the Windows routes against a loopback sshd whose
// `powershell` is the compiled stand-in of tests/driver/fake_powershell.cpp:
// the encoded stubs, install-and-retry, the session frames and the 32 MiB
// buffering of streamed input, end to end through real ssh. The stand-in
// serves verbs with remote.sh; it shows the laptop's plumbing, not Windows.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "helper/embedded.hpp"
#include "helper/remote.hpp"
#include "helper/remote_ps.hpp"
#include "cli/render_capture.hpp"
#include "helper/resolve/resolve.hpp"
#include "helper/shell.hpp"
#include "platform/interrupt.hpp"
#include "support/log_capture.hpp"
#include "support/sshd_fixture.hpp"
#include "test_paths.hpp"

namespace yarvo::remote {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::SshdFixture;

std::vector<std::string> lines_in(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::size_t starting_with(const std::vector<std::string>& lines, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& line : lines) n += line.starts_with(prefix) ? 1 : 0;
  return n;
}

// A shim that runs the compiled stand-in with the given environment words.
std::string fake_shim(std::string_view env = {}) {
  std::string text = "#!/bin/sh\n";
  // The words go into the export line unquoted, so one string may hold several NAME=value pairs,
  // but a value with a space in it would be split by the shell.
  if (!env.empty()) text += "export " + std::string(env) + "\n";
  text += "exec " + shell::quote(YARVO_FAKE_POWERSHELL) + " \"$@\"\n";
  return text;
}

// The answer, or the error with the helper's exit status when it has one.
std::string outcome(const Result<std::string>& result) {
  // Successes and failures both become one string, so a call through a session and the same call
  // through its own process can be compared whole, exit status included. "none" stands for an
  // error that is not an ssh error or that carries no exit status.
  if (result) return "ok:" + result.value();
  const auto* ssh_error = result.error().get_if<Error::Ssh>();
  const std::string status = ssh_error != nullptr && ssh_error->exit_status
                                 ? std::to_string(*ssh_error->exit_status)
                                 : "none";
  return "error(" + status + "):" + result.error().fmt_display();
}

class FakePowershellHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests here kill the process at the far end of a pipe. With SIGPIPE ignored, a later write
    // fails with an error that the code can handle instead of ending the test program.
    spawn::ignore_sigpipe();
    box_ = SshdFixture::start();
    // A test that needs another mode adds a shim of the same name again, before its first call.
    box_->add_shim("powershell", fake_shim());
  }

  // One host name per test: the session registry lives as long as the
  // process and keys its slots by name.
  HelperHost& host(const std::string& name, HelperRoute route = HelperRoute::WindowsSsh) {
    // Targets and hosts are held by pointer so that their addresses stay put when the vectors
    // grow. A test may keep the returned reference while it makes further hosts.
    targets_.push_back(std::make_unique<ssh::SshTarget>(box_->target(name)));
    known_hosts_ += box_->known_hosts_line("yarvo-" + name);
    // The file is rewritten with the lines of all hosts so far, so a host made earlier in the same
    // test stays known.
    testing::write_file(dir_.path() / "known_hosts", known_hosts_);
    hosts_.push_back(std::make_unique<HelperHost>(*targets_.back(), context_, route));
    return *hosts_.back();
  }

  std::vector<std::string> fake_log() const { return lines_in(box_->state_root() / "fake-ps.log"); }
  // The file name carries the script's id, so a script with another id counts as not installed.
  fs::path installed() const {
    return box_->state_root() / ".local/share/yarvo" / ("remote-" + ps_script_id() + ".ps1");
  }
  std::string install_line() const { return "install " + std::to_string(embedded::remote_ps1.size()); }

  std::unique_ptr<SshdFixture> box_;
  testing::TempDir dir_{"yarvo-windows-routes"};
  std::string known_hosts_;
  // Must stay below dir_, whose path it is built from: members are initialised in the order of
  // declaration. The vectors come last, so hosts are destroyed before the targets and the context
  // they were made with.
  ssh::SshContext context_{dir_.path() / "known_hosts", 5};
  std::vector<std::unique_ptr<ssh::SshTarget>> targets_;
  std::vector<std::unique_ptr<HelperHost>> hosts_;
};

TEST_F(FakePowershellHost, AMissingScriptIsInstalledOnceAndTheCallTriedAgain) {
  auto& helper = host("box2");
  LogCapture log;
  auto answer = helper.call(Invocation::from_strs("ping", {}));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer.value(), "yarvo-remote ok\n");
  EXPECT_EQ(count(log.text(), "installing the remote script"), 1u) << log.text();
  // The first stub finds no script, the install follows, and the same call is tried again. The
  // caller sees only the last answer.
  EXPECT_EQ(fake_log(), (std::vector<std::string>{"stub ping", install_line(), "stub ping"}));
  EXPECT_EQ(testing::read_file(installed()), embedded::remote_ps1);
  // One entry in the directory means that the install left no temporary file beside the script.
  EXPECT_EQ(std::distance(fs::directory_iterator(installed().parent_path()), fs::directory_iterator()), 1);

  // Installed now: one process, no install.
  ASSERT_TRUE(helper.call(Invocation::from_strs("ping", {})).ok());
  // Three lines from the first call plus one "stub ping" from the second make four.
  EXPECT_EQ(fake_log().size(), 4u);
  EXPECT_EQ(count(log.text(), "installing the remote script"), 1u);

  // The stub's words reach the script unchanged, every quote kind included.
  const std::string word = "it's \xE2\x80\x98q\xE2\x80\x99 \xE2\x80\x9A\xE2\x80\x9B $HOME \"x\"";
  // The word is sent as the verb because the script's error repeats an unknown verb, which brings
  // the word back for comparison. PowerShell also takes the curly single quotes as string
  // delimiters, and $HOME would show an expansion on the way.
  auto unknown = helper.call(Invocation::from_strs(word, {}));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().fmt_display(), "remote call to `box2` failed: yarvo-remote: unknown verb: " + word);
}

TEST_F(FakePowershellHost, AHelperThatIgnoresTheInstallGivesTheRetrysFailure) {
  box_->add_shim("powershell", fake_shim("FAKE_PS_MODE=ignore-install"));
  auto& helper = host("stubborn");
  auto answer = helper.call(Invocation::from_strs("ping", {}));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().fmt_display(), "remote call to `stubborn` failed: yarvo-script-not-installed");
  // The log ends at the second stub, so a script still missing after the install leads to an error
  // and not to another round.
  EXPECT_EQ(fake_log(), (std::vector<std::string>{"stub ping", install_line(), "stub ping"}));

  // The streamed call does the same: one install, one retry.
  auto streamed = helper.call_streaming(Invocation::from_strs("gc", {}), [](ByteSink&) -> Result<void> { return {}; });
  ASSERT_FALSE(streamed.ok());
  EXPECT_EQ(streamed.error().fmt_display(), "remote call to `stubborn` failed: yarvo-script-not-installed");
  // The count runs over the whole test: one install from the plain call and one from the streamed
  // call.
  EXPECT_EQ(starting_with(fake_log(), "install "), 2u);
}

// The session verbs used below, with arguments the helper can answer.
std::vector<Invocation> session_calls() {
  // The order matters to the tests: several take the manifest call as element 0, and the log's
  // last line is compared with verify-verdict, the last element.
  return {Invocation::from_strs("manifest", {".cache/yarvo", "0123456789abcdef/fedcba9876543210"}),
          Invocation::from_strs("hashes", {".cache/yarvo", "0123456789abcdef/fedcba9876543210"}),
          Invocation::from_strs("deletions", {".cache/yarvo", "0123456789abcdef/fedcba9876543210", "1"}),
          Invocation::from_strs("envfile", {".cache/yarvo", "r1"}),
          Invocation::from_strs("verify-verdict", {".cache/yarvo", "r1", "1", "ok"})};
}

TEST_F(FakePowershellHost, SessionVerbsShareOneSessionOthersGetAProcessEach) {
  auto& helper = host("box1");
  // nullopt unsets the variable, so a value in the environment of whoever runs the tests can't
  // switch sessions off here.
  testing::ScopedEnv on{{"YARVO_NO_SESSION", std::nullopt}};
  LogCapture log;
  std::vector<std::string> through_session;
  for (const auto& call : session_calls()) through_session.push_back(outcome(helper.call(call)));
  EXPECT_EQ(count(log.text(), "helper session started"), 1u) << log.text();
  // The session's key joins route and host name, so one name reached over two routes has two keys.
  EXPECT_NE(log.text().find("key=\"WindowsSsh/box1\""), std::string::npos) << log.text();
  const auto lines = fake_log();
  EXPECT_EQ(starting_with(lines, "stub session"), 2u);  // the first found no script
  EXPECT_EQ(starting_with(lines, "install "), 1u);
  // One line for each of the five calls: the call that had to install the script first is not
  // logged as a verb twice.
  EXPECT_EQ(starting_with(lines, "session-verb "), 5u);
  EXPECT_EQ(lines.back(), "session-verb verify-verdict .cache/yarvo r1 1 ok");

  // The answers of these verbs are dropped, since only the way they travelled matters: a "stub"
  // line means a process of their own, although a session to this host is open.
  for (const char* verb : {"probe", "run", "lifeline"}) {
    (void)helper.call(Invocation::from_strs(verb, {".cache/yarvo"}));
    EXPECT_EQ(fake_log().back(), std::string("stub ") + verb + " .cache/yarvo");
  }

  // The session answers what one process per call answers.
  testing::ScopedEnv off{{"YARVO_NO_SESSION", "1"}};
  const auto calls = session_calls();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // Failures are compared as well, so the session has to hand on the same message and exit
    // status as a single process.
    EXPECT_EQ(outcome(helper.call(calls[i])), through_session[i]) << calls[i].program;
    EXPECT_EQ(fake_log().back().rfind("stub " + calls[i].program, 0), 0u);
  }
  // Still the two from the start: with the switch set, no call opened another session.
  EXPECT_EQ(starting_with(fake_log(), "stub session"), 2u);
}

TEST_F(FakePowershellHost, TheEnvironmentSwitchesSessionsOffOnlyWithAValue) {
  const struct {
    std::optional<std::string> value;
    // An empty value and "0" leave sessions on. Other values switch them off, even "no", because
    // the variable says whether to do without sessions.
    bool session;
  } cases[] = {{std::nullopt, true}, {"", true}, {"0", true}, {"1", false}, {"no", false}};
  int n = 0;
  for (const auto& c : cases) {
    // A new name for each case, env0 to env4, keeps a session opened by one case from serving the
    // next.
    auto& helper = host("env" + std::to_string(n++));
    testing::ScopedEnv env{{"YARVO_NO_SESSION", c.value}};
    // All cases write to the same log, so each one is judged by the lines it adds.
    const std::size_t before = starting_with(fake_log(), "session-verb ");
    (void)helper.call(session_calls()[0]);
    EXPECT_EQ(starting_with(fake_log(), "session-verb ") - before, c.session ? 1u : 0u) << c.value.value_or("unset");
  }
}

TEST_F(FakePowershellHost, ABrokenSessionIsLeftForOneProcessPerCall) {
  auto& helper = host("broken");
  testing::ScopedEnv on{{"YARVO_NO_SESSION", std::nullopt}};
  LogCapture log;
  const auto manifest = session_calls()[0];
  const std::string first = outcome(helper.call(manifest));
  // Makes sure that the first answer came through the session. Otherwise killing the session's
  // process below would prove nothing.
  ASSERT_EQ(fake_log().back(), "session-verb manifest .cache/yarvo 0123456789abcdef/fedcba9876543210");

  const auto pid = std::stoi(testing::read_file(box_->state_root() / "fake-ps.session.pid"));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The first round meets the broken session and must still answer within the same call. The
  // second goes straight to its own process, which is why the message below is logged once and not
  // twice.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(outcome(helper.call(manifest)), first);
    EXPECT_EQ(fake_log().back(), "stub manifest .cache/yarvo 0123456789abcdef/fedcba9876543210");
  }
  EXPECT_EQ(count(log.text(), "helper session broke; one process per call from here"), 1u) << log.text();
  // Both session stubs belong to the very first call, before and after the install, so nothing
  // restarted the session after the kill.
  EXPECT_EQ(starting_with(fake_log(), "stub session"), 2u);
}

// A Ctrl-C ends the session's PowerShell with the terminal's process group:
// the call stops there, as on the Unix route, and no process of its own
// carries on what the user stopped, nor is the user told that calls go on.
TEST_F(FakePowershellHost, ASessionEndedByCtrlCIsNotCarriedOnByOneProcess) {
  auto& helper = host("stopped");
  testing::ScopedEnv on{{"YARVO_NO_SESSION", std::nullopt}};
  testing::CapturedConsole console;
  const auto manifest = session_calls()[0];
  ASSERT_EQ(outcome(helper.call(manifest)).rfind("ok:", 0), 0u);
  const std::size_t before = fake_log().size();

  const auto pid = std::stoi(testing::read_file(box_->state_root() / "fake-ps.session.pid"));
  // The flag is up before the call meets the dead session. The same kill without the flag leads to
  // the fallback tested above, so the flag alone decides between stopping and carrying on.
  platform::raise_interrupt_flag();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  const std::string stopped = outcome(helper.call(manifest));
  EXPECT_EQ(stopped, "error(none):remote call to `stopped` failed: interrupted");
  // An unchanged length means that no stub was started after the interrupt.
  EXPECT_EQ(fake_log().size(), before) << fake_log().back();
  EXPECT_EQ(console.err.contents().find("one connection per call"), std::string::npos) << console.err.contents();
}

TEST_F(FakePowershellHost, StreamedInputUpTo32MiBGoesThroughTheSessionMoreByOneProcess) {
  box_->add_shim("powershell", fake_shim("FAKE_PS_KEEP_INPUT=receive"));
  auto& helper = host("streams");
  testing::ScopedEnv on{{"YARVO_NO_SESSION", std::nullopt}};
  const Invocation receive = Invocation::from_strs("receive", {".cache/yarvo", "0123456789abcdef/fedcba9876543210"});
  // 33554432 is 32 * 1024 * 1024, the largest input the session takes. The second size is one byte
  // over it.
  for (const std::size_t size : {std::size_t{33554432}, std::size_t{33554433}}) {
    std::string bytes(size, '\0');
    // The division shifts the pattern by one every 4096 bytes: byte 0 is 0 and byte 4096 is 1. A
    // block lost or swapped within a 1 MiB piece therefore shows in the comparison.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
    int written = 0;
    auto sent = helper.call_streaming(receive, [&](ByteSink& sink) -> Result<void> {
      ++written;
      for (std::size_t at = 0; at < bytes.size(); at += 1048576) {
        // substr cuts the last piece to what is left, so the larger size ends with a write of a
        // single byte.
        if (auto error = sink.write(std::string_view(bytes).substr(at, 1048576))) {
          return Error::io("send", "<remote>", error);
        }
      }
      return {};
    });
    ASSERT_TRUE(sent.ok()) << sent.error();
    const bool session = size <= 33554432;
    // Over the limit the writer runs twice: once until the buffer proves too small, then again for
    // the single process. A writer passed here must therefore produce its input from the start
    // each time, as this one does.
    EXPECT_EQ(written, session ? 1 : 2) << size;
    EXPECT_EQ(fake_log().back(), (session ? "session-verb" : "stub") + std::string(" receive .cache/yarvo 0123456789abcdef/fedcba9876543210"));
    // Compared with == inside EXPECT_TRUE so that a mismatch doesn't print 32 MiB of bytes.
    EXPECT_TRUE(testing::read_file(box_->state_root() / "fake-ps.kept-input") == bytes) << size;
  }

  // A verb outside the session verbs calls the writer once.
  int written = 0;
  (void)helper.call_streaming(Invocation::from_strs("gc", {}), [&](ByteSink&) -> Result<void> {
    ++written;
    return {};
  });
  EXPECT_EQ(written, 1);
}

// This machine's Windows side, played by the stand-in named by
// YARVO_POWERSHELL; it records the environment it was given.
TEST_F(FakePowershellHost, TheInteropRouteInstallsAndPassesACleanedEnvironment) {
  const fs::path home = dir_.path() / "windows-side";
  fs::create_directories(home);
  const fs::path shim = dir_.path() / "powershell.exe";
  // The environment is dumped before the shim exports FAKE_PS_HOME, so the dump holds what the
  // route passed on and not the shim's own addition.
  testing::write_file(shim, "#!/bin/sh\nenv > " + shell::quote((dir_.path() / "env").string()) +
                                "\nexport FAKE_PS_HOME=" + shell::quote(home.string()) + "\nexec " +
                                shell::quote(YARVO_FAKE_POWERSHELL) + " \"$@\"\n");
  fs::permissions(shim, fs::perms(0755));
  // WSLENV lists variables that WSL shares with Windows programs, here HOME. It and SECRET_TOKEN
  // are set so that the checks below can show neither gets across.
  testing::ScopedEnv env{{"YARVO_POWERSHELL", shim.string()},
                         {"WSL_DISTRO_NAME", "Debian"},
                         {"WSL_INTEROP", "/run/WSL/1_interop"},
                         {"WSLENV", "HOME/p"},
                         {"SECRET_TOKEN", "do-not-pass"}};
  auto& helper = host("winside", HelperRoute::WindowsInterop);
  LogCapture log;
  auto answer = helper.call(Invocation::from_strs("ping", {}));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer.value(), "yarvo-remote ok\n");
  EXPECT_EQ(lines_in(home / "fake-ps.log"), (std::vector<std::string>{"stub ping", install_line(), "stub ping"}));

  std::set<std::string> names;
  for (const auto& line : lines_in(dir_.path() / "env")) {
    const std::string name = line.substr(0, line.find('='));
    // The shell that runs the shim sets these three itself, so they say nothing about what was
    // passed.
    if (name != "PWD" && name != "SHLVL" && name != "_") names.insert(name);
    if (name == "WSLENV") {
      EXPECT_EQ(line, "WSLENV=");
    }
  }
  // An exact set, so a variable newly let through fails the test until it is added here.
  EXPECT_EQ(names, (std::set<std::string>{"PATH", "WSLENV", "WSL_DISTRO_NAME", "WSL_INTEROP"}));

  // Through the resolver: no stage, no address, nothing remembered; the
  // probe stub's "yarvo-needs-install" installs once on a fresh side.
  fs::remove_all(home / ".local");
  Config config;
  state::State state;
  resolve::DispatchConnector connector(context_);
  const resolve::Resolution how{config, state, resolve::name_lookup(), connector, ssh::HostKeyPolicy::Strict};
  HostConfig winside;
  winside.name = "winside";
  winside.os = config::Os::Windows;
  winside.transport = config::Transport::Interop;
  auto resolved = resolve::call_resolving(how, winside, Invocation::from_strs("ping", {}));
  ASSERT_TRUE(resolved.ok()) << resolved.error();
  EXPECT_EQ(resolved.value().output, "yarvo-remote ok\n");
  EXPECT_EQ(resolved.value().target.address, "this machine (Windows)");
  EXPECT_EQ(resolved.value().target.port, 0);
  EXPECT_EQ(resolved.value().source, resolve::AddressSource::Interop);
  EXPECT_EQ(resolved.value().route, HelperRoute::WindowsInterop);
  // A successful call to an interop host leaves no entry in the state, since there is no address
  // to keep for next time.
  EXPECT_EQ(state.host("winside"), nullptr);
  EXPECT_NE(log.text().find("interop host answered"), std::string::npos);
  const auto lines = lines_in(home / "fake-ps.log");
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"probe ping", install_line(), "probe ping"}));
}

}  // namespace
}  // namespace yarvo::remote
