/*
 * Checks how journals are read from JSON, written back as JSON and shown as diagnostic text. One
 * golden text goes through from_json_str and to_json_str and has to come out with the same bytes.
 * The tables after it list what the reader refuses, with exact messages, and what it accepts in
 * looser forms that the writer then puts into its one fixed form. one_entry wraps raw JSON for a
 * change and a prior into a small journal, so a row spells out just the part under test. The last
 * tests cover the debug texts and the ids of new journals.
 */
#include "journal/records.hpp"

#include <gtest/gtest.h>

#include <regex>

#include <unistd.h>

namespace yarvo::journal {
namespace {

// Every change kind and every prior variant, as the writer lays them out.
const char* const kGolden = R"json({
  "id": "1886caf223f1febc-1234-0",
  "created_unix_secs": 18446744073709551615,
  "entries": [
    {
      "change": {
        "change": "write_file",
        "path": "C:\\Users\\me\\.config\\yarvo\\config.toml",
        "contents": "a\"b\n\tc"
      },
      "prior": {
        "state": "file",
        "contents": null
      },
      "reverted": false
    },
    {
      "change": {
        "change": "write_file",
        "path": "/f",
        "contents": ""
      },
      "prior": {
        "state": "file",
        "contents": "old é"
      },
      "reverted": true
    },
    {
      "change": {
        "change": "ensure_line",
        "path": "/etc/x",
        "line": "l",
        "marker": "# yarvo"
      },
      "prior": {
        "state": "line",
        "created_file": true,
        "fixed_newline": false
      },
      "reverted": false
    },
    {
      "change": {
        "change": "ensure_dir",
        "path": "/a/b"
      },
      "prior": {
        "state": "dirs_created",
        "created": [
          "/a",
          "/a/b"
        ]
      },
      "reverted": false
    },
    {
      "change": {
        "change": "ensure_dir",
        "path": "/a"
      },
      "prior": {
        "state": "dirs_created",
        "created": []
      },
      "reverted": false
    },
    {
      "change": {
        "change": "ensure_list_entry",
        "var": "Path",
        "entry": "C:\\bin",
        "separator": "€",
        "position": "front"
      },
      "prior": {
        "state": "list_entry",
        "created_var": true
      },
      "reverted": false
    },
    {
      "change": {
        "change": "install_file",
        "path": "/dst",
        "source": "/src",
        "digest": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
      },
      "prior": {
        "state": "file_installed"
      },
      "reverted": false
    },
    {
      "change": {
        "change": "ensure_reg_key",
        "key": "HKCU\\Software\\Yarvo"
      },
      "prior": {
        "state": "key_created"
      },
      "reverted": false
    },
    {
      "change": {
        "change": "set_registry_value",
        "key": "HKCU\\Environment",
        "name": "N",
        "value": {
          "type": "dword",
          "value": 4294967295
        }
      },
      "prior": {
        "state": "registry",
        "value": {
          "type": "expand_string",
          "value": "%USERPROFILE%"
        }
      },
      "reverted": false
    },
    {
      "change": {
        "change": "set_registry_value",
        "key": "HKLM\\S",
        "name": "",
        "value": {
          "type": "string",
          "value": "x"
        }
      },
      "prior": {
        "state": "registry",
        "value": null
      },
      "reverted": false
    },
    {
      "change": {
        "change": "set_ini_key",
        "path": "/w.conf",
        "section": "boot",
        "key": "systemd",
        "value": "true"
      },
      "prior": {
        "state": "ini_replaced",
        "original_line": "systemd = false"
      },
      "reverted": false
    },
    {
      "change": {
        "change": "set_ini_key",
        "path": "/w.conf",
        "section": "s",
        "key": "k",
        "value": ""
      },
      "prior": {
        "state": "ini_inserted",
        "created_file": false,
        "created_section": true,
        "added_blank": true,
        "fixed_newline": true
      },
      "reverted": false
    },
    {
      "change": {
        "change": "set_unix_mode",
        "path": "/k",
        "mode": 448
      },
      "prior": {
        "state": "mode",
        "mode": 420
      },
      "reverted": false
    },
    {
      "change": {
        "change": "set_acl",
        "path": "/k",
        "sddl": "D:P(A;;FA;;;SY)"
      },
      "prior": {
        "state": "acl",
        "sddl": "D:(A;;FA;;;WD)"
      },
      "reverted": false
    },
    {
      "change": {
        "change": "ensure_resource",
        "kind": "ssh_key_pair",
        "name": "/c/id_ed25519",
        "spec": "yarvo"
      },
      "prior": {
        "state": "resource_created"
      },
      "reverted": false
    },
    {
      "change": {
        "change": "ensure_resource",
        "kind": "pinned_tool",
        "name": "cmake:cmake,ctest",
        "spec": "install cmake"
      },
      "prior": {
        "state": "resource_replaced",
        "previous": "cmake 3.20"
      },
      "reverted": false
    },
    {
      "change": {
        "change": "action",
        "kind": "activate_sshd",
        "target": "sshd",
        "host": "alpha",
        "reason": "apply config",
        "undo": ""
      },
      "prior": {
        "state": "action",
        "at_unix_secs": 1767323045
      },
      "reverted": false
    },
    {
      "change": {
        "change": "action",
        "kind": "run_fix",
        "target": "t",
        "host": "h",
        "reason": "r"
      },
      "prior": {
        "state": "noop"
      },
      "reverted": false
    }
  ]
})json";

