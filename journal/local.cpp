/*
 * Carries out the System operations on the running machine. LocalSystem's methods mostly forward:
 * file and ssh key work goes to the free functions in namespace local, registry and user
 * environment work to local_windows with the registry the object holds. File writes and copies
 * both end in replace_with, which builds a sibling file and swaps it in. Key creation runs
 * ssh-keygen through a ProcessRunner and blocks until the child has ended. Failures travel back as
 * SystemError values, and a deletion whose target is already gone counts as success.
 */
#include "journal/local.hpp"

#include <atomic>

#include <fmt/format.h>

#include "base/fileio.hpp"
#include "base/program.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "journal/clock.hpp"
#include "journal/events.hpp"
#include "journal/local_windows.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace yarvo::journal {

namespace {

constexpr std::string_view kLocalTarget = "yarvo_journal::local";
// The feature named in the Unsupported error for resource kinds other than SshKeyPair.
constexpr std::string_view kExternalResources = "external resources";

using fileio::last_error;

void event(events::Level level, std::string_view message, events::Fields fields) {
  events::emit(level, kLocalTarget, message, fields);
}

SystemError io(const std::filesystem::path& path, std::error_code ec) { return SystemError::Io{path, ec}; }

SystemError unsupported(std::string_view feature) { return SystemError::Unsupported{std::string(feature)}; }

std::string sha256_hex(std::string_view data) { return sha256::hex(data); }

// The file a write lands in: a symbolic link is followed, so the link stays
// a link and its target gets the new contents.
std::filesystem::path resolve_links(std::filesystem::path path) {
  // The hop limit ends a cycle of links. After 40 hops the path reached so far is returned, even
  // if it is still a link.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    // symlink_status looks at the link itself, where status would look through it. A path that
    // does not exist is no link either, so the name of a file yet to be created comes back
    // unchanged.
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) break;
    const auto link = std::filesystem::read_symlink(path, ec);
    if (ec) break;
    // A relative link target counts from the link's own directory, not the working directory:
    // /etc/a pointing to ../opt/b gives /etc/../opt/b.
    path = link.is_absolute() ? link : path.parent_path() / link;
  }
  return path;
}

// Shared by every write in the process. It is atomic so that two threads replacing the same target
// still get different temporary names.
std::atomic<std::uint64_t> temp_counter{0};

// A new sibling name for `target`, unique within this process.
std::filesystem::path sibling_temp(const std::filesystem::path& target) {
  // The temporary must sit in the target's directory, because a rename replaces a file only within
  // one file system. A bare file name has no parent, hence ".".
  const auto dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  // For /etc/hosts in process 812 with the counter at 3 this gives /etc/.hosts.yarvo-812-3.tmp.
  // The process id keeps two running processes apart, the counter two writes of one process.
  return dir / fmt::format(".{}.yarvo-{}-{}.tmp", target.filename().string(), current_process_id(),
                           temp_counter.fetch_add(1));
}

// Replaces the target with the data through a new sibling file; it gets the
// mode of `mode_from` while that exists, else what the umask gives a new
// file of the user's. The error is the failing call's.
std::error_code replace_with(const std::filesystem::path& target, std::string_view data,
                             const std::filesystem::path& mode_from) {
  auto replaced = fileio::replace_atomic(target, sibling_temp(target), data, {mode_from, false});
  // An empty error_code tests false, which is why callers can write `if (const auto ec =
  // replace_with(...))`.
  return replaced ? std::error_code() : replaced.error().code;
}

// Returns an owned string, so the result outlives a temporary passed in, such as the output of
// utf8::lossy.
std::string trim(std::string_view text) { return std::string(utf8::trim_white_space(text)); }

#ifdef _WIN32

