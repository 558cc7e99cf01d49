// The frame of the helper-side bash script: dispatch, exit codes, the state
// root and its marker, argument checks, strict mode and the shared functions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <thread>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "helper/embedded.hpp"
#include "helper/session.hpp"
#include "helper/shell.hpp"
#include "scripts/remote_sh_harness.hpp"
#include "support/session_answers.hpp"
#include "test_paths.hpp"

namespace yarvo::test::remote_sh {
namespace {

const std::string kMarker = "yarvo state; safe to delete with yarvo gc --all\n";
const std::string kForeign = " exists, is not empty and is not yarvo state; pick a dedicated remote_root\n";

enum class Root { Relative, Absolute };

struct FrameworkCase {
  std::string name;
  std::vector<std::string> words;  // "{root}" stands for the ROOT word
  Root root = Root::Absolute;
  // Entries put into the state root before the call: a name and a kind
  // ("file", "dir", "link" dangling).
  std::vector<std::pair<std::string, std::string>> entries;
  int code = 0;
  std::string out;
  std::string err;  // "{root}" stands for the absolute state root
  bool marked = false;
};

std::string fill(std::string text, const std::string& root) {
  const std::string key = "{root}";
  for (std::size_t p = text.find(key); p != std::string::npos; p = text.find(key, p + root.size())) {
    text.replace(p, key.size(), root);
  }
  return text;
}

std::vector<FrameworkCase> framework_cases() {
  const std::string bad_seed_words[] = {"../..", "aa", "aa/bb/cc", "./bb", "aa/..", "/aa", "aa/", "a b/cc", ""};
  std::vector<FrameworkCase> cases = {
      {"ping", {"ping"}, Root::Absolute, {}, 0, "yarvo-remote ok\n", "", false},
      {"no_verb", {}, Root::Absolute, {}, 125, "", "yarvo-remote: no verb\n", false},
      {"unknown_verb", {"frobnicate", "x"}, Root::Absolute, {}, 125, "", "yarvo-remote: unknown verb: frobnicate\n",
       false},
      {"verb_that_is_a_path", {"../ping"}, Root::Absolute, {}, 125, "", "yarvo-remote: unknown verb: ../ping\n", false},
      {"empty_verb", {""}, Root::Absolute, {}, 125, "", "yarvo-remote: unknown verb: \n", false},
      {"relative_root", {"manifest", "{root}", "aa/bb"}, Root::Relative, {}, 0, "", "", true},
      {"absolute_root", {"manifest", "{root}", "aa/bb"}, Root::Absolute, {}, 0, "", "", true},
      {"foreign_file", {"manifest", "{root}", "aa/bb"}, Root::Absolute, {{"notes.txt", "file"}}, 125, "",
       "yarvo-remote: {root}" + kForeign, false},
      {"foreign_dotfile", {"deletions", "{root}", "aa/bb", "1-2"}, Root::Absolute, {{".profile", "file"}}, 125, "",
       "yarvo-remote: {root}" + kForeign, false},
      {"foreign_dangling_link", {"changes", "{root}", "aa/bb", "1-2"}, Root::Absolute, {{"gone", "link"}}, 125, "",
       "yarvo-remote: {root}" + kForeign, false},
      {"foreign_double_dot_name", {"manifest", "{root}", "aa/bb"}, Root::Absolute, {{"..x", "file"}}, 125, "",
       "yarvo-remote: {root}" + kForeign, false},
      {"only_work_and_seed", {"manifest", "{root}", "aa/bb"}, Root::Absolute, {{"work", "dir"}, {"seed", "dir"}}, 0,
       "", "", true},
      {"every_owned_name", {"manifest", "{root}", "aa/bb"}, Root::Absolute,
       {{"cache", "dir"}, {"gpu", "dir"}, {"footprints", "dir"}, {"mempeaks", "dir"}, {"gc.lock", "file"},
        {"evicted.log", "file"}, {"wsl-drive", "file"}},
       0, "", "", true},
      {"marked_root_not_inspected", {"manifest", "{root}", "aa/bb"}, Root::Absolute,
       {{".yarvo-root", "marker"}, {"notes.txt", "file"}}, 0, "", "", true},
      {"deletions_empty_attempt", {"deletions", "{root}", "aa/bb", ""}, Root::Absolute, {}, 125, "",
       "yarvo-remote: deletions: bad attempt id\n", false},
      {"deletions_missing_attempt", {"deletions", "{root}", "aa/bb"}, Root::Absolute, {}, 125, "",
       "yarvo-remote: deletions: bad attempt id\n", false},
      {"changes_attempt_with_blank", {"changes", "{root}", "aa/bb", "1 2"}, Root::Absolute, {}, 125, "",
       "yarvo-remote: changes: bad attempt id\n", false},
      {"changes_attempt_with_slash", {"changes", "{root}", "aa/bb", "../x"}, Root::Absolute, {}, 125, "",
       "yarvo-remote: changes: bad attempt id\n", false},
      {"receive_bad_attempt", {"receive", "{root}", "aa/bb", "", "", "", "", "0", "a_b"}, Root::Absolute, {}, 125, "",
       "yarvo-remote: receive: bad attempt id\n", true},
      {"receive_bad_run_id", {"receive", "{root}", "aa/bb", "", "", "../x", "", "0", ""}, Root::Absolute, {}, 125, "",
       "yarvo-remote: receive: bad run id\n", false},
      {"receive_run_id_with_dot", {"receive", "{root}", "aa/bb", "", "", "a.b", "", "0", ""}, Root::Absolute, {}, 125,
       "", "yarvo-remote: receive: bad run id\n", false},
  };
  for (const std::string verb : {"manifest", "hashes", "deletions", "changes", "receive"}) {
    for (const auto& seed : bad_seed_words) {
      // Every form through the verbs that create the seed, two through the rest.
      if ((verb == "hashes" || verb == "deletions" || verb == "changes") && seed != "../.." && seed != "aa") continue;
      std::vector<std::string> words = {verb, "{root}", seed};
      if (verb == "deletions" || verb == "changes") words.push_back("1-2");
      if (verb == "receive") words.insert(words.end(), {"", "", "", "", "0", ""});
      cases.push_back({verb + "_bad_seed_" + std::to_string(&seed - bad_seed_words), words, Root::Absolute, {}, 125, "",
                       "yarvo-remote: " + verb + ": bad seed\n", false});
    }
  }
  return cases;
}

// Test names in ctest's listing, not a byte dump.
void PrintTo(const FrameworkCase& c, std::ostream* os) { *os << c.name; }

class Framework : public ::testing::TestWithParam<FrameworkCase> {};

TEST_P(Framework, ExitCodeOutputAndMarker) {
  const FrameworkCase& c = GetParam();
  Helper helper;
  const std::string root_word = c.root == Root::Relative ? "state/yarvo" : (helper.scratch() / "root").string();
  const fs::path root = c.root == Root::Relative ? helper.home() / "state/yarvo" : fs::path(root_word);
  for (const auto& [name, kind] : c.entries) {
    fs::create_directories(root);
    if (kind == "file") put_file(root / name, "mine\n");
    if (kind == "marker") put_file(root / name, kMarker);
    if (kind == "dir") fs::create_directories(root / name);
    if (kind == "link") fs::create_symlink("nowhere", root / name);
  }
  std::vector<std::string> words;
  for (const auto& w : c.words) words.push_back(fill(w, root_word));

  const Result r = helper.call(words);
  EXPECT_TRUE(r.framed);
  EXPECT_EQ(r.code, c.code);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, fill(c.err, root.string()));
  if (c.marked) {
    EXPECT_EQ(read_file(root / ".yarvo-root"), kMarker);
  } else {
    EXPECT_FALSE(fs::exists(root / ".yarvo-root"));
  }
  // A refused ROOT gets nothing of the tool's.
  if (c.err.find("pick a dedicated") != std::string::npos) {
    EXPECT_FALSE(fs::exists(root / "seed"));
  }
}

INSTANTIATE_TEST_SUITE_P(RemoteSh, Framework, ::testing::ValuesIn(framework_cases()),
                         [](const auto& info) { return info.param.name; });

// ---- the script text ---------------------------------------------------------------

TEST(RemoteShText, AsciiWithLineFeedsOnly) {
  const std::string_view s = yarvo::embedded::remote_sh;
  ASSERT_FALSE(s.empty());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    ASSERT_TRUE(c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7f)) << "byte " << int(c) << " at offset " << i;
  }
  EXPECT_EQ(s.back(), '\n');
}

