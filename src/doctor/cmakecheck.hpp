#pragma once
// The CMake check of one helper: asks CMake itself, through the helper
// script's CMake verbs, what the project needs there. Always the newest File
// API replies an ordinary configure in the repository's slot trees left
// behind (one helper call, nothing run); with --configure also one traced
// configure of a snapshot in a scratch work directory of its own. The
// answers become a summary, one check per package CMake looked for, one per
// tool it did not find, and a WARN check for every step that could not be
// carried out. It never fails.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "doctor/cmakeapi/answer.hpp"
#include "doctor/cmakeapi/fileapi.hpp"
#include "config/config.hpp"
#include "doctor/check.hpp"
#include "error/error.hpp"
#include "helper/remote.hpp"
#include "sync/repo.hpp"
#include "error/miss.hpp"

namespace yarvo::doctor::cmakecheck {

// Whether the work tree's top level holds a regular file CMakeLists.txt.
bool is_cmake_project(const repo::Repo& repo);

// The copy step of a traced configure: brings the host's copy of the work
// tree into step under the run id (the run's own copy step, in the doctor).
using CopyStep =
    std::function<Result<void>(remote::HelperCall& helper, std::string_view host, std::string_view run_id)>;

struct Context {
  const Config& config;
  const repo::Repo& repo;
  bool configure = false;
  CopyStep copy;
  // The run id of a traced configure (run::new_configure_run_id).
  std::function<std::string()> run_id;
};

// What the check needs to know of the host.
struct Host {
  std::string name;
  bool windows = false;
  resolve::AddressSource source = resolve::AddressSource::Cached;
};

Checks check_cmake(const Context& context, remote::HelperCall& helper, const Host& host, const ProbeFacts& facts);

// The facts of one build's replies, or none after appending the WARN check
// "CMake replies" with the reader's error.
std::optional<cmakeapi::FileApiFacts> read_build_facts(const cmakeapi::Files& files, Checks& checks);

// The last 25 lines, joined by line feeds (a carriage return before a line
// feed dropped), with no line feed after the last.
std::string tail_lines(std::string_view text);

// "LANGUAGE ID VERSION" ("?" for no id), trimmed.
std::string compiler_label(const cmakeapi::CompilerFact& compiler);

}  // namespace yarvo::doctor::cmakecheck
