/*
 * Turns one test command into the command of a single shard. The runner is detected from the
 * command's words, its environment entries or package.json's test script, and a command that
 * already splits its tests is refused. Runners with a split of their own get their option or
 * variables; for the others the test files, Go packages or JVM classes are picked out of the
 * project's file list and named on the command line. Shards are computed apart from each other, so
 * the parts fit together only when each call gets the same sorted file list and the same weights.
 * The shard index counts from 1 throughout.
 */
#include "run/runners.hpp"

#include <fmt/format.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <locale.h>
#include <wctype.h>
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <numeric>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "base/wide.hpp"
#include "cli/log.hpp"
#include "helper/shell.hpp"
#include "sync/git.hpp"

namespace yarvo::runners {

namespace {

constexpr std::string_view kTarget = "yarvo::runners";

// Indexed by the numeric value of RunnerKind in runner_name, so the order here must follow the
// enum's; a new kind without a name makes `at` throw.
constexpr std::array<std::string_view, 12> kNames = {"nextest", "vitest", "jest",   "playwright", "catch2", "gtest",
                                                     "ctest",   "pytest", "go",     "maven",      "gradle", "rspec"};

// Words program_is may step over on its way to the real program. Options such as "-m" are here for
// commands like `python -m pytest`, and "--" for `npm exec -- vitest`.
constexpr std::array<std::string_view, 22> kLauncherWords = {
    "uv",   "-m",   "--",  "npx",  "npm",    "bun",    "dlx",    "run",    "uvx",    "env",  "pnpx",
    "bunx", "pnpm", "yarn", "exec", "time",   "nice",   "poetry", "pipenv", "python", "bundle", "python3"};

bool is_launcher(std::string_view stem) {
  return std::find(kLauncherWords.begin(), kLauncherWords.end(), stem) != kLauncherWords.end();
}

bool any_word(const std::vector<std::string>& words, auto&& pred) { return std::any_of(words.begin(), words.end(), pred); }

Error usage(std::string text) { return Error(Error::Usage{std::move(text)}); }

// `option` is what the user has to take out of the command, so it is named in the message.
Error already_splits(RunnerKind kind, std::string_view option) {
  return usage(fmt::format("this {} command already splits its tests ({}), so yarvo cannot shard it\n"
                           "  next: remove it, or run without --shard",
                           runner_name(kind), option));
}

// Every leading "./" and every trailing "/" removed.
std::string_view strip_dots_and_slashes(std::string_view path) {
  while (path.starts_with("./")) path.remove_prefix(2);
  while (path.ends_with('/')) path.remove_suffix(1);
  return path;
}

std::string_view strip_leading_dots(std::string_view path) {
  while (path.starts_with("./")) path.remove_prefix(2);
  return path;
}

// A binary search, so the list must be sorted by bytes, as project_files leaves it. The
// transparent comparator lets a string_view be looked up without building a string.
bool contains(const std::vector<std::string>& sorted, std::string_view path) {
  return std::binary_search(sorted.begin(), sorted.end(), path, std::less<>());
}

// Letters and digits of any script count: the split must not cut "jesté"
// into "jest" and a stray rest. glibc's C.UTF-8 locale classifies by
// Unicode; without it only ASCII is split on, and every other character is
// taken as part of a word.
bool unicode_alphanumeric(char32_t c) {
  // ASCII is answered here, so the usual script never depends on a locale or a system table.
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
#ifdef _WIN32
  // The system's Unicode tables, through UTF-16.
  wchar_t units[2];
  int count = 1;
  // Characters beyond the first 65536 need two UTF-16 units. For U+1F600 the offset is 0xF600: its
  // top bits 0x3D give 0xD83D, its low ten bits 0x200 give 0xDE00.
  if (c >= 0x10000) {
    units[0] = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
    units[1] = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    count = 2;
  } else {
    units[0] = static_cast<wchar_t>(c);
  }
  WORD types[2] = {0, 0};
  // When the table cannot be read the character counts as part of a word: joining two words misses
  // a runner, while a wrong cut could invent one.
  if (!::GetStringTypeW(CT_CTYPE1, units, count, types)) return true;
  return (types[0] & (C1_ALPHA | C1_DIGIT)) != 0;
#else
  // Made once, on the first call that needs it, and kept for the life of the process; a null
  // locale means the system has no C.UTF-8.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (utf8 == locale_t{}) return true;
  return ::iswalnum_l(static_cast<wint_t>(c), utf8) != 0;
#endif
}

// Cuts a shell script into rough words without parsing the shell. '-' and '.' stay inside a word,
// so "jest-junit" is not taken for jest, while '/' splits, so "node_modules/.bin/jest" still
// yields "jest".
std::vector<std::string> script_words(std::string_view script) {
  std::vector<std::string> words;
  std::string current;
  for (const char32_t c : utf8::decode_lossy(script)) {
    if (unicode_alphanumeric(c) || c == '-' || c == '.') {
      utf8::append(current, c);
    } else if (!current.empty()) {
      words.push_back(std::move(current));
      // A moved-from string has no promised content, so it is emptied before the next word is
      // collected.
      current.clear();
    }
  }
  // A script that ends in a word has no separator after it to push that word.
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

std::optional<std::string> package_test_script(const ProjectFiles& files) {
  if (!files.package_json) return std::nullopt;
  // nlohmann's strict parse allows only space, tab, line feed and carriage
  // return after the value, which is the rule wanted here.
  const auto doc = nlohmann::json::parse(*files.package_json, nullptr, false);
  // The parse is told not to throw, so broken JSON arrives as a discarded value. It is treated
  // like a missing script: no runner is detected, and no error is raised.
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto scripts = doc.find("scripts");
  if (scripts == doc.end() || !scripts->is_object()) return std::nullopt;
  const auto test = scripts->find("test");
  if (test == scripts->end() || !test->is_string()) return std::nullopt;
  return test->get<std::string>();
}

// Touches A to Z only, so the bytes of other UTF-8 characters stay whole and the process locale
// has no say.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An entry without '=' is its own name: find gives npos, and substr then takes the whole text.
std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

std::string_view runner_name(RunnerKind kind) { return kNames.at(static_cast<std::size_t>(kind)); }

// ---- the project file list --------------------------------------------------

std::vector<std::string> split_nul_paths(std::string_view output) {
  std::vector<std::string> paths;
  std::size_t start = 0;
  // The loop also runs with start at the very end, for output whose last path lacks its NUL. With
  // "a\0b\0" that extra round finds an empty piece, which is dropped, as are empty pieces
  // elsewhere.
  while (start <= output.size()) {
    auto end = output.find('\0', start);
    if (end == std::string_view::npos) end = output.size();
    if (end > start) paths.push_back(utf8::lossy(output.substr(start, end - start)));
    start = end + 1;
  }
  return paths;
}

// git still lists a tracked file that was deleted from the work tree, and lists a submodule as a
// path that is a directory; neither can be given to a runner as a test file. An error while
// looking counts as "not a file" instead of throwing.
bool is_regular_project_file(const std::filesystem::path& root, std::string_view path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(root / wide::path_from_utf8(path), ec);
}

Result<ProjectFiles> project_files(const std::filesystem::path& root) {
  // Tracked files and untracked ones that are not ignored. With -z git ends each path with a NUL
  // and does not quote unusual names, which split_nul_paths relies on.
  auto run = git::run_git(root, {"ls-files", "-co", "--exclude-standard", "-z"});
  if (!run) return git::cannot_run_git(run.error());
  // git started but refused, for example outside a repository: its own words become the error. The
  // check before this one is for a git that could not be run.
  if (run.value().status != 0) {
    return Error(Error::Git{std::string(utf8::trim_white_space(utf8::lossy(run.value().err)))});
  }
  ProjectFiles files;
  for (auto& path : split_nul_paths(run.value().out)) {
    if (is_regular_project_file(root, path)) files.files.push_back(std::move(path));
  }
  // `contains` searches this list by halves, so it has to be sorted. git may list a path with a
  // merge conflict more than once; the shard functions gather their items in sets, which folds
  // such repeats.
  std::stable_sort(files.files.begin(), files.files.end());

  std::ifstream in(root / "package.json", std::ios::binary);
  if (in) {
    // Inserting an empty stream buffer sets the fail bit of `bytes`, so an empty package.json ends
    // up the same as none.
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // Reading a directory opens but fails on the first read.
    if (!in.bad() && !bytes.fail()) files.package_json = std::move(bytes).str();
  }
  log::debug(kTarget, "project file list for shard adapters", {{"files", std::to_string(files.files.size())}});
  return files;
}

// ---- detection ------------------------------------------------------------

std::string_view program_stem(std::string_view word) {
  // Both kinds of slash are cut at, whatever the platform, so "node_modules\.bin\jest.cmd" gives
  // "jest" on a Unix machine too.
  const auto slash = word.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? word : word.substr(slash + 1);
  if (base.size() >= 4 && (base.ends_with(".exe") || base.ends_with(".cmd"))) base.remove_suffix(4);
  return base;
}

// Looks for a program at the place where a command has one: past assignments and launcher words,
// stopping at the first other word. `env CI=1 uv run pytest -q` finds pytest at index 4, while
// `echo pytest` finds nothing because "echo" ends the walk.
Found program_is(const std::vector<std::string>& words, const std::vector<std::string_view>& names) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (word.empty()) break;
    const std::string_view stem = program_stem(word);
    // Tested before the launcher check, since npm, pnpm, yarn and bun are launcher words too and
    // callers look for them by name.
    if (std::find(names.begin(), names.end(), stem) != names.end()) return {true, i};
    // An assignment such as CI=1 is passed over. An option with a value, such as --x=1, is not an
    // assignment and goes on to end the search.
    if (word.find('=') != std::string_view::npos && !word.starts_with('-')) continue;
    if (is_launcher(stem)) continue;
    break;
  }
  return {};
}

// The phases that reach the tests; `mvn compile` is left undetected, as there would be nothing to
// split.
bool maven_runs_tests(const std::vector<std::string>& words) {
  return any_word(words, [](const std::string& w) {
    return w == "test" || w == "verify" || w == "package" || w == "install";
  });
}

bool gradle_runs_tests(const std::vector<std::string>& words) {
  // Accepts the task of one subproject as well, such as ":app:test".
  return any_word(words, [](const std::string& w) { return w == "test" || (w.size() > 4 && w.ends_with(":test")); });
}

bool has_separator(const std::vector<std::string>& words) {
  return any_word(words, [](const std::string& w) { return w == "--"; });
}

// The order of the table decides, not that of the words: a script that names both jest and vitest
// gives the kind listed first.
std::optional<RunnerKind> first_named(const std::vector<std::pair<std::string_view, RunnerKind>>& table,
                                      const std::vector<std::string>& words) {
  for (const auto& [name, kind] : table) {
    if (any_word(words, [&](const std::string& w) { return w == name; })) return kind;
  }
  return std::nullopt;
}

// Handles commands that name only a package manager and its test script, so the runner has to be
// read from package.json. `npm t`, `npm test` and `npm run test` qualify; `npm run test:unit` does
// not, because only the script called "test" is read.
std::optional<RunnerKind> detect_js_runner(const std::vector<std::string>& words, const ProjectFiles& files) {
  const auto pm = program_is(words, {"npm", "pnpm", "yarn", "bun"});
  if (!pm.found) return std::nullopt;
  const std::size_t next = pm.index + 1;
  if (next >= words.size()) return std::nullopt;
  const bool test = words[next] == "t" || words[next] == "test" ||
                    (words[next] == "run" && next + 1 < words.size() && words[next + 1] == "test");
  if (!test) return std::nullopt;
  const auto script = package_test_script(files);
  if (!script) return std::nullopt;
  return first_named({{"vitest", RunnerKind::Vitest}, {"jest", RunnerKind::Jest}, {"playwright", RunnerKind::Playwright}},
                     script_words(*script));
}

// The environment's explicit choice comes first, then the runners named in the command, and last
// the package script, which is the least direct evidence. Callers can rely on a kind such as
// Pytest having been found with program_is and the same names.
std::optional<RunnerKind> detect_runner(const std::vector<std::string>& words, const std::vector<std::string>& env,
                                        const ProjectFiles& files) {
  // Read from the back, so the last of several entries wins. The prefix is 13 characters long, and
  // the value may be in any case.
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (it->size() < 13 || !it->starts_with("YARVO_RUNNER=")) continue;
    const std::string value = ascii_lower(std::string_view(*it).substr(13));
    if (value == "gtest" || value == "googletest") return RunnerKind::Gtest;
    if (value == "catch2") return RunnerKind::Catch2;
    // A value not known here ends detection at once, even when the words name a runner;
    // shard_command then treats the command as one that splits by itself.
    return std::nullopt;
  }
  // Searched in the whole command instead of through program_is, since in `cargo nextest run` the
  // word "cargo" is no launcher and would end that walk. The bound `i + 1 < size` also holds for
  // an empty command.
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    const auto stem = program_stem(words[i]);
    if (stem.size() >= 7 && stem.ends_with("nextest") && words[i + 1] == "run") return RunnerKind::Nextest;
  }
  if (program_is(words, {"vitest"}).found) return RunnerKind::Vitest;
  if (program_is(words, {"jest"}).found) return RunnerKind::Jest;
  // Playwright has other subcommands, such as its browser install, so the word after it has to be
  // "test".
  if (const auto pw = program_is(words, {"playwright"});
      pw.found && pw.index + 1 < words.size() && words[pw.index + 1] == "test") {
    return RunnerKind::Playwright;
  }
  if (program_is(words, {"ctest"}).found) return RunnerKind::Ctest;
  if (program_is(words, {"pytest", "py.test"}).found) return RunnerKind::Pytest;
  if (program_is(words, {"rspec"}).found) return RunnerKind::Rspec;
  if (const auto go = program_is(words, {"go"}); go.found && go.index + 1 < words.size() && words[go.index + 1] == "test") {
    return RunnerKind::Go;
  }
  if (program_is(words, {"mvn", "mvnw"}).found && maven_runs_tests(words)) return RunnerKind::Maven;
  if (program_is(words, {"gradle", "gradlew"}).found && gradle_runs_tests(words)) return RunnerKind::Gradle;
  if (program_is(words, {"gtest"}).found) return RunnerKind::Gtest;
  // A GoogleTest binary can have any name; an option of its own family gives it away. Without one,
  // the user has to set YARVO_RUNNER.
  if (any_word(words, [](const std::string& w) { return w.size() >= 8 && w.starts_with("--gtest_"); })) {
    return RunnerKind::Gtest;
  }
  return detect_js_runner(words, files);
}

