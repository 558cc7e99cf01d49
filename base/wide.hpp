#pragma once
// The boundary between the tool's UTF-8 text and the platform's own: paths
// on every platform, and on Windows UTF-16. Conversions happen here and
// nowhere else.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace yarvo::wide {

// A path from UTF-8 text (a relative name from git, a value from the
// environment). On Windows this goes through UTF-16, never through the ANSI
// code page that std::filesystem's narrow constructor uses; text that is
// not UTF-8 keeps each byte as one character there, so no name is lost.
std::filesystem::path path_from_utf8(std::string_view utf8);

#ifdef _WIN32
// UTF-8 to UTF-16; nothing when the text is not UTF-8 (never a guess).
std::optional<std::wstring> widen(std::string_view utf8);

// UTF-16 to UTF-8, without loss: a lone surrogate (Windows names may hold
// one) is written in the generalised three-byte form, which no UTF-8
// validator accepts, so callers that want text treat it as not text.
std::string narrow(std::wstring_view utf16);

// A path's text in UTF-8, without loss (see narrow).
std::string path_to_utf8(const std::filesystem::path& path);
#endif

}  // namespace yarvo::wide
