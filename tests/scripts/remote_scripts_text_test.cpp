// Static checks of the two embedded helper scripts: their bytes, the
// PowerShell script's frame and dispatch table, the texts both must share,
// a lint of remote.ps1 for what breaks under Windows PowerShell 5.1, and the
// native class compiled as Add-Type would and exercised under mono.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "helper/embedded.hpp"
#include "helper/remote.hpp"
#include "helper/remote_ps.hpp"
#include "scripts/helper_rooms.hpp"
#include "support/process.hpp"
#include "test_paths.hpp"

namespace yarvo::test {
namespace {

namespace fs = std::filesystem;
using yarvo::embedded::remote_ps1;
using yarvo::embedded::remote_sh;

// Runs the text through /bin/sh -c and returns standard output alone, trailing newline included.
// The exit status and standard error are dropped, so a command that fails silently looks the same
// as one that had nothing to print; callers must judge by the text they get.
std::string sh(const std::string& command) {
  spawn::ChildCommand c("/bin/sh", {"-c", command});
  return testing::run_process(c).out;
}

// The shell's `command -v` prints something only for a name it can resolve, so non-empty output
// means found. The name is pasted into the command unquoted: pass a plain word.
bool on_path(const std::string& program) { return !sh("command -v " + program).empty(); }

TEST(HelperScriptBytes, AsciiLineFeedsAndNoByteOrderMark) {
  for (const auto& [name, text] : {std::pair{"remote.sh", remote_sh}, std::pair{"remote.ps1", remote_ps1}}) {
    ASSERT_FALSE(text.empty()) << name;
    // The scan below would also stop at such a mark, since EF is above 7E; checking it separately
    // gives that case its own failure.
    EXPECT_FALSE(text.starts_with("\xEF\xBB\xBF")) << name;
    // Accepts 20 to 7E hex, line feed and tab; carriage returns, other control bytes, DEL (7F) and
    // everything above it are refused. The cast comes first because plain char may be signed: byte
    // C3 would then be compared as -61 instead of 195.
    const auto bad = std::find_if(text.begin(), text.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return u > 0x7e || u == '\r' || (u < 0x20 && u != '\n' && u != '\t');
    });
    // The streamed message is evaluated only when the expectation fails, that is when `bad` points
    // at a real byte, so the dereference never happens at the end iterator.
    EXPECT_EQ(bad, text.end()) << name << ": byte " << static_cast<int>(static_cast<unsigned char>(*bad))
                               << " at offset " << (bad - text.begin());
    EXPECT_TRUE(text.ends_with("\n")) << name;
  }
}

TEST(HelperScriptBytes, ScriptIdIsTheHeadOfTheFilesSha256) {
  const std::string id = remote::ps_script_id();
  // Twelve hex digits are the first six bytes of the digest. Checking the form first also means
  // that a sha256sum which printed nothing cannot pass below, as its empty text never equals a
  // twelve-character id.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}"))) << id;
  const std::string sum = sh("sha256sum " YARVO_HELPER_SCRIPTS_DIR "/remote.ps1");
  EXPECT_EQ(id, sum.substr(0, 12));
}

TEST(PowerShellScript, StartsStrictWithEveryErrorTerminatingAndATrap) {
  const std::string text(remote_ps1);
  // The leading newline ties the match to the start of a line, so a mention inside a comment line
  // is not taken for the statement. It is also why the comparison below starts at first_code + 1.
  const auto first_code = text.find("\nSet-StrictMode");
  ASSERT_NE(first_code, std::string::npos);
  const std::string frame =
      "Set-StrictMode -Version 2.0\n$ErrorActionPreference = 'Stop'\n$ProgressPreference = 'SilentlyContinue'\n";
  // Compares the three lines as one block: another order, or a line put between them, fails just
  // as a missing one does.
  EXPECT_EQ(text.substr(first_code + 1, frame.size()), frame);
  // Nothing but comments and blank lines before it.
  std::istringstream head(text.substr(0, first_code));
  for (std::string line; std::getline(head, line);) EXPECT_TRUE(line.empty() || line[0] == '#') << line;
  // Newlines on both sides require the trap at column 0 of a line of its own.
  EXPECT_NE(text.find("\ntrap {\n"), std::string::npos);
  // The backtick and n are two literal characters here, PowerShell's escape for a newline inside
  // double quotes. The numbered placeholders {0} and {1} belong to its format operator, where the
  // shared text list writes {}.
  EXPECT_NE(text.find("\"yarvo-remote: failed at line {0}: {1}`n\""), std::string::npos);
}

TEST(PowerShellScript, DispatchHoldsExactlyItsVerbs) {
  const std::string text(remote_ps1);
  const auto begin = text.find("$script:Verbs = @{\n");
  ASSERT_NE(begin, std::string::npos);
  // The table ends at the first closing brace that stands alone at column 0, so an indented brace
  // inside it does not cut it short.
  const auto end = text.find("\n}\n", begin);
  const std::string table = text.substr(begin, end - begin);
  // Seeding the set with these two means that a table row for either would fail the insert below
  // and be reported as a duplicate.
  std::set<std::string> verbs = {"run", "session"};  // called directly
  // Each match takes the newline before its row and none after it, so neighbouring rows are all
  // found; the first row uses the newline that ends the opening line. A row with other indentation
  // or spacing is not matched and shows up as a missing verb.
  const std::regex row("\n  '([a-z-]+)' = '(Verb-[A-Za-z]+)'");
  for (auto it = std::sregex_iterator(table.begin(), table.end(), row); it != std::sregex_iterator(); ++it) {
    EXPECT_TRUE(verbs.insert((*it)[1]).second) << "twice: " << (*it)[1];
    // The handler is only a quoted string in the table, so a misspelt name would surface when the
    // verb is called. This looks for its definition at the start of a line, with the parenthesis
    // directly after the name.
    EXPECT_NE(text.find("\nfunction " + (*it)[2].str() + "("), std::string::npos) << (*it)[2];
  }
  // The comparison is for equality, so a verb added to or dropped from the table needs the same
  // change here.
  const std::set<std::string> want = {"ping",    "manifest", "hashes",  "deletions", "changes", "receive",
                                      "verify-wait", "verify-verdict", "run", "lifeline", "resolve", "discard",
                                      "envfile", "argsfile", "probe", "doctor", "gc",       "auto-gc",
                                      "purge",   "session"};
  EXPECT_EQ(verbs, want);
  // -ccontains compares case-sensitively. The three verbs listed in this guard are matched as
  // literal source text, so reordering them in remote.ps1 fails the test too.
  EXPECT_NE(text.find("@('session', 'run', 'lifeline') -ccontains $words[0]"), std::string::npos);
  EXPECT_NE(text.find("Die 'session: verb not allowed'"), std::string::npos);
}

// ---- shared texts ------------------------------------------------------------------

// The literal pieces of a text between its placeholders ("{}") and quotes,
// which bash printf formats and PowerShell strings write differently.
std::vector<std::string> fragments(const std::string& text) {
  // Splits in one pass: the row `cannot lock {} (kept vanishing)` gives "cannot lock " and " (kept
  // vanishing)", with the blanks next to the placeholder kept. A lone brace is ordinary text.
  std::vector<std::string> out;
  std::string cur;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "{}") == 0 || text[i] == '"') {
      // Empty pieces are dropped, as they would be found in any text. With `(have "{}", expected
      // "{}")` the quote, the placeholder and the next quote follow one another, and only "(have
      // ", ", expected " and ")" come out.
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
      // A placeholder is two characters wide and a quote one, so the closing brace is skipped here
      // and the loop steps over the first.
      if (text[i] == '{') ++i;
      continue;
    }
    cur.push_back(text[i]);
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Every message and answer the scripts share, one row each.
const std::vector<const char*> kShared = {
    "yarvo-remote ok",
    "yarvo-remote: failed at line {}: {}",
    "no verb",
    "unknown verb: {}",
    "{} exists, is not empty and is not yarvo state; pick a dedicated remote_root",
    "yarvo state; safe to delete with yarvo gc --all",
    "cannot lock {} (kept vanishing)",
    "the lock on this work tree's copy (another run is using it)",
    "the lock on another copy of this repository (another run is using it)",
    "yarvo: waiting for {}",
    "yarvo: still waiting for {} ({} so far; yarvo gives up at {})",
    "yarvo-remote: gave up after {} waiting for {}",
    "the session is gone",
    "{}: bad seed",
    "receive: bad run id",
    "receive: bad attempt id",
    "yarvo-remote: seed changed (have \"{}\", expected \"{}\")",
    "yarvo-remote: this repository has paths that differ only in case, and this host's file system ignores case:",
    "yarvo-remote: next: use a host with a case-sensitive file system (set remote_root there), or rename one of "
     "each pair",
    "  and  ",
    "verify-wait: bad argument",
    "verify-wait: bad window",
    "verify-verdict: bad argument",
    "verify-verdict: bad verdict",
    "verify-verdict: no work dir",
    "yarvo-verify1",
    "yarvo: note: could not remove the work dir of this run; gc will collect it",
    "{}: no work dir {}",
    "yarvo: this run was stopped by the helper: the client was considered gone because {}",
    "yarvo-remote: client of run {} is gone ({}); stopping its job",
    "its heartbeat was silent for 120s (laptop asleep or the network gone)",
    "its lifeline connection closed (the client exited or lost its network)",
    "none;several candidates match",
    "none;unsafe path",
    "yarvo-remote: the copy of the tree on this host did not verify (phase {}); slot {} is discarded",
    "yarvo-remote: no verdict on the copy of the tree came within {}s (phase {}); nothing ran, and slot {} is kept",
    "run: unknown option {}",
    "run: bad shard-detect",
    "run: bad gpu-slots",
    "run: bad slot-wait",
    "run: no command",
    "run: bad repository id",
    "run: no work dir at {} (was it synced?)",
    "yarvo: warning: this run needs a GPU but no GPU tool lists one here; running without a GPU slot",
    "yarvo: using GPU {} ({}), slot {}",
    "yarvo: all {} GPU(s) are busy (up to {} run(s) each); waiting for one",
    "yarvo: all {} build slots busy ({}); waiting up to {}s for one",
    "yarvo: no build slot freed within {}s: all {} build slots busy ({}); raise --wait or try another host",
    "oldest holder has run {}m {}s",
    "yarvo: building slot {} from scratch (attempt {})",
    "written={} removed={}",
    "gc: bad argument",
    "yarvo-remote: {} is not marked as yarvo state; gc removes nothing there",
    "yarvo: disk budget: evicted {} entries, freed {} (yarvo used {} of {}, {} free)",
    "{} is not marked as yarvo state; not removing it",
    "a yarvo run is in progress on this host; try again when it ends",
    "absent",
    "removed",
    "yarvo-shard-result:",
    " detected={} attempts={} rerun={} rejected={} flagged={} duplicated={}",
    "yarvo: shard {}/{}: {} is a GoogleTest binary (detected by reading it); sharding with GTEST_TOTAL_SHARDS and "
     "GTEST_SHARD_INDEX",
    "yarvo: warning: {}: GoogleTest did not apply sharding (no status file), so this shard ran the whole suite; "
     "results stand but work was duplicated",
    "yarvo: shard {}/{}: {} is a Catch2 v3 binary (detected by reading it); sharding with --shard-count and "
     "--shard-index",
    "yarvo: warning: {} rejected the shard flags before running any test; rerunning this shard once without them "
     "(it runs the whole suite)",
    "yarvo: warning: {} was rejected again after the rerun; not trying again",
    "yarvo: warning: {} failed with a command-line error that may be about the shard flags; not certain, so it is "
     "not rerun",
    "Error(s) in input:",
    "Unrecognised token: --shard-count",
};

