// What only remote.ps1 does, run under pwsh: Expand-Tar over crafted
// archives, the session's frames, the case check, the run verb's words and
// its slot reconcile (with the file system's change times stood in), gc. Windows-only paths (job objects, taskkill, the
// registry) cannot run here; the static checks cover their text.
#include <signal.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>
#include <regex>
#include <set>

#include "base/base64.hpp"
#include "scripts/remote_sh_harness.hpp"
#include "helper/psquote.hpp"
#include "helper/shell.hpp"
#include "sync/sync.hpp"
#include "support/session_answers.hpp"

namespace yarvo::test::remote_sh {
namespace {

const std::string kRepo = "0123456789abcdef";
const std::string kSeed = kRepo + "/fedcba9876543210";
const std::string kSeedMeta = R"({"kind":"seed","repo":"demo","repo_id":"0123456789abcdef"})";
const std::string kCacheMeta = R"({"kind":"cache","repo":"demo","repo_id":"0123456789abcdef"})";

// ---- a tar writer for crafted archives ---------------------------------------------

std::string octal(unsigned long long v, std::size_t width) {
  std::string s(width - 1, '0');
  for (std::size_t i = width - 1; i-- > 0 && v > 0; v /= 8) s[i] = static_cast<char>('0' + v % 8);
  return s + '\0';
}

struct Member {
  Member(std::string n, char t, std::string d, unsigned m = 0644, bool px = false, std::string pre = {},
         bool b256 = false)
      : name(std::move(n)), type(t), data(std::move(d)), mode(m), posix(px), prefix(std::move(pre)),
        base256_size(b256) {}
  std::string name;
  char type;
  std::string data;
  unsigned mode;
  bool posix;          // "ustar\0" magic, so the prefix counts
  std::string prefix;  // only read under the POSIX magic
  bool base256_size;   // size written as a big-endian binary number
};

std::string header(const Member& m) {
  std::string h(512, '\0');
  h.replace(0, std::min<std::size_t>(m.name.size(), 100), m.name.substr(0, 100));
  h.replace(100, 8, octal(m.mode, 8));
  h.replace(108, 8, octal(0, 8));
  h.replace(116, 8, octal(0, 8));
  if (m.base256_size) {
    std::string b(12, '\0');
    b[0] = static_cast<char>(0x80);
    unsigned long long v = m.data.size();
    for (int i = 11; i > 0; --i, v >>= 8) b[i] = static_cast<char>(v & 0xff);
    h.replace(124, 12, b);
  } else {
    h.replace(124, 12, octal(m.data.size(), 12));
  }
  h.replace(136, 12, octal(1700000000, 12));
  h[156] = m.type;
  if (m.posix) {
    h.replace(257, 8, std::string("ustar\0" "00", 8));
    h.replace(345, m.prefix.size(), m.prefix);
  } else {
    h.replace(257, 8, std::string("ustar  \0", 8));
  }
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  h.replace(148, 8, octal(sum, 7) + " ");
  return h;
}

std::string archive(const std::vector<Member>& members, bool end = true) {
  std::string out;
  for (const auto& m : members) {
    out += header(m);
    out += m.data;
    out.append((512 - m.data.size() % 512) % 512, '\0');
  }
  if (end) out.append(1024, '\0');
  return out;
}

// The shell words that run one verb of the installed script under pwsh as
// its stub does and write the verb's status to CODE: for a verb under a
// parent of the test's own, which goes as a connection's process does, or
// with streams the test wires itself.
std::string pwsh_command(const Helper& helper, const std::vector<std::string>& words, const fs::path& code) {
  std::string call = "& " + psquote::ps_quote(helper.ps_script().string());
  for (const auto& w : words) call += " " + psquote::ps_quote(w);
  call += "; $c = $LASTEXITCODE; [IO.File]::WriteAllText(" + psquote::ps_quote(code.string()) +
          ", [string]$c); exit $c";
  return shell::quote(pwsh_path()) + " -NoLogo -NoProfile -NonInteractive -Command " + shell::quote(call);
}

// Polls for a file in a shell script, for up to kPatience.
std::string until_exists(const fs::path& file) {
  return "i=0; until [ -e " + shell::quote(file.string()) + " ] || [ $i -ge " +
         std::to_string(kPatience.count() * 20) + " ]; do sleep 0.05; i=$((i + 1)); done\n";
}

class PowerShellOnly : public ::testing::Test {
 protected:
  PowerShellOnly() : helper_(Script::Ps), root_(helper_.scratch() / "root") {}
  void SetUp() override {
    YARVO_NEED_PWSH();
  }
  fs::path tree() const { return root_ / "seed" / kSeed / "tree"; }
  std::string generation() const {
    std::string g = read_file(root_ / "seed" / kSeed / "generation");
    if (!g.empty() && g.back() == '\n') g.pop_back();
    return g;
  }
  Result receive(const std::string& tar, const std::string& run_id = "", const std::string& attempt = "") {
    const std::string gen = fs::exists(tree()) ? generation() : "";
    return helper_.call({"receive", root_.string(), kSeed, base64::encode(kSeedMeta), gen, run_id,
                         base64::encode(R"({"kind":"work","repo":"demo","repo_id":"0123456789abcdef"})"), "0", attempt},
                        tar);
  }

