#pragma once
// `yarvo ssh setup HOST --undo`, and `uninstall` for each host with a setup
// record: takes one host's ssh setup back from its record. In a fixed order:
// the helper's changes, this laptop's, the configuration edits of the
// finishing step, the change log, the record; a failure stops the walk there
// and leaves the record, so the undo can be run again.
//
// The helper's changes are reverted over one key login held open for the
// whole walk (the walk removes the very key line it logs in with), so no
// password is needed, not even on a host that allows key logins only; only
// when that login is refused does ssh ask for the account's password itself,
// once, for a password login held open the same way, and only when a
// terminal or an askpass program can ask it at all.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

#include "config/config.hpp"
#include "error/error.hpp"
#include "journal/records.hpp"
#include "config/paths.hpp"
#include "cli/render.hpp"
#include "setup/sshsetup/record.hpp"

namespace yarvo::sshsetup {

// What the undo does to files that tests make fail.
struct UndoSeams {
  std::function<std::error_code(const std::filesystem::path&)> remove_record;
};

Result<int> undo_setup(const Paths& paths, render::ColorMode color, std::string_view host);
Result<int> undo_setup(const Paths& paths, render::ColorMode color, std::string_view host, const UndoSeams& seams);

// The end (exclusive) of the entries the finishing step of a setup logged,
// starting at `from`: the rewrites of known_hosts (the old pin dropped, the
// new one added) and config.toml for an added host, of config.toml for a set
// identity, back to back in that order. Anything else ends the group, so a
// later edit of the same files by another command is never taken for it.
std::size_t finishing_entries_end(const journal::Journal& log, std::size_t from,
                                  const std::filesystem::path& config_toml, const std::filesystem::path& known_hosts,
                                  bool host_added, bool identity_set);

// Whether the private key file `key` serves another host than `host`: the
// identity of another setup record in the configuration directory (`own`
// is this host's record), or of another [[host]] of `config`.
bool key_used_elsewhere(const std::filesystem::path& config_dir, const std::filesystem::path& own,
                        std::string_view host, const std::filesystem::path& key, const Config& config);

}  // namespace yarvo::sshsetup
