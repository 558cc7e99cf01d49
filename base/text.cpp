/*
 * Folds, compares, splits and parses text by its ASCII bytes, and rewrites outside text for
 * display. key_values builds on split and on the white space trimming of utf8, while sanitize
 * walks the text line by line and reads characters with utf8::decode. split returns views into its
 * input, but key_values copies keys and values, so its table may outlive the answer.
 */
#include "base/text.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace yarvo::text {

namespace {

constexpr std::string_view kJoiner = "\n  | ";
constexpr std::string_view kTruncated = " ... (truncated)";
constexpr std::size_t kLimit = 4096;

bool is_replaced(char32_t c) {
  // Line feeds do not reach this test, since sanitize cuts lines at them. A carriage return inside
  // a line does, and becomes "?".
  if (c < 0x20) return c != '\t';
  return (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) ||
         c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

constexpr char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool all_digits(std::string_view text) { return std::all_of(text.begin(), text.end(), is_digit); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = fold(c);
  return out;
}

bool names_equal(std::string_view a, std::string_view b) {
  // The size test must come first: std::equal reads as many bytes from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return fold(x) == fold(y); });
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

std::string sanitize(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kLimit * 2) + 16);
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t lf = text.find('\n', pos);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::size_t content_end = end;
    // A carriage return is dropped just when it stands directly before the line feed, so CRLF and
    // LF texts come out alike.
    if (lf != std::string_view::npos && content_end > pos && text[content_end - 1] == '\r') --content_end;

    // count includes line ends, so it is already 1 after an empty first line and the joiner is
    // still written. A line feed at the very end adds no joiner, because the loop stops there.
    if (count != 0) out += kJoiner;
    for (std::size_t i = pos; i < content_end;) {
      const utf8::Decoded d = utf8::decode(text, i);
      if (++count > kLimit) {
        out += kTruncated;
        return out;
      }
      if (!d.valid) {
        out += "\xEF\xBF\xBD";
      } else if (is_replaced(d.cp)) {
        out += '?';
      } else {
        out.append(text.substr(i, d.size));
      }
      i += d.size;
    }
    ++count;  // the line end, never compared with the limit
    pos = lf == std::string_view::npos ? text.size() : lf + 1;
  }
  return out;
}

KeyValues key_values(std::string_view answer, Blanks blanks) {
  KeyValues table;
  for (std::string_view line : split(answer, '\n')) {
    if (blanks == Blanks::AroundLine) line = utf8::trim_white_space(line);
    // Only the first "=" splits: "a=b=c" gives the key "a" and the value "b=c".
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    if (blanks == Blanks::AroundKeyAndValue) {
      key = utf8::trim_white_space(key);
      value = utf8::trim_white_space(value);
    }
    table.insert_or_assign(std::string(key), std::string(value));
  }
  return table;
}

}  // namespace yarvo::text
