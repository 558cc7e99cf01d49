// `yarvo changes`: the listing's texts, which entries an undo takes, the undo
// itself on real files in a temporary configuration directory, and the lines
// and exit codes it prints.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/changelog.hpp"
#include "housekeeping/changes.hpp"
#include "journal/journal.hpp"
#include "cli/render_capture.hpp"
#include "support/process.hpp"

namespace yarvo::changelog {
namespace {

namespace fs = std::filesystem;
using journal::Entry;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using changes::changes_list_command;
using changes::changes_undo_command;
using changes::undo_line;
using changes::UndoLine;

Entry action(journal::ActionKind kind, std::uint64_t at) {
  return Entry{journal::change::Action{kind, "systemctl reload ssh", "h1", "doctor --fix", std::nullopt},
               journal::prior::Action{at}, false};
}

TEST(ChangesDescribe, EachKindOfChange) {
  using journal::ActionKind;
  const struct {
    Entry entry;
    std::string text;
  } cases[] = {
      {{journal::change::WriteFile{"/c/config.toml", "x"}, journal::prior::File{"y"}, false}, "wrote /c/config.toml"},
      {action(ActionKind::StartScheduledTask, 7),
       "started a scheduled task systemctl reload ssh on h1 at unix time 7 (doctor --fix)"},
      {action(ActionKind::ShutdownWsl, 8), "shut down WSL systemctl reload ssh on h1 at unix time 8 (doctor --fix)"},
      {action(ActionKind::TerminateWslDistro, 9),
       "terminated a WSL distro systemctl reload ssh on h1 at unix time 9 (doctor --fix)"},
      {action(ActionKind::ActivateSshd, 10),
       "reloaded or restarted sshd systemctl reload ssh on h1 at unix time 10 (doctor --fix)"},
      {action(ActionKind::RunFix, 1700000000),
       "ran a fix command systemctl reload ssh on h1 at unix time 1700000000 (doctor --fix)"},
      // An action whose prior is not the action stamp falls back to the
      // structural form, as every other kind does.
      {{journal::change::Action{ActionKind::RunFix, "t", "h", "r", "u"}, journal::prior::Noop{}, false},
       "Action { kind: RunFix, target: \"t\", host: \"h\", reason: \"r\", undo: Some(\"u\") }"},
      {{journal::change::EnsureDir{"/a \"b\""}, journal::prior::DirsCreated{}, false},
       "EnsureDir { path: \"/a \\\"b\\\"\" }"},
      {{journal::change::EnsureLine{"/k", "line", "# yarvo"}, journal::prior::Line{}, false},
       "EnsureLine { path: \"/k\", line: \"line\", marker: \"# yarvo\" }"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_entry(c.entry), c.text);
}

TEST(ChangesChoose, NewestFirstUpToTheCount) {
  const std::vector<std::size_t> active = {0, 2, 5};
  const struct {
    std::optional<std::uint64_t> limit;
    std::vector<std::size_t> chosen;
  } cases[] = {
      {1, {5}},               // below the active count: the newest
      {2, {2, 5}},
      {3, {0, 2, 5}},         // equal
      {5, {0, 2, 5}},         // above: all of them
      {0, {}},                // none
      {std::nullopt, {0, 2, 5}},  // --all
  };
  for (const auto& c : cases) EXPECT_EQ(choose_undo(active, c.limit), c.chosen) << c.limit.value_or(99);
  EXPECT_EQ(choose_undo({}, 3), std::vector<std::size_t>{});
}

TEST(ChangesUndoLine, TagTextAndExitCodeByOutcome) {
  using namespace journal::outcome;
  const struct {
    journal::RevertOutcome outcome;
    std::string tag;
    std::string text;
    bool problem;
  } cases[] = {
      {Restored{}, "done", "undone: wrote /f", false},
      {Noop{}, "note", "nothing to do: wrote /f", false},
      {AlreadyReverted{}, "note", "nothing to do: wrote /f", false},
      {LeftAlone{"changed since"}, "warning", "kept: wrote /f (changed since)", true},
      {NotReversible{"ran a fix command on h1 (x; y): it cannot be undone"}, "warning",
       "not undone: ran a fix command on h1 (x; y): it cannot be undone", true},
  };
  for (const auto& c : cases) {
    const UndoLine line = undo_line(UndoResult{c.outcome, "wrote /f", 3});
    EXPECT_EQ(line.tag, c.tag);
    EXPECT_EQ(line.text, c.text);
    EXPECT_EQ(line.problem, c.problem);
  }
}

class ChangesUndo : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path() / "config"; }
  fs::path log() const { return log_in(dir()); }
  Paths paths() const { return Paths{dir(), tmp_.path() / "state", std::nullopt}; }

