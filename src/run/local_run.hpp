#pragma once
// A run on this machine instead of a helper: its job slot under the state
// directory, the command with its priority prefix and environment, and the
// run itself with its lines and report.
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/lockfile.hpp"
#include "cli/cli.hpp"
#include "config/config.hpp"
#include "error/error.hpp"
#include "pool/needs.hpp"
#include "config/paths.hpp"
#include "pool/pool.hpp"
#include "cli/render.hpp"
#include "helper/spawn.hpp"

namespace yarvo::local {

// One running local job's slot: a lock file named after the run id, held
// exclusively while the job runs, so that every yarvo process on this
// machine counts it. Dropping the slot removes the file, then unlocks it.
class JobSlot {
 public:
  JobSlot(JobSlot&& other) noexcept = default;
  JobSlot& operator=(JobSlot&& other) noexcept;
  JobSlot(const JobSlot&) = delete;
  JobSlot& operator=(const JobSlot&) = delete;
  ~JobSlot();

  const std::filesystem::path& path() const { return path_; }

 private:
  friend Result<JobSlot> take_job_slot(const std::filesystem::path& dir, std::string_view name);
  JobSlot(std::filesystem::path path, fileio::LockFile file) : path_(std::move(path)), file_(std::move(file)) {}
  void release();

  std::filesystem::path path_;
  fileio::LockFile file_;
};

// Creates "{name}.lock" in `dir` (and `dir` itself) and locks it, waiting
// for the lock. A file that another process replaced or removed between our
// open and our lock is not the slot we hold; the open and lock are retried.
Result<JobSlot> take_job_slot(const std::filesystem::path& dir, std::string_view name);

// What one local job runs.
struct LocalJob {
  std::vector<std::string> words;  // at least one
  std::vector<std::string> env;    // KEY=VALUE entries, in order
  std::filesystem::path dir;
  std::string run_id;
  std::string host;
  config::Priority priority = config::Priority::Low;
};

// Whether a regular file of exactly this name is in a PATH directory
// (following links); false without PATH.
bool on_path(std::string_view name);

// The words behind "nice -n 10" and "ionice -c 3" for a low priority, each
// prefix only when its program is on PATH.
std::vector<std::string> local_argv(const std::vector<std::string>& words, config::Priority priority);

// The prepared child: the prefixed words, the working directory, the entries
// and then YARVO, YARVO_RUN_ID and YARVO_HOST; streams inherited.
spawn::ChildCommand local_command(const LocalJob& job);

// Why the job's program cannot start, found before the prefix could hide it
// behind its own status: a word holding "/" names a path (relative to `dir`),
// any other word must be on PATH. Nothing when it can be started.
std::optional<std::error_code> missing_program(std::string_view word, const std::filesystem::path& dir);

// The status of a spawn failure: 127 when the program is not there, else 126.
std::uint8_t spawn_failure_code(const std::error_code& error);

// The run on this machine: slot, info line, job, exit line and report.
struct LocalRunInput {
  const Paths& paths;
  render::ColorMode color;
  const cli::RunArgs& args;
  const Config& config;
  std::string repo_name;
  const needs::Requirements& requirements;
  std::optional<nlohmann::ordered_json> rule;
  const pool::PickedHost& picked;
  std::filesystem::path cwd;
  std::chrono::steady_clock::time_point started;
};

Result<int> run_local(const LocalRunInput& input);

}  // namespace yarvo::local
