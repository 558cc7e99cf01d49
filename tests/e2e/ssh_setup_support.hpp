#pragma once
// The built binary's `ssh setup` (and what builds on it) against loopback
// sshd helpers whose sshd also reads HOME/.ssh/authorized_keys, so what setup
// (and the user's pasted lines) write there is what decides key login. ssh
// runs through a wrapper first on PATH that gives it a config of the test's
// own, and no agent is set: neither `ssh -G` nor a login ever sees this
// account's keys.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "helper/spawn.hpp"
#include "support/process.hpp"
#include "support/sshd_fixture.hpp"
#include "support/terminal.hpp"
#include "test_paths.hpp"

namespace yarvo::e2e {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

inline constexpr std::string_view kPressEnter = "Then press Enter here (Ctrl-C to stop). ";

inline std::unique_ptr<testing::SshdFixture> start_helper(const std::string& address = "127.0.0.1") {
  testing::SshdFixture::Options options;
  options.address = address;
  options.home_keys = true;
  return testing::SshdFixture::start(options);
}

class SshSetupBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    box_ = start_helper();
    use_identity(dir_.path() / "no_such_key");
    write_file(dir_.path() / "bin" / "ssh",
               "#!/bin/sh\nexec /usr/bin/ssh -F '" + ssh_config().string() + "' \"$@\"\n", true);
  }

  // The one identity ssh offers besides the one yarvo names.
  void use_identity(const fs::path& key) const {
    write_file(ssh_config(), "IdentityFile " + key.string() + "\n");
  }

  std::vector<std::string> env() const {
    std::vector<std::string> env{"HOME=" + dir_.path().string(),
            "PATH=" + (dir_.path() / "bin").string() + ":/usr/bin:/bin",
            "YARVO_CONFIG_DIR=" + config_dir().string(),
            "YARVO_STATE_DIR=" + state_dir().string(),
            "NO_COLOR=1",
            "YARVO_LOG=error",
            "HOSTNAME=laptop9",
            "USER=" + box_->user()};
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    return env;
  }

  testing::ProcessResult yarvo(std::vector<std::string> args) const {
    spawn::ChildCommand command(YARVO_BINARY, std::move(args));
    command.env_clear = true;
    for (const auto& line : env()) {
      const auto eq = line.find('=');
      command.set_env(line.substr(0, eq), line.substr(eq + 1));
    }
    // Outside any project, so the doctor looks at the host alone.
    command.cwd = dir_.path();
    return testing::run_process(std::move(command));
  }

  std::unique_ptr<testing::Terminal> on_terminal(std::vector<std::string> args) const {
    args.insert(args.begin(), YARVO_BINARY);
    return std::make_unique<testing::Terminal>(std::move(args), env());
  }

  std::vector<std::string> setup_args(const std::string& name, const testing::SshdFixture& box,
                                      bool fingerprint = true) const {
    std::vector<std::string> args{"ssh", "setup", name, "--address", box.host(), "--port", std::to_string(box.port()),
                                  "--user", box.user()};
    if (fingerprint) args.insert(args.end(), {"--fingerprint", box.fingerprint()});
    return args;
  }

  // Waits for the lines to paste, runs them on the helper as the user would,
  // and presses Enter; the authorized line that was pasted.
  static std::string paste_and_press_enter(testing::Terminal& terminal, const testing::SshdFixture& box) {
    EXPECT_TRUE(terminal.wait_for(kPressEnter)) << terminal.output();
    const std::string& out = terminal.output();
    const auto first = out.find("mkdir -p ~/.ssh");
    const auto end = out.find("chmod 600 ~/.ssh/authorized_keys\n", first);
    if (first == std::string::npos || end == std::string::npos) {
      ADD_FAILURE() << "no lines to paste in: " << out;
      return {};
    }
    const std::string lines = out.substr(first, end + 33 - first);
    box.run(lines);
    terminal.type("\n");
    const auto quote = lines.find("echo '") + 6;
    return lines.substr(quote, lines.find("' >> ") - quote);
  }

  void forget_failed_logins() const { fs::remove(state_dir() / "auth-failures.json"); }

  fs::path ssh_config() const { return dir_.path() / "ssh_config"; }
  fs::path config_dir() const { return dir_.path() / "config"; }
  fs::path state_dir() const { return dir_.path() / "state"; }
  fs::path own_key() const { return config_dir() / "id_ed25519"; }
  fs::path record(const std::string& name) const { return config_dir() / ("ssh-setup-" + name + ".json"); }
  static fs::path home_keys(const testing::SshdFixture& box) { return box.state_root() / ".ssh" / "authorized_keys"; }

  std::vector<std::string> scratch_files() const {
    std::vector<std::string> found;
    if (!fs::exists(state_dir())) return found;
    for (const auto& entry : fs::directory_iterator(state_dir())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("known_hosts.")) found.push_back(name);
    }
    return found;
  }

  testing::TempDir dir_{"yarvo-e2ss"};
  std::vector<std::string> extra_env_;  // "NAME=VALUE" on top of env()
  std::unique_ptr<testing::SshdFixture> box_;
};

}  // namespace yarvo::e2e
