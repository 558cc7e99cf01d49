#include "pool/clock.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "config/facts.hpp"
#include "cli/log.hpp"

namespace yarvo::facts::clock {

namespace {

constexpr std::int64_t kPlausibleMs = 315360000000;  // 3,650 days
constexpr std::uint64_t kAdviceMs = 2000;
constexpr double kMinutesFrom = 120.0;
constexpr std::int64_t kTrustedHalfRttMs = 1500;

std::string offset_field(const std::optional<std::int64_t>& offset) {
  return offset ? std::to_string(*offset) : std::string("none");
}

std::optional<std::int64_t> offset_of(std::uint64_t epoch, std::chrono::system_clock::time_point sent,
                                      std::chrono::steady_clock::duration rtt) {
  using std::chrono::milliseconds;
  const auto since_1970 = sent.time_since_epoch();
  if (since_1970.count() < 0) return std::nullopt;
  if (epoch > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  std::int64_t helper_ms = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(epoch), std::int64_t{1000}, &helper_ms)) return std::nullopt;
  const std::int64_t sent_ms = std::chrono::duration_cast<milliseconds>(since_1970).count();
  const std::int64_t rtt_ms = std::chrono::duration_cast<milliseconds>(rtt).count();
  // The helper read its clock about halfway through the round trip, and
  // `epoch` cut off up to a second: 500 ms is the middle of that second.
  std::int64_t offset = 0;
  const std::int64_t half_rtt = rtt_ms >= 0 ? rtt_ms / 2 : -((-rtt_ms + 1) / 2);
  if (__builtin_add_overflow(helper_ms, std::int64_t{500}, &offset) ||
      __builtin_sub_overflow(offset, sent_ms, &offset) || __builtin_sub_overflow(offset, half_rtt, &offset)) {
    return std::nullopt;
  }
  if (offset > kPlausibleMs || offset < -kPlausibleMs) return std::nullopt;
  // The middle of the round trip stands for the moment the helper read its
  // clock to within half of it. A slow handshake on a busy machine stretches
  // that far enough to make a clock in step look seconds off, so a trip
  // beyond three seconds counts only what it proves beyond that budget.
  const std::int64_t slack = half_rtt - kTrustedHalfRttMs;
  if (slack > 0) offset = offset > slack ? offset - slack : offset < -slack ? offset + slack : 0;
  return offset;
}

}  // namespace

std::optional<std::int64_t> measure_offset(std::string_view answer, std::chrono::system_clock::time_point sent,
                                           std::chrono::steady_clock::duration rtt) {
  const AnswerMap table = answer_map(answer);
  const auto it = table.find("epoch");
  if (it == table.end()) return std::nullopt;
  const auto epoch = unsigned_decimal(it->second);
  if (!epoch) return std::nullopt;
  const auto offset = offset_of(*epoch, sent, rtt);
  log::debug("yarvo::facts::clock", "helper clock measured",
             {{"epoch", std::to_string(*epoch)},
              {"rtt", fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(rtt).count())},
              {"off", offset_field(offset)}});
  return offset;
}

std::optional<std::string> clock_advice(std::int64_t offset_ms, bool windows) {
  const std::uint64_t magnitude =
      offset_ms < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(offset_ms) : static_cast<std::uint64_t>(offset_ms);
  if (magnitude <= kAdviceMs) return std::nullopt;
  const double secs = static_cast<double>(magnitude) / 1000.0;
  const std::string_view direction = offset_ms > 0 ? "ahead of" : "behind";
  // std::nearbyint rounds a tie to the even neighbour (the default rounding
  // mode); std::round would take 2.5 minutes to 3.
  const std::string what = secs >= kMinutesFrom
                               ? fmt::format("clock is {} min {} this machine",
                                             static_cast<long long>(std::nearbyint(secs / 60.0)), direction)
                               : fmt::format("clock is {:.1f} s {} this machine", secs, direction);
  const std::string_view remedy =
      windows ? "resync the time: Settings > Time & language > Date & time > Sync now (or `w32tm /resync` as "
                "administrator)"
              : "WSL after sleep: run `wsl --shutdown` from Windows, or `sudo hwclock -s` on the host";
  return fmt::format("{}; {}", what, remedy);
}

std::optional<std::string> host_clock_note(std::string_view host, std::int64_t offset_ms, bool windows) {
  auto advice = clock_advice(offset_ms, windows);
  if (!advice) return std::nullopt;
  return fmt::format("{}: {}", host, *advice);
}

}  // namespace yarvo::facts::clock
