#pragma once
// Editing text inside something that already exists: a text file held as
// lines, ini sections and keys, separator-delimited lists, and the small
// comparisons the planners share.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "journal/op.hpp"
#include "journal/records.hpp"

namespace yarvo::journal {

// A text file as lines. Only LF separates lines: a CR stays in its line.
struct LineFile {
  std::vector<std::string> lines;
  bool trailing_newline = false;

  static LineFile parse(std::string_view text);
  std::string render() const;
  // Inserts before `position` (the end when it equals the line count) and
  // answers whether a line feed had to be added after the former last line.
  bool insert(std::size_t position, std::string line);
  void remove(std::size_t index);
};

namespace linefile {

// The name of a section header line ("[name]", trimmed), or none.
std::optional<std::string_view> section_name(std::string_view line);
// The first section whose name matches in any ASCII case: (header, end).
std::optional<std::pair<std::size_t, std::size_t>> find_section(const std::vector<std::string>& lines,
                                                                std::string_view name);
// The first key line in [from, to) whose key matches in any ASCII case.
std::optional<std::size_t> find_key(const std::vector<std::string>& lines, std::size_t from, std::size_t to,
                                    std::string_view key);
// The trimmed key and value of a key line, or none.
std::optional<std::pair<std::string_view, std::string_view>> parse_key_line(std::string_view line);
// The line an ensure_line change wants: the line, or the line, a blank and the marker.
std::string full_line(std::string_view line, std::string_view marker);
// RemoveFile when asked to and nothing is left, else WriteFile of the text.
Op write_back(const std::filesystem::path& path, const LineFile& file, bool remove_when_empty);

std::vector<std::string> split_list(const std::optional<std::string>& value, char32_t separator);
std::string join_list(const std::vector<std::string>& elements, char32_t separator);

bool is_blank(std::string_view line);

}  // namespace linefile

namespace plan {

void insert_front(std::vector<std::string>& elements, std::string text);
std::optional<std::size_t> position_of(const std::vector<std::string>& elements, std::string_view text);
std::optional<std::size_t> rposition_of(const std::vector<std::string>& elements, std::string_view text);
// Same type and the same value; a string and an expand_string never match.
bool reg_value_eq(const RegValue& a, const RegValue& b);

}  // namespace plan

}  // namespace yarvo::journal
