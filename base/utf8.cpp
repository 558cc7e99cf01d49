/*
 * Decodes, checks, counts, converts and trims UTF-8, with decode as the one reader behind these
 * jobs. decode reports at least one byte taken even for bad input, and the loops that step by its
 * size need that to end. Most walk forward from the start; trim_white_space also works inwards
 * from the back. append goes the other way, from a scalar to bytes.
 */
#include "base/utf8.hpp"

#ifdef _WIN32
#include "base/wide.hpp"
#endif

namespace yarvo::utf8 {

Decoded decode(std::string_view text, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {b0, 1, true};

  std::size_t need = 0;
  char32_t cp = 0;
  // Bounds of the second byte; they rule out overlong forms, surrogates and
  // values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could begin only overlong forms, F5 and up only values above U+10FFFF, and 80 to BF
  // are continuation bytes, so none of them may start a character.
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
    // The byte that does not fit is left for the next call, as it may begin a character: E2 82 41
    // is one bad sequence of two bytes, then "A".
    if (!in_range) return {replacement, i, false};
    // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, i, true};
}

std::size_t count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) i += decode(text, i).size;
  return n;
}

// There is no range check here: c must not be a surrogate or above U+10FFFF. U+FFFD takes the
// three-byte branch and gives EF BF BD.
void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

bool is_valid(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode(text, pos);
    if (!d.valid) return false;
    pos += d.size;
  }
  return true;
}

std::optional<char32_t> single_scalar(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const Decoded d = decode(text, 0);
  if (!d.valid || d.size != text.size()) return std::nullopt;
  return d.cp;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Decoded d = decode(bytes, pos);
    if (d.valid) {
      out.append(bytes.substr(pos, d.size));
    } else {
      append(out, replacement);
    }
    pos += d.size;
  }
  return out;
}

std::u32string decode_lossy(std::string_view bytes) {
  std::u32string out;
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Decoded d = decode(bytes, pos);
    out += d.cp;
    pos += d.size;
  }
  return out;
}

std::string from_path(const std::filesystem::path& path) {
#ifdef _WIN32
  // narrow writes an unpaired surrogate as three bytes that decode rejects one at a time, so it
  // shows as three U+FFFD.
  return lossy(wide::narrow(path.native()));
#else
  return lossy(path.native());
#endif
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const Decoded d = decode(text, 0);
    if (!d.valid || !is_white_space(d.cp)) break;
    text.remove_prefix(d.size);
  }
  // From the back: the last character starts at most 3 bytes before the end.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    const Decoded d = decode(text, start);
    // The decoded character must reach the very end. For a space followed by a stray 0x80, start
    // steps back to the space, whose size of 1 falls short of 2, so both bytes are kept.
    if (!d.valid || start + d.size != text.size() || !is_white_space(d.cp)) break;
    text.remove_suffix(d.size);
  }
  return text;
}

}  // namespace yarvo::utf8
