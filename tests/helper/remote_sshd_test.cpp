// Helper calls and guarded calls against a real loopback sshd: pipe
// deadlocks, lost exit statuses and wrong error texts hide from fakes.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <string>

#include "helper/remote.hpp"
#include "helper/resolve/guarded.hpp"
#include "helper/ssh/attempts.hpp"
#include "error/ssh_failure.hpp"
#include "cli/render_capture.hpp"
#include "support/log_capture.hpp"
#include "support/sshd_fixture.hpp"

namespace yarvo::remote {
namespace {

using testing::LogCapture;
using testing::SshdFixture;
using testing::TempDir;

// Counts the places where a text occurs. The search goes on one character after each hit, so
// overlapping hits count too: "aa" is in "aaa" twice.
std::size_t count_in(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class HelperAgainstSshd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writing to an ssh process that has stopped reading raises SIGPIPE, which would end the whole
    // test program. Ignored, it comes back as a write error that the streaming calls can handle.
    spawn::ignore_sigpipe();
    box_ = SshdFixture::start();
    target_ = box_->target("box");
    // The host key is filed under "yarvo-" and the target's name. The calls use the strict host
    // key policy, so the server's key has to be known before the first one.
    testing::write_file(dir_.path() / "known_hosts", box_->known_hosts_line("yarvo-box"));
  }

  // Runs a plain shell script on the box without a HelperHost, so neither a verb nor a helper
  // session plays a part in the result.
  Result<std::string> run_script(std::string_view script) {
    auto command = script_command(HelperRoute::Unix, target_, context_, ssh::HostKeyPolicy::Strict,
                                  RemoteScript::sh(script));
    // ASSERT_TRUE can't be used here: it returns nothing, and this function has to return a
    // Result.
    EXPECT_TRUE(command.ok());
    return run_with_input(std::move(command).value(), "");
  }

  // Sends total bytes to the script's stdin in pieces, the last one cut to what is left. For
  // 100,000,000 bytes and pieces of 65,536 that makes 1,526 writes, the last of 57,600 bytes.
  Result<void> stream(std::string_view script, std::size_t total, std::size_t piece = 65536) {
    auto command = script_command(HelperRoute::Unix, target_, context_, ssh::HostKeyPolicy::Strict,
                                  RemoteScript::sh(script));
    EXPECT_TRUE(command.ok());
    const std::string chunk(piece, 'd');
    return call_over_ssh_streaming(std::move(command).value(), [&](ByteSink& sink) -> Result<void> {
      for (std::size_t sent = 0; sent < total; sent += piece) {
        // The first failed write ends the sending. The error returned here is not always what the
        // caller sees: when the helper stopped reading by itself, its own failure is reported.
        if (auto error = sink.write(std::string_view(chunk).substr(0, std::min(piece, total - sent)))) {
          return Error::io("send", "<remote>", error);
        }
      }
      return {};
    });
  }

