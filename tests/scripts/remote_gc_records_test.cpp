// What the run calls around its job: footprint and memory-peak records, the
// memory and disk notes, making room and the Windows drive guard; and the
// purge verb.
#include <gtest/gtest.h>

#include "scripts/remote_facts_harness.hpp"
#include "helper/shell.hpp"

namespace yarvo::test::remote_sh {
namespace {

// Quotes a path as one shell word, so that it can be spliced into the snippets below whatever
// characters the scratch directory has.
std::string q(const fs::path& p) { return shell::quote(p.string()); }

TEST(RemoteShRecords, FootprintOnlyGrows) {
  Helper helper;
  const fs::path root = helper.scratch() / "root";
  // 4000 after 5000 leaves 5000 in place, while 7000 raises it. The value 12x is not a number and
  // 0 is no size, so both leave 7000. Repository ids become file names, so one with a slash, one
  // with a space and ".." are refused, and the listing shows aaaa alone.
  const Result r = helper.source_and_run(
      "R=" + q(root) + "\n"
      "footprint_record \"$R\" aaaa 5000; footprint_of \"$R\" aaaa; echo\n"
      "footprint_record \"$R\" aaaa 4000; footprint_of \"$R\" aaaa; echo\n"
      "footprint_record \"$R\" aaaa 7000; footprint_of \"$R\" aaaa; echo\n"
      "footprint_record \"$R\" aaaa 12x; footprint_record \"$R\" aaaa 0\n"
      "footprint_record \"$R\" ../evil 9000; footprint_record \"$R\" 'a b' 9000; footprint_record \"$R\" .. 9000\n"
      "ls -A \"$R/footprints\"; cat \"$R/footprints/aaaa\"");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "5000\n5000\n7000\naaaa\n7000\n");
  EXPECT_FALSE(fs::exists(helper.scratch() / "evil"));
}

TEST(RemoteShRecords, MemoryPeaksKeepTheLastFive) {
  Helper helper;
  const fs::path root = helper.scratch() / "root";
  // The file is already at its limit of five samples, so adding 3 pushes out the oldest, 5, and
  // leaves 7, 9, 11, 13, 3. The sample 0 is ignored; had it been stored, 7 would be gone too.
  put_file(root / "mempeaks/aaaa", "5\n7\n9\n11\n13\n");
  // An unreadable line is dropped at the next record, so this file ends up holding just the new
  // sample 8.
  put_file(root / "mempeaks/bbbb", "junk\n");
  const Result r = helper.source_and_run("R=" + q(root) +
                                         "\nmempeak_record \"$R\" aaaa 3\nmempeak_record \"$R\" aaaa 0\n"
                                         "mempeak_record \"$R\" bbbb 8\nmempeak_record \"$R\" cccc 2\n"
                                         "mempeak_of \"$R/mempeaks/aaaa\"; echo; ls -A \"$R/mempeaks\"");
  ASSERT_EQ(r.code, 0) << r.err;
  // The peak reported is the largest of the kept samples, 13, and not the latest, 3.
  EXPECT_EQ(r.out, "13\naaaa\nbbbb\ncccc\n");
  EXPECT_EQ(read_file(root / "mempeaks/aaaa"), "7\n9\n11\n13\n3\n");
  EXPECT_EQ(read_file(root / "mempeaks/bbbb"), "8\n");
  EXPECT_EQ(read_file(root / "mempeaks/cccc"), "2\n");
}

struct MemoryCase {
  std::string name;
  std::string peak;     // content of the work directory's mempeak, "" for none
  // Makes an empty file named oom in the work directory, which is enough for the note even with an
  // empty kernel log.
  bool oom_marker;
  // Makes an empty file named lost in the work directory; such a run is not blamed on memory,
  // whatever the kernel log says.
  bool lost;
  // The job's exit status as a shell word. 137 is 128 + 9, the status a shell gives for a process
  // ended by SIGKILL.
  std::string rc;
  std::string dmesg;    // what a stand-in dmesg prints
  std::string recorded;  // the memory-peak file afterwards, "" for none
  // Whether the out-of-memory note is expected on stderr; without it stderr must stay empty.
  bool note;
};

class MemoryReport : public ::testing::TestWithParam<MemoryCase> {};

TEST_P(MemoryReport, RecordAndNote) {
  const MemoryCase& c = GetParam();
  Helper helper;
  const fs::path root = helper.scratch() / "root", work = root / "work/r1";
  fs::create_directories(work);
  if (!c.peak.empty()) put_file(work / "mempeak", c.peak);
  if (c.oom_marker) put_file(work / "oom", "");
  if (c.lost) put_file(work / "lost", "");
  const fs::path bin = stand_in(helper, "dmesg", "printf '%s\\n' " + shell::quote(c.dmesg) + "\n");
  const Result r = helper.source_and_run("PATH=" + q(bin) + ":$PATH\nmemory_report " + q(root) + " aaaa " + q(work) +
                                         " " + c.rc);
  ASSERT_EQ(r.code, 0) << r.err;
  // The note belongs on stderr, because stdout is kept for the job's own output.
  EXPECT_EQ(r.out, "");
  // A missing peak, or one that is not a plain number such as 12k, must leave no record file
  // behind.
  if (c.recorded.empty()) {
    EXPECT_FALSE(fs::exists(root / "mempeaks/aaaa"));
  } else {
    // After an out-of-memory kill the measured peak is too low a guess, so a quarter is added:
    // 4294967296 * 1.25 = 5368709120. That is 5 GiB, the same figure the note suggests as mem>=5G.
    // The other cases record the peak as measured.
    EXPECT_EQ(read_file(root / "mempeaks/aaaa"), c.recorded);
  }
  if (c.note) {
    // The host's total memory differs from machine to machine, so the text is matched in two
    // pieces around it.
    EXPECT_TRUE(r.err.starts_with("yarvo: this host ran out of memory: the kernel killed a process of the job (measured "
                                  "peak 4.0 GiB of "))
        << r.err;
    EXPECT_NE(r.err.find(" total). Run it on another host (--host), ask for more memory (--needs mem>=5G), run fewer "
                         "jobs at once (CARGO_BUILD_JOBS=2, nextest -j 2), or give the helper more memory (yarvo-setup "
                         "tune on WSL helpers).\n"),
              std::string::npos)
        << r.err;
  } else {
    EXPECT_EQ(r.err, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    RemoteSh, MemoryReport,
    ::testing::Values(MemoryCase{"Plain", "4294967296", false, false, "0", "", "4294967296\n", false},
                      MemoryCase{"NoPeak", "", false, false, "1", "", "", false},
                      MemoryCase{"NotANumber", "12k", false, false, "1", "", "", false},
                      MemoryCase{"OomMarker", "4294967296", true, false, "1", "", "5368709120\n", true},
                      MemoryCase{"KernelLogSaysSo", "4294967296", false, false, "137",
                                 "[1.0] Out of memory: Killed process 42 (cc1plus)", "5368709120\n", true},
                      MemoryCase{"KilledButNotForMemory", "4294967296", false, false, "137", "[1.0] usb 1-1: reset",
                                 "4294967296\n", false},
                      MemoryCase{"LostRunsAreNotOom", "4294967296", false, true, "137", "[1.0] oom-kill:constraint",
                                 "4294967296\n", false}),
    [](const auto& info) { return info.param.name; });

// ---- making room and the disk notes, with the disk figures stood in ----------------

const std::string kStubs =
    "real_free_to() { printf -v \"$1\" %s \"$FREE\"; }\n"
    "real_free() { printf %s \"$FREE\"; }\n"
    "real_size() { printf %s \"$SIZE\"; }\n"
    "wsl_trim() { :; }\n";

// The stamp is an absolute time in seconds, and it has to be set after meta.json is written, since
// writing the file would move its time to the present.
void labelled(const fs::path& dir, const std::string& kind, long stamp, std::size_t bytes) {
  put_file(dir / "meta.json", "{\"kind\":\"" + kind + "\",\"repo\":\"proj\",\"repo_id\":\"aaaa\"}");
  put_file(dir / "data", std::string(bytes, 'x'));
  set_mtime(dir / "meta.json", stamp);
}

TEST(RemoteShRoom, MakeRoomEvictsIdleEntriesButNotTheRunsOwn) {
  Helper helper;
  const fs::path root = helper.scratch() / "root";
  // A footprint of 50000 bytes is the 48.8 KiB in the message (50000 / 1024). With 1000 bytes free
  // the run does not fit, so room has to be made.
  put_file(root / "footprints/aaaa", "50000\n");
  labelled(root / "work/old", "work", 1000, 60000);
  put_file(root / "work/old/lock", "");
  // This cache is both older and larger than work/old, so eviction by age would take it first. It
  // survives because GC_PROTECT names it, with a bar on either side of the path.
  labelled(root / "cache/aaaa", "cache", 900, 70000);
  const Result r = helper.source_and_run(kStubs + "FREE=1000 SIZE=1000000000000\nGC_PROTECT='|" +
                                         (root / "cache/aaaa").string() + "|'\nmake_room " + q(root) + " " +
                                         q(root / "cache/aaaa") + " 0 aaaa 0:0 1000000000000");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "") << "eviction lines stay out of the job's output";
  // The freed amount is matched on its first digit alone, since space on disk depends on the file
  // system: 60000 bytes fill 15 blocks of 4 KiB, which is 60 KiB, before the label and
  // directories.
  EXPECT_TRUE(r.err.starts_with("yarvo: this repository needs about 48.8 KiB on this host and 1000 B was free; the disk "
                                "budget freed 6"))
      << r.err;
  EXPECT_FALSE(fs::exists(root / "work/old"));
  EXPECT_TRUE(fs::exists(root / "cache/aaaa/data"));

  // Enough free space, no footprint, or no room word: nothing at all.
  for (const char* call : {"FREE=60000 SIZE=1; make_room R C 0 aaaa 0:0 0",
                                  "FREE=1 SIZE=1; make_room R C 0 bbbb 0:0 0", "FREE=1 SIZE=1; make_room R C 0 aaaa '' 0"}) {
    const Result none = helper.source_and_run(kStubs + "R=" + q(root) + " C=" + q(root / "cache/aaaa") + "\n" + std::string(call));
    EXPECT_EQ(none.code, 0) << none.err;
    EXPECT_EQ(none.out + none.err, "") << call;
  }
}

TEST(RemoteShRoom, DiskFullNoteOnlyWhenNearlyFull) {
  Helper helper;
  const fs::path root = helper.scratch() / "root", cache = root / "cache/aaaa";
  // The note measures this tree and records it as the repository's footprint, checked further
  // down.
  put_file(cache / "tree-0/src.c", std::string(3000, 'c'));
  const std::string call = "disk_full_note " + q(root) + " " + q(cache) + " 0 aaaa '' '' ''";
  // 5368709120 bytes are 5.0 GiB and 1000000000000 bytes are 931.3 GiB, the two figures in the
  // note. The roomy call below has 32212254720 bytes, 30 GiB, free on the same disk and must stay
  // silent, so the limit lies between the two.
  const Result full = helper.source_and_run(kStubs + "FREE=5368709120 SIZE=1000000000000\n" + call);
  ASSERT_EQ(full.code, 0) << full.err;
  EXPECT_EQ(full.err,
            "yarvo: this host ran out of disk (5.0 GiB free of 931.3 GiB). This repository needs at least 1.0 GiB here; "
            "the disk budget freed 0 B afterwards. Run it again with --needs disk>=2G, or on another host.\n");
  // The footprint was recorded on the way.
  const std::string fp = read_file(root / "footprints/aaaa");
  // The comparison is a lower bound, because the measured size may include directories and whole
  // blocks on top of the 3000 bytes of data.
  EXPECT_GE(std::stoull(fp), 3000u);

  const Result roomy = helper.source_and_run(kStubs + "FREE=32212254720 SIZE=1000000000000\n" + call);
  EXPECT_EQ(roomy.code, 0);
  EXPECT_EQ(roomy.out + roomy.err, "");
  // An empty free-space figure stands for one that could not be read; the note is then left out
  // rather than built on a guess.
  const Result unknown = helper.source_and_run(kStubs + "FREE= SIZE=1000000000000\n" + call);
  EXPECT_EQ(unknown.out + unknown.err, "");
}

TEST(RemoteShRoom, DriveGuardWithStandInDrive) {
  Helper helper;
  const fs::path root = helper.scratch() / "root";
  labelled(root / "cache/aaaa", "cache", 1000, 5000);
  // The drive's free space: 100 bytes before the eviction, AFTER after it.
  const std::string stubs = kStubs +
                            "wsl_drive_free() { if [ -e \"$R/cache/aaaa\" ]; then printf 100; else printf %s \"$AFTER\"; fi; }\n"
                            "WSL_LETTER=D WSL_SRC=found WIN_RESERVE=1000 FREE=1000000 SIZE=1000000000000 R=" +
                            q(root) + "\n";
  const Result above = helper.source_and_run(stubs + "AFTER=5000\ndrive_guard \"$R\" '' ''; echo \"rc=$?\"");
  ASSERT_EQ(above.code, 0) << above.err;
  EXPECT_EQ(above.out, "rc=0\n");
  EXPECT_TRUE(above.err.starts_with("yarvo: the Windows drive D: held 100 B free, below its reserve of 1000 B; evicted "))
      << above.err;
  EXPECT_TRUE(above.err.ends_with(" of idle caches and it is above the reserve again\n")) << above.err;

  labelled(root / "cache/aaaa", "cache", 1000, 5000);
  // With 500 bytes after the eviction the drive is still under 1000, so the run is refused. The
  // echo runs just on failure, which makes its output proof of a nonzero return.
  const Result below = helper.source_and_run(stubs + "AFTER=500\ndrive_guard \"$R\" '' '' || echo \"rc=$?\"");
  EXPECT_EQ(below.out, "rc=1\n");
  EXPECT_TRUE(below.err.starts_with("yarvo: refusing to run: the Windows drive D: (found) has 500 B free, below its "
                                    "reserve of 1000 B kept for Windows and WSL itself; evicting idle caches freed "))
      << below.err;
  EXPECT_TRUE(below.err.ends_with(" inside WSL, which a WSL virtual disk may not return to the drive until it is sparse "
                                  "and trimmed (yarvo doctor says how). Free space on D:, or run on another host.\n"))
      << below.err;

  // Off WSL, or without a reserve, the guard passes without a word.
  const Result off = helper.source_and_run(kStubs + "drive_guard " + q(root) + " '' ''; echo \"rc=$?\"");
  // These stubs set neither a drive letter nor a reserve, and comparing both streams joined shows
  // that no message was printed.
  EXPECT_EQ(off.out + off.err, "rc=0\n");
}

// ---- purge -----------------------------------------------------------------------------

TEST(RemoteShPurge, KeepsForeignFilesAndAnswersAbsentAfterwards) {
  Helper helper;
  const fs::path root = helper.scratch() / "root";
  // An empty marker is enough: its presence is what counts, not its text.
  put_file(root / ".yarvo-root", "");
  for (const char* f : {"work/r1/lock", "seed/a/b/tree/x", "cache/aaaa/target-0.lock", "gpu/nvidia-0.0.lock",
                        "footprints/aaaa", "mempeaks/aaaa", "gc.lock", "evicted.log", "wsl-drive"}) {
    put_file(root / f, "x");
  }
  // A name that is not part of the state stands for a user's own file. Purge must leave it, and so
  // must leave the root directory that holds it.
  put_file(root / "notes.txt", "mine\n");
  const Result r = helper.call({"purge", root.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "removed\n");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root)) left.push_back(e.path().filename().string());
  // The marker has gone with the rest, so the root that remains no longer counts as yarvo state.
  EXPECT_EQ(left, std::vector<std::string>{"notes.txt"});

  fs::remove(root / "notes.txt");
  // The first purge took the marker away, and without it this one would be refused with 125. Now
  // that no foreign file is left, the root directory itself goes.
  put_file(root / ".yarvo-root", "");
  EXPECT_EQ(helper.call({"purge", root.string()}).out, "removed\n");
  EXPECT_FALSE(fs::exists(root));
  // Purging a root that does not exist is a success, so the verb can be repeated freely; the
  // answer word tells the two outcomes apart.
  const Result again = helper.call({"purge", root.string()});
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.out, "absent\n");
}