TEST(RemoteShText, BashParsesItAndShellcheckIsClean) {
  Helper helper;
  const std::string path = shell::quote(YARVO_HELPER_SCRIPTS_DIR "/remote.sh");
  const Result parse = helper.shell("bash -n " + path);
  EXPECT_EQ(parse.code, 0) << parse.err;
  if (helper.shell("command -v shellcheck").code != 0) GTEST_SKIP() << "shellcheck is not installed";
  const Result check = helper.shell("shellcheck -s bash " + path);
  EXPECT_EQ(check.code, 0) << check.out << check.err;
}

TEST(RemoteShText, BlankingKeepsLineCountAndEmptiesOnlyComments) {
  const std::string body = blanked_body(yarvo::embedded::remote_sh);
  const std::string_view s = yarvo::embedded::remote_sh;
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), std::count(s.begin(), s.end(), '\n'));
  // The blanked body still parses: no here-document or quoted text lost a
  // line that began with "#".
  Helper helper;
  const Result parse = helper.shell("bash -n", body);
  EXPECT_EQ(parse.code, 0) << parse.err;
}

// The whole remote command is one argument of the remote shell, and Linux
// refuses a single argument of 131,072 bytes or more. Verbs yet to come add
// to this script, so the test uses the longest argument set of this file's
// verbs with a generous label.
TEST(RemoteShText, RemoteCommandFitsOneArgument) {
  const std::string label(600, 'A');
  const std::string command = remote_command({"receive", ".cache/yarvo", "0123456789abcdef/0123456789abcdef", label,
                                              "1797256189852125194-15375-16793", "1797256189-00000123-4242", label, "1",
                                              "1797256189-123456789"});
  EXPECT_LT(command.size(), 131072u) << "remote command is " << command.size() << " bytes";
  RecordProperty("remote_command_bytes", static_cast<int>(command.size()));
}

