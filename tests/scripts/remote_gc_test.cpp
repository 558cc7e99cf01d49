// The gc and purge verbs on fabricated state roots, and eviction on a small
// tmpfs of its own so that budget and free-space figures are real.
#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <set>

#include "scripts/remote_facts_harness.hpp"
#include "helper/shell.hpp"
#include "test_paths.hpp"

namespace yarvo::test::remote_sh {
namespace {

// A fixed clock, passed to the script as an argument, so that ages come out exact however long a
// test takes: an entry stamped 1999995000 is 5000 seconds old.
constexpr long kNow = 2000000000;

// Builds the JSON by joining strings without escaping, so the arguments must hold no quotes or
// backslashes. The kind has to agree with the directory the entry lies in, or gc reports it as
// unlabelled.
std::string label(const std::string& kind, const std::string& repo = "proj", const std::string& id = "aaaa") {
  return "{\"kind\":\"" + kind + "\",\"repo\":\"" + repo + "\",\"repo_id\":\"" + id + "\",\"client\":\"x\"}";
}

// One labelled entry whose last use lies AGE seconds before kNow.
void entry(const fs::path& dir, const std::string& kind, long age, const std::string& repo = "proj",
           const std::string& id = "aaaa", std::size_t bytes = 1000) {
  put_file(dir / "meta.json", label(kind, repo, id));
  // Zero bytes means no data file at all, for entries whose size should come from something else.
  if (bytes > 0) put_file(dir / "data.bin", std::string(bytes, 'x'));
  // The age of an entry is read from the time of meta.json, so the stamp has to follow the write.
  set_mtime(dir / "meta.json", kNow - age);
}

// One answer line, with its seven tab-separated fields in the order they are printed. The default
// comparison covers bytes too, which is why gc_lines leaves that field blank.
struct GcLine {
  std::string action, kind, age, bytes, repo, id, path;
  bool operator==(const GcLine&) const = default;
};

// GoogleTest prints mismatched lines through this; bytes are left out because they are blank in
// the values compared.
std::ostream& operator<<(std::ostream& os, const GcLine& l) {
  return os << l.action << ' ' << l.kind << ' ' << l.age << ' ' << l.repo << ' ' << l.id << ' ' << l.path;
}

// The lines of a gc answer; bytes are checked apart, so they are cleared.
std::vector<GcLine> gc_lines(const std::string& out, const fs::path& root, std::vector<std::string>* bytes = nullptr) {
  std::vector<GcLine> lines;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t end = out.find('\n', pos);
    // A last line without a newline still counts and ends at the end of the text.
    if (end == std::string::npos) end = out.size();
    std::vector<std::string> f;
    std::size_t start = pos;
    for (;;) {
      const std::size_t tab = out.find('\t', start);
      // The search for a tab runs on into later lines, so a tab past the end of this line means
      // that the last field has been reached.
      if (tab == std::string::npos || tab > end) break;
      f.push_back(out.substr(start, tab - start));
      start = tab + 1;
    }
    f.push_back(out.substr(start, end - start));
    pos = end + 1;
    // This check cannot be an ASSERT, which needs a function returning void. The malformed line is
    // reported and skipped, so the indexing below stays in range.
    EXPECT_EQ(f.size(), 7u) << out;
    if (f.size() != 7) continue;
    // Sizes are collected in step with the lines, so bytes[i] belongs to the i-th line returned.
    // For "remove\twork\t5000\t4096\tproj\taaaa\tROOT/work/a-old" the size list gets "4096" and
    // the path becomes "work/a-old".
    if (bytes != nullptr) bytes->push_back(f[3]);
    std::string path = f[6];
    const std::string prefix = root.string() + "/";
    // A path outside the root keeps its full form and so fails the comparison instead of passing
    // as a relative one.
    if (path.starts_with(prefix)) path.erase(0, prefix.size());
    lines.push_back({f[0], f[1], f[2], "", f[4], f[5], path});
  }
  return lines;
}

// A state root with one entry for each decision gc can reach, built afresh for every test. Tests
// that need a held lock take it themselves, since a HeldLock lasts no longer than its scope.
class GcRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = helper_.scratch() / "root";
    put_file(root_ / ".yarvo-root", "yarvo state; safe to delete with yarvo gc --all\n");
    // Work directories: old and idle; old with a live run; new without a
    // lock; kept; of another repository.
    entry(root_ / "work/a-old", "work", 5000);
    put_file(root_ / "work/a-old/lock", "");
    entry(root_ / "work/b-live", "work", 5000);
    put_file(root_ / "work/b-live/lock", "");
    // The test's own process is certainly alive while gc runs, so this directory is busy although
    // nobody holds its lock.
    put_file(root_ / "work/b-live/runner", std::to_string(::getpid()) + "\n");
    entry(root_ / "work/c-new", "work", 5000);
    // Restamped to an age of 10 seconds and given no lock file: this is a directory whose run may
    // still be about to lock it.
    set_mtime(root_ / "work/c-new/meta.json", kNow - 10);
    entry(root_ / "work/d-kept", "work", 5000);
    put_file(root_ / "work/d-kept/keep", "");
    put_file(root_ / "work/d-kept/lock", "");
    entry(root_ / "work/e-other", "work", 5000, "other", "bbbb");
    put_file(root_ / "work/e-other/lock", "");
    // Seeds: old; young; one labelled as the wrong kind.
    entry(root_ / "seed/aaaa/old1", "seed", 9000);
    entry(root_ / "seed/aaaa/young", "seed", 100);
    // The label says work but the directory is a seed, so gc lists it as unlabelled, with age 0
    // and size 0, and leaves it in place.
    entry(root_ / "seed/cccc/wrong", "work", 9000);
    // Caches: old and free; old with a held slot lock.
    entry(root_ / "cache/aaaa", "cache", 9000);
    put_file(root_ / "cache/aaaa/target-0.lock", "");
    entry(root_ / "cache/bbbb", "cache", 9000, "other", "bbbb");
    put_file(root_ / "cache/bbbb/target-0.lock", "");
    // A cache with two slots: holding the lock of either slot has to make the whole cache busy,
    // and the tests hold this second one.
    put_file(root_ / "cache/bbbb/target-1.lock", "");
    put_file(root_ / "mempeaks/aaaa", "100\n");
    put_file(root_ / "mempeaks/bbbb", "100\n");
    put_file(root_ / "footprints/aaaa", "5000\n");
    put_file(root_ / "footprints/bbbb", "5000\n");
  }

  // Runs the gc verb with the fixed clock and three age limits in seconds. An empty repo selects
  // everything; otherwise it is a repository name or an id. An empty older leaves the limits in
  // force, and "0" replaces them so that age no longer spares an entry.
  Result gc(const std::string& mode, const std::string& repo = "", const std::string& older = "") {
    return helper_.call({"gc", root_.string(), std::to_string(kNow), "3000", "3000", "20000", mode, repo, older});
  }

  Helper helper_;
  fs::path root_;
};

