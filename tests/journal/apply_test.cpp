/*
 * Checks the apply and revert drivers and the op executor, mostly against a FakeSystem whose call
 * list puts probes, persists and mutations in one sequence. The apply tests show that a change is
 * probed, entered in the journal, persisted and then executed, and that an error carries the
 * journal as it stood at the failure. The revert tests start from a hand-built journal and check
 * the marks left in it. One executor test uses the real LocalSystem in a temporary directory,
 * because the fake does not model directories.
 */
#include "journal/apply.hpp"

#include <gtest/gtest.h>

#include "journal/events.hpp"
#include "journal/fake_system.hpp"
#include "journal/local.hpp"
#include "journal/plan.hpp"
#include "support/process.hpp"

namespace yarvo::journal {
namespace {

using testing::FakeSystem;

// Collects the journal's events while it lives.
struct EventLog {
  // Both vectors grow together, so index i in messages and in fields belongs to the same event.
  std::vector<std::string> messages;
  std::vector<events::Fields> fields;
  EventLog() {
    // The sink captures this, so the log must stay at its address while installed. The message is
    // copied into a string because a view need not outlive the callback.
    events::set_sink([this](events::Level, std::string_view, std::string_view message, const events::Fields& f) {
      messages.emplace_back(message);
      fields.push_back(f);
    });
  }
  // Installs an empty sink so that no later event reaches a destroyed log. The previous sink is
  // not restored.
  ~EventLog() { events::set_sink({}); }
};

// The path /x matches no file the tests use. The fake returns this value as it is, so finding it
// in a result shows that the driver passed the error on instead of building its own.
const SystemError kDiskFull = SystemError::Io{"/x", std::make_error_code(std::errc::no_space_on_device)};

// Persists by logging into the fake system's call list, so the order of
// persisting and acting shows in one place.
apply::Persist logging_persist(FakeSystem& system, int& count, std::optional<JournalError> failure = std::nullopt) {
  // The system and the counter are held by reference and must outlive the callback; the failure is
  // copied into it.
  return [&system, &count, failure](const Journal& journal) -> base::Result<void, JournalError> {
    ++count;
    // The number is the journal's size at that moment, so "persist 2" means the second entry was
    // already in the journal being saved.
    system.calls.push_back("persist " + std::to_string(journal.entries.size()));
    // Counting and logging come first, so a persist that fails still shows in the call list.
    if (failure) return *failure;
    return {};
  };
}

TEST(ApplyDriver, PersistsEachEntryBeforeItsOperations) {
  FakeSystem system;
  int persisted = 0;
  const std::vector<Change> changes{change::EnsureDir{"/a"}, change::WriteFile{"/f", "x"}};
  auto applied = apply::apply_local(changes, system, Journal::create(), logging_persist(system, persisted));
  ASSERT_TRUE(applied);
  EXPECT_EQ(persisted, 2);
  // Planning goes one change at a time: /f is not probed until /a has been persisted and created.
  // Each persist falls between the probe that yields the prior state and the operation that
  // destroys it, so an interrupted run still leaves a record of what to undo.
  EXPECT_EQ(system.calls, (std::vector<std::string>{"dir_exists /a", "persist 1", "create_dir /a", "read_file /f",
                                                    "persist 2", "write_file /f"}));
  ASSERT_EQ(applied.value().entries.size(), 2u);
  // The fake has no /f, so the prior state is a File without contents, meaning the file did not
  // exist before the write.
  EXPECT_EQ(applied.value().entries[1], (Entry{changes[1], prior::File{std::nullopt}, false}));
}

TEST(ApplyDriver, EmptyListAndNoopChanges) {
  FakeSystem system;
  int persisted = 0;
  const Journal journal = Journal::create();
  {
    // The inner scope ends the log before the second apply, so the messages compared here come
    // from the empty run alone.
    EventLog log;
    auto applied = apply::apply_local({}, system, journal, logging_persist(system, persisted));
    ASSERT_TRUE(applied);
    // Equality covers the whole journal: applying nothing hands back what was passed in.
    EXPECT_EQ(applied.value(), journal);
    EXPECT_EQ(log.messages, (std::vector<std::string>{"apply: start", "apply: done"}));
  }
  EXPECT_EQ(persisted, 0);
  // The file already holds the wanted contents, so the change needs no write. It still gets an
  // entry, with a Noop prior, and is persisted once.
  system.files["/f"] = "x";
  auto applied = apply::apply_local({change::WriteFile{"/f", "x"}}, system, journal, logging_persist(system, persisted));
  ASSERT_TRUE(applied);
  EXPECT_EQ(persisted, 1);
  EXPECT_EQ(applied.value().entries.at(0).prior, Prior(prior::Noop{}));
}

TEST(ApplyDriver, FailuresStopAtTheirIndexAndKeepTheJournal) {
  struct Case {
    std::string name;
    std::string failing_call;             // empty: the persist step fails
    std::size_t entries;                  // entries in the error's journal
    std::vector<std::string> calls;       // the fake's log after the apply
  };
  // Both cases stop at index 2 but leave different journals. When the probe of /c fails there is
  // no prior state to record, so 2 entries remain. When the write of /c fails its entry has
  // already been persisted, so there are 3.
  const Case cases[] = {
      {"planning fails at index 2", "read_file /c", 2,
       {"read_file /a", "persist 1", "write_file /a", "read_file /b", "persist 2", "write_file /b", "read_file /c"}},
      {"execution fails at index 2", "write_file /c", 3,
       {"read_file /a", "persist 1", "write_file /a", "read_file /b", "persist 2", "write_file /b", "read_file /c",
        "persist 3", "write_file /c"}},
  };
  // The fourth change is there to be skipped: /d appears in neither call list.
  const std::vector<Change> changes{change::WriteFile{"/a", "1"}, change::WriteFile{"/b", "2"},
                                    change::WriteFile{"/c", "3"}, change::WriteFile{"/d", "4"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem system;
    // The key has to equal the text the fake logs for the call, name and argument with one space
    // between.
    system.failures.emplace(c.failing_call, kDiskFull);
    int persisted = 0;
    EventLog log;
    auto applied = apply::apply_local(changes, system, Journal::create(), logging_persist(system, persisted));
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().index(), 2u);
    EXPECT_EQ(applied.error().display(), "change 2 failed: " + kDiskFull.display());
    EXPECT_EQ(applied.error().journal().entries.size(), c.entries);
    // A failed apply does not roll back; the entries stay unreverted so that a later revert can
    // undo them.
    for (const auto& entry : applied.error().journal().entries) EXPECT_FALSE(entry.reverted);
    EXPECT_EQ(system.calls, c.calls);
    EXPECT_EQ(log.messages.back(), "apply: failed");
  }
}

// An unsaved entry must not be acted on: the call list ends at the persist and has no create_dir.
// The error's journal still holds the entry, although saving it failed.
TEST(ApplyDriver, PersistFailureRunsNoOperation) {
  FakeSystem system;
  int persisted = 0;
  const JournalError failure = JournalError::Io{"/c/changes.json", std::make_error_code(std::errc::io_error)};
  auto applied = apply::apply_local({change::EnsureDir{"/a"}}, system, Journal::create(),
                                    logging_persist(system, persisted, failure));
  ASSERT_FALSE(applied);
  EXPECT_EQ(system.calls, (std::vector<std::string>{"dir_exists /a", "persist 1"}));
  EXPECT_EQ(applied.error().error(), failure);
  EXPECT_EQ(applied.error().journal().entries.size(), 1u);
}

// Builds the state after three writes of "new" over "old": the journal remembers the old contents
// and the fake's files hold the new ones. Reverting an untouched file therefore writes "old" back.
Journal three_writes(FakeSystem& system) {
  Journal journal = Journal::create();
  for (const char* name : {"/a", "/b", "/c"}) {
    journal.entries.push_back({change::WriteFile{name, "new"}, prior::File{"old"}, false});
    system.files[name] = "new";
  }
  return journal;
}

TEST(RevertDriver, NewestFirstMarkingEveryVisitedEntry) {
  FakeSystem system;
  Journal journal = three_writes(system);
  // The three entries now take three different paths: /c is already reverted, /b still holds the
  // written contents and can be restored, and /a was edited afterwards and must be left alone.
  journal.entries[2].reverted = true;
  system.files["/a"] = "edited";
  EventLog log;
  auto report = apply::revert_local(journal, system);
  ASSERT_TRUE(report);
  EXPECT_EQ(debug(report.value()),
            "RevertReport { outcomes: [(2, AlreadyReverted), (1, Restored), (0, LeftAlone(\"file no longer holds the "
            "written contents\"))] }");
  // The entry left alone is marked as well, so a second revert does not look at the edited file
  // again.
  for (const auto& entry : journal.entries) EXPECT_TRUE(entry.reverted);
  EXPECT_EQ(system.files["/b"], "old");
  EXPECT_EQ(system.files["/a"], "edited");
  // Entry 2 is skipped without an event. Entry 1 logs an operation and its completion, and entry 0
  // logs completion only, because leaving a file alone runs no operation.
  EXPECT_EQ(log.messages, (std::vector<std::string>{"revert: start", "executing op", "revert: entry done",
                                                    "revert: entry done", "revert: done"}));

  auto again = apply::revert_local(journal, system);
  ASSERT_TRUE(again);
  for (const auto& [index, outcome] : again.value().outcomes) {
    EXPECT_EQ(outcome, RevertOutcome(outcome::AlreadyReverted{})) << index;
  }
}

TEST(RevertDriver, FailureKeepsEarlierMarksAndReturnsOnlyTheError) {
  FakeSystem system;
  Journal journal = three_writes(system);
  // Reverting runs from /c down, so this failure comes after one success and before /a is reached.
  // The journal is changed in place, which is how the mark on /c survives although the result
  // holds just an error.
  system.failures.emplace("write_file /b", kDiskFull);
  auto report = apply::revert_local(journal, system);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), JournalError(kDiskFull));
  EXPECT_TRUE(journal.entries[2].reverted);
  EXPECT_FALSE(journal.entries[1].reverted);
  EXPECT_FALSE(journal.entries[0].reverted);
}

