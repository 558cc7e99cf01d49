#pragma once
// How the running program came onto this machine, which decides how
// uninstall removes it at the end: by undoing the installer's journal, or by
// naming the package tool's removal command (a running program is not
// removed from under itself), or by telling the user where to do it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "cli/render.hpp"

namespace yarvo::uninstall {

struct InstallMethod {
  enum class Kind { Journal, Command, ToolMissing, Unknown };
  Kind kind = Kind::Unknown;
  std::string how;                // Command, ToolMissing
  std::vector<std::string> argv;  // Command: the whole removal command, an absolute tool path first
  std::string command;            // ToolMissing: the removal as one shell line
  bool operator==(const InstallMethod&) const = default;
};

// `Command { how: "uv tool install", argv: ["/x/uv", "tool", ...] }` and the
// like, for the log.
std::string debug(const InstallMethod& method);

// Where package tools keep their programs. Environment values count only
// when set and not empty; `profile` is empty when unknown.
struct InstallLocations {
  std::filesystem::path profile;
  std::optional<std::filesystem::path> cargo_home;
  std::optional<std::filesystem::path> uv_tool_dir;
  std::optional<std::filesystem::path> pipx_home;
  std::optional<std::filesystem::path> xdg_data_home;
};
InstallLocations install_locations();

// The running program's path, empty when the system does not say.
std::filesystem::path current_exe();

// Whether `path` lies within `dir`: component by component, else the same
// after both are made canonical (false when either cannot be).
bool path_within(const std::filesystem::path& path, const std::filesystem::path& dir);

// For display as a word of a shell command: bare when made only of ASCII
// letters, digits and _./:=@%+- (not empty), else in single quotes.
std::string shell_word(std::string_view word);
std::string shell_line(const std::vector<std::string>& words);

// The removal command of a package tool: the first regular file named `tool`
// in a PATH directory, else the command as a line to run by hand.
InstallMethod tool_removal(const std::optional<std::string>& path_value, std::string_view how, std::string_view tool,
                           const std::vector<std::string>& args);

// The method for the executable at `exe` (empty when unknown).
InstallMethod install_method(const std::filesystem::path& exe, const InstallLocations& locations,
                             const std::optional<std::string>& path_value, bool journal_exists);

// How to remove a program installed by no means yarvo knows, as the plan's
// bullet and the closing "next" text, by the laptop's OS word: on Windows
// through the Apps settings or the setup program, elsewhere by deleting the
// program's own file `exe` (empty when unknown).
struct ManualRemoval {
  std::string plan;
  std::string next;
  bool operator==(const ManualRemoval&) const = default;
};
ManualRemoval manual_removal(std::string_view os, const std::filesystem::path& exe);

// The plan's line for the program, indented as a bullet; `exe` is the
// running program's path (empty when unknown).
std::string program_plan_line(const InstallMethod& method, const std::filesystem::path& exe);

// The "next" text of a Command method, by the laptop's OS word: Windows
// cannot remove a running program's file, so there it asks for a new
// terminal.
std::string self_removal_next(std::string_view os, const std::vector<std::string>& argv);

// The "next" line of a Command method, for this laptop.
void show_self_removal(render::ColorMode color, const std::vector<std::string>& argv);

// The last step of uninstall: undo the install journal (its notes and the
// closing line as "done" lines), or the "next" line that says how to remove
// the program. Only the journal undo can fail.
Result<void> remove_program(const InstallMethod& method, const std::filesystem::path& profile,
                            const std::optional<std::filesystem::path>& journal,
                            const std::optional<std::filesystem::path>& exe, render::ColorMode color);

}  // namespace yarvo::uninstall
