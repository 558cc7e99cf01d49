// `host add` at the handler, against real loopback sshd hosts, with a fake
// name lookup: nothing is looked up beyond this machine's own hosts file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "helper/hosts.hpp"
#include "cli/render_capture.hpp"
#include "config/state.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/sshd_fixture.hpp"

namespace yarvo::hosts {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::read_file;
using testing::write_file;

// Knows no name at all, and remembers what it was asked.
struct NoNames final : resolve::NameLookup {
  // Mutable because the lookup methods are const. Both methods append to this one list, so it
  // shows the order across the two lookups as well as the names asked for.
  mutable std::vector<std::string> asked;
  std::vector<std::string> system_lookup(std::string_view name) const override {
    asked.emplace_back(name);
    return {};
  }
  std::vector<std::string> windows_lookup(std::string_view name) const override {
    asked.emplace_back(name);
    return {};
  }
};

// Builds a script that answers one uname flag per call: uname_shim("Linux", "build1") prints Linux
// for -s, build1 for -n and a fixed x86_64 for -m. Any other flag prints nothing and still exits
// 0. The two arguments go into the script unquoted, so they must be plain words for the shell.
std::string uname_shim(std::string_view os, std::string_view hostname) {
  return fmt::format("#!/bin/sh\ncase \"$1\" in -s) echo {};; -n) echo {};; -m) echo x86_64;; esac\n", os, hostname);
}

// A Windows OpenSSH server whose shell is the command shell: no uname, and a
// PowerShell that reports the machine.
constexpr std::string_view kWindowsWrapper =
    "#!/bin/sh\n"
    "case \"$SSH_ORIGINAL_COMMAND\" in\n"
    "  uname*) printf \"'uname' is not recognized as an internal or external command,\\r\\n"
    "operable program or batch file.\\r\\n\" >&2; exit 1 ;;\n"
    "  powershell*) printf 'Windows\\r\\nBUILD1\\r\\nAMD64\\r\\n' ;;\n"
    "  *) exit 1 ;;\n"
    "esac\n";

// Gives each test its own loopback sshd, ssh agent and directory tree. Tests shape what the
// machine says about itself by installing a uname shim or replacing the wrapper, then call add()
// and look at the files and the console.
class HostAddHandler : public ::testing::Test {
 protected:
  // The order matters: the agent can only load the identity once the sshd fixture has made it, and
  // the environment can only name the agent's socket once the agent runs. Unsetting
  // WSL_DISTRO_NAME keeps the result the same when the tests themselves run inside WSL.
  void SetUp() override {
    box_ = testing::SshdFixture::start();
    agent_ = testing::SshAgent::start();
    agent_->add(box_->identity_file());
    env_ = std::make_unique<testing::ScopedEnv>(
        std::initializer_list<std::pair<const char*, std::optional<std::string>>>{
            {"SSH_AUTH_SOCK", agent_->socket().string()}, {"WSL_DISTRO_NAME", std::nullopt}});
  }

  Paths paths() const { return Paths{dir_.path() / "config", dir_.path() / "state", std::nullopt}; }
  fs::path known_hosts() const { return paths::known_hosts(paths()); }

  // Calls the handler directly, with no command line parsing, and always through lookup_, so a
  // test can read afterwards which names were asked for.
  Result<int> add(cli::HostAddArgs args) { return add_host(paths(), false, render::ColorMode::Never, args, lookup_); }

  // Fills in the port and the fingerprint of the running box. With the port given, no default port
  // is tried, and with the fingerprint given, the host key is confirmed without a question on the
  // terminal. A test that wants the port search resets a.port.
  cli::HostAddArgs args(std::string name, std::optional<std::string> address) const {
    cli::HostAddArgs a;
    a.name = std::move(name);
    a.address = std::move(address);
    a.port = box_->port();
    a.fingerprint = box_->fingerprint();
    return a;
  }

  // Tells whether an add left a scratch known_hosts file behind. Only the prefix is compared,
  // because the name carries a varying suffix, as in known_hosts.pending.7. A refused add may
  // never create the state directory, and iterating a missing directory would throw, hence the
  // early return.
  bool scratch_left() const {
    if (!fs::exists(dir_.path() / "state")) return false;
    for (const auto& entry : fs::directory_iterator(dir_.path() / "state")) {
      if (entry.path().filename().string().starts_with("known_hosts.pending")) return true;
    }
    return false;
  }

