#pragma once
// The clock and process id the journal stamps its records with.
#include <cstdint>

namespace yarvo::journal {

// Whole seconds since 1970 (0 when the clock reads earlier).
std::uint64_t now_unix_secs();
std::uint32_t current_process_id();

}  // namespace yarvo::journal