  Helper helper_;
  fs::path root_;
};

TEST_F(PowerShellOnly, ExpandTarRefusesUnsafeAndWindowsSpecialPaths) {
  const std::vector<std::string> unsafe = {"../x",     "a/../../x", "/etc/x",   "C:/x",     "c:x",  "a\\b",
                                           "a:stream", "CON",       "nul.txt",  "d/Aux.c",  "com1", "lpt9.log",
                                           "x.",       "dir./y",    "trailing ", "",         "."};
  // Through the verb: the message, the exit, nothing written.
  for (const std::string name : {"a/../../x", "d/Aux.c"}) {
    const Result r = receive(archive({{name, '0', "data"}}));
    EXPECT_EQ(r.code, 125) << "[" << name << "]";
    EXPECT_EQ(r.err, "yarvo-remote: the archive names an unsafe path: " + name + "\n") << "[" << name << "]";
  }
  EXPECT_FALSE(fs::exists(helper_.scratch() / "x"));
  EXPECT_TRUE(fs::is_empty(tree()));
  // Every other name through the check itself, in one process.
  std::string snippet = "$script:InSession = $true\n";
  for (const auto& name : unsafe) {
    snippet += "try { Test-TarPath " + psquote::ps_quote(name) +
               "; [Console]::Out.Write('passed;') } catch { [Console]::Out.Write($_.Exception.Message + ';') }\n";
  }
  const Result all = helper_.source_and_run(snippet);
  std::string want_out, want_err;
  for (const auto& name : unsafe) {
    want_out += "yarvo-exit:125;";
    want_err += "yarvo-remote: the archive names an unsafe path: " + name + "\n";
  }
  EXPECT_EQ(all.out, want_out);
  EXPECT_EQ(all.err, want_err);

  // Look-alikes that are plain names.
  const Result ok = receive(archive({{"console.txt", '0', "c"}, {"nul2", '0', "n"}, {"a..b", '0', "d"}}));
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(read_file(tree() / "console.txt"), "c");
}

TEST_F(PowerShellOnly, ExpandTarReadsEveryHeaderForm) {
  const std::string long_name = std::string(120, 'n') + "/" + std::string(40, 'f') + ".txt";
  const std::string pax = "30 path=pax/" + std::string(14, 'p') + "\n" + "20 mtime=1600000000\n";
  std::vector<Member> members = {
      {"./ignored", 'L', long_name + std::string(3, '\0')},
      {"short", '0', "long name data", 0755},
      {"dir", '5', ""},
      {"./PaxHeaders/x", 'x', pax},
      {"replaced", '0', "pax data"},
      {"glob", 'g', "10 a=b\n"},
      {"ll", 'K', "somewhere"},
      {"link", '2', ""},
      {"big.bin", '0', std::string(70000, 'b'), 0644, false, "", true},
      {"tail.txt", '7', "contiguous", 0700},
  };
  Member prefixed{"file.txt", '0', "prefixed", 0644, true, "pre/fix"};
  Member ignored_prefix{"plain.txt", '0', "gnu ignores the prefix", 0644, false, "nowhere"};
  ignored_prefix.prefix = "nowhere";
  members.push_back(prefixed);
  members.push_back(ignored_prefix);
  std::string tar = archive(members) + std::string(5000, 'z');  // what follows the end is read and dropped

  const Result r = receive(tar);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "yarvo-remote: symlink link not created (symlinks are not supported on this host)\n");
  EXPECT_EQ(read_file(tree() / long_name), "long name data");
  EXPECT_TRUE(fs::is_directory(tree() / "dir"));
  EXPECT_EQ(read_file(tree() / ("pax/" + std::string(14, 'p'))), "pax data");
  EXPECT_FALSE(fs::exists(tree() / "replaced"));
  EXPECT_EQ(fs::file_size(tree() / "big.bin"), 70000u);
  EXPECT_EQ(read_file(tree() / "tail.txt"), "contiguous");
  EXPECT_EQ(read_file(tree() / "pre/fix/file.txt"), "prefixed");
  EXPECT_EQ(read_file(tree() / "plain.txt"), "gnu ignores the prefix");
  EXPECT_FALSE(fs::exists(tree() / "link"));
  // The executable list: owner-execute members, sorted, NUL-terminated.
  EXPECT_EQ(read_file(root_ / "seed" / kSeed / "modes"), nul_list({long_name, "tail.txt"}));

  const auto files = manifest_files(helper_.call({"manifest", root_.string(), kSeed}).out);
  EXPECT_EQ(files.at("tail.txt").mode, "755");
  EXPECT_EQ(files.at("big.bin").mode, "644");
  EXPECT_EQ(files.at(long_name).mtime, "1700000000.000000000");
  EXPECT_EQ(files.at("pax/" + std::string(14, 'p')).mtime, "1600000000.000000000");
}

TEST_F(PowerShellOnly, TruncatedArchivesFailAndKeepWhatCameBefore) {
  std::string cut = archive({{"first.txt", '0', "one"}, {"second.txt", '0', std::string(2000, 's')}}, false);
  cut.resize(512 + 512 + 512 + 1000);
  Result r = receive(cut);
  EXPECT_EQ(r.code, 125);
  EXPECT_EQ(r.err, "yarvo-remote: the archive ended inside a file\n");
  EXPECT_EQ(read_file(tree() / "first.txt"), "one");

  std::string in_entry = archive({{"long", 'L', std::string(600, 'q')}}, false);
  in_entry.resize(512 + 100);
  r = receive(in_entry);
  EXPECT_EQ(r.code, 125);
  EXPECT_EQ(r.err, "yarvo-remote: the archive ended inside an entry\n");
}

// The session serves verbs over frames: big-endian lengths, NUL-ended words.
// Built here, not by the client's code, which refuses the frames past its
// caps that some tests send.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string request(const std::vector<std::string>& words, const std::string& input = "") {
  std::string args;
  for (const auto& w : words) args += w + std::string(1, '\0');
  return be32(static_cast<std::uint32_t>(args.size())) + be32(static_cast<std::uint32_t>(input.size())) + args + input;
}

TEST_F(PowerShellOnly, SessionServesVerbsAndRefusesTheLongOnes) {
  ASSERT_EQ(receive(archive({{"a.txt", '0', "hello\n"}})).code, 0);
  const std::string r = root_.string();
  std::string frames = request({"ping"}) + request({"run", r, "x"}) + request({"lifeline", r, "x"}) +
                       request({"session"}) + request({}) +
                       request({"receive", r, kSeed, "", "1-2-3", "", "", "0", ""}, "ignored input") +
                       request({"deletions", r, kSeed, ""}) +
                       request({"hashes", r, kSeed}, std::string("a.txt\0", 6)) + request({"bogus"}) +
                       request({"manifest", r, kSeed}) + request({"ping"});
  frames += be32(100);  // a frame cut short ends the loop
  const Result res = helper_.call({"session"}, frames);
  EXPECT_EQ(res.code, 0) << res.err;
  ASSERT_TRUE(res.out.starts_with("yarvo-session1\n")) << res.out;
  const auto list = yarvo::testing::session_answers(std::string_view(res.out).substr(15));
  ASSERT_EQ(list.size(), 11u);
  EXPECT_EQ(list[0].code, 0);
  EXPECT_EQ(list[0].out, "yarvo-remote ok\n");
  for (int i : {1, 2, 3, 4}) {
    EXPECT_EQ(list[i].code, 125) << i;
    EXPECT_EQ(list[i].err, "yarvo-remote: session: verb not allowed\n") << i;
  }
  EXPECT_EQ(list[5].code, 75);
  EXPECT_EQ(list[5].err, "yarvo-remote: seed changed (have \"" + generation() + "\", expected \"1-2-3\")\n");
  // An empty word arrives as an empty word.
  EXPECT_EQ(list[6].code, 125);
  EXPECT_EQ(list[6].err, "yarvo-remote: deletions: bad id\n");
  EXPECT_EQ(list[7].code, 0);
  EXPECT_EQ(list[7].out, "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03  a.txt" + std::string(1, '\0'));
  EXPECT_EQ(list[8].err, "yarvo-remote: unknown verb: bogus\n");
  // The seed lock of the earlier verbs was let go: the manifest takes it.
  EXPECT_EQ(list[9].code, 0) << list[9].err;
  EXPECT_TRUE(list[9].out.starts_with("G\t0\t0\t0\t\t")) << list[9].out;
  EXPECT_EQ(list[10].out, "yarvo-remote ok\n");
}

