// `yarvo gc` without helpers: the result-line parser, the verb's words, the
// report's cells and lines, and the command's flow against a connector that
// answers from a table.
#include "housekeeping/gc.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cli/render_capture.hpp"
#include "config/state.hpp"
#include "helper/hosts.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"

namespace yarvo::gc {
namespace {

namespace fs = std::filesystem;

// Field order is action, kind, idle seconds, bytes, repository name, repository id, path. A number
// that does not read becomes 0 and the line is kept: 18446744073709551615 is the largest 64-bit
// value and reads, while one more does not wrap but gives 0, as do "30s", "-30", " 1" and an empty
// field. The action `unlabelled` reads as Keep.
TEST(GcParseLine, FieldsWordsAndNumbers) {
  const std::string path = "/h/.cache/yarvo/work/r1";
  const struct {
    std::string line;
    std::optional<GcLine> parsed;
    // Tells apart two refusals that both give nullopt: an unknown action word passes silently, a
    // wrong field count must log.
    bool warned;
  } cases[] = {
      {"remove\twork\t5000\t1000\tproj\taaaa\t" + path,
       GcLine{GcLineKind::Remove, "work", 5000, 1000, "proj", "aaaa", path}, false},
      {"unlabelled\twork\t0\t0\t-\t-\t" + path, GcLine{GcLineKind::Keep, "work", 0, 0, "-", "-", path}, false},
      {"keep\tseed\t1\t2\tp\ti\tx", GcLine{GcLineKind::Keep, "seed", 1, 2, "p", "i", "x"}, false},
      {"evict\tslot\t3\t4\tp\ti\tx", GcLine{GcLineKind::Evict, "slot", 3, 4, "p", "i", "x"}, false},
      {"busy\tcache\t0\t0\tp\ti\tx", GcLine{GcLineKind::Busy, "cache", 0, 0, "p", "i", "x"}, false},
      {"stuck\twork\t5\t6\tp\ti\tx", GcLine{GcLineKind::Stuck, "work", 5, 6, "p", "i", "x"}, false},
      // Numbers: a plus sign reads, anything else is 0 and the line stays.
      {"remove\twork\t+30\t18446744073709551615\tp\ti\tx",
       GcLine{GcLineKind::Remove, "work", 30, 18446744073709551615u, "p", "i", "x"}, false},
      {"remove\twork\t30s\t18446744073709551616\tp\ti\tx", GcLine{GcLineKind::Remove, "work", 0, 0, "p", "i", "x"},
       false},
      {"remove\twork\t-30\t\tp\ti\tx", GcLine{GcLineKind::Remove, "work", 0, 0, "p", "i", "x"}, false},
      {"remove\twork\t+\t 1\t\t\t", GcLine{GcLineKind::Remove, "work", 0, 0, "", "", ""}, false},
      // Unknown words are dropped without a word.
      {"skip\twork\t1\t1\tp\ti\tx", std::nullopt, false},
      {"KEEP\twork\t1\t1\tp\ti\tx", std::nullopt, false},
      // A wrong number of fields is logged; a TAB in a path counts as one.
      {"", std::nullopt, true},
      {"remove\twork\t1\t1\tp\ti", std::nullopt, true},
      {"remove\twork\t1\t1\tp\ti\ta\tb", std::nullopt, true},
  };
  for (const auto& c : cases) {
    // A fresh capture for each row, so a warning from one row cannot count for the next.
    testing::LogCapture log;
    EXPECT_EQ(parse_gc_line(c.line), c.parsed) << c.line;
    const bool warned = log.text().find("warning malformed gc line") != std::string::npos;
    EXPECT_EQ(warned, c.warned) << c.line << "\n" << log.text();
  }
}

TEST(GcParseLine, AnswerLinesEndAtNewlineWithCarriageReturnsDropped) {
  testing::LogCapture log;
  // One input holds three edge cases: a carriage return before the newline, which must not end up
  // in the path, an empty line in the middle, and a last line without a newline, which must still
  // be read.
  const auto lines = parse_gc_answer("remove\twork\t1\t2\tp\ti\t/a\r\n\nbusy\tcache\t0\t0\tp\ti\t/b\nkeep\tseed\t5\t6\tp\ti\t/c");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].path, "/a");
  EXPECT_EQ(lines[1].action, GcLineKind::Busy);
  EXPECT_EQ(lines[2].path, "/c");
  // The empty line between them is malformed, and logged once.
  const std::string text = log.text();
  const auto first = text.find("malformed gc line");
  ASSERT_NE(first, std::string::npos);
  // The search starts one character past the first hit, so it can find only a second warning.
  EXPECT_EQ(text.find("malformed gc line", first + 1), std::string::npos) << text;
  // An empty answer has no lines at all, unlike the empty line above. The command tests below use
  // "" for a host that has nothing to report.
  EXPECT_TRUE(parse_gc_answer("").empty());
}

