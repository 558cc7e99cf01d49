// `yarvo gc` as the built binary against loopback helpers whose state roots
// hold labelled entries with their last use set back: what each host would
// remove and removes, the marks hosts.json forgets, hosts that cannot be
// called, and the way back to plain verification after a copy mismatch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/duration.hpp"
#include "e2e/verify_support.hpp"
#include "scripts/remote_sh_harness.hpp"
#include "config/state.hpp"
#include "support/yarvo_binary.hpp"
#include "test_paths.hpp"

namespace yarvo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::write_file;

constexpr long kDay = 86400;

std::string label(const std::string& kind, const std::string& repo, const std::string& id) {
  return "{\"kind\":\"" + kind + "\",\"repo\":\"" + repo + "\",\"repo_id\":\"" + id + "\",\"client\":\"x\"}";
}

// A labelled entry last used `age` seconds ago.
void entry(const fs::path& dir, const std::string& kind, long age, const std::string& repo = "proj",
           const std::string& id = "aaaa") {
  write_file(dir / "meta.json", label(kind, repo, id));
  write_file(dir / "data.bin", std::string(3000, 'x'));
  if (kind == "work") write_file(dir / "lock", "");
  if (kind == "cache") write_file(dir / "target-0.lock", "");
  testing::set_mtime(dir / "meta.json", static_cast<long>(std::time(nullptr)) - age);
}

// The words of a noted "set -- VERB ARGS" line, as bash reads them.
std::vector<std::string> words_of(const std::string& set_line) {
  auto r = testing::run_process(
      spawn::ChildCommand("bash", {"-c", set_line + "\nshift; for w; do printf '[%s]\\n' \"$w\"; done"}));
  std::vector<std::string> words;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) words.push_back(line.substr(1, line.size() - 2));
  return words;
}

class GcBinary : public testing::YarvoBinary {
 protected:
  void SetUp() override {
    YarvoBinary::SetUp();
    // No eviction for want of free space on whatever disk runs the tests.
    config_ = "[defaults]\nmin_free = \"0\"\n";
  }

  fs::path root_of(const testing::SshdFixture& box) const { return box.state_root() / ".cache/yarvo"; }

  // Old entries of repository proj (aaaa) and one young seed of other (bbbb).
  void fill(const testing::SshdFixture& box) const {
    const fs::path root = root_of(box);
    write_file(root / ".yarvo-root", "yarvo state\n");
    entry(root / "work/run-old", "work", 10 * kDay);
    entry(root / "cache/aaaa", "cache", 10 * kDay);
    entry(root / "seed/bbbb/wt", "seed", 3600, "other", "bbbb");
    write_file(root / "footprints/aaaa", "5000\n");
    write_file(root / "footprints/bbbb", "5000\n");
    box.hand_over(box.state_root() / ".cache");
  }

  void remember_marks() const {
    state::State s;
    s.shard_marks["aaaa"] = state::ShardMarks{"proj", {"t1", "t2"}};
    s.remember_mismatch("h1", "proj", "aaaa", state::now_unix_secs());
    ASSERT_TRUE(s.save(state_dir() / "hosts.json").ok());
  }

  state::State saved_state() const {
    auto loaded = state::State::load(state_dir() / "hosts.json");
    EXPECT_TRUE(loaded.ok());
    return loaded.ok() ? loaded.value() : state::State{};
  }

