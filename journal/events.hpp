#pragma once
// How the journal library logs. It cannot use the tool's logging front (that
// lives above it), so events go through one hook: the tool installs a sink
// that forwards to its own logging with the target intact; without one,
// events go to spdlog's default logger. Tests install a sink to watch events.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace yarvo::journal::events {

enum class Level { Error, Warn, Info, Debug, Trace };

struct Field {
  std::string name;
  std::string value;
};
using Fields = std::vector<Field>;

using Sink = std::function<void(Level, std::string_view target, std::string_view message, const Fields&)>;

// Replaces the sink; an empty one restores the spdlog default. Set it before
// worker threads start.
void set_sink(Sink sink);

void emit(Level level, std::string_view target, std::string_view message, const Fields& fields = {});

}  // namespace yarvo::journal::events
