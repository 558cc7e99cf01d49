#pragma once
// Requirement terms ("gpu=cuda", "mem>=16G", "label=gpu-box" ...), the
// requirements of one run built from them, their evaluation against what a
// probe learned about a host, and the size texts they and the configuration
// share.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "error/error.hpp"
#include "config/facts.hpp"

namespace yarvo::pool {
struct Probe;
}

namespace yarvo::needs {

// A version such as 12.4: one to three numbers.
using Version = std::vector<std::uint32_t>;

enum class GpuVendor { Any, Cuda, Rocm };

// The kinds of a requirement term, in the order of the variant below.
namespace term {
struct Gpu {
  GpuVendor vendor = GpuVendor::Any;
  bool operator==(const Gpu&) const = default;
};
struct GpuMem {
  std::uint64_t bytes = 0;
  bool operator==(const GpuMem&) const = default;
};
struct Cuda {
  Version version;
  bool operator==(const Cuda&) const = default;
};
struct Mem {
  std::uint64_t bytes = 0;
  bool operator==(const Mem&) const = default;
};
struct Cores {
  std::uint64_t count = 0;
  bool operator==(const Cores&) const = default;
};
struct Arch {
  std::string name;  // normalised, lower case
  bool operator==(const Arch&) const = default;
};
struct Os {
  std::string name;  // lower case
  bool operator==(const Os&) const = default;
};
struct Cpu {
  std::string feature;  // "avx2", "avx512f" or "neon"
  bool operator==(const Cpu&) const = default;
};
struct Kvm {
  bool operator==(const Kvm&) const = default;
};
struct Docker {
  bool operator==(const Docker&) const = default;
};
struct Disk {
  std::uint64_t bytes = 0;
  bool operator==(const Disk&) const = default;
};
struct Label {
  std::string name;  // as written
  bool operator==(const Label&) const = default;
};
}  // namespace term

// One parsed requirement term.
using NeedTerm = std::variant<term::Gpu, term::GpuMem, term::Cuda, term::Mem, term::Cores, term::Arch, term::Os,
                              term::Cpu, term::Kvm, term::Docker, term::Disk, term::Label>;

// Parses one term exactly as typed; a refusal is the Usage error naming the
// raw term, the reason and the valid terms.
Result<NeedTerm> parse_term(std::string_view raw);

// "gpu=cuda", "mem>=16G", "label=GPU-Box" ...
std::string render_term(const NeedTerm& term);
// Terms with equal keys ask about the same fact.
std::string term_key(const NeedTerm& term);
std::string valid_terms_text();

std::optional<Version> parse_version(std::string_view text);
std::string normalize_arch(std::string_view text);
// "16G", "1536M", "1000", "0".
std::string size_text(std::uint64_t bytes);
std::string version_text(const Version& version);

// What one run asks of a host.
struct Requirements {
  std::vector<NeedTerm> needs;
  std::vector<NeedTerm> prefers;
  std::optional<std::string> pool_os;
  std::optional<std::string> footprint_repo;
  std::optional<std::string> host;
  bool ignore_footprint = false;

  bool operator==(const Requirements&) const = default;
};

// One argument of --needs or --prefers cut at its commas; pieces that are
// blank are dropped, the others kept untrimmed.
std::vector<std::string_view> split_term_args(std::string_view arg);

// Needs first, then prefers; the first bad piece is the error.
Result<Requirements> parse_requirements(const std::vector<std::string>& needs,
                                        const std::vector<std::string>& prefers);

// The pool OS becomes `os`, unless a need names an OS itself.
Requirements with_default_os(Requirements requirements, std::string_view os);

// One met term: what it asked and what the host has that meets it.
struct NeedMatch {
  std::string term;
  std::string fact;
  std::string kind;  // "need" or "prefer"

  bool operator==(const NeedMatch&) const = default;
  nlohmann::ordered_json to_json() const;
};

struct NeedsVerdict {
  std::vector<std::string> lacks;
  std::vector<NeedMatch> matches;
  std::uint32_t met_prefers = 0;

  bool ok() const { return lacks.empty(); }
};

// Met with the fact that meets the term, or unmet with the reason.
struct Explanation {
  bool met = false;
  std::string text;

  bool operator==(const Explanation&) const = default;
};

Explanation explain_term(const NeedTerm& term, const HostConfig& host, const pool::Probe& probe);
NeedsVerdict evaluate(const Requirements& requirements, const HostConfig& host, const pool::Probe& probe);
// "gpu (RTX 4090 24 GiB), mem>=16G (62.7 GiB RAM)".
std::string join_names(const std::vector<NeedMatch>& matches);
std::string no_gpu_reason(const facts::Facts& facts);

}  // namespace yarvo::needs
