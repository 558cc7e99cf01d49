#pragma once
// What `doctor --fix` installed on each helper (installed-<host>.json in the
// configuration directory), so that uninstall takes back exactly those
// things, and the undo step that belongs to each kind of record. A record
// only ever selects one of the commands here by its name: no command is
// taken from the file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "doctor/check.hpp"
#include "doctor/pinned.hpp"
#include "error/error.hpp"
#include "config/paths.hpp"

namespace yarvo::doctor {

struct Installed {
  std::string check;  // "win:" before a Windows helper's check name
  std::optional<bool> cargo_home_existed;
  bool operator==(const Installed&) const = default;
};

// dir/installed-<host>.json, the host name ASCII lower-cased.
std::filesystem::path installed_path(const Paths& paths, std::string_view host);

// The records; a missing file reads as none. A file that cannot be read
// (not a regular file, too large) is Io "read", one the reader refuses is
// Error::State: what it lists must not be taken for nothing.
Result<std::vector<Installed>> load_installed(const Paths& paths, std::string_view host);
// The same from text: a duplicate key, a record without "check" or text
// after the array is the reader's message.
base::Result<std::vector<Installed>, std::string> parse_installed(std::string_view text);
// The file's pretty-printed JSON array.
std::string installed_json(const std::vector<Installed>& records);

// Adds a record per new name (a name already listed adds nothing) and writes
// the file when one was added. `cargo_home` is the probe fact from before the
// fixes: "cargo" and "win:rustup" note whether the cargo home existed. A file
// that exists but does not read is left alone: an error, as is a failed
// write. Gives the number of records in the file, or 0 when none was added.
base::Result<std::size_t, std::string> add_installed(const Paths& paths, std::string_view host,
                                                     const std::vector<std::string>& names,
                                                     std::optional<std::string_view> cargo_home);

// The undo of a Linux or macOS record, by exact check name.
std::optional<projneeds::UndoStep> undo_install_step(std::string_view check);

namespace windows {

// What uninstall does with a Windows record (its name without "win:").
struct InstallUndo {
  enum class Kind { WindowsUndo, KeepPackage, KeepRustup, UnknownRecord };
  Kind kind = Kind::UnknownRecord;
  std::string command;  // the PowerShell of WindowsUndo
  bool operator==(const InstallUndo&) const = default;
};
InstallUndo undo_install(std::string_view name, std::optional<bool> cargo_home_existed);

}  // namespace windows

}  // namespace yarvo::doctor