  journal::Journal load() const {
    auto loaded = journal::Journal::load(log());
    EXPECT_TRUE(loaded.ok());
    return loaded.ok() ? loaded.value() : journal::Journal{};
  }

  // Runs a command handler with the console captured.
  std::pair<int, std::string> run(const std::function<Result<int>()>& handler) const {
    testing::CapturedConsole console;
    auto code = handler();
    EXPECT_TRUE(code.ok()) << (code.ok() ? "" : code.error().fmt_display());
    return {code.ok() ? code.value() : -1, console.err.contents() + console.out.contents()};
  }

  TempDir tmp_{"yarvo-changes"};
};

TEST_F(ChangesUndo, NoLogListsNothingUndoesNothingAndCreatesNothing) {
  auto [listed, list_text] = run([&] { return changes_list_command(paths(), false, render::ColorMode::Never); });
  EXPECT_EQ(listed, 0);
  EXPECT_EQ(list_text, "yarvo: note: no changes are recorded\n");
  auto [undone, undo_text] = run([&] { return changes_undo_command(paths(), render::ColorMode::Never, 1, false); });
  EXPECT_EQ(undone, 0);
  EXPECT_EQ(undo_text, "yarvo: note: nothing to undo\n");
  EXPECT_FALSE(fs::exists(dir()));

  // An empty entries list is nothing recorded either.
  fs::create_directories(dir());
  ASSERT_TRUE(journal::Journal::create().save(log()).ok());
  EXPECT_EQ(run([&] { return changes_list_command(paths(), false, render::ColorMode::Never); }).second,
            "yarvo: note: no changes are recorded\n");
}

TEST_F(ChangesUndo, ConfigRewriteIsUndoneByteForByteEditedFileKeptActionNotUndone) {
  const fs::path config = dir() / "config.toml";
  const fs::path hosts = dir() / "known_hosts";
  const std::string original = "# mine\r\n[[host]]\nname = \"a\"\n";
  write_file(config, original);
  ASSERT_TRUE(write_recorded(config, "[[host]]\nname = \"b\"\n").ok());
  ASSERT_TRUE(write_recorded(hosts, "yarvo-b ssh-ed25519 AAAA\n").ok());
  ASSERT_TRUE(changelog::record_action(dir(), journal::ActionKind::RunFix, "apt-get install -y cmake", "h1", "doctor --fix",
                            std::nullopt)
                  .ok());
  // Edited since it was written: the undo must leave it alone.
  write_file(hosts, "edited by hand\n");

  auto rows = list_rows(dir());
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows.value().size(), 3u);
  EXPECT_EQ(rows.value()[0], (ChangeRow{1, "wrote " + config.string(), false, true}));
  EXPECT_EQ(rows.value()[2].number, 3u);
  EXPECT_FALSE(rows.value()[2].undoable);

  // The newest, an action: not undone, so it stays active.
  const std::string not_undone = "yarvo: warning: not undone: ran a fix command on h1 (apt-get install -y cmake; ";
  auto [first, first_text] = run([&] { return changes_undo_command(paths(), render::ColorMode::Never, 1, false); });
  EXPECT_EQ(first, 1);
  EXPECT_EQ(first_text.rfind(not_undone, 0), 0u) << first_text;
  auto after = load();
  EXPECT_EQ(after.entries.size(), 3u);
  EXPECT_FALSE(after.entries[2].reverted);
  EXPECT_FALSE(after.entries[1].reverted);

