// `yarvo status` run as the built binary with its own directories, against
// three loopback sshd helpers, a host whose port nothing listens on, and
// this machine.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/sshd_fixture.hpp"
#include "test_paths.hpp"

namespace yarvo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::count_of;
using testing::dead_port;
using testing::lines_of;

// Holds an exclusive flock on a file (created when missing) while it lives.
class HeldLock {
 public:
  explicit HeldLock(const fs::path& path) {
    fs::create_directories(path.parent_path());
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(fd_, 0) << path;
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0) << path;
  }
  ~HeldLock() { ::close(fd_); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  int fd_ = -1;
};

class StatusBinary : public ::testing::Test {
 protected:
  testing::ProcessResult yarvo(std::vector<std::string> args) {
    spawn::ChildCommand command(YARVO_BINARY, std::move(args));
    command.env_clear = true;
    command.set_env("HOME", home().string());
    command.set_env("PATH", "/usr/bin:/bin");
    command.set_env("YARVO_CONFIG_DIR", config_dir().string());
    command.set_env("YARVO_STATE_DIR", state_dir().string());
    command.set_env("NO_COLOR", "1");
    // The unreachable host's name is also looked up as a DNS name and as an
    // mDNS name; no attempts keeps those lookups from leaving this machine.
    command.set_env("RES_OPTIONS", "attempts:0");
    return testing::run_process(std::move(command));
  }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path config_dir() const { return dir_.path() / "config"; }
  fs::path state_dir() const { return dir_.path() / "state"; }

  testing::TempDir dir_{"yarvo-status"};
};

TEST_F(StatusBinary, NothingConfigured) {
  // An unreadable hosts.json shows that it is not even read.
  testing::write_file(state_dir() / "hosts.json", "not json");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"status"}, {"--plain", "status"}}) {
    auto r = yarvo(args);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "yarvo: note: no hosts configured in " + (config_dir() / "config.toml").string() +
                         "; add one with `yarvo host add NAME`\n");
  }
  EXPECT_EQ(testing::read_file(state_dir() / "hosts.json"), "not json");
}

TEST_F(StatusBinary, BadStateFileIsAnError) {
  testing::write_file(config_dir() / "config.toml", "[[host]]\nname = \"a\"\n");
  testing::write_file(state_dir() / "hosts.json", "not json");
  auto r = yarvo({"status"});
  EXPECT_EQ(r.status, 125u);
  EXPECT_THAT(r.err, HasSubstr("yarvo: error: "));
  EXPECT_EQ(r.out, "");
}

class StatusAgainstHelpers : public StatusBinary {
 protected:
  void SetUp() override {
    spawn::ignore_sigpipe();
    const char* names[] = {"alpha", "Beta", "gamma"};
    std::string config = "[local]\npool = false\n";
    std::string known_hosts;
    for (int i = 0; i < 3; ++i) {
      boxes_.push_back(testing::SshdFixture::start({"127.0.0." + std::to_string(i + 1)}));
      const auto& box = *boxes_.back();
      config += "[[host]]\nname = \"" + std::string(names[i]) + "\"\naddress = \"" + box.host() +
                "\"\nport = " + std::to_string(box.port()) + "\nuser = \"" + box.user() + "\"\nidentity = \"" +
                box.identity_file().string() + "\"\n";
      known_hosts += box.known_hosts_line("yarvo-" + std::string(names[i]));
    }
    config += "[[host]]\nname = \"ghost\"\naddress = \"127.0.0.1\"\nport = " + std::to_string(dead_port()) + "\n";
    testing::write_file(config_dir() / "config.toml", config);
    testing::write_file(config_dir() / "known_hosts", known_hosts);
    fs::create_directories(home());
  }

  fs::path root_of(std::size_t box) const { return boxes_[box]->state_root() / ".cache/yarvo"; }

  std::vector<std::unique_ptr<testing::SshdFixture>> boxes_;
};

