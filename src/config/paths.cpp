/*
 * Works out the configuration, state and runtime directories, taking environment variables first
 * and system folders second. `resolve` asks a Platform for both, so the same logic runs on
 * Windows, on POSIX and against a substitute environment. When the configuration directory comes
 * from known folders, resolving may also move an existing folder from the roaming to the local
 * location, so it can change the disk. `config_toml`, `known_hosts` and `hosts_json` then just
 * join file names to the resolved directories.
 */
#include "config/paths.hpp"

#include "base/env.hpp"
#include "base/optional_format.hpp"
#include "base/utf8.hpp"
#include "base/wide.hpp"
#include "cli/log.hpp"

#ifdef _WIN32
#include <shlobj.h>
#include <windows.h>
#endif

namespace yarvo::paths {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "yarvo::paths";
constexpr const char* kFolderName = "yarvo";

#ifdef _WIN32

class SystemPlatform final : public Platform {
 public:
  std::optional<fs::path> env(const char* name) const override {
    // Widens the name one char at a time, which is right for ASCII names such as those `resolve`
    // passes.
    const std::wstring wide(name, name + std::char_traits<char>::length(name));
    // Without a buffer the call returns the size needed including the terminator; the second call
    // returns the length without it. A four-character value gives size 5, then written 4, and the
    // resize drops the spare terminator.
    const DWORD size = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
    if (size == 0) {
      // A zero size alone does not mean unset: the last error separates a missing variable from
      // one reported as set but empty.
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return fs::path();
    }
    std::wstring value(size, L'\0');
    const DWORD written = GetEnvironmentVariableW(wide.c_str(), value.data(), size);
    value.resize(written);
    return fs::path(value);
  }

  std::optional<fs::path> known_folder(KnownFolder folder) const override {
    const KNOWNFOLDERID* id = &FOLDERID_LocalAppData;
    if (folder == KnownFolder::RoamingAppData) id = &FOLDERID_RoamingAppData;
    if (folder == KnownFolder::Profile) id = &FOLDERID_Profile;
    PWSTR buffer = nullptr;
    const HRESULT result = SHGetKnownFolderPath(*id, 0, nullptr, &buffer);
    std::optional<fs::path> path;
    if (SUCCEEDED(result)) path = fs::path(buffer);
    // Runs after a failure too: the shell API leaves freeing the buffer to the caller whatever the
    // result, and freeing null does nothing.
    CoTaskMemFree(buffer);
    return path;
  }
};

#else

// On POSIX both application-data folders are the XDG configuration home, so
// the move out of the roaming folder never fires, and the profile is $HOME.
class SystemPlatform final : public Platform {
 public:
  std::optional<fs::path> env(const char* name) const override {
    auto value = yarvo::env::get(name);
    if (!value) return std::nullopt;
    return wide::path_from_utf8(*value);
  }

  std::optional<fs::path> known_folder(KnownFolder folder) const override {
    return posix_known_folder(*this, folder);
  }
};

#endif

}  // namespace

// An empty HOME or XDG_CONFIG_HOME counts as unset here, unlike the override variables in
// `resolve`, which apply even when empty.
std::optional<fs::path> posix_known_folder(const Platform& platform, KnownFolder folder) {
  const auto home = platform.env("HOME");
  if (folder == KnownFolder::Profile) {
    if (!home || home->empty()) return std::nullopt;
    return home;
  }
  if (auto xdg = platform.env("XDG_CONFIG_HOME"); xdg && !xdg->empty()) return xdg;
  if (!home || home->empty()) return std::nullopt;
  return *home / ".config";
}

std::error_code Platform::rename_dir(const fs::path& from, const fs::path& to) const {
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec;
}

const Platform& system_platform() {
  static const SystemPlatform platform;
  return platform;
}

