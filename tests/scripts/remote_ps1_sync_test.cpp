// Both helper scripts answer the same verbs alike: one table of framework
// cases and one set of sync scenarios run against remote.sh under bash and
// against remote.ps1 under pwsh, so the two cannot drift apart. Where the
// scripts differ by design (file modes, time fractions, links), the expected
// value names the script.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "base/base64.hpp"
#include "scripts/remote_sh_harness.hpp"
#include "base/sha256.hpp"
#include "sync/sync.hpp"
#include "support/session_answers.hpp"

namespace yarvo::test::remote_sh {
namespace {

const std::string kRepo = "0123456789abcdef";
const std::string kSeed = kRepo + "/fedcba9876543210";
const std::string kSeedMeta = R"({"kind":"seed","repo":"demo","repo_id":"0123456789abcdef"})";
const std::string kWorkMeta = R"({"kind":"work","repo":"demo","repo_id":"0123456789abcdef"})";
constexpr long kTime = 1700000000;

std::string sha256_hex(std::string_view data) {
  sha256::Hasher h;
  h.update(data);
  return h.hex();
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  if (!fs::is_directory(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

std::set<std::string> leftovers(const fs::path& seed_dir) {
  std::set<std::string> found;
  for (const auto& n : names_in(seed_dir)) {
    if (n.starts_with("deletions.") || n.starts_with("changes.") || n == "incoming.tar" || n == "tree.new") {
      found.insert(n);
    }
  }
  return found;
}

class BothScripts : public ::testing::TestWithParam<Script> {
 protected:
  BothScripts() : helper_(GetParam()), root_(helper_.scratch() / "root"), src_(helper_.scratch() / "src") {}

  void SetUp() override {
    if (GetParam() == Script::Ps) YARVO_NEED_PWSH();
  }

  bool ps() const { return GetParam() == Script::Ps; }
  fs::path seed_dir(const std::string& seed = kSeed) const { return root_ / "seed" / seed; }
  fs::path tree(const std::string& seed = kSeed) const { return seed_dir(seed) / "tree"; }
  std::string generation(const std::string& seed = kSeed) const {
    std::string g = read_file(seed_dir(seed) / "generation");
    if (!g.empty() && g.back() == '\n') g.pop_back();
    return g;
  }
  void put(const std::string& path, const std::string& content, fs::perms mode = fs::perms(0644)) {
    put_file(src_ / path, content, mode);
    set_mtime(src_ / path, kTime);
  }
  std::string tar(const std::vector<std::string>& members) { return gnu_tar(helper_, src_, members); }
  Result call(std::vector<std::string> words, std::string_view input = {}) { return helper_.call(words, input); }
  Result manifest(const std::string& seed = kSeed) { return call({"manifest", root_.string(), seed}); }
  Result list(const std::string& verb, const std::string& attempt, const std::vector<std::string>& paths,
              const std::string& seed = kSeed) {
    return call({verb, root_.string(), seed, attempt}, nul_list(paths));
  }
  Result receive(const std::string& generation, const std::string& attempt, const std::string& archive,
                 const std::string& run_id = "", const std::string& keep = "0", const std::string& seed = kSeed) {
    return call({"receive", root_.string(), seed, base64::encode(kSeedMeta), generation, run_id,
                 base64::encode(kWorkMeta), keep, attempt},
                archive);
  }
  void first_sync(const std::string& seed = kSeed, const std::string& run_id = "") {
    put("a.txt", "hello\n");
    put("bin/run.sh", "#!/bin/sh\necho run\n", fs::perms(0755));
    put("deep/x/y.txt", "deep\n");
    const std::vector<std::string> all = {"a.txt", "bin/run.sh", "deep/x/y.txt"};
    ASSERT_EQ(list("changes", "1-1", all, seed).code, 0);
    const Result r = receive("", "1-1", tar(all), run_id, "1", seed);
    ASSERT_EQ(r.code, 0) << r.err;
  }

  Helper helper_;
  fs::path root_, src_;
};

std::string param_name(const ::testing::TestParamInfo<Script>& info) { return script_name(info.param); }

// ---- the framework: words in, exact answer out ----------------------------------

struct Case {
  const char* name;
  std::vector<std::string> words;  // "@ROOT" stands for the test's state root
  std::string input;
  std::string out;  // "@ROOT" replaced as above
  std::string err;
  int code;
};

// Runs each case as one call of its own under bash. Under pwsh the cases
// with a verb go through one session (the way the client reaches a Windows
// helper, and one PowerShell start instead of one per case), which answers
// each with the code, stdout and stderr a call of its own would give.
void check_cases(Helper& helper, const fs::path& root, const std::vector<Case>& cases) {
  auto fill = [&](std::string s) {
    for (std::size_t at; (at = s.find("@ROOT")) != std::string::npos;) s.replace(at, 5, root.string());
    return s;
  };
  std::vector<Result> results(cases.size());
  std::string frames;
  std::vector<std::size_t> framed;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<std::string> words;
    for (const auto& w : cases[i].words) words.push_back(fill(w));
    if (helper.script() == Script::Sh || words.empty()) {
      results[i] = helper.call(words, cases[i].input);
      continue;
    }
    frames += session::request_frame(words, cases[i].input).value();
    framed.push_back(i);
  }
  if (!framed.empty()) {
    const Result session = helper.call({"session"}, frames);
    ASSERT_EQ(session.code, 0) << session.err;
    ASSERT_TRUE(session.out.starts_with("yarvo-session1\n")) << session.out;
    const auto answers = yarvo::testing::session_answers(std::string_view(session.out).substr(15));
    ASSERT_EQ(answers.size(), framed.size()) << session.out;
    for (std::size_t k = 0; k < framed.size(); ++k) {
      results[framed[k]] = {answers[k].code, answers[k].out, answers[k].err, false};
    }
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(results[i].code, c.code) << c.name << ": " << results[i].err;
    EXPECT_EQ(results[i].out, fill(c.out)) << c.name;
    EXPECT_EQ(results[i].err, fill(c.err)) << c.name;
  }
}

TEST_P(BothScripts, DispatchAndArgumentChecksAnswerAlike) {
  check_cases(helper_, root_,
              {
                  {"no verb", {}, "", "", "yarvo-remote: no verb\n", 125},
                  {"unknown verb", {"bogus"}, "", "", "yarvo-remote: unknown verb: bogus\n", 125},
                  {"verb in upper case", {"PING"}, "", "", "yarvo-remote: unknown verb: PING\n", 125},
                  {"seed of one part", {"manifest", "@ROOT", "abc"}, "", "", "yarvo-remote: manifest: bad seed\n", 125},
                  {"seed climbing", {"hashes", "@ROOT", "a/../b"}, "", "", "yarvo-remote: hashes: bad seed\n", 125},
                  {"seed dot", {"manifest", "@ROOT", "./b"}, "", "", "yarvo-remote: manifest: bad seed\n", 125},
                  {"receive run id", {"receive", "@ROOT", kSeed, "", "", "a b", "", "0", ""}, "", "",
                   "yarvo-remote: receive: bad run id\n", 125},
                  {"receive attempt id", {"receive", "@ROOT", kSeed, "", "", "", "", "0", "x/y"}, "", "",
                   "yarvo-remote: receive: bad attempt id\n", 125},
                  {"wait argument", {"verify-wait", "@ROOT", "r 1", "1"}, "", "",
                   "yarvo-remote: verify-wait: bad argument\n", 125},
                  {"wait window", {"verify-wait", "@ROOT", "r1", "1", "5s"}, "", "",
                   "yarvo-remote: verify-wait: bad window\n", 125},
                  {"verdict word", {"verify-verdict", "@ROOT", "r1", "1", "OK"}, "", "",
                   "yarvo-remote: verify-verdict: bad verdict\n", 125},
                  {"verdict argument", {"verify-verdict", "@ROOT", "r1", "1/2", "ok"}, "", "",
                   "yarvo-remote: verify-verdict: bad argument\n", 125},
              });
}

TEST_P(BothScripts, SmallVerbsAnswerAlike) {
  check_cases(helper_, root_,
              {
                  {"ping", {"ping"}, "", "yarvo-remote ok\n", "", 0},
                  {"no work dir waits out", {"verify-wait", "@ROOT", "r1", "1", "0"}, "", "ended\n", "", 0},
                  {"verdict without run", {"verify-verdict", "@ROOT", "r1", "1", "ok"}, "", "",
                   "yarvo-remote: verify-verdict: no work dir\n", 125},
                  {"envfile without run", {"envfile", "@ROOT", "r1"}, "A=1", "",
                   "yarvo-remote: envfile: no work dir @ROOT/work/r1\n", 125},
                  {"discard of nothing", {"discard", "@ROOT", "r1"}, "", "", "", 0},
                  {"resolve same", {"resolve", "@ROOT", "r1"}, "1;same;sh;;\n", "same\n", "", 0},
                  {"resolve two hits", {"resolve", "@ROOT", "r1"}, "1;bare;sh;;\n1;bare;ls;;\n",
                   "none;several candidates match\n", "", 0},
                  {"resolve lower tier first", {"resolve", "@ROOT", "r1"}, "2;bare;sh;;\n1;same;ls;;\n", "same\n", "", 0},
                  {"resolve bad name", {"resolve", "@ROOT", "r1"}, "1;same;../sh;;\n1;same;s h;;\n1;same;ls;;\n",
                   "same\n", "", 0},
                  {"purge of nothing", {"purge", "@ROOT"}, "", "absent\n", "", 0},
              });
  put_file(root_ / "mine.txt", "");
  check_cases(helper_, root_,
              {{"purge refuses a foreign root", {"purge", "@ROOT"}, "", "",
                "yarvo-remote: @ROOT is not marked as yarvo state; not removing it\n", 125}});
}

TEST_P(BothScripts, ForeignRootIsRefusedAndOwnRootAdopted) {
  put_file(root_ / "notes.txt", "mine\n");
  const Result r = manifest();
  EXPECT_EQ(r.code, 125);
  EXPECT_EQ(r.err, "yarvo-remote: " + root_.string() +
                       " exists, is not empty and is not yarvo state; pick a dedicated remote_root\n");
  EXPECT_FALSE(fs::exists(root_ / ".yarvo-root"));

  // A hidden entry is foreign too.
  const fs::path hidden = helper_.scratch() / "hidden";
  put_file(hidden / ".profile", "");
  EXPECT_EQ(call({"manifest", hidden.string(), kSeed}).code, 125);

  const fs::path own = helper_.scratch() / "own";
  fs::create_directories(own / "work");
  fs::create_directories(own / "seed");
  const Result ok = call({"manifest", own.string(), kSeed});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(read_file(own / ".yarvo-root"), "yarvo state; safe to delete with yarvo gc --all\n");

  // A relative root lies under the home directory.
  const Result rel = call({"manifest", ".cache/yarvo", kSeed});
  EXPECT_EQ(rel.code, 0) << rel.err;
  EXPECT_TRUE(fs::exists(helper_.home() / ".cache/yarvo/.yarvo-root"));
}

// A state root under a regular file cannot be made: both scripts say so in
// one line that names the setting and folds in why.
TEST_P(BothScripts, AStateRootThatCannotBeMadeIsOneLineNamingTheSetting) {
  put_file(helper_.scratch() / "file", "");
  const Result r = call({"manifest", (helper_.scratch() / "file/root").string(), kSeed});
  EXPECT_EQ(r.code, 125);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::regex_match(r.err, std::regex("yarvo-remote: cannot create the state root [^\n]*/file/root "
                                                 "\\(remote_root in yarvo's config.toml\\): [^\n]+; set remote_root "
                                                 "to a folder this account can create\n")))
      << r.err;
  // Why, in the words of mkdir or of .NET.
  EXPECT_TRUE(std::regex_search(r.err, std::regex(ps() ? "Could not find a part of the path '[^\n]*/file/root'"
                                                       : "Not a directory")))
      << r.err;
}

// ---- the sync verbs ------------------------------------------------------------------

TEST_P(BothScripts, FirstSyncFillsTheSeedAndTheManifestListsIt) {
  EXPECT_EQ(manifest().out, "");
  first_sync();
  EXPECT_EQ(read_file(tree() / "a.txt"), "hello\n");
  EXPECT_EQ(read_file(tree() / "deep/x/y.txt"), "deep\n");
  EXPECT_TRUE(std::regex_match(read_file(seed_dir() / "generation"), std::regex("[0-9]{19,}-[0-9]+-[0-9]+\n")));
  EXPECT_EQ(read_file(seed_dir() / "meta.json"), kSeedMeta);
  EXPECT_EQ(read_file(seed_dir() / "seq"), "1");
  EXPECT_EQ(read_file(seed_dir() / "changes/1"), nul_list({"a.txt", "bin/run.sh", "deep/x/y.txt"}));
  EXPECT_EQ(leftovers(seed_dir()), std::set<std::string>{});
  if (ps()) {
    EXPECT_EQ(read_file(seed_dir() / "modes"), nul_list({"bin/run.sh"}));
  }

  const Result m = manifest();
  ASSERT_EQ(m.code, 0) << m.err;
  EXPECT_TRUE(m.out.starts_with("G\t0\t0\t0\t\t" + generation() + std::string(1, '\0')));
  const auto files = manifest_files(m.out);
  ASSERT_EQ(files.size(), 3u);
  const auto& a = files.at("a.txt");
  EXPECT_EQ(a.type, "f");
  EXPECT_EQ(a.size, "6");
  EXPECT_EQ(a.link, "");
  // bash prints GNU find's fraction; PowerShell seven tick digits and "00".
  EXPECT_EQ(a.mtime, std::to_string(kTime) + (ps() ? ".000000000" : ".0000000000"));
  // Both keep the archive's modes less the login's umask (022 in the harness).
  EXPECT_EQ(a.mode, "644");
  EXPECT_EQ(files.at("bin/run.sh").mode, "755");

  const Result h = call({"hashes", root_.string(), kSeed}, nul_list({"a.txt", "missing.txt", "deep", "bin/run.sh"}));
  EXPECT_EQ(h.code, 0);
  EXPECT_EQ(h.err, "");
  EXPECT_EQ(h.out, sha256_hex("hello\n") + "  a.txt" + std::string(1, '\0') + sha256_hex("#!/bin/sh\necho run\n") +
                       "  bin/run.sh" + std::string(1, '\0'));
}

TEST_P(BothScripts, ResyncDeletesReplacesAndKeepsSnapshotsApart) {
  first_sync(kSeed, "run-1");
  const std::string gen = generation();
  const fs::path wd = root_ / "work/run-1";
  EXPECT_TRUE(std::regex_match(read_file(wd / "creator"), std::regex("[0-9]+ [0-9]+\n")));
  EXPECT_TRUE(std::regex_match(read_file(wd / "born"), std::regex("[0-9]+\n")));
  EXPECT_EQ(read_file(wd / "meta.json"), kWorkMeta);
  EXPECT_TRUE(fs::exists(wd / "keep"));
  EXPECT_EQ(read_file(wd / "seed"), kSeed);
  EXPECT_EQ(read_file(wd / "seqinfo"), gen + " 1");
  // PowerShell cuts the run's snapshot at once; bash when something first
  // reads it: the run, or a sync that may change the seed before it.
  if (ps()) {
    EXPECT_EQ(read_file(wd / "changes/1"), read_file(seed_dir() / "changes/1"));
    EXPECT_EQ(inode_of(wd / "tree/a.txt"), inode_of(tree() / "a.txt"));
  } else {
    EXPECT_EQ(read_file(wd / "lazy"), kSeed);
    EXPECT_FALSE(fs::exists(wd / "tree"));
  }
  const std::string changes1 = read_file(seed_dir() / "changes/1");

  put("a.txt", "changed\n");
  put("n.txt", "new\n");
  ASSERT_EQ(list("deletions", "2-2", {"deep/x/y.txt", "never/was", "../seq", "/etc/hostname"}).code, 0);
  ASSERT_EQ(list("changes", "2-2", {"a.txt", "n.txt"}).code, 0);
  const Result r = receive(gen, "2-2", tar({"a.txt", "n.txt"}), "run-2");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read_file(tree() / "a.txt"), "changed\n");
  EXPECT_EQ(read_file(wd / "tree/a.txt"), "hello\n");  // unlinked and re-created
  EXPECT_EQ(read_file(wd / "changes/1"), changes1);
  EXPECT_EQ(read_file(tree() / "n.txt"), "new\n");
  EXPECT_FALSE(fs::exists(tree() / "deep"));  // emptied directories go too
  EXPECT_EQ(read_file(seed_dir() / "seq"), "2");
  EXPECT_EQ(generation(), gen);
  EXPECT_EQ(leftovers(seed_dir()), std::set<std::string>{});
  if (ps()) {
    EXPECT_EQ(names_in(root_ / "work/run-2/changes"), (std::set<std::string>{"1", "2"}));
  } else {
    EXPECT_TRUE(fs::exists(root_ / "work/run-2/lazy"));
  }
  EXPECT_EQ(read_file(root_ / "work/run-2/seqinfo"), gen + " 2");
}

TEST_P(BothScripts, ChangedGenerationExits75AndDropsThePendingLists) {
  first_sync();
  const std::string gen = generation();
  ASSERT_EQ(list("deletions", "5-5", {"a.txt"}).code, 0);
  ASSERT_EQ(list("changes", "5-5", {"a.txt"}).code, 0);
  // Far more input than a pipe holds: all of it must be read.
  const Result r = call({"receive", root_.string(), kSeed, base64::encode(kSeedMeta), "1-2-3", "run-75",
                         base64::encode(kWorkMeta), "0", "5-5"},
                        std::string(1 << 20, 'x'));
  EXPECT_EQ(r.code, 75);
  EXPECT_EQ(r.err, "yarvo-remote: seed changed (have \"" + gen + "\", expected \"1-2-3\")\n");
  EXPECT_EQ(read_file(tree() / "a.txt"), "hello\n");
  EXPECT_EQ(leftovers(seed_dir()), std::set<std::string>{});
  EXPECT_FALSE(fs::exists(root_ / "work/run-75"));
}

TEST_P(BothScripts, ChangeLogKeepsThe64HighestNumbers) {
  first_sync();
  for (int n = 2; n <= 69; ++n) put_file(seed_dir() / "changes" / std::to_string(n), "p" + std::to_string(n));
  put_file(seed_dir() / "seq", "69");
  put("a.txt", "seventy\n");
  ASSERT_EQ(list("changes", "70-70", {"a.txt"}).code, 0);
  // Lists of another attempt are dropped unapplied.
  ASSERT_EQ(list("deletions", "old", {"bin/run.sh"}).code, 0);
  const Result r = receive(generation(), "70-70", tar({"a.txt"}));
  ASSERT_EQ(r.code, 0) << r.err;
  std::set<std::string> want;
  for (int n = 7; n <= 70; ++n) want.insert(std::to_string(n));
  EXPECT_EQ(names_in(seed_dir() / "changes"), want);
  EXPECT_EQ(read_file(seed_dir() / "seq"), "70");
  EXPECT_TRUE(fs::exists(tree() / "bin/run.sh"));
  EXPECT_EQ(leftovers(seed_dir()), std::set<std::string>{});
}

TEST_P(BothScripts, NewWorkTreeStartsFromTheNewestSiblingUnlessFresh) {
  const std::string older = kRepo + "/aaaaaaaaaaaaaaaa";
  const std::string newer = kRepo + "/bbbbbbbbbbbbbbbb";
  first_sync(older);
  put("only-newer.txt", "newer\n");
  ASSERT_EQ(receive("", "", tar({"a.txt", "only-newer.txt"}), "", "0", newer).code, 0);
  set_mtime(seed_dir(older) / "meta.json", kTime);
  set_mtime(seed_dir(newer) / "meta.json", kTime + 100);

  const Result m = manifest();
  ASSERT_EQ(m.code, 0) << m.err;
  const auto files = manifest_files(m.out);
  EXPECT_EQ(files.size(), 2u);
  EXPECT_EQ(inode_of(tree() / "only-newer.txt"), inode_of(tree(newer) / "only-newer.txt"));
  EXPECT_NE(generation(), generation(newer));
  EXPECT_FALSE(fs::exists(seed_dir() / "seq"));
  EXPECT_EQ(leftovers(seed_dir()), std::set<std::string>{});

  const std::string fresh = kRepo + "/cccccccccccccccc";
  put_file(seed_dir(fresh) / "fresh", "");
  EXPECT_EQ(manifest(fresh).out, "");
  EXPECT_FALSE(fs::exists(tree(fresh)));
}

TEST_P(BothScripts, VerifyWaitAndVerdict) {
  const fs::path wd = root_ / "work/run-v";
  fs::create_directories(wd);
  // Before the run takes its lock there is no lock file: pending, not ended.
  Result r = call({"verify-wait", root_.string(), "run-v", "1", "1"});
  EXPECT_EQ(r.out, "pending\n");
  EXPECT_FALSE(fs::exists(wd / "lock"));

  // A lock held by the run: pending.
  put_file(wd / "lock", "");
  const int fd = ::open((wd / "lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_EQ(call({"verify-wait", root_.string(), "run-v", "1", "1"}).out, "pending\n");
  ::close(fd);
  // Let go: the run is over.
  EXPECT_EQ(call({"verify-wait", root_.string(), "run-v", "1", "5"}).out, "ended\n");

  const std::string claims = std::string("yarvo-verify1\0f\x01", 16) + std::string(64, 'a') + "\x01" + "a.txt" +
                             std::string(1, '\0');
  put_file(wd / "verify.1", claims);
  // The bash run marks its claims whole beside them; the PowerShell run
  // renames them into place.
  if (!ps()) put_file(wd / "verify.1.ready", "");
  r = call({"verify-wait", root_.string(), "run-v", "1"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "ready\n" + claims);

  r = call({"verify-verdict", root_.string(), "run-v", "1", "bad"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read_file(wd / "verdict.1"), "bad");
  if (ps()) {
    EXPECT_EQ(names_in(wd), (std::set<std::string>{"lock", "verdict.1", "verify.1"}));
  } else {
    EXPECT_EQ(names_in(wd), (std::set<std::string>{"lock", "verdict.1", "verdict.1.ready", "verify.1", "verify.1.ready"}));
  }

  r = call({"envfile", root_.string(), "run-v"}, std::string("A=1\0B=x y\0", 10));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read_file(wd / "env"), std::string("A=1\0B=x y\0", 10));
  // Owner-only through the umask off Windows; Windows keeps it in the
  // profile's own folder.
  if (!ps()) {
    EXPECT_EQ(fs::status(wd / "env").permissions() & fs::perms::mask, fs::perms(0600));
  }

  EXPECT_EQ(call({"discard", root_.string(), "run-v"}).code, 0);
  EXPECT_FALSE(fs::exists(wd));
}

// A copy cut short is no copy: the client's writer stops between two
// members on Ctrl-C, a dropped connection cuts anywhere, and a client that
// failed to read a file still ends its archive well. Each is refused with
// 125 before the run's work directory is made, so no run starts on a tree
// of which part is new and part old.
TEST_P(BothScripts, ACutArchiveIsRefusedBeforeTheRunsDirectoryIsMade) {
  first_sync();
  const std::string gen = generation();
  put("a.txt", "a v2\n");
  put("b.txt", "b v2\n");
  const std::string whole = tar({"a.txt", "b.txt"});
  const std::string only_a = tar({"a.txt"});
  const struct {
    const char* name;
    std::string archive;
  } rows[] = {
      {"cut at a member boundary", whole.substr(0, 1024)},
      {"cut inside a header", whole.substr(0, 1024 + 200)},
      {"nothing of it", ""},
      {"whole but short of the list", only_a},
  };
  int n = 0;
  for (const auto& row : rows) {
    const std::string attempt = "9-" + std::to_string(++n);
    const std::string run = "run-cut-" + std::to_string(n);
    ASSERT_EQ(list("changes", attempt, {"a.txt", "b.txt"}).code, 0) << row.name;
    const Result r = call({"receive", root_.string(), kSeed, base64::encode(kSeedMeta), gen, run,
                           base64::encode(kWorkMeta), "0", attempt, "0"},
                          row.archive);
    EXPECT_EQ(r.code, 125) << row.name << ": " << r.err;
    EXPECT_TRUE(r.err.starts_with("yarvo-remote: ")) << row.name << ": " << r.err;
    EXPECT_FALSE(fs::exists(root_ / "work" / run)) << row.name;
    EXPECT_EQ(generation(), gen) << row.name;
  }
  // The whole archive still goes through.
  ASSERT_EQ(list("changes", "9-9", {"a.txt", "b.txt"}).code, 0);
  const Result ok = call({"receive", root_.string(), kSeed, base64::encode(kSeedMeta), gen, "run-whole",
                          base64::encode(kWorkMeta), "0", "9-9", "0"},
                         whole);
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(read_file(tree() / "b.txt"), "b v2\n");
  EXPECT_TRUE(fs::exists(root_ / "work/run-whole"));
}

// Two receives of one run (one cut short with its connection, its retry by
// another): once the run took the directory one of them made, the other is
// refused before it changes anything, whole or cut short; what a receive
// left without a run in it the next one takes over and makes its own.
TEST_P(BothScripts, AReceiveLeavesTheWorkDirItsRunTookAndTakesOverLeftovers) {
  first_sync(kSeed, "run-1");
  put_file(root_ / "work/run-1/lock", "");
  const std::string seqinfo = read_file(root_ / "work/run-1/seqinfo");
  put("a.txt", "a v2\n");
  const std::string whole = tar({"a.txt"});
  const struct {
    const char* what;
    std::string archive;
  } rows[] = {{"whole", whole}, {"cut short", whole.substr(0, 700)}};
  int n = 0;
  for (const auto& row : rows) {
    const std::string attempt = "8-" + std::to_string(++n);
    ASSERT_EQ(list("changes", attempt, {"a.txt"}).code, 0) << row.what;
    const Result r = receive(generation(), attempt, row.archive, "run-1");
    EXPECT_EQ(r.code, 125) << row.what;
    EXPECT_EQ(r.err, "yarvo-remote: receive: run run-1 has taken its work dir already\n") << row.what;
    EXPECT_EQ(read_file(root_ / "work/run-1/seqinfo"), seqinfo) << row.what;
    EXPECT_TRUE(fs::exists(root_ / "work/run-1/lock")) << row.what;
  }

  // The leftovers of a receive whose run never came.
  ASSERT_EQ(list("changes", "8-8", {"a.txt"}).code, 0);
  ASSERT_EQ(receive(generation(), "8-8", whole, "run-2").code, 0);
  const std::string first = read_file(root_ / "work/run-2/seqinfo");
  put("a.txt", "a v3\n");
  ASSERT_EQ(list("changes", "8-9", {"a.txt"}).code, 0);
  const Result again = receive(generation(), "8-9", tar({"a.txt"}), "run-2");
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_NE(read_file(root_ / "work/run-2/seqinfo"), first);
  EXPECT_EQ(read_file(tree() / "a.txt"), "a v3\n");
}

// discard never takes a work directory from under a run that holds it: it
// waits up to 3 s for the run's lock, leaves a directory still held after
// that to its run, and removes one whose lock is free.
TEST_P(BothScripts, DiscardLeavesAWorkDirectoryItsRunHolds) {
  const fs::path wd = root_ / "work/run-held";
  put_file(wd / "tree/a.txt", "a");
  put_file(wd / "lock", "");
  const int fd = ::open((wd / "lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  Result r = call({"discard", root_.string(), "run-held"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read_file(wd / "tree/a.txt"), "a");
  ::close(fd);
  r = call({"discard", root_.string(), "run-held"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(wd));
}

INSTANTIATE_TEST_SUITE_P(Scripts, BothScripts, ::testing::Values(Script::Sh, Script::Ps), param_name);

}  // namespace
}  // namespace yarvo::test::remote_sh