// Ages are cut down to a whole number of the largest unit that fits: 3599 seconds is 59 minutes
// and 59 seconds and shows 59m, and one second more shows 1h. Days are the last unit, so ten days
// stay 10d.
TEST(GcReport, IdleAndSizeCellsAtTheirBoundaries) {
  const std::pair<std::uint64_t, std::string> ages[] = {{0, "0m"},     {59, "0m"},     {3599, "59m"},
                                                        {3600, "1h"},  {86399, "23h"}, {86400, "1d"},
                                                        {864000, "10d"}};
  for (const auto& [secs, text] : ages) EXPECT_EQ(render::age_text(secs), text) << secs;
  // This is 1024 to the fourth power. TiB is the last size unit, so 1024 times as much shows as
  // 1024.0 TiB and does not move to another unit. Bytes show without a decimal, larger units with
  // one.
  const std::uint64_t tib = 1099511627776u;
  const std::pair<std::uint64_t, std::string> sizes[] = {
      {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {1536, "1.5 KiB"}, {1048576, "1.0 MiB"},
      {tib, "1.0 TiB"}, {tib * 1024, "1024.0 TiB"}, {tib * 4096, "4096.0 TiB"}};
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(render::byte_size(bytes), text) << bytes;
}

TEST(GcReport, RowsTallyAndSummary) {
  // One line of each action, and the checks below pick them by index, so a new line belongs at the
  // end.
  const std::vector<GcLine> lines = {
      {GcLineKind::Remove, "work", 3600, 1024, "proj", "aaaa", "/w"},
      {GcLineKind::Keep, "seed", 10, 99, "proj", "aaaa", "/s"},
      {GcLineKind::Busy, "cache", 0, 0, "proj", "aaaa", "/c"},
      {GcLineKind::Evict, "slot", 90000, 512, "proj", "aaaa", "/c/tree-0"},
      {GcLineKind::Stuck, "work", 90000, 2048, "proj", "aaaa", "/w2"},
  };
  // Remove and Evict count as removed, so freed is 1024 + 512 = 1536. Keep, Busy and Stuck count
  // as kept, and the 2048 bytes of the stuck entry stay out of the sum.
  const Tally t = tally(lines);
  EXPECT_EQ(t.count, 2u);
  EXPECT_EQ(t.freed, 1536u) << "what would not go freed nothing";
  EXPECT_EQ(t.evicted, 1u);
  EXPECT_EQ(t.kept, 3u);
  EXPECT_EQ(summary_text("h1", t, false), "h1: removed 2 entries (1.5 KiB) (1 of them for the disk budget), kept 3");
  EXPECT_EQ(gc_row("h1", lines[4], false)->at(1), "could not remove");
  // With nothing evicted the part about the disk budget is left out. The last field of the Tally
  // is the kept count.
  EXPECT_EQ(summary_text("h1", Tally{0, 0, 0, 3}, true), "h1: would remove 0 entries (0 B), kept 3");

  EXPECT_EQ(gc_row("h1", lines[0], false), (render::Row{"h1", "removed", "work", "proj", "1h", "1.0 KiB", "/w"}));
  EXPECT_EQ(gc_row("h1", lines[0], true)->at(1), "would remove");
  // A kept entry gets no table row; it shows up only in the summary's count. That is why gc_row
  // returns an optional. Busy and stuck entries count as kept too but do get a row, so the user
  // sees why they stayed.
  EXPECT_EQ(gc_row("h1", lines[1], false), std::nullopt);
  EXPECT_EQ(gc_row("h1", lines[2], true)->at(1), "busy");
  EXPECT_EQ(gc_row("h1", lines[3], false)->at(1), "evicted");
  EXPECT_EQ(gc_row("h1", lines[3], true)->at(1), "would evict");
}

// Uses EXPECT because the fatal ASSERT macros work only in functions that return void. A parse
// error is recorded as a failure and the caller goes on with a default Config.
Config config_of(const std::string& text) {
  auto parsed = config::parse(text, "config.toml");
  EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error().fmt_display());
  return parsed.ok() ? parsed.value() : Config{};
}