TEST_F(GcRoot, DryRunListsAndRemovesNothing) {
  // Held for the whole test, which is what turns cache/bbbb from remove into busy.
  HeldLock slot(root_ / "cache/bbbb/target-1.lock");
  const Result r = gc("dry");
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> bytes;
  // The order matters as well: work directories, then seeds, then caches, sorted by path within
  // each group.
  const std::vector<GcLine> expected = {
      {"remove", "work", "5000", "", "proj", "aaaa", "work/a-old"},
      {"busy", "work", "5000", "", "proj", "aaaa", "work/b-live"},
      {"keep", "work", "10", "", "proj", "aaaa", "work/c-new"},
      {"keep", "work", "5000", "", "proj", "aaaa", "work/d-kept"},
      {"remove", "work", "5000", "", "other", "bbbb", "work/e-other"},
      {"remove", "seed", "9000", "", "proj", "aaaa", "seed/aaaa/old1"},
      {"keep", "seed", "100", "", "proj", "aaaa", "seed/aaaa/young"},
      {"unlabelled", "seed", "0", "", "-", "-", "seed/cccc/wrong"},
      {"remove", "cache", "9000", "", "proj", "aaaa", "cache/aaaa"},
      {"busy", "cache", "9000", "", "other", "bbbb", "cache/bbbb"},
  };
  EXPECT_EQ(gc_lines(r.out, root_, &bytes), expected) << r.out;
  ASSERT_EQ(bytes.size(), expected.size());
  // Index 7 is the unlabelled seed, which is not measured.
  EXPECT_EQ(bytes[7], "0");
  // A lower bound, as the label and directories may add to the 1000 bytes of data.
  EXPECT_GE(std::stoull(bytes[0]), 1000u);
  for (const char* dir : {"work/a-old", "seed/aaaa/old1", "cache/aaaa", "work/e-other"}) {
    EXPECT_TRUE(fs::exists(root_ / dir)) << dir;
  }
  EXPECT_TRUE(fs::exists(root_ / "mempeaks/aaaa"));
  EXPECT_TRUE(fs::exists(root_ / "footprints/aaaa"));
  // With an id and an older of 0, apply would delete this footprint, as the filter test below
  // shows; a dry run must not.
  EXPECT_TRUE(gc("dry", "aaaa", "0").code == 0 && fs::exists(root_ / "footprints/aaaa"));
}

