#pragma once
// Finding a program by name the way this tool runs programs: only through
// the absolute entries of a search path (and on Windows the extensions of
// PATHEXT), never the current directory or the tool's own directory, so a
// file in the user's work tree cannot stand in for `git` or `ssh`.
#include <filesystem>
#include <optional>
#include <string_view>

namespace yarvo::program {

// The path of `name` found through `search_path` (PATH's form: ':'-separated,
// ';' on Windows). A name that holds a directory part (a separator, or on
// Windows a drive colon) is returned as it stands. None when nothing fits.
std::optional<std::filesystem::path> find(std::string_view name, std::string_view search_path);

// The same through this process's own PATH.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

}  // namespace yarvo::program
