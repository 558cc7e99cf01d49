#pragma once
// What the project's ecosystem tools would need, read from their own files
// without running them (cargo's linker settings, the Rust, Go and Java
// versions a project declares), and the one way a tool on this machine is run
// for its version line.
#include <toml++/toml.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yarvo::ecotools {

// A version as its numbers, most significant first. Compared as sequences,
// so 1.70 is lower than 1.70.0.
using Version = std::vector<std::uint64_t>;

// The linking facts of one target triple; present only when `linker` or
// `backend` is.
struct CargoLinking {
  std::string triple;
  std::optional<std::string> linker;   // a bare program name only
  std::optional<std::string> backend;  // "ld.lld", "mold", "ld.gold" or "wild"
  std::string source;                  // where the facts came from; may be empty

  bool operator==(const CargoLinking&) const = default;
};

// A language version read from an ecosystem file.
struct DeclaredVersion {
  Version version;  // never empty
  std::string source;
  bool approximate = false;

  bool operator==(const DeclaredVersion&) const = default;
};

// A variable's value, or nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment; a value that is not valid UTF-8 counts as unset.
std::optional<std::string> process_env(const std::string& name);

// ----- file reading ---------------------------------------------------------

enum class ReadStatus {
  Ok,
  NotFile,     // cannot be examined, or not a regular file (links followed)
  TooLarge,    // more bytes than the limit
  Unreadable,  // a read error or text that is not UTF-8
};

struct FileText {
  ReadStatus status = ReadStatus::NotFile;
  std::string text;  // only with Ok
};

// Reads a regular file of at most `limit` bytes as UTF-8 text. Never reads
// more than limit + 1 bytes, so a file that grows while it is read is still
// refused as too large.
FileText read_text_file(const std::filesystem::path& path, std::uintmax_t limit);

// The pieces of `text` between runs of Unicode white space.
std::vector<std::string> split_white_space(std::string_view text);

// The text split at "." into decimal numbers (one leading "+" allowed per
// piece, each fitting 64 bits); nothing for an empty text, an empty piece,
// any other character or an overflow.
std::optional<Version> dotted_numbers(std::string_view text);

// ----- cargo linking --------------------------------------------------------

inline constexpr std::uintmax_t kCargoConfigLimit = 262144;

// "CARGO_TARGET_" + the triple upper-cased with "-" and "." as "_" + "_" + suffix.
std::string cargo_target_var(std::string_view triple, std::string_view suffix);

// `dir/.cargo`, then `.cargo` in each ancestor, nearest first, up to the root.
std::vector<std::filesystem::path> cargo_config_files(const std::filesystem::path& dir);

// A cargo configuration file as a table; nothing on any failure (too large
// and invalid TOML are logged).
std::optional<toml::table> read_cargo_config(const std::filesystem::path& path);

// The linking facts of every examined triple that has a linker or a backend,
// in byte order of the triple. Never fails.
std::vector<CargoLinking> cargo_linking(const std::filesystem::path& project_dir,
                                        const std::optional<std::filesystem::path>& cargo_home,
                                        const EnvLookup& env);

// True for 1 to 40 ASCII letters, digits and "+-._": a program name the
// linker setting may give.
bool is_bare_name(std::string_view text);

// ----- language versions ----------------------------------------------------

inline constexpr std::string_view kRustSource =
    "Cargo.toml rust-version (workspace members included; cargo is not run)";
inline constexpr std::string_view kGoSource = "go.mod go line (go is not run)";
inline constexpr std::string_view kMavenSource =
    "pom.xml text (approximate: yarvo does not run mvn, which would run the project's plugins)";
inline constexpr std::size_t kMemberLimit = 512;

// The text trimmed, quotes removed from both ends, read as dotted numbers.
std::optional<Version> parse_version(std::string_view text);

// A Cargo.toml's `package.rust-version`, or the workspace value when it
// inherits it.
std::optional<Version> package_rust_version(const toml::table& cargo, const std::optional<std::string>& workspace);

// The highest Rust version that Cargo.toml and its workspace members declare.
std::optional<DeclaredVersion> rust_version(const std::filesystem::path& project_dir);

// The first usable "go " line of a go.mod text.
std::optional<DeclaredVersion> go_version(std::string_view go_mod);

// The Java release from pom.xml, else build.gradle.kts, else build.gradle.
std::optional<DeclaredVersion> java_version(const std::filesystem::path& project_dir);

// The directories a workspace member pattern names under `base`, at most 512.
std::vector<std::filesystem::path> expand_members(const std::filesystem::path& base, std::string_view pattern);

// Whole-name glob of one pattern component: "*" any run, "?" one byte.
bool glob_match(std::string_view pattern, std::string_view name);

// A TOML file of at most 262144 bytes as a table; nothing, silently, otherwise.
std::optional<toml::table> read_toml_file(const std::filesystem::path& path);

// dir/name as text when it is at most 1 MiB of UTF-8; nothing, silently, otherwise.
std::optional<std::string> read_small_file(const std::filesystem::path& dir, std::string_view name);

// ----- running a tool on this machine ---------------------------------------

struct ToolOutput {
  std::string out;
  std::string err;
};

// Runs a tool for its version: no input, output capped at 1 MiB a stream,
// RUSTUP_AUTO_INSTALL=0 (before the extra pairs), in the state directory,
// killed after 10 s. Both texts only when it exited by itself with 0.
std::optional<ToolOutput> run_tool(const std::string& program, const std::vector<std::string>& args,
                                   const std::vector<std::pair<std::string, std::string>>& env);

// The absolute path a program name starts: a name holding a directory part
// as it is; a bare name looked up in the absolute entries of `search_path`
// only, so a relative entry (or the current directory) cannot plant it.
std::optional<std::filesystem::path> find_program(const std::string& program, std::string_view search_path);

}  // namespace yarvo::ecotools