// What only remote.ps1 says, where the two scripts differ by design.
const std::vector<const char*> kPowerShellOnly = {
    "{}: bad id",
    "none;nothing found",
    "yarvo-remote: symlink {} not created (symlinks are not supported on this host)",
    "yarvo-remote: run: {}: command not found",
    "run: too few arguments",
    "session: verb not allowed",
    "yarvo-remote: failed: {}",
    "yarvo-session1",
    "yarvo-exit:",
    "the archive names an unsafe path: {}",
    "the archive ended inside a file",
    "the archive ended inside an entry",
    "yarvo-remote: keep-awake unavailable: {}",
    "yarvo: sh was not on PATH; appended {} (Git for Windows)",
    "yarvo-remote: cannot start the background gc: {}",
    "cannot link {} (error {})",
};

// Each piece is looked up by itself, anywhere in the script, so this shows that the wording is
// present but not that the pieces stand together or in order. Both scripts are checked for each
// piece, so a failure names the script that lacks it.
TEST(HelperScriptTexts, SharedTextsOccurInBothScripts) {
  for (const char* t : kShared) {
    for (const auto& f : fragments(t)) {
      EXPECT_NE(std::string_view(remote_ps1).find(f), std::string_view::npos) << "remote.ps1 lacks: " << f;
      EXPECT_NE(std::string_view(remote_sh).find(f), std::string_view::npos) << "remote.sh lacks: " << f;
    }
  }
}

