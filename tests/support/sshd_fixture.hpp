#pragma once
// Loopback ssh helper hosts for tests: each SshdFixture is a real
// /usr/sbin/sshd on 127.0.0.x (a free port; two hosts on different addresses
// may share a port number) with its own ed25519 host key, its own client key
// in its own authorized_keys, its own PidFile and log, and its own HOME, so
// its own helper-side state root. Started by tests/support/sshd_fixture.sh,
// which also starts a host by hand (`sshd_fixture.sh start DIR`).
//
//   auto box = yarvo::testing::SshdFixture::start();     // throws on failure
//   box->run("echo ok");                                  // {0, "ok\n", ""}
//   box->host(), box->port(), box->user()                 // where and as whom
//   box->identity_file()                                  // client private key
//   box->known_hosts_file()                               // pins "[host]:port"
//   box->known_hosts_line("yarvo-box")                    // a pin under an alias
//   box->target("box")                                    // an ssh::SshTarget for it
//   box->fingerprint()                                    // "SHA256:..."
//   box->state_root()                                     // the host's HOME
//   box->hard_stop();                                     // drop every live connection
//   box->restart();                                       // and listen again, same port and keys
//   box->play_windows(pwsh);                              // `powershell` runs the real pwsh
//
// Never touches ~/.ssh: the client key is passed explicitly (or through an
// SshAgent of the test's own), and known_hosts files are the test's own.
// Every session runs the host's wrapper (ForceCommand): HOME is state_root(),
// TMPDIR is tmp_dir() (so what a killed session leaves there goes with the
// host), PATH is bin_dir() (persona shims, see add_shim) then the system
// directories, banner text (set_banner) is printed first, then
// `/bin/sh -c "$SSH_ORIGINAL_COMMAND"`. A persona may replace the wrapper
// (wrapper_path()) entirely.
//
// An ordinary helper (Options::login_shell, as root) is the road users live
// on, where the tool runs as nobody but itself: sshd started as root with
// its own defaults (privilege separation: a root-owned `sshd: USER [priv]`
// above the account's `sshd: USER@notty`; MaxStartups, penalties and the
// environment as sshd has them), no wrapper, and a non-root account made
// for the host and removed with it, whose login shell (bash execs a lone
// command, dash forks it) and start-up files from /etc/skel are its own,
// whose home is state_root(). Files a test puts there are the account's
// once handed over (hand_over). With Options::hidepid sshd runs in a mount
// namespace of its own under a fresh /proc mounted hidepid=2, where a
// session cannot read sshd's processes for it. Nothing of the wrapper's
// exists there: add_shim, set_banner and play_windows throw.
//
// Safe under `ctest -j`: every host lives in its own mkdtemp directory and
// retries ports until sshd binds. The destructor kills, by pid, the host's
// sshd, its sessions and anything they left running, then removes the
// directory. Works as root (creates /run/sshd) or as an ordinary user.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "helper/ssh/ssh.hpp"
#include "support/process.hpp"

namespace yarvo::testing {

class SshdFixture {
 public:
  struct Options {
    std::string address = "127.0.0.1";  // any 127.0.0.x
    std::uint16_t port = 0;               // 0: a free one; else this one (another address's port)
    bool home_keys = false;               // sshd also reads state_root()/.ssh/authorized_keys
    std::string login_user = {};          // log in as this account (root only); empty: the running user
    bool password_login = false;          // sshd also takes the account's password
    std::string login_shell = {};         // an ordinary helper whose account logs in with this shell
    bool hidepid = false;                 // an ordinary helper under a /proc mounted hidepid=2
  };

  static std::unique_ptr<SshdFixture> start() { return start(Options{}); }
  static std::unique_ptr<SshdFixture> start(const Options& options);
  ~SshdFixture();
  SshdFixture(const SshdFixture&) = delete;
  SshdFixture& operator=(const SshdFixture&) = delete;

  const std::string& host() const { return address_; }
  std::uint16_t port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path identity_file() const { return dir_ / "client_ed25519"; }
  std::filesystem::path public_key_file() const { return dir_ / "client_ed25519.pub"; }
  std::filesystem::path known_hosts_file() const { return dir_ / "known_hosts"; }
  std::filesystem::path authorized_keys_file() const {
    return ordinary_ ? dir_ / "home/.ssh/authorized_keys" : dir_ / "authorized_keys";
  }
  std::filesystem::path state_root() const { return dir_ / "home"; }
  std::filesystem::path bin_dir() const { return dir_ / "bin"; }
  std::filesystem::path tmp_dir() const { return dir_ / "tmp"; }
  std::filesystem::path wrapper_path() const { return dir_ / "wrapper"; }
  std::filesystem::path log_file() const { return dir_ / "sshd.log"; }

