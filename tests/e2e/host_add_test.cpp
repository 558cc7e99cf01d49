// `yarvo host add` and `host remove` as the built binary, against a loopback
// sshd host, its key in an agent of the test's own. Only IP-literal addresses
// and refusals before any network are used here: no name is looked up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/changelog.hpp"
#include "base/sha256.hpp"
#include "config/config.hpp"
#include "journal/journal.hpp"
#include "helper/resolve/resolve.hpp"
#include "cli/render_capture.hpp"
#include "helper/resolve/resolve.hpp"
#include "config/state.hpp"
#include "support/process.hpp"
#include "support/sshd_fixture.hpp"
#include "support/terminal.hpp"
#include "test_paths.hpp"

namespace yarvo {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_file;
using testing::write_file;

// Runs the built binary's host and changes commands as child processes and checks their exit
// status, their messages and the files they leave. Each test gets its own temporary folder, whose
// config and state subfolders reach the child through the environment, together with a loopback
// sshd host and an agent holding that host's identity. A typical test extends add_args with a
// fingerprint, runs it through yarvo or yarvo_on_terminal and reads the files back. SetUp creates
// neither subfolder, and some tests rely on that to show that a refused or empty command creates
// nothing.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

class HostAddBinary : public ::testing::Test {
 protected:
  // The sshd host starts first because it supplies the identity file that the agent then loads.
  void SetUp() override {
    box_ = testing::SshdFixture::start();
    agent_ = testing::SshAgent::start();
    agent_->add(box_->identity_file());
  }

  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"HOME", dir_.path().string()},
            {"PATH", "/usr/bin:/bin"},
            {"YARVO_CONFIG_DIR", config_dir().string()},
            {"YARVO_STATE_DIR", state_dir().string()},
            {"NO_COLOR", "1"},
            {"SSH_AUTH_SOCK", agent_->socket().string()}};
  }

  testing::ProcessResult yarvo(std::vector<std::string> args) const {
    spawn::ChildCommand command(YARVO_BINARY, std::move(args));
    // Only the variables from env() are meant to reach the child, so the outcome does not depend
    // on the shell that started the tests.
    command.env_clear = true;
    for (const auto& [name, value] : env()) command.set_env(name, value);
    return testing::run_process(std::move(command));
  }

  // The binary on a pseudo-terminal, `typed` waiting on its input; all it
  // wrote to the terminal (line ends as "\n") and its exit code.
  std::pair<std::uint32_t, std::string> yarvo_on_terminal(std::vector<std::string> args, std::string typed) const {
    return testing::run_on_terminal(YARVO_BINARY, std::move(args), env(), typed);
  }

  // Leaves out --fingerprint, so a caller either appends one or exercises the path where the key
  // still needs confirmation.
  std::vector<std::string> add_args(const std::string& name) const {
    return {"host", "add", name, "--address", box_->host(), "--port", std::to_string(box_->port())};
  }

  fs::path config_dir() const { return dir_.path() / "config"; }
  fs::path state_dir() const { return dir_.path() / "state"; }
  fs::path known_hosts() const { return config_dir() / "known_hosts"; }
  // The same two folders that env() hands to the child, for tests that call the library in this
  // process.
  Paths paths() const { return Paths{config_dir(), state_dir(), std::nullopt}; }

  // A missing state folder counts as no scratch, and it must be tested first because
  // directory_iterator throws on a path that does not exist.
  bool scratch_left() const {
    if (!fs::exists(state_dir())) return false;
    for (const auto& entry : fs::directory_iterator(state_dir())) {
      if (entry.path().filename().string().starts_with("known_hosts.pending")) return true;
    }
    return false;
  }

  // For refusals on a machine without hosts: the caller writes known_hosts beforehand, even if
  // empty, and passes the same text here, while config.toml and hosts.json must never have
  // appeared.
  void expect_untouched(const std::string& known) const {
    EXPECT_EQ(read_file(known_hosts()), known);
    EXPECT_FALSE(fs::exists(config_dir() / "config.toml"));
    EXPECT_FALSE(fs::exists(state_dir() / "hosts.json"));
    EXPECT_FALSE(scratch_left());
  }

  // Declared first so that it is destroyed last, after the agent and the sshd host.
  testing::TempDir dir_{"yarvo-e2ha"};
  std::unique_ptr<testing::SshdFixture> box_;
  std::unique_ptr<testing::SshAgent> agent_;
};

