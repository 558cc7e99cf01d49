// Build slots and GPU slots of concurrent runs, the slot wait, affinity, what
// holds a slot after a run, and the lifeline or a lost connection stopping a
// run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <thread>

#include "helper/session.hpp"
#include "helper/shell.hpp"
#include "scripts/remote_run_fixture.hpp"
#include "support/sshd_fixture.hpp"

namespace yarvo::test::remote_sh {
namespace {

using RunSlots = RunFixture;

// A job that runs until the test closes its input.
const std::vector<std::string> kHold = {"sh", "-c", "pwd; cat >/dev/null"};

TEST_F(RunSlots, ConcurrentRunsTakeFreeSlotsThenWaitOrGiveUp) {
  put("a.txt", "a\n");
  for (const char* id : {"r1", "r2", "r3", "r4"}) sync(id, {"a.txt"});
  auto r1 = start(run_words("r1", kHold));
  ASSERT_TRUE(eventually([&] { return job_started("r1"); }));
  auto r2 = start(run_words("r2", kHold));
  ASSERT_TRUE(eventually([&] { return job_started("r2"); }));

  const Result gave_up = call(run_words("r3", {"true"}, RunWords().with_options({"slot-wait:0"})));
  EXPECT_EQ(gave_up.code, 125);
  // How long the holders have run depends on the machine's load; the form does not.
  EXPECT_TRUE(std::regex_match(gave_up.err,
                               std::regex("yarvo: all 2 build slots busy \\(oldest holder has run [0-9]+m [0-9]+s\\); "
                                          "waiting up to 0s for one\n"
                                          "yarvo: no build slot freed within 0s: all 2 build slots busy \\(oldest "
                                          "holder has run [0-9]+m [0-9]+s\\); raise --wait or try another host\n")))
      << gave_up.err;
  EXPECT_FALSE(fs::exists(work("r3")));

  const fs::path log = helper_.scratch() / "r4.err";
  auto r4 = start(run_words("r4", kHold), log);
  ASSERT_TRUE(eventually([&] { return log_has(log, "waiting up to 300s for one"); }));
  const Result first = r1->wait();
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out, slot(0).string() + "\n");
  ASSERT_TRUE(eventually([&] { return job_started("r4"); }));
  const Result fourth = r4->wait();
  EXPECT_EQ(fourth.code, 0);
  EXPECT_EQ(fourth.out, slot(0).string() + "\n");
  const Result second = r2->wait();
  EXPECT_EQ(second.out, slot(1).string() + "\n");
}

TEST_F(RunSlots, AWorkTreeGetsItsLastSlotBackAndIgnoresAnAffinityPastTheSlots) {
  put("a.txt", "a\n");
  fs::create_directories(cache());
  testing::write_file(cache() / "affinity-fedcba9876543210", "1");
  sync("a1", {"a.txt"});
  const Result back = call(run_words("a1", {"pwd"}));
  EXPECT_EQ(back.out, slot(1).string() + "\n") << back.err;

  testing::write_file(cache() / "affinity-fedcba9876543210", "2");
  sync("a2", {"a.txt"});
  const Result past = call(run_words("a2", {"pwd"}));
  EXPECT_EQ(past.out, slot(0).string() + "\n") << past.err;
  EXPECT_EQ(read_file(cache() / "affinity-fedcba9876543210"), "0");
}

// Whether nobody holds `lock` (it is let go at once).
bool lock_free(const fs::path& lock) {
  const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// The automatic gc after a run walks every cache with `du`; while it walks
// this repository's cache, the next run of the same work tree still gets
// the slot that holds its build.
TEST_F(RunSlots, TheNextRunGetsItsSlotWhileTheAutomaticGcWalksTheCache) {
  const fs::path walking = helper_.scratch() / "du-walking";
  const fs::path walked = helper_.scratch() / "du-may-go";
  stand_in("du",
           "case \"$*\" in *'/cache/" + kRunRepo + "')\n"
           "  : >'" + walking.string() + "'\n"
           "  i=0; while [ ! -e '" + walked.string() + "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i + 1)); done ;;\n"
           "esac\n"
           "for d in /usr/bin /bin; do if [ -x \"$d/du\" ]; then exec \"$d/du\" \"$@\"; fi; done\nexit 127\n");
  put("a.txt", "a\n");
  const RunWords with_gc = RunWords().with_ttls("86400:86400:86400:::");
  sync("b1", {"a.txt"});
  const Result first = call(run_words("b1", {"pwd"}, with_gc));
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out, slot(0).string() + "\n");
  ASSERT_TRUE(eventually([&] { return fs::exists(walking); }));

  sync("b2", {"a.txt"});
  const Result second = call(run_words("b2", {"pwd"}));
  testing::write_file(walked, "");
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(second.out, slot(0).string() + "\n") << second.err;
  EXPECT_FALSE(fs::exists(slot(1)));
  EXPECT_EQ(read_file(cache() / "affinity-fedcba9876543210"), "0");
}

// A work tree's slot held a moment longer (the run before still tidying):
// the run waits for it rather than build in an empty slot. Held longer
// than that, the run builds elsewhere once, and the work tree still comes
// back to its slot.
TEST_F(RunSlots, AWorkTreeWaitsBrieflyForItsSlotAndKeepsItWhenItBuiltElsewhere) {
  put("a.txt", "a\n");
  sync("s1", {"a.txt"});
  ASSERT_EQ(call(run_words("s1", {"true"})).out, "");
  ASSERT_TRUE(fs::is_directory(slot(0)));
  const fs::path lock = cache() / "target-0.lock";

  // The test holds the slot until the run first looks at it.
  int held = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, lock.c_str(), IN_OPEN), 0);
  sync("s2", {"a.txt"});
  auto waiting = start(run_words("s2", {"pwd"}));
  pollfd looked{watch, POLLIN, 0};
  ASSERT_EQ(::poll(&looked, 1, static_cast<int>(kPatience.count()) * 1000), 1);
  ::close(watch);
  ::close(held);
  const Result back = waiting->wait();
  EXPECT_EQ(back.code, 0) << back.err;
  EXPECT_EQ(back.out, slot(0).string() + "\n") << back.err;

  // Held for the whole run: another slot this once, not for good.
  held = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  sync("s3", {"a.txt"});
  const Result elsewhere = call(run_words("s3", {"pwd"}));
  ::close(held);
  EXPECT_EQ(elsewhere.out, slot(1).string() + "\n") << elsewhere.err;
  EXPECT_EQ(elsewhere.err, "");
  sync("s4", {"a.txt"});
  const Result home = call(run_words("s4", {"pwd"}));
  EXPECT_EQ(home.out, slot(0).string() + "\n") << home.err;
}

