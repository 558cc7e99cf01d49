/*
 * Checks the argument lists, environments and option strings built for ssh, and how ssh's error
 * text is sorted into failure classes. command() yields a base command, which with_tty,
 * for_password_login, master_command and through_shared_login turn into variants; the tests
 * compare argument vectors by position, so many depend on the order in options_of. No test logs in
 * anywhere: a fake ssh script records how it was started, and the real ssh is only asked to print
 * its settings. Several tests change the environment of the whole process, so they must not run in
 * parallel threads.
 */
#include "helper/ssh/ssh.hpp"
#include "helper/ssh/shared_login.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cli/render_capture.hpp"
#include "helper/ssh/attempts.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"

namespace yarvo::ssh {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Returns the pieces that end in a NUL, without the NUL. Empty pieces are kept and text after the
// last NUL is dropped: an a, two NULs and a b give "a" and "". This suits both recordings of the
// fake ssh, where a NUL ends each item instead of separating two.
std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find('\0', start)) != std::string::npos; start = at + 1)
    parts.push_back(text.substr(start, at - start));
  return parts;
}

// The options command() puts first, in its exact order. The value of the n-th pair is at index 2n
// - 1, so BatchMode is at 1, UserKnownHostsFile, the sixth, at 11 and ConnectTimeout, the ninth,
// at 17; tests that index args rely on this. The list fits only a target named box and a timeout
// of 5, and known_hosts goes in unquoted, so pass a path that needs no quoting.
std::vector<std::string> options_of(HostKeyPolicy policy, const std::string& known_hosts) {
  return {"-o", "BatchMode=yes", "-o", "PreferredAuthentications=publickey", "-o", "NumberOfPasswordPrompts=0",
          "-o", "HostKeyAlias=yarvo-box", "-o",
          policy == HostKeyPolicy::Strict ? "StrictHostKeyChecking=yes" : "StrictHostKeyChecking=accept-new",
          "-o", "UserKnownHostsFile=" + known_hosts, "-o", "GlobalKnownHostsFile=none", "-o", "HashKnownHosts=no",
          "-o", "ConnectTimeout=5", "-o", "ServerAliveInterval=15", "-o", "ServerAliveCountMax=4", "-o",
          "LogLevel=ERROR", "-o", "ForwardAgent=no", "-o", "ForwardX11=no", "-o", "ClearAllForwardings=yes", "-o",
          "GSSAPIDelegateCredentials=no", "-o", "PermitLocalCommand=no", "-o", "UpdateHostKeys=no", "-o",
          "VerifyHostKeyDNS=no", "-o", "CheckHostIP=no", "-o", "ControlMaster=no", "-o", "ControlPath=none"};
}

// The first list is taken by value, so the caller's copy stays usable for later comparisons.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A fake `ssh` first on PATH that records its arguments and the environment
// it was started with (its own /proc entry, before the shell adds anything).
class FakeSsh {
 public:
  FakeSsh() {
    // printf ends every argument with a NUL, so arguments with spaces or quotes come back whole.
    // Each run overwrites both recordings.
    testing::write_file(dir_.path() / "bin" / "ssh",
                        "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + (dir_.path() / "args").string() +
                            "'\ncat /proc/$$/environ > '" + (dir_.path() / "env").string() + "'\n",
                        true);
  }
  const fs::path& dir() const { return dir_.path(); }

