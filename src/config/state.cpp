/*
 * Keeps what the tool remembers between commands about hosts, their facts, copy mismatches and
 * tool versions in one JSON file. `update` is the read-modify-write path: it takes a lock, loads
 * the file, runs the caller's change, drops entries of hosts the configuration no longer names,
 * and saves through `write_atomic`. Loading goes from bytes through a UTF-8 check to `parse`, and
 * saving goes through `to_json`, so the key tables, the readers and `to_json` must agree on names.
 * Host keys are lower-cased on the way in and on lookup, and ages are computed from a `now` that
 * the caller passes.
 */
#include "config/state.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "base/fileio.hpp"
#include "base/lockfile.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "journal/error.hpp"
#include "cli/log.hpp"
#include "config/config.hpp"

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace yarvo::state {

namespace fs = std::filesystem;

namespace {

// The sub-second part of the wall clock, which with the process id keeps
// temporary names of concurrent writers apart.
std::uint64_t subsecond_nanos() {
  // The remainder of the time since the epoch after whole seconds. A clock set before 1970 would
  // give a negative remainder, so it yields 0 instead.
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch % std::chrono::seconds(1))
          .count());
}

std::uint64_t process_id() {
#ifdef _WIN32
  return GetCurrentProcessId();
#else
  return static_cast<std::uint64_t>(getpid());
#endif
}

// Swaps the last extension and stays in the same directory, so the later rename does not cross
// file systems: hosts.json with process id 1234 and 5000 nanoseconds becomes hosts.tmp.1234.5000.
fs::path temporary_path(const fs::path& path) {
  fs::path temp = path;
  temp.replace_extension("tmp." + std::to_string(process_id()) + "." +
                         std::to_string(subsecond_nanos()));
  return temp;
}

}  // namespace

Result<void> write_atomic(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) {
    if (const auto ec = fileio::create_private_dirs(path.parent_path())) {
      return Error::io("create", path.parent_path(), ec);
    }
  }
  // A replaced file keeps its mode, a new one is the user's alone, and a
  // failed rename leaves the new data beside the target rather than losing it.
  const fs::path temp = temporary_path(path);
  auto replaced =
      fileio::replace_atomic(path, temp, bytes, {path, /*private_otherwise=*/true}, fileio::FailedRename::Keep);
  if (!replaced) {
    const fileio::ReplaceFailure& failure = replaced.error();
    // The error names the file that the failed step worked on: the target when the rename failed,
    // the temporary file when writing it did.
    return failure.renaming ? Error::io("rename", path, failure.code) : Error::io("write", temp, failure.code);
  }
  return {};
}

std::uint64_t now_unix_secs() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// A stamp in the future has age 0 instead of wrapping round to a huge unsigned number, so after
// the clock is set back an entry counts as fresh. For example, age(100, 160) is 60 and age(100,
// 90) is 0.
std::uint64_t age(std::uint64_t stamp, std::uint64_t now) { return now > stamp ? now - stamp : 0; }

// Joins the two parts with a slash, with just the host lower-cased: "HostA" and "ab12" give
// "hosta/ab12". `keep_configured` and `prune_distrust` split the key at its last slash, so a host
// name may contain one but a repo id must not.
std::string distrust_key(std::string_view host, std::string_view repo_id) {
  return text::ascii_lower(host) + "/" + std::string(repo_id);
}

