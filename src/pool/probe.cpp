/*
 * Turns a helper's text answer about one machine into a Probe and keeps the slower-changing
 * hardware facts cached in the run's state. Control runs from probe_all, which fans out over the
 * configured hosts, through probe_host, which builds the call, times it and hands the answer to
 * record_probe, which parses it and updates the cache. Essential keys fail the whole probe when
 * missing or malformed, while optional ones simply stay empty. Cached facts are stored under the
 * lower-cased host name, so lookups and merges must lower it too.
 */
#include "pool/probe.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/optional_format.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "pool/clock.hpp"
#include "cli/log.hpp"
#include "helper/protocol.hpp"
#include "cli/render.hpp"

namespace yarvo::pool {

namespace {

constexpr std::string_view kProbeTarget = "yarvo::pool";

constexpr std::uint64_t kMaxCores = 65536;
constexpr std::uint64_t kMaxJobs = 1000000;
constexpr double kMaxLoad = 1000000.0;
constexpr std::size_t kMaxRepoId = 128;
// In seconds, and compared with a strict "greater than": facts aged 86399 are still used, and at
// 86400, one full day, they are due again.
constexpr std::uint64_t kStaticMaxAge = 86399;

// The pointer refers into the table and is good only while the table lives. Null means the key is
// absent, which stays distinct from a key with an empty value.
const std::string* find(const facts::AnswerMap& table, std::string_view key) {
  auto it = table.find(key);
  return it == table.end() ? nullptr : &it->second;
}

// An absent key and an unreadable value both come back empty, so callers can't tell them apart and
// decide themselves whether that is fatal.
std::optional<std::uint64_t> number(const facts::AnswerMap& table, std::string_view key,
                                    std::uint64_t max = UINT64_MAX) {
  const std::string* value = find(table, key);
  if (value == nullptr) return std::nullopt;
  return facts::unsigned_decimal(*value, max);
}

// A decimal floating-point number: optional sign, digits with an optional
// fraction (at least one digit in all), optional exponent. Checked by hand
// because the library readers also take "nan", "inf", hexadecimal forms or
// leading blanks.
std::optional<double> load_value(std::string_view text) {
  std::string_view rest = text;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
  const std::string_view mantissa = rest.substr(0, rest.find_first_of("eE"));
  // Without an "e" the mantissa spans all of rest. Comparing sizes, rather than testing the
  // exponent for emptiness, is what lets "1e" be refused further down while "1" passes.
  const std::string_view exponent =
      mantissa.size() < rest.size() ? rest.substr(mantissa.size() + 1) : std::string_view{};
  const std::size_t point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view{} : mantissa.substr(point + 1);
  // Requiring one digit across both parts admits ".5" but refuses "." and the empty string, so the
  // text is known to be non-empty when its front is read below.
  if (!text::all_digits(whole) || !text::all_digits(fraction) || whole.size() + fraction.size() == 0) return std::nullopt;
  if (mantissa.size() < rest.size()) {
    std::string_view digits = exponent;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty() || !text::all_digits(digits)) return std::nullopt;
  }
  // from_chars refuses a leading "+"; the sign is checked above.
  std::string_view parse = text;
  if (parse.front() == '+') parse.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(parse.data(), parse.data() + parse.size(), value);
  // from_chars reports the same error for too large and too small and leaves value untouched, so
  // the exponent's sign decides: "1e-999" becomes 0, while "1e999" is refused.
  if (ec == std::errc::result_out_of_range && exponent.starts_with('-')) {
    value = 0;  // too small to represent: rounds to zero
  } else if (ec != std::errc{} || end != parse.data() + parse.size()) {
    return std::nullopt;
  }
  // The upper bound is exclusive: 999999.5 passes and 1000000 does not. Negative loads are refused
  // here, after their sign was accepted as syntax.
  if (!std::isfinite(value) || !(value >= 0) || value >= kMaxLoad) return std::nullopt;
  return value;
}

bool valid_repo_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxRepoId) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Relies on the table being sorted: keys sharing the prefix are neighbours, so the walk starts at
// the first and stops at the first key without it. With the prefix "footprint.", the key
// "footprint.app" with value 5 yields app: 5. An entry with a bad id or number is skipped and
// doesn't fail the probe.
std::map<std::string, std::uint64_t> per_repo(const facts::AnswerMap& table, std::string_view prefix) {
  std::map<std::string, std::uint64_t> out;
  for (auto it = table.lower_bound(prefix); it != table.end() && it->first.starts_with(prefix); ++it) {
    const std::string_view id = std::string_view(it->first).substr(prefix.size());
    auto bytes = facts::unsigned_decimal(it->second);
    if (valid_repo_id(id) && bytes) out.insert_or_assign(std::string(id), *bytes);
  }
  return out;
}

// Escapes just the quote and the backslash; other characters, control characters included, go
// through unchanged.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string repo_map_text(const std::map<std::string, std::uint64_t>& map) {
  std::string out = "{";
  for (const auto& [id, bytes] : map) {
    // The opening brace accounts for the first character, so a longer string means an entry was
    // already written and a separator is due.
    if (out.size() > 1) out += ", ";
    out += fmt::format("{}: {}", debug_quoted(id), bytes);
  }
  return out + "}";
}

