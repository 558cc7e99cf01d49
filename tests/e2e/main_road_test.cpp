// The main road of the tool as a user walks it: the built binary, a scratch
// configuration and state directory, a real git work tree, and a pool of
// three real loopback sshd helpers (each with its own HOME, so its own
// helper-side state root) plus one loopback port where nothing listens.
//
// The helpers are started once for the whole suite and stopped by pid when it
// ends (SshdFixture's destructor), also when a test fails. Each helper's sshd
// runs with MaxStartups raised well above the handful of connections the
// suite opens at once (the probe fan-out over three hosts plus a test's own
// ssh checks), so no unauthenticated connection is dropped under a burst.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/process.hpp"
#include "support/sshd_fixture.hpp"

namespace yarvo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::read_file;
using testing::write_file;

constexpr const char* kHostNames[] = {"alpha", "bravo", "charlie"};

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// A loopback port that refuses every connection: the socket is bound (so no
// one else gets the port while the suite runs) but never listens.
class DeadPort {
 public:
  DeadPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot bind a loopback port");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~DeadPort() { ::close(fd_); }
  DeadPort(const DeadPort&) = delete;
  DeadPort& operator=(const DeadPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Every file under a directory with its contents, to show a command changed
// nothing there.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  if (!fs::exists(dir)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), dir).string()] = read_file(entry.path());
    else files[fs::relative(entry.path(), dir).string() + "/"] = "";
  }
  return files;
}

class MainRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    agent_ = testing::SshAgent::start();
    for (int i = 0; i < 3; ++i) {
      helpers_[i] = testing::SshdFixture::start();
      agent_->add(helpers_[i]->identity_file());
    }
    dead_ = std::make_unique<DeadPort>();
  }

  static void TearDownTestSuite() {
    dead_.reset();
    for (auto& helper : helpers_) helper.reset();
    agent_.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(agent_ && helpers_[0] && helpers_[1] && helpers_[2]) << "the helpers did not start";
    fs::create_directories(work_tree());
    git({"init", "-q", "-b", "main"});
    git({"config", "user.email", "dev@example.invalid"});
    git({"config", "user.name", "Dev"});
    write_file(work_tree() / "README", "hello\n");
    write_file(work_tree() / "src" / "main.c", "int main(void) { return 0; }\n");
    git({"add", "-A"});
    git({"commit", "-q", "-m", "first"});
  }

  fs::path config_dir() const { return dir_.path() / "config"; }
  fs::path state_dir() const { return dir_.path() / "state"; }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path work_tree() const { return dir_.path() / "work"; }

  static const testing::SshdFixture& helper(int i) { return *helpers_[i]; }

  void git(std::vector<std::string> args) const {
    spawn::ChildCommand command("git", std::move(args));
    command.cwd = work_tree();
    command.set_env("HOME", home().string());
    command.set_env("GIT_CONFIG_NOSYSTEM", "1");
    auto r = testing::run_process(std::move(command));
    ASSERT_EQ(r.status, 0u) << r.err;
  }

  testing::ProcessResult yarvo(std::vector<std::string> args, const fs::path& cwd) const {
    spawn::ChildCommand command(YARVO_BINARY, std::move(args));
    command.env_clear = true;
    command.set_env("HOME", home().string());
    command.set_env("PATH", "/usr/bin:/bin");
    command.set_env("YARVO_CONFIG_DIR", config_dir().string());
    command.set_env("YARVO_STATE_DIR", state_dir().string());
    command.set_env("NO_COLOR", "1");
    command.set_env("SSH_AUTH_SOCK", agent_->socket().string());
    command.cwd = cwd;
    return testing::run_process(std::move(command));
  }
  testing::ProcessResult yarvo(std::vector<std::string> args) const { return yarvo(std::move(args), work_tree()); }

  // The pool as `host add` leaves it, written directly: three helpers pinned
  // under their aliases, then the dead port.
  void write_pool() const {
    std::string config, known;
    for (int i = 0; i < 3; ++i) {
      config += fmt::format("[[host]]\nname = \"{}\"\naddress = \"127.0.0.1\"\nport = {}\n\n", kHostNames[i],
                            helper(i).port());
      known += helper(i).known_hosts_line(std::string("yarvo-") + kHostNames[i]);
    }
    config += fmt::format("[[host]]\nname = \"gone\"\naddress = \"127.0.0.1\"\nport = {}\n", dead_->port());
    write_file(config_dir() / "config.toml", config);
    write_file(config_dir() / "known_hosts", known);
  }

  // What the helper's state root holds (the tool's copies, slots, jobs),
  // relative paths only.
  static std::vector<std::string> helper_state(int i) {
    std::vector<std::string> names;
    for (const auto& [name, text] : snapshot(helper(i).state_root())) names.push_back(name);
    return names;
  }

  testing::TempDir dir_{"yarvo-road"};

  static inline std::unique_ptr<testing::SshAgent> agent_;
  static inline std::unique_ptr<testing::SshdFixture> helpers_[3];
  static inline std::unique_ptr<DeadPort> dead_;
};

