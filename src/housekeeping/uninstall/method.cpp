/*
 * Works out what put the running program on this machine and turns that into an action or into
 * advice. install_method looks at the journal first, then at the package tools' directories, then
 * for a virtual environment around the executable. Its InstallMethod feeds program_plan_line for
 * the plan and remove_program for the final step. Of the four kinds only Journal leads to an undo;
 * the others end in a printed line that names the removal. install_locations and current_exe read
 * the process's own state, which the deciding functions take as parameters.
 */
#include "housekeeping/uninstall/method.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#ifdef _WIN32
#include <windows.h>
#endif

#include "base/env.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "base/wide.hpp"
#include "journal/debug_text.hpp"
#include "cli/log.hpp"
#include "config/paths.hpp"
#include "platform/terminal.hpp"
#include "housekeeping/uninstall/install_journal.hpp"
#include "housekeeping/uninstall/path_parts.hpp"

namespace yarvo::uninstall {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMethodTarget = "yarvo::uninstall";

#ifdef _WIN32
constexpr char kPathSeparator = ';';
constexpr std::string_view kExeSuffix = ".exe";
constexpr std::string_view kPython = "python.exe";
#else
constexpr char kPathSeparator = ':';
constexpr std::string_view kExeSuffix = "";
constexpr std::string_view kPython = "python";
#endif

// An empty value counts as unset, so the caller falls back to the default under the profile. Kept
// as a path, an empty CARGO_HOME would give the relative "bin", which package_tools drops, and
// ~/.cargo/bin would go unchecked.
std::optional<fs::path> env_path(const char* name) {
  const auto value = env::get(name);
  if (!value || value->empty()) return std::nullopt;
  return wide::path_from_utf8(*value);
}

// Looks at the entry itself and does not follow it, so a symbolic link is not a regular file here.
// A missing path or a failed lookup gives false instead of throwing.
bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

// One row of the table: `args` are the words after the tool's name in its removal command, and an
// executable inside any of `dirs` is taken as installed by that tool. The views point at string
// literals, so copies of a row stay valid.
struct PackageTool {
  std::string_view how;
  std::string_view tool;
  std::vector<std::string> args;
  std::vector<fs::path> dirs;
};

// The table of package tools, in the order they are tried. A directory
// that is not absolute (no profile folder) is left out: it would be taken
// from the current directory.
std::vector<PackageTool> package_tools(const InstallLocations& at) {
  const fs::path data = at.xdg_data_home ? *at.xdg_data_home : at.profile / ".local" / "share";
  std::vector<PackageTool> tools{
      {"cargo install", "cargo", {"uninstall", "yarvo"},
       {at.cargo_home ? *at.cargo_home / "bin" : at.profile / ".cargo" / "bin"}},
      {"uv tool install", "uv", {"tool", "uninstall", "yarvo"},
       {at.uv_tool_dir ? *at.uv_tool_dir : data / "uv" / "tools"}},
      {"pipx install", "pipx", {"uninstall", "yarvo"}, {}},
  };
  // Index 2 is the pipx row above, so reordering the table means changing it here too. A set
  // PIPX_HOME replaces both default places; without it either one may hold the program.
  if (at.pipx_home) {
    tools[2].dirs = {*at.pipx_home / "venvs"};
  } else {
    tools[2].dirs = {data / "pipx" / "venvs", at.profile / ".local" / "pipx" / "venvs"};
  }
  // Runs after all rows are filled, so defaults and environment values pass the same test. A
  // relative CARGO_HOME is dropped without falling back to the profile, and a row left with no
  // directories matches nothing.
  for (auto& tool : tools) std::erase_if(tool.dirs, [](const fs::path& dir) { return !dir.is_absolute(); });
  return tools;
}

}  // namespace

std::string debug(const InstallMethod& method) {
  using Kind = InstallMethod::Kind;
  const auto quoted = [](std::string_view text) { return journal::debug_text(text); };
  switch (method.kind) {
    case Kind::Journal: return "Journal";
    case Kind::Unknown: return "Unknown";
    case Kind::ToolMissing:
      return fmt::format("ToolMissing {{ how: {}, command: {} }}", quoted(method.how), quoted(method.command));
    case Kind::Command: {
      std::vector<std::string> words;
      for (const auto& word : method.argv) words.push_back(quoted(word));
      return fmt::format("Command {{ how: {}, argv: [{}] }}", quoted(method.how), fmt::join(words, ", "));
    }
  }
  // Every enumerator returns above; this only covers a value outside the enum.
  return "Unknown";
}

