// hosts.json updated by several processes at once: every update is a
// read-modify-write under the lock file beside it, so what one process
// records while another waits (in the queue, say) survives the other's save.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "config/paths.hpp"
#include "config/state.hpp"
#include "support/process.hpp"

namespace yarvo::state {
namespace {

namespace fs = std::filesystem;

// Runs `body` in a child process and returns its exit status.
// A config.toml naming `hosts`, in the configuration folder of `paths`.
void configure(const Paths& paths, const std::vector<std::string>& hosts) {
  std::string text;
  for (const auto& host : hosts) text += "[[host]]\nname = \"" + host + "\"\naddress = \"192.0.2.1\"\n";
  testing::write_file(paths::config_toml(paths), text);
}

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
  const Paths paths{dir.path() / "config", dir.path() / "state", std::nullopt};
  configure(paths, {"box", "other"});
  const fs::path path = paths::hosts_json(paths);
  ASSERT_TRUE(State{}.save(path).ok());

  // The run loads the state before its pick and learns an address there.
  auto loaded = State::load(path);
  ASSERT_TRUE(loaded.ok());
  const State before = loaded.value();
  State after = before;
  after.remember_address("box", "10.0.0.2", 22, 100);

  // Meanwhile another run remembers a copy mismatch.
  EXPECT_EQ(in_child([&] {
              return update(paths, [](State& s) { s.remember_mismatch("other", "repo", "r1", 200); }).ok();
            }),
            0);

  // The first run's save merges what it learned into the file as it is now.
  ASSERT_TRUE(update(paths, [&](State& fresh) { apply_changes(before, after, fresh); }).ok());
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
  const Paths paths{dir.path(), dir.path(), std::nullopt};
  const fs::path path = paths::hosts_json(paths);
  constexpr int kProcesses = 6;
  constexpr int kEach = 15;
  std::vector<std::string> hosts;
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kEach; ++i) hosts.push_back("p" + std::to_string(p) + "-" + std::to_string(i));
  }
  configure(paths, hosts);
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
        ok = ok && update(paths, [&](State& s) { s.remember_address(host, "a", 22, 1); }).ok();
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

// `host remove h2` while a command that probed h2 waits to save: the command
// hands the locked update what it learned of h2 after config.toml stopped
// naming it. Nothing of h2 may land in the file, whatever the case of its
// name; the other hosts, and this machine, keep theirs.
TEST(StateUpdate, AHostConfigNoLongerNamesKeepsNothingInTheFile) {
  testing::TempDir dir{"yarvo-state-removed"};
  const Paths paths{dir.path() / "config", dir.path() / "state", std::nullopt};
  configure(paths, {"h1", "H2"});

  // The command loads the state and probes both hosts.
  const State before;
  State after;
  for (const char* host : {"h1", "H2", "local"}) {
    after.remember_address(host, "192.0.2.1", 22, 100);
    after.facts[text::ascii_lower(host)] = Cached{100, {}};
    after.set_tool_versions(host, "r1", 100, {{"cmake", "3.28"}});
    after.remember_mismatch(host, "proj", "r1", 100);
  }

  // Meanwhile `host remove h2` drops it from config.toml and forgets it.
  configure(paths, {"h1"});
  ASSERT_TRUE(update(paths, [](State& s) { s.forget_host("h2"); }).ok());

  ASSERT_TRUE(update(paths, [&](State& fresh) { apply_changes(before, after, fresh); }).ok());
  auto saved = State::load(paths::hosts_json(paths));
  ASSERT_TRUE(saved.ok());
  const State& file = saved.value();
  EXPECT_EQ(file.host("h2"), nullptr);
  EXPECT_FALSE(file.facts.contains("h2"));
  EXPECT_FALSE(file.tool_versions.contains("h2"));
  EXPECT_FALSE(file.recently_distrusted("h2", "r1", 100));
  ASSERT_NE(file.host("h1"), nullptr);
  EXPECT_TRUE(file.facts.contains("h1"));
  EXPECT_TRUE(file.tool_versions.contains("h1"));
  EXPECT_TRUE(file.recently_distrusted("h1", "r1", 100));
  // This machine is no [[host]], and keeps its own facts.
  EXPECT_NE(file.host("local"), nullptr);
  EXPECT_TRUE(file.facts.contains("local"));
}

// A config.toml that cannot be read says nothing about which hosts are gone:
// the update keeps every host's state rather than guess.
TEST(StateUpdate, AnUnreadableConfigKeepsEveryHost) {
  testing::TempDir dir{"yarvo-state-badconfig"};
  const Paths paths{dir.path() / "config", dir.path() / "state", std::nullopt};
  testing::write_file(paths::config_toml(paths), "[[host]\nname = ");
  ASSERT_TRUE(update(paths, [](State& s) { s.remember_address("h1", "192.0.2.1", 22, 1); }).ok());
  auto saved = State::load(paths::hosts_json(paths));
  ASSERT_TRUE(saved.ok());
  EXPECT_NE(saved.value().host("h1"), nullptr);
}

}  // namespace
}  // namespace yarvo::state
