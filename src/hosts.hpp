#pragma once
// The tool's pinned host keys and the removal of a configured host.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "paths.hpp"
#include "render.hpp"

namespace yarvo::hosts {

// The known_hosts text without the lines whose host field names `alias` (one
// of its comma-separated pieces equals it exactly); kept lines keep their
// line ends. None when no line names it.
std::optional<std::string> drop_alias_lines(std::string_view text, std::string_view alias);

// Removes the alias's lines from the tool's known_hosts through the change
// log. A missing file, or no line for the alias, is nothing to do. A failure
// is logged and returned, for the caller to warn about; it is never a reason
// to stop.
Result<void> forget_host_key(const std::filesystem::path& known_hosts, std::string_view alias);

// `host remove NAME`: drops the host from config.toml, its entries from
// hosts.json and its pinned key, then says so.
Result<int> remove_command(const Paths& paths, render::ColorMode color, std::string_view name);

}  // namespace yarvo::hosts
