// The built binary's `host list` over temporary configuration and state
// directories.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/process.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using yarvo::testing::run_process;
using yarvo::testing::TempDir;
using yarvo::testing::write_file;

// Runs `host list` in its plain form over hand-written config.toml and hosts.json files, and
// checks the lines it prints and how it refuses damaged state. A test writes its files first and
// then calls host_list, which points the binary at the fixture's temporary folder.
class HostListBinary : public ::testing::Test {
 protected:
  fs::path config_dir() const { return tmp.path() / "config"; }
  fs::path state_dir() const { return tmp.path() / "state"; }

  yarvo::testing::ProcessResult host_list() const {
    yarvo::spawn::ChildCommand command(YARVO_BINARY, {"--plain", "host", "list"});
    command.set_env("YARVO_CONFIG_DIR", config_dir().string());
    command.set_env("YARVO_STATE_DIR", state_dir().string());
    command.set_env("HOME", tmp.path().string());
    // The inherited environment is not cleared here, so this variable is redirected as well.
    command.set_env("XDG_CONFIG_HOME", (tmp.path() / "xdg").string());
    return run_process(command);
  }

  TempDir tmp{"yarvo-hl"};
};

TEST_F(HostListBinary, ShowsTheRememberedAddress) {
  write_file(config_dir() / "config.toml", "[[host]]\nname = \"Build1\"\n[[host]]\nname = \"win1\"\nos = \"windows\"\n");
  write_file(state_dir() / "hosts.json",
             R"({"hosts":{"build1":{"address":"10.0.0.5","port":22,"last_ok":1},)"
             R"("Win1":{"address":"10.0.0.6","port":22,"last_ok":1}}})");
  auto r = host_list();
  EXPECT_EQ(r.status, 0u) << r.err;
  // Build1 finds the key `build1`, but win1 does not find `Win1`: the configured name is
  // lower-cased and the keys are taken as written. The port shown is not the remembered 22 for
  // Build1.
  EXPECT_EQ(r.out, "host: Build1, port: 2222, last address: 10.0.0.5\nhost: win1, port: 22\n");
}

TEST_F(HostListBinary, DamagedStateFailsAlsoWithoutConfiguredHosts) {
  const std::string file = (state_dir() / "hosts.json").string();
  // One text continues after a complete object, the other has a port one above the maximum of
  // 65535.
  for (const char* text : {R"({"hosts":{}} trailing)", R"({"hosts":{"a":{"address":"x","port":65536,"last_ok":1}}})"}) {
    SCOPED_TRACE(text);
    write_file(state_dir() / "hosts.json", text);
    auto r = host_list();
    EXPECT_EQ(r.status, 125u);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("yarvo: error: state " + file + ": ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(" at line 1 column "), std::string::npos) << r.err;
  }
}

}  // namespace
