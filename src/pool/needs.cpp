/*
 * Turns requirement text into typed terms and checks them against a host's configuration and
 * probe. For parsing, parse_requirements cuts the arguments into pieces, and parse_term splits
 * each at its operator, lower-cases the key and lets dispatch pick the parser for that key and
 * operator. The inner parsers return either a term or a plain reason, which parse_term alone turns
 * into a Usage error. For checking, evaluate asks explain_term about each term and sorts the
 * answers into matches and lacks. An optional fact that the probe does not hold makes its term
 * unmet, with a text saying it is unknown or not probed.
 */
#include "pool/needs.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <utility>

#include "base/size.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "cli/log.hpp"
#include "pool/probe.hpp"

namespace yarvo::needs {

namespace {

constexpr std::string_view kTarget = "yarvo::needs";


// Text for messages only. The parser does not consult it, so a new kind needs an entry here as
// well as a branch in dispatch.
constexpr std::array<std::string_view, 14> kValidTerms{
    "gpu",        "gpu=cuda", "gpu=rocm", "gpu-mem>=SIZE", "cuda>=VERSION", "mem>=SIZE",   "cores>=N",
    "arch=NAME",  "os=NAME",  "cpu=FEATURE", "kvm",       "docker",        "disk>=SIZE", "label=NAME"};

// Kinds for which `:` may stand in for `>=`, which spares the user from quoting the term in a
// shell.
constexpr std::array<std::string_view, 5> kColonKinds{"mem", "cuda", "disk", "cores", "gpu-mem"};

// Upper bound for `cores>=N`; a larger count is refused as not being a core count.
constexpr std::uint64_t kMaxCores = 1000000;

// How the term was written. A colon is stored as AtLeast, so later steps treat `mem:8G` and
// `mem>=8G` alike.
enum class Form { Bare, Equals, AtLeast };

// Both views point into the text given to split_operator, which must outlive them.
struct Split {
  std::string_view key;
  std::string_view value;
  Form form = Form::Bare;
};

Split split_operator(std::string_view text) {
  // `>=` has to be looked for before `=`, which it contains. Otherwise "mem>=8G" would split into
  // the key "mem>" and the value "8G".
  if (auto at = text.find(">="); at != std::string_view::npos) {
    return {utf8::trim_white_space(text.substr(0, at)), utf8::trim_white_space(text.substr(at + 2)), Form::AtLeast};
  }
  if (auto at = text.find('='); at != std::string_view::npos) {
    return {utf8::trim_white_space(text.substr(0, at)), utf8::trim_white_space(text.substr(at + 1)), Form::Equals};
  }
  // "MEM:16G" gives the key "MEM", the value "16G" and AtLeast. With a kind not in the list, as in
  // "label:x", the whole text becomes a bare key, which dispatch reports as unknown.
  if (auto at = text.find(':'); at != std::string_view::npos) {
    std::string_view key = utf8::trim_white_space(text.substr(0, at));
    const std::string name = text::ascii_lower(key);
    for (std::string_view kind : kColonKinds) {
      if (name == kind) return {key, utf8::trim_white_space(text.substr(at + 1)), Form::AtLeast};
    }
  }
  return {text, {}, Form::Bare};
}

// Quotes the term as typed, before trimming, so the user can find it in the command line.
Error refusal(std::string_view raw, std::string_view reason) {
  return Error::Usage{
      fmt::format("cannot use requirement `{}`: {}\n  valid terms: {}", raw, reason, valid_terms_text())};
}

std::string needs_equals(std::string_view name) { return fmt::format("`{0}` needs `=`, like {0}=NAME", name); }

std::string minimum(std::string_view name) {
  return fmt::format("`{0}` is a minimum: write {0}:N or '{0}>=N'", name);
}

// Answers a minimum kind that came without any operator. When a shell takes the unquoted `>=8` as
// a redirect, the program receives just `mem`, so this is the only place where the mistake can be
// explained.
std::string redirect(std::string_view name) {
  return fmt::format(
      "`{0}` needs a value. If you typed `{0}>=N` without quotes, the shell read `>=N` as a redirect and "
      "probably created a file named `=N` (for example `=8`) in the current directory; delete it. Write "
      "`{0}:N` (no quoting needed) or quote it: '{0}>=N'",
      name);
}

std::string takes_no(std::string_view name) {
  return fmt::format("`{}` takes no `>=` value (only `gpu=cuda` and `gpu=rocm` exist)", name);
}

std::string empty_value(std::string_view name, std::string_view example) {
  return fmt::format("`{}` needs a value, like {}", name, example);
}

// An optional single "+" and decimal digits, at most `max`.
std::optional<std::uint64_t> plain_decimal(std::string_view text, std::uint64_t max) {
  return facts::unsigned_decimal(text, max);
}

// The term of a kind that takes a value, or the reason the value is refused.
using Parsed = std::variant<NeedTerm, std::string>;

Parsed size_term(std::string_view name, std::string_view value) {
  if (value.empty()) return empty_value(name, "16G");
  auto bytes = size::parse(value);
  // Zero is refused for disk and GPU memory but accepted for mem: "mem>=0" is met by any host
  // whose RAM total is known.
  if (!bytes || (*bytes == 0 && name != "mem")) return fmt::format("`{}` is not a size like 8G", value);
  if (name == "mem") return term::Mem{*bytes};
  if (name == "disk") return term::Disk{*bytes};
  return term::GpuMem{*bytes};
}

// Whatever is not gpu, os, arch or cpu is read as a label here, so callers must pass only keys
// that take `=`.
Parsed equals_term(std::string_view name, std::string_view value) {
  if (name == "gpu") {
    const std::string vendor = text::ascii_lower(value);
    // Vendor names are aliases of the platform names. "gpu=NVIDIA" becomes the same term as
    // "gpu=cuda" and is shown as the latter.
    if (vendor == "cuda" || vendor == "nvidia") return term::Gpu{GpuVendor::Cuda};
    if (vendor == "rocm" || vendor == "amd") return term::Gpu{GpuVendor::Rocm};
    return std::string("`gpu=` takes cuda or rocm");
  }
  if (name == "os") {
    if (value.empty()) return empty_value(name, "linux");
    return term::Os{text::ascii_lower(value)};
  }
  if (name == "arch") {
    if (value.empty()) return empty_value(name, "x86_64");
    // Stored in normal form because explain_term normalises only the probe's side: "arch=AMD64" is
    // kept as "x86_64".
    return term::Arch{normalize_arch(value)};
  }
  if (name == "cpu") {
    std::string feature = text::ascii_lower(value);
    // The alias is replaced before the check, since features are later compared with the probe's
    // list by exact text.
    if (feature == "asimd") feature = "neon";
    if (feature != "avx2" && feature != "avx512f" && feature != "neon") {
      return std::string("cpu features yarvo can check: avx2, avx512f, neon");
    }
    return term::Cpu{std::move(feature)};
  }
  if (value.empty()) return empty_value(name, "gpu-box");
  if (!config::valid_name(value)) return std::string("labels are 1-63 letters, digits, `-` or `_`");
  // The label keeps the case in which it was typed.
  return term::Label{std::string(value)};
}

// Whatever is not a size or a CUDA version is read as a core count, so dispatch must send only the
// five minimum kinds here.
Parsed at_least_term(std::string_view name, std::string_view value) {
  if (name == "mem" || name == "disk" || name == "gpu-mem") return size_term(name, value);
  if (name == "cuda") {
    auto version = parse_version(value);
    if (!version) return fmt::format("`{}` is not a version like 12.1", value);
    return term::Cuda{std::move(*version)};
  }
  auto count = plain_decimal(value, kMaxCores);
  if (!count || *count == 0) return fmt::format("`{}` is not a core count like 8", value);
  return term::Cores{*count};
}

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (name == n) return true;
  }
  return false;
}

