#pragma once
// The user's configuration, config.toml: its records, the built-in values,
// the strict reading of the file, the checks that follow, and the questions
// the rest of the tool asks of a loaded configuration.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "error/error.hpp"
#include "config/paths.hpp"

namespace yarvo::config {

enum class Priority { Low, Normal };
enum class Os { Linux, Windows };
enum class Transport { Ssh, Interop };

using duration::Duration;

// The `defaults` table. Default member values are the built-in defaults, so a
// value-initialised record is the built-in record.
struct Defaults {
  std::string remote_root = ".cache/yarvo";
  Duration cache_ttl{604800, 0};
  Duration orphan_ttl{86400, 0};
  Duration kept_ttl{259200, 0};
  std::uint32_t target_slots = 4;
  std::optional<std::string> max_disk;
  std::string min_free = "10G";
  std::string win_reserve = "auto";
  std::string cache_size = "2G";
  bool send_secret_files = false;
  std::vector<std::string> secret_allow;
  std::uint16_t port = 2222;
  Priority priority = Priority::Low;
  std::optional<double> max_load;
  double mem_per_core = 0.5;
  std::string job_mem = "1.5G";
  Duration owner_idle{300, 0};
  std::uint32_t gpu_jobs = 1;
  std::optional<std::uint32_t> job_tasks;
  std::string job_cpu;
  std::string job_memory;
  std::vector<std::string> keep;
  bool keep_ignored = true;
};

// One `[[host]]` table. An unset key shared with `defaults` takes the
// `defaults` value where it is used; an empty text is a value.
struct HostConfig {
  std::string name;
  std::optional<std::string> address;
  std::optional<std::uint16_t> port;
  std::optional<std::string> user;
  std::optional<std::uint32_t> max_jobs;
  std::optional<Priority> priority;
  std::optional<double> max_load;
  std::optional<std::string> identity;
  std::vector<std::string> labels;
  std::optional<std::uint32_t> gpu_jobs;
  std::optional<std::uint32_t> job_tasks;
  std::optional<std::string> job_cpu;
  std::optional<std::string> job_memory;
  std::optional<std::string> job_mem;
  std::optional<std::string> max_disk;
  std::optional<std::string> min_free;
  std::optional<std::string> win_reserve;
  std::optional<std::string> cache_size;
  Os os = Os::Linux;
  Transport transport = Transport::Ssh;
};

// The `[local]` table: this machine as a member of its own pool.
struct Local {
  bool pool = false;
  bool fallback = false;
  std::uint32_t max_jobs = 1;
  std::optional<Priority> priority;
  double margin = 0.5;
};

// Byte counts of a host's disk limits; 0 where a limit is unset or no size.
struct DiskLimits {
  std::uint64_t max_disk = 0;
  std::uint64_t min_free = 0;
  std::uint64_t cache_size = 0;
};

struct Config {
  Defaults defaults;
  std::vector<HostConfig> host;
  std::optional<Local> local;

  // Reads and checks the file at `path`; a missing file gives the built-in
  // defaults and no hosts.
  static Result<Config> load(const std::filesystem::path& path);

  // The first host, in file order, whose name equals `name` without regard
  // to ASCII case; else the UnknownHost error carrying `name` as given.
  Result<const HostConfig*> find_host(std::string_view name) const;
  // The named host alone, else every host in file order.
  Result<std::vector<const HostConfig*>> chosen_hosts(const std::optional<std::string>& name) const;

  // Whether this machine is a pool member, or the fallback, by `[local]`;
  // both are false while a host named "local" is configured.
  bool local_in_pool() const;
  bool local_fallback() const;

  // A copy whose `defaults` carry the host's own max_disk, min_free,
  // win_reserve, cache_size, job_tasks, job_cpu and job_memory where it sets
  // them.
  Config for_host(const HostConfig& host) const;

  // The disk limits of the host (or of the `defaults` table without one) in
  // bytes.
  DiskLimits disk_limits(const HostConfig* host) const;

  // The host's win_reserve (else the `defaults` one) as helpers take it;
  // "auto" when it does not normalise.
  std::string helper_win_reserve(const HostConfig* host) const;
};

// Reads `text` (already known to be UTF-8) into a `Config` and checks it. The
// reader's refusal or the first failed check is the Config error with `path`.
Result<Config> parse(std::string_view text, const std::filesystem::path& path);

// 1 to 63 ASCII letters, digits, "-" or "_", not starting with "-".
bool valid_name(std::string_view name);

// The win_reserve setting as helpers take it: "0", "auto" or a byte count;
// nothing when the text is none of these.
std::optional<std::string> normalize_win_reserve(std::string_view text);

// Nothing, or the reason why a `keep` entry is refused.
std::optional<std::string> check_keep_entry(std::string_view entry);

// Nothing, or the reason why a `remote_root` is refused.
std::optional<std::string> check_remote_root(std::string_view root);

// Each given size must read as a size text; the first that does not gives
// "{prefix}{key} `{value}` is not a size such as 20G".
Result<void> check_sizes(const std::filesystem::path& path, std::string_view prefix,
                         const std::optional<std::string>& max_disk,
                         const std::optional<std::string>& min_free,
                         const std::optional<std::string>& cache_size);

// A given win_reserve must normalise.
Result<void> check_win_reserve(const std::filesystem::path& path, std::string_view prefix,
                               const std::optional<std::string>& value);

}  // namespace yarvo::config

namespace yarvo {
using config::Config;
using config::Defaults;
using config::HostConfig;
using config::Local;
}  // namespace yarvo