// ---- strict mode ---------------------------------------------------------------------

TEST(RemoteShStrict, UnexpectedFailureExits125WithOneLine) {
  Helper helper;
  // A failing command substitution fails in the subshell and again in the
  // caller; the user still sees one line.
  const Result r = helper.source_and_run("x=$(false)\necho not reached");
  EXPECT_EQ(r.code, 125);
  EXPECT_TRUE(std::regex_match(r.err, std::regex("yarvo-remote: failed at line [0-9]+\n"))) << r.err;
  EXPECT_EQ(r.out, "");
  const Result umask = helper.source_and_run("umask");
  EXPECT_EQ(umask.out, "0077\n");
}

// A verb's stderr is held while it runs: a failure folds what the command
// said into its one line, anything else reaches the caller in order, and no
// file of it is left behind.
TEST(RemoteShStrict, AVerbsStderrIsHeldAndHandedOn) {
  Helper helper;
  const fs::path tmp = helper.scratch() / "tmp";
  fs::create_directories(tmp);
  auto call = [&](const std::string& verbs, const std::string& words) {
    return helper.source_and_run("TMPDIR=" + shell::quote(tmp.string()) + "\n" + verbs + "main " + words);
  };
  const std::string verbs =
      "verb_fails() { echo out; echo 'first note' >&2; ls /nonexistent-yarvo >/dev/null; echo never; }\n"
      "verb_guarded() { echo one >&2; ls /nonexistent-yarvo 2>&1 >/dev/null | sed 's/^/said: /' >&2 || true; }\n"
      "verb_exits() { trap 'echo bye >&2' EXIT; echo said >&2; exit 3; }\n"
      "verb_dies() { echo before >&2; die 'refused'; }\n";
  Result r = call(verbs, "fails");
  EXPECT_EQ(r.code, 125);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex("yarvo-remote: failed at line [0-9]+: first note; ls: [^\n]*/nonexistent-yarvo[^\n]*\n")))
      << r.err;
  r = call(verbs, "guarded");
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(std::regex_match(r.err, std::regex("one\nsaid: ls: [^\n]*\n"))) << r.err;
  // A verb's own EXIT trap still writes after what it held.
  r = call(verbs, "exits");
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, "said\nbye\n");
  r = call(verbs, "dies");
  EXPECT_EQ(r.code, 125);
  EXPECT_EQ(r.err, "before\nyarvo-remote: refused\n");
  EXPECT_TRUE(eventually([&] { return fs::is_empty(tmp); }));
  // A failed command that says nothing still gives the bare line.
  r = call("verb_quiet() { false; }\n", "quiet");
  EXPECT_TRUE(std::regex_match(r.err, std::regex("yarvo-remote: failed at line [0-9]+\n"))) << r.err;
  // No room for the held file: stderr flows as it always did.
  r = helper.source_and_run("TMPDIR=/nonexistent-yarvo\n" + verbs + "main dies");
  EXPECT_EQ(r.err, "before\nyarvo-remote: refused\n");
}

TEST(RemoteShStrict, SourcingDefinesWithoutDispatching) {
  Helper helper;
  const Result r = helper.source_and_run("declare -F verb_ping main die >/dev/null && echo defined");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "defined\n");
}

// ---- the session verb ------------------------------------------------------------------

// Answers of a session's output, in the line framing.
std::vector<session::Answer> session_answers(std::string_view out) {
  return yarvo::testing::session_answers(out, session::Framing::Lines);
}

// Each verb of a session runs as it would in a process of its own: a
// failure the ERR trap catches, an exit with its EXIT trap, bytes of input
// with NULs in them; and two verbs never draw the same random numbers.
TEST(RemoteShSession, AVerbEndsAsItWouldAlone) {
  Helper helper;
  const std::string verbs =
      "verb_failing() { x=$(true); false; echo never; }\n"
      "verb_nested() { ( false; echo never ); echo never either; }\n"
      "verb_trapped() { trap 'echo bye >&2' EXIT; echo out; exit 3; }\n"
      "verb_echo() { cat; printf '[%s]' \"$@\"; }\n"
      "verb_random() { echo \"$RANDOM $RANDOM\"; }\n";
  const struct {
    std::vector<std::string> words;
    std::string input;
  } cases[] = {
      {{"failing"}, ""},
      {{"nested"}, ""},
      {{"trapped"}, ""},
      {{"echo", "", "two words", "a\nline"}, std::string("in\0put\n", 7)},
  };
  std::string requests;
  for (const auto& c : cases) requests += session::request_lines(c.words, c.input);
  requests += session::request_lines({"random"}, "") + session::request_lines({"random"}, "");
  // A last request whose input ends short: the session ends, unanswered.
  requests += "1 5\nping";
  requests += '\0';
  requests += "ab";
  const Result served = helper.source_and_run(verbs + "main session", requests);
  EXPECT_EQ(served.code, 0) << served.err;
  ASSERT_TRUE(served.out.starts_with("yarvo-session1\n")) << served.out;
  const auto answers = session_answers(std::string_view(served.out).substr(15));
  ASSERT_EQ(answers.size(), std::size(cases) + 2) << served.out;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::string call = "main";
    for (const auto& w : cases[i].words) call += " " + shell::quote(w);
    const Result alone = helper.source_and_run(verbs + call, cases[i].input);
    EXPECT_EQ(answers[i].code, alone.code) << call;
    EXPECT_EQ(answers[i].out, alone.out) << call;
    EXPECT_EQ(answers[i].err, alone.err) << call;
  }
  // One line, as alone: only the verb's own level prints it.
  for (std::size_t i : {0, 1}) {
    EXPECT_TRUE(std::regex_match(answers[i].err, std::regex("yarvo-remote: failed at line [0-9]+\n"))) << answers[i].err;
  }
  EXPECT_EQ(answers[3].out, std::string("in\0put\n[][two words][a\nline]", 28));
  EXPECT_NE(answers[4].out, answers[5].out);
}

