/*
 * Hands log events to spdlog's default logger, which decides by level whether a line is written.
 * emit builds that line as the message followed by name=value pairs.
 */
#include "log.hpp"

#include <spdlog/spdlog.h>

#include <string>

namespace yarvo::log {

namespace {

spdlog::level::level_enum to_spd(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
  }
  return spdlog::level::trace;
}

}  // namespace

bool enabled(Level level, std::string_view) {
  return spdlog::default_logger_raw()->should_log(to_spd(level));
}

void emit(Level level, std::string_view target, std::string_view message, const Fields& fields) {
  if (!enabled(level, target)) return;
  std::string line(message);
  for (const auto& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    line += f.value;
  }
  // The finished line is passed as plain text, not as a format string, so braces in a value are
  // harmless.
  spdlog::default_logger_raw()->log(to_spd(level), line);
}

}  // namespace yarvo::log