// ---- weights ------------------------------------------------------------

ShardWeights make_shard_weights(std::vector<std::uint32_t> raw) {
  // No weights at all means one shard that takes everything.
  if (raw.empty()) raw.push_back(1);
  std::uint32_t g = 0;
  // Dividing by the common divisor keeps the cycle short: {2, 4} becomes {1, 2}, three slots
  // instead of six. Since gcd(0, w) is w, starting from 0 is neutral.
  for (const auto w : raw) g = std::gcd(g, w);
  // Only all-zero weights leave 0 here, and dividing by it would crash. They give a total of 0 and
  // therefore no slots, which take_shard_items handles on its own.
  if (g == 0) g = 1;
  ShardWeights out;
  std::uint64_t total = 0;
  for (const auto w : raw) {
    out.weights.push_back(w / g);
    total += w / g;
  }
  // Spreads the shards over a cycle of `total` slots, so a heavy shard does not get one long run
  // of neighbouring items. In each step every shard earns its weight, and the richest takes the
  // slot and pays the total. Weights {3, 1} give credits 3,1 then 2,2 then 1,3 then 4,0, so the
  // slots are 0,0,1,0 and the credits are back at zero.
  std::vector<std::int64_t> credit(out.weights.size(), 0);
  for (std::uint64_t step = 0; step < total; ++step) {
    std::size_t best = 0;
    for (std::size_t k = 0; k < credit.size(); ++k) {
      credit[k] += out.weights[k];
      // Strictly greater, so a tie goes to the lower shard. The result depends on the weights
      // alone, which lets separate calls agree on it.
      if (credit[k] > credit[best]) best = k;
    }
    out.slots.push_back(static_cast<std::uint32_t>(best));
    credit[best] -= static_cast<std::int64_t>(total);
  }
  return out;
}

