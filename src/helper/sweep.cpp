/*
 * Deletes temporary files and folders whose making process has ended, going by the process id in
 * their names. sweep_dead walks the configuration and state directories; for each entry left_by
 * parses the name into a kind and a process id, and process_gone asks the system about that id. An
 * entry goes only if its name matches, its file type fits the kind and its process is gone. Errors
 * end the walk of a directory or skip an entry, and do not reach the caller.
 */
#include "helper/sweep.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>

#include "base/fileio.hpp"
#include "base/utf8.hpp"
#include "cli/log.hpp"
#include "helper/spawn.hpp"
#include "helper/ssh/shared_login.hpp"

namespace yarvo::sweep {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "yarvo::sweep";
constexpr std::string_view kScratchPrefixes[] = {"known_hosts.pending.", "known_hosts.setup.", "known_hosts.prompt."};
constexpr std::string_view kSharedLoginPrefix = "ssh-shared.";

// A process id written in decimal: digits only, not 0, within the
// platform's range.
std::optional<std::uint64_t> pid_of(std::string_view digits) {
  // An unsigned target makes from_chars refuse a minus sign, and the check of end refuses trailing
  // characters such as in "12a". The range test matters because process_gone casts the value to
  // ProcessId, and kill on POSIX takes 0 and negative ids as process groups.
  std::uint64_t pid = 0;
  const auto [end, parsed] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (digits.empty() || parsed != std::errc{} || end != digits.data() + digits.size() || pid == 0 ||
      pid > static_cast<std::uint64_t>(std::numeric_limits<spawn::ProcessId>::max())) {
    return std::nullopt;
  }
  return pid;
}

// Unlike pid_of this accepts 0 and a number of any length, as the trailing counter is only checked
// for its form and not converted.
bool is_number(std::string_view digits) {
  if (digits.empty()) return false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// STEM.tmp.PID.N with a stem of its own.
std::optional<Left> atomic_temp(std::string_view name) {
  // Read from the right, since the stem may hold dots itself: hosts.tmp.412.3 splits off 3, then
  // 412, and leaves the stem hosts.tmp. A stem of just .tmp is refused by the size test.
  const auto last = name.rfind('.');
  if (last == std::string_view::npos || !is_number(name.substr(last + 1))) return std::nullopt;
  const std::string_view rest = name.substr(0, last);
  const auto mid = rest.rfind('.');
  if (mid == std::string_view::npos) return std::nullopt;
  const std::string_view stem = rest.substr(0, mid);
  if (stem.size() <= 4 || !stem.ends_with(".tmp")) return std::nullopt;
  const auto pid = pid_of(rest.substr(mid + 1));
  if (!pid) return std::nullopt;
  return Left{Kind::AtomicTemp, *pid};
}

// .NAME.yarvo-PID-N.tmp with a name of its own.
std::optional<Left> sibling_temp(std::string_view name) {
  constexpr std::string_view marker = ".yarvo-";
  if (!name.starts_with('.') || !name.ends_with(".tmp")) return std::nullopt;
  const std::string_view inner = name.substr(0, name.size() - 4);
  const auto at = inner.rfind(marker);
  // Position 0 is the leading dot, so a marker at 1 would mean an empty name. In
  // .config.toml.yarvo-412-3.tmp it stands at 12, and the numbers are 412-3.
  if (at == std::string_view::npos || at < 2) return std::nullopt;
  const std::string_view numbers = inner.substr(at + marker.size());
  const auto dash = numbers.find('-');
  if (dash == std::string_view::npos || !is_number(numbers.substr(dash + 1))) return std::nullopt;
  const auto pid = pid_of(numbers.substr(0, dash));
  if (!pid) return std::nullopt;
  return Left{Kind::SiblingTemp, *pid};
}

// PREFIX.PID, alone or followed by "." and a suffix.
std::optional<Left> scratch(std::string_view name) {
  for (const std::string_view prefix : kScratchPrefixes) {
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = name.substr(prefix.size());
    // find returns npos when there is no further dot, and substr then takes the whole rest: 412
    // and 412.old both give 412.
    const auto pid = pid_of(rest.substr(0, rest.find('.')));
    if (!pid) return std::nullopt;
    return Left{Kind::Scratch, *pid};
  }
  return std::nullopt;
}

std::optional<Left> shared_login(std::string_view name) {
  if (!name.starts_with(kSharedLoginPrefix)) return std::nullopt;
  const auto pid = pid_of(name.substr(kSharedLoginPrefix.size()));
  if (!pid) return std::nullopt;
  return Left{Kind::SharedLogin, *pid};
}

// True only when no process of that id runs: any doubt keeps the name.
bool process_gone(std::uint64_t id) {
  const auto pid = static_cast<spawn::ProcessId>(id);
#ifdef _WIN32
  const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  // An id that no process has is reported as an invalid parameter. Another error, such as access
  // denied, can mean a live process, so the entry stays.
  if (process == nullptr) return ::GetLastError() == ERROR_INVALID_PARAMETER;
  // A process that has ended can still be opened while someone holds a handle to it. Its handle is
  // then signalled, which a wait of zero milliseconds tells without blocking.
  const bool gone = ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  ::CloseHandle(process);
  return gone;
#else
  // Signal 0 delivers nothing and only tests the id. A process of another user gives EPERM, which
  // proves that it exists, so only ESRCH counts as gone.
  return ::kill(pid, 0) != 0 && errno == ESRCH;
#endif
}

void sweep_dir(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    const auto left = left_by(utf8::from_path(path.filename()));
    if (!left) continue;
    std::error_code status_error;
    // symlink_status does not follow links, so a link named like a shared login is not taken for a
    // folder and its target is left alone.
    const bool is_dir = fs::is_directory(fs::symlink_status(path, status_error));
    // A folder only where a folder is made, and a file everywhere else.
    if (status_error || is_dir != (left->kind == Kind::SharedLogin)) continue;
    if (!process_gone(left->pid)) continue;
    log::info(kTarget, "removing what a command that ended early left", {log::text("path", utf8::from_path(path))});
    if (is_dir) {
      // The master is reached through its socket inside this folder, so it has to be stopped
      // before remove_all takes the socket away.
      const fs::path socket = ssh::control_socket(path);
      std::error_code socket_error;
      if (fs::is_socket(fs::symlink_status(socket, socket_error))) ssh::stop_master(socket);
      std::error_code ignored;
      fs::remove_all(path, ignored);
    } else {
      (void)fileio::delete_file(path);
    }
  }
}

}  // namespace

// A matcher that fails lets the next one try: known_hosts.setup.tmp.12.3 has no process id after
// its scratch prefix, yet atomic_temp reads it as AtomicTemp of process 12.
std::optional<Left> left_by(std::string_view name) {
  if (auto left = scratch(name)) return left;
  if (auto left = shared_login(name)) return left;
  if (auto left = sibling_temp(name)) return left;
  return atomic_temp(name);
}

void sweep_dead(const Paths& paths) {
  sweep_dir(paths.config);
  // Both may be the same directory, and one walk is then enough.
  if (paths.state != paths.config) sweep_dir(paths.state);
}

}  // namespace yarvo::sweep
