/*
 * Checks how failed ssh logins are counted per host in a JSON ledger and when a further attempt is
 * held back. The fixture's tests pass state through a file in a temporary directory: one step
 * writes it, directly or through record_failure, and the next reads it through check_hold_back,
 * recent_failures or load_ledger. A settable clock makes ages exact where a test needs them. The
 * cases pin the limits: within a 600 second window, two automatic failures stop automatic
 * attempts, and four failures of either kind stop user attempts as well.
 */
#include "helper/ssh/attempts.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/process.hpp"

namespace yarvo::ssh::attempts {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;

constexpr std::uint64_t kNow = 1'700'000'000;

class LedgerTest : public ::testing::Test {
 protected:
  fs::path path() const { return dir_.path() / "state" / "auth-failures.json"; }
  // Each call builds a new LedgerFile on the same path, so a later call sees an earlier one's
  // effect through the file. The callback reads now_ when it runs, so a test moves time by
  // changing now_. It captures this, so the object must not outlive the fixture.
  LedgerFile ledger() const {
    return LedgerFile(path(), [this] { return now_; });
  }
  // Dereferences the encoder's result unchecked, so use it only for ledgers that can be encoded.
  void write(const Ledger& l) { testing::write_file(path(), *encode_ledger(l)); }

  TempDir dir_{"yarvo-ledger"};
  std::uint64_t now_ = kNow;
};

TEST_F(LedgerTest, HoldBackDecisions) {
  const Entry a1{kNow - 10, false}, a2{kNow - 20, false}, a3{kNow - 30, false};
  const Entry u1{kNow - 5, true}, u2{kNow - 6, true}, u3{kNow - 7, true}, u4{kNow - 8, true};
  const Entry old{kNow - 601, false}, edge{kNow - 600, false}, future{kNow + 100, false};
  // The wait runs until the oldest recent entry leaves the window. For {a3, a2, a1} that is 600 -
  // 30 = 570, although a2 and a1 would still hold back an automatic attempt then; an entry 100
  // seconds ahead gives 600 + 100 = 700. User failures count towards the total of four but not
  // towards the automatic limit of two, so {a1, u1, u2} holds back nobody and {a3, a2, a1, u1}
  // holds back both origins.
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::optional<std::uint64_t> automatic;  // retry_in_secs when held back
    std::optional<std::uint64_t> user;
    std::uint64_t recent;
  } cases[] = {
      {"none", {}, std::nullopt, std::nullopt, 0},
      {"one automatic", {a1}, std::nullopt, std::nullopt, 1},
      {"two automatic", {a2, a1}, 580, std::nullopt, 2},
      {"three automatic", {a3, a2, a1}, 570, std::nullopt, 3},
      {"one automatic two user", {a1, u1, u2}, std::nullopt, std::nullopt, 3},
      {"two automatic one user", {a2, a1, u1}, 580, std::nullopt, 3},
      {"four user", {u4, u3, u2, u1}, 592, 592, 4},
      {"three automatic one user", {a3, a2, a1, u1}, 570, 570, 4},
      {"old ones ignored", {old, old, old, old, old}, std::nullopt, std::nullopt, 0},
      {"600 seconds is no longer recent", {edge, edge, a1}, std::nullopt, std::nullopt, 1},
      {"future counts as recent", {future, future}, 700, std::nullopt, 2},
      {"oldest recent 540 s ago", {{kNow - 540, false}, a1}, 60, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    // The second host has four recent failures, enough to hold back either origin, so a lookup
    // that mixed up hosts would show. The three lookups spell box differently because names match
    // regardless of case.
    write(Ledger{{{"box", c.entries}, {"other", {a1, a2, a3, u1}}}});
    auto automatic = ledger().check_hold_back("BOX", LoginOrigin::Automatic);
    auto user = ledger().check_hold_back("box", LoginOrigin::User);
    EXPECT_EQ(automatic ? std::optional(automatic->retry_in_secs) : std::nullopt, c.automatic) << c.what;
    EXPECT_EQ(user ? std::optional(user->retry_in_secs) : std::nullopt, c.user) << c.what;
    EXPECT_EQ(ledger().recent_failures("Box"), c.recent) << c.what;
  }
}

TEST_F(LedgerTest, HoldBackIsLogged) {
  // The newer entry comes first here, yet the wait follows the older one: 600 - 2 = 598. The log
  // line repeats the host as the caller spelled it, not the stored key.
  write(Ledger{{{"box", {{kNow - 1, false}, {kNow - 2, false}}}}});
  LogCapture log;
  EXPECT_TRUE(ledger().check_hold_back("Box", LoginOrigin::Automatic));
  EXPECT_NE(log.text().find("info login attempt held back host=Box origin=Automatic retry_in_secs=598"),
            std::string::npos)
      << log.text();
}

TEST(HoldBackMessage, MinutesRoundUpAndAreAtLeastOne) {
  struct Case {
    std::uint64_t secs;
    int minutes;
  } cases[] = {{0, 1}, {1, 1}, {60, 1}, {61, 2}, {599, 10}, {600, 10}, {700, 12}};
  // Seconds are divided by 60 and rounded up, so the message does not name too short a wait: 61
  // gives 2, and 700 (11.67 minutes) gives 12.
  for (const auto& c : cases) {
    EXPECT_EQ(hold_back_message(c.secs),
              "yarvo is holding back: too many failed logins to this host in the last 10 minutes (more could get "
              "this machine banned by fail2ban); retry in about " +
                  std::to_string(c.minutes) + " minute(s)")
        << c.secs;
  }
  EXPECT_EQ(HoldBack{61}.display(), hold_back_message(61));
}

TEST_F(LedgerTest, TwoAutomaticFailuresAreWrittenCompactlyAndHoldBackAutomaticAttempts) {
  LogCapture log;
  ledger().record_failure("Box", LoginOrigin::Automatic);
  now_ += 5;
  ledger().record_failure("box", LoginOrigin::Automatic);
  // Both spellings land under one lower-case key, in the order recorded. Comparing the exact text
  // also fixes the field order and the absence of white space.
  EXPECT_EQ(testing::read_file(path()), "{\"hosts\":{\"box\":[{\"at\":" + std::to_string(kNow) +
                                            ",\"user\":false},{\"at\":" + std::to_string(kNow + 5) +
                                            ",\"user\":false}]}}");
  EXPECT_NE(log.text().find("failed login recorded host=Box origin=Automatic recent=1"), std::string::npos);
  EXPECT_NE(log.text().find("failed login recorded host=box origin=Automatic recent=2"), std::string::npos);

  // The older failure is 5 seconds old, so 595 seconds remain, which rounds up to 10 minutes.
  auto hold = ledger().check_hold_back("BOX", LoginOrigin::Automatic);
  ASSERT_TRUE(hold);
  EXPECT_EQ(hold->display(),
            "yarvo is holding back: too many failed logins to this host in the last 10 minutes (more could get this "
            "machine banned by fail2ban); retry in about 10 minute(s)");
  // Two failures are still below the total of four that stops a user.
  EXPECT_FALSE(ledger().check_hold_back("box", LoginOrigin::User));
}

TEST_F(LedgerTest, RecordingDropsOnlyThatHostsOldEntriesAndKeepsKeysSorted) {
  const Entry old{kNow - 700, true}, recent{kNow - 100, true};
  write(Ledger{{{"zeta", {old, recent}}, {"box", {old, recent}}}});
  ledger().record_failure("Box", LoginOrigin::User);
  ledger().record_failure("ALPHA", LoginOrigin::Automatic);
  // Only the host being recorded is pruned: box loses its 700 second old entry, while zeta keeps
  // its own because nothing is recorded for it. The new entry goes at the end of the list.
  EXPECT_EQ(load_ledger(path()), (Ledger{{{"alpha", {{kNow, false}}},
                                         {"box", {recent, {kNow, true}}},
                                         {"zeta", {old, recent}}}}));
  auto text = testing::read_file(path());
  EXPECT_LT(text.find("\"alpha\""), text.find("\"box\""));
  EXPECT_LT(text.find("\"box\""), text.find("\"zeta\""));
}

TEST_F(LedgerTest, UnreadableFiles) {
  // Each text must load as an empty ledger. Where mentions is empty the search matches any log, so
  // those rows check only whether the warning appears; the text that is not UTF-8 loads empty
  // without it.
  struct Case {
    const char* what;
    std::string text;
    bool warns;
    const char* mentions;
  } cases[] = {
      {"missing hosts", R"({"other":{}})", true, "missing field `hosts`"},
      {"entry without user", R"({"hosts":{"box":[{"at":5}]}})", true, "missing field `user`"},
      {"not an object", R"("x")", true, "struct Ledger"},
      {"entry not a record", R"({"hosts":{"box":[5]}})", true, "struct Entry"},
      {"not json", "hosts: box", true, ""},
      {"not utf-8", "{\"hosts\":{\"b\xff\":[]}}", false, ""},
      {"empty file", "", true, ""},
  };
  for (const auto& c : cases) {
    testing::write_file(path(), c.text);
    LogCapture log;
    EXPECT_EQ(load_ledger(path()), Ledger{}) << c.what;
    EXPECT_EQ(log.text().find("login ledger unreadable; starting empty") != std::string::npos, c.warns)
        << c.what << ": " << log.text();
    EXPECT_NE(log.text().find(c.mentions), std::string::npos) << c.what << ": " << log.text();
  }

  // Recording onto an unreadable file starts from the empty ledger and replaces the content, so
  // the entry without a user field is gone afterwards.
  testing::write_file(path(), R"({"hosts":{"box":[{"at":5}]}})");
  ledger().record_failure("box", LoginOrigin::User);
  EXPECT_EQ(testing::read_file(path()), "{\"hosts\":{\"box\":[{\"at\":" + std::to_string(kNow) + ",\"user\":true}]}}");
}

TEST_F(LedgerTest, ReadsAnyLayoutAndIgnoresUnknownKeys) {
  // The entry's keys come in the opposite order to the one record_failure writes, and unknown keys
  // appear both at the top level and inside an entry.
  testing::write_file(path(), "{\n  \"version\": 2,\n  \"hosts\": {\"box\": [ {\"user\": true, \"at\": 7, \"x\": [1]} ]}\n}\n");
  EXPECT_EQ(load_ledger(path()), (Ledger{{{"box", {{7, true}}}}}));
  EXPECT_EQ(load_ledger(dir_.path() / "missing.json"), Ledger{});
}

// Recording has to add to what the file already holds, so overlapping processes without
// coordination would overwrite each other's entries. All 4 * 6 = 24 must survive.
TEST_F(LedgerTest, ConcurrentProcessesKeepEveryEntry) {
  constexpr int kChildren = 4, kEach = 6;
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so it runs neither the rest of the test nor the destructors
    // of the fixture it inherited from the parent. It uses the ledger's default clock.
    if (pid == 0) {
      LedgerFile mine(path());
      for (int j = 0; j < kEach; ++j) mine.record_failure("box", LoginOrigin::Automatic);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  EXPECT_EQ(load_ledger(path()).hosts["box"].size(), static_cast<std::size_t>(kChildren * kEach));
}

TEST_F(LedgerTest, ConcurrentThreadsKeepEveryEntry) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Threads 0 and 2 write host0 and threads 1 and 3 write host1, so they compete for one host's
    // list as well as for the file. Every call makes its own LedgerFile, so a lock private to one
    // object would not protect the 4 * 5 = 20 entries.
    threads.emplace_back([this, i] {
      for (int j = 0; j < 5; ++j) ledger().record_failure("host" + std::to_string(i % 2), LoginOrigin::User);
    });
  }
  for (auto& t : threads) t.join();
  auto loaded = load_ledger(path());
  EXPECT_EQ(loaded.hosts["host0"].size() + loaded.hosts["host1"].size(), 20u);
}

