#pragma once
// The one strict reader of the tool's JSON files. nlohmann's DOM parser keeps
// the last of two equal keys without a word, which would let a hand-edited
// file silently mean something else, so every record is read through here:
// the text is parsed (through nlohmann's SAX interface) into a small tree that
// keeps every member in order with its position, and typed decoders then walk
// that tree with the rules below.
//
// - A record reads from an object (members in any order, unknown members
//   skipped, a known member given twice refused, the first missing required
//   member refused when the object closes) or from an array of its fields in
//   order.
// - A map keeps the last value of a repeated key.
// - Every failure is one message plus the line and column where reading
//   stopped; the texts follow the usual wording of typed JSON readers
//   ("missing field `port`", "invalid type: string \"x\", expected an
//   integer from 0 to 65535"); what is expected is said in a user's words,
//   never as a type of the code.
//
// The change journal reads its records from the same tree (`parse`) with
// decoders of its own and its own texts (Texts::Journal).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace yarvo::jsonstrict {

// Why reading stopped. `line` is 1-based; `column` counts the bytes read on
// that line, so it is the column of the last byte read (0 right after a line
// feed). Line 0 means that no position is known.
struct ReadError {
  std::string message;
  std::uint64_t line = 0;
  std::uint64_t column = 0;

  // "<message> at line L column C", or the message alone without a position.
  std::string text() const;
};

// Whose wording a failure takes. Tool: the tool's files, every failure with
// the line and column where reading stopped. Journal: the change journal's
// records, which name no position of ours: a syntax error (text after the
// value included) is the JSON library's own text, with its "parse error at
// line L, column C" lead-in, and a string is shown as JSON writes it.
enum class Texts { Tool, Journal };

// Deepest nesting of arrays and objects accepted anywhere in a document,
// skipped members included; deeper input is refused rather than recursed into.
inline constexpr std::size_t kMaxDepth = 128;

struct Member;

// One JSON value of a parsed document.
class Value {
 public:
  enum class Kind { Null, Bool, Unsigned, Negative, Float, String, Array, Object };

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool boolean() const { return bool_; }
  std::uint64_t unsigned_number() const { return unsigned_; }
  // The decoded string, or the number's text as written for Negative and Float.
  const std::string& text() const { return text_; }
  const std::vector<Value>& items() const { return items_; }
  // Object members in document order, repeats included.
  const std::vector<Member>& members() const { return members_; }

  // How this value is named in an "invalid type" message: `null`,
  // "boolean `true`", "string \"x\"", "integer `5`", "floating point `2.5`",
  // "sequence", "map".
  std::string describe(Texts texts = Texts::Tool) const;

  // Bytes consumed when reading had got to the point reported for this value:
  // the end of a scalar, the opening bracket of an array or object.
  std::size_t offset() const { return offset_; }
  // Bytes consumed when the closing bracket of an array or object was read.
  std::size_t end_offset() const { return end_offset_; }

 private:
  friend class TreeBuilder;
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::uint64_t unsigned_ = 0;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
  std::size_t offset_ = 0;
  std::size_t end_offset_ = 0;
};

struct Member {
  std::string key;
  std::size_t key_end = 0;  // bytes consumed when the key had been read
  Value value;
};

// Reads `text` as one JSON value with nothing but space, tab, line feed and
// carriage return after it, and hands the value to `decode`. A syntax error,
// nesting deeper than kMaxDepth, a failure raised by `decode` through the
// helpers below, or text after the value ("trailing characters") is returned;
// nothing else escapes.
std::optional<ReadError> read(std::string_view text, const std::function<void(const Value&)>& decode);

// Parses `text` into a tree without decoding it, for readers that walk the
// tree with rules of their own. Only space, tab, line feed and carriage
// return may surround the value.
base::Result<Value, ReadError> parse(std::string_view text, Texts texts);

// The problem named by one of nlohmann's exception texts, without its
// "[json.exception...]" tag and "parse error at line L, column C: " lead-in
// (writers use it for the JSON writer's own failures).
std::string library_message(std::string_view what);

// Raising a failure from inside a decoder given to `read`. Each ends the read
// with the message positioned at the offset given.
[[noreturn]] void fail_at(std::size_t offset, std::string message);
[[noreturn]] void invalid_type(const Value& value, std::string_view expected);
[[noreturn]] void invalid_value(const Value& value, std::string_view expected);

// Scalars. `expected` texts say what would have been read: "a string",
// "a boolean", "an integer from 0 to 65535".
std::string read_string(const Value& value);
bool read_bool(const Value& value);
// A non-negative integer without fraction or exponent, at most `max`. A
// negative number is "invalid value", a fraction or an exponent "invalid
// type"; a number past `max` is "invalid value", or "invalid type" where the
// record's readers take it for a number that is no integer of theirs at all
// (CMake's replies).
enum class TooLarge { InvalidValue, InvalidType };
std::uint64_t read_unsigned(const Value& value, std::uint64_t max, std::string_view expected,
                            TooLarge too_large = TooLarge::InvalidValue);
inline std::uint16_t read_u16(const Value& value) {
  return static_cast<std::uint16_t>(read_unsigned(value, std::numeric_limits<std::uint16_t>::max(), "an integer from 0 to 65535"));
}
inline std::uint32_t read_u32(const Value& value) {
  return static_cast<std::uint32_t>(read_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "an integer from 0 to 4294967295"));
}
inline std::uint64_t read_u64(const Value& value) {
  return read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "an integer from 0 to 18446744073709551615");
}

// Null gives none; anything else goes to `inner`.
template <class F>
auto read_optional(const Value& value, F&& inner) -> std::optional<decltype(inner(value))> {
  if (value.is_null()) return std::nullopt;
  return inner(value);
}

// An array whose elements are each read by `element`, in order.
void require_array(const Value& value);
template <class F>
auto read_list(const Value& value, F&& element) -> std::vector<decltype(element(value))> {
  require_array(value);
  std::vector<decltype(element(value))> out;
  out.reserve(value.items().size());
  for (const auto& item : value.items()) out.push_back(element(item));
  return out;
}

// An object whose keys are taken as they stand; a repeated key keeps its last
// value.
void require_object(const Value& value, std::string_view expected);
template <class F>
auto read_map(const Value& value, F&& element) -> std::map<std::string, decltype(element(value))> {
  require_object(value, "a map");
  std::map<std::string, decltype(element(value))> out;
  for (const auto& member : value.members()) out.insert_or_assign(member.key, element(member.value));
  return out;
}

// A unit-only enumeration: a string naming one of `names`, or an object with
// exactly one such key whose value is null. Returns the index of the name.
// `label` says what is expected in place of a value of another kind.
std::size_t read_variant(const Value& value, std::span<const std::string_view> names, std::string_view label);

// The shape of a record: its label ("struct HostState"), its field keys in
// declaration order, which of them an object must hold, and which of them an
// array form must hold (none when empty). A short array form is "invalid
// length N" with N the position of the first field it lacks that it must
// hold, and the expectation "LABEL with K elements" (K all fields, "1
// element" for a record of one).
struct RecordShape {
  std::string_view label;
  std::span<const std::string_view> keys;
  std::span<const bool> required;
  std::span<const bool> array_required = {};
};

// Reads a record by its shape, calling `field` with the field's index and
// value for every field present, in the order the document gives them.
// Fields that are absent and not required are left to the caller's defaults.
void read_record(const Value& value, const RecordShape& shape,
                 const std::function<void(std::size_t, const Value&)>& field);

}  // namespace yarvo::jsonstrict