std::string win_text(const std::optional<WinDrive>& win) {
  return fmt::format("{}", base::shown(win, [](const WinDrive& drive) {
                       return fmt::format(
                           "WinDrive {{ letter: {}, assumed: {}, free: {}, size: {}, reserve: {}, ext4_free: {} }}",
                           debug_quoted(drive.letter), drive.assumed, drive.free, drive.size, drive.reserve,
                           drive.ext4_free);
                     }));
}

}  // namespace

std::string debug_text(const Probe& p) {
  return fmt::format(
      "Probe {{ arch: {}, hostname: {}, cores: {}, load: [{}, {}, {}], jobs: {}, disk_used: {}, disk_free: {}, "
      "disk_max: {}, win: {}, footprints: {}, mem_peaks: {}, facts: {} }}",
      debug_quoted(p.arch), debug_quoted(p.hostname), p.cores, p.load[0], p.load[1], p.load[2], p.jobs,
      p.disk_used, p.disk_free, p.disk_max, win_text(p.win),
      repo_map_text(p.footprints), repo_map_text(p.mem_peaks), facts::debug_text(p.facts));
}

// Needs one ASCII letter plus readable free and size figures; lacking any of these, the probe
// carries no drive at all. A missing reserve counts as 0, whereas a missing ext4_free stays empty,
// so readers can tell unknown from zero.
std::optional<WinDrive> parse_win_drive(const facts::AnswerMap& table) {
  const std::string* letter = find(table, "win_drive");
  if (letter == nullptr || letter->size() != 1) return std::nullopt;
  const char c = letter->front();
  if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return std::nullopt;
  auto free = number(table, "win_free");
  auto size = number(table, "win_size");
  if (!free || !size) return std::nullopt;
  WinDrive win;
  win.letter = *letter;
  const std::string* source = find(table, "win_source");
  // Anything but the exact word, including no source at all, leaves the letter marked as not
  // assumed.
  win.assumed = source != nullptr && *source == "assumed";
  win.free = *free;
  win.size = *size;
  win.reserve = number(table, "win_reserve").value_or(0);
  win.ext4_free = number(table, "disk_free_fs");
  return win;
}

// Cores, jobs, arch, hostname and the three load figures are mandatory, and lacking one of them
// discards the whole answer. Disk, drive and per-repository figures are optional.
std::optional<Probe> parse_probe(std::string_view answer) {
  const facts::AnswerMap table = answer_lines(answer);
  Probe probe;
  auto cores = number(table, "cores", kMaxCores);
  // Zero cores invalidates the answer, whereas zero jobs below is an ordinary idle host.
  if (!cores || *cores == 0) return std::nullopt;
  probe.cores = static_cast<std::uint32_t>(*cores);
  auto jobs = number(table, "jobs", kMaxJobs);
  if (!jobs) return std::nullopt;
  probe.jobs = static_cast<std::uint32_t>(*jobs);
  const std::string* arch = find(table, "arch");
  const std::string* hostname = find(table, "hostname");
  if (arch == nullptr || hostname == nullptr) return std::nullopt;
  // Both strings come from the remote answer, so they are sanitized before being stored and later
  // shown in log text.
  probe.arch = text::sanitize(*arch);
  probe.hostname = text::sanitize(*hostname);
  constexpr std::array<std::string_view, 3> kLoadKeys{"load1", "load5", "load15"};
  for (std::size_t i = 0; i < kLoadKeys.size(); ++i) {
    const std::string* text = find(table, kLoadKeys[i]);
    auto value = text == nullptr ? std::nullopt : load_value(*text);
    if (!value) return std::nullopt;
    probe.load[i] = *value;
  }
  probe.disk_used = number(table, "disk_used");
  probe.disk_free = number(table, "disk_free");
  probe.disk_max = number(table, "disk_max");
  probe.win = parse_win_drive(table);
  probe.footprints = per_repo(table, "footprint.");
  probe.mem_peaks = per_repo(table, "mempeak.");
  // The live facts follow the probe's own line rules: a blank beside "="
  // makes another key, as it does for the keys above.
  probe.facts = facts::parse_live_facts(table);
  return probe;
}

Invocation probe_invocation(const Config& config, const HostConfig* host, bool disk, bool want_static,
                            const std::vector<std::string>& tools) {
  protocol::ProbeWords words;
  words.root = config.defaults.remote_root;
  words.reserve = protocol::reserve_word(config.helper_win_reserve(host));
  // The budget word is set only when disk facts are wanted; otherwise it keeps its default.
  if (disk) {
    const config::DiskLimits limits = config.disk_limits(host);
    words.budget = protocol::budget_word(limits.max_disk, limits.min_free);
  }
  words.want_static = want_static;
  const auto& idle = config.defaults.owner_idle;
  // Both parts must be tested: an idle time of half a second has secs 0 and nanos 500000000, yet
  // still asks for the owner facts.
  words.owner = idle.secs != 0 || idle.nanos != 0;
  words.tools = tools;
  return protocol::probe(words);
}

