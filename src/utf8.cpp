/*
 * Steps through bytes as UTF-8 without ever failing: decode takes at least one byte even from a
 * bad sequence, so count, which adds up those sizes, reaches the end of any text. Paths do not
 * pass through decode here; they use the platform's conversion or the journal's lossy one.
 */
#include "utf8.hpp"

#include "journal/utf8.hpp"

namespace yarvo::utf8 {

Decoded decode(std::string_view text, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {b0, 1, true};

  std::size_t need = 0;
  char32_t cp = 0;
  // Bounds of the second byte; they rule out overlong forms, surrogates and
  // values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {replacement, 1, false};
  }

  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (pos + i >= text.size()) return {replacement, i, false};
    const auto b = static_cast<unsigned char>(text[pos + i]);
    const bool in_range = i == 1 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
    // The byte that breaks the sequence is not taken: E2 82 41 gives one replacement of 2 bytes,
    // and 41 is read next.
    if (!in_range) return {replacement, i, false};
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, i, true};
}

std::size_t count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) i += decode(text, i).size;
  return n;
}

std::string from_path(const std::filesystem::path& path) {
#ifdef _WIN32
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
#else
  return journal::lossy_utf8(path.native());
#endif
}

}  // namespace yarvo::utf8
