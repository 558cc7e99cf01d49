// The yarvo-cmake1 frame: what a helper's CMake answer may hold, and the
// exact reason for everything it may not.
#include "doctor/cmakeapi/answer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace yarvo::cmakeapi;

// The line feed belongs to the header: the first rows of the malformed cases leave it out or put a
// CR before it, and both count as no header.
std::string header() { return "yarvo-cmake1\n"; }

// The size counts the body's bytes alone, not the line feed that closes it: file("a", "1") gives
// "@@file a 1", then "1" on its own line. An empty body still leaves an empty line behind.
std::string file(const std::string& name, const std::string& body) {
  return "@@file " + name + " " + std::to_string(body.size()) + "\n" + body + "\n";
}

// The display text of a failed parse, or "ok".
std::string outcome(const std::string& bytes) {
  // Success and failure become one string, so a table row can expect either "ok" or the full error
  // text.
  auto parsed = parse_answer(bytes);
  return parsed ? "ok" : answer_error_text(parsed.error());
}

// Only errors of form carry this lead. Breaches of a size limit have a text of their own, which is
// why those rows spell it out in full.
std::string malformed(const std::string& reason) { return "the helper's CMake answer is malformed: " + reason; }

// `what` names the row in a failure message, since the bytes themselves may be unprintable.
struct FrameCase {
  const char* what;
  std::string bytes;
  std::string expected;
};

// The order of the reader's checks shows in the reasons. A body is taken by its count and must
// then be followed by a line feed, so a complete "abc" at the very end of the answer is reported
// as too long, not too short. The size 4194305 is one byte over 4 MiB and is refused from the
// number alone, with no body behind it. The @@rc value 2147483648 is one past the largest 32-bit
// signed number.
TEST(CmakeFrame, RefusesEachMalformedAnswerWithItsReason) {
  // Names and labels may have up to 200 bytes; this one is a byte too long, and name200 below is
  // the longest that passes.
  const std::string big_name(201, 'a');
  const std::string name200(200, 'a');
  const std::vector<FrameCase> cases = {
      {"header without line feed", "yarvo-cmake1", malformed("no yarvo-cmake1 header")},
      {"header with CR", "yarvo-cmake1\r\n@@end\n", malformed("no yarvo-cmake1 header")},
      {"other header", "yarvo-cmake2\n@@end\n", malformed("no yarvo-cmake1 header")},
      {"end without line feed", header() + "@@end", malformed("no @@end")},
      {"rc then nothing", header() + "@@rc 0\n", malformed("no @@end")},
      {"end with trailing space", header() + "@@end \n", malformed("an unknown line")},
      {"data after end", header() + "@@end\n\n  x", malformed("data after @@end")},
      {"empty line", header() + "\n@@end\n", malformed("an unknown line")},
      {"CR before line feed", header() + "@@build b\r\n@@end\n", malformed("an unknown line")},
      {"unknown keyword", header() + "@@files a 1\nx\n@@end\n", malformed("an unknown line")},
      {"not text", header() + "@@build \xff\n@@end\n", malformed("a header line is not text")},
      {"body short", header() + "@@file a 5\nabc\n", malformed("a file is shorter than it says")},
      {"body long", header() + "@@file a 2\nabc\n@@end\n", malformed("a file is longer than it says")},
      {"body at the very end", header() + "@@file a 3\nabc", malformed("a file is longer than it says")},
      {"sent twice", header() + file("a", "1") + file("a", "2") + "@@end\n", malformed("a file is sent twice")},
      {"size sign only", header() + "@@file a +\n", malformed("a file size is not a number")},
      {"size negative", header() + "@@file a -1\n", malformed("a file size is not a number")},
      {"size empty", header() + "@@file a \n", malformed("a file size is not a number")},
      {"size past 64 bits", header() + "@@file a 18446744073709551616\n", malformed("a file size is not a number")},
      {"size over 4 MiB", header() + "@@file a 4194305\n", "a file is over yarvo's size limit"},
      {"rc sign only", header() + "@@rc -\n@@end\n", malformed("@@rc is not a number")},
      {"rc too large", header() + "@@rc 2147483648\n@@end\n", malformed("@@rc is not a number")},
      {"rc letter", header() + "@@rc 1a\n@@end\n", malformed("@@rc is not a number")},
      {"rc three words", header() + "@@rc 1 2\n@@end\n", malformed("an unknown line")},
      {"name with dotdot", header() + file("a..json", "x") + "@@end\n", malformed("an unknown line")},
      {"name with slash", header() + file("a/b", "x") + "@@end\n", malformed("an unknown line")},
      {"name of 201 bytes", header() + file(big_name, "x") + "@@end\n", malformed("an unknown line")},
      {"label with dotdot", header() + "@@build tree-0/../x\n@@end\n", malformed("an unknown line")},
      {"label with blank", header() + "@@build a  b\n@@end\n", malformed("an unknown line")},
      {"label of 201 bytes", header() + "@@build " + big_name + "\n@@end\n", malformed("an unknown line")},
      {"name of 200 bytes", header() + file(name200, "x") + "@@build " + name200 + "\n@@end\n", "ok"},
      {"end followed by white space", header() + "@@end\n \t\r\n\f\n", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.bytes), c.expected) << c.what;
}

