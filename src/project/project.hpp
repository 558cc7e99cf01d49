#pragma once
// The project's own file, yarvo.toml, in the top directory of its work tree:
// its rules, toolchain, translations and the cross-OS and with-git settings,
// read and checked anew at every question and never written. Also what rests
// on it: the checks of translation values and the built-in translations of a
// "./" program, the run's project context (rule matching and the merge of
// rule terms into the run's requirements), and the cross-OS hint with its
// runner labels and portable programs.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "error/error.hpp"
#include "pool/needs.hpp"
#include "platform/terminal.hpp"
#include "cli/render.hpp"

namespace yarvo::run {

// A checked `[translate]` value: a bare program name looked up on the
// helper's search path, or a path relative to the top of the work tree with
// "/" separators and no leading "./".
struct ProgramSpec {
  enum class Kind { Name, Path };
  Kind kind = Kind::Name;
  std::string text;

  bool operator==(const ProgramSpec&) const = default;
};

// The value as a ProgramSpec, or the message that refuses it.
base::Result<ProgramSpec, std::string> parse_program_spec(std::string_view value);

// The normalised work-tree path: one leading "./" dropped, "\" turned into
// "/", at most 200 bytes, no empty, "." or ".." piece, only letters, digits,
// space and "._+-". Nothing when the text is no such path.
std::optional<std::string> turn_separators(std::string_view text);

// The work-tree path of a program typed as "./..." (no "\" and no space
// anywhere), else nothing.
std::optional<std::string> relative_program_path(std::string_view program);

// How a helper runs a candidate; the numbers are the kinds' order and the
// words are what the helper is sent.
enum class CandidateKind : std::uint8_t { Same = 0, Bare = 1, Tree = 2 };
std::string_view kind_word(CandidateKind kind);

// One way to run a program on a helper. The helper tries the tiers from the
// lowest up; in the first tier with a found candidate, exactly one found is
// taken and more than one means no translation.
struct TranslationCandidate {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> check;
  CandidateKind kind = CandidateKind::Same;
  std::uint8_t tier = 0;

  bool operator==(const TranslationCandidate&) const = default;
};

TranslationCandidate translation_entry(std::uint8_t tier, CandidateKind kind, std::string_view program,
                                       const std::vector<std::string>& args, const std::vector<std::string>& check);

// The built-in candidates for a Windows helper of a normalised work-tree
// path: "gradlew" -> "gradlew.bat", "mvnw" -> "mvnw.cmd", a base name without
// "." -> NAME.exe (tier 0), Debug/NAME.exe and Release/NAME.exe (tier 1); a
// base name holding "." gets none.
std::vector<TranslationCandidate> builtin_translation(std::string_view path);

}  // namespace yarvo::run

namespace yarvo::project {

// `[toolchain.packages]`: package names per package manager.
struct RawPackages {
  std::vector<std::string> apt;
  std::vector<std::string> dnf;
  std::vector<std::string> pacman;

  bool operator==(const RawPackages&) const = default;
};

// `[toolchain]` as read; checked where the project's needs are worked out.
struct RawToolchain {
  std::vector<std::string> tools;
  std::vector<std::string> rust_targets;
  RawPackages packages;
  // Every other key: tool name to the version the project needs, by name.
  std::map<std::string, std::string> versions;

  bool operator==(const RawToolchain&) const = default;
};

// One `[[rule]]`: the command pattern as written (untrimmed) and its terms in
// the order written.
struct ProjectRule {
  std::string command;
  std::vector<needs::NeedTerm> needs;
  std::vector<needs::NeedTerm> prefers;

  bool operator==(const ProjectRule&) const = default;
};

// Program name (in byte order) to OS name ("linux", "macos", "windows") to
// the checked value. Only the OS values the file gives are present, and a
// program that gives none is absent.
using TranslateTable = std::map<std::string, std::map<std::string, run::ProgramSpec>>;

// The checked contents of yarvo.toml.
struct ProjectFile {
  std::vector<ProjectRule> rules;
  RawToolchain toolchain;
  bool with_git = false;
  std::optional<bool> cross_os;
  TranslateTable translate;

