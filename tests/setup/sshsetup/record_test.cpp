// The host-setup record: its file name, the exact text written, and the
// strict reader's answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "setup/sshsetup/record.hpp"
#include "support/process.hpp"

namespace yarvo::sshsetup {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The id and the creation time are fixed, so the printed record can be compared character for
// character. Without the entry the list prints as `[]`; with it, one nested change and prior state
// are covered too.
journal::Journal sample_journal(std::string id, bool with_entry) {
  journal::Journal j;
  j.id = std::move(id);
  j.created_unix_secs = 1700000000;
  if (with_entry) {
    j.entries.push_back({journal::change::EnsureDir{"/home/u/.ssh"}, journal::prior::DirsCreated{{"/home/u/.ssh"}},
                         false});
  }
  return j;
}

// `user`, `identity_set` and the finished state are not set here, and the expected text below
// relies on their defaults: `null`, `false` and no `finished` key at all. The capital in the host
// is deliberate, since the record text must keep it although the file name does not.
Record sample() {
  Record r;
  r.host = "Build1";
  r.address = "127.0.0.1";
  r.port = 2222;
  r.identity = "/cfg/id_ed25519";
  r.local = sample_journal("1-2-3", false);
  r.remote = sample_journal("4-5-6", true);
  r.host_added = true;
  r.changes_from = 7;
  return r;
}

TEST(RecordPath, LowersOnlyAsciiCapitals) {
  const Paths paths{"/cfg", "/state", std::nullopt};
  EXPECT_EQ(record_path(paths, "Build1"), fs::path("/cfg/ssh-setup-build1.json"));
  EXPECT_EQ(record_path(paths, "build1"), record_path(paths, "Build1"));
  // The two letters outside ASCII keep their case and their bytes, while the plain `X` between
  // them turns into `x`. Lowering by locale or by Unicode rules would give another file name and
  // miss a record already on disk.
  EXPECT_EQ(record_path(paths, "\u00c4X-\u00e9"), fs::path("/cfg/ssh-setup-\u00c4x-\u00e9.json"));
}

TEST(RecordText, TenKeysInOrderWithNullsAndNoFinalNewline) {
  auto text = record_text(sample());
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(text.value(), R"({
  "host": "Build1",
  "address": "127.0.0.1",
  "port": 2222,
  "user": null,
  "identity": "/cfg/id_ed25519",
  "local": {
    "id": "1-2-3",
    "created_unix_secs": 1700000000,
    "entries": []
  },
  "remote": {
    "id": "4-5-6",
    "created_unix_secs": 1700000000,
    "entries": [
      {
        "change": {
          "change": "ensure_dir",
          "path": "/home/u/.ssh"
        },
        "prior": {
          "state": "dirs_created",
          "created": [
            "/home/u/.ssh"
          ]
        },
        "reverted": false
      }
    ]
  },
  "identity_set": false,
  "host_added": true,
  "changes_from": 7
})");
  // Reading the text back must give an equal record, which ties the writer and the strict reader
  // to the same keys and types.
  auto back = parse_record(text.value());
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back.value(), sample());

  Record absent = sample();
  // An unset optional is still written, as `null`, so these ten keys are there whatever the record
  // holds.
  absent.changes_from.reset();
  absent.identity.reset();
  absent.user = "ann";
  auto second = record_text(absent);
  ASSERT_TRUE(second.ok());
  EXPECT_THAT(second.value(), HasSubstr("\"user\": \"ann\",\n  \"identity\": null,"));
  EXPECT_THAT(second.value(), ::testing::EndsWith("\"changes_from\": null\n}"));
}

TEST(RecordText, TextThatIsNotUtf8IsTheWritersError) {
  Record bad = sample();
  // The byte 0xff can never occur in UTF-8, so this host cannot be put into JSON text.
  bad.host = "h\xff";
  auto text = record_text(bad);
  ASSERT_FALSE(text.ok());
  EXPECT_TRUE(text.error().is<Error::HostAdd>());
  // The message carries the raw byte of the host unchanged, so the display text is itself not
  // valid UTF-8.
  EXPECT_THAT(text.error().fmt_display(), ::testing::StartsWith("cannot add host `h\xff`: "));
  EXPECT_THAT(text.error().fmt_display(), HasSubstr("UTF-8"));
  testing::TempDir dir("yarvo-rec");
  auto written = write_record(dir.path() / "r.json", bad);
  ASSERT_FALSE(written.ok());
  EXPECT_TRUE(written.error().is<Error::HostAdd>());
  // The text has to be made before the target is touched: a record that cannot be written leaves
  // no file behind, not even an empty one.
  EXPECT_FALSE(fs::exists(dir.path() / "r.json"));
}

