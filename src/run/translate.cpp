/*
 * Decides whether the first word of a command must be replaced on the picked host, and builds the
 * command to run there. translate_command drives it: the host's OS and the project's table give a
 * list of candidates, these go to the helper as lines of text, and the first line of the answer is
 * read as unchanged, translated or doubtful. A translated program is put before the remaining
 * words, while a doubt becomes an error instead of a command. When no candidate differs from the
 * word as typed, the helper is not asked at all.
 */
#include "run/translate.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "journal/records.hpp"
#include "cli/log.hpp"
#include "helper/protocol.hpp"

namespace yarvo::run {

namespace {

constexpr std::string_view kTranslateTarget = "yarvo::run";

// The allowed characters leave out slashes, blanks and the ";" and "," that separate fields in
// candidate_lines, so a name from the project's table can neither be a path nor break a candidate
// line.
bool bare_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.' || c == '_';
  });
}

std::vector<TranslationCandidate> python_candidates(std::string_view program, TargetOs os) {
  using K = CandidateKind;
  const bool windows = os == TargetOs::Windows;
  if (program == "python" || program == "python3") {
    if (windows) {
      // The tiers number the candidates in the order listed, with the launcher first. The last
      // list is the check: the arguments for a trial run, here a Python program that does nothing.
      return {translation_entry(0, K::Bare, "py.exe", {"-3"}, {"-3", "-c", "pass"}),
              translation_entry(1, K::Bare, "python.exe", {}, {"-c", "pass"})};
    }
    if (program == "python") return {translation_entry(0, K::Same, "", {}, {}), translation_entry(1, K::Bare, "python3", {}, {})};
    // A lone Same candidate makes translation_plan give no plan, so python3 outside Windows runs
    // as typed without a question to the host. The same holds for pip3 below.
    return {translation_entry(0, K::Same, "", {}, {})};
  }
  // On Windows pip is reached through the launcher: if the host settles on this candidate, `pip
  // install x` becomes the found program followed by `-3 -m pip install x`, provided the answer
  // repeats those arguments.
  if (windows) return {translation_entry(0, K::Bare, "py.exe", {"-3", "-m", "pip"}, {"-3", "-m", "pip", "--version"})};
  if (program == "pip") return {translation_entry(0, K::Same, "", {}, {}), translation_entry(1, K::Bare, "pip3", {}, {})};
  return {translation_entry(0, K::Same, "", {}, {})};
}

std::vector<TranslationCandidate> project_candidates(std::string_view program, const ProgramSpec& spec) {
  if (spec.kind == ProgramSpec::Kind::Path) {
    // A path whose separators cannot be turned yields no candidates, and with that the command
    // stays as typed. The same goes for a name that bare_name refuses below.
    const auto path = turn_separators(spec.text);
    if (!path) return {};
    return {translation_entry(0, CandidateKind::Tree, *path, {}, {})};
  }
  if (spec.text == program) return {translation_entry(0, CandidateKind::Same, "", {}, {})};
  if (!bare_name(spec.text)) return {};
  return {translation_entry(0, CandidateKind::Bare, spec.text, {}, {})};
}

std::vector<TranslationCandidate> candidates_for(std::string_view program, TargetOs os,
                                                 const project::TranslateTable& table) {
  // A project entry replaces the built-in rules even when it has no value for this OS. With
  // `python` listed for windows alone, a Linux host gets an empty list here, and python3 is not
  // tried as a fallback.
  if (const auto entry = table.find(std::string(program)); entry != table.end()) {
    const auto value = entry->second.find(std::string(os_word(os)));
    if (value == entry->second.end()) return {};
    return project_candidates(program, value->second);
  }
  if (program == "python" || program == "python3" || program == "pip" || program == "pip3") {
    return python_candidates(program, os);
  }
  if (os == TargetOs::Windows && program.starts_with("./") && program.find('\\') == std::string_view::npos &&
      program.find(' ') == std::string_view::npos) {
    const auto path = turn_separators(program);
    if (!path) return {};
    return builtin_translation(*path);
  }
  return {};
}

Translation doubt(std::string reason) { return {Translation::Kind::Doubt, {}, {}, std::move(reason)}; }

}  // namespace

TargetOs target_os(std::string_view word) {
  const std::string lower = text::ascii_lower(word);
  if (lower == "windows") return TargetOs::Windows;
  if (lower == "macos" || lower == "darwin") return TargetOs::Macos;
  return TargetOs::Linux;
}

std::string_view os_word(TargetOs os) {
  switch (os) {
    case TargetOs::Windows:
      return "windows";
    case TargetOs::Macos:
      return "macos";
    case TargetOs::Linux:
      break;
  }
  return "linux";
}

// The probed word is passed on as it is, so callers that need a TargetOs still put it through
// target_os. Without a probe the answer can be windows or linux, but not macos.
std::string host_os_word(const std::optional<std::string>& probed, config::Os configured) {
  if (probed) return *probed;
  return configured == config::Os::Windows ? "windows" : "linux";
}

std::optional<TranslationPlan> translation_plan(const std::vector<std::string>& words, TargetOs os,
                                                const project::TranslateTable& table) {
  if (words.empty()) return std::nullopt;
  auto candidates = candidates_for(words.front(), os, table);
  // This is also false for an empty list, so "no rule applies" and "the word as typed will do"
  // both end without a plan.
  const bool asks = std::any_of(candidates.begin(), candidates.end(),
                                [](const TranslationCandidate& c) { return c.kind != CandidateKind::Same; });
  if (!asks) return std::nullopt;
  return TranslationPlan{words.front(), std::move(candidates)};
}

