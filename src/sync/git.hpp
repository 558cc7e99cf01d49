#pragma once
// Every git process the tool starts: how one is prepared, how it is run and
// read, and the runs whose answers the rest of the tool asks for. Where the
// tool matches one of git's messages, git speaks under the C locale, so a
// translated git is understood as well as an English one.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "error/error.hpp"
#include "helper/spawn.hpp"

namespace yarvo::git {

// The one way a git process is prepared: no hooks, pager, file-system
// monitor, prompt or optional locks. Callers append their own arguments.
spawn::ChildCommand git_command();

// What one git process left: its exit code and both outputs, whole.
struct GitRun {
  std::uint32_t status = 0;
  std::string out;
  std::string err;
};

// Runs a prepared git with no input, reading both outputs; the system's
// error when it cannot be started or waited for.
spawn::OsResult<GitRun> run(spawn::ChildCommand command);

// Runs git in `dir` with `args`.
spawn::OsResult<GitRun> run_git(const std::filesystem::path& dir, const std::vector<std::string>& args);

// What a git fed from a file left: its exit code, its error output, and the
// error of writing its standard output away, if that failed.
struct Redirected {
  std::uint32_t status = 0;
  std::string err;
  std::error_code write_error;
};

// Runs a prepared git with `input` as its standard input and, when given,
// `output` receiving its standard output (else it goes nowhere). Input,
// output and the error stream each move on their own, so no full pipe can
// stall git.
spawn::OsResult<Redirected> run_redirected(spawn::ChildCommand command, const spawn::Fd& input,
                                           const spawn::Fd* output);

// git's bytes as text: decoded (invalid UTF-8 replaced) and trimmed.
std::string trimmed_text(std::string_view bytes);

// The Git error of a git that could not be run.
Error cannot_run_git(const std::error_code& error);

// Runs git in `dir`; a failed git is the Git error "git ARGS failed: ...".
Result<GitRun> git_checked(const std::filesystem::path& dir, const std::vector<std::string>& args);

// Runs git in `dir` and returns its standard output, decoded and trimmed.
Result<std::string> git_output(const std::filesystem::path& dir, const std::vector<std::string>& args);

// The top of the work tree that holds `dir`; nothing when `dir` lies in no
// git work tree, git's own error for any other failure.
Result<std::optional<std::filesystem::path>> show_toplevel(const std::filesystem::path& dir);

}  // namespace yarvo::git