  std::unique_ptr<SshdFixture> box_;
  // Has to stay above context_, whose initializer asks it for its path; members are initialized in
  // the order of their declaration.
  TempDir dir_{"yarvo-remote-test"};
  ssh::SshTarget target_;
  ssh::SshContext context_{dir_.path() / "known_hosts", 5};
  // Gives a new HelperHost each time. A test that wants several calls over one session has to keep
  // the one it got.
  HelperHost host() { return HelperHost(target_, context_, HelperRoute::Unix); }
};

TEST_F(HelperAgainstSshd, PingAnswersThroughTheEmbeddedScript) {
  auto helper = host();
  auto answer = helper.call(Invocation::from_strs("ping", {}));
  ASSERT_TRUE(answer.ok()) << answer.error();
  // The script prints a frame mark ahead of its answer; by here it has been taken off.
  EXPECT_EQ(answer.value(), "yarvo-remote ok\n");
}

TEST_F(HelperAgainstSshd, UnknownVerbComesBackInTheErrorWordForWord) {
  auto helper = host();
  // The second verb holds a quote, a space and a dollar sign. It comes back unchanged only if no
  // shell on the way splits it or expands $HOME.
  for (const std::string verb : {"nope", "it's $HOME"}) {
    auto answer = helper.call(Invocation::from_strs(verb, {}));
    ASSERT_FALSE(answer.ok());
    ASSERT_TRUE(answer.error().is<Error::Ssh>());
    EXPECT_EQ(answer.error().fmt_display(), "remote call to `box` failed: yarvo-remote: unknown verb: " + verb);
  }
}

TEST_F(HelperAgainstSshd, BannerIsDroppedWithOneWarning) {
  const std::string banner = "Welcome to the box\nlast login: never\n";
  box_->set_banner(banner);
  auto helper = host();
  LogCapture log;
  // The verb does not read its input, and the call has to succeed all the same.
  auto answer = helper.call_with_input(Invocation::from_strs("ping", {}), "ignored input");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer.value(), "yarvo-remote ok\n");
  const std::string text = log.text();
  // The count covers all that came before the frame mark, line feeds included: 19 and 18 bytes, 37
  // together.
  EXPECT_NE(text.find("the helper's shell startup files print text; yarvo ignored it bytes=" +
                      std::to_string(banner.size())),
            std::string::npos)
      << text;
}

TEST_F(HelperAgainstSshd, AnswerOneByteOverTheCapIsRefused) {
  LogCapture log;
  // The cap is 64 MiB, 67,108,864 bytes, and this is one more. The call fails as a whole and does
  // not hand out the cut answer as if it were complete.
  auto over = run_script("head -c 67108865 /dev/zero");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().get_if<Error::Ssh>()->message, "the helper's answer is larger than yarvo accepts");
  const std::string text = log.text();
  const std::string warn = "helper stdout exceeded the cap and was cut cap=67108864";
  EXPECT_NE(text.find(warn), std::string::npos) << text;
  // The first and the last find meet at the same place, so the warning was logged just once.
  EXPECT_EQ(text.find(warn), text.rfind(warn));
}

TEST_F(HelperAgainstSshd, AnswerOfExactlyTheCapIsAccepted) {
  // The cap itself is still allowed, so the check has to be for more than the cap, not for
  // reaching it.
  auto exact = run_script("head -c 67108864 /dev/zero");
  ASSERT_TRUE(exact.ok()) << exact.error();
  EXPECT_EQ(exact.value().size(), 67108864u);
}

TEST_F(HelperAgainstSshd, StderrIsCutSilentlyAndExitReasonsComeBack) {
  LogCapture log;
  auto noisy = run_script("head -c 70000 /dev/zero | tr '\\0' e >&2; exit 1");
  ASSERT_FALSE(noisy.ok());
  // Of the 70,000 bytes the first 65,536 are kept as the message and 4,464 are dropped. Unlike a
  // cut answer, this logs no warning.
  EXPECT_EQ(noisy.error().get_if<Error::Ssh>()->message, std::string(65536, 'e'));
  EXPECT_EQ(log.text().find("exceeded"), std::string::npos);

  // The status decides, not the output: the answer on stdout is given up because the script ended
  // with 75. The status has to travel in the error, since protocol::seed_changed goes by it and
  // not by the words.
  auto seed = run_script("echo answer; echo 'yarvo-remote: seed changed' >&2; exit 75");
  ASSERT_FALSE(seed.ok());
  ASSERT_TRUE(seed.error().is<Error::Ssh>());
  EXPECT_EQ(seed.error().get_if<Error::Ssh>()->message, "yarvo-remote: seed changed");
  EXPECT_EQ(seed.error().get_if<Error::Ssh>()->exit_status, 75);
  EXPECT_EQ(noisy.error().get_if<Error::Ssh>()->exit_status, 1);
}

// ---- the helper session of a Unix helper ----------------------------------------

