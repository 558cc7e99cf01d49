// hosts.json: reading, writing and the operations on the State record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "config/config.hpp"
#include "helper/hosts.hpp"
#include "cli/render_capture.hpp"
#include "config/state.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using yarvo::Error;
using yarvo::facts::Gpu;
using yarvo::facts::InteropLevel;
using yarvo::facts::StaticFacts;
using yarvo::state::State;

// Reads in binary so that comparisons are byte for byte. A file that cannot be opened reads as an
// empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The temporary stream is closed at the end of the statement, so the text is on file before the
// caller goes on.
void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Gives each test a fresh directory and a hosts.json path inside it that does not exist yet.
class StateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so it needs a writable string and not a literal.
    std::string pattern = (fs::temp_directory_path() / "yarvo-hosts-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    path = dir / "hosts.json";
  }
  void TearDown() override {
    // With an error_code, remove_all reports a failed clean-up here instead of throwing out of
    // TearDown.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // The order of a directory listing is unspecified, so the tests compare this only with a single
  // name or with nothing.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
  }
  fs::path dir;
  fs::path path;
};

// What reading a text gives: the loaded state, or the reader's message.
struct Read {
  std::optional<State> state;
  std::optional<yarvo::jsonstrict::ReadError> error;
};

Read read(std::string_view text) {
  Read out;
  State state;
  // The state is handed on only if parsing succeeded, so exactly one of the two members is set and
  // a half-filled state is never seen.
  out.error = yarvo::state::parse(text, state);
  if (!out.error) out.state = std::move(state);
  return out;
}

const std::string kFacts =
    R"({"gpus":[],"cpu_features":[],"kvm":false,"docker":false,"wsl":false,"windows_gpus":[]})";

// Wraps a facts value as the cached entry of host "h", taken at time 1. The three closing braces
// end the entry, the facts map and the whole state.
std::string cached(const std::string& facts) { return R"({"facts":{"h":{"at":1,"facts":)" + facts + "}}}"; }

TEST(StateReader, RefusesDamageWithTheRightMessage) {
  // Records may also be written as arrays of their members in order, and the two length mistakes
  // read differently. For a host, ["x",22] is an invalid length 2, while ["x",22,1,0] has all
  // three members and fails on the fourth as trailing characters. Numbers are strict too: 22.0 is
  // refused as a port because of its form, 65536 because of its range.
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {R"({"hosts":{}} x)", "trailing characters"},
      {R"({"hosts":{}}{})", "trailing characters"},
      {"{\"hosts\":{}}\x01", "trailing characters"},
      {R"({"hosts":{"a":{"address":"x","port":65536,"last_ok":1}}})",
       "invalid value: integer `65536`, expected an integer from 0 to 65535"},
      {R"({"hosts":{"a":{"address":"x","port":22.0,"last_ok":1}}})",
       "invalid type: floating point `22.0`, expected an integer from 0 to 65535"},
      {R"({"hosts":{"a":{"address":"x","port":1e3,"last_ok":1}}})",
       "invalid type: floating point `1e3`, expected an integer from 0 to 65535"},
      {R"({"hosts":{"a":{"address":"x","port":22,"last_ok":-1}}})",
       "invalid value: integer `-1`, expected an integer from 0 to 18446744073709551615"},
      {R"({"hosts":{"a":{"address":"x","port":22,"last_ok":18446744073709551616}}})",
       "invalid value: integer `18446744073709551616`, expected an integer from 0 to 18446744073709551615"},
      {R"({"hosts":{},"hosts":{}})", "duplicate field `hosts`"},
      {R"({"hosts":{"a":{"address":"x","port":22,"port":23,"last_ok":1}}})", "duplicate field `port`"},
      {R"({"hosts":{"a":{"address":"x","port":22}}})", "missing field `last_ok`"},
      {R"({"hosts":{"a":{"port":22}}})", "missing field `address`"},
      {R"({"hosts":{"a":{"address":null,"port":22,"last_ok":1}}})", "invalid type: null, expected a string"},
      {cached(R"({"gpus":[],"cpu_features":[],"kvm":false,"docker":false,"wsl":false})"),
       "missing field `windows_gpus`"},
      {R"({"facts":{"h":{"at":1}}})", "missing field `facts`"},
      {cached(R"({"gpus":[],"cpu_features":[],"kvm":false,"docker":false,"wsl":false,"windows_gpus":[],"interop":"full"})"),
       "unknown variant `full`, expected one of `off`, `limited`, `elevated`"},
      {cached(R"({"gpus":[],"cpu_features":[],"kvm":false,"docker":false,"wsl":false,"windows_gpus":[],"nvcc":null})"),
       "invalid type: null, expected a boolean"},
      {cached(R"({"gpus":[["nvidia","X"]],"cpu_features":[],"kvm":false,"docker":false,"wsl":false,"windows_gpus":[]})"),
       "invalid length 2, expected struct Gpu with 5 elements"},
      {R"({"hosts":{"a":["x",22]}})", "invalid length 2, expected struct HostState with 3 elements"},
      {R"({"hosts":{"a":["x",22,1,0]}})", "trailing characters"},
      {R"({"facts":{"h":[1]}})", "invalid length 1, expected struct Cached with 2 elements"},
      {R"([{},{},{},{},{},{}])", "trailing characters"},
      {R"({"hosts":[]})", "invalid type: sequence, expected a map"},
      {R"({"shard_marks":{"r":{"programs":"p"}}})", "invalid type: string \"p\", expected a sequence"},
      {R"({"distrust":{"h/r":{"last_mismatch":"1"}}})",
       "invalid type: string \"1\", expected an integer from 0 to 18446744073709551615"},
      {R"({"tool_versions":{"h":{"versions":{"git":2}}}})", "invalid type: integer `2`, expected a string"},
      {R"("hosts")", "invalid type: string \"hosts\", expected struct State"},
      {R"(null)", "invalid type: null, expected struct State"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Read r = read(c.text);
    // Must be an ASSERT, as the next line dereferences the error.
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message, c.message);
  }
}

