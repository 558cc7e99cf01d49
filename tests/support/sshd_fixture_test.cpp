#include "support/sshd_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helper/remote.hpp"

namespace yarvo::testing {
namespace {

namespace fs = std::filesystem;

pid_t listener_pid(const SshdFixture& host) {
  auto text = read_file(host.dir() / "info");
  auto at = text.find("pid=");
  return static_cast<pid_t>(std::stol(text.substr(at + 4)));
}

TEST(SshdFixture, TwoHostsEachWithTheirOwnHomeKeysAndPort) {
  auto a = SshdFixture::start();
  auto b = SshdFixture::start(SshdFixture::Options{"127.0.0.2"});
  EXPECT_EQ(b->host(), "127.0.0.2");
  EXPECT_NE(a->host_key_line(), b->host_key_line());
  EXPECT_EQ(a->fingerprint().rfind("SHA256:", 0), 0u);

  auto ra = a->run("echo \"$HOME\"; echo ok > here");
  auto rb = b->run("echo \"$HOME\"");
  ASSERT_EQ(ra.status, 0u) << ra.err;
  ASSERT_EQ(rb.status, 0u) << rb.err;
  EXPECT_EQ(ra.out, a->state_root().string() + "\n");
  EXPECT_EQ(rb.out, b->state_root().string() + "\n");
  EXPECT_TRUE(fs::exists(a->state_root() / "here"));
  EXPECT_FALSE(fs::exists(b->state_root() / "here"));
  EXPECT_EQ(a->count_in_log("Accepted publickey"), 1u);
}

TEST(SshdFixture, ShimsBannerInputAndRefusedKeys) {
  auto host = SshdFixture::start();
  host->add_shim("uname", "#!/bin/sh\necho Darwin\n");
  host->set_banner("welcome\n");
  auto r = host->run("uname; cat", "from stdin");
  ASSERT_EQ(r.status, 0u) << r.err;
  EXPECT_EQ(r.out, "welcome\nDarwin\nfrom stdin");

  host->set_authorized_keys("");
  auto refused = host->run("true");
  EXPECT_EQ(refused.status, 255u);
  EXPECT_NE(refused.err.find("Permission denied"), std::string::npos) << refused.err;
}

TEST(SshdFixture, HardStopDropsLiveConnectionsAndLeavesNothingRunning) {
  auto host = SshdFixture::start();
  pid_t listener = listener_pid(*host);
  ProcessResult live;
  std::atomic<bool> ended = false;
  std::thread session([&] {
    live = host->run("echo started; sleep 60");
    ended = true;
  });
  // Wait for the session to be up, judged by the sshd log, not by time.
  while (!ended && host->count_in_log("Starting session") == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool up = !ended;
  host->hard_stop();
  session.join();
  ASSERT_TRUE(up) << live.err;
  EXPECT_EQ(live.status, 255u);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(listener)));
  EXPECT_EQ(::kill(listener, 0), -1);
}

// A helper session killed by a hard stop cannot clean up after itself: its
// scratch files stay in the host's own temp folder and go with the host,
// never into the machine's.
TEST(SshdFixture, AKilledSessionsScratchGoesWithTheHost) {
  auto host = SshdFixture::start();
  const fs::path dir = host->dir();
  const auto tmp = host->run("echo \"$TMPDIR\"");
  ASSERT_EQ(tmp.status, 0u) << tmp.err;
  EXPECT_EQ(tmp.out, host->tmp_dir().string() + "\n");

  auto scratch = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(host->tmp_dir(), ec)) {
      if (e.path().filename().string().starts_with("yarvo-session.")) names.push_back(e.path().filename());
    }
    return names;
  };
  std::atomic<bool> ended = false;
  std::thread session([&] {
    // The session waits for requests on an input that never ends.
    (void)host->run("sleep 60 | " + remote::bash_invocation("session", {}));
    ended = true;
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ended && scratch().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  host->hard_stop();
  session.join();
  EXPECT_FALSE(scratch().empty()) << "the session's scratch is not in " << host->tmp_dir();
  host.reset();
  EXPECT_FALSE(fs::exists(dir));
}

TEST(SshdFixture, AgentOfTheTestsOwnServesTheClientKey) {
  auto host = SshdFixture::start();
  auto agent = SshAgent::start();
  agent->add(host->identity_file());
  spawn::ChildCommand ssh("ssh", {"-F", "/dev/null", "-o", "BatchMode=yes", "-o",
                                  "UserKnownHostsFile=" + host->known_hosts_file().string(), "-o",
                                  "IdentityFile=/dev/null", "-p", std::to_string(host->port()), "-l", host->user(),
                                  "--", host->host(), "echo agent"});
  ssh.set_env("SSH_AUTH_SOCK", agent->socket().string());
  auto r = run_process(std::move(ssh));
  ASSERT_EQ(r.status, 0u) << r.err;
  EXPECT_EQ(r.out, "agent\n");
}

// A field of /proc/PID/status ("Uid" gives the real uid first), read from
// outside the host's sessions.
std::string status_field(const std::string& pid, const std::string& field) {
  std::istringstream in(read_file("/proc/" + pid + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":\t")) {
      std::istringstream value(line.substr(field.size() + 2));
      std::string first;
      value >> first;
      return first;
    }
  }
  return {};
}

std::string cmdline_of(const std::string& pid) {
  std::string text = read_file("/proc/" + pid + "/cmdline");
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// An ordinary helper: sshd as root with its privilege separation (a
// root-owned monitor above the account's own process for the connection),
// the session as a non-root account made for the host, with its login
// shell and home and nothing of the wrapper's; with hidepid=2 the session
// sees a /proc of its own. The account goes with the host.
TEST(SshdFixture, AnOrdinaryHelperLogsInAsItsOwnAccountUnderSshdsPrivilegeSeparation) {
  YARVO_NEED_ORDINARY_HELPER(true);
  for (const bool hidepid : {false, true}) {
    SCOPED_TRACE(hidepid ? "hidepid=2" : "plain /proc");
    SshdFixture::Options options;
    options.login_shell = "/bin/bash";
    options.hidepid = hidepid;
    auto host = SshdFixture::start(options);
    ASSERT_TRUE(host->ordinary());
    const std::string user = host->user();
    const auto r = host->run("id -u; echo \"$HOME|$SHELL|${YARVO_FIXTURE_TAG-none}|$PPID\"; "
                             "grep ' /proc ' /proc/mounts | tail -n 1; cat /proc/$PPID/stat >/dev/null 2>&1 || "
                             "echo unreadable");
    ASSERT_EQ(r.status, 0u) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), hidepid ? 4u : 3u) << r.out;
    EXPECT_NE(lines[0], "0");
    const auto bar = lines[1].rfind('|');
    EXPECT_EQ(lines[1].substr(0, bar), host->state_root().string() + "|/bin/bash|none");
    const std::string session = lines[1].substr(bar + 1);
    EXPECT_EQ(cmdline_of(session), "sshd: " + user + "@notty");
    EXPECT_EQ(status_field(session, "Uid"), lines[0]);
    const std::string monitor = status_field(session, "PPid");
    EXPECT_EQ(cmdline_of(monitor), "sshd: " + user + " [priv]");
    EXPECT_EQ(status_field(monitor, "Uid"), "0");
    EXPECT_EQ(lines[2].find("hidepid") != std::string::npos, hidepid) << lines[2];
    host.reset();
    EXPECT_NE(run_process(spawn::ChildCommand("getent", {"passwd", user})).status, 0u) << user;
  }
}

}  // namespace
}  // namespace yarvo::testing
