#pragma once
// Drives scripts/remote.sh the way a Unix helper receives it: comment lines
// blanked, the frame-mark line and a `set --` line in front, Base64-encoded
// and evaluated by `bash -c 'eval ...' yarvo` under /bin/sh, with HOME set to
// a temporary directory of the test's own.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "helper/spawn.hpp"
#include "support/process.hpp"

namespace yarvo::test::remote_sh {

namespace fs = std::filesystem;
using testing::read_file;

inline constexpr std::string_view kFrameMark = "\x01yarvo-frame\n";

// The script with every line whose first non-blank character is "#" emptied.
std::string blanked_body(std::string_view script);
// The remote command text for a verb and its words.
std::string remote_command(const std::vector<std::string>& words);

struct Result {
  int code = -1;        // exit status, 128+N for a signal
  std::string out;      // stdout (after the frame mark for verbs)
  std::string err;      // stderr
  bool framed = false;  // stdout began with the frame mark
};

// A started process whose stdin is a pipe the test feeds; its outputs are
// collected by two reader threads.
class Running {
 public:
  Running(spawn::Child child, bool verb);
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running();

  pid_t pid() const { return child_.pid(); }
  // Writes all bytes; false when the process closed its input.
  bool write(std::string_view bytes);
  void close_input();
  // Whether the process has ended (it stays reapable by wait()).
  bool ended() const;
  // Closes the input, waits (killing it after kPatience) and collects output.
  Result wait();

 private:
  spawn::Child child_;
  bool verb_;
  std::string out_, err_;
  std::thread out_reader_, err_reader_;
};

// Which helper script a fake helper runs: remote.sh under bash, or the
// installed remote.ps1 under pwsh, called the way its stub calls it.
enum class Script { Sh, Ps };
const char* script_name(Script script);

// pwsh on PATH, else the .NET global tool in ~/.dotnet/tools; empty when
// neither exists.
std::string pwsh_path();

// On CI (CI=true) every PowerShell test has to run: a machine without pwsh
// fails them there, and only skips them elsewhere.
bool pwsh_required();
// Why a PowerShell test cannot run here, and what to install.
std::string no_pwsh_message();

// Ends the calling test (or SetUp) when pwsh cannot be found: a failure
// under CI=true, a skip with its reason otherwise.
#define YARVO_NEED_PWSH()                                                                  \
  do {                                                                                     \
    if (::yarvo::test::remote_sh::pwsh_path().empty()) {                                          \
      if (::yarvo::test::remote_sh::pwsh_required()) FAIL() << ::yarvo::test::remote_sh::no_pwsh_message(); \
      GTEST_SKIP() << ::yarvo::test::remote_sh::no_pwsh_message();                                \
    }                                                                                      \
  } while (false)

// One fake helper: its own home directory and scratch space.
class Helper {
 public:
  explicit Helper(Script script = Script::Sh);
  const fs::path& home() const { return home_; }
  const fs::path& scratch() const { return scratch_; }
  // The helper's TMPDIR: what a verb ended hard leaves there goes with the
  // test's own folder.
  fs::path tmp() const { return dir_.path() / "tmp"; }
  Script script() const { return script_; }
  // Where remote.ps1 is installed for this helper.
  fs::path ps_script() const;

  // Runs one verb to its end with `input` on its stdin.
  Result call(const std::vector<std::string>& words, std::string_view input = {}) const;
  // Starts one verb and leaves its input open.
  std::unique_ptr<Running> start(const std::vector<std::string>& words) const;
  // Runs a snippet with the script sourced (single functions): bash for
  // remote.sh, PowerShell with remote.ps1 dot-sourced.
  Result source_and_run(const std::string& snippet, std::string_view input = {}) const;
  // Runs a plain shell command (tar, bash -n ...), no script involved.
  Result shell(const std::string& command, std::string_view input = {}) const;
  // Puts a directory of stand-in programs in front of the helper's PATH.
  void prepend_path(const fs::path& dir) { path_front_ = dir.string() + ":" + path_front_; }
  // A variable of the helper's own environment, for every later call.
  void set_env(std::string key, std::string value) { env_.emplace_back(std::move(key), std::move(value)); }
  // One verb as a shell command, called the way the helper gets it (for a
  // test that starts it from a shell of its own).
  std::string verb_text(const std::vector<std::string>& words) const;
  // `/bin/sh -c TEXT` with the helper's environment, not yet started.
  spawn::ChildCommand shell_command(const std::string& text) const { return command({"/bin/sh", "-c", text}); }

 private:
  spawn::ChildCommand command(std::vector<std::string> argv) const;
  Result run(std::vector<std::string> argv, std::string_view input, bool verb) const;
  std::vector<std::string> verb_argv(const std::vector<std::string>& words, bool exec) const;

  Script script_;
  testing::TempDir dir_{"yarvo-remote-sh"};
  fs::path home_, scratch_;
  std::string path_front_;
  std::vector<std::pair<std::string, std::string>> env_;
};

// ---- fixtures ----------------------------------------------------------------

// Writes a file (parents created) with the given permission bits.
void put_file(const fs::path& path, std::string_view content, fs::perms mode = fs::perms(0644));
ino_t inode_of(const fs::path& path);
// What a job that keeps time stamps does (cp -p, tar x, rsync -t): new
// content of the same size, then the file's own modification time and mode
// put back to the nanosecond, so its record is as before.
void rewrite_keeping_stamp(const fs::path& path, const std::string& content);
using testing::set_mtime;

// A GNU tar archive of the listed members of `dir` (no directory entries,
// owner and group 0), as the client sends it.
std::string gnu_tar(const Helper& helper, const fs::path& dir, const std::vector<std::string>& members);
// NUL-terminated path list.
std::string nul_list(const std::vector<std::string>& paths);

struct ManifestRecord {
  std::string type, size, mtime, mode, link, path;
};
// Parses manifest records; the generation record keeps type "G".
std::vector<ManifestRecord> parse_manifest(std::string_view answer);
// path -> record, generation record left out.
std::map<std::string, ManifestRecord> manifest_files(std::string_view answer);

// How long a test waits for a helper process before it calls it stuck. A
// run forks about a hundred processes; on a loaded machine (ctest -j, a
// two-core CI runner) that alone can take a minute, and a deadline is only
// ever reached when something is wrong.
inline constexpr std::chrono::seconds kPatience{150};

// Polls `done` every few milliseconds until it holds, for up to kPatience.
template <class F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace yarvo::test::remote_sh
