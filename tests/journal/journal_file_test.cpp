/*
 * Exercises saving, loading and recording the journal on the real file system, each test in its
 * own temporary directory. Saving goes through a neighbouring file, the journal's path plus .tmp,
 * which must be gone after success; a failed save must leave the previous journal in place.
 * Loading sorts failures into Io and Json. Recording loads what is there, appends one entry and
 * saves, and the last test lets two processes do so at once.
 */
#include "journal/journal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "journal/events.hpp"
#include "support/process.hpp"

namespace yarvo::journal {
namespace {

using yarvo::testing::TempDir;
using yarvo::testing::read_file;
using yarvo::testing::write_file;

// Its prior state holds a list, so a round trip covers nested data as well as plain fields.
Journal sample() {
  Journal journal = Journal::create();
  journal.entries.push_back({change::EnsureDir{"/a"}, prior::DirsCreated{{"/a"}}, false});
  return journal;
}

TEST(JournalFile, SaveWritesPrettyJsonWithoutFinalNewlineAndLoadsBack) {
  TempDir dir;
  const auto path = dir.path() / "changes.json";
  const Journal journal = sample();
  ASSERT_TRUE(journal.save(path));
  const std::string text = read_file(path);
  EXPECT_EQ(text.back(), '}');
  // The text starts with a brace at 0 and a line feed at 1. Searching from 2 skips that line feed
  // and finds the end of the id line, so the comparison covers exactly the first two lines.
  EXPECT_EQ(text.substr(0, text.find('\n', 2) + 1), "{\n  \"id\": \"" + journal.id + "\",\n");
  auto loaded = Journal::load(path);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded.value(), journal);
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
}

TEST(JournalFile, StaleTemporaryFileIsReplaced) {
  TempDir dir;
  const auto path = dir.path() / "changes.json";
  // Looks like the remains of a save that was cut short. It must neither block the next save nor
  // end up in the journal.
  write_file(path.string() + ".tmp", "half written");
  ASSERT_TRUE(sample().save(path));
  EXPECT_TRUE(Journal::load(path));
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
}

TEST(JournalFile, DirectoryInTheTemporaryPathFailsNamingTheJournal) {
  TempDir dir;
  const auto path = dir.path() / "changes.json";
  write_file(path, "previous");
  // A directory with something in it can be neither opened for writing nor removed as a file, so
  // the save fails before it can replace the journal.
  std::filesystem::create_directories(path.string() + ".tmp/inside");
  auto saved = sample().save(path);
  ASSERT_FALSE(saved);
  const auto* io = saved.error().get_if<JournalError::Io>();
  ASSERT_NE(io, nullptr);
  // The error names the journal, the path the caller knows, and not the temporary file that caused
  // it.
  EXPECT_EQ(io->path, path);
  EXPECT_THAT(saved.error().display(), ::testing::StartsWith("journal i/o error on " + path.string() + ": "));
  // The old contents survive because the journal itself is not touched until the temporary file is
  // complete.
  EXPECT_EQ(read_file(path), "previous");
  EXPECT_TRUE(std::filesystem::is_directory(path.string() + ".tmp/inside"));
}

TEST(JournalFile, LoadFailuresAreIoOrJson) {
  TempDir dir;
  // Valid on its own, so the cases built from it can fail only because of what follows the first
  // object.
  const std::string good = sample().to_json_str().value();
  struct Case {
    std::string name;
    std::optional<std::string> contents;  // none: no file
    bool io;
  };
  // Bytes that are not UTF-8 count as a failure to read, like a missing file. Text that can be
  // read but is not exactly one JSON journal counts as Json.
  const Case cases[] = {
      {"missing", std::nullopt, true},
      {"not-utf8", std::string("{\"id\":\"\xff\"}"), true},
      {"trailing-text", good + "\n x", false},
      {"two-objects", good + good, false},
      {"not-json", "hello", false},
  };
  for (const auto& c : cases) {
    const auto path = dir.path() / c.name;
    if (c.contents) write_file(path, *c.contents);
    auto loaded = Journal::load(path);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().get_if<JournalError::Io>() != nullptr, c.io) << c.name;
    EXPECT_EQ(loaded.error().get_if<JournalError::Json>() != nullptr, !c.io) << c.name;
  }
  // White space after the object is accepted, so a journal that gained a final newline in an
  // editor still loads.
  write_file(dir.path() / "blank-lines", good + "\n\r\n\t \n");
  EXPECT_TRUE(Journal::load(dir.path() / "blank-lines"));
}

