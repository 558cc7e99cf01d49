#pragma once
// Work-tree sync, laptop side: git's view of the work tree, the files kept at
// home, and the exchange that brings a helper's seed into step with it.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "remote.hpp"

namespace yarvo::sync {

// ---- files kept local ---------------------------------------------------

struct SecretPolicy {
  std::vector<std::string> secret_allow;
  bool send_secret_files = false;
};

bool keeps_local(const SecretPolicy& policy, std::string_view path);
bool is_secret_looking(std::string_view path);
// "*" is the only special character; it runs across "/". Case-sensitive.
bool wildcard_match(std::string_view pattern, std::string_view path);

// ---- the local listing --------------------------------------------------

struct LocalEntry {
  std::string path;                 // "/"-separated, relative to the top
  std::optional<std::string> link;  // target of a symbolic link
  bool executable = false;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;  // whole seconds, 0 before 1970

  bool operator==(const LocalEntry&) const = default;
};

struct LocalListing {
  std::vector<LocalEntry> entries;        // sorted by path bytes
  std::vector<std::string> kept_local;    // git's order
  std::vector<std::string> behind_links;  // git's order
};

using PrefixCache = std::map<std::string, bool>;

// Whether a directory above `path` is a symbolic link.
bool under_symlinked_dir(const std::filesystem::path& root, std::string_view path, PrefixCache& cache);

// ---- records of the exchange --------------------------------------------

struct RemoteEntry {
  std::optional<std::string> link;
  bool executable = false;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;

  bool operator==(const RemoteEntry&) const = default;
};

using RemoteMap = std::map<std::string, RemoteEntry>;

struct SyncPlan {
  std::vector<std::size_t> send;     // positions in the listing
  std::vector<std::string> deletes;  // remote paths, path order
  std::vector<std::size_t> check;    // positions to compare by content

  bool operator==(const SyncPlan&) const = default;
};

RemoteMap parse_manifest(std::string_view answer);
std::string manifest_generation(std::string_view answer);
SyncPlan plan_sync(const std::vector<LocalEntry>& entries, const RemoteMap& remote);
// (path, hash) of one hash record, or nothing when it has no two blanks.
std::optional<std::pair<std::string, std::string>> parse_hash_record(std::string_view record);

// ---- the directory label ------------------------------------------------

struct Seed {
  std::string kind;  // "seed", "work" or "cache"
  std::string repo;
  std::string repo_id;
  std::string worktree;
  std::string client;
  std::uint64_t updated = 0;

  // Appends the compact JSON form the helper scripts match by text.
  void to_json(std::string& out) const;
};

std::string base64(std::string_view bytes);

}  // namespace yarvo::sync

namespace yarvo::sync {

// A GNU-format tar stream written entry by entry: 512-byte headers, octal
// fields (base-256 where octal does not fit), "././@LongLink" entries for
// names and link targets of 100 bytes or more, owner and group 0.
class TarWriter {
 public:
  explicit TarWriter(remote::ByteSink& sink) : sink_(sink) {}

  std::error_code add_link(std::string_view name, std::string_view target, std::uint64_t mtime);
  // Writes a file entry of exactly `size` bytes read from `fd`: a file that
  // grew is cut; one that shrank is padded with zeros and `shrank` is set.
  std::error_code add_file(std::string_view name, bool executable, std::uint64_t size, std::uint64_t mtime, int fd,
                           bool& shrank);
  // The two zero blocks that end the archive.
  std::error_code finish();

 private:
  std::error_code header(std::string_view name, char type, std::uint32_t mode, std::uint64_t size,
                         std::uint64_t mtime, std::string_view link);
  std::error_code long_entry(char type, std::string_view text);
  std::error_code pad(std::uint64_t size);

  remote::ByteSink& sink_;
};

}  // namespace yarvo::sync
