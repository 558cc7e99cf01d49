/*
 * Turns JSON text into an ordered tree of values and words those values for messages. parse hands
 * the text to nlohmann's event parser, which calls TreeBuilder for scalars, keys and the start and
 * end of containers; open containers wait on a stack, and the outermost value ends up in root. A
 * callback that returns false stops the parse, and parse then returns a message instead of a tree.
 */
#include "journal/strict_json.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace yarvo::journal::json {

namespace {

// For {"a":[1]}, start_object pushes a map, key adds member a with a null placeholder, start_array
// pushes a sequence, and 1 joins its items. end_array pops the sequence into a's value, and
// end_object pops the map into root.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return put(Value{}); }
  bool boolean(bool b) override {
    Value v;
    v.kind = Value::Kind::Bool;
    v.boolean = b;
    return put(std::move(v));
  }
  bool number_integer(number_integer_t n) override {
    Value v;
    v.kind = Value::Kind::Negative;
    v.negative_number = n;
    return put(std::move(v));
  }
  bool number_unsigned(number_unsigned_t n) override {
    Value v;
    v.kind = Value::Kind::Unsigned;
    v.unsigned_number = n;
    return put(std::move(v));
  }
  // Keeps the source text rather than the double, so 1.50 stays 1.50 in messages. An integer too
  // large for 64 bits also arrives here.
  bool number_float(number_float_t, const string_t& source) override {
    Value v;
    v.kind = Value::Kind::Float;
    v.text = source;
    return put(std::move(v));
  }
  bool string(string_t& s) override {
    Value v;
    v.kind = Value::Kind::String;
    v.text = std::move(s);
    return put(std::move(v));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (too_deep()) return false;
    Value v;
    v.kind = Value::Kind::Object;
    stack_.push_back(std::move(v));
    return true;
  }
  bool key(string_t& k) override {
    // put fills the last member, so the placeholder has to be in place before the value's event
    // arrives.
    stack_.back().members.push_back(Member{std::move(k), Value{}});
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (too_deep()) return false;
    Value v;
    v.kind = Value::Kind::Array;
    stack_.push_back(std::move(v));
    return true;
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = library_message(ex);
    return false;
  }

  Value root;
  std::string error_;

 private:
  // A damaged file nested thousands deep must fail, not exhaust the stack
  // when the tree is torn down.
  bool too_deep() {
    // With 128 containers already open the next one is refused, so 128 nested arrays parse and 129
    // do not.
    if (stack_.size() < kMaxDepth) return false;
    error_ = "recursion limit exceeded";
    return true;
  }

  static constexpr std::size_t kMaxDepth = 128;

  bool put(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Value& parent = stack_.back();
    if (parent.kind == Value::Kind::Object) {
      parent.members.back().value = std::move(v);
    } else {
      parent.items.push_back(std::move(v));
    }
    return true;
  }
  bool close() {
    // The finished container leaves the stack before put runs, because put takes the top of the
    // stack as the parent.
    Value done = std::move(stack_.back());
    stack_.pop_back();
    return put(std::move(done));
  }

  std::vector<Value> stack_;
};

}  // namespace

std::string library_message(const std::exception& error) {
  std::string message = error.what();
  // Text without the prefix is returned whole; "[json.exception.parse_error.101] parse error"
  // becomes "parse error".
  if (const auto end = message.find("] "); message.rfind("[json.exception.", 0) == 0 && end != std::string::npos) {
    message.erase(0, end + 2);
  }
  return message;
}

base::Result<Value, std::string> parse(std::string_view text) {
  TreeBuilder builder;
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                            nlohmann::json::input_format_t::json, true);
  // A refusal that recorded no message, as from binary, gets the general text.
  if (!ok) return builder.error_.empty() ? std::string("malformed JSON") : builder.error_;
  return std::move(builder.root);
}

std::string describe(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return fmt::format("boolean `{}`", value.boolean ? "true" : "false");
    case Value::Kind::Unsigned: return fmt::format("integer `{}`", value.unsigned_number);
    case Value::Kind::Negative: return fmt::format("integer `{}`", value.negative_number);
    case Value::Kind::Float: return fmt::format("floating point `{}`", value.text);
    // Dumping quotes and escapes the text; the replace handler turns invalid UTF-8 into U+FFFD
    // where the default would throw.
    case Value::Kind::String: return fmt::format("string {}", nlohmann::json(value.text).dump(-1, ' ', false,
                                                 nlohmann::json::error_handler_t::replace));
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return {};
}

}  // namespace yarvo::journal::json
