/*
 * Combines the File API facts, the configure trace, CMake's messages and the exit code, each of
 * which may be absent, into one verdict per package. The helpers first extract names from the
 * trace and the messages; package_verdicts then feeds them source by source into merge_verdict,
 * which joins entries of the same name. The source that names a package first supplies the text
 * saying where it was seen, so the order of the steps shows in the result. A fixed table links
 * CMake names, libraries and pkg-config modules to installable packages.
 */
#include "doctor/cmakeapi/verdicts.hpp"

#include <fmt/format.h>

#include <array>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace yarvo::cmakeapi {

namespace {

// Packages the project asks for that are no system package to install:
// tools, language runtimes and parts of the compiler.
constexpr std::array<std::string_view, 7> kNotPackages{"git",     "java",    "ruby",       "perl",
                                                       "openmp",  "threads", "cudatoolkit"};

bool not_a_package(std::string_view name) {
  for (std::string_view excluded : kNotPackages) {
    if (text::names_equal(name, excluded)) return true;
  }
  return false;
}

// Exact comparison, used for pkg-config modules; holds_folded below goes through text::names_equal
// and serves CMake package names.
bool holds(const std::vector<std::string>& names, std::string_view name) {
  for (const std::string& held : names) {
    if (held == name) return true;
  }
  return false;
}

bool holds_folded(const std::vector<std::string>& names, std::string_view name) {
  for (const std::string& held : names) {
    if (text::names_equal(held, name)) return true;
  }
  return false;
}

bool white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The words of a text joined by single spaces.
std::string joined_words(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && white(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !white(text[i])) ++i;
    if (i > start) {
      if (!out.empty()) out += ' ';
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

// A text without a slash comes back whole; one that ends in a slash gives an empty string.
std::string after_last_slash(std::string_view text) {
  const std::size_t slash = text.rfind('/');
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

// An empty cell means the package has no name of that sort. Both the searched name and the cell
// are tested for this, or an empty name would match such a row. The first matching row wins, and
// the pointer stays valid because the table is static and const.
const DevPackage* by_column(std::string_view DevPackage::*column, std::string_view name) {
  if (name.empty()) return nullptr;
  for (const DevPackage& row : dev_packages()) {
    if (!(row.*column).empty() && text::names_equal(row.*column, name)) return &row;
  }
  return nullptr;
}

// Tries the forms of a CPM call in turn: an explicit NAME, a single short spec, then a repository
// argument. For "gh:fmtlib/fmt#10.1.0" the part up to the colon goes, then the owner, then
// everything from "#" on, which leaves "fmt". The caller still has to check the result, which can
// be empty.
std::optional<std::string> cpm_name(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "NAME") continue;
    // A NAME without a usable value ends the search; the other forms are not tried.
    if (i + 1 >= args.size() || args[i + 1].empty()) return std::nullopt;
    return args[i + 1];
  }
  if (args.size() == 1) {
    std::string_view spec = args.front();
    for (char c : spec) {
      if (white(c)) return std::nullopt;
    }
    if (const std::size_t colon = spec.find(':'); colon != std::string_view::npos) spec.remove_prefix(colon + 1);
    std::string name = after_last_slash(spec);
    if (const std::size_t cut = name.find_first_of("#@"); cut != std::string::npos) name.resize(cut);
    return name;
  }
  // Stops one short of the end because the value follows its keyword: after GITHUB_REPOSITORY,
  // "fmtlib/fmt" gives "fmt".
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "GITHUB_REPOSITORY" || args[i] == "GITLAB_REPOSITORY") return after_last_slash(args[i + 1]);
  }
  return std::nullopt;
}

}  // namespace

