#include "doctor/doctor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/size.hpp"

namespace yarvo::doctor {

namespace {


// a * b, held at the largest value instead of wrapping.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return b != 0 && a > max / b ? max : a * b;
}

double gib(std::uint64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(size::gib); }

}  // namespace

WslShare suggested_share(std::uint64_t laptop_mem, std::uint32_t laptop_procs) {
  // What Windows keeps for itself, and what is left for WSL, in whole GiB.
  const std::uint64_t kept = std::max(laptop_mem / 4, 4 * size::gib);
  WslShare share;
  share.mem_gib =
      std::max<std::uint64_t>(1, laptop_mem > kept + size::gib ? (laptop_mem - kept) / size::gib
                                                               : laptop_mem / 2 / size::gib);
  share.swap_gib = std::min<std::uint64_t>(share.mem_gib / 2, 8);
  const std::uint64_t p = laptop_procs;
  share.procs = p == 0 ? 1 : p <= 2 ? p : p <= 7 ? p - 1 : p - 2;
  return share;
}

std::vector<std::string> wsl_share_advice(std::optional<std::uint64_t> wsl_mem, std::optional<std::uint64_t> wsl_swap,
                                          std::optional<std::uint64_t> wsl_procs, std::uint64_t laptop_mem,
                                          std::uint32_t laptop_procs) {
  const auto [mem_gib, swap_gib, procs] = suggested_share(laptop_mem, laptop_procs);
  const std::uint64_t p = laptop_procs;

  // A product that would wrap is held at the top, so a huge figure never
  // turns into advice.
  const auto below = [](std::uint64_t a, std::uint64_t ka, std::uint64_t b, std::uint64_t kb) {
    return saturating_mul(a, ka) < saturating_mul(b, kb);
  };
  std::vector<std::string> advice;
  if (wsl_mem && below(*wsl_mem, 10, saturating_mul(mem_gib, size::gib), 6)) {
    advice.push_back(fmt::format("memory: WSL has {:.1f} GiB of the laptop's {:.1f} GiB; suggested {} GiB",
                                 gib(*wsl_mem), gib(laptop_mem), mem_gib));
  }
  if (wsl_swap && below(*wsl_swap, 2, swap_gib, size::gib)) {
    advice.push_back(fmt::format("swap: WSL has {:.1f} GiB; suggested {} GiB", gib(*wsl_swap), swap_gib));
  }
  if (wsl_procs && below(*wsl_procs, 10, procs, 7)) {
    advice.push_back(fmt::format("processors: WSL has {} of the laptop's {}; suggested {}", *wsl_procs, p, procs));
  }
  return advice;
}

}  // namespace yarvo::doctor
