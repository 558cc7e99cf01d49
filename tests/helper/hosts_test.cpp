/*
 * Checks what happens when a host is taken out of the records: its known_hosts lines, its config
 * block, its state entries and the change log that keeps the earlier contents. The first tests
 * work on known_hosts alone, from the pure text edit up to the file edit with its log entry. The
 * later ones run the whole removal on a prepared set of files. Their common rule is that a removal
 * which cannot be carried out in full fails before the first write, so each failing test compares
 * files with their starting contents.
 */
#include "helper/hosts.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "config/changelog.hpp"
#include "journal/journal.hpp"
#include "cli/render_capture.hpp"
#include "config/state.hpp"
#include "support/process.hpp"

namespace yarvo::hosts {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Only the first field of a line counts, split at commas, and one part must equal the alias
// without regard to case. So yarvo-ab stays, and so does "x yarvo-a", where the alias stands in
// the second field. When no line goes, the result is nullopt and not the unchanged text, which
// tells the caller that there is nothing to write.
TEST(HostsForget, DropsOnlyLinesNamingTheAlias) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"alias with an address goes, a longer alias stays",
       "yarvo-a,192.0.2.7 ssh-ed25519 AAA\r\nyarvo-ab ssh-ed25519 BBB\n",
       "yarvo-ab ssh-ed25519 BBB\n"},
      {"alias later in the field, last line without a line end",
       "# comment yarvo-a\nother ssh-rsa C\n192.0.2.1,yarvo-a ssh-rsa D", "# comment yarvo-a\nother ssh-rsa C\n"},
      {"leading blanks before the field", "  yarvo-a k\nx yarvo-a\n", "x yarvo-a\n"},
      {"ASCII case does not count (ssh writes the alias lower-cased)", "YARVO-A k\nyarvo-ab K\nyarvo-A,x j\n",
       "yarvo-ab K\n"},
      {"nothing named", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(drop_alias_lines(c.text, "yarvo-a"), c.kept);
  }
}

// A missing file and a file without the alias both succeed without creating a log. Only the third
// call changes the file, so the log ends up with exactly one entry.
TEST(HostsForget, RecordsOnlyWhenSomethingGoes) {
  TempDir dir;
  const fs::path file = dir.path() / "known_hosts";
  ASSERT_TRUE(forget_host_key(file, "yarvo-a").ok());  // no file
  write_file(file, "yarvo-b k\n");
  ASSERT_TRUE(forget_host_key(file, "yarvo-a").ok());  // no line
  EXPECT_FALSE(fs::exists(changelog::log_for(file)));
  write_file(file, "yarvo-b k\nyarvo-a,1.2.3.4 k\n");
  ASSERT_TRUE(forget_host_key(file, "yarvo-a").ok());
  EXPECT_EQ(read_file(file), "yarvo-b k\n");
  auto log = journal::Journal::load(changelog::log_for(file));
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(log.value().entries.size(), 1u);
}

TEST(HostsForget, UnreadableFileIsReported) {
  TempDir dir;
  // A directory in place of the file makes reading fail even for root, whom file permissions would
  // not stop.
  fs::create_directories(dir.path() / "known_hosts");
  auto result = forget_host_key(dir.path() / "known_hosts", "yarvo-a");
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().is<Error::Io>());
}

// The line ends are CRLF so that the tests notice an edit that rewrites them. The removal must
// also leave the comment and the defaults table as they are.
const std::string kConfig =
    "# pool\r\n[defaults]\r\nport = 22\r\n\r\n[[host]]\r\nname = \"alpha\"\r\n\r\n[[host]]\r\nname = \"beta\"\r\n";
// Adjacent literals join into one JSON text. Tool versions exist for alpha only, so the removal
// has something to delete in both maps.
const std::string kState = R"({"hosts":{"alpha":{"address":"a","port":22,"last_ok":1},)"
                           R"("beta":{"address":"b","port":22,"last_ok":1}},)"
                           R"("tool_versions":{"alpha":{"captured":1,"repo":"r","versions":{}}}})";

class HostRemove : public ::testing::Test {
 protected:
  Paths paths() const { return Paths{dir_.path() / "config", dir_.path() / "state", std::nullopt}; }
  fs::path config() const { return paths::config_toml(paths()); }
  fs::path known_hosts() const { return paths::known_hosts(paths()); }
  fs::path hosts_json() const { return paths::hosts_json(paths()); }
  // Gives both hosts an entry in every file, so a test can see that alpha goes and beta stays. The
  // failing tests then damage one file after this call.
  void write_all() {
    write_file(config(), kConfig);
    write_file(hosts_json(), kState);
    write_file(known_hosts(), "yarvo-alpha,10.0.0.1 ssh-ed25519 A\nyarvo-beta ssh-ed25519 B\n");
  }
  TempDir dir_;
};

