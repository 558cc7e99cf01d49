#pragma once
// The tool's local state: the atomic replacement of its own files and the
// clock every stored time comes from.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "error.hpp"

namespace yarvo::state {

// Replaces `path` whole with `bytes` through a new sibling file and a rename,
// so that a reader sees either the old or the new contents. Missing parent
// directories are created; an existing target's permission bits are kept.
// A failure names its step ("create", "write" or "rename") and the path.
Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes);

// Whole seconds since 1970-01-01 UTC; 0 when the clock is before that.
std::uint64_t now_unix_secs();

}  // namespace yarvo::state
