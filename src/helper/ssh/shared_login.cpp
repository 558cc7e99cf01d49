#include "helper/ssh/shared_login.hpp"

#include <signal.h>

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/fileio.hpp"
#include "base/utf8.hpp"
#include "cli/log.hpp"
#include "platform/pipe.hpp"

namespace yarvo::ssh {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSharedLoginTarget = "yarvo::ssh";
constexpr std::string_view kNoControlPath = "ControlPath=none";
#if !defined(_WIN32) && !defined(__linux__)
constexpr std::string_view kIdleEnd = "ControlPersist=60";
#endif

std::string control_path_option(const fs::path& socket) { return "ControlPath=" + option_value(socket); }

void remove_dir_quietly(const fs::path& dir) {
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace

spawn::ChildCommand master_command(const spawn::ChildCommand& command, const fs::path& socket) {
  std::vector<std::string> args{"-N"};
  args.reserve(command.args.size() + 1);
  // The last argument is the remote command, which a master has none of.
  for (std::size_t i = 0; i + 1 < command.args.size(); ++i) {
    const std::string& arg = command.args[i];
    if (arg == "ControlMaster=no") {
      args.emplace_back("ControlMaster=yes");
    } else if (arg == kNoControlPath) {
      args.push_back(control_path_option(socket));
    } else {
      args.push_back(arg);
    }
  }
#if !defined(_WIN32) && !defined(__linux__)
  // Here no signal follows this process's death to the master: left idle
  // that long by a run that died, it ends by itself. A live run's calls
  // follow one another far closer than that.
  args.insert(args.begin() + 1, {"-o", std::string(kIdleEnd)});
#endif
  spawn::ChildCommand master(command.program, std::move(args));
  restrict_env(master);
  // A run killed outright leaves no master logged in behind it.
  master.end_with_parent = true;
  return master;
}

spawn::ChildCommand through_shared_login(const spawn::ChildCommand& command, const fs::path& socket) {
  spawn::ChildCommand shared = command;
  for (auto& arg : shared.args) {
    if (arg == kNoControlPath) arg = control_path_option(socket);
  }
  return shared;
}

fs::path control_socket(const fs::path& dir) { return dir / "s"; }

void stop_master(const fs::path& socket) {
  // Only the socket matters to -O; the destination word is never reached.
  spawn::ChildCommand command("ssh", {"-o", control_path_option(socket), "-O", "exit", "yarvo-shared"});
  restrict_env(command);
  spawn::Caps caps;
  caps.out = 0;
  caps.err = 4096;
  spawn::Watch watch;
  watch.time_limit = std::chrono::seconds(10);
  auto stopped = spawn::capture(std::move(command), std::nullopt, caps, watch);
  if (!stopped) {
    log::debug(kSharedLoginTarget, "cannot run ssh to stop a shared connection",
               {{"error", stopped.error().message()}});
    return;
  }
  log::debug(kSharedLoginTarget, "asked a shared connection left behind to end",
             {{"socket", utf8::from_path(socket)},
              {"status", std::to_string(stopped.value().status)},
              {"said", utf8::lossy(stopped.value().err)}});
}

base::Result<std::unique_ptr<SharedLogin>, SharedLoginFailure> SharedLogin::open(
    const SshTarget& target, const SshContext& context, const fs::path& dir,
    const std::optional<PasswordLogin>& password) {
#ifdef _WIN32
  (void)target;
  (void)context;
  (void)dir;
  (void)password;
  return SharedLoginFailure{SshFailure::Other, "the OpenSSH client here cannot share a connection"};
#else
  if (const auto ec = fileio::create_private_dirs(dir)) {
    return SharedLoginFailure{SshFailure::Other,
                              "cannot create " + utf8::from_path(dir) + ": " + ec.message()};
  }
  const fs::path socket = control_socket(dir);
  spawn::ChildCommand login = ssh::command(target, context, HostKeyPolicy::Strict, "true");
  if (password) login = for_password_login(login, password->scratch);
  spawn::ChildCommand command = master_command(login, socket);
  command.in = spawn::Stdio::Null;
  command.out = spawn::Stdio::Null;
  command.err = spawn::Stdio::Pipe;
  auto spawned = spawn::spawn_locked(command);
  if (!spawned) {
    remove_dir_quietly(dir);
    return SharedLoginFailure{SshFailure::Other, "cannot run ssh: " + spawned.error().message()};
  }
  spawn::Child master = std::move(spawned).value();

  // The socket appears once the login went through; a master that gave up
  // has exited by then. Past the connect time-out and the key exchange, it is
  // given up on; a password takes the time the user needs to type it (the
  // helper's sshd gives up on a login left waiting long before).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(context.connect_timeout) +
                        (password ? std::chrono::seconds(600) : std::chrono::seconds(30));
  for (;;) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(socket, ec))) break;
    auto ended = master.try_wait();
    // Under ControlPersist the master leaves for the background once the
    // login went through, and its socket is there by then.
    if (ended && ended.value() && ended.value().value() == 0 && fs::exists(fs::symlink_status(socket, ec))) break;
    if (!ended || ended.value()) {
      const std::string said = utf8::lossy(platform::read_to_end(master.stderr_pipe().release()));
      std::string text(utf8::trim_white_space(said));
      if (text.empty()) text = "ssh ended before the connection was up";
      remove_dir_quietly(dir);
      return SharedLoginFailure{classify_failure(text), std::move(text)};
    }
    if (std::chrono::steady_clock::now() > deadline) {
      master.kill(SIGKILL);
      (void)master.wait();
      remove_dir_quietly(dir);
      return SharedLoginFailure{SshFailure::Unreachable, "the ssh connection timed out before it was up"};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  log::debug(kSharedLoginTarget, "shared ssh connection up",
             {{"host", target.name}, {"pid", std::to_string(master.pid())}});
  return std::unique_ptr<SharedLogin>(new SharedLogin(std::move(master), dir, socket));
#endif
}

bool SharedLogin::available() {
#ifdef _WIN32
  return false;
#else
  return true;
#endif
}

SharedLogin::~SharedLogin() {
#ifndef _WIN32
#ifndef __linux__
  // A master in the background is reached through its socket alone.
  stop_master(socket_);
#endif
  master_.kill(SIGTERM);
  (void)master_.wait();
#endif
  remove_dir_quietly(dir_);
}

}  // namespace yarvo::ssh
