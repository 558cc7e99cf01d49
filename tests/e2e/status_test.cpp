// `yarvo status` run as the built binary with its own directories.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.hpp"

namespace yarvo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class StatusBinary : public ::testing::Test {
 protected:
  testing::ProcessResult yarvo(std::vector<std::string> args) {
    spawn::ChildCommand command(YARVO_BINARY, std::move(args));
    command.env_clear = true;
    command.set_env("HOME", dir_.path().string());
    command.set_env("PATH", "/usr/bin:/bin");
    command.set_env("YARVO_CONFIG_DIR", config_dir().string());
    command.set_env("YARVO_STATE_DIR", state_dir().string());
    command.set_env("NO_COLOR", "1");
    return testing::run_process(std::move(command));
  }
  std::filesystem::path config_dir() const { return dir_.path() / "config"; }
  std::filesystem::path state_dir() const { return dir_.path() / "state"; }

  testing::TempDir dir_{"yarvo-status"};
};

TEST_F(StatusBinary, NothingConfigured) {
  // An unreadable hosts.json shows that it is not even read.
  testing::write_file(state_dir() / "hosts.json", "not json");
  auto r = yarvo({"status"});
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "yarvo: note: no hosts configured in " + (config_dir() / "config.toml").string() +
                       "; add one with `yarvo host add NAME`\n");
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

TEST_F(StatusBinary, RowsInConfigurationOrderAndStateSaved) {
  testing::write_file(config_dir() / "config.toml",
                      "[local]\npool = true\n[[host]]\nname = \"Zed\"\naddress = \"127.0.0.1\"\nport = 1\n"
                      "[[host]]\nname = \"alpha\"\naddress = \"127.0.0.1\"\nport = 1\n");
  auto r = yarvo({"--plain", "status"});
  EXPECT_EQ(r.status, 0u) << r.err;
  const std::vector<std::string> lines = [&] {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < r.out.size()) {
      const std::size_t end = r.out.find('\n', start);
      out.push_back(r.out.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }();
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_THAT(lines[0], HasSubstr("host: Zed"));
  EXPECT_THAT(lines[0], HasSubstr("address: unreachable"));
  EXPECT_THAT(lines[1], HasSubstr("host: alpha"));
  EXPECT_THAT(lines[2], HasSubstr("host: local"));
  EXPECT_THAT(r.err, HasSubstr("yarvo: warning: Zed: "));
  EXPECT_THAT(r.err, HasSubstr("yarvo: warning: alpha: "));
  // This machine answers the probe itself.
  EXPECT_THAT(r.err, Not(HasSubstr("yarvo: warning: local: ")));
  EXPECT_THAT(lines[2], HasSubstr("cores: "));
  EXPECT_TRUE(std::filesystem::exists(state_dir() / "hosts.json"));
}

}  // namespace
}  // namespace yarvo
