/*
 * Reads and edits registry keys and values, and treats user environment variables as values under
 * one fixed key. A full key name is split into root and subkey, opened through a RegistryApi, and
 * the handle is kept in an OpenKey while the operation runs. Text is UTF-8 on the caller's side
 * and UTF-16 in the registry, converted at this boundary. A missing key or value is mostly an
 * ordinary answer rather than an error. On Windows the calls go to advapi32, elsewhere to a
 * MemoryRegistry.
 */
#include "journal/local_windows.hpp"

#include <array>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "journal/events.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace yarvo::journal::local_windows {

namespace {

constexpr std::string_view kTarget = "yarvo_journal::local_windows";
// The registry's own type numbers. type_name uses the same numbers as indexes into its table.
constexpr std::uint32_t kRegSz = 1;
constexpr std::uint32_t kRegExpandSz = 2;
constexpr std::uint32_t kRegDword = 4;

SystemError key_error(const std::string& key, Status status) {
  // The key's name travels in the path field of the Io error, although it is no file.
  return SystemError::Io{std::filesystem::path(key), windows_error(static_cast<int>(status))};
}

bool not_found(Status status) { return is_not_found(windows_error(static_cast<int>(status))); }

// Encodes text the way the registry stores it: UTF-16, low byte first, with a two-byte zero
// terminator. "A" becomes 41 00 00 00, and an empty text is just the terminator.
std::vector<std::uint8_t> string_data(const std::string& text) {
  std::vector<std::uint8_t> data;
  for (char16_t unit : to_utf16(text)) {
    data.push_back(static_cast<std::uint8_t>(unit & 0xff));
    data.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  data.push_back(0);
  data.push_back(0);
  return data;
}

void debug_event(std::string_view message, events::Fields fields) {
  events::emit(events::Level::Debug, kTarget, message, fields);
}

}  // namespace

std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  for (char32_t c : utf8::decode_lossy(text)) {
    // Characters above U+FFFF need a surrogate pair. U+1F600 leaves 0xF600 after the subtraction;
    // its upper bits 0x3D give D83D and its lower ten bits 0x200 give DE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xd800 + (c >> 10));
      out += static_cast<char16_t>(0xdc00 + (c & 0x3ff));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

// The inverse of string_data, tolerant of what other programs stored: an odd last byte is dropped
// by the division, and a missing terminator is no problem because the loop also ends with the
// data.
std::string utf16_text(const std::vector<std::uint8_t>& data) {
  std::string out;
  const std::size_t units = data.size() / 2;
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t unit = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    // Everything after the first zero unit is ignored, not only a final terminator.
    if (unit == 0) break;
    // The bound on i + 1 keeps the look-ahead inside the data when a high surrogate is the last
    // unit.
    if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < units) {
      const char16_t next = static_cast<char16_t>(data[2 * i + 2] | (data[2 * i + 3] << 8));
      if (next >= 0xdc00 && next <= 0xdfff) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, undoing the split in to_utf16.
        utf8::append(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xd800) << 10) + (next - 0xdc00));
        // Skips the low half, which has just been consumed together with the high one.
        ++i;
        continue;
      }
    }
    // A surrogate without its partner has no valid UTF-8 form and becomes U+FFFD, so the result is
    // lossy for such data.
    utf8::append(out, unit >= 0xd800 && unit <= 0xdfff ? char32_t{0xfffd} : char32_t{unit});
  }
  return out;
}

std::string_view type_name(std::uint32_t type) {
  static constexpr std::array<std::string_view, 12> kNames{
      "REG_NONE",  "REG_SZ",        "REG_EXPAND_SZ",     "REG_BINARY",
      "REG_DWORD", "REG_DWORD_BIG_ENDIAN", "REG_LINK", "REG_MULTI_SZ",
      "REG_RESOURCE_LIST", "REG_FULL_RESOURCE_DESCRIPTOR", "REG_RESOURCE_REQUIREMENTS_LIST", "REG_QWORD",
  };
  // The type number is the index: 11 gives REG_QWORD, and 12 or more gives REG_UNKNOWN. The order
  // of the table must not change.
  return type < kNames.size() ? kNames[type] : std::string_view("REG_UNKNOWN");
}

