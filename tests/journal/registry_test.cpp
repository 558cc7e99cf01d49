/*
 * Checks the registry layer in two ways. The first tests call its functions on a fresh
 * MemoryRegistry, which can be seeded with raw bytes, made to fail chosen calls, and asked how
 * many calls were made and how many handles are still open. They cover decoding, key paths,
 * removal, user variables and error texts. The last test sends one fixed sequence of operations
 * through run_table on two backends, turns each result into text, and compares the rows by
 * position. That makes the order of steps in run_table part of the test: later rows depend on the
 * keys and values left by earlier ones.
 */
#include "journal/local_windows.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include "journal/local.hpp"
#include "journal/registry_api.hpp"
#include "sync/randid.hpp"

namespace yarvo::journal::local_windows {
namespace {

using Call = MemoryRegistry::Call;

// Splits each code unit into two bytes, low byte first, and adds no terminator. The seeds can
// therefore hold text with no NUL at the end, which the decoder has to accept.
std::vector<std::uint8_t> utf16le(std::u16string_view text) {
  std::vector<std::uint8_t> out;
  for (char16_t c : text) {
    out.push_back(static_cast<std::uint8_t>(c & 0xff));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return out;
}

// A missing key or value is a success with an empty optional, shown as "none"; a failure shows its
// message. Expected results can thus be written as one string whichever way the read ends.
std::string shown(const SysResult<std::optional<RegValue>>& r) {
  if (!r) return r.error().display();
  return r.value() ? debug(*r.value()) : "none";
}

// Covers the decoding of stored bytes by type: 1 and 2 give strings, 4 gives a number if it has
// exactly the right size, and the other types used here end in an error with a fixed text.
TEST(Registry, RawSeedsDecodeOrFailExactly) {
  std::vector<std::uint8_t> odd = utf16le(u"ab");
  // One byte too many: 61 00 62 00 63 holds two whole units and a half. The half is dropped and
  // the read still succeeds.
  odd.push_back('c');
  std::vector<std::uint8_t> surrogate = utf16le(u"x");
  // 00 D8 is the unit 0xD800, a high surrogate with nothing after it. It becomes U+FFFD rather
  // than an error.
  surrogate.push_back(0x00);
  surrogate.push_back(0xd8);
  // 1500 units take 3000 bytes, more than the 2048 named in the case below, so the value does not
  // fit the first buffer.
  const std::u16string long_text(1500, u'z');
  struct Case {
    std::string name;
    std::uint32_t type;
    std::vector<std::uint8_t> data;
    std::string expected;
  };
  // The edges worth noting: a single byte holds no whole unit and gives an empty string, and eight
  // bytes under type 4 are refused instead of cut to four. Refused types name the value in the
  // message, while the type 12 failure comes back as a system error that names just the key.
  const Case cases[] = {
      {"sz without NUL", 1, utf16le(u"héllo"), "String(\"héllo\")"},
      {"sz with embedded NUL", 1, utf16le(std::u16string(u"a\0b\0", 4)), "String(\"a\")"},
      {"odd length", 1, odd, "String(\"ab\")"},
      {"one byte", 1, {0x41}, "String(\"\")"},
      {"lone surrogate", 2, surrogate, "ExpandString(\"x\xef\xbf\xbd\")"},
      {"over 2048 bytes", 1, utf16le(long_text), "String(\"" + std::string(1500, 'z') + "\")"},
      {"dword", 4, {0x78, 0x56, 0x34, 0x12}, "Dword(305419896)"},
      {"dword of 8 bytes", 4, std::vector<std::uint8_t>(8, 1),
       "invalid state: HKCU\\Software\\T\\v has unsupported registry type REG_DWORD"},
      {"qword", 11, std::vector<std::uint8_t>(8, 1),
       "invalid state: HKCU\\Software\\T\\v has unsupported registry type REG_QWORD"},
      {"binary", 3, {1, 2}, "invalid state: HKCU\\Software\\T\\v has unsupported registry type REG_BINARY"},
      {"type 12", 12, {1, 2},
       "i/o error on HKCU\\Software\\T: The file type being saved or retrieved has been blocked."},
  };
  for (const auto& c : cases) {
    // A new store for each case lets them all use the same key and value name, and ties a leaked
    // handle to the case that caused it.
    MemoryRegistry registry;
    registry.seed(kHkeyCurrentUser, "Software\\T", "v", c.type, c.data);
    EXPECT_EQ(shown(read_value(registry, "HKCU\\Software\\T", "v")), c.expected) << c.name;
    EXPECT_EQ(registry.open_handles(), 0u) << c.name;
  }
  MemoryRegistry registry;
  registry.seed(kHkeyCurrentUser, "Software\\T", "v", 1, utf16le(long_text));
  ASSERT_TRUE(read_value(registry, "HKCU\\Software\\T", "v"));
  // The first query finds the buffer too small and the second fetches all 3000 bytes. A higher
  // count would mean the buffer grows in steps.
  EXPECT_EQ(registry.calls(Call::QueryValue), 2u) << "the buffer grows once";
}

TEST(Registry, KeyPathsAndRoots) {
  MemoryRegistry registry;
  // Neither Software\A nor B exists yet, so this also shows that set_value creates the whole path.
  // The long root name and HKCU lead to the same place, as the next read proves.
  ASSERT_TRUE(set_value(registry, "HKEY_CURRENT_USER\\Software\\A\\B", "Name", RegValue::dword(1)));
  EXPECT_EQ(shown(read_value(registry, "HKCU\\software\\a\\b", "NAME")), "Dword(1)");
  // The same subkey under the other root finds nothing: the two roots are kept apart.
  EXPECT_EQ(shown(read_value(registry, "HKLM\\Software\\A\\B", "Name")), "none");
  EXPECT_EQ(shown(read_value(registry, "HKCU\\Software\\Missing", "Name")), "none");
  // Below the root, case is ignored; the root itself must match exactly. It is not trimmed either,
  // so the leading space in the next check makes it unknown and shows up as a double space in the
  // message.
  EXPECT_EQ(shown(read_value(registry, "hkcu\\Software\\A\\B", "Name")),
            "invalid state: unknown registry root in hkcu\\Software\\A\\B");
  EXPECT_EQ(shown(read_value(registry, " HKCU\\x", "n")), "invalid state: unknown registry root in  HKCU\\x");
  // A bare root is valid and yields an empty subkey.
  auto root = split_root("HKLM");
  ASSERT_TRUE(root);
  EXPECT_EQ(root.value().root, kHkeyLocalMachine);
  EXPECT_EQ(root.value().subkey, "");
  // The split happens at the first backslash and the rest is kept as it is, including one at the
  // end.
  EXPECT_EQ(split_root("HKEY_LOCAL_MACHINE\\a\\b\\").value().subkey, "a\\b\\");
  EXPECT_EQ(registry.open_handles(), 0u);
}

TEST(Registry, TextsTravelAsUtf16) {
  MemoryRegistry registry;
  const std::string text = "caf\xc3\xa9 \xf0\x9f\x98\x80";  // "café" and an emoji outside the BMP
  ASSERT_TRUE(set_value(registry, "HKCU\\T", "v", RegValue::string(text)));
  EXPECT_EQ(read_value(registry, "HKCU\\T", "v").value(), std::optional<RegValue>(RegValue::string(text)));
  // The emoji is U+1F600. Less 0x10000 that leaves 0xF600, whose upper ten bits (0x3D) and lower
  // ten bits (0x200) give the pair D83D DE00.
  EXPECT_EQ(to_utf16(text), (std::u16string{u'c', u'a', u'f', 0xe9, u' ', 0xd83d, 0xde00}));
  // A byte that is not valid UTF-8 is replaced by U+FFFD; the conversion does not fail.
  EXPECT_EQ(to_utf16("a\xff"), (std::u16string{u'a', 0xfffd}));
}

// Follows one key from full to removed. Removal is refused while a key holds a value or a subkey,
// and deleting something that is already gone counts as success.
TEST(Registry, RemovingKeysAndValues) {
  MemoryRegistry registry;
  ASSERT_TRUE(create_key(registry, "HKCU\\X\\Y"));
  ASSERT_TRUE(set_value(registry, "HKCU\\X\\Y", "v", RegValue::string("s")));
  auto removed = remove_key(registry, "HKCU\\X\\Y");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().display(), "invalid state: HKCU\\X\\Y is not empty");
  // X has no values of its own; the subkey Y alone is enough to block the removal.
  EXPECT_EQ(remove_key(registry, "HKCU\\X").error().display(), "invalid state: HKCU\\X is not empty");
  EXPECT_EQ(key_counts(registry, "HKCU\\X\\Y").value(), false);
  // Unlike open_key, which answers a missing key with an empty optional, key_counts reports it as
  // an error, so "missing" is never mistaken for "empty".
  EXPECT_EQ(key_counts(registry, "HKCU\\Nope").error().display(), "not found: HKCU\\Nope");

  // The value was written as "v": names match in any case here too. The two calls after it find
  // nothing to delete and must still succeed.
  ASSERT_TRUE(delete_value(registry, "HKCU\\X\\Y", "V"));
  ASSERT_TRUE(delete_value(registry, "HKCU\\X\\Y", "V")) << "a missing value";
  ASSERT_TRUE(delete_value(registry, "HKCU\\Nope", "V")) << "a missing key";
  EXPECT_TRUE(key_counts(registry, "HKCU\\X\\Y").value());
  ASSERT_TRUE(remove_key(registry, "HKCU\\X\\Y"));
  EXPECT_FALSE(open_key(registry, "HKCU\\X\\Y", kKeyRead).value().has_value());
  // Removing Y leaves its parent in place, even though X is now empty.
  EXPECT_TRUE(open_key(registry, "HKCU\\X", kKeyRead).value().has_value());

  // The counter already includes the removal above, so the check compares against this snapshot
  // and not against zero.
  const auto deletions = registry.calls(Call::DeleteKey);
  ASSERT_TRUE(remove_key(registry, "HKCU\\Nope"));
  EXPECT_EQ(registry.calls(Call::DeleteKey), deletions) << "a missing key is not deleted";
  EXPECT_EQ(registry.open_handles(), 0u);
}

// The type written depends on what is stored: a new variable becomes an expandable string, an
// existing string keeps its type, a number is replaced by an expandable string, and a type the
// layer cannot read stops the write.
TEST(Registry, UserVariablesKeepOrChooseTheirType) {
  MemoryRegistry registry;
  registry.seed(kHkeyCurrentUser, "Environment", "Plain", 1, utf16le(u"a"));
  registry.seed(kHkeyCurrentUser, "Environment", "Number", 4, {1, 0, 0, 0});
  registry.seed(kHkeyCurrentUser, "Environment", "Blob", 3, {1, 2, 3});
  ASSERT_TRUE(set_user_var(registry, "Fresh", "x"));
  ASSERT_TRUE(set_user_var(registry, "plain", "b"));
  // Has to come before the write below, which turns Number into a string. Reading a number as a
  // variable is an error even though the value itself decodes.
  EXPECT_EQ(read_user_var(registry, "Number").error().display(),
            "invalid state: environment variable Number is not a string");
  ASSERT_TRUE(set_user_var(registry, "Number", "c"));
  EXPECT_EQ(shown(read_value(registry, "HKCU\\Environment", "Fresh")), "ExpandString(\"x\")");
  EXPECT_EQ(shown(read_value(registry, "HKCU\\Environment", "Plain")), "String(\"b\")");
  EXPECT_EQ(shown(read_value(registry, "HKCU\\Environment", "Number")), "ExpandString(\"c\")");

  // Writing looks at the old value first, so the unreadable Blob is left alone, and the error is
  // the very one that reading it gives.
  auto blob = set_user_var(registry, "Blob", "d");
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error().display(),
            "invalid state: HKCU\\Environment\\Blob has unsupported registry type REG_BINARY");
  EXPECT_EQ(read_user_var(registry, "Blob").error().display(), blob.error().display());
  EXPECT_EQ(read_user_var(registry, "Missing").value(), std::nullopt);
  EXPECT_EQ(read_user_var(registry, "fresh").value(), std::optional<std::string>("x"));
}

// Makes one kind of call fail at a time and checks that the message holds the key path and the
// system's text, without the value name. An injected failure stays until clear_failures, so it is
// cleared before the next kind is tried.
TEST(Registry, SystemFailuresNameOnlyTheKey) {
  MemoryRegistry registry;
  registry.seed(kHkeyCurrentUser, "Environment", "Path", 2, utf16le(u"a"));
  registry.fail(Call::QueryValue, kAccessDenied);
  const std::string denied = "i/o error on HKCU\\Environment: Access is denied.";
  EXPECT_EQ(read_user_var(registry, "Path").error().display(), denied);
  // The write fails although SetValue is not blocked: set_user_var must query the old type first,
  // and it passes that error on instead of guessing a type.
  EXPECT_EQ(set_user_var(registry, "Path", "b").error().display(), denied);
  registry.clear_failures();
  registry.fail(Call::SetValue, kAccessDenied);
  EXPECT_EQ(set_value(registry, "HKCU\\Environment", "Path", RegValue::string("x")).error().display(), denied);
  registry.clear_failures();
  registry.fail(Call::OpenKey, kAccessDenied);
  // Only a missing key counts as success for a deletion; a key that may not be opened has to be
  // reported.
  EXPECT_EQ(delete_value(registry, "HKCU\\Environment", "Path").error().display(), denied);
  registry.clear_failures();
  registry.fail(Call::DeleteValue, kAccessDenied);
  EXPECT_EQ(delete_value(registry, "HKCU\\Environment", "Path").error().display(), denied);
  // No handle is left open after the failures above, including those that came once the key had
  // been opened.
  EXPECT_EQ(registry.open_handles(), 0u);
}

// Runs the same operations through LocalSystem. The store starts empty, so setting V also shows
// that the Environment key need not exist beforehand.
TEST(Registry, LocalSystemServesKeysAndVariables) {
  MemoryRegistry registry;
  LocalSystem system(registry, default_runner());
  EXPECT_FALSE(system.key_exists("HKCU\\K").value());
  ASSERT_TRUE(system.create_key("HKCU\\K"));
  EXPECT_TRUE(system.key_exists("HKCU\\K").value());
  EXPECT_TRUE(system.key_is_empty("HKCU\\K").value());
  ASSERT_TRUE(system.set_user_var("V", "x"));
  EXPECT_EQ(system.read_user_var("V").value(), std::optional<std::string>("x"));
  ASSERT_TRUE(system.remove_user_var("V"));
  EXPECT_EQ(system.read_user_var("V").value(), std::nullopt);
}

// The rows below run against the platform's registry (advapi32 on Windows,
// the in-memory store elsewhere) and against the in-memory store side by
// side: both must give the same values and the same errors. Every key lives
// under a scratch key of this process, removed afterwards.

template <class T>
std::string outcome(const SysResult<T>& r) {
  // Keeps the whole message, so two backends that both fail but with different errors still count
  // as different.
  return r ? "ok" : r.error().display();
}

// Raw data of any type, stored through the same calls on every backend.
void seed(RegistryApi& api, const std::string& key, const std::string& name, std::uint32_t type,
          const std::vector<std::uint8_t>& data) {
  // Goes around the typed RegValue, which cannot express an odd length or a type such as 11. The
  // key is created on first use, so seeds need no setup.
  auto opened = open_or_create_key(api, key, kKeySetValue);
  ASSERT_TRUE(opened) << opened.error().display();
  ASSERT_EQ(api.set_value(opened.value().handle(), to_utf16(name), type, data.data(),
                          static_cast<std::uint32_t>(data.size())),
            kSuccess);
}

// Despite its name, `expected` carries what the backend answered; the wanted texts are in the
// final test's own list.
struct Row {
  std::string what, expected;
};

// Runs the table under `scratch` (an HKCU path) and answers what each row
// gave; `scratch` names no existing key.
std::vector<Row> run_table(RegistryApi& api, const std::string& scratch) {
  // Produces 27 rows: nine reads of raw data, six on nested keys and text, and twelve on removal.
  // A row added or moved here needs the same change in the final test's list.
  std::vector<Row> rows;
  auto read = [&](const std::string& what, const std::string& key, const std::string& name) {
    rows.push_back({what, shown(read_value(api, key, name))});
  };
  std::vector<std::uint8_t> odd = utf16le(u"ab");
  odd.push_back('c');
  std::vector<std::uint8_t> surrogate = utf16le(u"x");
  surrogate.push_back(0x00);
  surrogate.push_back(0xd8);
  const std::string raw = scratch + "\\Raw";
  seed(api, raw, "sz", 1, utf16le(u"h\u00e9llo"));
  // Passing the length keeps the embedded and the final NUL, four units in all; the read ends at
  // the first and gives "a".
  seed(api, raw, "nul", 1, utf16le(std::u16string(u"a\0b\0", 4)));
  seed(api, raw, "odd", 1, odd);
  seed(api, raw, "surrogate", 2, surrogate);
  seed(api, raw, "long", 1, utf16le(std::u16string(1500, u'z')));
  seed(api, raw, "dword", 4, {0x78, 0x56, 0x34, 0x12});
  seed(api, raw, "dword8", 4, std::vector<std::uint8_t>(8, 1));
  seed(api, raw, "qword", 11, std::vector<std::uint8_t>(8, 1));
  seed(api, raw, "binary", 3, {1, 2});
  for (const char* name : {"sz", "nul", "odd", "surrogate", "long", "dword", "dword8", "qword", "binary"})
    read(name, raw, name);

  const std::string ab = scratch + "\\A\\B";
  rows.push_back({"set nested", outcome(set_value(api, ab, "Name", RegValue::dword(1)))});
  std::string other_case = ab;
  for (auto& c : other_case) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Lowering the path also lowered its root, which is matched exactly. Without this the row would
  // test an unknown root and not the case of the key names.
  other_case.replace(0, 4, "HKCU");
  read("other case", other_case, "NAME");
  read("missing key", scratch + "\\Missing", "Name");
  read("missing value", ab, "Other");
  const std::string text = "caf\xc3\xa9 \xf0\x9f\x98\x80";
  rows.push_back({"set text", outcome(set_value(api, ab, "t", RegValue::expand_string(text)))});
  read("text", ab, "t");

  const std::string xy = scratch + "\\X\\Y";
  rows.push_back({"create", outcome(create_key(api, xy))});
  rows.push_back({"value", outcome(set_value(api, xy, "v", RegValue::string("s")))});
  // Expected to fail, as is the next row. If either went through, the counts and deletions below
  // would run on a missing key.
  rows.push_back({"remove full", outcome(remove_key(api, xy))});
  rows.push_back({"remove parent", outcome(remove_key(api, scratch + "\\X"))});
  auto counts = key_counts(api, xy);
  rows.push_back({"counts full", counts ? (counts.value() ? "empty" : "holds") : counts.error().display()});
  // Deletes `v` under a capital name. The repeat and the missing key must give "ok" as well.
  rows.push_back({"delete value", outcome(delete_value(api, xy, "V"))});
  rows.push_back({"delete again", outcome(delete_value(api, xy, "V"))});
  rows.push_back({"delete in missing key", outcome(delete_value(api, scratch + "\\Nope", "V"))});
  counts = key_counts(api, xy);
  rows.push_back({"counts emptied", counts ? (counts.value() ? "empty" : "holds") : counts.error().display()});
  rows.push_back({"remove emptied", outcome(remove_key(api, xy))});
  rows.push_back({"remove missing", outcome(remove_key(api, scratch + "\\Nope"))});
  // After the removal the open must succeed with nothing in it, shown as "none", not fail.
  auto opened = open_key(api, xy, kKeyRead);
  rows.push_back({"open removed", opened ? (opened.value() ? "open" : "none") : opened.error().display()});
  return rows;
}

// Removes a key and everything under it, deepest first.
void remove_tree(RegistryApi& api, const std::string& key, const std::vector<std::string>& below) {
  // Backwards through a list that puts parents first, so X\Y goes before X. In the other order X
  // would still have a subkey and its removal would be refused.
  for (auto it = below.rbegin(); it != below.rend(); ++it) {
    auto opened = open_key(api, key + "\\" + *it, kKeyRead | kKeySetValue);
    // A key that is already gone, as X\Y is after a full run, opens as an empty optional and has
    // no values to clear.
    if (opened && opened.value()) {
      for (const char* name : {"sz", "nul", "odd", "surrogate", "long", "dword", "dword8", "qword", "binary",
                               "Name", "t", "v"})
        api.delete_value(opened.value()->handle(), to_utf16(name));
    }
    (void)remove_key(api, key + "\\" + *it);
  }
  (void)remove_key(api, key);
}

TEST(RegistryBackends, PlatformRegistryAnswersAsTheStandIn) {
  const std::string scratch = "HKCU\\Software\\yarvo-test-" + randid::random_id();
  const std::vector<std::string> below{"Raw", "A", "A\\B", "X", "X\\Y"};
  RegistryApi& platform = platform_registry();
  // Runs first and is cleaned up at once, ahead of any assertion that could end the test early.
  const auto real = run_table(platform, scratch);
  remove_tree(platform, scratch, below);
  auto gone = open_key(platform, scratch, kKeyRead);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone.value().has_value()) << "the scratch key is removed";