TEST(GcVerbArgs, WordsForLinuxAndWindowsHosts) {
  const Config config = config_of(
      "[defaults]\nremote_root = \"st/my yarvo\"\ncache_ttl = \"2d\"\norphan_ttl = \"90m\"\nkept_ttl = \"1h 1s\"\n"
      "max_disk = \"1K\"\nwin_reserve = \"off\"\n"
      "[[host]]\nname = \"lin\"\nmin_free = \"2K\"\nwin_reserve = \"10G\"\n"
      "[[host]]\nname = \"plain\"\n"
      "[[host]]\nname = \"win\"\nos = \"windows\"\n");
  cli::GcArgs args;
  auto lin = gc_verb_args(config, &config.host[0], args, 1700000000);
  ASSERT_TRUE(lin.ok());
  EXPECT_EQ(lin.value().program, "gc");
  // The words are positional: root, current time, the cache, orphan and kept limits in seconds,
  // mode, repository, age limit, max_disk, min_free, an empty word, reserve. So 2d becomes 172800,
  // 90m 5400 and "1h 1s" 3601, while 2K becomes 2048 bytes. The root keeps its space and stays one
  // unquoted word. The host's own min_free and win_reserve win over the defaults.
  EXPECT_EQ(lin.value().args,
            (std::vector<std::string>{"st/my yarvo", "1700000000", "172800", "5400", "3601", "apply", "", "", "1024",
                                      "2048", "", "reserve:10737418240"}));
  auto plain = gc_verb_args(config, &config.host[1], args, 5);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.value().args.size(), 12u);
  // This host sets nothing of its own, so max_disk comes from the [defaults] table: 1K is 1024
  // bytes.
  EXPECT_EQ(plain.value().args[8], "1024");
  EXPECT_EQ(plain.value().args[9], "10737418240") << "the built-in min_free";
  EXPECT_EQ(plain.value().args[11], "reserve:0") << "the defaults' reserve";
  auto win = gc_verb_args(config, &config.host[2], args, 5);
  ASSERT_TRUE(win.ok());
  // A Windows host gets two words fewer than the twelve of a Linux host, so code that reads words
  // by index must know which kind it has.
  EXPECT_EQ(win.value().args.size(), 10u);
  // Without a host (the early check) the words are a Linux host's.
  auto none = gc_verb_args(Config{}, nullptr, args, 5);
  ASSERT_TRUE(none.ok());
  // These are the built-in limits: 7 days, 1 day and 3 days in seconds, no max_disk, and 10 GiB
  // for min_free. An unset reserve is sent as `auto`, which differs from the `reserve:0` that
  // "off" gives above.
  EXPECT_EQ(none.value().args,
            (std::vector<std::string>{".cache/yarvo", "5", "604800", "86400", "259200", "apply", "", "", "0", "10737418240",
                                      "", "reserve:auto"}));
}

