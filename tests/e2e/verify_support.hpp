#pragma once
// The built binary against one loopback helper whose sessions note each
// helper verb they are asked to run, for the end-to-end tests of copy
// verification and command translation.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/process.hpp"
#include "support/sshd_fixture.hpp"
#include "test_paths.hpp"

namespace yarvo::e2e {

namespace fs = std::filesystem;

inline std::string git(const fs::path& dir, const std::string& args) {
  auto r = testing::run_process(spawn::ChildCommand("sh", {"-c", "git -C \"$0\" " + args, dir.string()}));
  if (r.status != 0) ADD_FAILURE() << "git " << args << ": " << r.err;
  return r.out;
}

inline std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Replaces the bytes of a file in place with others of the same size and
// gives it back its modification time, so that nothing but its content
// tells it apart.
inline void tamper(const fs::path& file, const std::string& bytes) {
  const auto mtime = fs::last_write_time(file);
  ASSERT_EQ(fs::file_size(file), bytes.size()) << file;
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  fs::last_write_time(file, mtime);
}

// Writes a work tree's file an hour old. A file written just before a run
// goes to the helper with an earlier time than its own, so that the next
// run checks its content and then sets the copy's time, which rewrites the
// slot's copy: an edit of that copy made unseen (below) would be mended
// before anything looked at it.
inline void write_settled(const fs::path& file, const std::string& bytes) {
  testing::write_file(file, bytes);
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

// A slot file changed the way a faulty copy would change it, which nothing
// on the helper notices: new bytes of the same size and the old time (the
// tamper above), and the slot's own record of its last reconcile moved past
// the edit, as a clock stepped back would. `slot_file` lies in the slot
// tree `tree-<k>`, beside which those records are kept.
inline void tamper_unseen(const fs::path& slot_file, const std::string& bytes) {
  tamper(slot_file, bytes);
  fs::path tree = slot_file.parent_path();
  while (!tree.filename().string().starts_with("tree-") && tree.has_relative_path()) tree = tree.parent_path();
  const auto later = fs::file_time_type::clock::now() + std::chrono::minutes(10);
  for (const char* record : {".clean", ".slot"}) {
    const fs::path p = tree.string() + record;
    if (fs::exists(p)) fs::last_write_time(p, later);
  }
}

// Sh lines for a helper's wrapper that set `var` to the "set -- VERB ARGS"
// line of the session's helper payload, or the same line from a Windows
// helper's stub (an encoded PowerShell command; its words' quotes are
// dropped, which the ids and Base64 words a test looks at never hold);
// empty for any other session.
inline std::string helper_verb_line(const std::string& var) {
  return var + "=$(printf '%s' \"${SSH_ORIGINAL_COMMAND:-}\" | sed -n 's/.*printf %s \\([A-Za-z0-9+/=]*\\) | "
               "base64 -d.*/\\1/p' | base64 -d 2>/dev/null | grep -a '^set -- ')\n"
               "case ${SSH_ORIGINAL_COMMAND:-} in powershell\\ *' -EncodedCommand '*) " +
         var +
         "=$(printf '%s' \"${SSH_ORIGINAL_COMMAND##* }\" | base64 -d 2>/dev/null | tr -d '\\000\\047' | "
         "sed -n 's/.*& [$]p \\(.*\\); if [(][$]null -eq [$]LASTEXITCODE.*/set -- \\1/p') ;; esac\n";
}

// Makes every session of `box` first append the "set -- VERB ARGS" line of
// its helper payload to `log`. A run call opened before its words were known
// gets them on its input: its "set -- run ARGS" line is read from there, and
// the input passed on unchanged.
inline void note_helper_verbs(const testing::SshdFixture& box, const fs::path& log) {
  std::string wrapper = testing::read_file(box.wrapper_path());
  const std::string exec_line = "exec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\"";
  const auto at = wrapper.rfind(exec_line);
  ASSERT_NE(at, std::string::npos) << wrapper;
  const std::string quoted_log = "'" + log.string() + "'";
  wrapper.insert(at, helper_verb_line("noted") +
                     "if [ -n \"$noted\" ]; then printf '%s\\n' \"$noted\" >>" +
                         quoted_log +
                         "; fi\n"
                         "case $noted in 'set -- run-on-go'*) exec bash -c '\n"
                         "  IFS=\" \" read -r n b e || exit 0\n"
                         "  w=(); while [ ${#w[@]} -lt \"$n\" ]; do IFS= read -r -d \"\" x || exit 0; w+=(\"$x\"); done\n"
                         "  printf \"set -- %s\\n\" \"${w[*]}\" >>\"$0\"\n"
                         "  { printf \"%s %s\\n\" \"$n\" \"$b\"; printf \"%s\\0\" \"${w[@]}\"; exec cat; } | "
                         "/bin/sh -c \"$SSH_ORIGINAL_COMMAND\"' " +
                         quoted_log + " ;; esac\n");
  testing::write_file(box.wrapper_path(), wrapper, true);
}

// While it lives, every session of `box` whose helper payload is VERB runs
// the sh text `shell` instead (the payload itself is in
// $SSH_ORIGINAL_COMMAND, for `shell` to run when it likes); the wrapper is
// given back as it was at the end.
class VerbStandIn {
 public:
  VerbStandIn(const testing::SshdFixture& box, const std::string& verb, const std::string& shell)
      : box_(box), saved_(testing::read_file(box.wrapper_path())) {
    const std::string exec_line = "exec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\"";
    std::string wrapper = saved_;
    const auto at = wrapper.rfind(exec_line);
    if (at == std::string::npos) throw std::runtime_error("no exec line in the helper's wrapper");
    wrapper.insert(at, helper_verb_line("verb") +
                       "case $verb in 'set -- " + verb + " '*|'set -- " + verb + "') " + shell + " ;; esac\n");
    testing::write_file(box.wrapper_path(), wrapper, true);
  }
  ~VerbStandIn() { testing::write_file(box_.wrapper_path(), saved_, true); }
  VerbStandIn(const VerbStandIn&) = delete;
  VerbStandIn& operator=(const VerbStandIn&) = delete;

 private:
  const testing::SshdFixture& box_;
  std::string saved_;
};

// A helper that does VERB in full and then holds the call open for a minute,
// `mark` made meanwhile: a Ctrl-C can land while the call is in flight
// with what it made already there.
inline std::string finish_then_hold(const fs::path& mark) {
  return "/bin/sh -c \"$SSH_ORIGINAL_COMMAND\"; s=$?; : >'" + mark.string() + "'; sleep 60; exit $s";
}

// The noted lines of one verb.
inline std::vector<std::string> noted_calls(const fs::path& log, const std::string& verb) {
  std::vector<std::string> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("set -- " + verb + " ")) out.push_back(line);
  }
  return out;
}