TEST_F(HostAddBinary, AddsPinsListsAndAnswersFromTheRememberedAddress) {
  // The last line deliberately has no line end. A plain append would glue the new pin onto `BBBB`,
  // so the command has to add the missing newline and still keep the comment and both foreign
  // pins.
  const std::string other = "yarvo-a ssh-ed25519 AAAA\n# kept\nyarvo-zz ssh-rsa BBBB";
  write_file(known_hosts(), other);
  auto args = add_args("box");
  args.insert(args.end(), {"--fingerprint", box_->fingerprint()});
  auto r = yarvo(args);
  ASSERT_EQ(r.status, 0u) << r.err;
  // Hostname and architecture differ between machines, so the expected values are asked of the
  // sshd host itself.
  const std::string hostname = trimmed(box_->run("uname -n").out);
  const std::string arch = trimmed(box_->run("uname -m").out);
  EXPECT_EQ(r.err, fmt::format("yarvo: note: looking for box on port {0}\n"
                               "yarvo: done: added box (Linux {1}, hostname {2}) at 127.0.0.1:{0} via configured; "
                               "key pinned as yarvo-box\n",
                               box_->port(), arch, hostname));
  // The old bytes come first and unchanged, then the newline they lacked, then the pin under the
  // alias `yarvo-` plus the host name.
  EXPECT_EQ(read_file(known_hosts()), other + "\nyarvo-box " + box_->host_key_line() + "\n");
  EXPECT_EQ(read_file(config_dir() / "config.toml"),
            fmt::format("[[host]]\nname = \"box\"\naddress = \"127.0.0.1\"\nport = {}\n", box_->port()));
  auto state = state::State::load(state_dir() / "hosts.json");
  ASSERT_TRUE(state.ok());
  ASSERT_NE(state.value().host("box"), nullptr);
  EXPECT_EQ(state.value().host("box")->address, "127.0.0.1");
  EXPECT_EQ(state.value().host("box")->port, box_->port());
  // hosts.json was written as well but has no entry of its own, which is why the log holds two
  // entries and not three.
  auto log = journal::Journal::load(changelog::log_in(config_dir()));
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(log.value().entries.size(), 2u) << "known_hosts, then config.toml";
  EXPECT_FALSE(scratch_left());

  auto list = yarvo({"--plain", "host", "list"});
  ASSERT_EQ(list.status, 0u) << list.err;
  EXPECT_EQ(list.out, fmt::format("host: box, port: {}, last address: 127.0.0.1\n", box_->port()));

  // The pinned key and the remembered address serve an ordinary strict call.
  const testing::ScopedEnv agent{{"SSH_AUTH_SOCK", agent_->socket().string()}};
  auto config = Config::load(config_dir() / "config.toml");
  ASSERT_TRUE(config.ok());
  auto connector = resolve::dispatch_connector(paths());
  const resolve::Resolution how{config.value(), state.value(), resolve::name_lookup(), connector,
                                ssh::HostKeyPolicy::Strict};
  auto ping = resolve::call_resolving(how, config.value().host[0], Invocation::from_strs("ping", {}));
  ASSERT_TRUE(ping.ok()) << ping.error();
  EXPECT_EQ(ping.value().source, resolve::AddressSource::Cached);
  EXPECT_THAT(ping.value().output, HasSubstr("yarvo-remote ok"));
}

TEST_F(HostAddBinary, WrongFingerprintTouchesNothing) {
  write_file(known_hosts(), "x ssh-ed25519 K\n");
  auto args = add_args("box");
  args.insert(args.end(), {"--fingerprint", "SHA256:notthekey"});
  auto r = yarvo(args);
  EXPECT_EQ(r.status, 125u);
  // Only the end of the output is compared, which leaves the progress notes before the error out
  // of this test. The message must name both the presented and the requested fingerprint.
  EXPECT_THAT(r.err, EndsWith(fmt::format("yarvo: error: cannot add host `box`: 127.0.0.1 presented {}, not "
                                          "SHA256:notthekey; it is not the machine you named (or the fingerprint "
                                          "was mistyped)\n",
                                          box_->fingerprint())));
  expect_untouched("x ssh-ed25519 K\n");
}

