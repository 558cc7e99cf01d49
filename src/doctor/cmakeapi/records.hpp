#pragma once
// The typed records of CMake's File API replies and of its json-v1 trace,
// read with the tool's strict JSON reader: members in any order, unknown
// members skipped whatever their shape, a field given twice refused, the
// first missing required field (in declared order) named, or an array of the
// fields in declared order. Every failure is one message with the line and
// column where reading stopped. Only the members the doctor uses are read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/jsonstrict.hpp"
#include "base/result.hpp"

namespace yarvo::cmakeapi {

struct Version {
  std::uint64_t major = 0;
  std::optional<std::string> string;
  bool operator==(const Version&) const = default;
};
struct IndexGenerator {
  std::string name;
  bool operator==(const IndexGenerator&) const = default;
};
struct IndexCmake {
  std::optional<Version> version;
  std::optional<IndexGenerator> generator;
  bool operator==(const IndexCmake&) const = default;
};
struct IndexObject {
  std::string kind;
  Version version;
  std::string json_file;
  bool operator==(const IndexObject&) const = default;
};
struct Index {
  IndexCmake cmake;
  std::vector<IndexObject> objects;
  bool operator==(const Index&) const = default;
};

struct ToolchainCompiler {
  std::optional<std::string> id;
  std::optional<std::string> version;
  std::optional<std::string> path;
  bool operator==(const ToolchainCompiler&) const = default;
};
struct ToolchainEntry {
  std::string language;
  std::optional<ToolchainCompiler> compiler;
  bool operator==(const ToolchainEntry&) const = default;
};
struct Toolchains {
  std::vector<ToolchainEntry> toolchains;
  bool operator==(const Toolchains&) const = default;
};

struct CacheProperty {
  std::string name;
  std::string value;
  bool operator==(const CacheProperty&) const = default;
};
struct CacheEntry {
  std::string name;
  std::string type;
  std::string value;
  std::vector<CacheProperty> properties;  // empty when absent
  bool operator==(const CacheEntry&) const = default;
};
struct Cache {
  std::vector<CacheEntry> entries;
  bool operator==(const Cache&) const = default;
};

struct CodemodelTarget {
  std::string json_file;
  bool operator==(const CodemodelTarget&) const = default;
};
struct CodemodelConfig {
  std::vector<CodemodelTarget> targets;
  bool operator==(const CodemodelConfig&) const = default;
};
struct Codemodel {
  std::vector<CodemodelConfig> configurations;
  bool operator==(const Codemodel&) const = default;
};

struct Fragment {
  std::string fragment;
  std::string role;
  bool operator==(const Fragment&) const = default;
};
struct TargetLink {
  std::vector<Fragment> command_fragments;
  bool operator==(const TargetLink&) const = default;
};
struct Target {
  std::optional<TargetLink> link;
  bool operator==(const Target&) const = default;
};

struct TraceVersionNumber {
  std::uint64_t major = 0;
  bool operator==(const TraceVersionNumber&) const = default;
};
struct TraceVersion {
  TraceVersionNumber version;
  bool operator==(const TraceVersion&) const = default;
};
struct TraceLine {
  std::string cmd;
  std::vector<std::string> args;
  std::string file;
  std::uint64_t line = 0;
  bool operator==(const TraceLine&) const = default;
};

template <class T>
using Read = base::Result<T, jsonstrict::ReadError>;

// One whole reply file, or one trace line.
Read<Index> read_index(std::string_view text);
Read<Toolchains> read_toolchains(std::string_view text);
Read<Cache> read_cache(std::string_view text);
Read<Codemodel> read_codemodel(std::string_view text);
Read<Target> read_target(std::string_view text);
Read<TraceVersion> read_trace_version(std::string_view text);
Read<TraceLine> read_trace_line(std::string_view text);

}  // namespace yarvo::cmakeapi