// How many opens the inotify descriptor `watch` saw so far. It watches
// closes too: two queued events alike would merge into one.
int opens_seen(int watch) {
  int opens = 0;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(watch, buf, sizeof buf);
    if (n <= 0) return opens;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      if ((e->mask & IN_OPEN) != 0) ++opens;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
}

// A second run of a work tree while the first one's job still runs (a
// build in one terminal, the tests in another) takes another slot at once:
// it looks at its own slot once, and once more in its pass over all slots,
// and never waits for it.
TEST_F(RunSlots, ASecondRunWhileTheFirstsJobRunsTakesAnotherSlotAtOnce) {
  put("a.txt", "a\n");
  sync("j1", {"a.txt"});
  ASSERT_EQ(call(run_words("j1", {"true"})).code, 0);
  sync("j2", {"a.txt"});
  auto first = start(run_words("j2", kHold));
  ASSERT_TRUE(eventually([&] { return job_started("j2"); }));

  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (cache() / "target-0.lock").c_str(), IN_OPEN | IN_CLOSE), 0);
  sync("j3", {"a.txt"});
  const Result second = call(run_words("j3", {"pwd"}));
  const int looks = opens_seen(watch);
  ::close(watch);
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(second.out, slot(1).string() + "\n") << second.err;
  EXPECT_EQ(second.err, "");
  EXPECT_LE(looks, 2);

  const Result held = first->wait();
  EXPECT_EQ(held.code, 0) << held.err;
  EXPECT_EQ(held.out, slot(0).string() + "\n");
  // The work tree's slot stays the one that holds its build.
  EXPECT_EQ(read_file(cache() / "affinity-fedcba9876543210"), "0");
}

// A run opened ahead of its words whose connection is gone by the time the
// words are read (sshd's side dead, the login shell still waiting for the
// script): it ends at once, without a verdict, frees its slot and leaves no
// work directory, although every write to its stderr now fails.
TEST_F(RunSlots, ARunWhoseConnectionWentBeforeItsWordsEndsAtOnceAndTidies) {
  put("a.txt", "a\n");
  sync("c1", {"a.txt"});
  ASSERT_EQ(call(run_words("c1", {"true"})).code, 0);
  const fs::path asked = helper_.scratch() / "inhibit-asked";
  const fs::path go = helper_.scratch() / "inhibit-go";
  // Asked for while the run waits for its words; it lets the test end the
  // connection before they are read.
  stand_in("systemd-inhibit", ": >'" + asked.string() + "'\ni=0\nwhile [ ! -e '" + go.string() +
                                  "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i + 1)); done\nexit 1\n");
  sync("c2", {"a.txt"});
  const fs::path pipes = helper_.scratch() / "pipes";
  fs::create_directories(pipes);
  std::vector<std::string> words = run_words("c2", {"sh", "-c", "echo ran; touch ran"},
                                             RunWords().with_options({"verify:1"}));
  testing::write_file(pipes / "request", session::request_lines(words, ""));

  // The connection's side: it feeds the request, holds the other ends of the
  // login shell's pipes, and closes them all when it dies.
  spawn::ChildCommand login = verb_command({"run-on-go"}, {}, true);
  const std::string shell_text = login.args.at(1);
  login.program = "/bin/bash";
  login.args = {"-c",
                "cd \"$1\" && mkfifo i o e || exit 1\n"
                "/bin/sh -c \"$2\" <i >o 2>e &\n"
                "exec 3>i 4<o 5<e\n"
                "cat request >&3\n"
                "wait\n",
                "connection", pipes.string(), shell_text};
  auto connection = spawn::spawn_locked(login);
  ASSERT_TRUE(connection) << connection.error().message();
  ASSERT_TRUE(eventually([&] { return fs::exists(asked); }));
  connection.value().kill(SIGKILL);
  (void)connection.value().wait();
  testing::write_file(go, "");

  EXPECT_TRUE(eventually([&] { return !fs::exists(work("c2")); }));
  EXPECT_TRUE(eventually([&] { return lock_free(cache() / "target-0.lock"); }));
  // It judged nothing, so the slot it reconciled stays.
  EXPECT_TRUE(fs::exists(slot(0) / "a.txt"));
  EXPECT_FALSE(fs::exists(slot(0) / "ran"));
}