TEST(JournalRecords, GoldenJournalLoadsAndSavesBackByteForByte) {
  // created_unix_secs is 2^64 - 1 here, which a double cannot hold: read through one it would
  // become 2^64, and the written bytes would differ.
  auto journal = Journal::from_json_str(kGolden);
  ASSERT_TRUE(journal) << journal.error().display();
  // This count follows the text above. An entry added in the middle also shifts the indexes 5, 16
  // and 17 used below.
  EXPECT_EQ(journal.value().entries.size(), 18u);
  const auto& list = std::get<change::EnsureListEntry>(journal.value().entries[5].change);
  // One character of three bytes in the JSON, held as a single code point.
  EXPECT_EQ(list.separator, U'€');
  // Entry 17 leaves undo out and entry 16 has it, and the difference must survive: a writer that
  // gave every action an undo member would break the comparison below.
  EXPECT_FALSE(std::get<change::Action>(journal.value().entries[17].change).undo.has_value());
  EXPECT_EQ(std::get<change::Action>(journal.value().entries[16].change).undo, std::optional<std::string>(""));
  auto text = journal.value().to_json_str();
  ASSERT_TRUE(text);
  // Covers the layout as well: two spaces of indent, the order of the members, an empty list as []
  // on one line, null for an absent prior text, and no newline after the last brace. A new member
  // that is written without a condition breaks this.
  EXPECT_EQ(text.value(), kGolden);
}

// Both parts are inserted as raw JSON, unchecked, so a row can pass malformed ones. extra lands
// inside the entry after the prior and must bring its own comma: with ,"reverted":true the entry
// ends in that member. Without extra the entry has no reverted member, which loads as false.
std::string one_entry(const std::string& change, const std::string& prior, const std::string& extra = "") {
  return R"({"id":"x","created_unix_secs":1,"entries":[{"change":)" + change + R"(,"prior":)" + prior + extra +
         "}]}";
}

