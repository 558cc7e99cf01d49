/*
 * Exercises the check that a helper's copy of a tree equals the local one, from raw answer bytes
 * to the lines a user reads. Answers are parsed into claims, claims are compared with a listing of
 * local files, and a two-phase exchange with a scripted helper turns the result into verdicts and
 * an attempt record. The comparison and exchange tests share a temporary tree of real files, whose
 * sizes and times feed the listing. Scripted answers must be queued in the order of the calls,
 * since the recorded calls are matched word for word.
 */
#include "run/verify.hpp"

#include "helper/protocol.hpp"
#include "cli/render_capture.hpp"
#include "support/scripted_helper.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>
#include <string>
#include <vector>

namespace yarvo {
namespace {

using sync::ClaimMismatch;
using sync::MismatchReason;
using sync::VerifyClaim;

// The explicit length keeps the final NUL: the word has 13 characters, and a string built from the
// bare literal would stop before byte 14.
const std::string kHeader("yarvo-verify1\0", 14);
const std::string kHashA = "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb";  // of "a"

// Builds one claim as it appears in an answer: kind, SOH, value, SOH, path, NUL. claim("l", "t",
// "x") is six bytes: l, 01, t, 01, x, 00. Nothing is validated, so the tests can also build claims
// that the parser must refuse.
std::string claim(std::string_view kind, std::string_view value, std::string_view path) {
  std::string out(kind);
  out += '\x01';
  out += value;
  out += '\x01';
  out += path;
  out += '\0';
  return out;
}

// ---- parsing -----------------------------------------------------------------

struct ParseCase {
  std::string name;
  std::string answer;
  std::string error;  // empty: accepted
  // Compared only when the answer is accepted; rows with an error leave it at 0.
  std::size_t claims = 0;
};

// Most refused rows break one rule, so the error text shows which check fired. "path checked
// before kind" breaks two and fixes their order. The value ends at the second SOH, so a later SOH
// belongs to the path and is accepted. That row splits its literal after \x01 because the b would
// otherwise be read as another hex digit. Rows with an embedded NUL give an explicit length, or
// the string would end at it.
TEST(VerifyAnswer, ParsesOrRefusesWithTheReason) {
  // One byte over the limit, used once as a path and once as a value; the row with 4096 bytes
  // shows that the limit itself is still accepted.
  const std::string long_path(4097, 'p');
  const std::vector<ParseCase> cases = {
      {"bare header", "yarvo-verify1", "", 0},
      {"header with NUL", kHeader, "", 0},
      {"wrong header", "yarvo-verify2", "the answer does not start with the yarvo-verify1 header", 0},
      {"header then other byte", "yarvo-verify1x", "the answer does not start with the yarvo-verify1 header", 0},
      {"empty", "", "the answer does not start with the yarvo-verify1 header", 0},
      {"one file", kHeader + claim("f", kHashA, "a.txt"), "", 1},
      {"last claim without NUL", kHeader + "l\x01t\x01x", "", 1},
      {"SOH inside the path", kHeader + claim("l", "t", "a\x01" "b"), "", 1},
      {"empty link target", kHeader + claim("l", "", "x"), "", 1},
      {"empty claim", kHeader + std::string("\0", 1) + claim("l", "t", "x"), "a claim is not `kind, value, path`", 0},
      {"one SOH", kHeader + std::string("f\x01x\0", 4), "a claim is not `kind, value, path`", 0},
      {"SOH last", kHeader + std::string("f\x01\0", 3), "a claim is not `kind, value, path`", 0},
      {"dot component", kHeader + claim("l", "t", "./x"),
       "a claim names a path that is not plain and relative: \"./x\"", 0},
      {"dot-dot component", kHeader + claim("l", "t", "a/../b"),
       "a claim names a path that is not plain and relative: \"a/../b\"", 0},
      {"trailing slash", kHeader + claim("l", "t", "a/"),
       "a claim names a path that is not plain and relative: \"a/\"", 0},
      {"absolute", kHeader + claim("l", "t", "/etc/x"),
       "a claim names a path that is not plain and relative: \"/etc/x\"", 0},
      {"empty path", kHeader + claim("l", "t", ""), "a claim names a path that is not plain and relative: \"\"", 0},
      {"path checked before kind", kHeader + claim("d", "t", "../x"),
       "a claim names a path that is not plain and relative: \"../x\"", 0},
      {"unknown kind", kHeader + claim("d", "t", "x"), "a claim has an unknown kind", 0},
      {"two-byte kind", kHeader + claim("ff", kHashA, "x"), "a claim has an unknown kind", 0},
      {"upper-case hash", kHeader + claim("f", std::string(64, 'A'), "x"),
       "a claim's hash is not 64 lowercase hex digits", 0},
      {"short hash", kHeader + claim("f", "abc", "x"), "a claim's hash is not 64 lowercase hex digits", 0},
      {"oversized path", kHeader + claim("l", "t", long_path), "a claim names an oversized path", 0},
      {"oversized value", kHeader + claim("l", long_path, "x"), "a claim names an oversized path", 0},
      {"4096-byte path", kHeader + claim("l", "t", std::string(4096, 'p')), "", 1},
      {"non-UTF-8 path", kHeader + claim("l", "t", "a\xff"), "a claim is not UTF-8", 0},
      {"non-UTF-8 value", kHeader + claim("l", "\xc3", "x"), "a claim is not UTF-8", 0},
  };
  for (const auto& c : cases) {
    auto parsed = sync::parse_verify_answer(c.answer);
    // An ASSERT guards each branch because value() is read only from an accepted answer and
    // error() only from a refused one. A wrong result therefore ends the whole table at that row.
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.ok()) << c.name << ": " << parsed.error().text;
      EXPECT_EQ(parsed.value().size(), c.claims) << c.name;
    } else {
      ASSERT_FALSE(parsed.ok()) << c.name;
      EXPECT_EQ(parsed.error().text, c.error) << c.name;
    }
  }
}