  MemoryRegistry memory;
  // Needs the identical scratch path, since it appears inside the error texts being compared.
  const auto stand_in = run_table(memory, scratch);
  const std::vector<std::string> expected{
      "String(\"h\u00e9llo\")",
      "String(\"a\")",
      "String(\"ab\")",
      "ExpandString(\"x\xef\xbf\xbd\")",
      "String(\"" + std::string(1500, 'z') + "\")",
      "Dword(305419896)",
      "invalid state: " + scratch + "\\Raw\\dword8 has unsupported registry type REG_DWORD",
      "invalid state: " + scratch + "\\Raw\\qword has unsupported registry type REG_QWORD",
      "invalid state: " + scratch + "\\Raw\\binary has unsupported registry type REG_BINARY",
      "ok",
      "Dword(1)",
      "none",
      "none",
      "ok",
      "ExpandString(\"caf\xc3\xa9 \xf0\x9f\x98\x80\")",
      "ok",
      "ok",
      "invalid state: " + scratch + "\\X\\Y is not empty",
      "invalid state: " + scratch + "\\X is not empty",
      "holds",
      "ok",
      "ok",
      "ok",
      "empty",
      "ok",
      "ok",
      "none",
  };
  // A fatal check, because the loop indexes all three lists up to the size of `expected`.
  ASSERT_EQ(stand_in.size(), expected.size());
  ASSERT_EQ(real.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // The in-memory store is held to the fixed list and the platform to the in-memory store, so a
    // failure tells which of the two went astray.
    EXPECT_EQ(stand_in[i].expected, expected[i]) << "stand-in: " << stand_in[i].what;
    EXPECT_EQ(real[i].expected, stand_in[i].expected) << "platform: " << real[i].what;
  }
}

}  // namespace
}  // namespace yarvo::journal::local_windows