// A first copy held back by a helper that takes its input slowly, about
// 20 KiB/s, a few megabytes in all: what the helper reads of the receive's
// input through `tool` (the session's `head -c` of a request, or the
// receive's own `tar`) comes in 8 KiB pieces. `mark` is made once the first
// piece went through. Every other use of the tool runs the real one.
inline std::string slow_reader(const std::string& tool, const fs::path& mark) {
  const std::string piece =
      "  n=$(dd bs=$b count=1 iflag=fullblock 2>&1 >&3 | sed -n 's/^\\([0-9]*\\)+\\([0-9]*\\) records in$/\\1\\2/p')\n"
      "  : >'" + mark.string() + "'\n"
      "  sleep 0.4\n";
  // The bin directory, first on the PATH, is left out of the real tool's.
  std::string script = "#!/bin/sh\nPATH=${PATH#*:}\n";
  if (tool == "head") {
    // Exactly the request's bytes, never one past them.
    script += "if [ $# -ne 2 ] || [ \"$1\" != -c ] || [ \"$2\" -lt 1000000 ]; then exec head \"$@\"; fi\n"
              "left=$2\n"
              "while [ \"$left\" -gt 0 ]; do\n"
              "  b=8192; if [ \"$left\" -lt 8192 ]; then b=$left; fi\n" +
              piece +
              "  if [ \"$n\" != 10 ]; then break; fi\n"
              "  left=$((left - b))\n"
              "done 3>&1\n";
  } else {
    script += "case \" $* \" in *' --index-file='*) ;; *) exec tar \"$@\" ;; esac\n"
              "b=8192\n"
              "while :; do\n" +
              piece +
              "  if [ \"$n\" = 00 ]; then break; fi\n"
              "done 3>&1 | tar \"$@\"\n";
  }
  return script;
}