TEST(GcVerbArgs, ModeRepoAndAgeLimit) {
  const struct {
    bool all;
    std::optional<std::string> older_than;
    // Expected word at index 7. Empty means no age limit was given, while "0" is what --all sends.
    // Parts of a second are dropped, so "90s 500ms" becomes 90.
    std::string word;
  } cases[] = {
      {false, std::nullopt, ""},
      {false, "12h", "43200"},
      {false, "90s 500ms", "90"},
      {true, "3d", "0"},
      {true, std::nullopt, "0"},
      {true, "3x", "0"},  // --all wins, whatever the text
  };
  for (const auto& c : cases) {
    cli::GcArgs args;
    args.all = c.all;
    args.older_than = c.older_than;
    auto inv = gc_verb_args(Config{}, nullptr, args, 1);
    ASSERT_TRUE(inv.ok()) << c.older_than.value_or("-");
    EXPECT_EQ(inv.value().args[7], c.word) << c.older_than.value_or("-");
  }
  // Dry run changes only the mode word, from `apply` to `dry`. A repository name with a space
  // stays one word.
  cli::GcArgs dry;
  dry.dry_run = true;
  dry.repo = "my repo";
  auto inv = gc_verb_args(Config{}, nullptr, dry, 1);
  ASSERT_TRUE(inv.ok());
  EXPECT_EQ(inv.value().args[5], "dry");
  EXPECT_EQ(inv.value().args[6], "my repo");

  cli::GcArgs bad;
  bad.older_than = "3x";
  auto refused = gc_verb_args(Config{}, nullptr, bad, 1);
  ASSERT_FALSE(refused.ok());
  const auto* usage = refused.error().get_if<Error::Usage>();
  ASSERT_NE(usage, nullptr);
  // The same text passes with --all in the table above, because it is not looked at there. The
  // expected reason is taken from duration::parse itself, so rewording it there does not break
  // this test.
  EXPECT_EQ(usage->text, "--older-than `3x`: " + duration::parse("3x").reason);
}

// Answers each host from a table by its name; a host not listed is down.
struct TableConnector final : resolve::Connector {
  std::map<std::string, std::string> answers;
  std::map<std::string, resolve::CallFailure> failures;
  // Host names in the order the calls came in, failed calls included.
  std::vector<std::string> called;
  std::mutex mutex;
  // Runs once, at the first call: another command at work meanwhile.
  std::function<void()> meanwhile;

  resolve::CallResult call(const ssh::SshTarget& target, ssh::HostKeyPolicy, std::string_view) override {
    // Held for the whole call, so overlapping calls take turns on `called` and `meanwhile`. The
    // hook runs with the lock held and must not call this connector itself, since a std::mutex
    // cannot be locked twice by one thread.
    std::lock_guard<std::mutex> hold(mutex);
    called.push_back(target.name);
    // std::exchange empties the member before the old function runs, so later calls skip it.
    if (meanwhile) std::exchange(meanwhile, nullptr)();
    if (auto it = answers.find(target.name); it != answers.end()) return it->second;
    if (auto it = failures.find(target.name); it != failures.end()) return it->second;
    return resolve::CallFailure{ssh::SshFailure::Unreachable, "ssh: connect to host: Connection refused"};
  }
};

// Finds no address for any name, so gc has just the configured addresses to try and the results do
// not depend on the machine's resolver.
struct NoLookup final : resolve::NameLookup {
  std::vector<std::string> system_lookup(std::string_view) const override { return {}; }
  std::vector<std::string> windows_lookup(std::string_view) const override { return {}; }
};

class GcCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string config;
    for (const char* name : {"h1", "h2", "h3"}) {
      // `name + 1` is pointer arithmetic that skips the letter h, so h2 gets 192.0.2.2. That range
      // is reserved for documentation and belongs to no real host.
      config += std::string("[[host]]\nname = \"") + name + "\"\naddress = \"192.0.2." + (name + 1) + "\"\n";
    }
    testing::write_file(paths_.config / "config.toml", config);
  }

  // Joins stderr, a marker line and stdout into one string, so a single comparison checks the text
  // and also which stream it went to.
  std::pair<Result<int>, std::string> gc(const cli::GcArgs& args) {
    testing::CapturedConsole console;
    auto code = gc_command(paths_, false, render::ColorMode::Never, args, connector_, lookup_);
    return {std::move(code), console.err.contents() + "--stdout--\n" + console.out.contents()};
  }

  // Reads hosts.json from disk at every call, so a check sees what gc really saved.
  state::State load_state() const {
    auto loaded = state::State::load(paths::hosts_json(paths_));
    EXPECT_TRUE(loaded.ok());
    return loaded.ok() ? loaded.value() : state::State{};
  }

  // Members are built in the order of declaration, and paths_ is made from dir_, so dir_ has to
  // stay first.
  testing::TempDir dir_{"yarvo-gc"};
  Paths paths_{dir_.path() / "config", dir_.path() / "state", std::nullopt};
  TableConnector connector_;
  NoLookup lookup_;
};

TEST_F(GcCommand, FailedHostsAreWarningsAfterTheRestAndTheTableComesLast) {
  connector_.answers["h1"] = "remove\twork\t7200\t2048\tproj\taaaa\t/r/work/x\nkeep\tseed\t1\t1\tproj\taaaa\t/r/s\n";
  // h2 is in neither table and so counts as unreachable. The last field is set for h3 because
  // there the host was reached and its helper failed, and that is why its address is still saved
  // at the end of this test.
  connector_.failures["h3"] = {ssh::SshFailure::Other, "yarvo-remote: gc: bad argument", true};
  auto [code, text] = gc(cli::GcArgs{});
  ASSERT_TRUE(code.ok()) << code.error();
  // A failed host does not make the command return an Error. It finishes the other hosts and
  // reports the failure through exit code 1.
  EXPECT_EQ(code.value(), 1);
  const std::string h1 = "yarvo: note: h1: removed 1 entries (2.0 KiB), kept 1\n";
  const std::string h2 = "yarvo: warning: h2: cannot reach host `h2`; tried:\n  |   192.0.2.2 (configured): ";
  const std::string h3 = "yarvo: warning: h3: remote call to `h3` failed: yarvo-remote: gc: bad argument\n";
  const std::string table =
      "--stdout--\n"
      "host  action   kind  repo  idle  size     path\n"
      "h1    removed  work  proj  2h    2.0 KiB  /r/work/x\n";
  EXPECT_EQ(text.rfind(h1 + h2, 0), 0u) << text;
  const auto at3 = text.find(h3);
  ASSERT_NE(at3, std::string::npos) << text;
  // Compares everything from h3's warning to the end, so nothing may come between it and the table
  // or after the table. The kept seed entry of h1 has no row.
  EXPECT_EQ(text.substr(at3), h3 + table);
  // Addresses that answered are remembered, the helper that failed included.
  const state::State saved = load_state();
  EXPECT_NE(saved.host("h1"), nullptr);
  EXPECT_EQ(saved.host("h2"), nullptr);
  EXPECT_NE(saved.host("h3"), nullptr);
}