TEST(RemoteShPurge, RefusesUnmarkedRootAndARunningRun) {
  Helper helper;
  const fs::path root = helper.scratch() / "root";
  // The directory looks like state but has no marker, and that alone must stop the purge.
  put_file(root / "work/r1/lock", "");
  const Result unmarked = helper.call({"purge", root.string()});
  EXPECT_EQ(unmarked.code, 125);
  EXPECT_EQ(unmarked.err, "yarvo-remote: " + root.string() + " is not marked as yarvo state; not removing it\n");

  put_file(root / ".yarvo-root", "");
  // The lock is held until the end of the test, so it stands for a live run during the call below.
  HeldLock run(root / "work/r1/lock");
  // The script is sourced and main called by hand so that PURGE_WAIT can be set in the same shell
  // first.
  const Result busy = helper.source_and_run("PURGE_WAIT=0.2\nmain purge " + q(root));
  EXPECT_EQ(busy.code, 125);
  EXPECT_EQ(busy.err, "yarvo-remote: a yarvo run is in progress on this host; try again when it ends\n");
  // The refusal must come before anything is deleted; a marker removed too early would make the
  // next purge refuse the root as unmarked.
  EXPECT_TRUE(fs::exists(root / ".yarvo-root"));
  EXPECT_TRUE(fs::exists(root / "work/r1"));
}

}  // namespace
}  // namespace yarvo::test::remote_sh
