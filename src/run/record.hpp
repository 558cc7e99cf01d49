#pragma once
// What a run leaves behind: its report (the JSON record a run writes when
// asked), and the lines it prints about the command and its exit.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "pool/needs.hpp"
#include "helper/remote.hpp"
#include "cli/render.hpp"

namespace yarvo::run {

// ---- the run report -------------------------------------------------------

// A report as written: pretty JSON with two blanks a level and no line feed
// at the end; bytes that are not UTF-8 are replaced rather than refused.
std::string report_text(const nlohmann::ordered_json& report);

// One pass of a helper run, as the report lists it.
struct VerifyAttempt {
  std::uint8_t attempt = 1;
  std::string run_id;
  std::uint8_t exit_code = 0;
  bool valid = true;
  std::vector<std::string> mismatched;  // at most 50
};

nlohmann::ordered_json to_json(const VerifyAttempt& attempt);

// The values of a finished run's report; optional members are left out.
struct RunRecord {
  std::string host;
  std::string address;
  std::string os;
  std::string arch;
  std::string hostname;
  std::vector<std::string> command;
  std::uint8_t exit_code = 0;
  double duration_secs = 0;
  std::string run_id;
  std::string repo;
  std::vector<needs::NeedMatch> matched;
  std::optional<nlohmann::ordered_json> rule;
  std::vector<VerifyAttempt> attempts;
  std::optional<nlohmann::ordered_json> tool_versions;
  std::optional<nlohmann::ordered_json> translation;
};

// The report of a helper run ("attempts" always present) and of a run on
// this machine (the keys "host" to "rule" only), as pretty JSON with two
// blanks a level and no line feed at the end; bytes that are not UTF-8 are
// replaced rather than refused.
std::string run_record_json(const RunRecord& record);
std::string local_run_record_json(const RunRecord& record);

// The record of a run that failed before it had a status.
std::string failed_record_json(const std::optional<std::string>& host, const std::vector<std::string>& command,
                               double duration_secs, std::string_view error);

// Atomic writes of the two report forms.
Result<void> write_run_record(const std::filesystem::path& path, const RunRecord& record);
Result<void> write_local_run_record(const std::filesystem::path& path, const RunRecord& record);

// ---- the lines of a run ------------------------------------------------------

// The command's words shell-quoted and joined by blanks.
std::string quoted_command(const std::vector<std::string>& words);

// " [TERMS]" with the met terms, or nothing.
std::string met_suffix(const std::vector<needs::NeedMatch>& matches);

// " (kept ROOT/work/RUN_ID)"; for the Windows side of this machine also
// ", from WSL: " and where this side sees the kept tree, when that converts.
std::string kept_suffix(std::string_view root, std::string_view run_id, remote::HelperRoute route);

// "exit {} on {} in {:.1}s{}", tagged "done" for 0, else "failed".
void exit_line(render::ColorMode color, std::uint8_t code, std::string_view host, double seconds,
               std::string_view suffix);

// Seconds since `start` on the monotonic clock.
double seconds_since(std::chrono::steady_clock::time_point start);

}  // namespace yarvo::run
