#pragma once
// The doctor: what it advises about a host's share of this machine.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace yarvo::doctor {

// What WSL should get of the laptop: memory in whole GiB (the RAM less what
// Windows keeps, at least 1), swap in whole GiB (half of that, at most 8) and
// logical processors.
struct WslShare {
  std::uint64_t mem_gib = 0;
  std::uint64_t swap_gib = 0;
  std::uint64_t procs = 0;
};
WslShare suggested_share(std::uint64_t laptop_mem, std::uint32_t laptop_procs);

// Advice for a WSL helper whose memory, swap or processors fall clearly short
// of what the laptop could give it, in that order; empty when the share is
// fair. Unknown figures get no advice.
std::vector<std::string> wsl_share_advice(std::optional<std::uint64_t> wsl_mem, std::optional<std::uint64_t> wsl_swap,
                                          std::optional<std::uint64_t> wsl_procs, std::uint64_t laptop_mem,
                                          std::uint32_t laptop_procs);

}  // namespace yarvo::doctor
