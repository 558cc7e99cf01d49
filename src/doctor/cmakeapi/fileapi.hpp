#pragma once
// What the File API replies of one build directory tell: CMake's version
// and generator, the compilers, the package directories CMake's cache holds
// (found or not), the sources CMake fetched itself, the tools it looked for
// and did not find, and the libraries the targets link. Pure: the input is
// the build's files as the helper sent them; every text taken from a reply
// is cut to 300 characters and sanitised before it is kept.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "doctor/cmakeapi/answer.hpp"

namespace yarvo::cmakeapi {

struct CompilerFact {
  std::string language;
  std::optional<std::string> id;
  std::optional<std::string> version;
  std::optional<std::string> path;
  bool operator==(const CompilerFact&) const = default;
};

// A package find_package looked for in config mode: its cache entry
// "<Name>_DIR", which points at the package's configuration directory.
struct PackageDir {
  std::string name;  // the cache entry's name without "_DIR"
  bool found = false;
  bool operator==(const PackageDir&) const = default;
};

struct FileApiFacts {
  std::vector<CompilerFact> compilers;  // at most 16
  std::vector<PackageDir> package_dirs;
  std::optional<std::string> cmake_version;
  std::optional<std::string> generator;
  std::set<std::string> fetched;
  std::set<std::string> missing_tools;  // of "git", "doxygen", "pkg-config"
  std::set<std::string> libraries;
  bool operator==(const FileApiFacts&) const = default;
};

inline constexpr std::size_t kMaxCacheEntries = 50000;
inline constexpr std::size_t kMaxTargets = 2000;
inline constexpr std::size_t kMaxCompilers = 16;

// A text from CMake as the doctor keeps it: its first 300 characters,
// sanitised for display.
std::string cut_text(std::string_view text);

Result<FileApiFacts> read_file_api(const Files& files);

// The body of a reply file the index (or the codemodel) names. A name that
// is not a safe reply name is never looked up.
Result<std::string_view> reply_file(const Files& files, std::string_view name);

// The library a link fragment names ("-lssl", "/usr/lib/.../libcrypto.so.3"),
// or none (options, other paths, the C runtime and compiler support).
std::optional<std::string> library_of_fragment(std::string_view fragment);

}  // namespace yarvo::cmakeapi
