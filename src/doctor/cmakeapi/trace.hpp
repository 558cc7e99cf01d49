#pragma once
// CMake's json-v1 trace of a configure, as the helper filtered it (the
// version line and the calls of interest): the calls in order, each marked
// when it is the project's own (made from the project's sources, not from
// CMake's generated files nor from sources CMake fetched).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doctor/cmakeapi/answer.hpp"

namespace yarvo::cmakeapi {

struct TraceCall {
  std::string cmd;  // ASCII lower-cased
  std::vector<std::string> args;
  std::string file;  // cut and sanitised
  std::uint64_t line = 0;
  bool own = false;
  bool operator==(const TraceCall&) const = default;
};

struct TraceFacts {
  std::vector<TraceCall> calls;
  std::optional<std::string> source_dir;
  bool operator==(const TraceFacts&) const = default;
};

inline constexpr std::size_t kMaxTraceLines = 200000;

// The text of "trace.jsonl". The last line may be cut short (the helper cuts
// the trace at 4 MiB): it is skipped when it does not read.
Result<TraceFacts> parse_trace(std::string_view text);

// Each argument cut to its first 300 characters and sanitised for display.
std::vector<std::string> clip_trace_args(const std::vector<std::string>& args);

}  // namespace yarvo::cmakeapi
