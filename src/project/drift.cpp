/*
 * Turns the version lines that tools print into number lists and reports where those lists differ
 * between hosts. The same comparison serves the table of drift_table and the one-line note of
 * warn_cached_drift. The cached side lives in the state that callers pass in: tools_to_ask places
 * a pending request, record_run_versions later stores the answers to it, and warn_cached_drift
 * reads what is stored. That order matters, because an answer with no pending request is dropped.
 * Cached entries count only when their repository id equals the one asked about.
 */
#include "project/drift.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <utility>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "config/config.hpp"
#include "project/projneeds.hpp"
#include "project/ecotools.hpp"
#include "base/utf8.hpp"
#include "cli/log.hpp"
#include "cli/render.hpp"

namespace yarvo::drift {

namespace {

constexpr std::string_view kTarget = "yarvo::drift";
// The comparison in versions_stale is a strict "greater than", so an age of 86399 seconds is still
// fresh and a full day of 86400 is stale.
constexpr std::uint64_t kFreshSecs = 86399;

// For these a differing minor version is reported without being asked for; other tools need an
// entry in the caller's minor_sensitive list. Names are compared whole, so "gcc-13" does not count
// as "gcc".
const std::set<std::string_view> kMinorSensitive = {"cc",   "gcc",   "g++",  "c++",   "clang", "clang++",
                                                    "go",   "rustc", "java", "javac", "dotnet"};

// The values are unsigned, so a capture time ahead of `now`, as after a clock was set back, would
// wrap to a huge age. It gives 0 instead and the entry counts as fresh.
std::uint64_t age_of(std::uint64_t captured, std::uint64_t now) { return now > captured ? now - captured : 0; }

}  // namespace

// A line that cannot be parsed becomes an empty list, which compare_tool takes as "leave this host
// out" and version_key as "show the text itself".
std::vector<std::uint64_t> version_numbers(std::string_view line) {
  return doctor::projneeds::parse_version(line).value_or(std::vector<std::uint64_t>{});
}

std::string version_key(std::string_view line) {
  const auto numbers = version_numbers(line);
  if (numbers.empty()) {
    // Steps by decoded characters, not bytes, so the cut cannot fall inside a multi-byte
    // character.
    std::size_t pos = 0;
    for (int n = 0; n < 20 && pos < line.size(); ++n) pos += utf8::decode(line, pos).size;
    return std::string(line.substr(0, pos));
  }
  std::string key;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i != 0) key += '.';
    key += std::to_string(numbers[i]);
  }
  return key;
}

// at() throws on an empty list, here and in major_minor_text; compare_tool drops empty lists
// before calling either.
std::string major_text(const std::vector<std::uint64_t>& numbers) { return std::to_string(numbers.at(0)); }

std::string major_minor_text(const std::vector<std::uint64_t>& numbers) {
  // A missing minor number counts as 0: {21} gives "21.0", so hosts printing "21" and "21.0"
  // agree.
  return fmt::format("{}.{}", numbers.at(0), numbers.size() > 1 ? numbers[1] : 0);
}

std::string join_distinct(const std::vector<std::string>& texts) {
  std::vector<std::string> kept;
  for (const auto& text : texts) {
    if (std::find(kept.begin(), kept.end(), text) == kept.end()) kept.push_back(text);
  }
  return fmt::format("{}", fmt::join(kept, " vs "));
}

std::optional<DriftItem> compare_tool(std::string_view tool, const std::vector<HostColumn>& hosts,
                                      const std::vector<std::string>& minor_sensitive) {
  std::vector<std::vector<std::uint64_t>> taking_part;
  for (const auto& host : hosts) {
    const auto found = host.versions.find(std::string(tool));
    // A host without the tool, or with a line that has no numbers, takes no part, so a missing
    // tool is not drift.
    if (found == host.versions.end()) continue;
    auto numbers = version_numbers(found->second);
    if (!numbers.empty()) taking_part.push_back(std::move(numbers));
  }
  std::vector<std::string> majors, pairs;
  for (const auto& numbers : taking_part) {
    majors.push_back(major_text(numbers));
    pairs.push_back(major_minor_text(numbers));
  }
  // Takes a copy because sorting would lose the host order in which join_distinct later lists the
  // versions.
  const auto distinct = [](std::vector<std::string> texts) {
    std::sort(texts.begin(), texts.end());
    return static_cast<std::size_t>(std::unique(texts.begin(), texts.end()) - texts.begin());
  };
  if (distinct(majors) >= 2) return DriftItem{std::string(tool), "major: " + join_distinct(majors)};
  if (distinct(pairs) < 2) return std::nullopt;
  const bool sensitive = kMinorSensitive.contains(tool) ||
                         std::find(minor_sensitive.begin(), minor_sensitive.end(), tool) != minor_sensitive.end();
  if (!sensitive) return std::nullopt;
  return DriftItem{std::string(tool), "minor: " + join_distinct(pairs)};
}

