/*
 * Turns the reply files of one build into a single FileApiFacts. read_file_api picks the newest
 * index, follows its objects to their reply bodies through reply_file, decodes those with the
 * record readers and folds what they say into the facts. A codemodel leads one step further, to
 * one reply per target, from whose link fragments the libraries come. The first reply that is
 * absent, unreadable or over a limit ends the reading with an error, and the facts gathered so far
 * are dropped.
 */
#include "doctor/cmakeapi/fileapi.hpp"

#include <array>
#include <cstdint>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "doctor/cmakeapi/records.hpp"

namespace yarvo::cmakeapi {

namespace {

// Counted in decoded characters, not bytes, so a cut text can be longer than 300 bytes.
constexpr std::size_t kCutCharacters = 300;

std::optional<std::string> cut_optional(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return cut_text(*text);
}

// "json" after the name's last "." (a leading "." is no extension).
bool is_index_name(std::string_view name) {
  if (!name.starts_with("index-")) return false;
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "json";
}

// The one major version in which each kind is read. No value means the kind is unknown here and
// read_file_api skips the object; a known kind with another major is an error instead.
std::optional<std::uint64_t> major_read(std::string_view kind) {
  if (kind == "cache" || kind == "codemodel") return 2;
  if (kind == "toolchains" || kind == "cmakeFiles") return 1;
  return std::nullopt;
}

// Ties a record reader's error to the reply it came from, since the reader sees only the text and
// not the file's name.
template <class T>
Result<T> parsed(Read<T> read, std::string_view file) {
  if (!read) return ReplyJson{std::string(file), read.error().text()};
  return std::move(read).value();
}

// Expects the bare name, without "-l" or "lib", and compares it exactly: "stdc++" matches,
// "libstdc++" does not.
bool is_runtime_library(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kRuntime{"c",    "m",     "dl",     "rt",     "gcc",    "c++",
                                                             "util", "gcc_s", "stdc++", "c++abi", "atomic", "pthread"};
  for (std::string_view runtime : kRuntime) {
    if (name == runtime) return true;
  }
  return false;
}

// find_package's own mark on the entry it keeps for a package's
// configuration directory. A Find module's PATH entries (ZLIB_INCLUDE_DIR)
// also end in "_DIR" but carry their find_path documentation instead.
bool names_package_config_dir(const CacheEntry& entry, std::string_view package) {
  constexpr std::string_view kHelp = "The directory containing a CMake configuration file for ";
  for (const CacheProperty& property : entry.properties) {
    if (property.name != "HELPSTRING") continue;
    const std::string_view help = property.value;
    // The length is compared first, so substr cannot start past the end and nothing may stand
    // between the name and the closing dot. For the package "fmt" the text must be kHelp followed
    // by "fmt." exactly. The first HELPSTRING decides; later ones are not looked at.
    return help.size() == kHelp.size() + package.size() + 1 && help.starts_with(kHelp) &&
           help.substr(kHelp.size(), package.size()) == package && help.ends_with('.');
  }
  return false;
}

void read_cache_entries(const Cache& cache, FileApiFacts& facts) {
  constexpr std::string_view kFetchPrefix = "FETCHCONTENT_SOURCE_DIR_";
  for (const CacheEntry& entry : cache.entries) {
    const std::string_view name = entry.name;
    // FetchContent upper-cases the name in this variable, so "FETCHCONTENT_SOURCE_DIR_JSON" is
    // kept as "JSON" whatever the project's spelling was.
    if (name.size() >= kFetchPrefix.size() && name.starts_with(kFetchPrefix)) {
      facts.fetched.insert(cut_text(name.substr(kFetchPrefix.size())));
      continue;
    }
    // More than four bytes, so that a name remains once "_DIR" is taken off.
    if (entry.type == "PATH" && name.ends_with("_DIR") && name.size() > 4) {
      const std::string_view prefix = name.substr(0, name.size() - 4);
      if (!prefix.starts_with("CMAKE_") && !prefix.starts_with("FETCHCONTENT_") && !prefix.starts_with("CPM_") &&
          names_package_config_dir(entry, prefix)) {
        // find_package leaves "<Name>_DIR-NOTFOUND" as the value when it found no configuration;
        // such an entry is kept with found set to false.
        facts.package_dirs.push_back(PackageDir{cut_text(prefix), !entry.value.ends_with("-NOTFOUND")});
      }
      continue;
    }
    // The test below wants the type FILEPATH, so entries of a four-letter type such as BOOL can
    // leave here without changing the result.
    if (entry.type.size() == 4) continue;
    if (entry.type == "FILEPATH" && entry.value.ends_with("-NOTFOUND") && name.ends_with("_EXECUTABLE")) {
      if (name == "GIT_EXECUTABLE") facts.missing_tools.insert("git");
      if (name == "DOXYGEN_EXECUTABLE") facts.missing_tools.insert("doxygen");
      if (name == "PKG_CONFIG_EXECUTABLE") facts.missing_tools.insert("pkg-config");
    }
  }
}

// The value true carries nothing; callers look only at the error. Targets of all configurations
// are gathered first, so the limit is checked before a single target reply is decoded. A target
// present in two configurations counts twice, but its libraries merge in the set. The pointers
// refer into codemodel, which must stay unchanged meanwhile.
Result<bool> read_codemodel_targets(const Files& files, const Codemodel& codemodel, FileApiFacts& facts) {
  std::vector<const CodemodelTarget*> targets;
  for (const CodemodelConfig& config : codemodel.configurations) {
    for (const CodemodelTarget& target : config.targets) targets.push_back(&target);
  }
  if (targets.size() > kMaxTargets) return TooLarge{"the codemodel"};
  for (const CodemodelTarget* target : targets) {
    auto body = reply_file(files, target->json_file);
    if (!body) return std::move(body).error();
    auto read = parsed(read_target(body.value()), target->json_file);
    if (!read) return std::move(read).error();
    if (!read.value().link) continue;
    for (const Fragment& fragment : read.value().link->command_fragments) {
      // Other roles hold flags and search paths, which name no library.
      if (fragment.role != "libraries") continue;
      if (auto library = library_of_fragment(fragment.fragment)) facts.libraries.insert(std::move(*library));
    }
  }
  return true;
}

}  // namespace

// Moves on by the size of each decoded character, so the cut does not split one, and sanitises
// only what is left after the cut.
std::string cut_text(std::string_view text) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < kCutCharacters && pos < text.size(); ++n) pos += utf8::decode(text, pos).size;
  return text::sanitize(text.substr(0, pos));
}