// The session's beat measures silence on a monotonic clock: a wall clock
// stepped back a minute while a verb works (a time sync, a resumed machine)
// does not silence it. The step is played by a small library preloaded
// into pwsh that turns the wall clock back once a marker file exists; the
// verb makes the marker as it starts, then works in silence.
TEST_F(PowerShellOnly, TheBeatGoesOnWhenTheWallClockStepsBack) {
  const fs::path s = helper_.scratch();
  put_file(s / "back.c", R"c(#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>
int clock_gettime(clockid_t id, struct timespec* ts) {
  static int (*real)(clockid_t, struct timespec*);
  if (!real) real = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
  const int r = real(id, ts);
  const char* marker = getenv("YARVO_TEST_CLOCK_BACK");
  if (r == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE) && marker && access(marker, F_OK) == 0) {
    ts->tv_sec -= 60;
  }
  return r;
}
)c");
  const Result cc = helper_.shell("cc -shared -fPIC -o " + shell::quote((s / "back.so").string()) + " " +
                                  shell::quote((s / "back.c").string()) + " -ldl");
  if (cc.code != 0) GTEST_SKIP() << "no C compiler to build the clock's stand-in: " << cc.err;
  const std::string snippet =
      ". " + psquote::ps_quote(helper_.ps_script().string()) +
      "\nfunction Verb-Slow($A) { [IO.File]::WriteAllText($env:YARVO_TEST_CLOCK_BACK, ''); "
      "Start-Sleep -Seconds 12; Write-Out \"slow done`n\" }\n$script:Verbs['slow'] = 'Verb-Slow'\n$null = Verb-Session\n";
  const Result r = helper_.shell("LD_PRELOAD=" + shell::quote((s / "back.so").string()) +
                                     " YARVO_TEST_CLOCK_BACK=" + shell::quote((s / "stepped").string()) + " " +
                                     shell::quote(pwsh_path()) + " -NoLogo -NoProfile -NonInteractive -Command " +
                                     shell::quote(snippet),
                                 request({"slow"}));
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(fs::exists(s / "stepped"));
  ASSERT_TRUE(r.out.starts_with("yarvo-session1\n")) << r.out;
  const auto list = yarvo::testing::session_answers(std::string_view(r.out).substr(15));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].out, "slow done\n");
  const std::string beat("\0\0\0\0\xff\xff\xff\xfe\0\0\0\0", 12);
  EXPECT_NE(r.out.find(beat), std::string::npos) << "no beat in 12 s of work";
}

TEST_F(PowerShellOnly, SessionEndsAtALengthPastTheClientsCaps) {
  // The client sends at most 1 MiB of words ("ping", NUL, the word, NUL) and
  // 32 MiB of input. A request within both is served; one past either ends
  // the session before anything is allocated for it, and what follows is
  // never read.
  const struct {
    std::string name;
    std::string frame;
    bool served;
  } rows[] = {
      {"words of exactly 1 MiB", request({"ping", std::string(1048570, 'w')}), true},
      {"words one byte past 1 MiB", request({"ping", std::string(1048571, 'w')}), false},
      {"input of exactly 32 MiB", request({"ping"}, std::string(33554432, 'i')), true},
      {"input one byte past 32 MiB", request({"ping"}, std::string(33554433, 'i')), false},
      {"an announced input of 2 GiB with nothing of it", be32(5) + be32(0x7fffffff) + std::string("ping\0", 5), false},
  };
  for (const auto& row : rows) {
    const Result res = helper_.call({"session"}, request({"ping"}) + row.frame + request({"ping"}));
    EXPECT_EQ(res.code, 0) << row.name << ": " << res.err;
    ASSERT_TRUE(res.out.starts_with("yarvo-session1\n")) << row.name << ": " << res.out;
    const auto list = yarvo::testing::session_answers(std::string_view(res.out).substr(15));
    ASSERT_EQ(list.size(), row.served ? 3u : 1u) << row.name;
    for (const auto& answer : list) EXPECT_EQ(answer.out, "yarvo-remote ok\n") << row.name;
  }
}

TEST_F(PowerShellOnly, CaseClashIsRefusedBeforeAnythingChanges) {
  ASSERT_EQ(receive(archive({{"readme", '0', "lower"}})).code, 0);
  const std::string gen = generation();
  // Windows ignores case; this file system does not, so the probe is
  // replaced and the rest of receive runs as it would there.
  auto call_ignoring_case = [&](const std::string& attempt, const std::string& tar) {
    return helper_.source_and_run(
        "function Test-CaseInsensitive([string]$Root) { return $true }\n"
        "$script:InSession = $true\n"
        "try { Invoke-Verb 'receive' @(" +
            psquote::ps_quote(root_.string()) + ", '" + kSeed + "', '" + base64::encode(kSeedMeta) + "', '" + gen +
            "', '', '', '0', '" + attempt +
            "') } catch { [Console]::Out.Write($_.Exception.Message) }\n",
        tar);
  };
  put_file(root_ / "seed" / kSeed / "deletions.2-2", "");
  const Result clash = call_ignoring_case("2-2", archive({{"Readme", '0', "upper"}, {"x/A", '0', ""}, {"x/a", '0', ""}}));
  EXPECT_EQ(clash.out, "yarvo-exit:76");
  EXPECT_EQ(clash.err,
            "yarvo-remote: this repository has paths that differ only in case, and this host's file system ignores "
            "case:\n  Readme  and  readme\n  x/A  and  x/a\nyarvo-remote: next: use a host with a case-sensitive "
            "file system (set remote_root there), or rename one of each pair\n");
  EXPECT_EQ(read_file(tree() / "readme"), "lower");
  EXPECT_FALSE(fs::exists(tree() / "Readme"));
  EXPECT_FALSE(fs::exists(root_ / "seed" / kSeed / "incoming.tar"));
  EXPECT_FALSE(fs::exists(root_ / "seed" / kSeed / "deletions.2-2"));

  put_file(root_ / "seed" / kSeed / "deletions.3-3", nul_list({"readme"}));
  const Result ok = call_ignoring_case("3-3", archive({{"Readme", '0', "upper"}}));
  EXPECT_EQ(ok.out, "");
  EXPECT_EQ(ok.err, "");
  EXPECT_EQ(read_file(tree() / "Readme"), "upper");
  EXPECT_FALSE(fs::exists(tree() / "readme"));
}