std::vector<std::string> table_cells(const std::vector<HostColumn>& hosts, std::string_view tool) {
  std::vector<std::string> cells;
  for (const auto& host : hosts) {
    const auto found = host.versions.find(std::string(tool));
    // "missing" means no line at all; a line without numbers still shows its first characters.
    cells.push_back(found == host.versions.end() ? std::string("missing") : version_key(found->second));
  }
  return cells;
}

std::vector<std::string> drift_table(const std::vector<std::string>& tools,
                                     const std::vector<std::string>& minor_sensitive,
                                     const std::vector<HostColumn>& hosts,
                                     const std::map<std::string, std::string>& local, bool plain) {
  std::vector<render::Row> rows;
  render::Row header{"tool", "laptop"};
  for (const auto& host : hosts) header.push_back(host.name);
  header.emplace_back("drift");
  rows.push_back(std::move(header));
  for (const auto& tool : tools) {
    render::Row row{tool};
    const auto here = local.find(tool);
    row.push_back(here == local.end() ? std::string("missing") : version_key(here->second));
    for (auto& cell : table_cells(hosts, tool)) row.push_back(std::move(cell));
    const auto item = compare_tool(tool, hosts, minor_sensitive);
    // Rows without drift get an empty last cell, so every row has as many cells as the header.
    row.push_back(item ? "DRIFT " + item->text : std::string());
    rows.push_back(std::move(row));
  }
  return plain ? render::labelled_lines(rows) : render::aligned_lines(rows);
}

std::optional<std::string> version_line(std::string_view out, std::string_view err) {
  // Some tools print their version on stderr, "java -version" among them. Output of white space
  // alone counts as empty here.
  std::string_view text = utf8::trim_white_space(out).empty() ? err : out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = utf8::trim_white_space(text.substr(0, end));
    if (!line.empty()) return std::string(line);
    // The last line may lack a newline; removing the whole text then ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return std::nullopt;
}

std::optional<std::string> local_tool_version(const std::string& tool) {
  std::vector<std::string> args{"--version"};
  if (tool == "java") args = {"-version"};
  if (tool == "go") args = {"version"};
  // A program that is not found, fails or runs out of time gives no output, and so no version.
  const auto output = ecotools::run_tool(tool, args, {});
  if (!output) return std::nullopt;
  return version_line(output->out, output->err);
}

std::optional<std::string> wanted_version(std::string_view tool,
                                          const std::map<std::string, std::string, std::less<>>& facts) {
  const auto found = facts.find("want." + std::string(tool));
  if (found == facts.end() || found->second.empty()) return std::nullopt;
  return found->second;
}

// One stale host is enough for true, and an empty host list gives false. Keys of tool_versions are
// lower-case host names, hence the lowering before the lookup.
bool versions_stale(const state::State& state, const std::vector<std::string>& hosts, std::string_view repo_id,
                    std::uint64_t now) {
  for (const auto& host : hosts) {
    const auto found = state.tool_versions.find(text::ascii_lower(host));
    if (found == state.tool_versions.end() || found->second.repo != repo_id ||
        age_of(found->second.captured, now) > kFreshSecs) {
      return true;
    }
  }
  return false;
}

void tools_to_ask(state::State& state, const std::vector<std::string>& hosts, const repo::Repo& repo,
                  std::uint64_t now) {
  // The needs are read through a callback so that the work tree is examined only after the
  // staleness check has passed.
  tools_to_ask(state, hosts, repo.id, now, [&repo] { return doctor::project_needs(repo); });
}