// Expects a lower-case name. It checks that the operator suits the key before looking at the
// value, so "mem=abc" is told about `>=` and not about a bad size. The two lists of names must
// stay in step with the branches of at_least_term and equals_term, whose last case takes any name.
Parsed dispatch(std::string_view name, const Split& split) {
  const bool minimum_kind = is_one_of(name, {"mem", "disk", "gpu-mem", "cuda", "cores"});
  const bool equals_kind = is_one_of(name, {"os", "arch", "cpu", "label"});
  if (name == "gpu") {
    if (split.form == Form::Bare) return term::Gpu{};
    if (split.form == Form::AtLeast) return takes_no(name);
    return equals_term(name, split.value);
  }
  if (name == "kvm" || name == "docker") {
    if (split.form != Form::Bare) return takes_no(name);
    if (name == "kvm") return term::Kvm{};
    return term::Docker{};
  }
  if (minimum_kind) {
    if (split.form == Form::Bare) return redirect(name);
    if (split.form == Form::Equals) return minimum(name);
    return at_least_term(name, split.value);
  }
  if (equals_kind) {
    if (split.form != Form::Equals) return needs_equals(name);
    return equals_term(name, split.value);
  }
  return fmt::format("unknown key `{}`", name);
}

// Size texts of reasons and facts: bytes / 2^30 with one decimal.
std::string gib(std::uint64_t bytes) {
  return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / 1073741824.0);
}