// The first three columns are the names searched for: CMake package, library, pkg-config module.
// The other three are the names to install, and one cell may hold two packages separated by a
// space. Verdicts keep pointers to these rows, so the table must not change after it is built.
const std::vector<DevPackage>& dev_packages() {
  static const std::vector<DevPackage> kRows{
      {"GTest", "gtest", "gtest", "libgtest-dev", "gtest-devel", "gtest"},
      {"GMock", "gmock", "gmock", "libgmock-dev", "gmock-devel", "gtest"},
      {"Catch2", "", "catch2", "catch2", "catch2-devel", "catch2"},
      {"benchmark", "benchmark", "benchmark", "libbenchmark-dev", "google-benchmark-devel", "benchmark"},
      {"ZLIB", "z", "zlib", "zlib1g-dev", "zlib-devel", "zlib"},
      {"BZip2", "bz2", "bzip2", "libbz2-dev", "bzip2-devel", "bzip2"},
      {"LibLZMA", "lzma", "liblzma", "liblzma-dev", "xz-devel", "xz"},
      {"OpenSSL", "ssl", "openssl", "libssl-dev", "openssl-devel", "openssl"},
      {"CURL", "curl", "libcurl", "libcurl4-openssl-dev", "libcurl-devel", "curl"},
      {"Boost", "boost_system", "", "libboost-all-dev", "boost-devel", "boost"},
      {"Protobuf", "protobuf", "protobuf", "libprotobuf-dev protobuf-compiler", "protobuf-devel", "protobuf"},
      {"fmt", "fmt", "fmt", "libfmt-dev", "fmt-devel", "fmt"},
      {"spdlog", "spdlog", "spdlog", "libspdlog-dev", "spdlog-devel", "spdlog"},
      {"Eigen3", "", "eigen3", "libeigen3-dev", "eigen3-devel", "eigen"},
      {"nlohmann_json", "", "nlohmann_json", "nlohmann-json3-dev", "json-devel", "nlohmann-json"},
      {"yaml-cpp", "yaml-cpp", "yaml-cpp", "libyaml-cpp-dev", "yaml-cpp-devel", "yaml-cpp"},
      {"PNG", "png", "libpng", "libpng-dev", "libpng-devel", "libpng"},
      {"JPEG", "jpeg", "libjpeg", "libjpeg-dev", "libjpeg-turbo-devel", "libjpeg-turbo"},
      {"SQLite3", "sqlite3", "sqlite3", "libsqlite3-dev", "sqlite-devel", "sqlite"},
      {"LibXml2", "xml2", "libxml-2.0", "libxml2-dev", "libxml2-devel", "libxml2"},
      {"SDL2", "SDL2", "sdl2", "libsdl2-dev", "SDL2-devel", "sdl2"},
      {"OpenGL", "GL", "gl", "libgl-dev", "mesa-libGL-devel", "libglvnd"},
      {"GLEW", "GLEW", "glew", "libglew-dev", "glew-devel", "glew"},
      {"TBB", "tbb", "tbb", "libtbb-dev", "tbb-devel", "onetbb"},
      {"LAPACK", "lapack", "lapack", "liblapack-dev", "lapack-devel", "lapack"},
      {"BLAS", "blas", "blas", "libblas-dev", "blas-devel", "blas"},
      {"Python3", "", "python3", "python3-dev", "python3-devel", "python"},
      {"PkgConfig", "", "", "pkg-config", "pkgconf-pkg-config", "pkgconf"},
      {"Doxygen", "", "", "doxygen", "doxygen", "doxygen"},
  };
  return kRows;
}

const DevPackage* dev_package_by_cmake(std::string_view name) { return by_column(&DevPackage::cmake, name); }

const DevPackage* dev_package_by_pkg_config(std::string_view module) {
  return by_column(&DevPackage::pkg_config, module);
}

const DevPackage* dev_package_by_library(std::string_view library) {
  // Boost is split into many libraries but has one row, so "boost_filesystem" and its siblings
  // lead there.
  if (library.size() > 5 && library.starts_with("boost_")) return dev_package_by_cmake("Boost");
  // libcrypto belongs to OpenSSL, whose row lists only "ssl". Library names are compared exactly
  // in the loop below.
  if (library == "crypto") library = "ssl";
  for (const DevPackage& row : dev_packages()) {
    if (!row.library.empty() && row.library == library) return &row;
  }
  return nullptr;
}

