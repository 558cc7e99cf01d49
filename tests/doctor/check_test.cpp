// The doctor's shared rules: reading probe facts, the number rules, the fix
// journal's name and the exact command of a fix.
#include "doctor/check.hpp"

#include <gtest/gtest.h>

namespace {

using namespace yarvo::doctor;

// A line is cut at its first "=", so "v=a=b" gives the key "v" with the value "a=b", and "=nokey"
// gives an empty key. Lines without "=" vanish, the frame line at the top among them, while
// "empty=" stays with an empty value.
TEST(ProbeFacts, SplitTrimDropAndLaterWins) {
  // The client's own lines follow the verb's answer after a line break.
  const ProbeFacts facts = parse_probe_facts(
      "\x01yarvo-frame\nkernel = Linux \r\n  no equals sign\narch=x86_64\nempty=\n=nokey\nv=a=b\narch=aarch64\r\n"
      "\nclock_offset_ms=-12\n\nwin_reserve_setting=auto\n");
  const ProbeFacts want = {{"kernel", "Linux"}, {"arch", "aarch64"},           {"empty", ""},
                           {"", "nokey"},       {"v", "a=b"},                   {"clock_offset_ms", "-12"},
                           {"win_reserve_setting", "auto"}};
  EXPECT_EQ(facts, want);
  // Only "\n" ends a line: a lone "\r" inside one stays.
  EXPECT_EQ(parse_probe_facts("a=1\rb=2")["a"], "1\rb=2");
  // Unicode white space is trimmed too.
  EXPECT_EQ(parse_probe_facts("os=\u00a0Debian\u3000\n")["os"], "Debian");
  EXPECT_TRUE(parse_probe_facts("").empty());
}

// The whole text must be a number: one leading "+" is allowed, but a blank, a second sign or a
// unit makes it no number at all. 18446744073709551615 is the largest 64-bit value; one more is
// refused, not wrapped to 0.
TEST(ProbeFacts, Numbers) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  } cases[] = {{"4096", 4096}, {"+4096", 4096}, {"", std::nullopt}, {"-1", std::nullopt}, {"12G", std::nullopt},
               {" 1", std::nullopt}, {"++1", std::nullopt}, {"18446744073709551615", UINT64_MAX},
               {"18446744073709551616", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(unsigned_number(c.text), c.want) << c.text;
  // The second argument is an upper bound: 4294967296 fits in 64 bits but is one past UINT32_MAX.
  EXPECT_EQ(unsigned_number("4294967296", UINT32_MAX), std::nullopt);

  struct SignedCase {
    const char* text;
    std::optional<std::int64_t> want;
  } signed_cases[] = {{"+2500", 2500},
                      {"-2500", -2500},
                      {"0", 0},
                      {"", std::nullopt},
                      {"-", std::nullopt},
                      {"2500ms", std::nullopt},
                      {"+-1", std::nullopt},
                      {"-+1", std::nullopt},
                      {"9223372036854775807", INT64_MAX},
                      {"9223372036854775808", std::nullopt},
                      {"-9223372036854775808", INT64_MIN},
                      {"-9223372036854775809", std::nullopt}};
  // The range is lopsided: -9223372036854775808 is accepted although its magnitude is one more
  // than INT64_MAX, so the digits cannot be read as a positive int64 and negated afterwards.
  for (const auto& c : signed_cases) EXPECT_EQ(signed_number(c.text), c.want) << c.text;
}

// Spellings that differ only in ASCII case must reach the same journal file. In "ÄBox" the "B" is
// lowered and the "Ä" keeps its bytes.
TEST(FixJournal, LowerCasesOnlyAscii) {
  EXPECT_EQ(fix_journal_path("/c", "Build-Box"), std::filesystem::path("/c/fixes-build-box.json"));
  EXPECT_EQ(fix_journal_path("/c", "build-box"), std::filesystem::path("/c/fixes-build-box.json"));
  EXPECT_EQ(fix_journal_path("/c", "ÄBox"), std::filesystem::path("/c/fixes-Äbox.json"));
}

TEST(RootCommandLine, QuotesOnlyRootCommands) {
  EXPECT_EQ(root_command_line("rm -f /x", true), "sudo bash -c 'rm -f /x'");
  // Each inner quote becomes '\'' (close, escaped quote, reopen), so bash receives echo 'a'
  // unchanged.
  EXPECT_EQ(root_command_line("echo 'a'", true), "sudo bash -c 'echo '\\''a'\\'''");
  EXPECT_EQ(root_command_line("rm -f /x", false), "rm -f /x");
  EXPECT_EQ(label(CheckStatus::Ok), "ok");
  EXPECT_EQ(label(CheckStatus::Warn), "WARN");
  EXPECT_EQ(label(CheckStatus::Fail), "FAIL");
}

}  // namespace