// A lone header is the one answer accepted here without @@end. As soon as something follows it, as
// in "rc then nothing" above, the closing line is required.
TEST(CmakeFrame, HeaderAloneAndHeaderWithEndAreEmptyAnswers) {
  for (const std::string& bytes : {header(), header() + "@@end\n"}) {
    auto parsed = parse_answer(bytes);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed.value(), CmakeAnswer{});
  }
}

TEST(CmakeFrame, BodiesAreTakenByTheirCountAndFilesGoToTheLatestBuild) {
  // The body holds lines that look like the frame's own, @@end included. It is 23 bytes long (5 +
  // 6 + 11 + 1), and the reader must step over it by that count; searching for the next "@@" would
  // end the answer too early.
  const std::string tricky = "line\n@@end\n@@file x 1\n\n";
  // Files before the first @@build belong to the answer itself, later ones to the build named
  // last. A name may therefore return in another build: "stderr" and "index-1.json" are each sent
  // twice without being duplicates. An @@rc after a build still sets the code of the whole answer.
  const std::string bytes = header() + "@@rc -3\n" + file("stderr", tricky) + file("empty", "") +
                            "@@build tree-1/build\n" + file("index-1.json", "{}") + file("stderr", "again") +
                            "@@build configure\n" + file("index-1.json", "[]") + "@@rc +7\n@@end\n";
  auto parsed = parse_answer(bytes);
  ASSERT_TRUE(parsed) << answer_error_text(parsed.error());
  const CmakeAnswer& answer = parsed.value();
  EXPECT_EQ(answer.rc, 7);  // the last @@rc wins
  EXPECT_EQ(answer.files, (Files{{"empty", ""}, {"stderr", tricky}}));
  // Builds keep the order in which they were sent.
  ASSERT_EQ(answer.builds.size(), 2u);
  EXPECT_EQ(answer.builds[0].label, "tree-1/build");
  EXPECT_EQ(answer.builds[0].files, (Files{{"index-1.json", "{}"}, {"stderr", "again"}}));
  EXPECT_EQ(answer.builds[1].files, (Files{{"index-1.json", "[]"}}));
}

// The limits hold for the sum over all builds, not for each one. Here 200 files before the @@build
// and 200 after it make exactly 400, which still passes.
TEST(CmakeFrame, CountsFilesAndBytesOverTheWholeAnswerBeforeLookingAtBodies) {
  std::string many = header();
  for (int i = 0; i < 200; ++i) many += file("a" + std::to_string(i), "");
  many += "@@build b\n";
  for (int i = 0; i < 200; ++i) many += file("a" + std::to_string(i), "");
  EXPECT_EQ(outcome(many + "@@end\n"), "ok");
  // The 401st file fails even when empty and even without a body behind it.
  EXPECT_EQ(outcome(many + "@@file z 0\n"), "the number of files is over yarvo's size limit");

  // Each file has exactly the largest size allowed for one file, and four of them fill the 16 MiB
  // allowed for all, so both limits are met at their edge.
  const std::string four_mib(4194304, 'x');
  std::string total = header();
  for (int i = 0; i < 4; ++i) total += file("f" + std::to_string(i), four_mib);
  EXPECT_EQ(outcome(total + "@@end\n"), "ok");
  // One more byte is too much, and the limit is checked first: without that order the missing body
  // would be reported as a file shorter than it says.
  EXPECT_EQ(outcome(total + "@@file g 1\n"), "the answer is over yarvo's size limit");
}

// These errors come from reading the replies, not from the frame, so they are built by hand here.
// They share answer_error_text with the frame's errors but not the "malformed" lead.
TEST(CmakeFrame, ErrorTextsOfTheReaders) {
  EXPECT_EQ(answer_error_text(ReplyJson{"index-1.json", "missing field `cmake` at line 1 column 2"}),
            "index-1.json: missing field `cmake` at line 1 column 2");
  EXPECT_EQ(answer_error_text(UnreadMajor{"cache", 3}),
            "CMake wrote a cache reply of major version 3, which yarvo does not read");
  EXPECT_EQ(answer_error_text(MissingReply{"cache-v2.json"}),
            "the reply index names cache-v2.json, which the helper did not send");
}

TEST(CmakeFrame, ConfigureVerbCarriesRootRunIdAndSeconds) {
  // The arguments are positional: root, run id, then the seconds as decimal text. The literal
  // "300" below also pins the value of kConfigureSeconds.
  const yarvo::Invocation verb = configure_verb(".cache/yarvo", "1-0000abcd-7", kConfigureSeconds);
  EXPECT_EQ(verb.program, "cmake-configure");
  EXPECT_EQ(verb.args, (std::vector<std::string>{".cache/yarvo", "1-0000abcd-7", "300"}));
}

}  // namespace