// Shifting by 20 bits multiplies by 1048576: 24576 MiB become 25769803776 bytes, or 24 GiB. A
// value whose high bits would be shifted out gives the largest number instead of wrapping to a
// small one.
std::uint64_t mib_to_bytes(std::uint64_t mib) {
  return mib > (UINT64_MAX >> 20) ? UINT64_MAX : mib << 20;
}

Explanation met(std::string text) { return {true, std::move(text)}; }
Explanation unmet(std::string text) { return {false, std::move(text)}; }

// Null means the hardware facts are missing, an empty list that no GPU was reported. Callers test
// for both and leave the wording to no_gpu_reason. The pointer is valid only as long as the probe.
const std::vector<facts::Gpu>* gpu_list(const pool::Probe& probe) {
  return probe.facts.hw ? &probe.facts.hw->gpus : nullptr;
}

// Without a vendor the first GPU is enough. With one, the list is searched for the first GPU of
// that vendor, and a refusal describes only the first GPU of the host.
Explanation explain_gpu(const term::Gpu& t, const pool::Probe& probe) {
  const auto* gpus = gpu_list(probe);
  if (gpus == nullptr || gpus->empty()) return unmet(no_gpu_reason(probe.facts));
  if (t.vendor == GpuVendor::Any) return met(facts::gpu_summary(gpus->front()));
  const std::string_view vendor = t.vendor == GpuVendor::Cuda ? "nvidia" : "amd";
  for (const auto& gpu : *gpus) {
    if (gpu.vendor == vendor) return met(facts::gpu_summary(gpu));
  }
  return unmet(fmt::format("has {}, not {}", facts::gpu_summary(gpus->front()), render_term(t)));
}

Explanation explain_gpu_mem(const term::GpuMem& t, const pool::Probe& probe) {
  const auto* gpus = gpu_list(probe);
  if (gpus == nullptr || gpus->empty()) return unmet(no_gpu_reason(probe.facts));
  const facts::Gpu* best = nullptr;
  for (const auto& gpu : *gpus) {
    // Looks for the largest single GPU, not the sum: two 12 GiB cards do not meet "gpu-mem>=16G".
    // GPUs of unknown memory are passed over, so `best` has a size whenever it is set. On a tie
    // the later GPU is the one described.
    if (gpu.mem_mib && (best == nullptr || mib_to_bytes(*gpu.mem_mib) >= mib_to_bytes(*best->mem_mib))) {
      best = &gpu;
    }
  }
  if (best == nullptr) return unmet("GPU memory unknown");
  const std::uint64_t bytes = mib_to_bytes(*best->mem_mib);
  if (bytes >= t.bytes) return met(facts::gpu_summary(*best));
  return unmet(fmt::format("largest GPU has {}", gib(bytes)));
}