// A verb of its own process waiting on a lock says so every few seconds on
// a line of stderr of its own, which the client reads and drops; once the
// client is gone (the connection's process, played by the verb's parent, is
// killed) the verb ends and applies nothing.
TEST_F(PowerShellOnly, AVerbWaitingOnALockSaysSoAndEndsWithItsClient) {
  const std::string wait_line = "\x01yarvo-wait the lock on this work tree's copy (another run is using it)\n";
  for (const bool client_goes : {true, false}) {
    SCOPED_TRACE(client_goes ? "the client goes" : "the client stays");
    fs::remove_all(root_);
    ASSERT_EQ(receive(archive({{"a.txt", '0', "alpha\n"}})).code, 0);
    const fs::path sd = root_ / "seed" / kSeed;
    put_file(sd / "deletions.7-7", nul_list({"a.txt"}));
    const fs::path s = helper_.scratch() / (client_goes ? "goes" : "stays");
    put_file(s / "archive", archive({{"n.txt", '0', "new\n"}}));
    const std::string q = shell::quote(s.string());
    const std::string verb = pwsh_command(
        helper_,
        {"receive", root_.string(), kSeed, base64::encode(kSeedMeta), generation(), "r1",
         base64::encode(R"({"kind":"work","repo":"demo","repo_id":"0123456789abcdef"})"), "0", "7-7"},
        s / "code");
    const Result r = helper_.shell(
        "flock -x " + shell::quote((sd / "lock").string()) +
        " sh -c ': >\"$0/held\"; while [ ! -e \"$0/release\" ]; do sleep 0.05; done' " + q + " &\n" +
        until_exists(s / "held") + "sh -c " + shell::quote(verb + "; :") + " <" + q + "/archive >/dev/null 2>" + q +
        "/err.txt &\np=$!\ni=0\nuntil grep -q yarvo-wait " + q +
        "/err.txt 2>/dev/null || [ $i -ge " + std::to_string(kPatience.count() * 20) +
        " ]; do sleep 0.05; i=$((i + 1)); done\n" +
        (client_goes ? "kill -9 $p\n" + until_exists(s / "code") + ": >" + q + "/release\n"
                     : ": >" + q + "/release\n" + until_exists(s / "code")) +
        "wait\n");
    const std::string err = read_file(s / "err.txt");
    ASSERT_TRUE(err.starts_with(wait_line)) << r.err << err;
    std::string rest = err;
    while (rest.starts_with(wait_line)) rest.erase(0, wait_line.size());
    EXPECT_EQ(rest, "");
    ASSERT_TRUE(fs::exists(s / "code")) << r.err;
    if (client_goes) {
      EXPECT_EQ(read_file(s / "code"), "125");
      EXPECT_EQ(read_file(tree() / "a.txt"), "alpha\n");
      EXPECT_TRUE(fs::exists(sd / "deletions.7-7"));
      EXPECT_FALSE(fs::exists(tree() / "n.txt"));
      EXPECT_FALSE(fs::exists(root_ / "work/r1"));
    } else {
      EXPECT_EQ(read_file(s / "code"), "0");
      EXPECT_FALSE(fs::exists(tree() / "a.txt"));
      EXPECT_EQ(read_file(tree() / "n.txt"), "new\n");
      EXPECT_TRUE(fs::exists(root_ / "work/r1/tree/n.txt"));
    }
  }
}

// ---- run -------------------------------------------------------------------------------

class PowerShellRun : public PowerShellOnly {
 protected:
  std::vector<std::string> run_words(const std::string& run_id, std::vector<std::string> options,
                                     std::vector<std::string> command, const std::string& keep_b64 = "") {
    std::vector<std::string> w = {"run", root_.string(), run_id, kRepo, "0", "2", base64::encode(kCacheMeta), "",
                                  "normal", "0", keep_b64};
    for (auto& o : options) w.push_back(o);
    w.push_back("--");
    for (auto& c : command) w.push_back(c);
    return w;
  }
  fs::path slot() const { return root_ / "cache" / kRepo / "tree-0"; }
};

TEST_F(PowerShellRun, RefusedWordsNameTheirReason) {
  struct Row {
    std::vector<std::string> words;
    std::string err;
  };
  const std::string r = root_.string();
  const std::vector<Row> rows = {
      {{"run", r, "id"}, "run: too few arguments"},
      {run_words("bad id", {}, {"true"}), "run: bad id"},
      {run_words("r1", {"room:1:2"}, {"true"}), "run: unknown option room:1:2"},
      {run_words("r1", {"reserve:auto"}, {"true"}), "run: unknown option reserve:auto"},
      {run_words("r1", {"limits:x:1:2"}, {"true"}), "run: unknown option limits:x:1:2"},
      {run_words("r1", {"gpu-slots:two"}, {"true"}), "run: bad gpu-slots"},
      {run_words("r1", {"slot-wait:-1"}, {"true"}), "run: bad slot-wait"},
      {run_words("r1", {"shard-detect:1:2:n-1"}, {"true"}), "run: bad shard-detect"},
      {run_words("r1", {"limits:auto::"}, {}), "run: no command"},
      {run_words("r1", {}, {"true"}), "run: no work dir at " + r + "/work/r1 (was it synced?)"},
  };
  // The verb's own path once; the rest in one process, where Die's exit
  // arrives as the session's exit text.
  const Result first = helper_.call(rows[0].words);
  EXPECT_EQ(first.code, 125);
  EXPECT_EQ(first.err, "yarvo-remote: " + rows[0].err + "\n");
  std::vector<std::string> bad_repo = run_words("r1", {}, {"true"});
  bad_repo[3] = "..";
  std::string snippet = "$script:InSession = $true\n";
  std::string want_err;
  for (const auto& words : [&] {
         std::vector<std::vector<std::string>> all;
         for (std::size_t i = 1; i < rows.size(); ++i) all.push_back(rows[i].words);
         all.push_back(bad_repo);
         return all;
       }()) {
    snippet += "try { Verb-Run @(";
    for (std::size_t i = 1; i < words.size(); ++i) snippet += (i > 1 ? ", " : "") + psquote::ps_quote(words[i]);
    snippet += ") } catch { [Console]::Out.Write($_.Exception.Message + ';') }\n";
  }
  for (std::size_t i = 1; i < rows.size(); ++i) want_err += "yarvo-remote: " + rows[i].err + "\n";
  want_err += "yarvo-remote: run: bad repository id\n";
  const Result all = helper_.source_and_run(snippet);
  std::string want_out;
  for (std::size_t i = 0; i < rows.size(); ++i) want_out += "yarvo-exit:125;";
  EXPECT_EQ(all.out, want_out);
  EXPECT_EQ(all.err, want_err);
}

TEST_F(PowerShellRun, CopyVerificationWaitsForTheVerdict) {
  ASSERT_EQ(receive(archive({{"a.txt", '0', "hello\n"}}), "r1", "").code, 0);
  auto run = helper_.start(run_words("r1", {"verify:1:all"}, {"sh", "-c", "echo ran"}));
  Result w;
  ASSERT_TRUE(eventually([&] {
    w = helper_.call({"verify-wait", root_.string(), "r1", "1", "1"});
    return w.out != "pending\n";
  }));
  EXPECT_EQ(w.out, std::string("ready\nyarvo-verify1\0f\x01", 22) +
                       "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03\x01" "a.txt" +
                       std::string(1, '\0'));
  EXPECT_EQ(helper_.call({"verify-verdict", root_.string(), "r1", "1", "ok"}).code, 0);
  Result done = run->wait();
  EXPECT_EQ(done.code, 0) << done.err;
  EXPECT_EQ(done.out, "ran\n");

  // A bad verdict throws slot and seed away.
  ASSERT_EQ(receive(archive({}), "r2", "").code, 0);
  run = helper_.start(run_words("r2", {"verify:1:changed"}, {"sh", "-c", "echo never"}));
  ASSERT_TRUE(eventually([&] { return fs::exists(root_ / "work/r2/verify.1"); }));
  EXPECT_EQ(read_file(root_ / "work/r2/verify.1"), std::string("yarvo-verify1\0", 14));
  EXPECT_EQ(helper_.call({"verify-verdict", root_.string(), "r2", "1", "bad"}).code, 0);
  done = run->wait();
  EXPECT_EQ(done.code, 125);
  EXPECT_EQ(done.out, "");
  EXPECT_EQ(done.err, "yarvo-remote: the copy of the tree on this host did not verify (phase 1); slot 0 is discarded\n");
  EXPECT_FALSE(fs::exists(slot()));
  EXPECT_TRUE(fs::exists(root_ / "seed" / kSeed / "fresh"));
  EXPECT_FALSE(fs::exists(tree()));
  EXPECT_FALSE(fs::exists(root_ / "work/r2"));
}

