#pragma once
// `yarvo changes`: the listing of the change log and the undo of its newest
// entries, as the console shows them. The log itself, its records and the
// revert under its lock live in config/changelog.
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/render.hpp"
#include "config/changelog.hpp"
#include "config/paths.hpp"
#include "error/error.hpp"

namespace yarvo::changes {

using changelog::UndoResult;

// The status line of one undo result; `problem` when the entry was kept or
// could not be undone.
struct UndoLine {
  std::string_view tag;
  render::Style style;
  std::string text;
  bool problem = false;
};
UndoLine undo_line(const UndoResult& result);

Result<int> changes_list_command(const Paths& paths, bool plain, render::ColorMode color);
// `all` undoes every active entry, whatever `last` says.
Result<int> changes_undo_command(const Paths& paths, render::ColorMode color, std::uint64_t last, bool all);

}  // namespace yarvo::changes