TEST(VerifyAnswer, KeepsFieldsAndOrder) {
  // The second claim has an empty value and an SOH inside its path, so a parser that drops empty
  // fields or splits at each SOH would give other fields than these.
  auto parsed = sync::parse_verify_answer(kHeader + claim("f", kHashA, "d/a.txt") + claim("l", "", "x\x01y"));
  ASSERT_TRUE(parsed.ok());
  const std::vector<VerifyClaim> want = {{VerifyClaim::Kind::File, kHashA, "d/a.txt"},
                                         {VerifyClaim::Kind::Link, "", "x\x01y"}};
  EXPECT_EQ(parsed.value(), want);
}

TEST(VerifyAnswer, ClaimCountIsBoundedBeforeParsing) {
  const std::string one = claim("l", "t", "x");
  std::string at_limit = kHeader;
  // Room for one claim more than the limit; at six bytes a claim that is about 2.4 MB, allocated
  // once instead of regrown while the loop appends.
  at_limit.reserve(kHeader.size() + one.size() * 400001);
  for (int i = 0; i < 400000; ++i) at_limit += one;
  auto accepted = sync::parse_verify_answer(at_limit);
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ(accepted.value().size(), 400000u);

  // The extra claim is malformed: the count must refuse it first.
  std::string over = at_limit + std::string("\x01\0", 2);
  // The added two bytes hold a single SOH, which on its own would give the "not `kind, value,
  // path`" error. Getting the count error instead shows that claim 400001 is refused before its
  // fields are looked at.
  auto refused = sync::parse_verify_answer(over);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "more than 400000 claims");
}

// ---- comparing ---------------------------------------------------------------

