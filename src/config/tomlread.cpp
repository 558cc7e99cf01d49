#include "base/utf8.hpp"
#include "config/tomlread.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>


namespace yarvo::tomlread {

namespace fs = std::filesystem;

std::error_code read_file(const fs::path& path, std::string& out, std::size_t limit) {
#ifdef _WIN32
  std::FILE* file = ::_wfopen(path.c_str(), L"rb");
#else
  std::FILE* file = std::fopen(path.c_str(), "rbe");
#endif
  if (!file) return {errno, std::generic_category()};
  std::error_code ec;
  char buffer[65536];
  while (out.size() < limit) {
    const std::size_t want = std::min(sizeof buffer, limit - out.size());
    const std::size_t n = std::fread(buffer, 1, want, file);
    out.append(buffer, n);
    if (n < want) {
      if (std::ferror(file)) ec = {errno, std::generic_category()};
      break;
    }
  }
  std::fclose(file);
  return ec;
}

std::optional<toml::source_position> too_deep(std::string_view text) {
  // Only what opens a level is counted: a "." between key segments, "[" and
  // "{" outside strings and comments. A "." inside a value (a float, a
  // time) is no level, so the scan knows whether it is at a key: at a line's
  // start outside brackets, in a table header, and after "{" or "," inside
  // an inline table, up to the "=".
  // Open brackets of values, innermost last, each with the dots of the key
  // that holds it (a.b = { ... } is two levels deeper inside).
  std::vector<std::pair<char, std::size_t>> open;
  std::size_t held = 0;       // the dots those keys hold together
  std::size_t header = 0;     // levels of the last table header
  std::size_t key_dots = 0;   // dots of the key being read
  bool at_key = true;
  bool in_header = false;
  std::size_t line = 1;
  std::size_t line_start = 0;
  const auto at = [&](std::size_t i) {
    return toml::source_position{static_cast<toml::source_index>(line),
                                 static_cast<toml::source_index>(utf8::count(text.substr(line_start, i - line_start)) + 1)};
  };
  const auto depth = [&] { return (in_header ? 0 : header) + held + key_dots + open.size(); };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
      line_start = i + 1;
      if (open.empty() || open.back().first == '[') {
        // A new line outside an inline table starts a key when no array is open.
        at_key = open.empty();
      }
      key_dots = 0;
      continue;
    }
    if (c == '#') {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      // A string: multi-line when the quote comes three times.
      const bool multi = text.substr(i, 3) == std::string(3, c);
      const std::string_view close = multi ? std::string_view(c == '"' ? "\"\"\"" : "\'\'\'") : std::string_view(&text[i], 1);
      std::size_t j = i + (multi ? 3 : 1);
      for (; j < text.size(); ++j) {
        if (c == '"' && text[j] == '\\') {
          ++j;
          if (j < text.size() && text[j] == '\n') {
            ++line;
            line_start = j + 1;
          }
          continue;
        }
        if (text[j] == '\n') {
          if (!multi) break;
          ++line;
          line_start = j + 1;
          continue;
        }
        if (text.substr(j, close.size()) == close) break;
      }
      // A multi-line string may end in up to two more quotes.
      i = j + close.size() - 1;
      if (multi) {
        while (i + 1 < text.size() && text[i + 1] == c) ++i;
      }
      continue;
    }
    if (at_key || in_header) {
      if (c == '.') {
        ++key_dots;
        if (depth() > kMaxNesting) return at(i);
        continue;
      }
      if (c == '=' && !in_header) {
        at_key = false;
        continue;
      }
    }
    if (c == '[' && open.empty() && at_key && key_dots == 0) {
      // A table header: "[" or "[[" at the start of a key line.
      in_header = true;
      if (i + 1 < text.size() && text[i + 1] == '[') ++i;
      continue;
    }
    if (c == ']' && in_header) {
      if (i + 1 < text.size() && text[i + 1] == ']') ++i;
      in_header = false;
      header = key_dots + 1;
      key_dots = 0;
      at_key = false;  // nothing but a comment may follow on this line
      continue;
    }
    if (c == '[' || c == '{') {
      open.emplace_back(c, key_dots);
      held += key_dots;
      key_dots = 0;
      if (depth() > kMaxNesting) return at(i);
      at_key = c == '{';
      continue;
    }
    if ((c == ']' || c == '}') && !open.empty()) {
      held -= open.back().second;
      open.pop_back();
      at_key = false;
      key_dots = 0;
      continue;
    }
    if (c == ',' && !open.empty()) {
      at_key = open.back().first == '{';
      key_dots = 0;
    }
  }
  return std::nullopt;
}

