/*
 * Reads a size in passes over its own upper-cased copy of the text: the byte suffix goes first,
 * then one unit letter becomes a power of 1024, and the rest must be a plain decimal. A text that
 * fails a pass gives nullopt, so a caller never sees a half-read number.
 */
#include "needs.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include "journal/utf8.hpp"

namespace yarvo::needs {

std::optional<std::uint64_t> parse_size(std::string_view text) {
  std::string s(journal::trim_white_space(text));
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // "1.5GIB" becomes "1.5G" and "10B" becomes "10"; a lone "B" or "IB" leaves nothing and is
  // refused below.
  if (s.size() >= 2 && s.ends_with("IB")) {
    s.resize(s.size() - 2);
  } else if (s.ends_with('B')) {
    s.pop_back();
  }
  if (s.empty()) return std::nullopt;

  double factor = 1;
  switch (s.back()) {
    case 'K': factor = 0x1p10; break;
    case 'M': factor = 0x1p20; break;
    case 'G': factor = 0x1p30; break;
    case 'T': factor = 0x1p40; break;
    default:
      if (s.back() < '0' || s.back() > '9') return std::nullopt;
  }
  std::string_view number(s);
  if (factor != 1) number.remove_suffix(1);
  if (number.empty()) return std::nullopt;
  // Only digits and points reach the number reader: it would otherwise take
  // signs, exponents, "inf" and hexadecimal forms.
  for (char c : number) {
    if ((c < '0' || c > '9') && c != '.') return std::nullopt;
  }
  double value = 0;
  const auto [end, ec] =
      std::from_chars(number.data(), number.data() + number.size(), value, std::chars_format::fixed);
  if (ec != std::errc{} || end != number.data() + number.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  const double bytes = value * factor;
  // Tested before the cast, because converting a double outside the integer's range is undefined.
  // "1.5K" passes as 1536 and "1048576T" is exactly the limit.
  if (!(bytes >= 0) || bytes > static_cast<double>(max_size)) return std::nullopt;
  return static_cast<std::uint64_t>(std::round(bytes));
}

}  // namespace yarvo::needs