class CompareClaims : public ::testing::Test {
 protected:
  // The process id and a random number keep test processes that run at the same time out of each
  // other's trees. Both .git directories are made here because opening an ofstream does not create
  // missing parents, and tests write .git/HEAD in either tree.
  void SetUp() override {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("yarvo-verify-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(rd()));
    root_ = dir_ / "tree";
    overlay_ = dir_ / "overlay";
    std::filesystem::create_directories(root_ / ".git");
    std::filesystem::create_directories(overlay_ / ".git");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes a file and returns its listing entry.
  sync::LocalEntry file(const std::filesystem::path& base, const std::string& path, const std::string& bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement. The
    // lstat in entry_of therefore sees the full size.
    std::ofstream(base / path, std::ios::binary) << bytes;
    return entry_of(base, path);
  }
  // Adds a link to the work tree. The target is filled in by hand because entry_of records only
  // path, size and time. The size is the length of the target text, so a link to "a.txt" is listed
  // with 5 bytes.
  sync::LocalEntry link(const std::string& path, const std::string& target) {
    std::filesystem::create_symlink(target, root_ / path);
    auto entry = entry_of(root_, path);
    entry.link = target;
    return entry;
  }
  // Takes the entry from lstat, so a link is described itself and not the file it points to. The
  // time is kept in whole seconds; the nanoseconds are dropped, which the test of the empty file
  // depends on.
  static sync::LocalEntry entry_of(const std::filesystem::path& base, const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat((base / path).c_str(), &st), 0);
    sync::LocalEntry entry;
    entry.path = path;
    entry.size = static_cast<std::uint64_t>(st.st_size);
    entry.mtime = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    return entry;
  }

  std::filesystem::path dir_, root_, overlay_;
};

// Nine claims cover the possible judgements in one call. Seven are checked, "changed" is skipped,
// and "secret.env" counts as neither because the listing has no entry to judge it by.
TEST_F(CompareClaims, JudgesEachClaimAgainstTheListing) {
  const std::vector<sync::LocalEntry> listing = {
      file(root_, "a.txt", "a"),         file(root_, "b.txt", "b"),    file(root_, "empty", ""),
      link("ln", "a.txt"),               link("ln2", "b.txt"),         file(root_, "swap", "a"),
      file(overlay_, ".git/HEAD", "a"),  file(root_, "changed", "a"),
  };
  // The same path gets other bytes in the work tree, so reading .git/HEAD from there instead of
  // the overlay would change the result. The returned entry is dropped on purpose: the listing
  // already holds the overlay's.
  file(root_, ".git/HEAD", "not the overlay's");
  // Edited after the listing: now longer than listed.
  std::ofstream(root_ / "changed", std::ios::app) << "more";

  const std::string empty_hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  const std::vector<VerifyClaim> claims = {
      {VerifyClaim::Kind::File, kHashA, "a.txt"},          // matches
      {VerifyClaim::Kind::File, kHashA, "b.txt"},          // content differs
      {VerifyClaim::Kind::File, empty_hash, "empty"},      // matches
      {VerifyClaim::Kind::Link, "a.txt", "ln"},            // matches
      {VerifyClaim::Kind::Link, "other", "ln2"},           // target differs
      {VerifyClaim::Kind::Link, "a.txt", "swap"},          // kind differs
      {VerifyClaim::Kind::File, kHashA, ".git/HEAD"},      // from the overlay: matches
      {VerifyClaim::Kind::File, std::string(64, '0'), "changed"},  // skipped
      {VerifyClaim::Kind::File, kHashA, "secret.env"},     // unlisted
  };
  const auto result = sync::compare_verify_claims(root_, overlay_, listing, claims);
  // Mismatches come in claim order and carry the listed size: 5 for "ln2" is the length of its
  // target "b.txt". An unlisted path has no entry and so no size.
  const std::vector<ClaimMismatch> want = {
      {1, "b.txt", MismatchReason::Content},
      {5, "ln2", MismatchReason::KindOrTarget},
      {1, "swap", MismatchReason::KindOrTarget},
      {std::nullopt, "secret.env", MismatchReason::Unlisted},
  };
  EXPECT_EQ(result.mismatches, want);
  EXPECT_EQ(result.checked, 7u);
  EXPECT_EQ(result.skipped, 1u);
}

TEST_F(CompareClaims, GitPathsComeFromTheWorkTreeWithoutAnOverlay) {
  const std::vector<sync::LocalEntry> listing = {file(root_, ".git/HEAD", "a")};
  const std::vector<VerifyClaim> claims = {{VerifyClaim::Kind::File, kHashA, ".git/HEAD"}};
  EXPECT_TRUE(sync::compare_verify_claims(root_, std::nullopt, listing, claims).mismatches.empty());
  // With an overlay that lacks the file, the claim is judged there: skipped.
  const auto result = sync::compare_verify_claims(root_, dir_ / "none", listing, claims);
  EXPECT_EQ(result.skipped, 1u);
}

// A listed size of 0 does not turn a longer file into a skip, unlike the "changed" file above. If
// the modification second still equals the listed one, the content is hashed and the difference is
// reported.
TEST_F(CompareClaims, EmptyFileIsJudgedByItsSecondAlone) {
  auto entry = file(root_, "e", "");
  std::ofstream(root_ / "e") << "grown";
  // The two entries are access time and modification time. Both get the listed second with zero
  // nanoseconds, so the file looks unedited as long as only whole seconds are compared.
  const timespec times[2] = {{static_cast<time_t>(entry.mtime), 0}, {static_cast<time_t>(entry.mtime), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "e").c_str(), times, 0), 0);
  const std::vector<VerifyClaim> claims = {
      {VerifyClaim::Kind::File, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "e"}};
  const auto result = sync::compare_verify_claims(root_, std::nullopt, {entry}, claims);
  ASSERT_EQ(result.mismatches.size(), 1u);
  EXPECT_EQ(result.mismatches[0].reason, MismatchReason::Content);
  EXPECT_EQ(result.checked, 1u);
}

