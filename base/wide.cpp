/*
 * Converts between UTF-8 text and filesystem paths. On Windows, where paths hold UTF-16, widen
 * refuses bad input, narrow accepts whatever it is given, and path_from_utf8 falls back to one
 * wide character per byte when widen refuses. Elsewhere path_from_utf8 hands the bytes over as
 * they are.
 */
#include "base/wide.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace yarvo::wide {

#ifdef _WIN32

std::optional<std::wstring> widen(std::string_view utf8) {
  // MultiByteToWideChar fails on a length of 0, which would make empty text look invalid.
  if (utf8.empty()) return std::wstring();
  const int size = static_cast<int>(utf8.size());
  // The first call measures and the second fills. The flag makes bad bytes an error instead of
  // letting them turn into U+FFFD.
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, out.data(), n) != n)
    return std::nullopt;
  return out;
}

std::string narrow(std::wstring_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t c = static_cast<char16_t>(utf16[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size()) {
      const char32_t low = static_cast<char16_t>(utf16[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // A pair joins two ten-bit halves: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // An unpaired surrogate lands here too: D800 becomes ED A0 80, which is not valid UTF-8.
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::filesystem::path path_from_utf8(std::string_view utf8) {
  if (auto wide = widen(utf8)) return std::filesystem::path(std::move(*wide));
  // Not UTF-8: keep every byte visible rather than lose the name; such a
  // path names no file the tool made.
  std::wstring bytes;
  // unsigned char keeps byte FF at U+00FF; a signed char would be sign-extended.
  for (unsigned char c : utf8) bytes += static_cast<wchar_t>(c);
  return std::filesystem::path(std::move(bytes));
}

std::string path_to_utf8(const std::filesystem::path& path) { return narrow(path.native()); }

#else

std::filesystem::path path_from_utf8(std::string_view utf8) { return std::filesystem::path(std::string(utf8)); }

#endif

}  // namespace yarvo::wide
