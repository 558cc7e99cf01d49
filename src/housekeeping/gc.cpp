/*
 * Runs the helper's gc verb on the chosen hosts and turns each answer into table rows, a tally and
 * a summary line. gc_command settles configuration, host choice, arguments and hosts.json before
 * any call; its work function then builds the words with gc_verb_args, calls the host and parses
 * the answer. What the calls changed in the state is merged into hosts.json afterwards, together
 * with the forgetting of marks, and the outcomes are reported last. A failed save is only logged,
 * while a failed host makes the exit code 1.
 */
#include "housekeeping/gc.hpp"

#include <fmt/format.h>

#include <utility>

#include "cli/log.hpp"
#include "pool/pool.hpp"
#include "helper/protocol.hpp"
#include "config/state.hpp"

namespace yarvo::gc {

namespace {

constexpr std::string_view kTarget = "yarvo::gc";
constexpr std::size_t kFields = 7;

// Words must match exactly, case included. Folding "unlabelled" into Keep means such an entry gets
// no table row but still counts as kept.
std::optional<GcLineKind> action_of(std::string_view word) {
  if (word == "keep" || word == "unlabelled") return GcLineKind::Keep;
  if (word == "remove") return GcLineKind::Remove;
  if (word == "evict") return GcLineKind::Evict;
  if (word == "busy") return GcLineKind::Busy;
  if (word == "stuck") return GcLineKind::Stuck;
  return std::nullopt;
}

// Empty fields are kept, so n tabs give n + 1 fields: "keep\t\t5" gives "keep", "" and "5", and an
// empty line gives one empty field. The views point into the caller's text and must not outlive
// it.
std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const auto tab = line.find('\t');
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return fields;
    line.remove_prefix(tab + 1);
  }
}

// Busy and Stuck read the same in a dry run. Keep has no word; gc_row returns before asking for
// one.
std::string_view action_word(GcLineKind action, bool dry_run) {
  switch (action) {
    case GcLineKind::Remove: return dry_run ? "would remove" : "removed";
    case GcLineKind::Evict: return dry_run ? "would evict" : "evicted";
    case GcLineKind::Busy: return "busy";
    case GcLineKind::Stuck: return "could not remove";
    case GcLineKind::Keep: break;
  }
  return "";
}

using Outcome = Result<std::vector<GcLine>>;

// How many marks forget_marks dropped.
struct Forgotten {
  // Counts the programs inside the erased marks, not the marks: two marks with 2 and 3 programs
  // give 5.
  std::size_t programs = 0;
  std::size_t trusted = 0;
};

// Forgets what this machine remembers about repositories: the failed
// test-binary detections and the copy mismatches, of one repository or of
// all.
Forgotten forget_marks(state::State& state, const std::optional<std::string>& filter) {
  Forgotten forgotten;
  for (auto it = state.shard_marks.begin(); it != state.shard_marks.end();) {
    // Without a filter every mark goes; with one, a match on either the map key or the mark's repo
    // is enough.
    if (!filter || it->first == *filter || it->second.repo == *filter) {
      forgotten.programs += it->second.programs.size();
      // erase returns the next element, and the erased iterator may not be advanced, so only the
      // other branch increments.
      it = state.shard_marks.erase(it);
    } else {
      ++it;
    }
  }
  const std::optional<std::string_view> repo = filter ? std::optional<std::string_view>(*filter) : std::nullopt;
  forgotten.trusted = state.prune_distrust(repo, state::now_unix_secs());
  return forgotten;
}

// Notes only for what was there.
void note_forgotten(const Forgotten& forgotten, render::ColorMode color) {
  if (forgotten.programs != 0) {
    render::note_line(color, fmt::format("forgot {} remembered failed test-binary detections", forgotten.programs));
  }
  if (forgotten.trusted != 0) {
    render::note_line(color, fmt::format("trusting {} repositories' copies on hosts again", forgotten.trusted));
  }
}

}  // namespace

