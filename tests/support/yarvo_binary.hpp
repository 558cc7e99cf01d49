#pragma once
// The built binary in a scratch world: a git work tree, configuration and
// state directories of the test's own, loopback sshd helpers named in its
// config.toml and pinned in its known_hosts. HOME is the scratch directory,
// so neither the user's ~/.ssh nor ~/.config is ever read.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "helper/spawn.hpp"
#include "support/process.hpp"
#include "support/sshd_fixture.hpp"
#include "test_paths.hpp"

namespace yarvo::testing {

class YarvoBinary : public ::testing::Test {
 protected:
  using Env = std::vector<std::pair<std::string, std::string>>;

  void SetUp() override {
    spawn::ignore_sigpipe();
    work_ = dir_.path() / "work";
    std::filesystem::create_directories(work_);
    git("init -q -b main");
  }

  // Runs git in the work tree with a fixed author; fails the test on error.
  std::string git(const std::string& args) const {
    spawn::ChildCommand c("sh", {"-c", "git -C \"$0\" -c user.name=t -c user.email=t@example.com " + args,
                                 work_.string()});
    c.env_clear = true;
    c.set_env("HOME", dir_.path().string());
    c.set_env("PATH", "/usr/local/bin:/usr/bin:/bin");
    c.set_env("GIT_CONFIG_NOSYSTEM", "1");
    auto r = run_process(c);
    if (r.status != 0) ADD_FAILURE() << "git " << args << ": " << r.err;
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }

  // Starts a loopback helper and adds it to config.toml as `name`.
  SshdFixture& add_helper(const std::string& name, const std::string& address = "127.0.0.1") {
    SshdFixture::Options options;
    options.address = address;
    return add_helper(name, options);
  }
  // The same for a helper started with `options` (an ordinary one, say).
  SshdFixture& add_helper(const std::string& name, const SshdFixture::Options& options) {
    auto box = SshdFixture::start(options);
    config_ += "[[host]]\nname = \"" + name + "\"\naddress = \"" + box->host() + "\"\nport = " +
               std::to_string(box->port()) + "\nuser = \"" + box->user() + "\"\nidentity = \"" +
               box->identity_file().string() + "\"\n";
    known_hosts_ += box->known_hosts_line("yarvo-" + name);
    boxes_.push_back(std::move(box));
    write_config();
    return *boxes_.back();
  }

  // The same as a Windows helper (os = "windows") played by pwsh at
  // `pwsh`: runs on it go through the real remote.ps1.
  SshdFixture& add_windows_helper(const std::string& name, const std::string& pwsh) {
    auto& box = add_helper(name);
    box.play_windows(pwsh);
    config_ += "os = \"windows\"\n";
    write_config();
    return box;
  }

  // Writes config.toml and known_hosts from `config_` and `known_hosts_`.
  void write_config() const {
    write_file(config_dir() / "config.toml", config_);
    write_file(config_dir() / "known_hosts", known_hosts_);
  }

  ProcessResult yarvo(std::vector<std::string> args, const Env& env = {}) const {
    return run_process(command(std::move(args), env));
  }

  // The binary's command line in this world, not yet started.
  spawn::ChildCommand command(std::vector<std::string> args, const Env& env = {}) const {
    spawn::ChildCommand c(YARVO_BINARY, std::move(args));
    c.env_clear = true;
    c.set_env("HOME", dir_.path().string());
    c.set_env("PATH", "/usr/local/bin:/usr/bin:/bin");
    c.set_env("GIT_CONFIG_NOSYSTEM", "1");
    c.set_env("YARVO_CONFIG_DIR", config_dir().string());
    c.set_env("YARVO_STATE_DIR", state_dir().string());
    c.set_env("NO_COLOR", "1");
    c.set_env("YARVO_LOG", "error");
    for (const auto& [k, v] : env) c.set_env(k, v);
    c.cwd = work_;
    return c;
  }

  std::filesystem::path config_dir() const { return dir_.path() / "config"; }
  std::filesystem::path state_dir() const { return dir_.path() / "state"; }

  TempDir dir_{"yarvo-e2e"};
  std::filesystem::path work_;
  std::string config_;
  std::string known_hosts_;
  std::vector<std::unique_ptr<SshdFixture>> boxes_;
};

}  // namespace yarvo::testing
