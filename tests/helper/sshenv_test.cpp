/*
 * Checks how the local ssh client, its identity files and its agent are judged, with shell scripts
 * standing in for `ssh` and `ssh-add`. The scripts live in a temporary folder that is the whole
 * PATH, so a tool that was not written counts as not installed. Some tests look only at how `ssh
 * -G` output becomes a list of identity files; others pass such output, with key files of chosen
 * permissions, through the assessment and compare the findings as text. The last test sets up no
 * fakes and needs a real `ssh` on PATH.
 */
#include "helper/sshenv.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "cli/render_capture.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"

namespace yarvo::sshenv {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Home as the password database gives it, whatever HOME says; a leading `~/` in the answers is
// expected to expand to this.
fs::path passwd_home() { return ::getpwuid(::getuid())->pw_dir; }

// A PATH holding only fakes: `ssh` prints the given -G answer (after
// checking its arguments) and exits with the given status; `ssh-add`, when
// present, exits with its status. The fakes use shell built-ins only.
class FakeTools {
 public:
  FakeTools() = default;

  // The answer sits in a file of its own, so quotes and backslashes in it need no shell escaping.
  void ssh(const std::string& answer, int status) {
    testing::write_file(dir_.path() / "answer", answer);
    // Wrong arguments exit 99 and so look like a failed `ssh -G`. The `-n` test keeps a last line
    // that has no newline, and the noise on stderr must not end up among the parsed lines.
    testing::write_file(dir_.path() / "ssh",
                        "#!/bin/sh\n"
                        "[ \"$*\" = '-G -p 2222 -- box.example' ] || exit 99\n"
                        "while IFS= read -r line || [ -n \"$line\" ]; do printf '%s\\n' \"$line\"; done < '" +
                            (dir_.path() / "answer").string() + "'\necho noise >&2\nexit " + std::to_string(status) +
                            "\n",
                        true);
  }
  // `ssh-add -l` exits 0 when the agent holds keys, 1 when it holds none and 2 when no agent can
  // be reached; the tests pass these numbers.
  void ssh_add(int status) {
    testing::write_file(dir_.path() / "ssh-add",
                        "#!/bin/sh\n[ \"$*\" = -l ] || exit 99\nexit " + std::to_string(status) + "\n", true);
  }
  const fs::path& dir() const { return dir_.path(); }

 private:
  // Must stay above path_: members are initialized in order of declaration, and path_ reads this
  // folder's name.
  TempDir dir_{"yarvo-sshenv"};
  ScopedEnv path_{{"PATH", dir_.path().string()}};
};

TEST(SshConfigOf, ReadsIdentityFilesInOrder) {
  FakeTools tools;
  const auto key = tools.dir() / "with space" / "id key";
  // With CRLF line ends, three entries are expected: `~/` is expanded, the path with spaces stays
  // whole, and `~x/y` is kept as written. The keyword in another case and the one without a value
  // add nothing.
  tools.ssh("user u\r\nidentityfile ~/.ssh/id_rsa\r\nidentityfile " + key.string() +
                "\r\nIdentityFile /ignored/case\r\nidentityfile\r\nidentityfile ~x/y\r\nport 2222\r\n",
            0);
  auto files = ssh_config_of("box.example", 2222);
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, (std::vector<fs::path>{passwd_home() / ".ssh/id_rsa", key, "~x/y"}));

  tools.ssh("identityfile /a\nidentityfile /b", 0);
  EXPECT_EQ(ssh_config_of("box.example", 2222), (std::vector<fs::path>{"/a", "/b"}));

  // A good answer that names no identity file gives an empty list, which callers can tell from no
  // answer at all.
  tools.ssh("port 2222\n", 0);
  auto none = ssh_config_of("box.example", 2222);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // The status decides: a usable line is thrown away when ssh exits with 255.
  tools.ssh("identityfile /a\n", 255);
  EXPECT_FALSE(ssh_config_of("box.example", 2222));
}

TEST(SshConfigOf, HomeIsThePasswdEntryNotTheEnvironment) {
  FakeTools tools;
  // OpenSSH expands `~` from the password database too, so following HOME here would name files
  // that ssh does not use.
  ScopedEnv home{{"HOME", "/somewhere/else"}};
  tools.ssh("identityfile ~/.ssh/id_ed25519\n", 0);
  EXPECT_EQ(ssh_config_of("box.example", 2222), (std::vector<fs::path>{passwd_home() / ".ssh/id_ed25519"}));
}

