/*
 * Reads a TOML file whole into a string and words the faults found in it, with the line and carets
 * beneath. fault_text is given the parsed text again, picks the line through line_of and measures
 * it with utf8::count, because columns count characters and not bytes. The functions share no
 * state, so the caller has to keep the text for as long as a fault may be reported.
 */
#include "tomlread.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "utf8.hpp"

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
  // The limit counts what `out` already holds, since the file is appended to it. A longer file is
  // cut there without an error.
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

std::string_view line_of(std::string_view text, std::size_t number) {
  std::size_t begin = 0;
  for (std::size_t n = 1; n < number; ++n) {
    const std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) return {};
    begin = end + 1;
  }
  // Without a further newline find gives npos, and the huge count makes substr take the rest of
  // the text.
  std::string_view line = text.substr(begin, text.find('\n', begin) - begin);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::vector<Entry> entries_in_file_order(const toml::table& table) {
  std::vector<Entry> entries;
  // The entries point into `table`, so they hold only while it lives unchanged.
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

std::string fault_text(const toml::source_region& at, std::string_view message, std::string_view text) {
  if (at.begin.line == 0) return std::string(message);
  const std::string_view line = line_of(text, at.begin.line);
  const std::size_t column = std::max<std::size_t>(at.begin.column, 1);
  const std::size_t line_chars = utf8::count(line);
  std::size_t width = 1;
  // A region within one line gets its own length: columns 5 to 8 give 3 carets. Any other is
  // marked to the end of the line: from column 5 of 10 characters, 6 carets.
  if (at.end.line == at.begin.line && at.end.column > column) {
    width = at.end.column - column;
  } else if (line_chars >= column) {
    width = line_chars - column + 1;
  }
  const std::string gutter(std::to_string(at.begin.line).size(), ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}{}\n{}", at.begin.line, column,
                     gutter, at.begin.line, line, gutter, std::string(column - 1, ' '), std::string(width, '^'),
                     message);
}

}  // namespace yarvo::tomlread