// The paths a run claims in its first phase, once it published them.
std::set<std::string> first_claims(const fs::path& wd) {
  if (!eventually([&] { return fs::exists(wd / "verify.1.ready"); })) return {"(never published)"};
  const std::string claims = read_file(wd / "verify.1");
  const std::string header("yarvo-verify1\0", 14);
  if (!claims.starts_with(header)) return {"(no header)"};
  std::set<std::string> paths;
  for (std::size_t at = header.size(); at < claims.size();) {
    const std::size_t end = std::min(claims.find('\0', at), claims.size());
    const std::string claim = claims.substr(at, end - at);
    paths.insert(claim.substr(claim.rfind('\x01') + 1));
    at = end + 1;
  }
  return paths;
}

// A run whose client went before its first verdict judged nothing: what its
// reconcile wrote is claimed by the next run, though that run finds the
// slot holding its seed version already and writes nothing, and by every
// run after until a verdict has judged it.
TEST_F(RunSlots, WhatAReconcileWroteForAClientThatWentIsClaimedUntilAVerdictJudgesIt) {
  const RunWords verified = RunWords().with_options({"verify:1:changed"});
  // The run's first claims, then its verdict "ok", or first its connection
  // gone ("") or its lifeline ended ("lifeline").
  const auto claimed = [&](const std::string& id, const std::string& verdict) {
    auto run = start(run_words(id, {"sh", "-c", "touch ran"}, verified), {}, true);
    const std::set<std::string> paths = first_claims(work(id));
    if (verdict != "ok") {
      if (verdict == "lifeline") {
        EXPECT_EQ(call({"lifeline", root_.string(), rid(id)}).code, 0);
        EXPECT_EQ(run->wait().code, 143);
      } else {
        ::kill(run->pid(), SIGKILL);
        (void)run->wait();
      }
      EXPECT_TRUE(eventually([&] { return !fs::exists(work(id)); })) << id;
      EXPECT_TRUE(eventually([&] { return lock_free(cache() / "target-0.lock"); })) << id;
      EXPECT_FALSE(fs::exists(slot(0) / "ran")) << id;
    } else {
      const Result r = call({"verify-verdict", root_.string(), rid(id), "1", verdict});
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(run->wait().code, 0) << id;
      fs::remove(slot(0) / "ran");
    }
    return paths;
  };
  using Paths = std::set<std::string>;
  put("a.txt", "a\n");
  put("b.txt", "b\n");
  sync("v1", {"a.txt", "b.txt"});
  EXPECT_EQ(claimed("v1", "ok"), (Paths{"a.txt", "b.txt"}));

  put("a.txt", "A\n");
  put("c.txt", "c\n");
  sync("v2", {"a.txt", "c.txt"});
  EXPECT_EQ(claimed("v2", ""), (Paths{"a.txt", "c.txt"}));
  // Kept as the reconcile left it, not wiped.
  EXPECT_EQ(read_file(slot(0) / "a.txt"), "A\n");

  // Nothing sent: the same seed version, and a slot that holds it. Its mark
  // lies a second back, so that the reconcile's own writes of that second
  // count as later: after that second the next run takes the slot as it is.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  sync("v3", {});
  EXPECT_EQ(claimed("v3", ""), (Paths{"a.txt", "c.txt"}));
  sync("v4", {});
  EXPECT_EQ(claimed("v4", "ok"), (Paths{"a.txt", "c.txt"}));
  sync("v5", {});
  EXPECT_EQ(claimed("v5", "ok"), Paths{});
  // A run that writes claims what it wrote on top.
  put("b.txt", "B\n");
  sync("v6", {"b.txt"});
  EXPECT_EQ(claimed("v6", "lifeline"), Paths{"b.txt"});
  put("d.txt", "d\n");
  sync("v7", {"d.txt"});
  EXPECT_EQ(claimed("v7", "ok"), (Paths{"b.txt", "d.txt"}));
  sync("v8", {});
  EXPECT_EQ(claimed("v8", "ok"), Paths{});

  // The lifeline ends while the reconcile still writes: the run stops as
  // soon as the reconcile is done, before it claims anything.
  const fs::path copying = helper_.scratch() / "copying";
  const fs::path copied = helper_.scratch() / "copied";
  stand_in("cp", "case \" $* \" in *' --parents '*)\n"
                 "  : >'" + copying.string() + "'\n"
                 "  i=0; while [ ! -e '" + copied.string() + "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i + 1)); done ;;\n"
                 "esac\n"
                 "for d in /usr/bin /bin; do if [ -x \"$d/cp\" ]; then exec \"$d/cp\" \"$@\"; fi; done\nexit 127\n");
  put("e.txt", "e\n");
  sync("v9", {"e.txt"});
  auto cut = start(run_words("v9", {"sh", "-c", "touch ran"}, verified));
  ASSERT_TRUE(eventually([&] { return fs::exists(copying); }));
  EXPECT_EQ(call({"lifeline", root_.string(), rid("v9")}).code, 0);
  testing::write_file(copied, "");
  EXPECT_EQ(cut->wait().code, 143);
  fs::remove(stand_ins() / "cp");
  EXPECT_FALSE(fs::exists(work("v9")));
  EXPECT_TRUE(eventually([&] { return lock_free(cache() / "target-0.lock"); }));
  EXPECT_EQ(read_file(slot(0) / "e.txt"), "e\n");
  sync("v10", {});
  EXPECT_EQ(claimed("v10", "ok"), Paths{"e.txt"});
}