// A client that goes while its run waits for the verdict judged nothing:
// no job starts, the work directory goes, and the slot, its build output
// and the seed stay. What that run wrote into the slot stays unjudged, so
// the next run claims every file of it.
TEST_F(PowerShellRun, AClientGoneBeforeItsVerdictKeepsTheSlotItsBuildAndTheSeed) {
  const fs::path cache = root_ / "cache" / kRepo;
  const fs::path s = helper_.scratch();
  ASSERT_EQ(receive(archive({{"a.txt", '0', "alpha\n"}}), "r0", "").code, 0);
  const Result built = helper_.call(
      run_words("r0", {}, {"sh", "-c", "mkdir -p \"$CARGO_TARGET_DIR\" && echo o >\"$CARGO_TARGET_DIR/out.o\""}));
  ASSERT_EQ(built.code, 0) << built.err;
  ASSERT_TRUE(fs::exists(cache / "target-0/out.o"));

  // The run's parent stands for the connection's process, killed while the
  // run waits for its verdict.
  ASSERT_EQ(receive(archive({{"b.txt", '0', "bravo\n"}}), "r1", "").code, 0);
  const std::string run =
      pwsh_command(helper_, run_words("r1", {"verify:1:changed"}, {"touch", (s / "ran").string()}), s / "code");
  const Result r = helper_.shell("sh -c " + shell::quote(run + "; :") + " &\np=$!\n" +
                                 until_exists(root_ / "work/r1/verify.1") + "kill -9 $p\n" +
                                 until_exists(s / "code"));
  ASSERT_TRUE(fs::exists(s / "code")) << r.err;
  EXPECT_EQ(read_file(s / "code"), "143") << r.err;
  EXPECT_EQ(r.err.find("did not verify"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(s / "ran"));
  EXPECT_FALSE(fs::exists(root_ / "work/r1"));
  EXPECT_TRUE(fs::exists(cache / "target-0/out.o"));
  EXPECT_EQ(read_file(slot() / "b.txt"), "bravo\n");
  EXPECT_EQ(read_file(tree() / "a.txt"), "alpha\n");
  EXPECT_FALSE(fs::exists(root_ / "seed" / kSeed / "fresh"));

  // Nothing new to write, yet every file is claimed.
  ASSERT_EQ(receive(archive({}), "r2", "").code, 0);
  auto next = helper_.start(run_words("r2", {"verify:1:changed"}, {"sh", "-c", "echo ran"}));
  ASSERT_TRUE(eventually([&] { return fs::exists(root_ / "work/r2/verify.1"); }));
  const std::string claims = read_file(root_ / "work/r2/verify.1");
  EXPECT_NE(claims.find("\x01" "a.txt"), std::string::npos) << claims;
  EXPECT_NE(claims.find("\x01" "b.txt"), std::string::npos) << claims;
  EXPECT_EQ(helper_.call({"verify-verdict", root_.string(), "r2", "1", "ok"}).code, 0);
  const Result done = next->wait();
  EXPECT_EQ(done.code, 0) << done.err;
  EXPECT_EQ(done.out, "ran\n");
  EXPECT_FALSE(fs::exists(cache / "tree-0.unjudged"));
}

// A verdict that does not come in time judged nothing either: the run says
// so, starts no job and removes its work directory, and the slot and the
// seed stay.
TEST_F(PowerShellRun, NoVerdictInTimeStartsNoJobAndKeepsTheSlot) {
  const fs::path s = helper_.scratch();
  ASSERT_EQ(receive(archive({{"a.txt", '0', "alpha\n"}}), "r1", "").code, 0);
  const auto words = run_words("r1", {"verify:1:changed"}, {"touch", (s / "ran").string()});
  std::string snippet = "$script:VerdictTicks = 40\n$null = Verb-Run @(";
  for (std::size_t i = 1; i < words.size(); ++i) snippet += (i > 1 ? ", " : "") + psquote::ps_quote(words[i]);
  snippet += ")\nExit-Verb 0\n";
  const Result r = helper_.source_and_run(snippet);
  EXPECT_EQ(r.code, 125) << r.err;
  EXPECT_EQ(r.err, "yarvo-remote: no verdict on the copy of the tree came within 1s (phase 1); nothing ran, and "
                   "slot 0 is kept\n");
  EXPECT_FALSE(fs::exists(s / "ran"));
  EXPECT_FALSE(fs::exists(root_ / "work/r1"));
  EXPECT_EQ(read_file(slot() / "a.txt"), "alpha\n");
  EXPECT_EQ(read_file(tree() / "a.txt"), "alpha\n");

  // A kept run (--keep) keeps its work directory when it ends before its
  // job too.
  ASSERT_EQ(receive(archive({{"a.txt", '0', "alpha\n"}}), "r2", "").code, 0);
  auto kept_words = run_words("r2", {"verify:1:changed"}, {"touch", (s / "ran").string()});
  kept_words[4] = "1";
  std::string kept_snippet = "$script:VerdictTicks = 40\n$null = Verb-Run @(";
  for (std::size_t i = 1; i < kept_words.size(); ++i) {
    kept_snippet += (i > 1 ? ", " : "") + psquote::ps_quote(kept_words[i]);
  }
  kept_snippet += ")\nExit-Verb 0\n";
  const Result kept = helper_.source_and_run(kept_snippet);
  EXPECT_EQ(kept.code, 125) << kept.err;
  EXPECT_FALSE(fs::exists(s / "ran"));
  EXPECT_TRUE(fs::is_directory(root_ / "work/r2")) << kept.err;
}

// A run whose connection went before it looked (its parent a shell left
// under init, as sshd's child is once the connection drops) starts no job
// and leaves no work directory. On Windows the connection is watched through
// the parent process alone, which the native helper names: not played here.
TEST_F(PowerShellRun, ARunWhoseConnectionIsGoneAtItsFirstLookStartsNoJob) {
  const fs::path s = helper_.scratch();
  ASSERT_EQ(receive(archive({{"a.txt", '0', "alpha\n"}}), "r1", "").code, 0);
  const std::string run = pwsh_command(helper_, run_words("r1", {}, {"touch", (s / "ran").string()}), s / "code");
  // The inner shell waits until it is orphaned, notes its parent, then
  // runs the verb as its child.
  const std::string inner = "i=0; while [ \"$(cut -d ' ' -f 4 /proc/$$/stat)\" = \"$0\" ] && [ $i -lt 2000 ]; do "
                            "sleep 0.05; i=$((i + 1)); done\ncut -d ' ' -f 4 /proc/$$/stat >" +
                            shell::quote((s / "parent").string()) + "\n" + run + "; :";
  const Result r = helper_.shell("sh -c 'sh -c \"$0\" $$ &' " + shell::quote(inner) + "\n" + until_exists(s / "code"));
  ASSERT_TRUE(fs::exists(s / "parent")) << r.err;
  if (read_file(s / "parent") != "1\n") GTEST_SKIP() << "an orphan here goes to a subreaper, not to init";
  ASSERT_TRUE(fs::exists(s / "code")) << r.err;
  EXPECT_EQ(read_file(s / "code"), "143") << r.err;
  EXPECT_FALSE(fs::exists(s / "ran"));
  EXPECT_FALSE(fs::exists(root_ / "work/r1"));
}

// A connection's own process under init that is no shell (Dropbear as a
// container's init forks one there for each connection): it is the live
// connection, as remote.sh has it, and the run starts its job.
TEST_F(PowerShellRun, ARunUnderAConnectionProcessOfInitThatIsNoShellRunsItsJob) {
  const fs::path s = helper_.scratch();
  ASSERT_EQ(receive(archive({{"a.txt", '0', "alpha\n"}}), "r1", "").code, 0);
  const fs::path dropbear = s / "dropbear";
  fs::copy_file("/bin/sh", dropbear);
  fs::permissions(dropbear, fs::perms::owner_exec, fs::perm_options::add);
  const std::string run = pwsh_command(helper_, run_words("r1", {}, {"touch", (s / "ran").string()}), s / "code");
  const std::string inner = "i=0; while [ \"$(cut -d ' ' -f 4 /proc/$$/stat)\" = \"$0\" ] && [ $i -lt 2000 ]; do "
                            "sleep 0.05; i=$((i + 1)); done\ncut -d ' ' -f 4 /proc/$$/stat >" +
                            shell::quote((s / "parent").string()) + "\n" + run + "; :";
  const Result r = helper_.shell("sh -c '\"$1\" -c \"$0\" $$ &' " + shell::quote(inner) + " " +
                                 shell::quote(dropbear.string()) + "\n" + until_exists(s / "code"));
  ASSERT_TRUE(fs::exists(s / "parent")) << r.err;
  if (read_file(s / "parent") != "1\n") GTEST_SKIP() << "an orphan here goes to a subreaper, not to init";
  ASSERT_TRUE(fs::exists(s / "code")) << r.err;
  EXPECT_EQ(read_file(s / "code"), "0") << r.err;
  EXPECT_TRUE(fs::exists(s / "ran"));
  EXPECT_FALSE(fs::exists(root_ / "work/r1"));
}

// A lifeline that ends while the job launches (a slowed setsid holds it
// between the run's last look and the job's pid) waits for the job's pid
// and stops the job, not only the run; the run tidies its directory. On
// Windows the run writes the pid itself once the job object holds the job,
// and the job is stopped through taskkill: neither is played here.
TEST_F(PowerShellRun, ALifelineThatEndsWhileTheJobLaunchesStopsTheJob) {
  const fs::path s = helper_.scratch();
  const Result which = helper_.shell("command -v setsid");
  ASSERT_EQ(which.code, 0) << "no setsid here";
  std::string real = which.out;
  while (!real.empty() && real.back() == '\n') real.pop_back();
  put_file(s / "bin/setsid",
           "#!/bin/sh\n: >" + shell::quote((s / "launching").string()) + "\nwhile [ ! -e " +
               shell::quote((s / "go").string()) + " ]; do sleep 0.05; done\nexec " + shell::quote(real) + " \"$@\"\n",
           fs::perms(0755));
  helper_.prepend_path(s / "bin");
  ASSERT_EQ(receive(archive({{"a.txt", '0', "alpha\n"}}), "r1", "").code, 0);
  auto run = helper_.start(run_words(
      "r1", {}, {"sh", "-c", "echo $$ >\"$0\"; sleep 5; touch \"$1\"", (s / "job").string(), (s / "ran").string()}));
  ASSERT_TRUE(eventually([&] { return fs::exists(s / "launching"); }));
  auto lifeline = helper_.start({"lifeline", root_.string(), "r1"});
  lifeline->close_input();
  ASSERT_TRUE(eventually([&] { return fs::exists(root_ / "work/r1/lost"); }));
  put_file(s / "go", "");
  const Result line = lifeline->wait();
  EXPECT_EQ(line.code, 0) << line.err;
  EXPECT_NE(line.err.find("client of run r1 is gone"), std::string::npos) << line.err;
  const Result done = run->wait();
  EXPECT_EQ(done.code, 143) << done.err;
  ASSERT_TRUE(fs::exists(s / "job"));
  const pid_t job = std::stoi(read_file(s / "job"));
  EXPECT_TRUE(eventually([&] { return ::kill(job, 0) != 0; }));
  EXPECT_FALSE(fs::exists(s / "ran"));
  EXPECT_FALSE(fs::exists(root_ / "work/r1"));
}

TEST_F(PowerShellRun, ArgsFileAndALinkInTheSlotIsNeverWrittenThrough) {
  ASSERT_EQ(receive(archive({{"d/f.txt", '0', "snapshot\n"}}), "r1", "").code, 0);
  ASSERT_EQ(helper_.call(run_words("r1", {}, {"true"})).code, 0);
  // A job left a link where the snapshot has a directory.
  const fs::path outside = helper_.scratch() / "outside";
  fs::create_directories(outside);
  fs::remove_all(slot() / "d");
  fs::create_directory_symlink(outside, slot() / "d");

  ASSERT_EQ(receive(archive({}), "r2", "").code, 0);
  Result a = helper_.call({"argsfile", root_.string(), "r2"}, std::string("cat\0d/f.txt\0", 12));
  ASSERT_EQ(a.code, 0) << a.err;
  const Result res = helper_.call(run_words("r2", {}, {"@args"}));
  EXPECT_EQ(res.code, 0) << res.err;
  EXPECT_EQ(res.out, "snapshot\n");
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::is_symlink(slot() / "d"));
}

