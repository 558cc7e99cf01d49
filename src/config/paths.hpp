#pragma once
// Where the tool keeps its own files on this machine: the configuration
// directory, the state directory and the optional runtime directory.
#include <filesystem>
#include <optional>
#include <system_error>

namespace yarvo::paths {

enum class KnownFolder { LocalAppData, RoamingAppData, Profile };

// What resolving the directories needs of the system. Tests hand in their own
// environment and folders; `system_platform` is the real one.
class Platform {
 public:
  virtual ~Platform() = default;
  // The variable's value, or nothing when it is not set (set to the empty
  // text counts as set).
  virtual std::optional<std::filesystem::path> env(const char* name) const = 0;
  // The known folder's path, or nothing when the system gives none.
  virtual std::optional<std::filesystem::path> known_folder(KnownFolder folder) const = 0;
  // Renames a directory in place.
  virtual std::error_code rename_dir(const std::filesystem::path& from,
                                     const std::filesystem::path& to) const;
};

const Platform& system_platform();

// The folders that stand for the known folders on POSIX: both application-data
// folders are ${XDG_CONFIG_HOME:-$HOME/.config}, the profile is $HOME.
std::optional<std::filesystem::path> posix_known_folder(const Platform& platform, KnownFolder folder);

struct Paths {
  std::filesystem::path config;
  std::filesystem::path state;
  std::optional<std::filesystem::path> runtime_dir;

  // Builds the paths from YARVO_CONFIG_DIR, YARVO_STATE_DIR, XDG_RUNTIME_DIR
  // and the known folders. Never fails; creates nothing but what moving a
  // configuration folder out of the roaming profile needs.
  static Paths resolve();
  static Paths resolve(const Platform& platform);
};

std::filesystem::path config_toml(const Paths& paths);
std::filesystem::path known_hosts(const Paths& paths);
std::filesystem::path hosts_json(const Paths& paths);

// The configuration directory to use when the roaming candidate R and the
// local candidate L both come from known folders: moves R to L when only R
// exists.
std::filesystem::path move_out_of_roaming(const std::filesystem::path& roaming,
                                          const std::filesystem::path& local,
                                          const Platform& platform = system_platform());

// The user's profile folder (the home directory), when the system gives one.
std::optional<std::filesystem::path> profile_dir();

}  // namespace yarvo::paths

namespace yarvo {
using paths::Paths;
}
