// A run whose ssh session goes away: the watchdog stops the job, first with
// a stand-in for sshd's side, then over a real loopback ssh connection.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/base64.hpp"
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
