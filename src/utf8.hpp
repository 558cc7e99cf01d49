#pragma once
// Character-level UTF-8 reading for everything that measures or shows text
// (validation, encoding and lossy conversion live with the journal's UTF-8
// helpers, journal/utf8.hpp). A byte sequence that is not UTF-8 decodes, one
// maximal bad sequence at a time, to U+FFFD, so a broken text still has a
// definite length in characters.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace yarvo::utf8 {

inline constexpr char32_t replacement = 0xFFFD;

struct Decoded {
  char32_t cp;       // the character, or U+FFFD for a bad sequence
  std::size_t size;  // bytes taken from the input, at least 1
  bool valid;
};

// Decodes the character that starts at text[pos] (pos < text.size()). A bad
// sequence takes its maximal well-formed prefix, or one byte.
Decoded decode(std::string_view text, std::size_t pos);

// Number of characters, a bad sequence counting as one.
std::size_t count(std::string_view text);

// A path in its display form: its text, anything that is not UTF-8 replaced.
std::string from_path(const std::filesystem::path& path);

}  // namespace yarvo::utf8
