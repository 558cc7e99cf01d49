/*
 * Turns what CMake knows about a project on one helper host into doctor checks. check_cmake drives
 * it: it reads the replies an earlier configure left behind, lets traced_configure replace them
 * and add a trace, stderr and exit code when asked to, passes all four to package_verdicts, and
 * has verdict_checks word the result. A step that fails adds a WARN check and the work goes on
 * with whatever was gathered. The order matters: the stored replies are read first so that the
 * facts of the new configure can overwrite them.
 */
#include "doctor/cmakecheck.hpp"

#include <fmt/format.h>

#include <deque>
#include <system_error>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "doctor/cmakeapi/trace.hpp"
#include "doctor/cmakeapi/verdicts.hpp"
#include "doctor/tools.hpp"
#include "cli/log.hpp"
#include "helper/protocol.hpp"

namespace yarvo::doctor::cmakecheck {

namespace {

constexpr std::string_view kTarget = "yarvo::doctor::cmakecheck";
constexpr std::size_t kTailLines = 25;

void push_warn(Checks& checks, std::string_view name, std::string detail) {
  push_check(checks, name, CheckStatus::Warn, std::move(detail));
}

// What a traced configure adds to the replies' facts.
struct ConfigureOutcome {
  // Empty without --configure, and also when the configure ran but sent back no trace or one that
  // could not be parsed.
  std::optional<cmakeapi::TraceFacts> trace;
  std::optional<std::string> stderr_text;
  // Assigned as the last step of traced_configure, so it stays empty when the copy, the call or
  // the parsing of the answer failed.
  std::optional<std::int32_t> exit_code;
};

// Copies the tree, runs the configure and unpacks its answer. Each of the first three failures
// adds one WARN and returns before out or file_api is touched, so the caller still has the facts
// of the stored replies.
void traced_configure(const Context& context, remote::HelperCall& helper, const Host& host, Checks& checks,
                      std::optional<cmakeapi::FileApiFacts>& file_api, ConfigureOutcome& out) {
  // One id serves both the copy and the configure verb: the verb has to find the tree that the
  // copy step put in place under that id.
  const std::string run_id = context.run_id();
  log::info(kTarget, "doctor --configure: syncing a snapshot", {{"host", host.name}, {"run_id", run_id}});
  if (auto copied = context.copy(helper, host.name, run_id); !copied) {
    push_warn(checks, "CMake configure", copied.error().fmt_display());
    return;
  }
  const std::string& root = context.config.defaults.remote_root;
  auto called = helper.call(cmakeapi::configure_verb(root, run_id, cmakeapi::kConfigureSeconds));
  if (!called) {
    push_warn(checks, "CMake configure", called.error().fmt_display());
    return;
  }
  auto answer = cmakeapi::parse_answer(called.value());
  if (!answer) {
    push_warn(checks, "CMake configure", cmakeapi::answer_error_text(answer.error()));
    return;
  }
  const cmakeapi::CmakeAnswer& parsed = answer.value();
  if (const auto found = parsed.files.find("stderr"); found != parsed.files.end()) {
    // The files are raw bytes and a compiler may print any encoding, so invalid UTF-8 is replaced
    // here instead of losing the whole text.
    out.stderr_text = utf8::lossy(found->second);
  }
  if (const auto found = parsed.files.find("trace.jsonl"); found != parsed.files.end()) {
    auto trace = cmakeapi::parse_trace(utf8::lossy(found->second));
    if (trace) {
      out.trace = std::move(trace).value();
    } else {
      // An unreadable trace costs a WARN but no return: stderr, the replies and the exit code can
      // still yield verdicts.
      push_warn(checks, "CMake trace", cmakeapi::answer_error_text(trace.error()));
    }
  }
  // The first build labelled "configure" is the one taken, and the loop ends there even if its
  // replies cannot be read. In that case file_api keeps the older facts and read_build_facts has
  // already added the WARN.
  for (const cmakeapi::CmakeBuild& build : parsed.builds) {
    if (build.label != "configure") continue;
    if (auto facts = read_build_facts(build.files, checks)) file_api = std::move(facts);
    break;
  }
  out.exit_code = parsed.rc;
}

// The summary, the package and tool checks, and the check of a configure
// that failed for no reason the others name.
Checks verdict_checks(const cmakeapi::CmakeVerdicts& verdicts, const Context& context, const ProbeFacts& facts,
                      const std::optional<std::string>& stderr_text) {
  Checks out;
  if (!verdicts.configure_failed) {
    std::string detail = fmt::format("cmake {}", verdicts.cmake_version.value_or("?"));
    if (!verdicts.compilers.empty()) {
      std::vector<std::string> labels;
      for (const auto& compiler : verdicts.compilers) labels.push_back(compiler_label(compiler));
      detail += fmt::format("; compilers {}", fmt::join(labels, ", "));
    }
    if (!verdicts.fetched.empty()) {
      std::vector<std::string_view> names;
      for (const auto& fetched : verdicts.fetched) names.push_back(fetched.name);
      detail += fmt::format("; downloaded by CMake itself, no system package: {}", fmt::join(names, ", "));
    }
    push_check(out, context.configure ? "CMake configure" : "CMake replies", CheckStatus::Ok, std::move(detail));
  }
  // The same tail of stderr is attached to every missing package and to the unnamed failure below;
  // without a configure there is no stderr and so no explanation.
  const std::optional<std::string> explanation =
      stderr_text ? std::optional<std::string>(tail_lines(*stderr_text)) : std::nullopt;
  for (const cmakeapi::PackageVerdict& verdict : verdicts.verdicts) {
    const std::string name = fmt::format("cmake: {}", verdict.name);
    // An undecided package gives no check at all, since neither OK nor missing could be backed up.
    if (verdict.state == cmakeapi::PackageState::Undecided) continue;
    if (verdict.state == cmakeapi::PackageState::Found) {
      push_check(out, name, CheckStatus::Ok, fmt::format("found ({})", verdict.where));
      continue;
    }
    Check check;
    check.name = name;
    // A missing optional package stays a WARN, which does not change the doctor's exit status; a
    // missing required one is a FAIL, which does.
    check.status = verdict.required ? CheckStatus::Fail : CheckStatus::Warn;
    check.explain = explanation;
    // Without a row in the development-package table no package name is known, so the check
    // carries general advice and no fix.
    if (verdict.package != nullptr) {
      const cmakeapi::DevPackage& row = *verdict.package;
      check.detail = fmt::format("missing ({}); install {}", verdict.where, row.apt);
      check.fix = package_fix(facts, row.apt, row.dnf, row.pacman,
                              fmt::format("installs the development package CMake's {} needs", verdict.name));
    } else {
      check.detail =
          fmt::format("missing ({}); install its development files with the system package manager", verdict.where);
    }
    out.push_back(std::move(check));
  }
  for (const std::string& tool : verdicts.missing_tools) {
    std::optional<Fix> fix;
    // Of the missing tools, pkg-config is the one given a fix, because its package can be looked
    // up in the table under the CMake name PkgConfig.
    if (tool == "pkg-config") {
      if (const cmakeapi::DevPackage* row = cmakeapi::dev_package_by_cmake("PkgConfig")) {
        fix = package_fix(facts, row->apt, row->dnf, row->pacman,
                          fmt::format("CMake looked for {} and did not find it", tool));
      }
    }
    push_check(out, fmt::format("cmake: {}", tool), CheckStatus::Warn, "missing; CMake looked for it", std::move(fix));
  }
  if (verdicts.configure_failed) {
    bool failed = false;
    // Looks for a FAIL, not just for a check. If the configure failed and the sole finding is a
    // missing optional package, that is a WARN, so the unnamed failure is still added and the
    // doctor does not exit with 0.
    for (const Check& check : out) failed = failed || check.status == CheckStatus::Fail;
    if (!failed) {
      Check check;
      check.name = "CMake configure";
      check.detail = "failed for a reason yarvo cannot name; see --explain";
      check.status = CheckStatus::Fail;
      check.explain = explanation;
      out.push_back(std::move(check));
    }
  }
  return out;
}

}  // namespace

bool is_cmake_project(const repo::Repo& repo) {
  std::error_code ec;
  // The error_code overload returns false for a missing or unreadable path where the other
  // overload would throw.
  return std::filesystem::is_regular_file(repo.root / "CMakeLists.txt", ec);
}

std::string compiler_label(const cmakeapi::CompilerFact& compiler) {
  // With id GNU and version 13.2 this gives "CXX GNU 13.2". Without a version the format leaves a
  // trailing space, which the trim removes: "CXX GNU".
  const std::string label =
      fmt::format("{} {} {}", compiler.language, compiler.id.value_or("?"), compiler.version.value_or(""));
  return std::string(utf8::trim_white_space(label));
}

std::string tail_lines(std::string_view text) {
  std::deque<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool ended = end != std::string_view::npos;
    if (!ended) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (ended && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lines.size() > kTailLines) lines.pop_front();
    // Steps over the line feed. For "a\n" start becomes 2, the size, so no empty last line is
    // added; for an unterminated last line it passes the size and also ends the loop.
    start = end + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

std::optional<cmakeapi::FileApiFacts> read_build_facts(const cmakeapi::Files& files, Checks& checks) {
  auto facts = cmakeapi::read_file_api(files);
  if (facts) return std::move(facts).value();
  push_warn(checks, "CMake replies", cmakeapi::answer_error_text(facts.error()));
  return std::nullopt;
}

Checks check_cmake(const Context& context, remote::HelperCall& helper, const Host& host, const ProbeFacts& facts) {
  Checks checks;
  if (host.windows || host.source == resolve::AddressSource::Local ||
      host.source == resolve::AddressSource::LocalFallback) {
    log::debug(kTarget, "no CMake checks here: not a helper that runs the remote script", {{"host", host.name}});
    return checks;
  }
  std::optional<cmakeapi::FileApiFacts> file_api;
  auto replies = helper.call(protocol::cmake_replies(context.config.defaults.remote_root, context.repo.id));
  if (!replies) {
    push_warn(checks, "CMake replies", replies.error().fmt_display());
  } else if (auto answer = cmakeapi::parse_answer(replies.value()); !answer) {
    push_warn(checks, "CMake replies", cmakeapi::answer_error_text(answer.error()));
  } else if (answer.value().builds.empty()) {
    log::debug(kTarget, "no File API replies in the slot trees yet", {{"host", host.name}});
  } else {
    // The branch before this one has ruled out an empty list, so front() is valid.
    file_api = read_build_facts(answer.value().builds.front().files, checks);
  }

  ConfigureOutcome configure;
  if (context.configure) traced_configure(context, helper, host, checks, file_api, configure);

  // Nothing was gathered, so a verdict would have no basis. The WARN checks collected on the way
  // are still returned.
  if (!configure.exit_code && !file_api && !configure.trace) {
    log::debug(kTarget, "nothing from CMake to check", {{"host", host.name}});
    return checks;
  }
  const cmakeapi::CmakeVerdicts verdicts =
      cmakeapi::package_verdicts(file_api, configure.trace, configure.stderr_text, configure.exit_code);
  // Appended after the WARN checks, so a step that could not be carried out is listed before the
  // verdicts drawn without it.
  for (Check& check : verdict_checks(verdicts, context, facts, configure.stderr_text)) checks.push_back(std::move(check));
  return checks;
}

}  // namespace yarvo::doctor::cmakecheck