// Zero shards are raised to one, so the slots are never empty here.
ShardWeights equal_weights(std::size_t n) { return make_shard_weights(std::vector<std::uint32_t>(std::max<std::size_t>(n, 1), 1)); }

// Turns measured speeds into whole weights from 1 to 4, relative to the fastest. Speeds 10, 5 and
// 1 give 4, 2 and 0.4; the last rounds to 0 and is lifted to 1, so a slow shard still gets a
// share.
ShardWeights weights_from_speeds(const std::vector<double>& speeds) {
  if (speeds.empty()) return equal_weights(0);
  double fastest = 0;
  for (const double s : speeds) {
    if (std::isfinite(s) && s > fastest) fastest = s;
  }
  // No speed is a positive finite number, so there is nothing to compare with and the shares are
  // equal.
  if (!(fastest > 0)) return equal_weights(speeds.size());
  std::vector<std::uint32_t> raw;
  for (const double s : speeds) {
    // NaN and infinity would spoil the division and the cast to an integer; such a shard gets the
    // smallest weight.
    if (!std::isfinite(s)) {
      raw.push_back(1);
      continue;
    }
    const double r = std::clamp(s / fastest, 0.0, 1.0) * 4;
    raw.push_back(std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::round(r))));
  }
  return make_shard_weights(std::move(raw));
}

