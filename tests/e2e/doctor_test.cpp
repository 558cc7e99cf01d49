// `yarvo doctor` as the built binary against loopback sshd helpers: what it
// prints and exits with, and what it keeps in hosts.json.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "sync/repo.hpp"
#include "config/state.hpp"
#include "support/yarvo_binary.hpp"

namespace yarvo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using testing::count_of;
using testing::dead_port;
using testing::lines_of;
using testing::read_file;
using testing::write_file;

class Doctor : public testing::YarvoBinary {
 protected:
  // A helper whose cargo tools are stand-ins, so that yarvo's own needs are
  // all there and only sshd's password login is left to warn about.
  testing::SshdFixture& add_equipped(const std::string& name, const std::string& address) {
    testing::SshdFixture& box = add_helper(name, address);
    box.add_shim("cargo", "#!/bin/sh\necho 'cargo 1.80.0 (376290515 2024-07-16)'\n");
    box.add_shim("cargo-nextest", "#!/bin/sh\necho 'cargo-nextest 0.9.70'\n");
    box.add_shim("sccache", "#!/bin/sh\necho 'sccache 0.8.1'\n");
    // The fixture's sshd reads its own configuration; the doctor asks the
    // system's, which the test cannot change: pin the answer.
    box.add_shim("sshd", "#!/bin/sh\necho 'passwordauthentication yes'\n");
    return box;
  }

  // Replaces the helper's session wrapper with one whose PATH has every
  // program of the system directories except `cc`.
  static void without_cc(const testing::SshdFixture& box) {
    const fs::path links = box.dir() / "no-cc";
    fs::create_directories(links);
    for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name == "cc" || fs::exists(fs::symlink_status(links / name))) continue;
        fs::create_symlink(entry.path(), links / name);
      }
    }
    write_file(box.wrapper_path(),
               "#!/bin/sh\nexport HOME='" + box.state_root().string() + "'\nexport PATH='" + box.bin_dir().string() +
                   ":" + links.string() + "'\nexport YARVO_FIXTURE_TAG='" + box.dir().string() +
                   "'\ncd \"$HOME\" || exit 125\nexec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\"\n",
               true);
  }

  state::State load_state() const {
    auto state = state::State::load(state_dir() / "hosts.json");
    if (!state) throw std::runtime_error(state.error().fmt_display());
    return std::move(state).value();
  }
};

TEST_F(Doctor, NothingConfiguredTerminalAndUnknownHosts) {
  // An unreadable hosts.json shows that it is not even read.
  write_file(state_dir() / "hosts.json", "not json");
  auto none = yarvo({"doctor"});
  EXPECT_EQ(none.status, 1u);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "yarvo: note: no hosts configured; add one with `yarvo host add NAME`\n");
  EXPECT_EQ(read_file(state_dir() / "hosts.json"), "not json");

  // --rsudo needs a terminal, and says so before config.toml is read.
  write_file(config_dir() / "config.toml", "not toml [");
  auto rsudo = yarvo({"doctor", "--fix", "--rsudo"});
  EXPECT_EQ(rsudo.status, 125u);
  EXPECT_EQ(rsudo.err,
            "yarvo: error: --rsudo needs an interactive terminal so the host's sudo can ask for the password\n");

  write_file(config_dir() / "config.toml", "[[host]]\nname = \"h1\"\n");
  auto unknown = yarvo({"doctor", "nosuch"});
  EXPECT_EQ(unknown.status, 125u);
  EXPECT_EQ(unknown.err, "yarvo: error: no host named `nosuch` in the config; add it with `yarvo host add nosuch`\n");
}

