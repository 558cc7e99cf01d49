// The built binary's `config path` and `host list` against directories of
// the test's own, named through YARVO_CONFIG_DIR and YARVO_STATE_DIR.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/process.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using yarvo::testing::ProcessResult;

// Runs the built tool as a child process and checks the exact text and exit status it gives for
// `config path` and `host list`. Each test gets its own temporary directory, and the config and
// state directories are only named inside it, not created by the fixture. A test may first write a
// config.toml, then runs the tool through `yarvo` and compares stdout and stderr separately.
// Because the directory starts empty, `entries()` afterwards shows whether the tool created
// anything there.
class ConfigCli : public ::testing::Test {
 protected:
  yarvo::testing::TempDir tmp{"yarvo-cli"};
  // Initialised from `tmp`, so `tmp` must stay declared above these three members.
  const fs::path home = tmp.path() / "home";
  const std::string c = (tmp.path() / "c").string();
  const std::string s = (tmp.path() / "s").string();

  // Runs the tool with a cleared environment: PATH, HOME and `vars` only.
  ProcessResult yarvo(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> vars) {
    yarvo::spawn::ChildCommand command(YARVO_BINARY, std::move(args));
    // Without this, a YARVO_CONFIG_DIR set in the developer's shell would reach the child and
    // break the fallback case.
    command.env_clear = true;
    command.set_env("PATH", "/usr/bin:/bin");
    command.set_env("HOME", home.string());
    for (auto& [name, value] : vars) command.set_env(name, value);
    // Relative paths resolve here, so a file created through one would show up in `entries()`.
    command.cwd = tmp.path();
    return yarvo::testing::run_process(std::move(command));
  }
  ProcessResult yarvo(std::vector<std::string> args) {
    return yarvo(std::move(args), {{"YARVO_CONFIG_DIR", c}, {"YARVO_STATE_DIR", s}});
  }
  void config(const std::string& text) { yarvo::testing::write_file(fs::path(c) / "config.toml", text); }
  // With no newline, `find` gives npos and the whole text comes back.
  static std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }
  // Looks at the top level only, in no particular order, which is enough for the emptiness checks.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename().string());
    return names;
  }
};

TEST_F(ConfigCli, ConfigPathPlainAndAlignedCreateNothing) {
  const auto plain = yarvo({"--plain", "config", "path"});
  EXPECT_EQ(plain.status, 0u) << plain.err;
  EXPECT_EQ(plain.out, "what: config, path: " + c + "/config.toml\nwhat: known_hosts, path: " + c +
                           "/known_hosts\nwhat: state, path: " + s + "/hosts.json\n");
  EXPECT_EQ(plain.err, "");

  const auto table = yarvo({"config", "path"});
  EXPECT_EQ(table.status, 0u) << table.err;
  EXPECT_EQ(table.out, "what         path\nconfig       " + c + "/config.toml\nknown_hosts  " + c +
                           "/known_hosts\nstate        " + s + "/hosts.json\n");
  EXPECT_TRUE(entries().empty()) << "config path must create nothing";
}

TEST_F(ConfigCli, ConfigPathFollowsTheVariablesAsWritten) {
  // With neither variable set, both directories fall back to the same one under HOME, so
  // hosts.json sits beside config.toml.
  const auto fallback = yarvo({"--plain", "config", "path"}, {});
  EXPECT_EQ(fallback.out, "what: config, path: " + home.string() + "/.config/yarvo/config.toml\nwhat: known_hosts, path: " +
                              home.string() + "/.config/yarvo/known_hosts\nwhat: state, path: " + home.string() +
                              "/.config/yarvo/hosts.json\n");

  // Set but empty differs from unset: there is no fallback to HOME, and the paths become bare file
  // names.
  const auto empty = yarvo({"--plain", "config", "path"}, {{"YARVO_CONFIG_DIR", ""}, {"YARVO_STATE_DIR", ""}});
  EXPECT_EQ(empty.out, "what: config, path: config.toml\nwhat: known_hosts, path: known_hosts\nwhat: state, path: "
                       "hosts.json\n");

  const auto slash = yarvo({"--plain", "config", "path"}, {{"YARVO_CONFIG_DIR", "/srv/c/"}, {"YARVO_STATE_DIR", "/srv/s/"}});
  EXPECT_EQ(first_line(slash.out), "what: config, path: /srv/c/config.toml");
  EXPECT_TRUE(entries().empty()) << "config path must create nothing";
}

TEST_F(ConfigCli, HostListWithoutConfigWritesTheNote) {
  const auto r = yarvo({"host", "list"});
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "yarvo: note: no hosts configured in " + c + "/config.toml; add one with `yarvo host add NAME`\n");
  EXPECT_TRUE(entries().empty());
}

TEST_F(ConfigCli, HostListShowsEachHostsPortAndUser) {
  // Build-01 takes 2200 from the defaults, winbox shows 22 despite them, and own-port keeps its
  // own 2022. The user field is left out where none is set.
  config(R"(
[defaults]
port = 2200

[[host]]
name = "Build-01"
user = "ci"

[[host]]
name = "winbox"
os = "windows"

[[host]]
name = "own-port"
port = 2022
)");
  const auto r = yarvo({"--plain", "host", "list"});
  EXPECT_EQ(r.status, 0u) << r.err;
  EXPECT_EQ(r.out,
            "host: Build-01, port: 2200, user: ci\n"
            "host: winbox, port: 22\n"
            "host: own-port, port: 2022\n");
}

TEST_F(ConfigCli, RefusedConfigsExit125WithOneError) {
  const std::string prefix = "yarvo: error: config " + c + "/config.toml: ";
  // The host name is refusable too, but the whole of stderr must be the gpu_jobs error alone.
  config("[defaults]\ngpu_jobs = 0\n[[host]]\nname = \"-bad\"\n");
  auto r = yarvo({"host", "list"});
  EXPECT_EQ(r.status, 125u);
  EXPECT_EQ(r.err, prefix + "gpu_jobs 0 must be 1-64\n");

  // The value starts at column 8 of the third line, after the seven characters `port = `, which is
  // the position the error must give.
  config("[[host]]\nname = \"a\"\nport = 22.0\n");
  r = yarvo({"host", "list"});
  EXPECT_EQ(r.status, 125u);
  EXPECT_EQ(first_line(r.err), prefix +
                                   "line 3, column 8: invalid type for `host[0].port`: expected an integer from 0 "
                                   "to 65535, found a float");
  EXPECT_EQ(r.out, "");
}

TEST_F(ConfigCli, InvalidUtf8IsAReadError) {
  // The byte 0xE9 opens a three-byte UTF-8 sequence, but a quote follows it, so the text is
  // invalid.
  config("[[host]]\nname = \"caf\xe9\"\n");
  const auto r = yarvo({"host", "list"});
  EXPECT_EQ(r.status, 125u);
  // `rfind` from position 0 can match only at the start, making this a prefix check that leaves
  // the rest of the message open.
  EXPECT_EQ(first_line(r.err).rfind("yarvo: error: cannot read " + c + "/config.toml: ", 0), 0u) << r.err;
}

}  // namespace
