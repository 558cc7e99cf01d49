/*
 * Turns plain values into the verb and positional words of an Invocation; nothing is sent or run
 * here, and no state is kept. The word functions build colon-separated words, which callers mostly
 * pass in ready-made through the structs, while probe calls tools_word itself. Fixed positions are
 * filled even when a value is unset or empty, because dropping one would shift every word after
 * it.
 */
#include "helper/protocol.hpp"

#include <fmt/format.h>

#include <utility>

namespace yarvo::protocol {

// Only an Error::Ssh carries the script's exit status; an error of another kind answers false.
bool seed_changed(const Error& error) {
  const auto* ssh = error.get_if<Error::Ssh>();
  return ssh != nullptr && ssh->exit_status == kSeedChangedExit;
}

// ---- words -------------------------------------------------------------------

std::string reserve_word(std::string_view helper_win_reserve) {
  return fmt::format("reserve:{}", helper_win_reserve);
}

// Both colons after TASKS stay even when the fields are empty, so each field keeps its place: 8
// tasks, "50%" and 0 bytes give "limits:8:50:", and nothing set gives "limits:auto::". A CPU
// setting without a trailing "%" counts as unset.
std::string limits_word(std::optional<std::uint32_t> job_tasks, std::string_view job_cpu,
                        std::optional<std::uint64_t> job_memory_bytes) {
  const std::string tasks = job_tasks ? std::to_string(*job_tasks) : std::string("auto");
  const std::string_view cpu = job_cpu.ends_with('%') ? job_cpu.substr(0, job_cpu.size() - 1) : std::string_view{};
  const std::string memory =
      job_memory_bytes && *job_memory_bytes != 0 ? std::to_string(*job_memory_bytes) : std::string();
  return fmt::format("limits:{}:{}:{}", tasks, cpu, memory);
}

// Attempt 2 with all and fresh set gives "verify:2:all:fresh"; without fresh the last colon goes
// too.
std::string verify_word(std::uint8_t attempt, bool all, bool fresh) {
  return fmt::format("verify:{}:{}{}", attempt, all ? "all" : "changed", fresh ? ":fresh" : "");
}

std::string shard_detect_word(std::size_t index, std::size_t count, std::string_view nonce) {
  return fmt::format("shard-detect:{}:{}:{}", index, count, nonce);
}

std::string gpu_slots_word(std::uint32_t slots) { return fmt::format("gpu-slots:{}", slots); }

std::string slot_wait_word(std::uint64_t secs) { return fmt::format("slot-wait:{}", secs); }

std::string room_word(std::uint64_t bytes, std::uint32_t percent) { return fmt::format("room:{}:{}", bytes, percent); }

std::string budget_word(std::uint64_t max_disk, std::uint64_t min_free) {
  return fmt::format("budget:{}:{}", max_disk, min_free);
}

// The ranges are spelled out so that the locale has no say. A comma is refused, which keeps a name
// from splitting in two in the list tools_word joins.
bool valid_tool_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> tools_word(const std::vector<std::string>& names) {
  std::string joined;
  for (const auto& name : names) {
    if (!valid_tool_name(name)) continue;
    // Tests the joined text, not the index, so a skipped first name leaves no leading comma: "a
    // b", "cmake", "ninja" give "tools:cmake,ninja".
    if (!joined.empty()) joined += ',';
    joined += name;
  }
  if (joined.empty()) return std::nullopt;
  return "tools:" + joined;
}

// ---- verbs -------------------------------------------------------------------

Invocation probe(const ProbeWords& words) {
  Invocation inv{"probe", {words.root, words.reserve}};
  // From here on words are optional and close up when one is absent, so their text and not their
  // position tells them apart. "disk" and its budget go as a pair.
  if (words.budget) {
    inv.args.emplace_back("disk");
    inv.args.push_back(*words.budget);
  }
  if (words.want_static) inv.args.emplace_back("static");
  if (words.owner) inv.args.emplace_back("owner");
  if (auto tools = tools_word(words.tools)) inv.args.push_back(std::move(*tools));
  return inv;
}

// Eleven fixed words come first, then two lists of free length. A slot count of 0 is sent as 1.
Invocation run(const RunWords& words) {
  Invocation inv{"run",
                 {words.root, words.run_id, words.repo_id, words.keep ? "1" : "0",
                  std::to_string(words.target_slots == 0 ? 1 : words.target_slots), words.cache_label_b64,
                  words.ttls, words.priority, words.keep_ignored ? "1" : "0", words.keep_list_b64, words.limits}};
  inv.args.insert(inv.args.end(), words.extra.begin(), words.extra.end());
  // Marks where extra ends and the command begins, since neither length is sent; extra must not
  // hold a bare "--" itself.
  inv.args.emplace_back("--");
  inv.args.insert(inv.args.end(), words.command.begin(), words.command.end());
  return inv;
}

// An unset older_than becomes an empty word, which differs from a limit of 0, sent as "0". dry_run
// is false by default, so a caller that leaves it alone asks for "apply".
Invocation gc(const GcWords& words) {
  Invocation inv{"gc",
                 {words.root, std::to_string(words.now), std::to_string(words.cache_ttl),
                  std::to_string(words.orphan_ttl), std::to_string(words.kept_ttl), words.dry_run ? "dry" : "apply",
                  words.repo, words.older_than ? std::to_string(*words.older_than) : std::string(),
                  std::to_string(words.max_disk), std::to_string(words.min_free)}};
  if (words.reserve) {
    // The empty eleventh word holds the summary's place, so that the reserve lands twelfth.
    inv.args.emplace_back();
    inv.args.push_back(*words.reserve);
  }
  return inv;
}

// Each tool is a word of its own here, not one joined "tools:" word as in probe.
Invocation doctor(std::string_view root, const std::vector<std::string>& tools) {
  Invocation inv{"doctor", {std::string(root)}};
  inv.args.insert(inv.args.end(), tools.begin(), tools.end());
  return inv;
}

Invocation cmake_replies(std::string_view root, std::string_view repo_id) {
  return Invocation::from_strs("cmake-replies", {root, repo_id});
}

Invocation cmake_configure(std::string_view root, std::string_view run_id, std::uint32_t seconds) {
  // The decimal text is a temporary that lives until this call ends; the Invocation keeps strings
  // of its own.
  return Invocation::from_strs("cmake-configure", {root, run_id, std::to_string(seconds)});
}

Invocation envfile(std::string_view root, std::string_view run_id) {
  return Invocation::from_strs("envfile", {root, run_id});
}

Invocation run_on_go() { return Invocation{"run-on-go", {}}; }

Invocation lifeline(std::string_view root, std::string_view run_id) {
  return Invocation::from_strs("lifeline", {root, run_id});
}

Invocation discard(std::string_view root, std::string_view run_id) {
  return Invocation::from_strs("discard", {root, run_id});
}

Invocation resolve(std::string_view root, std::string_view run_id) {
  return Invocation::from_strs("resolve", {root, run_id});
}

Invocation verify_wait(std::string_view root, std::string_view run_id, std::uint8_t phase,
                       std::string_view window) {
  // to_string widens the 8-bit phase to an integer, so 1 goes out as the digit "1" and not as a
  // raw byte.
  return Invocation::from_strs("verify-wait", {root, run_id, std::to_string(phase), window});
}

Invocation verify_verdict(std::string_view root, std::string_view run_id, std::uint8_t phase, bool ok) {
  return Invocation::from_strs("verify-verdict", {root, run_id, std::to_string(phase), ok ? "ok" : "bad"});
}

Invocation manifest(std::string_view root, std::string_view seed) {
  return Invocation::from_strs("manifest", {root, seed});
}

Invocation hashes(std::string_view root, std::string_view seed) {
  return Invocation::from_strs("hashes", {root, seed});
}

Invocation deletions(std::string_view root, std::string_view seed, std::string_view attempt) {
  return Invocation::from_strs("deletions", {root, seed, attempt});
}

Invocation changes(std::string_view root, std::string_view seed, std::string_view attempt) {
  return Invocation::from_strs("changes", {root, seed, attempt});
}

Invocation times(std::string_view root, std::string_view seed, std::string_view attempt) {
  return Invocation::from_strs("times", {root, seed, attempt});
}

// The struct only holds views, so the caller's strings must live until this returns. An empty
// run_id still goes out as the fifth word, keeping the four after it in place.
Invocation receive(const ReceiveWords& words) {
  return Invocation::from_strs("receive", {words.root, words.seed, words.meta_b64, words.generation, words.run_id,
                                           words.work_meta_b64, words.keep ? "1" : "0", words.attempt,
                                           words.empty ? "1" : "0"});
}

}  // namespace yarvo::protocol