// The setup is the same as for the dry run, so what disappears here must be what that test expects
// as remove, and whatever was busy, kept or unlabelled must survive.
TEST_F(GcRoot, ApplyRemovesOnlyWhatItListed) {
  HeldLock slot(root_ / "cache/bbbb/target-1.lock");
  const Result r = gc("apply");
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* dir : {"work/a-old", "work/e-other", "seed/aaaa/old1", "cache/aaaa"}) {
    EXPECT_FALSE(fs::exists(root_ / dir)) << dir;
  }
  for (const char* dir : {"work/b-live", "work/c-new", "work/d-kept", "seed/aaaa/young", "seed/cccc/wrong", "cache/bbbb"}) {
    EXPECT_TRUE(fs::exists(root_ / dir)) << dir;
  }
  // Without a repository or --all, the memory peaks stay.
  EXPECT_TRUE(fs::exists(root_ / "mempeaks/aaaa"));
}

TEST_F(GcRoot, RepoFilterAndOlderThanZero) {
  // A held work lock makes its directory busy whatever its age.
  HeldLock held(root_ / "work/d-kept/lock");
  // The filter matches the repository name in the label. No slot is held in this test, so
  // cache/bbbb can go.
  const Result r = gc("apply", "other", "0");
  ASSERT_EQ(r.code, 0) << r.err;
  const std::vector<GcLine> expected = {
      {"remove", "work", "5000", "", "other", "bbbb", "work/e-other"},
      {"remove", "cache", "9000", "", "other", "bbbb", "cache/bbbb"},
  };
  EXPECT_EQ(gc_lines(r.out, root_), expected) << r.out;
  EXPECT_TRUE(fs::exists(root_ / "mempeaks/aaaa"));
  // Peak files are named by id. The word other matches no file name, so the record stays even
  // though the entries of bbbb were removed.
  EXPECT_TRUE(fs::exists(root_ / "mempeaks/bbbb")) << "only the record named by the filter goes";

  // Filtering by id reaches the same labels through repo_id. With an older of 0 the seed aged 100
  // seconds goes too, but c-new stays because it is 10 seconds old and has no lock file yet. The
  // mislabelled seed carries the id aaaa in its label and is listed here, though not under the
  // filter other.
  const Result by_id = gc("apply", "aaaa", "0");
  ASSERT_EQ(by_id.code, 0) << by_id.err;
  const std::vector<GcLine> by_id_expected = {
      {"remove", "work", "5000", "", "proj", "aaaa", "work/a-old"},
      {"busy", "work", "5000", "", "proj", "aaaa", "work/b-live"},
      {"keep", "work", "10", "", "proj", "aaaa", "work/c-new"},
      {"busy", "work", "5000", "", "proj", "aaaa", "work/d-kept"},
      {"remove", "seed", "9000", "", "proj", "aaaa", "seed/aaaa/old1"},
      {"remove", "seed", "100", "", "proj", "aaaa", "seed/aaaa/young"},
      {"unlabelled", "seed", "0", "", "-", "-", "seed/cccc/wrong"},
      {"remove", "cache", "9000", "", "proj", "aaaa", "cache/aaaa"},
  };
  EXPECT_EQ(gc_lines(by_id.out, root_), by_id_expected) << by_id.out;
  EXPECT_FALSE(fs::exists(root_ / "mempeaks/aaaa"));
  // The repository's footprint goes with an id, and only that one.
  EXPECT_FALSE(fs::exists(root_ / "footprints/aaaa"));
  EXPECT_TRUE(fs::exists(root_ / "footprints/bbbb"));
  EXPECT_TRUE(fs::exists(root_ / "work/c-new")) << "a directory whose run has not locked it yet";
  // The emptied repository directory under seed goes too.
  EXPECT_FALSE(fs::exists(root_ / "seed/aaaa"));
  // The unlabelled entry is still inside, so this repository directory is not empty and remains.
  EXPECT_TRUE(fs::exists(root_ / "seed/cccc"));
}

