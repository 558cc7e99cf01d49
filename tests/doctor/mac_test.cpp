// Security modules, logind and the state root's file system: the appended
// probes as bash runs them, the fields of a denial line and the checks.
#include "doctor/mac.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helper/spawn.hpp"
#include "support/process.hpp"

namespace {

using namespace yarvo::doctor;
using namespace yarvo::doctor::mac;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs a line under bash and returns its standard output. The environment is cleared and holds
// just PATH and HOME, so nothing set on the machine that runs the tests can change a result, and
// $HOME expands to a known text. A non-zero exit is recorded as a failure with the captured error
// text, but the output is still returned and the caller's own checks go on.
std::string run_bash(const std::string& line, const std::string& path = "/usr/bin:/bin") {
  yarvo::spawn::ChildCommand command("bash", {"-c", line});
  command.env_clear = true;
  command.set_env("PATH", path);
  command.set_env("HOME", "/nonexistent-home");
  auto r = yarvo::testing::run_process(std::move(command));
  EXPECT_EQ(r.status, 0u) << r.err;
  return r.out;
}

TEST(MacProbes, AppendedScriptsRunAfterTheLine) {
  // The appended script has both kinds of quote and a variable. The line wraps it in bash -c
  // '...', where a raw single quote from the script would end the argument early. The third output
  // line shows that $HOME is expanded when the script runs, not when the line is built.
  const std::string line = append_script("echo one", "echo 'two'; echo \"$HOME\"");
  EXPECT_THAT(line, StartsWith("echo one; bash -c 'eval \"$(printf %s "));
  EXPECT_EQ(run_bash(line), "one\ntwo\n/nonexistent-home\n");
}

TEST(MacProbes, LogindProbeClimbsToAnExistingDirectory) {
  // No loginctl on this PATH: only the root's file system is reported.
  yarvo::testing::TempDir dir;
  // This directory becomes the whole PATH of the probe. It links the tools named below and leaves
  // loginctl out, so the result does not depend on whether the machine has logind.
  const std::string bin = (dir.path() / "bin").string();
  std::filesystem::create_directories(bin);
  for (const char* tool : {"bash", "base64", "findmnt", "head", "dirname", "id", "sed", "tail", "cat"}) {
    std::filesystem::create_symlink("/usr/bin/" + std::string(tool), dir.path() / "bin" / tool);
  }
  // Neither of the two last path parts exists, so the probe has to go up to the temporary
  // directory before it can name a file system. The blank and the apostrophe break the probe if
  // the root is not quoted.
  const std::string root = (dir.path() / "not yet" / "a'b").string();
  const std::string out = run_bash(append_logind_probe("true", root), bin);
  EXPECT_THAT(out, StartsWith("root.fstype="));
  EXPECT_EQ(out.find("logind."), std::string::npos) << out;
  EXPECT_EQ(out.back(), '\n');
  // The bare key with its newline is 13 bytes, so a longer output means that a value follows the
  // equals sign.
  EXPECT_GT(out.size(), std::string("root.fstype=\n").size()) << out;
  // A relative root is under the home directory.
  EXPECT_THAT(logind_probe_script(".cache/yarvo"), HasSubstr("r=.cache/yarvo\n"));
  // Quotes appear where the path needs them: the blank in this root brings them in, while the
  // plain relative one above stays bare.
  EXPECT_THAT(logind_probe_script("/srv/my root"), HasSubstr("r='/srv/my root'\n"));
}

TEST(MacProbes, SecurityModuleProbeAlwaysSucceeds) {
  // Whatever this machine has, the probe prints only its two keys.
  const std::string out = run_bash(append_mac_probe("true"));
  for (std::string_view rest = out; !rest.empty();) {
    const auto end = rest.find('\n');
    const std::string_view l = rest.substr(0, end);
    EXPECT_TRUE(l.starts_with("mac.module=") || l.starts_with("mac.denial=")) << out;
    // On a last line without a newline, end is npos, and npos + 1 wraps to 0. Removing nothing
    // would repeat the loop for ever, so the whole rest is dropped instead.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
}

TEST(DenialField, QuotedBareAndMissing) {
  const std::string line = "type=AVC msg=audit(1.2): apparmor=\"DENIED\" profile=\"/usr/bin/x\" name=\"/tmp/y\" "
                           "comm= setsid  pid=7 empty=\"\" open=\"to the end";
  EXPECT_EQ(denial_field(line, "profile"), "/usr/bin/x");
  // Blanks between the equals sign and a bare value are skipped, and the value ends at the next
  // blank: "comm= setsid  pid=7" gives "setsid".
  EXPECT_EQ(denial_field(line, "comm"), "setsid");
  EXPECT_EQ(denial_field(line, "pid"), "7");
  // A quoted empty value is present and empty. That differs from a bare field with nothing but
  // blanks after it, which counts as missing, as "trail" shows below.
  EXPECT_EQ(denial_field(line, "empty"), "");
  // Without a closing quote the value runs to the end of the line.
  EXPECT_EQ(denial_field(line, "open"), "to the end");
  EXPECT_EQ(denial_field(line, "scontext"), std::nullopt);
  EXPECT_EQ(denial_field("trail=   ", "trail"), std::nullopt);
  // The ideographic space and the no-break space count as blanks too: the first is skipped before
  // the value, the second ends it. Both take several bytes in UTF-8, so a test of single bytes
  // would miss them.
  EXPECT_EQ(denial_field("u=\u3000word\u00a0next", "u"), "word");
}

TEST(CheckDenials, SelinuxAndApparmor) {
  EXPECT_TRUE(check_denials({}).empty());
  // A module alone is no problem; it takes a denial line to make a check.
  EXPECT_TRUE(check_denials({{"mac.module", "selinux"}}).empty());
  // Checks what the SELinux cases share (one check, its name, a warning, an explanation) and hands
  // back the detail, which is where they differ.
  const auto domain_of = [](std::string denial) {
    const Checks c = check_denials({{"mac.module", "selinux"}, {"mac.denial", denial}});
    EXPECT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].name, "selinux");
    EXPECT_EQ(c[0].status, CheckStatus::Warn);
    EXPECT_TRUE(c[0].explain);
    return c[0].detail;
  };
  // The domain is the third part of the context between colons: u:r:foo_t:s0 gives foo_t.
  EXPECT_THAT(domain_of("avc: denied comm=\"flock\" scontext=u:r:foo_t:s0"),
              StartsWith("SELinux denied flock (domain foo_t). Inspect it with `sudo ausearch -m avc -ts recent`"));
  // A context without colons is used whole, and a missing comm becomes "a yarvo tool".
  EXPECT_THAT(domain_of("avc: denied scontext=foo"), StartsWith("SELinux denied a yarvo tool (domain foo)."));
  // With no context at all, the fixed words "its domain" fill the place of the name.
  EXPECT_THAT(domain_of("avc: denied"), StartsWith("SELinux denied a yarvo tool (domain its domain)."));