// The view points into files and is valid only while that map keeps the entry. A refused name is
// cut and sanitised before it goes into the error; a valid one is short plain ASCII and goes in as
// it is.
Result<std::string_view> reply_file(const Files& files, std::string_view name) {
  if (!valid_name(name)) return MissingReply{cut_text(name)};
  const auto found = files.find(std::string(name));
  if (found == files.end()) return MissingReply{std::string(name)};
  return std::string_view(found->second);
}

// "-lssl" gives "ssl". "/usr/lib/libcrypto.so.3" loses its directories, then "lib", then
// everything from ".so" on, which leaves "crypto"; "/usr/lib/libz.a" gives "z". What remains must
// be 1 to 60 bytes of the allowed characters, so "-l" alone and "-l:libz.a" give none.
std::optional<std::string> library_of_fragment(std::string_view fragment) {
  const std::string_view text = utf8::trim_white_space(fragment);
  std::string candidate;
  if (text.starts_with("-l")) {
    candidate = text.substr(2);
  } else if (text.starts_with("/usr/") || text.starts_with("/lib")) {
    std::string_view base = text.substr(text.rfind('/') + 1);
    if (!base.starts_with("lib")) return std::nullopt;
    base.remove_prefix(3);
    if (const std::size_t so = base.find(".so"); so != std::string_view::npos) base = base.substr(0, so);
    while (base.ends_with(".a")) base.remove_suffix(2);
    candidate = base;
  } else {
    return std::nullopt;
  }
  if (candidate.empty() || candidate.size() > 60 || is_runtime_library(candidate)) return std::nullopt;
  for (char c : candidate) {
    if (!text::is_ascii_alnum(c) && c != '+' && c != '-' && c != '.' && c != '_') return std::nullopt;
  }
  return candidate;
}

Result<FileApiFacts> read_file_api(const Files& files) {
  const std::string* index_name = nullptr;
  // The map is ordered by name, so walking it backwards meets the greatest index name first.
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    if (is_index_name(it->first)) {
      index_name = &it->first;
      break;
    }
  }
  if (index_name == nullptr) return MissingReply{"index-*.json"};
  auto index = parsed(read_index(files.at(*index_name)), *index_name);
  if (!index) return std::move(index).error();

  FileApiFacts facts;
  const IndexCmake& cmake = index.value().cmake;
  if (cmake.version && cmake.version->string) facts.cmake_version = cut_text(*cmake.version->string);
  if (cmake.generator) facts.generator = cut_text(cmake.generator->name);

  for (const IndexObject& object : index.value().objects) {
    const auto major = major_read(object.kind);
    if (!major) continue;
    if (object.version.major != *major) return UnreadMajor{cut_text(object.kind), object.version.major};
    // Fetched for "cmakeFiles" too, although no branch below decodes it: a known object whose
    // reply is absent is an error.
    auto body = reply_file(files, object.json_file);
    if (!body) return std::move(body).error();
    if (object.kind == "cache") {
      auto cache = parsed(read_cache(body.value()), object.json_file);
      if (!cache) return std::move(cache).error();
      if (cache.value().entries.size() > kMaxCacheEntries) return TooLarge{"the cache reply"};
      read_cache_entries(cache.value(), facts);
    } else if (object.kind == "codemodel") {
      auto codemodel = parsed(read_codemodel(body.value()), object.json_file);
      if (!codemodel) return std::move(codemodel).error();
      auto targets = read_codemodel_targets(files, codemodel.value(), facts);
      if (!targets) return std::move(targets).error();
    } else if (object.kind == "toolchains") {
      auto toolchains = parsed(read_toolchains(body.value()), object.json_file);
      if (!toolchains) return std::move(toolchains).error();
      for (const ToolchainEntry& entry : toolchains.value().toolchains) {
        // The limit spans all toolchains objects of the index. Unlike too many targets or cache
        // entries, further compilers are dropped without an error.
        if (facts.compilers.size() == kMaxCompilers) break;
        CompilerFact compiler{cut_text(entry.language), std::nullopt, std::nullopt, std::nullopt};
        if (entry.compiler) {
          compiler.id = cut_optional(entry.compiler->id);
          compiler.version = cut_optional(entry.compiler->version);
          compiler.path = cut_optional(entry.compiler->path);
        }
        facts.compilers.push_back(std::move(compiler));
      }
    }
  }
  return facts;
}

}  // namespace yarvo::cmakeapi