// The command line of one program: each argument quoted as CommandLineToArgvW
// reads it back, so an empty argument stays an argument.
std::wstring quote_argument(const std::wstring& arg) {
  // Without white space or a quote, backslashes are read literally, so C:\a\b goes through as it
  // is.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  // Backslashes are counted and held back, because how they must be written depends on the
  // character that follows the run.
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Before a quote, n backslashes become 2n+1: n literal ones and one that escapes the quote, so
    // one backslash and a quote turn into three and a quote. Before other characters the run stays
    // as it was.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

// Captures stderr through a pipe and drains it to the end before waiting for the process. Waiting
// first could hang for good, since a child blocked on a full pipe never exits.
class WindowsRunner : public ProcessRunner {
 public:
  base::Result<Outcome, std::error_code> run(const std::string& program, const std::vector<std::string>& args) override {
    // wchar_t is 16 bits wide on Windows, so the UTF-16 units carry over one to one.
    const auto wide = [](const std::string& text) {
      const std::u16string units = local_windows::to_utf16(text);
      return std::wstring(units.begin(), units.end());
    };
    // Found through PATH only: CreateProcessW's own search would try the
    // current directory first.
    const auto application = program::find_on_path(program);
    if (!application) return std::error_code(ERROR_FILE_NOT_FOUND, std::system_category());
    // The child still sees the name as the caller gave it in argv[0], while the resolved path
    // selects the executable. The string is not const because CreateProcessW may write into its
    // command line buffer.
    std::wstring command = quote_argument(wide(program));
    for (const auto& arg : args) command += L" " + quote_argument(wide(arg));
    // TRUE makes the handles created with this structure inheritable, which the child needs for
    // its three standard handles.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return fileio::last_error();
    // The pipe call made both ends inheritable. The child only needs the write end, so inheritance
    // is withdrawn from the read end.
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    HANDLE null_in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                                 nullptr);
    HANDLE null_out = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                  OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_in;
    startup.hStdOutput = null_out;
    startup.hStdError = write_end;
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(application->c_str(), command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                        nullptr, &startup, &process);
    // Taken before the CloseHandle calls below, which may replace the thread's last error.
    const std::error_code start_error = started ? std::error_code() : fileio::last_error();
    // The parent's write end has to be closed before the read loop: while it is open the pipe
    // never reports its end and ReadFile would wait forever.
    CloseHandle(write_end);
    CloseHandle(null_in);
    CloseHandle(null_out);
    if (!started) {
      CloseHandle(read_end);
      return start_error;
    }
    Outcome outcome;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(read_end, buffer, sizeof buffer, &n, nullptr) && n > 0) outcome.stderr_bytes.append(buffer, n);
    CloseHandle(read_end);
    // The pipe can end before the process does, as a child may close stderr early, so the exit
    // code is only asked for after this wait.
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    // Codes above INT_MAX turn negative here, 0xC0000005 for one, so failure is "not 0" rather
    // than "greater than 0".
    outcome.exit_code = static_cast<int>(code);
    return outcome;
  }
};

using PlatformRunner = WindowsRunner;

#else

// The same contract over posix_spawnp: read stderr to its end first, then reap the child, so that
// a full pipe cannot stall both sides.
class PosixRunner : public ProcessRunner {
 public:
  base::Result<Outcome, std::error_code> run(const std::string& program, const std::vector<std::string>& args) override {
    int pipe_fds[2];
    // O_CLOEXEC closes both pipe ends in the child at exec, including a child that another thread
    // starts meanwhile. The copy made on descriptor 2 below does not carry the flag and stays
    // open.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return last_error();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    std::vector<char*> argv;
    // argv borrows the strings of `program` and `args`, which outlive the call. The const_cast
    // only satisfies the C signature.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp returns the error number itself instead of reporting through errno, so
    // `spawned` is what goes into the error code.
    const int spawned = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
      ::close(pipe_fds[0]);
      return std::error_code(spawned, std::system_category());
    }
    Outcome outcome;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // Zero means that every write end is closed. Another read error also ends the capture; the
      // bytes so far are kept and the child is still reaped below.
      if (n <= 0) break;
      outcome.stderr_bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    // Waiting also reaps the child, which would otherwise stay behind as a zombie. A signal that
    // interrupts the wait just restarts it.
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return last_error();
    }
    // A child killed by a signal gets 128 plus the signal number, as shells report it: SIGKILL (9)
    // gives 137. A normal exit keeps its own code.
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
  }
};