toml::table parse(std::string_view text) {
  if (const auto where = too_deep(text)) {
    throw toml::parse_error(fmt::format("keys, tables and values nested deeper than {} levels", kMaxNesting).c_str(),
                            *where);
  }
  return toml::parse(text);
}

std::string_view line_of(std::string_view text, std::size_t number) {
  std::size_t begin = 0;
  for (std::size_t n = 1; n < number; ++n) {
    const std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) return {};
    begin = end + 1;
  }
  std::string_view line = text.substr(begin, text.find('\n', begin) - begin);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::vector<Entry> entries_in_file_order(const toml::table& table) {
  std::vector<Entry> entries;
  for (auto&& [key, value] : table) entries.emplace_back(&key, &value);
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    const auto& x = a.first->source().begin;
    const auto& y = b.first->source().begin;
    return x.line != y.line ? x.line < y.line : x.column < y.column;
  });
  return entries;
}

std::string syntax_message(std::string_view description) {
  constexpr std::string_view lead = "Error while parsing ";
  if (const auto colon = description.find(": "); description.starts_with(lead) && colon != std::string_view::npos) {
    description.remove_prefix(colon + 2);
  }
  return std::string(description);
}

namespace {

// The byte offset of character `n` (counted from 0) of the line.
std::size_t char_offset(std::string_view line, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < line.size(); ++i) pos += utf8::decode(line, pos).size;
  return pos;
}

}  // namespace

std::string fault_text(const toml::source_region& at, std::string_view message, std::string_view text) {
  if (at.begin.line == 0) return std::string(message);
  std::string_view line = line_of(text, at.begin.line);
  std::size_t column = std::max<std::size_t>(at.begin.column, 1);
  std::size_t line_chars = utf8::count(line);
  std::size_t width = 1;
  if (at.end.line == at.begin.line && at.end.column > column) {
    width = at.end.column - column;
  } else if (line_chars >= column) {
    width = line_chars - column + 1;
  }
  // A line longer than a screen is shown as the stretch around the fault,
  // marked "...", so that the message after it is never lost to the
  // console's length limit.
  constexpr std::size_t kShown = 120;
  std::string lead, tail;
  if (line_chars > kShown) {
    const std::size_t first = column > kShown / 2 ? std::min(column - kShown / 2, line_chars - kShown + 1) : 1;
    const std::size_t begin = char_offset(line, first - 1);
    line = line.substr(begin, char_offset(line.substr(begin), kShown));
    if (first > 1) lead = "...";
    if (first - 1 + kShown < line_chars) tail = "...";
    column = column - first + 1;
    line_chars = kShown;
    width = std::min(width, line_chars - std::min(line_chars, column - 1));
    width = std::max<std::size_t>(width, 1);
    column += lead.size();
  }
  const std::string gutter(std::to_string(at.begin.line).size(), ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}{}{}\n{} | {}{}\n{}", at.begin.line,
                     std::max<std::size_t>(at.begin.column, 1), gutter, at.begin.line, lead, line, tail, gutter,
                     std::string(column - 1, ' '), std::string(width, '^'), message);
}

}  // namespace yarvo::tomlread
