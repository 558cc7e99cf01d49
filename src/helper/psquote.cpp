/*
 * Wraps text as a PowerShell literal, decoding UTF-8 so that typographic single quotes are doubled
 * too.
 */
#include "base/utf8.hpp"
#include "helper/psquote.hpp"


namespace yarvo::psquote {

namespace {

bool is_single_quote(char32_t c) { return c == 0x27 || (c >= 0x2018 && c <= 0x201B); }

}  // namespace

std::string ps_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (std::size_t pos = 0; pos < text.size();) {
    auto d = utf8::decode(text, pos);
    auto character = text.substr(pos, d.size);
    out += character;
    // Undecodable bytes are copied once, unchanged; it's becomes 'it''s'.
    if (d.valid && is_single_quote(d.cp)) out += character;
    pos += d.size;
  }
  out += '\'';
  return out;
}

}  // namespace yarvo::psquote