// Turns HKCU\Software\X into the current user root and the subkey Software\X. Root names must
// match exactly, in upper case; other roots are InvalidState.
SysResult<KeyPath> split_root(const std::string& key) {
  const std::size_t slash = key.find('\\');
  // Without a backslash `slash` is npos, and substr then takes the whole key as the root.
  const std::string root = key.substr(0, slash);
  KeyPath path;
  if (root == "HKEY_CURRENT_USER" || root == "HKCU") {
    path.root = kHkeyCurrentUser;
  } else if (root == "HKEY_LOCAL_MACHINE" || root == "HKLM") {
    path.root = kHkeyLocalMachine;
  } else {
    return SystemError(SystemError::InvalidState{fmt::format("unknown registry root in {}", key)});
  }
  if (slash != std::string::npos) path.subkey = key.substr(slash + 1);
  return path;
}

// Has three outcomes: an open key, an empty optional when the key does not exist, or an error.
// Callers test the result first and the optional second.
SysResult<std::optional<OpenKey>> open_key(RegistryApi& api, const std::string& key, std::uint32_t access) {
  auto path = split_root(key);
  if (!path) return std::move(path).error();
  Hkey handle = 0;
  const Status status = api.open_key(path.value().root, to_utf16(path.value().subkey), access, &handle);
  // Built in place inside the optional, together with the api its handle belongs to.
  if (status == kSuccess) return std::optional<OpenKey>(std::in_place, api, handle);
  if (not_found(status)) return std::optional<OpenKey>();
  return key_error(key, status);
}

// Has no "missing" outcome, unlike open_key: an absent key is created and an existing one is
// simply opened.
SysResult<OpenKey> open_or_create_key(RegistryApi& api, const std::string& key, std::uint32_t access) {
  auto path = split_root(key);
  if (!path) return std::move(path).error();
  Hkey handle = 0;
  const Status status = api.create_key(path.value().root, to_utf16(path.value().subkey), access, &handle);
  if (status != kSuccess) return key_error(key, status);
  return OpenKey(api, handle);
}

SysResult<bool> key_counts(RegistryApi& api, const std::string& key) {
  auto opened = open_key(api, key, kKeyRead);
  if (!opened) return std::move(opened).error();
  // Absence is an error here, because "empty" would be a wrong answer for a key that does not
  // exist. remove_key therefore checks for existence first.
  if (!opened.value()) return SystemError(SystemError::NotFound{key});
  std::uint32_t subkeys = 0;
  std::uint32_t values = 0;
  const Status status = api.query_info(opened.value()->handle(), &subkeys, &values);
  if (status != kSuccess) return key_error(key, status);
  return subkeys == 0 && values == 0;
}

base::Result<std::pair<std::uint32_t, std::vector<std::uint8_t>>, Status> query_value_raw(RegistryApi& api, Hkey key,
                                                                                    const std::string& name) {
  const std::u16string wide = to_utf16(name);
  std::vector<std::uint8_t> buffer(2048);
  // In and out: the buffer's capacity before the call, the bytes used or needed after it. Values
  // of up to 2048 bytes need one call.
  std::uint32_t size = 2048;
  std::uint32_t type = 0;
  for (;;) {
    const Status status = api.query_value(key, wide, &type, buffer.data(), &size);
    // A 5000-byte value answers kMoreData with size 5000, the buffer grows, and the second call
    // succeeds. It is a loop rather than one retry because another program may enlarge the value
    // between two calls.
    if (status == kMoreData) {
      // `size` now holds the needed size and goes unchanged into the next call.
      if (buffer.size() < size) buffer.resize(size);
      continue;
    }
    if (status != kSuccess) return status;
    // 11 is the last type that type_name has a name for; higher numbers come back as an error
    // status instead of data.
    if (type > 11) return kBadFileType;
    // Cuts the buffer to the bytes really stored. Otherwise a DWORD would arrive with 2048 bytes
    // and fail the size check in read_value.
    buffer.resize(size);
    return std::make_pair(type, std::move(buffer));
  }
}

// A missing key and a missing value both give an empty optional; the caller cannot tell which of
// them was absent.
SysResult<std::optional<RegValue>> read_value(RegistryApi& api, const std::string& key, const std::string& name) {
  auto opened = open_key(api, key, kKeyRead);
  if (!opened) return std::move(opened).error();
  if (!opened.value()) return std::optional<RegValue>();
  auto raw = query_value_raw(api, opened.value()->handle(), name);
  if (!raw) {
    if (not_found(raw.error())) return std::optional<RegValue>();
    return key_error(key, raw.error());
  }
  auto& [type, data] = raw.value();
  if (type == kRegSz) return std::optional<RegValue>(RegValue::string(utf16_text(data)));
  if (type == kRegExpandSz) return std::optional<RegValue>(RegValue::expand_string(utf16_text(data)));
  // A REG_DWORD that does not hold exactly four bytes falls through to the unsupported type error.
  if (type == kRegDword && data.size() == 4) {
    // Low byte first: 2A 01 00 00 is 42 + 256 = 298. The top byte is widened to unsigned before
    // its shift, since bit 31 would not fit a signed int.
    return std::optional<RegValue>(RegValue::dword(static_cast<std::uint32_t>(data[0]) | (data[1] << 8) |
                                                   (data[2] << 16) | (static_cast<std::uint32_t>(data[3]) << 24)));
  }
  return SystemError(SystemError::InvalidState{
      fmt::format("{}\\{} has unsupported registry type {}", key, name, type_name(type))});
}

