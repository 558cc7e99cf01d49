// `yarvo add` as the built binary: the terminal checks and this laptop's
// tools before anything is probed or changed, then ssh setup and the doctor
// with fixes against a loopback helper.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/ssh_setup_support.hpp"
#include "support/process.hpp"

namespace yarvo {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_file;
using testing::write_file;

class AddBinary : public e2e::SshSetupBinary {
 protected:
  // A PATH of just these programs, linked from where they are.
  std::string path_of(const std::vector<std::pair<std::string, fs::path>>& programs) const {
    const fs::path dir = dir_.path() / "tools";
    fs::create_directories(dir);
    for (const auto& [name, target] : programs) fs::create_symlink(target, dir / name);
    return "PATH=" + dir.string();
  }

  // The helper's tools as yarvo needs them: its cargo tools are stand-ins,
  // and its sshd (the system's, which the test cannot change) takes keys only.
  void equip() const {
    box_->add_shim("cargo", "#!/bin/sh\necho 'cargo 1.80.0 (376290515 2024-07-16)'\n");
    box_->add_shim("cargo-nextest", "#!/bin/sh\necho 'cargo-nextest 0.9.70'\n");
    box_->add_shim("sccache", "#!/bin/sh\necho 'sccache 0.8.1'\n");
    box_->add_shim("sshd", "#!/bin/sh\necho 'passwordauthentication no'\n");
  }

  // The helper's sessions see every program of the system directories but
  // those named, so their checks fail.
  void without(const std::vector<std::string>& missing) const {
    const fs::path links = box_->dir() / "without";
    fs::remove_all(links);
    fs::create_directories(links);
    for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (std::find(missing.begin(), missing.end(), name) != missing.end()) continue;
        if (fs::exists(fs::symlink_status(links / name))) continue;
        fs::create_symlink(entry.path(), links / name);
      }
    }
    fs::remove(box_->wrapper_path());
    write_file(box_->wrapper_path(),
               "#!/bin/sh\nexport HOME='" + box_->state_root().string() + "'\nexport PATH='" +
                   box_->bin_dir().string() + ":" + links.string() + "'\nexport YARVO_FIXTURE_TAG='" +
                   box_->dir().string() + "'\ncd \"$HOME\" || exit 125\nexec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\"\n",
               true);
  }

  std::vector<std::string> add_args(const std::string& name) const {
    auto args = setup_args(name, *box_);
    args[0] = "add";
    args.erase(args.begin() + 1);
    return args;
  }
};

TEST_F(AddBinary, TerminalChecksComeBeforeAnything) {
  // No tool on PATH at all: a probe would say so.
  extra_env_ = {path_of({})};
  auto confirm = yarvo({"add", "h1", "--rsudo"});
  EXPECT_EQ(confirm.status, 125u);
  EXPECT_EQ(confirm.err, "yarvo: error: --rsudo and --lsudo need a terminal to confirm (or add --yes); sudo itself "
                         "asks for the password\n");
  auto local = yarvo({"add", "h1", "--lsudo"});
  EXPECT_EQ(local.err, confirm.err);

  auto sudo = yarvo({"add", "h1", "--rsudo", "--yes"});
  EXPECT_EQ(sudo.status, 125u);
  EXPECT_EQ(sudo.err, "yarvo: error: --rsudo needs an interactive terminal so the host's sudo can ask for the "
                      "password\n");
  EXPECT_FALSE(fs::exists(config_dir()));
  EXPECT_FALSE(fs::exists(state_dir()));
}

TEST_F(AddBinary, MissingLocalTools) {
  // This laptop is not Windows: the hints name its package manager's
  // commands, never winget or the Windows capability.
  extra_env_ = {path_of({{"ssh", dir_.path() / "bin" / "ssh"}, {"apt-get", "/bin/true"}})};
  auto no_git = yarvo(add_args("h1"));
  EXPECT_EQ(no_git.status, 125u);
  EXPECT_EQ(no_git.err, "yarvo: warning: this laptop is missing git; yarvo needs them to reach the helper\n"
                        "yarvo: next: install git with: sudo apt-get install git\n"
                        "yarvo: error: missing git\n");

  fs::remove(dir_.path() / "tools" / "ssh");
  const std::string neither_err =
      "yarvo: warning: this laptop is missing ssh and git; yarvo needs them to reach the helper\n"
      "yarvo: next: install git with: sudo apt-get install git\n"
      "yarvo: next: install the OpenSSH client with: sudo apt-get install openssh-client\n"
      "yarvo: error: missing ssh\n";
  auto neither = yarvo(add_args("h1"));
  EXPECT_EQ(neither.status, 125u);
  EXPECT_EQ(neither.err, neither_err);
  EXPECT_FALSE(fs::exists(config_dir() / "changes.json"));

  // --lsudo has no UAC prompt to go through here: the same hint, nothing
  // recorded or run.
  auto args = add_args("h1");
  args.insert(args.end(), {"--lsudo", "--yes"});
  auto lsudo = yarvo(args);
  EXPECT_EQ(lsudo.status, 125u);
  EXPECT_EQ(lsudo.err, neither_err);
  EXPECT_FALSE(fs::exists(config_dir() / "changes.json"));

  // Without a package manager the hints point at the system's own.
  fs::remove(dir_.path() / "tools" / "apt-get");
  auto bare = yarvo(add_args("h1"));
  EXPECT_EQ(bare.err, "yarvo: warning: this laptop is missing ssh and git; yarvo needs them to reach the helper\n"
                      "yarvo: next: install git with this system's package manager\n"
                      "yarvo: next: install the OpenSSH client (ssh) with this system's package manager\n"
                      "yarvo: error: missing ssh\n");
}