TEST(JournalFile, RecordingCreatesThenAppendsKeepingIdentity) {
  TempDir dir;
  const auto path = dir.path() / "changes.json";
  std::vector<std::string> events;
  events::set_sink([&](events::Level, std::string_view target, std::string_view message, const events::Fields& f) {
    // Keeps the recording events and drops the rest. The second field holds the debug form of the
    // change.
    if (message == "journal: recording a change") events.push_back(std::string(target) + " " + f.at(1).value);
  });
  // No journal exists yet, so this call creates one. The nullopt says that config.toml did not
  // exist before the write.
  ASSERT_TRUE(record_file_write(path, dir.path() / "config.toml", std::nullopt, "a = 1\n"));
  auto first = Journal::load(path);
  ASSERT_TRUE(first);
  ASSERT_EQ(first.value().entries.size(), 1u);
  EXPECT_EQ(first.value().entries[0],
            (Entry{change::WriteFile{dir.path() / "config.toml", "a = 1\n"}, prior::File{std::nullopt}, false}));

  ASSERT_TRUE(record_action(path, ActionKind::ActivateSshd, "sshd", "alpha", "apply", std::nullopt));
  // The sink refers to the local vector, so it is removed once the last recording is done.
  events::set_sink({});
  auto second = Journal::load(path);
  ASSERT_TRUE(second);
  ASSERT_EQ(second.value().entries.size(), 2u);
  // The second recording must extend the loaded journal. A fresh one would also hold an entry, but
  // under a new identity.
  EXPECT_EQ(second.value().id, first.value().id);
  EXPECT_EQ(second.value().created_unix_secs, first.value().created_unix_secs);
  const auto* at = std::get_if<prior::Action>(&second.value().entries[1].prior);
  ASSERT_NE(at, nullptr);
  // The time is taken while recording, so it can't be compared exactly; the lower bound rules out
  // an unset value such as 0.
  EXPECT_GT(at->at_unix_secs, 1700000000u);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1],
            "yarvo_journal::journal Action { kind: ActivateSshd, target: \"sshd\", host: \"alpha\", reason: "
            "\"apply\", undo: None }");
}

TEST(JournalFile, RecordingIntoABrokenJournalLeavesItUnchanged) {
  TempDir dir;
  const auto path = dir.path() / "changes.json";
  write_file(path, "{not json");
  // Recording has to load the journal before it can append. When that fails it must not save, or
  // the damaged but perhaps repairable text would be lost.
  auto recorded = record_change(path, change::EnsureDir{"/x"}, prior::Noop{});
  ASSERT_FALSE(recorded);
  EXPECT_NE(recorded.error().get_if<JournalError::Json>(), nullptr);
  EXPECT_EQ(read_file(path), "{not json");
}

TEST(JournalFile, OnlyAMissingJournalStartsAfresh) {
  TempDir dir;
  write_file(dir.path() / "file", "x");
  // The journal's directory is a file: the journal cannot be looked at, which
  // is an error, not a reason to start a new journal.
  auto recorded = record_change(dir.path() / "file" / "changes.json", change::EnsureDir{"/x"}, prior::Noop{});
  ASSERT_FALSE(recorded);
  EXPECT_NE(recorded.error().get_if<JournalError::Io>(), nullptr);
}

TEST(JournalFile, ConcurrentRecordersLoseNoEntry) {
  TempDir dir;
  const auto path = dir.path() / "changes.json";
  constexpr int kPerChild = 20;
  // Set before forking, so both children inherit a sink that discards their events.
  events::set_sink([](events::Level, std::string_view, std::string_view, const events::Fields&) {});
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = ::fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      for (int i = 0; i < kPerChild; ++i) {
        const std::string name = "/child" + std::to_string(c) + "/" + std::to_string(i);
        // _exit ends the child at once. A normal return would carry on with the test run in the
        // child, and exit would flush output buffers copied from the parent.
        if (!record_change(path, change::EnsureDir{name}, prior::Noop{})) ::_exit(1);
      }
      ::_exit(0);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    // Both children must have finished before the journal is loaded, or the count could be taken
    // too early.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  events::set_sink({});
  auto journal = Journal::load(path);
  ASSERT_TRUE(journal) << journal.error().display();
  // 2 children with 20 entries each make 40. If both loaded the same journal and saved in turn,
  // the later save would drop the other's entry and the count would fall short. The order of the
  // entries is left open.
  EXPECT_EQ(journal.value().entries.size(), 2u * kPerChild);
}

}  // namespace
}  // namespace yarvo::journal