// With one claim, for the link, the two files are left over. They are reported in listing order
// with their listed sizes, 1 and 2 bytes, as content mismatches, although no content was compared.
TEST_F(CompareClaims, UnclaimedEntriesAreContentMismatches) {
  const std::vector<sync::LocalEntry> listing = {file(root_, "a", "a"), link("l", "a"), file(root_, "c", "cc")};
  const std::vector<VerifyClaim> claims = {{VerifyClaim::Kind::Link, "a", "l"}};
  const std::vector<ClaimMismatch> want = {{1, "a", MismatchReason::Content}, {2, "c", MismatchReason::Content}};
  EXPECT_EQ(sync::unclaimed_entries(listing, claims), want);
}

// ---- the verification thread ---------------------------------------------

using testing::ScriptedHelper;

class VerifyThread : public CompareClaims {
 protected:
  // The base SetUp has to run first, because it creates root_ and file() writes into it. The
  // manifest then lists a.txt alone, so a claim for any other path is unlisted.
  void SetUp() override {
    CompareClaims::SetUp();
    context_.root = root_;
    context_.manifest = {file(root_, "a.txt", "a")};
    context_.remote_root = "/r";
    context_.run_id = "1-00000001-2";
    context_.helper = &helper_;
  }
  // An answer that carries claims: the word on its own line, then the header and the claim bytes.
  // Joining through kHeader, a std::string, keeps the embedded NULs.
  static std::string ready(const std::string& claims) { return "ready\n" + kHeader + claims; }

