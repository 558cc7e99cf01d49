#pragma once
// `yarvo gc`: the helper script's `gc` verb on every selected host at once,
// a report of what each host removed (or would remove), and, on request, the
// marks this machine keeps about repositories forgotten from hosts.json.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.hpp"
#include "config/config.hpp"
#include "base/duration.hpp"
#include "error/error.hpp"
#include "config/paths.hpp"
#include "cli/render.hpp"
#include "helper/resolve/resolve.hpp"
#include "helper/spawn.hpp"

namespace yarvo::gc {

// What the helper decided for one entry. "unlabelled" reads as Keep;
// "stuck" is an entry it meant to remove that would not go.
enum class GcLineKind { Keep, Remove, Evict, Busy, Stuck };

// One result line of the helper's gc verb.
struct GcLine {
  GcLineKind action = GcLineKind::Keep;
  std::string kind;
  std::uint64_t age_secs = 0;
  std::uint64_t bytes = 0;
  std::string repo;
  std::string repo_id;
  std::string path;
  bool operator==(const GcLine&) const = default;
};

// One line without its line end: seven TAB-separated fields, else a WARN
// "malformed gc line" and nothing; an unknown action word is nothing, without
// a word logged. Numbers that do not read count as 0.
std::optional<GcLine> parse_gc_line(std::string_view line);

// The accepted lines of a gc answer, in order. Lines end at "\n", a "\r"
// before it is dropped, and every line (an empty one too) goes to the parser.
std::vector<GcLine> parse_gc_answer(std::string_view answer);

// The age limit: 0 with --all, else --older-than's duration, else none. A
// text that is no duration is a usage error naming the option.
Result<std::optional<duration::Duration>> parse_older_than(const cli::GcArgs& args);

// The gc verb with its words for a host (none: only to check the arguments).
// A native Windows host gets the first ten words, any other twelve.
Result<Invocation> gc_verb_args(const Config& config, const HostConfig* host, const cli::GcArgs& args,
                                std::uint64_t now);

// The counters of one host's summary.
struct Tally {
  std::uint64_t count = 0;
  std::uint64_t freed = 0;
  std::uint64_t evicted = 0;
  std::uint64_t kept = 0;
};
Tally tally(const std::vector<GcLine>& lines);

// The table row of a line; none for a Keep line.
std::optional<render::Row> gc_row(std::string_view host, const GcLine& line, bool dry_run);

// "h1: removed 2 entries (1.5 KiB) (1 of them for the disk budget), kept 3".
std::string summary_text(std::string_view host, const Tally& tally, bool dry_run);

// The `gc` handler. Configuration, an unknown host, a bad --older-than and an
// unreadable hosts.json stop it before any helper is called; a host that
// cannot be called is a warning and exit code 1.
Result<int> gc_command(const Paths& paths, bool plain, render::ColorMode color, const cli::GcArgs& args,
                       resolve::Connector& connector, const resolve::NameLookup& lookup);

}  // namespace yarvo::gc
