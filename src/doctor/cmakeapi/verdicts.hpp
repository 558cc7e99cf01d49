#pragma once
// One verdict per package a CMake project asks for (found, missing, or no
// telling), joined from the File API facts of a build, the trace of a
// configure and that configure's stderr, with the development package that
// provides it. Only the project's own calls count.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doctor/cmakeapi/fileapi.hpp"
#include "doctor/cmakeapi/trace.hpp"

namespace yarvo::cmakeapi {

// A row of the development-package table; an empty column cannot be found
// by that column.
struct DevPackage {
  std::string_view cmake;
  std::string_view library;
  std::string_view pkg_config;
  std::string_view apt;  // may name two packages, used whole
  std::string_view dnf;
  std::string_view pacman;
};

const std::vector<DevPackage>& dev_packages();
const DevPackage* dev_package_by_cmake(std::string_view name);
const DevPackage* dev_package_by_pkg_config(std::string_view module);
// "boost_*" is Boost's, "crypto" is OpenSSL's; else the exact library.
const DevPackage* dev_package_by_library(std::string_view library);

struct FindPackage {
  std::string name;
  std::optional<std::string> version;
  std::string where;  // "file:line"
  bool required = false;
  bool operator==(const FindPackage&) const = default;
};

struct FetchedPackage {
  std::string name;
  std::string source;  // "FetchContent" or "CPM"
  bool operator==(const FetchedPackage&) const = default;
};

// From strongest to weakest.
enum class PackageState { Missing, Found, Undecided };

struct PackageVerdict {
  std::string name;
  std::string where;
  const DevPackage* package = nullptr;
  bool required = false;
  PackageState state = PackageState::Undecided;
  bool operator==(const PackageVerdict&) const = default;
};

struct CmakeVerdicts {
  std::vector<CompilerFact> compilers;
  std::vector<PackageVerdict> verdicts;
  std::vector<FetchedPackage> fetched;
  std::vector<std::string> missing_tools;
  std::optional<std::string> cmake_version;
  bool configure_failed = false;
};

// A package name taken from CMake's output: 1 to 60 bytes of ASCII
// letters, digits, "+", "-", "." and "_".
bool valid_package_name(std::string_view name);

// Appends a valid name the list does not hold yet (ASCII case ignored).
void add_package_name(std::vector<std::string>& names, std::string_view name);

// The packages CMake's messages say it could not find.
std::vector<std::string> missing_from_messages(std::string_view stderr_text);

std::vector<FindPackage> find_packages(const TraceFacts& trace);
std::vector<std::string> pkg_modules(const TraceFacts& trace);
std::vector<FetchedPackage> fetched_packages(const TraceFacts& trace);

void merge_verdict(std::vector<PackageVerdict>& verdicts, std::string_view name, std::string where,
                   const DevPackage* package, bool required, PackageState state);

CmakeVerdicts package_verdicts(const std::optional<FileApiFacts>& file_api, const std::optional<TraceFacts>& trace,
                               const std::optional<std::string>& stderr_text, std::optional<std::int32_t> exit_code);

}  // namespace yarvo::cmakeapi