// The two channels a session's verb speaks to the session's shell by: a
// pipe through /proc, and the FIFO of a helper without it (its setup line).
struct Channel {
  std::string name;
  std::string setup;
};
const Channel kChannels[] = {
    {"a pipe through /proc", ""},
    {"a FIFO among the scratch files", "FD_DIR=/dev/fd\n"},
};

// The seed r0/w0 of one file, with its lock file, and the helper's temp
// directory, for verbs that wait on that lock.
void lay_out_locked_seed(const Helper& helper) {
  const fs::path seed = helper.home() / ".cache/yarvo/seed/r0/w0";
  put_file(seed / "generation", "g1\n");
  put_file(seed / "tree" / "a.txt", "a");
  put_file(seed / "lock", "");
  fs::create_directories(helper.tmp());
}

// A verb of a session waits on its seed's lock, held by another for a few
// seconds. The session hears of the wait by no signal: a stand-in kill turns
// the script's SIGUSR1 into another signal, with another number (as SIGUSR1
// has on macOS and the BSDs), and each verb is still answered with its own
// status and output, the wait told between answers. Both channels, the pipe
// through /proc and the FIFO of a helper without it, serve.
TEST(RemoteShSession, AVerbWaitingOnALockIsAnsweredAsItselfWhateverTheSignalsNumbers) {
  for (const auto& c : kChannels) {
    Helper helper;
    lay_out_locked_seed(helper);
    const std::vector<std::string> manifest{"manifest", ".cache/yarvo", "r0/w0"};
    const Result alone = helper.call(manifest);
    ASSERT_EQ(alone.code, 0) << alone.err;
    const Result served = helper.source_and_run(
        c.setup + R"sh(trap '_s_woke=1' USR2
kill() { if [ "$1" = -USR1 ]; then shift; builtin kill -USR2 "$@"; else builtin kill "$@"; fi; }
flock -x "$HOME/.cache/yarvo/seed/r0/w0/lock" sh -c ': >"$0"; sleep 5' "$HOME/held" 7>&- &
while [ ! -e "$HOME/held" ]; do sleep 0.05; done
main session
)sh",
        session::request_lines(manifest, "") + session::request_lines({"ping"}, ""));
    EXPECT_EQ(served.code, 0) << c.name << ": " << served.err;
    ASSERT_TRUE(served.out.starts_with("yarvo-session1\n")) << c.name << ": " << served.out;
    const auto answers = session_answers(std::string_view(served.out).substr(15));
    ASSERT_EQ(answers.size(), 2u) << c.name << ": " << served.out;
    EXPECT_EQ(answers[0].code, 0) << c.name << ": " << answers[0].err;
    EXPECT_EQ(answers[0].out, alone.out) << c.name;
    EXPECT_EQ(answers[0].err, "") << c.name;
    EXPECT_EQ(answers[1], (session::Answer{"yarvo-remote ok\n", "", 0})) << c.name;
    EXPECT_NE(served.out.find("\nwait the lock on this work tree's copy (another run is using it)\n"), std::string::npos)
        << c.name << ": " << served.out;
    // The session's scratch files, the FIFO among them, go with it.
    EXPECT_TRUE(eventually([&] { return fs::is_empty(helper.tmp()); })) << c.name;
  }
}

// A verb's word on the channel that comes just as the session's read of it
// runs out of time (its beat) is cut in two there: the session puts the two
// halves together again, so the client hears what the verb waits for, and
// no half of it is lost.
TEST(RemoteShSession, AWordCutByTheBeatsTimeStillReachesTheClientWhole) {
  Helper helper;
  const Result served = helper.source_and_run(
      "verb_slow() { printf w >&19; sleep 2.6; printf ' for the slow thing\\n' >&19; echo done; }\n"
      "main session\n",
      session::request_lines({"slow"}, ""));
  EXPECT_EQ(served.code, 0) << served.err;
  ASSERT_TRUE(served.out.starts_with("yarvo-session1\n")) << served.out;
  EXPECT_NE(served.out.find("\nwait for the slow thing\n"), std::string::npos) << served.out;
  const auto answers = session_answers(std::string_view(served.out).substr(15));
  ASSERT_EQ(answers.size(), 1u) << served.out;
  EXPECT_EQ(answers[0], (session::Answer{"done\n", "", 0}));
}