  // stdout and stderr of one run in the order they were written.
  testing::ProcessResult yarvo_merged(const std::vector<std::string>& args) const {
    std::vector<std::string> words = {"-c", "exec \"$0\" \"$@\" 2>&1", YARVO_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    // A stopped host's name is looked up too: no attempts keeps those
    // lookups on this machine.
    spawn::ChildCommand c = command({}, {{"RES_OPTIONS", "attempts:0"}});
    c.program = "sh";
    c.args = words;
    return testing::run_process(c);
  }
};

// What gc does on a Windows helper as on a Unix one.
class GcRoad : public GcBinary, public ::testing::WithParamInterface<e2e::HelperOs> {
 protected:
  void SetUp() override {
    if (windows()) YARVO_NEED_PWSH();
    YARVO_NEED_ACCOUNT_ROW(GetParam());
    GcBinary::SetUp();
  }
  bool windows() const { return GetParam() == e2e::HelperOs::Windows; }
  testing::SshdFixture& helper(const std::string& name) {
    if (e2e::is_account(GetParam())) return add_helper(name, e2e::account_options(GetParam()));
    return windows() ? add_windows_helper(name, test::remote_sh::pwsh_path()) : add_helper(name);
  }
};

TEST_F(GcBinary, BadDurationStopsBeforeAnyHelperIsCalled) {
  auto& box = add_helper("h1");
  auto r = yarvo({"gc", "--older-than", "3x"});
  EXPECT_EQ(r.status, 125u);
  EXPECT_EQ(r.err, "yarvo: error: --older-than `3x`: " + duration::parse("3x").reason + "\n");
  EXPECT_EQ(box.count_in_log("Connection from"), 0u);
  EXPECT_FALSE(fs::exists(state_dir() / "hosts.json"));
}

TEST_P(GcRoad, DryRunListsAndKeepsEverythingThenAllRemovesAndForgets) {
  auto& box = helper("h1");
  // An ordinary helper has no wrapper to note the calls it is asked for.
  if (!box.ordinary()) e2e::note_helper_verbs(box, box.dir() / "calls.log");
  fill(box);
  remember_marks();
  const fs::path root = root_of(box);

  auto dry = yarvo({"gc", "--dry-run", "--all"});
  ASSERT_EQ(dry.status, 0u) << dry.err;
  EXPECT_TRUE(std::regex_search(
      dry.out, std::regex("^host +action +kind +repo +idle +size +path\n"
                          "h1 +would remove +work +proj +10d +[0-9.]+ KiB +" + (root / "work/run-old").string() +
                          "\nh1 +would remove +seed +other +1h +[0-9.]+ KiB +" +
                          (root / "seed/bbbb/wt").string() + "\nh1 +would remove +cache +proj +10d ")))
      << dry.out;
  EXPECT_TRUE(std::regex_search(dry.err, std::regex("^yarvo: note: h1: would remove 3 entries \\([0-9.]+ KiB\\), "
                                                    "kept 0\n$")))
      << dry.err;
  for (const char* kept : {"work/run-old", "cache/aaaa", "seed/bbbb/wt", "footprints/aaaa"}) {
    EXPECT_TRUE(fs::exists(root / kept)) << kept;
  }
  state::State after_dry = saved_state();
  EXPECT_NE(after_dry.host("h1"), nullptr) << "the address is remembered on a dry run too";
  EXPECT_EQ(after_dry.shard_marks.size(), 1u);
  EXPECT_EQ(after_dry.distrust.size(), 1u);

  // A Windows helper is asked once more, after the install of the script
  // that its first call found missing.
  const auto calls = e2e::noted_calls(box.dir() / "calls.log", "gc");
  if (!box.ordinary()) {
    ASSERT_EQ(calls.size(), windows() ? 2u : 1u);
  }
  // Twelve words for a Linux helper: the 11th empty, the 12th the reserve.
  // (A Windows helper's noted line drops its words' quotes, and with them
  // the empty words.)
  if (!windows() && !box.ordinary()) {
    const auto words = words_of(calls[0]);
    ASSERT_EQ(words.size(), 12u) << calls[0];
    EXPECT_EQ(words[0], ".cache/yarvo");
    EXPECT_EQ(words[5], "dry");
    EXPECT_EQ(words[6], "");
    EXPECT_EQ(words[7], "0");
    EXPECT_EQ(words[9], "0");
    EXPECT_EQ(words[10], "");
    EXPECT_EQ(words[11], "reserve:auto");
  }

  auto all = yarvo({"gc", "--all"});
  ASSERT_EQ(all.status, 0u) << all.err;
  EXPECT_THAT(all.out, HasSubstr("\nh1    removed  work "));
  EXPECT_THAT(all.out, Not(HasSubstr("would")));
  EXPECT_THAT(all.err, ::testing::StartsWith("yarvo: note: forgot 2 remembered failed test-binary detections\n"
                                             "yarvo: note: trusting 1 repositories' copies on hosts again\n"
                                             "yarvo: note: h1: removed 3 entries ("));
  for (const char* gone : {"work/run-old", "cache/aaaa", "seed/bbbb/wt"}) EXPECT_FALSE(fs::exists(root / gone)) << gone;
  EXPECT_TRUE(saved_state().shard_marks.empty());
  EXPECT_TRUE(saved_state().distrust.empty());
}

TEST_F(GcBinary, DiskBudgetEvictsYoungEntriesOnADryRun) {
  auto& box = add_helper("h1");
  config_ += "max_disk = \"1K\"\n";
  write_config();
  const fs::path root = root_of(box);
  write_file(root / ".yarvo-root", "yarvo state\n");
  entry(root / "cache/aaaa", "cache", 600);
  entry(root / "seed/aaaa/wt", "seed", 60);

  auto r = yarvo({"gc", "--dry-run"});
  ASSERT_EQ(r.status, 0u) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\nh1    would evict  seed "));
  EXPECT_TRUE(std::regex_search(r.err, std::regex("^yarvo: note: h1: would remove [1-9][0-9]* entries \\([0-9.]+ "
                                                  "KiB\\) \\([1-9][0-9]* of them for the disk budget\\), kept 2\n$")))
      << r.err;
  EXPECT_TRUE(fs::exists(root / "cache/aaaa"));
  EXPECT_TRUE(fs::exists(root / "seed/aaaa/wt"));
}

TEST_F(GcBinary, RepoTakesThatRepositorysEntriesFootprintAndMarks) {
  auto& box = add_helper("h1");
  fill(box);
  remember_marks();
  const fs::path root = root_of(box);
  auto r = yarvo({"gc", "--repo", "aaaa"});
  ASSERT_EQ(r.status, 0u) << r.err;
  EXPECT_FALSE(fs::exists(root / "work/run-old"));
  EXPECT_FALSE(fs::exists(root / "cache/aaaa"));
  EXPECT_FALSE(fs::exists(root / "footprints/aaaa"));
  EXPECT_TRUE(fs::exists(root / "seed/bbbb/wt"));
  EXPECT_TRUE(fs::exists(root / "footprints/bbbb"));
  EXPECT_THAT(r.err, HasSubstr("yarvo: note: h1: removed 2 entries ("));
  EXPECT_TRUE(saved_state().shard_marks.empty());
  EXPECT_TRUE(saved_state().distrust.empty());
}

TEST_F(GcBinary, StoppedHostAndFailingHelperAreWarningsAndExitOne) {
  auto& h1 = add_helper("h1", "127.0.0.1");
  auto& h2 = add_helper("h2", "127.0.0.2");
  auto& h3 = add_helper("h3", "127.0.0.3");
  fill(h1);
  fill(h3);
  h2.hard_stop();
  // h3's shell fails the way the helper script does.
  h3.add_shim("bash", "#!/bin/sh\necho 'yarvo-remote: gc: bad argument' >&2\nexit 125\n");

  auto r = yarvo_merged({"gc", "--all"});
  EXPECT_EQ(r.status, 1u) << r.out;
  const auto summary = r.out.find("yarvo: note: h1: removed 3 entries (");
  const auto h2_warning = r.out.find("yarvo: warning: h2: cannot reach host `h2`");
  const auto h3_warning = r.out.find("yarvo: warning: h3: remote call to `h3` failed: yarvo-remote: gc: bad argument\n");
  const auto table = r.out.find("host  action");
  ASSERT_NE(summary, std::string::npos) << r.out;
  ASSERT_NE(h2_warning, std::string::npos) << r.out;
  ASSERT_NE(h3_warning, std::string::npos) << r.out;
  ASSERT_NE(table, std::string::npos) << r.out;
  EXPECT_LT(summary, h2_warning);
  EXPECT_LT(h2_warning, h3_warning);
  EXPECT_LT(h3_warning, table) << "the table comes after every host's lines";
  EXPECT_THAT(r.out.substr(table), Not(HasSubstr("h3")));
  EXPECT_TRUE(fs::exists(root_of(h3) / "work/run-old"));

  const state::State s = saved_state();
  EXPECT_NE(s.host("h1"), nullptr);
  EXPECT_EQ(s.host("h2"), nullptr);
  EXPECT_NE(s.host("h3"), nullptr);
}

// After a copy mismatch the run's note names the gc command that trusts the
// repository's copies again; following it brings the next run back to the
// plain verification level.
class GcAfterMismatch : public e2e::HelperRun {};

TEST_F(GcAfterMismatch, TheNotesCommandTrustsTheCopiesAgain) {
  ASSERT_EQ(yarvo({"run", "--", "true"}).status, 0u);
  const fs::path slot_file = find_under(helper_root() / "cache", "/tree-0/a.txt");
  ASSERT_FALSE(slot_file.empty());
  e2e::tamper_unseen(slot_file, "bad!\n");
  auto mismatch = yarvo({"run", "--", "sh", "-c", "grep -qx good a.txt"});
  ASSERT_EQ(mismatch.status, 0u) << mismatch.err;
  std::smatch named;
  ASSERT_TRUE(std::regex_search(mismatch.err, named, std::regex("`yarvo (gc --repo [^`]+)` clears that")))
      << mismatch.err;

  std::vector<std::string> args;
  std::istringstream words(named[1].str());
  for (std::string word; words >> word;) args.push_back(word);
  auto gc = yarvo(args);
  ASSERT_EQ(gc.status, 0u) << gc.err;
  EXPECT_THAT(gc.err, HasSubstr("yarvo: note: trusting 1 repositories' copies on hosts again\n"));

  forget_calls();
  auto next = yarvo({"run", "--", "true"});
  ASSERT_EQ(next.status, 0u) << next.err;
  EXPECT_THAT(next.err, Not(HasSubstr("mismatch lately")));
  const auto runs = calls("run");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_THAT(runs[0], HasSubstr(" verify:1:changed"));
  EXPECT_THAT(runs[0], Not(HasSubstr("verify:1:all")));
}

// gc says "removed" only of what is gone: an entry holding a folder the
// account may not open up (another account's, here root's) is told as not
// removed, counts as kept, and the rest goes; what the account's own jobs
// left read-only goes like the rest. Only an ordinary helper can show it.
TEST_P(GcRoad, OnlyWhatIsGoneIsToldRemoved) {
  auto& box = helper("h1");
  if (!box.ordinary()) GTEST_SKIP() << "root removes anything";
  fill(box);
  const fs::path root = root_of(box);
  fs::create_directories(root / "work/run-old/ro/x");
  write_file(root / "work/run-old/ro/x/f", "f");
  box.hand_over(root);
  fs::permissions(root / "work/run-old/ro/x", fs::perms::owner_read | fs::perms::owner_exec);
  fs::create_directories(root / "cache/aaaa/theirs");
  write_file(root / "cache/aaaa/theirs/f", "f");  // made by root, and root's

  auto r = yarvo({"gc", "--all"});
  ASSERT_EQ(r.status, 0u) << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("h1 +removed +work +proj +10d .*" + (root / "work/run-old").string())))
      << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("h1 +could not remove +cache +proj "))) << r.out;
  EXPECT_FALSE(std::regex_search(r.out, std::regex("h1 +removed +cache "))) << r.out;
  EXPECT_TRUE(std::regex_search(r.err, std::regex("yarvo: note: h1: removed 2 entries \\([0-9.]+ KiB\\), kept 1\n")))
      << r.err;
  EXPECT_FALSE(fs::exists(root / "work/run-old"));
  EXPECT_TRUE(fs::exists(root / "cache/aaaa/theirs/f"));
}

INSTANTIATE_TEST_SUITE_P(Helpers, GcRoad,
                         ::testing::Values(e2e::HelperOs::Unix, e2e::HelperOs::Windows, e2e::HelperOs::AccountBash,
                                           e2e::HelperOs::AccountDash, e2e::HelperOs::AccountHidepid),
                         [](const auto& info) { return PrintToString(info.param); });

}  // namespace
}  // namespace yarvo
