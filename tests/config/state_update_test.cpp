// hosts.json updated by several processes at once: every update is a
// read-modify-write under the lock file beside it, so what one process
// records while another waits (in the queue, say) survives the other's save.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "config/state.hpp"
#include "support/process.hpp"

namespace yarvo::state {
namespace {

namespace fs = std::filesystem;

// Runs `body` in a child process and returns its exit status.
template <class F>
int in_child(F&& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body() ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST(StateUpdate, AFactRecordedWhileAnotherProcessWaitedSurvivesItsSave) {
  testing::TempDir dir{"yarvo-state-update"};
  const fs::path path = dir.path() / "hosts.json";
  ASSERT_TRUE(State{}.save(path).ok());

  // The run loads the state before its pick and learns an address there.
  auto loaded = State::load(path);
  ASSERT_TRUE(loaded.ok());
  const State before = loaded.value();
  State after = before;
  after.remember_address("box", "10.0.0.2", 22, 100);

  // Meanwhile another run remembers a copy mismatch.
  EXPECT_EQ(in_child([&] {
              return update(path, [](State& s) { s.remember_mismatch("other", "repo", "r1", 200); }).ok();
            }),
            0);

  // The first run's save merges what it learned into the file as it is now.
  ASSERT_TRUE(update(path, [&](State& fresh) { apply_changes(before, after, fresh); }).ok());
  auto result = State::load(path);
  ASSERT_TRUE(result.ok());
  ASSERT_NE(result.value().host("box"), nullptr);
  EXPECT_EQ(result.value().host("box")->address, "10.0.0.2");
  EXPECT_TRUE(result.value().recently_distrusted("other", "r1", 200));
}

TEST(StateUpdate, ApplyChangesSetsReplacesAndRemovesOnlyWhatChanged) {
  State before;
  before.remember_address("keep", "1", 22, 1);
  before.remember_address("gone", "2", 22, 1);
  before.remember_address("moved", "3", 22, 1);
  State after = before;
  after.forget_host("gone");
  after.remember_address("moved", "4", 22, 2);
  after.remember_address("new", "5", 22, 2);

  State onto;
  onto.remember_address("keep", "changed elsewhere", 22, 9);
  onto.remember_address("gone", "2", 22, 1);
  onto.remember_address("theirs", "6", 22, 9);
  apply_changes(before, after, onto);
  EXPECT_EQ(onto.host("keep")->address, "changed elsewhere");  // untouched here: theirs stays
  EXPECT_EQ(onto.host("gone"), nullptr);
  EXPECT_EQ(onto.host("moved")->address, "4");
  EXPECT_EQ(onto.host("new")->address, "5");
  EXPECT_EQ(onto.host("theirs")->address, "6");
}

TEST(StateUpdate, ConcurrentUpdatesLoseNothing) {
  testing::TempDir dir{"yarvo-state-race"};
  const fs::path path = dir.path() / "hosts.json";
  constexpr int kProcesses = 6;
  constexpr int kEach = 15;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      char c = 0;
      (void)::read(go[0], &c, 1);  // all start together
      bool ok = true;
      for (int i = 0; i < kEach; ++i) {
        const std::string host = "p" + std::to_string(p) + "-" + std::to_string(i);
        ok = ok && update(path, [&](State& s) { s.remember_address(host, "a", 22, 1); }).ok();
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);  // end of file releases every child at once
  for (const pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto result = State::load(path);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value().hosts.size(), static_cast<std::size_t>(kProcesses * kEach));
}

}  // namespace
}  // namespace yarvo::state