namespace {

namespace js = jsonstrict;
using Json = nlohmann::ordered_json;

constexpr std::string_view kTarget = "yarvo::state";

// A key's position in its array is the field number that the reader's switch receives. Reordering
// or inserting a key here without changing the case numbers would put values into the wrong
// members. The flags array runs parallel to the keys.
constexpr std::array<std::string_view, 5> kStateKeys{"hosts", "facts", "shard_marks", "distrust", "tool_versions"};
constexpr std::array<bool, 5> kStateRequired{false, false, false, false, false};
constexpr js::RecordShape kStateShape{"struct State", kStateKeys, kStateRequired};

constexpr std::array<std::string_view, 3> kHostStateKeys{"address", "port", "last_ok"};
constexpr std::array<bool, 3> kHostStateRequired{true, true, true};
constexpr js::RecordShape kHostStateShape{"struct HostState", kHostStateKeys, kHostStateRequired, kHostStateRequired};

constexpr std::array<std::string_view, 2> kCachedKeys{"at", "facts"};
constexpr std::array<bool, 2> kCachedRequired{true, true};
constexpr js::RecordShape kCachedShape{"struct Cached", kCachedKeys, kCachedRequired, kCachedRequired};

constexpr std::array<std::string_view, 2> kShardMarksKeys{"repo", "programs"};
constexpr std::array<bool, 2> kShardMarksRequired{false, false};
constexpr js::RecordShape kShardMarksShape{"struct ShardMarks", kShardMarksKeys, kShardMarksRequired};

constexpr std::array<std::string_view, 3> kDistrustKeys{"host", "repo", "last_mismatch"};
constexpr std::array<bool, 3> kDistrustRequired{false, false, false};
constexpr js::RecordShape kDistrustShape{"struct Distrust", kDistrustKeys, kDistrustRequired};

constexpr std::array<std::string_view, 3> kToolVersionsKeys{"captured", "repo", "versions"};
constexpr std::array<bool, 3> kToolVersionsRequired{false, false, false};
constexpr js::RecordShape kToolVersionsShape{"struct ToolVersions", kToolVersionsKeys, kToolVersionsRequired};

// Like the other record readers below, this fills a default-constructed record field by field, so
// a member whose case does not run keeps its default.
HostState read_host_state(const js::Value& value) {
  HostState out;
  js::read_record(value, kHostStateShape, [&](std::size_t field, const js::Value& v) {
    switch (field) {
      case 0: out.address = js::read_string(v); break;
      case 1: out.port = js::read_u16(v); break;
      case 2: out.last_ok = js::read_u64(v); break;
    }
  });
  return out;
}

Cached read_cached(const js::Value& value) {
  Cached out;
  js::read_record(value, kCachedShape, [&](std::size_t field, const js::Value& v) {
    switch (field) {
      case 0: out.at = js::read_u64(v); break;
      case 1: out.facts = facts::StaticFacts::from_json(v); break;
    }
  });
  return out;
}

ShardMarks read_shard_marks(const js::Value& value) {
  ShardMarks out;
  js::read_record(value, kShardMarksShape, [&](std::size_t field, const js::Value& v) {
    switch (field) {
      case 0: out.repo = js::read_string(v); break;
      case 1: out.programs = js::read_list(v, js::read_string); break;
    }
  });
  return out;
}

Distrust read_distrust(const js::Value& value) {
  Distrust out;
  js::read_record(value, kDistrustShape, [&](std::size_t field, const js::Value& v) {
    switch (field) {
      case 0: out.host = js::read_string(v); break;
      case 1: out.repo = js::read_string(v); break;
      case 2: out.last_mismatch = js::read_u64(v); break;
    }
  });
  return out;
}

ToolVersions read_tool_versions(const js::Value& value) {
  ToolVersions out;
  js::read_record(value, kToolVersionsShape, [&](std::size_t field, const js::Value& v) {
    switch (field) {
      case 0: out.captured = js::read_u64(v); break;
      case 1: out.repo = js::read_string(v); break;
      case 2: out.versions = js::read_map(v, js::read_string); break;
    }
  });
  return out;
}

template <class T, class F>
Json map_json(const std::map<std::string, T>& map, F&& entry) {
  Json out = Json::object();
  // The keys are unique and in order already: appending to the member list
  // skips the linear key search of ordered_json's operator[], which made a
  // save quadratic in the number of hosts.
  auto& members = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
  members.reserve(map.size());
  for (const auto& [key, value] : map) members.emplace_back(key, entry(value));
  return out;
}

// "hosts" is written even when empty, while the other maps appear only when they hold something,
// so an empty state becomes an object with an empty "hosts". `pending_versions` is not written and
// so does not outlive the process. A new persistent map needs a key in kStateShape, a case in
// `parse`, a block here and a line in `apply_changes`.
Json to_json(const State& state) {
  Json out = Json::object();
  out["hosts"] = map_json(state.hosts, [](const HostState& h) {
    return Json{{"address", h.address}, {"port", h.port}, {"last_ok", h.last_ok}};
  });
  if (!state.facts.empty()) {
    out["facts"] = map_json(state.facts, [](const Cached& c) { return Json{{"at", c.at}, {"facts", c.facts.to_json()}}; });
  }
  if (!state.shard_marks.empty()) {
    out["shard_marks"] = map_json(state.shard_marks, [](const ShardMarks& m) {
      return Json{{"repo", m.repo}, {"programs", m.programs}};
    });
  }
  if (!state.distrust.empty()) {
    out["distrust"] = map_json(state.distrust, [](const Distrust& d) {
      return Json{{"host", d.host}, {"repo", d.repo}, {"last_mismatch", d.last_mismatch}};
    });
  }
  if (!state.tool_versions.empty()) {
    out["tool_versions"] = map_json(state.tool_versions, [](const ToolVersions& t) {
      return Json{{"captured", t.captured}, {"repo", t.repo}, {"versions", map_json(t.versions, [](const std::string& v) { return v; })}};
    });
  }
  return out;
}

// The whole file, or why it could not be read; a missing file is no bytes
// and no error.
std::error_code read_bytes(const fs::path& path, std::optional<std::string>& out) {
  auto read = fileio::read_regular(path);
  // On a missing file `out` stays disengaged, which lets `load` tell it from a file that exists
  // with zero bytes.
  if (!read) return journal::is_not_found(read.error()) ? std::error_code() : read.error();
  out = std::move(read).value();
  return {};
}

}  // namespace

