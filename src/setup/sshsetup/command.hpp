#pragma once
// `yarvo ssh setup HOST`: make key login to one helper work, and record
// exactly what changed so that `--undo` can take it back.
//
// The order is fixed: --undo hands over at once; a host with a setup record
// is refused before anything is read; the host is resolved and key login
// tried (a new host's key goes into a scratch known_hosts and is confirmed
// before it is pinned); only when key login is refused is a key chosen (or
// made) and put on the helper. The two change journals, this laptop's and
// the helper's, stay in memory until the record holds them; a failure of the
// helper's changes reverts both.
#include <string_view>

#include "cli/cli.hpp"
#include "error/error.hpp"
#include "config/paths.hpp"
#include "cli/render.hpp"
#include "helper/resolve/lookup.hpp"
#include "setup/sshsetup/authorize.hpp"
#include "setup/sshsetup/undo.hpp"

namespace yarvo::sshsetup {

// The handler. `yes` answers the administrator question (add passes its own);
// `command` is the one the user ran, which a hint to rerun names.
Result<int> ssh_setup_command(const Paths& paths, bool plain, render::ColorMode color, const cli::SshSetupArgs& args,
                              const resolve::NameLookup& lookup, bool yes, const Elevate& elevate = no_admin_routes,
                              std::string_view command = "ssh setup");

}  // namespace yarvo::sshsetup