// Reads that are refused, with the reader's message.
TEST(JournalRecords, MalformedJournalsAreRefused) {
  // These two are valid, so in a row that uses one of them the refusal is caused by something else
  // in the text.
  const std::string ok_change = R"({"change":"ensure_dir","path":"/a"})";
  const std::string noop = R"({"state":"noop"})";
  struct Case {
    std::string text;
    // Without the prefix "journal json error: ", which the loop adds.
    std::string message;
  };
  // Limits are tried one step outside: 18446744073709551616 is one more than 64 bits hold,
  // 4294967296 one more than 32 bits. Numbers are quoted as they stand in the text, so 4.2e2 is
  // refused as floating point though it equals 420. A repeated member is an error rather than the
  // last one winning, and variant names are matched with their case. In the sequence form the tag
  // counts as an element, so ensure_dir expects 2; action expects 6, although a sequence of 5
  // without undo loads in a later test.
  const Case cases[] = {
      {R"({"id":"x","created_unix_secs":1})", "missing field `entries`"},
      {R"({"created_unix_secs":1})", "missing field `id`"},
      {R"({"id":"x","id":"y","created_unix_secs":1,"entries":[]})", "duplicate field `id`"},
      {R"({"id":"x","created_unix_secs":-1,"entries":[]})",
       "invalid value: integer `-1`, expected an integer from 0 to 18446744073709551615"},
      {R"({"id":"x","created_unix_secs":1.5,"entries":[]})",
       "invalid type: floating point `1.5`, expected an integer from 0 to 18446744073709551615"},
      {R"({"id":"x","created_unix_secs":18446744073709551616,"entries":[]})",
       "invalid value: integer `18446744073709551616`, expected an integer from 0 to 18446744073709551615"},
      {R"({"id":"x","created_unix_secs":1,"entries":{}})", "invalid type: map, expected a sequence"},
      {one_entry(ok_change, noop, R"(,"reverted":null)"), "invalid type: null, expected a boolean"},
      {one_entry(ok_change, noop, R"(,"reverted":true,"reverted":false)"), "duplicate field `reverted`"},
      {one_entry(ok_change, R"({"state":"noop","state":"noop"})"), "duplicate field `state`"},
      {one_entry(ok_change, R"({"state":"Noop"})"),
       "unknown variant `Noop`, expected one of `noop`, `file`, `line`, `dirs_created`, `file_installed`, "
       "`key_created`, `list_entry`, `registry`, `ini_replaced`, `ini_inserted`, `mode`, `acl`, `resource_created`, "
       "`resource_replaced`, `action`"},
      {one_entry(ok_change, R"({"contents":"x"})"), "missing field `state`"},
      {one_entry(ok_change, R"({"state":"line","created_file":true})"), "missing field `fixed_newline`"},
      {one_entry(ok_change, R"({"state":"mode","mode":4294967296})"),
       "invalid value: integer `4294967296`, expected an integer from 0 to 4294967295"},
      {one_entry(ok_change, R"({"state":"mode","mode":-1})"),
       "invalid value: integer `-1`, expected an integer from 0 to 4294967295"},
      {one_entry(ok_change, R"({"state":"mode","mode":420.0})"),
       "invalid type: floating point `420.0`, expected an integer from 0 to 4294967295"},
      {one_entry(ok_change, R"({"state":"mode","mode":4.2e2})"),
       "invalid type: floating point `4.2e2`, expected an integer from 0 to 4294967295"},
      {one_entry(ok_change, R"({"state":"line","created_file":1,"fixed_newline":false})"),
       "invalid type: integer `1`, expected a boolean"},
      {one_entry(ok_change, R"({"state":"file","contents":5})"), "invalid type: integer `5`, expected a string"},
      {one_entry(ok_change, R"({"state":"ini_replaced","original_line":null})"),
       "invalid type: null, expected a string"},
      {one_entry(R"({"path":"/a"})", noop), "missing field `change`"},
      {one_entry(R"({"change":"ensure_dir","change":"ensure_dir","path":"/a"})", noop), "duplicate field `change`"},
      {one_entry(R"({"change":"ensure_dir","path":"/a","path":"/b"})", noop), "duplicate field `path`"},
      {one_entry(R"({"change":"EnsureDir","path":"/a"})", noop),
       "unknown variant `EnsureDir`, expected one of `write_file`, `ensure_line`, `ensure_dir`, "
       "`ensure_list_entry`, `install_file`, `ensure_reg_key`, `set_registry_value`, `set_ini_key`, "
       "`set_unix_mode`, `set_acl`, `ensure_resource`, `action`"},
      {one_entry(R"({"change":"ensure_line","path":"/a"})", noop), "missing field `line`"},
      {one_entry(R"({"change":"ensure_list_entry","var":"P","entry":"e","separator":"","position":"back"})", noop),
       "invalid value: string \"\", expected a character"},
      {one_entry(R"({"change":"ensure_list_entry","var":"P","entry":"e","separator":"ab","position":"back"})", noop),
       "invalid value: string \"ab\", expected a character"},
      {one_entry(R"({"change":"ensure_list_entry","var":"P","entry":"e","separator":";","position":"Front"})", noop),
       "unknown variant `Front`, expected one of `front`, `back`"},
      {one_entry(R"({"change":"set_unix_mode","path":"/a","mode":"448"})", noop),
       "invalid type: string \"448\", expected an integer from 0 to 4294967295"},
      {one_entry(R"({"change":"set_registry_value","key":"k","name":"n","value":{"type":"dword","value":"1"}})",
                 noop),
       "invalid type: string \"1\", expected an integer from 0 to 4294967295"},
      {one_entry(R"({"change":"set_registry_value","key":"k","name":"n","value":{"type":"qword","value":1}})", noop),
       "unknown variant `qword`, expected one of `string`, `expand_string`, `dword`"},
      {one_entry(R"({"change":"set_registry_value","key":"k","name":"n","value":{"type":"string"}})", noop),
       "missing field `value`"},
      {one_entry(R"({"change":"ensure_resource","kind":"ssh_key_pair","name":"n","spec":null})", noop),
       "invalid type: null, expected a string"},
      {one_entry(R"(["ensure_dir"])", noop), "invalid length 1, expected 2 elements in sequence"},
      {one_entry(R"(["ensure_dir","/a","/b"])", noop), "invalid length 3, expected 2 elements in sequence"},
      {one_entry(R"(["action","run_fix","t","h"])", noop), "invalid length 4, expected 6 elements in sequence"},
  };
  for (const auto& c : cases) {
    auto journal = Journal::from_json_str(c.text);
    ASSERT_FALSE(journal) << c.text;
    EXPECT_EQ(journal.error().display(), "journal json error: " + c.message) << c.text;
  }
}