  // Runs the command and returns what the fake recorded.
  std::pair<std::vector<std::string>, std::map<std::string, std::string>> run(const spawn::ChildCommand& cmd) {
    auto r = testing::run_process(cmd);
    EXPECT_EQ(r.status, 0u) << r.err;
    std::map<std::string, std::string> env;
    for (const auto& entry : split_nul(testing::read_file(dir_.path() / "env"))) {
      // Splits at the first equals sign, so a value may contain further ones.
      auto eq = entry.find('=');
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return {split_nul(testing::read_file(dir_.path() / "args")), env};
  }

 private:
  TempDir dir_{"yarvo-fake-ssh"};
  // Declared after dir_ because its value is built from dir_.path(). The previous PATH stays
  // behind the fake's directory so that other programs can still be found.
  ScopedEnv path_{{"PATH", (dir_.path() / "bin").string() + ":" + std::getenv("PATH")}};
};

TEST(SshCommand, BuildsTheDocumentedArgumentListAndCutsTheEnvironment) {
  FakeSsh fake;
  // Names are split at commas and trimmed, and the blank one is skipped. FOO is set and passes;
  // BAR is listed but unset, so it must be absent from the child, not present with an empty value.
  ScopedEnv pass{{"YARVO_SSH_PASS_ENV", " FOO , ,BAR"}};
  ScopedEnv foo{{"FOO", "foo value"}};
  ScopedEnv bar{{"BAR", std::nullopt}};
  ScopedEnv secret{{"YARVO_TEST_SECRET", "must not pass"}};
  ScopedEnv lang{{"LANG", ""}};
  ScopedEnv term{{"TERM", std::nullopt}};
  const auto known_hosts = (fake.dir() / "cfg" / "known_hosts").string();

  // The first field is the host's name, from which the key alias yarvo-box is made; the second is
  // the address ssh connects to.
  SshTarget target{"box", "10.0.0.7", 2222, "dev", std::nullopt};
  auto cmd = command(target, SshContext{known_hosts, 5}, HostKeyPolicy::Strict, "echo 'a b'; exit 3");
  EXPECT_EQ(cmd.program, "ssh");
  // The -- ends option parsing, so the address cannot be taken for an option. The remote command
  // stays one argument with its quotes intact, because the shell on the other side parses it.
  auto expected = concat(options_of(HostKeyPolicy::Strict, known_hosts),
                         {"-p", "2222", "-l", "dev", "--", "10.0.0.7", "echo 'a b'; exit 3"});
  EXPECT_EQ(cmd.args, expected);
  // cfg did not exist before, so this shows that command() creates the directory for known_hosts
  // while building the arguments, before anything runs.
  EXPECT_TRUE(fs::is_directory(fake.dir() / "cfg"));

  auto [args, env] = fake.run(cmd);
  EXPECT_EQ(args, expected);
  // Rebuilds the expected environment from the names in kPassThrough that are set. Comparing whole
  // maps fails on an extra variable as well as on a missing one.
  std::map<std::string, std::string> want;
  for (auto name : kPassThrough) {
    if (const char* v = std::getenv(std::string(name).c_str())) want[std::string(name)] = v;
  }
  want["FOO"] = "foo value";
  EXPECT_EQ(env, want);
  EXPECT_EQ(env.count("LANG"), 1u);  // set but empty still passes
  EXPECT_EQ(env.count("TERM"), 0u);
  EXPECT_EQ(env.count("YARVO_TEST_SECRET"), 0u);
}

TEST(SshCommand, TargetVariants) {
  TempDir dir;
  const auto kh = (dir.path() / "known_hosts").string();
  const auto spaced = dir.path() / "A B" / "id key";
  // Only the arguments after the common options differ between rows. A missing user gives no -l,
  // while an empty one still gives -l with an empty argument. An identity file also brings
  // IdentitiesOnly=yes, so ssh does not go on to offer unrelated keys from an agent, and its path
  // is quoted if it contains a space.
  struct Case {
    SshTarget target;
    HostKeyPolicy policy;
    std::vector<std::string> tail;
  } cases[] = {
      {{"box", "h", 22, std::nullopt, std::nullopt}, HostKeyPolicy::Strict, {"-p", "22", "--", "h", "cmd"}},
      {{"box", "h", 22, "", std::nullopt}, HostKeyPolicy::Strict, {"-p", "22", "-l", "", "--", "h", "cmd"}},
      {{"box", "h", 2200, "u", fs::path("/keys/id_ed25519")},
       HostKeyPolicy::AcceptNew,
       {"-o", "IdentityFile=/keys/id_ed25519", "-o", "IdentitiesOnly=yes", "-p", "2200", "-l", "u", "--", "h", "cmd"}},
      {{"box", "h", 1, std::nullopt, spaced},
       HostKeyPolicy::Strict,
       {"-o", "IdentityFile=\"" + spaced.string() + "\"", "-o", "IdentitiesOnly=yes", "-p", "1", "--", "h", "cmd"}},
  };
  for (const auto& c : cases) {
    auto cmd = command(c.target, SshContext{kh, 5}, c.policy, "cmd");
    EXPECT_EQ(cmd.args, concat(options_of(c.policy, kh), c.tail));
  }
}

TEST(SshCommand, KnownHostsPathWithASpaceAndTimeout) {
  TempDir dir;
  const auto kh = dir.path() / "C B" / "known_hosts";
  // The timeout of 9, unlike the 5 used elsewhere, shows that the value is taken from the context.
  auto cmd = command({"box", "h", 22, std::nullopt, std::nullopt}, SshContext{kh, 9}, HostKeyPolicy::Strict, "x");
  EXPECT_EQ(cmd.args[11], "UserKnownHostsFile=\"" + kh.string() + "\"");
  EXPECT_EQ(cmd.args[17], "ConnectTimeout=9");
}

TEST(SshCommand, LogsTheCommandAndAnUncreatableDirectory) {
  TempDir dir;
  // A regular file stands where a directory is needed, so creating sub below it fails. command()
  // only logs this and still returns complete arguments.
  testing::write_file(dir.path() / "file", "");
  testing::LogCapture log;
  auto cmd = command({"box", "10.0.0.7", 2222, std::nullopt, std::nullopt},
                     SshContext{dir.path() / "file" / "sub" / "known_hosts", 5}, HostKeyPolicy::AcceptNew, "x");
  EXPECT_EQ(cmd.args.back(), "x");
  auto text = log.text();
  EXPECT_NE(text.find("cannot create config dir"), std::string::npos) << text;
  EXPECT_NE(text.find((dir.path() / "file" / "sub").string()), std::string::npos) << text;
  EXPECT_NE(text.find("ssh host=box address=10.0.0.7 port=2222 policy=AcceptNew"), std::string::npos) << text;
}

TEST(SshCommand, TerminalAndPasswordVariants) {
  FakeSsh fake;
  TempDir dir;
  const auto kh = (dir.path() / "known_hosts").string();
  ScopedEnv secret{{"YARVO_TEST_SECRET", "x"}};
  auto base = command({"box", "h", 22, "u", std::nullopt}, SshContext{kh, 5}, HostKeyPolicy::AcceptNew, "cmd");
  // Planted on the base so that their absence later proves something: both variants must cut the
  // environment down again, and with_tty must also clear the working directory.
  base.set_env("YARVO_TEST_SECRET", "x");
  base.cwd = "/";

  auto tty = with_tty(base);
  // ssh reads its options ahead of the host, so -t goes to the front and not after the remote
  // command.
  EXPECT_EQ(tty.args, concat({"-t"}, base.args));
  EXPECT_FALSE(tty.cwd);
  EXPECT_EQ(tty.env_value("YARVO_TEST_SECRET"), std::nullopt);
  EXPECT_EQ(fake.run(tty).first, tty.args);

  auto plain = for_password_login(base, std::nullopt);
  // Stops the test on a different size, since the fixed indexes below would then point at other
  // arguments. Only the values of the three login options change; the alias, the host key policy
  // and the known_hosts file stay as in the base.
  ASSERT_EQ(plain.args.size(), base.args.size());
  EXPECT_EQ(plain.args[1], "BatchMode=no");
  EXPECT_EQ(plain.args[3], "PreferredAuthentications=password,keyboard-interactive");
  EXPECT_EQ(plain.args[5], "NumberOfPasswordPrompts=1");
  EXPECT_EQ(plain.args[7], "HostKeyAlias=yarvo-box");
  EXPECT_EQ(plain.args[9], "StrictHostKeyChecking=accept-new");
  EXPECT_EQ(plain.args[11], "UserKnownHostsFile=" + kh);
  EXPECT_EQ(plain.env_value("YARVO_TEST_SECRET"), std::nullopt);
  EXPECT_EQ(fake.run(plain).first, plain.args);

  // With a scratch, the alias and the known_hosts file are replaced too, so a key accepted during
  // this login is stored in the scratch file and the base file is left alone.
  auto scratch = for_password_login(base, PasswordScratch{"yarvo-new", dir.path() / "scratch kh"});
  EXPECT_EQ(scratch.args[7], "HostKeyAlias=yarvo-new");
  EXPECT_EQ(scratch.args[11], "UserKnownHostsFile=\"" + (dir.path() / "scratch kh").string() + "\"");
  EXPECT_EQ(scratch.args.back(), "cmd");
}

TEST(SshCommand, SharedLoginRewritesTheSharingOptionsInPlace) {
  TempDir dir;
  const auto kh = (dir.path() / "known_hosts").string();
  const fs::path socket = dir.path() / "a b" / "s";
  auto base = command({"box", "h", 22, "u", std::nullopt}, SshContext{kh, 5}, HostKeyPolicy::Strict, "cmd");
  // Collects every argument with the prefix, so comparing against a one-element list checks the
  // value and also that the option is not repeated.
  const auto at = [&](const std::vector<std::string>& args, std::string_view prefix) {
    std::vector<std::string> found;
    for (const auto& arg : args) {
      if (arg.starts_with(prefix)) found.push_back(arg);
    }
    return found;
  };
  const std::string path_option = "ControlPath=\"" + socket.string() + "\"";

  // ssh keeps the first value of an option: each appears once, rewritten.
  auto master = master_command(base, socket);
  EXPECT_EQ(master.args.front(), "-N");
  EXPECT_EQ(at(master.args, "ControlMaster="), std::vector<std::string>{"ControlMaster=yes"});
  EXPECT_EQ(at(master.args, "ControlPath="), std::vector<std::string>{path_option});
  EXPECT_EQ(master.args.back(), "h") << "no remote command";
#if defined(__linux__) || defined(_WIN32)
  // One argument is added, -N, and one is removed, the remote command, so the size is unchanged.
  EXPECT_EQ(master.args.size(), base.args.size());
#else
  // On other platforms -o and ControlPersist=60 come on top, hence two more arguments than the
  // base.
  EXPECT_EQ(at(master.args, "ControlPersist="), std::vector<std::string>{"ControlPersist=60"});
  EXPECT_EQ(master.args.size(), base.args.size() + 2);
#endif
  EXPECT_TRUE(master.end_with_parent);

  // ControlMaster=no stays, so this command uses the socket without becoming a master itself. Only
  // the ControlPath value is replaced, and the remote command is kept.
  auto shared = through_shared_login(base, socket);
  EXPECT_EQ(at(shared.args, "ControlMaster="), std::vector<std::string>{"ControlMaster=no"});
  EXPECT_EQ(at(shared.args, "ControlPath="), std::vector<std::string>{path_option});
  EXPECT_EQ(shared.args.back(), "cmd");
  EXPECT_EQ(shared.args.size(), base.args.size());
}

TEST(SshCommand, PasswordOptionRules) {
  const PasswordScratch s{"alias2", "/tmp/kh2"};
  // BatchMode=yes is matched as a whole string: a trailing space or lower case leaves it
  // unchanged. The known_hosts option is matched by its prefix, so its value is replaced even when
  // empty. The alias and the file change only with a scratch, and arguments such as -p pass
  // through untouched.
  struct Case {
    std::string arg;
    bool with_scratch;
    std::string want;
  } cases[] = {
      {"PreferredAuthentications=publickey", false, "PreferredAuthentications=password,keyboard-interactive"},
      {"NumberOfPasswordPrompts=0", false, "NumberOfPasswordPrompts=1"},
      {"BatchMode=yes", true, "BatchMode=no"},
      {"BatchMode=yes ", false, "BatchMode=yes "},
      {"batchmode=yes", false, "batchmode=yes"},
      {"HostKeyAlias=yarvo-box", true, "HostKeyAlias=alias2"},
      {"HostKeyAlias=yarvo-box", false, "HostKeyAlias=yarvo-box"},
      {"UserKnownHostsFile=/x", true, "UserKnownHostsFile=/tmp/kh2"},
      {"UserKnownHostsFile=", true, "UserKnownHostsFile=/tmp/kh2"},
      {"UserKnownHostsFile=/x", false, "UserKnownHostsFile=/x"},
      {"-p", true, "-p"},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(password_option(c.arg, c.with_scratch ? std::optional(s) : std::nullopt), c.want) << c.arg;
  }
}

TEST(SshCommand, PassEnvNames) {
  ScopedEnv a{{"YARVO_T_A", "1"}};
  ScopedEnv b{{"YARVO_T_B", ""}};
  ScopedEnv c{{"YARVO_T_C", std::nullopt}};
  // A listed name passes if the variable is set, even to an empty value. The last list contains a
  // byte that is not valid UTF-8, which voids all of it: YARVO_T_A is set and listed there, yet it
  // does not pass.
  struct Case {
    std::optional<std::string> pass_env;
    std::vector<std::string> present;
  } cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {" YARVO_T_A , ,YARVO_T_B", {"YARVO_T_A", "YARVO_T_B"}},
      {"YARVO_T_C,YARVO_T_A", {"YARVO_T_A"}},
      {"\tYARVO_T_B\n", {"YARVO_T_B"}},
      {std::string("YARVO_T_A,\xff"), {}},
  };
  for (const auto& cs : cases) {
    ScopedEnv pass{{"YARVO_SSH_PASS_ENV", cs.pass_env}};
    spawn::ChildCommand cmd("ssh");
    // Set before the call, so the rows that expect nothing also show that variables already on the
    // command are removed unless they are listed.
    cmd.set_env("YARVO_T_A", "stale");
    restrict_env(cmd);
    std::vector<std::string> present;
    for (const auto& [name, value] : cmd.env) {
      if (name.starts_with("YARVO_T_")) present.push_back(name);
    }
    EXPECT_EQ(present, cs.present) << cs.pass_env.value_or("<unset>");
    EXPECT_TRUE(cmd.env_clear);
  }
}