void tools_to_ask(state::State& state, const std::vector<std::string>& hosts, std::string_view repo_id,
                  std::uint64_t now, const NeedsReader& read_needs) {
  if (repo_id.empty() || !versions_stale(state, hosts, repo_id, now)) return;
  auto needs = read_needs();
  if (!needs) {
    log::debug(kTarget, "cannot read the project needs; no versions asked",
               {log::text("error", needs.error().fmt_display())});
    return;
  }
  auto names = doctor::projneeds::tool_names(needs.value());
  // With no tools to ask about, as with unreadable needs above, an earlier pending request stays
  // in place.
  if (names.empty()) return;
  log::debug(kTarget, "stale tool versions: the probes will ask for them",
             {{"tools", fmt::format("{}", names)}});
  state.pending_versions = state::PendingVersions{std::string(repo_id), std::move(names)};
}

bool record_run_versions(state::State& state, std::string_view host, std::uint64_t now,
                         const std::map<std::string, std::string>& reported) {
  if (!state.pending_versions || state.stale_tool_programs(host, now).empty()) return false;
  // The names are the helper's to choose: only those the request asked for
  // are kept, so what hosts.json holds stays as small as the request.
  std::map<std::string, std::string> asked;
  for (const std::string& program : state.pending_versions->programs) {
    if (auto it = reported.find(program); it != reported.end()) asked.insert(*it);
  }
  // Returning here keeps the host's earlier entry instead of replacing it with an empty one.
  if (asked.empty()) return false;
  // Logged before the call below, which moves `asked` away.
  log::info(kTarget, "tool versions refreshed by a run",
            {log::text("host", std::string(host)), {"tools", std::to_string(asked.size())}});
  state.set_tool_versions(host, state.pending_versions->repo_id, now, std::move(asked));
  return true;
}

nlohmann::ordered_json to_json(const ToolVersionsReport& report) {
  // Starts as an explicit object so that a report without versions is written as {} and not as
  // null.
  nlohmann::ordered_json versions = nlohmann::ordered_json::object();
  for (const auto& [tool, line] : report.versions) versions[tool] = line;
  return {{"source", report.source}, {"captured", report.captured}, {"versions", std::move(versions)}};
}

std::optional<ToolVersionsReport> cached_versions(const state::State& state, std::string_view host,
                                                  std::string_view repo_id) {
  const auto picked = state.tool_versions.find(text::ascii_lower(host));
  // An empty repository id matches nothing, not even an entry whose own id is empty.
  if (picked == state.tool_versions.end() || repo_id.empty() || picked->second.repo != repo_id) return std::nullopt;
  return ToolVersionsReport{"yarvo doctor cache", picked->second.captured, picked->second.versions};
}

DriftWarning warn_cached_drift(const state::State& state, std::string_view host, std::string_view repo_id,
                               std::uint64_t now) {
  DriftWarning warning;
  warning.report = cached_versions(state, host, repo_id);
  if (!warning.report) return warning;

  // The map keeps host names in byte order already.
  std::vector<HostColumn> columns;
  for (const auto& [name, entry] : state.tool_versions) {
    // The picked host is among these columns too, since its entry has just matched the same id.
    if (entry.repo == repo_id) columns.push_back({name, entry.versions});
  }
  std::vector<std::string> items;
  for (const auto& [tool, line] : warning.report->versions) {
    // With 12.2 on the picked host and 13.1 on another, gcc yields "gcc 12.2 here (major: 12 vs
    // 13)". Only tools in the picked host's entry are compared, and no extra minor-sensitive names
    // apply.
    if (auto item = compare_tool(tool, columns, {})) {
      items.push_back(fmt::format("{} {} here ({})", tool, version_key(line), item->text));
    }
  }
  if (items.empty()) return warning;
  // The age is that of the picked host's entry; the other hosts' entries may be older or newer.
  warning.note = fmt::format(
      "tool versions differ across your hosts: {} (cached by yarvo doctor {} ago; builds may behave differently "
      "here)",
      fmt::join(items, ", "), render::age_text(age_of(warning.report->captured, now)));
  return warning;
}

}  // namespace yarvo::drift
