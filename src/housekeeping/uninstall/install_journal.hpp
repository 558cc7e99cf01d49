#pragma once
// The install journal of the tool's own installer: a line per thing the
// install put on this machine (a directory, the program with its digest, the
// PATH line in ~/.profile and the line break it added before it). Uninstall
// reads it, undoes it newest record first and deletes it; this program never
// writes one.
//
// Only what the installer can have made is in reach: directories and a file
// named "yarvo" under the profile folder (or the running program itself),
// and lines of the profile's .profile. A file is removed only while its
// bytes are still the installed ones; only the lines the install added go.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace yarvo::uninstall {

// XDG_STATE_HOME (else the profile's .local/state) joined with
// "yarvo/install-journal". An empty or relative XDG_STATE_HOME counts as
// unset, as the XDG rules have it; with no absolute base there is no journal
// (it would be read from whatever the current directory is).
std::optional<std::filesystem::path> install_journal_path(const std::optional<std::string>& xdg_state_home,
                                                          const std::optional<std::filesystem::path>& profile);
// The same from this process's environment and profile folder.
std::optional<std::filesystem::path> install_journal_path();

// Whether `path` is the profile folder's .profile (component by component).
bool is_profile_file(const std::filesystem::path& profile, const std::filesystem::path& path);

// Logs the skip and adds its note.
void skip_foreign_entry(std::vector<std::string>& notes, std::string_view kind, std::string_view path);

// Undoes the journal and deletes it; the notes to show, in order. An unknown
// profile folder (empty path) puts every record out of reach but a "file"
// record for the running program. The first failure is returned at once
// (the journal then stays, and what was undone stays undone).
Result<std::vector<std::string>> undo_install_journal(const std::filesystem::path& journal,
                                                      const std::filesystem::path& profile,
                                                      const std::optional<std::filesystem::path>& exe);

// "NAME.yarvo-uninstall.PID" in place of the target's extension
// (".profile" keeps its name: ".profile.yarvo-uninstall.PID").
std::filesystem::path replacing_temp(const std::filesystem::path& target, long pid);

// Replaces the target's whole content through a sibling temporary file that
// gets the target's permissions; no directory is created.
Result<void> write_replacing(const std::filesystem::path& target, std::string_view bytes);

}  // namespace yarvo::uninstall
