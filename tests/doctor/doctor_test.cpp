// The doctor's advice on a WSL helper's share of the laptop.
#include "doctor/doctor.hpp"

#include <gtest/gtest.h>

namespace {

using yarvo::doctor::wsl_share_advice;

// The 1 is widened to 64 bits before the shift, so that products such as 16 * GiB, too large for
// 32 bits, stay exact.
constexpr std::uint64_t GiB = std::uint64_t{1} << 30;

struct Case {
  const char* what;
  // Empty means the figure is unknown and gives no advice. Zero is a known figure and does get
  // advice, as the swap of 0 in "all three, in order" shows.
  std::optional<std::uint64_t> mem, swap, procs;
  std::uint64_t laptop_mem;
  std::uint32_t laptop_procs;
  // The exact lines in the order memory, swap, processors; empty when the share is fair.
  std::vector<std::string> advice;
};

TEST(WslShareAdvice, Table) {
  // Suggested swap is half the suggested memory, at most 8 GiB: 16 GiB of laptop memory gives 12
  // and 6, 32 GiB gives 24 and 8 instead of 12. Swap is reported below half of its suggestion, so
  // 3 of 6 passes and 3 of 8 does not. For processors half the laptop's count is already too few:
  // 6 of 12 is reported, 7 is not.
  const std::vector<Case> cases = {
      {"16 GiB laptop, 7 GiB WSL", 7 * GiB, std::nullopt, std::nullopt, 16 * GiB, 8,
       {"memory: WSL has 7.0 GiB of the laptop's 16.0 GiB; suggested 12 GiB"}},
      {"16 GiB laptop, 7.5 GiB WSL", 7 * GiB + GiB / 2, std::nullopt, std::nullopt, 16 * GiB, 8, {}},
      {"swap below half of 6 GiB", 12 * GiB, 2 * GiB, std::nullopt, 16 * GiB, 8,
       {"swap: WSL has 2.0 GiB; suggested 6 GiB"}},
      {"swap exactly half", 12 * GiB, 3 * GiB, std::nullopt, 16 * GiB, 8, {}},
      {"32 GiB laptop: swap capped at 8", std::nullopt, 3 * GiB, std::nullopt, 32 * GiB, 8,
       {"swap: WSL has 3.0 GiB; suggested 8 GiB"}},
      {"32 GiB laptop: 24 GiB suggested", 14 * GiB, std::nullopt, std::nullopt, 32 * GiB, 8,
       {"memory: WSL has 14.0 GiB of the laptop's 32.0 GiB; suggested 24 GiB"}},
      {"4 GiB laptop: half suggested", GiB, std::nullopt, std::nullopt, 4 * GiB, 4,
       {"memory: WSL has 1.0 GiB of the laptop's 4.0 GiB; suggested 2 GiB"}},
      {"4 GiB laptop: 1.25 GiB is fair", GiB + GiB / 4, std::nullopt, std::nullopt, 4 * GiB, 4, {}},
      {"12 processors, WSL 6", std::nullopt, std::nullopt, 6, 16 * GiB, 12,
       {"processors: WSL has 6 of the laptop's 12; suggested 10"}},
      {"12 processors, WSL 7", std::nullopt, std::nullopt, 7, 16 * GiB, 12, {}},
      {"4 processors, WSL 2", std::nullopt, std::nullopt, 2, 16 * GiB, 4,
       {"processors: WSL has 2 of the laptop's 4; suggested 3"}},
      {"no processors known", std::nullopt, std::nullopt, 0, 16 * GiB, 0,
       {"processors: WSL has 0 of the laptop's 0; suggested 1"}},
      {"tiny laptop: at least 1 GiB", GiB / 2, std::nullopt, std::nullopt, GiB, 1,
       {"memory: WSL has 0.5 GiB of the laptop's 1.0 GiB; suggested 1 GiB"}},
      {"all three, in order", GiB, 0, 1, 16 * GiB, 8,
       {"memory: WSL has 1.0 GiB of the laptop's 16.0 GiB; suggested 12 GiB", "swap: WSL has 0.0 GiB; suggested 6 GiB",
        "processors: WSL has 1 of the laptop's 8; suggested 6"}},
      {"huge figures do not wrap", UINT64_MAX, UINT64_MAX, UINT64_MAX, 16 * GiB, 8, {}},
  };
  for (const Case& c : cases) {
    // EXPECT lets the remaining rows run after a mismatch, and the label tells which row it was.
    EXPECT_EQ(wsl_share_advice(c.mem, c.swap, c.procs, c.laptop_mem, c.laptop_procs), c.advice) << c.what;
  }
}

}  // namespace
