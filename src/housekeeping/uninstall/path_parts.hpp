#pragma once
// Comparing paths part by part, as uninstall's scope checks do: "/a/bc" does
// not lie within "/a/b", and a trailing separator changes nothing.
#include <algorithm>
#include <filesystem>
#include <vector>

namespace yarvo::uninstall {

// The path's components without the empty one a trailing separator leaves.
inline std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> parts;
  for (const auto& part : path) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

inline bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

inline bool starts_with_parts(const std::filesystem::path& path, const std::filesystem::path& head) {
  const auto whole = components(path);
  const auto prefix = components(head);
  return prefix.size() <= whole.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

}  // namespace yarvo::uninstall