// A job can reach the notes beside its slot: what no verdict judged yet
// (tree-<k>.unjudged), that the holder's job ended (tree-<k>.job), the
// records, state, counts and mark of the last reconcile, and the work
// tree's slot (affinity-<id>). What it plants there (an unsorted list, a
// FIFO, a link to a file outside the tool's state) makes no run fail, hang
// or write through it; an unjudged note that is no sorted list makes every
// file unjudged; a slot evicted or wiped takes its notes along.
struct NotePlant {
  std::string name;
  std::string note;   // the file's name in the cache
  std::string plant;  // sh: $1 the note, $2 the outside file
};

const std::vector<std::string> kSlotNotes = {"tree-0.farm",  "tree-0.slot", "tree-0.state",    "tree-0.stats",
                                             "tree-0.clean", "tree-0.keep", "tree-0.unjudged", "tree-0.job"};

void PrintTo(const NotePlant& row, std::ostream* os) { *os << row.name; }

class SlotNotes : public RunFixture, public ::testing::WithParamInterface<NotePlant> {};

TEST_P(SlotNotes, APlantedNoteStopsHangsAndWritesNothingAndGoesWithTheSlot) {
  const NotePlant& row = GetParam();
  const fs::path note = cache() / row.note;
  const fs::path outside = helper_.scratch() / "outside.txt";
  testing::write_file(outside, "outside\n");
  // A verified run to its end, bounded: its first claims, and the run's
  // result after the verdict. A run that hangs on a FIFO is let go by
  // opening the FIFO (a killed run's child would stay blocked on it).
  const auto verified = [&](const std::string& id, const std::vector<std::string>& command,
                            const std::string& verdict) {
    auto run = start(run_words(id, command, RunWords().with_options({"verify:1:changed"})));
    const fs::path ready = work(id) / "verify.1.ready";
    std::set<std::string> claims = {"(never published)"};
    if (eventually([&] { return fs::exists(ready) || run->ended(); }) && fs::exists(ready)) {
      claims = first_claims(work(id));
      EXPECT_EQ(call({"verify-verdict", root_.string(), rid(id), "1", verdict}).code, 0) << id;
    }
    if (!eventually([&] { return run->ended(); })) {
      ADD_FAILURE() << id << " hangs";
      std::vector<std::string> notes = kSlotNotes;
      notes.push_back(row.note);
      for (const std::string& n : notes) {
        const int fd = ::open((cache() / n).c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW);
        if (fd >= 0) ::close(fd);
      }
    }
    return std::make_pair(claims, run->wait());
  };
  using Paths = std::set<std::string>;
  put("a.txt", "a\n");
  put("b.txt", "b\n");
  sync("n1", {"a.txt", "b.txt"});
  const auto [first_claimed, planted] =
      verified("n1", {"sh", "-c", row.plant, "plant", note.string(), outside.string()}, "ok");
  EXPECT_EQ(first_claimed, (Paths{"a.txt", "b.txt"}));
  EXPECT_EQ(planted.code, 0) << planted.err;

  put("c.txt", "c\n");
  sync("n2", {"c.txt"});
  const auto [claimed, next] = verified("n2", {"true"}, "ok");
  EXPECT_EQ(next.code, 0) << next.err;
  // No run can tell what a planted list names: every file is claimed.
  EXPECT_EQ(claimed, row.note == "tree-0.unjudged" ? (Paths{"a.txt", "b.txt", "c.txt"}) : Paths{"c.txt"});
  // The next run saw the plant and put its own notes in place.
  for (const std::string& n : {std::string("tree-0.farm"), std::string("tree-0.slot"), row.note}) {
    const fs::file_status st = fs::symlink_status(cache() / n);
    EXPECT_TRUE(!fs::exists(st) || fs::is_regular_file(st)) << n;
  }

  ASSERT_TRUE(fs::exists(cache() / "tree-0.job"));
  const Result evicted = helper_.source_and_run("GC_FREED=0\nevict_slot " + shell::quote(cache().string()) +
                                                " 0 \"$(date +%s)\" apply ''");
  EXPECT_EQ(evicted.code, 0) << evicted.err;
  EXPECT_FALSE(fs::exists(slot(0)));
  for (const std::string& n : kSlotNotes) EXPECT_FALSE(fs::exists(fs::symlink_status(cache() / n))) << n;

  sync("n3", {});
  const auto [rebuilt, bad] = verified("n3", {"true"}, "bad");
  EXPECT_EQ(rebuilt, (Paths{"a.txt", "b.txt", "c.txt"}));
  EXPECT_EQ(bad.code, 125) << bad.err;
  EXPECT_FALSE(fs::exists(slot(0)));
  for (const std::string& n : kSlotNotes) EXPECT_FALSE(fs::exists(fs::symlink_status(cache() / n))) << n;

  EXPECT_EQ(read_file(outside), "outside\n");
}

