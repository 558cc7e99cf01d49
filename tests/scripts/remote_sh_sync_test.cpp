// The helper side of the sync exchange: manifest, hashes, deletions, changes
// and receive, driven through the real script with archives made by GNU tar.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "base/base64.hpp"
#include "scripts/remote_sh_harness.hpp"
#include "helper/shell.hpp"
#include "sync/sync.hpp"

namespace yarvo::test::remote_sh {
namespace {

const std::string kRepo = "0123456789abcdef";
const std::string kSeed = kRepo + "/fedcba9876543210";
const std::string kSeedMeta = R"({"kind":"seed","repo":"demo","repo_id":"0123456789abcdef"})";
const std::string kWorkMeta = R"({"kind":"work","repo":"demo","repo_id":"0123456789abcdef"})";
constexpr long kTime = 1700000000;

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

fs::perms mode_of(const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::mask; }

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  if (!fs::is_directory(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Pending lists and spool files left in a seed directory.
std::set<std::string> leftovers(const fs::path& seed_dir) {
  std::set<std::string> found;
  for (const auto& n : names_in(seed_dir)) {
    if (n.starts_with("deletions.") || n.starts_with("changes.") || n.starts_with("times.") || n == "timed" ||
        n == "incoming.tar" || n.starts_with("gone.") || n == "tree.new") {
      found.insert(n);
    }
  }
  return found;
}

class SeedTest : public ::testing::Test {
 protected:
  SeedTest() : root_(helper_.scratch() / "root"), src_(helper_.scratch() / "src") {}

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
  void put_link(const std::string& path, const std::string& target) {
    fs::create_directories((src_ / path).parent_path());
    fs::remove(src_ / path);
    fs::create_symlink(target, src_ / path);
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

  // The first sync of a work tree: a file, an executable, a link, a file
  // three directories down.
  void first_sync(const std::string& seed = kSeed, const std::string& run_id = "") {
    put("a.txt", "hello\n");
    put("bin/run.sh", "#!/bin/sh\necho run\n", fs::perms(0755));
    put_link("l", "a.txt");
    put("deep/x/y.txt", "deep\n");
    const std::vector<std::string> all = {"a.txt", "bin/run.sh", "deep/x/y.txt", "l"};
    ASSERT_EQ(list("changes", "1-1", all, seed).code, 0);
    const Result r = receive("", "1-1", tar(all), run_id, "1", seed);
    ASSERT_EQ(r.code, 0) << r.err;
  }

  Helper helper_;
  fs::path root_, src_;
};

TEST_F(SeedTest, FirstSyncFillsTheSeedAndTheNextManifestListsIt) {
  const Result empty = manifest();
  EXPECT_EQ(empty.code, 0);
  EXPECT_TRUE(empty.framed);
  EXPECT_EQ(empty.out, "");
  EXPECT_FALSE(fs::exists(tree()));

  put("a.txt", "hello\n");
  put("bin/run.sh", "#!/bin/sh\necho run\n", fs::perms(0755));
  put_link("l", "a.txt");
  put("deep/x/y.txt", "deep\n");
  const std::vector<std::string> all = {"a.txt", "bin/run.sh", "deep/x/y.txt", "l"};
  ASSERT_EQ(list("changes", "1-1", all).code, 0);
  const Result r = receive("", "1-1", tar(all));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  EXPECT_EQ(read_file(tree() / "a.txt"), "hello\n");
  EXPECT_EQ(fs::read_symlink(tree() / "l"), "a.txt");
  EXPECT_EQ(read_file(tree() / "deep/x/y.txt"), "deep\n");
  // Archive modes less the login's umask (022 here), as the job's own files
  // get them, whoever runs the helper (root included); the seed's own folder
  // stays private.
  EXPECT_EQ(mode_of(tree() / "a.txt"), fs::perms(0644));
  EXPECT_EQ(mode_of(tree() / "bin/run.sh"), fs::perms(0755));
  EXPECT_EQ(mode_of(tree() / "deep"), fs::perms(0755));
  EXPECT_EQ(mode_of(tree()), fs::perms(0700));
  EXPECT_TRUE(std::regex_match(read_file(seed_dir() / "generation"), std::regex("[0-9]{19,}-[0-9]+-[0-9]+\n")));
  EXPECT_EQ(read_file(seed_dir() / "meta.json"), kSeedMeta);
  EXPECT_EQ(read_file(seed_dir() / "seq"), "1");
  EXPECT_EQ(read_file(seed_dir() / "changes/1"), nul_list(all));
  EXPECT_EQ(leftovers(seed_dir()), std::set<std::string>{});

  const Result m = manifest();
  ASSERT_EQ(m.code, 0) << m.err;
  const std::string g = "G\t0\t0\t0\t\t" + generation() + std::string(1, '\0');
  ASSERT_TRUE(m.out.starts_with(g)) << m.out;
  const auto files = manifest_files(m.out);
  ASSERT_EQ(files.size(), 4u);
  const auto& a = files.at("a.txt");
  EXPECT_EQ(a.type, "f");
  EXPECT_EQ(a.size, "6");
  EXPECT_TRUE(a.mtime.starts_with(std::to_string(kTime) + ".")) << a.mtime;
  EXPECT_EQ(a.mode, "644");
  EXPECT_EQ(a.link, "");
  EXPECT_EQ(files.at("bin/run.sh").mode, "755");
  EXPECT_EQ(files.at("deep/x/y.txt").type, "f");
  const auto& l = files.at("l");
  EXPECT_EQ(l.type, "l");
  EXPECT_EQ(l.link, "a.txt");
}

TEST_F(SeedTest, ResyncAppliesDeletionsAndReplacesChangedFiles) {
  first_sync();
  const std::string gen = generation();
  // A second name for the old file, as a run's snapshot would hold it.
  const fs::path held = helper_.scratch() / "held";
  fs::create_hard_link(tree() / "a.txt", held);

  put("a.txt", "changed\n");
  put("n.txt", "new\n");
  ASSERT_EQ(list("deletions", "2-2", {"deep/x/y.txt", "never/was"}).code, 0);
  ASSERT_EQ(list("changes", "2-2", {"a.txt", "n.txt"}).code, 0);
  const Result r = receive(gen, "2-2", tar({"a.txt", "n.txt"}));
  ASSERT_EQ(r.code, 0) << r.err;

  EXPECT_EQ(read_file(tree() / "a.txt"), "changed\n");
  // Unlinked and re-created, never written through.
  EXPECT_NE(inode_of(tree() / "a.txt"), inode_of(held));
  EXPECT_EQ(read_file(held), "hello\n");
  EXPECT_EQ(read_file(tree() / "n.txt"), "new\n");
  EXPECT_FALSE(fs::exists(tree() / "deep"));  // emptied directories go too
  EXPECT_EQ(generation(), gen);
  EXPECT_EQ(read_file(seed_dir() / "seq"), "2");
  EXPECT_EQ(read_file(seed_dir() / "changes/2"), nul_list({"a.txt", "n.txt"}));
  EXPECT_EQ(leftovers(seed_dir()), std::set<std::string>{});
  EXPECT_EQ(manifest_files(manifest().out).size(), 4u);  // a.txt, bin/run.sh, l, n.txt
}

TEST_F(SeedTest, ListsOfAnotherAttemptAreDroppedUnapplied) {
  first_sync();
  const std::string gen = generation();
  ASSERT_EQ(list("deletions", "3-old", {"a.txt"}).code, 0);
  ASSERT_EQ(list("changes", "3-old", {"a.txt"}).code, 0);
  EXPECT_EQ(leftovers(seed_dir()), (std::set<std::string>{"changes.3-old", "deletions.3-old"}));

  // A sync that writes nothing: no lists, an archive of no entries.
  const Result r = receive(gen, "3-new", tar({}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read_file(tree() / "a.txt"), "hello\n");
  EXPECT_EQ(leftovers(seed_dir()), std::set<std::string>{});
  EXPECT_EQ(read_file(seed_dir() / "seq"), "1");
  EXPECT_EQ(names_in(seed_dir() / "changes"), std::set<std::string>{"1"});

  // ATTEMPT missing altogether is accepted the same way.
  ASSERT_EQ(list("deletions", "4-old", {"a.txt"}).code, 0);
  const Result no_attempt = call({"receive", root_.string(), kSeed, base64::encode(kSeedMeta), gen, "", "", "0"},
                                 tar({}));
  ASSERT_EQ(no_attempt.code, 0) << no_attempt.err;
  EXPECT_TRUE(fs::exists(tree() / "a.txt"));
  EXPECT_EQ(leftovers(seed_dir()), std::set<std::string>{});
}

TEST_F(SeedTest, ChangedGenerationExits75DrainsInputAndAppliesNothing) {
  first_sync();
  const std::string gen = generation();
  ASSERT_EQ(list("deletions", "5-5", {"a.txt"}).code, 0);
  ASSERT_EQ(list("changes", "5-5", {"a.txt"}).code, 0);

  // Far more input than a pipe holds: all of it must be read.
  auto proc = helper_.start({"receive", root_.string(), kSeed, base64::encode(kSeedMeta), "1-2-3", "run-75",
                             base64::encode(kWorkMeta), "0", "5-5"});
  EXPECT_TRUE(proc->write(std::string(1 << 20, 'x')));
  const Result r = proc->wait();
  EXPECT_EQ(r.code, 75);
  EXPECT_EQ(r.err, "yarvo-remote: seed changed (have \"" + gen + "\", expected \"1-2-3\")\n");
  EXPECT_EQ(read_file(tree() / "a.txt"), "hello\n");
  EXPECT_EQ(generation(), gen);
  EXPECT_EQ(read_file(seed_dir() / "seq"), "1");
  EXPECT_EQ(leftovers(seed_dir()), std::set<std::string>{});
  EXPECT_FALSE(fs::exists(root_ / "work/run-75"));

  // A seed with no tree has the empty generation.
  const std::string other = kRepo + "/1111111111111111";
  const Result none = receive("1-2-3", "", tar({"a.txt"}), "", "0", other);
  EXPECT_EQ(none.code, 75);
  EXPECT_EQ(none.err, "yarvo-remote: seed changed (have \"\", expected \"1-2-3\")\n");
  EXPECT_FALSE(fs::exists(tree(other)));
  EXPECT_FALSE(fs::exists(seed_dir(other) / "meta.json"));
}

TEST_F(SeedTest, ChangeLogKeepsThe64HighestNumbers) {
  first_sync();
  // Entries 1 to 69 as 69 syncs would have left them (names sort apart from
  // numbers: "10" < "9").
  for (int n = 2; n <= 69; ++n) put_file(seed_dir() / "changes" / std::to_string(n), "p" + std::to_string(n));
  put_file(seed_dir() / "seq", "69");

  put("a.txt", "seventy\n");
  ASSERT_EQ(list("changes", "70-70", {"a.txt"}).code, 0);
  const Result r = receive(generation(), "70-70", tar({"a.txt"}));
  ASSERT_EQ(r.code, 0) << r.err;
  std::set<std::string> want;
  for (int n = 7; n <= 70; ++n) want.insert(std::to_string(n));
  EXPECT_EQ(names_in(seed_dir() / "changes"), want);
  EXPECT_EQ(read_file(seed_dir() / "seq"), "70");
  EXPECT_EQ(read_file(seed_dir() / "changes/70"), nul_list({"a.txt"}));
}

TEST_F(SeedTest, NewWorkTreeStartsFromTheNewestSiblingByHardLinks) {
  const std::string older = kRepo + "/aaaaaaaaaaaaaaaa";
  const std::string newer = kRepo + "/bbbbbbbbbbbbbbbb";
  first_sync(older);
  put("only-newer.txt", "newer\n");
  ASSERT_EQ(list("changes", "1-1", {"a.txt", "only-newer.txt"}, newer).code, 0);
  ASSERT_EQ(receive("", "1-1", tar({"a.txt", "only-newer.txt"}), "", "0", newer).code, 0);
  set_mtime(seed_dir(older) / "meta.json", kTime);
  set_mtime(seed_dir(newer) / "meta.json", kTime + 100);

  const Result m = manifest();
  ASSERT_EQ(m.code, 0) << m.err;
  const auto files = manifest_files(m.out);
  EXPECT_EQ(files.size(), 2u);
  EXPECT_TRUE(files.contains("only-newer.txt"));
  EXPECT_EQ(inode_of(tree() / "only-newer.txt"), inode_of(tree(newer) / "only-newer.txt"));
  EXPECT_NE(generation(), generation(newer));
  EXPECT_TRUE(m.out.starts_with("G\t0\t0\t0\t\t" + generation() + std::string(1, '\0')));
  // The log starts empty and nothing of the link copy is left over.
  EXPECT_FALSE(fs::exists(seed_dir() / "seq"));
  EXPECT_FALSE(fs::exists(seed_dir() / "changes"));
  EXPECT_EQ(leftovers(seed_dir()), std::set<std::string>{});

  // The client's first receive against that generation works.
  ASSERT_EQ(receive(generation(), "2-2", tar({})).code, 0);
}

TEST_F(SeedTest, FreshSeedIsNeverStartedFromASibling) {
  first_sync(kRepo + "/aaaaaaaaaaaaaaaa");
  fs::create_directories(seed_dir());
  put_file(seed_dir() / "fresh", "");

  const Result m = manifest();
  EXPECT_EQ(m.code, 0);
  EXPECT_EQ(m.out, "");
  EXPECT_FALSE(fs::exists(tree()));

  put("own.txt", "own\n");
  ASSERT_EQ(receive("", "", tar({"own.txt"})).code, 0);
  EXPECT_EQ(names_in(tree()), std::set<std::string>{"own.txt"});
  EXPECT_FALSE(fs::exists(seed_dir() / "fresh"));
}

TEST_F(SeedTest, RunWorkDirectoryKeepsItsSnapshotWhenTheSeedMovesOn) {
  first_sync(kSeed, "run-1");
  const fs::path wd = root_ / "work/run-1";
  const std::string gen = generation();
  const std::string creator = read_file(wd / "creator");
  EXPECT_TRUE(std::regex_match(creator, std::regex("[0-9]+ [0-9]+\n"))) << creator;
  EXPECT_TRUE(std::regex_match(read_file(wd / "born"), std::regex("[0-9]+\n")));
  EXPECT_EQ(read_file(wd / "meta.json"), kWorkMeta);
  EXPECT_TRUE(fs::exists(wd / "keep"));
  EXPECT_EQ(read_file(wd / "seed"), kSeed);
  EXPECT_EQ(read_file(wd / "seqinfo"), gen + " 1");
  // The snapshot waits until something reads it: the run, or the next sync
  // that may change the seed before the run comes.
  const std::string version = read_file(seed_dir() / "version");
  EXPECT_FALSE(version.empty());
  EXPECT_EQ(read_file(wd / "seedver"), version);
  EXPECT_EQ(read_file(wd / "lazy"), kSeed);
  EXPECT_FALSE(fs::exists(wd / "tree"));

  // A later sync replaces the file in the seed; the snapshot keeps the old.
  put("a.txt", "second\n");
  ASSERT_EQ(list("changes", "2-2", {"a.txt"}).code, 0);
  ASSERT_EQ(receive(gen, "2-2", tar({"a.txt"}), "run-2", "0").code, 0);
  EXPECT_EQ(read_file(tree() / "a.txt"), "second\n");
  EXPECT_FALSE(fs::exists(wd / "lazy"));
  EXPECT_EQ(read_file(wd / "tree/a.txt"), "hello\n");
  EXPECT_EQ(fs::read_symlink(wd / "tree/l"), "a.txt");
  EXPECT_EQ(inode_of(wd / "tree/l"), inode_of(tree() / "l"));  // hard links, not copies
  EXPECT_EQ(names_in(wd / "changes"), std::set<std::string>{"1"});
  const fs::path wd2 = root_ / "work/run-2";
  EXPECT_FALSE(fs::exists(wd2 / "keep"));
  EXPECT_EQ(read_file(wd2 / "seqinfo"), gen + " 2");
  const std::string version2 = read_file(seed_dir() / "version");
  EXPECT_NE(version2, version);
  EXPECT_EQ(read_file(wd2 / "seedver"), version2);
  EXPECT_TRUE(fs::exists(wd2 / "lazy"));

  // A sync that changes nothing keeps the version; it still cuts the
  // waiting snapshot, since it cannot know so before its archive is read.
  ASSERT_EQ(receive(gen, "3-3", tar({}), "run-3", "0").code, 0);
  EXPECT_EQ(read_file(seed_dir() / "version"), version2);
  EXPECT_EQ(read_file(wd2 / "tree/a.txt"), "second\n");
  EXPECT_EQ(names_in(wd2 / "changes"), (std::set<std::string>{"1", "2"}));
  // One that deletes a file moves the version on.
  ASSERT_EQ(list("deletions", "4-4", {"l"}).code, 0);
  ASSERT_EQ(receive(gen, "4-4", tar({}), "run-4", "0").code, 0);
  EXPECT_NE(read_file(seed_dir() / "version"), version2);
  EXPECT_TRUE(fs::is_symlink(root_ / "work/run-3/tree/l"));
  EXPECT_FALSE(fs::exists(tree() / "l"));
  EXPECT_TRUE(fs::exists(root_ / "work/run-4/lazy"));

  // A run whose slot holds this version takes no snapshot, and no later
  // sync cuts one for it.
  const Result took = helper_.source_and_run(
      "slot_current() { return 0; }\nsnapshot_take " + shell::quote((root_ / "work/run-4").string()) + " " +
      shell::quote(root_.string()) + " " + shell::quote((root_ / "slot").string()) + " ''\necho \"$SLOT_CURRENT\"");
  ASSERT_EQ(took.code, 0) << took.err;
  EXPECT_EQ(took.out, "1\n");
  EXPECT_FALSE(fs::exists(root_ / "work/run-4/tree"));
  ASSERT_EQ(list("deletions", "5-5", {"a.txt"}).code, 0);
  ASSERT_EQ(receive(gen, "5-5", tar({}), "run-5", "0").code, 0);
  EXPECT_FALSE(fs::exists(tree() / "a.txt"));
  EXPECT_FALSE(fs::exists(root_ / "work/run-4/tree"));
}

TEST_F(SeedTest, LinkStandingWhereADirectoryMustGoIsReplacedNotFollowed) {
  const fs::path outside = helper_.scratch() / "outside";
  fs::create_directories(outside);
  put_link("a", outside.string());
  ASSERT_EQ(list("changes", "1-1", {"a"}).code, 0);
  ASSERT_EQ(receive("", "1-1", tar({"a"})).code, 0);
  ASSERT_TRUE(fs::is_symlink(tree() / "a"));

  // A stale plan: the client now has a directory "a" with a file in it.
  fs::remove(src_ / "a");
  put("a/x", "inside\n");
  ASSERT_EQ(list("changes", "2-2", {"a/x"}).code, 0);
  const Result r = receive(generation(), "2-2", tar({"a/x"}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::is_symlink(tree() / "a"));
  EXPECT_EQ(read_file(tree() / "a/x"), "inside\n");
}

TEST_F(SeedTest, ArchiveNeverWritesThroughALinkEvenWithoutLists) {
  const fs::path outside = helper_.scratch() / "outside";
  fs::create_directories(outside);
  put_link("d", outside.string());
  ASSERT_EQ(list("changes", "1-1", {"d"}).code, 0);
  ASSERT_EQ(receive("", "1-1", tar({"d"})).code, 0);
  ASSERT_TRUE(fs::is_symlink(tree() / "d"));

  // No attempt, so no lists: the archive's own names show the link is in
  // the way.
  fs::remove(src_ / "d");
  put("d/file2", "inside\n");
  const Result r = receive(generation(), "", tar({"d/file2"}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::is_symlink(tree() / "d"));
  EXPECT_EQ(read_file(tree() / "d/file2"), "inside\n");
  EXPECT_EQ(leftovers(seed_dir()), std::set<std::string>{});
}

TEST_F(SeedTest, DeletionsNeverReachOutsideTheTree) {
  const fs::path outside = helper_.scratch() / "outside";
  put_file(outside / "victim", "keep me\n");
  put_file(seed_dir() / "victim2", "keep me too\n");
  put_link("d", outside.string());
  put("plain.txt", "plain\n");
  ASSERT_EQ(list("changes", "1-1", {"d", "plain.txt"}).code, 0);
  ASSERT_EQ(receive("", "1-1", tar({"d", "plain.txt"})).code, 0);

  ASSERT_EQ(list("deletions", "2-2", {"d/victim", "../victim2", (outside / "victim").string(), "plain.txt"}).code,
            0);
  const Result r = receive(generation(), "2-2", tar({}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read_file(outside / "victim"), "keep me\n");
  EXPECT_EQ(read_file(seed_dir() / "victim2"), "keep me too\n");
  EXPECT_FALSE(fs::exists(tree() / "plain.txt"));
}

// A sync that sent no file says so: the helper neither reads the archive's
// end nor probes the case of names, on a session's file and on a pipe, and
// still applies the attempt's lists with the link checks.
TEST_F(SeedTest, AReceiveMarkedEmptyReadsNoArchiveYetAppliesTheLists) {
  const fs::path outside = helper_.scratch() / "outside";
  put_file(outside / "victim", "keep me\n");
  put_link("d", outside.string());
  put("plain.txt", "plain\n");
  put("a.txt", "hello\n");
  ASSERT_EQ(list("changes", "1-1", {"a.txt", "d", "plain.txt"}).code, 0);
  ASSERT_EQ(receive("", "1-1", tar({"a.txt", "d", "plain.txt"})).code, 0);
  const std::string gen = generation();
  const std::string version = read_file(seed_dir() / "version");
  const fs::path end_only = helper_.scratch() / "end.tar";
  put_file(end_only, tar({}));
  auto marked = [&](const std::string& attempt, const std::string& input) {
    return "tar() { echo tar ran >&2; return 1; }\n"
           "case_insensitive() { echo case probed >&2; return 0; }\n"
           "main receive " + shell::quote(root_.string()) + " " + kSeed + " " + base64::encode(kSeedMeta) + " " +
           shell::quote(gen) + " '' '' 0 " + attempt + " 1 <" + shell::quote(input);
  };

  // Nothing listed: the seed and its version stay.
  const Result none = helper_.source_and_run(marked("2-2", end_only.string()));
  ASSERT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.err, "");
  EXPECT_EQ(read_file(seed_dir() / "version"), version);
  EXPECT_EQ(names_in(tree()), (std::set<std::string>{"a.txt", "d", "plain.txt"}));

  // Deletions, one through the link: the link goes, nothing outside does.
  ASSERT_EQ(list("deletions", "3-3", {"d/victim", "plain.txt"}).code, 0);
  const Result deleting = helper_.source_and_run(marked("3-3", end_only.string()));
  ASSERT_EQ(deleting.code, 0) << deleting.err;
  EXPECT_EQ(deleting.err, "");
  EXPECT_EQ(read_file(outside / "victim"), "keep me\n");
  EXPECT_EQ(names_in(tree()), std::set<std::string>{"a.txt"});
  EXPECT_NE(read_file(seed_dir() / "version"), version);
  EXPECT_EQ(leftovers(seed_dir()), std::set<std::string>{});

  // On a pipe the archive's end is drained, so the client's write never
  // meets a closed input.
  auto proc = helper_.start({"receive", root_.string(), kSeed, base64::encode(kSeedMeta), gen, "", "", "0", "4-4", "1"});
  EXPECT_TRUE(proc->write(tar({}) + std::string(1 << 20, '\0')));
  const Result piped = proc->wait();
  ASSERT_EQ(piped.code, 0) << piped.err;
  EXPECT_EQ(read_file(tree() / "a.txt"), "hello\n");
  EXPECT_EQ(leftovers(seed_dir()), std::set<std::string>{});
}

// Nanoseconds since 1970 of PATH's own time stamp (a link's, not its
// target's).
std::int64_t mtime_ns(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
}

std::string time_records(const std::vector<std::pair<std::string, std::string>>& records) {
  std::string out;
  for (const auto& [time, path] : records) out += time + "\t" + path + std::string(1, '\0');
  return out;
}

TEST_F(SeedTest, TimesGiveEqualFilesTheClientsTimeAndNothingElse) {
  first_sync();
  const std::string gen = generation();
  // A second name, as a sibling seed or a run's snapshot holds it: a time
  // set in place would show there too.
  const fs::path held = helper_.scratch() / "held";
  fs::create_hard_link(tree() / "bin/run.sh", held);
  const fs::path outside = helper_.scratch() / "outside";
  put_file(outside / "victim", "keep me\n");
  set_mtime(outside / "victim", kTime);
  fs::create_directory_symlink(outside, tree() / "sub");
  put_file(seed_dir() / "victim2", "keep me too\n");
  set_mtime(seed_dir() / "victim2", kTime);
  const std::int64_t link_before = mtime_ns(tree() / "l");

  const std::string later = std::to_string(kTime + 500);
  const std::string records = time_records({{later + ".120000000", "a.txt"},
                                            {later + ".120000000", "bin/run.sh"},
                                            {later + ".120000000", "never/was"},
                                            {later, "../victim2"},
                                            {later, "deep/x/y.txt"},
                                            {later, "l"},
                                            {later, "sub/victim"}});
  ASSERT_EQ(call({"times", root_.string(), kSeed, "2-2"}, records).code, 0);
  const Result r = receive(gen, "2-2", tar({}));
  ASSERT_EQ(r.code, 0) << r.err;

  EXPECT_EQ(mtime_ns(tree() / "a.txt"), (kTime + 500) * 1000000000LL + 120000000);
  EXPECT_EQ(mtime_ns(tree() / "deep/x/y.txt"), (kTime + 500) * 1000000000LL);
  EXPECT_EQ(mtime_ns(tree() / "bin/run.sh") / 1000000000, kTime);  // shared: left as it is
  EXPECT_EQ(mtime_ns(tree() / "l"), link_before);
  EXPECT_EQ(mtime_ns(seed_dir() / "victim2") / 1000000000, kTime);
  EXPECT_EQ(mtime_ns(outside / "victim") / 1000000000, kTime);
  EXPECT_FALSE(fs::exists(tree() / "never"));
  // Bytes, the change log and the generation stay as they were.
  EXPECT_EQ(read_file(tree() / "a.txt"), "hello\n");
  EXPECT_EQ(read_file(seed_dir() / "seq"), "1");
  EXPECT_FALSE(fs::exists(seed_dir() / "changes/2"));
  EXPECT_EQ(generation(), gen);
  EXPECT_EQ(leftovers(seed_dir()), std::set<std::string>{});

  // Only the attempt that stored them applies them.
  ASSERT_EQ(call({"times", root_.string(), kSeed, "3-old"}, time_records({{later, "a.txt"}})).code, 0);
  ASSERT_EQ(receive(gen, "3-new", tar({})).code, 0);
  EXPECT_EQ(mtime_ns(tree() / "a.txt"), (kTime + 500) * 1000000000LL + 120000000);
  EXPECT_EQ(leftovers(seed_dir()), std::set<std::string>{});
}

// A deleted path whose name the same sync gives to the other kind: the
// deletion runs first, the archive then writes the new entry.
TEST_F(SeedTest, DeletedNameTakenByTheOtherKindInTheSameSync) {
  struct Case {
    const char* name;
    std::string deleted, written, gone_dir;  // gone_dir: the emptied directory that goes
  };
  const std::vector<Case> cases = {
      {"file_becomes_directory", "a.txt", "a.txt/inner.txt", ""},
      {"directory_becomes_file", "deep/x/y.txt", "deep/x", ""},
      {"emptied_directory_goes", "deep/x/y.txt", "deep2/y.txt", "deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::remove_all(src_);
    first_sync();
    fs::remove_all(src_ / c.deleted);
    if (fs::is_directory(src_ / c.written)) fs::remove_all(src_ / c.written);
    put(c.written, "new\n");
    ASSERT_EQ(list("deletions", "2-2", {c.deleted}).code, 0);
    ASSERT_EQ(list("changes", "2-2", {c.written}).code, 0);
    const Result r = receive(generation(), "2-2", tar({c.written}));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read_file(tree() / c.written), "new\n");
    if (!c.gone_dir.empty()) {
      EXPECT_FALSE(fs::exists(tree() / c.gone_dir));
    }
    EXPECT_EQ(read_file(seed_dir() / "changes/2"), nul_list({c.written}));
    const auto files = manifest_files(manifest().out);
    EXPECT_EQ(files.size(), 4u);
    EXPECT_EQ(files.count(c.deleted), 0u);
    EXPECT_EQ(files.at(c.written).type, "f");
    EXPECT_EQ(leftovers(seed_dir()), std::set<std::string>{});
  }
}

TEST_F(SeedTest, HashesAnswerReadableFilesOnly) {
  first_sync();
  const Result r = call({"hashes", root_.string(), kSeed}, nul_list({"a.txt", "missing.txt", "deep", "bin/run.sh"}));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  const std::string want = sha256_hex("hello\n") + "  a.txt" + std::string(1, '\0') +
                           sha256_hex("#!/bin/sh\necho run\n") + "  bin/run.sh" + std::string(1, '\0');
  EXPECT_EQ(r.out, want);

  // No tree: the input is read and dropped, nothing is answered.
  auto proc = helper_.start({"hashes", root_.string(), kRepo + "/2222222222222222"});
  EXPECT_TRUE(proc->write(nul_list(std::vector<std::string>(30000, "some/path.txt"))));
  const Result none = proc->wait();
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "");
}

// A case-insensitive file system cannot be had here, so the probe is
// replaced and the rest of receive runs as it would there.
class CaseInsensitiveSeedTest : public SeedTest {
 protected:
  Result receive_ignoring_case(const std::string& generation, const std::string& attempt,
                               const std::string& archive) {
    return helper_.source_and_run("case_insensitive() { return 0; }\nmain receive " +
                                      shell::quote(root_.string()) + " " + kSeed + " " +
                                      base64::encode(kSeedMeta) + " " + shell::quote(generation) + " '' '' 0 " +
                                      shell::quote(attempt),
                                  archive);
  }
};

const std::string kClashHead =
    "yarvo-remote: this repository has paths that differ only in case, and this host's file system ignores case:\n";
const std::string kClashNext =
    "yarvo-remote: next: use a host with a case-sensitive file system (set remote_root there), or rename one of "
    "each pair\n";

TEST_F(CaseInsensitiveSeedTest, TwoNamesOfTheArchiveClashAndNothingIsChanged) {
  put("README", "upper\n");
  put("readme", "lower\n");
  ASSERT_EQ(list("changes", "1-1", {"README", "readme"}).code, 0);
  const Result r = receive_ignoring_case("", "1-1", tar({"README", "readme"}));
  EXPECT_EQ(r.code, 76);
  EXPECT_EQ(r.err, kClashHead + "  README  and  readme\n" + kClashNext);
  // The empty tree and its generation stay; nothing else was written.
  EXPECT_TRUE(fs::is_empty(tree()));
  EXPECT_FALSE(generation().empty());
  EXPECT_FALSE(fs::exists(seed_dir() / "meta.json"));
  EXPECT_EQ(leftovers(seed_dir()), std::set<std::string>{});
}

TEST_F(CaseInsensitiveSeedTest, ArchiveAgainstTheTreeClashesUnlessTheOldNameIsDeleted) {
  put("readme", "lower\n");
  ASSERT_EQ(receive_ignoring_case("", "", tar({"readme"})).code, 0);
  EXPECT_EQ(leftovers(seed_dir()), std::set<std::string>{});
  const std::string gen = generation();

  fs::remove(src_ / "readme");
  put("Readme", "renamed\n");
  const Result clash = receive_ignoring_case(gen, "2-2", tar({"Readme"}));
  EXPECT_EQ(clash.code, 76);
  EXPECT_EQ(clash.err, kClashHead + "  Readme  and  readme\n" + kClashNext);
  EXPECT_EQ(names_in(tree()), std::set<std::string>{"readme"});

  ASSERT_EQ(list("deletions", "3-3", {"readme"}).code, 0);
  const Result ok = receive_ignoring_case(gen, "3-3", tar({"Readme"}));
  ASSERT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(names_in(tree()), std::set<std::string>{"Readme"});
  EXPECT_EQ(read_file(tree() / "Readme"), "renamed\n");
  EXPECT_EQ(leftovers(seed_dir()), std::set<std::string>{});
}

// The client's own tar writer: long names and links come through whole.
class StringSink : public remote::ByteSink {
 public:
  std::error_code write(std::string_view bytes) override {
    data.append(bytes);
    return {};
  }
  std::string data;
};

TEST_F(SeedTest, ReceiveExtractsTheClientsTarStream) {
  const std::string long_name = std::string(120, 'n') + "/" + std::string(90, 'f') + ".txt";
  put(long_name, "long\n", fs::perms(0755));
  const int fd = ::open((src_ / long_name).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  StringSink sink;
  sync::TarWriter writer(sink);
  bool shrank = false;
  ASSERT_FALSE(writer.add_file(long_name, true, 5, kTime, fd, shrank));
  ::close(fd);
  ASSERT_FALSE(writer.add_link("link", std::string(150, 't'), kTime));
  ASSERT_FALSE(writer.finish());

  const Result r = receive("", "", sink.data);
  ASSERT_EQ(r.code, 0) << r.err;
  const auto files = manifest_files(manifest().out);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files.at(long_name).mode, "755");
  EXPECT_EQ(files.at(long_name).size, "5");
  EXPECT_EQ(files.at("link").link, std::string(150, 't'));
  EXPECT_TRUE(files.at(long_name).mtime.starts_with(std::to_string(kTime) + "."));
}

// A stream cut short, as a client stopped mid-transfer or a dropped
// connection leaves it: between two members (which tar alone takes for a
// whole archive), inside one, or before any. The receive fails, makes no
// work directory and leaves the seed no version a slot could take; the
// next receive of the whole stream makes the seed whole.
TEST_F(SeedTest, AReceiveWhoseArchiveEndsEarlyIsRefusedAndTheNextOneMendsTheSeed) {
  const std::vector<std::string> names = {"a.txt", "b.txt", "c.txt"};
  for (const auto& name : names) put(name, std::string(700, name[0]));
  StringSink sink;
  sync::TarWriter writer(sink);
  std::vector<std::size_t> ends;
  for (const auto& name : names) {
    const int fd = ::open((src_ / name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    bool shrank = false;
    ASSERT_FALSE(writer.add_file(name, false, 700, kTime, fd, shrank, 5));
    ::close(fd);
    ends.push_back(sink.data.size());
  }
  ASSERT_FALSE(writer.finish());
  const std::string whole = sink.data;

  struct Cut {
    const char* what;
    std::size_t keep;
  };
  const Cut cuts[] = {{"between two members", ends[0]}, {"inside a member", ends[1] - 300}, {"before any", 0}};
  int attempt = 1;
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.what);
    const std::string id = std::to_string(attempt) + "-" + std::to_string(attempt);
    ++attempt;
    const std::string gen = fs::exists(seed_dir() / "generation") ? generation() : "";
    ASSERT_EQ(list("changes", id, names).code, 0);
    const Result r = receive(gen, id, whole.substr(0, cut.keep), "run-cut", "0");
    EXPECT_NE(r.code, 0) << r.err;
    EXPECT_FALSE(fs::exists(root_ / "work/run-cut"));
    EXPECT_EQ(read_file(seed_dir() / "version"), "");
  }

  const std::string id = std::to_string(attempt) + "-" + std::to_string(attempt);
  ASSERT_EQ(list("changes", id, names).code, 0);
  const Result r = receive(generation(), id, whole, "run-whole", "0");
  ASSERT_EQ(r.code, 0) << r.err;
  for (const auto& name : names) EXPECT_EQ(read_file(tree() / name), std::string(700, name[0])) << name;
  EXPECT_NE(read_file(seed_dir() / "version"), "");
  EXPECT_TRUE(fs::exists(root_ / "work/run-whole/seedver"));
  EXPECT_TRUE(leftovers(seed_dir()).empty());
}

}  // namespace
}  // namespace yarvo::test::remote_sh