// A request that comes with a verb still working has its input trickle in
// slowly: the working verb's beat goes on meanwhile. The feeder sends the
// next byte of that input only once it heard another beat, so a session
// that read the whole input before going back to the working verb would
// leave it starved ("starved" is then said); both requests are answered.
TEST(RemoteShSession, AWorkingVerbKeepsItsBeatWhileTheNextRequestsInputTrickles) {
  for (const auto& c : kChannels) {
    Helper helper;
    const Result r = helper.source_and_run(c.setup + R"sh(set +eEu
trap - ERR
verb_slow() { while [ ! -e "$HOME/fed" ]; do sleep 0.1; done; echo slow done; }
verb_echo() { cat; }
mkfifo "$HOME/in"
main session <"$HOME/in" >"$HOME/out" &
s=$!
exec 3>"$HOME/in"
beats() { grep -c '^busy$' "$HOME/out" 2>/dev/null; }
printf '1 0\nslow\0001 4\necho\000' >&3
for x in a b c d; do
  b=$(beats)
  i=0
  while [ "$(beats)" -le "${b:-0}" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
  if [ $i -ge 300 ]; then echo starved; fi
  printf '%s' "$x" >&3
done
: >"$HOME/fed"
exec 3>&-
wait "$s"
echo "session ended $?"
)sh");
    EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "session ended 0\n") << c.name << ": " << r.err;
    const std::string out = read_file(helper.home() / "out");
    ASSERT_TRUE(out.starts_with("yarvo-session1\n")) << c.name << ": " << out;
    const auto answers = session_answers(std::string_view(out).substr(15));
    ASSERT_EQ(answers.size(), 2u) << c.name << ": " << out;
    EXPECT_EQ(answers[0], (session::Answer{"slow done\n", "", 0})) << c.name;
    EXPECT_EQ(answers[1], (session::Answer{"abcd", "", 0})) << c.name;
  }
}

// A session killed outright while its verb waits on a lock: the verb stops
// waiting once nobody hears it, and signals nobody meanwhile (the pid of a
// gone session may be another process's by then). A stand-in flock tells
// which process the verb is; a stand-in kill notes every signal sent.
TEST(RemoteShSession, AVerbWhoseSessionIsKilledWhileItWaitsStopsAndSignalsNobody) {
  for (const auto& c : kChannels) {
    Helper helper;
    lay_out_locked_seed(helper);
    const fs::path bin = helper.scratch() / "bin";
    put_file(bin / "flock", "#!/bin/sh\necho \"$PPID\" >>\"$HOME/flock-callers\"\nexec /usr/bin/flock \"$@\"\n",
             fs::perms(0755));
    helper.prepend_path(bin);
    const Result r = helper.source_and_run(
        "script=" + shell::quote(YARVO_HELPER_SCRIPTS_DIR "/remote.sh") + "\nsetup=" + shell::quote(c.setup) + "\n" +
        R"sh(set +eEu
trap - ERR
exec 7>>"$HOME/.cache/yarvo/seed/r0/w0/lock"
/usr/bin/flock -x 7
mkfifo "$HOME/in"
bash -c 'source "$1"; '"$setup"'
kill() { case $1 in -0) ;; *) printf "%s\n" "$*" >>"$HOME/signals" ;; esac; builtin kill "$@"; }
main session' bash "$script" <"$HOME/in" >"$HOME/out" 2>/dev/null 7>&- &
s=$!
exec 3>"$HOME/in"
printf '3 0\nmanifest\0.cache/yarvo\0r0/w0\0' >&3
i=0
until grep -q '^wait ' "$HOME/out" 2>/dev/null || [ $i -ge 2400 ]; do sleep 0.05; i=$((i + 1)); done
v=$(tail -n 1 "$HOME/flock-callers")
builtin kill -9 "$s"
wait "$s" 2>/dev/null
: >"$HOME/signals"
i=0
while builtin kill -0 "$v" 2>/dev/null && [ "$(cut -d ' ' -f 3 "/proc/$v/stat" 2>/dev/null)" != Z ] && [ $i -lt 600 ]; do
  sleep 0.05
  i=$((i + 1))
done
if builtin kill -0 "$v" 2>/dev/null && [ "$(cut -d ' ' -f 3 "/proc/$v/stat" 2>/dev/null)" != Z ]; then echo "the verb runs on"; else echo "the verb stopped"; fi
echo "signals since: $(cat "$HOME/signals")"
exec 3>&- 7>&-
)sh");
    EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "the verb stopped\nsignals since: \n") << c.name << ": " << r.err;
  }
}

