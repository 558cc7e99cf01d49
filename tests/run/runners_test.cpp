// Test-runner detection and the per-shard rewrite of a command: tables of
// commands, env entries and project files against the runner found and the
// command each shard gets.
#include <gtest/gtest.h>

#include <filesystem>

#include "run/runners.hpp"
#include "sync/sync_fixtures.hpp"

namespace {

using namespace yarvo::runners;
using Words = std::vector<std::string>;

// Gives an empty optional a printable name, so the tables can hold plain strings and a failed row
// shows which runner was found.
std::string kind_text(std::optional<RunnerKind> kind) {
  return kind ? std::string(runner_name(*kind)) : std::string("none");
}

ProjectFiles with_package(std::string_view json) {
  ProjectFiles files;
  files.package_json = std::string(json);
  return files;
}

// Sorts because project_files returns byte order, and the shard a file lands in depends on its
// place in the list. Rows below can then name their files in any order.
ProjectFiles listing(Words files) {
  std::sort(files.begin(), files.end());
  return ProjectFiles{std::move(files), std::nullopt};
}

// Checks for success before touching the error, so it can be used in a failure message whatever
// the outcome was.
std::string usage_text(const yarvo::Result<ShardCommand>& result) {
  if (result.ok()) return "ok";
  const auto* usage = result.error().get_if<yarvo::Error::Usage>();
  return usage ? usage->text : "other error";
}

TEST(RunnerStem, Table) {
  // Both slash styles end a directory, and one lower-case .exe or .cmd is cut from the end. So
  // go.exe.exe keeps its first .exe, VITEST.EXE stays whole, and a word ending in a slash has an
  // empty stem.
  struct Row {
    const char* word;
    const char* stem;
  } rows[] = {
      {"pytest", "pytest"},
      {"/usr/bin/pytest", "pytest"},
      {"C:\\tools\\vitest.cmd", "vitest"},
      {"jest.exe", "jest"},
      {"VITEST.EXE", "VITEST.EXE"},
      {"a.exe", "a"},
      {".exe", ""},
      {"go.exe.exe", "go.exe"},
      {"x.EXE", "x.EXE"},
      {"dir/", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(program_stem(row.word), row.stem) << row.word;
}

TEST(RunnerDetect, CommandTable) {
  // Some runners need their subcommand as well: cargo nextest counts with run but not with list,
  // playwright and go need test, and maven and gradle need a goal or task that runs tests. An
  // unknown binary is still gtest if an argument starts with --gtest_, underscore included.
  struct Row {
    Words words;
    const char* kind;
  } rows[] = {
      {{"cargo", "nextest", "run"}, "nextest"},
      {{"cargo-nextest", "nextest", "run", "--no-fail-fast"}, "nextest"},
      {{"cargo", "nextest", "list"}, "none"},
      {{"cargo", "test"}, "none"},
      {{"nextest"}, "none"},
      {{"C:\\tools\\vitest.cmd", "run"}, "vitest"},
      {{"VITEST.EXE"}, "none"},
      {{"X=1", "/usr/bin/env", "npx", "jest", "--ci"}, "jest"},
      {{"make", "test"}, "none"},
      {{"npx", "playwright", "install"}, "none"},
      {{"npx", "playwright", "test"}, "playwright"},
      {{"npx", "playwright"}, "none"},
      {{"go", "build", "./..."}, "none"},
      {{"go", "test", "./..."}, "go"},
      {{"mvn", "clean"}, "none"},
      {{"./mvnw", "-q", "verify"}, "maven"},
      {{"./gradlew", ":app:test"}, "gradle"},
      {{"gradle", "build"}, "none"},
      {{"./build/unit_tests", "--gtest_filter=Foo.*"}, "gtest"},
      {{"./build/unit_tests", "--gtest_"}, "gtest"},
      {{"./build/unit_tests", "--gtest"}, "none"},
      {{"python", "-m", "pytest", "-q"}, "pytest"},
      {{"poetry", "run", "py.test"}, "pytest"},
      {{"env", "CI=1", "pytest"}, "pytest"},
      {{"uv", "run", "pytest"}, "pytest"},
      {{"bundle", "exec", "rspec"}, "rspec"},
      {{"ctest", "--output-on-failure"}, "ctest"},
      {{"time", "nice", "ctest"}, "ctest"},
      // The walk stops at the first word that is neither an assignment nor
      // a launcher, and at an empty word.
      {{"sudo", "pytest"}, "none"},
      {{"", "pytest"}, "none"},
      {{"--x=1", "pytest"}, "none"},
      {{"bin/gtest"}, "gtest"},
      {{}, "none"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(kind_text(detect_runner(row.words, {}, {})), row.kind) << testing::PrintToString(row.words);
  }
}

TEST(RunnerDetect, ForcedRunnerIsTheLastEntryAndIgnoresTheCommand) {
  // An entry whose value is empty or not a forcible name, even pytest, gives none and does not
  // fall back to the command. The last two rows are not settings at all, one for want of an equals
  // sign and one because the name is not at the start, so the command decides and pytest is found.
  struct Row {
    Words env;
    const char* kind;
  } rows[] = {
      {{"YARVO_RUNNER="}, "none"},
      {{"YARVO_RUNNER=GoogleTest"}, "gtest"},
      {{"YARVO_RUNNER=gtest"}, "gtest"},
      {{"YARVO_RUNNER=Catch2"}, "catch2"},
      {{"YARVO_RUNNER=pytest"}, "none"},
      {{"YARVO_RUNNER=catch2", "YARVO_RUNNER=gtest"}, "gtest"},
      {{"YARVO_RUNNER=gtest", "OTHER=1"}, "gtest"},
      {{"YARVO_RUNNER"}, "pytest"},
      {{"X=YARVO_RUNNER=gtest"}, "pytest"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(kind_text(detect_runner({"pytest", "-q"}, row.env, {})), row.kind) << testing::PrintToString(row.env);
  }
}

TEST(RunnerDetect, PackageScriptTable) {
  // The runner is looked up as a whole word inside scripts.test, where a slash ends a word but a
  // hyphen does not: node_modules/.bin/vitest matches, jest-cli does not. With two runners in one
  // script their order in the text does not matter, as jest wins both ways round. Text after the
  // closing brace makes the manifest unusable unless it is blank.
  struct Row {
    Words words;
    const char* json;
    const char* kind;
  } rows[] = {
      {{"npm", "test"}, R"({"scripts":{"test":"react-scripts test"}})", "none"},
      {{"npm", "test"}, R"({"scripts":{"test":"vitest run"}})", "vitest"},
      {{"npm", "test"}, R"({"scripts":{"test":"jest && playwright test"}})", "jest"},
      {{"npm", "test"}, R"({"scripts":{"test":"playwright test && jest"}})", "jest"},
      {{"npm", "run", "build"}, R"({"scripts":{"test":"jest"}})", "none"},
      {{"yarn", "t"}, R"({"scripts":{"test":"jest"}})", "jest"},
      {{"pnpm", "run", "test"}, R"({"scripts":{"test":"node_modules/.bin/vitest"}})", "vitest"},
      {{"pnpm", "run", "test"}, R"({"scripts":{"test":"CI=1 vitest"}})", "vitest"},
      {{"bun", "test"}, R"({"scripts":{"test":"jest-cli"}})", "none"},
      // Letters of any script join a word: "jesté" is not jest.
      {{"npm", "test"}, R"({"scripts":{"test":"jesté --ci"}})", "none"},
      {{"npm", "test"}, R"({"scripts":{"test":"jest"}} )"
                        "\n",
       "jest"},
      {{"npm", "test"}, R"({"scripts":{"test":"jest"}} x)", "none"},
      {{"npm", "test"}, R"({"scripts":{"test":["jest"]}})", "none"},
      {{"npm", "test"}, R"({"scripts":"jest"})", "none"},
      {{"npm", "test"}, R"([1])", "none"},
      {{"npm"}, R"({"scripts":{"test":"jest"}})", "none"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(kind_text(detect_runner(row.words, {}, with_package(row.json))), row.kind) << row.json;
  }
  // Without a manifest there is no script to read, so a package manager command alone names no
  // runner.
  EXPECT_EQ(kind_text(detect_runner({"npm", "test"}, {}, {})), "none");
}

TEST(RunnerWeights, SpeedsAndSlots) {
  // The rows fit this rule: scale so the fastest is 4, round, raise to at least 1, then divide by
  // the common divisor. Speeds 6 and 3 become 4 and 2, then 2 and 1; 0.5 against 10 gives 0.2,
  // which rounds to 0 and is raised to 1. NaN and infinity count as unknown speeds, get 1 and do
  // not set the scale.
  struct Row {
    std::vector<double> speeds;
    std::vector<std::uint32_t> weights;
    // Holds zero-based shard numbers, one per unit of weight, spread out instead of in blocks. For
    // weights 4 and 1 each round adds the weights, picks the highest total and takes 5 off it:
    // totals 4/1, 3/2, 2/3, 6/-1 and 5/0 pick 0, 0, 1, 0, 0.
    std::vector<std::uint32_t> slots;
  } rows[] = {
      {{8, 2}, {4, 1}, {0, 0, 1, 0, 0}},
      {{8, 8}, {1, 1}, {0, 1}},
      {{6, 3}, {2, 1}, {0, 1, 0}},
      {{0.5, 10}, {1, 4}, {1, 1, 0, 1, 1}},
      {{}, {1}, {0}},
      {{0, 0, 0}, {1, 1, 1}, {0, 1, 2}},
      {{std::nan(""), 4}, {1, 4}, {1, 1, 0, 1, 1}},
      {{HUGE_VAL, 4}, {1, 4}, {1, 1, 0, 1, 1}},
      // 3/8 of 4 is 1.5, which rounds away from zero.
      {{8, 3}, {2, 1}, {0, 1, 0}},
  };
  for (const auto& row : rows) {
    const auto got = weights_from_speeds(row.speeds);
    EXPECT_EQ(got.weights, row.weights) << testing::PrintToString(row.speeds);
    EXPECT_EQ(got.slots, row.slots) << testing::PrintToString(row.speeds);
  }
  // An empty list still yields one slot, so dealing items out by slot has a cycle to walk.
  EXPECT_EQ(make_shard_weights({}).slots, (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(make_shard_weights({0, 0}).weights, (std::vector<std::uint32_t>{0, 0}));
  // Zero shards are treated as one, giving the same value as a single weight of 1.
  EXPECT_EQ(equal_weights(0), make_shard_weights({1}));
  EXPECT_EQ(equal_weights(3).slots, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_FALSE(equal_weights(3).uneven());
  EXPECT_TRUE(make_shard_weights({2, 1}).uneven());
}

TEST(RunnerWeights, ItemsAndSlotsOfAShard) {
  const Words items = {"1", "2", "3", "4", "5", "6", "7", "8"};
  // The slots repeat along the items, so item 4 starts again at the first slot. Slots count shards
  // from 0 while the calls below take shard numbers from 1, which makes shard 2 the owner of items
  // 2, 5 and 8.
  const std::vector<std::uint32_t> slots = {0, 1, 0};
  EXPECT_EQ(take_shard_items(items, 1, slots), (Words{"1", "3", "4", "6", "7"}));
  EXPECT_EQ(take_shard_items(items, 2, slots), (Words{"2", "5", "8"}));
  // No slot holds 2, so the third shard gets nothing and no error.
  EXPECT_EQ(take_shard_items(items, 3, slots), Words{});
  // Positions are returned counted from 1, ready to be used as partition numbers.
  EXPECT_EQ(shard_slots(1, slots), (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(shard_slots(2, slots), (std::vector<std::size_t>{2}));
  EXPECT_EQ(insert_words({"a", "b"}, 1, {"x", "y"}), (Words{"a", "x", "y", "b"}));
  // A position beyond the end appends instead of failing.
  EXPECT_EQ(insert_words({"a"}, 5, {"x"}), (Words{"a", "x"}));
}

TEST(RunnerAdapters, RewriteTable) {
  const ProjectFiles vitest = with_package(R"({"scripts":{"test":"vitest"}})");
  struct Row {
    Words words;
    Words env;
    // Null stands for a project with no files and no manifest.
    const ProjectFiles* files;
    std::size_t index;
    std::size_t count;
    Words argv;
    // Holds what the rewrite adds, not the environment it was given; the rows that force a runner
    // do not see that entry come back.
    Words added_env;
  } rows[] = {
      {{"npm", "test"}, {}, &vitest, 1, 3, {"npm", "test", "--", "--shard=1/3"}, {}},
      {{"pnpm", "test"}, {}, &vitest, 1, 3, {"pnpm", "test", "--shard=1/3"}, {}},
      {{"npm", "test", "--", "--coverage"}, {}, &vitest, 1, 3, {"npm", "test", "--", "--coverage", "--shard=1/3"}, {}},
      {{"npx", "jest", "--ci", "--", "extra"}, {}, nullptr, 2, 4, {"npx", "jest", "--ci", "--shard=2/4", "--", "extra"}, {}},
      {{"npx", "vitest", "run"}, {}, nullptr, 2, 2, {"npx", "vitest", "run", "--shard=2/2"}, {}},
      {{"./t", "-x"}, {"YARVO_RUNNER=catch2"}, nullptr, 1, 3, {"./t", "-x", "--shard-count", "3", "--shard-index", "0"}, {}},
      {{"./t"}, {"YARVO_RUNNER=gtest"}, nullptr, 3, 3, {"./t"}, {"GTEST_TOTAL_SHARDS=3", "GTEST_SHARD_INDEX=2"}},
      {{"ctest", "--output-on-failure"}, {}, nullptr, 2, 3, {"ctest", "-I", "2,,3", "--output-on-failure"}, {}},
      {{"nice", "/usr/bin/ctest"}, {}, nullptr, 1, 2, {"nice", "/usr/bin/ctest", "-I", "1,,2"}, {}},
      {{"cargo", "nextest", "run", "--", "filter"}, {}, nullptr, 2, 3,
       {"cargo", "nextest", "run", "--partition", "count:2/3", "--", "filter"}, {}},
  };
  for (const auto& row : rows) {
    const auto got = shard_command_even(row.words, row.env, row.files ? *row.files : ProjectFiles{}, row.index, row.count);
    ASSERT_TRUE(got.ok()) << testing::PrintToString(row.words) << ": " << usage_text(got);
    EXPECT_EQ(got.value().argv, row.argv) << testing::PrintToString(row.words);
    EXPECT_EQ(got.value().env, row.added_env) << testing::PrintToString(row.words);
    // The runner is already known here, so nothing is left for the helper to find out.
    EXPECT_FALSE(got.value().helper_detects);
    EXPECT_TRUE(got.value().runner.has_value());
  }
}

TEST(RunnerAdapters, NextestRunsEveryOwnedPartition) {
  // Weights 2 and 1 make the slots 0, 1, 0, so there are three partitions: the first shard owns 1
  // and 3, the second owns 2.
  const auto weights = make_shard_weights({2, 1});
  const auto first = shard_command({"cargo", "nextest", "run", "--workspace"}, {}, {}, 1, weights);
  ASSERT_TRUE(first.ok());
  // One nextest run takes one partition, so two owned partitions need a shell script with two
  // runs. The second runs even if the first fails, and rc keeps the first non-zero status, so a
  // later success cannot hide a failure.
  EXPECT_EQ(first.value().argv,
            (Words{"sh", "-c",
                   "rc=0; cargo nextest run --workspace --partition count:1/3; r=$?; [ $rc -ne 0 ] || rc=$r; "
                   "cargo nextest run --workspace --partition count:3/3; r=$?; [ $rc -ne 0 ] || rc=$r; exit $rc"}));
  // A single partition needs no shell, so the words stay separate and the apostrophe goes through
  // without quoting.
  const auto second = shard_command({"cargo", "nextest", "run", "it's"}, {}, {}, 2, weights);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value().argv, (Words{"cargo", "nextest", "run", "it's", "--partition", "count:2/3"}));
}

TEST(RunnerAdapters, RefusalsNameTheSwitch) {
  struct Row {
    Words words;
    Words env;
    const char* name;
    // This is the switch the message names, which need not be the one typed: --shard-index is
    // reported as --shard-count, and --tests-information as -I. An environment entry without an
    // equals sign is refused too.
    const char* option;
  } rows[] = {
      {{"vitest", "run", "--shard=1/2"}, {}, "vitest", "--shard"},
      {{"npx", "jest", "--shard", "1/2"}, {}, "jest", "--shard"},
      {{"cargo", "nextest", "run", "--partition=count:1/2"}, {}, "nextest", "--partition"},
      {{"./t", "--shard-index=1"}, {"YARVO_RUNNER=catch2"}, "catch2", "--shard-count"},
      {{"./t"}, {"YARVO_RUNNER=gtest", "GTEST_SHARD_INDEX=0"}, "gtest", "GTEST_TOTAL_SHARDS"},
      {{"./t"}, {"GTEST_TOTAL_SHARDS", "YARVO_RUNNER=gtest"}, "gtest", "GTEST_TOTAL_SHARDS"},
      {{"ctest", "-I2,,3"}, {}, "ctest", "-I"},
      {{"ctest", "--tests-information", "1"}, {}, "ctest", "-I"},
      {{"mvn", "test", "-Dtest=Foo"}, {}, "maven", "-Dtest="},
      {{"gradle", "test", "--tests", "a.B"}, {}, "gradle", "--tests"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(usage_text(shard_command_even(row.words, row.env, {}, 1, 2)),
              std::string("this ") + row.name + " command already splits its tests (" + row.option +
                  "), so yarvo cannot shard it\n  next: remove it, or run without --shard")
        << testing::PrintToString(row.words);
  }
  // gtest reads the environment only: a word of that name is the user's.
  EXPECT_TRUE(shard_command_even({"./t", "GTEST_TOTAL_SHARDS=2"}, {"YARVO_RUNNER=gtest"}, {}, 1, 2).ok());
}

TEST(RunnerAdapters, UnknownCommandsAskTheHelperUnlessARunnerIsForced) {
  const auto plain = shard_command_even({"./build/unit_tests"}, {"A=1"}, {}, 2, 3);
  ASSERT_TRUE(plain.ok());
  // The command comes back untouched with the helper flag set. A=1 is absent from the result
  // because its env lists additions alone.
  EXPECT_EQ(plain.value(), (ShardCommand{{"./build/unit_tests"}, {}, true, std::nullopt}));
  // A forced name that is not known still counts as the user's decision: no runner is set, and the
  // helper is not asked to guess.
  const auto forced = shard_command_even({"./build/unit_tests"}, {"YARVO_RUNNER=other"}, {}, 2, 3);
  ASSERT_TRUE(forced.ok());
  EXPECT_FALSE(forced.value().helper_detects);
  EXPECT_FALSE(forced.value().runner.has_value());
  // With no words there is no program to inspect, so the helper is not asked either.
  EXPECT_FALSE(shard_command_even({}, {}, {}, 1, 2).value().helper_detects);
}

TEST(RunnerFiles, PytestTable) {
  // Sorted, the five test files are slow/test_s, test_x, unit/c_test, unit/test_a and unit/test_b,
  // all under tests. The helper and setup.py do not match the naming pattern.
  const ProjectFiles files = listing({"tests/unit/test_a.py", "tests/unit/test_b.py", "tests/unit/c_test.py",
                                      "tests/slow/test_s.py", "tests/helper.py", "setup.py", "tests/test_x.py"});
  // Path arguments are replaced by the shard's files, dealt out in turn: tests/unit holds c_test,
  // test_a and test_b, so shard 1 of 2 gets the first and third. A shard left with nothing runs
  // true, because pytest without paths would collect the whole project. The value after -k is not
  // taken for a path, and a word that matches no file, such as nowhere, stays where it is.
  struct Row {
    Words words;
    std::size_t index;
    std::size_t count;
    Words argv;
  } rows[] = {
      {{"pytest", "-x", "tests/unit"}, 1, 2, {"pytest", "-x", "tests/unit/c_test.py", "tests/unit/test_b.py"}},
      {{"pytest", "-x", "tests/unit"}, 2, 2, {"pytest", "-x", "tests/unit/test_a.py"}},
      {{"pytest", "tests/unit/test_a.py::TestX::test_y"}, 1, 2, {"pytest", "tests/unit/test_a.py::TestX::test_y"}},
      {{"pytest", "tests/unit/test_a.py::TestX::test_y"}, 2, 2, {"true"}},
      {{"python3", "-m", "pytest", "-q", "--ignore=./tests/slow/", "./tests/unit/"},
       1,
       1,
       {"python3", "-m", "pytest", "-q", "--ignore=./tests/slow/", "tests/unit/c_test.py", "tests/unit/test_a.py",
        "tests/unit/test_b.py"}},
      {{"pytest", "--ignore", "tests/slow", "--ignore=tests/unit"},
       1,
       1,
       {"pytest", "--ignore", "tests/slow", "--ignore=tests/unit", "tests/test_x.py"}},
      {{"pytest", "-k", "slow"}, 3, 5, {"pytest", "-k", "slow", "tests/unit/c_test.py"}},
      {{"pytest", "nowhere", "."}, 5, 5, {"pytest", "nowhere", "tests/unit/test_b.py"}},
      // A project file is taken as typed, test file or not.
      {{"pytest", "tests/helper.py"}, 1, 1, {"pytest", "tests/helper.py"}},
      {{"pytest", "--", "-odd"}, 1, 1,
       {"pytest", "--", "-odd", "tests/slow/test_s.py", "tests/test_x.py", "tests/unit/c_test.py",
        "tests/unit/test_a.py", "tests/unit/test_b.py"}},
  };
  for (const auto& row : rows) {
    const auto got = shard_command_even(row.words, {}, files, row.index, row.count);
    ASSERT_TRUE(got.ok()) << usage_text(got);
    EXPECT_EQ(got.value().argv, row.argv) << testing::PrintToString(row.words) << " shard " << row.index;
  }
  // Finding no test file at all is an error, unlike one shard coming up empty: a run in which
  // every shard did nothing would look like a pass.
  EXPECT_EQ(usage_text(shard_command_even({"pytest"}, {}, listing({"a.py"}), 1, 2)),
            "yarvo found no pytest test files in the synced project to split across shards");
  EXPECT_EQ(usage_text(shard_command_even({"pytest", "--ignore=tests"}, {}, files, 1, 2)),
            "yarvo found no pytest test files in the synced project to split across shards");
}

TEST(RunnerFiles, NamesThatLookLikeOptionsReachTheRunnerAsPaths) {
  // Passed bare, --basetemp=zz_test.py would be read as an option, so a name starting with a
  // hyphen gets ./ in front. Ignore paths are compared without that prefix, so ./-rf_test.py and
  // -dir both hit, and the user's own options keep their spelling.
  const ProjectFiles files = listing({"--basetemp=zz_test.py", "-rf_test.py", "--help_test.py", "test_a.py",
                                      "-dir/test_b.py", "-x/spec/a_spec.rb", "spec/b_spec.rb"});
  struct Row {
    Words words;
    std::size_t index;
    std::size_t count;
    Words argv;
  } rows[] = {
      {{"pytest", "-q"},
       1,
       1,
       {"pytest", "-q", "./--basetemp=zz_test.py", "./--help_test.py", "./-dir/test_b.py", "./-rf_test.py",
        "test_a.py"}},
      // The split is that of the names as listed; only their spelling changes.
      {{"pytest"}, 1, 2, {"pytest", "./--basetemp=zz_test.py", "./-dir/test_b.py", "test_a.py"}},
      {{"pytest"}, 2, 2, {"pytest", "./--help_test.py", "./-rf_test.py"}},
      {{"pytest", "--", "-rf_test.py::test_x"}, 1, 1, {"pytest", "--", "./-rf_test.py::test_x"}},
      {{"pytest", "--ignore=./-rf_test.py", "--ignore=-dir", "--ignore=--help_test.py"},
       1,
       1,
       {"pytest", "--ignore=./-rf_test.py", "--ignore=-dir", "--ignore=--help_test.py", "./--basetemp=zz_test.py",
        "test_a.py"}},
      {{"rspec"}, 1, 1, {"rspec", "./-x/spec/a_spec.rb", "spec/b_spec.rb"}},
  };
  for (const auto& row : rows) {
    const auto got = shard_command_even(row.words, {}, files, row.index, row.count);
    ASSERT_TRUE(got.ok()) << usage_text(got);
    EXPECT_EQ(got.value().argv, row.argv) << testing::PrintToString(row.words) << " shard " << row.index;
  }
}

TEST(RunnerFiles, RspecReadsLineNumbersAndOnlyTheIgnoreWithEquals) {
  const ProjectFiles files = listing({"spec/a_spec.rb", "spec/b_spec.rb", "lib/spec/c_spec.rb", "spec/x.rb"});
  // The line number and the bracketed example id are cut off to find the file, yet the argument
  // handed to rspec keeps them.
  const auto one = shard_command_even({"rspec", "spec/a_spec.rb:12", "spec/b_spec.rb[1:2]"}, {}, files, 1, 1);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one.value().argv, (Words{"rspec", "spec/a_spec.rb:12", "spec/b_spec.rb[1:2]"}));
  // With a space, --ignore takes no value here, so spec is a path to expand. It covers the top
  // directory alone: lib/spec is left out, and x.rb lacks the _spec ending.
  const auto ignored = shard_command_even({"bundle", "exec", "rspec", "--ignore", "spec"}, {}, files, 1, 1);
  ASSERT_TRUE(ignored.ok());
  EXPECT_EQ(ignored.value().argv,
            (Words{"bundle", "exec", "rspec", "--ignore", "spec/a_spec.rb", "spec/b_spec.rb"}));
  // A colon counts as a line number when digits alone follow it; otherwise it is part of the file
  // name.
  EXPECT_EQ(rspec_arg_path("spec/a_spec.rb:"), "spec/a_spec.rb:");
  EXPECT_EQ(rspec_arg_path("spec/a_spec.rb:1x"), "spec/a_spec.rb:1x");
  // A whole directory called spec is needed, at any depth, so libspec does not qualify.
  EXPECT_TRUE(rspec_spec_file("lib/spec/c_spec.rb"));
  EXPECT_FALSE(rspec_spec_file("libspec/c_spec.rb"));
  // Nothing is required between test_ and the extension, and the directory's name plays no part.
  EXPECT_TRUE(pytest_test_file("a/test_.py"));
  EXPECT_FALSE(pytest_test_file("test_dir/a.py"));
}

TEST(RunnerGo, PackagesTable) {
  // Several entries are near misses. tools/gen has its own go.mod and is a separate module, but
  // tools/general merely shares its prefix and stays. lego.mod is not a module file: cutting
  // go.mod off its end would leave le and wrongly drop lex. vendor, testdata and names starting
  // with a dot or underscore are skipped, and d has no test file.
  const ProjectFiles files =
      listing({"go.mod", "a/a_test.go", "a/b/b_test.go", "c/c_test.go", "top_test.go", "vendor/v/v_test.go",
               "x/testdata/t_test.go", ".hidden/h_test.go", "_tools/t_test.go", "tools/gen/go.mod",
               "tools/gen/g_test.go", "tools/general/x_test.go", "lego.mod", "lex/l_test.go", "d/main.go"});
  // The empty string is the project root, which the commands below spell as a dot.
  EXPECT_EQ(go_test_dirs(files.files), (Words{"", "a", "a/b", "c", "lex", "tools/general"}));
  // Patterns turn into directories dealt out in list order: of the six, shard 1 of 3 gets the root
  // and c, shard 2 gets a and lex. Without the dots ./a means that directory alone, so its second
  // shard has nothing and runs true. A pattern matching no directory is dropped, and words from
  // -args on belong to the test binary and stay last.
  struct Row {
    Words words;
    std::size_t index;
    std::size_t count;
    Words argv;
  } rows[] = {
      {{"go", "test", "./..."}, 1, 3, {"go", "test", ".", "./c"}},
      {{"go", "test", "./..."}, 2, 3, {"go", "test", "./a", "./lex"}},
      {{"go", "test", "-v", "./a/...", "-args", "-v"}, 1, 1, {"go", "test", "-v", "./a", "./a/b", "-args", "-v"}},
      {{"go", "test", ".", "./c/", "example.com/m/..."}, 1, 1, {"go", "test", ".", "./c"}},
      {{"go", "test", "./a"}, 2, 2, {"true"}},
  };
  for (const auto& row : rows) {
    const auto got = shard_command_even(row.words, {}, files, row.index, row.count);
    ASSERT_TRUE(got.ok()) << usage_text(got);
    EXPECT_EQ(got.value().argv, row.argv) << testing::PrintToString(row.words);
  }
  // X is the value of -run and not a package, so there is no pattern to expand.
  EXPECT_EQ(usage_text(shard_command_even({"go", "test", "-run", "X"}, {}, files, 1, 2)),
            "yarvo needs a package pattern to shard `go test` (such as `./...`)");
  EXPECT_EQ(usage_text(shard_command_even({"go", "test", "./d"}, {}, files, 1, 2)),
            "yarvo found no Go test packages matching the pattern in the synced project");
  // A pattern that climbs out of the project cannot match a listed directory, so it ends in the
  // same error as a package without tests.
  EXPECT_EQ(usage_text(shard_command_even({"go", "test", "../..."}, {}, files, 1, 2)),
            "yarvo found no Go test packages matching the pattern in the synced project");
}

TEST(RunnerJvm, ClassesTable) {
  // An empty name stands for no class. The package is read from the directories below src/test and
  // one language folder, and the extension need not agree with that folder, as the groovy file
  // under scala shows. resources is not a language folder, and xsrc fails because src must be a
  // whole path component.
  struct Row {
    const char* path;
    const char* name;
  } rows[] = {
      {"src/test/java/com/acme/FooTest.java", "com.acme.FooTest"},
      {"lib/src/test/kotlin/x/FooTests.kt", "x.FooTests"},
      {"src/test/scala/TestThing.groovy", "TestThing"},
      {"src/test/java/com/acme/Helper.java", ""},
      {"src/test/java/Test.java", "Test"},
      {"src/test/resources/FooTest.java", ""},
      {"src/main/java/FooTest.java", ""},
      {"src/test/java/FooTest.txt", ""},
      {"src/test/java/a/BarTestCase.java", "a.BarTestCase"},
      {"xsrc/test/java/FooTest.java", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(jvm_test_class(row.path).value_or(""), row.name) << row.path;

  const ProjectFiles files = listing({"src/test/java/FooTest.java", "src/test/java/BarTests.java"});
  // In byte order BarTests comes before FooTest, so the first shard gets it. The two extra
  // properties keep Maven from failing in a module that has none of the selected classes.
  auto got = shard_command_even({"mvn", "test"}, {}, files, 1, 2);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value().argv, (Words{"mvn", "test", "-Dtest=BarTests", "-Dsurefire.failIfNoSpecifiedTests=false",
                                     "-DfailIfNoTests=false"}));
  got = shard_command_even({"mvn", "test"}, {}, files, 2, 2);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value().argv[2], "-Dtest=FooTest");
  const ProjectFiles gradle = listing({"src/test/java/a/BTest.java", "src/test/java/a/ATest.java"});
  got = shard_command_even({"gradle", "test"}, {}, gradle, 1, 1);
  ASSERT_TRUE(got.ok());
  // Gradle takes one class per --tests, so the switch is repeated, whereas Maven gets a single
  // -Dtest.
  EXPECT_EQ(got.value().argv, (Words{"gradle", "test", "--tests", "a.ATest", "--tests", "a.BTest"}));
  EXPECT_EQ(usage_text(shard_command_even({"gradle", "test"}, {}, {}, 1, 2)),
            "yarvo found no JVM test classes under src/test in the synced project to split across gradle shards");
}

TEST(RunnerProjectFiles, ListsWhatGitListsThatIsARegularFileInByteOrder) {
  using yarvo::test::git;
  using yarvo::test::sh;
  yarvo::testing::TempDir dir("yarvo-runners");
  const auto root = dir.path() / "w";
  const auto sub = dir.path() / "sub";
  std::filesystem::create_directories(root);
  std::filesystem::create_directories(sub);
  yarvo::testing::write_file(sub / "f", "x");
  git(sub, "init -q");
  git(sub, "add f");
  // The submodule added below needs a commit to check out, so this repository gets one first.
  git(sub, "commit -qm s");
  git(root, "init -q");
  yarvo::testing::write_file(root / "a.py", "");
  yarvo::testing::write_file(root / "B.py", "");
  yarvo::testing::write_file(root / "gone.py", "");
  yarvo::testing::write_file(root / "ignored.log", "");
  yarvo::testing::write_file(root / ".gitignore", "*.log\n");
  yarvo::testing::write_file(root / "dir/inner.txt", "");
  // A link to a directory is not a regular file once followed, so dirlink is left out, while alink
  // leads to a.py and is listed.
  std::filesystem::create_directory_symlink("dir", root / "dirlink");
  std::filesystem::create_symlink("a.py", root / "alink");
  // A directory of that name must not be read as the manifest. Git does not list it either, as it
  // is empty.
  std::filesystem::create_directory(root / "package.json");
  git(root, "add -A");
  // Git blocks local file transport for submodules by default, hence the setting. The submodule
  // puts .gitmodules in the list, but mod itself is a directory and stays out.
  git(root, "-c protocol.file.allow=always submodule add -q " + yarvo::test::q(sub) + " mod");
  git(root, "commit -qm one");
  // Deleted after the commit, so the index still names it; it drops out because it is gone from
  // disk. The untracked file shows the reverse: no commit is needed to be listed.
  std::filesystem::remove(root / "gone.py");
  yarvo::testing::write_file(root / "untracked.py", "u");

  const auto files = project_files(root);
  ASSERT_TRUE(files.ok()) << files.error();
  // Byte order puts capitals before small letters, so B.py precedes a.py. The ignored log is
  // absent.
  EXPECT_EQ(files.value().files,
            (Words{".gitignore", ".gitmodules", "B.py", "a.py", "alink", "dir/inner.txt", "untracked.py"}));
  EXPECT_FALSE(files.value().package_json.has_value());

  std::filesystem::remove(root / "package.json");
  // With a regular file in its place the content is returned verbatim.
  yarvo::testing::write_file(root / "package.json", "{}");
  EXPECT_EQ(project_files(root).value().package_json, "{}");

  // The parent directory holds both repositories but is not one itself, so git's own message has
  // to come through in the error. This relies on the temporary directory not lying inside some
  // other repository.
  const auto outside = project_files(dir.path());
  ASSERT_FALSE(outside.ok());
  const auto* git_error = outside.error().get_if<yarvo::Error::Git>();
  ASSERT_NE(git_error, nullptr);
  EXPECT_NE(git_error->message.find("not a git repository"), std::string::npos) << git_error->message;
}

}  // namespace