// The name is typed as ALPHA and stored as alpha: the match ignores case, while the message
// repeats what was typed.
TEST_F(HostRemove, RemovesFromConfigStateAndKnownHosts) {
  write_all();
  testing::CapturedConsole console;
  auto code = remove_command(paths(), render::ColorMode::Never, "ALPHA");
  ASSERT_TRUE(code.ok()) << code.error().fmt_display();
  EXPECT_EQ(code.value(), 0);
  EXPECT_EQ(console.err.contents(), "yarvo: done: removed host ALPHA\n");
  // The alpha block goes together with the blank line after it, so exactly one blank line remains
  // before beta.
  EXPECT_EQ(read_file(config()), "# pool\r\n[defaults]\r\nport = 22\r\n\r\n[[host]]\r\nname = \"beta\"\r\n");
  EXPECT_EQ(read_file(known_hosts()), "yarvo-beta ssh-ed25519 B\n");
  auto state = state::State::load(hosts_json());
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state.value().hosts.count("alpha"), 0u);
  EXPECT_EQ(state.value().hosts.count("beta"), 1u);
  EXPECT_EQ(state.value().tool_versions.count("alpha"), 0u);
  auto log = journal::Journal::load(changelog::log_for(config()));
  ASSERT_TRUE(log.ok());
  ASSERT_EQ(log.value().entries.size(), 2u);
  // The first entry holds the complete config text from before the removal, which is what an undo
  // would need. The size check above is fatal because this line indexes the list.
  EXPECT_EQ(log.value().entries[0].prior, journal::Prior(journal::prior::File{kConfig}));
}

TEST_F(HostRemove, UnknownNameChangesNothing) {
  write_all();
  auto code = remove_command(paths(), render::ColorMode::Never, "delta");
  ASSERT_FALSE(code.ok());
  EXPECT_EQ(code.error().fmt_display(), "no host named `delta` in the config; add it with `yarvo host add delta`");
  EXPECT_EQ(read_file(config()), kConfig);
  EXPECT_FALSE(fs::exists(changelog::log_for(config())));
}

TEST_F(HostRemove, BrokenLogStopsBeforeAnyChange) {
  write_all();
  // This is well-formed JSON but not a complete log entry, so loading the log fails. The removal
  // has to notice that before it edits anything, since its changes could not be recorded.
  write_file(changelog::log_for(config()), "{\"id\": 1}");
  auto code = remove_command(paths(), render::ColorMode::Never, "alpha");
  ASSERT_FALSE(code.ok());
  // Only the fixed start is compared; the rest is the wording of the JSON parser.
  const std::string expected = "change log " + changelog::log_for(config()).string() + ": journal json error: ";
  EXPECT_EQ(code.error().fmt_display().substr(0, expected.size()), expected);
  EXPECT_EQ(read_file(config()), kConfig);
  EXPECT_EQ(read_file(hosts_json()), kState);
}

// Every file the removal writes is checked before the first write: a
// damaged hosts.json, or a known_hosts that cannot be read, stops it with
// config.toml, known_hosts and hosts.json as they were.
TEST_F(HostRemove, DamagedStateStopsBeforeAnyChange) {
  write_all();
  const std::string known = read_file(known_hosts());
  write_file(hosts_json(), "{\"hosts\": 3}");
  auto code = remove_command(paths(), render::ColorMode::Never, "alpha");
  ASSERT_FALSE(code.ok());
  EXPECT_TRUE(code.error().is<Error::State>());
  EXPECT_EQ(read_file(known_hosts()), known);
  EXPECT_EQ(read_file(config()), kConfig);
  EXPECT_EQ(read_file(hosts_json()), "{\"hosts\": 3}");
}

// The file is replaced by a directory of the same name. Reading it fails, and the config and the
// state must still be untouched at that point. The end of the message is left out of the
// comparison because it comes from the system.
TEST_F(HostRemove, UnreadableKnownHostsStopsBeforeAnyChange) {
  write_all();
  fs::remove(known_hosts());
  fs::create_directories(known_hosts() / "x");
  auto code = remove_command(paths(), render::ColorMode::Never, "alpha");
  ASSERT_FALSE(code.ok());
  const std::string expected = "cannot read " + known_hosts().string() + ": ";
  EXPECT_EQ(code.error().fmt_display().substr(0, expected.size()), expected);
  EXPECT_EQ(read_file(config()), kConfig);
  EXPECT_EQ(read_file(hosts_json()), kState);
}

}  // namespace
}  // namespace yarvo::hosts