  bool operator==(const ProjectFile&) const = default;
};

// The largest project file that is read.
inline constexpr std::size_t max_file_size = 65536;

// yarvo.toml in `top`. Nothing when no regular file is there (links are
// followed); a file that cannot be read, is too large, is not UTF-8 or is
// invalid is the error.
Result<std::optional<ProjectFile>> load_project_file(const std::filesystem::path& top);

// Reads and checks the text; `path` only goes into messages.
Result<ProjectFile> parse_project_file(std::string_view text, const std::filesystem::path& path);

// The three settings the run asks for, each from a fresh load: a bad file is
// the error, never the default.
Result<std::optional<bool>> cross_os_setting(const std::filesystem::path& top);
Result<TranslateTable> translate_table(const std::filesystem::path& top);
Result<bool> with_git_setting(const std::filesystem::path& top);

// The names of the hosts whose OS is not `os`, in configuration order;
// "darwin" counts linux hosts as the same OS.
std::vector<std::string_view> other_os_hosts(const std::vector<HostConfig>& hosts, std::string_view os);

// The rule that applies to a run, with every term of the rule rendered
// (those the command line overrides included).
struct MatchedRule {
  std::uint64_t rule = 0;
  std::string command;
  std::vector<std::string> needs;
  std::vector<std::string> prefers;

  bool operator==(const MatchedRule&) const = default;
};

// {"rule", "command", "needs", "prefers"}, or null without a rule.
nlohmann::ordered_json matched_rule_json(const std::optional<MatchedRule>& matched);

// What a run takes from its project: its requirements (needs, prefers and
// pool OS set) and the rule that applies, if any.
struct RunProject {
  needs::Requirements requirements;
  std::optional<MatchedRule> matched;
};

// The run's project context for the command words after "--", the --needs
// and --prefers arguments and the any-OS flag; `this_os` is the OS a run is
// held to unless every OS is allowed.
Result<RunProject> load_run_project(const std::filesystem::path& top, const std::vector<std::string>& command,
                                    const std::vector<std::string>& needs_args,
                                    const std::vector<std::string>& prefers_args, bool any_os,
                                    std::string_view this_os = platform::os_word);

// The first rule whose pattern matches the command words joined by single
// spaces, with its number counted from 1.
struct RuleMatch {
  const ProjectRule* rule = nullptr;
  std::uint64_t number = 0;
};
std::optional<RuleMatch> match_rule(const ProjectFile& file, const std::vector<std::string>& command);

// Whether the pattern matches the whole text: `*` any run of characters,
// `?` one character, case-exact.
bool glob_match(std::string_view pattern, std::string_view text);

// `yarvo.toml rule N (command = "...") applies: needs ... prefers ...`.
std::string rule_applies_line(const MatchedRule& matched);

// Warns, with four notes, when a portable command stays on this machine's OS
// while other-OS hosts are configured and the project has not said either
// way.
void cross_os_hint(render::ColorMode color, const Config& config, const std::vector<std::string>& command,
                   const needs::Requirements& requirements, std::optional<bool> cross_os,
                   const TranslateTable& translate, std::string_view this_os = platform::os_word);

}  // namespace yarvo::project

namespace yarvo::runners {

// The known test or build runner of a command ("cargo", "go test",
// "npm test", "pytest" ...), or nothing.
std::optional<std::string_view> runner_label(const std::vector<std::string>& command);

}  // namespace yarvo::runners

namespace yarvo::run {

// Whether a command's program can run on another OS: named in `[translate]`,
// one of pip, pip3, python, python3, or a "./" program with built-in
// translations.
bool is_portable_program(const std::vector<std::string>& command, const project::TranslateTable& translate);

}  // namespace yarvo::run