// Accepts 1 to 60 bytes of ASCII letters, digits, "+", "-", "." and "_". "yaml-cpp" passes;
// "Boost::system" fails on its colons.
bool valid_package_name(std::string_view name) {
  if (name.empty() || name.size() > 60) return false;
  for (char c : name) {
    if (!text::is_ascii_alnum(c) && c != '+' && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// The first spelling is kept: a later name that text::names_equal finds equal is not added.
void add_package_name(std::vector<std::string>& names, std::string_view name) {
  if (valid_package_name(name) && !holds_folded(names, name)) names.emplace_back(name);
}

std::vector<std::string> missing_from_messages(std::string_view stderr_text) {
  // CMake wraps long messages over indented lines, so a phrase may be broken anywhere between
  // words. With the white space reduced to single spaces the phrases below match in one piece.
  const std::string text = joined_words(stderr_text);
  std::vector<std::string> names;
  constexpr std::string_view kNotFound = "Could NOT find ";
  for (std::size_t at = text.find(kNotFound); at != std::string::npos; at = text.find(kNotFound, at + 1)) {
    const std::size_t start = at + kNotFound.size();
    // "Could NOT find ZLIB (missing: ZLIB_LIBRARY)" gives "ZLIB": the name ends at white space,
    // "(" or ":", or at the end of the text.
    std::size_t end = text.find_first_of(" \t\n\r\f\v(:", start);
    if (end == std::string::npos) end = text.size();
    add_package_name(names, std::string_view(text).substr(start, end - start));
  }
  for (std::string_view lead : {std::string_view("Could not find a package configuration file provided by \""),
                                std::string_view("Could not find a configuration file for package \"")}) {
    for (std::size_t at = text.find(lead); at != std::string::npos; at = text.find(lead, at + 1)) {
      const std::size_t start = at + lead.size();
      std::size_t end = text.find('"', start);
      // Without a closing quote the rest of the text is taken as the name; add_package_name
      // refuses it if it is too long or holds a space.
      if (end == std::string::npos) end = text.size();
      add_package_name(names, std::string_view(text).substr(start, end - start));
    }
  }
  return names;
}

// One entry per package, in the order of the first call. Only the project's own calls count, so a
// find_package made inside a fetched source or one of CMake's modules is left out.
std::vector<FindPackage> find_packages(const TraceFacts& trace) {
  std::vector<FindPackage> packages;
  for (const TraceCall& call : trace.calls) {
    if (!call.own || call.cmd != "find_package" || call.args.empty()) continue;
    const std::string& name = call.args.front();
    if (!valid_package_name(name)) continue;
    bool required = false;
    for (const std::string& arg : call.args) required = required || arg == "REQUIRED";
    std::optional<std::string> version;
    // A version is the second argument when it starts with a digit: find_package(Boost 1.70
    // REQUIRED) gives "1.70", find_package(fmt CONFIG) gives none.
    if (call.args.size() >= 2 && !call.args[1].empty() && text::is_digit(call.args[1].front())) {
      version = call.args[1];
    }
    const std::string where = fmt::format("{}:{}", after_last_slash(call.file), call.line);
    bool merged = false;
    for (FindPackage& known : packages) {
      if (text::names_equal(known.name, name)) {
        // One REQUIRED among several calls makes the package required; version and place stay
        // those of the first call.
        known.required = known.required || required;
        merged = true;
        break;
      }
    }
    if (!merged) packages.push_back(FindPackage{name, std::move(version), where, required});
  }
  return packages;
}

std::vector<std::string> pkg_modules(const TraceFacts& trace) {
  static constexpr std::array<std::string_view, 6> kKeywords{
      "REQUIRED", "QUIET", "GLOBAL", "NO_CMAKE_PATH", "NO_CMAKE_ENVIRONMENT_PATH", "IMPORTED_TARGET"};
  std::vector<std::string> modules;
  for (const TraceCall& call : trace.calls) {
    if (!call.own || (call.cmd != "pkg_check_modules" && call.cmd != "pkg_search_module")) continue;
    // Starts at 1 because the first argument is the prefix of the result variables, not a module.
    for (std::size_t i = 1; i < call.args.size(); ++i) {
      const std::string& arg = call.args[i];
      bool keyword = false;
      for (std::string_view k : kKeywords) keyword = keyword || arg == k;
      if (keyword) continue;
      // Cuts off a version condition: "gtk+-3.0>=3.22" gives "gtk+-3.0". Without such a character
      // the whole argument is the name.
      const std::string name = arg.substr(0, arg.find_first_of("<>=!"));
      if (valid_package_name(name) && !holds(modules, name)) modules.push_back(name);
    }
  }
  return modules;
}

std::vector<FetchedPackage> fetched_packages(const TraceFacts& trace) {
  std::vector<FetchedPackage> fetched;
  for (const TraceCall& call : trace.calls) {
    if (!call.own) continue;
    std::optional<std::string> name;
    std::string_view source;
    // The trace reader lower-cases commands, so these comparisons need lower-case literals
    // whatever the project wrote.
    if (call.cmd == "fetchcontent_declare" && !call.args.empty()) {
      name = call.args.front();
      source = "FetchContent";
    } else if (call.cmd == "cpmaddpackage" || call.cmd == "cpmfindpackage" || call.cmd == "cpmdeclarepackage") {
      name = cpm_name(call.args);
      source = "CPM";
    }
    if (!name || !valid_package_name(*name)) continue;
    bool known = false;
    // The first declaration of a name wins and keeps its source.
    for (const FetchedPackage& f : fetched) known = known || f.name == *name;
    if (!known) fetched.push_back(FetchedPackage{std::move(*name), std::string(source)});
  }
  return fetched;
}

// Missing overrides any earlier state, and an Undecided verdict takes whatever comes next. Found
// therefore gives way to Missing but not to Undecided, and Missing stays. Required is never taken
// back. An existing verdict keeps its own name, place and table row; the new ones are used only
// when no verdict has the name yet.
void merge_verdict(std::vector<PackageVerdict>& verdicts, std::string_view name, std::string where,
                   const DevPackage* package, bool required, PackageState state) {
  for (PackageVerdict& verdict : verdicts) {
    if (!text::names_equal(verdict.name, name)) continue;
    if (state == PackageState::Missing || verdict.state == PackageState::Undecided) verdict.state = state;
    verdict.required = verdict.required || required;
    return;
  }
  verdicts.push_back(PackageVerdict{std::string(name), std::move(where), package, required, state});
}

CmakeVerdicts package_verdicts(const std::optional<FileApiFacts>& file_api, const std::optional<TraceFacts>& trace,
                               const std::optional<std::string>& stderr_text, std::optional<std::int32_t> exit_code) {
  CmakeVerdicts out;
  if (file_api) {
    out.compilers = file_api->compilers;
    out.cmake_version = file_api->cmake_version;
  }
  out.configure_failed = exit_code && *exit_code != 0;
  const std::vector<std::string> missing = stderr_text ? missing_from_messages(*stderr_text) : std::vector<std::string>{};
  // Tells whether the absence of a complaint is evidence. With File API replies or exit code 0 it
  // is; after a failed or unknown run, CMake may have stopped before it reached the package.
  const bool silence_counts = file_api.has_value() || (exit_code && *exit_code == 0);

  if (trace) {
    for (const FindPackage& package : find_packages(*trace)) {
      if (not_a_package(package.name)) continue;
      PackageState state = PackageState::Undecided;
      const PackageDir* dir = nullptr;
      if (file_api) {
        for (const PackageDir& d : file_api->package_dirs) {
          if (text::names_equal(d.name, package.name)) {
            dir = &d;
            break;
          }
        }
      }
      // CMake's own message outranks the cache entry, and the entry outranks what silence
      // suggests.
      if (holds_folded(missing, package.name)) {
        state = PackageState::Missing;
      } else if (dir != nullptr) {
        state = dir->found ? PackageState::Found : PackageState::Missing;
      } else if (!silence_counts) {
        state = PackageState::Undecided;
      } else {
        // A required package that nobody complained about must have been found, while an optional
        // one can fail quietly and stays undecided.
        state = package.required ? PackageState::Found : PackageState::Undecided;
      }
      const std::string version = package.version ? " " + *package.version : std::string();
      merge_verdict(out.verdicts, package.name, fmt::format("find_package({}{}) at {}", package.name, version, package.where),
                    dev_package_by_cmake(package.name), package.required, state);
    }
    for (const std::string& module : pkg_modules(*trace)) {
      // Passed as not required, because pkg_modules returns names without their REQUIRED keyword.
      merge_verdict(out.verdicts, module, fmt::format("pkg_check_modules({})", module),
                    dev_package_by_pkg_config(module), false,
                    silence_counts ? PackageState::Found : PackageState::Undecided);
    }
    out.fetched = fetched_packages(*trace);
  }
  if (file_api) {
    // Comes after the trace, so a package seen there keeps its call as the place, and this loop
    // adds those known from the cache alone. A directory that was found does not lift an earlier
    // Missing.
    for (const PackageDir& dir : file_api->package_dirs) {
      if (not_a_package(dir.name)) continue;
      merge_verdict(out.verdicts, dir.name, fmt::format("{}_DIR in CMake's cache", dir.name),
                    dev_package_by_cmake(dir.name), false, dir.found ? PackageState::Found : PackageState::Missing);
    }
    // The weakest evidence, so it only adds packages that have no verdict yet and changes none.
    // With both "ssl" and "crypto" linked, the second finds the OpenSSL verdict the first one
    // added. Libraries without a table row are passed over.
    for (const std::string& library : file_api->libraries) {
      const DevPackage* row = dev_package_by_library(library);
      if (row == nullptr) continue;
      bool known = false;
      for (const PackageVerdict& v : out.verdicts) known = known || text::names_equal(v.name, row->cmake);
      if (known) continue;
      out.verdicts.push_back(PackageVerdict{std::string(row->cmake), fmt::format("a target links -l{}", library), row,
                                            false, PackageState::Found});
    }
    for (const std::string& name : file_api->fetched) {
      bool known = false;
      // Names from the cache are upper case, so they are compared with text::names_equal; an entry
      // from the trace stays and keeps its spelling and its source, such as CPM.
      for (const FetchedPackage& f : out.fetched) known = known || text::names_equal(f.name, name);
      if (!known) out.fetched.push_back(FetchedPackage{name, "FetchContent"});
    }
    out.missing_tools.assign(file_api->missing_tools.begin(), file_api->missing_tools.end());
  }
  // Adds the names that appear in the messages alone, for example when there is no trace. For a
  // package that already has a verdict, the merge sets it to Missing and required.
  for (const std::string& name : missing) {
    merge_verdict(out.verdicts, name, "find_package could not find it", dev_package_by_cmake(name), true,
                  PackageState::Missing);
  }
  return out;
}

}  // namespace yarvo::cmakeapi