// Now, as the clock ticks since boot that process start times count.
inline std::string ticks_now() {
  auto r = testing::run_process(
      spawn::ChildCommand("sh", {"-c", "s=$(cat /proc/$$/stat); s=${s##*) }; set -- $s; echo \"${20}\""}));
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

// Whether no process of the helper's sessions that started at `since`
// (ticks_now) or later runs any more: a receive that goes on after its
// client left, the slow reader feeding it. What an earlier test left
// running is not waited for.
inline bool helper_quiet(const testing::SshdFixture& box, const std::string& since) {
  const auto r = testing::run_process(spawn::ChildCommand(
      "sh", {"-c",
             "since=$1\n"
             "for p in $(grep -lzxF \"YARVO_FIXTURE_TAG=$0\" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3); do\n"
             "  s=$(cat \"/proc/$p/stat\" 2>/dev/null) || continue\n"
             "  s=${s##*) }; set -- $s\n"
             "  if [ \"${20:-0}\" -ge \"$since\" ]; then echo \"$p\"; fi\n"
             "done",
             box.dir().string(), since}));
  return r.out.empty();
}

// Which helper plays a host in a test that walks a road on both: a Unix one
// (remote.sh), or a Windows one played by pwsh off Windows, running the
// real remote.ps1 as the client installs it. What pwsh off Windows cannot
// play (the job object that ends a job's whole tree, the file system's
// change times) the script does without there, as it does on Linux: the
// job leads a process group of its own and every slot file counts as
// touched. Or a Unix one that is an ordinary helper (sshd as root with its
// defaults, a non-root account of its own, no wrapper) whose account logs
// in with bash, or with dash, or with dash under a /proc mounted hidepid=2.
// Nothing stands between sshd and such a helper's login shell, so the
// roads that need the fixture's wrapper (verbs stood in or noted, shims)
// are walked only by the others.
enum class HelperOs { Unix, Windows, AccountBash, AccountDash, AccountHidepid };

inline std::string PrintToString(HelperOs os) {
  switch (os) {
    case HelperOs::Unix: return "Unix";
    case HelperOs::Windows: return "Windows";
    case HelperOs::AccountBash: return "AccountBash";
    case HelperOs::AccountDash: return "AccountDash";
    case HelperOs::AccountHidepid: return "AccountHidepid";
  }
  return "?";
}

inline bool is_account(HelperOs os) {
  return os == HelperOs::AccountBash || os == HelperOs::AccountDash || os == HelperOs::AccountHidepid;
}

// The options that start the ordinary helper of `os` (an account row).
inline testing::SshdFixture::Options account_options(HelperOs os) {
  testing::SshdFixture::Options options;
  options.login_shell = os == HelperOs::AccountBash ? "/bin/bash" : "/bin/dash";
  options.hidepid = os == HelperOs::AccountHidepid;
  return options;
}

// Skips (fails under CI=true) an account row where no ordinary helper can
// be started.
#define YARVO_NEED_ACCOUNT_ROW(os)                                        \
  do {                                                                   \
    if (::yarvo::e2e::is_account(os)) {                                  \
      YARVO_NEED_ORDINARY_HELPER((os) == ::yarvo::e2e::HelperOs::AccountHidepid); \
    }                                                                    \
  } while (false)


class HelperRun : public ::testing::Test {
 protected:
  void SetUp() override {
    spawn::ignore_sigpipe();
    work_ = dir_.path() / "work";
    fs::create_directories(work_);
    git(work_, "init -q");
    write_settled(work_ / "a.txt", "good\n");
    git(work_, "add -A");
    box_ = testing::SshdFixture::start(options_);
    if (!pwsh_.empty()) box_->play_windows(pwsh_);
    testing::write_file(dir_.path() / "config" / "config.toml",
                        "[[host]]\nname = \"h1\"\naddress = \"" + box_->host() + "\"\nport = " +
                            std::to_string(box_->port()) + "\nuser = \"" + box_->user() + "\"\nidentity = \"" +
                            box_->identity_file().string() + "\"\n" + (pwsh_.empty() ? "" : "os = \"windows\"\n"));
    testing::write_file(dir_.path() / "config" / "known_hosts", box_->known_hosts_line("yarvo-h1"));
    note_verbs();
  }

  // An ordinary helper has no wrapper to note them: nothing is noted there.
  void note_verbs() {
    if (!box_->ordinary()) note_helper_verbs(*box_, calls_log());
  }
  // The verbs are noted from each login's command line; the verbs a helper
  // session serves travel over its input instead, so a test that counts
  // those turns sessions off.
  void one_process_per_call() { one_process_per_call_ = true; }

  fs::path calls_log() const { return box_->dir() / "calls.log"; }
  std::vector<std::string> calls(const std::string& verb) const { return noted_calls(calls_log(), verb); }
  void forget_calls() const { fs::remove(calls_log()); }

  testing::ProcessResult yarvo(std::vector<std::string> args, const std::string& log = "error") {
    return testing::run_process(yarvo_command(std::move(args), log));
  }
  // The binary as yarvo() runs it, for a test that starts it otherwise.
  spawn::ChildCommand yarvo_command(std::vector<std::string> args, const std::string& log = "error") const {
    spawn::ChildCommand c(YARVO_BINARY, std::move(args));
    c.env_clear = true;
    c.set_env("HOME", dir_.path().string());
    c.set_env("PATH", "/usr/local/bin:/usr/bin:/bin");
    c.set_env("YARVO_CONFIG_DIR", (dir_.path() / "config").string());
    c.set_env("YARVO_STATE_DIR", (dir_.path() / "state").string());
    c.set_env("NO_COLOR", "1");
    c.set_env("YARVO_LOG", log);
    if (one_process_per_call_) c.set_env("YARVO_NO_SESSION", "1");
    c.cwd = work_;
    return c;
  }

  fs::path helper_root() const { return box_->state_root() / ".cache/yarvo"; }
  // Outside the work tree, so that no later run syncs it.
  fs::path report_path() const { return dir_.path() / "r.json"; }

  // The first file under `dir` whose path ends in `tail`.
  static fs::path find_under(const fs::path& dir, const std::string& tail) {
    if (!fs::exists(dir)) return {};
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file() && e.path().string().ends_with(tail)) return e.path();
    }
    return {};
  }

  std::size_t work_dirs() const {
    const fs::path dir = helper_root() / "work";
    if (!fs::exists(dir)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }

  testing::TempDir dir_{"yarvo-e2e-verify"};
  fs::path work_;
  std::unique_ptr<testing::SshdFixture> box_;
  bool one_process_per_call_ = false;
  // Set before SetUp: the helper is a Windows one played by this pwsh, or
  // one started with these options (an ordinary one, say).
  std::string pwsh_;
  testing::SshdFixture::Options options_;
};

}  // namespace yarvo::e2e