TEST(JournalRecords, DeepNestingIsRefused) {
  // The brackets are balanced and nested 100000 deep. A reader that calls itself for each level
  // could run out of stack, so it has to give up at a limit and return an error. The message shows
  // that depth, not a wrong type, ended the read.
  const std::string deep = R"({"id":"x","created_unix_secs":1,"entries":)" + std::string(100000, '[') +
                           std::string(100000, ']') + "}";
  auto journal = Journal::from_json_str(deep);
  ASSERT_FALSE(journal);
  EXPECT_EQ(journal.error().display(), "journal json error: recursion limit exceeded");
}

TEST(JournalRecords, SyntaxErrorsAndTrailingTextAreRefused) {
  const std::string empty = R"({"id":"x","created_unix_secs":1,"entries":[]})";
  EXPECT_TRUE(Journal::from_json_str(empty + " \t\r\n\n"));
  // Two texts go on after a complete journal, with a stray letter or a second object, and two end
  // before one is complete. Whitespace, as above, is the trailing text that passes.
  for (const std::string& bad : {empty + "x", empty + "{}", std::string("{"), std::string("")}) {
    auto journal = Journal::from_json_str(bad);
    ASSERT_FALSE(journal) << bad;
    EXPECT_NE(journal.error().get_if<JournalError::Json>(), nullptr);
  }
}

// Reads that are accepted, and what they are written back as.
TEST(JournalRecords, LenientReadsNormaliseOnWrite) {
  struct Case {
    std::string change;
    std::string prior;
    std::string extra;
    Entry expected;
  };
  // The tag change, state or type may follow the data it decides about, and unknown members are
  // skipped with all they contain. A null undo, a File without contents and a Registry without
  // value load as absent. A change, and a registry value inside it, may also be a sequence with
  // the tag first. é is two bytes but one character and so a valid separator, unlike ab in the
  // refused rows.
  const Case cases[] = {
      {R"({"path":"/a","change":"ensure_dir","contents":{"deep":[1]}})", R"({"state":"noop","x":1})", "",
       Entry{change::EnsureDir{"/a"}, prior::Noop{}, false}},
      {R"({"change":"action","kind":"run_fix","target":"t","host":"h","reason":"r","undo":null})",
       R"({"contents":"c","state":"file"})", R"(,"reverted":true)",
       Entry{change::Action{ActionKind::RunFix, "t", "h", "r", std::nullopt}, prior::File{"c"}, true}},
      {R"({"change":"set_registry_value","key":"k","name":"n","value":{"value":7,"type":"dword"}})",
       R"({"state":"registry"})", "",
       Entry{change::SetRegistryValue{"k", "n", RegValue::dword(7)}, prior::Registry{}, false}},
      {R"(["set_registry_value","k","n",["expand_string","%x%"]])", R"({"state":"file"})", "",
       Entry{change::SetRegistryValue{"k", "n", RegValue::expand_string("%x%")}, prior::File{}, false}},
      {R"(["action","shutdown_wsl","t","h","r"])", R"({"state":"mode","mode":4294967295})", "",
       Entry{change::Action{ActionKind::ShutdownWsl, "t", "h", "r", std::nullopt}, prior::Mode{4294967295u}, false}},
      {R"({"change":"ensure_list_entry","var":"P","entry":"e","separator":"é","position":"back"})",
       R"({"state":"list_entry","created_var":false})", "",
       Entry{change::EnsureListEntry{"P", "e", U'é', ListPosition::Back}, prior::ListEntry{false}, false}},
  };
  for (const auto& c : cases) {
    auto journal = Journal::from_json_str(one_entry(c.change, c.prior, c.extra));
    ASSERT_TRUE(journal) << c.change << ": " << journal.error().display();
    ASSERT_EQ(journal.value().entries.size(), 1u);
    EXPECT_EQ(journal.value().entries[0], c.expected) << c.change;
    // Written back, the journal holds only the known members in their order.
    auto text = journal.value().to_json_str();
    ASSERT_TRUE(text);
    // Reading the written text again must give an equal journal, so nothing that was loaded gets
    // lost on the way out.
    auto again = Journal::from_json_str(text.value());
    ASSERT_TRUE(again);
    EXPECT_EQ(again.value(), journal.value());
    // Searched with its colon, because the journal id is also x and would match without it.
    EXPECT_EQ(text.value().find("\"x\":"), std::string::npos);
    EXPECT_EQ(text.value().find("deep"), std::string::npos);
  }
}

