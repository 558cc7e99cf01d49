/*
 * Prints the change log as a table and reports what an undo did, one line per result. Both
 * commands get their data from changelog with paths.config and hand a failure there straight back.
 * On an undo, each result goes through undo_line, which turns its outcome into tag, style, text
 * and a problem flag. One raised flag makes the exit code 1, but the remaining results are still
 * printed.
 */
#include "housekeeping/changes.hpp"

#include <fmt/format.h>

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace yarvo::changes {

UndoLine undo_line(const UndoResult& result) {
  return std::visit(
      [&](const auto& outcome) -> UndoLine {
        using T = std::decay_t<decltype(outcome)>;
        if constexpr (std::is_same_v<T, journal::outcome::Restored>) {
          return {"done", render::styles::done, fmt::format("undone: {}", result.description), false};
        } else if constexpr (std::is_same_v<T, journal::outcome::LeftAlone>) {
          return {"warning", render::styles::warning, fmt::format("kept: {} ({})", result.description, outcome.reason),
                  true};
        } else if constexpr (std::is_same_v<T, journal::outcome::NotReversible>) {
          // For an action the reason already names the action, its target
          // and its host.
          return {"warning", render::styles::warning, fmt::format("not undone: {}", outcome.reason), true};
        } else {
          // Takes whatever alternatives the three tests above leave, so a new outcome type would
          // compile and be shown as nothing to do.
          return {"note", render::styles::note, fmt::format("nothing to do: {}", result.description), false};
        }
      },
      result.outcome);
}

Result<int> changes_list_command(const Paths& paths, bool plain, render::ColorMode color) {
  auto rows = changelog::list_rows(paths.config);
  if (!rows) return std::move(rows).error();
  // Returns before the table, so the hint about undoing is not shown for an empty log.
  if (rows.value().empty()) {
    render::note_line(color, "no changes are recorded");
    return 0;
  }
  std::vector<render::Row> table{{"#", "state", "undo", "change"}};
  for (const auto& row : rows.value()) {
    table.push_back({std::to_string(row.number), row.reverted ? "undone" : "active", row.undoable ? "yes" : "no",
                     row.description});
  }
  render::print_table(plain, color, table);
  render::tagged_line(color, render::styles::next, "next",
                      "`yarvo changes undo` reverts the newest active change (`--last N` or `--all` for more)");
  return 0;
}

Result<int> changes_undo_command(const Paths& paths, render::ColorMode color, std::uint64_t last, bool all) {
  // An empty count stands for all entries; `last` is not looked at then.
  auto results = changelog::undo_entries(paths.config, all ? std::nullopt : std::optional<std::uint64_t>(last));
  if (!results) return std::move(results).error();
  if (results.value().empty()) {
    render::note_line(color, "nothing to undo");
    return 0;
  }
  bool problem = false;
  for (const auto& result : results.value()) {
    const UndoLine line = undo_line(result);
    render::tagged_line(color, line.style, line.tag, line.text);
    // Once set it stays set: a kept entry followed by an undone one still ends in exit code 1.
    problem = problem || line.problem;
  }
  return problem ? 1 : 0;
}

}  // namespace yarvo::changes
