#pragma once
// The tool's one front for structured log events. Every module logs through
// here with a target ("yarvo::render"), a short lower-case message and named
// fields; the dispatcher decides once, at start-up, which events are shown and
// how a line looks.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yarvo::log {

enum class Level { Error, Warn, Info, Debug, Trace };

// How a field's value is written: `Display` as it stands (numbers, flags,
// debug forms), `Text` quoted and escaped, so a text with blanks or line
// breaks stays one visible value.
enum class Form { Display, Text };

struct Field {
  std::string name;
  std::string value;
  Form form = Form::Display;
};

// A field whose value is a text (written quoted).
inline Field text(std::string name, std::string value) { return {std::move(name), std::move(value), Form::Text}; }

using Fields = std::vector<Field>;

// True when an event of this level and target would be written. Callers that
// build costly fields check this first.
bool enabled(Level level, std::string_view target);

// Writes one event when the filter lets it through.
void emit(Level level, std::string_view target, std::string_view message, const Fields& fields = {});

inline void error(std::string_view target, std::string_view message, const Fields& fields = {}) {
  emit(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, const Fields& fields = {}) {
  emit(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, const Fields& fields = {}) {
  emit(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, const Fields& fields = {}) {
  emit(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, const Fields& fields = {}) {
  emit(Level::Trace, target, message, fields);
}

// Which events are written: directives "target=level" (the target a prefix
// of the event's target) and bare levels (every target). The most specific
// matching directive decides; no match means not written.
class Filter {
 public:
  struct Directive {
    std::string target;          // empty: every target
    std::optional<Level> level;  // none: off
  };

  // Parses a comma-separated specification; none when any directive is
  // invalid or there is no directive at all.
  static std::optional<Filter> parse(std::string_view spec);

  bool enabled(Level level, std::string_view target) const;

 private:
  std::vector<Directive> directives_;
};

// The level word of a -v count: 0 "warn", 1 "info", 2 "debug", 3 or more "trace".
std::string_view level_word(unsigned verbose);

// The event's text after the level: the message, then " name=value" per field.
std::string payload(std::string_view message, const Fields& fields);

// One log line: UTC time with microseconds, the level in five characters,
// the payload and a line feed; with colour the time is dimmed and the level
// coloured.
std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view payload,
                        bool color);

// Makes the filter and the stderr line writer the process's logging. Only the
// first call counts; false for a later one.
bool install(Filter filter, bool color);

}  // namespace yarvo::log
