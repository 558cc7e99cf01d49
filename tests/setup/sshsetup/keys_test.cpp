// Key choice of `ssh setup`: key identities, --key files, the tool's own
// pair, the agent's and ssh's default keys, the whoami SID, and creating the
// pair through the local journal with real ssh-keygen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/utf8.hpp"
#include "journal/apply.hpp"
#include "journal/local.hpp"
#include "cli/render_capture.hpp"
#include "setup/sshsetup/keys.hpp"
#include "support/process.hpp"

namespace yarvo::sshsetup {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::read_file;
using testing::write_file;

constexpr std::string_view kKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKey";

TEST(KeyIdentity, TypeAndDataOnly) {
  struct Row {
    std::string_view line, identity;
  } rows[] = {
      {"ssh-ed25519 AAAA comment", "ssh-ed25519 AAAA"},
      {"no-agent-forwarding,no-port-forwarding ssh-rsa BBBB me@laptop yarvo:1-2", "ssh-rsa BBBB"},
      {"command=\"x\"\tecdsa-sha2-nistp256  CCCC", "ecdsa-sha2-nistp256 CCCC"},
      {"sk-ssh-ed25519@openssh.com DDDD", "sk-ssh-ed25519@openssh.com DDDD"},
      {"ssh-ed25519", "ssh-ed25519"},
      {"  ssh-ed25519\u00a0EEEE\u2003c", "ssh-ed25519 EEEE"},  // Unicode white space splits too
      {"# a comment line", ""},
      {"", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(key_identity(row.line), row.identity) << row.line;
}

TEST(ReadKeyFile, NamesAndFirstLines) {
  testing::TempDir dir("yarvo-keys");
  struct Row {
    std::string name, text, error;  // empty error: the key is read
  } rows[] = {
      {"x.pub", std::string(kKey) + " me\n", ""},
      {"e.pub", "ecdsa-sha2-nistp256 AAAA\r\n", ""},
      {"s.pub", "  sk-ssh-ed25519@openssh.com AAAA  \n", ""},
      {".pub", std::string(kKey), "--key must name a public key file ending in .pub, not {}"},
      {"k.PUB", std::string(kKey), "--key must name a public key file ending in .pub, not {}"},
      {"k.pub.bak", std::string(kKey), "--key must name a public key file ending in .pub, not {}"},
      {"blank.pub", "\n" + std::string(kKey) + "\n", "{} is not an ssh public key"},
      {"priv.pub", "-----BEGIN OPENSSH PRIVATE KEY-----\n", "{} is not an ssh public key"},
  };
  for (const auto& row : rows) {
    const fs::path path = dir.path() / row.name;
    write_file(path, row.text);
    auto read = read_key_file("h1", path);
    if (row.error.empty()) {
      ASSERT_TRUE(read.ok()) << row.name << ": " << read.error();
      EXPECT_EQ(read.value(), std::string(utf8::trim_white_space(row.text.substr(0, row.text.find_first_of("\r\n")))));
    } else {
      ASSERT_FALSE(read.ok()) << row.name;
      EXPECT_EQ(read.error().fmt_display(),
                "cannot add host `h1`: " + fmt::format(fmt::runtime(row.error), path.string()));
    }
  }
  auto missing = read_key_file("h1", dir.path() / "gone.pub");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().fmt_display(), HasSubstr("gone.pub"));
  EXPECT_TRUE(missing.error().is<Error::Io>());
}

TEST(OwnKeyPair, OnlyARegularPrivateFileBesideAKeyLine) {
  testing::TempDir dir("yarvo-own");
  const fs::path priv = dir.path() / "id_ed25519";
  const fs::path pub = dir.path() / "id_ed25519.pub";
  EXPECT_EQ(own_key_pair(dir.path()), std::nullopt) << "nothing there";

  write_file(pub, std::string(kKey) + " yarvo@x\n");
  EXPECT_EQ(own_key_pair(dir.path()), std::nullopt) << "no private file";
  fs::create_directory(priv);
  EXPECT_EQ(own_key_pair(dir.path()), std::nullopt) << "a directory";
  fs::remove(priv);
  write_file(dir.path() / "elsewhere", "private");
  fs::create_symlink(dir.path() / "elsewhere", priv);
  EXPECT_EQ(own_key_pair(dir.path()), std::nullopt) << "a symbolic link";
  fs::remove(priv);
  write_file(priv, "private");
  EXPECT_EQ(own_key_pair(dir.path()), (OwnKeyPair{std::string(kKey) + " yarvo@x", priv.string()}));

  for (const std::string text : {"ssh", "rsa-key AAAA", "   \n", "ecdsa-sha2-nistp256 AAAA"}) {
    write_file(pub, text);
    EXPECT_EQ(own_key_pair(dir.path()), std::nullopt) << text;
  }
}

TEST(AgentAndIdentities, FirstUsableKeyOnly) {
  EXPECT_EQ(agent_first_key(std::string(kKey) + " a\nssh-rsa B b\n"), std::string(kKey) + " a");
  EXPECT_EQ(agent_first_key("ecdsa-sha2-nistp256 AAAA a\n" + std::string(kKey) + "\n"), std::nullopt)
      << "only the first key counts";
  EXPECT_EQ(agent_first_key("ssh"), std::nullopt);
  EXPECT_EQ(agent_first_key("The agent has no identities.\n"), std::nullopt);

  testing::TempDir dir("yarvo-ids");
  write_file(dir.path() / "blank.pub", "  \n");
  write_file(dir.path() / "junk.pub", "sk-ssh-ed25519@openssh.com AAAA\n");
  write_file(dir.path() / "ec.pub", " ecdsa-sha2-nistp256 AAAA me\n");
  write_file(dir.path() / "ed.pub", std::string(kKey));
  const std::vector<fs::path> ids{dir.path() / "missing", dir.path() / "blank", dir.path() / "junk",
                                  dir.path() / "ec", dir.path() / "ed"};
  EXPECT_EQ(key_of_identities(ids), "ecdsa-sha2-nistp256 AAAA me");
  EXPECT_EQ(key_of_identities({dir.path() / "missing", dir.path() / "junk"}), std::nullopt);
}

TEST(WhoamiSid, LastFieldOfTheFirstLine) {
  struct Row {
    std::string_view output;
    std::optional<std::string> sid;
  } rows[] = {
      {"\"laptop\\ann\",\"S-1-5-21-1004336348-1177238915-682003330-1001\"\r\n",
       "S-1-5-21-1004336348-1177238915-682003330-1001"},
      {"\r\n\n  \"laptop\\ann\" , \"S-1-5-18\"  \r\n", "S-1-5-18"},
      {"\"laptop\\ann\",\"laptop\\ann\"\n", std::nullopt},
      {"\"a\",\"S-1-5-21-x\"\n", std::nullopt},
      {"\"a\",\"S-1-5-\"\n", std::nullopt},
      {"\"a\",\"S-1-5-21\"\n\"b\",\"S-1-5-18\"\n", "S-1-5-21"},
      {"", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(sid_of_whoami(row.output), row.sid) << row.output;
  EXPECT_EQ(sid_of_whoami("\"a\",\"S-1-" + std::string(181, '5') + "\""), std::nullopt) << "over 184 bytes";
  EXPECT_TRUE(sid_of_whoami("\"a\",\"S-1-" + std::string(180, '5') + "\"").has_value());
}

TEST(ChooseKey, KeyFileThenOwnPairNeverAnIdentityForKey) {
  testing::TempDir dir("yarvo-choose");
  testing::CapturedConsole console;
  const fs::path config = dir.path() / "config";
  write_file(config / "id_ed25519", "private");
  write_file(config / "id_ed25519.pub", std::string(kKey) + " yarvo@x\n");
  journal::Journal local = journal::Journal::create();

  // --key naming the own pair's public file still yields no identity.
  auto chosen = choose_key("h1", config / "id_ed25519.pub", "127.0.0.1", 22, config, local, render::ColorMode::Never);
  ASSERT_TRUE(chosen.ok()) << chosen.error();
  EXPECT_EQ(chosen.value().identity, std::nullopt);
  auto own = choose_key("h1", std::nullopt, "127.0.0.1", 22, config, local, render::ColorMode::Never);
  ASSERT_TRUE(own.ok()) << own.error();
  EXPECT_EQ(own.value().key_text, std::string(kKey) + " yarvo@x");
  EXPECT_EQ(own.value().identity, (config / "id_ed25519").string());
  EXPECT_TRUE(local.entries.empty());
  EXPECT_EQ(console.err.contents(), fmt::format("yarvo: note: using your existing key {0}\n"
                                                "yarvo: note: using your existing key {0}\n",
                                                kKey));
}

TEST(ChooseKey, CreatesTheOwnPairThroughTheLocalJournal) {
  testing::TempDir dir("yarvo-create");
  testing::CapturedConsole console;
  const fs::path config = dir.path() / "cfg" / "yarvo";
  // No agent, and the only identity ssh would offer has no public file: an
  // ssh first on PATH reads a config of the test's own, never ~/.ssh.
  write_file(dir.path() / "ssh_config", "IdentityFile " + (dir.path() / "id_none").string() + "\n");
  write_file(dir.path() / "bin" / "ssh",
             "#!/bin/sh\nexec /usr/bin/ssh -F '" + (dir.path() / "ssh_config").string() + "' \"$@\"\n", true);
  const testing::ScopedEnv env{{"SSH_AUTH_SOCK", std::nullopt},
                               {"HOSTNAME", "laptop7"},
                               {"PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin"}};
  journal::Journal local = journal::Journal::create();
  auto created = choose_key("h1", std::nullopt, "127.0.0.1", 22, config, local, render::ColorMode::Never);
  ASSERT_TRUE(created.ok()) << created.error();
  const fs::path priv = config / "id_ed25519";
  EXPECT_EQ(created.value().identity, priv.string());
  EXPECT_THAT(created.value().key_text, ::testing::StartsWith("ssh-ed25519 "));
  EXPECT_THAT(created.value().key_text, ::testing::EndsWith(" yarvo@laptop7"));
  struct stat st{};
  ASSERT_EQ(::stat(priv.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(console.err.contents(), fmt::format("yarvo: note: created yarvo's own key {}\n", priv.string()));
  ASSERT_EQ(local.entries.size(), 2u);
  EXPECT_EQ(local.entries[0].change, journal::Change(journal::change::EnsureDir{config}));
  EXPECT_EQ(local.entries[1].change, journal::Change(journal::change::EnsureResource{
                                         journal::ResourceKind::SshKeyPair, priv.string(), "yarvo@laptop7"}));

  // Its revert deletes the pair again.
  journal::LocalSystem system;
  auto reverted = journal::apply::revert_local(local, system);
  ASSERT_TRUE(reverted.ok()) << reverted.error().display();
  EXPECT_FALSE(fs::exists(priv));
  EXPECT_FALSE(fs::exists(config / "id_ed25519.pub"));
}

TEST(RestrictKeyAcl, RemovesGroupAndOtherBits) {
  testing::TempDir dir("yarvo-acl");
  testing::CapturedConsole console;
  const fs::path key = dir.path() / "k";
  write_file(key, "private");
  ::chmod(key.c_str(), 0644);
  restrict_key_acl(key, render::ColorMode::Never);
  struct stat st{};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(console.err.contents(), "");

  restrict_key_acl(dir.path() / "gone", render::ColorMode::Never);
  EXPECT_EQ(console.err.contents(), fmt::format("yarvo: warning: could not restrict the permissions of {0}; run: "
                                                "chmod 600 {0}\n",
                                                (dir.path() / "gone").string()));
}

}  // namespace
}  // namespace yarvo::sshsetup
