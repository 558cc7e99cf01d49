/*
 * Hands an event to the installed sink or, when there is none, to spdlog's default logger as one
 * line. The sink is shared between threads, so one mutex guards replacing and copying it.
 */
#include "journal/events.hpp"

#include <mutex>

#include <spdlog/spdlog.h>

namespace yarvo::journal::events {

namespace {

std::mutex sink_mutex;
Sink& current_sink() {
  static Sink sink;
  return sink;
}

spdlog::level::level_enum to_spdlog(Level level) {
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

void set_sink(Sink sink) {
  std::lock_guard lock(sink_mutex);
  current_sink() = std::move(sink);
}

void emit(Level level, std::string_view target, std::string_view message, const Fields& fields) {
  // The copy is called after the lock is dropped, so a sink may itself call emit or set_sink
  // without deadlock. A sink just replaced can still be finishing a call.
  Sink sink;
  {
    std::lock_guard lock(sink_mutex);
    sink = current_sink();
  }
  if (sink) {
    sink(level, target, message, fields);
    return;
  }
  auto* logger = spdlog::default_logger_raw();
  if (!logger->should_log(to_spdlog(level))) return;
  std::string line(message);
  // Message "saved" with field path=x and target t becomes "saved path=x target=t".
  for (const auto& f : fields) line += " " + f.name + "=" + f.value;
  line += " target=";
  line += target;
  logger->log(to_spdlog(level), line);
}

}  // namespace yarvo::journal::events
