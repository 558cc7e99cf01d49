/*
 * Pins the exact words that the local side sends to a helper for each verb, and the way a helper's
 * failure is read back. The word tests compare whole strings or whole Invocations, so a changed
 * order, count or spelling of an argument shows up here. The exit test feeds hand-made errors to
 * the seed check. Nothing is started or connected.
 */
#include "helper/protocol.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using namespace yarvo;

TEST(ProtocolWords, LimitsWord) {
  EXPECT_EQ(protocol::limits_word(std::nullopt, "", std::nullopt), "limits:auto::");
  EXPECT_EQ(protocol::limits_word(4, "50%", 8589934592u), "limits:4:50:8589934592");
  // A limit that can't be used leaves its field empty but keeps its colon: "50" has no percent
  // sign, and a third value of 0 reads like an absent one. A first value of 0 is kept as 0; only
  // an absent one becomes auto.
  EXPECT_EQ(protocol::limits_word(4, "50", 0), "limits:4::");
  EXPECT_EQ(protocol::limits_word(0, "%", std::nullopt), "limits:0::");
}

// The sync starts over only when the script says so with its own exit
// status: a helper whose stderr merely mentions the words, or a failure
// that never reached the script, is a failure like any other.
TEST(ProtocolWords, ShardDetectWord) {
  EXPECT_EQ(protocol::shard_detect_word(2, 3, "0123456789abcdef"), "shard-detect:2:3:0123456789abcdef");
}

TEST(ProtocolExit, SeedChangedIsTheScriptsStatus) {
  struct Row {
    const char* name;
    Error error;
    bool seed_changed;
  };
  const std::vector<Row> rows = {
      {"status 75", Error::helper_exit("h", "yarvo-remote: seed changed (have \"a\", expected \"b\")", 75), true},
      {"status 75, other text", Error::helper_exit("h", "", 75), true},
      {"the words under another status", Error::helper_exit("h", "yarvo-remote: seed changed", 1), false},
      {"the words with no status", Error::ssh("h", "seed changed"), false},
      {"case clash", Error::helper_exit("h", "yarvo-remote: case clash", 76), false},
      {"not a helper call", Error(Error::Usage{"seed changed"}), false},
  };
  for (const auto& row : rows) EXPECT_EQ(protocol::seed_changed(row.error), row.seed_changed) << row.name;
}

TEST(ProtocolVerbs, WordsInOrder) {
  EXPECT_EQ(protocol::verify_wait("R", "id", 2, "50"), Invocation::from_strs("verify-wait", {"R", "id", "2", "50"}));
  EXPECT_EQ(protocol::verify_verdict("R", "id", 1, false),
            Invocation::from_strs("verify-verdict", {"R", "id", "1", "bad"}));
  // The arguments are positional, so empty ones keep their place, and the flags become 1 or 0. The
  // last flag is left out here and comes through as 0.
  EXPECT_EQ(protocol::receive({"R", "S", "M", "", "", "W", true, "A"}),
            Invocation::from_strs("receive", {"R", "S", "M", "", "", "W", "1", "A", "0"}));
  EXPECT_EQ(protocol::receive({"R", "S", "M", "G", "", "W", false, "A", true}),
            Invocation::from_strs("receive", {"R", "S", "M", "G", "", "W", "0", "A", "1"}));

  protocol::GcWords gc;
  gc.root = "R";
  gc.now = 9;
  gc.dry_run = true;
  gc.older_than = 0;
  EXPECT_EQ(protocol::gc(gc), Invocation::from_strs("gc", {"R", "9", "0", "0", "0", "dry", "", "0", "0", "0"}));
  gc.reserve = protocol::reserve_word("auto");
  // Ten words without a reserve, twelve with one: an empty word fills index 10 so that the reserve
  // word stays at index 11.
  EXPECT_EQ(protocol::gc(gc).args.size(), 12u);
  EXPECT_EQ(protocol::gc(gc).args[10], "");
  EXPECT_EQ(protocol::gc(gc).args[11], "reserve:auto");

  protocol::ProbeWords probe;
  probe.root = "R";
  probe.reserve = "reserve:0";
  probe.tools = {"a/b", ""};
  // Neither tool name reaches the words: the one with a slash and the empty one are both left out.
  EXPECT_EQ(protocol::probe(probe), Invocation::from_strs("probe", {"R", "reserve:0"}));

  EXPECT_EQ(protocol::doctor("R", {}), Invocation::from_strs("doctor", {"R"}));
  EXPECT_EQ(protocol::doctor("R", {"cmake", "clang"}), Invocation::from_strs("doctor", {"R", "cmake", "clang"}));
}
