// This machine as a pool member: its record, its job slots held by real
// locks, and its probe through `sh -c`.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "pool/local.hpp"
#include "pool/pool.hpp"
#include "support/process.hpp"

namespace {

using namespace yarvo;
using yarvo::testing::TempDir;
using yarvo::testing::write_file;

// A parse error is recorded as a test failure and an empty `Config` is returned, so the calling
// test runs on instead of reading a value that isn't there.
Config config_with(const std::string& toml) {
  auto parsed = config::parse(toml, "config.toml");
  if (!parsed) ADD_FAILURE() << parsed.error().fmt_display();
  return parsed ? parsed.value() : Config{};
}

// Sets a file's modification time `secs` seconds from now (negative: past).
void set_mtime(const std::filesystem::path& path, long secs) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  // Only the seconds move, so the age is exact to the moment of the call; the access time gets the
  // same value.
  times[0].tv_sec += secs;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A second open of the file holding its own lock, as a running job would.
class Holder {
 public:
  // An flock belongs to the open file description, not to the process, so this separate open
  // conflicts with the one made while counting slots, even within one process. `O_CLOEXEC` keeps a
  // shell started by the probe from carrying the descriptor, and the lock with it, past its exec.
  explicit Holder(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  // Closing the only descriptor drops the lock, so the slot counts as unheld from the end of the
  // holder's scope.
  ~Holder() { ::close(fd_); }

 private:
  int fd_;
};

// The built-in name is matched without regard to case and `localhost` is no alias for it. A
// `[[host]]` entry called `Local` takes the name over, again whatever the case.
TEST(LocalName, AConfiguredLocalHostWins) {
  const Config none = config_with("");
  EXPECT_TRUE(local::is_local_name(none, "LOCAL"));
  EXPECT_FALSE(local::is_local_name(none, "localhost"));
  const Config named = config_with("[[host]]\nname = \"Local\"\n");
  EXPECT_FALSE(local::is_local_name(named, "local"));
}

// Without a `[local]` table the record allows one job and leaves `priority` unset, which differs
// from an explicit `normal`. The jobs directory hangs off the second member of `Paths`, here `/s`.
TEST(LocalName, HostRecord) {
  const HostConfig plain = local::local_host_config(config_with(""));
  EXPECT_EQ(plain.name, "local");
  EXPECT_EQ(plain.labels, std::vector<std::string>{"local"});
  EXPECT_EQ(plain.max_jobs, 1u);
  EXPECT_FALSE(plain.priority);
  const HostConfig tuned = local::local_host_config(config_with("[local]\nmax_jobs = 3\npriority = \"normal\"\n"));
  EXPECT_EQ(tuned.max_jobs, 3u);
  EXPECT_EQ(tuned.priority, config::Priority::Normal);
  EXPECT_EQ(local::jobs_dir(Paths{"/c", "/s", std::nullopt}), std::filesystem::path("/s/local-jobs"));
}

// Two files count as busy: `held.lock`, ten minutes old but locked, and `young.lock`, unlocked but
// one second old. Counting also cleans up: `old.lock` at ten seconds and `future.lock`, dated an
// hour ahead, are unlocked and get deleted. `.lock` has no name before its suffix, and `other.txt`
// and `x.locked` don't end in `.lock`, so these three are neither counted nor deleted.
TEST(SlotCount, LockedRecentStaleAndIgnoredFiles) {
  TempDir tmp("yarvo-slots");
  const auto dir = tmp.path() / "local-jobs";
  EXPECT_EQ(local::count_busy_slots(dir), 0u);  // no directory yet

  for (const char* name : {"held.lock", "young.lock", "old.lock", "future.lock", ".lock", "other.txt", "x.locked"}) {
    write_file(dir / name, "");
  }
  set_mtime(dir / "held.lock", -600);
  set_mtime(dir / "young.lock", -1);
  set_mtime(dir / "old.lock", -10);
  set_mtime(dir / "future.lock", 3600);
  set_mtime(dir / ".lock", -600);
  {
    Holder holder(dir / "held.lock");
    EXPECT_EQ(local::count_busy_slots(dir), 2u);
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "held.lock"));
  EXPECT_TRUE(std::filesystem::exists(dir / "young.lock"));
  EXPECT_FALSE(std::filesystem::exists(dir / "old.lock"));
  EXPECT_FALSE(std::filesystem::exists(dir / "future.lock"));
  EXPECT_TRUE(std::filesystem::exists(dir / ".lock"));
  EXPECT_TRUE(std::filesystem::exists(dir / "other.txt"));
  EXPECT_TRUE(std::filesystem::exists(dir / "x.locked"));
  // Once unheld and old, the held slot is stale too.
  EXPECT_EQ(local::count_busy_slots(dir), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir / "held.lock"));
}

// `jobs=9` differs from the single slot held in the tests, which shows whether a job count came
// from this answer or from the lock files.
const std::string kAnswer = "cores=4\njobs=9\narch=x86_64\nhostname=me\nload1=0\nload5=0\nload15=0\nepoch=1\n";