// No filter together with an older of 0 means everything, and then the whole mempeaks directory
// goes. Plain apply, with the age limits in force, leaves it alone.
TEST_F(GcRoot, AllForgetsEveryMemoryPeak) {
  ASSERT_EQ(gc("apply", "", "0").code, 0);
  EXPECT_FALSE(fs::exists(root_ / "mempeaks"));
}

TEST_F(GcRoot, UnmarkedOrMissingRoot) {
  fs::remove(root_ / ".yarvo-root");
  const Result r = gc("apply", "", "0");
  // Refusing an unmarked root is not a failure: the status is 0, stdout is empty and the reason
  // goes to stderr.
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "yarvo-remote: " + root_.string() + " is not marked as yarvo state; gc removes nothing there\n");
  EXPECT_TRUE(fs::exists(root_ / "work/a-old"));

  // A host that has no state yet is nothing unusual, so a missing root gives no message at all.
  const Result missing = helper_.call({"gc", (root_ / "nope").string(), "1", "1", "1", "1", "apply", "", ""});
  EXPECT_EQ(missing.code, 0);
  EXPECT_EQ(missing.out + missing.err, "");

  // The marker is already gone at this point, yet the answer is the argument error, so arguments
  // are checked before the root is looked at.
  const Result bad = helper_.call({"gc", root_.string(), "x", "1", "1", "1", "apply", "", ""});
  EXPECT_EQ(bad.code, 125);
  EXPECT_EQ(bad.err, "yarvo-remote: gc: bad argument\n");
}

// ---- work-directory guards ----------------------------------------------------------

struct GuardCase {
  std::string name;
  std::string setup;  // shell lines run in the work directory before the check
  std::string action;
};

// Each case changes one work directory in its own way and checks the single decision gc takes on
// it.
class WorkGuards : public ::testing::TestWithParam<GuardCase> {};

