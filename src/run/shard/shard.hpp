#pragma once
// The pure pieces of a sharded run: host speeds, the shares note, the
// output prefix, the order in which shard outcomes decide the run's status,
// the helper's result line and the run's JSON report.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/error.hpp"
#include "pool/needs.hpp"
#include "run/record.hpp"
#include "run/runners.hpp"
#include "run/translate.hpp"

namespace yarvo::shard {

// Free capacity of a host: cores less the one-minute load less its running
// jobs, never below 0.5 (a result that is not a number counts as 0.5).
double host_speed(double cores, double load, double jobs);

// "b 4/5, a 1/5": the hosts by weight, largest first, equal weights by name.
std::string shares_text(const std::vector<std::string>& names, const runners::ShardWeights& weights);

// ", 80% share" for a weighted share, else nothing.
std::string share_suffix(bool weighted, double fraction);

// "[label   ] ": the label padded to `width`.
std::string shard_prefix(std::string_view label, std::size_t width);

// The run's status from its shards' outcomes in shard order: the first one
// that is not 0 wins; a shard that failed to run counts as 125.
std::uint8_t overall_status(const std::vector<std::optional<std::uint8_t>>& outcomes);

// What the helper found out about the test program of one shard.
struct ShardResult {
  std::string detected;                // "none", "gtest" or "catch2"
  std::vector<std::int32_t> attempts;  // one or two exit statuses
  bool rerun = false;
  bool rejected_again = false;
  bool flagged = false;
  bool duplicated = false;

  bool operator==(const ShardResult&) const = default;
};

// The fields of the helper's result line (after its marker), or nothing
// when the line breaks any rule.
std::optional<ShardResult> parse_result_line(std::string_view text);

nlohmann::ordered_json to_json(const ShardResult& result);

// ---- the report -------------------------------------------------------------

// The share of the work one shard was given.
struct ShardShare {
  double capacity = 0;
  std::uint32_t weight = 1;
  std::uint64_t total_weight = 1;
  double fraction = 1;
  bool weighted = false;
};

ShardShare shard_share(double capacity, const runners::ShardWeights& weights, std::size_t host, bool weighted_runner);

// One shard that ran, as the report lists it; empty lists and absent
// values are left out of the JSON.
struct ShardEntry {
  std::uint32_t shard = 1;
  std::string host;
  std::string address;
  std::string os;
  std::string arch;
  std::string hostname;
  std::vector<std::string> command;
  std::uint8_t exit_code = 0;
  std::vector<needs::NeedMatch> matched;
  ShardShare share;
  std::vector<run::VerifyAttempt> attempts;
  std::optional<ShardResult> detection;
  std::optional<run::TranslationReport> translation;
  double duration_secs = 0;
};

nlohmann::ordered_json to_json(const ShardEntry& entry);

// The whole report: pretty JSON, two blanks a level, no final line feed.
std::string shard_report_text(std::uint8_t exit_code, double duration_secs, std::string_view repo,
                              const std::optional<nlohmann::ordered_json>& rule, const std::vector<ShardEntry>& entries);

// Writes the report atomically (parent directories created).
Result<void> write_shard_report(const std::filesystem::path& path, std::uint8_t exit_code, double duration_secs,
                                std::string_view repo, const std::optional<nlohmann::ordered_json>& rule,
                                const std::vector<ShardEntry>& entries);

}  // namespace yarvo::shard