// A text both scripts print lives in twin rooms: where one room prints it,
// the room of the same name in the other script does too (a room without
// a twin aside), so a message changed in one room shows where its twin is.
// Single words ("absent", "removed") are answers that also occur as plain
// words in code, and are left out.
TEST(HelperScriptTexts, SharedTextsLiveInTwinRooms) {
  using helper_rooms::rooms;
  using helper_rooms::Side;
  const auto unix_rooms = rooms(Side::Unix);
  const auto windows_rooms = rooms(Side::Windows);
  // Answers the names of the rooms on `side` that contain the fragment and have a room of the same
  // name on `other`. Rooms without a twin are left out on both sides; otherwise a text printed in
  // one as well would make the two sets differ for good.
  auto holding = [](const std::vector<helper_rooms::Room>& side, const std::vector<helper_rooms::Room>& other,
                    const std::string& fragment) {
    std::set<std::string> out;
    for (const auto& room : side) {
      const bool twinned = std::any_of(other.begin(), other.end(), [&](const auto& o) { return o.name == room.name; });
      if (twinned && room.text.find(fragment) != std::string::npos) out.insert(room.name);
    }
    return out;
  };
  for (const char* t : kShared) {
    const auto pieces = fragments(t);
    // The longest piece is the least likely to match by chance. For "written={} removed={}" the
    // pieces are "written=" (8 characters) and " removed=" (9), so the second is used, and its
    // leading blank keeps the row from being skipped below.
    const std::string longest = *std::max_element(
        pieces.begin(), pieces.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
    if (longest.find(' ') == std::string::npos) continue;
    const auto in_unix = holding(unix_rooms, windows_rooms, longest);
    const auto in_windows = holding(windows_rooms, unix_rooms, longest);
    // Two empty sets would compare equal, so a text found in no twinned room has to fail here
    // first.
    EXPECT_FALSE(in_unix.empty()) << t;
    EXPECT_EQ(in_unix, in_windows) << t;
  }
}

TEST(HelperScriptTexts, PowerShellOnlyTexts) {
  for (const char* t : kPowerShellOnly) {
    for (const auto& f : fragments(t)) {
      EXPECT_NE(std::string_view(remote_ps1).find(f), std::string_view::npos) << "remote.ps1 lacks: " << f;
    }
  }
  // Where the two differ, remote.sh keeps its own form.
  EXPECT_NE(std::string_view(remote_sh).find("none;nothing found on PATH"), std::string_view::npos);
  // The PowerShell wording is a prefix of the remote.sh one, so finding "none;nothing found" in
  // remote.ps1 cannot tell the two forms apart; only the absence of the longer one does.
  EXPECT_EQ(std::string_view(remote_ps1).find("nothing found on PATH"), std::string_view::npos);
}

// ---- lint ----------------------------------------------------------------------------

// remote.ps1 with comments removed and every string's content emptied, so
// only code is left.
std::string ps_code(std::string_view s) {
  // Walks the text once and treats whatever stands at `i` as outside strings and comments. Each
  // branch consumes a whole construct and leaves `i` just after it, so a quote inside a comment,
  // or a # inside a string, never starts anything. An unterminated string runs to the end of the
  // text and ends the loop.
  std::string out;
  std::size_t i = 0;
  auto at_line_start = [&](std::size_t pos) { return pos == 0 || s[pos - 1] == '\n'; };
  while (i < s.size()) {
    const char c = s[i];
    // The newline that ends the comment is not consumed and gets copied on the next turn. The
    // definition pattern used on this output needs it, as it looks for "function" right after a
    // line break.
    if (c == '#') {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    // Here-strings must be tried before ordinary quotes. Their content may hold single quotes
    // freely, and reading the opening quote as a plain string would end it at the first of them
    // and let the rest through as code.
    if (c == '@' && i + 2 < s.size() && (s[i + 1] == '\'' || s[i + 1] == '"') && s[i + 2] == '\n') {
      const char q = s[i + 1];
      // Content starts after the @, the quote and the newline. That position already counts as a
      // line start, so an empty here-string closes at once; elsewhere a quote and @ in mid-line do
      // not close it.
      std::size_t j = i + 3;
      while (j < s.size() && !(at_line_start(j) && s[j] == q && j + 1 < s.size() && s[j + 1] == '@')) ++j;
      out += "@''@";
      i = j + 2;
      continue;
    }
    if (c == '\'') {
      std::size_t j = i + 1;
      while (j < s.size()) {
        // A doubled quote is one literal quote inside a single-quoted string, so 'it''s' is
        // scanned as a single string and not as two.
        if (s[j] == '\'' && j + 1 < s.size() && s[j + 1] == '\'') {
          j += 2;
          continue;
        }
        if (s[j] == '\'') break;
        ++j;
      }
      out += "''";
      i = j + 1;
      continue;
    }
    if (c == '"') {
      // A backtick escapes the next character, so the scan moves two places and an escaped quote
      // does not end the string. A doubled quote needs no case of its own: "a""b" is read as two
      // neighbouring strings, and both are emptied.
      std::size_t j = i + 1;
      while (j < s.size() && s[j] != '"') j += s[j] == '`' ? 2 : 1;
      out += "\"\"";
      i = j + 1;
      continue;
    }
    // Both characters are copied together, so an escaped quote in code does not open a string and
    // swallow what follows.
    if (c == '`') {  // an escaped character outside strings
      out.push_back(c);
      if (i + 1 < s.size()) out.push_back(s[i + 1]);
      i += 2;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

TEST(PowerShellLint, NoCmdletsThatReencodeAndNoPowerShell7Syntax) {
  const std::string code = ps_code(remote_ps1);
  // The checks below pass when something is not found, and would do so on nearly empty text. If
  // the stripping ever swallowed most of the script, this stops the test instead.
  ASSERT_GT(code.size(), 1000u);
  for (const char* word : {"Out-File", "Set-Content", "Add-Content", "Get-Content", "Write-Host", "Write-Output"}) {
    EXPECT_EQ(code.find(word), std::string::npos) << word;
  }
  // The surrounding classes make echo match as a whole word only: "echoed" and "no-echo" pass.
  EXPECT_FALSE(std::regex_search(code, std::regex(R"((^|[^A-Za-z0-9_-])echo($|[^A-Za-z0-9_-]))"))) << "echo";
  // Windows PowerShell 5.1 wraps the stderr lines of a native program redirected by 2>&1 in error
  // records, which can end a script whose error preference is Stop. The other tokens are operators
  // that its parser does not know.
  for (const char* token : {"2>&1", "&&", "||", "??", "?."}) EXPECT_EQ(code.find(token), std::string::npos) << token;
  std::smatch m;
  // Needs white space on both sides of the question mark, so it also refuses the ? alias of
  // Where-Object written as `| ? {`.
  EXPECT_FALSE(std::regex_search(code, m, std::regex(R"(\s\?\s)"))) << "ternary near: " << m.position(0);
  // 5.1 has no `u{} escape and no $null-conditional member access.
  EXPECT_EQ(std::string_view(remote_ps1).find("`u{"), std::string_view::npos);
}

TEST(PowerShellLint, EveryCommandCalledIsDefinedOnceOrAKnownCmdlet) {
  const std::string code = ps_code(remote_ps1);
  // Counts definitions by name. PowerShell lets a later definition silently replace an earlier
  // one, so a second one would be no error when the script runs.
  std::map<std::string, int> defined;
  const std::regex def(R"(\nfunction ([A-Za-z0-9]+-[A-Za-z0-9]+)[ (])");
  for (auto it = std::sregex_iterator(code.begin(), code.end(), def); it != std::sregex_iterator(); ++it) {
    ++defined[(*it)[1]];
  }
  for (const auto& [name, n] : defined) EXPECT_EQ(n, 1) << name << " defined " << n << " times";
  // A cmdlet newly used in remote.ps1 has to be added here, which is the moment to check that 5.1
  // has it.
  const std::set<std::string> cmdlets = {"Set-StrictMode", "New-Object",      "Start-Sleep",    "Get-Random",
                                         "Get-Command",    "Add-Type",        "Get-CimInstance", "Measure-Object",
                                         "Sort-Object",    "Where-Object",    "ForEach-Object", "Get-Process",
                                         "Start-Process",  "Get-Item"};
  // The character before the name must not be a letter, digit, underscore, $, dot, colon, bracket
  // or hyphen, which leaves out variables, members and parameters. Definitions match as well,
  // harmlessly, since their names are in `defined`. Names inside strings were emptied by ps_code,
  // so the handlers in the verb table are covered by the dispatch test instead.
  const std::regex call(R"((^|[^A-Za-z0-9_$.:\[-])([A-Z][a-z]+-[A-Z][A-Za-z0-9]+)\b)");
  std::set<std::string> unknown;
  for (auto it = std::sregex_iterator(code.begin(), code.end(), call); it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[2];
    if (!defined.contains(name) && !cmdlets.contains(name)) unknown.insert(name);
  }
  // Comparing with an empty set, where a plain emptiness check would do, makes the failure print
  // the unknown names.
  EXPECT_EQ(unknown, std::set<std::string>{});
}

// ---- the native class ------------------------------------------------------------------

std::string native_source() {
  const std::string_view text(remote_ps1);
  const std::string_view begin = "//-- YarvoNative source begin --\n";
  const std::string_view end = "//-- YarvoNative source end --";
  const auto b = text.find(begin);
  const auto e = text.find(end);
  // Missing markers, or markers in the wrong order, give an empty string, which the caller reports
  // before it compiles anything.
  if (b == std::string_view::npos || e == std::string_view::npos || e < b) return {};
  // Both marker lines stay in the result; they begin with // and are therefore comments to the C#
  // compiler as well.
  return std::string(text.substr(b, e - b + end.size())) + "\n";
}

// Sizes, marker search, the stream copier and the reading of a directory's
// change times, checked under mono.
const char* const kHarness = R"cs(
using System;
using System.Collections.Generic;
using System.IO;
using System.Runtime.InteropServices;

// FILE_FULL_DIR_INFO in the order of the Windows headers; the offsets of an
// answer's fields are taken from this layout.
[StructLayout(LayoutKind.Sequential)]
struct FullDirInfo
{
    public uint NextEntryOffset;
    public uint FileIndex;
    public long CreationTime;
    public long LastAccessTime;
    public long LastWriteTime;
    public long ChangeTime;
    public long EndOfFile;
    public long AllocationSize;
    public uint FileAttributes;
    public uint FileNameLength;
    public uint EaSize;
    public ushort FileName;
}

public static class Harness
{
    static int failures = 0;
    static void Check(bool ok, string what)
    {
        Console.WriteLine((ok ? "ok " : "FAIL ") + what);
        if (!ok) failures++;
    }
    static bool Has(string[] found, string m) { return Array.IndexOf(found, m) >= 0; }

    static int Field(string name) { return (int)Marshal.OffsetOf(typeof(FullDirInfo), name); }

    // Writes one entry at `at`; answers where the next one starts (entries
    // are 8-byte aligned).
    static int Entry(byte[] buf, int at, bool last, long change, uint attributes, string name)
    {
        byte[] n = System.Text.Encoding.Unicode.GetBytes(name);
        int next = (Field("FileName") + n.Length + 7) / 8 * 8;
        Array.Copy(BitConverter.GetBytes(last ? 0 : next), 0, buf, at + Field("NextEntryOffset"), 4);
        Array.Copy(BitConverter.GetBytes(change), 0, buf, at + Field("ChangeTime"), 8);
        Array.Copy(BitConverter.GetBytes(change + 5), 0, buf, at + Field("LastWriteTime"), 8);
        Array.Copy(BitConverter.GetBytes(attributes), 0, buf, at + Field("FileAttributes"), 4);
        Array.Copy(BitConverter.GetBytes(n.Length), 0, buf, at + Field("FileNameLength"), 4);
        Array.Copy(n, 0, buf, at + Field("FileName"), n.Length);
        return at + next;
    }

    static void DirInfo()
    {
        long when = new DateTime(2026, 12, 17, 15, 0, 0, DateTimeKind.Utc).ToFileTimeUtc();
        byte[] buf = new byte[4096];
        int at = Entry(buf, 0, false, when, 0x10, ".");
        at = Entry(buf, at, false, when, 0x20, "a.txt");
        at = Entry(buf, at, false, when + 1, 0x10, "sub");
        at = Entry(buf, at, false, 0, 0x20, "no-time");
        int end = Entry(buf, at, true, when + 10000000, 0x80, "b \u00e9.c");
        Dictionary<string, long> times = new Dictionary<string, long>();
        Check(YarvoNative.DirTimes.Parse(buf, end, times), "an answer of five entries reads");
        Check(times.Count == 2, "files only, and only those with a change time");
        Check(times.ContainsKey("a.txt") && times["a.txt"] == DateTime.FromFileTimeUtc(when).Ticks, "change time as UTC ticks");
        Check(times.ContainsKey("b \u00e9.c") && times["b \u00e9.c"] == DateTime.FromFileTimeUtc(when).Ticks + 10000000, "a name beyond ASCII");
        Dictionary<string, long> cut = new Dictionary<string, long>();
        Check(!YarvoNative.DirTimes.Parse(buf, at + Field("FileName") + 4, cut), "an entry past the answer's end is refused");
        Check(YarvoNative.DirTimes.Read(Path.GetTempPath()) == null, "no change times off Windows");
    }

    public static int Main(string[] args)
    {
        Check(Marshal.SizeOf(typeof(YarvoNative.MEMORYSTATUSEX)) == 64, "MEMORYSTATUSEX 64");
        Check(Marshal.SizeOf(typeof(YarvoNative.JOBOBJECT_EXTENDED_LIMIT_INFORMATION)) == 144, "JOBOBJECT_EXTENDED_LIMIT_INFORMATION 144");
        Check(Marshal.SizeOf(typeof(YarvoNative.PROCESS_BASIC_INFORMATION)) == 48, "PROCESS_BASIC_INFORMATION 48");

        string path = Path.Combine(args[0], "big.bin");
        byte[] data = new byte[3 << 20];
        byte[] across = System.Text.Encoding.ASCII.GetBytes("--gtest_filter");
        Array.Copy(across, 0, data, (1 << 20) - 5, across.Length);
        byte[] late = System.Text.Encoding.ASCII.GetBytes("catch2-version");
        Array.Copy(late, 0, data, (2 << 20) + 10, late.Length);
        File.WriteAllBytes(path, data);
        string[] markers = { "--gtest_filter", "catch2-version", "GTEST_SHARD_INDEX" };
        string[] two = YarvoNative.FindMarkers(path, markers, 2 << 20);
        Check(Has(two, "--gtest_filter"), "marker across the 1 MiB border found");
        Check(!Has(two, "catch2-version") && two.Length == 1, "nothing beyond a cap of 2 MiB");
        string[] three = YarvoNative.FindMarkers(path, markers, 3 << 20);
        Check(Has(three, "catch2-version") && three.Length == 2, "cap of 3 MiB reaches the later marker");

        byte[] src = new byte[100000];
        for (int i = 0; i < src.Length; i++) src[i] = (byte)(i * 7);
        MemoryStream dst = new MemoryStream();
        YarvoNative.Tee tee = new YarvoNative.Tee(new MemoryStream(src), dst, 65536);
        tee.Start();
        tee.Join();
        byte[] head = tee.Snapshot();
        byte[] all = dst.ToArray();
        Check(all.Length == src.Length && Convert.ToBase64String(all) == Convert.ToBase64String(src), "Tee copies everything");
        byte[] want = new byte[65536];
        Array.Copy(src, want, want.Length);
        Check(Convert.ToBase64String(head) == Convert.ToBase64String(want), "Tee keeps exactly the first 65536 bytes");
        Check(!YarvoNative.JobTree.Attach(System.Diagnostics.Process.GetCurrentProcess()), "no job object off Windows");
        DirInfo();
        return failures == 0 ? 0 : 1;
    }
}
)cs";

// Builds the class as a library, builds the harness against it, then runs the harness. A failed
// build stops the test with the compiler's own output, because the next step needs its result.
TEST(PowerShellNative, CompilesAsCSharp5AndBehavesUnderMono) {
  if (!on_path("mcs") || !on_path("mono")) GTEST_SKIP() << "mcs or mono missing (scripts/setup.sh installs mono-mcs)";
  const std::string source = native_source();
  ASSERT_FALSE(source.empty()) << "no YarvoNative markers in remote.ps1";
  testing::TempDir dir("yarvo-native");
  const fs::path d = dir.path();
  testing::write_file(d / "native.cs", source);
  testing::write_file(d / "harness.cs", kHarness);
  // Language version 5 is the newest C# that Add-Type in Windows PowerShell 5.1 compiles, so newer
  // syntax fails here first. With -noconfig the compiler adds none of its default references, and
  // the class can rely on the core library and System.dll alone.
  spawn::ChildCommand lib("mcs", {"-noconfig", "-langversion:5", "-target:library", "-r:System.dll",
                                  "-out:" + (d / "native.dll").string(), (d / "native.cs").string()});
  const auto built = testing::run_process(lib);
  ASSERT_EQ(built.status, 0u) << built.out << built.err;
  // The harness is an assembly of its own, so what it uses of YarvoNative must be accessible from
  // outside. Its executable goes next to native.dll because the runtime looks for referenced
  // assemblies in the program's directory.
  spawn::ChildCommand exe("mcs", {"-noconfig", "-langversion:5", "-r:System.dll",
                                  "-r:" + (d / "native.dll").string(), "-out:" + (d / "harness.exe").string(),
                                  (d / "harness.cs").string()});
  const auto linked = testing::run_process(exe);
  ASSERT_EQ(linked.status, 0u) << linked.out << linked.err;
  // The argument is where the harness writes its 3 MiB big.bin. There a 14-byte marker starts 5
  // bytes before the 1 MiB border, so 9 bytes lie beyond it and a search that treats blocks
  // separately would miss it. The second marker starts 10 bytes past 2 MiB, out of reach of a 2
  // MiB cap and within one of 3 MiB.
  spawn::ChildCommand run("mono", {(d / "harness.exe").string(), d.string()});
  run.cwd = d.string();
  const auto ran = testing::run_process(run);
  // The harness exits with 0 only if no check failed, and it runs all its checks before it
  // returns, so the output lists each failure and not just the first.
  EXPECT_EQ(ran.status, 0u) << ran.out << ran.err;
  EXPECT_EQ(ran.out.find("FAIL"), std::string::npos) << ran.out;
  // These two lines show that the run got as far as the stream copier and the directory parser.
  // They repeat the harness's check texts after its "ok " prefix, so rewording a check there means
  // changing it here.
  EXPECT_NE(ran.out.find("ok Tee keeps exactly the first 65536 bytes"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("ok an entry past the answer's end is refused"), std::string::npos) << ran.out;
}

}  // namespace
}  // namespace yarvo::test
