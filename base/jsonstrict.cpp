/*
 * Turns JSON text into a tree of values that carry byte positions, then lets typed decoders walk
 * it and fail with a message placed at one of those positions. nlohmann's SAX parser pulls bytes
 * through an iterator that adds to a shared counter, and the builder reads that counter to stamp
 * its offsets. `read` parses, runs the decoder, then looks for text after the value; the scalar,
 * variant and record helpers run inside the decoder and stop it by throwing. `parse` returns the
 * tree itself, through `read` for Tool texts and through the library's strict mode for Journal
 * ones.
 */
#include "base/jsonstrict.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <iterator>
#include <string>
#include <utility>

namespace yarvo::jsonstrict {

namespace {

// Raised by the decoding helpers and caught by `read`, so a decoder can stop
// at any depth without threading an error value through every call.
struct Failure {
  std::size_t offset;
  std::string message;
};

// Feeds the parser byte by byte and counts what it has taken, because
// nlohmann's SAX events carry no position of their own.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // Copies made by the parser share the caller's counter through the pointer, so the total
  // survives however the iterator is passed around. The counter must outlive them.
  CountingIterator(const char* at, std::size_t* consumed) : at_(at), consumed_(consumed) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    ++*consumed_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }
  bool operator!=(const CountingIterator& other) const { return at_ != other.at_; }

 private:
  const char* at_;
  std::size_t* consumed_;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The position of the byte `consumed` bytes into `text`, as line and column:
// the line counts the line feeds consumed, the column the bytes since the last
// of them.
ReadError positioned(std::string_view text, std::size_t consumed, std::string message) {
  // The parser can count its attempt to read past the end as a byte, giving size + 1; the clamp
  // keeps the loop inside the text.
  if (consumed > text.size()) consumed = text.size();
  std::uint64_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return ReadError{std::move(message), line, consumed - line_start};
}

}  // namespace

namespace {

// nlohmann's exception text without its "[json.exception...] " tag.
std::string without_tag(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

}  // namespace

// nlohmann words its errors as "[json.exception.parse_error.101] parse error
// at line 1, column 5: syntax error ..."; the tool names the position its own
// way, so only the problem is kept.
std::string library_message(std::string_view what) {
  const std::string untagged = without_tag(what);
  std::string_view rest = untagged;
  if (rest.starts_with("parse error")) {
    auto colon = rest.find(": ");
    if (colon != std::string_view::npos) rest.remove_prefix(colon + 2);
  }
  return std::string(rest);
}

// Builds the tree from the parser's events. Containers under construction
// sit on a stack and move into their parent when they close, so no pointer
// into a growing vector is ever held.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  TreeBuilder(std::string_view text, const std::size_t* consumed, Texts texts)
      : text_(text), consumed_(consumed), texts_(texts) {}

  bool null() override { return scalar(Value::Kind::Null, *consumed_); }
  bool boolean(bool v) override {
    Value value;
    value.kind_ = Value::Kind::Bool;
    value.bool_ = v;
    return attach(std::move(value), *consumed_);
  }
  bool number_integer(number_integer_t v) override {
    Value value;
    // "-0" arrives here as the integer 0 and becomes Unsigned; Negative holds values strictly
    // below zero.
    if (v < 0) {
      value.kind_ = Value::Kind::Negative;
      value.text_ = std::to_string(v);
    } else {
      value.kind_ = Value::Kind::Unsigned;
      value.unsigned_ = static_cast<std::uint64_t>(v);
    }
    return attach(std::move(value), number_end());
  }
  bool number_unsigned(number_unsigned_t v) override {
    Value value;
    value.kind_ = Value::Kind::Unsigned;
    value.unsigned_ = v;
    return attach(std::move(value), number_end());
  }
  bool number_float(number_float_t, const string_t& lexeme) override {
    Value value;
    value.kind_ = Value::Kind::Float;
    // The spelling is kept in place of the double, so `read_unsigned` can tell 1.0 from an integer
    // too large for 64 bits, which also arrives here.
    value.text_ = lexeme;
    return attach(std::move(value), number_end());
  }
  bool string(string_t& v) override {
    Value value;
    value.kind_ = Value::Kind::String;
    value.text_ = std::move(v);
    return attach(std::move(value), *consumed_);
  }
  bool binary(binary_t&) override { return false; }  // never produced by text input
  bool start_object(std::size_t) override { return open(Value::Kind::Object); }
  bool start_array(std::size_t) override { return open(Value::Kind::Array); }
  bool key(string_t& k) override {
    // The key waits in its own object's frame until `attach` takes it, so the keys of a nested
    // object cannot overwrite it.
    stack_.back().pending_key = std::move(k);
    stack_.back().pending_key_end = *consumed_;
    return true;
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = texts_ == Texts::Journal ? ReadError{without_tag(ex.what())}
                                      : positioned(text_, position, library_message(ex.what()));
    return false;
  }

