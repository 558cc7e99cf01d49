// The run queue's files: names, liveness of files held by a real second
// process, reaping at the 2 s boundary, the started window, scans filtered by
// a ticket, side-file reading, passes, and side files left without an owner.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "pool/queue.hpp"
#include "helper/spawn.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"

namespace {

using namespace yarvo;
namespace fs = std::filesystem;
namespace yt = yarvo::testing;
using std::chrono::milliseconds;

// Sets a file's modification time to `age` before now (negative: the future).
void set_age(const fs::path& path, std::chrono::milliseconds age) {
  // The wall clock is read because file times are kept in it.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto ns = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec) - age;
  // Whole seconds and the remainder are split so that tv_nsec stays below one second, as utimensat
  // requires. With now at 100.25 s and an age of 1500 ms the time is 98.75 s: tv_sec 98, tv_nsec
  // 750000000.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(ns);
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = secs.count();
  times[0].tv_nsec = times[1].tv_nsec = (ns - secs).count();
  // A failed ASSERT leaves only this helper; the calling test is marked failed but runs on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A second process that holds the file's flock until it is killed. It says
// so only once the helper that took the lock has exited, so that the sleeping
// shell is then the lock's one holder and killing it surely ends the lock.
class Owner {
 public:
  // flock locks the open file behind descriptor 9, which the shell shares with it, so the lock
  // outlives the flock command. exec then turns the shell into sleep under the same process id,
  // the one kill() signals. The path travels as $1 and needs no quoting.
  explicit Owner(const fs::path& path) {
    spawn::ChildCommand command("sh", {"-c", "exec 9>>\"$1\"; flock -x 9; echo locked; exec sleep 60", "sh",
                                       path.string()});
    command.in = spawn::Stdio::Null;
    command.out = spawn::Stdio::Pipe;
    command.err = spawn::Stdio::Null;
    auto child = spawn::spawn_locked(command);
    if (!child) throw std::runtime_error("cannot start the lock owner");
    child_.emplace(std::move(child).value());
    char buffer[16];
    // Blocks until "locked" arrives. End of file means the shell ended without getting the lock,
    // and the test must not go on as if it were held.
    if (::read(child_->stdout_pipe().get(), buffer, sizeof buffer) <= 0) throw std::runtime_error("no lock taken");
  }
  ~Owner() { kill(); }
  void kill() {
    // A test may call kill() itself before the destructor does, so the second call has to do
    // nothing.
    if (!child_) return;
    // The wait after the signal matters: once it returns, the process has gone with its
    // descriptors, so the caller can rely on the lock being free.
    child_->kill(SIGKILL);
    (void)child_->wait();
    child_.reset();
  }

 private:
  // Empty once the process has been killed and waited for.
  std::optional<spawn::Child> child_;
};

// Gives each test its own queue under a fresh temporary directory. The queue directory itself does
// not exist at first: taking a ticket or a claim creates it, and tests that write files by hand
// first create it themselves.
class QueueFiles : public ::testing::Test {
 protected:
  // Declared before q, since members are initialised in this order and q is opened on this path.
  yt::TempDir temp{"yarvo-queue"};
  queue::Queue q = queue::open_queue(temp.path());

  fs::path file(const std::string& name) const { return q.dir / name; }
  void touch(const fs::path& path, std::string_view text = "") const { yt::write_file(path, text); }
};

TEST_F(QueueFiles, OpenQueueTouchesNothingAndAMissingDirectoryScansEmpty) {
  EXPECT_EQ(q.dir, temp.path() / "queue");
  EXPECT_EQ(q.started_window, std::chrono::seconds(10));
  const auto scan = queue::scan(q, nullptr);
  // Checked after the scan, so it covers both calls: neither opening nor scanning may create the
  // directory.
  EXPECT_FALSE(fs::exists(q.dir));
  EXPECT_TRUE(scan.waiters.empty());
  EXPECT_TRUE(scan.pending.empty());
}

TEST_F(QueueFiles, IdsHaveTheFixedWidthTimeThePidAndAShareCounter) {
  const std::string a = queue::new_id();
  const std::string b = queue::new_id();
  ASSERT_EQ(a.size(), b.size());
  // An id is twenty characters of time, the pid and a six-character counter, joined by dashes. The
  // fixed width of the time lets plain string comparison put ids in order of age.
  EXPECT_EQ(a[20], '-');
  // The pid runs from position 21 to the last dash, and its length varies, hence the subtraction.
  EXPECT_EQ(a.substr(21, a.rfind('-') - 21), std::to_string(::getpid()));
  EXPECT_EQ(a.size() - a.rfind('-') - 1, 6u);
  EXPECT_LT(a, b);
}

TEST_F(QueueFiles, ClaimNamesKeepTheHostAsGivenAndCountItLowerCased) {
  struct Case {
    std::string host;
    std::string counted;
  };
  // Each claim is released at the end of its round, so the next one again counts exactly 1.
  // "Build-Box" also shows that a dash within the host does not confuse the reading of the file
  // name.
  for (const Case& c : {Case{"Build-Box", "build-box"}, Case{"build_box-2", "build_box-2"}, Case{"local", "local"}}) {
    SCOPED_TRACE(c.host);
    auto claim = queue::claim_host(q, c.host, std::string("repo-1"));
    ASSERT_TRUE(claim) << claim.error();
    const std::string name = claim.value().path().filename().string();
    EXPECT_TRUE(name.starts_with("c-")) << name;
    EXPECT_TRUE(name.ends_with("-" + c.host + ".claim")) << name;
    // Side files share the claim's name and differ only in the extension.
    EXPECT_EQ(yt::read_file(fs::path(claim.value().path()).replace_extension("repo")), "repo-1");
    const auto scan = queue::scan(q, nullptr);
    EXPECT_EQ(scan.pending.at(c.counted), 1u);
    EXPECT_EQ(scan.pending_repos.at(c.counted), std::vector<std::string>{"repo-1"});
  }
}

TEST_F(QueueFiles, ReleaseRemovesTheClaimAndItsSideFiles) {
  fs::path path;
  {
    auto claim = queue::claim_host(q, "h1", std::string("r"));
    ASSERT_TRUE(claim);
    path = claim.value().path();
    // The marker is a side file too, so it must vanish with the claim when the block ends.
    queue::mark_claim_started(claim.value());
    EXPECT_EQ(yt::read_file(fs::path(path).replace_extension("started")), "1");
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(fs::path(path).replace_extension("started")));
  EXPECT_FALSE(fs::exists(fs::path(path).replace_extension("repo")));
  EXPECT_TRUE(queue::scan(q, nullptr).pending.empty());
}

TEST_F(QueueFiles, ATicketReleaseRemovesItsThreeSideFiles) {
  fs::path path;
  {
    auto ticket = queue::take_ticket(q);
    ASSERT_TRUE(ticket);
    path = ticket.value().path();
    ASSERT_TRUE(queue::write_eligible(ticket.value(), {"a", "b"}));
    ASSERT_TRUE(queue::write_ready(ticket.value(), {}));
    EXPECT_EQ(queue::record_pass(q, ticket.value().id()), 1u);
    // Hosts are joined by newlines with none after the last.
    EXPECT_EQ(yt::read_file(fs::path(path).replace_extension("eligible")), "a\nb");
  }
  // Checked after the block, where the ticket's release has run; the ticket file itself is in the
  // list as well.
  for (auto ext : {"ticket", "eligible", "ready", "overtaken"}) EXPECT_FALSE(fs::exists(fs::path(path).replace_extension(ext)));
}

TEST_F(QueueFiles, LivenessOfFilesOwnedByAnotherProcess) {
  fs::create_directories(q.dir);
  struct Case {
    const char* what;
    bool owner_alive;
    std::chrono::milliseconds age;
    bool live;
  };
  // A held lock keeps a file live at any age. Without one it lives until it is 2 s old, with 2000
  // ms already too old, and a time in the future counts as young. The 1900 ms case leaves 100 ms
  // for the test itself to run, whereas delay can only make the 2000 ms case older.
  const Case cases[] = {
      {"held, old", true, milliseconds(60000), true},
      {"dead, 1.5 s", false, milliseconds(1500), true},
      {"dead, just under 2 s", false, milliseconds(1900), true},
      {"dead, 2 s", false, milliseconds(2000), false},
      {"dead, from the future", false, milliseconds(-5000), true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path ticket = file(fmt::format("w-0000000000000000000{}-1-000000.ticket", n++));
    touch(ticket);
    for (auto ext : {"eligible", "ready", "overtaken"}) touch(fs::path(ticket).replace_extension(ext), "x");
    Owner owner(ticket);
    if (!c.owner_alive) owner.kill();
    // Set last, because writing the file gives it a fresh time that would undo the age.
    set_age(ticket, c.age);
    EXPECT_EQ(queue::reap_if_dead(ticket, {"eligible", "ready", "overtaken"}), c.live);
    // reap_if_dead returns true for a live file and leaves it; otherwise ticket and side files are
    // removed together.
    EXPECT_EQ(fs::exists(ticket), c.live);
    EXPECT_EQ(fs::exists(fs::path(ticket).replace_extension("ready")), c.live);
    // The owner may still hold the ticket open here; unlinking an open file is allowed, and the
    // next round starts from an empty directory.
    fs::remove_all(q.dir);
    fs::create_directories(q.dir);
  }
}

TEST_F(QueueFiles, ScanReportsLiveWaitersReapsDeadOnesAndLogsIt) {
  // Held by this process, so the lock keeps it live.
  auto mine = queue::take_ticket(q);
  ASSERT_TRUE(mine);
  const fs::path young = file("w-00000000000000000001-1-000000.ticket");
  const fs::path dead = file("w-00000000000000000002-1-000000.ticket");
  touch(young);
  touch(dead);
  touch(fs::path(dead).replace_extension("eligible"), "a");
  // Nobody holds this one, yet at 1.5 s it is still within the grace time and must be reported as
  // a waiter.
  set_age(young, milliseconds(1500));
  set_age(dead, milliseconds(2500));
  yt::LogCapture log;
  const auto all = queue::scan(q, nullptr);
  ASSERT_EQ(all.waiters.size(), 2u);
  // The id is the file name without "w-" and ".ticket". Its tiny time sorts it ahead of the real
  // ticket.
  EXPECT_EQ(all.waiters[0].id, "00000000000000000001-1-000000");
  EXPECT_EQ(all.waiters[1].id, mine.value().id());
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_FALSE(fs::exists(fs::path(dead).replace_extension("eligible")));
  EXPECT_NE(log.text().find("removing a queue file whose owner died"), std::string::npos);
}

TEST_F(QueueFiles, AScanWithATicketSeesOnlyTheWaitersAheadAndNeverReapsThoseBehind) {
  auto first = queue::take_ticket(q);
  auto second = queue::take_ticket(q);
  auto third = queue::take_ticket(q);
  ASSERT_TRUE(first && second && third);
  // A dead ticket behind the caller, old enough to be reaped.
  const fs::path behind = file("w-99999999999999999999-1-000000.ticket");
  touch(behind);
  set_age(behind, milliseconds(5000));
  const auto from_second = queue::scan(q, &second.value());
  // The caller's own ticket is not among the waiters, nor is the third one behind it.
  ASSERT_EQ(from_second.waiters.size(), 1u);
  EXPECT_EQ(from_second.waiters[0].id, first.value().id());
  EXPECT_TRUE(fs::exists(behind));
  EXPECT_TRUE(queue::scan(q, &first.value()).waiters.empty());
  // Only a scan without a ticket reaps the dead last ticket.
  EXPECT_EQ(queue::scan(q, nullptr).waiters.size(), 3u);
  EXPECT_FALSE(fs::exists(behind));
}

TEST_F(QueueFiles, StartedClaimsCountForTenSecondsAndStayWhileHeld) {
  // Held through the whole loop, so only the age of the started file can change the outcome.
  auto claim = queue::claim_host(q, "h1", std::nullopt);
  ASSERT_TRUE(claim);
  const fs::path started = fs::path(claim.value().path()).replace_extension("started");
  struct Case {
    std::chrono::milliseconds age;
    bool pending;
  };
  // Under 10 s the host still counts as pending, at exactly 10 s no longer. A start time in the
  // future does not count either, unlike the reaping rule, which treats such a file as young.
  for (const Case& c : {Case{milliseconds(9000), true}, Case{milliseconds(10000), false},
                        Case{milliseconds(-3000), false}}) {
    SCOPED_TRACE(c.age.count());
    touch(started, "1");
    set_age(started, c.age);
    const auto scan = queue::scan(q, nullptr);
    EXPECT_EQ(scan.pending.contains("h1"), c.pending);
    // An expired started marker ends the counting only; the claim file stays while its lock is
    // held.
    EXPECT_TRUE(fs::exists(claim.value().path()));
  }
}

TEST_F(QueueFiles, MalformedNamesAndForeignFilesAreIgnored) {
  fs::create_directories(q.dir);
  // In turn: a claim with too few fields for a host, a bare extension, the temporary file of a
  // claim, an unrelated file and a ticket name without its extension.
  for (auto name : {"c-1-2.claim", ".claim", "c-1-2-3-h.claim.tmp.1.2", "notes.txt", "w-x"}) touch(file(name));
  const auto scan = queue::scan(q, nullptr);
  EXPECT_TRUE(scan.pending.empty());
  EXPECT_TRUE(scan.waiters.empty());
}

TEST_F(QueueFiles, SideFilesLeftWithoutTheirOwnerGoOnceTwoSecondsOld) {
  fs::create_directories(q.dir);
  const fs::path orphan = file("w-00000000000000000001-1-000000.overtaken");
  // Just written and not aged, so it is under two seconds old when the scan runs.
  const fs::path fresh = file("w-00000000000000000002-1-000000.overtaken");
  const fs::path claim_side = file("c-00000000000000000003-1-000000-h1.repo");
  touch(orphan, "1");
  touch(fresh, "1");
  touch(claim_side, "r");
  set_age(orphan, milliseconds(2500));
  set_age(claim_side, milliseconds(2500));
  // A side file whose ticket still exists stays, however old.
  auto ticket = queue::take_ticket(q);
  ASSERT_TRUE(ticket);
  const fs::path owned = fs::path(ticket.value().path()).replace_extension("overtaken");
  touch(owned, "2");
  set_age(owned, milliseconds(60000));
  // What a writer stopped between writing a side file and renaming it
  // leaves: the same rule, by the file it was written for.
  const fs::path orphan_temp = file("w-00000000000000000001-1-000000.tmp.8112.188001376");
  const fs::path claim_temp = file("c-00000000000000000003-1-000000-h1.tmp.8112.5");
  // Replacing the extension leaves the ticket's stem in front of ".tmp", and that stem ties a
  // temporary file to its owner.
  const fs::path owned_temp = fs::path(ticket.value().path()).replace_extension("tmp.1.2");
  for (const auto& temp : {orphan_temp, claim_temp, owned_temp}) {
    touch(temp, "x");
    set_age(temp, milliseconds(2500));
  }
  // Called for its cleaning alone; the result is not needed.
  queue::scan(q, nullptr);
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_FALSE(fs::exists(claim_side));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(owned));
  EXPECT_FALSE(fs::exists(orphan_temp));
  EXPECT_FALSE(fs::exists(claim_temp));
  EXPECT_TRUE(fs::exists(owned_temp));
}

TEST_F(QueueFiles, ReadingSideFiles) {
  fs::create_directories(q.dir);
  // The ticket is never created: the readers take its path only to derive the side file's name.
  const fs::path ticket = file("w-1.ticket");
  struct Lines {
    std::optional<std::string> text;
    std::optional<std::vector<std::string>> lines;
  };
  using V = std::vector<std::string>;
  // A missing file gives no value, an empty one an empty list, so the two can be told apart. A
  // final newline adds no line, "\r\n" ends a line like "\n", blank lines in the middle are kept,
  // and text that is not UTF-8 gives no value.
  for (const Lines& c : {Lines{std::nullopt, std::nullopt}, Lines{"", V{}}, Lines{"a", V{"a"}},
                         Lines{"a\n", V{"a"}}, Lines{"a\r\nb", V{"a", "b"}}, Lines{"a\n\nb\n", V{"a", "", "b"}},
                         Lines{"\xff", std::nullopt}}) {
    SCOPED_TRACE(c.text.value_or("<missing>"));
    // Clears the previous round's file; otherwise a case without text would read what that round
    // left.
    fs::remove(fs::path(ticket).replace_extension("ready"));
    if (c.text) touch(fs::path(ticket).replace_extension("ready"), *c.text);
    EXPECT_EQ(queue::read_lines(ticket, "ready"), c.lines);
  }
  struct Count {
    std::optional<std::string> text;
    std::uint32_t value;
  };
  // Missing or unreadable counts read as 0. The largest is 4294967295, and one more gives 0 rather
  // than being clamped. Blanks around the number and a single plus are accepted.
  for (const Count& c : {Count{std::nullopt, 0}, Count{"2\n", 2}, Count{"+3", 3}, Count{" 7 ", 7}, Count{"x", 0},
                         Count{"-1", 0}, Count{"++1", 0}, Count{"4294967295", 4294967295u},
                         Count{"4294967296", 0}, Count{"", 0}}) {
    SCOPED_TRACE(c.text.value_or("<missing>"));
    fs::remove(fs::path(ticket).replace_extension("overtaken"));
    if (c.text) touch(fs::path(ticket).replace_extension("overtaken"), *c.text);
    EXPECT_EQ(queue::read_overtaken(ticket), c.value);
  }
}

TEST_F(QueueFiles, PassesCountUpFromWhatIsRecorded) {
  fs::create_directories(q.dir);
  // No ticket w-7 exists: recording a pass works from the id and the side file alone.
  touch(file("w-7.overtaken"), "2");
  EXPECT_EQ(queue::record_pass(q, "7"), 3u);
  EXPECT_EQ(yt::read_file(file("w-7.overtaken")), "3");
  // With nothing recorded yet the count starts from 0, so the first pass gives 1.
  EXPECT_EQ(queue::record_pass(q, "8"), 1u);
}

TEST_F(QueueFiles, FailuresNameTheStepAndThePath) {
  touch(temp.path() / "queue");  // a file where the directory should be
  auto claim = queue::claim_host(q, "h1", std::nullopt);
  ASSERT_FALSE(claim);
  // rfind with position 0 tests for a prefix, leaving the rest of the message free to differ.
  EXPECT_EQ(claim.error().fmt_display().rfind("cannot create " + q.dir.string(), 0), 0u) << claim.error();
  EXPECT_FALSE(queue::take_ticket(q));
}

TEST_F(QueueFiles, LockDescriptorsAreNotInherited) {
  auto claim = queue::claim_host(q, "h1", std::nullopt);
  ASSERT_TRUE(claim);
  // A child started while the claim is held must not keep it alive: after
  // the claim's owner lets go, the child holds no lock on the file.
  spawn::ChildCommand command("sleep", {"30"});
  // Started with the claim's lock held. An inherited descriptor would share that lock and hold it
  // for as long as sleep runs.
  command.in = spawn::Stdio::Null;
  auto child = spawn::spawn_locked(command);
  ASSERT_TRUE(child);
  const fs::path path = claim.value().path();
  claim.value() = queue::HostClaim(path, "h1", queue::LockedFile());  // drop the lock, keep the file
  // Makes sure the file is there whatever the assignment did to it.
  touch(path);
  // Past the 2 s limit, so only a lock could still keep the file live, and the false result below
  // shows that the child has none.
  set_age(path, milliseconds(3000));
  EXPECT_FALSE(queue::reap_if_dead(path, {}));
  // Ended here so that sleep does not run on after the test.
  child.value().kill(SIGKILL);
  (void)child.value().wait();
}

}  // namespace