fs::path move_out_of_roaming(const fs::path& roaming, const fs::path& local,
                             const Platform& platform) {
  if (roaming == local) return local;
  std::error_code ec;
  // An existing local folder wins even when a roaming one is there too: nothing is merged and the
  // roaming folder stays as it is.
  if (fs::exists(local, ec)) return local;
  if (!fs::is_directory(roaming, ec)) return local;

  if (local.has_parent_path()) {
    // A rename does not create missing parents, so without this step the move would fail where the
    // local parent does not exist yet.
    fs::create_directories(local.parent_path(), ec);
    if (ec) {
      log::warn(kTarget, "could not create the local config parent; keeping the roaming directory",
                {{"error", ec.message()}});
      return roaming;
    }
  }
  if (const auto error = platform.rename_dir(roaming, local)) {
    // Another process started at the same moment may have moved the folder
    // first: then the local folder is the one to use. Writing into the
    // roaming path could otherwise re-create a folder that was just moved.
    if (fs::is_directory(local, ec)) return local;
    log::warn(kTarget, "could not move the config directory; keeping the roaming one",
              {{"error", error.message()}});
    return roaming;
  }
  log::info(kTarget, "moved the config directory out of the roaming profile",
            {{"from", utf8::from_path(roaming)}, {"to", utf8::from_path(local)}});
  return local;
}

Paths Paths::resolve() { return resolve(system_platform()); }

Paths Paths::resolve(const Platform& platform) {
  Paths paths;
  std::optional<fs::path> local_app;
  bool local_looked_up = false;
  const auto lookup_local = [&] {
    // The flag, not `local_app`, records that the lookup ran, so a folder the system does not have
    // is not asked for twice.
    if (!local_looked_up) local_app = platform.known_folder(KnownFolder::LocalAppData);
    local_looked_up = true;
    return local_app;
  };
  if (auto dir = platform.env("YARVO_CONFIG_DIR")) {
    paths.config = std::move(*dir);
  } else {
    lookup_local();
    const auto roaming_app = platform.known_folder(KnownFolder::RoamingAppData);
    if (local_app && roaming_app) {
      paths.config =
          move_out_of_roaming(*roaming_app / kFolderName, *local_app / kFolderName, platform);
    } else {
      // Reached when either folder is missing. A roaming folder without a local one is used in
      // place, with no move; with no roaming folder the result is ./yarvo.
      const auto again = platform.known_folder(KnownFolder::RoamingAppData);
      paths.config = again ? *again / kFolderName : fs::path(".") / kFolderName;
    }
  }
  if (auto dir = platform.env("YARVO_STATE_DIR")) {
    paths.state = std::move(*dir);
  } else {
    // Without overrides the state shares the configuration's local folder: on POSIX with
    // HOME=/home/u and XDG_CONFIG_HOME unset, both are /home/u/.config/yarvo.
    paths.state = lookup_local() ? *local_app / kFolderName : fs::path(".") / kFolderName;
  }
  // Setting YARVO_STATE_DIR, even to the empty text, leaves the runtime directory unset.
  if (auto runtime = platform.env("XDG_RUNTIME_DIR"); runtime && !platform.env("YARVO_STATE_DIR")) {
    paths.runtime_dir = std::move(*runtime);
  }
  log::debug(kTarget, "paths",
             {{"config", utf8::from_path(paths.config)},
              {"state", utf8::from_path(paths.state)},
              {"runtime_dir", fmt::format("{}", base::shown(paths.runtime_dir, [](const fs::path& dir) {
                                return "\"" + utf8::from_path(dir) + "\"";
                              }))}});
  return paths;
}

fs::path config_toml(const Paths& paths) { return paths.config / "config.toml"; }
fs::path known_hosts(const Paths& paths) { return paths.config / "known_hosts"; }
fs::path hosts_json(const Paths& paths) { return paths.state / "hosts.json"; }

std::optional<fs::path> profile_dir() {
  return system_platform().known_folder(KnownFolder::Profile);
}

}  // namespace yarvo::paths