TEST_P(WorkGuards, Decision) {
  Helper helper;
  const fs::path root = helper.scratch() / "root";
  put_file(root / ".yarvo-root", "");
  entry(root / "work/r1", "work", 5000);
  put_file(root / "work/r1/lock", "");
  std::string lines = GetParam().setup;
  // The test's own process stands for a creator that is still alive.
  for (std::size_t at; (at = lines.find("{PID}")) != std::string::npos;) lines.replace(at, 5, std::to_string(::getpid()));
  // The lines run with the script sourced, because several cases call its own proc_start and
  // uptime_secs.
  const Result setup = helper.source_and_run("cd " + shell::quote((root / "work/r1").string()) + "\n" + lines);
  ASSERT_EQ(setup.code, 0) << setup.err;
  // An older of 0 takes the age limits out of play, so only the guards can save the directory. The
  // dry mode reports the decision without acting on it.
  const Result r = helper.call({"gc", root.string(), std::to_string(kNow), "1", "1", "1", "dry", "", "0"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto decided = gc_lines(r.out, root);
  ASSERT_EQ(decided.size(), 1u) << r.out;
  EXPECT_EQ(decided[0].action, GetParam().action) << r.out;
}

// The touch time 1999999990 is 10 seconds before kNow. A creator counts as alive when its process
// exists and any recorded start time agrees; process 1 with a start time of 1 stands for a reused
// number. The born file holds the uptime at creation, so a value above the present one must come
// from an earlier boot and protects nothing. Process 1 exists on a running Linux system, which
// makes JobAlive busy, while 999999999 is above the highest process number Linux hands out.
INSTANTIATE_TEST_SUITE_P(
    RemoteSh, WorkGuards,
    ::testing::Values(
        GuardCase{"Idle", "", "remove"},
        GuardCase{"NoLockYoungIsKept", "rm lock; touch -d @1999999990 meta.json", "keep"},
        GuardCase{"NoLockOld", "rm lock", "remove"},
        GuardCase{"CreatorAlive", "printf '%s %s\\n' {PID} \"$(proc_start {PID})\" >creator", "keep"},
        GuardCase{"CreatorAliveNoStartTime", "echo {PID} >creator", "keep"},
        GuardCase{"CreatorRecycled", "printf '%s 1\\n' 1 >creator", "remove"},
        GuardCase{"BornJustNow", "uptime_secs >born", "keep"},
        GuardCase{"BornLongAgo", "echo $(($(uptime_secs) - 500)) >born", "remove"},
        GuardCase{"BornInTheFuture", "echo $(($(uptime_secs) + 500)) >born", "remove"},
        GuardCase{"JobAlive", "echo 1 >pid", "busy"},
        GuardCase{"DeadRunner", "echo 999999999 >runner", "remove"}),
    [](const auto& info) { return info.param.name; });

// ---- eviction -------------------------------------------------------------------------

TEST(RemoteShEvict, DryRunCountsNothingTwice) {
  Helper helper;
  const fs::path root = helper.scratch() / "root";
  put_file(root / ".yarvo-root", "");
  // Given no data of its own, so nearly all of this cache's size lies in its slot tree-0.
  entry(root / "cache/aaaa", "cache", 9000, "proj", "aaaa", 0);
  put_file(root / "cache/aaaa/tree-0/big.bin", std::string(100000, 'x'));
  put_file(root / "cache/aaaa/target-0.lock", "");
  // The time of a slot's lock file is the slot's last use. At 9500 seconds it is older than the
  // cache's own 9000, so the slot is evicted first.
  set_mtime(root / "cache/aaaa/target-0.lock", kNow - 9500);
  entry(root / "work/w1", "work", 9900, "proj", "aaaa", 50000);
  put_file(root / "work/w1/lock", "");
  // A budget of 1 byte: everything must go, each entry listed once; the
  // slot before its cache, and the cache's bytes less the slot's.
  const Result r = helper.source_and_run(
      "GC_FREED=0\n"
      "gc_entry work " + shell::quote((root / "work/w1").string()) + " 0 " + std::to_string(kNow) + " dry ''\n" +
      "evict " + shell::quote(root.string()) + " " + std::to_string(kNow) + " dry '' 1 0\n" +
      "echo \"freed=$GC_FREED evict=$EVICT_FREED\"");
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> bytes;
  // Cuts off the totals echoed at the end, which are not gc lines.
  const std::string lines = r.out.substr(0, r.out.rfind("freed="));
  const std::vector<GcLine> expected = {
      {"remove", "work", "9900", "", "proj", "aaaa", "work/w1"},
      {"evict", "slot", "9500", "", "proj", "aaaa", "cache/aaaa/tree-0"},
      {"evict", "cache", "9000", "", "proj", "aaaa", "cache/aaaa"},
  };
  EXPECT_EQ(gc_lines(lines, root, &bytes), expected) << r.out;
  ASSERT_EQ(bytes.size(), 3u);
  const auto work = std::stoull(bytes[0]), slot = std::stoull(bytes[1]), cache = std::stoull(bytes[2]);
  EXPECT_GE(slot, 100000u);
  // The cache's line shows its full size, slot included, although the slot has a line of its own.
  EXPECT_GE(cache, slot);
  // The totals count the slot once. If the slot had 100 KiB and the cache 104 KiB, evict adds 100
  // and then the remaining 4, which gives 104 and not 204. The work directory was already counted
  // by gc_entry, so evict neither lists it again nor adds it a second time.
  EXPECT_EQ(r.out.substr(r.out.rfind("freed=")),
            "freed=" + std::to_string(work + cache) + " evict=" + std::to_string(cache) + "\n");
  EXPECT_TRUE(fs::exists(root / "cache/aaaa/tree-0/big.bin"));
}

TEST(RemoteShEvict, OrderProtectionAndBusySlot) {
  Helper helper;
  const fs::path root = helper.scratch() / "root";
  put_file(root / ".yarvo-root", "");
  // Same second: slot, then work and seed, then cache; older first.
  entry(root / "cache/aaaa", "cache", 7000, "proj", "aaaa", 10);
  put_file(root / "cache/aaaa/tree-0/f", "x");
  put_file(root / "cache/aaaa/target-0.lock", "");
  set_mtime(root / "cache/aaaa/target-0.lock", kNow - 7000);
  put_file(root / "cache/aaaa/tree-1/f", "x");
  put_file(root / "cache/aaaa/target-1.lock", "");
  // This slot is older than tree-0 and so is tried earlier, but its lock is held further down.
  set_mtime(root / "cache/aaaa/target-1.lock", kNow - 8000);
  entry(root / "seed/aaaa/s1", "seed", 7000);
  entry(root / "work/w1", "work", 7000);
  put_file(root / "work/w1/lock", "");
  entry(root / "work/w2", "work", 9000);
  put_file(root / "work/w2/lock", "");
  // The oldest entry of all, yet it is missing from the expected lines: a protected path is passed
  // over without a line.
  entry(root / "cache/bbbb", "cache", 9500, "other", "bbbb");
  // Holding one slot blocks that slot and, at the end, its cache as a whole, while tree-0 beside
  // it can still be evicted.
  HeldLock busy(root / "cache/aaaa/target-1.lock");
  // The budget of 1 byte cannot be met, so evict walks through every candidate. The output file
  // lies beside the root, outside the state being measured.
  const Result r = helper.source_and_run(
      "GC_PROTECT='|" + (root / "cache/bbbb").string() + "|'\n" +
      "evict " + shell::quote(root.string()) + " " + std::to_string(kNow) + " apply '' 1 0 >" +
      shell::quote((helper.scratch() / "out").string()));
  ASSERT_EQ(r.code, 0) << r.err;
  // Oldest first: w2 at 9000, then the held slot at 8000, which is reported with age 0. The four
  // entries at 7000 follow in the order of their kinds.
  const std::vector<GcLine> expected = {
      {"evict", "work", "9000", "", "proj", "aaaa", "work/w2"},
      {"busy", "slot", "0", "", "proj", "aaaa", "cache/aaaa/tree-1"},
      {"evict", "slot", "7000", "", "proj", "aaaa", "cache/aaaa/tree-0"},
      {"evict", "seed", "7000", "", "proj", "aaaa", "seed/aaaa/s1"},
      {"evict", "work", "7000", "", "proj", "aaaa", "work/w1"},
      {"busy", "cache", "7000", "", "proj", "aaaa", "cache/aaaa"},
  };
  EXPECT_EQ(gc_lines(read_file(helper.scratch() / "out"), root), expected);
  EXPECT_TRUE(fs::exists(root / "cache/bbbb"));
  EXPECT_TRUE(fs::exists(root / "cache/aaaa/tree-1/f"));
  EXPECT_FALSE(fs::exists(root / "cache/aaaa/tree-0"));
  // The busy slot's lock was only tried, never stamped.
  EXPECT_TRUE(fs::exists(root / "cache/aaaa/target-1.lock"));
}

// A tmpfs of its own in a private mount namespace: real budget and free
// figures, nothing left mounted when the test ends.
class SmallDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // Mounting needs rights that a container or an ordinary user may lack, so it is tried once on
    // a tiny disk. The mount vanishes with the shell that owns the namespace. A skip in SetUp
    // keeps the test body from running.
    const Result probe = helper_.shell("unshare -m sh -c 'mount -t tmpfs -o size=1m tmpfs " +
                                       shell::quote(helper_.scratch().string()) + "' 2>&1");
    if (probe.code != 0) GTEST_SKIP() << "cannot mount a tmpfs in a private namespace here: " << probe.out;
  }

  // Runs a snippet with the script sourced, a 16 MiB tmpfs on ROOT.
  Result on_small_disk(const fs::path& root, const std::string& setup, const std::string& snippet) {
    // Status 99 sets a refused mount apart from a failing script, so callers can skip on it. The
    // setup lines come after the mount, or their files would land on the real disk and be hidden
    // by the tmpfs.
    const std::string inner = "mount -t tmpfs -o size=16m tmpfs " + shell::quote(root.string()) + " || exit 99\n" +
                              setup + "\nexec bash -c " +
                              shell::quote("source " + shell::quote(YARVO_HELPER_SCRIPTS_DIR "/remote.sh") + "\n" + snippet);
    // The mount point has to exist on the real disk first. The test process stays outside the
    // namespace and sees this directory empty, so the tests must judge by what the snippet prints
    // and not by fs::exists.
    fs::create_directories(root);
    return helper_.shell("unshare -m sh -c " + shell::quote(inner));
  }

  Helper helper_;
};