// True on a forced refresh, for a host with no cached facts, or when the cached ones have outlived
// kStaticMaxAge.
bool static_facts_due(const state::State& state, std::string_view name, std::uint64_t now) {
  if (state.refresh_facts) return true;
  auto it = state.facts.find(text::ascii_lower(name));
  return it == state.facts.end() || state::age(it->second.at, now) > kStaticMaxAge;
}

Result<Probe> record_probe(std::string_view name, std::string_view answer, state::State& state,
                           std::uint64_t now) {
  // Parsing comes before any cache update, so an unusable answer leaves the state's facts as they
  // were.
  auto parsed = parse_probe(answer);
  if (!parsed) {
    return Error::ssh(name, fmt::format("unexpected probe output: {}", utf8::trim_white_space(answer)));
  }
  Probe probe = std::move(*parsed);
  const std::string key = text::ascii_lower(name);
  // Static facts are present only in some answers. When they can't be read from this one, the
  // earlier cache entry stays in place and is used below.
  if (auto fresh = facts::parse_static_facts(facts::answer_map(answer))) {
    log::info(kProbeTarget, "host facts refreshed",
              {{"host", std::string(name)}, {"gpus", std::to_string(fresh->gpus.size())}});
    state.facts.insert_or_assign(key, state::Cached{now, std::move(*fresh)});
  }
  // Looked up after the insert, so facts that arrived with this answer are used in the same pass.
  // With no entry, hw and hw_age keep their defaults.
  if (auto it = state.facts.find(key); it != state.facts.end()) {
    probe.facts.hw = it->second.facts;
    probe.facts.hw_age = state::age(it->second.at, now);
  }
  // The level is checked first so that the long debug text isn't built when nobody will see it.
  if (log::enabled(log::Level::Debug, kProbeTarget)) {
    log::debug(kProbeTarget, "probed", {{"host", std::string(name)}, {"probe", debug_text(probe)}});
  }
  return probe;
}

Result<Probed> probe_host(const Config& config, const HostConfig& host, state::State& state,
                          const TimedCaller& caller, bool disk) {
  // Read once, before the call, so the staleness checks, the stored timestamp and the reported age
  // share one moment.
  const std::uint64_t now = state::now_unix_secs();
  const bool want_static = static_facts_due(state, host.name, now);
  const auto stale = state.stale_tool_programs(host.name, now);
  const std::vector<std::string> tools(stale.begin(), stale.end());
  const Invocation invocation = probe_invocation(config, &host, disk, want_static, tools);
  auto answered = caller(host, state, invocation);
  if (!answered) return std::move(answered).error();
  TimedAnswer timed = std::move(answered).value();
  auto probe = record_probe(host.name, timed.call.output, state, now);
  if (!probe) return std::move(probe).error();
  // Must precede the return, which moves timed.call away together with the output being read here.
  probe.value().facts.clock_offset_ms = facts::clock::measure_offset(timed.call.output, timed.sent, timed.rtt);
  return Probed{std::move(timed.call), std::move(probe).value()};
}

namespace detail {

// Ends the whole process at once, from whichever thread calls it, without running destructors or
// exit handlers. _Exit need not flush streams, hence the explicit flush.
[[noreturn]] void host_thread_panicked() {
  std::fputs("host thread panicked\n", stderr);
  std::fflush(stderr);
  std::_Exit(125);
}

// Copies back just this host's address and facts, so a copy's outdated entries for other hosts
// can't overwrite newer ones. What the copy lacks is not erased from the target, and other changes
// made in the copy are not carried over.
void merge_host(state::State& into, const state::State& from, std::string_view name) {
  const std::string key = text::ascii_lower(name);
  if (const state::HostState* address = from.host(name)) into.hosts.insert_or_assign(key, *address);
  if (auto it = from.facts.find(key); it != from.facts.end()) into.facts.insert_or_assign(key, it->second);
}

}  // namespace detail

std::vector<PoolCandidate> probe_all(const Config& config, state::State& state, const TimedCaller& caller,
                                     bool disk) {
  std::vector<const HostConfig*> hosts;
  hosts.reserve(config.host.size());
  // Iterates by reference so that the stored address is the element inside config, not a loop
  // copy. The candidates keep these pointers, so config must outlive them and its host list must
  // not be resized meanwhile.
  for (const auto& host : config.host) hosts.push_back(&host);
  // The work uses the state it is handed, not the captured one, which keeps the hosts from writing
  // to shared state while they are probed.
  const HostWork<Result<Probed>> work = [&](const HostConfig& host, state::State& copy) {
    return probe_host(config, host, copy, caller, disk);
  };
  std::vector<PoolCandidate> candidates;
  for (auto& [outcome, host] : scoped_fan_out(hosts, state, work)) {
    // A failed probe is kept with its error instead of being dropped, so one unreachable host
    // doesn't stop the others and can still be reported.
    candidates.push_back(PoolCandidate{std::move(outcome), host});
  }
  return candidates;
}

}  // namespace yarvo::pool
