#pragma once
// PowerShell quoting: every word of a PowerShell command line the tool builds
// (stubs on Windows helpers, administrator routes, WSL interop) goes through
// here.
#include <string>
#include <string_view>

namespace yarvo::psquote {

// The text as one single-quoted PowerShell string literal, always quoted.
// Each of PowerShell's five single-quote characters (U+0027, U+2018 to
// U+201B) is doubled; everything else is kept as it is.
std::string ps_quote(std::string_view text);

}  // namespace yarvo::psquote