TEST_F(LedgerTest, SaveFailureIsLoggedAndChangesNothing) {
  testing::write_file(dir_.path() / "blocker", "");
  // The parent in this path is a regular file, so the ledger cannot be created below it.
  // record_failure returns normally and reports the problem in the log; the count of 0 shows that
  // the entry is not kept in memory either.
  LedgerFile blocked(dir_.path() / "blocker" / "auth-failures.json", [] { return kNow; });
  LogCapture log;
  blocked.record_failure("box", LoginOrigin::Automatic);
  EXPECT_NE(log.text().find("cannot save the login ledger"), std::string::npos) << log.text();
  EXPECT_EQ(blocked.recent_failures("box"), 0u);
}

// The process-wide ledger: off until init, and the first init wins. Under
// ctest every test runs in a process of its own; in a shared process an
// earlier test may already have set the location.
TEST(ProcessLedger, OffBeforeInitThenTheFirstLocationWins) {
  TempDir first("yarvo-ledger-a"), second("yarvo-ledger-b");
  if (!location()) {
    // Five failures would exceed both limits, but without a location they are discarded.
    for (int i = 0; i < 5; ++i) record_failure("box", LoginOrigin::Automatic);
    EXPECT_FALSE(check_hold_back("box", LoginOrigin::Automatic));
    EXPECT_EQ(recent_failures("box"), 0u);
    init(first.path());
    EXPECT_EQ(location(), first.path() / "auth-failures.json");
  }
  const auto kept = location();
  init(second.path());
  EXPECT_EQ(location(), kept);
  EXPECT_FALSE(fs::exists(second.path() / "auth-failures.json"));
  // Runs only if this test's init came first. Otherwise the location belongs to an earlier test,
  // whose entries could change the counts.
  if (kept == first.path() / "auth-failures.json") {
    record_failure("Box", LoginOrigin::Automatic);
    record_failure("box", LoginOrigin::Automatic);
    // Two and not seven: the five recorded before init were not saved up for later.
    EXPECT_EQ(recent_failures("BOX"), 2u);
    EXPECT_TRUE(check_hold_back("box", LoginOrigin::Automatic));
    EXPECT_FALSE(check_hold_back("box", LoginOrigin::User));
    EXPECT_FALSE(fs::exists(second.path() / "auth-failures.json"));
  }
}

}  // namespace
}  // namespace yarvo::ssh::attempts
