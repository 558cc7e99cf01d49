#pragma once
// What probes learn about a helper: the slow-changing static facts (kept in
// hosts.json between commands), the live facts of one probe, the parsers that
// turn a helper's key=value answer into them, and the short texts that tables
// and checks show. Nothing a helper sends is trusted: every value is read by a
// narrow grammar, every kept text is sanitised and bounded, and a value that
// does not fit is dropped without a word.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/jsonstrict.hpp"
#include "base/text.hpp"

namespace yarvo::facts {

// How Windows programs run from a WSL distribution.
enum class InteropLevel { Off, Limited, Elevated };

// "off", "limited", "elevated": the name in hosts.json and in probe answers.
std::string_view stored_name(InteropLevel level);
// Reads the stored form: one of the three names, or a one-key object naming
// one of them with a null value.
InteropLevel interop_level_from_json(const jsonstrict::Value& value);

struct Gpu {
  std::string vendor;
  std::string name;
  std::optional<std::uint64_t> mem_mib;
  std::optional<std::string> driver;
  std::optional<std::string> cuda;

  static Gpu from_json(const jsonstrict::Value& value);
  nlohmann::ordered_json to_json() const;
  bool operator==(const Gpu&) const = default;
};

struct StaticFacts {
  std::vector<Gpu> gpus;
  std::vector<std::string> cpu_features;
  bool kvm = false;
  bool docker = false;
  bool wsl = false;
  std::vector<std::string> windows_gpus;
  std::optional<std::uint64_t> windows_ram;
  std::optional<std::uint32_t> windows_cores;
  std::optional<std::uint64_t> swap_total;
  bool nvcc = false;
  std::optional<InteropLevel> interop;

  static StaticFacts from_json(const jsonstrict::Value& value);
  // All eleven members, nulls included, in declaration order.
  nlohmann::ordered_json to_json() const;
  bool operator==(const StaticFacts&) const = default;
};

// The live facts of one probe; never stored.
struct Facts {
  std::optional<std::string> os;
  std::optional<std::uint64_t> mem_total;
  std::optional<std::uint64_t> mem_avail;
  std::optional<StaticFacts> hw;
  std::optional<std::uint64_t> hw_age;
  std::optional<bool> on_battery;
  std::optional<std::uint64_t> idle_secs;
  std::optional<std::int64_t> clock_offset_ms;
  std::map<std::string, std::string> tools;

  bool operator==(const Facts&) const = default;
};

// Diagnostic texts: the record's name and its fields in declaration order,
// for log fields.
std::string debug_text(InteropLevel level);
std::string debug_text(const Gpu& gpu);
std::string debug_text(const StaticFacts& facts);
std::string debug_text(const Facts& facts);

// A helper's answer as key=value lines (text::key_values).
using AnswerMap = text::KeyValues;

// The facts' own reading of an answer: blanks around keys and values go.
inline AnswerMap answer_map(std::string_view text) { return text::key_values(text, text::Blanks::AroundKeyAndValue); }
// None unless the answer carries static=1: then the static facts were not
// probed this time, which says nothing about the host having none.
std::optional<StaticFacts> parse_static_facts(const AnswerMap& answer);
Facts parse_live_facts(const AnswerMap& answer);
// The GPUs under "gpu.<index>" for the indices [first, last), stopping at the
// first index that is absent.
std::vector<Gpu> collect_gpus(const AnswerMap& answer, std::size_t first, std::size_t last);
std::optional<Gpu> parse_gpu_line(std::string_view line);
std::vector<std::string> cpu_feature_words(std::string_view value);
std::vector<std::string> windows_gpu_names(std::string_view value);
// A byte count from 1 to 2^50 under `key`.
std::optional<std::uint64_t> byte_count(const AnswerMap& answer, std::string_view key);
std::optional<std::string> version_word(std::string_view field);
// The one number grammar of probe answers: an optional "+" and one or more
// ASCII digits, nothing else, at most `max`.
std::optional<std::uint64_t> unsigned_decimal(std::string_view text, std::uint64_t max = UINT64_MAX);

// "RTX A4000 16 GiB drv 550.54 cuda 12.4"
std::string gpu_summary(const Gpu& gpu);
// "avx2 avx512f kvm", or "-" when there is nothing to list.
std::string features_text(const std::optional<StaticFacts>& facts);
// On a WSL host that sees no GPU, the first Windows adapter that looks like a
// GPU it could use (one of the record's own names).
std::optional<std::string_view> windows_gpu_hint(const StaticFacts& facts);

}  // namespace yarvo::facts
