/*
 * Checks the edits that add a host, remove one or change its identity in config.toml while leaving
 * the user's other text byte for byte as it was. The text functions take the whole old text and
 * return the whole new text or an error, so tables of before and after strings drive them without
 * touching the disk. The file functions tested at the end apply the same edits to a real file and
 * record the earlier content in a change log beside the write. An edit that is refused, or that
 * changes nothing, must leave no trace in that log.
 */
#include "config/config_edit.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "config/changelog.hpp"
#include "journal/journal.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"

namespace yarvo::config {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Never opened by the text edits, which get the content as an argument; it shows up as the `config
// /cfg/config.toml: ` start of their error messages.
const fs::path kPath = "/cfg/config.toml";

// Fields other than the name stay at their defaults, and add_host_text leaves such fields out, so
// a host made here is written as just a `[[host]]` line and a name line.
HostConfig host_named(std::string name) {
  HostConfig host;
  host.name = std::move(name);
  return host;
}

struct EditCase {
  const char* name;
  std::string before;
  // Takes the complete old text and gives the complete new one, so remove, identity and add cases
  // fit in one table.
  std::function<Result<std::string>(std::string_view)> edit;
  std::string after;
};

// The name is captured by value because the lambda is stored in a case table and runs long after
// this call has returned.
auto remove(std::string name) {
  return [name](std::string_view text) { return remove_host_text(text, kPath, name); };
}
// An empty optional removes the identity key; a text sets or replaces it.
auto identity(std::string name, std::optional<std::string> value) {
  return [name, value](std::string_view text) { return set_host_identity_text(text, kPath, name, value); };
}
auto add(HostConfig host) {
  return [host](std::string_view text) { return add_host_text(text, kPath, host); };
}

// Holds the things an edit could easily damage: comments above, beside and after tables, a
// single-quoted value, an array spread over lines, two blank lines in a row and closing words that
// belong to no table.
const std::string kTwoHosts =
    "# my pool\n"
    "[defaults]\n"
    "port = 22 # ssh\n"
    "\n"
    "# the fast one\n"
    "[[host]]\n"
    "name = 'alpha'   # first\n"
    "labels = [\n"
    "  \"gpu\",\n"
    "]\n"
    "\n"
    "\n"
    "# the other one\n"
    "[[host]]\n"
    "name = \"beta\"\n"
    "address = \"b.lan\"\n"
    "\n"
    "# trailing words\n";

TEST(ConfigEdit, TextEditsKeepEverythingOutsideTheTable) {
  HostConfig full = host_named("gamma");
  full.priority = Priority::Normal;
  full.max_load = 2.0;
  full.labels = {"a", "b"};
  full.os = Os::Windows;
  full.transport = Transport::Interop;
  // Transport is left alone here, and the expected text has an os line but none for transport.
  HostConfig windows_ssh = host_named("win");
  windows_ssh.os = Os::Windows;

  // Removing a table takes the blank lines after it but leaves the comment above it, so `# the
  // fast one` ends up directly over `# the other one`. A replaced identity changes only the value
  // between its surrounding spaces. The old value '/öld ü' has 8 characters with its quotes but 10
  // bytes in UTF-8, so a cut counted in characters would leave two bytes behind. New lines follow
  // the file's own line ends, and a text without a final line end stays without one when an
  // identity is added.
  const std::vector<EditCase> cases = {
      {"remove first keeps comments and the multi-line value's neighbours", kTwoHosts, remove("ALPHA"),
       "# my pool\n[defaults]\nport = 22 # ssh\n\n# the fast one\n# the other one\n[[host]]\nname = \"beta\"\n"
       "address = \"b.lan\"\n\n# trailing words\n"},
      {"remove last keeps trailing text", kTwoHosts, remove("beta"),
       "# my pool\n[defaults]\nport = 22 # ssh\n\n# the fast one\n[[host]]\nname = 'alpha'   # first\n"
       "labels = [\n  \"gpu\",\n]\n\n\n# the other one\n# trailing words\n"},
      {"remove with CRLF and no final line end", "[[host]]\r\nname = \"a\"\r\n\r\n[[host]]\r\nname = \"b\"",
       remove("b"), "[[host]]\r\nname = \"a\"\r\n\r\n"},
      {"remove between other tables", "[[host]]\nname = \"a\"\n[local]\npool = true\n[[host]]\nname = \"b\"\n",
       remove("a"), "[local]\npool = true\n[[host]]\nname = \"b\"\n"},
      {"remove a multi-line string value", "[[host]]\nname = \"a\"\nidentity = '''\n/k'''\n# after\n",
       remove("a"), "# after\n"},
      {"identity replaced in place", "[[host]]\nname = \"e1\"  # c\nidentity   =   '/öld ü'   # keep é\nuser = \"u\"\n",
       identity("E1", "/new key"),
       "[[host]]\nname = \"e1\"  # c\nidentity   =   \"/new key\"   # keep é\nuser = \"u\"\n"},
      {"identity added after the last value", kTwoHosts, identity("alpha", "/k"),
       "# my pool\n[defaults]\nport = 22 # ssh\n\n# the fast one\n[[host]]\nname = 'alpha'   # first\n"
       "labels = [\n  \"gpu\",\n]\nidentity = \"/k\"\n\n\n# the other one\n[[host]]\nname = \"beta\"\n"
       "address = \"b.lan\"\n\n# trailing words\n"},
      {"identity added at the end without a line end", "[[host]]\r\nname = \"b\"", identity("b", "/k"),
       "[[host]]\r\nname = \"b\"\r\nidentity = \"/k\""},
      {"identity removed", "[[host]]\nname = \"a\"\nidentity = \"\"\"\n/k\"\"\"\nuser = \"u\"\n",
       identity("a", std::nullopt), "[[host]]\nname = \"a\"\nuser = \"u\"\n"},
      {"identity cleared when not set", "[[host]]\nname = \"a\"\n", identity("a", std::nullopt),
       "[[host]]\nname = \"a\"\n"},
      {"add after the last host, trailing text stays at the end", kTwoHosts, add(host_named("c")),
       "# my pool\n[defaults]\nport = 22 # ssh\n\n# the fast one\n[[host]]\nname = 'alpha'   # first\n"
       "labels = [\n  \"gpu\",\n]\n\n\n# the other one\n[[host]]\nname = \"beta\"\naddress = \"b.lan\"\n"
       "\n[[host]]\nname = \"c\"\n\n# trailing words\n"},
      {"add to an empty text", "", add(full),
       "[[host]]\nname = \"gamma\"\npriority = \"normal\"\nmax_load = 2.0\n"
       "labels = [\"a\", \"b\"]\nos = \"windows\"\n"
       "transport = \"interop\"\n"},
      {"add to comments only keeps them above", "# nothing yet\n# really", add(host_named("c")),
       "# nothing yet\n# really\n\n[[host]]\nname = \"c\"\n"},
      {"add after the other tables, CRLF", "[defaults]\r\nport = 22\r\n# end\r\n", add(windows_ssh),
       "[defaults]\r\nport = 22\r\n\r\n[[host]]\r\nname = \"win\"\r\nos = \"windows\"\r\n\r\n# end\r\n"},
      {"add before a later table", "[[host]]\nname = \"a\"\n[local]\npool = true\n", add(host_named("b")),
       "[[host]]\nname = \"a\"\n\n[[host]]\nname = \"b\"\n\n[local]\npool = true\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.edit(c.before);
    ASSERT_TRUE(result.ok()) << result.error().fmt_display();
    EXPECT_EQ(result.value(), c.after);
    // An exact match alone would not show that the expected text is itself a valid config, so the
    // result has to load as well.
    EXPECT_TRUE(parse(result.value(), kPath).ok());
  }
}

TEST(ConfigEdit, AddedValuesReadBack) {
  HostConfig host = host_named("w1");
  // Backslashes, a tab and double quotes must be escaped in a double-quoted TOML string, so this
  // value comes back intact only if the writer escapes and the parser undoes it.
  host.identity = "C:\\Users\\me\\.ssh\\id\t\"q\"";
  host.max_load = 0.25;
  host.port = 22;
  host.labels = {"x"};
  host.job_tasks = 3;
  auto text = add_host_text("", kPath, host);
  ASSERT_TRUE(text.ok()) << text.error().fmt_display();
  auto config = parse(text.value(), kPath);
  ASSERT_TRUE(config.ok());
  ASSERT_EQ(config.value().host.size(), 1u);
  const HostConfig& read = config.value().host[0];
  EXPECT_EQ(read.identity, host.identity);
  EXPECT_EQ(read.max_load, host.max_load);
  EXPECT_EQ(read.port, host.port);
  EXPECT_EQ(read.labels, host.labels);
  EXPECT_EQ(read.job_tasks, host.job_tasks);
  // An unset field must be left out of the text; written as an empty string it would read back as
  // a value.
  EXPECT_FALSE(read.address.has_value());
}

// A refused edit returns an error and no text. The empty inline array is refused for add too,
// since TOML forbids extending `host = []` with a `[[host]]` table. `Beta` collides with `beta`
// because names are compared without regard to case.
TEST(ConfigEdit, Refusals) {
  const std::string inline_hosts = "host = [{name = \"a\"}]\n";
  struct Case {
    const char* name;
    std::string before;
    std::function<Result<std::string>(std::string_view)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      // The inline form loads: the refusal says what yarvo cannot edit, not that the file is wrong.
      {"inline array, identity", inline_hosts, identity("a", "/k"),
       "config /cfg/config.toml: `host` is written as an inline array (host = [{ ... }]), which yarvo can only "
       "remove hosts from; write each host as a `[[host]]` table to let yarvo add hosts or change one"},
      {"inline array, add", inline_hosts, add(host_named("b")),
       "config /cfg/config.toml: `host` is written as an inline array"},
      {"empty inline array, add", "host = []\n", add(host_named("b")),
       "config /cfg/config.toml: `host` is written as an inline array"},
      {"unknown host", kTwoHosts, remove("delta"),
       "no host named `delta` in the config; add it with `yarvo host add delta`"},
      {"already there in another case", kTwoHosts, add(host_named("Beta")),
       "config /cfg/config.toml: host `Beta` already exists"},
      {"bad new name never reaches the text", kTwoHosts, add(host_named("bad name")),
       "config /cfg/config.toml: host name `bad name` must be 1-63 letters, digits, `-` or `_`"},
      {"broken file", "[[host]\n", remove("a"), "config /cfg/config.toml: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.edit(c.before);
    ASSERT_FALSE(result.ok());
    // Only the start is compared, so a case may give a shortened message. The broken file needs
    // this, as the rest of its message comes from the TOML parser.
    EXPECT_EQ(result.error().fmt_display().substr(0, c.message.size()), c.message);
  }
}

// `host = [{...}]` loads, so removing a host from it works too: the element
// goes with its separator and everything else keeps its text.
TEST(ConfigEdit, RemovesFromAnInlineHostArray) {
  struct Case {
    const char* name;
    std::string before;
    std::string remove;
    std::string after;
  };
  // Removing the last element takes the comma before it, the others the comma after. When no
  // element would be left, the whole `host = ...` line goes instead of leaving an empty array.
  const std::vector<Case> cases = {
      {"first of three", "host = [{ name = \"a\" }, { name = \"b\", port = 2 }, {name=\"c\"}] # tail\n", "A",
       "host = [{ name = \"b\", port = 2 }, {name=\"c\"}] # tail\n"},
      {"middle, multi-line", "host = [\n  { name = \"a\" },\n  { name = \"b\" },\n  { name = \"c\" },\n]\n[defaults]\nport = 22\n",
       "b", "host = [\n  { name = \"a\" },\n  { name = \"c\" },\n]\n[defaults]\nport = 22\n"},
      {"last", "host = [{ name = \"a\" }, { name = \"b\" }]\n", "b", "host = [{ name = \"a\" }]\n"},
      {"the only one", "host = [ { name = \"a\", user = \"u\" } ]\n# after\n", "a", "# after\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = remove_host_text("# hosts\n" + c.before, "/cfg/config.toml", c.remove);
    ASSERT_TRUE(result.ok()) << result.error().fmt_display();
    EXPECT_EQ(result.value(), "# hosts\n" + c.after);
  }
}

TEST(ConfigEdit, HostTableMatchesByNameInAnyCase) {
  // The second table has no `name` key and the third has a number for it. Matching works on raw
  // tables before types are checked, so both must simply fail to match, even when asked for "3".
  const auto document = toml::parse("[[host]]\nname = \"Box\"\n[[host]]\nnaam = \"box\"\n[[host]]\nname = 3\n");
  const auto& tables = *document["host"].as_array();
  EXPECT_TRUE(host_table_matches(*tables[0].as_table(), "bOX"));
  EXPECT_FALSE(host_table_matches(*tables[0].as_table(), "box1"));
  EXPECT_FALSE(host_table_matches(*tables[1].as_table(), "box"));
  EXPECT_FALSE(host_table_matches(*tables[2].as_table(), "3"));
}

TEST(ConfigEditFile, RemoveRecordsThenWritesAndLogs) {
  TempDir dir;
  const fs::path path = dir.path() / "config.toml";
  write_file(path, kTwoHosts);
  fs::permissions(path, fs::perms(0600));
  // Has to exist before the edit runs, or the log line would be missed.
  testing::LogCapture capture;
  auto configured = remove_host(path, "ALPHA");
  ASSERT_TRUE(configured.ok()) << configured.error().fmt_display();
  // The name comes back as the file spells it, not as the caller asked for it.
  EXPECT_EQ(configured.value(), "alpha");
  EXPECT_EQ(read_file(path).find("alpha"), std::string::npos);
  // Rewriting the file must not widen its mode, which was narrowed to the owner above.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::mask, fs::perms(0600));
  EXPECT_NE(capture.text().find("host removed from config"), std::string::npos);
  auto log = journal::Journal::load(changelog::log_for(path));
  ASSERT_TRUE(log.ok());
  ASSERT_EQ(log.value().entries.size(), 1u);
  // The entry holds the full text from before the removal, which is what restoring the file would
  // need.
  EXPECT_EQ(log.value().entries[0].prior, journal::Prior(journal::prior::File{kTwoHosts}));
}

TEST(ConfigEditFile, RefusalsWriteNothing) {
  TempDir dir;
  const fs::path path = dir.path() / "config.toml";
  // A missing file means no hosts: the name is unknown, and nothing is created.
  auto missing = remove_host(path, "a");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().fmt_display(), "no host named `a` in the config; add it with `yarvo host add a`");
  auto missing_identity = set_host_identity(path, "a", "/k");
  ASSERT_FALSE(missing_identity.ok());
  EXPECT_TRUE(missing_identity.error().is<Error::UnknownHost>());
  // Neither the config nor a change log may appear when the edit is refused.
  EXPECT_TRUE(fs::is_empty(dir.path()));

  write_file(path, kTwoHosts);
  // The second half repeats the refusals with a file present: an unknown name, then a new name
  // that is invalid because it starts with a hyphen.
  EXPECT_FALSE(remove_host(path, "delta").ok());
  EXPECT_FALSE(add_host(path, host_named("-x")).ok());
  EXPECT_EQ(read_file(path), kTwoHosts);
  EXPECT_FALSE(fs::exists(changelog::log_for(path)));
}

TEST(ConfigEditFile, AddCreatesAMissingFileAndRecordsTheCreation) {
  TempDir dir;
  // The `conf` directory does not exist yet, so add_host has to create it as well as the file.
  const fs::path path = dir.path() / "conf" / "config.toml";
  ASSERT_TRUE(add_host(path, host_named("a")).ok());
  EXPECT_EQ(read_file(path), "[[host]]\nname = \"a\"\n");
  ASSERT_TRUE(set_host_identity(path, "A", "/k").ok());
  ASSERT_TRUE(set_host_identity(path, "a", "/k").ok());  // unchanged: nothing recorded
  auto log = journal::Journal::load(changelog::log_for(path));
  ASSERT_TRUE(log.ok());
  // Three calls succeed but only two entries exist: the creation and the first identity change.
  // The first entry's prior is an empty optional, meaning there was no file, which differs from a
  // file with empty text.
  ASSERT_EQ(log.value().entries.size(), 2u);
  EXPECT_EQ(log.value().entries[0].prior, journal::Prior(journal::prior::File{std::nullopt}));
}

}  // namespace
}  // namespace yarvo::config
