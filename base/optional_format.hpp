#pragma once
// Debug texts of optional values: "Some(<value>)" or "None", the value as
// fmt formats it. fmt 9 has no formatter for std::optional of its own.
#include <fmt/format.h>

#include <optional>
#include <utility>

template <class T, class Char>
struct fmt::formatter<std::optional<T>, Char> {
  constexpr auto parse(basic_format_parse_context<Char>& ctx) { return ctx.begin(); }

  template <class FormatContext>
  auto format(const std::optional<T>& value, FormatContext& ctx) const {
    if (!value) return fmt::format_to(ctx.out(), "None");
    return fmt::format_to(ctx.out(), "Some({})", *value);
  }
};

namespace yarvo::base {

// The value's own debug text (`show(value)`), or none: for values that fmt
// would not print the way the debug log wants them (quoted, escaped).
template <class T, class F>
auto shown(const std::optional<T>& value, F&& show) -> std::optional<decltype(show(*value))> {
  if (!value) return std::nullopt;
  return show(*value);
}

}  // namespace yarvo::base