TEST_F(PowerShellRun, AJobsRewriteThatKeepsSizeAndTimeIsUndoneByTheNextRun) {
  ASSERT_EQ(receive(archive({{"b.txt", '0', "bravo\n"}}), "r1", "").code, 0);
  // Same size, and the old write time put back: the slot's record of the
  // file does not change. Off Windows no change time can be read, so the
  // next reconcile reads every tracked file of the slot the job used.
  const Result job =
      helper_.call(run_words("r1", {}, {"sh", "-c", "printf 'BRAVO\\n' >n && touch -r b.txt n && mv n b.txt"}));
  ASSERT_EQ(job.code, 0) << job.err;
  ASSERT_EQ(read_file(slot() / "b.txt"), "BRAVO\n");
  ASSERT_EQ(receive(archive({}), "r2", "").code, 0);
  const Result next = helper_.call(run_words("r2", {}, {"cat", "b.txt"}));
  EXPECT_EQ(next.code, 0) << next.err;
  EXPECT_EQ(next.out, "bravo\n");
  EXPECT_EQ(read_file(root_ / "cache" / kRepo / "tree-0.stats"), "written=1 removed=0\n");
}

// ---- the slot reconcile and the file system's change times -----------------------------

// What Get-ChangeTimes answers in a case. Windows keeps a change time that
// no job puts back; here it is stood in: the touched files changed just
// now, every other file long ago, and the unreadable directories ("" is
// the slot itself) answer nothing.
struct ChangeTimes {
  bool stood_in = false;  // false: the script's own query, which has nothing off Windows
  std::vector<std::string> touched;
  std::vector<std::string> unreadable;
};