  // All three, newest first: the action again, the edited file kept, the
  // other file undone; only that one is marked undone.
  auto [rest, rest_text] = run([&] { return changes_undo_command(paths(), render::ColorMode::Never, 5, false); });
  EXPECT_EQ(rest, 1);
  const std::string kept = "yarvo: warning: kept: wrote " + hosts.string() + " (";
  const std::string undone = "yarvo: done: undone: wrote " + config.string() + "\n";
  EXPECT_EQ(rest_text.rfind(not_undone, 0), 0u) << rest_text;
  EXPECT_NE(rest_text.find("\n" + kept), std::string::npos) << rest_text;
  EXPECT_NE(rest_text.find(")\n" + undone), std::string::npos) << rest_text;
  EXPECT_EQ(read_file(config), original);
  EXPECT_EQ(read_file(hosts), "edited by hand\n");
  after = load();
  EXPECT_EQ(std::vector<bool>({after.entries[0].reverted, after.entries[1].reverted, after.entries[2].reverted}),
            std::vector<bool>({true, false, false}));
  auto rows_after = list_rows(dir());
  ASSERT_TRUE(rows_after.ok());
  EXPECT_EQ(rows_after.value()[1], (ChangeRow{2, "wrote " + hosts.string(), false, true}));
  // What still stands is said again, never reported done.
  auto [again, again_text] = run([&] { return changes_undo_command(paths(), render::ColorMode::Never, 1, false); });
  EXPECT_EQ(again, 1);
  EXPECT_EQ(again_text.rfind(not_undone, 0), 0u) << again_text;
  EXPECT_TRUE(fs::exists(log()));
}

TEST_F(ChangesUndo, CountZeroWritesBackUnchangedAndUndoneOnlyLogIsDeleted) {
  ASSERT_TRUE(write_recorded(dir() / "a", "1\n").ok());
  ASSERT_TRUE(write_recorded(dir() / "b", "2\n").ok());
  const std::string before = read_file(log());
  auto none = undo_entries(dir(), 0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value().empty());
  EXPECT_EQ(read_file(log()), before);

  // Numbers count over the whole log; --all ignores the count.
  auto all = undo_entries(dir(), std::nullopt);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all.value().size(), 2u);
  EXPECT_EQ(all.value()[0].number, 2u);
  EXPECT_EQ(all.value()[1].number, 1u);
  EXPECT_FALSE(fs::exists(dir() / "a"));
  EXPECT_FALSE(fs::exists(log()));

  // A log of undone entries only lists them and goes on the next undo.
  auto book = journal::Journal::create();
  book.entries.push_back({journal::change::WriteFile{dir() / "c", "x"}, journal::prior::File{}, true});
  ASSERT_TRUE(book.save(log()).ok());
  auto [code, text] = run([&] { return changes_list_command(paths(), false, render::ColorMode::Never); });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(text,
            "yarvo: next: `yarvo changes undo` reverts the newest active change (`--last N` or `--all` for more)\n"
            "#  state   undo  change\n1  undone  yes   wrote " +
                (dir() / "c").string() + "\n");
  EXPECT_EQ(run([&] { return changes_undo_command(paths(), render::ColorMode::Never, 1, false); }).second,
            "yarvo: note: nothing to undo\n");
  EXPECT_FALSE(fs::exists(log()));
}

