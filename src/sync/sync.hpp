#pragma once
// Work-tree sync, laptop side: git's view of the work tree, the files kept at
// home, and the exchange that brings a helper's seed into step with it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/lockfile.hpp"
#include "error/error.hpp"
#include "helper/remote.hpp"
#include "sync/repo.hpp"
#include "helper/spawn.hpp"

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
  std::uint32_t mtime_nsec = 0;  // below the second; 0 where the file system keeps none

  bool operator==(const LocalEntry&) const = default;
};

struct LocalListing {
  std::vector<LocalEntry> entries;        // sorted by path bytes
  std::vector<std::string> kept_local;    // git's order
  std::vector<std::string> behind_links;  // git's order
  std::vector<std::string> unreadable;    // untracked files this account cannot read; git's order
};

using PrefixCache = std::map<std::string, bool>;

// git's files of the work tree at `root` (tracked, plus untracked files no
// ignore rule matches), less those the policy keeps local and those under a
// linked directory.
Result<LocalListing> list_local_files(const std::filesystem::path& root, const SecretPolicy& policy);

// The laptop's side of a sync listed ahead of it (beside the host pick),
// with the clock read just before the listing began: the sync dates what it
// sends against that time, as it would against its own listing's. What the
// listing took counts in the sync's own time.
struct EarlyListing {
  std::chrono::system_clock::time_point began;
  std::chrono::steady_clock::duration took{};
  Result<LocalListing> listed;
};
EarlyListing list_ahead(const std::filesystem::path& root, const SecretPolicy& policy);

// Whether a directory above `path` is a symbolic link.
bool under_symlinked_dir(const std::filesystem::path& root, std::string_view path, PrefixCache& cache);

// ---- records of the exchange --------------------------------------------

// Pieces of `bytes` between NUL bytes; empty pieces dropped unless asked for.
std::vector<std::string_view> split_nul(std::string_view bytes, bool keep_empty);

// Each item followed by one NUL byte: the path lists of git's -z options
// and of the helper verbs.
std::string nul_joined(const std::vector<std::string>& items);

struct RemoteEntry {
  std::optional<std::string> link;
  bool executable = false;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;
  std::uint32_t mtime_nsec = 0;  // the fraction of the manifest's time; 0 when it has none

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
// The seed generation of a manifest answer; empty when it has none or one
// no helper makes (over kGenerationLimit bytes, or other than letters,
// digits, ".", "-" and "_"), which parse_manifest counts as malformed.
inline constexpr std::size_t kGenerationLimit = 128;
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

}  // namespace yarvo::sync

namespace yarvo::sync {

// A GNU-format tar stream written entry by entry: 512-byte headers, octal
// fields (base-256 where octal does not fit), "././@LongLink" entries for
// names and link targets of 100 bytes or more, owner and group 0.
class TarWriter {
 public:
  explicit TarWriter(remote::ByteSink& sink) : sink_(sink) {}

  // `mtime_nsec`, when set, goes in a PAX record ahead of the entry, which
  // GNU tar applies to the extracted file.
  std::error_code add_link(std::string_view name, std::string_view target, std::uint64_t mtime,
                           std::optional<std::uint32_t> mtime_nsec = std::nullopt);
  // Writes a file entry of exactly `size` bytes read from `fd`: a file that
  // grew is cut; one that shrank is padded with zeros and `shrank` is set.
  std::error_code add_file(std::string_view name, bool executable, std::uint64_t size, std::uint64_t mtime,
                           spawn::NativeHandle fd,
                           bool& shrank, std::optional<std::uint32_t> mtime_nsec = std::nullopt);
  // The two zero blocks that end the archive.
  std::error_code finish();

 private:
  std::error_code header(std::string_view name, char type, std::uint32_t mode, std::uint64_t size,
                         std::uint64_t mtime, std::string_view link);
  std::error_code long_entry(char type, std::string_view text);
  std::error_code pax_time(std::uint64_t mtime, std::optional<std::uint32_t> mtime_nsec);
  std::error_code pad(std::uint64_t size);

  remote::ByteSink& sink_;
};

}  // namespace yarvo::sync