// ---- adapters ------------------------------------------------------------

std::vector<std::string> insert_words(const std::vector<std::string>& words, std::size_t index,
                                      const std::vector<std::string>& added) {
  // An index past the end is clamped, which makes it an append.
  std::vector<std::string> out(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(std::min(index, words.size())));
  out.insert(out.end(), added.begin(), added.end());
  out.insert(out.end(), words.begin() + static_cast<std::ptrdiff_t>(std::min(index, words.size())), words.end());
  return out;
}

// A shard without items must not run the original command: with no files named, many runners would
// run the whole suite. `true` does nothing and succeeds.
ShardCommand empty_shard(RunnerKind kind) { return ShardCommand{{"true"}, {}, false, kind}; }

// Deals sorted items out along the slot cycle. With slots {0,0,1,0} and eight items, shard 2 gets
// those at positions 2 and 6, and shard 1 the other six. The list must be the same in each shard's
// call, or items are run twice or not at all.
std::vector<std::string> take_shard_items(const std::vector<std::string>& sorted, std::size_t index,
                                          const std::vector<std::uint32_t>& slots) {
  std::vector<std::string> out;
  // No slots come from all-zero weights; the first shard then takes everything, so that nothing is
  // dropped.
  if (slots.empty()) return index == 1 ? sorted : out;
  for (std::size_t k = 0; k < sorted.size(); ++k) {
    if (slots[k % slots.size()] + std::size_t{1} == index) out.push_back(sorted[k]);
  }
  return out;
}

// The places of a shard in the cycle, counted from 1 as nextest counts its partitions: slots
// {0,0,1,0} give 1, 2 and 4 for shard 1.
std::vector<std::size_t> shard_slots(std::size_t index, const std::vector<std::uint32_t>& slots) {
  std::vector<std::size_t> out;
  for (std::size_t k = 0; k < slots.size(); ++k) {
    if (slots[k] + std::size_t{1} == index) out.push_back(k + 1);
  }
  return out;
}

namespace {

// Finds a split or test selection in the command that would clash with the one added later, and
// returns the word to show the user. Both the "--opt value" and "--opt=value" forms are looked for
// where the runner has them. Kinds that are split by naming files or packages have nothing to
// refuse.
std::optional<std::string_view> refusal(RunnerKind kind, const std::vector<std::string>& words,
                                        const std::vector<std::string>& env) {
  const auto word_is = [&](auto&& pred) { return any_word(words, pred); };
  switch (kind) {
    case RunnerKind::Nextest:
      if (word_is([](const std::string& w) { return w == "--partition" || w.starts_with("--partition="); })) {
        return "--partition";
      }
      break;
    case RunnerKind::Vitest:
    case RunnerKind::Jest:
    case RunnerKind::Playwright:
      if (word_is([](const std::string& w) { return w == "--shard" || w.starts_with("--shard="); })) return "--shard";
      break;
    case RunnerKind::Catch2:
      if (word_is([](const std::string& w) {
            return w == "--shard-count" || w == "--shard-index" || w.starts_with("--shard-count=") ||
                   w.starts_with("--shard-index=");
          })) {
        return "--shard-count";
      }
      break;
    case RunnerKind::Gtest:
      // GoogleTest takes its split from variables instead of options, so the environment entries
      // are searched here, not the words.
      if (any_word(env, [](const std::string& e) {
            const auto name = env_name(e);
            return name == "GTEST_TOTAL_SHARDS" || name == "GTEST_SHARD_INDEX";
          })) {
        return "GTEST_TOTAL_SHARDS";
      }
      break;
    case RunnerKind::Ctest:
      // A prefix test, because ctest's range may be joined to the option, as in "-I1,10".
      if (word_is([](const std::string& w) { return w.starts_with("-I") || w == "--tests-information"; })) return "-I";
      break;
    case RunnerKind::Maven:
      if (word_is([](const std::string& w) { return w.size() >= 7 && w.starts_with("-Dtest="); })) return "-Dtest=";
      break;
    case RunnerKind::Gradle:
      if (word_is([](const std::string& w) { return w == "--tests"; })) return "--tests";
      break;
    case RunnerKind::Pytest:
    case RunnerKind::Go:
    case RunnerKind::Rspec:
      break;
  }
  return std::nullopt;
}

// nextest's count partitions are all of one size, so a weight is expressed by running several of
// them. With weights {3, 1} the cycle has four slots: shard 1 runs count:1/4, 2/4 and 4/4, and
// shard 2 runs count:3/4.
ShardCommand nextest_shard(const std::vector<std::string>& words, std::size_t index, const ShardWeights& weights) {
  std::size_t start = 0;
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (program_stem(words[i]).ends_with("nextest") && words[i + 1] == "run") {
      start = i + 2;
      break;
    }
  }
  // The option has to stand before a "--", since what follows is meant for the test binaries. The
  // search starts after `nextest run`, so a separator belonging to a launcher is not mistaken for
  // it.
  std::size_t point = words.size();
  for (std::size_t i = start; i < words.size(); ++i) {
    if (words[i] == "--") {
      point = i;
      break;
    }
  }
  const auto total = weights.slots.size();
  std::vector<std::vector<std::string>> commands;
  for (const auto slot : shard_slots(index, weights.slots)) {
    commands.push_back(insert_words(words, point, {"--partition", fmt::format("count:{}/{}", slot, total)}));
  }
  // One partition needs no shell, so the command keeps its plain words. With no partition at all
  // the script below only exits with 0.
  if (commands.size() == 1) return ShardCommand{std::move(commands.front()), {}, false, RunnerKind::Nextest};
  std::string script = "rc=0";
  for (const auto& command : commands) {
    script += "; ";
    for (std::size_t i = 0; i < command.size(); ++i) {
      if (i > 0) script += ' ';
      // The words pass through `sh -c`, so each is quoted to arrive unchanged.
      script += shell::quote(command[i]);
    }
    // Keeps the first failing status and still runs the partitions that follow, so one failure
    // does not hide the results of the rest.
    script += "; r=$?; [ $rc -ne 0 ] || rc=$r";
  }
  script += "; exit $rc";
  return ShardCommand{{"sh", "-c", std::move(script)}, {}, false, RunnerKind::Nextest};
}