// Does the work of entry() as shell text, because the files have to be made inside the mount
// namespace. The time is set last, after meta.json is written. 3000 KiB are 3072000 bytes, about
// 2.9 MiB.
std::string fill(const fs::path& dir, const std::string& kind, long age, int kib) {
  return "mkdir -p " + shell::quote(dir.string()) + " && printf '%s' " + shell::quote(label(kind)) + " >" +
         shell::quote((dir / "meta.json").string()) + " && head -c " + std::to_string(kib * 1024) + " /dev/zero >" +
         shell::quote((dir / "data").string()) + " && touch -d @" + std::to_string(kNow - age) + " " +
         shell::quote((dir / "meta.json").string()) + "\n";
}

// Three entries of about 2.9 MiB each on a 16 MiB disk: about 7 MiB free.
std::string three_entries(const fs::path& root) {
  std::string setup = "printf 'x' >" + shell::quote((root / ".yarvo-root").string()) + "\n";
  // Ages of 5000, 4000 and 3000 seconds fix the eviction order: work, then seed, then cache. The
  // work directory also gets a lock file that nobody holds, so it counts as idle.
  setup += fill(root / "work/w1", "work", 5000, 3000) + "touch " + shell::quote((root / "work/w1/lock").string()) + "\n";
  setup += fill(root / "seed/aaaa/s1", "seed", 4000, 3000);
  setup += fill(root / "cache/aaaa", "cache", 3000, 3000);
  return setup;
}

