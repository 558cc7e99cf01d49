/*
 * Checks that a marked result line is cut out of a byte stream and its text left in a ResultSlot,
 * while unmarked, unfinished or overlong text passes through untouched. The lift helper wires a
 * BytesReader, the ShardResultReader and the shared slot together and drains them, so a table row
 * only states input, output and slot. A last test covers how failed detections gather in the state
 * under an id.
 */
#include "run/detect.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/bytes_reader.hpp"
#include "support/log_capture.hpp"

namespace yarvo::detect {
namespace {

using yarvo::testing::BytesReader;

const std::string kMarker = "\x01yarvo-shard-result:n0nce ";
const std::string kFields = "detected=gtest attempts=0 rerun=0 rejected=0 flagged=0 duplicated=1";

struct Lifted {
  std::string out;
  std::optional<std::string> slot;
};

// The slot is shared with the reader and taken only after a read returns 0, since a line may
// complete on any read. chunk sets how the source splits its bytes, buffer_size how much the
// caller accepts at once.
Lifted lift(const std::string& data, std::size_t chunk, std::size_t buffer_size = 64) {
  auto slot = std::make_shared<ResultSlot>();
  ShardResultReader reader(std::make_unique<BytesReader>(data, chunk), "n0nce", slot);
  Lifted lifted;
  std::vector<char> buffer(buffer_size);
  for (;;) {
    std::error_code error;
    const std::size_t n = reader.read(buffer, error);
    EXPECT_FALSE(error);
    if (n == 0) break;
    lifted.out.append(buffer.data(), n);
  }
  lifted.slot = slot->take();
  return lifted;
}

TEST(LiftShardResults, TableOverEveryChunkSize) {
  const std::string line = kMarker + kFields + "\n";
  const std::string long_text(600, 'z');
  struct Case {
    std::string name, data, out;
    std::optional<std::string> slot;
  };
  // The marker is 26 bytes, so 485 q's and the line feed make exactly 512, which is still lifted;
  // 600 z's make 627 and pass through. Only the line feed is stripped, so a carriage return stays
  // in the slot.
  const std::vector<Case> cases = {
      {"plain text", "hello\nworld\n", "hello\nworld\n", std::nullopt},
      {"one line", "a\n" + line + "b\n", "a\nb\n", kFields},
      {"text right before the line", "tail" + line, "tail", kFields},
      {"two lines, the last wins", line + "x\n" + kMarker + "detected=none\r\n", "x\n", "detected=none\r"},
      {"no line feed at the end", "a\n" + kMarker + kFields, "a\n" + kMarker + kFields, std::nullopt},
      {"partial marker at the end", "a" + kMarker.substr(0, 8), "a" + kMarker.substr(0, 8), std::nullopt},
      {"other nonce", "\x01yarvo-shard-result:other " + kFields + "\n",
       "\x01yarvo-shard-result:other " + kFields + "\n", std::nullopt},
      {"0x01 in ordinary text", "a\x01" "b\n", "a\x01" "b\n", std::nullopt},
      {"line longer than 512 bytes", kMarker + long_text + "\n", kMarker + long_text + "\n", std::nullopt},
      {"line of exactly 512 bytes", kMarker + std::string(512 - kMarker.size() - 1, 'q') + "\n", "",
       std::string(512 - kMarker.size() - 1, 'q')},
      {"stray 0x01 before a line", "\x01" + line, "\x01", kFields},
      {"invalid UTF-8 in the line", kMarker + "x\xff\n", "", "x\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    // Chunks below 26 bytes split the marker across source reads, and the result must not depend
    // on where the cuts fall.
    for (std::size_t chunk : {1u, 2u, 3u, 7u, 30u, 8192u}) {
      const auto lifted = lift(c.data, chunk);
      EXPECT_EQ(lifted.out, c.out) << c.name << " chunk " << chunk;
      EXPECT_EQ(lifted.slot, c.slot) << c.name << " chunk " << chunk;
    }
  }
}

TEST(LiftShardResults, SmallCallerBufferAndLogging) {
  testing::LogCapture log;
  // All 145 bytes can arrive in one source read, yet the 103 that remain leave in pieces of at
  // most 3, so leftovers must survive between calls.
  const auto lifted = lift(std::string(100, 'a') + kMarker + "detected=catch2\n" + "end", 8192, 3);
  EXPECT_EQ(lifted.out, std::string(100, 'a') + "end");
  EXPECT_EQ(lifted.slot, "detected=catch2");
  EXPECT_NE(log.text().find("shard result line"), std::string::npos);
}

TEST(RememberFailedDetection, OneEntryPerProgram) {
  state::State state;
  remember_failed_detection(state, "old", "id1", "./a_test");
  // Same id and program again: the program is not listed twice, but the repo name is replaced by
  // the newer one.
  remember_failed_detection(state, "proj", "id1", "./a_test");
  EXPECT_EQ(state.shard_marks.at("id1").programs, std::vector<std::string>{"./a_test"});
  EXPECT_EQ(state.shard_marks.at("id1").repo, "proj");
  remember_failed_detection(state, "proj", "id1", "./b_test");
  EXPECT_EQ(state.shard_marks.at("id1").programs, (std::vector<std::string>{"./a_test", "./b_test"}));
  remember_failed_detection(state, "other", "id2", "./a_test");
  EXPECT_EQ(state.shard_marks.size(), 2u);
}

}  // namespace
}  // namespace yarvo::detect
