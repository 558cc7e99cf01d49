#pragma once
// UTF-8 for everything that validates, measures, converts or shows text. One
// decoder reads it: a byte sequence that is not UTF-8 decodes, one maximal
// bad sequence at a time (its longest prefix that could still begin a
// character, or one byte), to U+FFFD, so a broken text still has a definite
// length in characters and converts the same way everywhere.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace yarvo::utf8 {

inline constexpr char32_t replacement = 0xFFFD;

struct Decoded {
  char32_t cp;       // the character, or U+FFFD for a bad sequence
  std::size_t size;  // bytes taken from the input, at least 1
  bool valid;
};

// Decodes the character that starts at text[pos] (pos < text.size()).
Decoded decode(std::string_view text, std::size_t pos);

// Number of characters, a bad sequence counting as one.
std::size_t count(std::string_view text);

// Appends the UTF-8 form of one Unicode scalar.
void append(std::string& out, char32_t c);

bool is_valid(std::string_view text);

// The one Unicode scalar the text holds, or none when it holds zero or more.
std::optional<char32_t> single_scalar(std::string_view text);

// The text with every bad sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);

// The text's scalars, every bad sequence read as U+FFFD.
std::u32string decode_lossy(std::string_view bytes);

// A path in its display form: its text, anything that is not UTF-8 replaced.
std::string from_path(const std::filesystem::path& path);

bool is_white_space(char32_t c);

// The text without Unicode white space at either end (bad bytes are kept).
std::string_view trim_white_space(std::string_view text);

}  // namespace yarvo::utf8
