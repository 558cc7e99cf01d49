/*
 * Removes a configured host together with the keys pinned for it. remove_command edits config.toml
 * first, because the name it gets back decides which aliases to drop, then hosts.json, then
 * known_hosts, one pass per alias. forget_host_key runs drop_alias_lines inside the change log's
 * edit callback, so the filter works on the text that edit hands it. A failure in config.toml ends
 * the command at once, one in hosts.json is held back until the keys were tried, and one on a key
 * is only a warning.
 */
#include "hosts.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "changelog.hpp"
#include "config_edit.hpp"
#include "log.hpp"
#include "state.hpp"
#include "utf8.hpp"

namespace yarvo::hosts {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "yarvo::hosts";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Whether the line's host field (its first run of non-white-space) has a
// comma-separated piece equal to the alias.
bool names_alias(std::string_view line, std::string_view alias) {
  // A line `# yarvo-a` has the field `#`, so it does not name the alias `yarvo-a`.
  std::size_t begin = 0;
  while (begin < line.size() && is_blank(line[begin])) ++begin;
  std::size_t end = begin;
  while (end < line.size() && !is_blank(line[end])) ++end;
  std::string_view field = line.substr(begin, end - begin);
  // With the field `yarvo-a,yarvo-b` and the alias `yarvo-b`, the first pass compares `yarvo-a`
  // and cuts eight characters, the second matches. Whole pieces are compared, so `yarvo-b2` would
  // not match.
  while (true) {
    const auto comma = field.find(',');
    if (field.substr(0, comma) == alias) return true;
    if (comma == std::string_view::npos) return false;
    field.remove_prefix(comma + 1);
  }
}

std::string alias_of(std::string_view name) { return fmt::format("yarvo-{}", name); }

}  // namespace

std::optional<std::string> drop_alias_lines(std::string_view text, std::string_view alias) {
  std::string kept;
  bool dropped = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto newline = text.find('\n', pos);
    // One past the newline, so the line carries its own line end; a last line without one runs to
    // the end of the text. "a\nb" is cut at 0..2 and 2..3.
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
    const std::string_view line = text.substr(pos, end - pos);
    if (names_alias(line, alias)) {
      dropped = true;
    } else {
      kept += line;
    }
    pos = end;
  }
  // None is not the same as an empty text, which is the result when every line named the alias.
  if (!dropped) return std::nullopt;
  return kept;
}

Result<void> forget_host_key(const fs::path& known_hosts, std::string_view alias) {
  bool dropped = false;
  auto written = changelog::edit_recorded(
      known_hosts, [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
        // Set afresh on each call, so the flag tells of the last call should the callback run more
        // than once.
        dropped = false;
        if (!current) return std::optional<std::string>();
        auto kept = drop_alias_lines(*current, alias);
        dropped = kept.has_value();
        return kept;
      });
  if (!written) {
    log::error(kTarget, "could not forget the pinned key",
               {{"alias", std::string(alias)}, {"error", written.error().fmt_display()}});
    return written;
  }
  if (dropped) {
    log::debug(kTarget, "key forgotten", {{"alias", std::string(alias)}, {"file", utf8::from_path(known_hosts)}});
  }
  return {};
}

Result<int> remove_command(const Paths& paths, render::ColorMode color, std::string_view name) {
  auto configured = config::remove_host(paths::config_toml(paths), name);
  if (!configured) return std::move(configured).error();

  // hosts.json is dealt with before the key, but a failure there must not
  // leave the key pinned: it is returned only once the key is forgotten.
  std::optional<Error> state_error;
  const fs::path state_path = paths::hosts_json(paths);
  auto state = state::State::load(state_path);
  if (!state) {
    state_error = std::move(state).error();
  } else {
    // Saved only after a good load, so a file that could not be read is not overwritten.
    state.value().forget_host(name);
    if (auto saved = state.value().save(state_path); !saved) state_error = std::move(saved).error();
  }

  // The key was pinned under the name as configured; a name typed in another
  // case names the same host.
  const fs::path known_hosts = paths::known_hosts(paths);
  // Configured as `Box` and typed as `box`, this tries `yarvo-Box` and `yarvo-box`; the same
  // spelling gives one alias.
  std::vector<std::string> aliases = {alias_of(configured.value())};
  if (configured.value() != name) aliases.push_back(alias_of(name));
  for (const auto& alias : aliases) {
    if (auto forgotten = forget_host_key(known_hosts, alias); !forgotten) {
      render::tagged_line(color, render::styles::warning, "warning",
                          fmt::format("could not forget the pinned key {} in {}: {}", alias,
                                      utf8::from_path(known_hosts), forgotten.error()));
    }
  }
  // The host has already left config.toml here; the error takes the place of the done line.
  if (state_error) return std::move(*state_error);

  render::done_line(color, fmt::format("removed host {}", name));
  return 0;
}

}  // namespace yarvo::hosts