TEST_F(MainRoad, HostAddPinsEachHelperAndHostListShowsThePool) {
  for (int i = 0; i < 3; ++i) {
    auto r = yarvo({"host", "add", kHostNames[i], "--address", "127.0.0.1", "--port",
                    std::to_string(helper(i).port()), "--fingerprint", helper(i).fingerprint()});
    ASSERT_EQ(r.status, 0u) << r.err;
    const std::string hostname = trimmed(helper(i).run("uname -n").out);
    const std::string arch = trimmed(helper(i).run("uname -m").out);
    EXPECT_EQ(r.err, fmt::format("yarvo: note: looking for {0} on port {1}\n"
                                 "yarvo: done: added {0} (Linux {2}, hostname {3}) at 127.0.0.1:{1} via configured; "
                                 "key pinned as yarvo-{0}\n",
                                 kHostNames[i], helper(i).port(), arch, hostname));
  }
  std::string pins;
  for (int i = 0; i < 3; ++i) pins += helper(i).known_hosts_line(std::string("yarvo-") + kHostNames[i]);
  EXPECT_EQ(read_file(config_dir() / "known_hosts"), pins);

  // A fingerprint that does not match pins nothing and adds nothing.
  const std::string config_before = read_file(config_dir() / "config.toml");
  auto wrong = yarvo({"host", "add", "delta", "--address", "127.0.0.1", "--port", std::to_string(helper(0).port()),
                      "--fingerprint", helper(1).fingerprint()});
  EXPECT_EQ(wrong.status, 125u);
  EXPECT_THAT(wrong.err, HasSubstr("yarvo: error: "));
  EXPECT_EQ(read_file(config_dir() / "known_hosts"), pins);
  EXPECT_EQ(read_file(config_dir() / "config.toml"), config_before);

  // The dead port joins the pool by hand, as a user editing config.toml would.
  write_file(config_dir() / "config.toml",
             config_before + fmt::format("\n[[host]]\nname = \"gone\"\naddress = \"127.0.0.1\"\nport = {}\n",
                                         dead_->port()));

  auto list = yarvo({"--plain", "host", "list"});
  ASSERT_EQ(list.status, 0u) << list.err;
  EXPECT_EQ(list.out, fmt::format("host: alpha, port: {}, last address: 127.0.0.1\n"
                                  "host: bravo, port: {}, last address: 127.0.0.1\n"
                                  "host: charlie, port: {}, last address: 127.0.0.1\n"
                                  "host: gone, port: {}\n",
                                  helper(0).port(), helper(1).port(), helper(2).port(), dead_->port()));
}

TEST_F(MainRoad, BadInputIsRefusedAndChangesNothing) {
  write_pool();
  const fs::path outside = dir_.path() / "not-a-project";
  fs::create_directories(outside);
  struct Case {
    std::string what;
    std::string config;  // replaces config.toml when not empty
    std::vector<std::string> args;
    fs::path cwd;
    std::uint32_t status;
    std::string err;
  };
  const std::string pool = read_file(config_dir() / "config.toml");
  const std::vector<Case> cases = {
      {"malformed config.toml", pool + "[[host]\nname = \"x\"\n", {"run", "--", "true"}, work_tree(), 125u,
       "yarvo: error: config " + (config_dir() / "config.toml").string() + ": line "},
      {"a --needs term that does not parse", "", {"run", "--needs", "cores>=lots", "--", "true"}, work_tree(), 125u,
       "yarvo: error: cannot use requirement `cores>=lots`: "},
      {"not a git work tree", "", {"run", "--", "true"}, outside, 125u,
       "yarvo: error: yarvo runs a command from inside a git project, and " + outside.string() +
           " is not in one\n  |   next: `cd` into your project folder first (or make this folder a project with "
           "`git init`)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(config_dir() / "config.toml", c.config.empty() ? pool : c.config);
    const auto config_before = snapshot(config_dir());
    const auto state_before = snapshot(state_dir());
    auto r = yarvo(c.args, c.cwd);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_THAT(r.err, ::testing::StartsWith(c.err));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(snapshot(config_dir()), config_before);
    EXPECT_EQ(snapshot(state_dir()), state_before);
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(helper_state(i), std::vector<std::string>{}) << kHostNames[i];
}

}  // namespace
}  // namespace yarvo
