/*
 * Exercises a change log kept beside the files it describes: writes and edits that record the
 * previous text, recorded actions, settling, withdrawing, counting, listing and undoing. Each test
 * works in its own temporary directory, calls the changelog functions, then reads the log back
 * through the journal loader to compare entries and reverted flags. An entry is active until its
 * reverted flag is set; several tests expect the log file to disappear once no active entry
 * remains. The last two tests cover the size limits, where old settled entries are trimmed or a
 * write is refused.
 */
#include "config/changelog.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "journal/journal.hpp"
#include "config/state.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"

namespace yarvo::changelog {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

journal::Journal load_log(const fs::path& dir) {
  auto loaded = journal::Journal::load(log_in(dir));
  // EXPECT is used because ASSERT can't return from a function with a result. After a failed load
  // the caller gets an empty journal, so its own size checks stop it.
  EXPECT_TRUE(loaded.ok()) << (loaded.ok() ? "" : loaded.error().display());
  return loaded.ok() ? loaded.value() : journal::Journal{};
}

// A log whose entries are file writes with the given reverted flags.
void make_log(const fs::path& dir, const std::vector<bool>& reverted) {
  // Saves the journal directly, without going through the changelog functions, so a test can start
  // from any mix of flags. Each entry's text is its index, which keeps entries distinct, and the
  // file "f" itself is not created.
  journal::Journal book = journal::Journal::create();
  for (std::size_t i = 0; i < reverted.size(); ++i) {
    book.entries.push_back({journal::change::WriteFile{dir / "f", std::to_string(i)},
                               journal::prior::File{std::nullopt}, reverted[i]});
  }
  ASSERT_TRUE(book.save(log_in(dir)).ok());
}

// Flags come back in log order, so a comparison also catches a missing or extra entry.
std::vector<bool> reverted_flags(const journal::Journal& book) {
  std::vector<bool> flags;
  for (const auto& entry : book.entries) flags.push_back(entry.reverted);
  return flags;
}

TEST(ChangelogWriteRecorded, RecordsThePreviousTextBeforeReplacing) {
  TempDir dir;
  const fs::path file = dir.path() / "config.toml";
  write_file(file, "old\r\n");
  // A mode other than the usual default shows that replacing the text keeps the file's
  // permissions.
  fs::permissions(file, fs::perms(0640));
  ASSERT_TRUE(write_recorded(file, "new\n").ok());
  EXPECT_EQ(read_file(file), "new\n");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask, fs::perms(0640));
  const auto book = load_log(dir.path());
  ASSERT_EQ(book.entries.size(), 1u);
  EXPECT_EQ(book.entries[0].change, journal::Change(journal::change::WriteFile{file, "new\n"}));
  // The prior text must keep its CRLF byte for byte, or an undo could not restore the file
  // exactly.
  EXPECT_EQ(book.entries[0].prior, journal::Prior(journal::prior::File{"old\r\n"}));
  EXPECT_FALSE(book.entries[0].reverted);
  // Pins the log's layout on disk: indented JSON that opens with the id and has no final line
  // feed.
  const std::string text = read_file(log_in(dir.path()));
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.find("{\n  \"id\": "), 0u);
}

TEST(ChangelogWriteRecorded, MissingFileRecordsNullPriorAndCreatesIt) {
  TempDir dir;
  // The parent directory does not exist yet, so the write has to create it. The log then belongs
  // in "sub", next to the file, not in the directory above.
  const fs::path file = dir.path() / "sub" / "known_hosts";
  ASSERT_TRUE(write_recorded(file, "line\n").ok());
  EXPECT_EQ(read_file(file), "line\n");
  const auto book = load_log(dir.path() / "sub");
  ASSERT_EQ(book.entries.size(), 1u);
  // A null prior says the file was absent, which is different from a file that was there but
  // empty.
  EXPECT_EQ(book.entries[0].prior, journal::Prior(journal::prior::File{std::nullopt}));
}

TEST(ChangelogWriteRecorded, SameTextRecordsNothingAndCreatesNoLog) {
  TempDir dir;
  const fs::path file = dir.path() / "config.toml";
  write_file(file, "same\n");
  // The capture has to exist before the call whose messages it is to collect.
  testing::LogCapture capture;
  ASSERT_TRUE(write_recorded(file, "same\n").ok());
  EXPECT_NE(capture.text().find("unchanged; nothing to record"), std::string::npos);
  EXPECT_FALSE(fs::exists(log_in(dir.path())));
  EXPECT_FALSE(fs::exists(log_in(dir.path()).string() + ".lock"));
}