// These runners split by index and count alone, so the shards are equal whatever the weights say.
ShardCommand js_shard(const std::vector<std::string>& words, std::size_t index, std::size_t count, RunnerKind kind) {
  const std::string option = fmt::format("--shard={}/{}", index, count);
  // True when the package manager starts the runner through the test script, so the runner's own
  // words are not in the command. A command that names the runner, such as `pnpm vitest`, takes
  // the other way.
  const bool through_script =
      program_is(words, {"npm", "pnpm", "yarn", "bun"}).found &&
      any_word(words, [](const std::string& w) { return w == "t" || w == "test"; }) &&
      !any_word(words, [](const std::string& w) {
        const auto stem = program_stem(w);
        return stem == "vitest" || stem == "jest" || stem == "playwright";
      });
  std::vector<std::string> argv = words;
  if (through_script) {
    // npm keeps options for itself unless they follow "--", so `npm test` becomes `npm test --
    // --shard=1/3`. With a separator already there, the end of the command is behind it.
    if (!has_separator(words) && !words.empty() && program_stem(words.front()) == "npm") argv.push_back("--");
    argv.push_back(option);
    return ShardCommand{std::move(argv), {}, false, kind};
  }
  const auto runner = program_is(words, {"vitest", "jest", "playwright"});
  std::size_t point = words.size();
  // Starts at the runner's word: in `npm exec -- vitest run` the separator belongs to npm, and an
  // option put before it would not reach vitest.
  for (std::size_t i = runner.found ? runner.index : 0; i < words.size(); ++i) {
    if (words[i] == "--") {
      point = i;
      break;
    }
  }
  return ShardCommand{insert_words(words, point, {option}), {}, false, kind};
}

}  // namespace

// Gives the command of shard `index`, which must lie between 1 and the number of weights: some
// runners count from 0, and `index - 1` would wrap around for 0.
Result<ShardCommand> shard_command(const std::vector<std::string>& words, const std::vector<std::string>& env,
                                   const ProjectFiles& files, std::size_t index, const ShardWeights& weights) {
  const auto kind = detect_runner(words, env, files);
  if (!kind) {
    // An unknown runner gets its words back unchanged. The flag is false when YARVO_RUNNER was
    // set, since the user then spoke about the runner, and for an empty command.
    const bool forced = any_word(env, [](const std::string& e) { return e.starts_with("YARVO_RUNNER="); });
    return ShardCommand{words, {}, !words.empty() && !forced, std::nullopt};
  }
  const std::size_t count = weights.weights.size();
  log::debug(kTarget, "shard adapter",
             {{"framework", std::string(runner_name(*kind))},
              {"index", std::to_string(index)},
              {"count", std::to_string(count)}});
  // Checked before anything is built, because a second split option would override or contradict
  // the user's.
  if (const auto option = refusal(*kind, words, env)) return already_splits(*kind, *option);

  switch (*kind) {
    case RunnerKind::Nextest:
      return nextest_shard(words, index, weights);
    case RunnerKind::Vitest:
    case RunnerKind::Jest:
    case RunnerKind::Playwright:
      return js_shard(words, index, count, *kind);
    case RunnerKind::Catch2: {
      auto argv = words;
      // Catch2 counts shards from 0, so shard 1 of 3 gets --shard-index 0. The weights play no
      // part, only their number.
      argv.insert(argv.end(), {"--shard-count", std::to_string(count), "--shard-index", std::to_string(index - 1)});
      return ShardCommand{std::move(argv), {}, false, *kind};
    }
    case RunnerKind::Gtest:
      // The words stay as they are; the split travels in the environment entries, with the index
      // again counted from 0.
      return ShardCommand{words,
                          {fmt::format("GTEST_TOTAL_SHARDS={}", count), fmt::format("GTEST_SHARD_INDEX={}", index - 1)},
                          false,
                          *kind};
    case RunnerKind::Ctest: {
      const auto ctest = program_is(words, {"ctest"});
      const std::size_t point = ctest.found ? ctest.index + 1 : 0;
      // ctest reads start, end and stride: "2,,3" runs tests 2, 5, 8 and so on to the last. The
      // option goes right after ctest's own word, before any arguments of the command.
      return ShardCommand{insert_words(words, point, {"-I", fmt::format("{},,{}", index, count)}), {}, false, *kind};
    }
    case RunnerKind::Pytest:
      // The index is used without looking at `found`: this kind is only detected by the same
      // search with the same names.
      return file_shard(words, files, index, weights, program_is(words, {"pytest", "py.test"}).index, *kind,
                        pytest_adapter());
    case RunnerKind::Rspec:
      return file_shard(words, files, index, weights, program_is(words, {"rspec"}).index, *kind, rspec_adapter());
    case RunnerKind::Go:
      return go_shard(words, files, index, weights);
    case RunnerKind::Maven:
    case RunnerKind::Gradle:
      return jvm_shard(words, files, index, weights, *kind);
  }
  return ShardCommand{words, {}, false, kind};
}