struct ChangeCase {
  std::string name;
  std::function<void(const fs::path& slot)> change;  // after the first reconcile
  ChangeTimes times;
  std::set<std::string> hashed;  // the slot's files whose content the second reconcile read
  std::string stats;
  std::set<std::string> moved;  // the slot's files it wrote
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

std::string ps_list(const std::vector<std::string>& items) {
  std::string out = "@(";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + psquote::ps_quote(items[i]);
  return out + ")";
}

class PowerShellReconcile : public ::testing::TestWithParam<ChangeCase> {
 protected:
  void SetUp() override { YARVO_NEED_PWSH(); }

  // Sync-Slot once, after `prelude`; answers the slot's files it hashed.
  Result reconcile(const std::string& prelude) {
    const std::string q_slot = psquote::ps_quote(slot_.string());
    return helper_.source_and_run(
        "$slotDir = " + q_slot + "\n" +
        "$script:Hashed = New-Object System.Collections.Generic.List[string]\n"
        "$hashOf = ${function:Sha256-Hex}\n"
        "function Sha256-Hex([string]$Path) { $script:Hashed.Add($Path); return (& $hashOf $Path) }\n" +
        prelude + "$r = Sync-Slot " + psquote::ps_quote(farm_.string()) + " " + q_slot + " " +
        psquote::ps_quote(work_.string()) + " '0' '' " + psquote::ps_quote(seed_key_) + " " +
        psquote::ps_quote(target_.string()) +
        "\nforeach ($h in $script:Hashed) {\n"
        "  if ($h.StartsWith($slotDir + '/')) { [Console]::Out.Write($h.Substring($slotDir.Length + 1) + [char]0) }\n"
        "}\n");
  }

  static std::string stand_in(const ChangeTimes& t) {
    if (!t.stood_in) return "";
    return "$script:Touched = " + ps_list(t.touched) + "\n$script:Unreadable = " + ps_list(t.unreadable) +
           "\n$script:LongAgo = (New-Object DateTime(2001, 1, 1, 0, 0, 0, [DateTimeKind]::Utc)).Ticks\n"
           "function Get-ChangeTimes([string]$Dir) {\n"
           "  $rel = ''\n"
           "  if ($Dir -cne $slotDir) { $rel = Rel-Path $slotDir $Dir }\n"
           "  if ($script:Unreadable -ccontains $rel) { return $null }\n"
           "  $t = New-Object 'System.Collections.Generic.Dictionary[string,long]'\n"
           "  foreach ($f in [IO.Directory]::GetFiles($Dir)) {\n"
           "    $n = [IO.Path]::GetFileName($f)\n"
           "    $p = $n\n"
           "    if ($rel.Length -gt 0) { $p = $rel + '/' + $n }\n"
           "    if ($script:Touched -ccontains $p) { $t[$n] = [DateTime]::UtcNow.Ticks } else { $t[$n] = $script:LongAgo }\n"
           "  }\n"
           "  return , $t\n"
           "}\n";
  }

  std::map<std::string, fs::file_time_type> stamps() const {
    std::map<std::string, fs::file_time_type> out;
    for (const auto& e : fs::recursive_directory_iterator(slot_)) {
      if (e.is_regular_file()) out[fs::relative(e.path(), slot_).string()] = e.last_write_time();
    }
    return out;
  }