namespace {

template <class T>
void apply_map_changes(const std::map<std::string, T>& before, const std::map<std::string, T>& after,
                       std::map<std::string, T>& onto) {
  for (const auto& [key, value] : before) {
    if (!after.contains(key)) onto.erase(key);
  }
  for (const auto& [key, value] : after) {
    auto it = before.find(key);
    if (it == before.end() || !(it->second == value)) onto.insert_or_assign(key, value);
  }
}

}  // namespace

// Lets a caller that worked on its own copy of the state merge just its edits into a freshly
// loaded one. `pending_versions` in `onto` is not touched.
void apply_changes(const State& before, const State& after, State& onto) {
  apply_map_changes(before.hosts, after.hosts, onto.hosts);
  apply_map_changes(before.facts, after.facts, onto.facts);
  apply_map_changes(before.shard_marks, after.shard_marks, onto.shard_marks);
  apply_map_changes(before.distrust, after.distrust, onto.distrust);
  apply_map_changes(before.tool_versions, after.tool_versions, onto.tool_versions);
}

namespace {

// Drops what `state` keeps about hosts that `config` does not name. This
// machine's own entry, "local", needs no [[host]] to name it.
void keep_configured(const Config& config, State& state) {
  std::set<std::string> named{"local"};
  // Lower-cased to match the map keys; a name compared in its configured spelling would lose the
  // state of a host written with capitals.
  for (const auto& host : config.host) named.insert(text::ascii_lower(host.name));
  const auto drop_unnamed = [&](auto& by_host) {
    std::erase_if(by_host, [&](const auto& entry) { return !named.contains(entry.first); });
  };
  drop_unnamed(state.hosts);
  drop_unnamed(state.facts);
  drop_unnamed(state.tool_versions);
  // These keys also hold a repo id, so the host is the part before the last slash: "hosta/ab12" is
  // checked as "hosta". A key without a slash is compared whole. `shard_marks` is not filtered
  // here.
  std::erase_if(state.distrust, [&](const auto& entry) {
    const std::string& key = entry.first;
    const std::size_t slash = key.rfind('/');
    return !named.contains(key.substr(0, slash == std::string::npos ? key.size() : slash));
  });
}

}  // namespace

