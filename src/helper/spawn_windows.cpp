// Process creation on Windows: CreateProcessW with an explicit list of the
// three handles the child inherits, so a child never receives a pipe end
// that another thread prepared for its own child.
#ifdef _WIN32

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "base/program.hpp"
#include "base/wide.hpp"
#include "helper/spawn.hpp"

namespace yarvo::spawn {

namespace {

std::error_code last_error() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

// Text that is not UTF-8 is refused, never guessed at: the child would get
// other words than the caller gave.
struct NotUtf8 {};

std::wstring widen(std::string_view text) {
  auto wide = wide::widen(text);
  if (!wide) throw NotUtf8{};
  return std::move(*wide);
}

// One argument as the C runtime's command-line parser reads it back:
// quoted when empty or holding blanks or quotes; backslashes doubled only
// where they precede a quote (or the closing quote).
void append_argument(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// The environment block: NAME=VALUE entries, sorted by name without regard
// to case as Windows expects, each ended by a zero, the block by another.
std::wstring environment_block(const ChildCommand& command) {
  std::vector<std::pair<std::wstring, std::wstring>> entries;
  auto set = [&](std::wstring name, std::wstring value) {
    for (auto& [n, v] : entries) {
      if (::CompareStringOrdinal(n.c_str(), -1, name.c_str(), -1, TRUE) == CSTR_EQUAL) {
        v = std::move(value);
        return;
      }
    }
    entries.emplace_back(std::move(name), std::move(value));
  };
  if (!command.env_clear) {
    std::unique_ptr<wchar_t, decltype(&::FreeEnvironmentStringsW)> own(::GetEnvironmentStringsW(),
                                                                       &::FreeEnvironmentStringsW);
    for (const wchar_t* e = own.get(); e && *e; e += std::wcslen(e) + 1) {
      std::wstring entry(e);
      auto eq = entry.find(L'=', 1);  // names of drive variables begin with "="
      if (eq == std::wstring::npos) continue;
      set(entry.substr(0, eq), entry.substr(eq + 1));
    }
  }
  for (const auto& [name, value] : command.env) set(widen(name), widen(value));
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return ::CompareStringOrdinal(a.first.c_str(), -1, b.first.c_str(), -1, TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& [name, value] : entries) {
    block += name + L"=" + value;
    block += L'\0';
  }
  if (entries.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// A pipe for one of the child's outputs. The tool reads its end overlapped
// (platform::PipeReader), which an anonymous pipe cannot do: so the tool's
// end is a uniquely named pipe of this machine only, and the child's end a
// client handle opened on it.
std::error_code overlapped_pipe(Fd& tool_read, Fd& child_write) {
  static std::atomic<unsigned long> serial{0};
  const std::wstring name = L"\\\\.\\pipe\\yarvo-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(serial.fetch_add(1)) + L"-" + std::to_wstring(::GetTickCount64());
  const HANDLE server =
      ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536,
                         0, nullptr);
  if (server == INVALID_HANDLE_VALUE) return last_error();
  Fd tool(server);
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const HANDLE client =
      ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (client == INVALID_HANDLE_VALUE) return last_error();
  tool_read = std::move(tool);
  child_write = Fd(client);
  return {};
}

// The program to start, as an absolute path: a bare name is looked up on
// PATH (with PATHEXT) only. Left to itself, CreateProcessW would look in the
// tool's directory and the current directory first, and the current
// directory is the user's work tree, where a file named git.exe could stand
// in for git.
std::optional<std::wstring> application_of(const std::string& program) {
  const auto found = program::find_on_path(program);
  if (!found) return std::nullopt;
  return found->native();
}

// An inheritable handle for one of the child's standard streams, and for a
// pipe the tool's (uninheritable) end.
std::error_code plan_stream(Stdio mode, DWORD std_handle, bool child_reads, Fd& parent_end, Fd& child_end) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  switch (mode) {
    case Stdio::Inherit: {
      HANDLE own = ::GetStdHandle(std_handle);
      if (own == nullptr || own == INVALID_HANDLE_VALUE) return {};
      HANDLE dup = nullptr;
      if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &dup, 0, TRUE,
                             DUPLICATE_SAME_ACCESS))
        return last_error();
      child_end = Fd(dup);
      return {};
    }
    case Stdio::Null: {
      HANDLE nul = ::CreateFileW(L"NUL", child_reads ? GENERIC_READ : GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
      if (nul == INVALID_HANDLE_VALUE) return last_error();
      child_end = Fd(nul);
      return {};
    }
    case Stdio::Pipe: {
      if (!child_reads) return overlapped_pipe(parent_end, child_end);
      // The child's input is written with plain writes: an anonymous pipe.
      HANDLE read_end = nullptr, write_end = nullptr;
      if (!::CreatePipe(&read_end, &write_end, nullptr, 0)) return last_error();
      Fd r(read_end), w(write_end);
      if (!::SetHandleInformation(r.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return last_error();
      child_end = std::move(r);
      parent_end = std::move(w);
      return {};
    }
  }
  return {};
}

}  // namespace


namespace {

OsResult<Child> create_child_utf16(const ChildCommand& command) {
  const auto application = application_of(command.program);
  if (!application) return std::error_code(ERROR_FILE_NOT_FOUND, std::system_category());
  Fd parent_in, parent_out, parent_err, child_in, child_out, child_err;
  if (auto ec = plan_stream(command.in, STD_INPUT_HANDLE, true, parent_in, child_in)) return ec;
  if (auto ec = plan_stream(command.out, STD_OUTPUT_HANDLE, false, parent_out, child_out)) return ec;
  if (auto ec = plan_stream(command.err, STD_ERROR_HANDLE, false, parent_err, child_err)) return ec;

  std::vector<HANDLE> handles;
  for (Fd* h : {&child_in, &child_out, &child_err}) {
    if (h->valid() && std::find(handles.begin(), handles.end(), h->get()) == handles.end())
      handles.push_back(h->get());
  }

  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return last_error();
  std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, decltype(&::DeleteProcThreadAttributeList)> guard(
      attributes, &::DeleteProcThreadAttributeList);
  if (!handles.empty() && !::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                       handles.data(), handles.size() * sizeof(HANDLE),
                                                       nullptr, nullptr))
    return last_error();

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = child_in.get();
  startup.StartupInfo.hStdOutput = child_out.get();
  startup.StartupInfo.hStdError = child_err.get();
  startup.lpAttributeList = attributes;

  std::wstring line;
  append_argument(line, widen(command.program));
  for (const auto& arg : command.args) append_argument(line, widen(arg));
  std::wstring env = environment_block(command);
  std::wstring cwd = command.cwd ? command.cwd->wstring() : std::wstring();

  PROCESS_INFORMATION info{};
  // A process group of its own hears no Ctrl-C of the console.
  const DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                      (command.deaf_to_interrupts ? CREATE_NEW_PROCESS_GROUP : 0);
  if (!::CreateProcessW(application->c_str(), line.data(), nullptr, nullptr, !handles.empty(), flags, env.data(),
                        command.cwd ? cwd.c_str() : nullptr, &startup.StartupInfo, &info))
    return last_error();
  ::CloseHandle(info.hThread);
  return Child(info.dwProcessId, Fd(info.hProcess), std::move(parent_in), std::move(parent_out),
               std::move(parent_err));
}

}  // namespace

namespace detail {

OsResult<Child> create_child(const ChildCommand& command) {
  try {
    return create_child_utf16(command);
  } catch (const NotUtf8&) {
    return std::error_code(ERROR_NO_UNICODE_TRANSLATION, std::system_category());
  }
}

}  // namespace detail

void Fd::reset() {
  if (fd_ != kNoHandle && fd_ != INVALID_HANDLE_VALUE) ::CloseHandle(fd_);
  fd_ = kNoHandle;
}

void Child::let_go() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  auto lock = guard();
  process_.reset();
}

OsResult<std::uint32_t> Child::wait() {
  if (auto ended = wait_ended(); !ended) return ended.error();
  auto collected = try_wait();
  if (!collected) return collected.error();
  if (!collected.value()) return std::error_code(ERROR_INVALID_HANDLE, std::system_category());
  return *collected.value();
}

OsResult<std::optional<std::uint32_t>> Child::try_wait() {
  auto lock = guard();
  if (status_) return std::optional<std::uint32_t>(*status_);
  if (!process_.valid()) return std::error_code(ERROR_INVALID_HANDLE, std::system_category());
  const DWORD waited = ::WaitForSingleObject(process_.get(), 0);
  if (waited == WAIT_FAILED) return last_error();
  if (waited == WAIT_TIMEOUT) return std::optional<std::uint32_t>();
  DWORD code = 0;
  if (!::GetExitCodeProcess(process_.get(), &code)) return last_error();
  reaped_ = true;
  status_ = static_cast<std::uint32_t>(code);
  return std::optional<std::uint32_t>(*status_);
}

void Child::kill(int) {
  auto lock = guard();
  if (process_.valid() && !reaped_) ::TerminateProcess(process_.get(), 1);
}

OsResult<void> Child::wait_ended() {
  NativeHandle process = kNoHandle;
  {
    auto lock = guard();
    if (status_) return {};
    if (!process_.valid()) return std::error_code(ERROR_INVALID_HANDLE, std::system_category());
    process = process_.get();
  }
  if (::WaitForSingleObject(process, INFINITE) == WAIT_FAILED) return last_error();
  return {};
}

void ignore_sigpipe() {}

}  // namespace yarvo::spawn

#endif  // _WIN32
