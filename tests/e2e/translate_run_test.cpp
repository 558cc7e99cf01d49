// Command translation through the built binary: the helper is asked only
// when there is something to ask, a found program replaces the first word,
// and a doubt ends the run without a guess.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "e2e/verify_support.hpp"

namespace yarvo::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test runs the built binary and then counts the helper verbs it used through calls(), so the
// checks cover both what was printed and what was asked of the helper. One test has a word with an
// answer, then a word that needs no question. The other has a word with no answer, once on a named
// host and once with any OS allowed. forget_calls() separates the two runs inside a test.
class TranslateRun : public HelperRun {};

TEST_F(TranslateRun, PythonBecomesTheHelpersPython3) {
  if (box_->run("command -v python").status == 0) {
    GTEST_SKIP() << "the helper's system PATH holds a `python`, so there is nothing to translate";
  }
  const std::string found = box_->run("command -v python3").out;
  ASSERT_FALSE(found.empty()) << "the helper needs a python3";
  // `command -v` ends its output with a newline, so "/usr/bin/python3\n" becomes
  // "/usr/bin/python3". The emptiness check above keeps size() - 1 from wrapping around.
  const std::string python3 = found.substr(0, found.size() - 1);

  auto r = yarvo({"run", "--report", report_path().string(), "--", "python", "-V"});
  ASSERT_EQ(r.status, 0u) << r.err;
  EXPECT_THAT(r.out, StartsWith("Python 3."));
  EXPECT_EQ(count_of(r.err, "yarvo: note: h1: python -> python3\n"), 1u) << r.err;
  EXPECT_THAT(r.err, HasSubstr(": python -V\n"));
  EXPECT_EQ(calls("resolve").size(), 1u);
  const auto report = nlohmann::ordered_json::parse(testing::read_file(report_path()));
  // The note shows the short name, while the report holds the full path. Comparing the ordered
  // dump also fixes the key order: requested, then actual.
  EXPECT_EQ(report.at("translation").dump(),
            nlohmann::ordered_json({{"requested", "python"}, {"actual", python3}}).dump());
  EXPECT_EQ(report.at("command"), nlohmann::ordered_json({"python", "-V"}));

  forget_calls();
  auto direct = yarvo({"run", "--report", report_path().string(), "--", "python3", "-V"});
  ASSERT_EQ(direct.status, 0u) << direct.err;
  EXPECT_THAT(direct.out, StartsWith("Python 3."));
  // The helper has a python3, so the word stands as typed and no resolve call is made.
  EXPECT_TRUE(calls("resolve").empty());
  EXPECT_EQ(direct.err.find("->"), std::string::npos);
  EXPECT_FALSE(nlohmann::json::parse(testing::read_file(report_path())).contains("translation"));
}

TEST_F(TranslateRun, DoubtEndsTheRunAndDiscardsItsWorkDirectory) {
  testing::write_file(work_ / "yarvo.toml", "[translate.mytool]\nlinux = \"no-such-tool\"\n");
  const std::string error =
      "yarvo: error: `mytool` has no certain equivalent on this linux host (nothing found on PATH); yarvo does not "
      "run a guess.";
  const std::string repick =
      "yarvo: note: `mytool` has no certain equivalent on the linux host (nothing found on PATH); running on a host "
      "of this machine's OS instead\n";

  auto named = yarvo({"run", "--host", "h1", "--", "mytool"});
  EXPECT_EQ(named.status, 125u);
  EXPECT_THAT(named.err, HasSubstr(error)) << named.err;
  // The host was named, so there is no other host to turn to and the re-pick note must be absent.
  EXPECT_EQ(named.err.find(repick), std::string::npos);
  EXPECT_EQ(calls("resolve").size(), 1u);
  EXPECT_EQ(calls("discard").size(), 1u);
  EXPECT_TRUE(calls("run").empty());
  EXPECT_EQ(work_dirs(), 0u);

  forget_calls();
  auto any = yarvo({"run", "--any-os", "--", "mytool"});
  EXPECT_EQ(any.status, 125u);
  EXPECT_EQ(count_of(any.err, repick), 1u) << any.err;
  EXPECT_EQ(count_of(any.err, error), 1u) << any.err;
  // Both texts were counted once above, so neither find() returns npos and the comparison really
  // tests the order: first the note, then the error.
  EXPECT_LT(any.err.find(repick), any.err.find(error));
  // The first doubt leads to a re-pick and the second ends the run; each costs one resolve and one
  // discard, so no work directory is left.
  EXPECT_EQ(calls("resolve").size(), 2u);
  EXPECT_EQ(calls("discard").size(), 2u);
  EXPECT_TRUE(calls("run").empty());
  EXPECT_EQ(work_dirs(), 0u);
}

}  // namespace
}  // namespace yarvo::e2e