  // This host as the tool's ssh target under `name`, with the fixture's user
  // and client key (pin known_hosts_line("yarvo-" + name) to reach it).
  ssh::SshTarget target(const std::string& name) const {
    return ssh::SshTarget{name, address_, port_, user_, identity_file()};
  }

  // "ssh-ed25519 AAAA..." of the host key, and the same behind an alias as
  // one known_hosts line (with a final newline).
  const std::string& host_key_line() const { return host_key_; }
  std::string known_hosts_line(std::string_view alias) const;
  const std::string& fingerprint() const { return fingerprint_; }

  // The sshd log so far, and how many times `needle` occurs in it.
  std::string sshd_log() const;
  std::size_t count_in_log(std::string_view needle) const;

  // Whether this is an ordinary helper (Options::login_shell).
  bool ordinary() const { return ordinary_; }
  // Gives `path` (and all beneath it) to the account the sessions log in
  // as, as if its sessions had made it; does nothing but on an ordinary
  // helper, whose account is not the one that runs the tests.
  void hand_over(const std::filesystem::path& path) const;

  // Runs a command on the host with the fixture's own client options
  // (-F /dev/null, identity_file(), known_hosts_file(), BatchMode).
  ProcessResult run(const std::string& command, std::string_view input = {}) const;

  // Adds an executable to bin_dir(), first on the sessions' PATH.
  void add_shim(const std::string& name, std::string_view script) const;
  // Makes the host a Windows helper as far as pwsh off Windows can play
  // one: `powershell` on the sessions' PATH is the real pwsh at `pwsh`
  // (telemetry and update checks off), so the tool's encoded stubs install
  // and run the real remote.ps1 under HOME. What only Windows has (job
  // objects, change times, the registry) the script does without here.
  void play_windows(const std::string& pwsh) const;
  // Text printed by the wrapper before the command runs (empty removes it).
  void set_banner(std::string_view text) const;
  // The same on stderr, as `echo note >&2` in a ~/.bashrc prints.
  void set_banner_err(std::string_view text) const;
  // Replaces the authorized keys (empty text: every key is refused).
  void set_authorized_keys(std::string_view text) const;

  // Kills the host's sshd, its sessions and what they started: live
  // connections drop at once. The destructor does the same.
  void hard_stop();
  // Starts a stopped host again on its address and port, with its keys and
  // HOME as they were; throws when sshd does not come up.
  void restart();
  bool running() const { return running_; }

 private:
  SshdFixture() = default;
  void stop_host(const char* verb);
  void need_wrapper(const char* what) const;

  std::filesystem::path dir_;
  std::string address_;
  std::uint16_t port_ = 0;
  std::string user_;
  std::string host_key_;
  std::string fingerprint_;
  bool running_ = false;
  bool ordinary_ = false;
};

// Why an ordinary helper (`hidepid`: one under a /proc mounted hidepid=2)
// cannot be started here, empty when it can: its account is made here and
// its sshd runs as root, so it needs root, useradd and userdel, and for
// hidepid=2 unshare.
std::string no_ordinary_helper(bool hidepid);

// Whether the suite runs as CI runs it (CI=true): there a test that lacks
// what it needs fails instead of skipping.
bool under_ci();

// Skips the test when no ordinary helper can be started here; fails it under
// CI=true.
#define YARVO_NEED_ORDINARY_HELPER(hidepid)                                            \
  do {                                                                                 \
    if (const std::string why = ::yarvo::testing::no_ordinary_helper(hidepid); !why.empty()) { \
      if (::yarvo::testing::under_ci()) FAIL() << "CI=true and " << why;              \
      GTEST_SKIP() << why;                                                            \
    }                                                                                  \
  } while (false)

// An ssh-agent of the test's own (`ssh-agent -D -a SOCK`), stopped by pid
// when destroyed. Give its socket() to a child as SSH_AUTH_SOCK.
class SshAgent {
 public:
  static std::unique_ptr<SshAgent> start();
  ~SshAgent();
  SshAgent(const SshAgent&) = delete;
  SshAgent& operator=(const SshAgent&) = delete;

  const std::filesystem::path& socket() const { return socket_; }
  // ssh-add of a private key file; throws on failure.
  void add(const std::filesystem::path& key) const;

 private:
  SshAgent() = default;
  std::unique_ptr<TempDir> dir_;
  std::filesystem::path socket_;
  std::unique_ptr<spawn::Child> child_;
};

// A system account with a known password, for hosts that allow password
// logins: created (or its password set) once, which needs root. Throws with
// the reason when it cannot be had, for the test to skip on.
struct PasswordAccount {
  std::string user;
  std::string password;
};
PasswordAccount password_account();

// A loopback port nothing listens on: bound for a moment, then closed.
std::uint16_t dead_port();

// Path of tests/support/sshd_fixture.sh.
std::filesystem::path sshd_fixture_script();

}  // namespace yarvo::testing
