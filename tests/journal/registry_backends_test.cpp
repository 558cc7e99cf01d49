// The registry layer's table, run against the platform's registry (advapi32
// on Windows, the in-memory store elsewhere) and against the in-memory store
// side by side: both must give the same values and the same errors. Every
// key lives under a scratch key of this process, removed afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "journal/local_windows.hpp"
#include "journal/registry_api.hpp"
#include "randid.hpp"

namespace yarvo::journal::local_windows {
namespace {

// Low byte first, as the registry stores text: U+00E9 becomes E9 00. No terminator is added, so a
// caller that wants a NUL in the data must put it in `text`.
std::vector<std::uint8_t> utf16le(std::u16string_view text) {
  std::vector<std::uint8_t> out;
  for (char16_t c : text) {
    out.push_back(static_cast<std::uint8_t>(c & 0xff));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return out;
}

// Flattens the three results of a read into one string: the error text, "none" when the key or
// value is missing, or the debug form with its type, such as Dword(1). Rows from different
// backends can then be compared as plain text.
std::string shown(const SysResult<std::optional<RegValue>>& r) {
  if (!r) return r.error().display();
  return r.value() ? debug(*r.value()) : "none";
}

// For calls whose value doesn't matter: success gives "ok", failure the full error text, so a
// changed message fails the comparison too.
template <class T>
std::string outcome(const SysResult<T>& r) {
  return r ? "ok" : r.error().display();
}

// Raw data of any type, stored through the same calls on every backend.
void seed(RegistryApi& api, const std::string& key, const std::string& name, std::uint32_t type,
          const std::vector<std::uint8_t>& data) {
  // The ASSERT macros return from this helper alone. After a failed seed the caller carries on,
  // and the matching read row then differs as well.
  auto opened = open_or_create_key(api, key, kKeySetValue);
  ASSERT_TRUE(opened) << opened.error().display();
  ASSERT_EQ(api.set_value(opened.value().handle(), to_utf16(name), type, data.data(),
                          static_cast<std::uint32_t>(data.size())),
            kSuccess);
}

// `what` labels the row in failure messages; `expected` holds the text the backend actually gave.
struct Row {
  std::string what, expected;
};

// Runs the table under `scratch` (an HKCU path) and answers what each row
// gave; `scratch` names no existing key.
std::vector<Row> run_table(RegistryApi& api, const std::string& scratch) {
  std::vector<Row> rows;
  auto read = [&](const std::string& what, const std::string& key, const std::string& name) {
    rows.push_back({what, shown(read_value(api, key, name))});
  };
  // Five bytes, 61 00 62 00 63: the last one is half a code unit, which the read drops, giving
  // "ab".
  std::vector<std::uint8_t> odd = utf16le(u"ab");
  odd.push_back('c');
  // Appends the unit 0xD800, a high surrogate with no partner. It decodes to U+FFFD, the bytes EF
  // BF BD in the expected text.
  std::vector<std::uint8_t> surrogate = utf16le(u"x");
  surrogate.push_back(0x00);
  surrogate.push_back(0xd8);
  const std::string raw = scratch + "\\Raw";
  seed(api, raw, "sz", 1, utf16le(u"h\u00e9llo"));
  // The explicit length of 4 keeps both NULs in the data; built from the bare literal, the string
  // would end at the first one. Reading stops there and gives "a".
  seed(api, raw, "nul", 1, utf16le(std::u16string(u"a\0b\0", 4)));
  seed(api, raw, "odd", 1, odd);
  seed(api, raw, "surrogate", 2, surrogate);
  seed(api, raw, "long", 1, utf16le(std::u16string(1500, u'z')));
  // Little-endian bytes, so the value is 0x12345678, which is 305419896 in decimal.
  seed(api, raw, "dword", 4, {0x78, 0x56, 0x34, 0x12});
  seed(api, raw, "dword8", 4, std::vector<std::uint8_t>(8, 1));
  seed(api, raw, "qword", 11, std::vector<std::uint8_t>(8, 1));
  seed(api, raw, "binary", 3, {1, 2});
  for (const char* name : {"sz", "nul", "odd", "surrogate", "long", "dword", "dword8", "qword", "binary"})
    read(name, raw, name);

  const std::string ab = scratch + "\\A\\B";
  rows.push_back({"set nested", outcome(set_value(api, ab, "Name", RegValue::dword(1)))});
  std::string other_case = ab;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF.
  for (auto& c : other_case) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Key and value names match in any case, but the root name does not, so the lowered "hkcu" is
  // put back in capitals.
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
  // Both removals must fail and change nothing: Y still holds a value and X still holds Y. The
  // rows that follow rely on the two keys being there.
  rows.push_back({"remove full", outcome(remove_key(api, xy))});
  rows.push_back({"remove parent", outcome(remove_key(api, scratch + "\\X"))});
  // A true result means the key is empty, so "holds" is expected while `v` exists and "empty" once
  // it is deleted.
  auto counts = key_counts(api, xy);
  rows.push_back({"counts full", counts ? (counts.value() ? "empty" : "holds") : counts.error().display()});
  rows.push_back({"delete value", outcome(delete_value(api, xy, "V"))});
  rows.push_back({"delete again", outcome(delete_value(api, xy, "V"))});
  rows.push_back({"delete in missing key", outcome(delete_value(api, scratch + "\\Nope", "V"))});
  counts = key_counts(api, xy);
  rows.push_back({"counts emptied", counts ? (counts.value() ? "empty" : "holds") : counts.error().display()});
  rows.push_back({"remove emptied", outcome(remove_key(api, xy))});
  rows.push_back({"remove missing", outcome(remove_key(api, scratch + "\\Nope"))});
  auto opened = open_key(api, xy, kKeyRead);
  rows.push_back({"open removed", opened ? (opened.value() ? "open" : "none") : opened.error().display()});
  return rows;
}

// Removes a key and everything under it, deepest first.
void remove_tree(RegistryApi& api, const std::string& key, const std::vector<std::string>& below) {
  // `below` lists parents before children, so walking it backwards reaches A\B before A. The order
  // matters because remove_key refuses a key that still has subkeys.
  for (auto it = below.rbegin(); it != below.rend(); ++it) {
    auto opened = open_key(api, key + "\\" + *it, kKeyRead | kKeySetValue);
    if (opened && opened.value()) {
      // Values go first, since remove_key also refuses a key that holds any. The list has to name
      // each value run_table writes; a name missing from a given key does no harm, as the results
      // are ignored.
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
  // The platform's run is cleaned up before anything is compared, so a failing row leaves no keys
  // behind.
  const auto real = run_table(platform, scratch);
  remove_tree(platform, scratch, below);
  auto gone = open_key(platform, scratch, kKeyRead);
  // Opening a missing key succeeds with an empty optional, so an error here means the check itself
  // failed.
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone.value().has_value()) << "the scratch key is removed";

  MemoryRegistry memory;
  // The same scratch path is used again because error texts contain it; with another path the rows
  // could not be equal.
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
  // Rows are matched by position, so the list above must follow the order of the pushes in
  // run_table. The sizes are checked first to keep the indexing below in range.
  ASSERT_EQ(stand_in.size(), expected.size());
  ASSERT_EQ(real.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(stand_in[i].expected, expected[i]) << "stand-in: " << stand_in[i].what;
    EXPECT_EQ(real[i].expected, stand_in[i].expected) << "platform: " << real[i].what;
  }
}

}  // namespace
}  // namespace yarvo::journal::local_windows
