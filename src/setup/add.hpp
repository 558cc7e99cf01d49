#pragma once
// `yarvo add HOST`: makes a new helper usable in one command. It checks that
// this laptop has what reaching helpers takes (ssh, then git; the Windows
// OpenSSH client can be added through this laptop's UAC prompt, recorded
// first), sets up key login with `ssh setup` unless the host already has a
// setup record, then runs the doctor on the host with fixes on, and ends with
// the next command to try.
#include <string>
#include <string_view>

#include "cli/cli.hpp"
#include "error/error.hpp"
#include "config/paths.hpp"
#include "cli/render.hpp"
#include "helper/resolve/guarded.hpp"
#include "helper/resolve/lookup.hpp"

namespace yarvo::add {

// Whether `tool -V` (found on PATH) could be started and waited for, with
// all three streams on the null device; its exit status does not matter.
bool probe_tool(std::string_view tool);

// The "next" texts for a laptop that lacks git or the OpenSSH client, by the
// laptop's OS word: winget and the Windows capability on Windows, elsewhere
// the command of `manager` (apt-get, dnf, pacman, zypper or brew; anything
// else, the empty text included, gets a plain pointer to the system's package
// manager).
std::string git_install_hint(std::string_view os, std::string_view manager);
std::string ssh_install_hint(std::string_view os, std::string_view manager);

// The first of apt-get, dnf, pacman, zypper and brew found on PATH, empty when
// there is none.
std::string laptop_package_manager();

Result<int> add_command(const Paths& paths, bool plain, render::ColorMode color, const cli::AddArgs& args,
                        const resolve::NameLookup& lookup, resolve::Connector& connector);

}  // namespace yarvo::add