// The session verbs of one sync exchange, a failing one among them.
std::vector<std::pair<Invocation, std::string>> session_calls() {
  // The inputs are lists with a NUL after each entry and so need explicit lengths. The failing
  // call has to stay last, because the test below looks for its error at the end of the results.
  return {
      {Invocation::from_strs("manifest", {".cache/yarvo", "r0/w0"}), ""},
      {Invocation::from_strs("hashes", {".cache/yarvo", "r0/w0"}), std::string("a\0b\0", 4)},
      {Invocation::from_strs("envfile", {".cache/yarvo", "1-2-3"}), std::string("A=1\0", 4)},
      {Invocation::from_strs("manifest", {".cache/yarvo", "bad seed"}), ""},
  };
}

// Turns a result into one text so that two ways of calling can be compared at once, status and
// message included. An ssh error without a status shows as -1, an error of another kind as -2.
std::string shown(const Result<std::string>& r) {
  if (r) return "ok: " + r.value();
  const auto* e = r.error().get_if<Error::Ssh>();
  return "error " + std::to_string(e != nullptr ? e->exit_status.value_or(-1) : -2) + ": " + r.error().fmt_display();
}

TEST_F(HelperAgainstSshd, OneSessionServesTheSyncVerbsAsSeparateCallsWould) {
  std::vector<std::string> alone;
  {
    // Switches the session off for this block only. The results gathered here are what the session
    // has to match below.
    testing::ScopedEnv off{{"YARVO_NO_SESSION", "1"}};
    auto helper = host();
    for (const auto& [call, input] : session_calls()) alone.push_back(shown(helper.call_with_input(call, input)));
  }
  // Taken after the separate calls, so that only the connections of the session pass are counted
  // against it.
  const auto connections = box_->count_in_log("Connection from");
  LogCapture log;
  auto helper = host();
  const auto calls = session_calls();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(shown(helper.call_with_input(calls[i].first, calls[i].second)), alone[i]) << i;
  }
  // Makes sure that the last call really failed in the script; two equal results alone would not
  // show that.
  EXPECT_TRUE(alone.back().starts_with("error 125: ")) << alone.back();
  EXPECT_EQ(box_->count_in_log("Connection from"), connections + 1);
  EXPECT_EQ(count_in(log.text(), "helper session started"), 1u) << log.text();
}

TEST_F(HelperAgainstSshd, ABrokenSessionGivesWayToOneProcessPerCall) {
  LogCapture log;
  auto helper = host();
  const auto manifest = Invocation::from_strs("manifest", {".cache/yarvo", "r0/w0"});
  const auto first = helper.call(manifest);
  ASSERT_TRUE(first.ok()) << first.error();
  // Stopping the server cuts the open session, and the restart lets new connections in again, so
  // the calls below can succeed only over connections of their own.
  box_->hard_stop();
  box_->restart();
  // The first call finds the session broken and still has to bring the right answer. The second
  // shows that the session is not tried again: the note and the start each stay at one in the log.
  for (int i = 0; i < 2; ++i) {
    const auto again = helper.call(manifest);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again.value(), first.value());
  }
  EXPECT_EQ(count_in(log.text(), "helper session broke; one process per call from here"), 1u) << log.text();
  EXPECT_EQ(count_in(log.text(), "helper session started"), 1u);
}

TEST_F(HelperAgainstSshd, ARefusedSessionLoginIsNotTriedAgainAsAProcess) {
  box_->set_authorized_keys("");
  const auto connections = box_->count_in_log("Connection from");
  auto helper = host();
  const auto refused = helper.call(Invocation::from_strs("manifest", {".cache/yarvo", "r0/w0"}));
  ASSERT_FALSE(refused.ok());
  const auto* error = refused.error().get_if<Error::Ssh>();
  ASSERT_NE(error, nullptr);
  // 255 is the status ssh itself ends with when it can't connect or log in.
  EXPECT_EQ(error->exit_status, 255);
  EXPECT_EQ(ssh::classify_failure(error->message), ssh::SshFailure::AuthRefused) << error->message;
  EXPECT_EQ(error->host, "box");
  // One connection for the refused session and none after it. A second login with the same keys
  // would be refused again and would only add another failed try on the server.
  EXPECT_EQ(box_->count_in_log("Connection from"), connections + 1);
}

