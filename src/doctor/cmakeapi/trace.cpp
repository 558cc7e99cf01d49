/*
 * Decodes the trace line by line into calls, then marks the project's own in a second pass. The
 * second pass is needed because the source directory is learned from a call that others may
 * precede.
 */
#include "doctor/cmakeapi/trace.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "doctor/cmakeapi/fileapi.hpp"
#include "doctor/cmakeapi/records.hpp"

namespace yarvo::cmakeapi {

namespace {

bool blank(std::string_view line) { return utf8::trim_white_space(line).empty(); }

}  // namespace

std::vector<std::string> clip_trace_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const std::string& arg : args) out.push_back(cut_text(arg));
  return out;
}

Result<TraceFacts> parse_trace(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::string_view line : text::split(text, '\n')) {
    if (!blank(line)) lines.push_back(line);
  }
  if (lines.size() > kMaxTraceLines) return TooLarge{"the trace"};
  TraceFacts facts;
  if (lines.empty()) return facts;

  auto version = read_trace_version(lines.front());
  if (!version) return ReplyJson{"trace line 1", version.error().text()};
  if (version.value().version.major != 1) return UnreadMajor{"trace", version.value().version.major};

  // Runs parallel to facts.calls and keeps the uncut paths, because a cut or sanitised path might
  // no longer match the source directory.
  std::vector<std::string> raw_files;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto read = read_trace_line(lines[i]);
    if (!read) {
      if (i + 1 == lines.size()) break;
      // Numbers count non-blank lines from 1, the version line included.
      return ReplyJson{fmt::format("trace line {}", i + 1), read.error().text()};
    }
    TraceLine& line = read.value();
    TraceCall call{text::ascii_lower(line.cmd), clip_trace_args(line.args), cut_text(line.file), line.line, false};
    // The first such call decides: "/src/app/CMakeLists.txt" gives "/src/app". Without one, no
    // call is marked as own.
    if (!facts.source_dir && call.cmd == "cmake_minimum_required") {
      const std::size_t slash = line.file.rfind('/');
      if (slash != std::string::npos) facts.source_dir = line.file.substr(0, slash);
    }
    raw_files.push_back(std::move(line.file));
    facts.calls.push_back(std::move(call));
  }
  if (facts.source_dir) {
    // The added slash keeps "/src/app2/x.cmake" from passing as part of "/src/app".
    const std::string prefix = *facts.source_dir + "/";
    for (std::size_t i = 0; i < facts.calls.size(); ++i) {
      const std::string& file = raw_files[i];
      facts.calls[i].own = file.starts_with(prefix) && file.find("/CMakeFiles/") == std::string::npos &&
                           file.find("/_deps/") == std::string::npos;
    }
  }
  return facts;
}

}  // namespace yarvo::cmakeapi
