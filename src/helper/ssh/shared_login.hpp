#pragma once
// One ssh connection held open for a series of calls: OpenSSH's master mode,
// its control socket in a directory of its own readable by the user alone.
// Two commands use it. The undo of an ssh setup: the walk over the helper's
// journal removes the very key line it logs in with, so each later call must
// ride the login made before the line went. And an ssh setup over a password
// login: ssh asks for the password once, for the connection, and not once
// per call. Every other ssh command keeps ControlMaster=no and
// ControlPath=none.
//
// The master is a child of this process in its foreground process group (no
// `ssh -f`), so Ctrl-C reaches it too; it is stopped by its pid and its
// directory removed on every way out. A run killed outright takes the master
// with it all the same: on Linux through the parent-death signal, elsewhere
// (macOS) through an idle time-out of the master's own (ControlPersist); the
// directory left behind is the dead-pid sweep's.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "helper/spawn.hpp"
#include "helper/ssh/ssh.hpp"
#include "error/ssh_failure.hpp"

namespace yarvo::ssh {

// A login by the account's password instead of a key: ssh asks for it (on
// the terminal, or through SSH_ASKPASS) once, for the whole connection.
// `scratch` as for ssh::for_password_login.
struct PasswordLogin {
  std::optional<PasswordScratch> scratch;
};

// Why the shared connection did not come up: the class of ssh's failure and
// its text.
struct SharedLoginFailure {
  SshFailure failure = SshFailure::Other;
  std::string text;
};

class SharedLogin {
 public:
  // Logs in once (key login, or `password` when given; strict host-key
  // checking) and keeps the connection; the control socket lives in `dir`,
  // which must not exist yet and is created 0700. Waits until the socket is
  // there, or ssh gave up.
  static base::Result<std::unique_ptr<SharedLogin>, SharedLoginFailure> open(
      const SshTarget& target, const SshContext& context, const std::filesystem::path& dir,
      const std::optional<PasswordLogin>& password = std::nullopt);
  // Whether this system's OpenSSH client can share a connection (the
  // Windows one cannot).
  static bool available();

  ~SharedLogin();
  SharedLogin(const SharedLogin&) = delete;
  SharedLogin& operator=(const SharedLogin&) = delete;

  const std::filesystem::path& control_path() const { return socket_; }

 private:
  SharedLogin(spawn::Child master, std::filesystem::path dir, std::filesystem::path socket)
      : master_(std::move(master)), dir_(std::move(dir)), socket_(std::move(socket)) {}

  spawn::Child master_;
  std::filesystem::path dir_;
  std::filesystem::path socket_;
};

// The command of the master itself: `-N` (no remote command), ControlMaster
// on and the control socket in place of ControlPath=none, the remote command
// dropped. The options are rewritten in place, since ssh keeps the first
// value of an option given twice.
spawn::ChildCommand master_command(const spawn::ChildCommand& command, const std::filesystem::path& socket);

// A command that runs over the master's connection: ControlPath=none becomes
// the socket (ControlMaster stays no, so no call ever starts a master).
spawn::ChildCommand through_shared_login(const spawn::ChildCommand& command, const std::filesystem::path& socket);

// The control socket of the master whose directory is `dir`.
std::filesystem::path control_socket(const std::filesystem::path& dir);

// Tells the master listening on `socket` to end (`ssh -O exit` through the
// socket): the way out for a master whose command was killed before it could
// stop it. A socket no master listens on is no error; nothing is reported.
void stop_master(const std::filesystem::path& socket);

}  // namespace yarvo::ssh
