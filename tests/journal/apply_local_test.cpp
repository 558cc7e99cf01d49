// Applying and reverting whole lists of changes on this machine: real files,
// the real ssh-keygen, and the in-memory registry.
#include <gtest/gtest.h>

#include "journal/apply.hpp"
#include "journal/events.hpp"
#include "journal/journal.hpp"
#include "journal/local.hpp"
#include "journal/plan.hpp"
#include "support/process.hpp"

namespace yarvo::journal {
namespace {

using yarvo::testing::TempDir;
using yarvo::testing::read_file;
using yarvo::testing::write_file;

// Every file under a directory with its contents ("/" for directories).
std::map<std::string, std::string> tree(const std::filesystem::path& root) {
  // The map is sorted by relative path, so two snapshots compare with a plain ==. Directories get
  // entries of their own, so an empty directory left behind also makes the comparison fail.
  std::map<std::string, std::string> out;
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    const auto rel = std::filesystem::relative(item.path(), root).string();
    out[rel] = item.is_directory() ? "/" : read_file(item.path());
  }
  return out;
}

// Members initialise in declaration order: registry must come before system, and dir before
// journal_path, because the later ones are built from the earlier.
class ApplyLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    events::set_sink([](events::Level, std::string_view, std::string_view, const events::Fields&) {});
  }
  void TearDown() override { events::set_sink({}); }

  TempDir dir;
  local_windows::MemoryRegistry registry;
  LocalSystem system{registry, default_runner()};
  // The journal lives inside the directory that the tests snapshot, so changes.json has to be
  // erased from a snapshot before it is compared with one taken earlier.
  std::filesystem::path journal_path = dir.path() / "changes.json";
  // Saves the journal, and first checks that nothing of the newest change
  // has happened yet: the entry is on disk before its operations run.
  std::vector<std::map<std::string, std::string>> seen;
  // Runs as the callback of apply_local. A failed save is returned to the caller. Each successful
  // call appends one snapshot to seen, so seen[i] shows the directory just before the operations
  // of change i.
  apply::Persist persist = [this](const Journal& journal) -> base::Result<void, JournalError> {
    auto saved = journal.save(journal_path);
    if (!saved) return saved;
    auto on_disk = Journal::load(journal_path);
    EXPECT_EQ(on_disk.value().entries.size(), journal.entries.size());
    auto snapshot = tree(dir.path());
    snapshot.erase("changes.json");
    seen.push_back(std::move(snapshot));
    return {};
  };
};

