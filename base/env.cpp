/*
 * Reads the process environment with one implementation per platform. The Windows side converts
 * names and values between UTF-8 and wide text through base/wide.hpp, while the other side copies
 * the bytes unchanged. Both return strings of their own, so no pointer into the environment
 * escapes.
 */
#include "base/env.hpp"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>

#include "base/wide.hpp"
#else
extern char** environ;
#endif

namespace yarvo::env {

#ifdef _WIN32

std::optional<std::string> get(std::string_view name) {
  const auto wide_name = wide::widen(name);
  // A NUL inside the name would end it early in the call below and look up a different variable.
  if (!wide_name || wide_name->find(L'\0') != std::wstring::npos) return std::nullopt;
  // The value can change size between the two calls: ask again until it fits.
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wide_name->c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // The call returns the length without the NUL when the value fits, else the size needed with
    // it, so only n below the size is a result.
    if (n < value.size()) {
      value.resize(n);
      return wide::narrow(value);
    }
    value.assign(n, L'\0');
  }
}

std::vector<std::pair<std::string, std::string>> all() {
  std::vector<std::pair<std::string, std::string>> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return out;
  // The block is a run of NUL-terminated entries closed by an empty one.
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::wstring_view text(entry);
    const auto eq = text.find(L'=', 1);
    if (text.front() == L'=' || eq == std::wstring_view::npos) continue;
    out.emplace_back(wide::narrow(text.substr(0, eq)), wide::narrow(text.substr(eq + 1)));
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

#else

std::optional<std::string> get(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::vector<std::pair<std::string, std::string>> all() {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

#endif

}  // namespace yarvo::env
