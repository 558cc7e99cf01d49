/*
 * Decodes JSON text into the typed records through one table and one reader function per record.
 * The table (a Shape) lists the keys, and the reader's callback receives a key's position in that
 * list and fills the matching field. Readers call each other for nested records, so each stands
 * after those it uses. The exported functions at the end hand a whole text and the outermost
 * reader to read_top, the one place where a failure becomes a returned error.
 */
#include "doctor/cmakeapi/records.hpp"

#include <array>
#include <limits>

namespace yarvo::cmakeapi {

namespace {

namespace js = jsonstrict;
using js::Value;

// A number past 64 bits is no integer these records know: "invalid type".
std::uint64_t read_number(const Value& value) {
  return js::read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "an integer from 0 to 18446744073709551615",
                           js::TooLarge::InvalidType);
}

std::optional<std::string> read_optional_string(const Value& value) {
  return js::read_optional(value, js::read_string);
}

// The shape of a record: label, keys in declared order, required flags. An
// array form must hold every required field, so the flags serve both forms.
template <std::size_t N>
struct Shape {
  std::string_view label;
  // A key's position here is the index the reader's callback tests, so reordering or inserting a
  // key means changing the numbers in that callback as well.
  std::array<std::string_view, N> keys;
  std::array<bool, N> required;