TEST(RecordText, WrittenAtomicallyAndSeenByTheExistenceTest) {
  testing::TempDir dir("yarvo-rec");
  // Nothing creates `sub` beforehand, so `write_record` has to make the missing parent directory
  // itself.
  const fs::path path = dir.path() / "sub" / "ssh-setup-build1.json";
  EXPECT_FALSE(record_exists(path));
  ASSERT_TRUE(write_record(path, sample()).ok());
  EXPECT_TRUE(record_exists(path));
  EXPECT_EQ(testing::read_file(path), record_text(sample()).value());
  fs::remove(path);
  // The path now is a link to a target that does not exist. A check that follows links, as
  // `fs::exists` does, would answer false here, but `record_exists` has to look at the link itself
  // and count the name as taken.
  fs::create_symlink(dir.path() / "nowhere", path);
  EXPECT_TRUE(record_exists(path)) << "a dangling link's metadata can be read";
}

// A record's text with one member's value replaced, or with it left out
// (`value` empty).
std::string with(std::string_view key, std::string_view value) {
  // The smallest journal the reader accepts, used for both `local` and `remote`.
  const std::string local = R"({"id": "a", "created_unix_secs": 1, "entries": []})";
  const std::pair<std::string_view, std::string> members[] = {
      {"host", "\"h1\""},          {"address", "\"10.0.0.5\""}, {"port", "22"},
      {"user", "\"u\""},           {"identity", "null"},        {"local", local},
      {"remote", local},           {"identity_set", "false"},   {"host_added", "true"},
      {"changes_from", "3"},
  };
  std::string out = "{";
  for (const auto& [k, v] : members) {
    // A key that matches no member changes nothing, so `with("", "")` gives the complete default
    // record. The value goes in as raw JSON: strings need their own quotes, and a wrong type such
    // as `[]` can be passed as it is.
    const std::string_view shown = k == key ? value : std::string_view(v);
    if (shown.empty()) continue;
    // A size of 1 means only the opening brace is there. Testing the text and not the loop
    // position keeps the commas right even when the first member is left out.
    if (out.size() > 1) out += ", ";
    out += "\"" + std::string(k) + "\": " + std::string(shown);
  }
  return out + "}";
}

// The rows cover what may be absent or null, unknown members (skipped, however deeply nested), the
// port limits, duplicates, wrong types and text after the end. `substr(1)` drops the opening brace
// of a complete record, so that other members can be put in front of it.
TEST(ParseRecord, ReaderCases) {
  struct Row {
    std::string text;
    std::string error;  // empty: reads
  } rows[] = {
      {with("changes_from", ""), ""},
      {with("changes_from", "null"), ""},
      {with("user", "null"), ""},
      {R"({"x": [1, {"y": {}}], "z": {"a": [null]}, )" + with("", "").substr(1), ""},
      {with("port", "65536"), "invalid value: integer `65536`, expected an integer from 0 to 65535"},
      {with("port", "-1"), "invalid value: integer `-1`, expected an integer from 0 to 65535"},
      {with("port", ""), "missing field `port`"},
      {R"({"remote": {"id": "a", "created_unix_secs": 1, "entries": []}, "host": "h", "address": "a", "port": 1,
          "identity_set": false})",
       "missing field `local`"},
      {R"({"host": "a", "host": "b"})", "duplicate field `host`"},
      {"\"text\"", "invalid type: string \"text\", expected struct Record"},
      {with("local", "[]"), "invalid type: sequence, expected a journal"},
      {with("local", R"({"id": "a", "entries": []})"), "missing field `created_unix_secs`"},
      {with("identity_set", "1"), "invalid type: integer `1`, expected a boolean"},
      {with("", "") + " x", "trailing characters"},
  };
  for (const auto& row : rows) {
    auto read = parse_record(row.text);
    if (row.error.empty()) {
      EXPECT_TRUE(read.ok()) << row.text << ": " << read.error().text();
    } else {
      ASSERT_FALSE(read.ok()) << row.text;
      // Only the start of the message is compared. The position after `at line` is free to differ,
      // so a row can be laid out anew without touching its expected error.
      EXPECT_THAT(read.error().text(), ::testing::StartsWith(row.error + " at line ")) << row.text;
    }
  }
  // The default in `with` is 3, so an unset value here shows that `null` was read and not skipped.
  // The user and port checks show that the neighbouring members still land in their own fields.
  auto absent = parse_record(with("changes_from", "null"));
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(absent.value().changes_from, std::nullopt);
  EXPECT_EQ(absent.value().user, "u");
  EXPECT_EQ(absent.value().port, 22);
}