// The highest memory use of this process so far, which Linux gives in KiB. It never falls, so a
// buffer that was already freed still shows in the difference.
long max_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST_F(HelperAgainstSshd, StreamingSendsHundredMegabytesInBoundedMemory) {
  const long before = max_rss_kib();
  auto sent = stream("cat >/dev/null", 100'000'000);
  ASSERT_TRUE(sent.ok()) << sent.error();
  // 32 MiB of growth at most, against some 95 MiB sent: a call that gathered the whole stream
  // before sending it would fail here.
  EXPECT_LT(max_rss_kib() - before, 32 * 1024);
}

TEST_F(HelperAgainstSshd, StreamingToAHelperThatStopsReading) {
  // The helper reads ten bytes and leaves, so most of the stream has nowhere to go. The caller
  // should learn why the helper stopped, not merely that a write failed.
  auto sent = stream("head -c 10 >/dev/null; echo 'stopped early' >&2; exit 3", 10'000'000);
  ASSERT_FALSE(sent.ok());
  ASSERT_TRUE(sent.error().is<Error::Ssh>()) << sent.error();
  EXPECT_EQ(sent.error().get_if<Error::Ssh>()->message, "stopped early");
}

TEST_F(HelperAgainstSshd, StreamingToAHelperThatTalksBeforeReading) {
  // The helper writes 1 MiB to stderr before it reads anything, more than a pipe usually holds. If
  // stderr were read only after the sending, both sides would wait for each other forever.
  auto sent = stream("head -c 1048576 /dev/zero >&2; cat >/dev/null", 4'000'000);
  EXPECT_TRUE(sent.ok()) << sent.error();
}

TEST_F(HelperAgainstSshd, StreamingCallFillsInTheHostName) {
  auto helper = host();
  auto sent = helper.call_streaming(Invocation::from_strs("nope", {}), [](ByteSink& sink) -> Result<void> {
    (void)sink.write("x");
    // The callback reports success whatever became of its write, so the error has to come from the
    // helper's side of the call.
    return {};
  });
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().fmt_display(), "remote call to `box` failed: yarvo-remote: unknown verb: nope");
}

// The process's login ledger, pointed at a directory of this process's own
// unless an earlier test in the same process already chose one.
void init_ledger() {
  // Static, so the directory outlives the single test: the ledger belongs to the whole process,
  // and later tests go on using it.
  static TempDir ledger_dir("yarvo-ledger");
  ssh::attempts::init(ledger_dir.path());
}

class GuardedAgainstSshd : public HelperAgainstSshd {
 protected:
  void SetUp() override {
    // Has to come first: it starts the server and sets the box_ that the host key line below is
    // taken from.
    HelperAgainstSshd::SetUp();
    init_ledger();
    // Unique per process and test, so a shared ledger never mixes them.
    name_ = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
            std::to_string(::getpid());
    testing::write_file(dir_.path() / "known_hosts", box_->known_hosts_line("yarvo-" + name_));
  }
  resolve::CallResult ping() {
    // The connector is new for each call, so one ping can affect the next only through something
    // kept outside it, such as the ledger.
    resolve::DispatchConnector connector(context_);
    return connector.call(box_->target(name_), ssh::HostKeyPolicy::Strict, bash_call(Invocation::from_strs("ping", {})));
  }
  // Counts the failed logins recorded for this test's host, 0 when it has no entry. The ledger
  // files hosts under lower-case names, while the test's name has capitals, so the key is lowered
  // first. The cast is needed because tolower is undefined for negative values.
  std::size_t ledger_entries() {
    const auto ledger = ssh::attempts::load_ledger(*ssh::attempts::location());
    std::string key = name_;
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto it = ledger.hosts.find(key);
    return it == ledger.hosts.end() ? 0 : it->second.size();
  }
  std::string name_;
};

