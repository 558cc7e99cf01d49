/*
 * Turns a helper's key/value answer into facts about a machine, and converts those facts to and
 * from JSON, debug text and short display strings. parse_static_facts and parse_live_facts read
 * the same kind of map independently; a value that fails its check is dropped without failing the
 * rest of the answer. The JSON readers follow the record shapes declared first, whose key order
 * must agree with the case numbers in from_json. The display functions work on filled structs and
 * never see the raw answer.
 */
#include "config/facts.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <string>
#include <utility>

#include "base/optional_format.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "cli/render.hpp"

namespace yarvo::facts {

namespace {

namespace js = jsonstrict;

// Indexed by the numeric value of InteropLevel: stored_name, interop_of and the JSON reader cast
// between the two, so the order here must follow the enum.
constexpr std::array<std::string_view, 3> kInteropNames{"off", "limited", "elevated"};

// A key's position is the `field` number that Gpu::from_json switches on, so a reordering has to
// change the flags below and the case labels together.
constexpr std::array<std::string_view, 5> kGpuKeys{"vendor", "name", "mem_mib", "driver", "cuda"};
constexpr std::array<bool, 5> kGpuRequired{true, true, false, false, false};
// The array form must hold all five.
constexpr std::array<bool, 5> kGpuArrayRequired{true, true, true, true, true};
constexpr js::RecordShape kGpuShape{"struct Gpu", kGpuKeys, kGpuRequired, kGpuArrayRequired};

// Positions 0 to 10 are the case numbers in StaticFacts::from_json.
constexpr std::array<std::string_view, 11> kStaticKeys{"gpus",        "cpu_features",  "kvm",        "docker",
                                                       "wsl",         "windows_gpus",  "windows_ram", "windows_cores",
                                                       "swap_total",  "nvcc",          "interop"};
// The first six keys are required; windows_ram and those after it may be absent. Unlike Gpu, the
// same flags serve the array form too.
constexpr std::array<bool, 11> kStaticRequired{true, true, true, true, true, true, false, false, false, false, false};
constexpr js::RecordShape kStaticShape{"struct StaticFacts", kStaticKeys, kStaticRequired, kStaticRequired};

// 2^50 bytes, which is 1 PiB; it bounds both the memory figures and the Windows RAM.
constexpr std::uint64_t kMaxBytes = 1ull << 50;
// 16777216 MiB is 16 TiB.
constexpr std::uint64_t kMaxGpuMib = 16777216;
constexpr std::uint64_t kMaxCores = 4096;
// 3650 days of 86400 seconds.
constexpr std::uint64_t kMaxIdleSecs = 315360000;
constexpr std::size_t kMaxNameBytes = 120;
constexpr std::size_t kMaxWordBytes = 32;
constexpr std::size_t kMaxWindowsGpus = 8;
// Exclusive bound on the key number: gpu.0 to gpu.63 are looked up.
constexpr std::size_t kGpuKeyLimit = 64;

// A text from a helper made safe for the terminal, kept only when it then
// holds 1 to `max_bytes` bytes.
std::optional<std::string> bounded_safe_text(std::string_view text, std::size_t max_bytes) {
  // The length is measured after sanitising, because that is the form kept and its size may differ
  // from the input's. A text over the limit is refused, not cut.
  std::string safe = text::sanitize(utf8::trim_white_space(text));
  if (safe.empty() || safe.size() > max_bytes) return std::nullopt;
  return safe;
}

// Null means the key is absent, which callers can tell from an empty value. The pointer refers
// into the map and is valid only while that entry exists.
const std::string* find(const AnswerMap& answer, std::string_view key) {
  auto it = answer.find(key);
  return it == answer.end() ? nullptr : &it->second;
}

// Only the exact text "1" counts as true; an absent key, "true" or "1" with a space reads as
// false.
bool flag(const AnswerMap& answer, std::string_view key) {
  const std::string* value = find(answer, key);
  return value != nullptr && *value == "1";
}

// The match is exact, and an unknown word gives none instead of falling back to `off`.
std::optional<InteropLevel> interop_of(std::string_view value) {
  for (std::size_t i = 0; i < kInteropNames.size(); ++i) {
    if (value == kInteropNames[i]) return static_cast<InteropLevel>(i);
  }
  return std::nullopt;
}

// The Windows machine's memory and logical processors, "BYTES;CORES": both or
// neither.
void read_winhw(std::string_view value, StaticFacts& facts) {
  std::size_t semicolon = value.find(';');
  if (semicolon == std::string_view::npos) return;
  auto ram = unsigned_decimal(utf8::trim_white_space(value.substr(0, semicolon)));
  auto cores = unsigned_decimal(utf8::trim_white_space(value.substr(semicolon + 1)), UINT32_MAX);
  // Both halves are checked before either is stored, so facts never holds just one. The kMaxCores
  // check also makes the narrowing cast below lossless.
  if (!ram || !cores || *ram < 1 || *ram > kMaxBytes || *cores < 1 || *cores > kMaxCores) return;
  facts.windows_ram = *ram;
  facts.windows_cores = static_cast<std::uint32_t>(*cores);
}

// A backslash goes before each quote or backslash, so C:\x comes out as "C:\\x" with its
// surrounding quotes.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

template <class T, class F>
std::string optional_text(const std::optional<T>& value, F&& show) {
  // base::shown handles the empty case, so the optional fields in all the debug texts print a
  // missing value alike.
  return fmt::format("{}", base::shown(value, show));
}

std::string quote_text(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

// A named function so that it can be passed as `show`; 32-bit values such as windows_cores widen
// to fit it.
std::string number(std::uint64_t n) { return std::to_string(n); }

std::string text_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    append_quoted(out, items[i]);
  }
  return out + "]";
}

const char* yes_no(bool b) { return b ? "true" : "false"; }

template <class T>
nlohmann::ordered_json json_or_null(const std::optional<T>& value) {
  // An unset value is written as an explicit null, so its key is still present in the output.
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// The level indexes the array unchecked, so it must be one of the enumerators. The view points at
// a string literal and never expires.
std::string_view stored_name(InteropLevel level) { return kInteropNames[static_cast<std::size_t>(level)]; }

InteropLevel interop_level_from_json(const jsonstrict::Value& value) {
  // The variant's index in kInteropNames becomes the enum value. The spelled-out list has to be
  // kept in step with that array by hand.
  return static_cast<InteropLevel>(js::read_variant(value, kInteropNames, "`off`, `limited` or `elevated`"));
}

Gpu Gpu::from_json(const jsonstrict::Value& value) {
  Gpu gpu;
  // `field` is the index into kGpuKeys. An optional key that is absent leaves its member as the
  // default-constructed Gpu has it.
  js::read_record(value, kGpuShape, [&](std::size_t field, const js::Value& v) {
    switch (field) {
      case 0: gpu.vendor = js::read_string(v); break;
      case 1: gpu.name = js::read_string(v); break;
      case 2: gpu.mem_mib = js::read_optional(v, js::read_u64); break;
      case 3: gpu.driver = js::read_optional(v, js::read_string); break;
      case 4: gpu.cuda = js::read_optional(v, js::read_string); break;
    }
  });
  return gpu;
}

nlohmann::ordered_json Gpu::to_json() const {
  // ordered_json keeps insertion order, so the keys come out in the order of kGpuKeys.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["vendor"] = vendor;
  out["name"] = name;
  out["mem_mib"] = json_or_null(mem_mib);
  out["driver"] = json_or_null(driver);
  out["cuda"] = json_or_null(cuda);
  return out;
}

StaticFacts StaticFacts::from_json(const jsonstrict::Value& value) {
  StaticFacts facts;
  js::read_record(value, kStaticShape, [&](std::size_t field, const js::Value& v) {
    switch (field) {
      case 0: facts.gpus = js::read_list(v, Gpu::from_json); break;
      case 1: facts.cpu_features = js::read_list(v, js::read_string); break;
      case 2: facts.kvm = js::read_bool(v); break;
      case 3: facts.docker = js::read_bool(v); break;
      case 4: facts.wsl = js::read_bool(v); break;
      case 5: facts.windows_gpus = js::read_list(v, js::read_string); break;
      case 6: facts.windows_ram = js::read_optional(v, js::read_u64); break;
      case 7: facts.windows_cores = js::read_optional(v, js::read_u32); break;
      case 8: facts.swap_total = js::read_optional(v, js::read_u64); break;
      case 9: facts.nvcc = js::read_bool(v); break;
      case 10: facts.interop = js::read_optional(v, interop_level_from_json); break;
    }
  });
  return facts;
}

nlohmann::ordered_json StaticFacts::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  nlohmann::ordered_json gpu_list = nlohmann::ordered_json::array();
  for (const auto& gpu : gpus) gpu_list.push_back(gpu.to_json());
  out["gpus"] = std::move(gpu_list);
  out["cpu_features"] = cpu_features;
  out["kvm"] = kvm;
  out["docker"] = docker;
  out["wsl"] = wsl;
  out["windows_gpus"] = windows_gpus;
  out["windows_ram"] = json_or_null(windows_ram);
  out["windows_cores"] = json_or_null(windows_cores);
  out["swap_total"] = json_or_null(swap_total);
  out["nvcc"] = nvcc;
  // Written as the lower-case stored name, the form interop_level_from_json reads back.
  out["interop"] = interop ? nlohmann::ordered_json(std::string(stored_name(*interop))) : nlohmann::ordered_json(nullptr);
  return out;
}

// Capitalised enumerator names for debug output; stored_name gives the lower-case form used in
// JSON.
std::string debug_text(InteropLevel level) {
  switch (level) {
    case InteropLevel::Off: return "Off";
    case InteropLevel::Limited: return "Limited";
    case InteropLevel::Elevated: return "Elevated";
  }
  // Reached only if the level holds a value outside the enum.
  return "Off";
}

std::string debug_text(const Gpu& gpu) {
  return "Gpu { vendor: " + quote_text(gpu.vendor) + ", name: " + quote_text(gpu.name) +
         ", mem_mib: " + optional_text(gpu.mem_mib, number) + ", driver: " + optional_text(gpu.driver, quote_text) +
         ", cuda: " + optional_text(gpu.cuda, quote_text) + " }";
}

std::string debug_text(const StaticFacts& facts) {
  std::string gpus = "[";
  for (std::size_t i = 0; i < facts.gpus.size(); ++i) {
    if (i > 0) gpus += ", ";
    gpus += debug_text(facts.gpus[i]);
  }
  gpus += "]";
  // debug_text is overloaded, so its bare name cannot be deduced as a template argument; the
  // lambda picks the overload.
  auto level = [](InteropLevel l) { return debug_text(l); };
  return "StaticFacts { gpus: " + gpus + ", cpu_features: " + text_list(facts.cpu_features) +
         ", kvm: " + yes_no(facts.kvm) + ", docker: " + yes_no(facts.docker) + ", wsl: " + yes_no(facts.wsl) +
         ", windows_gpus: " + text_list(facts.windows_gpus) +
         ", windows_ram: " + optional_text(facts.windows_ram, number) +
         ", windows_cores: " + optional_text(facts.windows_cores, number) +
         ", swap_total: " + optional_text(facts.swap_total, number) + ", nvcc: " + yes_no(facts.nvcc) +
         ", interop: " + optional_text(facts.interop, level) + " }";
}

std::string debug_text(const Facts& facts) {
  std::string tools = "{";
  bool first = true;
  for (const auto& [name, version] : facts.tools) {
    if (!first) tools += ", ";
    first = false;
    tools += quote_text(name) + ": " + quote_text(version);
  }
  tools += "}";
  auto statics = [](const StaticFacts& s) { return debug_text(s); };
  auto boolean = [](bool b) { return std::string(yes_no(b)); };
  // The clock offset may be negative, and number() would turn it into a huge unsigned value.
  auto signed_number = [](std::int64_t n) { return std::to_string(n); };
  return "Facts { os: " + optional_text(facts.os, quote_text) + ", mem_total: " + optional_text(facts.mem_total, number) +
         ", mem_avail: " + optional_text(facts.mem_avail, number) + ", hw: " + optional_text(facts.hw, statics) +
         ", hw_age: " + optional_text(facts.hw_age, number) + ", on_battery: " + optional_text(facts.on_battery, boolean) +
         ", idle_secs: " + optional_text(facts.idle_secs, number) +
         ", clock_offset_ms: " + optional_text(facts.clock_offset_ms, signed_number) + ", tools: " + tools + " }";
}

// Accepts digits with at most one leading plus: "+5" gives 5, while "", "+", "++5", "-5" and " 5"
// give none. Callers that tolerate surrounding spaces trim first.
std::optional<std::uint64_t> unsigned_decimal(std::string_view text, std::uint64_t max) {
  // std::from_chars refuses a "+" of its own, so exactly one is taken off here.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too large for 64 bits makes from_chars report an error, so 18446744073709551616 is
  // refused and does not wrap. `max` itself is still accepted.
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

// Accepts one word of up to 32 letters, digits, dots and hyphens after trimming: " 550.54 " gives
// "550.54", while "12.2 beta" is refused for its inner space.
std::optional<std::string> version_word(std::string_view field) {
  std::string_view word = utf8::trim_white_space(field);
  if (word.empty() || word.size() > kMaxWordBytes) return std::nullopt;
  for (char c : word) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return std::nullopt;
  }
  return std::string(word);
}

// Fields are vendor|name|MiB|driver|cuda, as in "amd|Card A|24564". A bad vendor or name rejects
// the line; a bad later field only leaves its own member unset, and fields past the fifth are
// ignored. The vendor must match exactly, without trimming.
std::optional<Gpu> parse_gpu_line(std::string_view line) {
  std::vector<std::string_view> fields = text::split(line, '|');
  if (fields.size() < 2 || (fields[0] != "nvidia" && fields[0] != "amd")) return std::nullopt;
  auto name = bounded_safe_text(fields[1], kMaxNameBytes);
  if (!name) return std::nullopt;
  Gpu gpu;
  gpu.vendor = std::string(fields[0]);
  gpu.name = std::move(*name);
  if (fields.size() > 2) {
    auto mib = unsigned_decimal(utf8::trim_white_space(fields[2]), kMaxGpuMib);
    // Zero counts as an unknown size, like a number above kMaxGpuMib.
    if (mib && *mib >= 1) gpu.mem_mib = mib;
  }
  if (fields.size() > 3) gpu.driver = version_word(fields[3]);
  if (fields.size() > 4) gpu.cuda = version_word(fields[4]);
  return gpu;
}

// Covers the keys from `first` up to but not including `last`. The first missing number ends the
// search, while an unusable line is only skipped. With gpu.0, a bad gpu.1, gpu.2 and gpu.4, the
// result holds 0 and 2, so positions need not equal key numbers.
std::vector<Gpu> collect_gpus(const AnswerMap& answer, std::size_t first, std::size_t last) {
  std::vector<Gpu> gpus;
  for (std::size_t index = first; index < last; ++index) {
    const std::string* line = find(answer, "gpu." + std::to_string(index));
    if (line == nullptr) break;
    if (auto gpu = parse_gpu_line(*line)) gpus.push_back(std::move(*gpu));
  }
  return gpus;
}

// Pieces are compared untrimmed, so " avx2" is dropped. Order and duplicates stay as the helper
// sent them.
std::vector<std::string> cpu_feature_words(std::string_view value) {
  std::vector<std::string> words;
  for (std::string_view piece : text::split(value, ',')) {
    if (piece == "avx2" || piece == "avx512f" || piece == "neon") words.emplace_back(piece);
  }
  return words;
}

std::vector<std::string> windows_gpu_names(std::string_view value) {
  std::vector<std::string> names;
  for (std::string_view piece : text::split(value, ';')) {
    // The limit counts names kept, so empty or over-long pieces do not use up a place.
    if (names.size() == kMaxWindowsGpus) break;
    if (auto name = bounded_safe_text(piece, kMaxNameBytes)) names.push_back(std::move(*name));
  }
  return names;
}

// Zero is treated as no answer, and so is a value above kMaxBytes or one with spaces around it.
std::optional<std::uint64_t> byte_count(const AnswerMap& answer, std::string_view key) {
  const std::string* value = find(answer, key);
  if (value == nullptr) return std::nullopt;
  auto bytes = unsigned_decimal(*value, kMaxBytes);
  if (!bytes || *bytes == 0) return std::nullopt;
  return bytes;
}

std::optional<StaticFacts> parse_static_facts(const AnswerMap& answer) {
  // Without static=1 the result is none, which keeps "not reported" apart from a report in which
  // everything is absent or false.
  if (!flag(answer, "static")) return std::nullopt;
  StaticFacts facts;
  facts.gpus = collect_gpus(answer, 0, kGpuKeyLimit);
  if (const std::string* flags = find(answer, "cpu_flags")) facts.cpu_features = cpu_feature_words(*flags);
  if (const std::string* video = find(answer, "winvideo")) facts.windows_gpus = windows_gpu_names(*video);
  if (const std::string* winhw = find(answer, "winhw")) read_winhw(*winhw, facts);
  facts.kvm = flag(answer, "kvm");
  facts.docker = flag(answer, "docker");
  facts.wsl = flag(answer, "wsl");
  facts.nvcc = flag(answer, "nvcc");
  if (const std::string* swap = find(answer, "swap_total")) {
    // Zero is kept here, unlike in byte_count, since a machine can have no swap.
    facts.swap_total = unsigned_decimal(utf8::trim_white_space(*swap));
  }
  if (const std::string* interop = find(answer, "interop")) facts.interop = interop_of(*interop);
  return facts;
}

// Leaves hw, hw_age and clock_offset_ms as Facts starts them; the static part comes from
// parse_static_facts.
Facts parse_live_facts(const AnswerMap& answer) {
  Facts facts;
  facts.mem_total = byte_count(answer, "mem_total");
  facts.mem_avail = byte_count(answer, "mem_avail");
  // More available than total memory is contradictory, so the available figure is dropped and the
  // total stays. Equal figures pass.
  if (facts.mem_total && facts.mem_avail && *facts.mem_avail > *facts.mem_total) facts.mem_avail.reset();
  if (const std::string* os = find(answer, "os")) {
    std::string name = text::ascii_lower(text::sanitize(*os));
    if (!name.empty() && name.size() <= kMaxWordBytes) facts.os = std::move(name);
  }
  // Any other word leaves on_battery unset, so an unknown power source is not taken for mains.
  if (const std::string* power = find(answer, "power")) {
    if (*power == "ac") facts.on_battery = false;
    if (*power == "battery") facts.on_battery = true;
  }
  if (const std::string* idle = find(answer, "idle_secs")) facts.idle_secs = unsigned_decimal(*idle, kMaxIdleSecs);
  // Tool names are the helper's text: they reach a terminal only through the
  // sanitiser and never go into a command or a path.
  constexpr std::string_view prefix = "want.";
  // The map is sorted by key, so the entries with this prefix are adjacent: start at the first and
  // stop at the first key without it.
  for (auto it = answer.lower_bound(prefix); it != answer.end() && it->first.starts_with(prefix); ++it) {
    // A tool with an empty answer gets no entry at all.
    if (it->second.empty()) continue;
    facts.tools.insert_or_assign(it->first.substr(prefix.size()), text::sanitize(it->second));
  }
  return facts;
}

std::string gpu_summary(const Gpu& gpu) {
  std::string out = gpu.name;
  if (gpu.mem_mib) {
    // Rounds up, so 24564 MiB shows as 24 GiB and 24576 MiB also as 24. Adding the remainder test
    // after dividing cannot overflow, as adding 1023 first could.
    std::uint64_t gib = *gpu.mem_mib / 1024 + (*gpu.mem_mib % 1024 != 0 ? 1 : 0);
    out += " " + std::to_string(gib) + " GiB";
  }
  if (gpu.driver) out += " drv " + *gpu.driver;
  if (gpu.cuda) out += " cuda " + *gpu.cuda;
  return out;
}

std::string features_text(const std::optional<StaticFacts>& facts) {
  if (!facts) return "-";
  // The views borrow from `facts` and from literals, and are used only before this function
  // returns.
  std::vector<std::string_view> words(facts->cpu_features.begin(), facts->cpu_features.end());
  if (facts->kvm) words.push_back("kvm");
  if (facts->docker) words.push_back("docker");
  // Facts without features look the same as no facts: both give "-".
  if (words.empty()) return "-";
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  return out;
}

// The view refers to a string inside `facts`, so `facts` must outlive it and its windows_gpus stay
// unchanged meanwhile.
std::optional<std::string_view> windows_gpu_hint(const StaticFacts& facts) {
  // A hint is given only under WSL when no GPU was collected there; one entry in gpus is enough to
  // suppress it.
  if (!facts.wsl || !facts.gpus.empty()) return std::nullopt;
  for (const std::string& name : facts.windows_gpus) {
    // The lower-case copy is only for the search; the first match is returned in its own spelling.
    std::string lower = text::ascii_lower(name);
    if (lower.find("nvidia") != std::string::npos || lower.find("radeon") != std::string::npos ||
        lower.find("amd") != std::string::npos) {
      return std::string_view(name);
    }
  }
  return std::nullopt;
}

}  // namespace yarvo::facts