Result<void> update(const Paths& paths, const std::function<void(State&)>& change) {
  const fs::path path = paths::hosts_json(paths);
  if (path.has_parent_path()) {
    // The lock file lives in the same directory, so the directory has to exist before the lock can
    // be opened, well before `write_atomic` would create it.
    if (const auto ec = fileio::create_private_dirs(path.parent_path())) {
      return Error::io("create", path.parent_path(), ec);
    }
  }
  fs::path lock_path = path;
  // The lock is a file of its own because saving replaces hosts.json by a rename: a lock held on
  // the old file would not stop a process that opens the new one.
  lock_path += ".lock";
  std::error_code ec;
  fileio::LockFile lock = fileio::LockFile::open(lock_path, fileio::LockFile::Open::Create, ec);
  if (!lock.is_open()) return Error::io("create", lock_path, ec);
  if (const auto locked = lock.lock()) return Error::io("lock", lock_path, locked);
  // Loaded after the lock is taken, so `change` sees what the previous holder saved. A file that
  // cannot be read or parsed ends the update here, before `change` runs, and is not overwritten
  // with an empty state.
  auto state = State::load(path);
  if (!state) return std::move(state).error();
  change(state.value());
  // Read under the lock: `host remove` edits config.toml before it takes
  // this lock to forget the host, so either it has not forgotten yet (and
  // will) or the host is no longer named here.
  const fs::path config_file = paths::config_toml(paths);
  // A failed load must not count as a configuration without hosts, since `keep_configured` would
  // then drop the state of every host but "local".
  if (auto config = Config::load(config_file)) {
    keep_configured(config.value(), state.value());
  } else {
    log::debug(kTarget, "config unreadable; keeping every host's state",
               {{"path", utf8::from_path(config_file)}, {"error", config.error().fmt_display()}});
  }
  // Saving happens while `lock` is still in scope; releasing it earlier would let another process
  // load the old file and overwrite this change.
  return state.value().save(path);
}

// Returns nothing on success. The records are built in a local State and moved to `out` at the
// end, so after an error the caller's state is unchanged rather than half filled.
std::optional<jsonstrict::ReadError> parse(std::string_view text, State& out) {
  State state;
  auto error = js::read(text, [&](const js::Value& value) {
    js::read_record(value, kStateShape, [&](std::size_t field, const js::Value& v) {
      switch (field) {
        case 0: state.hosts = js::read_map(v, read_host_state); break;
        case 1: state.facts = js::read_map(v, read_cached); break;
        case 2: state.shard_marks = js::read_map(v, read_shard_marks); break;
        case 3: state.distrust = js::read_map(v, read_distrust); break;
        case 4: state.tool_versions = js::read_map(v, read_tool_versions); break;
      }
    });
  });
  if (!error) out = std::move(state);
  return error;
}

Result<State> State::load(const fs::path& path) {
  std::optional<std::string> bytes;
  if (auto ec = read_bytes(path, bytes)) return Error::io("read", path, ec);
  // A missing file is the normal first run and gives an empty state, not an error.
  if (!bytes) return State{};
  // Checked before parsing, so badly encoded bytes are reported as a read error on the file and
  // not as a JSON error.
  if (!utf8::is_valid(*bytes)) {
    return Error::io("read", path, std::make_error_code(std::errc::illegal_byte_sequence));
  }
  State state;
  if (auto error = parse(*bytes, state)) return Error(Error::State{path, error->text()});
  return state;
}

Result<void> State::save(const fs::path& path) const {
  std::string text;
  text.reserve(128);
  try {
    // The library throws when a string is not valid UTF-8. Since the whole text is built before
    // `write_atomic` is called, such a failure leaves the existing file as it was.
    text = to_json(*this).dump(2);
  } catch (const nlohmann::json::exception& ex) {
    return Error(Error::State{path, jsonstrict::library_message(ex.what())});
  }
  if (auto written = write_atomic(path, text); !written) return std::move(written).error();
  log::debug(kTarget, "state saved", {{"path", utf8::from_path(path)}, {"hosts", std::to_string(hosts.size())}});
  return {};
}