const std::string kFifo = "rm -f \"$1\" && mkfifo \"$1\"";
const std::string kLink = "rm -f \"$1\" && ln -s \"$2\" \"$1\"";

INSTANTIATE_TEST_SUITE_P(
    Plants, SlotNotes,
    ::testing::Values(NotePlant{"UnsortedUnjudged", "tree-0.unjudged", "printf 'zz\\0aa\\0' >\"$1\""},
                      NotePlant{"FifoUnjudged", "tree-0.unjudged", kFifo},
                      NotePlant{"LinkUnjudged", "tree-0.unjudged", kLink},
                      NotePlant{"UnsortedJob", "tree-0.job", "printf 'zz\\0aa\\0' >\"$1\""},
                      NotePlant{"FifoJob", "tree-0.job", kFifo},
                      NotePlant{"LinkJob", "tree-0.job", kLink},
                      NotePlant{"FifoFarm", "tree-0.farm", kFifo},
                      NotePlant{"LinkFarm", "tree-0.farm", kLink},
                      NotePlant{"FifoSlot", "tree-0.slot", kFifo},
                      NotePlant{"LinkSlot", "tree-0.slot", kLink},
                      NotePlant{"FifoState", "tree-0.state", kFifo},
                      NotePlant{"LinkState", "tree-0.state", kLink},
                      NotePlant{"FifoStats", "tree-0.stats", kFifo},
                      NotePlant{"LinkStats", "tree-0.stats", kLink},
                      NotePlant{"FifoClean", "tree-0.clean", kFifo},
                      NotePlant{"LinkClean", "tree-0.clean", kLink},
                      NotePlant{"FifoKeep", "tree-0.keep", kFifo},
                      NotePlant{"LinkKeep", "tree-0.keep", kLink},
                      NotePlant{"FifoAffinity", "affinity-fedcba9876543210", kFifo},
                      NotePlant{"LinkAffinity", "affinity-fedcba9876543210", kLink}),
    [](const ::testing::TestParamInfo<NotePlant>& info) { return info.param.name; });