// A stand-in for the helper script's command line: prints start-up noise,
// the frame mark and a fixed answer, and records the words it was given.
pool::ScriptLine fake_line(const std::filesystem::path& words_file, const std::string& answer) {
  // The closure copies both arguments, since it runs after `fake_line` has returned. The answer is
  // an argument to `%s`, so printf leaves its percent signs and backslashes alone, but it stands
  // in single quotes and must not contain one. The doubled backslashes reach printf as escapes,
  // `\001` being the byte that begins the mark.
  return [=](const Invocation& inv) {
    std::string words = inv.program;
    for (const auto& arg : inv.args) words += " " + arg;
    write_file(words_file, words);
    return "printf 'motd noise\\n\\001yarvo-frame\\n%s' '" + answer + "'";
  };
}

// With one lock held, the probe reports 1 job and not the 9 of the answer, and no clock offset
// although the answer has an epoch. The start-up noise before the mark has to be skipped for any
// of the values to be read. The flag after the state is true in the first call, which adds the
// disk, budget and static words; the second call passes false and its command line lacks them.
TEST(ProbeThisMachine, ThroughTheShellWithSlotJobsAndNoClock) {
  TempDir tmp("yarvo-local");
  const Config config = config_with("[local]\n");
  const auto slots = tmp.path() / "local-jobs";
  write_file(slots / "a.lock", "");
  Holder holder(slots / "a.lock");
  state::State s;
  auto probe = local::probe_this_machine(config, slots, s, true, fake_line(tmp.path() / "words", kAnswer + "static=1\n"));
  ASSERT_TRUE(probe) << probe.error().fmt_display();
  EXPECT_EQ(probe.value().cores, 4u);
  EXPECT_EQ(probe.value().hostname, "me");
  EXPECT_EQ(probe.value().jobs, 1u);
  EXPECT_FALSE(probe.value().facts.clock_offset_ms);
  EXPECT_EQ(probe.value().facts.hw_age, 0u);
  EXPECT_TRUE(s.facts.count("local"));
  EXPECT_EQ(yarvo::testing::read_file(tmp.path() / "words"),
            "probe .cache/yarvo reserve:auto disk budget:0:10737418240 static owner");

  auto candidate = local::probe_local_candidate(config, slots, s, false, resolve::AddressSource::LocalFallback,
                                                fake_line(tmp.path() / "words", kAnswer));
  ASSERT_TRUE(candidate);
  EXPECT_EQ(candidate.value().host.name, "local");
  EXPECT_EQ(candidate.value().call.target.address, "this machine");
  EXPECT_EQ(candidate.value().call.source, resolve::AddressSource::LocalFallback);
  EXPECT_EQ(candidate.value().call.route, remote::HelperRoute::Unix);
  EXPECT_EQ(yarvo::testing::read_file(tmp.path() / "words"), "probe .cache/yarvo reserve:auto owner");
}

// A failing command is reported with its error output, trimmed from `  broken  ` to `broken`. A
// command that exits with 0 but prints no usable answer gives a different error, which quotes the
// output.
TEST(ProbeThisMachine, FailuresNameThisMachine) {
  TempDir tmp("yarvo-local");
  const Config config;
  state::State s;
  auto failed = local::probe_this_machine(config, tmp.path(), s, false,
                                          [](const Invocation&) { return std::string("echo '  broken  ' >&2; exit 3"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().fmt_display(), "cannot probe this machine: broken");

  auto garbage = local::probe_this_machine(config, tmp.path(), s, false,
                                           [](const Invocation&) { return std::string("echo nothing useful"); });
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().fmt_display(), "remote call to `local` failed: unexpected probe output: nothing useful");
}

TEST(ProbeLocalMachine, AppendsEvenAFailedCandidate) {
  TempDir tmp("yarvo-local");
  const Config config;
  const HostConfig record = local::local_host_config(config);
  state::State s;
  std::vector<pool::PoolCandidate> candidates;
  // A disk requirement alone brings in the same disk, budget and static words that the flag did in
  // the test above.
  const auto disk_needs = needs::parse_requirements({}, {"disk>=1G"}).value();
  pool::probe_local_machine(config, record, tmp.path(), s, disk_needs, candidates,
                            fake_line(tmp.path() / "words", kAnswer));
  // This script line never writes the words file, so the last check still reads what the first
  // call recorded.
  pool::probe_local_machine(config, record, tmp.path(), s, needs::Requirements{}, candidates,
                            [](const Invocation&) { return std::string("exit 1"); });
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_TRUE(candidates[0].outcome);
  // The candidate points at the caller's record and holds no copy, so `record` must outlive
  // `candidates`.
  EXPECT_EQ(candidates[0].host, &record);
  EXPECT_FALSE(candidates[1].outcome);
  EXPECT_EQ(yarvo::testing::read_file(tmp.path() / "words"),
            "probe .cache/yarvo reserve:auto disk budget:0:10737418240 static owner");
}

}  // namespace