TEST(StateReader, SyntaxErrorsAnywhereFailTheLoad) {
  // The first two texts have their mistake inside members the reader does not know. Skipping such
  // a value still means parsing it, so the load fails. The third lacks its last closing brace.
  for (const char* text : {R"({"hosts":{},"later":[1,}})", R"({"hosts":{"a":{"address":"x","port":22,"last_ok":1,"note":tru}}})",
                           R"({"hosts":{})"}) {
    SCOPED_TRACE(text);
    Read r = read(text);
    ASSERT_TRUE(r.error);
    // Only the words "syntax error" are required; the rest of the message is left open.
    EXPECT_NE(r.error->message.find("syntax error"), std::string::npos) << r.error->message;
  }
}

TEST(StateReader, AcceptsWhatIsNeverWrittenButReadable) {
  // Lists the tolerant side of the reader. Unknown members may have any value and may repeat,
  // whereas a repeated known field is an error. Repeated map keys are allowed and the last one
  // wins. An empty array stands for a state with every member at its default, and interop may be
  // an object such as {"elevated":null} instead of a plain string.
  struct Case {
    std::string text;
    std::size_t hosts;
  } cases[] = {
      {"{}", 0},
      {"[]", 0},
      {" \t\r\n{}\r\n\t ", 0},
      {R"([{"a":["x",22,1]}])", 1},
      {R"({"hosts":{"a":{"address":"x","port":22,"last_ok":1,"note":"hi","note":[{"deep":null}]}},"later":1,"later":2,"pending_versions":5})",
       1},
      {R"({"hosts":{"a":{"address":"x","port":22,"last_ok":1},"a":{"address":"y","port":23,"last_ok":2}}})", 1},
      {R"({"hosts":{"a":{"address":"x","port":0,"last_ok":18446744073709551615}}})", 1},
      {R"({"shard_marks":{"r":[]},"distrust":{"k":["h"]},"tool_versions":{"h":[5]}})", 0},
      {cached(R"([[],[],false,false,false,[]])"), 0},
      {cached(R"([[["nvidia","X",null,null,null]],[],false,false,false,[],null,null,null,false,{"elevated":null}])"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Read r = read(c.text);
    ASSERT_FALSE(r.error) << r.error->text();
    EXPECT_EQ(r.state->hosts.size(), c.hosts);
    // One of the texts holds "pending_versions":5. It loads without a type error and leaves the
    // member unset, because that name is treated like any unknown one.
    EXPECT_FALSE(r.state->pending_versions);
    EXPECT_FALSE(r.state->refresh_facts);
  }
  // Index 5 is the text with host "a" given twice, so keep its place when adding cases. The second
  // entry, with address "y", must replace the first.
  Read last = read(cases[5].text);
  EXPECT_EQ(last.state->hosts.at("a").address, "y");
}

TEST(StateReader, DefaultsAndNulls) {
  // Null is accepted for optional members such as windows_ram and interop and means not set. The
  // gpu leaves out its last three members, which has the same effect.
  Read r = read(R"({"facts":{"h":{"at":7,"facts":{"gpus":[{"vendor":"amd","name":"R"}],"cpu_features":["avx2"],)"
                R"("kvm":true,"docker":false,"wsl":true,"windows_gpus":["W"],"windows_ram":null,"interop":null}}},)"
                R"("shard_marks":{"r":{}},"distrust":{"k":{"repo":"n"}},"tool_versions":{"H":{"repo":"id"}}})");
  ASSERT_FALSE(r.error) << r.error->text();
  StaticFacts want;
  want.gpus = {Gpu{"amd", "R", std::nullopt, std::nullopt, std::nullopt}};
  want.cpu_features = {"avx2"};
  want.kvm = true;
  want.wsl = true;
  want.windows_gpus = {"W"};
  EXPECT_EQ(r.state->facts.at("h"), (yarvo::state::Cached{7, want}));
  EXPECT_EQ(r.state->shard_marks.at("r"), yarvo::state::ShardMarks{});
  // Members left out of a distrust record become an empty string or 0 and are no error, unlike
  // those of a host.
  EXPECT_EQ(r.state->distrust.at("k"), (yarvo::state::Distrust{"", "n", 0}));
  // keys read from the file are kept as they stand
  EXPECT_EQ(r.state->tool_versions.at("H"), (yarvo::state::ToolVersions{0, "id", {}}));
}

TEST(StateReader, ReportsLineAndColumn) {
  struct Case {
    const char* text;
    std::uint64_t line;
    std::uint64_t column;
  } cases[] = {
      {"{\n  \"hosts\": {\n    \"a\": {\"address\": \"x\", \"port\": 65536, \"last_ok\": 1}\n  }\n}", 3, 39},
      {"{\n  \"hosts\": {},\n  \"hosts\": {}\n}", 3, 9},
      {"{\n  \"hosts\": {\n    \"a\": {\"address\": \"x\"}\n  }\n}", 3, 25},
      {"{\"hosts\": {}}\n\n   junk", 3, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Read r = read(c.text);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->line, c.line) << r.error->message;
    EXPECT_EQ(r.error->column, c.column) << r.error->message;
  }
}

// A state with every map filled, keys added out of order.
State filled() {
  State s;
  s.remember_address("b2", "10.0.0.3", 2222, 30);
  s.remember_address("b10", "10.0.0.2", 22, 20);
  s.remember_address("b1", "host.local", 22, 10);
  // Both numbers are the largest their fields can hold, so a narrower type on the way to the file
  // or back would show. The name is stored as "a1".
  s.remember_address("A1", "10.0.0.1", 65535, 18446744073709551615ull);
  // Writing to the map directly skips the lower-casing, so "B2" stands beside "b2" as an entry of
  // its own.
  s.hosts["B2"] = {"hand-edited", 1, 0};
  StaticFacts f;
  f.gpus = {Gpu{"nvidia", "NVIDIA A100", 81920, "535.104.05", "12.2"}, Gpu{"amd", "AMD GPU", std::nullopt, std::nullopt, std::nullopt}};
  f.cpu_features = {"avx2", "avx512f"};
  f.kvm = true;
  f.wsl = true;
  f.windows_gpus = {"NVIDIA GeForce RTX 4070"};
  f.windows_ram = 34359738368ull;
  f.windows_cores = 16;
  f.interop = InteropLevel::Elevated;
  s.facts["b1"] = {100, f};
  // Facts with nothing filled in, next to the full set above, cover the optional members when they
  // are unset.
  s.facts["a1"] = {50, StaticFacts{}};
  s.shard_marks["c0ffee"] = {"demo", {"tests/a", "tests/b"}};
  // The record keeps the name as given, "Build1", while its key becomes "build1/c0ffee".
  s.remember_mismatch("Build1", "demo", "c0ffee", 1000);
  s.set_tool_versions("B1", "c0ffee", 77, {{"rustc", "rustc 1.80.0"}, {"cmake", "cmake version 3.28"}});
  return s;
}

TEST_F(StateFile, SavesTheGoldenFileByteForByte) {
  State s = filled();
  ASSERT_TRUE(s.save(path));
  // YARVO_SOURCE_DIR is a string literal joined to the path at compile time. A deliberate change
  // of the file format has to update the golden file as well.
  EXPECT_EQ(read_file(path), read_file(YARVO_SOURCE_DIR "/tests/data/hosts.json"));
  // A single entry shows that saving leaves no temporary file beside the target.
  EXPECT_EQ(entries(), std::vector<std::string>{"hosts.json"});
}

TEST_F(StateFile, LoadingWhatWasSavedGivesAnEqualState) {
  State s = filled();
  // Pending versions and the refresh flag belong to the running process and are not written. They
  // are set here to prove that saving drops them, then reset below so that the rest can be
  // compared for equality.
  s.pending_versions = yarvo::state::PendingVersions{"c0ffee", {"git"}};
  s.refresh_facts = true;
  ASSERT_TRUE(s.save(path));
  auto loaded = State::load(path);
  ASSERT_TRUE(loaded) << loaded.error().fmt_display();
  s.pending_versions.reset();
  s.refresh_facts = false;
  EXPECT_EQ(loaded.value(), s);
}

TEST_F(StateFile, EmptyStateSavesOnlyHosts) {
  ASSERT_TRUE(State{}.save(path));
  // The other maps are left out when empty, but hosts is written even then. The file ends without
  // a newline.
  EXPECT_EQ(read_file(path), "{\n  \"hosts\": {}\n}");
  EXPECT_EQ(entries(), std::vector<std::string>{"hosts.json"});
}

TEST_F(StateFile, UnknownMembersLoadAndAreDroppedOnSave) {
  // Unknown members are skipped and not remembered, so a load followed by a save loses both
  // "comment" and "future".
  write_file(path, R"({"hosts":{"b":{"address":"x","port":22,"last_ok":1,"comment":"hi"}},"future":{"x":1}})");
  auto loaded = State::load(path);
  ASSERT_TRUE(loaded) << loaded.error().fmt_display();
  ASSERT_TRUE(loaded.value().save(path));
  EXPECT_EQ(read_file(path),
            "{\n  \"hosts\": {\n    \"b\": {\n      \"address\": \"x\",\n      \"port\": 22,\n      \"last_ok\": 1\n"
            "    }\n  }\n}");
}

TEST_F(StateFile, MissingFileIsEmptyAndOtherFailuresAreErrors) {
  // Even the parent directory is missing here; that too counts as a first run with an empty state,
  // not as a failure.
  auto missing = State::load(dir / "none" / "hosts.json");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.value(), State{});

  // A directory exists but cannot be read as a file, so this is an error and must not pass for a
  // missing file.
  auto directory = State::load(dir);
  ASSERT_FALSE(directory);
  ASSERT_TRUE(directory.error().is<Error::Io>());
  EXPECT_EQ(directory.error().get_if<Error::Io>()->action, "read");

  // Bytes that are not UTF-8 are reported as a failed read, before the JSON reader gets to judge
  // the text.
  write_file(path, "{\"hosts\":{\"\xff\":{}}}");
  auto bad_utf8 = State::load(path);
  ASSERT_FALSE(bad_utf8);
  ASSERT_TRUE(bad_utf8.error().is<Error::Io>());
  EXPECT_EQ(bad_utf8.error().get_if<Error::Io>()->action, "read");

  write_file(path, "{\n  \"hosts\": {},\n  \"hosts\": {}\n}");
  auto damaged = State::load(path);
  ASSERT_FALSE(damaged);
  // Damage to the JSON names the file, the reader's message and the position, in that order.
  EXPECT_EQ(damaged.error().fmt_display(),
            "state " + path.string() + ": duplicate field `hosts` at line 3 column 9");
}

TEST_F(StateFile, TextThatIsNotUtf8CannotBeSaved) {
  State s;
  s.remember_address("h", "bad\xff", 22, 1);
  auto saved = s.save(path);
  ASSERT_FALSE(saved);
  ASSERT_TRUE(saved.error().is<Error::State>());
  EXPECT_NE(saved.error().fmt_display().find("invalid UTF-8"), std::string::npos) << saved.error().fmt_display();
  // The text is refused before anything is written, so neither a target nor a temporary file
  // appears.
  EXPECT_TRUE(entries().empty());
}

TEST(StateOps, HostNamesAreLowerCasedForWritesAndLookups) {
  State s;
  s.remember_address("Build1", "10.0.0.5", 22, 1);
  ASSERT_EQ(s.hosts.count("build1"), 1u);
  ASSERT_NE(s.host("BUILD1"), nullptr);
  EXPECT_EQ(s.host("BUILD1")->address, "10.0.0.5");
  EXPECT_EQ(s.host("bUiLd1")->port, 22);

  // The reader keeps "Build1" as written, but a lookup folds its argument to "build1" first. An
  // entry with capitals in its key can therefore be reached by neither spelling.
  State hand = read(R"({"hosts":{"Build1":{"address":"x","port":22,"last_ok":1}}})").state.value();
  EXPECT_EQ(hand.host("Build1"), nullptr);
  EXPECT_EQ(hand.host("build1"), nullptr);
  // Only ASCII letters fold.
  s.remember_address("\xc3\x89t\xc3\xa9", "e", 22, 1);
  // The capital letter outside ASCII keeps its bytes, so the name is stored unchanged.
  EXPECT_EQ(s.hosts.count("\xc3\x89t\xc3\xa9"), 1u);
}

TEST(StateOps, ForgetHostKeepsDistrustAndShardMarks) {
  State s = filled();
  s.facts["b1"].at = 1;
  // The name is folded before use, so "B1" clears the address, the facts and the tool versions
  // kept under "b1".
  s.forget_host("B1");
  EXPECT_EQ(s.hosts.count("b1"), 0u);
  EXPECT_EQ(s.facts.count("b1"), 0u);
  EXPECT_EQ(s.tool_versions.count("b1"), 0u);
  // Build1 has only a distrust record. Forgetting the host must leave that record in place, so a
  // mismatch is not wiped out along with the address.
  s.forget_host("Build1");
  EXPECT_EQ(s.distrust.count("build1/c0ffee"), 1u);
  EXPECT_EQ(s.shard_marks.size(), 1u);
  State before = s;
  // A host that is not there changes nothing, which the comparison of the whole state proves.
  s.forget_host("nobody");
  EXPECT_EQ(s, before);
}

TEST(StateOps, DistrustKeyAndRecord) {
  EXPECT_EQ(yarvo::state::distrust_key("Build1", "c0ffee"), "build1/c0ffee");
  State s;
  s.remember_mismatch("Build1", "demo", "c0ffee", 5);
  EXPECT_EQ(s.distrust.at("build1/c0ffee"), (yarvo::state::Distrust{"Build1", "demo", 5}));
}

TEST(StateOps, AgeBoundaries) {
  // Large enough that every subtraction below stays above zero, and that a stamp of 0 is far past
  // both limits.
  constexpr std::uint64_t now = 1'000'000'000;
  // Each limit is tested on its last second and the one after. Facts and tools are stale from an
  // age of 86400 seconds (one day) on, so 86399 is still fresh. Distrust holds below 604800
  // seconds (seven days) and can be pruned from exactly that age.
  struct Case {
    std::uint64_t stamp;
    bool distrusted;   // recently_distrusted
    bool pruned;       // prune_distrust with a filter matching nothing
    bool facts_stale;  // cached facts are refreshed
    bool tools_stale;  // stale_tool_programs gives the pending names
  } cases[] = {
      {now, true, false, false, false},
      {now + 100, true, false, false, false},  // future: age 0
      {now - 86399, true, false, false, false},
      {now - 86400, true, false, true, true},
      {now - 604799, true, false, true, true},
      {now - 604800, false, true, true, true},
      {0, false, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stamp);
    State s;
    s.remember_mismatch("h", "demo", "id", c.stamp);
    // Has to come before the pruning, which removes the record once it is old enough.
    EXPECT_EQ(s.recently_distrusted("H", "id", now), c.distrusted);
    EXPECT_EQ(s.prune_distrust("nothing-matches", now), c.pruned ? 1u : 0u);
    EXPECT_EQ(yarvo::state::age(c.stamp, now) >= yarvo::state::kStaleSecs, c.facts_stale);
    // The repo id equals the one stored below, so age alone decides. The stored version list is
    // empty, yet a fresh entry still gives no stale names: programs missing from it are not looked
    // for.
    s.pending_versions = yarvo::state::PendingVersions{"id", {"git", "cmake"}};
    s.set_tool_versions("H", "id", c.stamp, {});
    EXPECT_EQ(s.stale_tool_programs("h", now).size(), c.tools_stale ? 2u : 0u);
  }
  // A stamp later than now gives age 0; a plain unsigned subtraction would wrap round to a huge
  // number and make it look ancient.
  EXPECT_EQ(yarvo::state::age(5, 3), 0u);
  EXPECT_EQ(yarvo::state::age(3, 5), 2u);
}

TEST(StateOps, PruneDistrustFilters) {
  constexpr std::uint64_t now = 10'000'000;
  // Pruning changes the state, so each case starts from a new copy of the same four records.
  auto make = [&] {
    State s;
    s.remember_mismatch("a", "alpha", "id1", now);
    s.remember_mismatch("b", "beta", "id2", now);
    s.remember_mismatch("c", "gamma", "alpha", now);  // an id equal to another repo's name
    s.remember_mismatch("d", "delta", "id4", now - 604800);
    return s;
  };
  State all = make();
  // Without a filter every record goes, whatever its age.
  EXPECT_EQ(all.prune_distrust(std::nullopt, now), 4u);
  EXPECT_TRUE(all.distrust.empty());

  State by_id = make();
  // The filter and the age limit work side by side: a record is removed if either applies.
  EXPECT_EQ(by_id.prune_distrust("id2", now), 2u);  // b and the old d
  EXPECT_EQ(by_id.distrust.size(), 2u);
  EXPECT_EQ(by_id.distrust.count("b/id2"), 0u);

  State by_name = make();
  EXPECT_EQ(by_name.prune_distrust("alpha", now), 3u);  // a by name, c by id, d by age
  EXPECT_EQ(by_name.distrust.size(), 1u);
  EXPECT_EQ(by_name.distrust.count("b/id2"), 1u);
}

TEST(StateOps, StaleToolPrograms) {
  constexpr std::uint64_t now = 1'000'000;
  State s;
  s.set_tool_versions("H", "id", now, {{"git", "2"}});
  EXPECT_TRUE(s.stale_tool_programs("h", now).empty());  // nothing pending
  s.pending_versions = yarvo::state::PendingVersions{"id", {"git"}};
  EXPECT_TRUE(s.stale_tool_programs("h", now).empty());
  // A host with no stored versions needs all the pending programs.
  EXPECT_EQ(s.stale_tool_programs("other", now).size(), 1u);
  // The entry is still fresh but was recorded for "id", so asking on behalf of another repo makes
  // it stale.
  s.pending_versions->repo_id = "another";
  ASSERT_EQ(s.stale_tool_programs("h", now).size(), 1u);
  EXPECT_EQ(s.stale_tool_programs("h", now)[0], "git");
}

TEST(StateOps, SetToolVersionsReplacesTheEntryWhole) {
  State s;
  s.set_tool_versions("H", "id", 1, {{"git", "1"}, {"cmake", "3"}});
  s.set_tool_versions("h", "id2", 2, {{"git", "2"}});
  // Both spellings share one key, and the second call does not merge: cmake is gone, and the time
  // and repo id are the new ones.
  EXPECT_EQ(s.tool_versions.at("h"), (yarvo::state::ToolVersions{2, "id2", {{"git", "2"}}}));
}

// `host list` shows the remembered address of each configured host.
class HostList : public StateFile {
 protected:
  // Config and state get directories of their own, and no runtime directory is set.
  yarvo::Paths paths() const { return {dir / "c", dir / "s", std::nullopt}; }
  void config(const std::string& text) {
    fs::create_directories(dir / "c");
    write_file(dir / "c" / "config.toml", text);
  }
  void hosts_json(const std::string& text) {
    fs::create_directories(dir / "s");
    write_file(dir / "s" / "hosts.json", text);
  }
};

TEST_F(HostList, ShowsTheLastAddressLookedUpLowerCased) {
  // The listed port comes from this config and not from the state: Build1 has 22 in hosts.json but
  // is shown with 2222. None is given here, so the default applies, which is 22 for the windows
  // host and 2222 for the others.
  config("[[host]]\nname = \"Build1\"\n[[host]]\nname = \"win1\"\nos = \"windows\"\n[[host]]\nname = \"Other\"\n");
  hosts_json(R"({"hosts":{"build1":{"address":"10.0.0.5","port":22,"last_ok":1},)"
             R"("Other":{"address":"10.0.0.9","port":22,"last_ok":1}}})");
  // Has to exist before the command runs so that its output is caught.
  yarvo::testing::CapturedConsole console;
  auto code = yarvo::hosts::list_command(paths(), true, yarvo::render::ColorMode::Never);
  ASSERT_TRUE(code) << code.error().fmt_display();
  EXPECT_EQ(code.value(), 0);
  // A key written by hand in capitals is never found; plain lines leave out
  // the cells that say nothing.
  EXPECT_EQ(console.out.contents(),
            "host: Build1, port: 2222, last address: 10.0.0.5\n"
            "host: win1, port: 22\n"
            "host: Other, port: 2222\n");
}

// No config file is written, so no host is configured and no address is needed. The state is read
// all the same, and damage in it must not go unnoticed.
TEST_F(HostList, DamagedStateFailsEvenWithoutHosts) {
  const fs::path file = dir / "s" / "hosts.json";
  struct Case {
    std::string hosts_json;
    std::string message;
  } cases[] = {
      {R"({"hosts":{}} x)", "trailing characters at line 1 column 14"},
      {R"({"hosts":{"a":{"address":"x","port":65536,"last_ok":1}}})",
       "invalid value: integer `65536`, expected an integer from 0 to 65535 at line 1 column 41"},
      {R"({"hosts":{"a":{"address":"x","port":1,"last_ok":-1}}})",
       "invalid value: integer `-1`, expected an integer from 0 to 18446744073709551615 at line 1 column 50"},
      {"{\"hosts\":{},\n\"hosts\":{}}", "duplicate field `hosts` at line 2 column 7"},
      {R"({"facts":{"h":{"at":1,"facts":{"gpus":[],"cpu_features":[],"kvm":false,"docker":false,"wsl":false}}}})",
       "missing field `windows_gpus` at line 1 column 98"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hosts_json);
    hosts_json(c.hosts_json);
    yarvo::testing::CapturedConsole console;
    auto code = yarvo::hosts::list_command(paths(), true, yarvo::render::ColorMode::Never);
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().fmt_display(), "state " + file.string() + ": " + c.message);
    // The command hands the error back to its caller and prints nothing itself.
    EXPECT_EQ(console.err.contents(), "");
  }
}

}  // namespace