std::string candidate_lines(const TranslationPlan& plan) {
  std::string out;
  for (const auto& candidate : plan.candidates) {
    // A Same candidate carries an empty program, so the requested word stands in for it. The first
    // Windows candidate for python has the fields 0, its kind word, "py.exe", "-3" and
    // "-3,-c,pass".
    const std::string& name = candidate.kind == CandidateKind::Same ? plan.requested : candidate.program;
    out += fmt::format("{};{};{};{};{}\n", candidate.tier, kind_word(candidate.kind), name,
                       fmt::join(candidate.args, ","), fmt::join(candidate.check, ","));
  }
  return out;
}

std::string debug_text(const Translation& translation) {
  switch (translation.kind) {
    case Translation::Kind::Unchanged:
      return "Unchanged";
    case Translation::Kind::Translated: {
      std::vector<std::string> args;
      for (const auto& arg : translation.args) args.push_back(journal::debug_text(arg));
      return fmt::format("Translated {{ program: {}, args: [{}] }}", journal::debug_text(translation.program),
                         fmt::join(args, ", "));
    }
    case Translation::Kind::Doubt:
      break;
  }
  return fmt::format("Doubt({})", journal::debug_text(translation.reason));
}

Translation parse_resolve_answer(std::string_view answer) {
  std::string_view line = answer.substr(0, answer.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // What a helper finds is a path it can run: one longer than any goes on
  // no command line, and is no answer a helper gives.
  if (line.size() > kResolveLineLimit) return doubt("the host's answer was not understood");
  // Trailing blanks go only after the length test, so a line padded beyond the limit is still
  // refused.
  while (!line.empty() && std::string_view(" \t\r\n\v\f").find(line.back()) != std::string_view::npos) {
    line.remove_suffix(1);
  }
  const auto fields = text::split(line, ';');
  // The empty braces give a default Translation, whose kind is Unchanged.
  if (fields.size() == 1 && fields[0] == "same") return {};
  if (fields[0] == "none") return doubt(std::string(fields.size() > 1 ? fields[1] : "nothing found"));
  if (fields[0] == "ok" && fields.size() >= 2 && fields.size() <= 3 && !fields[1].empty() &&
      fields[1].find_first_of(std::string_view("\0\r\n,", 4)) == std::string::npos) {
    Translation translated{Translation::Kind::Translated, std::string(fields[1]), {}, {}};
    if (fields.size() == 3) {
      for (std::string_view arg : text::split(fields[2], ',')) {
        if (!arg.empty()) translated.args.emplace_back(arg);
      }
    }
    return translated;
  }
  return doubt("the host's answer was not understood");
}

std::vector<std::string> splice_program(const std::vector<std::string>& words, std::string_view program,
                                        const std::vector<std::string>& args) {
  std::vector<std::string> out{std::string(program)};
  out.insert(out.end(), args.begin(), args.end());
  // The first word is dropped because the program takes its place: `python a.py` with py.exe and
  // -3 becomes `py.exe -3 a.py`. The test keeps begin() + 1 from stepping past the end of an empty
  // list.
  if (!words.empty()) out.insert(out.end(), words.begin() + 1, words.end());
  return out;
}

std::string translation_note(const TranslationReport& report) {
  std::string actual = report.actual;
  // Both kinds of separator are treated alike, so a Windows path is cut to its last part on any
  // machine. A path that ends in a separator would leave nothing to show, and the full text is
  // used instead.
  std::replace(actual.begin(), actual.end(), '\\', '/');
  const std::size_t slash = actual.rfind('/');
  std::string shown = slash == std::string::npos ? actual : actual.substr(slash + 1);
  if (shown.empty()) shown = report.actual;
  std::string note = fmt::format("{} -> {}", report.requested, shown);
  for (const auto& arg : report.args) note += " " + arg;
  return note;
}

nlohmann::ordered_json to_json(const TranslationReport& report) {
  nlohmann::ordered_json j;
  j["requested"] = report.requested;
  j["actual"] = report.actual;
  if (!report.args.empty()) j["args"] = report.args;
  return j;
}

Result<TranslatedCommand> translate_command(remote::HelperCall& helper, const HostConfig& host,
                                            const pool::Probe* probe, std::string_view remote_root,
                                            std::string_view run_id, const std::vector<std::string>& words,
                                            const project::TranslateTable& table) {
  const TargetOs os = target_os(host_os_word(probe ? probe->facts.os : std::nullopt, host.os));
  const auto plan = translation_plan(words, os, table);
  if (!plan) return TranslatedCommand{words, std::nullopt};

  auto answer = helper.call_with_input(protocol::resolve(remote_root, run_id), candidate_lines(*plan));
  // Only the first line counts, and only so much of it.
  const std::string_view said = answer ? std::string_view(answer.value()).substr(0, kResolveLineLimit + 2)
                                       : std::string_view();
  // The two bytes kept beyond the limit leave room for a CR and a line feed. A line of 8192 bytes
  // with both is read whole, while a longer one still exceeds the limit after the cut and is
  // refused, not mistaken for a shorter answer.
  const Translation verdict = answer ? parse_resolve_answer(utf8::lossy(said))
                                     : doubt("the host could not be asked: " + answer.error().fmt_display());
  log::info(kTranslateTarget, "command translation",
            {log::text("requested", plan->requested), {"outcome", debug_text(verdict)}});
  switch (verdict.kind) {
    case Translation::Kind::Unchanged:
      return TranslatedCommand{words, std::nullopt};
    case Translation::Kind::Translated:
      return TranslatedCommand{splice_program(words, verdict.program, verdict.args),
                               TranslationReport{plan->requested, verdict.program, verdict.args}};
    case Translation::Kind::Doubt:
      break;
  }
  // A failed call and an answer that names no program both end here, with the reason in the error.
  return Error(Error::TranslationDoubt{plan->requested, os_word(os), verdict.reason, false});
}

}  // namespace yarvo::run