SysResult<void> create_key(RegistryApi& api, const std::string& key) {
  debug_event("windows: registry create key", {{"key", key}});
  auto opened = open_or_create_key(api, key, kKeyRead);
  if (!opened) return std::move(opened).error();
  return {};
}

// Deletes one empty key and treats an absent one as done. A key with subkeys or values is refused,
// never emptied.
SysResult<void> remove_key(RegistryApi& api, const std::string& key) {
  debug_event("windows: registry remove key", {{"key", key}});
  {
    auto opened = open_key(api, key, kKeyRead);
    if (!opened) return std::move(opened).error();
    // Without this early return key_counts below would turn the missing key into a NotFound error.
    if (!opened.value()) return {};
  }
  auto empty = key_counts(api, key);
  if (!empty) return std::move(empty).error();
  if (!empty.value()) return SystemError(SystemError::InvalidState{fmt::format("{} is not empty", key)});
  auto path = split_root(key);
  if (!path) return std::move(path).error();
  const std::string& subkey = path.value().subkey;
  // Deletion works from the parent key with the last name: Software\A\B splits into parent
  // Software\A and leaf B. A single name has an empty parent, which stands for the root itself.
  const std::size_t slash = subkey.rfind('\\');
  const std::string parent = slash == std::string::npos ? std::string() : subkey.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? subkey : subkey.substr(slash + 1);
  Hkey handle = 0;
  Status status = api.open_key(path.value().root, to_utf16(parent), kKeySetValue, &handle);
  if (status != kSuccess) return key_error(key, status);
  // Holds the parent's handle until the function returns, so it is still valid for the deletion.
  const OpenKey parent_key(api, handle);
  status = api.delete_key(parent_key.handle(), to_utf16(leaf));
  if (status != kSuccess) return key_error(key, status);
  return {};
}

SysResult<void> set_value(RegistryApi& api, const std::string& key, const std::string& name, const RegValue& value) {
  debug_event("windows: registry set", {{"key", key}, {"name", name}, {"value", debug(value)}});
  // Creates the key when it is missing, so callers need no create_key beforehand.
  auto opened = open_or_create_key(api, key, kKeySetValue);
  if (!opened) return std::move(opened).error();
  // Already right for a plain string; the other two cases change it.
  std::uint32_t type = kRegSz;
  std::vector<std::uint8_t> data;
  switch (value.type) {
    case RegValue::Type::String: data = string_data(value.text); break;
    case RegValue::Type::ExpandString:
      type = kRegExpandSz;
      data = string_data(value.text);
      break;
    case RegValue::Type::Dword:
      type = kRegDword;
      // Emits the low byte first, the order read_value expects: 298 becomes 2A 01 00 00.
      for (int shift = 0; shift < 32; shift += 8) data.push_back(static_cast<std::uint8_t>(value.number >> shift));
      break;
  }
  const Status status = api.set_value(opened.value().handle(), to_utf16(name), type, data.data(),
                                      static_cast<std::uint32_t>(data.size()));
  if (status != kSuccess) return key_error(key, status);
  return {};
}

SysResult<void> delete_value(RegistryApi& api, const std::string& key, const std::string& name) {
  debug_event("windows: registry delete value", {{"key", key}, {"name", name}});
  // Opens without creating, so deleting a value never leaves a new empty key behind.
  auto opened = open_key(api, key, kKeySetValue);
  if (!opened) return std::move(opened).error();
  if (!opened.value()) return {};
  const Status status = api.delete_value(opened.value()->handle(), to_utf16(name));
  if (status != kSuccess && !not_found(status)) return key_error(key, status);
  return {};
}

SysResult<std::optional<std::string>> read_user_var(RegistryApi& api, const std::string& name) {
  auto value = read_value(api, std::string(kUserEnvironmentKey), name);
  if (!value) return std::move(value).error();
  if (!value.value()) return std::optional<std::string>();
  if (value.value()->type == RegValue::Type::Dword) {
    return SystemError(SystemError::InvalidState{fmt::format("environment variable {} is not a string", name)});
  }
  // Both string types return their text as stored: %NAME% references in an expand_string are not
  // expanded.
  return std::optional<std::string>(std::move(value.value()->text));
}

