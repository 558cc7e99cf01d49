#pragma once
// Small UTF-8 helpers the journal needs: validation, encoding one scalar,
// lossy decoding, and trimming Unicode white space.
#include <optional>
#include <string>
#include <string_view>

namespace yarvo::journal {

void append_utf8(std::string& out, char32_t c);
bool is_valid_utf8(std::string_view text);
// The one Unicode scalar the text holds, or none when it holds zero or more.
std::optional<char32_t> single_scalar(std::string_view text);
// The text with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// The text's scalars, every invalid sequence read as U+FFFD.
std::u32string decode_lossy(std::string_view bytes);
bool is_unicode_white_space(char32_t c);
// The text without Unicode white space at either end (invalid bytes are kept).
std::string_view trim_white_space(std::string_view text);

}  // namespace yarvo::journal
