#pragma once
// `yarvo add HOST`: makes a new helper usable in one command. It checks that
// this laptop has what reaching helpers takes (ssh, then git; the Windows
// OpenSSH client can be added through this laptop's UAC prompt, recorded
// first), sets up key login with `ssh setup` unless the host already has a
// setup record, then runs the doctor on the host with fixes on, and ends with
// the next command to try.
#include <string_view>

#include "cli.hpp"
#include "error.hpp"
#include "paths.hpp"
#include "render.hpp"
#include "resolve/guarded.hpp"
#include "resolve/lookup.hpp"

namespace yarvo::add {

// Whether `tool -V` (found on PATH) could be started and waited for, with
// all three streams on the null device; its exit status does not matter.
bool probe_tool(std::string_view tool);

Result<int> add_command(const Paths& paths, bool plain, render::ColorMode color, const cli::AddArgs& args,
                        const resolve::NameLookup& lookup, resolve::Connector& connector);

}  // namespace yarvo::add
