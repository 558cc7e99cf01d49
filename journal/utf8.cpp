/*
 * Reads and writes UTF-8 one scalar at a time. decode_one is the shared strict decoder, and its
 * callers drop the bytes it reports and repeat. Where it fails, validation fails, trimming stops
 * and keeps the bytes, and the lossy functions ask invalid_length how much to skip for one U+FFFD.
 * decode_one and invalid_length read the first byte unchecked, so callers test for empty text
 * first.
 */
#include "journal/utf8.hpp"

namespace yarvo::journal {

namespace {

// Decodes one well-formed scalar at the front of the text; none for an
// invalid or truncated sequence. `length` receives the bytes taken.
std::optional<char32_t> decode_one(std::string_view text, std::size_t& length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    length = 1;
    return b0;
  }
  std::size_t n;
  char32_t c;
  char32_t min;
  if ((b0 & 0xe0) == 0xc0) {
    // min is the smallest scalar that needs this many bytes; C0 80 decodes to 0, below 0x80, and
    // is refused as overlong.
    n = 2, c = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    n = 3, c = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    n = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < n) return std::nullopt;
  for (std::size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
    c = (c << 6) | (byte(i) & 0x3f);
  }
  // Well-shaped bytes can still miss the scalar range: ED A0 80 yields the surrogate 0xD800.
  if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return std::nullopt;
  length = n;
  return c;
}

// Length of the longest prefix of an invalid sequence that a decoder would
// consume as one replacement (at least one byte).
std::size_t invalid_length(std::string_view text) {
  const unsigned char b0 = static_cast<unsigned char>(text[0]);
  std::size_t n = (b0 & 0xe0) == 0xc0 ? 2 : (b0 & 0xf0) == 0xe0 ? 3 : (b0 & 0xf8) == 0xf0 ? 4 : 1;
  // Starting at 1 keeps the callers' loops moving even for a stray byte. E2 82 followed by 41
  // returns 2, so the letter A survives after one replacement.
  std::size_t i = 1;
  while (i < n && i < text.size() && (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) ++i;
  return i;
}

}  // namespace

// c must be a Unicode scalar, since nothing here checks it. U+00E9 becomes C3 A9: 0xE9 >> 6 is 3,
// and its low six bits are 0x29.
void append_utf8(std::string& out, char32_t c) {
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

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    std::size_t length = 0;
    if (!decode_one(text, length)) return false;
    text.remove_prefix(length);
  }
  return true;
}

std::optional<char32_t> single_scalar(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t length = 0;
  const auto c = decode_one(text, length);
  // Leftover bytes mean more than one scalar, so a letter followed by a combining accent gives
  // none.
  if (!c || length != text.size()) return std::nullopt;
  return c;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t length = 0;
    if (const auto c = decode_one(bytes, length)) {
      out.append(bytes.substr(0, length));
    } else {
      length = invalid_length(bytes);
      append_utf8(out, 0xfffd);
    }
    bytes.remove_prefix(length);
  }
  return out;
}

std::u32string decode_lossy(std::string_view bytes) {
  std::u32string out;
  while (!bytes.empty()) {
    std::size_t length = 0;
    if (const auto c = decode_one(bytes, length)) {
      out += *c;
    } else {
      length = invalid_length(bytes);
      out += char32_t{0xfffd};
    }
    bytes.remove_prefix(length);
  }
  return out;
}

// Zero-width characters such as U+200B and U+FEFF are not in the set, so trimming stops at them.
bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The result is a view into the caller's bytes and is valid only as long as they are.
std::string_view trim_white_space(std::string_view text) {
  // From the front: take scalars while they are white space.
  while (!text.empty()) {
    std::size_t length = 0;
    const auto c = decode_one(text, length);
    if (!c || !is_unicode_white_space(*c)) break;
    text.remove_prefix(length);
  }
  // From the back: find the start of the last scalar (at most 4 bytes back).
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    std::size_t length = 0;
    const auto c = decode_one(text.substr(start), length);
    // The length test stops at stray continuation bytes: for 20 80 the step back lands on the
    // space, which covers one byte of two, so both stay.
    if (!c || start + length != text.size() || !is_unicode_white_space(*c)) break;
    text.remove_suffix(length);
  }
  return text;
}

}  // namespace yarvo::journal
