/*
 * Holds the calculations and the text of a sharded run; apart from the report writer at the end,
 * which touches the disk, its functions only turn values into other values. A capacity and a
 * weight table become a share for each shard, and the outcomes in shard order become one exit
 * status. In the other direction a helper's result line is parsed strictly into a ShardResult,
 * which a ShardEntry can hold, and the to_json overloads nest such entries into the report. No
 * state is shared, so no order of calls is needed.
 */
#include "run/shard/shard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>

#include "project/ecotools.hpp"
#include "config/state.hpp"

namespace yarvo::shard {

double host_speed(double cores, double load, double jobs) {
  const double speed = cores - load - jobs;
  // NaN needs its own test because NaN < 0.5 is false and would let it through. With 8 cores, load
  // 2.5 and 1 job the result is 4.5; with 2 cores, load 3 and no job it would be -1, so 0.5 is
  // returned.
  return std::isnan(speed) || speed < 0.5 ? 0.5 : speed;
}

std::string shares_text(const std::vector<std::string>& names, const runners::ShardWeights& weights) {
  std::vector<std::pair<std::string, std::uint32_t>> pairs;
  for (std::size_t k = 0; k < names.size() && k < weights.weights.size(); ++k) {
    pairs.emplace_back(names[k], weights.weights[k]);
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  std::string out;
  for (const auto& [name, weight] : pairs) {
    if (!out.empty()) out += ", ";
    // The denominator is the slot count of the whole table, not the sum of the pairs kept above,
    // so a name list shorter than the weights does not change the shares shown.
    out += fmt::format("{} {}/{}", name, weight, weights.slots.size());
  }
  return out;
}

std::string share_suffix(bool weighted, double fraction) {
  // fmt writes a double in the shortest form that reads back exactly.
  return weighted ? fmt::format(", {}% share", fraction * 100) : std::string();
}

// The width is a minimum: "a" at width 3 gives "[a  ] ", while a longer label is printed whole.
std::string shard_prefix(std::string_view label, std::size_t width) { return fmt::format("[{:<{}}] ", label, width); }

// Position decides, not severity: outcomes 0, absent, 3 give 125, but 0, 3, absent give 3. An
// empty list gives 0.
std::uint8_t overall_status(const std::vector<std::optional<std::uint8_t>>& outcomes) {
  for (const auto& outcome : outcomes) {
    if (!outcome) return 125;
    if (*outcome != 0) return *outcome;
  }
  return 0;
}

namespace {

std::optional<std::int32_t> signed_32(std::string_view text) {
  // from_chars takes a minus sign but no plus, so one plus is removed here. The digit test then
  // keeps "+-5" from being read as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  }
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text and fit 32 bits, so "1x", "" and "2147483648" are all
  // refused.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<bool> flag(std::string_view value) {
  if (value == "0") return false;
  if (value == "1") return true;
  return std::nullopt;
}

}  // namespace

std::optional<ShardResult> parse_result_line(std::string_view text) {
  ShardResult result;
  std::size_t fields = 0;
  bool detected = false;
  bool attempts = false;
  for (const auto& token : ecotools::split_white_space(text)) {
    const auto eq = token.find('=');
    if (eq == std::string::npos) return std::nullopt;
    const std::string_view key = std::string_view(token).substr(0, eq);
    const std::string_view value = std::string_view(token).substr(eq + 1);
    if (key == "detected") {
      if (value != "none" && value != "gtest" && value != "catch2") return std::nullopt;
      result.detected = std::string(value);
      detected = true;
    } else if (key == "attempts") {
      result.attempts.clear();
      std::size_t start = 0;
      // "1,0" gives two attempts. Each part has to be a number, so an empty value or a trailing
      // comma refuses the line, and the list holds at least one status when the loop ends.
      while (true) {
        const auto comma = value.find(',', start);
        const auto part = signed_32(value.substr(start, comma == std::string_view::npos ? value.npos : comma - start));
        if (!part) return std::nullopt;
        result.attempts.push_back(*part);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
      if (result.attempts.size() > 2) return std::nullopt;
      attempts = true;
    } else {
      bool* target = key == "rerun"        ? &result.rerun
                     : key == "rejected"   ? &result.rejected_again
                     : key == "flagged"    ? &result.flagged
                     : key == "duplicated" ? &result.duplicated
                                           : nullptr;
      // The key and the value are judged together: an unknown key is refused even with a good
      // value, and a known one takes just "0" or "1".
      const auto parsed = flag(value);
      if (target == nullptr || !parsed) return std::nullopt;
      *target = *parsed;
    }
    ++fields;
  }
  // The six fields are detected, attempts and the four flags, so an empty line or one cut short
  // gives no result.
  if (fields != 6 || !detected || !attempts) return std::nullopt;
  return result;
}

nlohmann::ordered_json to_json(const ShardResult& result) {
  nlohmann::ordered_json j;
  j["detected"] = result.detected;
  j["attempts"] = result.attempts;
  j["rerun"] = result.rerun;
  j["rejected_again"] = result.rejected_again;
  j["flagged"] = result.flagged;
  j["duplicated"] = result.duplicated;
  return j;
}

ShardShare shard_share(double capacity, const runners::ShardWeights& weights, std::size_t host, bool weighted_runner) {
  ShardShare share;
  share.capacity = capacity;
  share.weight = host < weights.weights.size() ? weights.weights[host] : 1;
  // The lower bound of 1 keeps the division below from dividing by zero when there are no slots.
  // Weight 4 of 5 slots gives the fraction 0.8.
  share.total_weight = std::min<std::uint64_t>(std::max<std::size_t>(weights.slots.size(), 1), 4294967295ULL);
  share.fraction = static_cast<double>(share.weight) / static_cast<double>(share.total_weight);
  share.weighted = weighted_runner && weights.uneven();
  return share;
}

nlohmann::ordered_json to_json(const ShardEntry& e) {
  nlohmann::ordered_json j;
  j["shard"] = e.shard;
  j["host"] = e.host;
  j["address"] = e.address;
  j["os"] = e.os;
  j["arch"] = e.arch;
  j["hostname"] = e.hostname;
  j["command"] = e.command;
  j["exit_code"] = e.exit_code;
  if (!e.matched.empty()) {
    // An ordered_json object keeps its members in a vector, so a new key can move the older ones.
    // Finish with a reference like this one before adding the next key to j.
    auto& list = j["matched"] = nlohmann::ordered_json::array();
    for (const auto& m : e.matched) list.push_back(m.to_json());
  }
  auto& share = j["share"] = nlohmann::ordered_json::object();
  share["capacity"] = e.share.capacity;
  share["weight"] = e.share.weight;
  share["total_weight"] = e.share.total_weight;
  share["fraction"] = e.share.fraction;
  share["weighted"] = e.share.weighted;
  if (!e.attempts.empty()) {
    auto& list = j["attempts"] = nlohmann::ordered_json::array();
    for (const auto& a : e.attempts) list.push_back(run::to_json(a));
  }
  if (e.detection) j["detection"] = to_json(*e.detection);
  if (e.translation) j["translation"] = run::to_json(*e.translation);
  j["duration_secs"] = e.duration_secs;
  return j;
}

std::string shard_report_text(std::uint8_t exit_code, double duration_secs, std::string_view repo,
                              const std::optional<nlohmann::ordered_json>& rule, const std::vector<ShardEntry>& entries) {
  nlohmann::ordered_json j;
  j["exit_code"] = exit_code;
  j["duration_secs"] = duration_secs;
  j["repo"] = std::string(repo);
  if (rule) j["rule"] = *rule;
  auto& shards = j["shards"] = nlohmann::ordered_json::array();
  for (const auto& entry : entries) shards.push_back(to_json(entry));
  return run::report_text(j);
}

Result<void> write_shard_report(const std::filesystem::path& path, std::uint8_t exit_code, double duration_secs,
                                std::string_view repo, const std::optional<nlohmann::ordered_json>& rule,
                                const std::vector<ShardEntry>& entries) {
  return state::write_atomic(path, shard_report_text(exit_code, duration_secs, repo, rule, entries));
}

}  // namespace yarvo::shard
