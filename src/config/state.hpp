#pragma once
// The tool's local state: the host state file hosts.json (remembered
// addresses, cached static facts, shard marks, copy-mismatch records and tool
// versions), the atomic replacement of its own files, and the clock every
// stored time comes from.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/jsonstrict.hpp"
#include "error/error.hpp"
#include "config/facts.hpp"
#include "config/paths.hpp"

namespace yarvo::state {

// Replaces `path` whole with `bytes` through a new sibling file and a rename,
// so that a reader sees either the old or the new contents. Missing parent
// directories are created; an existing target's permission bits are kept.
// A failure names its step ("create", "write" or "rename") and the path.
Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes);

// Whole seconds since 1970-01-01 UTC; 0 when the clock is before that.
std::uint64_t now_unix_secs();

// Seconds from `stamp` to `now`; 0 when the stamp lies in the future.
std::uint64_t age(std::uint64_t stamp, std::uint64_t now);

// The host name lower-cased, "/" and the repository id unchanged.
std::string distrust_key(std::string_view host, std::string_view repo_id);

// The last address at which a host answered.
struct HostState {
  std::string address;
  std::uint16_t port = 0;
  std::uint64_t last_ok = 0;
  bool operator==(const HostState&) const = default;
};

// Static facts with the time they were probed.
struct Cached {
  std::uint64_t at = 0;
  facts::StaticFacts facts;
  bool operator==(const Cached&) const = default;
};

// Test programs of one repository for which no test runner was detected.
struct ShardMarks {
  std::string repo;
  std::vector<std::string> programs;
  bool operator==(const ShardMarks&) const = default;
};

// A copy mismatch of one repository seen on one host.
struct Distrust {
  std::string host;  // as the caller gave it, not lower-cased
  std::string repo;
  std::uint64_t last_mismatch = 0;
  bool operator==(const Distrust&) const = default;
};

// Tool versions captured on one host for one repository.
struct ToolVersions {
  std::uint64_t captured = 0;
  std::string repo;
  std::map<std::string, std::string> versions;
  bool operator==(const ToolVersions&) const = default;
};

// The tool versions the next probes of this command are to report.
struct PendingVersions {
  std::string repo_id;
  std::vector<std::string> programs;
  bool operator==(const PendingVersions&) const = default;
};

// Seconds after which distrust stops counting, and cached facts and tool
// versions go stale.
inline constexpr std::uint64_t kDistrustSecs = 604800;
inline constexpr std::uint64_t kStaleSecs = 86400;

// The contents of hosts.json. Keys are compared as bytes (std::string orders
// them as unsigned bytes, the order the file keeps). Host-name keys written or
// looked up through the operations are lower-cased; keys read from the file
// stay as they are.
struct State {
  std::map<std::string, HostState> hosts;
  std::map<std::string, Cached> facts;
  std::map<std::string, ShardMarks> shard_marks;
  std::map<std::string, Distrust> distrust;
  std::map<std::string, ToolVersions> tool_versions;
  // Never saved; empty after every load.
  std::optional<PendingVersions> pending_versions;
  bool refresh_facts = false;

  bool operator==(const State&) const = default;

  // A missing file is an empty state; unreadable bytes are Io "read"; a file
  // the reader refuses is Error::State with the problem and its position.
  static Result<State> load(const std::filesystem::path& path);
  // Writes the whole file through the atomic write.
  Result<void> save(const std::filesystem::path& path) const;

  const HostState* host(std::string_view name) const;
  void remember_address(std::string_view host, std::string address, std::uint16_t port, std::uint64_t last_ok);
  // Drops the host's address, cached facts and tool versions; its distrust
  // entries and the shard marks stay.
  void forget_host(std::string_view name);
  bool recently_distrusted(std::string_view host, std::string_view repo_id, std::uint64_t now) const;
  void remember_mismatch(std::string_view host, std::string_view repo_name, std::string_view repo_id,
                         std::uint64_t now);
  // Removes the old entries, and with no filter every entry, else those whose
  // repository id or name equals the filter. Returns how many went.
  std::size_t prune_distrust(std::optional<std::string_view> filter, std::uint64_t now);
  void set_tool_versions(std::string_view host, std::string repo_id, std::uint64_t captured,
                         std::map<std::string, std::string> versions);
  // The pending program names when the host's stored versions are missing,
  // for another repository or stale; empty otherwise.
  std::span<const std::string> stale_tool_programs(std::string_view host, std::uint64_t now) const;
};

// Read-modify-write of hosts.json: under the lock file beside it
// ("hosts.json.lock"), the file is read afresh, `change` alters that State,
// and it is saved. Every writer goes through here, so an update made by
// another process while this one was probing or waiting in the queue is
// never overwritten by an older copy. What is kept about a host (address,
// facts, tool versions, copy mismatches) is kept only while config.toml
// names it as the file is written: a command that probed a host which
// `host remove` dropped meanwhile must not bring it back for a later host of
// that name to inherit. A config.toml that cannot be read keeps them all.
Result<void> update(const Paths& paths, const std::function<void(State&)>& change);

// Applies onto `onto` what `after` changed relative to `before`: entries
// added or replaced are set, entries removed are removed. A command that
// worked on a State loaded earlier hands its changes to `update` this way.
void apply_changes(const State& before, const State& after, State& onto);

// The State reader: the whole text as one State record followed by nothing
// but white space.
std::optional<jsonstrict::ReadError> parse(std::string_view text, State& out);

}  // namespace yarvo::state
