// What killed commands leave in the configuration and state folders, swept
// by the next command that writes there, as the built binary: every kind of
// temporary name of a dead process goes, a live process's stays, and a
// shared ssh login left running is ended before its folder goes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "helper/ssh/ssh.hpp"
#include "helper/ssh/shared_login.hpp"
#include "support/yarvo_binary.hpp"

namespace yarvo::testing {
namespace {

namespace fs = std::filesystem;

// A pid no process has: above the kernel's limit of 2^22.
const std::string kDead = std::to_string((1 << 22) + 17);

// Every name a command gives a temporary file, for process `pid`.
std::vector<std::string> temp_files(const std::string& pid) {
  return {"hosts.tmp." + pid + ".123456700",       "auth-failures.tmp." + pid + ".5",
          "installed-h1.tmp." + pid + ".9",        ".config.toml.yarvo-" + pid + "-0.tmp",
          ".known_hosts.yarvo-" + pid + "-3.tmp",  "known_hosts.setup." + pid,
          "known_hosts.pending." + pid + ".one",   "known_hosts.prompt." + pid};
}

class TempSweep : public YarvoBinary {
 protected:
  void SetUp() override {
    YarvoBinary::SetUp();
    // A host that cannot be reached: no command here gets past its refusal.
    config_ = "[[host]]\nname = \"h1\"\naddress = \"127.0.0.1\"\nport = 1\n";
    write_config();
  }

  void leave(const std::string& pid) const {
    for (const fs::path& dir : {config_dir(), state_dir()}) {
      for (const std::string& name : temp_files(pid)) write_file(dir / name, "left\n");
      fs::create_directories(dir / ("ssh-shared." + pid));
    }
  }

  std::vector<std::string> left(const std::string& pid) const {
    std::vector<std::string> found;
    for (const fs::path& dir : {config_dir(), state_dir()}) {
      std::vector<std::string> names = temp_files(pid);
      names.push_back("ssh-shared." + pid);
      for (const std::string& name : names) {
        if (fs::exists(fs::symlink_status(dir / name))) found.push_back((dir / name).string());
      }
    }
    return found;
  }
};

TEST_F(TempSweep, EveryCommandThatWritesSweepsEveryKindOfADeadProcess) {
  const std::string live = std::to_string(::getpid());
  const std::vector<std::vector<std::string>> commands = {
      {"status"},
      {"run", "--", "true"},
      {"gc"},
      {"doctor"},
      {"host", "remove", "h1"},
      {"host", "add", "h2", "--address", "127.0.0.1", "--port", "1"},
      {"ssh", "setup", "h1"},
      {"add", "h3", "--address", "127.0.0.1", "--port", "1", "--no-password"},
      {"changes", "undo"},
      {"uninstall", "--dry-run"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(::testing::PrintToString(args));
    write_config();
    leave(kDead);
    leave(live);
    (void)yarvo(args);
    EXPECT_THAT(left(kDead), ::testing::IsEmpty());
    EXPECT_EQ(left(live).size(), 2 * (temp_files(live).size() + 1));
  }
}

// A shared login whose command was killed: its master still holds the
// connection open. The sweep ends it (`ssh -O exit` through its socket)
// before it removes the folder.
TEST_F(TempSweep, ASharedLoginLeftRunningIsEndedAndItsFolderRemoved) {
  auto box = SshdFixture::start();
  const fs::path known_hosts = dir_.path() / "pins";
  write_file(known_hosts, box->known_hosts_line("yarvo-box"));
  const fs::path folder = state_dir() / ("ssh-shared." + kDead);
  fs::create_directories(folder);
  const fs::path socket = ssh::control_socket(folder);
  spawn::ChildCommand master = ssh::master_command(
      ssh::command(box->target("box"), ssh::SshContext{known_hosts, 5}, ssh::HostKeyPolicy::Strict, "true"), socket);
  master.in = spawn::Stdio::Null;
  master.out = spawn::Stdio::Null;
  master.err = spawn::Stdio::Null;
  auto spawned = spawn::spawn_locked(master);
  ASSERT_TRUE(spawned) << spawned.error().message();
  spawn::Child child = std::move(spawned).value();
  const auto up_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(fs::symlink_status(socket)) && std::chrono::steady_clock::now() < up_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(fs::symlink_status(socket))) << "the master never came up";

  (void)yarvo({"changes", "undo"});
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));

  // Told to exit, the master ends at once; one still running after a long
  // grace was never told.
  std::optional<std::uint32_t> ended;
  const auto gone_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ended && std::chrono::steady_clock::now() < gone_by) {
    auto polled = child.try_wait();
    ASSERT_TRUE(polled);
    ended = polled.value();
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!ended) {
    ADD_FAILURE() << "the shared login's master still runs";
    child.kill(SIGKILL);
    (void)child.wait();
  }
}

}  // namespace
}  // namespace yarvo::testing
