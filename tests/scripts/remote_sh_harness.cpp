/*
 * Runs a helper script, in its shell or PowerShell form, in child processes with their own home,
 * temporary directory and cleared environment, and hands tests the exit status, output and error
 * text. Helper turns a verb's words into an argv and adds the environment; the process then either
 * runs to completion on fixed input or is started as a Running, which a test can feed bit by bit.
 * Both ways end in verb_result, which cuts the frame mark off a verb's output. The remaining
 * functions prepare files and input streams and split manifest answers into records.
 */
#include "scripts/remote_sh_harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "base/base64.hpp"
#include "helper/embedded.hpp"
#include "helper/psquote.hpp"
#include "helper/remote.hpp"
#include "helper/remote_ps.hpp"
#include "helper/shell.hpp"
#include "support/sshd_fixture.hpp"
#include "sync/sync.hpp"
#include "test_paths.hpp"

namespace yarvo::test::remote_sh {

namespace {

// Used for sourcing the script from disk; verbs get theirs from remote::bash_script_b64() instead.
const char* const kScriptPath = YARVO_HELPER_SCRIPTS_DIR "/remote.sh";

// Reads until end of file or an error other than EINTR, then closes the descriptor.
void read_all(spawn::Fd& fd, std::string& into) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  fd.reset();
}

// The mark counts only at the very first byte of a verb's output. If anything was printed before
// it, framed stays false and the output is returned untouched.
Result verb_result(std::uint32_t status, std::string out, std::string err, bool verb) {
  Result r{static_cast<int>(status), std::move(out), std::move(err), false};
  if (verb && r.out.starts_with(kFrameMark)) {
    r.framed = true;
    r.out.erase(0, kFrameMark.size());
  }
  return r;
}

}  // namespace

// Comment lines become empty lines instead of vanishing, so the line count is kept. Carriage
// returns before a newline go, and a last line without a newline gains one: "a\r\n  # b\nc"
// becomes "a\n\nc\n". Any line whose first non-blank character is '#' is blanked, a shebang
// included.
std::string blanked_body(std::string_view script) {
  std::string body;
  std::size_t pos = 0;
  while (pos < script.size()) {
    const std::size_t end = script.find('\n', pos);
    std::string_view line = script.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? script.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] != '#') body.append(line);
    body.push_back('\n');
  }
  return body;
}

std::string remote_command(const std::vector<std::string>& words) {
  // The script travels compressed, as the tool sends it: uncompressed it
  // would not fit one argument of the remote shell.
  std::string words_text = "printf '\\001yarvo-frame\\n'\nset --";
  // Quoting keeps each word one positional parameter. The whole text is then base64, which has no
  // quote characters, so it can sit inside the single quotes of the outer bash -c.
  for (const auto& w : words) words_text += " " + shell::quote(w);
  words_text += "\n";
  // The first eval prints the mark and sets the positional parameters, and only then is the script
  // unpacked and evaluated in the same bash, where it finds the words as its own arguments.
  return "bash -c 'eval \"$(printf %s " + base64::encode(words_text) + " | base64 -d)\"; s=$(printf %s " +
         remote::bash_script_b64() + " | base64 -d | gzip -dc); eval \"$s\"' yarvo";
}

// ---- processes -------------------------------------------------------------------

Running::Running(spawn::Child child, bool verb) : child_(std::move(child)), verb_(verb) {
  // Each pipe has its own thread from the start, since a child blocked on one full pipe would
  // never finish the other. The threads write out_ and err_ through this, so those strings may be
  // read only after the joins.
  out_reader_ = std::thread([this] { read_all(child_.stdout_pipe(), out_); });
  err_reader_ = std::thread([this] { read_all(child_.stderr_pipe(), err_); });
}

// The kill comes first because the readers return only once the write ends of their pipes are
// closed. After wait() the threads are already joined, hence the joinable checks.
Running::~Running() {
  child_.kill(SIGKILL);
  close_input();
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  (void)child_.wait();
}