// The marks an undo keeps beside the log as it goes, as a kill leaves them:
// every reader sees them, a mark of another log or one cut short marks
// nothing, and the next write of the log under its lock folds them in.
TEST_F(ChangesUndo, MarksBesideTheLogAreSeenByEveryReaderAndFoldedInByTheNextWrite) {
  for (const char* name : {"a", "b", "c", "d"}) ASSERT_TRUE(write_recorded(dir() / name, "1\n").ok());
  const std::string id = load().id;
  const fs::path marks = dir() / "changes.json.marks";
  const std::string recorded = read_file(log());
  write_file(marks, "{\"journal\":\"" + id + "\",\"entry\":3}\n" +  // the newest
                        "{\"journal\":\"another log\",\"entry\":0}\n" +
                        "{\"journal\":\"" + id + "\",\"entry\":2}\n" +
                        "{\"journal\":\"" + id + "\",\"entry\":1");  // cut short by a kill

  auto rows = list_rows(dir());
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows.value().size(), 4u);
  EXPECT_EQ(std::vector<bool>({rows.value()[0].reverted, rows.value()[1].reverted, rows.value()[2].reverted,
                               rows.value()[3].reverted}),
            std::vector<bool>({false, false, true, true}));
  auto read_back = read(dir());
  ASSERT_TRUE(read_back.ok());
  EXPECT_TRUE(read_back.value().entries[2].reverted);
  EXPECT_FALSE(read_back.value().entries[1].reverted);
  EXPECT_EQ(read_file(log()), recorded) << "a reader wrote the log";

  // An undo of one takes the newest entry still active, b.
  auto undone = undo_entries(dir(), 1);
  ASSERT_TRUE(undone.ok());
  ASSERT_EQ(undone.value().size(), 1u);
  EXPECT_EQ(undone.value()[0].number, 2u);
  EXPECT_FALSE(fs::exists(dir() / "b"));
  EXPECT_TRUE(fs::exists(dir() / "c")) << "an entry marked beside the log was undone again";
  EXPECT_FALSE(fs::exists(marks));
  const auto folded = load();
  EXPECT_EQ(std::vector<bool>({folded.entries[0].reverted, folded.entries[1].reverted, folded.entries[2].reverted,
                               folded.entries[3].reverted}),
            std::vector<bool>({false, true, true, true}));

  // A new record folds in marks left beside the log as well.
  write_file(marks, "{\"journal\":\"" + id + "\",\"entry\":0}\n");
  ASSERT_TRUE(changelog::record_action(dir(), journal::ActionKind::RunFix, "t", "h1", "r", std::nullopt).ok());
  EXPECT_FALSE(fs::exists(marks));
  EXPECT_TRUE(load().entries[0].reverted);
}

// An undo keeps its marks beside the log while it walks, and leaves the log
// holding them and nothing beside it when it is done.
TEST_F(ChangesUndo, AnUndoLeavesItsMarksInTheLogAndNoneBesideIt) {
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(write_recorded(dir() / name, "1\n").ok());
  auto undone = undo_entries(dir(), 2);
  ASSERT_TRUE(undone.ok());
  EXPECT_FALSE(fs::exists(dir() / "changes.json.marks"));
  const auto book = load();
  EXPECT_EQ(std::vector<bool>({book.entries[0].reverted, book.entries[1].reverted, book.entries[2].reverted}),
            std::vector<bool>({false, true, true}));
}

TEST_F(ChangesUndo, PlainListingAndUnreadableLog) {
  ASSERT_TRUE(write_recorded(dir() / "a", "1\n").ok());
  auto [code, text] = run([&] { return changes_list_command(paths(), true, render::ColorMode::Never); });
  EXPECT_EQ(code, 0);
  EXPECT_NE(text.find("#: 1, state: active, undo: yes, change: wrote " + (dir() / "a").string() + "\n"),
            std::string::npos)
      << text;

  write_file(log(), "{ not a journal");
  for (const bool undo : {false, true}) {
    testing::CapturedConsole console;
    auto failed = undo ? changes_undo_command(paths(), render::ColorMode::Never, 1, false)
                       : changes_list_command(paths(), false, render::ColorMode::Never);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().fmt_display().rfind("change log " + log().string() + ": journal json error: ", 0), 0u)
        << failed.error().fmt_display();
  }
  EXPECT_EQ(read_file(log()), "{ not a journal");
}

