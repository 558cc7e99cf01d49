/*
 * Quotes a text byte by byte and escapes control characters so that the result stays on one line;
 * a path is quoted as its string.
 */
#include "journal/debug_text.hpp"

#include <fmt/format.h>

namespace yarvo::journal {

std::string debug_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  out += "\"";
  return out;
}

std::string debug(const std::filesystem::path& path) { return debug_text(path.string()); }

}  // namespace yarvo::journal