TEST(ParseRecord, OnlyAnUnfinishedRecordSaysSo) {
  // Written as false only; absent (every record of a finished setup, and of
  // the versions before) reads as finished.
  Record unfinished = sample();
  unfinished.finished = false;
  unfinished.host_key = "yarvo-Build1 ssh-ed25519 AAAAhost\n";
  const std::string text = record_text(unfinished).value();
  // Both extra keys come after the ten usual ones, and the newline that ends the host key is
  // escaped within the JSON string.
  EXPECT_THAT(text, ::testing::EndsWith(",\n  \"changes_from\": 7,\n  \"finished\": false,\n  \"host_key\": "
                                        "\"yarvo-Build1 ssh-ed25519 AAAAhost\\n\"\n}"));
  auto back = parse_record(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back.value(), unfinished);
  EXPECT_THAT(record_text(sample()).value(), ::testing::Not(HasSubstr("finished")));

  // To append a member, the rows cut the closing brace with `substr(0, size - 1)` and add their
  // own. A repeated key is refused even when both values agree or are `null`, and `0` is not taken
  // for false.
  const struct {
    std::string text;
    std::optional<bool> finished;  // none: refused
  } rows[] = {
      {with("", ""), true},
      {with("", "").substr(0, with("", "").size() - 1) + ", \"finished\": true}", true},
      {"{\"finished\": false, " + with("", "").substr(1), false},
      {with("", "").substr(0, with("", "").size() - 1) + ", \"finished\": false, \"finished\": false}", std::nullopt},
      {with("", "").substr(0, with("", "").size() - 1) + ", \"finished\": 0}", std::nullopt},
      {with("", "").substr(0, with("", "").size() - 1) + ", \"host_key\": null, \"host_key\": null}", std::nullopt},
  };
  for (const auto& row : rows) {
    auto read = parse_record(row.text);
    // This has to stop the test on a mismatch, because `*row.finished` below may only be read when
    // the row holds a value.
    ASSERT_EQ(read.ok(), row.finished.has_value()) << row.text;
    if (read.ok()) {
      EXPECT_EQ(read.value().finished, *row.finished) << row.text;
    }
  }

  testing::TempDir dir("yarvo-record");
  const fs::path path = dir.path() / "ssh-setup-h1.json";
  // A path with no record is not an unfinished setup. The two writes after it go to the same path,
  // so the answer has to follow the file's latest contents.
  EXPECT_FALSE(record_unfinished(path));
  ASSERT_TRUE(write_record(path, sample()).ok());
  EXPECT_FALSE(record_unfinished(path));
  ASSERT_TRUE(write_record(path, unfinished).ok());
  EXPECT_TRUE(record_unfinished(path));
}

TEST(ParseRecord, ArrayFormNeedsNineValues) {
  const std::string j = R"({"id": "a", "created_unix_secs": 1, "entries": []})";
  // The array is left open so that it can be closed after nine values or carry a tenth. The values
  // stand in the order of the object's keys, from `host` to `host_added`; only `changes_from` may
  // be missing.
  const std::string nine = "[\"h\", \"a\", 22, null, \"/k\", " + j + ", " + j + ", true, false";
  auto read = parse_record(nine + "]");
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(read.value().identity, "/k");
  EXPECT_TRUE(read.value().identity_set);
  EXPECT_EQ(read.value().changes_from, std::nullopt);
  auto ten = parse_record(nine + ", 4]");
  ASSERT_TRUE(ten.ok());
  EXPECT_EQ(ten.value().changes_from, 4u);

  // Here `host_added` is missing as well, which leaves eight values. The error counts the values
  // found but names ten as the full length, although nine are enough.
  auto short_one = parse_record("[\"h\", \"a\", 22, null, null, " + j + ", " + j + ", true]");
  ASSERT_FALSE(short_one.ok());
  EXPECT_EQ(short_one.error().message, "invalid length 8, expected struct Record with 10 elements");
  EXPECT_EQ(short_one.error().line, 1u);
}

}  // namespace
}  // namespace yarvo::sshsetup