  js::RecordShape get() const { return js::RecordShape{label, keys, required, required}; }
};

// Starts from a value-initialised record, so a key that is not required and not given leaves its
// default: 0, an empty string or list, or no value. The readers return plain records without an
// error part; failures surface at js::read in read_top.
template <class T, std::size_t N, class F>
T read_shaped(const Value& value, const Shape<N>& shape, F&& field) {
  T out{};
  js::read_record(value, shape.get(), [&](std::size_t index, const Value& v) { field(out, index, v); });
  return out;
}

// Serves two places: CMake's own version, whose "string" is shown to the user, and an index
// object's version, of which only "major" is used. That is why "string" is not required.
const Shape<2> kVersion{"struct Version", {"major", "string"}, {true, false}};
Version read_version(const Value& value) {
  return read_shaped<Version>(value, kVersion, [](Version& out, std::size_t i, const Value& v) {
    if (i == 0) out.major = read_number(v);
    if (i == 1) out.string = read_optional_string(v);
  });
}

const Shape<1> kIndexGenerator{"struct IndexGenerator", {"name"}, {true}};
IndexGenerator read_index_generator(const Value& value) {
  // With a single key the index can only be 0, so the callback leaves it unnamed. A second key in
  // such a record needs the index tested, or both values would land in one field.
  return read_shaped<IndexGenerator>(value, kIndexGenerator, [](IndexGenerator& out, std::size_t, const Value& v) {
    out.name = js::read_string(v);
  });
}

// Neither key is required: an index that lacks them still reads, and the facts then have no CMake
// version or generator.
const Shape<2> kIndexCmake{"struct IndexCmake", {"version", "generator"}, {false, false}};
IndexCmake read_index_cmake(const Value& value) {
  return read_shaped<IndexCmake>(value, kIndexCmake, [](IndexCmake& out, std::size_t i, const Value& v) {
    if (i == 0) out.version = js::read_optional(v, read_version);
    if (i == 1) out.generator = js::read_optional(v, read_index_generator);
  });
}

// All three are needed by read_file_api: the kind selects the decoder, the version's major is
// checked against it, and the file name leads to the body.
const Shape<3> kIndexObject{"struct IndexObject", {"kind", "version", "jsonFile"}, {true, true, true}};
IndexObject read_index_object(const Value& value) {
  return read_shaped<IndexObject>(value, kIndexObject, [](IndexObject& out, std::size_t i, const Value& v) {
    if (i == 0) out.kind = js::read_string(v);
    if (i == 1) out.version = read_version(v);
    // Kept as CMake wrote it; reply_file checks the name before it is looked up.
    if (i == 2) out.json_file = js::read_string(v);
  });
}

// "cmake" must be present even though both of its own members may be missing.
const Shape<2> kIndex{"struct Index", {"cmake", "objects"}, {true, true}};
Index read_index_value(const Value& value) {
  return read_shaped<Index>(value, kIndex, [](Index& out, std::size_t i, const Value& v) {
    if (i == 0) out.cmake = read_index_cmake(v);
    if (i == 1) out.objects = js::read_list(v, read_index_object);
  });
}

// Each field may be absent on its own, and absence is kept apart from an empty string up to
// CompilerFact.
const Shape<3> kToolchainCompiler{"struct ToolchainCompiler", {"id", "version", "path"}, {false, false, false}};
ToolchainCompiler read_toolchain_compiler(const Value& value) {
  return read_shaped<ToolchainCompiler>(value, kToolchainCompiler,
                                        [](ToolchainCompiler& out, std::size_t i, const Value& v) {
                                          if (i == 0) out.id = read_optional_string(v);
                                          if (i == 1) out.version = read_optional_string(v);
                                          if (i == 2) out.path = read_optional_string(v);
                                        });
}

// A language without "compiler" is accepted and later gives a compiler fact with id, version and
// path unset.
const Shape<2> kToolchainEntry{"struct ToolchainEntry", {"language", "compiler"}, {true, false}};
ToolchainEntry read_toolchain_entry(const Value& value) {
  return read_shaped<ToolchainEntry>(value, kToolchainEntry, [](ToolchainEntry& out, std::size_t i, const Value& v) {
    if (i == 0) out.language = js::read_string(v);
    if (i == 1) out.compiler = js::read_optional(v, read_toolchain_compiler);
  });
}

const Shape<1> kToolchains{"struct Toolchains", {"toolchains"}, {true}};
Toolchains read_toolchains_value(const Value& value) {
  return read_shaped<Toolchains>(value, kToolchains, [](Toolchains& out, std::size_t, const Value& v) {
    out.toolchains = js::read_list(v, read_toolchain_entry);
  });
}

// Properties are name and value pairs; the one called HELPSTRING tells a package's configuration
// directory from other "_DIR" entries.
const Shape<2> kCacheProperty{"struct CacheProperty", {"name", "value"}, {true, true}};
CacheProperty read_cache_property(const Value& value) {
  return read_shaped<CacheProperty>(value, kCacheProperty, [](CacheProperty& out, std::size_t i, const Value& v) {
    if (i == 0) out.name = js::read_string(v);
    if (i == 1) out.value = js::read_string(v);
  });
}

// The flags follow the key order: only "properties" may be missing.
const Shape<4> kCacheEntry{"struct CacheEntry", {"name", "type", "value", "properties"}, {true, true, true, false}};
CacheEntry read_cache_entry(const Value& value) {
  return read_shaped<CacheEntry>(value, kCacheEntry, [](CacheEntry& out, std::size_t i, const Value& v) {
    if (i == 0) out.name = js::read_string(v);
    if (i == 1) out.type = js::read_string(v);
    if (i == 2) out.value = js::read_string(v);
    // A null is taken like an absent key and leaves the list empty. The other lists in these
    // records go to read_list without this test.
    if (i == 3 && !v.is_null()) out.properties = js::read_list(v, read_cache_property);
  });
}

// The number of entries is not limited here; read_file_api compares it with kMaxCacheEntries once
// the reply is decoded.
const Shape<1> kCache{"struct Cache", {"entries"}, {true}};
Cache read_cache_value(const Value& value) {
  return read_shaped<Cache>(value, kCache, [](Cache& out, std::size_t, const Value& v) {
    out.entries = js::read_list(v, read_cache_entry);
  });
}

// The codemodel only points at a target. Its link details are in the reply this name leads to,
// which read_target decodes.
const Shape<1> kCodemodelTarget{"struct CodemodelTarget", {"jsonFile"}, {true}};
CodemodelTarget read_codemodel_target(const Value& value) {
  return read_shaped<CodemodelTarget>(value, kCodemodelTarget, [](CodemodelTarget& out, std::size_t, const Value& v) {
    out.json_file = js::read_string(v);
  });
}

// A configuration without "targets" reads as one with none and adds nothing to the target count.
const Shape<1> kCodemodelConfig{"struct CodemodelConfig", {"targets"}, {false}};
CodemodelConfig read_codemodel_config(const Value& value) {
  return read_shaped<CodemodelConfig>(value, kCodemodelConfig, [](CodemodelConfig& out, std::size_t, const Value& v) {
    out.targets = js::read_list(v, read_codemodel_target);
  });
}

// A multi-config generator lists several configurations here, each with its own targets.
const Shape<1> kCodemodel{"struct Codemodel", {"configurations"}, {true}};
Codemodel read_codemodel_value(const Value& value) {
  return read_shaped<Codemodel>(value, kCodemodel, [](Codemodel& out, std::size_t, const Value& v) {
    out.configurations = js::read_list(v, read_codemodel_config);
  });
}

// The role is required because the text alone does not tell whether it is a library or a flag; the
// caller keeps the role "libraries".
const Shape<2> kFragment{"struct Fragment", {"fragment", "role"}, {true, true}};
Fragment read_fragment(const Value& value) {
  return read_shaped<Fragment>(value, kFragment, [](Fragment& out, std::size_t i, const Value& v) {
    if (i == 0) out.fragment = js::read_string(v);
    if (i == 1) out.role = js::read_string(v);
  });
}

// Without "commandFragments" the list stays empty and the target yields no libraries.
const Shape<1> kTargetLink{"struct TargetLink", {"commandFragments"}, {false}};
TargetLink read_target_link(const Value& value) {
  return read_shaped<TargetLink>(value, kTargetLink, [](TargetLink& out, std::size_t, const Value& v) {
    out.command_fragments = js::read_list(v, read_fragment);
  });
}

// A target that is not linked has no "link". It stays without a value, and read_codemodel_targets
// passes over it.
const Shape<1> kTarget{"struct Target", {"link"}, {false}};
Target read_target_value(const Value& value) {
  return read_shaped<Target>(value, kTarget, [](Target& out, std::size_t, const Value& v) {
    out.link = js::read_optional(v, read_target_link);
  });
}

// Only the major decides whether parse_trace can go on, so a "minor" beside it is skipped as an
// unknown member.
const Shape<1> kTraceVersionNumber{"struct TraceVersionNumber", {"major"}, {true}};
TraceVersionNumber read_trace_version_number(const Value& value) {
  return read_shaped<TraceVersionNumber>(value, kTraceVersionNumber,
                                         [](TraceVersionNumber& out, std::size_t, const Value& v) {
                                           out.major = read_number(v);
                                         });
}

// The trace's first line looks like {"version":{"major":1,"minor":2}}: the number sits one level
// down, hence two records for one value.
const Shape<1> kTraceVersion{"struct TraceVersion", {"version"}, {true}};
TraceVersion read_trace_version_value(const Value& value) {
  return read_shaped<TraceVersion>(value, kTraceVersion, [](TraceVersion& out, std::size_t, const Value& v) {
    out.version = read_trace_version_number(v);
  });
}

// A call must name its command and file. Missing arguments read as an empty list and a missing
// line number as 0.
const Shape<4> kTraceLine{"struct TraceLine", {"cmd", "args", "file", "line"}, {true, false, true, false}};
TraceLine read_trace_line_value(const Value& value) {
  return read_shaped<TraceLine>(value, kTraceLine, [](TraceLine& out, std::size_t i, const Value& v) {
    if (i == 0) out.cmd = js::read_string(v);
    if (i == 1) out.args = js::read_list(v, js::read_string);
    if (i == 2) out.file = js::read_string(v);
    if (i == 3) out.line = read_number(v);
  });
}

// The decoder runs inside js::read and fills out. Reading *out afterwards relies on the callback
// having run whenever no error is returned, so the error must be tested first.
template <class T, class F>
Read<T> read_top(std::string_view text, F&& decode) {
  std::optional<T> out;
  if (auto error = js::read(text, [&](const Value& root) { out = decode(root); })) return std::move(*error);
  return std::move(*out);
}

}  // namespace

// Each exported reader fixes the record type and its outermost decoder; the text is one complete
// JSON value.
Read<Index> read_index(std::string_view text) { return read_top<Index>(text, read_index_value); }
Read<Toolchains> read_toolchains(std::string_view text) { return read_top<Toolchains>(text, read_toolchains_value); }
Read<Cache> read_cache(std::string_view text) { return read_top<Cache>(text, read_cache_value); }
Read<Codemodel> read_codemodel(std::string_view text) { return read_top<Codemodel>(text, read_codemodel_value); }
Read<Target> read_target(std::string_view text) { return read_top<Target>(text, read_target_value); }
Read<TraceVersion> read_trace_version(std::string_view text) {
  return read_top<TraceVersion>(text, read_trace_version_value);
}
Read<TraceLine> read_trace_line(std::string_view text) { return read_top<TraceLine>(text, read_trace_line_value); }

}  // namespace yarvo::cmakeapi