Explanation explain_cuda(const term::Cuda& t, const pool::Probe& probe) {
  const auto* gpus = gpu_list(probe);
  if (gpus == nullptr || gpus->empty()) return unmet(no_gpu_reason(probe.facts));
  const facts::Gpu* best = nullptr;
  Version best_version;
  // Keeps the highest version among the GPUs. One that reports no version, or one that cannot be
  // parsed, is skipped and does not fail the term.
  for (const auto& gpu : *gpus) {
    if (!gpu.cuda) continue;
    auto version = parse_version(*gpu.cuda);
    if (!version) continue;
    if (best == nullptr || *version >= best_version) {
      best = &gpu;
      best_version = std::move(*version);
    }
  }
  if (best == nullptr) return unmet("no CUDA version reported");
  // Versions compare number by number from the left, not as text: 12.10 is above 12.9, and 12.4
  // meets a minimum of 12.
  if (best_version >= t.version) return met(fmt::format("CUDA {} ({})", version_text(best_version), best->name));
  return unmet(fmt::format("has CUDA {}", version_text(best_version)));
}

// Labels come from the host's configuration, so this term does not depend on the probe.
Explanation explain_label(const term::Label& t, const HostConfig& host) {
  for (const auto& label : host.labels) {
    if (text::names_equal(label, t.name)) return met(fmt::format("labelled {}", t.name));
  }
  return unmet("not labelled so");
}

}  // namespace

Result<NeedTerm> parse_term(std::string_view raw) {
  const std::string_view text = utf8::trim_white_space(raw);
  if (text.empty()) return refusal(raw, "empty");
  const Split split = split_operator(text);
  const std::string name = text::ascii_lower(split.key);
  Parsed parsed = dispatch(name, split);
  // A string in the variant is the reason for a refusal. Once it is ruled out, the variant must
  // hold a term and the get below cannot throw.
  if (auto* reason = std::get_if<std::string>(&parsed)) return refusal(raw, *reason);
  return std::get<NeedTerm>(std::move(parsed));
}

// Built from the stored value, not from what was typed: "arch=arm64" is shown as "arch=aarch64".
std::string render_term(const NeedTerm& t) {
  struct Visitor {
    std::string operator()(const term::Gpu& g) const {
      switch (g.vendor) {
        case GpuVendor::Cuda: return "gpu=cuda";
        case GpuVendor::Rocm: return "gpu=rocm";
        case GpuVendor::Any: break;
      }
      return "gpu";
    }
    std::string operator()(const term::GpuMem& g) const { return "gpu-mem>=" + size_text(g.bytes); }
    std::string operator()(const term::Cuda& c) const { return "cuda>=" + version_text(c.version); }
    std::string operator()(const term::Mem& m) const { return "mem>=" + size_text(m.bytes); }
    std::string operator()(const term::Cores& c) const { return "cores>=" + std::to_string(c.count); }
    std::string operator()(const term::Arch& a) const { return "arch=" + a.name; }
    std::string operator()(const term::Os& o) const { return "os=" + o.name; }
    std::string operator()(const term::Cpu& c) const { return "cpu=" + c.feature; }
    std::string operator()(const term::Kvm&) const { return "kvm"; }
    std::string operator()(const term::Docker&) const { return "docker"; }
    std::string operator()(const term::Disk& d) const { return "disk>=" + size_text(d.bytes); }
    std::string operator()(const term::Label& l) const { return "label=" + l.name; }
  };
  return std::visit(Visitor{}, t);
}

// CPU features and labels carry their value in the key because a host can have several of them at
// once. The other kinds ignore it, so "mem>=8G" and "mem>=16G" share the key "mem".
std::string term_key(const NeedTerm& t) {
  struct Visitor {
    std::string operator()(const term::Gpu&) const { return "gpu"; }
    std::string operator()(const term::GpuMem&) const { return "gpu-mem"; }
    std::string operator()(const term::Cuda&) const { return "cuda"; }
    std::string operator()(const term::Mem&) const { return "mem"; }
    std::string operator()(const term::Cores&) const { return "cores"; }
    std::string operator()(const term::Arch&) const { return "arch"; }
    std::string operator()(const term::Os&) const { return "os"; }
    std::string operator()(const term::Cpu& c) const { return "cpu=" + c.feature; }
    std::string operator()(const term::Kvm&) const { return "kvm"; }
    std::string operator()(const term::Docker&) const { return "docker"; }
    std::string operator()(const term::Disk&) const { return "disk"; }
    std::string operator()(const term::Label& l) const { return "label=" + l.name; }
  };
  return std::visit(Visitor{}, t);
}

std::string valid_terms_text() { return fmt::format("{}", fmt::join(kValidTerms, ", ")); }