TEST_F(StatusAgainstHelpers, RowsNotesWarningsAndTheRememberedState) {
  // alpha runs one job; Beta has a recorded memory peak; this machine has a
  // held slot and a stale one.
  HeldLock job(root_of(0) / "work/x/lock");
  testing::write_file(root_of(1) / "mempeaks/0123456789abcdef", "1000\n3221225472\n");
  HeldLock slot(state_dir() / "local-jobs/held.lock");
  testing::write_file(state_dir() / "local-jobs/stale.lock", "");
  const timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (state_dir() / "local-jobs/stale.lock").c_str(), old, 0), 0);

  auto r = yarvo({"status"});
  ASSERT_EQ(r.status, 0u) << r.err;
  const auto rows = lines_of(r.out);
  ASSERT_EQ(rows.size(), 6u) << r.out;
  EXPECT_THAT(rows[0], ::testing::MatchesRegex("host +address +arch +default pool +cores +ram avail/total +gpu +"
                                               "features +load 1/5/15 +jobs +owner +yarvo disk +free +facts"));
  EXPECT_THAT(rows[1], ::testing::MatchesRegex("alpha +127\\.0\\.0\\.1 \\(configured\\) +[^ ]+ +yes +[0-9]+ +"
                                               "[0-9.]+/[0-9.]+ GiB +.* +[0-9.]+ [0-9.]+ [0-9.]+ +1/[0-9]+ +.* live"));
  EXPECT_THAT(rows[2], ::testing::MatchesRegex("Beta +127\\.0\\.0\\.2 \\(configured\\) .* +0/[0-9]+ +.* live"));
  EXPECT_THAT(rows[3], ::testing::MatchesRegex("gamma +127\\.0\\.0\\.3 \\(configured\\) .* live"));
  EXPECT_THAT(rows[4], ::testing::MatchesRegex("ghost +unreachable( +-){12}"));
  EXPECT_THAT(rows[5], ::testing::MatchesRegex("local +this machine \\(not in the pool\\) .* +1/[0-9]+ +- +.* live"));
  EXPECT_FALSE(fs::exists(state_dir() / "local-jobs/stale.lock"));

  EXPECT_THAT(r.err, ::testing::ContainsRegex("yarvo: note: Beta: recorded memory peaks \\(host has [0-9.]+ [KMGT]iB\\): "
                                              "0123456789abcdef 3\\.0 GiB\n"
                                              "yarvo: note: a stale peak holds a repository back: "));
  EXPECT_EQ(count_of(r.err, "a stale peak holds a repository back"), 1u);
  EXPECT_THAT(r.err, HasSubstr("yarvo: warning: ghost: cannot reach host `ghost`; tried:\n"
                               "  |   127.0.0.1 (configured): unreachable\n"));
  // A loaded machine can stretch the probe's round trip into a clock-offset
  // warning; that one depends on timing, the unreachable host's does not.
  EXPECT_EQ(count_of(r.err, "yarvo: warning: ") - count_of(r.err, ": clock is "), 1u) << r.err;

  // hosts.json keeps the addresses that answered and the static facts under
  // the lower-cased names.
  const auto saved = nlohmann::json::parse(testing::read_file(state_dir() / "hosts.json"));
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string key = i == 0 ? "alpha" : i == 1 ? "beta" : "gamma";
    EXPECT_EQ(saved["hosts"][key]["address"], boxes_[i]->host()) << key;
    EXPECT_EQ(saved["hosts"][key]["port"], boxes_[i]->port()) << key;
    EXPECT_TRUE(saved["facts"].contains(key)) << saved.dump();
  }
  EXPECT_FALSE(saved["hosts"].contains("ghost"));

  // Plain: one line of header and value pairs per host, "-" cells left out.
  auto plain = yarvo({"--plain", "status"});
  ASSERT_EQ(plain.status, 0u) << plain.err;
  const auto pairs = lines_of(plain.out);
  ASSERT_EQ(pairs.size(), 5u) << plain.out;
  EXPECT_THAT(pairs[0], StartsWith("host: alpha, address: 127.0.0.1 (cached), arch: "));
  EXPECT_THAT(pairs[0], HasSubstr(", default pool: yes, cores: "));
  EXPECT_THAT(pairs[0], HasSubstr(", jobs: 1/"));
  EXPECT_THAT(pairs[1], StartsWith("host: Beta, address: 127.0.0.2 (cached), "));
  EXPECT_THAT(pairs[2], StartsWith("host: gamma, address: 127.0.0.3 (cached), "));
  EXPECT_EQ(pairs[3], "host: ghost, address: unreachable");
  EXPECT_THAT(pairs[4], StartsWith("host: local, address: this machine (not in the pool), "));
  EXPECT_THAT(pairs[4], Not(HasSubstr("owner:")));
}

TEST_F(StatusAgainstHelpers, StaticFactsAreCachedUntilRefreshAsksAgain) {
  auto first = yarvo({"-v", "status"});
  ASSERT_EQ(first.status, 0u) << first.err;
  EXPECT_EQ(count_of(first.err, "host facts refreshed"), 4u) << first.err;

  // The second run reaches each helper through the remembered address and
  // does not ask for static facts again.
  auto second = yarvo({"-v", "status"});
  ASSERT_EQ(second.status, 0u) << second.err;
  EXPECT_EQ(count_of(second.err, "host facts refreshed"), 0u) << second.err;
  EXPECT_EQ(count_of(second.out, "(cached)"), 3u) << second.out;

  auto refreshed = yarvo({"-v", "status", "--refresh"});
  ASSERT_EQ(refreshed.status, 0u) << refreshed.err;
  for (const char* host : {"alpha", "Beta", "gamma", "local"}) {
    EXPECT_THAT(refreshed.err, HasSubstr("host facts refreshed host=" + std::string(host))) << refreshed.err;
  }
}

}  // namespace
}  // namespace yarvo
