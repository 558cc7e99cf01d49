#pragma once
// Short random identifiers (16 lower-case hex digits), made without a random
// number package: the wall clock and the process id, hashed with per-thread
// keys from the system's random source.
#include <cstdint>
#include <span>
#include <string>

namespace yarvo::randid {

// SipHash with `c_rounds` compression and `d_rounds` finalisation rounds,
// 64-bit output.
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data, int c_rounds,
                      int d_rounds);

// A new id; two ids of one thread always differ.
std::string random_id();

// Nanoseconds since 1970 from the system's most precise wall clock (0 for
// a clock set before 1970).
std::uint64_t precise_unix_nanos();

}  // namespace yarvo::randid