TEST_F(GuardedAgainstSshd, RefusedKeysAreNotCountedRecordedPasswordsHoldBack) {
  box_->set_authorized_keys("");
  // A refused key is no failed password: each try reaches the helper and
  // nothing is counted against it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto refused = ping();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().failure, ssh::SshFailure::AuthRefused) << refused.error().text;
  }
  EXPECT_EQ(ledger_entries(), 0u);

  // Refused passwords do count, and past the limit hold the calls back.
  for (int i = 0; i < 4; ++i) ssh::attempts::record_failure(name_, ssh::attempts::LoginOrigin::User);
  // Taken after the refused tries, which did connect. The call that is held back must add none.
  const auto connections = box_->count_in_log("Connection from");
  auto held = ping();
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().failure, ssh::SshFailure::Throttled);
  EXPECT_TRUE(held.error().text.starts_with(
      "yarvo is holding back: too many failed logins to this host in the last 10 minutes"))
      << held.error().text;
  // Still the four recorded above: a call that is held back does not count as a failed login
  // itself and so does not prolong the wait.
  EXPECT_EQ(ledger_entries(), 4u);
  EXPECT_EQ(box_->count_in_log("Connection from"), connections);
}

TEST_F(GuardedAgainstSshd, RefusedConnectionRightAfterAFailedLoginIsAProbableBan) {
  box_->set_authorized_keys("");
  auto refused = ping();
  ASSERT_FALSE(refused.ok());
  ASSERT_EQ(refused.error().failure, ssh::SshFailure::AuthRefused) << refused.error().text;
  box_->hard_stop();
  // After a refused key alone the helper is only down.
  auto down = ping();
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().failure, ssh::SshFailure::Unreachable) << down.error().text;

  // One recorded failure is all that differs from the call before. The server is still down and
  // refuses in the same way, but the refusal now reads as a probable ban.
  ssh::attempts::record_failure(name_, ssh::attempts::LoginOrigin::User);
  LogCapture log;
  auto banned = ping();
  ASSERT_FALSE(banned.ok());
  EXPECT_EQ(banned.error().failure, ssh::SshFailure::ProbableBan) << banned.error().text;
  EXPECT_NE(log.text().find("connection refused right after failed logins: probable ban"), std::string::npos);
}

TEST_F(GuardedAgainstSshd, BannerBecomesTheStartupNoiseFact) {
  box_->set_banner("\x1b[1mWelcome\x1b[0m to box\nsecond line\n");
  auto answer = ping();
  ASSERT_TRUE(answer.ok()) << answer.error().text;
  // Only the first line of the banner is kept, without its escape bytes, so "[1m" stays behind as
  // plain text. It follows the answer after an empty line, and without_startup_noise takes it off
  // again.
  EXPECT_EQ(answer.value(), "yarvo-remote ok\n\nstartup_noise=[1mWelcome[0m to box\n");
  EXPECT_EQ(resolve::without_startup_noise(answer.value()), "yarvo-remote ok\n");
  EXPECT_EQ(ledger_entries(), 0u);
}

TEST_F(GuardedAgainstSshd, TheHelpersOwnExitIsAnAnsweredFailure) {
  // The helper's shell is replaced by one that fails the way the script does.
  box_->add_shim("bash", "#!/bin/sh\necho 'yarvo-remote: boom' >&2\nexit 125\n");
  auto failed = ping();
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().answered);
  EXPECT_EQ(failed.error().text, "yarvo-remote: boom");
  box_->add_shim("bash", "#!/bin/sh\nexit 3\n");
  auto silent = ping();
  ASSERT_FALSE(silent.ok());
  EXPECT_TRUE(silent.error().answered);
  // With nothing on stderr to quote, the text is made from the exit status.
  EXPECT_EQ(silent.error().text, "the helper exited with status 3");
  // ssh's own failure is no answer.
  box_->hard_stop();
  auto down = ping();
  ASSERT_FALSE(down.ok());
  EXPECT_FALSE(down.error().answered);
  EXPECT_EQ(down.error().failure, ssh::SshFailure::Unreachable) << down.error().text;
}

}  // namespace
}  // namespace yarvo::remote
