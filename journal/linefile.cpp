/*
 * Edits text files line by line while keeping the rest of their content as it was, and offers
 * helpers for lists and registry values. A text is parsed into lines plus a flag for the final
 * newline, searched by section and key, changed by insert or remove, and rendered again. The
 * search helpers return indexes into the lines, which a later insert or remove can shift.
 * write_back ends the path by turning the result into an operation, without touching the disk
 * itself.
 */
#include "journal/linefile.hpp"

#include <cassert>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace yarvo::journal {

// The final newline becomes a flag, not an extra empty line: "a\nb\n" gives a and b, while "\n"
// gives one empty line. Empty text gives no lines at all. Only \n splits, so a \r stays at the end
// of its line.
LineFile LineFile::parse(std::string_view text) {
  LineFile file;
  if (text.empty()) return file;
  if (text.back() == '\n') {
    file.trailing_newline = true;
    text.remove_suffix(1);
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      file.lines.emplace_back(text.substr(start));
      break;
    }
    file.lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return file;
}

std::string LineFile::render() const {
  // With no lines left the result is empty even if the newline flag is set, so removing the last
  // line does not leave a lone newline.
  if (lines.empty()) return {};
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) out += '\n';
    out += lines[i];
  }
  if (trailing_newline) out += '\n';
  return out;
}

// Returns true when appending had to end a previously unfinished last line. Inserting b at 1 after
// a lone "a" without newline renders "a\nb\n" and returns true. An insert further up leaves the
// flag alone.
bool LineFile::insert(std::size_t position, std::string line) {
  assert(position <= lines.size());
  bool fixed_newline = false;
  if (position == lines.size()) {
    fixed_newline = !lines.empty() && !trailing_newline;
    trailing_newline = true;
  }
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(position), std::move(line));
  return fixed_newline;
}

void LineFile::remove(std::size_t index) {
  // The assert vanishes in builds with NDEBUG, so the caller must pass a valid index.
  assert(index < lines.size());
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(index));
}

namespace linefile {

bool is_blank(std::string_view line) { return utf8::trim_white_space(line).empty(); }

std::optional<std::string_view> section_name(std::string_view line) {
  const std::string_view trimmed = utf8::trim_white_space(line);
  // The closing bracket must be the last character: " [ Net ] " names Net, "[Net] ; x" is no
  // header, and "[]" is a section with an empty name.
  if (trimmed.size() < 2 || trimmed.front() != '[' || trimmed.back() != ']') return std::nullopt;
  return utf8::trim_white_space(trimmed.substr(1, trimmed.size() - 2));
}

// Returns the header's index and the index just past the section; the first match wins. In the
// lines [a], x=1, [b], y=2, section a is (0, 2) and b is (2, 4).
std::optional<std::pair<std::size_t, std::size_t>> find_section(const std::vector<std::string>& lines,
                                                                std::string_view name) {
  for (std::size_t header = 0; header < lines.size(); ++header) {
    const auto found = section_name(lines[header]);
    if (!found || !text::names_equal(*found, name)) continue;
    std::size_t end = header + 1;
    while (end < lines.size() && !section_name(lines[end])) ++end;
    return std::make_pair(header, end);
  }
  return std::nullopt;
}

std::optional<std::pair<std::string_view, std::string_view>> parse_key_line(std::string_view line) {
  const std::string_view trimmed = utf8::trim_white_space(line);
  if (trimmed.empty() || trimmed.front() == '#' || trimmed.front() == ';' || trimmed.front() == '[') {
    return std::nullopt;
  }
  // Splits at the first equals sign, so "k = a=b" gives k and "a=b". Both parts are views into the
  // line and must not outlive it.
  const std::size_t eq = trimmed.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return std::make_pair(utf8::trim_white_space(trimmed.substr(0, eq)), utf8::trim_white_space(trimmed.substr(eq + 1)));
}

std::optional<std::size_t> find_key(const std::vector<std::string>& lines, std::size_t from, std::size_t to,
                                    std::string_view key) {
  // The result counts from the start of the file, not from `from`. A range end beyond the last
  // line is cut off there.
  for (std::size_t i = from; i < to && i < lines.size(); ++i) {
    const auto kv = parse_key_line(lines[i]);
    if (kv && text::names_equal(kv->first, key)) return i;
  }
  return std::nullopt;
}

std::string full_line(std::string_view line, std::string_view marker) {
  std::string out(line);
  if (!marker.empty()) {
    out += ' ';
    out += marker;
  }
  return out;
}

Op write_back(const std::filesystem::path& path, const LineFile& file, bool remove_when_empty) {
  // Without the flag, a file left with no lines is written as an empty file.
  if (remove_when_empty && file.lines.empty()) return op::RemoveFile{path};
  return op::WriteFile{path, file.render()};
}

// An absent or empty value has no elements, but empty elements inside a list are kept: "a;;b"
// gives a, an empty string and b, so join_list restores the text.
std::vector<std::string> split_list(const std::optional<std::string>& value, char32_t separator) {
  std::vector<std::string> elements;
  if (!value || value->empty()) return elements;
  std::string sep;
  utf8::append(sep, separator);
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = value->find(sep, start);
    if (end == std::string::npos) {
      elements.push_back(value->substr(start));
      break;
    }
    elements.push_back(value->substr(start, end - start));
    // The separator may take several bytes in UTF-8, so the search moves on by its encoded length.
    start = end + sep.size();
  }
  return elements;
}

std::string join_list(const std::vector<std::string>& elements, char32_t separator) {
  std::string sep;
  utf8::append(sep, separator);
  std::string out;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i != 0) out += sep;
    out += elements[i];
  }
  return out;
}

}  // namespace linefile

namespace plan {

void insert_front(std::vector<std::string>& elements, std::string text) {
  elements.insert(elements.begin(), std::move(text));
}

std::optional<std::size_t> position_of(const std::vector<std::string>& elements, std::string_view text) {
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (elements[i] == text) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> rposition_of(const std::vector<std::string>& elements, std::string_view text) {
  // Counts from size down to 1 and uses i - 1, because an unsigned index can never fall below zero
  // to end the loop. For a, b, a it finds 2 where position_of finds 0.
  for (std::size_t i = elements.size(); i > 0; --i) {
    if (elements[i - 1] == text) return i - 1;
  }
  return std::nullopt;
}

bool reg_value_eq(const RegValue& a, const RegValue& b) {
  if (a.type != b.type) return false;
  // Compares just the field that the type uses; a difference in the other one does not matter.
  return a.type == RegValue::Type::Dword ? a.number == b.number : a.text == b.text;
}

}  // namespace plan

}  // namespace yarvo::journal
