#pragma once
// Command translation: whether the first word of a command needs another
// name on the picked helper, the candidates the helper is asked about, and
// its answer. Only the first word ever changes.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "error/error.hpp"
#include "pool/pool.hpp"
#include "project/project.hpp"
#include "helper/remote.hpp"

namespace yarvo::run {

enum class TargetOs { Windows, Linux, Macos };

// "windows" is windows, "macos" or "darwin" macos (any ASCII case), every
// other word linux.
TargetOs target_os(std::string_view word);
std::string_view os_word(TargetOs os);

// The probe's `os` fact, else the configured OS.
std::string host_os_word(const std::optional<std::string>& probed, config::Os configured);

struct TranslationPlan {
  std::string requested;
  std::vector<TranslationCandidate> candidates;

  bool operator==(const TranslationPlan&) const = default;
};

// The candidates for the command's first word, or none when nothing needs
// asking (no candidate other than the program as typed).
std::optional<TranslationPlan> translation_plan(const std::vector<std::string>& words, TargetOs os,
                                                const project::TranslateTable& table);

// The input of the helper's `resolve` verb: "tier;kind;name;args;check" lines.
std::string candidate_lines(const TranslationPlan& plan);

struct Translation {
  enum class Kind { Unchanged, Translated, Doubt };
  Kind kind = Kind::Unchanged;
  std::string program;            // Translated
  std::vector<std::string> args;  // Translated
  std::string reason;             // Doubt

  bool operator==(const Translation&) const = default;
};

std::string debug_text(const Translation& translation);

// The longest first line of a `resolve` answer that is read at all.
inline constexpr std::size_t kResolveLineLimit = 8192;
Translation parse_resolve_answer(std::string_view answer);

// The program, its arguments, then every word after the first.
std::vector<std::string> splice_program(const std::vector<std::string>& words, std::string_view program,
                                        const std::vector<std::string>& args);

struct TranslationReport {
  std::string requested;
  std::string actual;
  std::vector<std::string> args;

  bool operator==(const TranslationReport&) const = default;
};

// "python -> py.exe -3".
std::string translation_note(const TranslationReport& report);

// "requested", "actual", and "args" only when there are any.
nlohmann::ordered_json to_json(const TranslationReport& report);

struct TranslatedCommand {
  std::vector<std::string> words;
  std::optional<TranslationReport> report;
};

// Asks the helper (at most one `resolve` call) and gives the command to run,
// or the TranslationDoubt error (never repickable here).
Result<TranslatedCommand> translate_command(remote::HelperCall& helper, const HostConfig& host,
                                            const pool::Probe* probe, std::string_view remote_root,
                                            std::string_view run_id, const std::vector<std::string>& words,
                                            const project::TranslateTable& table);

}  // namespace yarvo::run