TEST_F(ApplyLocal, AppliesAndRevertsAWholeListByteForByte) {
  // The missing final newline here and the CRLF in existing.txt are details that a line-based
  // rewrite would lose, so the comparison at the end can catch a revert that only restores the
  // text roughly.
  write_file(dir.path() / "lines.txt", "first\nno final newline");
  write_file(dir.path() / "app.ini", "[core]\nname = old\n");
  write_file(dir.path() / "payload", "installed bytes");
  write_file(dir.path() / "existing.txt", "keep me\r\n");
  const auto before = tree(dir.path());
  const std::string digest = system.file_sha256(dir.path() / "payload").value().value();
  const std::string key = (dir.path() / "a/b/c/id_ed25519").string();
  // Order matters: the first change creates a, a/b and a/b/c, which later changes fill. The ini
  // change spells its section and key "Core" and "Name" while the file has "core" and "name", so
  // it also exercises matching without regard to case.
  const std::vector<Change> changes{
      change::EnsureDir{dir.path() / "a/b/c"},
      change::WriteFile{dir.path() / "existing.txt", "replaced"},
      change::WriteFile{dir.path() / "a/new.txt", "fresh"},
      change::EnsureLine{dir.path() / "lines.txt", "added", "# yarvo"},
      change::SetIniKey{dir.path() / "app.ini", "Core", "Name", "new"},
      change::SetIniKey{dir.path() / "app.ini", "extra", "k", "v"},
      change::InstallFile{dir.path() / "a/b/installed", dir.path() / "payload", digest},
      change::EnsureResource{ResourceKind::SshKeyPair, key, "yarvo test key"},
  };
  auto applied = apply::apply_local(changes, system, Journal::create(), persist);
  ASSERT_TRUE(applied) << applied.error().display();
  // One save per change is expected, which is what lets the indexes 0 and 7 below stand for the
  // first and the last change.
  ASSERT_EQ(seen.size(), changes.size());
  EXPECT_EQ(seen[0], before) << "the directories did not exist when their entry was saved";
  EXPECT_EQ(seen[7].count("a/b/c/id_ed25519"), 0u) << "nor the key pair";

  EXPECT_EQ(read_file(dir.path() / "existing.txt"), "replaced");
  // The old last line is ended with a newline before the new one is added; otherwise the two would
  // run together. The marker follows the line after one space.
  EXPECT_EQ(read_file(dir.path() / "lines.txt"), "first\nno final newline\nadded # yarvo\n");
  // The existing section header keeps its spelling, while the matched key line is rewritten as
  // Name=new. The unknown section is appended after a blank line.
  EXPECT_EQ(read_file(dir.path() / "app.ini"), "[core]\nName=new\n\n[extra]\nk=v\n");
  EXPECT_EQ(read_file(dir.path() / "a/b/installed"), "installed bytes");
  EXPECT_TRUE(system.resource_exists(ResourceKind::SshKeyPair, key).value());

  // Reverting from the journal read back from disk, not the one in memory, shows that the saved
  // form holds everything a revert needs.
  Journal journal = Journal::load(journal_path).value();
  EXPECT_EQ(journal, applied.value());
  auto report = apply::revert_local(journal, system);
  ASSERT_TRUE(report) << report.error().display();
  ASSERT_EQ(report.value().outcomes.size(), changes.size());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // Reverting runs from the last change to the first: with eight changes, outcomes[0] belongs to
    // change 7 and outcomes[7] to change 0. The files in a/b/c must go before the directory can.
    EXPECT_EQ(report.value().outcomes[i].first, changes.size() - 1 - i);
    EXPECT_EQ(report.value().outcomes[i].second, RevertOutcome(outcome::Restored{}));
  }
  auto after = tree(dir.path());
  after.erase("changes.json");
  EXPECT_EQ(after, before);

  // The first revert marked the entries in this same journal object, so a second pass finds
  // nothing left to do.
  auto again = apply::revert_local(journal, system);
  ASSERT_TRUE(again);
  for (const auto& [index, outcome] : again.value().outcomes) {
    EXPECT_EQ(outcome, RevertOutcome(outcome::AlreadyReverted{})) << index;
  }
}

TEST_F(ApplyLocal, AnEditedFileIsLeftAloneAndMarked) {
  auto applied = apply::apply_local({change::WriteFile{dir.path() / "f", "ours"}}, system, Journal::create(), persist);
  ASSERT_TRUE(applied);
  write_file(dir.path() / "f", "theirs");
  Journal journal = std::move(applied).value();
  auto report = apply::revert_local(journal, system);
  ASSERT_TRUE(report);
  EXPECT_EQ(report.value().outcomes.at(0).second,
            RevertOutcome(outcome::LeftAlone{"file no longer holds the written contents"}));
  // The flag is set even though nothing was restored: it means the entry has been dealt with, not
  // that the old state is back.
  EXPECT_TRUE(journal.entries[0].reverted);
  EXPECT_EQ(read_file(dir.path() / "f"), "theirs");
}

