// Reconciling a build slot with a run's snapshot: which files are written,
// which are removed, and whose time stamps move.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <thread>

#include "base/base64.hpp"
#include "scripts/remote_sh_harness.hpp"
#include "helper/shell.hpp"
#include "sync/sync.hpp"

namespace yarvo::test::remote_sh {
namespace {

constexpr long kFuture = 4000000000;  // a clock step or an archive from the future
constexpr long kFarmTime = 1700000000;

long mtime_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return -1;
  return static_cast<long>(st.st_mtime);
}

// A time stamp to the nanosecond: a rewrite within the same second shows.
std::pair<long, long> stamp_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {-1, -1};
  return {static_cast<long>(st.st_mtim.tv_sec), static_cast<long>(st.st_mtim.tv_nsec)};
}

// A snapshot, a slot and a work directory, reconciled by the script's own
// sync_slot.
struct Bench {
  Helper helper;
  fs::path farm = helper.scratch() / "farm";
  fs::path slot = helper.scratch() / "cache/tree-0";
  fs::path target = helper.scratch() / "cache/target-0";
  fs::path work = helper.scratch() / "work";
  std::string seed_key = "0123456789abcdef/1111111111111111";
  int seq = 1;

  void farm_file(const std::string& path, const std::string& content, fs::perms mode = fs::perms(0600)) {
    fs::remove(farm / path);  // the snapshot is hard links: a change is a new file
    put_file(farm / path, content, mode);
    set_mtime(farm / path, kFarmTime);
  }
  void slot_file(const std::string& path, const std::string& content) { put_file(slot / path, content); }
  // The client's change list of one sync.
  void changed(const std::vector<std::string>& paths) {
    ++seq;
    testing::write_file(work / "changes" / std::to_string(seq), nul_list(paths));
    testing::write_file(work / "seqinfo", "gen-1 " + std::to_string(seq));
  }

  Result reconcile(const std::string& keep_ignored = "0", const std::vector<std::string>& keep = {}) {
    std::string entries;
    for (const auto& e : keep) entries += e + "\n";
    return helper.source_and_run("sync_slot " + shell::quote(farm.string()) + " " + shell::quote(slot.string()) + " " +
                                 shell::quote(work.string()) + " " + keep_ignored + " " +
                                 shell::quote(entries.empty() ? "" : base64::encode(entries)) + " " +
                                 shell::quote(seed_key) + " " + shell::quote(target.string()));
  }
  std::string stats() const { return read_file(slot.string() + ".stats"); }
  // Time stamps of the slot's files and links.
  std::map<std::string, std::pair<long, long>> stamps() const {
    std::map<std::string, std::pair<long, long>> out;
    for (auto it = fs::recursive_directory_iterator(slot); it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_directory() || it->is_symlink()) out[fs::relative(it->path(), slot).string()] = stamp_of(it->path());
    }
    return out;
  }
  // Which of the files in `before` got a new time stamp.
  std::set<std::string> moved(const std::map<std::string, std::pair<long, long>>& before) const {
    std::set<std::string> out;
    for (const auto& [path, stamp] : before) {
      if (stamp_of(slot / path) != stamp) out.insert(path);
    }
    return out;
  }
};