std::optional<Version> parse_version(std::string_view text) {
  text = utf8::trim_white_space(text);
  Version version;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view piece = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    auto number = plain_decimal(piece, UINT32_MAX);
    if (!number || version.size() == 3) return std::nullopt;
    version.push_back(static_cast<std::uint32_t>(*number));
    if (dot == std::string_view::npos) return version;
    start = dot + 1;
  }
}

// Applied to both the requirement and the probed architecture, so different spellings meet. Names
// without an alias are only lower-cased.
std::string normalize_arch(std::string_view text) {
  std::string name = text::ascii_lower(text);
  if (name == "x86-64" || name == "amd64") return "x86_64";
  if (name == "arm64") return "aarch64";
  return name;
}

std::string size_text(std::uint64_t bytes) {
  // Zero divides evenly by each unit and would otherwise come out as "0T".
  if (bytes == 0) return "0";
  static constexpr std::array<std::pair<unsigned, char>, 4> units{{{40, 'T'}, {30, 'G'}, {20, 'M'}, {10, 'K'}}};
  for (const auto& [shift, unit] : units) {
    const std::uint64_t step = std::uint64_t{1} << shift;
    // Takes the largest unit that divides without remainder, so nothing is rounded. 1610612736 is
    // no multiple of 2^30 but is 1536 times 2^20, giving "1536M"; 1000 fits no unit and stays a
    // plain number.
    if (bytes % step == 0) return fmt::format("{}{}", bytes / step, unit);
  }
  return std::to_string(bytes);
}

std::string version_text(const Version& version) { return fmt::format("{}", fmt::join(version, ".")); }

// The pieces are views into `arg` and must not outlive it.
std::vector<std::string_view> split_term_args(std::string_view arg) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = arg.find(',', start);
    const std::string_view piece = arg.substr(start, comma == std::string_view::npos ? comma : comma - start);
    if (!utf8::trim_white_space(piece).empty()) pieces.push_back(piece);
    if (comma == std::string_view::npos) return pieces;
    start = comma + 1;
  }
}

Result<Requirements> parse_requirements(const std::vector<std::string>& needs,
                                        const std::vector<std::string>& prefers) {
  Requirements requirements;
  // Terms read before a bad piece are dropped with the local `requirements`, so the caller gets a
  // complete set or only the error.
  const auto read = [](const std::vector<std::string>& args, std::vector<NeedTerm>& into) -> std::optional<Error> {
    for (const auto& arg : args) {
      for (std::string_view piece : split_term_args(arg)) {
        auto parsed = parse_term(piece);
        if (!parsed) return std::move(parsed).error();
        into.push_back(std::move(parsed).value());
      }
    }
    return std::nullopt;
  };
  if (auto error = read(needs, requirements.needs)) return std::move(*error);
  if (auto error = read(prefers, requirements.prefers)) return std::move(*error);
  return requirements;
}

Requirements with_default_os(Requirements requirements, std::string_view os) {
  bool os_need = false;
  // Only needs are searched. An OS among the preferences leaves the default in force.
  for (const auto& need : requirements.needs) os_need = os_need || std::holds_alternative<term::Os>(need);
  if (os_need) {
    // Clears a pool OS set earlier too, so it cannot conflict with the OS that the need names.
    requirements.pool_os.reset();
  } else {
    requirements.pool_os = std::string(os);
  }
  log::debug(kTarget, "default pool OS", {{"pool_os", requirements.pool_os.value_or("none")}});
  return requirements;
}

// The ordered object keeps insertion order, so the keys are written as kind, term, fact.
nlohmann::ordered_json NeedMatch::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["kind"] = kind;
  out["term"] = term;
  out["fact"] = fact;
  return out;
}