TEST(JournalRecords, AKeyPairsPublicKeyAndTrimmedEntriesOnlyWhereThereAreAny) {
  // Both are written only when set, so every other journal keeps its form,
  // and both read as absent from journals written before them.
  Journal journal;
  journal.id = "x";
  journal.created_unix_secs = 1;
  journal.entries.push_back(Entry{change::EnsureResource{ResourceKind::SshKeyPair, "/c/id_ed25519", "yarvo"},
                                  prior::ResourceCreated{"ssh-ed25519 AAAAk yarvo@l"}, false});
  journal.trimmed_entries = 4;
  auto text = journal.to_json_str();
  ASSERT_TRUE(text);
  // The spaces are part of the check: public_key stands right after state, at the indent of the
  // prior's members.
  EXPECT_NE(text.value().find("\"state\": \"resource_created\",\n        \"public_key\": \"ssh-ed25519 AAAAk yarvo@l\""),
            std::string::npos)
      << text.value();
  // The count comes after the entries, as the last member of the journal.
  EXPECT_NE(text.value().find("\n  ],\n  \"trimmed_entries\": 4\n}"), std::string::npos) << text.value();
  auto back = Journal::from_json_str(text.value());
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back.value(), journal);
  EXPECT_EQ(debug(back.value().entries[0].prior), "ResourceCreated { public_key: \"ssh-ed25519 AAAAk yarvo@l\" }");

  auto old = Journal::from_json_str(
      one_entry(R"({"change":"ensure_resource","kind":"ssh_key_pair","name":"/c/k","spec":"s"})",
                R"({"state":"resource_created"})"));
  ASSERT_TRUE(old) << old.error().display();
  EXPECT_EQ(old.value().entries[0].prior, Prior(prior::ResourceCreated{}));
  // 0 is the value for a journal that does not mention trimmed entries, and it is left out when
  // written, so loading and saving an old journal adds neither member.
  EXPECT_EQ(old.value().trimmed_entries, 0u);
  auto text_old = old.value().to_json_str();
  ASSERT_TRUE(text_old);
  EXPECT_EQ(text_old.value().find("public_key"), std::string::npos);
  EXPECT_EQ(text_old.value().find("trimmed_entries"), std::string::npos);
}

TEST(JournalRecords, UnwritableTextFailsAsJsonError) {
  Journal journal;
  // JSON text has to be UTF-8 while a path may hold other bytes, such as 0xff, which cannot occur
  // in UTF-8. Writing can therefore fail, and callers have to check the result of to_json_str
  // before using the text.
  journal.entries.push_back({change::EnsureDir{std::string("/bad\xff")}, prior::Noop{}, false});
  auto text = journal.to_json_str();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().display(), "journal json error: path contains invalid UTF-8 characters");
  // 0xc3 opens a character of two bytes and the second is missing. Replacing the entry removes the
  // bad path, so this error can come only from the contents.
  journal.entries[0] = {change::WriteFile{"/f", std::string("\xc3")}, prior::Noop{}, false};
  text = journal.to_json_str();
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().get_if<JournalError::Json>(), nullptr);
}

