/*
 * Renders planned operations and revert results as text; execute_ops in plan.cpp puts the
 * operation form into its debug event. The overloads for variants visit them with one lambda per
 * alternative and hand paths, strings and registry values to the debug and debug_text helpers, so
 * that these look alike everywhere. The report form calls the outcome form for each of its
 * entries. Nothing here touches the system or keeps state between calls.
 */
#include "journal/op.hpp"

#include <fmt/format.h>

#include "base/overloaded.hpp"

namespace yarvo::journal {

namespace {

// The separator goes in before each path but the first, judged by whether out holds text yet. An
// empty vector gives "[]".
std::string path_list(const std::vector<std::filesystem::path>& paths) {
  std::string out;
  for (const auto& p : paths) {
    if (!out.empty()) out += ", ";
    out += debug(p);
  }
  return "[" + out + "]";
}

}  // namespace

// The visitor has no catch-all lambda, so a new alternative in Op fails to compile until it gets
// its own line here. SetMode prints its mode in decimal: octal 0644 shows as 420.
std::string debug(const Op& op) {
  return std::visit(
      base::Overloaded{
          [](const op::WriteFile& o) { return fmt::format("WriteFile({}, {})", debug(o.path), debug_text(o.contents)); },
          [](const op::RemoveFile& o) { return fmt::format("RemoveFile({})", debug(o.path)); },
          [](const op::CopyFile& o) {
            return fmt::format("CopyFile({}, {})", debug(o.source), debug(o.destination));
          },
          [](const op::CreateKey& o) { return fmt::format("CreateKey({})", debug_text(o.key)); },
          [](const op::RemoveKey& o) { return fmt::format("RemoveKey({})", debug_text(o.key)); },
          [](const op::CreateDir& o) { return fmt::format("CreateDir({})", debug(o.path)); },
          [](const op::RemoveEmptyDirs& o) { return fmt::format("RemoveEmptyDirs({})", path_list(o.paths)); },
          [](const op::SetVar& o) { return fmt::format("SetVar({}, {})", debug_text(o.name), debug_text(o.value)); },
          [](const op::RemoveVar& o) { return fmt::format("RemoveVar({})", debug_text(o.name)); },
          [](const op::RegSet& o) {
            return fmt::format("RegSet({}, {}, {})", debug_text(o.key), debug_text(o.name), debug(o.value));
          },
          [](const op::RegDelete& o) { return fmt::format("RegDelete({}, {})", debug_text(o.key), debug_text(o.name)); },
          [](const op::SetMode& o) { return fmt::format("SetMode({}, {})", debug(o.path), o.mode); },
          [](const op::SetAcl& o) { return fmt::format("SetAcl({}, {})", debug(o.path), debug_text(o.sddl)); },
          [](const op::CreateResource& o) {
            return fmt::format("CreateResource({}, {}, {})", diagnostic_name(o.kind), debug_text(o.name),
                               debug_text(o.spec));
          },
          [](const op::DeleteResource& o) {
            return fmt::format("DeleteResource({}, {})", diagnostic_name(o.kind), debug_text(o.name));
          },
          [](const op::RestoreResource& o) {
            return fmt::format("RestoreResource({}, {}, {})", diagnostic_name(o.kind), debug_text(o.name),
                               debug_text(o.previous));
          },
      },
      op);
}

// The two outcomes that carry a reason show it in brackets; the other three are bare names.
std::string debug(const RevertOutcome& outcome) {
  return std::visit(base::Overloaded{
                        [](const outcome::Restored&) { return std::string("Restored"); },
                        [](const outcome::Noop&) { return std::string("Noop"); },
                        [](const outcome::AlreadyReverted&) { return std::string("AlreadyReverted"); },
                        [](const outcome::LeftAlone& o) { return fmt::format("LeftAlone({})", debug_text(o.reason)); },
                        [](const outcome::NotReversible& o) {
                          return fmt::format("NotReversible({})", debug_text(o.reason));
                        },
                    },
                    outcome);
}

// Keeps the order of report.outcomes. The doubled braces are fmt's escape for a literal brace, so
// a single outcome for entry 2 gives "RevertReport { outcomes: [(2, Restored)] }".
std::string debug(const RevertReport& report) {
  std::string list;
  for (const auto& [index, outcome] : report.outcomes) {
    if (!list.empty()) list += ", ";
    list += fmt::format("({}, {})", index, debug(outcome));
  }
  return fmt::format("RevertReport {{ outcomes: [{}] }}", list);
}

}  // namespace yarvo::journal