TEST_F(Doctor, TwoHostsOutsideAProject) {
  add_equipped("h1", "127.0.0.1");
  add_equipped("h2", "127.0.0.2");

  auto r = yarvo({"doctor"});
  ASSERT_EQ(r.status, 0u) << r.out << r.err;
  EXPECT_EQ(r.err, "yarvo: note: no project files recognised; checking yarvo's own needs\n");
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 7u) << r.out;
  EXPECT_THAT(lines[0], MatchesRegex("h1 \\(127\\.0\\.0\\.1, [^,]+, [a-z0-9_]+\\): 1 problem, 12 ok"));
  EXPECT_THAT(lines[1], MatchesRegex("h2 \\(127\\.0\\.0\\.2, [^,]+, [a-z0-9_]+\\): 1 problem, 12 ok"));
  EXPECT_EQ(lines[2], "");
  EXPECT_THAT(lines[3], MatchesRegex("status +check +detail +hosts"));
  EXPECT_THAT(lines[4], MatchesRegex("WARN +sshd password login +allowed \\(yes\\); yarvo needs keys only +all 2 hosts"));
  EXPECT_EQ(lines[5], "");
  EXPECT_EQ(lines[6], "yarvo doctor --fix applies the fixes; yarvo doctor --explain CHECK says more about one check.");
  // Outside a project the versions are cached all the same, empty.
  const state::State state = load_state();
  EXPECT_TRUE(state.tool_versions.at("h1").versions.empty());
  EXPECT_EQ(state.tool_versions.at("h2").repo, repo::identify(work_).value().id);
  EXPECT_EQ(state.hosts.at("h1").address, "127.0.0.1");

  // One host by name, in any case; every check with --all, as labelled
  // lines in plain mode.
  auto all = yarvo({"--plain", "doctor", "H2", "--all"});
  ASSERT_EQ(all.status, 0u) << all.err;
  const auto rows = lines_of(all.out);
  ASSERT_GE(rows.size(), 14u) << all.out;
  EXPECT_THAT(rows[0], StartsWith("h2 (127.0.0.2, "));
  EXPECT_EQ(rows[2], "status: WARN, check: sshd password login, detail: allowed (yes); yarvo needs keys only, hosts: h2");
  std::vector<std::string> ok_names;
  for (std::size_t i = 3; i < rows.size() && rows[i].starts_with("status: ok"); ++i) {
    const auto at = rows[i].find("check: ") + 7;
    ok_names.push_back(rows[i].substr(at, rows[i].find(", detail:") - at));
  }
  EXPECT_EQ(ok_names, (std::vector<std::string>{"bash", "cargo", "cargo-nextest", "cc (linker)", "disk", "flock",
                                                "logout", "remote root file system", "sccache", "setsid", "tar",
                                                "yarvo root"}));
  EXPECT_THAT(all.out, HasSubstr("status: ok, check: cargo, detail: cargo 1.80.0 (376290515 2024-07-16), hosts: h2"));
  EXPECT_THAT(all.out, Not(HasSubstr("check: curl")));
  EXPECT_THAT(all.out, Not(HasSubstr("h1")));
}

TEST_F(Doctor, MissingLinkerFailsAndExplains) {
  testing::SshdFixture& h1 = add_equipped("h1", "127.0.0.1");
  without_cc(h1);

  auto r = yarvo({"doctor"});
  EXPECT_EQ(r.status, 1u) << r.out << r.err;
  EXPECT_THAT(r.out, MatchesRegex("(.|\n)*\nFAIL +cc \\(linker\\) +missing; cargo cannot link without a C toolchain +h1\n"
                                  "WARN +sshd password login(.|\n)*"));

  auto explain = yarvo({"doctor", "--explain", "cc (linker)"});
  EXPECT_EQ(explain.status, 1u) << explain.err;
  EXPECT_EQ(explain.out,
            "FAIL cc (linker): missing; cargo cannot link without a C toolchain  [h1]\n"
            "  fix: install build-essential with the system package manager (administrator rights)\n"
            "  why: cargo links through the system C compiler; system packages need root\n"
            "  exact: sudo bash -c 'apt-get update && apt-get install -y build-essential'\n");
}

