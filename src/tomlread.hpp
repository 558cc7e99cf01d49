#pragma once
// What the tool's strict TOML readers (config.toml, yarvo.toml) share: the
// capped whole-file read, the document's entries in the order they are
// written, the parser's own words for a syntax fault, and the reader's text
// that shows where a fault lies.
//
// Both files are read alike: TOML 1.0, the reader's released grammar.
#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <toml++/toml.h>
#include <utility>
#include <vector>

namespace yarvo::tomlread {

// Reads the file into `out`, at most `limit` bytes of it; the error is the
// system's.
std::error_code read_file(const std::filesystem::path& path, std::string& out,
                          std::size_t limit = std::numeric_limits<std::size_t>::max());

// The text of line `number` (counted from 1) without its line end; empty past
// the last line.
std::string_view line_of(std::string_view text, std::size_t number);

// A table's entries in file order (the document keeps its keys sorted by
// name, while refusals must follow the file).
using Entry = std::pair<const toml::key*, const toml::node*>;
std::vector<Entry> entries_in_file_order(const toml::table& table);

// The parser's description of a syntax fault without its
// "Error while parsing ...: " lead.
std::string syntax_message(std::string_view description);

// The reader's text for a fault: with a known position (line above 0)
//   TOML parse error at line L, column C
//     |
//   L | the offending line
//     |     ^^^
//   message
// with carets under the region on its first line (at least one); without a
// position, the message alone. Columns count characters, from 1.
std::string fault_text(const toml::source_region& at, std::string_view message, std::string_view text);

}  // namespace yarvo::tomlread