using PlatformRunner = PosixRunner;

#endif

}  // namespace

// One runner without fields serves all callers. It is built on first use and lives until the
// process ends, so the reference can be stored.
ProcessRunner& default_runner() {
  static PlatformRunner runner;
  return runner;
}

namespace local {

SystemError io_error(const std::filesystem::path& path, std::error_code ec) {
  // NotFound carries only the path; the original error code is dropped.
  if (is_not_found(ec)) return SystemError::NotFound{path.string()};
  return io(path, ec);
}

// An absent file gives an empty optional, an existing file without content an empty string.
// Callers must keep the two apart.
SysResult<std::optional<std::string>> read_file(const std::filesystem::path& path) {
  auto data = fileio::read_regular(path);
  if (!data) {
    if (is_not_found(data.error())) return std::optional<std::string>();
    return io(path, data.error());
  }
  // Text is returned exactly as stored or not at all: bytes that are no valid UTF-8 are an error,
  // not replaced.
  if (!utf8::is_valid(data.value())) return io(path, std::make_error_code(std::errc::illegal_byte_sequence));
  return std::optional<std::string>(std::move(data).value());
}

// Hashes the raw bytes, so unlike read_file it also accepts files that are not UTF-8.
SysResult<std::optional<std::string>> file_sha256(const std::filesystem::path& path) {
  auto data = fileio::read_regular(path);
  if (!data) {
    if (is_not_found(data.error())) return std::optional<std::string>();
    return io(path, data.error());
  }
  return std::optional<std::string>(sha256_hex(data.value()));
}

SysResult<void> write_file(const std::filesystem::path& path, const std::string& contents) {
  event(events::Level::Debug, "local: write file", {{"path", path.string()}});
  // Written beside the target and renamed over it, so a failure half-way
  // (a full disk) leaves the old contents, not a truncated file.
  const auto target = resolve_links(path);
  // The target is its own mode source, so an existing file keeps its mode. The error names the
  // caller's path, not the one the links led to.
  if (const auto ec = replace_with(target, contents, target)) return io(path, ec);
  return {};
}

SysResult<void> remove_file(const std::filesystem::path& path) {
  event(events::Level::Debug, "local: remove file", {{"path", path.string()}});
  if (const auto ec = fileio::delete_file(path); ec && !is_not_found(ec)) return io(path, ec);
  return {};
}

SysResult<void> copy_file(const std::filesystem::path& source, const std::filesystem::path& destination) {
  event(events::Level::Debug, "local: copy file", {{"src", source.string()}, {"dest", destination.string()}});
  // Every failure names the destination, the source's included. The copy
  // goes through a sibling file, so a failed one leaves nothing half-copied.
  auto data = fileio::read_regular(source);
  // The whole source is in memory before the destination is touched, so an unreadable source
  // changes nothing.
  if (!data) return io_error(destination, data.error());
  // The mode comes from the source here, not from an existing destination. The destination is also
  // passed on without resolve_links, unlike in write_file.
  if (const auto ec = replace_with(destination, data.value(), source)) {
    return io_error(destination, ec);
  }
  return {};
}

SysResult<void> create_dir(const std::filesystem::path& path) {
  event(events::Level::Debug, "local: create dir", {{"path", path.string()}});
  if (const auto ec = fileio::make_dir(path)) return io_error(path, ec);
  return {};
}

bool dir_exists(const std::filesystem::path& path) {
  std::error_code ec;
  // Follows links. With the error_code overload a failed lookup, such as denied access, answers
  // false instead of throwing.
  return std::filesystem::is_directory(path, ec);
}

// A missing directory is a NotFound error here, not an empty one.
SysResult<bool> dir_is_empty(const std::filesystem::path& path) {
  auto empty = fileio::dir_is_empty(path);
  if (!empty) return io_error(path, empty.error());
  return empty.value();
}

SysResult<void> remove_dir(const std::filesystem::path& path) {
  event(events::Level::Debug, "local: remove dir", {{"path", path.string()}});
  const auto ec = fileio::remove_empty_dir(path);
  if (!ec || is_not_found(ec)) return {};
  // Content is never deleted along with the directory. InvalidState lets the caller tell this
  // refusal from an I/O failure.
  if (fileio::is_dir_not_empty(ec)) {
    return SystemError(SystemError::InvalidState{fmt::format("{} is not empty", path.string())});
  }
  return io(path, ec);
}

SysResult<bool> resource_exists(ResourceKind kind, const std::string& name) {
  if (kind != ResourceKind::SshKeyPair) return unsupported(kExternalResources);
  const auto is_file = [](const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec);
  };
  // Both halves must be there as regular files; a private key without its .pub counts as no pair.
  return is_file(name) && is_file(name + ".pub");
}