TEST(SshCommand, OptionValues) {
  // Builds a value that ssh's option parser turns back into the path. White space, including a tab
  // and the wide Unicode spaces, puts the value in double quotes; quote characters get a
  // backslash, and % is doubled because ssh expands sequences such as %h. A backslash is doubled
  // only before another backslash, a quote or the closing quote, so ordinary Windows paths keep
  // theirs. In /x\\y the first backslash precedes another and becomes two, while the second
  // precedes y and stays one: three in all.
  struct Case {
    std::string path, want;
  } cases[] = {
      {R"(C:\Users\A\AppData\Local\yarvo\known_hosts)", R"(C:\Users\A\AppData\Local\yarvo\known_hosts)"},
      {"/home/u/.config/yarvo/known_hosts", "/home/u/.config/yarvo/known_hosts"},
      {R"(C:\Users\A B\known_hosts)", R"("C:\Users\A B\known_hosts")"},
      {"/home/o'brien/kh", R"(/home/o\'brien/kh)"},
      {R"(/a"b)", R"(/a\"b)"},
      {"/tmp/%h/kh", "/tmp/%%h/kh"},
      {R"(/x\\y)", R"(/x\\\y)"},
      {R"(/x\'y)", R"(/x\\\'y)"},
      {R"(C:\A B\)", R"("C:\A B\\")"},
      {R"(/x\)", R"(/x\)"},
      {"/a\tb", "\"/a\tb\""},
      {"/a\u00A0b", "\"/a\u00A0b\""},
      {"/a\u3000b", "\"/a\u3000b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(option_value(c.path), c.want) << c.path;
}

TEST(SshCommand, OptionValuesReadBackByRealSsh) {
  TempDir dir;
  const fs::path paths[] = {dir.path() / "plain" / "known_hosts", dir.path() / "o'brien" / "kh",
                            dir.path() / "a b" / "kh",           dir.path() / "%h %%" / "kh",
                            dir.path() / "q\"uote" / "k\\h",     dir.path() / "back\\ slash\\" / "x\\"};
  for (const auto& path : paths) {
    // With -G ssh prints its resulting settings and exits without connecting. Reading /dev/null as
    // the configuration keeps the user's and the system's own settings out of the result.
    spawn::ChildCommand g("ssh", {"-F", "/dev/null", "-G", "-o", "UserKnownHostsFile=" + option_value(path), "-p",
                                  "22", "--", "127.0.0.1"});
    auto r = testing::run_process(g);
    ASSERT_EQ(r.status, 0u) << path << ": " << r.err;
    // ssh prints option names in lower case. The newlines on both sides make the match cover a
    // whole line, so a cut or extended path fails.
    EXPECT_NE(r.out.find("\nuserknownhostsfile " + path.string() + "\n"), std::string::npos) << path;
  }
}

TEST(SshCommand, ToolContextPointsTheLedgerAtTheStateDirectoryFirst) {
  TempDir dir;
  Paths paths{dir.path() / "config", dir.path() / "state", std::nullopt};
  // Besides filling in the context from the config directory, this call sets the process-wide
  // ledger location in the state directory. Until a location is set, failures are not recorded.
  auto context = tool_context(paths);
  EXPECT_EQ(context.known_hosts, dir.path() / "config" / "known_hosts");
  EXPECT_EQ(context.connect_timeout, 5u);
  // The first location set in this process stays; in a process of its own
  // (as under ctest) that is this one.
  ASSERT_TRUE(attempts::location());
  if (*attempts::location() == dir.path() / "state" / "auth-failures.json") {
    // The test does not create the state directory, so recording the first failure has to.
    attempts::record_failure("box", attempts::LoginOrigin::Automatic);
    EXPECT_TRUE(fs::exists(dir.path() / "state" / "auth-failures.json"));
  }
}

TEST(SshFailureClass, ClassifiesByTheFirstMatchingRule) {
  // Case is ignored, and the order of the rules decides when several fit. A changed key comes
  // before a failed verification, since ssh prints both lines for a mismatch, and permission
  // denied comes before connection refused. The key exchange prefix must be tested before the
  // general connection messages: "Connection closed by" an address is Unreachable, but "Connection
  // closed by remote host" after kex_exchange_identification is ClosedAtKeyExchange. Mentioning a
  // host key is not enough by itself, so "is fine" gives Other.
  struct Case {
    std::string text;
    SshFailure want;
  } cases[] = {
      {"", SshFailure::Other},
      {"bash: line 1: foo: command not found\n", SshFailure::Other},
      {"WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!\nHost key verification failed.\n",
       SshFailure::HostKeyMismatch},
      {"The ED25519 host key for yarvo-box has changed,\nHost key verification failed.", SshFailure::HostKeyMismatch},
      {"the host key for yarvo-box is fine", SshFailure::Other},
      {"Host key for x: permission denied", SshFailure::AuthRefused},
      {"Host key verification failed.\r\n", SshFailure::HostKeyUnknown},
      {"HOST KEY VERIFICATION FAILED", SshFailure::HostKeyUnknown},
      {"No host key is known for yarvo-box and you have requested strict checking.", SshFailure::HostKeyUnknown},
      {"No ED25519 host key is known for yarvo-box and you have requested strict checking.\r\n"
       "Host key verification failed.\r\n",
       SshFailure::HostKeyUnknown},
      {"root@127.0.0.1: Permission denied (publickey).", SshFailure::AuthRefused},
      {"PERMISSION DENIED; connection refused", SshFailure::AuthRefused},
      {"ssh: connect to host 127.0.0.1 port 1: Connection refused", SshFailure::Unreachable},
      {"ssh: Could not resolve hostname nowhere.invalid: Name or service not known", SshFailure::Unreachable},
      {"Connection timed out during banner exchange", SshFailure::Unreachable},
      {"ssh: connect to host 10.0.0.1 port 22: No route to host", SshFailure::Unreachable},
      {"ssh: connect to host 10.0.0.1 port 22: Network is unreachable", SshFailure::Unreachable},
      {"Connection closed by 127.0.0.1 port 2222", SshFailure::Unreachable},
      // The host answered: its sshd dropped the connection before any login.
      {"kex_exchange_identification: read: Connection reset by peer", SshFailure::ClosedAtKeyExchange},
      {"kex_exchange_identification: Connection closed by remote host", SshFailure::ClosedAtKeyExchange},
      {"ssh_exchange_identification: Connection closed by remote host", SshFailure::ClosedAtKeyExchange},
      {"Connection r\u00C9set", SshFailure::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_failure(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace yarvo::ssh