TEST_F(Doctor, UnreachableHostsAreDiagnosedAndTheOthersReported) {
  add_equipped("h1", "127.0.0.1");
  // h3 is a WSL helper whose machine's Windows side is configured too; all
  // three addresses are dead ports, so nothing ever reaches port 22.
  config_ += "[[host]]\nname = \"h3\"\naddress = \"127.0.0.3\"\nport = " + std::to_string(dead_port()) +
             "\n[[host]]\nname = \"h4\"\naddress = \"127.0.0.4\"\nport = " + std::to_string(dead_port()) +
             "\n[[host]]\nname = \"box\"\naddress = \"127.0.0.3\"\nos = \"windows\"\nport = " +
             std::to_string(dead_port()) + "\n[[host]]\nname = \"box4\"\naddress = \"127.0.0.4\"\nos = \"windows\"\nport = " +
             std::to_string(dead_port()) + "\n";
  write_config();

  auto r = yarvo({"doctor"}, {{"RES_OPTIONS", "attempts:0"}});
  EXPECT_EQ(r.status, 1u) << r.out << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 6u) << r.out;
  EXPECT_THAT(lines[0], StartsWith("h1 (127.0.0.1, "));
  EXPECT_EQ(lines[1], "h3: unreachable: cannot reach host `h3`; tried:");
  EXPECT_THAT(r.out, HasSubstr("    machine: unreachable: nothing answers at 127.0.0.3 on port "));
  EXPECT_THAT(r.out, HasSubstr("h4: unreachable: "));
  EXPECT_THAT(r.out, HasSubstr("box: unreachable: "));
  // A Windows host's reason is the error alone.
  const std::string box = r.out.substr(r.out.find("box: unreachable"));
  EXPECT_THAT(box.substr(0, box.find("box4:")), Not(HasSubstr("machine:")));
  // This machine has no ssh key outside the configured identities: said once
  // for all the unreachable hosts.
  EXPECT_EQ(count_of(r.err, "yarvo: warning: local ssh: no ssh key found"), 1u) << r.err;
}

TEST_F(Doctor, CmakeProjectDriftAndTheCache) {
  testing::SshdFixture& h1 = add_equipped("h1", "127.0.0.1");
  testing::SshdFixture& h2 = add_equipped("h2", "127.0.0.2");
  h1.add_shim("cmake", "#!/bin/sh\necho 'cmake version 3.28.3'\n");
  h2.add_shim("cmake", "#!/bin/sh\necho 'cmake version 4.0.1'\necho\necho 'CMake suite maintained by Kitware'\n");
  write_file(work_ / "CMakeLists.txt", "cmake_minimum_required(VERSION 3.20)\nproject(demo C CXX)\n");
  git("add -A");
  git("commit -q -m init");

  auto explain = yarvo({"doctor", "--explain", "nosuch"});
  EXPECT_EQ(explain.status, 0u) << explain.err;
  EXPECT_EQ(explain.err, "yarvo: note: project needs: C/C++\n");
  EXPECT_THAT(explain.out, StartsWith("no check named `nosuch`; the checks are: bash, tar, flock, setsid, cc (linker), "));
  EXPECT_EQ(lines_of(explain.out).size(), 1u) << explain.out;
  // hosts.json was written once: the addresses, not the versions.
  EXPECT_TRUE(load_state().tool_versions.empty());

  auto r = yarvo({"doctor"});
  EXPECT_EQ(r.err, "yarvo: note: project needs: C/C++\n");
  const std::string out = r.out;
  const auto table = out.find("\ntool ");
  ASSERT_NE(table, std::string::npos) << out;
  EXPECT_THAT(out.substr(table + 1), MatchesRegex("tool +laptop +h1 +h2 +drift\n(.|\n)*"));
  EXPECT_THAT(out, MatchesRegex("(.|\n)*\ncmake +[^ ]+ +3\\.28\\.3 +4\\.0\\.1 +DRIFT major: 3 vs 4\n(.|\n)*"));
  EXPECT_THAT(out, HasSubstr("\ncmake differ across the hosts; builds may behave differently depending on where they "
                             "run.\n"));
  const state::State state = load_state();
  const std::string id = repo::identify(work_).value().id;
  EXPECT_EQ(state.tool_versions.at("h1").repo, id);
  EXPECT_EQ(state.tool_versions.at("h1").versions.at("cmake"), "cmake version 3.28.3");
  EXPECT_EQ(state.tool_versions.at("h2").versions.at("cmake"), "cmake version 4.0.1");
}

}  // namespace
}  // namespace yarvo