SysResult<void> create_key_pair(ProcessRunner& runner, ResourceKind kind, const std::string& name,
                                const std::string& spec) {
  if (kind != ResourceKind::SshKeyPair) return unsupported(kExternalResources);
  event(events::Level::Info, "local: create ssh key pair", {{"key", name}, {"comment", spec}});
  // -f names the private key file and ssh-keygen puts the public half at name.pub, the two paths
  // that resource_exists and delete_key_pair use. `spec` becomes the key's comment.
  auto ran = runner.run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", spec, "-f", name});
  // Failing to start ssh-keygen is an Io error on the key's path; a run that ends with a non-zero
  // code is InvalidState with its stderr text.
  if (!ran) return io(name, ran.error());
  if (ran.value().exit_code != 0) {
    return SystemError(SystemError::InvalidState{
        fmt::format("ssh-keygen failed: {}", trim(utf8::lossy(ran.value().stderr_bytes)))});
  }
  return {};
}

SysResult<void> delete_key_pair(ResourceKind kind, const std::string& name) {
  if (kind != ResourceKind::SshKeyPair) return unsupported(kExternalResources);
  event(events::Level::Info, "local: delete ssh key pair", {{"key", name}});
  // The private key goes first, and a real failure stops before the next file. Since missing files
  // are skipped, calling again after a partial failure finishes the job.
  for (const std::string& file : {name, name + ".pub"}) {
    if (const auto ec = fileio::delete_file(file); ec && !is_not_found(ec)) return io(file, ec);
  }
  return {};
}

}  // namespace local

// Both defaults are function-local statics, so they outlive the stored references in ordinary use.
LocalSystem::LocalSystem() : LocalSystem(local_windows::platform_registry(), default_runner()) {}

LocalSystem::LocalSystem(local_windows::RegistryApi& registry, ProcessRunner& runner)
    : registry_(registry), runner_(runner) {}