namespace yarvo::sync {

// ---- the exchange -------------------------------------------------------

// A list of LocalEntry records; the helper's copy mirrors one of these.
struct Manifest {
  std::vector<LocalEntry> entries;
  bool operator==(const Manifest&) const = default;
};

// The .git given to a helper's copy: its directory on the laptop and its
// entries, whose paths all lie under ".git".
struct GitOverlay {
  std::filesystem::path dir;
  std::vector<LocalEntry> entries;
};

// What a run adds to `receive`: its work directory cut from the seed.
struct ReceiveOptions {
  std::string run_id;
  std::string work_meta_b64;
  bool keep = false;
};

struct Stats {
  std::size_t files = 0;
  std::size_t sent = 0;
  std::uint64_t bytes = 0;
  std::size_t deleted = 0;
  std::vector<std::string> kept_local;
  std::vector<std::string> behind_links;
  std::vector<std::string> unreadable;
  Manifest manifest;
  std::optional<std::filesystem::path> git_overlay;
};

std::string debug_form(const Stats& stats);

// The 64 lower-case hex digits of the SHA-256 of a file's bytes.
std::optional<std::string> sha256_file_hex(const std::filesystem::path& path, std::error_code& error);

// Opens a file the listing recorded as a regular file, checking it still is
// one; nothing and `error` otherwise. `size` is its length when opened.
std::optional<spawn::Fd> open_listed_file(const std::filesystem::path& root, std::string_view path,
                                          std::uint64_t& size, std::error_code& error);

// The error of a listed file that is no longer the regular file listed.
std::error_code changed_while_syncing();

// A file's time as low as the quick check looks: two times within one
// grain count as equal, so a helper file system that keeps times to 10 ms,
// 1 us or 100 ns gives back what it was sent.
inline constexpr std::uint32_t kTimeGrainNsec = 10000000;
// A file written this close to the listing could be written again within the
// same time stamp after it was read. Far more than a kernel clock tick.
inline constexpr std::uint64_t kRacyWindowNsec = 100000000;

// When the listing began, in whole seconds less one (the whole-second rule)
// and, for a helper whose archive reader keeps times below the second, in
// nanoseconds since 1970.
struct ListingTime {
  std::uint64_t secs = 0;
  std::optional<std::uint64_t> nsec{};
};

// The time an entry is archived with.
struct ArchivedTime {
  std::uint64_t secs = 0;
  std::optional<std::uint32_t> nsec{};  // travels in a PAX record when set
  bool operator==(const ArchivedTime&) const = default;
};

// An entry whose time cannot yet tell a later edit apart (dated at or after
// the listing time by the second; within the racy window where sub-second
// times travel) is archived one whole second earlier, so that the next sync
// compares it by content. Any other entry keeps its time, to the nanosecond
// where sub-second times travel.
ArchivedTime archived_time(const LocalEntry& entry, const ListingTime& listing);

// Whether the helper's copy carries the laptop file's time: the same second
// and, when the manifest gives a fraction, the same grain within it. A copy
// dated by whole seconds (older syncs, helpers or file systems without finer
// times) was archived under the whole-second rule and is compared so.
bool same_time(const LocalEntry& local, const RemoteEntry& remote);

// Writes the archive of `send` (positions in `entries`), each entry dated by
// `archived_time`.
Result<void> write_tar_stream(remote::ByteSink& sink, const std::vector<LocalEntry>& entries,
                              const std::vector<std::size_t>& send, const std::filesystem::path& root,
                              const std::optional<GitOverlay>& overlay, const ListingTime& listing);

// The label of one of the tool's directories on a helper, Base64-encoded.
std::string label_b64(std::string_view kind, const repo::Repo& repo);

// Brings the helper's seed of this work tree into step with the laptop's.
// `ahead`, when given, stands for the first attempt's own listing; an attempt
// started over after the seed changed lists again.
Result<Stats> sync_to_helper(remote::HelperCall& helper, std::string_view remote_root, const repo::Repo& repo,
                             const SecretPolicy& policy, const std::optional<ReceiveOptions>& receive_options,
                             const std::optional<GitOverlay>& overlay, std::optional<EarlyListing> ahead = std::nullopt);

// Serialises syncs of one seed from this laptop: the helper's seed lock does
// not cover the time between a sync's manifest and its receive, so two syncs
// of one work tree could each apply a plan made before the other changed the
// seed. Whoever syncs takes this around sync_to_helper.
class SeedLock {
 public:
  static Result<SeedLock> acquire(const std::filesystem::path& state_dir, std::string_view host,
                                  const repo::Repo& repo);
  // The lock when nobody holds it; none otherwise or when it cannot be had.
  static std::optional<SeedLock> try_acquire(const std::filesystem::path& state_dir, std::string_view host,
                                             const repo::Repo& repo);
  SeedLock(SeedLock&&) = default;
  SeedLock& operator=(SeedLock&&) = default;

  // A token that changes with every sync of the seed from this machine
  // (restamp, under the lock): equal tokens read under the lock mean no
  // sync ran in between. Empty before the first.
  std::string stamp() const;
  void restamp() const;
  // The stamp as a holder of the lock reads it.
  static std::string stamp_of(const std::filesystem::path& state_dir, std::string_view host, const repo::Repo& repo);

 private:
  SeedLock(fileio::LockFile file, std::filesystem::path stamp_path)
      : file_(std::move(file)), stamp_path_(std::move(stamp_path)) {}
  fileio::LockFile file_;
  std::filesystem::path stamp_path_;
};

// A manifest answer fetched ahead of the sync (beside the host pick) under
// the seed's lock, with the lock's stamp at that time.
struct EarlyManifest {
  std::string stamp;
  Result<std::string> answer;
};

// A HelperCall that answers the sync's first `manifest` call with an answer
// fetched ahead, when the call asks for what was fetched and no sync of the
// seed ran since (the seed lock's stamp, read when the call comes, which is
// under the lock); any other call, and that one otherwise, goes to `inner`.
class PrefetchedManifest final : public remote::HelperCall {
 public:
  PrefetchedManifest(remote::HelperCall& inner, Invocation manifest, std::function<std::optional<EarlyManifest>()> take,
                     std::function<std::string()> stamp_now)
      : inner_(inner), manifest_(std::move(manifest)), take_(std::move(take)), stamp_now_(std::move(stamp_now)) {}

  Result<std::string> call(const Invocation& invocation) override;
  Result<std::string> call_with_input(const Invocation& invocation, std::string_view input) override {
    return inner_.call_with_input(invocation, input);
  }
  Result<void> call_streaming(const Invocation& invocation, const remote::StreamWriter& writer) override {
    return inner_.call_streaming(invocation, writer);
  }
  bool keeps_subsecond_times() const override { return inner_.keeps_subsecond_times(); }

  // Whether the answer fetched ahead was used.
  bool used() const { return used_; }

 private:
  remote::HelperCall& inner_;
  Invocation manifest_;
  std::function<std::optional<EarlyManifest>()> take_;
  std::function<std::string()> stamp_now_;
  bool taken_ = false;
  bool used_ = false;
};

}  // namespace yarvo::sync