TEST_F(ApplyLocal, RefusalsReadAsTheUserSeesThem) {
  write_file(dir.path() / "payload", "new bytes");
  write_file(dir.path() / "taken", "somebody else's");
  const std::string digest = system.file_sha256(dir.path() / "payload").value().value();
  struct Case {
    Change change;
    std::string display;
  };
  const Case cases[] = {
      {change::EnsureLine{dir.path() / "f", "a\nb", ""}, "change 0 failed: invalid change: line or marker contains a newline"},
      {change::SetUnixMode{dir.path() / "payload", 0600}, "change 0 failed: unsupported on this platform: unix modes"},
      {change::InstallFile{dir.path() / "taken", dir.path() / "payload", digest},
       "change 0 failed: invalid state: " + (dir.path() / "taken").string() +
           " exists with different content; refusing to overwrite it"},
  };
  // Each case starts from a fresh journal with a single change, hence "change 0" in every message.
  for (const auto& c : cases) {
    auto applied = apply::apply_local({c.change}, system, Journal::create(), persist);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().display(), c.display);
    // A refusal comes before the change is recorded, so the journal carried by the error is still
    // empty. Compare the failure midway in the next test, where the entry stays.
    EXPECT_TRUE(applied.error().journal().entries.empty());
  }
  EXPECT_EQ(read_file(dir.path() / "taken"), "somebody else's");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "f"));
}

TEST_F(ApplyLocal, AnOperationFailingMidwayKeepsItsEntry) {
  write_file(dir.path() / "blocker", "a file where a directory should go");
  // The second change gets past planning and fails only when its operation runs, because blocker
  // is a regular file and cannot contain sub.
  const std::vector<Change> changes{change::WriteFile{dir.path() / "first", "1"}, change::EnsureDir{dir.path() / "blocker/sub"},
                                    change::WriteFile{dir.path() / "third", "3"}};
  auto applied = apply::apply_local(changes, system, Journal::create(), persist);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().index(), 1u);
  EXPECT_EQ(read_file(dir.path() / "first"), "1");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "third"));
  const Journal on_disk = Journal::load(journal_path).value();
  // Two entries are the finished first change and the failed second one; the third was never
  // reached. The failed entry stays unreverted, so a later revert still considers whatever part of
  // it took place.
  ASSERT_EQ(on_disk.entries.size(), 2u);
  EXPECT_FALSE(on_disk.entries[1].reverted);
  EXPECT_EQ(on_disk, applied.error().journal());
}

TEST_F(ApplyLocal, RegistryAndVariablesThroughTheStandIn) {
  ASSERT_TRUE(system.set_user_var("Path", "C:\\a;C:\\b"));
  // The first and last changes touch the same data: the user variable Path is the value Path under
  // HKCU\Environment. The last one therefore records the result of the first as its prior state.
  const std::vector<Change> changes{
      change::EnsureListEntry{"Path", "C:\\yarvo", U';', ListPosition::Front},
      change::EnsureListEntry{"YARVO_NEW", "x", U';', ListPosition::Back},
      change::EnsureRegKey{"HKCU\\Software\\Yarvo\\Sub"},
      change::SetRegistryValue{"HKCU\\Software\\Yarvo\\Sub", "Count", RegValue::dword(3)},
      change::SetRegistryValue{"HKCU\\Environment", "Path", RegValue::string("replaced")},
  };
  auto applied = apply::apply_local(changes, system, Journal::create(), persist);
  ASSERT_TRUE(applied) << applied.error().display();
  const auto& entries = applied.value().entries;
  // The flag tells whether the change created the variable: false for Path, which was set above,
  // and true for YARVO_NEW, which the revert then removes altogether.
  EXPECT_EQ(entries[0].prior, Prior(prior::ListEntry{false}));
  EXPECT_EQ(entries[1].prior, Prior(prior::ListEntry{true}));
  EXPECT_EQ(entries[2].prior, Prior(prior::KeyCreated{}));
  EXPECT_EQ(entries[4].prior, Prior(prior::Registry{RegValue::expand_string("C:\\yarvo;C:\\a;C:\\b")}));
  EXPECT_EQ(system.read_user_var("YARVO_NEW").value(), std::optional<std::string>("x"));
  // Written as "Count" and read as "count": value names match without regard to case.
  EXPECT_EQ(system.read_value("HKCU\\Software\\Yarvo\\Sub", "count").value(),
            std::optional<RegValue>(RegValue::dword(3)));

  Journal journal = std::move(applied).value();
  auto report = apply::revert_local(journal, system);
  ASSERT_TRUE(report) << report.error().display();
  // The reverse order is needed here. Change 4 must first bring back the list holding C:\yarvo so
  // that change 0 can find its entry, and change 3 must remove Count before change 2 can delete an
  // empty key.
  EXPECT_EQ(debug(report.value()),
            "RevertReport { outcomes: [(4, Restored), (3, Restored), (2, Restored), (1, Restored), (0, Restored)] }");
  EXPECT_EQ(system.read_value("HKCU\\Environment", "Path").value(),
            std::optional<RegValue>(RegValue::expand_string("C:\\a;C:\\b")));
  EXPECT_EQ(system.read_user_var("YARVO_NEW").value(), std::nullopt);
  EXPECT_FALSE(system.key_exists("HKCU\\Software\\Yarvo\\Sub").value());
  EXPECT_TRUE(system.key_exists("HKCU\\Software\\Yarvo").value()) << "only the key the change created goes";
  EXPECT_EQ(registry.open_handles(), 0u);
}