std::optional<GcLine> parse_gc_line(std::string_view line) {
  const auto fields = split_tabs(line);
  // Checked before the action word, so a line with the wrong field count is logged even if its
  // word is unknown. A tab inside the path would make eight fields and refuse the line.
  if (fields.size() != kFields) {
    log::warn(kTarget, "malformed gc line", {log::text("line", std::string(line))});
    return std::nullopt;
  }
  const auto action = action_of(fields[0]);
  if (!action) return std::nullopt;
  // Filled by position, in the order GcLine declares its members. Age and bytes have the same
  // type, so swapping them would still compile.
  return GcLine{*action,
                std::string(fields[1]),
                cli::parse_decimal(fields[2]).value_or(0),
                cli::parse_decimal(fields[3]).value_or(0),
                std::string(fields[4]),
                std::string(fields[5]),
                std::string(fields[6])};
}

std::vector<GcLine> parse_gc_answer(std::string_view answer) {
  std::vector<GcLine> lines;
  while (!answer.empty()) {
    const auto end = answer.find('\n');
    std::string_view line = answer.substr(0, end);
    // Cuts the line off the answer before it is parsed, so a refused line cannot stall the loop.
    // For "a\nb" it removes 2 characters, then the last 1; an answer ending in "\n" gives no extra
    // empty line.
    answer.remove_prefix(end == std::string_view::npos ? answer.size() : end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (auto parsed = parse_gc_line(line)) lines.push_back(std::move(*parsed));
  }
  return lines;
}

Result<std::optional<duration::Duration>> parse_older_than(const cli::GcArgs& args) {
  // Comes first, so with --all the text of --older-than is not even parsed, and a bad one raises
  // no error.
  if (args.all) return std::optional<duration::Duration>(duration::Duration{0, 0});
  if (!args.older_than) return std::optional<duration::Duration>();
  duration::Parsed parsed = duration::parse(*args.older_than);
  if (!parsed.duration) {
    return Error(Error::Usage{fmt::format("--older-than `{}`: {}", *args.older_than, parsed.reason)});
  }
  return std::optional<duration::Duration>(*parsed.duration);
}

Result<Invocation> gc_verb_args(const Config& config, const HostConfig* host, const cli::GcArgs& args,
                                std::uint64_t now) {
  auto older_than = parse_older_than(args);
  if (!older_than) return std::move(older_than).error();
  const config::Defaults& d = config.defaults;
  const config::DiskLimits limits = config.disk_limits(host);
  protocol::GcWords words;
  words.root = d.remote_root;
  words.now = now;
  words.cache_ttl = d.cache_ttl.secs;
  words.orphan_ttl = d.orphan_ttl.secs;
  words.kept_ttl = d.kept_ttl.secs;
  words.dry_run = args.dry_run;
  words.repo = args.repo.value_or("");
  // Tests whether there is a limit, not whether it is above zero: the 0 from --all is passed on,
  // while no limit leaves the word at its default.
  if (older_than.value()) words.older_than = older_than.value()->secs;
  words.max_disk = limits.max_disk;
  words.min_free = limits.min_free;
  // No host counts as not Windows here, so the argument check takes this branch as well.
  if (host == nullptr || host->os != config::Os::Windows) {
    words.reserve = protocol::reserve_word(config.helper_win_reserve(host));
  }
  return protocol::gc(words);
}

Tally tally(const std::vector<GcLine>& lines) {
  Tally t;
  for (const auto& line : lines) {
    switch (line.action) {
      // Falls through because an evicted entry is also a removed one. A Remove of 1024 bytes and
      // an Evict of 512 give count 2, freed 1536 and evicted 1.
      case GcLineKind::Evict: ++t.evicted; [[fallthrough]];
      case GcLineKind::Remove:
        ++t.count;
        t.freed += line.bytes;
        break;
      case GcLineKind::Keep:
      case GcLineKind::Busy:
      case GcLineKind::Stuck: ++t.kept; break;
    }
  }
  return t;
}

std::optional<render::Row> gc_row(std::string_view host, const GcLine& line, bool dry_run) {
  // Busy and Stuck entries do get a row, although tally counts them as kept.
  if (line.action == GcLineKind::Keep) return std::nullopt;
  return render::Row{std::string(host), std::string(action_word(line.action, dry_run)), line.kind, line.repo,
                     render::age_text(line.age_secs), render::byte_size(line.bytes), line.path};
}

std::string summary_text(std::string_view host, const Tally& t, bool dry_run) {
  // Brings its own leading space, so with no evictions the text closes up to "h1: removed 2
  // entries (1.5 KiB), kept 3".
  const std::string budget = t.evicted > 0 ? fmt::format(" ({} of them for the disk budget)", t.evicted) : "";
  return fmt::format("{}: {} {} entries ({}){}, kept {}", host, dry_run ? "would remove" : "removed", t.count,
                     render::byte_size(t.freed), budget, t.kept);
}

Result<int> gc_command(const Paths& paths, bool plain, render::ColorMode color, const cli::GcArgs& args,
                       resolve::Connector& connector, const resolve::NameLookup& lookup) {
  auto loaded = Config::load(paths::config_toml(paths));
  if (!loaded) return std::move(loaded).error();
  const Config& config = loaded.value();

  auto chosen = config.chosen_hosts(args.host);
  if (!chosen) return std::move(chosen).error();
  const std::vector<const HostConfig*>& hosts = chosen.value();

  // Read once, so every host measures ages against the same moment.
  const std::uint64_t now = state::now_unix_secs();
  // A bad --older-than must stop the command before any host is called.
  if (auto checked = gc_verb_args(config, nullptr, args, now); !checked) return std::move(checked).error();

  const auto hosts_file = paths::hosts_json(paths);
  auto state_loaded = state::State::load(hosts_file);
  if (!state_loaded) return std::move(state_loaded).error();
  state::State& state = state_loaded.value();
  // The state before the calls, kept so that apply_changes can be given both it and the state
  // after them.
  const state::State loaded_state = state;

  const pool::HostWork<Outcome> work = [&](const HostConfig& host, state::State& copy) -> Outcome {
    // Built again for each host, since the disk limits and the reserve depend on it.
    auto invocation = gc_verb_args(config, &host, args, now);
    if (!invocation) return std::move(invocation).error();
    const resolve::Resolution how{config, copy, lookup, connector, ssh::HostKeyPolicy::Strict};
    auto call = resolve::call_resolving(how, host, invocation.value());
    if (!call) return std::move(call).error();
    // Startup output left in the answer would go to the parser, which warns about lines without
    // seven fields.
    return parse_gc_answer(resolve::without_startup_noise(call.value().output));
  };
  auto outcomes = pool::scoped_fan_out<Outcome>(hosts, state, work);

  // The marks are forgotten in the file as it is now, not in the copy loaded
  // before the calls: what other commands recorded meanwhile stays.
  const bool forget = !args.dry_run && (args.repo || args.all);
  Forgotten forgotten;
  auto saved = state::update(paths, [&](state::State& fresh) {
    // Merging comes before forgetting, so marks that the merge may bring in are dropped too.
    state::apply_changes(loaded_state, state, fresh);
    if (forget) forgotten = forget_marks(fresh, args.repo);
  });
  // The counts are shown only after a good save; otherwise the notes would claim marks forgotten
  // that the file may still hold.
  if (saved) {
    note_forgotten(forgotten, color);
  } else {
    log::warn(kTarget, "cannot cache host addresses", {{"error", saved.error().fmt_display()}});
  }

  bool failed = false;
  std::vector<render::Row> table{{"host", "action", "kind", "repo", "idle", "size", "path"}};
  for (const auto& [outcome, host] : outcomes) {
    if (!outcome) {
      render::tagged_line(color, render::styles::warning, "warning",
                          fmt::format("{}: {}", host->name, outcome.error().fmt_display()));
      failed = true;
      // One failed host does not hide the others: their rows and summaries still appear.
      continue;
    }
    for (const auto& line : outcome.value()) {
      if (auto row = gc_row(host->name, line, args.dry_run)) table.push_back(std::move(*row));
    }
    const Tally t = tally(outcome.value());
    log::info(kTarget, "gc done",
              {log::text("host", host->name),
               {"count", std::to_string(t.count)},
               {"freed", std::to_string(t.freed)},
               {"dry_run", args.dry_run ? "true" : "false"}});
    render::note_line(color, summary_text(host->name, t, args.dry_run));
  }
  // The header is always the first row, so a size of 1 means nothing to list, as when the hosts
  // answered only with Keep lines.
  if (table.size() > 1) render::print_table(plain, color, table);
  return failed ? 1 : 0;
}

}  // namespace yarvo::gc
