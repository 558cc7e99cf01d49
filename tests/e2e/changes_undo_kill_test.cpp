// `yarvo changes undo --all` killed part way, as the built binary: the log
// must say exactly which entries were taken back, so that the rerun takes
// back the rest and keeps nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/changelog.hpp"
#include "journal/journal.hpp"
#include "support/yarvo_binary.hpp"

namespace yarvo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_file;
using testing::write_file;

constexpr std::uint32_t kKilled = 128 + 9;

class ChangesUndoKilled : public testing::YarvoBinary {
 protected:
  fs::path config() const { return config_dir() / "config.toml"; }
  fs::path known() const { return config_dir() / "known_hosts"; }

  static std::string config_text(int version) { return "# version " + std::to_string(version) + "\n"; }
  static std::string known_text(int version) { return "yarvo-h" + std::to_string(version) + " ssh-ed25519 AAAA\n"; }

  // config.toml and known_hosts rewritten `versions` times each through the
  // change log, alternately; the log holds 2 * versions entries.
  void record_rewrites(int versions) const {
    fs::remove(changelog::log_in(config_dir()));
    write_file(config(), config_text(0));
    write_file(known(), known_text(0));
    for (int v = 1; v <= versions; ++v) {
      ASSERT_TRUE(changelog::write_recorded(config(), config_text(v)).ok());
      ASSERT_TRUE(changelog::write_recorded(known(), known_text(v)).ok());
    }
  }
};

TEST_F(ChangesUndoKilled, EachEntryIsSavedAsItIsTakenBackSoTheRerunFinishesCleanly) {
  constexpr int kVersions = 3;
  constexpr std::size_t kEntries = 2 * kVersions;
  for (const std::size_t killed_after : {1u, 2u, 5u}) {
    record_rewrites(kVersions);
    const std::string recorded = read_file(changelog::log_in(config_dir()));
    auto killed = yarvo({"changes", "undo", "--all"},
                        {{"YARVO_TEST_KILL_AT", "reverted-entry#" + std::to_string(killed_after)}});
    ASSERT_EQ(killed.status, kKilled) << killed.err;

    // The newest `killed_after` entries are taken back and marked so; the
    // files are where the entries before them left them. The marks are kept
    // beside the log, which the walk does not rewrite entry by entry.
    EXPECT_EQ(read_file(changelog::log_in(config_dir())), recorded) << killed_after;
    auto log = changelog::read(config_dir());
    ASSERT_TRUE(log.ok()) << log.error().fmt_display();
    ASSERT_EQ(log.value().entries.size(), kEntries);
    for (std::size_t i = 0; i < kEntries; ++i) {
      EXPECT_EQ(log.value().entries[i].reverted, i >= kEntries - killed_after)
          << "entry " << i + 1 << " after a kill past " << killed_after;
    }
    const std::size_t kept = kEntries - killed_after;
    EXPECT_EQ(read_file(config()), config_text(static_cast<int>((kept + 1) / 2))) << killed_after;
    EXPECT_EQ(read_file(known()), known_text(static_cast<int>(kept / 2))) << killed_after;
    // The listing sees the marks too.
    auto listed = yarvo({"changes"});
    EXPECT_EQ(listed.status, 0u) << listed.err;
    EXPECT_EQ(testing::count_of(listed.out, " undone "), killed_after) << listed.out;
    EXPECT_EQ(testing::count_of(listed.out, " active "), kept) << listed.out;

    auto rerun = yarvo({"changes", "undo", "--all"});
    EXPECT_EQ(rerun.status, 0u) << rerun.err;
    EXPECT_THAT(rerun.err, Not(HasSubstr("kept:")));
    EXPECT_EQ(testing::count_of(rerun.err, "yarvo: done: undone: wrote "), kept) << rerun.err;
    EXPECT_EQ(read_file(config()), config_text(0));
    EXPECT_EQ(read_file(known()), known_text(0));
    EXPECT_FALSE(fs::exists(changelog::log_in(config_dir())));
    EXPECT_FALSE(fs::exists(config_dir() / "changes.json.marks"));
  }
}

// Killed after an entry's file was written back but before its mark was
// kept: the rerun finds that file already holding what the entry found
// there, counts the entry as undone and takes back the rest.
TEST_F(ChangesUndoKilled, AnEntryWrittenBackButNotMarkedCountsAsUndoneOnTheRerun) {
  constexpr int kVersions = 3;
  constexpr std::size_t kEntries = 2 * kVersions;
  for (const std::size_t killed_at : {1u, 2u, 6u}) {
    record_rewrites(kVersions);
    auto killed = yarvo({"changes", "undo", "--all"},
                        {{"YARVO_TEST_KILL_AT", "reverted-unmarked#" + std::to_string(killed_at)}});
    ASSERT_EQ(killed.status, kKilled) << killed.err;
    // The entry being undone is written back, but only the ones before it
    // are marked.
    const std::size_t written_back = killed_at;
    const std::size_t left = kEntries - written_back;
    EXPECT_EQ(read_file(config()), config_text(static_cast<int>((left + 1) / 2))) << killed_at;
    EXPECT_EQ(read_file(known()), known_text(static_cast<int>(left / 2))) << killed_at;

    auto rerun = yarvo({"changes", "undo", "--all"});
    EXPECT_EQ(rerun.status, 0u) << rerun.err;
    EXPECT_THAT(rerun.err, Not(HasSubstr("kept:")));
    EXPECT_EQ(testing::count_of(rerun.err, "yarvo: note: nothing to do: wrote "), 1u) << rerun.err;
    EXPECT_EQ(testing::count_of(rerun.err, "yarvo: done: undone: wrote "), left) << rerun.err;
    EXPECT_EQ(read_file(config()), config_text(0));
    EXPECT_EQ(read_file(known()), known_text(0));
    EXPECT_FALSE(fs::exists(changelog::log_in(config_dir())));
  }
}

}  // namespace
}  // namespace yarvo
