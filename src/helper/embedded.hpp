#pragma once
#include <string_view>

// The helper-side scripts, built into the binary from scripts/.
namespace yarvo::embedded {
extern const std::string_view remote_sh;
// remote.sh as it travels: comment lines emptied, then gzip level 9.
extern const std::string_view remote_sh_gz;
extern const std::string_view remote_ps1;
}  // namespace yarvo::embedded