SysResult<std::optional<std::string>> LocalSystem::read_file(const std::filesystem::path& path) {
  return local::read_file(path);
}
SysResult<void> LocalSystem::write_file(const std::filesystem::path& path, const std::string& contents) {
  return local::write_file(path, contents);
}
SysResult<void> LocalSystem::remove_file(const std::filesystem::path& path) { return local::remove_file(path); }
SysResult<void> LocalSystem::copy_file(const std::filesystem::path& source, const std::filesystem::path& destination) {
  return local::copy_file(source, destination);
}
SysResult<std::optional<std::string>> LocalSystem::file_sha256(const std::filesystem::path& path) {
  return local::file_sha256(path);
}
SysResult<void> LocalSystem::create_dir(const std::filesystem::path& path) { return local::create_dir(path); }
// The plain bool is wrapped as a success, so this call never reports an error.
SysResult<bool> LocalSystem::dir_exists(const std::filesystem::path& path) { return local::dir_exists(path); }
SysResult<bool> LocalSystem::dir_is_empty(const std::filesystem::path& path) { return local::dir_is_empty(path); }
SysResult<void> LocalSystem::remove_dir(const std::filesystem::path& path) { return local::remove_dir(path); }
// File modes and ACLs are answered with Unsupported on every platform, Windows and POSIX alike.
SysResult<std::uint32_t> LocalSystem::file_mode(const std::filesystem::path&) { return unsupported("unix modes"); }
SysResult<void> LocalSystem::set_mode(const std::filesystem::path&, std::uint32_t) { return unsupported("unix modes"); }
SysResult<std::string> LocalSystem::file_acl(const std::filesystem::path&) { return unsupported("ACLs"); }
SysResult<void> LocalSystem::set_acl(const std::filesystem::path&, const std::string&) { return unsupported("ACLs"); }

// Opening for reading is the test: a missing key gives false, while other failures, such as denied
// access, stay errors.
SysResult<bool> LocalSystem::key_exists(const std::string& key) {
  auto opened = local_windows::open_key(registry_, key, local_windows::kKeyRead);
  if (!opened) return std::move(opened).error();
  return opened.value().has_value();
}
// Despite its name, key_counts answers whether the key has neither subkeys nor values.
SysResult<bool> LocalSystem::key_is_empty(const std::string& key) { return local_windows::key_counts(registry_, key); }
SysResult<void> LocalSystem::create_key(const std::string& key) { return local_windows::create_key(registry_, key); }
SysResult<void> LocalSystem::remove_key(const std::string& key) { return local_windows::remove_key(registry_, key); }
SysResult<std::optional<RegValue>> LocalSystem::read_value(const std::string& key, const std::string& name) {
  return local_windows::read_value(registry_, key, name);
}
SysResult<void> LocalSystem::set_value(const std::string& key, const std::string& name, const RegValue& value) {
  return local_windows::set_value(registry_, key, name, value);
}
SysResult<void> LocalSystem::delete_value(const std::string& key, const std::string& name) {
  return local_windows::delete_value(registry_, key, name);
}
SysResult<std::optional<std::string>> LocalSystem::read_user_var(const std::string& name) {
  return local_windows::read_user_var(registry_, name);
}
SysResult<void> LocalSystem::set_user_var(const std::string& name, const std::string& value) {
  return local_windows::set_user_var(registry_, name, value);
}
// A user variable is one value under the user environment key, so removing it is a value deletion,
// and a variable that is not set is no error.
SysResult<void> LocalSystem::remove_user_var(const std::string& name) {
  return local_windows::delete_value(registry_, std::string(local_windows::kUserEnvironmentKey), name);
}
SysResult<bool> LocalSystem::resource_exists(ResourceKind kind, const std::string& name) {
  return local::resource_exists(kind, name);
}
// Reports "no snapshot" for every resource, as key pairs are not captured; restore_resource below
// correspondingly refuses.
SysResult<std::optional<std::string>> LocalSystem::snapshot_resource(ResourceKind, const std::string&) {
  return std::optional<std::string>();
}
SysResult<void> LocalSystem::create_resource(ResourceKind kind, const std::string& name, const std::string& spec) {
  return local::create_key_pair(runner_, kind, name, spec);
}
SysResult<void> LocalSystem::delete_resource(ResourceKind kind, const std::string& name) {
  return local::delete_key_pair(kind, name);
}
SysResult<void> LocalSystem::restore_resource(ResourceKind, const std::string&, const std::string&) {
  return unsupported("restoring resources");
}

}  // namespace yarvo::journal