// The pointer refers into the map: it stays valid while other entries come and go, but not after
// this entry is erased or the state destroyed.
const HostState* State::host(std::string_view name) const {
  auto it = hosts.find(text::ascii_lower(name));
  return it == hosts.end() ? nullptr : &it->second;
}

void State::remember_address(std::string_view host, std::string address, std::uint16_t port, std::uint64_t last_ok) {
  // Logged before the insertion because `address` is moved from there.
  log::info(kTarget, "remembering working address",
            {{"host", std::string(host)}, {"address", address}, {"port", std::to_string(port)}});
  hosts.insert_or_assign(text::ascii_lower(host), HostState{std::move(address), port, last_ok});
}

// Leaves mismatch records in place. When this runs inside `update`, `keep_configured` afterwards
// drops them too if the configuration no longer names the host.
void State::forget_host(std::string_view name) {
  const std::string key = text::ascii_lower(name);
  hosts.erase(key);
  facts.erase(key);
  tool_versions.erase(key);
}

bool State::recently_distrusted(std::string_view host, std::string_view repo_id, std::uint64_t now) const {
  auto it = distrust.find(distrust_key(host, repo_id));
  // An entry aged exactly kDistrustSecs no longer counts, the same boundary at which
  // `prune_distrust` removes it. A stamp in the future has age 0 and so still counts.
  return it != distrust.end() && age(it->second.last_mismatch, now) < kDistrustSecs;
}

void State::remember_mismatch(std::string_view host, std::string_view repo_name, std::string_view repo_id,
                              std::uint64_t now) {
  log::warn(kTarget, "remembering a copy mismatch: full verification from now on",
            {{"host", std::string(host)}, {"repo", std::string(repo_name)}});
  // The repo id goes into the key and the readable name into the record, which is why
  // `prune_distrust` can match a filter against either. A repeated mismatch overwrites the stamp
  // and starts the period again.
  distrust.insert_or_assign(distrust_key(host, repo_id), Distrust{std::string(host), std::string(repo_name), now});
}

// Removes expired entries whatever the filter says, and without a filter removes everything. The
// returned count includes the expired ones, so it can exceed the number of entries matching the
// filter.
std::size_t State::prune_distrust(std::optional<std::string_view> filter, std::uint64_t now) {
  std::size_t removed = 0;
  for (auto it = distrust.begin(); it != distrust.end();) {
    const std::string& key = it->first;
    const std::size_t slash = key.rfind('/');
    // The part after the last slash, or the whole key when there is none: in "hosta/ab12" the
    // slash is at 5, so the id starts at 6 and is "ab12". The view points into the entry, so it is
    // used before the erase.
    const std::string_view repo_id = std::string_view(key).substr(slash == std::string::npos ? 0 : slash + 1);
    const bool remove = age(it->second.last_mismatch, now) >= kDistrustSecs || !filter || repo_id == *filter ||
                        it->second.repo == *filter;
    if (remove) {
      // Erasing invalidates the iterator to this entry, so the loop goes on from the one that
      // erase returns and advances by itself only when the entry stays.
      it = distrust.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

void State::set_tool_versions(std::string_view host, std::string repo_id, std::uint64_t captured,
                              std::map<std::string, std::string> versions) {
  // Replaces the host's whole record, so versions from an earlier capture or another repo are not
  // mixed with the new ones.
  tool_versions.insert_or_assign(text::ascii_lower(host),
                                 ToolVersions{captured, std::move(repo_id), std::move(versions)});
}

// Gives either the full pending program list or nothing: a record that is missing, belongs to
// another repo or has reached kStaleSecs makes the whole list due again. The recorded versions are
// not compared program by program. The span points into `pending_versions`, so it must not be used
// after that is changed or the state is gone.
std::span<const std::string> State::stale_tool_programs(std::string_view host, std::uint64_t now) const {
  if (!pending_versions) return {};
  auto it = tool_versions.find(text::ascii_lower(host));
  if (it == tool_versions.end() || it->second.repo != pending_versions->repo_id ||
      age(it->second.captured, now) >= kStaleSecs) {
    return pending_versions->programs;
  }
  return {};
}

}  // namespace yarvo::state