InstallLocations install_locations() {
  InstallLocations at;
  if (auto profile = paths::profile_dir()) at.profile = *profile;
  at.cargo_home = env_path("CARGO_HOME");
  at.uv_tool_dir = env_path("UV_TOOL_DIR");
  at.pipx_home = env_path("PIPX_HOME");
  at.xdg_data_home = env_path("XDG_DATA_HOME");
  return at;
}

fs::path current_exe() {
#ifdef _WIN32
  wchar_t buffer[32768];
  const DWORD n = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
  // A path that does not fit is cut and the return value is then the buffer size, so that case is
  // treated as unknown, like 0 for failure.
  if (n == 0 || n >= std::size(buffer)) return {};
  return fs::path(std::wstring(buffer, n));
#else
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe;
#endif
}

bool path_within(const fs::path& path, const fs::path& dir) {
  // The plain comparison also works for paths that do not exist. The canonical one catches links:
  // if /home/u points to /data/u, the executable /data/u/.cargo/bin/yarvo matches
  // /home/u/.cargo/bin only after both are resolved.
  if (starts_with_parts(path, dir)) return true;
  std::error_code ec;
  const fs::path real_path = fs::canonical(path, ec);
  if (ec) return false;
  const fs::path real_dir = fs::canonical(dir, ec);
  if (ec) return false;
  return starts_with_parts(real_path, real_dir);
}