// For callers without speeds: each of `count` shards has the same weight.
Result<ShardCommand> shard_command_even(const std::vector<std::string>& words, const std::vector<std::string>& env,
                                        const ProjectFiles& files, std::size_t index, std::size_t count) {
  return shard_command(words, env, files, index, equal_weights(count));
}

// ---- test files ------------------------------------------------------------

std::string_view path_leaf(std::string_view path) {
  // Looks for '/' only, which is what git writes in its paths on every platform.
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// pytest's default file patterns; a project that configures others has to name its files in the
// command.
bool pytest_test_file(std::string_view path) {
  const auto leaf = path_leaf(path);
  return (leaf.ends_with(".py") && leaf.starts_with("test_")) || leaf.ends_with("_test.py");
}

// Cuts a node id down to its file: "tests/test_a.py::test_x" gives "tests/test_a.py".
std::string_view pytest_arg_path(std::string_view arg) { return arg.substr(0, arg.find("::")); }

// The name alone is not enough, the file must also lie below a spec folder:
// "engines/core/spec/a_spec.rb" counts, "lib/a_spec.rb" does not.
bool rspec_spec_file(std::string_view path) {
  return path.ends_with("_spec.rb") && (path.starts_with("spec/") || path.find("/spec/") != std::string_view::npos);
}

std::string_view rspec_arg_path(std::string_view arg) {
  // Handles both ways to point into a file. "a_spec.rb:12" ends in digits after its last colon and
  // loses them; in "a_spec.rb[1:2]" the text after the colon is "2]", so the cut is made at the
  // bracket instead.
  const auto colon = arg.rfind(':');
  if (colon != std::string_view::npos && colon + 1 < arg.size() &&
      std::all_of(arg.begin() + static_cast<std::ptrdiff_t>(colon + 1), arg.end(),
                  [](char c) { return c >= '0' && c <= '9'; })) {
    return arg.substr(0, colon);
  }
  return arg.substr(0, arg.find('['));
}

// The listed options take their value from the next word; file_shard needs them, or the "name" in
// `-k name` would be looked up as a test path. Joined forms such as --tb=short are one word and
// need no entry.
const FileAdapter& pytest_adapter() {
  static const FileAdapter adapter{
      pytest_test_file,
      {"-k", "-m", "-n", "-p", "-c", "-o", "-W", "--ignore", "--ignore-glob", "--deselect", "--rootdir", "--junitxml",
       "--cov", "--cov-report", "--maxfail", "--basetemp", "--durations", "--dist", "--tb", "--color", "--log-level",
       "--confcutdir", "--import-mode"},
      pytest_arg_path};
  return adapter;
}

const FileAdapter& rspec_adapter() {
  static const FileAdapter adapter{rspec_spec_file,
                                   {"-r", "--require", "-e", "--example", "-t", "--tag", "-f", "--format", "-o",
                                    "--out", "-I", "--exclude-pattern", "-P", "--pattern", "--seed", "--order"},
                                   rspec_arg_path};
  return adapter;
}

// Sorts the words after the runner into two heaps: what each shard repeats (options and unknown
// words) goes to argv, and what can be divided goes to items. The shard's share of the items is
// then put at the end of argv.
Result<ShardCommand> file_shard(const std::vector<std::string>& words, const ProjectFiles& files, std::size_t index,
                                const ShardWeights& weights, std::size_t runner_word, RunnerKind kind,
                                const FileAdapter& adapter) {
  // Everything up to and including the runner's word, launchers too, is kept as written.
  const auto end_of_head = std::min(runner_word + 1, words.size());
  std::vector<std::string> argv(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(end_of_head));
  std::set<std::string> items;
  std::vector<std::string> ignores;

  const auto test_argument = [&](const std::string& arg) {
    const std::string_view path = strip_leading_dots(adapter.arg_path(arg));
    // The argument is kept with its test id, so two ids of one file are two items and may go to
    // different shards.
    if (contains(files.files, path)) {
      items.insert(arg);
      return;
    }
    std::string_view dir = path;
    while (dir.ends_with('/')) dir.remove_suffix(1);
    // The slash keeps "tests" from matching "tests_old/test_a.py". For the project root the prefix
    // is empty, and each file starts with that.
    const std::string prefix = dir.empty() || dir == "." ? std::string() : std::string(dir) + "/";
    std::vector<std::string> under;
    for (const auto& file : files.files) {
      if (file.starts_with(prefix) && adapter.is_test_file(file)) under.push_back(file);
    }
    // Nothing in the list explains this word, so it is left for the runner to judge, in every
    // shard.
    if (under.empty() || contains(files.files, dir)) {
      argv.push_back(arg);
      return;
    }
    // A folder is replaced by the test files below it; passing the folder itself would make each
    // shard run all of it.
    items.insert(under.begin(), under.end());
  };

  bool after_separator = false;
  for (std::size_t i = end_of_head; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (after_separator || word.empty()) {
      test_argument(word);
    } else if (word.starts_with("--ignore=")) {
      // Remembered as well as passed on: ignored files have to leave the items before the split,
      // or a shard could be handed files its runner then skips.
      ignores.emplace_back(strip_dots_and_slashes(std::string_view(word).substr(9)));
      argv.push_back(word);
    } else if (word == "--") {
      argv.push_back(word);
      after_separator = true;
    } else if (word.starts_with('-')) {
      argv.push_back(word);
      const bool takes_value =
          std::find(adapter.value_options.begin(), adapter.value_options.end(), word) != adapter.value_options.end();
      // The value is taken along with its option, so the loop skips it. An option at the very end
      // has no value to take.
      if (takes_value && i + 1 < words.size()) {
        ++i;
        argv.push_back(words[i]);
        if (word == "--ignore") ignores.emplace_back(strip_dots_and_slashes(words[i]));
      }
    } else {
      test_argument(word);
    }
  }
  // The command named no tests, which for the runner means all of them, so the split is made over
  // each test file in the project.
  if (items.empty()) {
    for (const auto& file : files.files) {
      if (adapter.is_test_file(file)) items.insert(file);
    }
  }
  std::erase_if(items, [&](const std::string& item) {
    return std::any_of(ignores.begin(), ignores.end(), [&](const std::string& ignored) {
      // The path itself or something below it. The slash check keeps an ignored "tests/a" from
      // removing "tests/ab_test.py".
      return item == ignored || (item.size() > ignored.size() && item.starts_with(ignored) && item[ignored.size()] == '/');
    });
  });
  // No tests in the whole project is an error for the user to see. An empty share further down is
  // normal when there are more shards than files.
  if (items.empty()) {
    return usage(fmt::format("yarvo found no {} test files in the synced project to split across shards",
                             runner_name(kind)));
  }
  const auto mine = take_shard_items(std::vector<std::string>(items.begin(), items.end()), index, weights.slots);
  if (mine.empty()) return empty_shard(kind);
  // A file (or top-level folder) named like an option would reach the runner
  // as one: pytest's --basetemp=x even deletes x. Its path from the project
  // root, spelled from "./", is always a path.
  for (const auto& item : mine) argv.push_back(item.starts_with('-') ? "./" + item : item);
  return ShardCommand{std::move(argv), {}, false, kind};
}

// ---- Go packages ------------------------------------------------------------

GoPatterns go_patterns(const std::vector<std::string>& words) {
  // For `go test -run X ./... -args ./data`, first is 1 (the word "test"), args is 5, and the only
  // pattern is "./...". What follows -args belongs to the test binary, so "./data" is no pattern.
  GoPatterns out;
  const auto go = program_is(words, {"go"});
  out.first = go.found ? go.index + 1 : 1;
  out.args = words.size();
  for (std::size_t i = out.first; i < words.size(); ++i) {
    if (words[i] == "-args") {
      out.args = i;
      break;
    }
  }
  for (std::size_t i = out.first + 1; i < out.args; ++i) {
    const std::string& w = words[i];
    // Patterns are known by their shape only. A plain import path looks like an option's value and
    // is not taken as one.
    if (w == "." || w.starts_with("./") || w.starts_with("../") || w.find("...") != std::string::npos) {
      out.patterns.push_back(w);
    }
  }
  return out;
}

std::vector<std::string> go_module_prefixes(const std::vector<std::string>& files) {
  // Gives the folders of nested modules with their slash: "tools/go.mod" becomes "tools/". The
  // go.mod at the root has no slash before it and adds nothing, so the main module does not shut
  // itself out.
  std::vector<std::string> prefixes;
  for (const auto& path : files) {
    // Only a file named exactly go.mod marks a module: "tools/lego.mod"
    // must not turn every directory beginning with "tools/le" into one.
    if (path.ends_with("/go.mod")) prefixes.push_back(path.substr(0, path.size() - 6));
  }
  return prefixes;
}

// Leaves out the folders that Go's "..." skips, and those of nested modules, which a `go test` at
// the root does not cover. The root is the empty string and has no parts to check.
bool go_dir_eligible(std::string_view dir, const std::vector<std::string>& module_prefixes) {
  std::size_t start = 0;
  while (!dir.empty() && start <= dir.size()) {
    auto end = dir.find('/', start);
    if (end == std::string_view::npos) end = dir.size();
    const auto part = dir.substr(start, end - start);
    if (part == "vendor" || part == "testdata" || part.starts_with('.') || part.starts_with('_')) return false;
    start = end + 1;
  }
  // With the slash added, the module folder "tools" itself matches the prefix "tools/", while
  // "toolset" does not.
  const std::string with_slash = std::string(dir) + "/";
  return std::none_of(module_prefixes.begin(), module_prefixes.end(),
                      [&](const std::string& prefix) { return with_slash.starts_with(prefix); });
}

// The set makes the folders unique and sorted, and go_shard searches the result by halves.
std::vector<std::string> go_test_dirs(const std::vector<std::string>& files) {
  const auto prefixes = go_module_prefixes(files);
  std::set<std::string> dirs;
  for (const auto& path : files) {
    if (!path.ends_with("_test.go")) continue;
    const auto slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash);
    if (go_dir_eligible(dir, prefixes)) dirs.insert(std::move(dir));
  }
  return {dirs.begin(), dirs.end()};
}