SysResult<void> set_user_var(RegistryApi& api, const std::string& name, const std::string& value) {
  const std::string key(kUserEnvironmentKey);
  // Read first: a variable of a type the journal cannot hold is never overwritten.
  auto current = read_value(api, key, name);
  if (!current) return std::move(current).error();
  // Only an existing plain string stays plain. A new variable, like one that held another readable
  // type, is written as expand_string, so %NAME% references in it can be expanded.
  const bool keep_plain = current.value() && current.value()->type == RegValue::Type::String;
  return set_value(api, key, name, keep_plain ? RegValue::string(value) : RegValue::expand_string(value));
}

#ifdef _WIN32

namespace {

// advapi32 behind the same calls. Handles are HKEYs carried as integers.
class Advapi32Registry : public RegistryApi {
 public:
  // *out is also written on failure, as zero when no key was opened, so the status must be checked
  // before the handle is used.
  Status open_key(Hkey parent, const std::u16string& subkey, std::uint32_t access, Hkey* out) override {
    HKEY key = nullptr;
    const LSTATUS s = RegOpenKeyExW(as_hkey(parent), wide(subkey), 0, access, &key);
    *out = reinterpret_cast<Hkey>(key);
    return s;
  }
  Status create_key(Hkey parent, const std::u16string& subkey, std::uint32_t access, Hkey* out) override {
    HKEY key = nullptr;
    // RegCreateKeyExW opens the key if it exists and otherwise creates it with any missing
    // parents. The new key is non-volatile, so it survives a restart.
    const LSTATUS s = RegCreateKeyExW(as_hkey(parent), wide(subkey), 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                                      nullptr, &key, nullptr);
    *out = reinterpret_cast<Hkey>(key);
    return s;
  }
  Status query_info(Hkey key, std::uint32_t* subkeys, std::uint32_t* values) override {
    DWORD sub = 0;
    DWORD val = 0;
    const LSTATUS s = RegQueryInfoKeyW(as_hkey(key), nullptr, nullptr, nullptr, &sub, nullptr, nullptr, &val, nullptr,
                                       nullptr, nullptr, nullptr);
    *subkeys = sub;
    *values = val;
    return s;
  }
  Status query_value(Hkey key, const std::u16string& name, std::uint32_t* type, std::uint8_t* data,
                     std::uint32_t* size) override {
    DWORD t = 0;
    // A DWORD copy is passed because RegQueryValueExW updates it: bytes stored on success, bytes
    // needed on ERROR_MORE_DATA. query_value_raw relies on both.
    DWORD n = *size;
    const LSTATUS s = RegQueryValueExW(as_hkey(key), wide(name), nullptr, &t, data, &n);
    *type = t;
    *size = n;
    return s;
  }
  Status set_value(Hkey key, const std::u16string& name, std::uint32_t type, const std::uint8_t* data,
                   std::uint32_t size) override {
    return RegSetValueExW(as_hkey(key), wide(name), 0, type, data, size);
  }
  Status delete_value(Hkey key, const std::u16string& name) override {
    return RegDeleteValueW(as_hkey(key), wide(name));
  }
  Status delete_key(Hkey parent, const std::u16string& leaf) override {
    // Windows refuses a key that has subkeys but would delete one with values, so the protection
    // of values rests on the check in remove_key.
    return RegDeleteKeyExW(as_hkey(parent), wide(leaf), 0, 0);
  }
  void close(Hkey key) override { RegCloseKey(as_hkey(key)); }

 private:
  // The two root constants are markers to translate into the predefined keys; other numbers are
  // real handles from open_key or create_key.
  static HKEY as_hkey(Hkey key) {
    if (key == kHkeyCurrentUser) return HKEY_CURRENT_USER;
    if (key == kHkeyLocalMachine) return HKEY_LOCAL_MACHINE;
    return reinterpret_cast<HKEY>(key);
  }
  // Valid because wchar_t is a 16-bit unit on Windows. The pointer borrows from `text` and must
  // not be kept after the call.
  static const wchar_t* wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }
};

}  // namespace

RegistryApi& platform_registry() {
  static Advapi32Registry registry;
  return registry;
}

#else

// All callers share this one object, so two LocalSystems made by the default constructor act on
// the same registry.
RegistryApi& platform_registry() {
  static MemoryRegistry registry;
  return registry;
}

#endif

}  // namespace yarvo::journal::local_windows