TEST_F(HostAddBinary, WithoutFingerprintOrTerminalAsksForOne) {
  write_file(known_hosts(), "");
  auto r = yarvo(add_args("box"));
  EXPECT_EQ(r.status, 125u);
  // The placeholder {1} fills both the info line and the error, so the fingerprint shown to the
  // user and the one that needs confirmation must be the same. Without a terminal no question is
  // asked and the command ends with 125.
  EXPECT_EQ(r.err, fmt::format("yarvo: note: looking for box on port {0}\n"
                               "yarvo: info: 127.0.0.1 says it is box and presents the host key {1}\n"
                               "yarvo: note: check it on box (in its WSL terminal): ssh-keygen -lf "
                               "/etc/ssh/ssh_host_ed25519_key.pub\n"
                               "yarvo: error: cannot add host `box`: the host key {1} needs confirmation; run this "
                               "in a terminal, or pass --fingerprint SHA256:... (get it on box with: ssh-keygen -lf "
                               "/etc/ssh/ssh_host_ed25519_key.pub)\n",
                               box_->port(), box_->fingerprint()));
  expect_untouched("");
}

TEST_F(HostAddBinary, ConfirmationAtTheTerminal) {
  write_file(known_hosts(), "");
  // The refusal has to run before the acceptance: it leaves no trace, so the same name can be
  // added again. In the other order the second call would stop because box is already configured.
  auto [refused, said_no] = yarvo_on_terminal(add_args("box"), "n\n");
  EXPECT_EQ(refused, 125u) << said_no;
  EXPECT_THAT(said_no, HasSubstr("yarvo: Is that the same fingerprint? Pin this key [y/N]: "));
  EXPECT_THAT(said_no, HasSubstr("yarvo: error: cannot add host `box`: the host key was not confirmed; nothing "
                                 "was pinned\n"));
  expect_untouched("");

  auto [pinned, said_yes] = yarvo_on_terminal(add_args("box"), "yes\n");
  EXPECT_EQ(pinned, 0u) << said_yes;
  EXPECT_THAT(said_yes, HasSubstr("yarvo: done: added box ("));
  // known_hosts was empty here, so no separating newline may come before the pin, unlike in a file
  // whose last line is unfinished.
  EXPECT_EQ(read_file(known_hosts()), "yarvo-box " + box_->host_key_line() + "\n");
}

TEST_F(HostAddBinary, ConfiguredNameFailsBeforeAnyConnection) {
  write_file(config_dir() / "config.toml", "[[host]]\nname = \"box\"\n");
  // The config holds `box` and the command asks for `BOX`: names are compared without regard to
  // case, while the message repeats the name as typed.
  auto r = yarvo(add_args("BOX"));
  EXPECT_EQ(r.status, 125u);
  EXPECT_EQ(r.err, "yarvo: error: cannot add host `BOX`: it is already configured (yarvo host remove it first)\n");
  // The sshd host's own log shows that the refusal came before any connection, which the exit
  // status alone could not prove.
  EXPECT_EQ(box_->count_in_log("Connection from"), 0u);
}

TEST_F(HostAddBinary, RemoveForgetsTheLowerCasedAlias) {
  write_file(known_hosts(), "yarvo-boxb ssh-ed25519 KEEP\n");
  auto args = add_args("Build1");
  args.insert(args.end(), {"--fingerprint", box_->fingerprint()});
  auto added = yarvo(args);
  ASSERT_EQ(added.status, 0u) << added.err;
  // The message keeps the case the user typed, `yarvo-Build1`, while the line in known_hosts
  // carries the lower-cased alias `yarvo-build1`.
  EXPECT_THAT(added.err, HasSubstr("; key pinned as yarvo-Build1\n"));
  EXPECT_THAT(read_file(known_hosts()), HasSubstr("\nyarvo-build1 " + box_->host_key_line() + "\n"));

  auto removed = yarvo({"host", "remove", "Build1"});
  ASSERT_EQ(removed.status, 0u) << removed.err;
  EXPECT_EQ(removed.err, "yarvo: done: removed host Build1\n");
  // Comparing the whole file checks two things at once: the line under the lower-cased alias is
  // gone, and the other host's line is intact.
  EXPECT_EQ(read_file(known_hosts()), "yarvo-boxb ssh-ed25519 KEEP\n");
  EXPECT_THAT(read_file(config_dir() / "config.toml"), Not(HasSubstr("Build1")));
}

