/*
 * Scans the text by code point for anything outside a small ASCII set, then copies it bare or byte
 * by byte inside quotes, so invalid UTF-8 passes through unchanged.
 */
#include "base/utf8.hpp"
#include "helper/shell.hpp"


namespace yarvo::shell {

namespace {

bool is_safe(char32_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '/': case '=': case ':': case ',': case '+': case '@': case '%':
      return true;
    default:
      return false;
  }
}

bool needs_quotes(std::string_view text) {
  // An empty word left bare would vanish from the command line.
  if (text.empty()) return true;
  for (std::size_t pos = 0; pos < text.size();) {
    auto d = utf8::decode(text, pos);
    if (!d.valid || !is_safe(d.cp)) return true;
    pos += d.size;
  }
  return false;
}

}  // namespace

std::string quote(std::string_view text) {
  if (!needs_quotes(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (char c : text) {
    // No escape works inside single quotes, so this closes them, adds \' and reopens: it's becomes
    // 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

}  // namespace yarvo::shell