Explanation explain_term(const NeedTerm& t, const HostConfig& host, const pool::Probe& probe) {
  const facts::Facts& f = probe.facts;
  // Needs one overload for each alternative of NeedTerm; a new kind without one does not compile.
  // The references are used only during the visit.
  struct Visitor {
    const HostConfig& host;
    const pool::Probe& probe;
    const facts::Facts& f;

    Explanation operator()(const term::Gpu& g) const { return explain_gpu(g, probe); }
    Explanation operator()(const term::GpuMem& g) const { return explain_gpu_mem(g, probe); }
    Explanation operator()(const term::Cuda& c) const { return explain_cuda(c, probe); }
    Explanation operator()(const term::Mem& m) const {
      if (!f.mem_total) return unmet("RAM unknown");
      // Compares the total RAM, not what is free at the moment, unlike the disk term, which looks
      // at free space.
      if (*f.mem_total >= m.bytes) return met(gib(*f.mem_total) + " RAM");
      return unmet(fmt::format("has {} RAM", gib(*f.mem_total)));
    }
    Explanation operator()(const term::Cores& c) const {
      if (probe.cores >= c.count) return met(fmt::format("{} cores", probe.cores));
      return unmet(fmt::format("has {} cores", probe.cores));
    }
    Explanation operator()(const term::Arch& a) const {
      // Only the comparison is normalised; both texts show the architecture as the probe spelled
      // it.
      if (normalize_arch(probe.arch) == a.name) return met(probe.arch);
      return unmet("is " + probe.arch);
    }
    Explanation operator()(const term::Os& o) const {
      if (!f.os) return unmet("OS unknown");
      if (text::names_equal(*f.os, o.name)) return met(*f.os);
      return unmet("is " + *f.os);
    }
    Explanation operator()(const term::Cpu& c) const {
      // Missing hardware facts are kept apart from a missing feature, so the reason tells "not
      // probed yet" from "no avx2".
      if (!f.hw) return unmet("CPU features not probed yet");
      for (const auto& feature : f.hw->cpu_features) {
        if (feature == c.feature) return met(c.feature);
      }
      return unmet("no " + c.feature);
    }
    Explanation operator()(const term::Kvm&) const {
      if (!f.hw) return unmet("KVM not probed yet");
      return f.hw->kvm ? met("/dev/kvm usable") : unmet("no usable /dev/kvm");
    }
    Explanation operator()(const term::Docker&) const {
      if (!f.hw) return unmet("docker not probed yet");
      return f.hw->docker ? met("docker works") : unmet("docker does not work");
    }
    Explanation operator()(const term::Disk& d) const {
      if (!probe.disk_free) return unmet("free disk unknown");
      if (*probe.disk_free >= d.bytes) return met(gib(*probe.disk_free) + " free");
      return unmet(fmt::format("has {} free", gib(*probe.disk_free)));
    }
    Explanation operator()(const term::Label& l) const { return explain_label(l, host); }
  };
  return std::visit(Visitor{host, probe, f}, t);
}

// Each need is checked even after one has failed, so `lacks` names everything the host is missing.
// One entry there makes ok() false. The pool OS, host and footprint fields of the requirements are
// not looked at here.
NeedsVerdict evaluate(const Requirements& requirements, const HostConfig& host, const pool::Probe& probe) {
  NeedsVerdict verdict;
  for (const auto& need : requirements.needs) {
    Explanation e = explain_term(need, host, probe);
    if (e.met) {
      verdict.matches.push_back({render_term(need), std::move(e.text), "need"});
    } else {
      verdict.lacks.push_back(fmt::format("{}: {}", render_term(need), e.text));
    }
  }
  for (const auto& prefer : requirements.prefers) {
    Explanation e = explain_term(prefer, host, probe);
    // An unmet preference leaves no trace in the verdict; met ones are counted and listed after
    // the needs.
    if (!e.met) continue;
    ++verdict.met_prefers;
    verdict.matches.push_back({render_term(prefer), std::move(e.text), "prefer"});
  }
  return verdict;
}

std::string join_names(const std::vector<NeedMatch>& matches) {
  std::string out;
  for (const auto& m : matches) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} ({})", m.term, m.fact);
  }
  return out;
}

// Shared by the three GPU explanations. Missing hardware facts must be handled first, because the
// hint below reads them.
std::string no_gpu_reason(const facts::Facts& f) {
  if (!f.hw) return "GPU facts not probed yet";
  if (auto hint = facts::windows_gpu_hint(*f.hw)) {
    return fmt::format("no GPU visible (Windows has {} but WSL cannot see it)", *hint);
  }
  return "no GPU visible";
}

}  // namespace yarvo::needs