// Every file `host add` and `host remove` write, with a digest of its bytes
// (none when it does not exist).
std::map<std::string, std::optional<std::string>> digests(const fs::path& config, const fs::path& state) {
  std::map<std::string, std::optional<std::string>> out;
  for (const fs::path& file : {config / "config.toml", config / "known_hosts", config / "changes.json",
                               state / "hosts.json"}) {
    // An absent file stays nullopt, which differs from the digest of an empty file, so a command
    // that merely creates an empty file still shows up as a change.
    std::optional<std::string> digest;
    if (fs::exists(file)) {
      sha256::Hasher hasher;
      hasher.update(read_file(file));
      digest = hasher.hex();
    }
    // Keyed by the bare file name, which works because the four names differ even though they come
    // from two folders.
    out[file.filename().string()] = digest;
  }
  return out;
}

// A damaged file among those a command writes stops it before the first
// write: config.toml keeps the host and known_hosts its pin.
TEST_F(HostAddBinary, DamagedFileStopsAddAndRemoveBeforeAnyWrite) {
  auto args = add_args("box");
  args.insert(args.end(), {"--fingerprint", box_->fingerprint()});
  // A successful add comes first so that all the files exist in a valid form and there is a host
  // to remove.
  ASSERT_EQ(yarvo(args).status, 0u);
  const auto good_state = read_file(state_dir() / "hosts.json");
  const auto good_log = read_file(config_dir() / "changes.json");
  struct Case {
    fs::path file;
    std::string text;
  };
  // In turn: JSON that breaks off, valid JSON with port 70000 where 65535 is the highest possible,
  // valid JSON of the wrong shape, and a change log that breaks off.
  const std::vector<Case> cases = {
      {state_dir() / "hosts.json", "{"},
      {state_dir() / "hosts.json", R"({"hosts":{"box":{"address":"a","port":70000,"last_ok":1}}})"},
      {state_dir() / "hosts.json", "[1]"},
      {config_dir() / "changes.json", "{"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string() + ": " + c.text);
    // Both files are restored before one is damaged. Otherwise the damage of an earlier case would
    // remain, and a refusal could no longer be put down to the file under test.
    write_file(state_dir() / "hosts.json", good_state);
    write_file(config_dir() / "changes.json", good_log);
    write_file(c.file, c.text);
    // Taken after the damage, so the damaged file belongs to the baseline and must not be repaired
    // or replaced either.
    const auto before = digests(config_dir(), state_dir());
    auto removed = yarvo({"host", "remove", "box"});
    EXPECT_EQ(removed.status, 125u) << removed.err;
    EXPECT_EQ(digests(config_dir(), state_dir()), before);
    // Uses a new name because box is still configured and would be refused for that reason
    // instead.
    auto added = yarvo(add_args("box2"));
    EXPECT_EQ(added.status, 125u) << added.err;
    EXPECT_EQ(digests(config_dir(), state_dir()), before);
  }
}

// A missing config.toml means no hosts: removing one is the unknown-host
// refusal, not a read failure.
TEST_F(HostAddBinary, RemovingFromAFreshMachineNamesTheUnknownHost) {
  auto r = yarvo({"host", "remove", "foo"});
  EXPECT_EQ(r.status, 125u);
  EXPECT_EQ(r.err, "yarvo: error: no host named `foo` in the config; add it with `yarvo host add foo`\n");
  // Looking up a host must not create the config folder as a side effect.
  EXPECT_FALSE(fs::exists(config_dir()));
}

