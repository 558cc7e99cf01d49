/*
 * Lets an environment variable choose one named point and one hit of it, at which the process
 * kills or interrupts itself; calls for other names return without being counted.
 */
#include "base/killpoint.hpp"

#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/env.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <unistd.h>
#endif

namespace yarvo::killpoint {

namespace {

struct Target {
  std::string name;
  unsigned long count = 1;
  bool ctrl_c = false;
};

// "int:save#3" gives ctrl_c, the name "save" and count 3. "#2", "save#", "save#0" and "save#3x"
// give nullopt, which leaves `reach` inert.
std::optional<Target> parse(std::string_view spec) {
  Target target;
  constexpr std::string_view kCtrlC = "int:";
  if (spec.starts_with(kCtrlC)) {
    target.ctrl_c = true;
    spec.remove_prefix(kCtrlC.size());
  }
  const auto hash = spec.find('#');
  target.name = std::string(spec.substr(0, hash));
  if (hash != std::string_view::npos) {
    const std::string_view digits = spec.substr(hash + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), target.count);
    if (ec != std::errc() || end != digits.data() + digits.size() || target.count == 0) return std::nullopt;
  }
  if (target.name.empty()) return std::nullopt;
  return target;
}

[[noreturn]] void die() {
#ifdef _WIN32
  ::TerminateProcess(::GetCurrentProcess(), 137);
#else
  ::kill(::getpid(), SIGKILL);
#endif
  std::abort();
}

void ctrl_c() {
#ifdef _WIN32
  (void)::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
#else
  (void)::kill(::getpid(), SIGINT);
#endif
}

}  // namespace

void reach(std::string_view name) {
  // Read once, on the first call; later changes to the variable have no effect.
  static const std::optional<Target> target = [] {
    const auto spec = env::get("YARVO_TEST_KILL_AT");
    return spec ? parse(*spec) : std::nullopt;
  }();
  if (!target || target->name != name) return;
  static std::mutex mutex;
  static unsigned long reached = 0;
  const std::lock_guard lock(mutex);
  // Equality rather than at-least makes the Ctrl-C go out once, although the process carries on
  // and may pass the point again.
  if (++reached != target->count) return;
  if (target->ctrl_c) {
    ctrl_c();
    return;
  }
  die();
}

}  // namespace yarvo::killpoint