TEST(ChangelogWriteRecorded, RefusalsLeaveFileAndLogAlone) {
  struct Case {
    const char* name;
    std::string old_bytes;  // empty: no file
    std::string log_text;   // empty: no log
    std::string new_bytes;
    std::string message;  // with DIR for the directory
  };
  // The index in a message is the offset of the first bad byte. In "ab\xe2\x82" the two letters
  // take 0 and 1, and at 2 a three-byte character starts that lacks its last byte, so it counts as
  // incomplete and not invalid.
  const std::vector<Case> cases = {
      {"new bytes not text", "old", "", std::string("a\xff", 2),
       "DIR/f would not be text: invalid utf-8 sequence of 1 bytes from index 1"},
      {"new bytes cut off", "old", "", std::string("ab\xe2\x82", 4),
       "DIR/f would not be text: incomplete utf-8 byte sequence from index 2"},
      {"old bytes not text", std::string("\xc3(", 2), "", "new",
       "cannot read DIR/f: Invalid or incomplete multibyte or wide character"},
      {"log not a journal", "old", "[1]", "new", "change log DIR/changes.json: journal json error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir.path() / "f";
    write_file(file, c.old_bytes);
    if (!c.log_text.empty()) write_file(log_in(dir.path()), c.log_text);
    auto result = write_recorded(file, c.new_bytes);
    ASSERT_FALSE(result.ok());
    std::string expected = c.message;
    // The temporary path is known only at run time, so it replaces the single DIR in the message.
    expected.replace(expected.find("DIR"), 3, dir.path().string());
    // Compares just the beginning, as the JSON parser's own detail follows the last case's
    // message.
    EXPECT_EQ(result.error().fmt_display().substr(0, expected.size()), expected);
    // A refusal must come before any change: the old bytes stay, no log appears where there was
    // none, and a log that could not be parsed is left as it was.
    EXPECT_EQ(read_file(file), c.old_bytes);
    if (c.log_text.empty()) {
      EXPECT_FALSE(fs::exists(log_in(dir.path())));
    } else {
      EXPECT_EQ(read_file(log_in(dir.path())), c.log_text);
    }
  }
}

TEST(ChangelogEditRecorded, RefusedOrEmptyEditLeavesNoTrace) {
  TempDir dir;
  const fs::path file = dir.path() / "f";
  // The callback receives the current text and decides the outcome: an error is handed back to the
  // caller, an empty optional means there is nothing to write, and a string becomes the new text.
  auto refused = edit_recorded(file, [](const std::optional<std::string>&) -> Result<std::optional<std::string>> {
    return Error(Error::Usage{"no"});
  });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().fmt_display(), "no");
  auto nothing = edit_recorded(file, [](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
    EXPECT_FALSE(current.has_value());
    return std::optional<std::string>();
  });
  ASSERT_TRUE(nothing.ok());
  // Checked after both calls, so neither may leave a file, a log or a lock file behind.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(ChangelogEditRecorded, ConcurrentEditsLoseNothing) {
  TempDir dir;
  const fs::path file = dir.path() / "lines";
  constexpr int kPerThread = 15;
  auto worker = [&](char tag) {
    for (int i = 0; i < kPerThread; ++i) {
      // Each edit appends to the text it is given, so reading, changing and writing have to be one
      // exclusive step. If both threads could start from the same text, the later write would drop
      // the other's line.
      auto result = edit_recorded(file, [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
        return std::optional<std::string>(current.value_or("") + tag + std::to_string(i) + "\n");
      });
      EXPECT_TRUE(result.ok());
    }
  };
  std::thread a(worker, 'a');
  std::thread b(worker, 'b');
  a.join();
  b.join();
  const std::string text = read_file(file);
  for (char tag : {'a', 'b'}) {
    for (int i = 0; i < kPerThread; ++i) {
      // The line feed in the search text keeps a1 from matching inside a11.
      EXPECT_NE(text.find(std::string(1, tag) + std::to_string(i) + "\n"), std::string::npos);
    }
  }
  // Two threads with 15 edits make 30 entries, so the log's own updates must not overwrite each
  // other either.
  EXPECT_EQ(load_log(dir.path()).entries.size(), 2u * kPerThread);
}

