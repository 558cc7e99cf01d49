#pragma once
// Named points at which a test may have the tool die, to check what a crash
// or a kill there leaves behind. Inert unless YARVO_TEST_KILL_AT names the
// point: "NAME" ends the process the first time it reaches NAME, "NAME#N" the
// Nth time. The process ends by SIGKILL (TerminateProcess on Windows), so no
// destructor, handler or buffered write runs, as with a kill from outside.
// "int:NAME[#N]" instead sends the process a Ctrl-C there and goes on, as a
// user's Ctrl-C landing at that moment would.
#include <string_view>

namespace yarvo::killpoint {

void reach(std::string_view name);

}  // namespace yarvo::killpoint