TEST_F(ApplyLocal, RegistryRevertsLeaveChangedTargetsAlone) {
  ASSERT_TRUE(system.create_key("HKCU\\K"));
  ASSERT_TRUE(system.set_value("HKCU\\K", "v", RegValue::string("s")));
  // The item a appears twice so that removal from the front and from the back give different
  // results.
  ASSERT_TRUE(system.set_user_var("L", "a;b;a"));
  struct Case {
    Entry entry;
    RevertOutcome outcome;
  };
  // Entries are built by hand, each describing a change whose target no longer matches. In the
  // third case the text "s" is the same and only the value type differs, which already counts as
  // changed.
  const Case cases[] = {
      {{change::EnsureRegKey{"HKCU\\Gone"}, prior::KeyCreated{}, false}, outcome::LeftAlone{"key is gone"}},
      {{change::EnsureRegKey{"HKCU\\K"}, prior::KeyCreated{}, false},
       outcome::LeftAlone{"key now holds values or subkeys"}},
      {{change::SetRegistryValue{"HKCU\\K", "v", RegValue::expand_string("s")}, prior::Registry{}, false},
       outcome::LeftAlone{"registry value changed since install"}},
      {{change::EnsureListEntry{"Gone", "a", U';', ListPosition::Back}, prior::ListEntry{true}, false},
       outcome::LeftAlone{"variable is gone"}},
      {{change::EnsureListEntry{"L", "c", U';', ListPosition::Back}, prior::ListEntry{false}, false},
       outcome::LeftAlone{"entry is no longer present"}},
  };
  // Planning only computes operations and does not run them, so the cases and the checks below can
  // share one registry state.
  for (const auto& c : cases) {
    auto planned = plan::plan_revert_local(c.entry, system);
    ASSERT_TRUE(planned) << debug(c.entry);
    EXPECT_EQ(planned.value().outcome, c.outcome) << debug(c.entry);
  }
  // Front removes the first equal item, back the last.
  auto front = plan::plan_revert_local(
      {change::EnsureListEntry{"L", "a", U';', ListPosition::Front}, prior::ListEntry{false}, false}, system);
  // From a;b;a, dropping the first a leaves b;a; the back variant below drops the last and leaves
  // a;b.
  EXPECT_EQ(front.value().ops, (std::vector<Op>{op::SetVar{"L", "b;a"}}));
  auto back = plan::plan_revert_local(
      {change::EnsureListEntry{"L", "a", U';', ListPosition::Back}, prior::ListEntry{false}, false}, system);
  EXPECT_EQ(back.value().ops, (std::vector<Op>{op::SetVar{"L", "a;b"}}));
  ASSERT_TRUE(system.set_user_var("One", "a"));
  auto emptied = plan::plan_revert_local(
      {change::EnsureListEntry{"One", "a", U';', ListPosition::Back}, prior::ListEntry{false}, false}, system);
  // The flag is false, so the variable existed before the change: removing its only item sets it
  // to an empty string instead of deleting it.
  EXPECT_EQ(emptied.value().ops, (std::vector<Op>{op::SetVar{"One", ""}}));
}

}  // namespace
}  // namespace yarvo::journal