TEST(Executor, StopsAtTheFirstFailingOperation) {
  FakeSystem system;
  system.failures.emplace("create_dir /b", kDiskFull);
  EventLog log;
  auto done = plan::execute_ops_local({op::CreateDir{"/a"}, op::CreateDir{"/b"}, op::CreateDir{"/c"}}, system);
  ASSERT_FALSE(done);
  EXPECT_EQ(system.calls, (std::vector<std::string>{"create_dir /a", "create_dir /b"}));
  // An operation is logged before it runs, so the failing /b has an event while /c, never started,
  // has none.
  ASSERT_EQ(log.messages.size(), 2u);
  EXPECT_EQ(log.fields[1].at(0).value, "CreateDir(\"/b\")");
  // Takes over the sink from the log above, so the check for silence sees the empty run alone.
  EventLog quiet;
  EXPECT_TRUE(plan::execute_ops_local({}, system));
  EXPECT_TRUE(quiet.messages.empty());
}

TEST(Executor, RemoveEmptyDirsKeepsANonEmptyDirectoryAndItsParents) {
  yarvo::testing::TempDir dir;
  LocalSystem system;
  const auto a = dir.path() / "a";
  std::filesystem::create_directories(a / "b/c");
  yarvo::testing::write_file(a / "b/c/file", "x");
  EventLog log;
  // The directories are listed deepest first, since a parent can be empty only after its children
  // are gone. The file in b/c stops the removal there. That counts as success, so the write that
  // follows still runs.
  auto done = plan::execute_ops_local(
      {op::RemoveEmptyDirs{{a / "b/c", a / "b", a}}, op::WriteFile{dir.path() / "next", "ran"}}, system);
  ASSERT_TRUE(done);
  EXPECT_TRUE(std::filesystem::exists(a / "b/c/file"));
  EXPECT_EQ(yarvo::testing::read_file(dir.path() / "next"), "ran");
  // One message is expected, naming b/c. Going on to b and a would be pointless while b/c exists,
  // and would add further messages.
  int kept = 0;
  for (std::size_t i = 0; i < log.messages.size(); ++i) {
    if (log.messages[i] != "directory not empty, keeping it and its parents") continue;
    ++kept;
    EXPECT_EQ(log.fields[i].at(0).value, (a / "b/c").string());
  }
  EXPECT_EQ(kept, 1);

  // The deepest already gone: skipped, and the empty parents go.
  std::filesystem::remove_all(a / "b/c");
  ASSERT_TRUE(plan::execute_ops_local({op::RemoveEmptyDirs{{a / "b/c", a / "b", a}}}, system));
  EXPECT_FALSE(std::filesystem::exists(a));
}

}  // namespace
}  // namespace yarvo::journal
