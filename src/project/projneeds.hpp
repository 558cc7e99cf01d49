#pragma once
// What a project needs on a helper (compilers, interpreters, package
// managers, build drivers and their versions), worked out from the project's
// own files at the top of its work tree without running any of its tools.
#include <toml++/toml.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "project/ecotools.hpp"
#include "error/error.hpp"
#include "sync/repo.hpp"

namespace yarvo::project {
struct RawToolchain;
}

namespace yarvo::doctor {

namespace projneeds {

enum class Ecosystem { Rust, Python, Node, Java, Cpp, Go, Ruby, DotNet };

// The variant name ("Rust", "DotNet").
std::string_view ecosystem_name(Ecosystem ecosystem);
// The set's printed form: "{Python, Ruby}".
std::string ecosystems_text(const std::set<Ecosystem>& ecosystems);

struct NeedVersion {
  enum class Kind { AtLeast, Series };
  Kind kind = Kind::AtLeast;
  ecotools::Version numbers;  // never empty

  static NeedVersion at_least(ecotools::Version numbers) { return {Kind::AtLeast, std::move(numbers)}; }
  static NeedVersion series(ecotools::Version numbers) { return {Kind::Series, std::move(numbers)}; }
  // ">=1.74" or "21".
  std::string display() const;

  bool operator==(const NeedVersion&) const = default;
};

// Whether a tool's version numbers meet a requirement: at least (a missing
// number counts as 0), or beginning with the series' numbers.
bool satisfies(const ecotools::Version& have, const NeedVersion& want);

struct ToolNeed {
  std::string tool;
  std::optional<NeedVersion> version;  // none: any version
  std::string reason;
  std::optional<std::string> note;
  bool optional = false;
  bool approximate = false;

  bool operator==(const ToolNeed&) const = default;
};

struct ProjectNeeds {
  std::vector<ToolNeed> tools;  // one entry per tool, in order of first finding
  std::vector<ecotools::CargoLinking> cargo_linking;
  std::vector<std::string> rust_targets;
  std::vector<std::string> apt_packages;
  std::vector<std::string> dnf_packages;
  std::vector<std::string> pacman_packages;
  std::string repo_name;
  std::optional<std::string> rust_channel;
  std::set<Ecosystem> ecosystems;
  // Set where no project is judged, only what the helper itself needs (the
  // doctor that `add` runs outside a project): no toolchain is taken for
  // granted then.
  bool helper_only = false;
};

// Whether the Rust toolchain (cargo, its linker and tools) is judged: for a
// Rust project, and where no project files were recognised, unless only what
// the helper itself needs is.
bool judges_rust(const ProjectNeeds& needs);

// Every tool name, then each linking record's linker and backend, once each.
std::vector<std::string> tool_names(const ProjectNeeds& needs);

// Merges a need into `tools`: a tool already there keeps its place, reason
// and note, takes the new version (with its flag) only when it had none, and
// stays optional only when both were.
void add_need(ProjectNeeds& needs, ToolNeed need);

// Removes every need of this tool.
void drop_tool(ProjectNeeds& needs, std::string_view tool);

inline constexpr std::uintmax_t kProjectFileLimit = 1048576;

// root/name as UTF-8 text when it is a regular file (links followed) of at
// most 1 MiB; a larger one is logged and not read.
std::optional<std::string> read_project_file(const std::filesystem::path& root, std::string_view name);

// True when root/name is an entry of any kind (links followed).
bool project_file_exists(const std::filesystem::path& root, std::string_view name);

// The root's entries named "requirements*.txt" (extension in any case), in
// listing order.
std::vector<std::string> requirement_files(const std::filesystem::path& dir);

// True when some entry of the root has a name ending with `suffix`.
bool root_has_suffix(const std::filesystem::path& root, std::string_view suffix);

// Appends every string inside the value, arrays and tables at any depth.
void collect_strings(const toml::node& value, std::vector<std::string>& out);

// Whether CMakeLists.txt text enables the language "C" or "CXX".
bool cmake_uses_language(std::string_view text, std::string_view language);

// ----- version texts --------------------------------------------------------

using ecotools::dotted_numbers;

// An `engines.node` or `.nvmrc` text as a lower bound.
std::optional<NeedVersion> node_version(std::string_view text);

// ">=3.10" as a lower bound, "3.12" as a series; other operators nothing.
std::optional<NeedVersion> requirement_version(std::string_view text);

// The first plausible version inside a tool's output line.
std::optional<ecotools::Version> parse_version(std::string_view line);

// ----- the scan -------------------------------------------------------------

// The needs of the work tree at `root`: its project files, then the
// `[toolchain]` table of yarvo.toml (empty without one), which overrides
// versions, adds tools, targets and packages, and is checked; a bad entry is
// the Config error of yarvo.toml and no needs. The caller sets `repo_name`.
Result<ProjectNeeds> scan_project(const std::filesystem::path& root, const project::RawToolchain& toolchain);

// Steps 1 to 8 of the scan: the project files at the root, ecosystem by
// ecosystem, in the fixed order that decides the order of `tools`.
void scan_files(const std::filesystem::path& root, ProjectNeeds& needs);

// ----- [toolchain] checks ---------------------------------------------------

bool valid_tool_name(std::string_view name);
bool valid_target_triple(std::string_view text);
bool valid_apt_name(std::string_view name);
bool valid_dnf_name(std::string_view name);
bool valid_pacman_name(std::string_view name);

// The first bad target triple or package name, as the Config error of the
// project file.
Result<void> validate_toolchain(const std::vector<std::string>& rust_targets,
                                const std::vector<std::string>& apt_packages,
                                const std::vector<std::string>& dnf_packages,
                                const std::vector<std::string>& pacman_packages,
                                const std::filesystem::path& project_file);

}  // namespace projneeds

// The needs of the git work tree that holds the current directory; empty
// needs outside one (yarvo.toml is then not read). Errors of yarvo.toml and
// of its `[toolchain]` are passed on.
Result<projneeds::ProjectNeeds> project_needs();
// The same for a work tree already identified.
Result<projneeds::ProjectNeeds> project_needs(const repo::Repo& repo);

}  // namespace yarvo::doctor
