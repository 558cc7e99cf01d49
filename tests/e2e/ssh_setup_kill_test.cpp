// `yarvo ssh setup` killed part way, as the built binary: at each point the
// test has it die (YARVO_TEST_KILL_AT), what it changed on the helper and on
// this laptop must be in its record, so that `ssh setup --undo` and
// `uninstall` take it all back, and a setup that made only yarvo's key pair
// is taken over by the next one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "e2e/ssh_setup_support.hpp"
#include "setup/sshsetup/record.hpp"
#include "support/process.hpp"

namespace yarvo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::read_file;
using testing::write_file;

constexpr std::uint32_t kKilled = 128 + 9;

class SshSetupKilled : public e2e::SshSetupBinary {
 protected:
  // A paste setup of h1 at a terminal that dies at `point`; the user pastes
  // the lines when they are shown (`pastes`). What the terminal showed.
  std::string killed_setup(const std::string& point, bool pastes) {
    extra_env_ = {"YARVO_TEST_KILL_AT=" + point};
    auto args = setup_args("h1", *box_);
    args.push_back("--no-password");
    auto terminal = on_terminal(args);
    if (pastes) paste_and_press_enter(*terminal, *box_);
    EXPECT_EQ(terminal->finish(), kKilled) << point << ": " << terminal->output();
    extra_env_.clear();
    forget_failed_logins();
    return terminal->output();
  }

  // Nothing of yarvo's on the helper, no record, no key pair, no host.
  void expect_nothing_left(const std::string& point, const std::string& theirs) const {
    EXPECT_EQ(read_file(home_keys(*box_)), theirs) << point;
    EXPECT_FALSE(fs::exists(record("h1"))) << point;
    EXPECT_FALSE(fs::exists(own_key())) << point;
    EXPECT_FALSE(fs::exists(own_key().string() + ".pub")) << point;
    if (fs::exists(config_dir() / "config.toml")) {
      auto config = Config::load(config_dir() / "config.toml");
      ASSERT_TRUE(config.ok()) << config.error();
      EXPECT_THAT(config.value().host, IsEmpty()) << point;
    }
    if (fs::exists(config_dir() / "known_hosts")) {
      EXPECT_THAT(read_file(config_dir() / "known_hosts"), Not(HasSubstr("yarvo-h1"))) << point;
    }
  }

  const std::string theirs_ =
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOtheroneXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX them@x\n";
};

TEST_F(SshSetupKilled, UndoTakesBackWhatASetupKilledAtEachStepMade) {
  write_file(home_keys(*box_), theirs_);
  // The changes, in order: this laptop's configuration folder and key pair,
  // then on the helper the pasted line (recorded once the key works),
  // ~/.ssh and its mode, the keys file's mode; then config.toml and the pin.
  const struct {
    std::string point;
    bool pastes;
  } points[] = {
      {"applied-change#2", false}, {"key-works", true}, {"applied-change#4", true},
      {"applied-change#5", true},  {"configured", true},
  };
  for (const auto& p : points) {
    killed_setup(p.point, p.pastes);
    ASSERT_TRUE(fs::exists(record("h1"))) << p.point << ": the kill left no record";
    auto left = sshsetup::read_record(record("h1"));
    ASSERT_TRUE(left.has_value()) << p.point;
    EXPECT_FALSE(left->finished) << p.point;
    if (p.pastes) {
      EXPECT_THAT(read_file(home_keys(*box_)), HasSubstr(" yarvo:")) << p.point;
    }

    // A new setup does not start over what the killed one left on the helper.
    if (p.pastes) {
      auto refused = yarvo(setup_args("h1", *box_));
      EXPECT_EQ(refused.status, 125u) << p.point;
      EXPECT_THAT(refused.err, HasSubstr("a setup of it was interrupted part way (record " + record("h1").string() +
                                         "); run `yarvo ssh setup h1 --undo` first"))
          << p.point;
    }

    auto undone = yarvo({"ssh", "setup", "h1", "--undo"});
    EXPECT_EQ(undone.status, 0u) << p.point << ": " << undone.err;
    EXPECT_THAT(undone.err, HasSubstr("yarvo: done: undid the ssh setup of h1\n")) << p.point;
    expect_nothing_left(p.point, theirs_);
    forget_failed_logins();
  }
}

