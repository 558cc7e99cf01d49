#pragma once
// Test runners for sharded runs: which runner a command drives, and how the
// command of shard I of N reads. Everything here works from the command's
// words, the `--env` entries and one snapshot of the project's files taken on
// this machine, so every shard computes its own part from the same inputs and
// the shards partition the work without talking to each other. Nothing here
// runs a test runner or touches a helper.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.hpp"

namespace yarvo::runners {

enum class RunnerKind : std::uint8_t {
  Nextest = 0,
  Vitest = 1,
  Jest = 2,
  Playwright = 3,
  Catch2 = 4,
  Gtest = 5,
  Ctest = 6,
  Pytest = 7,
  Go = 8,
  Maven = 9,
  Gradle = 10,
  Rspec = 11,
};

std::string_view runner_name(RunnerKind kind);

// The work tree's files as git lists them (tracked and untracked, not
// ignored), only those that are regular files on disk, in byte order; and the
// top-level package.json when it can be read.
struct ProjectFiles {
  std::vector<std::string> files;
  std::optional<std::string> package_json;
};

Result<ProjectFiles> project_files(const std::filesystem::path& root);
// The two steps over git's output: NUL-separated pieces decoded as UTF-8,
// and whether root/path is a regular file after following links.
std::vector<std::string> split_nul_paths(std::string_view output);
bool is_regular_project_file(const std::filesystem::path& root, std::string_view path);

// ---- detection ------------------------------------------------------------

// The base name (after the last "/" or "\") without a lower-case ".exe" or
// ".cmd" when the base name is at least 4 bytes long.
std::string_view program_stem(std::string_view word);

struct Found {
  bool found = false;
  std::size_t index = 0;
};

// Walks past environment assignments and launcher words (npx, python -m,
// poetry run ...) to the first other word, and says whether its stem is one
// of `names`.
Found program_is(const std::vector<std::string>& words, const std::vector<std::string_view>& names);

bool maven_runs_tests(const std::vector<std::string>& words);
bool gradle_runs_tests(const std::vector<std::string>& words);
bool has_separator(const std::vector<std::string>& words);
std::optional<RunnerKind> first_named(const std::vector<std::pair<std::string_view, RunnerKind>>& table,
                                      const std::vector<std::string>& words);

std::optional<RunnerKind> detect_js_runner(const std::vector<std::string>& words, const ProjectFiles& files);
std::optional<RunnerKind> detect_runner(const std::vector<std::string>& words, const std::vector<std::string>& env,
                                        const ProjectFiles& files);

// ---- weights ------------------------------------------------------------

// Integer weights (each at least 1, reduced by their common divisor) and the
// slot table: host k occurs weights[k] times, spread by a credit walk.
struct ShardWeights {
  std::vector<std::uint32_t> weights;
  std::vector<std::uint32_t> slots;

  bool uneven() const { return slots.size() != weights.size(); }
  bool operator==(const ShardWeights&) const = default;
};

ShardWeights make_shard_weights(std::vector<std::uint32_t> raw);
ShardWeights equal_weights(std::size_t n);
ShardWeights weights_from_speeds(const std::vector<double>& speeds);

// ---- adapters ------------------------------------------------------------

struct ShardCommand {
  std::vector<std::string> argv;
  std::vector<std::string> env;
  bool helper_detects = false;
  std::optional<RunnerKind> runner;

  bool operator==(const ShardCommand&) const = default;
};

std::vector<std::string> insert_words(const std::vector<std::string>& words, std::size_t index,
                                      const std::vector<std::string>& added);
ShardCommand empty_shard(RunnerKind kind);
// The items whose position k maps, through slots[k mod W], to shard `index`
// (from 1), in their order.
std::vector<std::string> take_shard_items(const std::vector<std::string>& sorted, std::size_t index,
                                          const std::vector<std::uint32_t>& slots);
// The slot numbers (from 1) that shard `index` (from 1) owns, ascending.
std::vector<std::size_t> shard_slots(std::size_t index, const std::vector<std::uint32_t>& slots);

Result<ShardCommand> shard_command(const std::vector<std::string>& words, const std::vector<std::string>& env,
                                   const ProjectFiles& files, std::size_t index, const ShardWeights& weights);
Result<ShardCommand> shard_command_even(const std::vector<std::string>& words, const std::vector<std::string>& env,
                                        const ProjectFiles& files, std::size_t index, std::size_t count);

// ---- test files (pytest, rspec) -------------------------------------------

struct FileAdapter {
  bool (*is_test_file)(std::string_view path);
  std::vector<std::string_view> value_options;
  std::string_view (*arg_path)(std::string_view arg);
};

std::string_view path_leaf(std::string_view path);
bool pytest_test_file(std::string_view path);
std::string_view pytest_arg_path(std::string_view arg);
bool rspec_spec_file(std::string_view path);
std::string_view rspec_arg_path(std::string_view arg);
const FileAdapter& pytest_adapter();
const FileAdapter& rspec_adapter();

Result<ShardCommand> file_shard(const std::vector<std::string>& words, const ProjectFiles& files, std::size_t index,
                                const ShardWeights& weights, std::size_t runner_word, RunnerKind kind,
                                const FileAdapter& adapter);

// ---- Go packages and JVM classes -----------------------------------------

struct GoPatterns {
  std::vector<std::string> patterns;
  std::size_t first = 0;  // the word after `go`
  std::size_t args = 0;   // the first "-args" at or after `first`, or the end
};

GoPatterns go_patterns(const std::vector<std::string>& words);
std::vector<std::string> go_module_prefixes(const std::vector<std::string>& files);
bool go_dir_eligible(std::string_view dir, const std::vector<std::string>& module_prefixes);
std::vector<std::string> go_test_dirs(const std::vector<std::string>& files);
std::vector<std::string> go_args_without_patterns(const std::vector<std::string>& words, const GoPatterns& patterns);
std::string go_package_args(std::string_view dir);
Result<ShardCommand> go_shard(const std::vector<std::string>& words, const ProjectFiles& files, std::size_t index,
                              const ShardWeights& weights);

std::optional<std::string> jvm_test_class(std::string_view path);
Result<ShardCommand> jvm_shard(const std::vector<std::string>& words, const ProjectFiles& files, std::size_t index,
                               const ShardWeights& weights, RunnerKind kind);

}  // namespace yarvo::runners