// A session killed outright (the OOM killer, an admin, sshd restarting)
// removes none of its scratch files (its FIFO among them, where it has one);
// the next session and gc remove those of processes that are gone, and
// nothing of a live one or of another name.
TEST(RemoteShSession, ScratchFilesOfAKilledSessionGoWithTheNextSessionOrGc) {
  Helper helper;
  const fs::path dir = helper.scratch();
  const fs::path tmp = dir / "tmp";
  fs::create_directories(tmp);
  // Each call's command text is long: it goes in a file of its own.
  testing::write_file(dir / "session.sh", "exec " + remote_command({"session"}) + "\n");
  testing::write_file(dir / "list.sh",
                      remote_command({"gc", (dir / "root").string(), "2000000000", "1", "1", "1", "list", "", ""}) + "\n");
  testing::write_file(dir / "gc.sh",
                      remote_command({"gc", (dir / "root").string(), "2000000000", "1", "1", "1", "apply", "", ""}) + "\n");
  const Result r = helper.shell("export TMPDIR=" + shell::quote(tmp.string()) + "\ncd " + shell::quote(dir.string()) +
                                R"sh(
# A verb deletes its own held stderr file in the background as it ends: a
# finished call's file may still be there for a moment, and is not the point.
show() { echo "$1"; ls tmp | sed "s/\.$s\./.DEAD./; s/\.$$\./.LIVE./" | grep -v '^yarvo-err\.[0-9]' | LC_ALL=C sort; }
mkfifo in
sh session.sh <in >/dev/null 2>&1 &
s=$!
exec 3>in
i=0
while [ "$(ls tmp | grep -c '^yarvo-session\.')" -lt 6 ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i + 1)); done
kill -9 $s
wait $s
echo killed $(ls tmp | grep -c "^yarvo-session\.$s\.")
: >tmp/yarvo-err.$s.123
mkfifo tmp/yarvo-session.$s.7.ch
: >tmp/yarvo-session.$$.1.in
: >tmp/yarvo-other.$s.1
sh session.sh </dev/null >/dev/null
show 'after session'
: >tmp/yarvo-session.$s.9.out
: >tmp/yarvo-err.$s.9
sh list.sh >/dev/null
show 'after listing'
sh gc.sh >/dev/null
show 'after gc'
)sh");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "killed 6\n"
            "after session\nyarvo-other.DEAD.1\nyarvo-session.LIVE.1.in\n"
            "after listing\nyarvo-err.DEAD.9\nyarvo-other.DEAD.1\nyarvo-session.DEAD.9.out\nyarvo-session.LIVE.1.in\n"
            "after gc\nyarvo-other.DEAD.1\nyarvo-session.LIVE.1.in\n")
      << r.err;
}

// ---- shared functions ------------------------------------------------------------------

TEST(RemoteShFunctions, GenerationIsNanosecondsPidAndRandom) {
  Helper helper;
  const Result r = helper.source_and_run("new_generation; echo \"pid $$\"");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, std::regex("([0-9]{19,})-([0-9]+)-([0-9]+)\npid ([0-9]+)\n"))) << r.out;
  EXPECT_EQ(m[2], m[4]);
  EXPECT_LE(std::stoi(m[3]), 32767);
}