// Scratch files of a `host add` or `ssh setup` that was killed are removed
// by the next `host add`; those of a process that still runs stay.
TEST_F(HostAddBinary, ScratchFilesOfKilledAddsAreSweptByTheNext) {
  // A pid no process has: above the kernel's limit of 2^22.
  const std::string dead = std::to_string((1 << 22) + 17);
  // The test's own process is certain to be running while the child sweeps.
  const std::string live = std::to_string(::getpid());
  const std::vector<std::string> prefixes{"known_hosts.pending.", "known_hosts.setup.", "known_hosts.prompt."};
  fs::create_directories(state_dir());
  for (const std::string& prefix : prefixes) {
    for (const std::string& pid : {dead, live}) {
      for (const std::string_view suffix : {"", ".one", ".old"}) {
        // The pid stands between prefix and suffix, as in `known_hosts.pending.4194321.one`, so
        // the sweep has to recognise it with and without something after it. Three prefixes, two
        // pids and three suffixes make 18 files.
        write_file(state_dir() / (prefix + pid + std::string(suffix)), "k\n");
      }
    }
  }
  // With box already configured the add ends without a connection, yet the sweep must have
  // happened by then.
  write_file(config_dir() / "config.toml", "[[host]]\nname = \"box\"\n");
  auto r = yarvo(add_args("box"));  // refused as configured, after the sweep
  EXPECT_EQ(r.status, 125u);
  for (const std::string& prefix : prefixes) {
    for (const std::string_view suffix : {"", ".one", ".old"}) {
      EXPECT_FALSE(fs::exists(state_dir() / (prefix + dead + std::string(suffix)))) << prefix << suffix;
      EXPECT_TRUE(fs::exists(state_dir() / (prefix + live + std::string(suffix)))) << prefix << suffix;
    }
  }
}

// At umask 000 the folders the tool creates are still 0700 and its files
// 0600: no other local user may replace a pinned key.
TEST_F(HostAddBinary, ModesDoNotFollowTheUmask) {
  auto args = add_args("box");
  args.insert(args.end(), {"--fingerprint", box_->fingerprint()});
  args.insert(args.begin(), YARVO_BINARY);
  // The last `sh` becomes $0 of the script, so "$@" begins with the binary's path. Without it the
  // path itself would be taken as $0 and exec would try to run `host`. Because of exec, the status
  // that comes back is the binary's own.
  spawn::ChildCommand command("sh", {"-c", "umask 000; exec \"$@\"", "sh"});
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.env_clear = true;
  for (const auto& [name, value] : env()) command.set_env(name, value);
  auto r = testing::run_process(std::move(command));
  ASSERT_EQ(r.status, 0u) << r.err;
  const auto mode = [](const fs::path& path) {
    // The mask keeps the set-id and sticky bits too, so an unexpected one of those would also fail
    // the comparison.
    return static_cast<unsigned>(fs::status(path).permissions() & fs::perms::mask);
  };
  // With umask 000 nothing is taken away from the mode a program asks for, so 0700 here means that
  // the tool asked for exactly that.
  EXPECT_EQ(mode(config_dir()), 0700u);
  EXPECT_EQ(mode(state_dir()), 0700u);
  for (const fs::path& file : {config_dir() / "config.toml", config_dir() / "known_hosts",
                               config_dir() / "changes.json", state_dir() / "hosts.json"}) {
    EXPECT_EQ(mode(file), 0600u) << file;
  }
  // Subfolders are found by listing, so the test needs no knowledge of their names. It looks at
  // direct children only.
  for (const auto& entry : fs::directory_iterator(state_dir())) {
    if (entry.is_directory()) {
      EXPECT_EQ(mode(entry.path()), 0700u) << entry.path();
    }
  }
}