// Appended to a snippet to show what survived while the tmpfs is still mounted. Given several
// directories, ls prints a heading for each in sorted order, so an emptied one shows up as a
// heading with nothing below it.
std::string list_entries(const fs::path& root) {
  const std::string r = shell::quote(root.string());
  return "\necho ---; ls " + r + "/work " + r + "/seed/aaaa " + r + "/cache";
}

TEST_F(SmallDisk, GcEvictsTheOldestToMeetTheBudgetAndLogs) {
  const fs::path root = helper_.scratch() / "root";
  // Limits of 99999 seconds keep every entry in the age pass, which leaves the work to the budget
  // of 7340032 bytes, 7 MiB. Three entries use about 8.8 MiB; dropping the oldest brings that to
  // about 5.9, so eviction stops after one.
  const Result r = on_small_disk(root, three_entries(root),
                                 "main gc " + shell::quote(root.string()) + " " + std::to_string(kNow) +
                                     " 99999 99999 99999 apply '' '' 7340032 0 log\n"
                                     "cat " + shell::quote((root / "evicted.log").string()) + list_entries(root));
  if (r.code == 99) GTEST_SKIP() << "mount refused";
  ASSERT_EQ(r.code, 0) << r.err;
  // The same directory is listed twice, first kept by age and then evicted for the budget.
  EXPECT_NE(r.out.find("keep\twork\t5000\t"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("evict\twork\t5000\t"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("evict\tseed"), std::string::npos) << r.out;
  // The used and free figures are matched up to the decimal point, as the tmpfs's own overhead may
  // shift the digits after it.
  EXPECT_NE(r.out.find("yarvo: disk budget: evicted 1 entries, freed 2.9 MiB (yarvo used 8."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" MiB of 7.0 MiB, 7."), std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(r.out.find("---")), "---\n" + root.string() + "/cache:\naaaa\n\n" + root.string() +
                                                 "/seed/aaaa:\ns1\n\n" + root.string() + "/work:\n");
}

TEST_F(SmallDisk, FreeSpaceFloorIsCappedExceptWhenExact) {
  const fs::path root = helper_.scratch() / "root";
  const std::string r_arg = shell::quote(root.string()) + " " + std::to_string(kNow);
  // 9 MiB asked of a 16 MiB disk: capped to a quarter (4 MiB), which holds.
  const Result capped = on_small_disk(root, three_entries(root),
                                      "main gc " + r_arg + " 99999 99999 99999 apply '' '' 1099511627776 9437184 log" +
                                          list_entries(root));
  if (capped.code == 99) GTEST_SKIP() << "mount refused";
  ASSERT_EQ(capped.code, 0) << capped.err;
  // About 7 MiB are free, more than the capped floor of 4 MiB, and the budget of 1099511627776
  // bytes, 1 TiB, is out of reach. Neither rule asks for an eviction.
  EXPECT_EQ(capped.out.find("evict"), std::string::npos) << capped.out;
  EXPECT_NE(capped.out.find("\nw1\n"), std::string::npos) << capped.out;

  // The same floor with `exact`: the oldest entry makes room.
  const Result exact = on_small_disk(root, three_entries(root),
                                     "evict " + r_arg + " apply '' 1099511627776 9437184 '' exact\necho \"$EVICT_FREED\"" +
                                         list_entries(root));
  ASSERT_EQ(exact.code, 0) << exact.err;
  // Each call mounts a new disk and rebuilds the entries. The full 9 MiB now count: about 7.2 MiB
  // are free at first and about 10.1 after the work directory goes, so the seed can stay.
  EXPECT_NE(exact.out.find("evict\twork\t5000\t"), std::string::npos) << exact.out;
  EXPECT_EQ(exact.out.find("evict\tseed"), std::string::npos) << exact.out;
  EXPECT_NE(exact.out.find("/seed/aaaa:\ns1\n"), std::string::npos) << exact.out;

  // 14 MiB with `exact`: everything goes.
  const Result all = on_small_disk(root, three_entries(root),
                                   "evict " + r_arg + " apply '' 1099511627776 14680064 '' exact >/dev/null" +
                                       list_entries(root));
  ASSERT_EQ(all.code, 0) << all.err;
  // Two evictions give about 13 MiB, still short of 14, so the cache has to go as well. The output
  // of evict is discarded, which lets the listing be compared whole; seed/aaaa remains as an empty
  // directory.
  EXPECT_EQ(all.out, "---\n" + root.string() + "/cache:\n\n" + root.string() + "/seed/aaaa:\n\n" + root.string() +
                         "/work:\n");
}

}  // namespace
}  // namespace yarvo::test::remote_sh
