// Which change-log entries an undo settles as the finishing step's own.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/changelog.hpp"
#include "config/config_edit.hpp"
#include "cli/render_capture.hpp"
#include "setup/sshsetup/undo.hpp"
#include "support/process.hpp"
#include "support/sshd_fixture.hpp"

namespace yarvo::sshsetup {
namespace {

namespace fs = std::filesystem;

// `finishing_entries_end` returns the index just past the run of entries that belong to the
// finishing step. The run has to begin exactly at `from`, and the two flags decide which writes
// may be part of it.
TEST(SshUndoFinishingEntries, OnlyTheFinishingStepsOwnWritesBackToBack) {
  const fs::path cfg = "/c/config.toml";
  const fs::path kh = "/c/known_hosts";
  // These entries differ only in their path, so the path, the order and the flags alone decide
  // each case.
  const auto write = [](const fs::path& path) {
    return journal::Entry{journal::change::WriteFile{path, "x"}, journal::prior::File{std::nullopt}, false};
  };
  // An entry that is no file write, used to show that the run neither begins with it nor goes past
  // it.
  const journal::Entry action{journal::change::Action{journal::ActionKind::RunFix, "t", "h", "r", std::nullopt},
                              journal::prior::Action{1}, false};
  const journal::Entry cfg_w = write(cfg), kh_w = write(kh), other = write("/c/other");
  struct Case {
    const char* name;
    std::vector<journal::Entry> entries;
    std::size_t from;
    bool host_added, identity_set;
    // The end is exclusive, so a value equal to `from` means that no entry is settled.
    std::size_t end;
  };
  // In the second case the run starts at index 1, takes two `known_hosts` writes and the config
  // write, and ends at 4. In the third the first config write closes the run at 2, though the same
  // pair follows. A start past the end comes back unchanged: 3 for a log of one entry, not cut
  // down to 1.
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
  // The identity is set through the real config edit and not written by hand, so the undo meets
  // the file and the change log as a setup would leave them.
  ASSERT_TRUE(config::set_host_identity(config_file, "w1", std::string("/k/id_ed25519")).ok());
  Record record;
  record.host = "w1";
  record.address = "127.0.0.1";
  record.port = testing::dead_port();
  record.identity = "/k/id_ed25519";
  record.local = journal::Journal::create();
  record.remote = journal::Journal::create();
  record.identity_set = true;
  // The log starts empty in this fresh directory, so the identity edit above is its entry 0.
  record.changes_from = 0;
  ASSERT_TRUE(write_record(record_path(paths, "w1"), record).ok());

  // The record was saved for `w1` and is asked for as `W1`. It is found because the file name is
  // lowered, while the closing message repeats the name as it was typed.
  auto undone = undo_setup(paths, render::ColorMode::Never, "W1");
  ASSERT_TRUE(undone.ok()) << undone.error().fmt_display();
  EXPECT_EQ(console.err.contents(), "yarvo: done: undid the ssh setup of W1\n");
  // The file has to match its text from before the identity was set byte for byte, the user's
  // comment included.
  EXPECT_EQ(testing::read_file(config_file), "# mine\n[[host]]\nname = \"w1\"\nos = \"windows\"\nuser = \"u\"\n");
  EXPECT_FALSE(fs::exists(record_path(paths, "w1")));
  EXPECT_FALSE(fs::exists(dir.path() / "config" / "changes.json")) << "both edits settled, nothing else active";
}

TEST(SshUndoThisMachine, OnlyTheConfigFolderAndYarvosOwnPairAreTakenBack) {
  testing::TempDir dir("yarvo-undo");
  const Paths paths{dir.path() / "config", dir.path() / "state", std::nullopt};
  const fs::path home = dir.path() / "home";
  // This has the same file name as yarvo's own key below. Only the directory tells the two apart,
  // so the undo has to judge by the full path.
  const fs::path user_key = home / ".ssh" / "id_ed25519";
  const fs::path own = paths.config / "id_ed25519";
  // Type, key and comment. The cases below show that only the first two count: `AAAAmade renamed`
  // still is the same key, `AAAAother` is not.
  const std::string made = "ssh-ed25519 AAAAmade yarvo@laptop";
  // Without a public key the entry cannot say which key was made. For yarvo's own path the pair
  // then goes unchecked; for the user's path it stays either way.
  const auto pair = [](const fs::path& key, std::optional<std::string> public_key) {
    return journal::Entry{journal::change::EnsureResource{journal::ResourceKind::SshKeyPair, key.string(), "c"},
                          journal::prior::ResourceCreated{std::move(public_key)}, false};
  };
  // Each case puts one entry into the local journal. An entry is refused when its change names a
  // foreign path, and also when the change names the config folder but the directories it claims
  // to have created lie elsewhere.
  const struct {
    const char* what;
    journal::Entry entry;
    std::string pub;  // what id_ed25519.pub of the pair holds at the undo
    std::string kept;  // the reason it is left alone; empty when it goes
  } cases[] = {
      {"the user's own pair", pair(user_key, std::nullopt), made + "\n", "not a change ssh setup makes"},
      {"the user's pair with a key", pair(user_key, made), made + "\n", "not a change ssh setup makes"},
      {"empty directories elsewhere",
       {journal::change::EnsureDir{home / "work" / "empty"},
        journal::prior::DirsCreated{{home / "work", home / "work" / "empty"}}, false},
       "", "not a change ssh setup makes"},
      {"the config folder, claiming another directory",
       {journal::change::EnsureDir{paths.config}, journal::prior::DirsCreated{{home / "work"}}, false}, "",
       "not a change ssh setup makes"},
      {"a file of known contents",
       {journal::change::WriteFile{home / "notes.txt", "mine\n"}, journal::prior::File{}, false}, "",
       "not a change ssh setup makes"},
      {"yarvo's pair, replaced since", pair(own, made), "ssh-ed25519 AAAAother me@x\n",
       "key pair no longer holds the key it was made with"},
      {"yarvo's pair, holding its key", pair(own, made), made + "\n", ""},
      {"yarvo's pair, a comment edited", pair(own, made), "ssh-ed25519 AAAAmade renamed\n", ""},
      {"yarvo's pair, an entry from before keys were recorded", pair(own, std::nullopt), made + "\n", ""},
  };
  for (const auto& c : cases) {
    testing::CapturedConsole console;
    // `get_if` gives null for the directory and file entries. `key` then falls back to yarvo's own
    // pair, which those cases expect to survive, since no entry names it.
    const auto& resource = std::get_if<journal::change::EnsureResource>(&c.entry.change);
    const fs::path key = resource != nullptr ? fs::path(resource->name) : own;
    // Set up anew in each round, because a case that removes the pair leaves nothing for the next
    // one.
    testing::write_file(key, "PRIVATE\n");
    testing::write_file(key.string() + ".pub", c.pub.empty() ? made + "\n" : c.pub);
    // Both directories hold nothing of the user's, so a plain removal of empty directories would
    // succeed. Only the refusal keeps them.
    fs::create_directories(home / "work" / "empty");
    testing::write_file(home / "notes.txt", "mine\n");
    Record record;
    record.host = "w1";
    record.address = "127.0.0.1";
    record.port = testing::dead_port();
    record.local = journal::Journal::create();
    record.local.entries.push_back(c.entry);
    record.remote = journal::Journal::create();
    ASSERT_TRUE(write_record(record_path(paths, "w1"), record).ok());

    auto undone = undo_setup(paths, render::ColorMode::Never, "w1");
    // An entry that is kept is a warning and not a failure: the undo still succeeds and still
    // prints its closing line.
    ASSERT_TRUE(undone.ok()) << c.what << ": " << undone.error().fmt_display();
    const std::string done = "yarvo: done: undid the ssh setup of w1\n";
    if (c.kept.empty()) {
      EXPECT_EQ(console.err.contents(), done) << c.what;
      EXPECT_FALSE(fs::exists(key)) << c.what;
      EXPECT_FALSE(fs::exists(key.string() + ".pub")) << c.what;
    } else {
      // The whole error output is compared, so the warning has to come once, before the closing
      // line, and with nothing else around it.
      EXPECT_EQ(console.err.contents(),
                fmt::format("yarvo: warning: kept: {} ({})\n", changelog::describe_entry(c.entry), c.kept) + done)
          << c.what;
      EXPECT_TRUE(fs::exists(key)) << c.what;
    }
    EXPECT_TRUE(fs::is_directory(home / "work" / "empty")) << c.what;
    EXPECT_EQ(testing::read_file(home / "notes.txt"), "mine\n") << c.what;
    // The record goes even when its entry was kept, so the setup counts as undone and the entry is
    // not offered again.
    EXPECT_FALSE(fs::exists(record_path(paths, "w1"))) << c.what;
  }
}

}  // namespace
}  // namespace yarvo::sshsetup
