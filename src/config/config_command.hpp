#pragma once
// The `config` command: where the tool keeps its files.
#include "config/paths.hpp"
#include "cli/render.hpp"

namespace yarvo::config_command {

// `config path`: prints where the tool keeps config.toml, known_hosts and
// hosts.json. Reads and writes nothing; cannot fail.
int path_command(const Paths& paths, bool plain, render::ColorMode color);

}  // namespace yarvo::config_command