  // Members are destroyed in reverse order: the environment is restored before the agent whose
  // socket it names goes away, and the directory is the last to go.
  testing::TempDir dir_{"yarvo-hadd"};
  std::unique_ptr<testing::SshdFixture> box_;
  std::unique_ptr<testing::SshAgent> agent_;
  std::unique_ptr<testing::ScopedEnv> env_;
  NoNames lookup_;
};

// The name given is Build1 and uname says build1, so the check has to ignore case. The messages
// keep the name as typed, while the known_hosts line carries the alias in lower case.
TEST_F(HostAddHandler, NameCheckThroughTheAddressText) {
  box_->add_shim("uname", uname_shim("Linux", "build1"));
  testing::CapturedConsole console;
  auto added = add(args("Build1", "localhost"));
  ASSERT_TRUE(added.ok()) << added.error();
  EXPECT_EQ(console.err.contents(),
            fmt::format("yarvo: note: looking for Build1 on port {0}\n"
                        "yarvo: done: added Build1 (Linux x86_64, hostname build1) at localhost:{0} via configured; "
                        "key pinned as yarvo-Build1\n",
                        box_->port()));
  EXPECT_THAT(read_file(known_hosts()), StartsWith("yarvo-build1 " + box_->host_key_line()));
  EXPECT_FALSE(scratch_left());
  // One entry comes from each lookup. Both return nothing, and the add still reaches the box
  // through the address text itself.
  EXPECT_EQ(lookup_.asked, (std::vector<std::string>{"localhost", "localhost"})) << "system, then Windows side";
}

// All cases share one directory tree, so the file checks in each round also cover what the rounds
// before it may have left.
TEST_F(HostAddHandler, RefusalsKeepEverythingUntouched) {
  struct Case {
    std::string name, shim_os, shim_host;
    std::optional<std::string> address;
    std::string why;
  };
  // build10 begins with build1, so a prefix comparison would wrongly accept it. That case needs
  // the address localhost, since its message says that an IP would be trusted despite the name.
  // The Mac case has the right host name and fails on the system alone.
  const std::vector<Case> cases = {
      {"another host name", "Linux", "build10", "localhost",
       "localhost is `build10`, not `Build1` (pass --address with its IP to trust it anyway)"},
      {"a Mac", "Darwin", "build1", "127.0.0.1", "127.0.0.1 is Darwin, not Linux"},
      {"no identity", "", "", "127.0.0.1", "127.0.0.1 gave no identity"},
  };
  for (const auto& c : cases) {
    // An empty shim_os stands for a machine whose uname succeeds but prints nothing, which must
    // count as no identity and not as a match.
    if (c.shim_os.empty()) {
      box_->add_shim("uname", "#!/bin/sh\nexit 0\n");
    } else {
      box_->add_shim("uname", uname_shim(c.shim_os, c.shim_host));
    }
    testing::CapturedConsole console;
    auto refused = add(args("Build1", c.address));
    ASSERT_FALSE(refused.ok()) << c.name;
    const std::string text = refused.error().fmt_display();
    EXPECT_THAT(text, StartsWith("cannot add host `Build1`: no Linux sshd answered as this host\nport ")) << c.name;
    EXPECT_THAT(text, HasSubstr(c.why)) << c.name;
    EXPECT_FALSE(fs::exists(known_hosts())) << c.name;
    EXPECT_FALSE(fs::exists(paths::config_toml(paths()))) << c.name;
    EXPECT_FALSE(fs::exists(paths::hosts_json(paths()))) << c.name;
    EXPECT_FALSE(scratch_left()) << c.name;
  }
}

// With no port in the arguments, the configured default port is tried first and then 22. The error
// has to keep the reason of each attempt, not just the last one.
TEST_F(HostAddHandler, EveryPortFailingListsEachAttempt) {
  box_->add_shim("uname", uname_shim("Darwin", "box"));
  write_file(paths::config_toml(paths()), fmt::format("[defaults]\nport = {}\n", box_->port()));
  cli::HostAddArgs a = args("box", "127.0.0.1");
  a.port.reset();
  testing::CapturedConsole console;
  auto refused = add(a);
  ASSERT_FALSE(refused.ok());
  const std::string text = refused.error().fmt_display();
  EXPECT_THAT(text, HasSubstr(fmt::format("\nport {}: cannot reach host `box`", box_->port())));
  EXPECT_THAT(text, HasSubstr("127.0.0.1 is Darwin, not Linux"));
  // Only the start of this line is checked, because what answers on port 22 depends on the machine
  // running the test.
  EXPECT_THAT(text, HasSubstr("\nport 22: cannot reach host `box`"));
  // One note per port: a Darwin answer does not lead to a second pass over the ports, unlike the
  // Windows answer in the next test.
  EXPECT_EQ(console.err.contents(),
            fmt::format("yarvo: note: looking for box on port {}\nyarvo: note: looking for box on port 22\n",
                        box_->port()));
  EXPECT_FALSE(scratch_left());
}

// The first pass accepts only Linux, so the same port is tried again in a second pass that accepts
// Windows; that is why the same note appears twice. The PowerShell answer gives AMD64, which is
// reported as x86_64.
TEST_F(HostAddHandler, WindowsIsAFallbackFoundInPassTwo) {
  write_file(box_->wrapper_path(), kWindowsWrapper, true);
  testing::CapturedConsole console;
  auto added = add(args("Build1", "127.0.0.1"));
  ASSERT_TRUE(added.ok()) << added.error();
  EXPECT_EQ(console.err.contents(),
            fmt::format("yarvo: note: looking for Build1 on port {0}\n"
                        "yarvo: note: looking for Build1 on port {0}\n"
                        "yarvo: done: added Build1 (Windows x86_64, hostname BUILD1) at 127.0.0.1:{0} via "
                        "configured; key pinned as yarvo-Build1\n",
                        box_->port()));
  EXPECT_EQ(read_file(paths::config_toml(paths())),
            fmt::format("[[host]]\nname = \"Build1\"\naddress = \"127.0.0.1\"\nport = {}\nos = \"windows\"\n",
                        box_->port()));
}

// BOX matches the configured box without regard to case, and the message repeats the name as
// typed. The empty sshd log and the empty lookup list prove that the refusal comes before any
// connection or name lookup.
TEST_F(HostAddHandler, ConfiguredNameIsRefusedBeforeAnyNetwork) {
  write_file(paths::config_toml(paths()), "[[host]]\nname = \"box\"\n");
  auto refused = add(args("BOX", "127.0.0.1"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().fmt_display(), "cannot add host `BOX`: it is already configured (yarvo host remove it first)");
  EXPECT_EQ(box_->count_in_log("Connection from"), 0u);
  EXPECT_TRUE(lookup_.asked.empty());
}

// With AcceptNew, ssh stores the host key before the identity can be judged, so a refusal has to
// take the key out again. If it stayed, the next candidate tried with this file would be held
// against the refused machine's key.
TEST_F(HostAddHandler, ARefusedMachineLeavesNoKeyForTheNextCandidate) {
  box_->add_shim("uname", uname_shim("Darwin", "box"));
  const fs::path scratch = dir_.path() / "known_hosts.pending.7";
  IdentityExpectations expect{ssh::SshContext{scratch, 5}, "Box", std::nullopt, true, false, false};
  const ssh::SshTarget target{"Box", box_->host(), box_->port(), std::nullopt, std::nullopt};
  auto refused = probe_identity(expect, target, ssh::HostKeyPolicy::AcceptNew, kIdentityPayload);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().failure, ssh::SshFailure::Other);
  EXPECT_EQ(refused.error().text, "127.0.0.1 is Darwin, not Linux");
  ASSERT_TRUE(fs::exists(scratch)) << "ssh accepted the key into the scratch file first";
  EXPECT_TRUE(key_fingerprints(scratch).empty()) << read_file(scratch);
  // ssh-keygen -R saves the previous file under this name; a copy holding the refused key must not
  // stay either.
  EXPECT_FALSE(fs::exists(dir_.path() / "known_hosts.pending.7.old"));
  EXPECT_FALSE(expect.windows_seen);

  // The same file then takes the machine afresh.
  box_->add_shim("uname", uname_shim("Linux", "box"));
  auto answered = probe_identity(expect, target, ssh::HostKeyPolicy::AcceptNew, kIdentityPayload);
  ASSERT_TRUE(answered.ok()) << answered.error().text;
  EXPECT_EQ(parse_identity(answered.value()), (Identity{"Linux", "box", "x86_64"}));
  EXPECT_EQ(key_fingerprints(scratch), std::vector<std::string>{box_->fingerprint()});
}

// A remembered address now answered by another machine misses with
// HostKeyMismatch; the configured address answers.
TEST(ResolveOverSsh, RememberedAddressTakenOverByAnotherHost) {
  auto box = testing::SshdFixture::start();
  auto other = testing::SshdFixture::start({.address = "127.0.0.2", .port = box->port()});
  auto agent = testing::SshAgent::start();
  agent->add(box->identity_file());
  // The agent holds both identities, so a failed login cannot be the reason why the remembered
  // address misses.
  agent->add(other->identity_file());
  const testing::ScopedEnv env{{"SSH_AUTH_SOCK", agent->socket().string()}};
  testing::TempDir dir{"yarvo-rso"};
  // Only the key of box is pinned under the alias. Whatever address is tried, the machine there
  // has to present this key.
  write_file(dir.path() / "known_hosts", box->known_hosts_line("yarvo-box"));
  resolve::DispatchConnector connector(ssh::SshContext{dir.path() / "known_hosts", 5});
  Config config;
  HostConfig host;
  host.name = "box";
  host.address = "127.0.0.1";
  host.port = box->port();
  state::State state;
  state.remember_address("box", "127.0.0.2", box->port(), 1);
  NoNames lookup;
  const resolve::Resolution how{config, state, lookup, connector, ssh::HostKeyPolicy::Strict};
  testing::LogCapture log;
  auto answered = resolve::call_stages(how, host, "echo hello");
  ASSERT_TRUE(answered.ok()) << answered.error();
  EXPECT_EQ(answered.value().output, "hello\n");
  EXPECT_EQ(answered.value().source, resolve::AddressSource::Configured);
  EXPECT_EQ(state.host("box")->address, "127.0.0.1");
  EXPECT_THAT(log.text(), HasSubstr("candidate failed host=\"box\" address=\"127.0.0.2\" source=cached "
                                    "failure=HostKeyMismatch"));
  // ssh checks the host key before it authenticates the user, so the other machine never gets as
  // far as accepting a login.
  EXPECT_EQ(other->count_in_log("Accepted publickey"), 0u);
}

}  // namespace
}  // namespace yarvo::hosts
