#pragma once
// The registry calls the journal makes, shaped like advapi32's (status codes,
// handles, the ERROR_MORE_DATA protocol), so the code above them is the same
// on every platform. Windows builds pass them to advapi32; elsewhere an
// in-memory store stands in, which keeps each value's type number and raw
// bytes and answers with Windows status codes.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace yarvo::journal::local_windows {

using Status = long;
using Hkey = std::uintptr_t;

inline constexpr Status kSuccess = 0;
inline constexpr Status kFileNotFound = 2;
inline constexpr Status kAccessDenied = 5;
inline constexpr Status kBadFileType = 222;
inline constexpr Status kMoreData = 234;
inline constexpr Status kKeyDeleted = 1018;

inline constexpr Hkey kHkeyCurrentUser = 0x80000001u;
inline constexpr Hkey kHkeyLocalMachine = 0x80000002u;

inline constexpr std::uint32_t kKeyRead = 0x20019;
inline constexpr std::uint32_t kKeySetValue = 0x0002;

class RegistryApi {
 public:
  virtual ~RegistryApi() = default;
  // RegOpenKeyExW
  virtual Status open_key(Hkey parent, const std::u16string& subkey, std::uint32_t access, Hkey* out) = 0;
  // RegCreateKeyExW: creates the key and any missing keys above it
  virtual Status create_key(Hkey parent, const std::u16string& subkey, std::uint32_t access, Hkey* out) = 0;
  // RegQueryInfoKeyW: only the subkey and value counts
  virtual Status query_info(Hkey key, std::uint32_t* subkeys, std::uint32_t* values) = 0;
  // RegQueryValueExW: `size` is the buffer's size in, the data's size out
  virtual Status query_value(Hkey key, const std::u16string& name, std::uint32_t* type, std::uint8_t* data,
                             std::uint32_t* size) = 0;
  // RegSetValueExW
  virtual Status set_value(Hkey key, const std::u16string& name, std::uint32_t type, const std::uint8_t* data,
                           std::uint32_t size) = 0;
  // RegDeleteValueW
  virtual Status delete_value(Hkey key, const std::u16string& name) = 0;
  // RegDeleteKeyExW without a view flag
  virtual Status delete_key(Hkey parent, const std::u16string& leaf) = 0;
  // RegCloseKey
  virtual void close(Hkey key) = 0;
};

// The in-memory registry: key and value names compared without regard to
// ASCII case, a missing key or value answered with 2, a key with subkeys not
// deleted (5, as Windows answers).
class MemoryRegistry : public RegistryApi {
 public:
  enum class Call { OpenKey, CreateKey, QueryInfo, QueryValue, SetValue, DeleteValue, DeleteKey };

  Status open_key(Hkey parent, const std::u16string& subkey, std::uint32_t access, Hkey* out) override;
  Status create_key(Hkey parent, const std::u16string& subkey, std::uint32_t access, Hkey* out) override;
  Status query_info(Hkey key, std::uint32_t* subkeys, std::uint32_t* values) override;
  Status query_value(Hkey key, const std::u16string& name, std::uint32_t* type, std::uint8_t* data,
                     std::uint32_t* size) override;
  Status set_value(Hkey key, const std::u16string& name, std::uint32_t type, const std::uint8_t* data,
                   std::uint32_t size) override;
  Status delete_value(Hkey key, const std::u16string& name) override;
  Status delete_key(Hkey parent, const std::u16string& leaf) override;
  void close(Hkey key) override;

  // Test hooks: store raw data of any type number (creating the key), and
  // make every later call of one kind answer a status until cleared.
  void seed(Hkey root, std::string_view subkey, std::string_view name, std::uint32_t type,
            std::vector<std::uint8_t> data);
  void fail(Call call, Status status);
  void clear_failures();
  std::size_t open_handles() const;
  std::size_t calls(Call call) const;

 private:
  struct StoredValue {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
  };
  struct Node {
    std::map<std::u16string, Node> subkeys;  // by folded name
    std::map<std::u16string, StoredValue> values;
  };
  struct Handle {
    Hkey root;
    std::vector<std::u16string> path;  // folded names below the root
  };

  Status begin(Call call);
  Node* find(Hkey key, std::vector<std::u16string>* path_out);
  Node* walk(Hkey root, const std::vector<std::u16string>& path, bool create);

  mutable std::mutex mutex_;
  std::map<Hkey, Node> roots_;
  std::map<Hkey, Handle> handles_;
  std::map<Call, Status> failures_;
  std::map<Call, std::size_t> calls_;
  Hkey next_handle_ = 0x1000;
};

// The process's registry: advapi32 on Windows, one shared in-memory store
// elsewhere.
RegistryApi& platform_registry();

}  // namespace yarvo::journal::local_windows