  using Words = std::vector<std::string>;
  // The words expected for one wait call. The tests pair phase 1 with window 10 and phase 2 with
  // window 50.
  static Words wait(const char* phase, const char* window) { return {"verify-wait", "/r", "1-00000001-2", phase, window}; }
  static Words verdict(const char* phase, const char* word) {
    return {"verify-verdict", "/r", "1-00000001-2", phase, word};
  }
  // The count is asserted first so that the loop cannot index past the recorded calls. A failed
  // ASSERT here leaves only this function; the calling test goes on.
  void expect_calls(const std::vector<Words>& want) {
    ASSERT_EQ(helper_.calls.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(helper_.words(i), want[i]) << "call " << i;
  }

  ScriptedHelper helper_;
  // Holds a plain pointer to helper_, which is declared before it and so outlives it.
  run::VerifyContext context_;
  // Stands for "the job's call has returned". Tests that call verify_copy directly set it from a
  // scripted step; command_and_verify is not given it.
  std::atomic<bool> done_{false};
};

// One "pending" in each phase makes the same wait go out again. "ended" in phase 2 closes the
// exchange without a second comparison, so the count stays at 1 and no verdict follows. The word
// is understood with and without its newline.
TEST_F(VerifyThread, IntactCopyOfASucceedingCommand) {
  helper_.answer("pending\n");
  helper_.answer(ready(claim("f", kHashA, "a.txt")));
  helper_.answer("");  // verdict
  helper_.answer("pending");
  helper_.answer("ended\n");
  const auto outcome = run::verify_copy(context_, done_);
  EXPECT_FALSE(outcome.error);
  EXPECT_TRUE(outcome.mismatches.empty());
  EXPECT_EQ(outcome.checked, 1u);
  expect_calls({wait("1", "10"), wait("1", "10"), verdict("1", "ok"), wait("2", "50"), wait("2", "50")});
  const auto record = run::verify_attempt_record("id", 1, 0, outcome);
  EXPECT_TRUE(record.valid);
}

// Here phase 2 brings claims too. The one file is compared once in each phase, giving 1 + 1 = 2
// checked, and the second verdict ends the exchange with no further wait.
TEST_F(VerifyThread, FailedCommandWithIntactCopySumsBothPhases) {
  helper_.answer(ready(claim("f", kHashA, "a.txt")));
  helper_.answer("");
  helper_.answer(ready(claim("f", kHashA, "a.txt")));
  helper_.answer("");
  const auto outcome = run::verify_copy(context_, done_);
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(outcome.checked, 2u);
  expect_calls({wait("1", "10"), verdict("1", "ok"), wait("2", "50"), verdict("2", "ok")});
}

TEST_F(VerifyThread, MismatchAtPhaseOneEndsWithoutPhaseTwo) {
  // The hash is well formed but wrong, and "gone" is not in the manifest. Both must be compared
  // rather than refused by the parser, so the one bad verdict covers two mismatches.
  helper_.answer(ready(claim("f", std::string(64, 'b'), "a.txt") + claim("l", "x", "gone")));
  helper_.answer("");
  const auto outcome = run::verify_copy(context_, done_);
  EXPECT_FALSE(outcome.error);
  ASSERT_EQ(outcome.mismatches.size(), 2u);
  EXPECT_EQ(outcome.mismatches[0].path, "a.txt");
  expect_calls({wait("1", "10"), verdict("1", "bad")});
  // A mismatch makes the attempt invalid, and the record lists the paths in claim order, whatever
  // the reason of each.
  const auto record = run::verify_attempt_record("id-a2", 2, 125, outcome);
  EXPECT_FALSE(record.valid);
  EXPECT_EQ(record.mismatched, (std::vector<std::string>{"a.txt", "gone"}));
}

TEST_F(VerifyThread, EveryFileLevelCountsUnclaimedFiles) {
  // The empty claim list would pass without this flag, since there is nothing to compare. With it,
  // a.txt in the manifest has no claim and becomes a content mismatch.
  context_.claims_everything = true;
  helper_.answer(ready(""));
  helper_.answer("");
  const auto outcome = run::verify_copy(context_, done_);
  ASSERT_EQ(outcome.mismatches.size(), 1u);
  EXPECT_EQ(outcome.mismatches[0].reason, MismatchReason::Content);
  expect_calls({wait("1", "10"), verdict("1", "bad")});
}

TEST_F(VerifyThread, JobDoneStopsThePendingLoop) {
  // The flag is raised while the first wait is being answered, so the loop sees it before it would
  // ask again. A "pending" that arrives together with the end of the job is no error.
  helper_.steps.push_back([this](const Invocation&) -> Result<std::string> {
    done_ = true;
    return std::string("pending\n");
  });
  const auto outcome = run::verify_copy(context_, done_);
  EXPECT_FALSE(outcome.error);
  expect_calls({wait("1", "10")});

  // Already done before the first phase: no call at all.
  helper_.calls.clear();
  EXPECT_FALSE(run::verify_copy(context_, done_).error);
  EXPECT_TRUE(helper_.calls.empty());
}

// The helper starts no job before a good first verdict, so the outcome says
// whether one was sent; none goes to a run whose job call has ended (its
// connection is gone, and the job would only be started to be stopped).
TEST_F(VerifyThread, AGoodFirstVerdictGoesOnlyToARunWhoseCallStillRuns) {
  helper_.answer(ready(claim("f", kHashA, "a.txt")));
  helper_.answer("");  // verdict
  helper_.answer("ended\n");
  auto outcome = run::verify_copy(context_, done_);
  EXPECT_FALSE(outcome.error);
  // A good verdict was sent, so the job counts as cleared even though phase 2 answers "ended" at
  // once.
  EXPECT_TRUE(outcome.job_cleared);
  expect_calls({wait("1", "10"), verdict("1", "ok"), wait("2", "50")});

  helper_.calls.clear();
  // The claims arrive intact, but the flag is already up when they are read. No verdict is sent,
  // and the outcome has neither an error nor a mismatch; job_cleared alone tells this apart from a
  // verified run.
  helper_.steps.push_back([this](const Invocation&) -> Result<std::string> {
    done_ = true;
    return ready(claim("f", kHashA, "a.txt"));
  });
  outcome = run::verify_copy(context_, done_);
  EXPECT_FALSE(outcome.error);
  EXPECT_FALSE(outcome.job_cleared);
  EXPECT_TRUE(outcome.mismatches.empty());
  expect_calls({wait("1", "10")});
}

TEST_F(VerifyThread, FailuresEndWithTheirText) {
  struct Case {
    std::string name;
    std::function<void(ScriptedHelper&)> script;
    std::string error;
    std::vector<Words> calls;
  };
  // Each row ends at its first failure, with that failure's text. An answer that cannot be parsed
  // still gets a "bad" verdict, and a failure to deliver it does not replace the parse error. A
  // lost "ok" verdict, however, is itself the error.
  const std::vector<Case> cases = {
      {"failed wait", [](ScriptedHelper& h) { h.fail("connection reset"); }, "connection reset", {wait("1", "10")}},
      {"capitalised word", [](ScriptedHelper& h) { h.answer("Ready\n"); },
       "the helper's verify-wait answer is not understood", {wait("1", "10")}},
      {"other word", [](ScriptedHelper& h) { h.answer("ok"); }, "the helper's verify-wait answer is not understood",
       {wait("1", "10")}},
      {"ready without claims header",
       [](ScriptedHelper& h) {
         h.answer("ready\nnonsense");
         h.fail("verdict failure is ignored");
       },
       "the helper's verification answer is invalid: the answer does not start with the yarvo-verify1 header",
       {wait("1", "10"), verdict("1", "bad")}},
      {"failed verdict",
       [](ScriptedHelper& h) {
         h.answer(ready(claim("f", kHashA, "a.txt")));
         h.fail("verdict lost");
       },
       "verdict lost", {wait("1", "10"), verdict("1", "ok")}},
  };
  for (const auto& c : cases) {
    // The rows share one helper, so calls and steps left over from the row before would otherwise
    // be counted or answered here.
    helper_.calls.clear();
    helper_.steps.clear();
    c.script(helper_);
    const auto outcome = run::verify_copy(context_, done_);
    ASSERT_TRUE(outcome.error) << c.name;
    EXPECT_EQ(*outcome.error, c.error) << c.name;
    // expect_calls does not know the row, so the trace adds its name to failures reported from
    // inside it.
    SCOPED_TRACE(c.name);
    expect_calls(c.calls);
    // Exit code 0 does not make the attempt valid when the verification itself ended in an error.
    EXPECT_FALSE(run::verify_attempt_record("id", 1, 0, outcome).valid) << c.name;
  }
}

TEST_F(VerifyThread, JobRunsBesideTheThreadThatSeesItEnd) {
  // The helper keeps answering "pending" until the job's call has returned.
  std::atomic<bool> waiting{false};
  helper_.answer("pending\n");
  // Raises the flag from inside the second wait, so the job below cannot return before two calls
  // were made.
  helper_.steps.push_back([&](const Invocation&) -> Result<std::string> {
    waiting = true;
    return std::string("pending\n");
  });
  helper_.fallback = "pending\n";
  // The job spins until a helper answer raises the flag, and the helper never stops saying
  // "pending" by itself. Run one after the other the two would hang, so returning at all shows
  // that they run side by side.
  const auto pass = run::command_and_verify(
      [&]() -> Result<run::RemoteExit> {
        while (!waiting) std::this_thread::yield();
        return run::RemoteExit{3, false};
      },
      context_);
  ASSERT_TRUE(pass.exit.ok());
  EXPECT_EQ(pass.exit.value().code, 3);
  EXPECT_FALSE(pass.outcome.error);
  // How many waits fit in before the job's end is noticed depends on timing, so only the lower
  // bound is fixed. Each of them must be a phase 1 wait, as no claims ever arrived.
  EXPECT_GE(helper_.calls.size(), 2u);
  for (std::size_t i = 0; i < helper_.calls.size(); ++i) EXPECT_EQ(helper_.words(i), wait("1", "10"));
}

TEST_F(VerifyThread, JobThatSucceededEndsTheWaitForAPhaseTwo) {
  // The helper publishes no phase 2 after a job that exited 0, so its
  // answer "ended" is not awaited: the wait's call is given up.
  struct Case {
    std::uint8_t code;
    bool cancelled;
  };
  for (const Case c : {Case{0, true}, Case{1, false}}) {
    // Each round has its own canceller, so a cancel from the round with code 0 cannot be counted
    // in the round with code 1. It must outlive the command_and_verify call that uses it through
    // the context.
    remote::CallCanceller fresh;
    context_.waits = &fresh;
    helper_.calls.clear();
    helper_.answer(ready(claim("f", kHashA, "a.txt")));
    helper_.answer("");  // verdict
    std::atomic<bool> waiting{false};
    helper_.steps.push_back([&](const Invocation&) -> Result<std::string> {
      waiting = true;
      // Waits up to 200 times 10 ms, about 2 seconds, for the cancel. With code 0 it should come
      // early; with code 1 the loop runs to its end and then answers "ended".
      for (int i = 0; i < 200 && !fresh.cancelled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // A wait that was given up comes back as an ssh error. The expectations below want no error
      // in the outcome, so this one must not be taken for a failed verification.
      if (fresh.cancelled()) return Error::ssh("h1", "ssh ended by a signal");
      return std::string("ended\n");
    });
    // The job returns only after the phase 2 wait has begun, so the cancel meets a call that is in
    // progress.
    const auto pass = run::command_and_verify(
        [&]() -> Result<run::RemoteExit> {
          while (!waiting) std::this_thread::yield();
          return run::RemoteExit{c.code, false};
        },
        context_);
    ASSERT_TRUE(pass.exit.ok());
    EXPECT_EQ(fresh.cancelled(), c.cancelled) << int(c.code);
    EXPECT_FALSE(pass.outcome.error) << int(c.code);
    EXPECT_TRUE(pass.outcome.mismatches.empty());
    EXPECT_EQ(pass.outcome.checked, 1u);
    expect_calls({wait("1", "10"), verdict("1", "ok"), wait("2", "50")});
  }
}

TEST_F(VerifyThread, JobThatSucceededBeforePhaseOneWasAnsweredCancelsNothing) {
  // Not armed yet: the first phase's calls are never given up.
  remote::CallCanceller waits;
  context_.waits = &waits;
  helper_.answer("ended\n");
  // The job returns at once, so its end may be noticed before the first wait goes out or after the
  // answer "ended". Both are fine, which is why the calls are not compared here.
  const auto pass = run::command_and_verify([]() -> Result<run::RemoteExit> { return run::RemoteExit{0, false}; },
                                            context_);
  EXPECT_FALSE(waits.cancelled());
  EXPECT_FALSE(pass.outcome.error);
}

// The claims of a tree no job may use yet are awaited as long as the
// helper may take to make it ready, and the user hears of the wait; past
// that bound the verification ends with what ran out. Phase 2's wait,
// beside a job that runs as long as it runs, has no such bound.
TEST_F(VerifyThread, PhaseOnesClaimsAreAwaitedWithWordsUpToABound) {
  context_.host = "h1";
  // Half a second past a whole one: the message can say 3s have passed while the limit is not yet
  // reached. Both texts show 3500 ms as "3s", cut to whole seconds.
  context_.claims_deadline = std::chrono::milliseconds(3500);
  // Each "pending" stands for a window of the helper's that ran out.
  std::function<Result<std::string>(const Invocation&)> pending = [&](const Invocation&) -> Result<std::string> {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    helper_.steps.push_back(pending);
    return std::string("pending\n");
  };
  helper_.steps.push_back(pending);
  {
    testing::CapturedConsole console;
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = run::verify_copy(context_, done_);
    EXPECT_GE(std::chrono::steady_clock::now() - start, context_.claims_deadline);
    EXPECT_EQ(outcome.error, "the helper did not make the run's copy ready within 3s");
    // The deadline passed before any verdict was sent, so the job was never allowed to start.
    EXPECT_FALSE(outcome.job_cleared);
    for (std::size_t i = 0; i < helper_.calls.size(); ++i) EXPECT_EQ(helper_.words(i), wait("1", "10"));
    const std::string err = console.err.contents();
    EXPECT_NE(err.find("h1: the helper is still making the run's copy ready (3s so far; yarvo gives up at 3s)"),
              std::string::npos)
        << err;
  }

  // The last "pending" step queued itself again and would be answered before the new script.
  helper_.steps.clear();
  helper_.calls.clear();
  // Phase 1 is answered at once and stays within 100 ms. Phase 2 then goes on to 500 ms, so a
  // bound that also covered it would end the run with an error.
  context_.claims_deadline = std::chrono::milliseconds(100);
  helper_.answer(ready(claim("f", kHashA, "a.txt")));
  helper_.answer("");  // verdict
  const auto since = std::chrono::steady_clock::now();
  // Phase 2 waits five times its bound before its run ends.
  std::function<Result<std::string>(const Invocation&)> phase_two = [&](const Invocation&) -> Result<std::string> {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (std::chrono::steady_clock::now() - since < std::chrono::milliseconds(500)) {
      helper_.steps.push_back(phase_two);
      return std::string("pending\n");
    }
    return std::string("ended\n");
  };
  helper_.steps.push_back(phase_two);
  const auto outcome = run::verify_copy(context_, done_);
  EXPECT_FALSE(outcome.error) << *outcome.error;
  EXPECT_GE(std::chrono::steady_clock::now() - since, std::chrono::milliseconds(500));
  // At the least one phase 1 wait, its verdict, and two waits of phase 2: a "pending" and the
  // closing "ended".
  EXPECT_GE(helper_.calls.size(), 4u);
  EXPECT_EQ(helper_.words(helper_.calls.size() - 1), wait("2", "50"));
}

TEST(VerifyExplain, MismatchLinesAndWarnings) {
  const std::vector<run::VerifyMismatch> mismatches = {{5, "a.txt", MismatchReason::Content},
                                                       {std::nullopt, "x.env", MismatchReason::Unlisted},
                                                       {0, "ln", MismatchReason::KindOrTarget}};
  // Lines keep the order of the mismatches. An unlisted path has no size to show and reads "not
  // sent", while a size of 0 is still printed.
  EXPECT_EQ(run::mismatch_lines(mismatches, 20),
            (std::vector<std::string>{"a.txt (5 bytes) [content]", "x.env [not sent]", "ln (0 bytes) [kind or link target]"}));
  EXPECT_EQ(run::mismatch_lines(mismatches, 1).size(), 1u);

  repo::Repo repo;
  repo.id = "0123456789abcdef";
  repo.name = "proj";
  {
    testing::CapturedConsole console;
    // One mismatch, so the count and the list agree. The fragments are searched for one by one,
    // which leaves the wording between them free to change.
    run::explain_mismatch(render::ColorMode::Never, "h1", repo, {mismatches[0]}, true);
    const std::string err = console.err.contents();
    EXPECT_NE(err.find("the copy of your tree on h1 did not match this machine: 1 file(s) differ: a.txt (5 bytes) "
                       "[content]\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("this is a yarvo bug, never your code."), std::string::npos);
    EXPECT_NE(err.find("repository id: 0123456789abcdef"), std::string::npos);
    EXPECT_NE(err.find("this repository on h1 gets full verification"), std::string::npos);
    EXPECT_NE(err.find("`yarvo gc --repo proj` clears that"), std::string::npos);
  }
  std::vector<run::VerifyMismatch> many;
  // One more than the 20 paths that are listed. The count still gives the total of 21, f0 to f19
  // are named, and "..." stands for f20.
  for (int i = 0; i < 21; ++i) many.push_back({1, "f" + std::to_string(i), MismatchReason::Content});
  testing::CapturedConsole console;
  run::explain_mismatch(render::ColorMode::Never, "h1", repo, many, false);
  const std::string err = console.err.contents();
  EXPECT_NE(err.find("21 file(s) differ: f0 (1 bytes) [content]"), std::string::npos);
  EXPECT_NE(err.find("f19 (1 bytes) [content], ...\n"), std::string::npos);
  // The trailing space matches how a listed path goes on, as in "f20 (1 bytes)".
  EXPECT_EQ(err.find("f20 "), std::string::npos);
  EXPECT_EQ(err.find("rebuilt from scratch"), std::string::npos);
}

TEST(VerifyLevel, WordsAndAttemptRecordCap) {
  // The second argument picks "all" or "changed"; the third appends ":fresh" and adds nothing when
  // false.
  EXPECT_EQ(protocol::verify_word(1, false, false), "verify:1:changed");
  EXPECT_EQ(protocol::verify_word(1, true, true), "verify:1:all:fresh");
  EXPECT_EQ(protocol::verify_word(2, false, true), "verify:2:changed:fresh");
  run::VerifyOutcome outcome;
  // Ten more than the record keeps. The first 50 stay, in order, so the last one is f49, and the
  // exit code 3 is passed through unchanged.
  for (int i = 0; i < 60; ++i) outcome.mismatches.push_back({1, "f" + std::to_string(i), MismatchReason::Content});
  const auto record = run::verify_attempt_record("r", 1, 3, outcome);
  ASSERT_EQ(record.mismatched.size(), 50u);
  EXPECT_EQ(record.mismatched.back(), "f49");
  EXPECT_EQ(record.exit_code, 3);
  EXPECT_EQ(record.run_id, "r");
}

}  // namespace
}  // namespace yarvo