TEST(RemoteShFunctions, ProcStartCountsFieldsAfterTheLastParenthesis) {
  Helper helper;
  // A command name with blanks and parentheses.
  const Result r = helper.source_and_run(
      "cp \"$(command -v sleep)\" \"$HOME/x) y (z\"\n"
      "\"$HOME/x) y (z\" 5 & p=$!\n"
      "until grep -q 'x) y (z' \"/proc/$p/stat\"; do sleep 0.01; done\n"
      "printf '%s\\n' \"$(proc_start \"$p\")\"\n"
      "cat \"/proc/$p/stat\"\n"
      "kill \"$p\"\n"
      "printf 'missing[%s]\\n' \"$(proc_start 999999999)\"\n");
  ASSERT_EQ(r.code, 0) << r.err;
  const std::size_t nl = r.out.find('\n');
  const std::string start = r.out.substr(0, nl);
  const std::string stat = r.out.substr(nl + 1);
  // Field 22 counted by hand: fields after the last ")" start at field 3.
  std::istringstream rest(stat.substr(stat.rfind(')') + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) rest >> field;
  EXPECT_FALSE(start.empty());
  EXPECT_EQ(start, field);
  EXPECT_NE(stat.find("(x) y (z)"), std::string::npos) << stat;
  EXPECT_NE(r.out.find("missing[]\n"), std::string::npos);
}

TEST(RemoteShFunctions, LockDirGivesUpOnALockItCannotOpen) {
  Helper helper;
  // The lock path is a directory that stays (lock_plain, which would
  // replace it, is stubbed out), so every open fails; sleeping is stubbed
  // out so the 200 tries end at once.
  const Result r = helper.source_and_run(
      "mkdir -p \"$HOME/d/lock\"\nsleep() { :; }\nlock_plain() { :; }\nlock_dir 8 \"$HOME/d\" -x");
  EXPECT_EQ(r.code, 125);
  EXPECT_EQ(r.err, "yarvo-remote: cannot lock " + (helper.home() / "d").string() + " (kept vanishing)\n");
}

TEST(RemoteShFunctions, BoundedAppliesTheLimitOnlyWhenTimeoutExists) {
  Helper helper;
  EXPECT_EQ(helper.source_and_run("bounded_for 0.1 sleep 5 || echo \"rc=$?\"").out, "rc=124\n");
  EXPECT_EQ(helper.source_and_run("bounded true && echo ok").out, "ok\n");
  EXPECT_EQ(helper.source_and_run("bounded false || echo \"rc=$?\"").out, "rc=1\n");
  // Without `timeout` on PATH the command runs unlimited.
  const Result unlimited = helper.source_and_run("sleep_bin=$(command -v sleep)\nPATH=/nonexistent\n"
                                                 "bounded_for 0.01 \"$sleep_bin\" 0.2 && echo finished");
  EXPECT_EQ(unlimited.code, 0) << unlimited.err;
  EXPECT_EQ(unlimited.out, "finished\n");
}

TEST(RemoteShFunctions, UserToolPathOrder) {
  Helper helper;
  const fs::path h = helper.home();
  for (const char* d : {".cargo/bin", ".local/share/uv/bin", ".volta/bin", ".nvm/versions/node/v9.11.2/bin",
                        ".nvm/versions/node/v18.2.0/bin", ".nvm/versions/node/v18.10.0/bin", "go/bin"}) {
    fs::create_directories(h / d);
  }
  const std::string H = h.string();
  // .local/bin goes in front even when missing; existing extras go behind,
  // the newest node by version order; nothing already there twice.
  const Result r = helper.source_and_run("PATH=/usr/bin:/bin:" + H + "/go/bin\nuser_tool_path\nprintf '%s\\n' \"$PATH\"\n"
                                         "user_tool_path\nprintf '%s\\n' \"$PATH\"\nbash -c 'printf %s \"$PATH\"'");
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string want = H + "/.cargo/bin:" + H + "/.local/bin:/usr/bin:/bin:" + H + "/go/bin:" + H +
                           "/.local/share/uv/bin:" + H + "/.volta/bin:" + H + "/.nvm/versions/node/v18.10.0/bin" +
                           (fs::is_directory("/usr/local/go/bin") ? ":/usr/local/go/bin" : "");
  EXPECT_EQ(r.out, want + "\n" + want + "\n" + want);
}

TEST(RemoteShFunctions, UserToolPathSkipsMissingCargo) {
  Helper helper;
  const Result r = helper.source_and_run("PATH=/bin\nuser_tool_path\nprintf '%s' \"$PATH\"");
  EXPECT_EQ(r.out, helper.home().string() + "/.local/bin:/bin");
}

// The lookup without a process finds the first executable file, past a
// file that cannot run and a directory of the name, as `command -v` does;
// with nothing executable it finds none (`command -v` would name the file
// that cannot run, and a wrapper that cannot start would fail the job).
TEST(RemoteShFunctions, ProgramLookupFindsTheFirstExecutableFile) {
  Helper helper;
  const fs::path h = helper.home();
  put_file(h / "a/tool", "#!/bin/sh\n", fs::perms(0644));
  fs::create_directories(h / "b/tool");
  put_file(h / "c/tool", "#!/bin/sh\n", fs::perms(0755));
  put_file(h / "d/tool", "#!/bin/sh\n", fs::perms(0755));
  const std::string H = h.string();
  const struct {
    std::string path, found;
  } rows[] = {
      {H + "/a:" + H + "/b:" + H + "/c:" + H + "/d", H + "/c/tool"},
      {H + "/a:" + H + "/b", "none"},
      {"/nonexistent:" + H + "/d:", H + "/d/tool"},
  };
  for (const auto& row : rows) {
    const Result r = helper.source_and_run("PATH=" + shell::quote(row.path) +
                                           "\np=\nif program_to p tool; then echo \"$p\"; else echo none; fi\n"
                                           "if [ -x \"$p\" ]; then command -v tool; else echo none; fi");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, row.found + "\n" + row.found + "\n") << row.path;
  }
}

// A short Base64 text is decoded by bash itself, byte for byte in any
// locale; a long or malformed one goes to base64 -d as before.
TEST(RemoteShFunctions, ShortBase64IsDecodedWithoutAProcess) {
  Helper helper;
  std::string every;
  for (int c = 0; c < 256; ++c) every += static_cast<char>(c);
  const std::string mixed = "{\"repo\":\"d\xc3\xa9j\xc3\xa0\",\"n\":1}";
  const struct {
    std::string text, bytes;
    bool by_bash;
    int code;
  } rows[] = {
      {base64::encode("\xff"), "\xff", true, 0},
      {base64::encode(std::string("\0\x80", 2)), std::string("\0\x80", 2), true, 0},
      {base64::encode("abc"), "abc", true, 0},
      {base64::encode(mixed), mixed, true, 0},
      {base64::encode(every), every, true, 0},
      {base64::encode(std::string(600, 'x')), std::string(600, 'x'), false, 0},
      {"", "", false, 0},
      {"QUJD=ZZZ", "ABC", false, 1},
      {"QUJ", "AB", false, 1},
      {"Q*JD", "", false, 1},
  };
  for (const auto& row : rows) {
    const fs::path out = helper.scratch() / "decoded";
    const fs::path mark = helper.scratch() / "base64-ran";
    fs::remove(mark);
    const Result r = helper.source_and_run(
        "export LC_ALL=C.utf8\nbase64() { : >" + shell::quote(mark.string()) + "; command base64 \"$@\"; }\n" +
        "b64_to " + shell::quote(out.string()) + " " + shell::quote(row.text) + " 2>/dev/null || echo failed\nexit 0");
    EXPECT_EQ(r.out, row.code == 0 ? "" : "failed\n") << row.text;
    EXPECT_EQ(fs::exists(mark), !row.by_bash) << row.text;
    EXPECT_EQ(read_file(out), row.bytes) << row.text;
  }
}

