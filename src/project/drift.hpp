#pragma once
// Tool-version drift: reducing a tool's version line to a comparable key,
// deciding whether a tool's versions differ across hosts in a way that can
// change a build, and the note a run shows before its command starts.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "project/projneeds.hpp"
#include "error/error.hpp"
#include "config/state.hpp"

namespace yarvo::drift {

// One host's versions: tool name to the version line it printed.
struct HostColumn {
  std::string name;
  std::map<std::string, std::string> versions;
};

struct DriftItem {
  std::string tool;
  std::string text;  // "major: ..." or "minor: ..."

  bool operator==(const DriftItem&) const = default;
};

// The numbers of a version line; empty when the line has no digit.
std::vector<std::uint64_t> version_numbers(std::string_view line);

// The numbers joined with "."; a line without digits keeps its first 20
// characters.
std::string version_key(std::string_view line);

std::string major_text(const std::vector<std::uint64_t>& numbers);
std::string major_minor_text(const std::vector<std::uint64_t>& numbers);
// Each text once, at its first place, joined with " vs ".
std::string join_distinct(const std::vector<std::string>& texts);

// Whether the hosts' versions of `tool` differ by major version, or by minor
// version for the tools whose minor versions matter.
std::optional<DriftItem> compare_tool(std::string_view tool, const std::vector<HostColumn>& hosts,
                                      const std::vector<std::string>& minor_sensitive);

// One table cell per host, in order: the version key of the host's line for
// the tool, or "missing".
std::vector<std::string> table_cells(const std::vector<HostColumn>& hosts, std::string_view tool);

// The doctor's table: a row per tool (this machine's cell, one per host, and
// "DRIFT ..." where the hosts differ), aligned or, in plain mode, labelled.
// This machine's versions never count as a difference.
std::vector<std::string> drift_table(const std::vector<std::string>& tools,
                                     const std::vector<std::string>& minor_sensitive,
                                     const std::vector<HostColumn>& hosts,
                                     const std::map<std::string, std::string>& local, bool plain);

// This machine's version line of a tool: "java -version", "go version", else
// "TOOL --version"; stdout, else stderr; the first non-empty line, trimmed.
std::optional<std::string> local_tool_version(const std::string& tool);
// The line of a tool's output that local_tool_version takes.
std::optional<std::string> version_line(std::string_view out, std::string_view err);

// The value of "want.TOOL" in a probe answer's facts when present and not
// empty.
std::optional<std::string> wanted_version(std::string_view tool, const std::map<std::string, std::string, std::less<>>& facts);

// True when a host of the list has no versions for this repository, or ones
// older than a day.
bool versions_stale(const state::State& state, const std::vector<std::string>& hosts, std::string_view repo_id,
                    std::uint64_t now);

// Sets the state's pending request for the tools this work tree needs when
// a configured host's versions are stale; leaves the state alone otherwise.
// The first form reads the needs of the given work tree.
void tools_to_ask(state::State& state, const std::vector<std::string>& hosts, const repo::Repo& repo,
                  std::uint64_t now);
using NeedsReader = std::function<Result<doctor::projneeds::ProjectNeeds>()>;
void tools_to_ask(state::State& state, const std::vector<std::string>& hosts, std::string_view repo_id,
                  std::uint64_t now, const NeedsReader& read_needs);

// Stores what the picked host's probe reported for the programs a request
// asked it for (other names are dropped); true when the state changed (the
// caller saves it).
bool record_run_versions(state::State& state, std::string_view host, std::uint64_t now,
                         const std::map<std::string, std::string>& reported);

struct ToolVersionsReport {
  std::string source = "yarvo doctor cache";
  std::uint64_t captured = 0;
  std::map<std::string, std::string> versions;
};

// The picked host's cached versions when they are for this repository.
std::optional<ToolVersionsReport> cached_versions(const state::State& state, std::string_view host,
                                                  std::string_view repo_id);

// The report's "tool_versions" object: source, captured, versions.
nlohmann::ordered_json to_json(const ToolVersionsReport& report);

struct DriftWarning {
  std::optional<std::string> note;
  std::optional<ToolVersionsReport> report;
};

// The note on the picked host's cached versions against those of every
// other host that ran this repository, and the report's record of them.
DriftWarning warn_cached_drift(const state::State& state, std::string_view host, std::string_view repo_id,
                               std::uint64_t now);

}  // namespace yarvo::drift