std::vector<std::string> go_args_without_patterns(const std::vector<std::string>& words, const GoPatterns& patterns) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Limits the removal to the words go_patterns looked at, so an equal word after -args stays
    // with the test binary.
    const bool in_range = i > patterns.first && i < patterns.args;
    if (in_range && std::find(patterns.patterns.begin(), patterns.patterns.end(), words[i]) != patterns.patterns.end()) {
      continue;
    }
    out.push_back(words[i]);
  }
  return out;
}

// The "./" makes Go read a folder of the project; a bare "fmt" would mean the standard library's
// package.
std::string go_package_args(std::string_view dir) { return dir.empty() ? std::string(".") : "./" + std::string(dir); }

Result<ShardCommand> go_shard(const std::vector<std::string>& words, const ProjectFiles& files, std::size_t index,
                              const ShardWeights& weights) {
  // Resolves the patterns to folders with tests, takes this shard's share and puts those folders
  // in the place of the patterns. A folder matched by several patterns is selected once.
  const auto patterns = go_patterns(words);
  if (patterns.patterns.empty()) return usage("yarvo needs a package pattern to shard `go test` (such as `./...`)");
  const auto dirs = go_test_dirs(files.files);
  std::set<std::string> selected;
  for (const auto& pattern : patterns.patterns) {
    const std::string_view rest = strip_leading_dots(pattern);
    if (rest.empty() || rest == ".") {
      // The root counts only when it holds test files itself; otherwise it would take up a slot
      // with nothing to run.
      if (std::binary_search(dirs.begin(), dirs.end(), std::string())) selected.insert(std::string());
    } else if (rest.size() >= 3 && rest.ends_with("...")) {
      // "./pkg/..." leaves the root "pkg", which selects "pkg" and "pkg/x" but not "pkgs". "./..."
      // leaves an empty root and selects every folder.
      std::string_view root = rest.substr(0, rest.size() - 3);
      while (root.ends_with('/')) root.remove_suffix(1);
      for (const auto& dir : dirs) {
        if (root.empty() || dir == root ||
            (dir.size() > root.size() && dir.starts_with(root) && dir[root.size()] == '/')) {
          selected.insert(dir);
        }
      }
    } else {
      std::string_view dir = rest;
      while (dir.ends_with('/')) dir.remove_suffix(1);
      if (std::binary_search(dirs.begin(), dirs.end(), dir, std::less<>())) selected.insert(std::string(dir));
    }
  }
  if (selected.empty()) return usage("yarvo found no Go test packages matching the pattern in the synced project");
  const auto mine = take_shard_items(std::vector<std::string>(selected.begin(), selected.end()), index, weights.slots);
  // Without this the command would have no package left, and `go test` would then test the current
  // folder.
  if (mine.empty()) return empty_shard(RunnerKind::Go);
  auto argv = go_args_without_patterns(words, patterns);
  std::vector<std::string> packages;
  for (const auto& dir : mine) packages.push_back(go_package_args(dir));
  const auto args = std::find(argv.begin(), argv.end(), "-args");
  // Packages have to come before -args, or they would be handed to the test binary. When there is
  // no -args the position is the end of the command.
  argv = insert_words(argv, static_cast<std::size_t>(args - argv.begin()), packages);
  return ShardCommand{std::move(argv), {}, false, RunnerKind::Go};
}