TEST(AssessLocalSsh, ProblemsByClientKeysAndAgent) {
  TempDir keys;
  testing::write_file(keys.path() / "id_ed25519", "key");
  // Mode 0600, set explicitly so that the umask cannot turn the good key into a loose one.
  fs::permissions(keys.path() / "id_ed25519", fs::perms::owner_read | fs::perms::owner_write);
  // Others may read this one, so ssh ignores it.
  testing::write_file(keys.path() / "id_loose", "key");
  fs::permissions(keys.path() / "id_loose", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_directories(keys.path() / "a_directory");
  // The row with this link expects no problem, so the mode that counts is the target's, not the
  // link's own.
  fs::create_symlink(keys.path() / "id_ed25519", keys.path() / "link");
  const std::string key = "identityfile " + (keys.path() / "id_ed25519").string() + "\n";
  const std::string missing = "identityfile " + (keys.path() / "missing").string() + "\n";
  const std::string directory = "identityfile " + (keys.path() / "a_directory").string() + "\n";
  const std::string link = "identityfile " + (keys.path() / "link").string() + "\n";
  const fs::path loose_file = keys.path() / "id_loose";
  const std::string loose = "identityfile " + loose_file.string() + "\n";

  // Findings are compared as text. A loose key replaces NoKey, and AgentEmpty is added only when
  // the agent answers: with just the loose key, status 1 gives both findings and status 2 gives
  // the loose key alone.
  struct Case {
    const char* what;
    std::optional<std::string> ssh_answer;  // nothing: no ssh on PATH
    int ssh_status;
    std::optional<int> agent;  // nothing: no ssh-add on PATH
    std::vector<SshProblem> want;
  } cases[] = {
      {"no ssh client", std::nullopt, 0, 0, {SshProblem::NoSshClient}},
      {"ssh -G fails", key, 255, 0, {SshProblem::NoSshClient}},
      {"agent holds keys, no file", missing, 0, 0, {}},
      {"no agent, no file", missing, 0, 2, {SshProblem::NoKey}},
      {"no ssh-add, no file", missing, 0, std::nullopt, {SshProblem::NoKey}},
      {"empty agent, a key file", missing + key, 0, 1, {}},
      {"empty agent, a directory only", directory, 0, 1, {SshProblem::NoKey}},
      {"no agent, a link to a key", link, 0, 2, {}},
      {"empty agent, no identity files", std::string("user x\n"), 0, 1, {SshProblem::NoKey}},
      {"a loose key beside a good one", loose + key, 0, 2, {SshProblem::loose_key(loose_file)}},
      {"empty agent, only a loose key", loose, 0, 1, {SshProblem::loose_key(loose_file), SshProblem::AgentEmpty}},
      {"agent holds keys, a loose key", loose, 0, 0, {SshProblem::loose_key(loose_file)}},
      {"no agent, only a loose key", loose, 0, 2, {SshProblem::loose_key(loose_file)}},
  };
  for (const auto& c : cases) {
    // New fakes for each row, so no tool from the row before is left on PATH.
    FakeTools tools;
    if (c.ssh_answer) tools.ssh(*c.ssh_answer, c.ssh_status);
    if (c.agent) tools.ssh_add(*c.agent);
    EXPECT_EQ(debug_list(assess_local_ssh("box.example", 2222)), debug_list(c.want)) << c.what;
  }
}

TEST(AssessLocalSsh, LogsFindingsAndDisplaysFixes) {
  FakeTools tools;
  // The agent is empty as well, yet the missing client is the only finding.
  tools.ssh_add(1);
  testing::LogCapture log;
  EXPECT_EQ(debug_list(assess_local_ssh("box.example", 2222)), "[NoSshClient]");
  EXPECT_NE(log.text().find("local ssh assessment findings=[NoSshClient]"), std::string::npos) << log.text();
  EXPECT_EQ(display(SshProblem::NoSshClient),
            "no `ssh` client on PATH (Linux: install openssh-client; Windows: enable the OpenSSH Client feature)");
  EXPECT_EQ(display(SshProblem::NoKey), "no ssh key found (no agent keys, no identity file); run `yarvo ssh setup HOST`");
  EXPECT_EQ(display(SshProblem::loose_key("/k/id")), "/k/id is readable by others; ssh will ignore it (fix: chmod 600 /k/id)");
  EXPECT_EQ(display(SshProblem::AgentEmpty), "ssh-agent is running but holds no keys");
}

TEST(AssessLocalSsh, TheToolsOwnIdentityCounts) {
  TempDir keys;
  testing::write_file(keys.path() / "id", "key");
  fs::permissions(keys.path() / "id", fs::perms::owner_read | fs::perms::owner_write);
  FakeTools tools;
  tools.ssh("user x\n", 0);
  tools.ssh_add(2);
  EXPECT_EQ(debug_list(assess_local_ssh("box.example", 2222)), "[NoKey]");
  // The path passed as the third argument counts like a configured identity file: it clears NoKey,
  // and is held to the same permission rule.
  EXPECT_EQ(debug_list(assess_local_ssh("box.example", 2222, keys.path() / "id")), "[]");
  // Adds one bit to 0600, giving 0604, which is enough to make the key loose.
  fs::permissions(keys.path() / "id", fs::perms::others_read, fs::perm_options::add);
  EXPECT_EQ(debug_list(assess_local_ssh("box.example", 2222, keys.path() / "id")),
            "[LooseKeyPermissions(" + (keys.path() / "id").string() + ")]");
}

TEST(SshConfigOf, RealSshNamesItsDefaultIdentityFiles) {
  // ssh prints its defaults with a leading `~`, so absolute paths show that the expansion works on
  // real output.
  auto files = ssh_config_of("127.0.0.1", 22);
  ASSERT_TRUE(files);
  ASSERT_FALSE(files->empty());
  for (const auto& f : *files) EXPECT_TRUE(f.is_absolute()) << f;
}

}  // namespace
}  // namespace yarvo::sshenv
