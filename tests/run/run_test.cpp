/*
 * Pins what a job inherits from its caller and how a run is named. The nesting check turns the
 * depth and chain it receives into the two entries for the next level, or refuses; the argument
 * parser packs entries into one NUL-separated body, to which the job variant may add a colour
 * setting.
 */
#include "run/env.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pool/needs.hpp"

namespace yarvo::run {
namespace {

using Opt = std::optional<std::string_view>;

TEST(Nesting, EntriesForTheNextLevel) {
  struct Case {
    Opt depth, chain, own;
    std::string depth_entry, chain_entry;
  };
  // Unset and empty both count as depth 0, and surrounding blanks are trimmed, the three-byte
  // ideographic space included. That literal is split in two because a hex escape would otherwise
  // swallow the 0.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "YARVO_DEPTH=1", "YARVO_CHAIN=origin"},
      {"", "", "", "YARVO_DEPTH=1", "YARVO_CHAIN=origin"},
      {" 2\t", "origin", "box", "YARVO_DEPTH=3", "YARVO_CHAIN=origin > box"},
      {"+3", "a > b", "c", "YARVO_DEPTH=4", "YARVO_CHAIN=a > b > c"},
      {"\xE3\x80\x80" "0", std::nullopt, "box", "YARVO_DEPTH=1", "YARVO_CHAIN=box"},
  };
  for (const auto& c : cases) {
    auto result = check_nesting(c.depth, c.chain, c.own);
    ASSERT_TRUE(result) << c.depth_entry;
    EXPECT_EQ(result.value()[0], c.depth_entry);
    EXPECT_EQ(result.value()[1], c.chain_entry);
  }
}

TEST(Nesting, TooDeepOrUnparsableIsRefused) {
  struct Case {
    Opt depth;
    std::uint32_t reported;
  };
  // Text that does not parse is reported as the limit itself, so a garbled depth refuses instead
  // of restarting at 0. 4294967295 still fits 32 bits and is reported as is; one more overflows
  // and becomes 4.
  const Case cases[] = {{"4", 4}, {"17", 17}, {"x", 4}, {"+", 4}, {"-", 4}, {"-1", 4}, {"1 2", 4},
                        {"4294967296", 4}, {"4294967295", 4294967295u}};
  for (const auto& c : cases) {
    auto result = check_nesting(c.depth, "a", "b");
    ASSERT_FALSE(result) << *c.depth;
    const auto* deep = result.error().get_if<Error::TooDeep>();
    ASSERT_NE(deep, nullptr);
    EXPECT_EQ(deep->depth, c.reported) << *c.depth;
    EXPECT_EQ(deep->limit, 4u);
    EXPECT_EQ(deep->chain, "a > b");
  }
  EXPECT_EQ(check_nesting("4", std::nullopt, std::nullopt).error().fmt_display(),
            "yarvo is nested 4 deep (limit 4): origin; a command that calls yarvo recursively is refused here");
}

TEST(EnvArgs, AcceptedEntriesEndInNul) {
  auto body = parse_env_args({"A=b=c", "_x=", "Key_9=v a l", "YARVO_DEPTH=1"});
  ASSERT_TRUE(body);
  // The length is explicit because the literal holds NULs: 6 + 4 + 12 + 14 = 36 bytes.
  EXPECT_EQ(body.value(), std::string("A=b=c\0_x=\0Key_9=v a l\0YARVO_DEPTH=1\0", 36));
  EXPECT_EQ(parse_env_args({}).value(), "");
}

TEST(EnvArgs, FirstRefusedEntryIsNamed) {
  // The last entry needs its length too, or the string would stop at the NUL that makes it
  // invalid.
  const std::vector<std::string> refused = {"1A=x", "=x", "novalue", "A-B=x", "A B=x", "\xC3\xA9=x",
                                            std::string("A=b\0c", 5)};
  for (const auto& entry : refused) {
    auto body = parse_env_args({"OK=1", entry, "2=also bad"});
    ASSERT_FALSE(body) << entry;
    EXPECT_EQ(body.error().fmt_display(), "--env expects KEY=VALUE with a shell-safe KEY, got `" + entry + "`");
  }
}

TEST(EnvArgs, TerminalColourForCargoComesLastUnlessTheUserNamedIt) {
  using namespace std::string_literals;
  const std::vector<std::string> nested = {"A=1", "YARVO_DEPTH=1", "YARVO_CHAIN=origin"};
  EXPECT_EQ(job_env_body(nested, true).value(), "A=1\0YARVO_DEPTH=1\0YARVO_CHAIN=origin\0CARGO_TERM_COLOR=always\0"s);
  EXPECT_EQ(job_env_body(nested, false).value(), "A=1\0YARVO_DEPTH=1\0YARVO_CHAIN=origin\0"s);
  EXPECT_EQ(job_env_body({"CARGO_TERM_COLOR=never", "YARVO_DEPTH=1"}, true).value(),
            "CARGO_TERM_COLOR=never\0YARVO_DEPTH=1\0"s);
  // The whole key has to match: the extra S makes this another variable, so the default is still
  // added.
  EXPECT_EQ(job_env_body({"CARGO_TERM_COLORS=x"}, true).value(), "CARGO_TERM_COLORS=x\0CARGO_TERM_COLOR=always\0"s);
  EXPECT_FALSE(job_env_body({"bad"}, true));
}

TEST(RunId, SecondsPaddedNanosAndPid) {
  // The middle field is padded to at least eight digits; nine digits pass uncut.
  EXPECT_EQ(format_run_id(1700000000, 42, 777), "1700000000-00000042-777");
  EXPECT_EQ(format_run_id(0, 999999999, 1), "0-999999999-1");
  const std::string id = new_run_id();
  EXPECT_EQ(id.find_first_not_of("0123456789-"), std::string::npos) << id;
  EXPECT_NE(id, new_run_id());
}

}  // namespace
}  // namespace yarvo::run