  // A module value that is neither of the two known names still gets the AppArmor wording here.
  // The name field supplies the path after "on", and the profile field the profile.
  const Checks a = check_denials(
      {{"mac.module", "something"}, {"mac.denial", "apparmor=\"DENIED\" profile=\"/usr/bin/x\" name=\"/tmp/y\""}});
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].name, "apparmor");
  EXPECT_EQ(a[0].detail,
            "AppArmor denied a yarvo tool on /tmp/y (profile /usr/bin/x). Allow it in /etc/apparmor.d/local/ for that "
            "profile, then `sudo apparmor_parser -r` the profile; to see what it blocks without enforcing, `sudo "
            "aa-complain` the profile first");
  // A denial without fields drops the "on ..." part and puts a general phrase where the profile
  // would stand.
  EXPECT_THAT(check_denials({{"mac.module", "apparmor"}, {"mac.denial", "x"}})[0].detail,
              StartsWith("AppArmor denied a yarvo tool (profile the profile named in the log)."));
}

TEST(CheckLogind, LingerAndKillTable) {
  // Yes, ON, 1 and true in the rows below all count as set, whatever their case. Lingering that is
  // unknown or not reported counts as off, so the warning still comes. The user name goes unquoted
  // into a command run as root, so a name with capitals or of 33 bytes keeps its warning but gets
  // no fix, while _a-1 is accepted.
  struct Case {
    const char* what;
    ProbeFacts facts;
    // Empty when no check at all is expected, as without loginctl.
    std::optional<CheckStatus> status;
    // Compared as a prefix, so a row may stop after the words that matter to it.
    std::string detail;
    bool fix;
  } cases[] = {
      {"no loginctl", {{"root.fstype", ""}}, std::nullopt, "", false},
      {"kill yes, linger no", {{"logind.user", "ann"}, {"logind.kill", "Yes"}, {"logind.linger", "no"}},
       CheckStatus::Warn,
       "logind kills ann's processes at logout (KillUserProcesses=yes) and lingering is off; fix: loginctl "
       "enable-linger ann",
       true},
      {"kill on, linger unknown", {{"logind.user", "_a-1"}, {"logind.kill", "ON"}, {"logind.linger", "unknown"}},
       CheckStatus::Warn, "logind kills _a-1's", true},
      {"upper-case user: no fix", {{"logind.user", "Admin"}, {"logind.kill", "1"}, {"logind.linger", "no"}},
       CheckStatus::Warn, "logind kills Admin's", false},
      {"33 bytes: no fix", {{"logind.user", std::string(33, 'a')}, {"logind.kill", "true"}}, CheckStatus::Warn,
       "logind kills", false},
      {"linger TRUE", {{"logind.user", "ann"}, {"logind.kill", "yes"}, {"logind.linger", "TRUE"}}, CheckStatus::Ok,
       "lingering is on for this user", false},
      {"kill no", {{"logind.user", "ann"}, {"logind.kill", "no"}, {"logind.linger", "no"}}, CheckStatus::Ok,
       "logind keeps user processes at logout", false},
  };
  for (const auto& c : cases) {
    const Checks checks = check_logind_and_root_fs(c.facts);
    if (!c.status) {
      EXPECT_TRUE(checks.empty()) << c.what;
      continue;
    }
    // Asserted, not expected, because the lines below read the first element.
    ASSERT_EQ(checks.size(), 1u) << c.what;
    EXPECT_EQ(checks[0].name, "logout");
    EXPECT_EQ(checks[0].status, *c.status) << c.what;
    EXPECT_THAT(checks[0].detail, StartsWith(c.detail)) << c.what;
    EXPECT_EQ(checks[0].fix.has_value(), c.fix) << c.what;
    EXPECT_EQ(checks[0].explain.has_value(), *c.status == CheckStatus::Warn) << c.what;
  }
  // The whole fix, with its root flag set. The linger fact is left out here, which again reads as
  // off.
  const Checks ann = check_logind_and_root_fs({{"logind.user", "ann"}, {"logind.kill", "yes"}});
  EXPECT_EQ(ann[0].fix, (Fix{"loginctl enable-linger ann",
                             "logind would kill ann's processes at logout; lingering keeps them (undo: loginctl "
                             "disable-linger ann)",
                             true}));
}