  std::optional<ReadError> take_error() { return std::move(error_); }
  const Value& root() const { return root_; }
  Value take_root() { return std::move(root_); }

  // Bytes the document itself took (a number at the top level is followed by
  // one byte the parser looked at but did not use).
  std::size_t document_end() const {
    // A container's offset_ marks its opening bracket, so its end comes from end_offset_; a
    // scalar's offset_ is already its end.
    bool container = root_.kind_ == Value::Kind::Array || root_.kind_ == Value::Kind::Object;
    return container ? root_.end_offset_ : root_.offset_;
  }

 private:
  struct Frame {
    Value value;
    std::string pending_key;
    std::size_t pending_key_end = 0;
  };

  // A number is only known to have ended once the parser has read the byte
  // after it, which is never a digit; a number that runs to the end of the
  // text ends in a digit.
  std::size_t number_end() const {
    // In "[12]" the parser has taken 4 bytes when it reports 12, and the last is "]", so the
    // number ends at 3. For "12" alone the last byte taken is a digit, so 2 stands.
    std::size_t n = *consumed_;
    if (n > 0 && n <= text_.size() && is_digit(text_[n - 1])) return n;
    return n - 1;
  }

  bool scalar(Value::Kind kind, std::size_t end) {
    Value value;
    value.kind_ = kind;
    return attach(std::move(value), end);
  }

  bool open(Value::Kind kind) {
    // Checked before the push, so 128 containers may be open at once and the 129th is refused.
    // This also bounds the recursive destruction of a Value tree.
    if (stack_.size() >= kMaxDepth) {
      error_ = texts_ == Texts::Journal ? ReadError{"recursion limit exceeded"}
                                        : positioned(text_, *consumed_, "recursion limit exceeded");
      return false;
    }
    Frame frame;
    frame.value.kind_ = kind;
    frame.value.offset_ = *consumed_;
    stack_.push_back(std::move(frame));
    return true;
  }

  bool close() {
    // The value is moved out before the pop destroys its frame. The top frame is then the parent,
    // where `attach` puts the finished container; the opening offset is passed along because
    // `attach` overwrites offset_.
    Value value = std::move(stack_.back().value);
    stack_.pop_back();
    value.end_offset_ = *consumed_;
    std::size_t offset = value.offset_;
    return attach(std::move(value), offset);
  }

  // Places a finished value in the innermost open container, or makes it the root when none is
  // open. In {"a":[1]} the object opens at 1, the key ends at 4, the array opens at 6, the number
  // ends at 7, the array closes at 8 and joins the object under the pending key, and the object
  // closes at 9 as the root.
  bool attach(Value value, std::size_t offset) {
    value.offset_ = offset;
    if (stack_.empty()) {
      root_ = std::move(value);
      return true;
    }
    Frame& top = stack_.back();
    if (top.value.kind_ == Value::Kind::Array) {
      top.value.items_.push_back(std::move(value));
    } else {
      top.value.members_.push_back(Member{std::move(top.pending_key), top.pending_key_end, std::move(value)});
    }
    return true;
  }

  std::string_view text_;
  const std::size_t* consumed_;
  Texts texts_;
  std::vector<Frame> stack_;
  Value root_;
  std::optional<ReadError> error_;
};