TEST(ChangelogCount, CountsEveryEntryAndNeverCreatesALog) {
  TempDir dir;
  auto none = entry_count(dir.path());
  ASSERT_TRUE(none.ok());
  // A missing log counts as zero entries and not as an error.
  EXPECT_EQ(none.value(), 0u);
  EXPECT_TRUE(fs::is_empty(dir.path()));
  make_log(dir.path(), {false, true, false});
  auto three = entry_count(dir.path());
  ASSERT_TRUE(three.ok());
  // The reverted entry in the middle counts too, since positions refer to the whole log.
  EXPECT_EQ(three.value(), 3u);
}

TEST(ChangelogCount, AnythingButAMissingLogIsAnError) {
  TempDir dir;
  // A log path that cannot be examined: its directory is a file.
  write_file(dir.path() / "notadir", "x");
  auto count = entry_count(dir.path() / "notadir");
  ASSERT_FALSE(count.ok());
  EXPECT_TRUE(count.error().is<Error::Journal>());
  // Settling must report this as well, and not take it for a missing log, which would succeed with
  // nothing to do.
  auto settled = settle_from(dir.path() / "notadir", 0);
  ASSERT_FALSE(settled.ok());
  EXPECT_TRUE(settled.error().is<Error::Journal>());
}

TEST(ChangelogSettle, MarksFromThePositionOn) {
  struct Case {
    const char* name;
    std::vector<bool> before;
    std::size_t from;
    std::vector<bool> after;  // empty: the log is deleted
  };
  // Positions start at zero. From 2 in a log of five, entries 2, 3 and 4 are marked; the log
  // survives only if an earlier one is still active. A position past the end marks nothing and
  // still succeeds, and a log with no active entry is deleted even when the call marked nothing.
  const std::vector<Case> cases = {
      {"middle, earlier active", {false, false, false, false, false}, 2, {false, false, true, true, true}},
      {"middle, earlier reverted", {true, true, false, false, false}, 2, {}},
      {"zero marks all", {false, true, false}, 0, {}},
      {"past the end, active kept", {false, true}, 5, {false, true}},
      {"at the end, none active", {true, true}, 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    make_log(dir.path(), c.before);
    testing::LogCapture capture;
    ASSERT_TRUE(settle_from(dir.path(), c.from).ok());
    // The message is expected in each case, including those where no flag changes.
    EXPECT_NE(capture.text().find("change log entries settled by an exact inverse"), std::string::npos);
    if (c.after.empty()) {
      EXPECT_FALSE(fs::exists(log_in(dir.path())));
    } else {
      EXPECT_EQ(reverted_flags(load_log(dir.path())), c.after);
    }
  }
}

TEST(ChangelogSettle, AnUpperBoundLeavesLaterEntriesActive) {
  struct Case {
    const char* name;
    std::vector<bool> before;
    std::size_t from, to;
    std::vector<bool> after;  // empty: the log is deleted
  };
  // The upper bound is exclusive: from 1 to 3 marks entries 1 and 2 and leaves 3 active. A bound
  // of 9 in a log of three simply reaches the end. In the last case the entries outside the range
  // were already reverted, so marking the two inside empties the log of active ones and it is
  // deleted.
  const std::vector<Case> cases = {
      {"a group in the middle", {false, false, false, false}, 1, 3, {false, true, true, false}},
      {"the bound past the end", {false, false, false}, 1, 9, {false, true, true}},
      {"the last active ones", {true, false, false, true}, 1, 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    make_log(dir.path(), c.before);
    ASSERT_TRUE(settle_from(dir.path(), c.from, c.to).ok());
    if (c.after.empty()) {
      EXPECT_FALSE(fs::exists(log_in(dir.path())));
    } else {
      EXPECT_EQ(reverted_flags(load_log(dir.path())), c.after);
    }
  }
}

TEST(ChangelogSettle, NoLogIsNothingToSettle) {
  TempDir dir;
  ASSERT_TRUE(settle_from(dir.path(), 0).ok());
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(ChangelogRecordAction, CreatesDirectoryAndLogWithTheTime) {
  TempDir dir;
  const fs::path where = dir.path() / "a" / "b";
  // The clock is read before and after the calls, so the recorded time is checked against a range.
  // Equal values pass, because the calls may finish within one second.
  const auto before = state::now_unix_secs();
  ASSERT_TRUE(changelog::record_action(where, journal::ActionKind::RunFix, "t", "h", "r", "undo it").ok());
  ASSERT_TRUE(changelog::record_action(where, journal::ActionKind::ActivateSshd, "t2", "h2", "r2", std::nullopt).ok());
  const auto book = load_log(where);
  ASSERT_EQ(book.entries.size(), 2u);
  EXPECT_EQ(book.entries[0].change,
            journal::Change(journal::change::Action{journal::ActionKind::RunFix, "t", "h", "r", "undo it"}));
  const auto* prior = std::get_if<journal::prior::Action>(&book.entries[1].prior);
  // Must stop the test here, as the pointer is null if the entry holds another kind of prior and
  // is dereferenced next.
  ASSERT_NE(prior, nullptr);
  EXPECT_GE(prior->at_unix_secs, before);
  EXPECT_LE(prior->at_unix_secs, state::now_unix_secs());
}

// A write of `bytes` characters, settled or not, whose prior text is as long.
journal::Entry big_write(const fs::path& file, std::size_t bytes, bool reverted) {
  // Both texts have the given length, so an entry takes about twice that many bytes in the log.
  return {journal::change::WriteFile{file, std::string(bytes, 'n')}, journal::prior::File{std::string(bytes, 'p')},
          reverted};
}

// A fix that changed nothing leaves no entry: the newest active record of
// that very action goes, a twin recorded earlier and every other entry stay,
// and a log left with nothing active goes too.
TEST(ChangelogWithdraw, TakesOutTheNewestActiveRecordOfThatActionOnly) {
  TempDir dir;
  const journal::change::Action fix{journal::ActionKind::RunFix, "install x", "h1", "doctor --fix", "undo x"};
  // Withdrawing when there is no log succeeds and does not create one.
  ASSERT_TRUE(withdraw_action(dir.path(), fix).ok());
  EXPECT_FALSE(fs::exists(log_in(dir.path())));

  make_log(dir.path(), {false});
  // With the write from make_log this gives four entries, the actions being for h1, h2 and h1 in
  // that order.
  for (const char* host : {"h1", "h2", "h1"}) {
    ASSERT_TRUE(changelog::record_action(dir.path(), fix.kind, fix.target, host, fix.reason, fix.undo).ok());
  }
  ASSERT_TRUE(withdraw_action(dir.path(), fix).ok());
  journal::Journal book = load_log(dir.path());
  ASSERT_EQ(book.entries.size(), 3u);
  std::vector<std::string> hosts;
  for (const auto& entry : book.entries) {
    if (const auto* action = std::get_if<journal::change::Action>(&entry.change)) hosts.push_back(action->host);
  }
  // The order shows which twin went: had the older h1 been taken out, the list would read h2, h1.
  EXPECT_EQ(hosts, (std::vector<std::string>{"h1", "h2"}));
  // Another reason is another action.
  journal::change::Action other = fix;
  other.reason = "doctor --fix, as root";
  // Finding no match is still a success, and the three entries stay.
  ASSERT_TRUE(withdraw_action(dir.path(), other).ok());
  EXPECT_EQ(load_log(dir.path()).entries.size(), 3u);

  TempDir alone;
  // The only other entry is already reverted, so once the action is withdrawn nothing active is
  // left and the log goes.
  make_log(alone.path(), {true});
  ASSERT_TRUE(changelog::record_action(alone.path(), fix.kind, fix.target, fix.host, fix.reason, fix.undo).ok());
  ASSERT_TRUE(withdraw_action(alone.path(), fix).ok());
  EXPECT_FALSE(fs::exists(log_in(alone.path())));
}

TEST(ChangelogBudget, SettledEntriesAreTrimmedOldestFirstAndNumbersStay) {
  TempDir dir;
  const fs::path config = dir.path() / "config.toml";
  constexpr std::size_t kMiB = 1u << 20;
  journal::Journal book = journal::Journal::create();
  // Three settled entries of about 4 MiB each put the log near 12 MiB, above the budget. Saving
  // the journal directly does not trim it, which the size check below confirms; trimming is left
  // to the next recorded write.
  book.entries = {big_write(config, 2 * kMiB, true), big_write(config, 2 * kMiB, true),
                  big_write(config, 1000, false), big_write(config, 2 * kMiB, true), big_write(config, 10, false)};
  ASSERT_TRUE(book.save(log_in(dir.path())).ok());
  ASSERT_GT(fs::file_size(log_in(dir.path())), kLogBudget);
  // The file holds the text of the last entry, so the new write records those ten characters as
  // its prior and the undo at the end can bring them back.
  write_file(config, std::string(10, 'n'));

  ASSERT_TRUE(write_recorded(config, "[[host]]\n").ok());
  EXPECT_LE(fs::file_size(log_in(dir.path())), kLogBudget);
  const auto trimmed = load_log(dir.path());
  // The settled entries before the first active one are gone, counted; the
  // one behind it keeps its place without its texts; the active ones and the
  // new one are whole.
  EXPECT_EQ(trimmed.trimmed_entries, 2u);
  // Five entries less the two trimmed, plus the new one.
  ASSERT_EQ(trimmed.entries.size(), 4u);
  EXPECT_EQ(trimmed.entries[0], book.entries[2]);
  EXPECT_EQ(trimmed.entries[1],
            (journal::Entry{journal::change::WriteFile{config, ""}, journal::prior::File{}, true}));
  EXPECT_EQ(trimmed.entries[2], book.entries[4]);
  EXPECT_EQ(trimmed.entries[3].change, journal::Change(journal::change::WriteFile{config, "[[host]]\n"}));
  EXPECT_EQ(read_file(config), "[[host]]\n");

  // Numbers count the trimmed entries: the count, the listing and a settle
  // from a number taken before the trimming all name the same entries.
  auto count = entry_count(dir.path());
  ASSERT_TRUE(count.ok());
  // Two trimmed entries plus four kept.
  EXPECT_EQ(count.value(), 6u);
  auto rows = list_rows(dir.path());
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows.value().size(), 4u);
  // A row's number starts at one and includes the trimmed entries: the first kept row is 2 + 0 + 1
  // = 3, the last 2 + 3 + 1 = 6.
  EXPECT_EQ(rows.value()[0].number, 3u);
  EXPECT_EQ(rows.value()[3].number, 6u);
  // These positions start at zero and also include the trimmed entries. Position 4 less the two
  // trimmed is index 2 of the kept ones, so that flag turns true; index 1 was reverted before.
  ASSERT_TRUE(settle_from(dir.path(), 4, 5).ok());
  EXPECT_EQ(reverted_flags(load_log(dir.path())), (std::vector<bool>{false, true, true, false}));
  // Undoing one entry takes the newest active one, number 6, and puts its prior text back.
  auto undone = undo_entries(dir.path(), 1);
  ASSERT_TRUE(undone.ok());
  ASSERT_EQ(undone.value().size(), 1u);
  EXPECT_EQ(undone.value()[0].number, 6u);
  EXPECT_EQ(read_file(config), std::string(10, 'n'));
}

TEST(ChangelogBudget, TooLargeALogSaysWhatToDo) {
  TempDir dir;
  const fs::path config = dir.path() / "config.toml";
  constexpr std::size_t kMiB = 1u << 20;
  write_file(config, "mine\n");
  const std::string advice =
      "move it aside to start a new one (the changes it records can then no longer be undone with `yarvo changes "
      "undo`)";

  // Changes not undone fill the log: the next write is refused before the
  // file is touched, and the log stays readable as it is.
  journal::Journal book = journal::Journal::create();
  // The texts add up to 7 MiB, 4 from the first entry and 3 from the second, which is just below
  // the budget. Both are active, so there is nothing that may be trimmed.
  book.entries = {big_write(config, 2 * kMiB, false), big_write(config, kMiB + kMiB / 2, false)};
  ASSERT_TRUE(book.save(log_in(dir.path())).ok());
  const std::string before = read_file(log_in(dir.path()));
  ASSERT_LT(before.size(), kLogBudget);
  // Another 1.5 MiB would bring the log to about 8.5 MiB, so the write is refused.
  auto refused = write_recorded(config, std::string(kMiB + kMiB / 2, 'x'));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().fmt_display(),
            "change log " + log_in(dir.path()).string() + " would grow past 8 MiB with changes that are not undone; " +
                advice + ", then run this again");
  EXPECT_EQ(read_file(config), "mine\n");
  EXPECT_EQ(read_file(log_in(dir.path())), before);
  EXPECT_TRUE(list_rows(dir.path()).ok());

  // A log grown past what yarvo reads (by an older version) says the same.
  write_file(log_in(dir.path()), std::string(17 * kMiB, ' '));
  // The spaces are no valid JSON either, but the size is what must be reported. Listing, writing
  // and undoing are each expected to give this same message, and the configuration file keeps its
  // text.
  const std::string too_large =
      "change log " + log_in(dir.path()).string() + " is larger than 16 MiB, more than yarvo reads; " + advice;
  auto listed = list_rows(dir.path());
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().fmt_display(), too_large);
  auto written = write_recorded(config, "x");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().fmt_display(), too_large);
  auto undone = undo_entries(dir.path(), 1);
  ASSERT_FALSE(undone.ok());
  EXPECT_EQ(undone.error().fmt_display(), too_large);
  EXPECT_EQ(read_file(config), "mine\n");
}

}  // namespace
}  // namespace yarvo::changelog