TEST(CheckRootFs, Kinds) {
  // The type is compared with its case: nfs4 is warned about, but NFS in capitals passes as an
  // ordinary type, unlike the logind values above. An empty type means the probe found nothing,
  // and then there is no check.
  struct Case {
    const char* type;
    std::optional<CheckStatus> status;
    std::string detail;
  } cases[] = {
      {"nfs4", CheckStatus::Warn,
       "nfs4: yarvo's remote root is on a network file system storage that is not there when nobody is logged in; set "
       "defaults.remote_root to a local directory such as /srv/yarvo"},
      {"fuse.gocryptfs", CheckStatus::Warn, "fuse.gocryptfs: yarvo's remote root is on encrypted storage"},
      {"NFS", CheckStatus::Ok, "NFS"},
      {"ext4", CheckStatus::Ok, "ext4"},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const Checks checks = check_logind_and_root_fs({{"root.fstype", c.type}});
    if (!c.status) {
      EXPECT_TRUE(checks.empty()) << c.type;
      continue;
    }
    ASSERT_EQ(checks.size(), 1u) << c.type;
    EXPECT_EQ(checks[0].name, "remote root file system");
    EXPECT_EQ(checks[0].status, *c.status) << c.type;
    EXPECT_THAT(checks[0].detail, StartsWith(c.detail)) << c.type;
    EXPECT_EQ(checks[0].explain.has_value(), *c.status == CheckStatus::Warn);
  }
  // Logout first, then the root.
  const Checks both = check_logind_and_root_fs({{"root.fstype", "ext4"}, {"logind.user", "a"}, {"logind.kill", "no"}});
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].name, "logout");
}

}  // namespace
