// `yarvo status` with a helper configured as Windows, played by a loopback
// sshd whose `powershell` is the compiled stand-in: the resolver sends the
// encoded probe stub, the stand-in answers "yarvo-needs-install", the
// dispatcher's connector installs the script and the probe is sent again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "helper/embedded.hpp"
#include "helper/remote_ps.hpp"
#include "helper/shell.hpp"
#include "support/process.hpp"
#include "support/sshd_fixture.hpp"
#include "test_paths.hpp"

namespace yarvo {
namespace {

namespace fs = std::filesystem;

// Splits at each newline, and a final newline adds no empty element: "a\nb\n" gives two lines,
// empty text none. The row and log counts below rest on this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class WindowsStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without this, a write to a pipe whose reader has exited would end the whole test process
    // instead of failing that one write.
    spawn::ignore_sigpipe();
    box_ = testing::SshdFixture::start();
    box_->add_shim("powershell", "#!/bin/sh\nexec " + shell::quote(YARVO_FAKE_POWERSHELL) + " \"$@\"\n");
    testing::write_file(config_dir() / "config.toml",
                        "[local]\npool = false\n[[host]]\nname = \"win1\"\naddress = \"" + box_->host() +
                            "\"\nport = " + std::to_string(box_->port()) + "\nuser = \"" + box_->user() +
                            "\"\nidentity = \"" + box_->identity_file().string() + "\"\nos = \"windows\"\n");
    // The key is filed under "yarvo-" plus the `name` from the config above, not under the
    // address, so the two strings must change together.
    testing::write_file(config_dir() / "known_hosts", box_->known_hosts_line("yarvo-win1"));
    fs::create_directories(home());
  }

  // The child starts from an empty environment and sees just the variables set here, so nothing
  // from the caller's shell shapes a result. The state directory stays the same between calls in
  // one test, which is how a second call can use what the first one remembered.
  testing::ProcessResult yarvo(std::vector<std::string> args) {
    spawn::ChildCommand command(YARVO_BINARY, std::move(args));
    command.env_clear = true;
    command.set_env("HOME", home().string());
    command.set_env("PATH", "/usr/bin:/bin");
    command.set_env("YARVO_CONFIG_DIR", config_dir().string());
    command.set_env("YARVO_STATE_DIR", state_dir().string());
    command.set_env("NO_COLOR", "1");
    command.set_env("RES_OPTIONS", "attempts:0");
    return testing::run_process(std::move(command));
  }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path config_dir() const { return dir_.path() / "config"; }
  fs::path state_dir() const { return dir_.path() / "state"; }
  std::vector<std::string> fake_log() const { return lines_of(testing::read_file(box_->state_root() / "fake-ps.log")); }

  testing::TempDir dir_{"yarvo-windows-status"};
  std::unique_ptr<testing::SshdFixture> box_;
};

TEST_F(WindowsStatus, TheProbeInstallsTheScriptThroughTheDispatcherAndShowsTheRow) {
  auto r = yarvo({"-v", "status"});
  ASSERT_EQ(r.status, 0u) << r.err;
  const auto rows = lines_of(r.out);
  ASSERT_EQ(rows.size(), 3u) << r.out;
  // MatchesRegex must match the whole row, so " live" has to be its very end. "(configured)" shows
  // that the address came from config.toml.
  EXPECT_THAT(rows[1], ::testing::MatchesRegex("win1 +127\\.0\\.0\\.1 \\(configured\\) .* live")) << r.out;
  EXPECT_THAT(r.err, ::testing::HasSubstr("installing the remote script"));

  const auto log = fake_log();
  ASSERT_EQ(log.size(), 3u) << testing::read_file(box_->state_root() / "fake-ps.log");
  EXPECT_THAT(log[0], ::testing::StartsWith("probe probe "));
  EXPECT_EQ(log[1], "install " + std::to_string(embedded::remote_ps1.size()));
  // The probe after the install must equal the first one in full, not just in its opening words.
  EXPECT_EQ(log[2], log[0]);
  EXPECT_EQ(testing::read_file(box_->state_root() / ".local/share/yarvo" /
                               ("remote-" + remote::ps_script_id() + ".ps1")),
            embedded::remote_ps1);

  // Installed: the next status probes once, through the remembered address.
  auto again = yarvo({"status"});
  ASSERT_EQ(again.status, 0u) << again.err;
  EXPECT_THAT(lines_of(again.out)[1], ::testing::MatchesRegex("win1 +127\\.0\\.0\\.1 \\(cached\\) .*"));
  // The log keeps growing within a test: three entries from the first call plus one probe. Another
  // install would push the count past four.
  EXPECT_EQ(fake_log().size(), 4u);
}

}  // namespace
}  // namespace yarvo