// A verdict that never comes judged nothing, whether the client went (the
// connection's side killed), hung up (the run's stderr closed under it), or
// stayed silent past the wait: the run starts no job and removes its work
// directory, and the slot, its build output and the seed all stay, what the
// reconcile wrote claimed again by each next run. Only "bad" throws them
// away.
TEST_F(RunSlots, AVerdictThatNeverComesStartsNoJobAndKeepsTheSlotItsBuildAndTheSeed) {
  const RunWords verified = RunWords().with_options({"verify:1:changed"});
  put("a.txt", "a\n");
  sync("n0", {"a.txt"});
  const Result built = call(run_words("n0", {"sh", "-c", "mkdir -p \"$CARGO_TARGET_DIR\"; : >\"$CARGO_TARGET_DIR/out.o\""}));
  ASSERT_EQ(built.code, 0) << built.err;
  const fs::path seed_tree = root_ / "seed" / kRunSeed / "tree";
  const auto kept = [&](const std::string& why) {
    EXPECT_TRUE(eventually([&] { return !fs::exists(work(why)); })) << why;
    EXPECT_TRUE(eventually([&] { return lock_free(cache() / "target-0.lock"); })) << why;
    EXPECT_FALSE(fs::exists(slot(0) / "ran")) << why;
    EXPECT_TRUE(fs::exists(cache() / "target-0/out.o")) << why;
    EXPECT_EQ(read_file(slot(0) / "b.txt"), "b\n") << why;
    EXPECT_EQ(read_file(seed_tree / "b.txt"), "b\n") << why;
    EXPECT_FALSE(fs::exists(root_ / "seed" / kRunSeed / "fresh")) << why;
  };
  put("b.txt", "b\n");

  // Silent past the wait, here one second long.
  sync("silent", {"b.txt"});
  std::string text = "VERDICT_WAIT=200\nmain";
  for (const auto& w : run_words("silent", {"sh", "-c", "touch ran"}, verified)) text += " " + shell::quote(w);
  const Result silent = helper_.source_and_run(text);
  EXPECT_EQ(silent.code, 125) << silent.err;
  EXPECT_EQ(silent.err, "yarvo-remote: no verdict on the copy of the tree came within 1s (phase 1); nothing ran, "
                        "and slot 0 is kept\n");
  kept("silent");

  // The connection's side gone.
  sync("gone", {});
  auto gone = start(run_words("gone", {"sh", "-c", "touch ran"}, verified), {}, true);
  EXPECT_TRUE(first_claims(work("gone")).contains("b.txt"));
  ::kill(gone->pid(), SIGKILL);
  (void)gone->wait();
  kept("gone");

  // Its stderr closed: the next note it writes finds the connection gone.
  sync("hung", {});
  auto hung = start(run_words("hung", {"sh", "-c", "touch ran"}, verified), helper_.scratch() / "hung.err");
  EXPECT_TRUE(first_claims(work("hung")).contains("b.txt"));
  ::kill(hung->pid(), SIGHUP);
  EXPECT_EQ(hung->wait().code, 143);
  kept("hung");

  // What none of them judged is still claimed (b.txt, and a.txt when its
  // write fell in the second of the slot's mark), and a good verdict runs
  // the job.
  sync("ok", {});
  auto ok = start(run_words("ok", {"sh", "-c", "touch ran"}, verified));
  EXPECT_TRUE(first_claims(work("ok")).contains("b.txt"));
  EXPECT_EQ(call({"verify-verdict", root_.string(), rid("ok"), "1", "ok"}).code, 0);
  EXPECT_EQ(ok->wait().code, 0);
  EXPECT_TRUE(fs::exists(slot(0) / "ran"));
}

// Starts the shell script `login` ($1 the starter's pid) with `program` so
// that it sits under init once its starter has gone, as a connection's
// process does when the server leaves it there. The loopback helpers make
// this process a subreaper, which the orphan must pass. Whether `parent`,
// which `login` writes, came.
bool start_under_init(const spawn::ChildCommand& verb, const fs::path& program, const fs::path& login,
                      const fs::path& parent) {
  spawn::ChildCommand outer("/bin/sh", {"-c", "\"$1\" \"$0\" \"$$\" </dev/null >/dev/null 2>&1 & exit 0",
                                        login.string(), program.string()});
  outer.env_clear = verb.env_clear;
  outer.env = verb.env;
  outer.in = outer.out = outer.err = spawn::Stdio::Null;
  int reaper = 0;
  ::prctl(PR_GET_CHILD_SUBREAPER, &reaper);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  const auto made = testing::run_process(outer);
  const bool seen = eventually([&] { return fs::exists(parent) && fs::file_size(parent) > 0; });
  ::prctl(PR_SET_CHILD_SUBREAPER, reaper);
  return made.status == 0 && seen;
}

// A run that starts only after its connection went (the client stopped
// while its login still went on): the shell sshd started lingers under init,
// its sshd process gone. The run takes no process for its connection, ends
// at its first look (here the wait for its verdict) and tidies, instead of
// waiting out the verdict's two minutes and then throwing the slot away.
TEST_F(RunSlots, ARunStartedAfterItsConnectionWentEndsAtOnceAndTidies) {
  put("a.txt", "a\n");
  sync("c1", {"a.txt"});
  ASSERT_EQ(call(run_words("c1", {"true"})).code, 0);
  sync("c2", {"a.txt"});
  spawn::ChildCommand verb = verb_command(run_words("c2", {"sh", "-c", "touch ran"},
                                                     RunWords().with_options({"verify:1"})),
                                          helper_.scratch() / "c2.err", /*wrapped=*/true);
  // The lingering shell: it starts the run a moment after the process that
  // started it (sshd's side here) has gone, so that its parent is init.
  const fs::path login = helper_.scratch() / "login.sh";
  const fs::path parent = helper_.scratch() / "parent";
  testing::write_file(login, "while kill -0 \"$1\" 2>/dev/null; do sleep 0.05; done\n"
                             "echo \"$PPID\" >'" + parent.string() + "'\n" +
                                 verb.args.at(1) + "\n");
  ASSERT_TRUE(start_under_init(verb, "/bin/sh", login, parent));
  if (testing::read_file(parent) != "1\n") {
    GTEST_SKIP() << "an orphan here goes to a subreaper, not to init: " << testing::read_file(parent);
  }
  EXPECT_TRUE(eventually([&] { return !fs::exists(work("c2")); }))
      << testing::read_file(helper_.scratch() / "c2.err");
  EXPECT_TRUE(eventually([&] { return lock_free(cache() / "target-0.lock"); }));
  EXPECT_TRUE(fs::exists(slot(0) / "a.txt"));
  EXPECT_FALSE(fs::exists(slot(0) / "ran"));
}

