#pragma once
// Registry keys and values and the user's environment variables, over the
// advapi32-shaped calls of registry_api.hpp. Everything here is the same
// code on every platform; only the calls underneath differ.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "journal/error.hpp"
#include "journal/records.hpp"
#include "journal/registry_api.hpp"
#include "base/result.hpp"

namespace yarvo::journal::local_windows {

template <class T>
using SysResult = base::Result<T, SystemError>;

// The user's environment variables are the values of this key.
inline constexpr std::string_view kUserEnvironmentKey = "HKCU\\Environment";

struct KeyPath {
  Hkey root = 0;
  std::string subkey;
};

// A key handle closed when it goes out of scope (roots are never opened).
class OpenKey {
 public:
  OpenKey(RegistryApi& api, Hkey handle) : api_(&api), handle_(handle) {}
  OpenKey(OpenKey&& other) noexcept : api_(other.api_), handle_(std::exchange(other.handle_, 0)) {}
  OpenKey& operator=(OpenKey&&) = delete;
  OpenKey(const OpenKey&) = delete;
  ~OpenKey() {
    if (handle_ != 0) api_->close(handle_);
  }
  Hkey handle() const { return handle_; }

 private:
  RegistryApi* api_;
  Hkey handle_;
};

std::u16string to_utf16(std::string_view text);
// UTF-16LE data as text: an odd last byte dropped, ending at the first NUL,
// an unpaired surrogate read as U+FFFD.
std::string utf16_text(const std::vector<std::uint8_t>& data);
std::string_view type_name(std::uint32_t type);

SysResult<KeyPath> split_root(const std::string& key);
SysResult<std::optional<OpenKey>> open_key(RegistryApi& api, const std::string& key, std::uint32_t access);
SysResult<OpenKey> open_or_create_key(RegistryApi& api, const std::string& key, std::uint32_t access);
// True when the key holds no values and no subkeys.
SysResult<bool> key_counts(RegistryApi& api, const std::string& key);
// The value's type number and data, or the status that stopped the query.
base::Result<std::pair<std::uint32_t, std::vector<std::uint8_t>>, Status> query_value_raw(RegistryApi& api, Hkey key,
                                                                                    const std::string& name);
SysResult<std::optional<RegValue>> read_value(RegistryApi& api, const std::string& key, const std::string& name);
SysResult<void> create_key(RegistryApi& api, const std::string& key);
SysResult<void> remove_key(RegistryApi& api, const std::string& key);
SysResult<void> set_value(RegistryApi& api, const std::string& key, const std::string& name, const RegValue& value);
SysResult<void> delete_value(RegistryApi& api, const std::string& key, const std::string& name);
SysResult<std::optional<std::string>> read_user_var(RegistryApi& api, const std::string& name);
SysResult<void> set_user_var(RegistryApi& api, const std::string& name, const std::string& value);

}  // namespace yarvo::journal::local_windows