struct Case {
  std::string name;
  std::function<void(Bench&)> change;
  std::string keep_ignored;
  std::vector<std::string> keep;
  std::string stats;
  std::set<std::string> moved;
  std::function<void(Bench&)> check;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Reconcile : public ::testing::TestWithParam<Case> {};

TEST_P(Reconcile, WritesOnlyWhatDiffers) {
  const Case& c = GetParam();
  Bench b;
  b.farm_file("a.txt", "alpha\n");
  b.farm_file("b.txt", "bravo\n");
  b.farm_file("src/c.c", "int c;\n");
  b.farm_file("CMakeLists.txt", "project(x)\n");
  b.farm_file(".gitignore", "*.log\n");
  fs::create_symlink("a.txt", b.farm / "l");
  b.changed({"a.txt", "b.txt", "src/c.c", "CMakeLists.txt", ".gitignore", "l"});
  b.seq = 1;
  fs::rename(b.work / "changes/2", b.work / "changes/1");
  testing::write_file(b.work / "seqinfo", "gen-1 1");

  const Result first = b.reconcile();
  ASSERT_EQ(first.code, 0) << first.err;
  ASSERT_EQ(b.stats(), "written=6 removed=0\n");
  EXPECT_EQ(fs::read_symlink(b.slot / "l"), "a.txt");
  EXPECT_EQ(read_file(b.slot / "src/c.c"), "int c;\n");
  const auto before = b.stamps();

  c.change(b);
  const Result second = b.reconcile(c.keep_ignored.empty() ? "0" : c.keep_ignored, c.keep);
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(b.stats(), c.stats);
  EXPECT_EQ(b.moved(before), c.moved);
  for (const char* f : {"a.txt", "b.txt", "src/c.c", "CMakeLists.txt", ".gitignore"}) {
    EXPECT_EQ(read_file(b.slot / f), read_file(b.farm / f)) << f;
  }
  EXPECT_FALSE(fs::exists(b.work / "reconcile"));
  if (c.check) c.check(b);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Reconcile,
    ::testing::Values(
        Case{"NothingChanged", [](Bench&) {}, "", {}, "written=0 removed=0\n", {},
             [](Bench& b) {
               EXPECT_EQ(read_file(b.work / "written.reg"), "");
               EXPECT_EQ(read_file(b.work / "written.lnk"), "");
               EXPECT_EQ(read_file(b.work / "all.reg"),
                         nul_list({".gitignore", "CMakeLists.txt", "a.txt", "b.txt", "src/c.c"}));
               EXPECT_EQ(read_file(b.work / "all.lnk"), nul_list({"l"}));
               EXPECT_EQ(read_file(b.slot.string() + ".state"), b.seed_key + " gen-1 1");
             }},
        Case{"OneEdit", [](Bench& b) {
               b.farm_file("a.txt", "alpha two\n");
               b.changed({"a.txt"});
             },
             "", {}, "written=1 removed=0\n", {"a.txt"},
             [](Bench& b) { EXPECT_EQ(read_file(b.work / "written.reg"), nul_list({"a.txt"})); }},
        Case{"AnotherWorkTreeOfTheRepository", [](Bench& b) {
               b.seed_key = "0123456789abcdef/2222222222222222";
               b.farm_file("b.txt", "bravo of the other tree\n");
             },
             "", {}, "written=1 removed=0\n", {"b.txt"}, nullptr},
        Case{"SameSizeEditWithinOneSecond", [](Bench& b) {
               // Same size, same time stamp, same mode: only the change log names it.
               b.farm_file("a.txt", "ALPHA\n");
               b.changed({"a.txt"});
             },
             "", {}, "written=1 removed=0\n", {"a.txt"}, nullptr},
        Case{"TrackedFileThePreviousJobRewrote", [](Bench& b) {
               b.slot_file("b.txt", "the job wrote this\n");
             },
             "", {}, "written=1 removed=0\n", {"b.txt"}, nullptr},
        Case{"TrackedFileThePreviousJobRewroteKeepingItsStamp",
             [](Bench& b) { rewrite_keeping_stamp(b.slot / "b.txt", "BRAVO\n"); }, "", {}, "written=1 removed=0\n",
             {"b.txt"}, nullptr},
        Case{"KeepDirectoriesSurviveAndStaleFilesGo", [](Bench& b) {
               b.slot_file("build/out.o", "object");
               b.slot_file("src/node_modules/x/index.js", "module");
               b.slot_file("dist/bundle.js", "bundle");
               b.slot_file("junk/old.txt", "stale");
               b.farm_file("src/package.json", "{}");  // node_modules is kept at any depth
               b.changed({"src/package.json"});
             },
             "", {"dist"}, "written=1 removed=1\n", {},
             [](Bench& b) {
               EXPECT_TRUE(fs::exists(b.slot / "build/out.o"));
               EXPECT_TRUE(fs::exists(b.slot / "src/node_modules/x/index.js"));
               EXPECT_TRUE(fs::exists(b.slot / "dist/bundle.js"));
               EXPECT_FALSE(fs::exists(b.slot / "junk"));
             }},
        Case{"IgnoredFileGoesWithoutKeepIgnored", [](Bench& b) {
               b.slot_file("debug.log", "log");
             },
             "0", {}, "written=0 removed=1\n", {},
             [](Bench& b) { EXPECT_FALSE(fs::exists(b.slot / "debug.log")); }},
        Case{"IgnoredFileStaysWithKeepIgnored", [](Bench& b) {
               b.slot_file("debug.log", "log");
               b.slot_file("notes.txt", "not ignored");
             },
             "1", {}, "written=0 removed=1\n", {},
             [](Bench& b) {
               EXPECT_TRUE(fs::exists(b.slot / "debug.log"));
               EXPECT_FALSE(fs::exists(b.slot / "notes.txt"));
             }},
        Case{"FutureDatedSlotFile", [](Bench& b) {
               put_file(b.target / "stamp", "x");
               set_mtime(b.target / "stamp", kFuture);
               b.farm_file("a.txt", "alpha again\n");
               b.changed({"a.txt"});
             },
             "", {}, "written=1 removed=0\n", {"a.txt"},
             [](Bench& b) { EXPECT_EQ(mtime_of(b.slot / "a.txt"), kFuture + 1); }},
        Case{"MarkersInsideNodeModulesOrGitKeepNothing", [](Bench& b) {
               // A vendored package's own build files are not the project's.
               b.farm_file("web/node_modules/dep/pom.xml", "<project/>");
               b.farm_file("tools/.git/x/CMakeLists.txt", "project(y)\n");
               b.slot_file("web/node_modules/dep/target/old.class", "stale");
               b.slot_file("tools/.git/x/build/old.o", "stale");
               b.changed({"web/node_modules/dep/pom.xml", "tools/.git/x/CMakeLists.txt"});
             },
             "", {}, "written=2 removed=2\n", {},
             [](Bench& b) {
               EXPECT_FALSE(fs::exists(b.slot / "web/node_modules/dep/target"));
               EXPECT_FALSE(fs::exists(b.slot / "tools/.git/x/build"));
             }},
        Case{"ModeOnlyChangeKeepsTheTimeStamp", [](Bench& b) {
               fs::permissions(b.farm / "b.txt", fs::perms(0700));
               b.changed({"b.txt"});
             },
             "", {}, "written=0 removed=0\n", {},
             [](Bench& b) {
               EXPECT_EQ(fs::symlink_status(b.slot / "b.txt").permissions() & fs::perms::mask, fs::perms(0700));
             }}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// Nothing changed in the snapshot, the slot's listing or the change log, yet
// the slot differs: a tracked file inside a kept directory (which the
// slot's listing never enters) was rewritten by a job. The shortcut for an
// unchanged slot must not take this case.
TEST(ReconcileUnchanged, RestoresATrackedFileAJobRewroteInsideAKeptDirectory) {
  Bench b;
  b.farm_file("CMakeLists.txt", "project(x)\n");  // keeps build/
  b.farm_file("build/config.h", "#define A 1\n");
  b.farm_file("a.txt", "alpha\n");
  b.changed({"CMakeLists.txt", "build/config.h", "a.txt"});
  ASSERT_EQ(b.reconcile().code, 0);
  ASSERT_EQ(b.stats(), "written=3 removed=0\n");
  ASSERT_EQ(b.reconcile().code, 0);
  ASSERT_EQ(b.stats(), "written=0 removed=0\n");
  const auto before = b.stamps();

  b.slot_file("build/config.h", "#define A 2\n");
  b.slot_file("build/out.o", "object");  // the build's own file stays
  const Result r = b.reconcile();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(b.stats(), "written=1 removed=0\n");
  EXPECT_EQ(read_file(b.slot / "build/config.h"), "#define A 1\n");
  EXPECT_EQ(read_file(b.slot / "build/out.o"), "object");
  EXPECT_EQ(read_file(b.work / "written.reg"), nul_list({"build/config.h"}));
  EXPECT_EQ(b.moved(before), (std::set<std::string>{"build/config.h"}));

  // Unchanged now: the file inside the kept directory is compared again and
  // left alone, and the lists for the verification name every file.
  ASSERT_EQ(b.reconcile().code, 0);
  EXPECT_EQ(b.stats(), "written=0 removed=0\n");
  EXPECT_EQ(read_file(b.work / "written.reg"), "");
  EXPECT_EQ(read_file(b.work / "all.reg"), nul_list({"CMakeLists.txt", "a.txt", "build/config.h"}));
  EXPECT_EQ(read_file(b.work / "all.lnk"), "");
  EXPECT_FALSE(fs::exists(b.work / "reconcile"));
}

// A slot whose last reconcile came from the very seed version the run's
// sync left, with the same keep configuration, and in which nothing changed
// since, is taken without reading the snapshot or walking the lists; any
// other slot is reconciled as before. The snapshot loses b.txt without a
// new version before the second reconcile: only a reconcile that read it
// removes the slot's copy.
struct CurrentCase {
  std::string name;
  std::function<void(Bench&)> alter;  // after the mark, before the second reconcile
  std::vector<std::string> keep;      // the second reconcile's keep configuration
  bool trusted;
};

void PrintTo(const CurrentCase& c, std::ostream* os) { *os << c.name; }

class ReconcileCurrent : public ::testing::TestWithParam<CurrentCase> {};

TEST_P(ReconcileCurrent, TakesTheSlotOnlyWhenNothingMovedSinceItsMark) {
  const CurrentCase& c = GetParam();
  Bench b;
  b.farm_file("CMakeLists.txt", "project(x)\n");  // keeps build/
  b.farm_file("a.txt", "alpha\n");
  b.farm_file("b.txt", "bravo\n");
  b.farm_file("src/c.c", "int c;\n");
  b.changed({"CMakeLists.txt", "a.txt", "b.txt", "src/c.c"});
  testing::write_file(b.work / "seedver", "v1\n");
  const Result first = b.reconcile();
  ASSERT_EQ(first.code, 0) << first.err;
  ASSERT_EQ(b.stats(), "written=4 removed=0\n");
  ASSERT_TRUE(fs::exists(b.slot.string() + ".clean"));
  fs::create_directories(b.slot / "build");  // an earlier build's
  // The mark lies a second back, so the reconcile's own writes of that
  // second count as later: the next reconcile walks and marks again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(b.reconcile().code, 0);
  ASSERT_EQ(b.stats(), "written=0 removed=0\n");
  fs::remove(b.work / "all.reg");
  fs::remove(b.work / "all.lnk");

  fs::remove(b.farm / "b.txt");
  c.alter(b);
  const Result second = b.reconcile("0", c.keep);
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_FALSE(fs::exists(b.work / "reconcile"));
  EXPECT_EQ(read_file(b.slot / "src/c.c"), "int c;\n");
  if (c.trusted) {
    EXPECT_EQ(read_file(b.slot / "a.txt"), "alpha\n");
    EXPECT_EQ(b.stats(), "written=0 removed=0\n");
    EXPECT_TRUE(fs::exists(b.slot / "b.txt"));
    EXPECT_EQ(read_file(b.work / "written.reg"), "");
    EXPECT_EQ(read_file(b.work / "written.lnk"), "");
    // The verification's lists come from the slot's record of its snapshot.
    EXPECT_EQ(read_file(b.work / "all.reg"), nul_list({"CMakeLists.txt", "a.txt", "b.txt", "src/c.c"}));
    EXPECT_EQ(read_file(b.work / "all.lnk"), "");
  } else {
    EXPECT_EQ(read_file(b.slot / "a.txt"), "alpha\n");
    EXPECT_FALSE(fs::exists(b.slot / "b.txt"));
    EXPECT_EQ(read_file(b.work / "all.reg"), nul_list({"CMakeLists.txt", "a.txt", "src/c.c"}));
    // Reconciled whole, the slot is marked afresh; the deleted file is gone
    // from its record.
    EXPECT_EQ(read_file(b.slot.string() + ".farm").find("b.txt"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReconcileCurrent,
    ::testing::Values(
        CurrentCase{"NothingMoved", [](Bench&) {}, {}, true},
        CurrentCase{"JobWroteOnlyInsideTheKeepSet", [](Bench& b) { b.slot_file("build/out.o", "object"); }, {},
                    true},
        CurrentCase{"SlotFileRewrittenWithItsSizeAndTime",
                    [](Bench& b) {
                      // Nothing but the status change time tells it apart.
                      const auto mode = fs::symlink_status(b.slot / "a.txt").permissions();
                      put_file(b.slot / "a.txt", "ALPHA\n", mode);
                      set_mtime(b.slot / "a.txt", kFarmTime);
                    },
                    {}, false},
        CurrentCase{"SlotFileRewrittenKeepingItsStamp",
                    [](Bench& b) { rewrite_keeping_stamp(b.slot / "a.txt", "ALPHA\n"); }, {}, false},
        CurrentCase{"SlotFileRewrittenKeepingItsStampUnderANewSeedVersion",
                    [](Bench& b) {
                      // The mark does not apply, but its time still tells
                      // what the job touched.
                      rewrite_keeping_stamp(b.slot / "a.txt", "ALPHA\n");
                      testing::write_file(b.work / "seedver", "v2\n");
                    },
                    {}, false},
        CurrentCase{"SlotFileRewrittenKeepingItsStampAfterAnInterruptedReconcile",
                    [](Bench& b) {
                      rewrite_keeping_stamp(b.slot / "a.txt", "ALPHA\n");
                      testing::write_file(b.slot.string() + ".clean", "");
                    },
                    {}, false},
        CurrentCase{"SlotFileDeleted", [](Bench& b) { fs::remove(b.slot / "src/c.c"); }, {}, false},
        CurrentCase{"NewFileOutsideTheKeepSet", [](Bench& b) { b.slot_file("src/c.o", "object"); }, {}, false},
        CurrentCase{"ModeChanged", [](Bench& b) { fs::permissions(b.slot / "a.txt", fs::perms(0700)); }, {},
                    false},
        CurrentCase{"NewSeedVersion", [](Bench& b) { testing::write_file(b.work / "seedver", "v2\n"); }, {}, false},
        CurrentCase{"NoSeedVersion", [](Bench& b) { fs::remove(b.work / "seedver"); }, {}, false},
        CurrentCase{"AnotherSeed", [](Bench& b) { b.seed_key = "0123456789abcdef/2222222222222222"; }, {}, false},
        CurrentCase{"OtherKeepConfiguration", [](Bench&) {}, {"dist"}, false},
        CurrentCase{"MarkCleared", [](Bench& b) { testing::write_file(b.slot.string() + ".clean", ""); }, {},
                    false}),
    [](const ::testing::TestParamInfo<CurrentCase>& info) { return info.param.name; });

// A tracked file inside a kept directory is out of the mark's look: such a
// slot is never marked, so a job's rewrite of that file is still found.
TEST(ReconcileCurrent, NoMarkWhileATrackedFileLiesInsideAKeptDirectory) {
  Bench b;
  b.farm_file("CMakeLists.txt", "project(x)\n");
  b.farm_file("build/config.h", "#define A 1\n");
  b.changed({"CMakeLists.txt", "build/config.h"});
  testing::write_file(b.work / "seedver", "v1\n");
  ASSERT_EQ(b.reconcile().code, 0);
  ASSERT_EQ(b.stats(), "written=2 removed=0\n");
  EXPECT_FALSE(fs::exists(b.slot.string() + ".clean"));
  b.slot_file("build/config.h", "#define A 2\n");
  ASSERT_EQ(b.reconcile().code, 0);
  EXPECT_EQ(b.stats(), "written=1 removed=0\n");
  EXPECT_EQ(read_file(b.slot / "build/config.h"), "#define A 1\n");
}

}  // namespace
}  // namespace yarvo::test::remote_sh