TEST_F(HostAddBinary, ChangesListsAndUndoesAddRemoveAndAFix) {
  auto none = yarvo({"changes"});
  EXPECT_EQ(none.status, 0u);
  EXPECT_EQ(none.err, "yarvo: note: no changes are recorded\n");
  auto nothing = yarvo({"changes", "undo"});
  EXPECT_EQ(nothing.status, 0u);
  EXPECT_EQ(nothing.err, "yarvo: note: nothing to undo\n");
  // Neither listing nor undoing may create the config folder when there is no history.
  EXPECT_FALSE(fs::exists(config_dir()));

  auto args = add_args("h1");
  args.insert(args.end(), {"--fingerprint", box_->fingerprint()});
  ASSERT_EQ(yarvo(args).status, 0u);
  const fs::path config = config_dir() / "config.toml";
  const std::string after_add = read_file(config);
  auto added = changelog::entry_count(config_dir());
  ASSERT_TRUE(added.ok());
  ASSERT_EQ(yarvo({"host", "remove", "h1"}).status, 0u);
  auto removed = changelog::entry_count(config_dir());
  ASSERT_TRUE(removed.ok());
  // The remove must have logged at least one entry, since the difference of the two counts is used
  // below to undo exactly its part.
  ASSERT_GT(removed.value(), added.value());
  // What the doctor's --fix records before it runs a fix.
  ASSERT_TRUE(changelog::record_action(config_dir(), journal::ActionKind::RunFix, "sudo apt-get install -y cmake",
                                       "h1", "doctor --fix", "`yarvo uninstall` takes back what doctor --fix installed")
                  .ok());

  auto listed = yarvo({"changes"});
  ASSERT_EQ(listed.status, 0u) << listed.err;
  EXPECT_THAT(listed.out, ::testing::StartsWith("#  state   undo  change\n"));
  EXPECT_THAT(listed.out, HasSubstr("  active  yes   wrote " + config.string() + "\n"));
  // MatchesRegex must match the whole text, hence the leading wildcard. As the pattern ends with
  // the action's line, it also shows that the newest change is listed last.
  EXPECT_THAT(listed.out, ::testing::MatchesRegex(
                              "(.|\n)*\n[0-9]+  active  no    ran a fix command sudo apt-get install -y cmake on h1 at "
                              "unix time [0-9]+ \\(doctor --fix\\)\n"));
  EXPECT_EQ(listed.err,
            "yarvo: next: `yarvo changes undo` reverts the newest active change (`--last N` or `--all` for more)\n");
  auto plain = yarvo({"--plain", "changes"});
  EXPECT_THAT(plain.out, HasSubstr("#: 1, state: active, undo: yes, change: wrote "));

  auto fix = yarvo({"changes", "undo"});
  // The newest active change is the recorded command, which cannot be reverted: the tool exits
  // with 1 and says how to take it back.
  EXPECT_EQ(fix.status, 1u);
  EXPECT_THAT(fix.err, ::testing::StartsWith("yarvo: warning: not undone: ran a fix command on h1 "
                                             "(sudo apt-get install -y cmake; doctor --fix): to take it back: "));
  // Not undone, so it is not listed as undone.
  EXPECT_THAT(yarvo({"changes"}).out, HasSubstr("  active  no    ran a fix command"));

  // What `host remove` wrote, undone newest first behind the action that
  // still stands: the file is as `host add` left it, byte for byte.
  auto back = yarvo({"changes", "undo", "--last", std::to_string(removed.value() - added.value() + 1)});
  // The count passed was the remove's entries plus one, because the command still stands as the
  // newest active change. With counts of 2 and 3, for example, it would be 3 - 2 + 1 = 2. The
  // status is 1 since the command is again not undone, although the file write behind it is.
  EXPECT_EQ(back.status, 1u) << back.err;
  EXPECT_THAT(back.err, ::testing::StartsWith("yarvo: warning: not undone: ran a fix command on h1 "));
  EXPECT_THAT(back.err, HasSubstr("yarvo: done: undone: wrote " + config.string() + "\n"));
  EXPECT_EQ(read_file(config), after_add);

  // known_hosts lost its line to ssh-keygen since `host add` wrote it, so its
  // rewrite may be kept; the action stays active whatever else is undone.
  auto rest = yarvo({"changes", "undo", "--all"});
  EXPECT_THAT(rest.err, HasSubstr("yarvo: done: undone: wrote " + config.string() + "\n"));
  // Before the add there was no config.toml, so undoing its first write means deleting the file.
  EXPECT_FALSE(fs::exists(config));
  auto left = yarvo({"changes"});
  EXPECT_THAT(left.out, ::testing::MatchesRegex("(.|\n)*\n[0-9]+  active  no    ran a fix command sudo apt-get install -y cmake "
                                     "(.|\n)*"));
  // The action must still be active, but no write of config.toml may be left to undo.
  EXPECT_THAT(left.out, Not(HasSubstr("active  yes   wrote " + config.string())));
}

}  // namespace
}  // namespace yarvo