// Repeats after short writes until all bytes are in the pipe. False means a write error, such as
// EPIPE from a child that has gone; part of the bytes may have been delivered by then.
bool Running::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(child_.stdin_pipe().get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Running::close_input() { child_.stdin_pipe().reset(); }

bool Running::ended() const {
  // WNOWAIT keeps the child reapable so wait() still gets its status.
  siginfo_t info{};
  // While the child runs, WNOHANG makes waitid succeed and leave si_pid at 0, so the comparison
  // below is false. A failing waitid counts as ended, which keeps wait() from polling for nothing.
  if (::waitid(P_PID, static_cast<id_t>(child_.pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  return info.si_pid == child_.pid();
}

// Closes stdin first, as a child reading to end of file would otherwise never finish. May be
// called once only, because it joins both readers.
Result Running::wait() {
  close_input();
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!ended()) {
    if (std::chrono::steady_clock::now() > until) {
      // A timeout fails the test but still falls through, so the output gathered so far is
      // returned with the result.
      ADD_FAILURE() << "process " << child_.pid() << " did not end within " << kPatience.count() << " s; killed";
      child_.kill(SIGKILL);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const auto status = child_.wait();
  out_reader_.join();
  err_reader_.join();
  // 255 stands for a child whose status could not be had.
  return verb_result(status ? status.value() : 255u, out_, err_, verb_);
}

// ---- the fake helper ---------------------------------------------------------------

const char* script_name(Script script) { return script == Script::Sh ? "Sh" : "Ps"; }

// Returns an empty string when no executable is found. PATH is searched first, then the .NET tools
// directory.
std::string pwsh_path() {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  std::size_t pos = 0;
  while (pos <= dirs.size()) {
    // The clamp to size() ends the loop: for "a:b" the ends are 1 and 3, and pos then becomes 4.
    // Without it, npos + 1 would wrap to 0 and start over.
    const std::size_t end = std::min(dirs.find(':', pos), dirs.size());
    const std::string dir = dirs.substr(pos, end - pos);
    if (!dir.empty() && ::access((dir + "/pwsh").c_str(), X_OK) == 0) return dir + "/pwsh";
    pos = end + 1;
  }
  const char* home = std::getenv("HOME");
  if (home != nullptr) {
    const std::string tool = std::string(home) + "/.dotnet/tools/pwsh";
    if (::access(tool.c_str(), X_OK) == 0) return tool;
  }
  return {};
}

bool pwsh_required() { return ::yarvo::testing::under_ci(); }

std::string no_pwsh_message() {
  return std::string(pwsh_required() ? "CI=true and pwsh is not installed" : "pwsh is not installed") +
         ": the PowerShell script tests need PowerShell 7 as pwsh on PATH or in ~/.dotnet/tools; install the .NET "
         "SDK (dotnet), then run scripts/setup.sh, which installs it as a .NET global tool";
}

Helper::Helper(Script script)
    : script_(script), home_(dir_.path() / "home"), scratch_(dir_.path() / "scratch") {
  // A writer whose process stopped reading must get EPIPE, not die.
  spawn::ignore_sigpipe();
  fs::create_directories(home_);
  fs::create_directories(scratch_);
  fs::create_directories(tmp());
  // Only PowerShell needs the script on disk, since the shell form carries it in the command line.
  if (script_ == Script::Ps) testing::write_file(ps_script(), yarvo::embedded::remote_ps1);
}

fs::path Helper::ps_script() const {
  // Where the install command puts it: local application data, which is
  // ~/.local/share for PowerShell off Windows.
  return home_ / ".local/share/yarvo" / ("remote-" + remote::ps_script_id() + ".ps1");
}

// The exec flag affects the shell form only.
std::vector<std::string> Helper::verb_argv(const std::vector<std::string>& words, bool exec) const {
  // The login's umask is fixed here: what the job and the synced files get
  // from it must not hang on the umask the tests were started with.
  if (script_ == Script::Sh) {
    return {"/bin/sh", "-c", std::string("umask 022; ") + (exec ? "exec " : "") + remote_command(words)};
  }
  // The stub's call: the script with each word single-quoted, then its code.
  std::string call = "& " + psquote::ps_quote(ps_script().string());
  for (const auto& w : words) call += " " + psquote::ps_quote(w);
  // With -Command, pwsh would otherwise reduce the script's exit code to 0 or 1.
  call += "; exit $LASTEXITCODE";
  return {pwsh_path(), "-NoLogo", "-NoProfile", "-NonInteractive", "-Command", call};
}

// Gives the verb as one line for a shell. The shell form already ends in such text; the PowerShell
// argv has to be quoted word by word.
std::string Helper::verb_text(const std::vector<std::string>& words) const {
  const std::vector<std::string> argv = verb_argv(words, false);
  if (script_ == Script::Sh) return argv.back();
  std::string text;
  for (const auto& a : argv) text += (text.empty() ? "" : " ") + shell::quote(a);
  return text;
}

// The argv must not be empty, as its first element is the program. Nothing is inherited except the
// variables copied here.
spawn::ChildCommand Helper::command(std::vector<std::string> argv) const {
  spawn::ChildCommand c(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
  c.env_clear = true;
  const char* path = std::getenv("PATH");
  c.set_env("HOME", home_.string());
  c.set_env("TMPDIR", tmp().string());
  // The prefix is joined without a separator, so a non-empty path_front_ has to end in a colon.
  c.set_env("PATH", path_front_ + (path != nullptr ? path : "/usr/bin:/bin"));
  c.set_env("LANG", "C.UTF-8");
  if (script_ == Script::Ps) {
    c.set_env("POWERSHELL_TELEMETRY_OPTOUT", "1");
    c.set_env("POWERSHELL_UPDATECHECK", "Off");
    c.set_env("DOTNET_CLI_TELEMETRY_OPTOUT", "1");
    if (const char* root = std::getenv("DOTNET_ROOT")) c.set_env("DOTNET_ROOT", root);
  }
  for (const auto& [k, v] : env_) c.set_env(k, v);
  return c;
}

Result Helper::run(std::vector<std::string> argv, std::string_view input, bool verb) const {
  testing::ProcessResult p = testing::run_process(command(std::move(argv)), input);
  return verb_result(p.status, std::move(p.out), std::move(p.err), verb);
}

Result Helper::call(const std::vector<std::string>& words, std::string_view input) const {
  return run(verb_argv(words, false), input, true);
}

std::unique_ptr<Running> Helper::start(const std::vector<std::string>& words) const {
  // `exec` so that the process id is the script's own bash.
  spawn::ChildCommand c = command(verb_argv(words, true));
  // Running needs all three pipes: stdin for write(), the other two for its reader threads.
  c.in = c.out = c.err = spawn::Stdio::Pipe;
  auto child = spawn::spawn_locked(c);
  if (!child) throw std::runtime_error("cannot start /bin/sh: " + child.error().message());
  return std::make_unique<Running>(std::move(child.value()), true);
}

// Loads the script into the same shell that runs the snippet, so the snippet can use what the
// script defines. The output is not checked for a frame mark.
Result Helper::source_and_run(const std::string& snippet, std::string_view input) const {
  if (script_ == Script::Ps) {
    return run({pwsh_path(), "-NoLogo", "-NoProfile", "-NonInteractive", "-Command",
                ". " + psquote::ps_quote(ps_script().string()) + "\n" + snippet},
               input, false);
  }
  return run({"bash", "-c", "source " + shell::quote(kScriptPath) + "\n" + snippet}, input, false);
}

Result Helper::shell(const std::string& command, std::string_view input) const {
  return run({"/bin/sh", "-c", command}, input, false);
}

// ---- fixtures ------------------------------------------------------------------------

void put_file(const fs::path& path, std::string_view content, fs::perms mode) {
  testing::write_file(path, content);
  // Set after writing, so the umask has no say in the final mode.
  fs::permissions(path, mode);
}

// Uses lstat, so a symlink gives its own inode, not its target's. 0 means the path could not be
// examined.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// Changes the content while size, mode and modification time stay as they were. The new content
// must be as long as the old, or the last assertion fails. A failed ASSERT leaves only this
// function, not the calling test.
void rewrite_keeping_stamp(const fs::path& path, const std::string& content) {
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  put_file(path, content, fs::perms(st.st_mode & 07777));
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  struct stat after {};
  ASSERT_EQ(::lstat(path.c_str(), &after), 0);
  ASSERT_EQ(after.st_size, st.st_size);
}

std::string gnu_tar(const Helper& helper, const fs::path& dir, const std::vector<std::string>& members) {
  // What the client sends when nothing changed: the two end blocks alone.
  if (members.empty()) return std::string(1024, '\0');
  // Owner and group are fixed at 0 so the archive does not depend on who runs the tests. With
  // --no-recursion a directory adds just its own entry, so its files must be listed as members
  // too.
  std::string cmd = "tar --format=gnu --owner=0 --group=0 --numeric-owner --no-recursion -C " +
                    shell::quote(dir.string()) + " -cf - --";
  for (const auto& m : members) cmd += " " + shell::quote(m);
  Result r = helper.shell(cmd);
  EXPECT_EQ(r.code, 0) << r.err;
  return r.out;
}

// Every path is terminated, the last one included: {"a", "b"} gives four bytes, and an empty list
// gives none.
std::string nul_list(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) {
    out += p;
    out.push_back('\0');
  }
  return out;
}

// Records end in NUL and hold six tab-separated fields. A malformed one is reported as a test
// failure and left out, while parsing goes on.
std::vector<ManifestRecord> parse_manifest(std::string_view answer) {
  std::vector<ManifestRecord> records;
  std::size_t pos = 0;
  while (pos < answer.size()) {
    std::size_t end = answer.find('\0', pos);
    EXPECT_NE(end, std::string_view::npos) << "manifest record without NUL";
    if (end == std::string_view::npos) end = answer.size();
    const std::string_view rec = answer.substr(pos, end - pos);
    pos = end + 1;
    std::vector<std::string> fields;
    std::size_t start = 0;
    // Stops after five tabs, so the sixth field takes the rest, further tabs included:
    // "a\tb\tc\td\te\tf\tg" ends in the field "f\tg".
    while (fields.size() < 5) {
      const std::size_t tab = rec.find('\t', start);
      if (tab == std::string_view::npos) break;
      fields.emplace_back(rec.substr(start, tab - start));
      start = tab + 1;
    }
    fields.emplace_back(rec.substr(start));
    EXPECT_EQ(fields.size(), 6u) << "malformed record: " << rec;
    if (fields.size() != 6) continue;
    records.push_back({fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]});
  }
  return records;
}

// Indexes the records by path, leaving out type "G". If a path occurs twice, the later record
// wins.
std::map<std::string, ManifestRecord> manifest_files(std::string_view answer) {
  std::map<std::string, ManifestRecord> files;
  for (auto& r : parse_manifest(answer)) {
    if (r.type != "G") files[r.path] = r;
  }
  return files;
}

}  // namespace yarvo::test::remote_sh