TEST_F(GcCommand, MarksAreForgottenOnlyWithRepoOrAllAndNeverOnADryRun) {
  const std::uint64_t now = state::now_unix_secs();
  // Writes a whole new state, so each part below starts from the same point: three marked programs
  // in two repositories and three mismatches. The ASSERT inside leaves just this lambda, not the
  // test.
  const auto seed_marks = [&] {
    state::State s;
    s.shard_marks["aaaa"] = state::ShardMarks{"proj", {"t1", "t2"}};
    s.shard_marks["bbbb"] = state::ShardMarks{"other", {"t3"}};
    s.remember_mismatch("h1", "proj", "aaaa", now);
    s.remember_mismatch("h1", "other", "bbbb", now);
    // 700000 seconds is a little over eight days, past the week (604800 seconds) after which a
    // mismatch is dropped.
    s.remember_mismatch("h2", "old", "cccc", now - 700000);
    ASSERT_TRUE(s.save(paths::hosts_json(paths_)).ok());
  };
  connector_.answers = {{"h1", ""}, {"h2", ""}, {"h3", ""}};

  seed_marks();
  cli::GcArgs dry;
  dry.all = true;
  dry.dry_run = true;
  auto [dry_code, dry_text] = gc(dry);
  EXPECT_EQ(dry_code.value(), 0);
  EXPECT_EQ(dry_text.find("forgot"), std::string::npos) << dry_text;
  EXPECT_EQ(load_state().shard_marks.size(), 2u);
  EXPECT_EQ(load_state().distrust.size(), 3u);

  cli::GcArgs plain;
  // Without --repo or --all even the expired mismatch stays.
  EXPECT_EQ(gc(plain).second.find("trusting"), std::string::npos);
  EXPECT_EQ(load_state().distrust.size(), 3u);

  cli::GcArgs by_name;
  by_name.repo = "proj";
  auto [repo_code, repo_text] = gc(by_name);
  EXPECT_EQ(repo_code.value(), 0);
  // The first number counts programs, not repositories: t1 and t2 of proj. The second counts
  // proj's own mismatch and the expired one of `old`, which leaves just the mismatch of `other`.
  EXPECT_EQ(repo_text.rfind("yarvo: note: forgot 2 remembered failed test-binary detections\n"
                            "yarvo: note: trusting 2 repositories' copies on hosts again\n",
                            0),
            0u)
      << repo_text;
  EXPECT_EQ(load_state().shard_marks.count("bbbb"), 1u);
  EXPECT_EQ(load_state().distrust.size(), 1u) << "the week-old mismatch goes with any filter";

  // The run before has removed proj's marks, so the state is written again.
  seed_marks();
  cli::GcArgs by_id;
  // --repo also matches the repository id: bbbb is `other`, whose single mark is t3.
  by_id.repo = "bbbb";
  EXPECT_NE(gc(by_id).second.find("forgot 1 remembered"), std::string::npos);
  EXPECT_EQ(load_state().shard_marks.count("aaaa"), 1u);

  seed_marks();
  cli::GcArgs all;
  all.all = true;
  EXPECT_NE(gc(all).second.find("forgot 3 remembered failed test-binary detections\nyarvo: note: trusting 3 "),
            std::string::npos);
  EXPECT_TRUE(load_state().shard_marks.empty());
  EXPECT_TRUE(load_state().distrust.empty());
}

// `host remove h3` and a run that remembers a copy mismatch, both while gc
// calls its helper: gc's save keeps what they wrote, and forgets the marks
// of the file as it is then.
TEST_F(GcCommand, WhatOtherCommandsSaveDuringTheCallsStays) {
  const std::uint64_t now = state::now_unix_secs();
  state::State seeded;
  seeded.remember_address("h3", "192.0.2.3", 22, now);
  seeded.shard_marks["aaaa"] = state::ShardMarks{"proj", {"t1"}};
  ASSERT_TRUE(seeded.save(paths::hosts_json(paths_)).ok());
  connector_.answers["h1"] = "";
  connector_.meanwhile = [&] {
    auto updated = state::update(paths_, [&](state::State& s) {
      s.forget_host("h3");
      s.remember_mismatch("h2", "other", "bbbb", now);
      // Adds a second program while the call is under way. The note must then say 2, t1 and t2; a
      // count from a state loaded before the call would say 1.
      s.shard_marks["aaaa"].programs.push_back("t2");
      s.shard_marks["cccc"] = state::ShardMarks{"third", {"t9"}};
    });
    ASSERT_TRUE(updated.ok());
  };
  cli::GcArgs args;
  // Limits gc to one host, so the hook runs during its single call and h3 is removed from the
  // state without gc ever calling it.
  args.host = "h1";
  args.repo = "proj";
  auto [code, text] = gc(args);
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_NE(text.find("forgot 2 remembered failed test-binary detections"), std::string::npos) << text;

  const state::State saved = load_state();
  EXPECT_NE(saved.host("h1"), nullptr);
  EXPECT_EQ(saved.host("h3"), nullptr) << "the removed host came back";
  // This mismatch belongs to `other`, so the filter on proj must leave it alone even though it was
  // written during the run.
  EXPECT_TRUE(saved.recently_distrusted("h2", "bbbb", now)) << "the mismatch was wiped";
  EXPECT_EQ(saved.shard_marks.count("aaaa"), 0u);
  EXPECT_EQ(saved.shard_marks.count("cccc"), 1u);
}

