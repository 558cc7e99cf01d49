// The ssh command line against a real loopback sshd.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "helper/ssh/ssh.hpp"
#include "support/sshd_fixture.hpp"

namespace yarvo::ssh {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::SshdFixture;
using testing::TempDir;

// SetUp runs before each test, so each has its own sshd and its own log. run() sends the arguments
// from command() to the real ssh client, which shows whether ssh reads them as intended.
class SshAgainstSshd : public ::testing::Test {
 protected:
  void SetUp() override { box_ = SshdFixture::start(); }

  SshTarget target() const { return box_->target("box"); }
  // Waits for ssh to exit and returns its status and output. The connect timeout is 5 seconds.
  ProcessResult run(const SshTarget& t, const fs::path& known_hosts, HostKeyPolicy policy,
                    const std::string& remote = "echo ok") const {
    return testing::run_process(command(t, SshContext{known_hosts, 5}, policy, remote));
  }

  std::unique_ptr<SshdFixture> box_;
  TempDir dir_{"yarvo-ssh-test"};
};

TEST_F(SshAgainstSshd, PinnedKeyUnderTheAliasIsAcceptedWithEveryOption) {
  // The space in the directory name makes the option value need quoting. The key is pinned under
  // yarvo-box, so strict checking passes only if ssh looks up the alias and not the loopback
  // address.
  const auto kh = dir_.path() / "config dir" / "known_hosts";
  testing::write_file(kh, box_->known_hosts_line("yarvo-box"));
  auto r = run(target(), kh, HostKeyPolicy::Strict);
  EXPECT_EQ(r.status, 0u) << r.err;
  EXPECT_EQ(r.out, "ok\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(SshAgainstSshd, AcceptNewWritesOneClearTextLineUnderTheAlias) {
  const auto kh = dir_.path() / "scratch";
  testing::write_file(kh, "");
  // ssh exits with the remote command's status, so 7 shows that the login worked and the command
  // ran. Comparing the whole file rules out a hashed name or an extra entry for the address.
  auto r = run(target(), kh, HostKeyPolicy::AcceptNew, "exit 7");
  EXPECT_EQ(r.status, 7u) << r.err;
  EXPECT_EQ(testing::read_file(kh), box_->known_hosts_line("yarvo-box"));
}

TEST_F(SshAgainstSshd, ConcurrentCommandsUseTwoConnectionsAndNoControlSocket) {
  const auto kh = dir_.path() / "known_hosts";
  testing::write_file(kh, box_->known_hosts_line("yarvo-box"));
  ProcessResult a, b;
  // The sleeps make the commands overlap, which is when a shared connection could be used. Each
  // thread fills its own result, read only after both joins.
  std::thread ta([&] { a = run(target(), kh, HostKeyPolicy::Strict, "sleep 0.3; echo a"); });
  std::thread tb([&] { b = run(target(), kh, HostKeyPolicy::Strict, "sleep 0.3; echo b"); });
  ta.join();
  tb.join();
  EXPECT_EQ(a.out, "a\n") << a.err;
  EXPECT_EQ(b.out, "b\n") << b.err;
  EXPECT_EQ(box_->count_in_log("Accepted publickey"), 2u);
  for (const auto& root : {dir_.path(), box_->dir()}) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) EXPECT_FALSE(entry.is_socket()) << entry.path();
  }
}

// A listener on 127.0.0.1 that accepts once, takes the client's version line
// and then closes (or resets) the connection without answering. Reading
// first keeps the two apart: a socket closed with unread data resets.
class RudeListener {
 public:
  // Port 0 lets the kernel pick a free port, which getsockname reads back. The socket listens
  // before the constructor returns, so a client can connect at once and wait in the backlog until
  // accept.
  explicit RudeListener(bool reset) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, reset] {
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      char c = 0;
      while (::read(conn, &c, 1) == 1 && c != '\n') {
      }
      if (reset) {
        // Lingering with a timeout of zero makes close send a reset instead of a normal end of
        // stream.
        linger hard{1, 0};
        ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      }
      ::close(conn);
    });
  }
  // accept is still waiting if no client came. On Linux, shutting down the listening socket makes
  // it fail, so the thread returns and can be joined. The descriptor is closed last because the
  // thread uses it until then.
  ~RudeListener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Lets the kernel assign a port, then closes the socket without ever listening on it, so
// connecting there is refused.
std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST_F(SshAgainstSshd, RealFailuresClassify) {
  const auto pinned = dir_.path() / "pinned";
  testing::write_file(pinned, box_->known_hosts_line("yarvo-box"));

  // Another key pinned under the alias: the client's own public key will do.
  const auto other = dir_.path() / "other";
  // A public key file starts with the key type and the encoded key, the same fields that follow
  // the host name in a known_hosts line.
  testing::write_file(other, "yarvo-box " + testing::read_file(box_->public_key_file()));
  const auto empty = dir_.path() / "empty";
  testing::write_file(empty, "");

  // A key the host never authorised.
  const auto stranger = dir_.path() / "stranger";
  auto keygen = testing::run_process(
      spawn::ChildCommand("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", stranger.string()}));
  ASSERT_EQ(keygen.status, 0u) << keygen.err;
  // Everything else stays valid, and the table pairs it with the pinned host key, so
  // authentication is the step that fails.
  auto refused = target();
  refused.identity = stranger;

  // Each listener accepts a single connection, so it can serve only one row of the table.
  RudeListener closer(false), resetter(true);
  auto at = [&](std::uint16_t port) {
    auto t = target();
    t.port = port;
    return t;
  };

  struct Case {
    const char* what;
    SshTarget target;
    fs::path known_hosts;
    SshFailure want;
  } cases[] = {
      {"another key pinned", target(), other, SshFailure::HostKeyMismatch},
      {"nothing pinned", target(), empty, SshFailure::HostKeyUnknown},
      {"key not authorised", refused, pinned, SshFailure::AuthRefused},
      {"closed port", at(closed_port()), pinned, SshFailure::Unreachable},
      // Something answered: as sshd that drops a connection (MaxStartups) or
      // a port forward with nothing behind it does.
      {"closed at once", at(closer.port()), pinned, SshFailure::ClosedAtKeyExchange},
      {"reset", at(resetter.port()), pinned, SshFailure::ClosedAtKeyExchange},
  };
  for (const auto& c : cases) {
    // ssh uses 255 for its own errors, which sets these apart from a failing remote command.
    // Comparing names instead of enum values makes a mismatch readable.
    auto r = run(c.target, c.known_hosts, HostKeyPolicy::Strict);
    EXPECT_EQ(r.status, 255u) << c.what << ": " << r.err;
    EXPECT_EQ(debug_name(classify_failure(r.err)), debug_name(c.want)) << c.what << ": " << r.err;
  }
}

}  // namespace
}  // namespace yarvo::ssh
