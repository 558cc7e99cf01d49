#pragma once
// Small process and file helpers for tests: run a child to its end with both
// outputs captured, make a unique temporary directory, write a file.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "helper/spawn.hpp"

namespace yarvo::testing {

struct ProcessResult {
  std::uint32_t status = 0;
  std::string out;
  std::string err;
};

// Spawns `command` with all three streams piped, writes `input` to its
// standard input, reads both outputs to their end and waits. Throws
// std::runtime_error when the child cannot be spawned.
ProcessResult run_process(spawn::ChildCommand command, std::string_view input = {});

// A fresh directory under the system's temporary directory, unique across
// processes (mkdtemp), named PREFIX.XXXXXX. Kept short: unix socket paths
// inside it must stay under 108 bytes.
std::filesystem::path make_temp_dir(std::string_view prefix);

// Removes a tree, trying again for a few seconds while something (a helper's
// process that outlives its test, finishing its tidying) still writes into it.
void remove_tree(const std::filesystem::path& path);

// Removes a directory tree made by make_temp_dir when destroyed.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "yarvo-test") : path_(make_temp_dir(prefix)) {}
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes `text` to `path` (parents created), optionally executable.
void write_file(const std::filesystem::path& path, std::string_view text, bool executable = false);
std::string read_file(const std::filesystem::path& path);

// The text's lines without their "\n"; a last line without one counts too.
std::vector<std::string> lines_of(std::string_view text);
// How often `needle` occurs in `text`, overlaps included.
std::size_t count_of(std::string_view text, std::string_view needle);

// Sets a file's access and modification times (seconds since 1970), not
// following links.
void set_mtime(const std::filesystem::path& path, long seconds);

}  // namespace yarvo::testing