TEST_F(ChangesUndo, HoldsTheLogsLockFromLoadToSave) {
  ASSERT_TRUE(write_recorded(dir() / "a", "1\n").ok());
  ASSERT_TRUE(write_recorded(dir() / "b", "2\n").ok());
  std::atomic<bool> finished = false;
  std::thread undo;
  std::vector<UndoResult> results;
  {
    auto held = lock(log());
    ASSERT_TRUE(held.ok());
    undo = std::thread([&] {
      auto undone = undo_entries(dir(), 1);
      EXPECT_TRUE(undone.ok());
      if (undone.ok()) results = undone.value();
      finished = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(finished) << "the undo went ahead while another process held the log";
    // Recorded while the undo waits: it must survive the undo's write-back.
    ASSERT_TRUE(journal::record_action(held.value(), log(), journal::ActionKind::RunFix, "t", "h1", "r",
                                       std::nullopt)
                    .ok());
  }
  undo.join();
  // The undo read the log only once the lock was free: the newest entry it
  // walked is the action recorded meanwhile, which stays as it stands.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].number, 3u);
  EXPECT_TRUE(std::holds_alternative<journal::outcome::NotReversible>(results[0].outcome));
  const auto book = load();
  ASSERT_EQ(book.entries.size(), 3u);
  EXPECT_EQ(std::vector<bool>({book.entries[0].reverted, book.entries[1].reverted, book.entries[2].reverted}),
            std::vector<bool>({false, false, false}));
  EXPECT_TRUE(std::holds_alternative<journal::change::Action>(book.entries[2].change));
}

TEST_F(ChangesUndo, OnlyTheFilesAndKindsTheLogRecordsAreTakenBack) {
  // Entries the log never records, each naming something of the user's that
  // its revert would take away.
  const fs::path home = tmp_.path() / "home";
  const fs::path user_key = home / ".ssh" / "id_ed25519";
  const fs::path notes = home / "notes.txt";
  const fs::path profile = home / ".profile";
  const fs::path empty = home / "projects" / "empty";
  write_file(user_key, "PRIVATE\n");
  write_file(user_key.string() + ".pub", "ssh-ed25519 AAAAmine me@x\n");
  write_file(notes, "mine\n");
  write_file(profile, "export A=1\n");
  fs::create_directories(empty);
  const struct {
    const char* what;
    Entry entry;
    std::string reason;
  } cases[] = {
      {"the user's key pair",
       {journal::change::EnsureResource{journal::ResourceKind::SshKeyPair, user_key.string(), "me@x"},
        journal::prior::ResourceCreated{}, false},
       "not a change the change log records"},
      {"a file of known contents",
       {journal::change::WriteFile{notes, "mine\n"}, journal::prior::File{}, false},
       "not a file the change log records"},
      {"a file reached through ..",
       {journal::change::WriteFile{dir() / ".." / "home" / "notes.txt", "mine\n"}, journal::prior::File{}, false},
       "not a file the change log records"},
      {"a line of any file",
       {journal::change::EnsureLine{profile, "export A=1", ""}, journal::prior::Line{}, false},
       "not a change the change log records"},
      {"empty directories anywhere",
       {journal::change::EnsureDir{empty}, journal::prior::DirsCreated{{home / "projects", empty}}, false},
       "not a change the change log records"},
  };
  for (const auto& c : cases) {
    fs::create_directories(dir());
    auto book = journal::Journal::create();
    book.entries.push_back(c.entry);
    ASSERT_TRUE(book.save(log()).ok());
    auto [code, text] = run([&] { return changes_undo_command(paths(), render::ColorMode::Never, 1, false); });
    EXPECT_EQ(code, 1) << c.what;
    EXPECT_EQ(text, fmt::format("yarvo: warning: kept: {} ({})\n", describe_entry(c.entry), c.reason)) << c.what;
    // Left alone, it was not undone: it stays active like any entry kept.
    auto rows = list_rows(dir());
    ASSERT_TRUE(rows.ok()) << c.what;
    ASSERT_EQ(rows.value().size(), 1u) << c.what;
    EXPECT_FALSE(rows.value()[0].reverted) << c.what;
  }
  EXPECT_EQ(read_file(user_key), "PRIVATE\n");
  EXPECT_EQ(read_file(user_key.string() + ".pub"), "ssh-ed25519 AAAAmine me@x\n");
  EXPECT_EQ(read_file(notes), "mine\n");
  EXPECT_EQ(read_file(profile), "export A=1\n");
  EXPECT_TRUE(fs::is_directory(empty));

  // A file of the configuration folder that the undo created goes.
  ASSERT_TRUE(write_recorded(dir() / "config.toml", "[[host]]\n").ok());
  auto undone = undo_entries(dir(), 1);
  ASSERT_TRUE(undone.ok());
  ASSERT_EQ(undone.value().size(), 1u);
  EXPECT_EQ(undone.value()[0].outcome, journal::RevertOutcome(journal::outcome::Restored{}));
  EXPECT_FALSE(fs::exists(dir() / "config.toml"));
}

}  // namespace
}  // namespace yarvo::changelog
