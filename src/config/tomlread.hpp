#pragma once
// What the tool's strict TOML readers (config.toml, yarvo.toml) share: the
// capped whole-file read, the document's entries in the order they are
// written, the parser's own words for a syntax fault, and the reader's text
// that shows where a fault lies.
//
// Both files are read alike: TOML 1.1 (see CMakeLists.txt for the switch).
#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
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

// The deepest nesting a document may have: table header segments, dotted key
// segments, arrays and inline tables counted together. The TOML library
// recurses once a level, so a 64 KiB line of dotted keys would otherwise
// overflow the stack.
inline constexpr std::size_t kMaxNesting = 128;

// Where the text first nests deeper than kMaxNesting, found by a scan that
// needs no parse: none when it stays within the bound.
std::optional<toml::source_position> too_deep(std::string_view text);

// toml::parse behind the nesting bound: a text that nests too deep throws the
// library's parse_error, positioned where the bound was passed, so every
// caller reports it as it reports any other syntax fault. Every TOML text the
// tool reads goes through here.
toml::table parse(std::string_view text);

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
