/*
 * Checks two quoting functions, one for POSIX shells and one for PowerShell, against a table of
 * exact results and then through a real sh. The table holds both forms for every input, while the
 * live run covers the POSIX form alone. Comparison is byte for byte, so blanks, newlines and
 * invalid UTF-8 must come through as they are.
 */
#include "helper/shell.hpp"

#include <gtest/gtest.h>

#include "helper/psquote.hpp"
#include "support/process.hpp"

namespace yarvo {
namespace {

struct QuoteCase {
  std::string input, posix, powershell;
};

TEST(Quoting, WorkedExamples) {
  // POSIX quoting closes the string at a single quote, adds an escaped one and reopens it.
  // PowerShell doubles the quote, and the curly ones U+2018 to U+201B too.
  const QuoteCase cases[] = {
      {"abc", "abc", "'abc'"},
      {"a b", "'a b'", "'a b'"},
      {"", "''", "''"},
      {"it's", R"('it'\''s')", "'it''s'"},
      {"/tmp/x-1_2.txt", "/tmp/x-1_2.txt", "'/tmp/x-1_2.txt'"},
      {"k=v,w+x:z%1", "k=v,w+x:z%1", "'k=v,w+x:z%1'"},
      {"-n", "-n", "'-n'"},
      {"$HOME", "'$HOME'", "'$HOME'"},
      {"a*b", "'a*b'", "'a*b'"},
      {"~/x", "'~/x'", "'~/x'"},
      {R"(C:\Program Files\x)", R"('C:\Program Files\x')", R"('C:\Program Files\x')"},
      {"naïve", "'naïve'", "'naïve'"},
      {"\u2018a\u2019", "'\u2018a\u2019'", "'\u2018\u2018a\u2019\u2019'"},
      {"''", R"(''\'''\''')", "''''''"},
      {"line\nbreak", "'line\nbreak'", "'line\nbreak'"},
      {"\u201Ax\u201B", "'\u201Ax\u201B'", "'\u201A\u201Ax\u201B\u201B'"},
      {"back\\slash", "'back\\slash'", "'back\\slash'"},
      {"a\"b", "'a\"b'", "'a\"b'"},
      {"@user", "@user", "'@user'"},
      {std::string("bad\xff", 4), std::string("'bad\xff'", 6), std::string("'bad\xff'", 6)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::quote(c.input), c.posix) << c.input;
    EXPECT_EQ(psquote::ps_quote(c.input), c.powershell) << c.input;
  }
}

TEST(Quoting, PosixQuotedWordsReachTheShellUnchanged) {
  // Every ASCII character and a few non-ASCII ones, through a real shell.
  std::string all;
  // Starts at 1 because a NUL byte would end the argument.
  for (int c = 1; c < 128; ++c) all += static_cast<char>(c);
  all += "é\u2018";
  // Quoted twice: the outer word is itself a command line for a second shell.
  std::string inner = "printf %s " + shell::quote(all);
  auto r = testing::run_process(spawn::ChildCommand("sh", {"-c", "sh -c " + shell::quote(inner)}));
  EXPECT_EQ(r.status, 0u) << r.err;
  EXPECT_EQ(r.out, all);
}

}  // namespace
}  // namespace yarvo
