#pragma once
#include <string_view>

// The helper-side scripts, built into the binary from scripts/.
namespace yarvo::embedded {
extern const std::string_view remote_sh;
extern const std::string_view remote_ps1;
}  // namespace yarvo::embedded
