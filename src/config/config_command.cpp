/*
 * Turns three file locations derived from `paths` into UTF-8 text and hands them to the shared
 * table printer as rows beneath a heading row.
 */
#include "config/config_command.hpp"

#include "base/utf8.hpp"

namespace yarvo::config_command {

int path_command(const Paths& paths, bool plain, render::ColorMode color) {
  render::print_table(plain, color,
                      {{"what", "path"},
                       {"config", utf8::from_path(paths::config_toml(paths))},
                       {"known_hosts", utf8::from_path(paths::known_hosts(paths))},
                       {"state", utf8::from_path(paths::hosts_json(paths))}});
  return 0;
}

}  // namespace yarvo::config_command