std::string shell_word(std::string_view word) {
  constexpr std::string_view kBare = "_./:=@%+-";
  // all_of is true for an empty word, hence the separate test: an empty word must become '' or it
  // would vanish from the command line.
  const bool bare = !word.empty() && std::all_of(word.begin(), word.end(), [&](char c) {
    return text::is_ascii_alnum(c) || kBare.find(c) != std::string_view::npos;
  });
  if (bare) return std::string(word);
  std::string quoted = "'";
  for (char c : word) {
    // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
    // added and the quoting reopened: it's becomes 'it'\''s'.
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string shell_line(const std::vector<std::string>& words) {
  std::string line;
  for (const auto& word : words) {
    if (!line.empty()) line += ' ';
    line += shell_word(word);
  }
  return line;
}

InstallMethod tool_removal(const std::optional<std::string>& path_value, std::string_view how, std::string_view tool,
                           const std::vector<std::string>& args) {
  using Kind = InstallMethod::Kind;
  if (path_value) {
    const std::string file_name = std::string(tool) + std::string(kExeSuffix);
    // Entries are tried in PATH order and the first match wins, as in a shell's own lookup.
    for (std::string_view entry : text::split(*path_value, kPathSeparator)) {
#ifdef _WIN32
      std::string unquoted;
      // Windows PATH entries may be wrapped in double quotes that are not part of the directory's
      // name.
      for (char c : entry) {
        if (c != '"') unquoted += c;
      }
      const fs::path candidate = wide::path_from_utf8(unquoted) / file_name;
#else
      const fs::path candidate = wide::path_from_utf8(entry) / file_name;
#endif
      if (!regular_file(candidate)) continue;
      std::error_code ec;
      // The command may be run later from another directory, so a relative PATH entry must not
      // leave a relative tool path in it. If that fails, the candidate is used as found.
      fs::path absolute = fs::absolute(candidate, ec);
      if (ec) absolute = candidate;
      std::vector<std::string> argv{utf8::from_path(absolute)};
      argv.insert(argv.end(), args.begin(), args.end());
      return InstallMethod{Kind::Command, std::string(how), std::move(argv), ""};
    }
  }
  std::vector<std::string> words{std::string(tool)};
  words.insert(words.end(), args.begin(), args.end());
  return InstallMethod{Kind::ToolMissing, std::string(how), {}, shell_line(words)};
}

InstallMethod install_method(const fs::path& exe, const InstallLocations& locations,
                             const std::optional<std::string>& path_value, bool journal_exists) {
  using Kind = InstallMethod::Kind;
  // The journal wins over every other sign, even when the executable's path is unknown.
  if (journal_exists) return InstallMethod{Kind::Journal, "", {}, ""};
  if (exe.empty()) return InstallMethod{};
  // These go before the pyvenv.cfg test because uv and pipx keep each tool in a virtual
  // environment of its own; the later test would answer with pip where the tool's own command is
  // needed.
  for (const PackageTool& tool : package_tools(locations)) {
    for (const fs::path& dir : tool.dirs) {
      if (path_within(exe, dir)) return tool_removal(path_value, tool.how, tool.tool, tool.args);
    }
  }
  const fs::path parent = exe.parent_path();
  if (parent.empty()) return InstallMethod{};
  const fs::path venv_candidate = parent.parent_path();
  std::optional<fs::path> venv;
  // For /v/bin/yarvo this looks for /v/pyvenv.cfg, then one level higher for /pyvenv.cfg. The
  // nearer directory wins.
  if (regular_file(venv_candidate / "pyvenv.cfg")) {
    venv = venv_candidate;
  } else if (regular_file(venv_candidate.parent_path() / "pyvenv.cfg")) {
    venv = venv_candidate.parent_path();
  }
  if (!venv) return InstallMethod{};
  log::debug(kMethodTarget, "yarvo lives in a virtual environment", {log::text("venv", utf8::from_path(*venv))});
  // Uses the interpreter beside the program, so pip works on that environment and not on whichever
  // one PATH leads to. --yes keeps pip from asking.
  return InstallMethod{Kind::Command,
                       "pip install in a virtual environment",
                       {utf8::from_path(parent / std::string(kPython)), "-m", "pip", "uninstall", "--yes", "yarvo"},
                       ""};
}

ManualRemoval manual_removal(std::string_view os, const fs::path& exe) {
  if (os == "windows") {
    return {"    - (the yarvo program: remove it in Settings > Apps, or run yarvo-setup uninstall)",
            "remove the yarvo program in Settings > Apps (or run yarvo-setup uninstall)"};
  }
  if (exe.empty()) {
    return {"    - (the yarvo program: delete its file, the one `command -v yarvo` shows)",
            "delete the yarvo program's file, the one `command -v yarvo` shows"};
  }
  // Going through shell_line keeps the printed command usable for odd paths: /opt/my tools/yarvo
  // is shown as rm '/opt/my tools/yarvo'.
  const std::string command = shell_line({"rm", utf8::from_path(exe)});
  return {fmt::format("    - (the yarvo program: remove it with `{}`)", command),
          fmt::format("remove the yarvo program with `{}`", command)};
}

std::string program_plan_line(const InstallMethod& method, const fs::path& exe) {
  using Kind = InstallMethod::Kind;
  switch (method.kind) {
    case Kind::Journal: return "    - remove the yarvo program and its PATH line (install journal)";
    case Kind::Command:
      return fmt::format("    - print `{}` to remove the yarvo program ({})", shell_line(method.argv), method.how);
    case Kind::ToolMissing:
      return fmt::format("    - (yarvo was installed with {}, but that tool is not on PATH; run `{}` yourself)",
                         method.how, method.command);
    case Kind::Unknown: break;
  }
  return manual_removal(platform::os_word, exe).plan;
}

std::string self_removal_next(std::string_view os, const std::vector<std::string>& argv) {
  if (os == "windows") {
    return fmt::format("yarvo cannot remove its own running program on Windows; run `{}` in a new terminal",
                       shell_line(argv));
  }
  return fmt::format("remove the yarvo program with `{}`", shell_line(argv));
}

void show_self_removal(render::ColorMode color, const std::vector<std::string>& argv) {
  render::tagged_line(color, render::styles::next, "next", self_removal_next(platform::os_word, argv));
}

Result<void> remove_program(const InstallMethod& method, const fs::path& profile,
                            const std::optional<fs::path>& journal, const std::optional<fs::path>& exe,
                            render::ColorMode color) {
  using Kind = InstallMethod::Kind;
  switch (method.kind) {
    case Kind::Journal: {
      // With no journal path there is nothing to undo; this returns success and prints no closing
      // line.
      if (!journal) return {};
      auto notes = undo_install_journal(*journal, profile, exe);
      // Notes are printed only after the whole undo succeeded; on failure the error alone goes
      // back.
      if (!notes) return std::move(notes).error();
      for (std::string& note : notes.value()) render::done_line(color, std::move(note));
      render::done_line(color, "yarvo is uninstalled; open a new terminal to refresh PATH");
      return {};
    }
    case Kind::Command: show_self_removal(color, method.argv); return {};
    case Kind::ToolMissing:
      render::tagged_line(color, render::styles::next, "next",
                          fmt::format("yarvo was installed with {}, but that tool is not on PATH; run `{}` to remove "
                                      "the program",
                                      method.how, method.command));
      return {};
    case Kind::Unknown: break;
  }
  // An absent path becomes an empty one, which manual_removal reads as unknown.
  render::tagged_line(color, render::styles::next, "next",
                      manual_removal(platform::os_word, exe.value_or(fs::path())).next);
  return {};
}

}  // namespace yarvo::uninstall
