#pragma once
// A strict JSON reader for the journal's records. nlohmann's DOM keeps only
// the last of two equal keys and turns 420.0 into a number like 420, so the
// records are read from this tree instead: it keeps every member in order
// (duplicates included) and remembers what kind of number each was.
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace yarvo::journal::json {

struct Member;

struct Value {
  enum class Kind { Null, Bool, Unsigned, Negative, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_number = 0;
  std::int64_t negative_number = 0;
  std::string text;  // a string's text, or a float's source text
  std::vector<Value> items;
  std::vector<Member> members;
};

struct Member {
  std::string key;
  Value value;
};

// Parses exactly one JSON value; only space, tab, CR and LF may surround it.
// The error is the parser's message.
base::Result<Value, std::string> parse(std::string_view text);

// A message of the JSON library without its "[json.exception.…] " prefix.
std::string library_message(const std::exception& error);

// How a value is named in "invalid type: {}, expected {}" messages:
// null, boolean `true`, integer `5`, floating point `1.5`, string "x",
// sequence, map.
std::string describe(const Value& value);

}  // namespace yarvo::journal::json
