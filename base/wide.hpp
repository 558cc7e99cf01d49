#pragma once
// The tool keeps text in UTF-8; Windows speaks UTF-16. These convert at that
// boundary and nowhere else. Windows only.
#ifdef _WIN32
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace yarvo::wide {

// UTF-8 to UTF-16; nothing when the text is not UTF-8 (never a guess).
std::optional<std::wstring> widen(std::string_view utf8);

// UTF-16 to UTF-8, without loss: a lone surrogate (Windows names may hold
// one) is written in the generalised three-byte form, which no UTF-8
// validator accepts, so callers that want text treat it as not text.
std::string narrow(std::wstring_view utf16);

// A path from UTF-8 text and back, through the native wide form (the
// narrow std::filesystem conversions go through the ANSI code page).
std::filesystem::path path_from_utf8(std::string_view utf8);
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace yarvo::wide
#endif
