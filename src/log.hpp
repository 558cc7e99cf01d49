#pragma once
// The tool's one front for structured log events. Every module logs through
// here with a target ("yarvo::render"), a short lower-case message and named
// fields; the dispatcher decides once, at start-up, which events are shown and
// how a line looks.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yarvo::log {

enum class Level { Error, Warn, Info, Debug, Trace };

struct Field {
  std::string name;
  std::string value;
};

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

}  // namespace yarvo::log
