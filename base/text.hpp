#pragma once
// Text helpers: ASCII case folding, digit tests and splitting (they look at
// ASCII bytes only, so UTF-8 text passes through unchanged), and the
// sanitiser that makes outside text safe to show.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace yarvo::text {

inline constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline constexpr bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline constexpr bool is_ascii_alnum(char c) { return is_digit(c) || is_ascii_letter(c); }

// True when every byte is a decimal digit (also for the empty text).
bool all_digits(std::string_view text);

// The text with ASCII letters lower-cased; other bytes unchanged.
std::string ascii_lower(std::string_view text);

// True when two names are equal with ASCII letters folded; every other byte
// must be identical.
bool names_equal(std::string_view a, std::string_view b);

// The pieces between separators: n separators give n + 1 pieces, empty ones
// included. The pieces point into `text`.
std::vector<std::string_view> split(std::string_view text, char separator);

// A helper's answer as key=value lines: the key is what stands before a
// line's first "=", the value what follows it. Lines without "=" are
// skipped; the last line of a key wins; keys compare exactly.
using KeyValues = std::map<std::string, std::string, std::less<>>;

// Where the Unicode white space around a key and its value goes.
enum class Blanks {
  // Trimmed off both ends of each line only: a blank beside "=" stays part
  // of the key or the value, so " cores = 4" names no "cores".
  AroundLine,
  // Trimmed off the key and off the value: " cores = 4" is cores=4.
  AroundKeyAndValue,
};

KeyValues key_values(std::string_view answer, Blanks blanks);

// Makes a text safe and bounded for one message: control and
// bidirectional-format characters become "?", later lines continue after
// "\n  | ", and text past 4096 characters is cut with " ... (truncated)".
// Bytes that are not UTF-8 show as U+FFFD, one per bad sequence.
std::string sanitize(std::string_view text);

}  // namespace yarvo::text
