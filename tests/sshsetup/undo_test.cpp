// Which change-log entries an undo settles as the finishing step's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config.hpp"
#include "config_edit.hpp"
#include "render_capture.hpp"
#include "sshsetup/undo.hpp"
#include "support/process.hpp"
#include "support/sshd_fixture.hpp"

namespace yarvo::sshsetup {
namespace {

namespace fs = std::filesystem;

// Walks hand-made logs through `finishing_entries_end`; no file is read, so the paths need not
// exist.
TEST(SshUndoFinishingEntries, OnlyTheFinishingStepsOwnWritesBackToBack) {
  const fs::path cfg = "/c/config.toml";
  const fs::path kh = "/c/known_hosts";
  const auto write = [](const fs::path& path) {
    return journal::Entry{journal::change::WriteFile{path, "x"}, journal::prior::File{std::nullopt}, false};
  };
  // A fix that was run is not a file write. At the start it leaves nothing to settle, and after
  // the run it marks where to stop.
  const journal::Entry action{journal::change::Action{journal::ActionKind::RunFix, "t", "h", "r", std::nullopt},
                              journal::prior::Action{1}, false};
  const journal::Entry cfg_w = write(cfg), kh_w = write(kh), other = write("/c/other");
  struct Case {
    const char* name;
    std::vector<journal::Entry> entries;
    std::size_t from;
    // `host_added` allows `known_hosts` writes followed by one config write, `identity_set` a
    // single config write. With neither set, even a config write right at `from` is left alone.
    bool host_added, identity_set;
    std::size_t end;
  };
  // With `identity_set` and two config writes in a row the end is 1, so the second edit stays in
  // the log as the user's own. A write to another file at the start gives 0, even with a config
  // write right behind it.
  const std::vector<Case> cases = {
      {"added host: pin, config, then a fix", {kh_w, cfg_w, action}, 0, true, false, 2},
      {"added host: old pin dropped first", {action, kh_w, kh_w, cfg_w}, 1, true, false, 4},
      {"a later host add stays", {kh_w, cfg_w, kh_w, cfg_w}, 0, true, false, 2},
      {"identity set: one config write", {cfg_w, cfg_w}, 0, false, true, 1},
      {"neither flag: nothing", {cfg_w}, 0, false, false, 0},
      {"something else at the start", {action, kh_w, cfg_w}, 0, true, false, 0},
      {"another file", {other, cfg_w}, 0, false, true, 0},
      {"past the end", {cfg_w}, 3, false, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    journal::Journal log;
    log.entries = c.entries;
    EXPECT_EQ(finishing_entries_end(log, c.from, cfg, kh, c.host_added, c.identity_set), c.end);
  }
}

// A native Windows helper's record: no helper journal, so no ssh call (the
// address is dead); only the identity the setup set leaves config.toml.
TEST(SshUndoWithoutHelperChanges, NoCallAndOnlyTheIdentityGoes) {
  testing::TempDir dir("yarvo-undo");
  testing::CapturedConsole console;
  const Paths paths{dir.path() / "config", dir.path() / "state", std::nullopt};
  const fs::path config_file = dir.path() / "config" / "config.toml";
  testing::write_file(config_file, "# mine\n[[host]]\nname = \"w1\"\nos = \"windows\"\nuser = \"u\"\n");
  ASSERT_TRUE(config::set_host_identity(config_file, "w1", std::string("/k/id_ed25519")).ok());
  Record record;
  record.host = "w1";
  record.address = "127.0.0.1";
  record.port = testing::dead_port();
  record.identity = "/k/id_ed25519";
  // Both journals are without entries, so the identity in the config file is all there is to take
  // back.
  record.local = journal::Journal::create();
  record.remote = journal::Journal::create();
  // This flag and the start index below belong together: the flag says a config write is to be
  // settled, the index where in the log it stands.
  record.identity_set = true;
  record.changes_from = 0;
  ASSERT_TRUE(write_record(record_path(paths, "w1"), record).ok());

  // Asked for in capitals on purpose; the record's file name is lowered, so `W1` leads to the
  // record of `w1`.
  auto undone = undo_setup(paths, render::ColorMode::Never, "W1");
  ASSERT_TRUE(undone.ok()) << undone.error().fmt_display();
  EXPECT_EQ(console.err.contents(), "yarvo: done: undid the ssh setup of W1\n");
  // Only the identity line goes. The comment and the other keys of the host entry have to come
  // through unchanged.
  EXPECT_EQ(testing::read_file(config_file), "# mine\n[[host]]\nname = \"w1\"\nos = \"windows\"\nuser = \"u\"\n");
  EXPECT_FALSE(fs::exists(record_path(paths, "w1")));
  EXPECT_FALSE(fs::exists(dir.path() / "config" / "changes.json")) << "both edits settled, nothing else active";
}

}  // namespace
}  // namespace yarvo::sshsetup
