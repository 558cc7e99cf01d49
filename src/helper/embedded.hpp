#pragma once
#include <string_view>

// The helper-side scripts, built into the binary from scripts/.
namespace yarvo::embedded {
extern const std::string_view remote_sh;
// remote.sh as it travels: comment lines emptied, then gzip level 9.
extern const std::string_view remote_sh_gz;
// The same for one verb ("run-on-go" as "run_on_go"): only the functions it
// can reach keep their lines. Any other name gets the whole body.
std::string_view remote_sh_gz_for(std::string_view verb);
extern const std::string_view remote_ps1;
}  // namespace yarvo::embedded
