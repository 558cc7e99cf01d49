#include "base/size.hpp"

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include "base/utf8.hpp"

namespace yarvo::size {

std::optional<std::uint64_t> parse(std::string_view text) {
  std::string s(utf8::trim_white_space(text));
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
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
  if (!(bytes >= 0) || bytes > static_cast<double>(max_bytes)) return std::nullopt;
  // Near the limit a double cannot tell 2^60 from the 128 numbers above it,
  // so the exact value decides there: the whole part times the factor, plus
  // whether any fraction is left.
  const std::string_view whole = number.substr(0, number.find('.'));
  const std::string_view fraction = whole.size() < number.size() ? number.substr(whole.size() + 1) : "";
  const auto exact_factor = static_cast<std::uint64_t>(factor);
  std::uint64_t whole_value = 0;
  if (!whole.empty()) {
    const auto [whole_end, whole_ec] = std::from_chars(whole.data(), whole.data() + whole.size(), whole_value);
    if (whole_ec != std::errc{} || whole_end != whole.data() + whole.size()) return std::nullopt;
  }
  if (whole_value > max_bytes / exact_factor) return std::nullopt;
  const bool has_fraction = fraction.find_first_not_of('0') != std::string_view::npos;
  if (whole_value * exact_factor == max_bytes && has_fraction) return std::nullopt;
  return static_cast<std::uint64_t>(std::round(bytes));
}

}  // namespace yarvo::size