// What the probe reads of the system comes from files where Linux has them,
// and must be what uname and nproc print, or come from them.
TEST(RemoteShFunctions, SystemNamesAndCoresAreUnameAndNprocsOwn) {
  Helper helper;
  const fs::path bin = helper.scratch() / "bin";
  fs::create_directories(bin);
  for (const char* program : {"uname", "nproc"}) {
    put_file(bin / program, std::string("#!/bin/sh\n: >\"$(dirname \"$0\")/") + program + ".ran\"\nPATH=/usr/bin:/bin exec " +
                                program + " \"$@\"\n");
    fs::permissions(bin / program, fs::perms::owner_all);
  }
  const bool four = std::thread::hardware_concurrency() >= 4;
  const struct {
    std::string name, setup;
    bool uname_runs, nproc_runs;
  } rows[] = {
      {"as it is", "", false, false},
      {"one processor allowed", "taskset -p -c 0 $$ >/dev/null", false, false},
      {"a list of them", four ? "taskset -p -c 0,2-3 $$ >/dev/null" : "", false, false},
      {"OpenMP's count", "export OMP_NUM_THREADS=3", false, true},
      {"OpenMP's limit", "export OMP_THREAD_LIMIT=1", false, true},
      {"bash built for another machine", "HOSTTYPE=i686", true, false},
  };
  for (const auto& row : rows) {
    for (const char* program : {"uname", "nproc"}) fs::remove(bin / (std::string(program) + ".ran"));
    const Result r = helper.source_and_run(row.setup + "\nPATH=" + shell::quote(bin.string()) +
                                           ":$PATH\nuname_snm_to a\ncore_count_to b\nprintf '%s\\n%s\\n' \"$a\" \"$b\"\n" +
                                           "PATH=/usr/bin:/bin\nuname -snm\nnproc\n");
    ASSERT_EQ(r.code, 0) << row.name << ": " << r.err;
    const auto lines = text::split(r.out, '\n');
    ASSERT_EQ(lines.size(), 5u) << row.name << ": " << r.out;
    EXPECT_EQ(lines[0], lines[2]) << row.name;
    EXPECT_EQ(lines[1], lines[3]) << row.name;
    EXPECT_EQ(fs::exists(bin / "uname.ran"), row.uname_runs) << row.name;
    EXPECT_EQ(fs::exists(bin / "nproc.ran"), row.nproc_runs) << row.name;
  }
}

struct ClashCase {
  std::string name;
  std::string names;  // newline-separated input
  std::string gone;   // newline-separated deletions
  std::string want;
};

void PrintTo(const ClashCase& c, std::ostream* os) { *os << c.name; }

class CaseClashes : public ::testing::TestWithParam<ClashCase> {};

TEST_P(CaseClashes, Lines) {
  const ClashCase& c = GetParam();
  Helper helper;
  put_file(helper.scratch() / "gone", c.gone);
  const Result r = helper.source_and_run("case_clashes " + shell::quote((helper.scratch() / "gone").string()), c.names);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, c.want);
}

INSTANTIATE_TEST_SUITE_P(RemoteSh, CaseClashes,
                         ::testing::Values(ClashCase{"none", "a\nb\nsub/c\n", "", ""},
                                           ClashCase{"two_in_archive", "README\nreadme\n", "", "  README  and  readme\n"},
                                           ClashCase{"archive_against_tree", "Readme\nsrc/x\nreadme\n", "",
                                                     "  Readme  and  readme\n"},
                                           ClashCase{"deleted_name_does_not_count", "Readme\nreadme\n", "readme\n", ""},
                                           ClashCase{"duplicate_and_directory_slash", "dir/\ndir\ndir/f\n", "", ""},
                                           ClashCase{"directory_against_file", "Docs/\ndocs/a\ndocs\n", "",
                                                     "  Docs  and  docs\n"},
                                           ClashCase{"three_forms", "A\na\nA\n", "", "  A  and  a\n"}),
                         [](const auto& info) { return info.param.name; });

TEST(RemoteShFunctions, CaseInsensitiveIsFalseHereAndLeavesNoProbe) {
  Helper helper;
  const fs::path root = helper.scratch() / "r";
  fs::create_directories(root);
  const Result r = helper.source_and_run("if case_insensitive " + shell::quote((root / "not/yet").string()) +
                                         "; then echo yes; else echo no; fi");
  EXPECT_EQ(r.out, "no\n");
  EXPECT_TRUE(fs::is_empty(root));
}

}  // namespace
}  // namespace yarvo::test::remote_sh
