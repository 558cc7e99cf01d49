// A run whose ssh session goes away: the watchdog stops the job, first with
// a stand-in for sshd's side, then over a real loopback ssh connection.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "helper/embedded.hpp"
#include "helper/remote.hpp"
#include "scripts/remote_run_fixture.hpp"
#include "support/sshd_fixture.hpp"

namespace yarvo::test::remote_sh {
namespace {

bool gone(int pid) { return pid > 0 && ::kill(pid, 0) != 0; }

using RunWatchdog = RunFixture;

TEST_F(RunWatchdog, TheSessionsSideGoingAwayStopsTheJob) {
  put("a.txt", "a\n");
  sync("w1", {"a.txt"});
  auto run = start(run_words("w1", {"sh", "-c", "exec sleep 34"}), {}, /*wrapped=*/true);
  ASSERT_TRUE(eventually([&] { return job_started("w1"); }));
  const int job = job_pid("w1");
  ::kill(run->pid(), SIGKILL);  // the stand-in for sshd's session process
  EXPECT_TRUE(eventually([&] { return gone(job); }));
  EXPECT_TRUE(eventually([&] { return !fs::exists(work("w1")); }));
  run->wait();
}

// Whether a process is there never rests on being allowed to signal it,
// nor on reading it: an account (nobody) asks about root's processes (as a
// bash login's run asks about sshd's monitor), under a plain /proc and under
// one mounted hidepid=2, which hides them from it (as it hides sshd's
// process for the connection). A process that is gone, or whose pid now
// names another start, is gone.
TEST(Liveness, AnotherAccountsProcessIsThereReadableOrNotAndAGoneOneIsNot) {
  if (const std::string why = testing::no_ordinary_helper(true); !why.empty()) {
    if (testing::under_ci()) FAIL() << "CI=true and " << why;
    GTEST_SKIP() << why;
  }
  spawn::ignore_sigpipe();
  testing::TempDir dir("yarvo-alive");
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path script = dir.path() / "remote.sh";
  testing::write_file(script, embedded::remote_sh);
  // A process of root's that is surely gone: one that ran and was reaped.
  const auto gone_pid = testing::run_process(spawn::ChildCommand("sh", {"-c", "sh -c 'echo $$' </dev/null"}));
  ASSERT_EQ(gone_pid.status, 0u);
  const std::string gone = gone_pid.out.substr(0, gone_pid.out.find('\n'));
  const std::string self = std::to_string(::getpid());
  std::string start;
  {
    const std::string stat = testing::read_file("/proc/" + self + "/stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    for (int field = 3; field <= 22 && rest >> start; ++field) {
    }
  }
  struct Row {
    std::string what, words;
    bool hidepid;
    std::string expect;
  };
  const std::vector<Row> rows = {
      {"root's process", self + " \"\"", false, "there"},
      {"root's process at its start", self + " " + start, false, "there"},
      {"root's process, another start", self + " 1", false, "gone"},
      {"a gone process", gone + " \"\"", false, "gone hidden"},
      {"root's process under hidepid=2", self + " " + start, true, "there hidden"},
      {"a gone process under hidepid=2", gone + " \"\"", true, "gone hidden"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string pid = row.words.substr(0, row.words.find(' '));
    const fs::path ask = dir.path() / "ask.sh";
    testing::write_file(ask, "exec setpriv --reuid=65534 --regid=65534 --clear-groups bash -c '\n"
                             "  source \"$1\"\n"
                             "  if alive " + row.words + "; then printf there; else printf gone; fi\n"
                             "  if [ ! -e /proc/" + pid + " ]; then printf \" hidden\"; fi' ask '" + script.string() + "'\n");
    const std::string command =
        row.hidepid ? "unshare --mount --propagation private sh -c 'mount -t proc -o hidepid=2 proc /proc && exec sh \"$0\"' '" +
                          ask.string() + "'"
                    : "sh '" + ask.string() + "'";
    const auto r = testing::run_process(spawn::ChildCommand("sh", {"-c", command}));
    // "hidden": nobody cannot see the process at all (gone, or hidepid=2).
    EXPECT_EQ(r.out, row.expect) << r.err;
  }
}

TEST(RunOverSsh, KillingTheSshClientStopsTheJob) {
  spawn::ignore_sigpipe();
  auto box = testing::SshdFixture::start();
  testing::TempDir dir("yarvo-run-ssh");
  testing::write_file(dir.path() / "known_hosts", box->known_hosts_line("yarvo-box"));
  const ssh::SshTarget target = box->target("box");
  const ssh::SshContext context{dir.path() / "known_hosts", 5};
  remote::HelperHost host(target, context, remote::HelperRoute::Unix);

  Helper local;
  put_file(local.scratch() / "src/a.txt", "over ssh\n");
  const std::string seed = kRunSeed;
  const std::string run_id = "s1" + unique_suffix();
  ASSERT_TRUE(host.call_with_input(Invocation{"receive", {".cache/yarvo", seed, base64::encode(R"({"kind":"seed"})"), "",
                                                          run_id, base64::encode(R"({"kind":"work"})"), "0", ""}},
                                   gnu_tar(local, local.scratch() / "src", {"a.txt"}))
                  .ok());
  auto command = remote::verb_command(remote::HelperRoute::Unix, target, context, ssh::HostKeyPolicy::Strict,
                                      Invocation{"run",
                                                 {".cache/yarvo", run_id, kRunRepo, "0", "1",
                                                  base64::encode(R"({"kind":"cache"})"), "", "normal", "0", "", "--",
                                                  "sh", "-c", "exec sleep 35"}});
  ASSERT_TRUE(command.ok());
  spawn::ChildCommand c = std::move(command).value();
  c.in = c.out = c.err = spawn::Stdio::Pipe;
  auto child = spawn::spawn_locked(c);
  ASSERT_TRUE(child.ok());
  Running client(std::move(child.value()), true);

  const fs::path work = box->state_root() / ".cache/yarvo/work" / run_id;
  ASSERT_TRUE(eventually([&] { return fs::exists(work / "pid") && fs::file_size(work / "pid") > 0; }));
  const int job = std::atoi(read_file(work / "pid").c_str());
  ::kill(client.pid(), SIGKILL);
  EXPECT_TRUE(eventually([&] { return gone(job); }));
  EXPECT_TRUE(eventually([&] { return !fs::exists(work); }));
  client.wait();
}

}  // namespace
}  // namespace yarvo::test::remote_sh
