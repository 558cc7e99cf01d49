#pragma once
// The helper protocol as this side speaks it: one builder per verb of the
// helper scripts (remote.sh and remote.ps1, written in rooms under
// scripts/helper/), the compound words
// some verbs take ("limits:", "reserve:", "verify:" and the like), and the
// exit statuses by which a script tells its own reasons apart. Builders take
// plain values; the callers narrow their configuration to those values, so
// this module needs nothing of theirs and every verb's words are spelled in
// one place.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "helper/spawn.hpp"

namespace yarvo::protocol {

// ---- exit statuses ---------------------------------------------------------

// `receive` found that the seed is no longer the one the manifest described.
inline constexpr std::int32_t kSeedChangedExit = 75;

// Whether a helper call failed because the script exited with `kSeedChangedExit`.
bool seed_changed(const Error& error);

// ---- words -------------------------------------------------------------------

// "reserve:" and a win_reserve setting as helpers take it ("0", "auto" or a
// byte count: Config::helper_win_reserve).
std::string reserve_word(std::string_view helper_win_reserve);

// "limits:TASKS:CPU:MEMORY": TASKS "auto" when unset; CPU the number of an
// "N%" setting, else empty; MEMORY the byte count when it is known and not
// 0, else empty.
std::string limits_word(std::optional<std::uint32_t> job_tasks, std::string_view job_cpu,
                        std::optional<std::uint64_t> job_memory_bytes);

// "verify:{attempt}:{changed|all}{|:fresh}".
std::string verify_word(std::uint8_t attempt, bool all, bool fresh);

// "shard-detect:INDEX:COUNT:NONCE": the helper reads the shard's test
// program and shards it with its framework's own means.
std::string shard_detect_word(std::size_t index, std::size_t count, std::string_view nonce);

// "gpu-slots:N", "slot-wait:SECS", "room:BYTES:PERCENT", "budget:MAX:FREE".
std::string gpu_slots_word(std::uint32_t slots);
std::string slot_wait_word(std::uint64_t secs);
std::string room_word(std::uint64_t bytes, std::uint32_t percent);
std::string budget_word(std::uint64_t max_disk, std::uint64_t min_free);

// Whether the helper takes `name` as a tool name of the probe: letters,
// digits and ".", "_", "+", "-", not empty.
bool valid_tool_name(std::string_view name);

// "tools:" and the valid names joined by ","; nothing when none is valid.
std::optional<std::string> tools_word(const std::vector<std::string>& names);

// ---- verbs -------------------------------------------------------------------

// probe ROOT RESERVE [disk BUDGET] [static] [owner] [TOOLS]
struct ProbeWords {
  std::string root;
  std::string reserve;                 // reserve_word
  std::optional<std::string> budget;   // budget_word: disk figures are asked for
  bool want_static = false;
  bool owner = false;
  std::vector<std::string> tools;      // filtered by tools_word
};
Invocation probe(const ProbeWords& words);

// run ROOT RUN_ID REPO_ID KEEP SLOTS CACHE_LABEL TTLS PRIORITY KEEP_IGNORED
//     KEEP_LIST LIMITS EXTRA... -- COMMAND...
struct RunWords {
  std::string root;
  std::string run_id;
  std::string repo_id;
  bool keep = false;
  std::uint32_t target_slots = 1;
  std::string cache_label_b64;
  std::string ttls;  // "cache_ttl:orphan_ttl:kept_ttl:max_disk:min_free:cache_size"
  std::string priority;
  bool keep_ignored = false;
  std::string keep_list_b64;  // empty when there is no list
  std::string limits;         // limits_word
  std::vector<std::string> extra;
  std::vector<std::string> command;
};
Invocation run(const RunWords& words);

// run-on-go: a run whose words follow on its input, as one request line of
// a session, before the job's own input.
Invocation run_on_go();

// gc ROOT NOW CACHE_TTL ORPHAN_TTL KEPT_TTL MODE REPO OLDER_THAN MAX_DISK
//    MIN_FREE [SUMMARY RESERVE]
struct GcWords {
  std::string root;
  std::uint64_t now = 0;
  std::uint64_t cache_ttl = 0;
  std::uint64_t orphan_ttl = 0;
  std::uint64_t kept_ttl = 0;
  bool dry_run = false;
  std::string repo;
  std::optional<std::uint64_t> older_than;
  std::uint64_t max_disk = 0;
  std::uint64_t min_free = 0;
  // Unix helpers only: the reserve_word, after an empty summary word (this
  // command reports itself, so the helper's evicted.log gets no summary).
  std::optional<std::string> reserve;
};
Invocation gc(const GcWords& words);

// doctor ROOT [TOOL...]: the helper's facts for the doctor, with the first
// version line of each tool.
Invocation doctor(std::string_view root, const std::vector<std::string>& tools);

// The CMake verbs: the newest File API replies of the repository's slot
// trees, and one traced configure of the snapshot synced under RUN_ID
// (SECONDS its time limit, in decimal).
Invocation cmake_replies(std::string_view root, std::string_view repo_id);
Invocation cmake_configure(std::string_view root, std::string_view run_id, std::uint32_t seconds);

// The verbs of one run's work directory: VERB ROOT RUN_ID.
Invocation envfile(std::string_view root, std::string_view run_id);
Invocation lifeline(std::string_view root, std::string_view run_id);
Invocation discard(std::string_view root, std::string_view run_id);
Invocation resolve(std::string_view root, std::string_view run_id);

// The copy verification's verbs: the wait for a phase's claims (WINDOW the
// seconds the helper waits) and the verdict on them.
Invocation verify_wait(std::string_view root, std::string_view run_id, std::uint8_t phase,
                       std::string_view window);
Invocation verify_verdict(std::string_view root, std::string_view run_id, std::uint8_t phase, bool ok);

// The sync exchange's verbs on the seed SEED.
Invocation manifest(std::string_view root, std::string_view seed);
Invocation hashes(std::string_view root, std::string_view seed);
Invocation deletions(std::string_view root, std::string_view seed, std::string_view attempt);
Invocation changes(std::string_view root, std::string_view seed, std::string_view attempt);
// times ROOT SEED ATTEMPT (stdin: "TIME<TAB>PATH" records, NUL-ended)
Invocation times(std::string_view root, std::string_view seed, std::string_view attempt);
// receive ROOT SEED META_B64 GENERATION RUN_ID WORK_META_B64 KEEP ATTEMPT EMPTY
struct ReceiveWords {
  std::string_view root;
  std::string_view seed;
  std::string_view meta_b64;
  std::string_view generation;
  std::string_view run_id;  // empty: no work directory
  std::string_view work_meta_b64;
  bool keep = false;
  std::string_view attempt;
  bool empty = false;  // no file is sent, so no archive either: the helper reads no input
};
Invocation receive(const ReceiveWords& words);

}  // namespace yarvo::protocol
