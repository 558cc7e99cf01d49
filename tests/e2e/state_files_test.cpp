// The tool's own files as hostile or damaged input, through the built binary:
// a key nested too deep for the TOML library, and files that are not regular
// files (a link to /dev/zero, a FIFO) where config.toml, hosts.json,
// known_hosts or changes.json belong. Each ends the command with 125 and a
// message naming the file, at once, and nothing is written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/changelog.hpp"
#include "support/damaged.hpp"
#include "support/yarvo_binary.hpp"

namespace yarvo::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class StateFiles : public YarvoBinary {
 protected:
  void SetUp() override {
    YarvoBinary::SetUp();
    // A host that cannot be reached shows that no helper was contacted.
    config_ = "[[host]]\nname = \"h1\"\naddress = \"127.0.0.1\"\nport = 1\n";
    write_config();
  }
};

TEST_F(StateFiles, DeepKeyInTheProjectFileEndsTheRunWithAMessage) {
  // 32,000 segments: 64,002 bytes, under the project file's 64 KiB cap.
  std::string key = "a";
  for (int i = 1; i < 32000; ++i) key += ".a";
  write_file(work_ / "yarvo.toml", key + "=1\n");
  write_file(work_ / "f.txt", "x\n");
  git("add -A");
  git("commit -q -m one");
  auto r = yarvo({"run", "--", "true"});
  EXPECT_EQ(r.status, 125u) << r.err;
  EXPECT_THAT(r.err, HasSubstr("yarvo.toml"));
  EXPECT_THAT(r.err, HasSubstr("keys, tables and values nested deeper than 128 levels"));
}

TEST_F(StateFiles, DeepHeaderInTheConfigEndsHostListWithAMessage) {
  std::string header = "[a";
  for (int i = 0; i < 100000; ++i) header += ".a";
  config_ = header + "]\n";
  write_config();
  auto r = yarvo({"host", "list"});
  EXPECT_EQ(r.status, 125u) << r.err;
  EXPECT_THAT(r.err, HasSubstr("line 1, column 259: invalid TOML: keys, tables and values nested deeper than 128"));
}

TEST_F(StateFiles, FilesThatAreNotRegularAreRefusedByName) {
  struct Case {
    fs::path file;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {config_dir() / "config.toml", {"host", "list"}},
      {state_dir() / "hosts.json", {"host", "list"}},
      {config_dir() / "known_hosts", {"host", "remove", "h1"}},
      {config_dir() / "changes.json", {"host", "remove", "h1"}},
  };
  fs::create_directories(state_dir());
  for (const auto& c : cases) {
    for (const bool fifo : {false, true}) {
      SCOPED_TRACE(c.file.string() + (fifo ? " as a FIFO" : " as a link to /dev/zero"));
      write_config();
      const std::string config_before = read_file(config_dir() / "config.toml");
      fs::remove(c.file);
      if (fifo) {
        ASSERT_EQ(::mkfifo(c.file.c_str(), 0600), 0);
      } else {
        fs::create_symlink("/dev/zero", c.file);
      }
      // Read until memory ran out, or blocked for ever, before.
      auto r = yarvo(c.args);
      EXPECT_EQ(r.status, 125u) << r.err;
      // "cannot read PATH: ...", or for the change log "change log PATH: i/o error on PATH: ...".
      EXPECT_THAT(r.err, HasSubstr(c.file.string() + ": not a regular file"));
      fs::remove(c.file);
      if (c.file.filename() != "config.toml") {
        EXPECT_EQ(read_file(config_dir() / "config.toml"), config_before) << "config.toml changed";
      }
    }
  }
}

// known_hosts is handed to each ssh child by name: ssh waited on a FIFO,
// grew to gigabytes on /dev/zero and read a file of any size. A command that
// reaches helpers checks it first, with a live helper configured.
TEST_F(StateFiles, DamagedKnownHostsStopsCommandsBeforeAnySsh) {
  add_helper("h2");
  const fs::path file = config_dir() / "known_hosts";
  const std::vector<std::vector<std::string>> commands = {{"status"}, {"run", "--", "true"}, {"gc"}};
  for (const Damage damage : {Damage::LinkToZero, Damage::Fifo, Damage::OverCap}) {
    for (const auto& args : commands) {
      SCOPED_TRACE(std::string(damage_name(damage)) + ": " + ::testing::PrintToString(args));
      damage_file(file, damage);
      auto r = yarvo(args);
      EXPECT_EQ(r.status, 125u) << r.err;
      EXPECT_THAT(r.err, HasSubstr("cannot read " + refusal_of(file, damage))) << r.err;
    }
  }
}

// A change-log entry whose file is no longer a regular file: the undo stops
// with a message naming it instead of blocking or reading without end.
TEST_F(StateFiles, ChangesUndoRefusesADamagedFileOfAnEntry) {
  const fs::path file = config_dir() / "config.toml";
  for (const Damage damage : {Damage::LinkToZero, Damage::Fifo, Damage::OverCap}) {
    SCOPED_TRACE(damage_name(damage));
    fs::remove(config_dir() / "changes.json");
    fs::remove(file);
    write_file(file, "");
    auto recorded = changelog::write_recorded(file, config_);
    ASSERT_TRUE(recorded.ok()) << recorded.error().fmt_display();
    damage_file(file, damage);
    auto r = yarvo({"changes", "undo"});
    EXPECT_EQ(r.status, 125u) << r.err;
    EXPECT_THAT(r.err, HasSubstr(refusal_of(file, damage)));
  }
}

}  // namespace
}  // namespace yarvo::testing