// A connection's own process under init that is no shell: Dropbear as a
// container's init forks one there for each connection, and the run's
// shell is its child. That process is root's, the run the account's, which
// may not signal it. It is the live connection: the run starts its job and
// ends as the job does.
TEST_F(RunSlots, ARunUnderAConnectionProcessOfInitThatIsNoShellRunsItsJob) {
  if (::geteuid() != 0) {
    if (testing::under_ci()) FAIL() << "CI=true and the tests do not run as root, which this road needs";
    GTEST_SKIP() << "the connection's process is root's and the run another account's: this needs root";
  }
  put("a.txt", "a\n");
  sync("d1", {"a.txt"});
  // The helper's files are the account's (nobody's), as its own runs made them.
  const fs::path top = helper_.home().parent_path();
  fs::permissions(top, fs::perms(0755));
  fs::permissions(helper_.scratch(), fs::perms(0755));
  for (const fs::path& mine : {helper_.home(), helper_.tmp(), root_}) {
    ASSERT_EQ(testing::run_process(spawn::ChildCommand("chown", {"-R", "65534:65534", mine.string()})).status, 0u);
  }
  spawn::ChildCommand verb = verb_command(run_words("d1", {"sh", "-c", "touch ran"}),
                                          helper_.scratch() / "d1.err", /*wrapped=*/true);
  verb.args.at(1) = "setpriv --reuid=65534 --regid=65534 --clear-groups " + verb.args.at(1);
  // The connection's process: a shell under the server's name (the name is
  // all the run sees of it), which starts the run once it sits under init
  // and notes the run's status when it ends.
  const fs::path dropbear = helper_.scratch() / "dropbear";
  fs::copy_file("/bin/sh", dropbear);
  fs::permissions(dropbear, fs::perms::owner_exec, fs::perm_options::add);
  const fs::path login = helper_.scratch() / "login.sh";
  const fs::path parent = helper_.scratch() / "parent";
  const fs::path status = helper_.scratch() / "status";
  testing::write_file(login, "while kill -0 \"$1\" 2>/dev/null; do sleep 0.05; done\n"
                             "cut -d' ' -f4 /proc/$$/stat >'" + parent.string() + "'\n"
                             "trap 'echo $? >\"" + status.string() + "\"' EXIT\n" +
                                 verb.args.at(1) + "\n");
  ASSERT_TRUE(start_under_init(verb, dropbear, login, parent));
  if (testing::read_file(parent) != "1\n") {
    GTEST_SKIP() << "an orphan here goes to a subreaper, not to init: " << testing::read_file(parent);
  }
  ASSERT_TRUE(eventually([&] { return fs::exists(status) && fs::file_size(status) > 0; }));
  EXPECT_EQ(read_file(status), "0\n") << read_file(helper_.scratch() / "d1.err");
  EXPECT_TRUE(fs::exists(slot(0) / "ran"));
  EXPECT_FALSE(fs::exists(work("d1")));
}

TEST_F(RunSlots, LifelineEndingStopsTheJobAtOnceAndTheRunSaysWhy) {
  put("a.txt", "a\n");
  sync("l1", {"a.txt"});
  auto run = start(run_words("l1", {"sh", "-c", "exec sleep 33"}));
  auto lifeline = start({"lifeline", root_.string(), rid("l1")});
  ASSERT_TRUE(lifeline->write(std::string("\0\n.", 3)));
  ASSERT_TRUE(eventually([&] { return job_started("l1"); }));
  const Result life = lifeline->wait();
  EXPECT_EQ(life.code, 0);
  EXPECT_EQ(life.err,
            "yarvo-remote: client of run " + rid("l1") +
                " is gone (its lifeline connection closed (the client exited or lost its network)); stopping its job\n");
  const Result r = run->wait();
  EXPECT_EQ(r.code, 128 + SIGTERM);
  EXPECT_TRUE(r.err.ends_with("yarvo: this run was stopped by the helper: the client was considered gone because its "
                              "lifeline connection closed (the client exited or lost its network)\n"))
      << r.err;
  EXPECT_FALSE(fs::exists(work("l1")));
}