TEST_F(SshSetupKilled, UninstallFinishesASetupThatDiedBeforeAddingItsHost) {
  write_file(home_keys(*box_), theirs_);
  killed_setup("key-works", true);
  ASSERT_THAT(read_file(home_keys(*box_)), HasSubstr(" yarvo:"));

  auto plan = yarvo({"uninstall", "--dry-run"});
  EXPECT_EQ(plan.status, 0u) << plan.err;
  EXPECT_THAT(plan.out, HasSubstr("  on h1:\n    - remove yarvo's key line from ~/.ssh/authorized_keys and restore "
                                  "its modes\n  on this laptop:\n"));

  auto r = yarvo({"uninstall", "--everywhere"});
  ASSERT_EQ(r.status, 0u) << r.err;
  EXPECT_THAT(r.err, HasSubstr("yarvo: done: undid the ssh setup of h1\n"));
  EXPECT_EQ(read_file(home_keys(*box_)), theirs_);
  EXPECT_FALSE(fs::exists(config_dir()));
}

TEST_F(SshSetupKilled, ASetupThatMadeOnlyTheKeyPairIsTakenOverByTheNext) {
  killed_setup("applied-change#2", false);
  const std::string pub = read_file(own_key().string() + ".pub");

  // The next setup finds the pair, uses it and records it as its own.
  auto args = setup_args("h1", *box_);
  args.push_back("--no-password");
  auto terminal = on_terminal(args);
  paste_and_press_enter(*terminal, *box_);
  ASSERT_EQ(terminal->finish(), 0u) << terminal->output();
  forget_failed_logins();
  EXPECT_EQ(read_file(own_key().string() + ".pub"), pub);
  auto finished = sshsetup::read_record(record("h1"));
  ASSERT_TRUE(finished.has_value());
  EXPECT_TRUE(finished->finished);
  ASSERT_EQ(finished->local.entries.size(), 2u);
  EXPECT_EQ(finished->local.entries[1].change,
            journal::Change(journal::change::EnsureResource{journal::ResourceKind::SshKeyPair, own_key().string(),
                                                            "yarvo@laptop9"}));

  auto undone = yarvo({"ssh", "setup", "h1", "--undo"});
  ASSERT_EQ(undone.status, 0u) << undone.err;
  expect_nothing_left("after the takeover", "");
}

// The pids of ssh masters (ControlMaster=yes) whose control socket lies
// under `dir`.
std::vector<std::string> masters_under(const fs::path& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string args = read_file(it->path() / "cmdline");  // empty once it ended
    // The path is quoted only when it has blanks.
    if (args.find(std::string("ControlMaster=yes") + '\0') != std::string::npos &&
        (args.find("ControlPath=" + dir.string()) != std::string::npos ||
         args.find("ControlPath=\"" + dir.string()) != std::string::npos)) {
      found.push_back(pid);
    }
  }
  return found;
}

TEST_F(SshSetupKilled, AnUninstallKilledWhileItsSharedLoginIsUpLeavesNoMasterLoggedIn) {
  auto args = setup_args("h1", *box_);
  args.push_back("--no-password");
  auto terminal = on_terminal(args);
  paste_and_press_enter(*terminal, *box_);
  ASSERT_EQ(terminal->finish(), 0u) << terminal->output();

  // Killed in the middle of the undo's walk, over the shared login.
  extra_env_ = {"YARVO_TEST_KILL_AT=reverted-entry"};
  auto killed = yarvo({"uninstall", "--everywhere"});
  extra_env_.clear();
  ASSERT_EQ(killed.status, kKilled) << killed.err;
  bool shared_folder = false;
  for (const auto& entry : fs::directory_iterator(state_dir())) {
    shared_folder = shared_folder || entry.path().filename().string().starts_with("ssh-shared.");
  }
  ASSERT_TRUE(shared_folder) << "the kill came before the shared login was up";

  const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!masters_under(state_dir()).empty() && std::chrono::steady_clock::now() < by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto left = masters_under(state_dir());
  EXPECT_THAT(left, IsEmpty()) << "a master of the killed run is still logged in";
  for (const auto& pid : left) ::kill(std::stoi(pid), SIGKILL);

  // The next run sweeps the dead run's folder and finishes the undo.
  forget_failed_logins();
  auto again = yarvo({"uninstall", "--everywhere"});
  EXPECT_EQ(again.status, 0u) << again.err;
  EXPECT_EQ(read_file(home_keys(*box_)), "");
}

}  // namespace
}  // namespace yarvo