  Helper helper_{Script::Ps};
  fs::path farm_ = helper_.scratch() / "farm";
  fs::path slot_ = helper_.scratch() / "cache/tree-0";
  fs::path target_ = helper_.scratch() / "cache/target-0";
  fs::path work_ = helper_.scratch() / "work";
  std::string seed_key_ = "0123456789abcdef/1111111111111111";
};

TEST_P(PowerShellReconcile, ATrackedFileChangedSinceTheLastReconcileIsHashedAndItsContentDecides) {
  const ChangeCase& c = GetParam();
  const std::vector<std::string> all = {"a.txt", "b.txt", "src/c.c"};
  put_file(farm_ / "a.txt", "alpha\n");
  put_file(farm_ / "b.txt", "bravo\n");
  put_file(farm_ / "src/c.c", "int c;\n");
  for (const auto& p : all) set_mtime(farm_ / p, 1700000000);
  put_file(work_ / "changes/1", nul_list(all));
  put_file(work_ / "seqinfo", "gen-1 1");

  const Result first = reconcile("");
  ASSERT_EQ(first.code, 0) << first.err;
  ASSERT_EQ(read_file(slot_.string() + ".stats"), "written=3 removed=0\n");
  const auto before = stamps();

  c.change(slot_);
  const Result second = reconcile(stand_in(c.times));
  ASSERT_EQ(second.code, 0) << second.err;
  std::set<std::string> hashed;
  for (std::size_t at = 0, end; (end = second.out.find('\0', at)) != std::string::npos; at = end + 1) {
    hashed.insert(second.out.substr(at, end - at));
  }
  EXPECT_EQ(hashed, c.hashed);
  EXPECT_EQ(read_file(slot_.string() + ".stats"), c.stats);
  std::set<std::string> moved;
  for (const auto& [path, when] : stamps()) {
    if (before.at(path) != when) moved.insert(path);
  }
  EXPECT_EQ(moved, c.moved);
  for (const auto& p : all) EXPECT_EQ(read_file(slot_ / p), read_file(farm_ / p)) << p;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PowerShellReconcile,
    ::testing::Values(
        ChangeCase{"RewriteKeepingSizeAndWriteTime",
                   [](const fs::path& slot) { rewrite_keeping_stamp(slot / "b.txt", "BRAVO\n"); },
                   {true, {"b.txt"}, {}}, {"b.txt"}, "written=1 removed=0\n", {"b.txt"}},
        ChangeCase{"ChangedButSameContent", [](const fs::path&) {}, {true, {"a.txt"}, {}}, {"a.txt"},
                   "written=0 removed=0\n", {}},
        ChangeCase{"NothingChanged", [](const fs::path&) {}, {true, {}, {}}, {}, "written=0 removed=0\n", {}},
        ChangeCase{"ChangeTimesUnreadable",
                   [](const fs::path& slot) { rewrite_keeping_stamp(slot / "b.txt", "BRAVO\n"); },
                   {false, {}, {}}, {"a.txt", "b.txt", "src/c.c"}, "written=1 removed=0\n", {"b.txt"}},
        ChangeCase{"OneDirectoryUnreadable",
                   [](const fs::path& slot) { rewrite_keeping_stamp(slot / "src/c.c", "INT C;\n"); },
                   {true, {}, {"src"}}, {"src/c.c"}, "written=1 removed=0\n", {"src/c.c"}},
        ChangeCase{"NoStoredListing",
                   [](const fs::path& slot) {
                     rewrite_keeping_stamp(slot / "b.txt", "BRAVO\n");
                     fs::remove(slot.string() + ".slot");
                   },
                   {true, {}, {}}, {"a.txt", "b.txt", "src/c.c"}, "written=1 removed=0\n", {"b.txt"}}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return info.param.name; });

TEST_F(PowerShellOnly, JoinWinArgsQuotesForCommandLineToArgv) {
  struct Row {
    std::vector<std::string> words;
    std::string line;
  };
  const std::vector<Row> rows = {
      {{"plain", "a-b"}, "plain a-b"},
      {{"", "two words"}, "\"\" \"two words\""},
      {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
      {{"C:\\dir\\"}, "C:\\dir\\"},
      {{"C:\\my dir\\"}, "\"C:\\my dir\\\\\""},
      {{"a\\\\\"b c"}, "\"a\\\\\\\\\\\"b c\""},
      {{"tab\there"}, "\"tab\there\""},
  };
  std::string snippet;
  for (const auto& r : rows) {
    snippet += "[Console]::Out.Write((Join-WinArgs @(";
    for (std::size_t i = 0; i < r.words.size(); ++i) snippet += (i ? ", " : "") + psquote::ps_quote(r.words[i]);
    snippet += ")) + [char]0)\n";
  }
  const Result res = helper_.source_and_run(snippet);
  ASSERT_EQ(res.code, 0) << res.err;
  std::string want;
  for (const auto& r : rows) want += r.line + std::string(1, '\0');
  EXPECT_EQ(res.out, want);
}

TEST_F(PowerShellOnly, LifelineThatEndsMarksTheRunLostUnlessItIsDone) {
  const fs::path wd = root_ / "work/run-l";
  fs::create_directories(wd);
  Result r = helper_.call({"lifeline", root_.string(), "run-l"}, "...");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read_file(wd / "lost"), "its lifeline connection closed (the client exited or lost its network)\n");

  fs::remove(wd / "lost");
  put_file(wd / "done", "");
  r = helper_.call({"lifeline", root_.string(), "run-l"}, ".");
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(fs::exists(wd / "lost"));
  EXPECT_EQ(helper_.call({"lifeline", root_.string(), "run l"}).err, "yarvo-remote: lifeline: bad id\n");
  EXPECT_EQ(helper_.call({"envfile", root_.string(), "r/1"}).err, "yarvo-remote: envfile: run: bad id\n");
  EXPECT_EQ(helper_.call({"argsfile", root_.string(), "nope"}).err,
            "yarvo-remote: argsfile: no work dir " + (root_ / "work/nope").string() + "\n");
}

TEST_F(PowerShellOnly, GcListsAndRemovesOnlyLabelledIdleEntries) {
  ASSERT_EQ(receive(archive({{"a", '0', "x"}})).code, 0);
  fs::create_directories(root_ / "work/old");
  put_file(root_ / "work/old/meta.json", R"({"kind":"work","repo":"demo","repo_id":"0123456789abcdef"})");
  put_file(root_ / "work/old/lock", "");
  set_mtime(root_ / "work/old/meta.json", 1000);
  fs::create_directories(root_ / "work/stray");
  fs::create_directories(root_ / "cache/x");
  const std::string r = root_.string();
  Result dry = helper_.call({"gc", r, "2000", "86400", "500", "500", "dry", "", ""});
  EXPECT_EQ(dry.code, 0) << dry.err;
  EXPECT_TRUE(std::regex_search(dry.out, std::regex("(^|\n)remove\twork\t1000\t[0-9]+\tdemo\t0123456789abcdef\t" + r +
                                                    "/work/old\n")))
      << dry.out;
  EXPECT_NE(dry.out.find("unlabelled\twork\t0\t0\t-\t-\t" + r + "/work/stray\n"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("unlabelled\tcache\t0\t0\t-\t-\t" + r + "/cache/x\n"), std::string::npos) << dry.out;
  EXPECT_TRUE(fs::exists(root_ / "work/old"));
  Result apply = helper_.call({"gc", r, "2000", "86400", "500", "500", "apply", "", ""});
  EXPECT_EQ(apply.code, 0) << apply.err;
  EXPECT_FALSE(fs::exists(root_ / "work/old"));
  EXPECT_TRUE(fs::exists(root_ / "work/stray"));
  EXPECT_TRUE(fs::exists(tree() / "a"));
  EXPECT_EQ(helper_.call({"gc", r, "x", "1", "1", "1", "dry", "", ""}).err, "yarvo-remote: gc: bad argument\n");

  EXPECT_EQ(helper_.call({"purge", r}).out, "removed\n");
  EXPECT_FALSE(fs::exists(root_));
  EXPECT_EQ(helper_.call({"purge", r}).out, "absent\n");
}

// ---- a machine without pwsh ----------------------------------------------------------

// This test program again, on one PowerShell test, with PATH and HOME where
// no pwsh can be found; CI set to `ci` when given.
testing::ProcessResult one_test_without_pwsh(const char* ci) {
  testing::TempDir home{"yarvo-nopwsh"};
  spawn::ChildCommand c(fs::read_symlink("/proc/self/exe").string(),
                        {"--gtest_filter=PowerShellOnly.ExpandTarReadsEveryHeaderForm"});
  c.env_clear = true;
  c.set_env("PATH", "/usr/bin:/bin");
  c.set_env("HOME", home.path().string());
  c.set_env("LANG", "C.UTF-8");
  if (ci != nullptr) c.set_env("CI", ci);
  return testing::run_process(std::move(c));
}

TEST(PwshMissing, FailsThePowerShellTestsUnderCiAndSkipsThemElsewhere) {
  const testing::ProcessResult ci = one_test_without_pwsh("true");
  EXPECT_NE(ci.status, 0u) << ci.out;
  EXPECT_NE(ci.out.find("[  FAILED  ] PowerShellOnly.ExpandTarReadsEveryHeaderForm"), std::string::npos) << ci.out;
  EXPECT_NE(ci.out.find("CI=true and pwsh is not installed"), std::string::npos) << ci.out;
  EXPECT_NE(ci.out.find("scripts/setup.sh"), std::string::npos) << ci.out;

  for (const char* elsewhere : {static_cast<const char*>(nullptr), "false"}) {
    const testing::ProcessResult local = one_test_without_pwsh(elsewhere);
    EXPECT_EQ(local.status, 0u) << local.out;
    EXPECT_NE(local.out.find("[  SKIPPED ] PowerShellOnly.ExpandTarReadsEveryHeaderForm"), std::string::npos)
        << local.out;
    EXPECT_NE(local.out.find("pwsh is not installed"), std::string::npos) << local.out;
  }
}

}  // namespace
}  // namespace yarvo::test::remote_sh
