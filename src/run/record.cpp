/*
 * Turns the outcome of a run into JSON report text and into short pieces of terminal text. Both
 * report forms start from the same common keys, and the helper form then adds its attempts and
 * optional extras. Every report passes through one serializer before it is returned or handed to
 * the atomic write, whose result goes back to the caller. The suffix helpers return either nothing
 * or text with its own leading blank, so callers can append them unconditionally.
 */
#include "run/record.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "helper/interop/interop.hpp"
#include "helper/shell.hpp"
#include "config/state.hpp"

namespace yarvo::run {

std::string report_text(const nlohmann::ordered_json& report) {
  return report.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// Keys come out in insertion order, so moving a line here reorders both report forms.
nlohmann::ordered_json common_record(const RunRecord& r) {
  nlohmann::ordered_json j;
  j["host"] = r.host;
  j["address"] = r.address;
  j["os"] = r.os;
  j["arch"] = r.arch;
  j["hostname"] = r.hostname;
  j["command"] = r.command;
  j["exit_code"] = r.exit_code;
  j["duration_secs"] = r.duration_secs;
  j["run_id"] = r.run_id;
  j["repo"] = r.repo;
  if (!r.matched.empty()) {
    auto& list = j["matched"] = nlohmann::ordered_json::array();
    for (const auto& m : r.matched) list.push_back(m.to_json());
  }
  if (r.rule) j["rule"] = *r.rule;
  return j;
}

}  // namespace

nlohmann::ordered_json to_json(const VerifyAttempt& attempt) {
  nlohmann::ordered_json j;
  j["attempt"] = attempt.attempt;
  j["run_id"] = attempt.run_id;
  j["exit_code"] = attempt.exit_code;
  j["valid"] = attempt.valid;
  if (!attempt.mismatched.empty()) j["mismatched"] = attempt.mismatched;
  return j;
}

std::string run_record_json(const RunRecord& record) {
  nlohmann::ordered_json j = common_record(record);
  // The reference points into j, whose ordered storage may move when a key is added; fill the
  // array before inserting the next key.
  auto& attempts = j["attempts"] = nlohmann::ordered_json::array();
  for (const auto& a : record.attempts) attempts.push_back(to_json(a));
  if (record.tool_versions) j["tool_versions"] = *record.tool_versions;
  if (record.translation) j["translation"] = *record.translation;
  return report_text(j);
}

std::string local_run_record_json(const RunRecord& record) { return report_text(common_record(record)); }

std::string failed_record_json(const std::optional<std::string>& host, const std::vector<std::string>& command,
                               double duration_secs, std::string_view error) {
  nlohmann::ordered_json j;
  // An unset host is written as null, so the key is present even when the run failed before a
  // pick.
  j["host"] = host ? nlohmann::ordered_json(*host) : nlohmann::ordered_json(nullptr);
  j["command"] = command;
  j["exit_code"] = 125;
  j["duration_secs"] = duration_secs;
  j["error"] = std::string(error);
  return report_text(j);
}

Result<void> write_run_record(const std::filesystem::path& path, const RunRecord& record) {
  return state::write_atomic(path, run_record_json(record));
}

Result<void> write_local_run_record(const std::filesystem::path& path, const RunRecord& record) {
  return state::write_atomic(path, local_run_record_json(record));
}

// ---- the lines of a run ------------------------------------------------------

std::string quoted_command(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += shell::quote(w);
  }
  return out;
}

std::string met_suffix(const std::vector<needs::NeedMatch>& matches) {
  if (matches.empty()) return {};
  return fmt::format(" [{}]", needs::join_names(matches));
}

std::string kept_suffix(std::string_view root, std::string_view run_id, remote::HelperRoute route) {
  std::string from_wsl;
  if (route == remote::HelperRoute::WindowsInterop) {
    // A failed conversion only drops the WSL part; the kept path is still reported.
    const auto tree = interop::windows_worktree_path(root, {"work", std::string(run_id), "tree"});
    if (tree) from_wsl = ", from WSL: " + utf8::from_path(tree.value());
  }
  return fmt::format(" (kept {}/work/{}{})", root, run_id, from_wsl);
}

void exit_line(render::ColorMode color, std::uint8_t code, std::string_view host, double seconds,
               std::string_view suffix) {
  // With code 0, host "a", 12.34 seconds and no suffix this gives "exit 0 on a in 12.3s".
  std::string text = fmt::format("exit {} on {} in {:.1f}s{}", code, host, seconds, suffix);
  if (code == 0) {
    render::done_line(color, std::move(text));
  } else {
    render::failed_line(color, std::move(text));
  }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // A start later than now counts as 0, so no duration is negative.
  if (elapsed.count() < 0) return 0;
  return std::chrono::duration<double>(elapsed).count();
}

}  // namespace yarvo::run