// `host remove h2` while gc calls every host, h2 included: gc learned h2's
// address, but its save comes after config.toml stopped naming h2, so h2
// stays gone from hosts.json.
TEST_F(GcCommand, AHostRemovedDuringTheCallsDoesNotComeBack) {
  connector_.answers = {{"h1", ""}, {"h2", ""}, {"h3", ""}};
  connector_.meanwhile = [&] {
    auto removed = hosts::forget_host(paths_, "h2");
    ASSERT_TRUE(removed.ok()) << removed.error();
    // The removal has to succeed in hosts.json too, or the check on h2 below would prove nothing
    // about gc's own save.
    ASSERT_FALSE(removed.value().state_error);
  };
  auto [code, text] = gc(cli::GcArgs{});
  ASSERT_TRUE(code.ok()) << code.error();
  // All three were called although h2 left config.toml during the first call. So gc did learn an
  // address for h2, and its absence below is down to the save.
  ASSERT_EQ(connector_.called.size(), 3u) << text;

  const state::State saved = load_state();
  EXPECT_NE(saved.host("h1"), nullptr);
  EXPECT_EQ(saved.host("h2"), nullptr) << "the removed host came back";
  EXPECT_NE(saved.host("h3"), nullptr);
}

TEST_F(GcCommand, NoHostsStillSavesTheStateAndRefusalsComeBeforeAnyCall) {
  testing::write_file(paths_.config / "config.toml", "");
  auto [code, text] = gc(cli::GcArgs{});
  EXPECT_EQ(code.value(), 0);
  // With no hosts there is neither a note nor a table header.
  EXPECT_EQ(text, "--stdout--\n");
  EXPECT_TRUE(fs::exists(paths::hosts_json(paths_)));

  // Writes the three hosts back into config.toml, which was emptied above.
  SetUp();
  cli::GcArgs bad;
  bad.older_than = "3x";
  auto refused = gc(bad).first;
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().fmt_display().rfind("--older-than `3x`: ", 0), 0u);
  cli::GcArgs unknown;
  unknown.host = "nope";
  auto missing = gc(unknown).first;
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is<Error::UnknownHost>());
  // Checked once for the empty config and both refusals together; the successful run comes after
  // it for that reason.
  EXPECT_TRUE(connector_.called.empty());

  // One host by name, in any letter case.
  cli::GcArgs one;
  one.host = "H2";
  connector_.answers["h2"] = "busy\tcache\t0\t0\tproj\taaaa\t/c\n";
  auto [one_code, one_text] = gc(one);
  EXPECT_EQ(one_code.value(), 0);
  // The connector sees the name as the config spells it, not as it was typed.
  EXPECT_EQ(connector_.called, std::vector<std::string>{"h2"});
  EXPECT_NE(one_text.find("yarvo: note: h2: removed 0 entries (0 B), kept 1\n"), std::string::npos) << one_text;
  EXPECT_NE(one_text.find("h2    busy    cache"), std::string::npos) << one_text;
}

}  // namespace
}  // namespace yarvo::gc
