/*
 * Keeps a registry in memory as a tree of keys and values under root keys, guarded by one mutex. A
 * handle stores a root and a path, not a node, and is resolved again on each use, so deleting a
 * key shows through all handles to it. The calls that return a status to the user take the lock
 * and then go through begin, which counts them and can return a preset failure before the tree is
 * touched. Names are folded before storage and lookup, which makes matching ignore ASCII case.
 */
#include "journal/registry_api.hpp"

#include <cstring>

namespace yarvo::journal::local_windows {

namespace {

// Only A to Z change; other letters, accented ones included, still differ by case.
char16_t fold(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

std::u16string folded(std::u16string_view name) {
  std::u16string out(name);
  for (auto& c : out) c = fold(c);
  return out;
}

// The subkey's names, folded; empty pieces (doubled or trailing
// backslashes) name no further key.
std::vector<std::u16string> segments(std::u16string_view subkey) {
  std::vector<std::u16string> out;
  std::size_t start = 0;
  // The bound is inclusive so that start can land on the end and stop there. "A\B" gives "a" and
  // "b", "A\" gives just "a", and an empty subkey gives no names, which means the parent itself.
  while (start <= subkey.size()) {
    std::size_t end = subkey.find(u'\\', start);
    if (end == std::u16string_view::npos) end = subkey.size();
    if (end > start) out.push_back(folded(subkey.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

// Widens each char on its own, which is right only for ASCII text.
std::u16string from_ascii(std::string_view text) { return std::u16string(text.begin(), text.end()); }

bool is_root(Hkey key) { return key == kHkeyCurrentUser || key == kHkeyLocalMachine; }

}  // namespace

// The caller must hold mutex_. A call is counted even when it is made to fail, and the failure
// repeats until clear_failures.
Status MemoryRegistry::begin(Call call) {
  ++calls_[call];
  const auto failure = failures_.find(call);
  return failure == failures_.end() ? kSuccess : failure->second;
}

// Expects folded names. The root node is made on first use even without create, so null means that
// a key below it is missing.
MemoryRegistry::Node* MemoryRegistry::walk(Hkey root, const std::vector<std::u16string>& path, bool create) {
  Node* node = &roots_[root];
  for (const auto& name : path) {
    auto it = node->subkeys.find(name);
    if (it == node->subkeys.end()) {
      if (!create) return nullptr;
      it = node->subkeys.emplace(name, Node{}).first;
    }
    node = &it->second;
  }
  return node;
}

// Null means an unknown or closed handle, or a key that has since been deleted. Roots need no
// handle entry.
MemoryRegistry::Node* MemoryRegistry::find(Hkey key, std::vector<std::u16string>* path_out) {
  if (is_root(key)) {
    if (path_out) path_out->clear();
    return &roots_[key];
  }
  const auto handle = handles_.find(key);
  if (handle == handles_.end()) return nullptr;
  if (path_out) *path_out = handle->second.path;
  return walk(handle->second.root, handle->second.path, false);
}

Status MemoryRegistry::open_key(Hkey parent, const std::u16string& subkey, std::uint32_t, Hkey* out) {
  std::lock_guard lock(mutex_);
  if (const Status s = begin(Call::OpenKey)) return s;
  std::vector<std::u16string> path;
  if (!find(parent, &path)) return is_root(parent) ? kFileNotFound : kKeyDeleted;
  // The index operator adds no entry here, since find has just shown that the handle exists.
  const Hkey root = is_root(parent) ? parent : handles_[parent].root;
  for (auto& name : segments(subkey)) path.push_back(std::move(name));
  if (!walk(root, path, false)) return kFileNotFound;
  *out = next_handle_++;
  // Each open gets its own number and full path, so two handles to one key are closed separately.
  handles_[*out] = Handle{root, std::move(path)};
  return kSuccess;
}

Status MemoryRegistry::create_key(Hkey parent, const std::u16string& subkey, std::uint32_t, Hkey* out) {
  std::lock_guard lock(mutex_);
  if (const Status s = begin(Call::CreateKey)) return s;
  std::vector<std::u16string> path;
  if (!find(parent, &path)) return kKeyDeleted;
  const Hkey root = is_root(parent) ? parent : handles_[parent].root;
  for (auto& name : segments(subkey)) path.push_back(std::move(name));
  // Makes each missing key on the way down and leaves existing ones as they are, so creating a key
  // that exists simply opens it.
  walk(root, path, true);
  *out = next_handle_++;
  handles_[*out] = Handle{root, std::move(path)};
  return kSuccess;
}

Status MemoryRegistry::query_info(Hkey key, std::uint32_t* subkeys, std::uint32_t* values) {
  std::lock_guard lock(mutex_);
  if (const Status s = begin(Call::QueryInfo)) return s;
  const Node* node = find(key, nullptr);
  if (!node) return kKeyDeleted;
  *subkeys = static_cast<std::uint32_t>(node->subkeys.size());
  *values = static_cast<std::uint32_t>(node->values.size());
  return kSuccess;
}

Status MemoryRegistry::query_value(Hkey key, const std::u16string& name, std::uint32_t* type, std::uint8_t* data,
                                   std::uint32_t* size) {
  std::lock_guard lock(mutex_);
  if (const Status s = begin(Call::QueryValue)) return s;
  const Node* node = find(key, nullptr);
  if (!node) return kKeyDeleted;
  const auto value = node->values.find(folded(name));
  if (value == node->values.end()) return kFileNotFound;
  const auto needed = static_cast<std::uint32_t>(value->second.data.size());
  if (type) *type = value->second.type;
  // A null buffer asks for the type and size only. One that is too small gets the needed size and
  // no data, so the caller can retry with more room.
  if (data && *size < needed) {
    *size = needed;
    return kMoreData;
  }
  if (data && needed > 0) std::memcpy(data, value->second.data.data(), needed);
  *size = needed;
  return kSuccess;
}

Status MemoryRegistry::set_value(Hkey key, const std::u16string& name, std::uint32_t type, const std::uint8_t* data,
                                 std::uint32_t size) {
  std::lock_guard lock(mutex_);
  if (const Status s = begin(Call::SetValue)) return s;
  Node* node = find(key, nullptr);
  if (!node) return kKeyDeleted;
  // Replaces any earlier value of that name, type included, and copies the bytes.
  node->values[folded(name)] = StoredValue{type, std::vector<std::uint8_t>(data, data + size)};
  return kSuccess;
}

Status MemoryRegistry::delete_value(Hkey key, const std::u16string& name) {
  std::lock_guard lock(mutex_);
  if (const Status s = begin(Call::DeleteValue)) return s;
  Node* node = find(key, nullptr);
  if (!node) return kKeyDeleted;
  return node->values.erase(folded(name)) == 0 ? kFileNotFound : kSuccess;
}

Status MemoryRegistry::delete_key(Hkey parent, const std::u16string& leaf) {
  std::lock_guard lock(mutex_);
  if (const Status s = begin(Call::DeleteKey)) return s;
  Node* node = find(parent, nullptr);
  if (!node) return kKeyDeleted;
  const auto child = node->subkeys.find(folded(leaf));
  if (child == node->subkeys.end()) return kFileNotFound;
  // A key with subkeys is refused, so a tree has to be deleted from the leaves up. Values do not
  // block deletion and go with the key.
  if (!child->second.subkeys.empty()) return kAccessDenied;
  node->subkeys.erase(child);
  return kSuccess;
}

void MemoryRegistry::close(Hkey key) {
  std::lock_guard lock(mutex_);
  // Erasing an unknown handle or a root does nothing.
  handles_.erase(key);
}

void MemoryRegistry::seed(Hkey root, std::string_view subkey, std::string_view name, std::uint32_t type,
                          std::vector<std::uint8_t> data) {
  // Skips begin, so seeding is not counted and cannot be made to fail.
  std::lock_guard lock(mutex_);
  Node* node = walk(root, segments(from_ascii(subkey)), true);
  node->values[folded(from_ascii(name))] = StoredValue{type, std::move(data)};
}

void MemoryRegistry::fail(Call call, Status status) {
  std::lock_guard lock(mutex_);
  failures_[call] = status;
}

void MemoryRegistry::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

std::size_t MemoryRegistry::open_handles() const {
  std::lock_guard lock(mutex_);
  return handles_.size();
}

std::size_t MemoryRegistry::calls(Call call) const {
  std::lock_guard lock(mutex_);
  // Uses find because the method is const; a call never made counts as 0.
  const auto it = calls_.find(call);
  return it == calls_.end() ? 0 : it->second;
}

}  // namespace yarvo::journal::local_windows