// These texts are more than debug output: the error for a prior that does not fit its change
// quotes both in this form, and the plan tests compare priors by it.
TEST(JournalRecords, DiagnosticTexts) {
  struct Case {
    std::string actual;
    std::string expected;
  };
  // Text is quoted and escaped, so a tab shows as a backslash and t; a separator has single quotes
  // and an enumerator its bare name. An optional shows as None or Some(...), a variant without
  // members as its name without braces, and a registry value as its type around the content, such
  // as Dword(3).
  const Case cases[] = {
      {debug(Change{change::WriteFile{"C:\\a", "x\"\t\r\n"}}),
       R"(WriteFile { path: "C:\\a", contents: "x\"\t\r\n" })"},
      {debug(Change{change::EnsureListEntry{"P", "e", U';', ListPosition::Front}}),
       R"(EnsureListEntry { var: "P", entry: "e", separator: ';', position: Front })"},
      {debug(Change{change::SetRegistryValue{"k", "n", RegValue::string("s")}}),
       R"(SetRegistryValue { key: "k", name: "n", value: String("s") })"},
      {debug(Change{change::SetUnixMode{"/p", 448}}), R"(SetUnixMode { path: "/p", mode: 448 })"},
      {debug(Change{change::EnsureResource{ResourceKind::HyperVFirewallRule, "n", "s"}}),
       R"(EnsureResource { kind: HyperVFirewallRule, name: "n", spec: "s" })"},
      {debug(Change{change::Action{ActionKind::RunFix, "t", "h", "r", std::nullopt}}),
       R"(Action { kind: RunFix, target: "t", host: "h", reason: "r", undo: None })"},
      {debug(Change{change::Action{ActionKind::RunFix, "t", "h", "r", "u"}}),
       R"(Action { kind: RunFix, target: "t", host: "h", reason: "r", undo: Some("u") })"},
      {debug(Prior{prior::Noop{}}), "Noop"},
      {debug(Prior{prior::FileInstalled{}}), "FileInstalled"},
      {debug(Prior{prior::File{}}), "File { contents: None }"},
      {debug(Prior{prior::File{"a"}}), R"(File { contents: Some("a") })"},
      {debug(Prior{prior::DirsCreated{{"/a", "/a/b"}}}), R"(DirsCreated { created: ["/a", "/a/b"] })"},
      {debug(Prior{prior::Registry{RegValue::dword(3)}}), "Registry { value: Some(Dword(3)) }"},
      {debug(Prior{prior::IniInserted{true, false, true, false}}),
       "IniInserted { created_file: true, created_section: false, added_blank: true, fixed_newline: false }"},
      {debug(RegValue::expand_string("%A%")), R"(ExpandString("%A%"))"},
      {std::string(description(ActionKind::ActivateSshd)), "reloaded or restarted sshd"},
      {std::string(description(ActionKind::TerminateWslDistro)), "terminated a WSL distro"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(JournalRecords, NewJournalsGetDistinctHexIds) {
  // Created one right after the other: the counter check below needs that no other journal is made
  // in between.
  const Journal first = Journal::create();
  const Journal second = Journal::create();
  // Lower-case hex in three parts. The captures in a and b point into first.id and second.id, so
  // the match has to run on these named journals and not on temporaries.
  const std::regex form("([0-9a-f]+)-([0-9a-f]+)-([0-9a-f]+)");
  std::smatch a, b;
  ASSERT_TRUE(std::regex_match(first.id, a, form)) << first.id;
  ASSERT_TRUE(std::regex_match(second.id, b, form)) << second.id;
  // The last part goes up by one from one journal to the next, so two made within the same clock
  // tick still differ. Both are parsed as base 16 before the addition, since the step from 9 gives
  // a and the step from f gives 10.
  EXPECT_EQ(std::stoull(b[3].str(), nullptr, 16), std::stoull(a[3].str(), nullptr, 16) + 1);
  // The middle part is the process id, which keeps apart journals made by different processes at
  // the same moment.
  EXPECT_EQ(std::stoul(a[2].str(), nullptr, 16), static_cast<unsigned long>(::getpid()));
  for (const auto& part : {a[1].str(), a[2].str(), a[3].str()}) {
    // No padding: 0 alone is allowed, but 0a is not.
    EXPECT_TRUE(part == "0" || part[0] != '0') << part;
  }
  // A plain lower limit in seconds, which rules out a time that was left at zero.
  EXPECT_GT(first.created_unix_secs, 1700000000u);
  EXPECT_TRUE(first.entries.empty());
}

}  // namespace
}  // namespace yarvo::journal