// ---- JVM classes ------------------------------------------------------------

std::optional<std::string> jvm_test_class(std::string_view path) {
  // Derives the class name from the path: "core/src/test/java/app/UserTest.java" leaves
  // "java/app/UserTest.java", the language folder and the extension go, and "app.UserTest"
  // remains. A path that does not fit gives nothing.
  std::string_view rest;
  if (path.starts_with("src/test/")) {
    rest = path.substr(9);
  } else if (const auto at = path.find("/src/test/"); at != std::string_view::npos) {
    rest = path.substr(at + 10);
  } else {
    return std::nullopt;
  }
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto folder = rest.substr(0, slash);
  if (folder != "java" && folder != "kotlin" && folder != "scala" && folder != "groovy") return std::nullopt;
  rest.remove_prefix(slash + 1);
  const auto dot = rest.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto extension = rest.substr(dot + 1);
  if (extension != "kt" && extension != "java" && extension != "scala" && extension != "groovy") return std::nullopt;
  const auto name = rest.substr(0, dot);
  const auto simple = path_leaf(name);
  if (simple.size() < 4) return std::nullopt;
  // Goes by the usual naming of test classes, since the sources are not read; a helper such as
  // "app/Fixtures.java" is left out.
  if (!simple.starts_with("Test") && !simple.ends_with("Test") && !simple.ends_with("Tests") &&
      !simple.ends_with("TestCase")) {
    return std::nullopt;
  }
  std::string out(name);
  std::replace(out.begin(), out.end(), '/', '.');
  return out;
}

Result<ShardCommand> jvm_shard(const std::vector<std::string>& words, const ProjectFiles& files, std::size_t index,
                               const ShardWeights& weights, RunnerKind kind) {
  // Classes of the same full name in two modules become one item, so a single shard runs both.
  std::set<std::string> classes;
  for (const auto& path : files.files) {
    if (auto name = jvm_test_class(path)) classes.insert(std::move(*name));
  }
  if (classes.empty()) {
    return usage(fmt::format("yarvo found no JVM test classes under src/test in the synced project to split across {} shards",
                             runner_name(kind)));
  }
  const auto mine = take_shard_items(std::vector<std::string>(classes.begin(), classes.end()), index, weights.slots);
  if (mine.empty()) return empty_shard(kind);
  auto argv = words;
  if (kind == RunnerKind::Maven) {
    std::string list;
    for (const auto& name : mine) list += (list.empty() ? "" : ",") + name;
    // All classes go into one comma-separated option. A module that has none of this shard's
    // classes would fail the build, so both properties tell the test plugin to accept that.
    argv.insert(argv.end(), {"-Dtest=" + list, "-Dsurefire.failIfNoSpecifiedTests=false", "-DfailIfNoTests=false"});
  } else {
    // Gradle takes one filter per --tests, and the option applies to the task named before it, so
    // the filters follow the whole command.
    for (const auto& name : mine) argv.insert(argv.end(), {"--tests", name});
  }
  return ShardCommand{std::move(argv), {}, false, kind};
}

}  // namespace yarvo::runners