// The lifeline ends just as the run starts its job (the launcher held
// between the run's pid file and the job's pid): the job is stopped as soon
// as it has a pid, and the run ends and tidies; the run is not ended under
// its job, which would leave the work directory and the job without it.
TEST_F(RunSlots, LifelineEndingAsTheJobStartsStopsTheJobAndTidies) {
  put("a.txt", "a\n");
  sync("s1", {"a.txt"});
  const fs::path launching = helper_.scratch() / "launching";
  const fs::path go = helper_.scratch() / "go";
  stand_in("setsid", ": >'" + launching.string() + "'\ni=0\nwhile [ ! -e '" + go.string() +
                         "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i + 1)); done\n"
                         "for d in /usr/bin /bin; do if [ -x \"$d/setsid\" ]; then exec \"$d/setsid\" \"$@\"; fi; done\n"
                         "exit 127\n");
  auto run = start(run_words("s1", {"sh", "-c", "exec sleep 34.5"}));
  ASSERT_TRUE(eventually([&] { return fs::exists(launching); }));
  auto lifeline = start({"lifeline", root_.string(), rid("s1")});
  ASSERT_TRUE(lifeline->write(std::string("\0\n.", 3)));
  lifeline->close_input();
  ASSERT_TRUE(eventually([&] { return fs::exists(work("s1") / "lost"); }));
  testing::write_file(go, "");
  const Result r = run->wait();
  EXPECT_EQ(r.code, 128 + SIGTERM) << r.err;
  EXPECT_EQ(lifeline->wait().code, 0);
  EXPECT_TRUE(eventually([&] { return !fs::exists(work("s1")); }));
  EXPECT_TRUE(eventually([] {
    return testing::run_process(spawn::ChildCommand("pgrep", {"-f", "sleep 34.5"})).status != 0;
  }));
}

TEST_F(RunSlots, LifelineEndingWhileTheRunWaitsForASlotEndsItWith143) {
  put("a.txt", "a\n");
  sync("h1", {"a.txt"});
  sync("w1", {"a.txt"});
  auto holder = start(run_words("h1", kHold, RunWords().with_slots("1")));
  ASSERT_TRUE(eventually([&] { return job_started("h1"); }));
  const fs::path log = helper_.scratch() / "w1.err";
  auto waiter = start(run_words("w1", {"true"}, RunWords().with_slots("1")), log);
  ASSERT_TRUE(eventually([&] { return log_has(log, "yarvo: all 1 build slots busy"); }));
  const Result life = call({"lifeline", root_.string(), rid("w1")});
  EXPECT_EQ(life.code, 0) << life.err;
  const Result w = waiter->wait();
  EXPECT_EQ(w.code, 143);
  EXPECT_FALSE(fs::exists(work("w1")));
  // A lifeline of a finished run does nothing.
  EXPECT_EQ(holder->wait().code, 0);
  const Result late = call({"lifeline", root_.string(), rid("h1")});
  EXPECT_EQ(late.code, 0);
  EXPECT_EQ(late.err, "");
}

TEST_F(RunSlots, GpuRunsSpreadOverGpusBeforeDoublingUp) {
  stand_in("nvidia-smi", "printf '0\\n1\\n'\n");
  put("a.txt", "a\n");
  const std::vector<std::string> show = {"sh", "-c", "echo \"cuda=$CUDA_VISIBLE_DEVICES\"; cat >/dev/null"};
  std::vector<std::unique_ptr<Running>> runs;
  const std::vector<std::string> expect = {"yarvo: using GPU 0 (nvidia), slot 0\n",
                                           "yarvo: using GPU 1 (nvidia), slot 0\n",
                                           "yarvo: using GPU 0 (nvidia), slot 1\n"};
  for (int i = 0; i < 3; ++i) {
    const std::string id = "g" + std::to_string(i);
    sync(id, {"a.txt"});
    runs.push_back(start(run_words(id, show, RunWords().with_slots("4").with_options({"gpu-slots:2"}))));
    ASSERT_TRUE(eventually([&] { return job_started(id); }));
  }
  const std::vector<std::string> cuda = {"cuda=0\n", "cuda=1\n", "cuda=0\n"};
  for (int i = 0; i < 3; ++i) {
    const Result r = runs[i]->wait();
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, expect[i]);
    EXPECT_EQ(r.out, cuda[i]);
  }
  // No GPU listed: a warning, and the run goes on without a slot.
  stand_in("nvidia-smi", "exit 0\n");
  sync("g9", {"a.txt"});
  const Result none = call(run_words("g9", {"true"}, RunWords().with_options({"gpu-slots:1"})));
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.err,
            "yarvo: warning: this run needs a GPU but no GPU tool lists one here; running without a GPU slot\n");
}

}  // namespace
}  // namespace yarvo::test::remote_sh