std::string ReadError::text() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string Value::describe(Texts texts) const {
  switch (kind_) {
    case Kind::Null: return "null";
    case Kind::Bool: return bool_ ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned: return "integer `" + std::to_string(unsigned_) + "`";
    case Kind::Negative: return "integer `" + text_ + "`";
    case Kind::Float: return "floating point `" + text_ + "`";
    case Kind::String: {
      if (texts == Texts::Journal) {
        // The replace handler substitutes U+FFFD for invalid UTF-8, where the default one would
        // throw while a message is being built.
        return "string " + nlohmann::json(text_).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      }
      std::string out = "string \"";
      for (char c : text_) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      return out + "\"";
    }
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

base::Result<Value, ReadError> parse(std::string_view text, Texts texts) {
  if (texts == Texts::Tool) {
    std::optional<Value> tree;
    // The tree dies with the builder inside `read`, so the lambda copies it out. No error means
    // the decoder ran, so `tree` is set.
    if (auto error = read(text, [&](const Value& root) { tree = root; })) return std::move(*error);
    return std::move(*tree);
  }
  // The library's own strict mode refuses text after the value, in its words.
  std::size_t consumed = 0;
  TreeBuilder builder(text, &consumed, texts);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(CountingIterator(text.data(), &consumed),
                                   CountingIterator(text.data() + text.size(), &consumed), &builder,
                                   nlohmann::json::input_format_t::json, /*strict=*/true);
  } catch (const nlohmann::json::exception& ex) {
    return ReadError{without_tag(ex.what())};
  }
  if (auto error = builder.take_error()) return std::move(*error);
  if (!ok) return ReadError{"malformed JSON"};
  return builder.take_root();
}

std::optional<ReadError> read(std::string_view text, const std::function<void(const Value&)>& decode) {
  std::size_t consumed = 0;
  TreeBuilder builder(text, &consumed, Texts::Tool);
  {
    bool ok = false;
    try {
      // Non-strict parsing stops after the first value and leaves the rest to the loop at the end,
      // so a decoder's failure is reported ahead of trailing text.
      ok = nlohmann::json::sax_parse(CountingIterator(text.data(), &consumed),
                                     CountingIterator(text.data() + text.size(), &consumed), &builder,
                                     nlohmann::json::input_format_t::json, /*strict=*/false);
    } catch (const nlohmann::json::exception& ex) {
      return positioned(text, consumed, library_message(ex.what()));
    }
    if (auto error = builder.take_error()) {
      bool blank = true;
      for (char c : text) blank = blank && is_json_space(c);
      if (blank) return positioned(text, text.size(), "EOF while parsing a value");
      return error;
    }
    if (!ok) return positioned(text, consumed, "invalid JSON");
  }
  try {
    decode(builder.root());
  } catch (const Failure& failure) {
    return positioned(text, failure.offset, failure.message);
  }
  for (std::size_t i = builder.document_end(); i < text.size(); ++i) {
    // The offending byte counts as read: "1 x" has document_end 1, and the x at index 2 is
    // reported at column 3.
    if (!is_json_space(text[i])) return positioned(text, i + 1, "trailing characters");
  }
  return std::nullopt;
}

// Failure is local to this source and caught in `read`, so call this, and the helpers built on it,
// from a decoder running inside `read`, not on a tree obtained from `parse`.
void fail_at(std::size_t offset, std::string message) { throw Failure{offset, std::move(message)}; }

void invalid_type(const Value& value, std::string_view expected) {
  fail_at(value.offset(), "invalid type: " + value.describe() + ", expected " + std::string(expected));
}

void invalid_value(const Value& value, std::string_view expected) {
  fail_at(value.offset(), "invalid value: " + value.describe() + ", expected " + std::string(expected));
}

std::string read_string(const Value& value) {
  if (value.kind() != Value::Kind::String) invalid_type(value, "a string");
  return value.text();
}

bool read_bool(const Value& value) {
  if (value.kind() != Value::Kind::Bool) invalid_type(value, "a boolean");
  return value.boolean();
}

std::uint64_t read_unsigned(const Value& value, std::uint64_t max, std::string_view expected,
                            TooLarge too_large) {
  switch (value.kind()) {
    case Value::Kind::Unsigned:
      if (value.unsigned_number() > max) {
        if (too_large == TooLarge::InvalidType) invalid_type(value, expected);
        invalid_value(value, expected);
      }
      return value.unsigned_number();
    case Value::Kind::Negative: invalid_value(value, expected);
    case Value::Kind::Float: {
      // The parser hands integers beyond 64 bits over as floating point; only
      // a written fraction or exponent makes a number a float here.
      const std::string& lexeme = value.text();
      if (lexeme.find_first_of(".eE") != std::string::npos) invalid_type(value, expected);
      const std::string_view word = too_large == TooLarge::InvalidType ? "invalid type" : "invalid value";
      // Built by hand because `describe` would call this value floating point;
      // 18446744073709551616 is reported as an integer, as it was written.
      fail_at(value.offset(),
              std::string(word) + ": integer `" + lexeme + "`, expected " + std::string(expected));
    }
    default: invalid_type(value, expected);
  }
}

void require_array(const Value& value) {
  if (value.kind() != Value::Kind::Array) invalid_type(value, "a sequence");
}

void require_object(const Value& value, std::string_view expected) {
  if (value.kind() != Value::Kind::Object) invalid_type(value, expected);
}

std::size_t read_variant(const Value& value, std::span<const std::string_view> names, std::string_view label) {
  auto index_of = [&](const std::string& name, std::size_t offset) -> std::size_t {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    std::string expected;
    for (std::size_t i = 0; i < names.size(); ++i) {
      expected += (i == 0 ? "`" : ", `");
      expected += names[i];
      expected += "`";
    }
    fail_at(offset, "unknown variant `" + name + "`, expected one of " + expected);
  };
  if (value.kind() == Value::Kind::String) return index_of(value.text(), value.offset());
  if (value.kind() == Value::Kind::Object) {
    const auto& members = value.members();
    // An empty object or one with several members is refused at its closing bracket. The single
    // key is then checked before its value, so an unknown name is reported ahead of a non-null
    // value.
    if (members.size() != 1) fail_at(value.end_offset(), "invalid type: map, expected " + std::string(label));
    std::size_t index = index_of(members[0].key, members[0].key_end);
    if (!members[0].value.is_null()) invalid_type(members[0].value, "null");
    return index;
  }
  invalid_type(value, label);
}

void read_record(const Value& value, const RecordShape& shape,
                 const std::function<void(std::size_t, const Value&)>& field) {
  // `required` is indexed up to this count and must hold an entry for each key; `array_required`
  // is bounded by its own size and may be empty.
  const std::size_t count = shape.keys.size();
  if (value.kind() == Value::Kind::Object) {
    std::vector<bool> seen(count, false);
    for (const auto& member : value.members()) {
      std::size_t index = 0;
      while (index < count && shape.keys[index] != member.key) ++index;
      if (index == count) continue;  // unknown members are skipped
      // Placed at the repeated key and raised before `field` sees its value, though the first
      // value has already been handed over.
      if (seen[index]) fail_at(member.key_end, "duplicate field `" + member.key + "`");
      seen[index] = true;
      field(index, member.value);
    }
    for (std::size_t i = 0; i < count; ++i) {
      // Runs after the members have been decoded, so a bad value is reported ahead of a missing
      // field; among missing ones the lowest index in `keys` comes first.
      if (!seen[i] && shape.required[i]) {
        fail_at(value.end_offset(), "missing field `" + std::string(shape.keys[i]) + "`");
      }
    }
    return;
  }
  if (value.kind() == Value::Kind::Array) {
    const auto& items = value.items();
    for (std::size_t i = 0; i < items.size() && i < count; ++i) field(i, items[i]);
    if (items.size() > count) fail_at(items[count].offset(), "trailing characters");
    // With three keys and array_required {true, true, false}, a one-element array stops at i = 1
    // with "invalid length 1" and "3 elements", while a two-element array passes.
    for (std::size_t i = items.size(); i < shape.array_required.size(); ++i) {
      if (!shape.array_required[i]) continue;
      fail_at(value.end_offset(), "invalid length " + std::to_string(i) + ", expected " + std::string(shape.label) +
                                      " with " + std::to_string(count) + (count == 1 ? " element" : " elements"));
    }
    return;
  }
  invalid_type(value, shape.label);
}

}  // namespace yarvo::jsonstrict