TEST_F(AddBinary, SetsUpThenRunsTheDoctorWithFixes) {
  use_identity(box_->identity_file());
  equip();
  without({"setsid"});
  auto failing = yarvo(add_args("h1"));
  EXPECT_EQ(failing.status, 1u) << failing.err;
  EXPECT_THAT(failing.err, HasSubstr("yarvo: done: key login to h1 at 127.0.0.1 already works; nothing to change\n"));
  EXPECT_THAT(failing.out, ::testing::MatchesRegex("(.|\n)*\nFAIL +setsid +missing; yarvo's remote side needs it(.|\n)*"));
  EXPECT_THAT(failing.err, EndsWith("yarvo: next: fix what is listed above (`yarvo add h1 --rsudo` runs the "
                                    "administrator steps), then check with `yarvo doctor h1`\n"));
  EXPECT_THAT(read_file(config_dir() / "config.toml"), HasSubstr("name = \"h1\""));

  // The linker back: the host is configured now, and healthy.
  fs::remove(box_->wrapper_path());
  write_file(box_->wrapper_path(),
             "#!/bin/sh\nexport HOME='" + box_->state_root().string() + "'\nexport PATH='" + box_->bin_dir().string() +
                 ":/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin'\nexport YARVO_FIXTURE_TAG='" +
                 box_->dir().string() + "'\ncd \"$HOME\" || exit 125\nexec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\"\n",
             true);
  auto healthy = yarvo({"add", "h1"});
  EXPECT_EQ(healthy.status, 0u) << healthy.out << healthy.err;
  EXPECT_THAT(healthy.err, EndsWith("yarvo: done: h1 is ready\nyarvo: next: in a project folder, run a command there: "
                                    "yarvo run --host h1 -- cargo test\n"));

  // A recorded setup is not run again: the doctor only.
  write_file(record("h1"), "{}");
  auto recorded = yarvo({"add", "H1"});
  EXPECT_EQ(recorded.status, 0u) << recorded.err;
  EXPECT_THAT(recorded.err, HasSubstr("yarvo: note: key login to H1 was set up before; checking it\n"));
  EXPECT_THAT(recorded.err, Not(HasSubstr("already works")));
}

// Outside a project `add` judges what the helper itself needs: a helper
// without a Rust toolchain or a C compiler is added and ready, while the
// doctor on its own still checks them as yarvo's needs.
TEST_F(AddBinary, OutsideAProjectOnlyWhatTheHelperLacksFailsIt) {
  use_identity(box_->identity_file());
  box_->add_shim("sshd", "#!/bin/sh\necho 'passwordauthentication no'\n");
  without({"cc", "cargo", "rustup", "cargo-nextest", "sccache"});
  auto added = yarvo(add_args("h1"));
  EXPECT_EQ(added.status, 0u) << added.out << added.err;
  EXPECT_THAT(added.err, HasSubstr("yarvo: note: no project files recognised; checking what the helper itself needs\n"));
  EXPECT_THAT(added.out, Not(HasSubstr("FAIL")));
  EXPECT_THAT(added.out, Not(HasSubstr("cargo")));
  EXPECT_THAT(added.err, HasSubstr("yarvo: done: h1 is ready\n"));

  auto doctor = yarvo({"doctor", "h1"});
  EXPECT_EQ(doctor.status, 1u) << doctor.out << doctor.err;
  EXPECT_THAT(doctor.err, HasSubstr("yarvo: note: no project files recognised; checking yarvo's own needs\n"));
  EXPECT_THAT(doctor.out, ::testing::MatchesRegex("(.|\n)*\nFAIL +cargo +missing(.|\n)*"));
}

}  // namespace
}  // namespace yarvo
