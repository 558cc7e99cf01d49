/*
 * Pins down how the config, state and runtime directories are chosen, and when a folder under
 * roaming app data is moved to local app data. The tests fill a FakePlatform with variables and
 * folders and hand it to the code, so the real environment plays no part in the choice.
 * Paths::resolve asks for variables first and known folders second, and may perform the move
 * itself. The Move tests work on real directories below a temporary one and replace the rename
 * step only where they need it to fail.
 */
#include "config/paths.hpp"

#include "support/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace {

namespace fs = std::filesystem;
using yarvo::Paths;
using yarvo::paths::KnownFolder;
using yarvo::paths::Platform;

// An environment and folder set of the test's own; folders left out are
// lookups the system fails. Every folder lookup is counted.
class FakePlatform : public Platform {
 public:
  std::map<std::string, std::string> vars;
  std::map<KnownFolder, fs::path> folders;
  // Left empty, the base class's rename_dir runs, so a test that sets nothing here gets the
  // ordinary rename.
  std::function<std::error_code(const fs::path&, const fs::path&)> rename;
  // Mutable because known_folder is const in the interface yet has to count its calls.
  mutable int lookups = 0;

  std::optional<fs::path> env(const char* name) const override {
    // A variable set to "" is found and gives an empty path; only a name absent from the map gives
    // nullopt.
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return fs::path(it->second);
  }
  std::optional<fs::path> known_folder(KnownFolder folder) const override {
    ++lookups;
    const auto it = folders.find(folder);
    if (it == folders.end()) return std::nullopt;
    return it->second;
  }
  std::error_code rename_dir(const fs::path& from, const fs::path& to) const override {
    return rename ? rename(from, to) : Platform::rename_dir(from, to);
  }
};

TEST(Paths, VariablesWinOverKnownFolders) {
  FakePlatform p;
  p.vars = {{"YARVO_CONFIG_DIR", "/srv/c/"}, {"YARVO_STATE_DIR", "/srv/s"}, {"XDG_RUNTIME_DIR", "/run/u"}};
  const Paths paths = Paths::resolve(p);
  // The trailing slash must survive: as paths, "/srv/c/" and "/srv/c" compare unequal.
  EXPECT_EQ(paths.config, fs::path("/srv/c/"));
  EXPECT_EQ(paths.state, fs::path("/srv/s"));
  EXPECT_FALSE(paths.runtime_dir.has_value()) << "a state directory of its own hides the runtime dir";
  EXPECT_EQ(yarvo::paths::config_toml(paths), fs::path("/srv/c/config.toml"));
  EXPECT_EQ(yarvo::paths::known_hosts(paths), fs::path("/srv/c/known_hosts"));
  EXPECT_EQ(yarvo::paths::hosts_json(paths), fs::path("/srv/s/hosts.json"));
  // With both directories given by variables, the known folders must not be asked for at all.
  EXPECT_EQ(p.lookups, 0);
}

TEST(Paths, EmptyVariableCountsAsSet) {
  FakePlatform p;
  p.vars = {{"YARVO_CONFIG_DIR", ""}, {"YARVO_STATE_DIR", ""}};
  p.folders = {{KnownFolder::LocalAppData, "/l"}, {KnownFolder::RoamingAppData, "/r"}};
  const Paths paths = Paths::resolve(p);
  // An empty directory joined with a file name is the bare name, so the file lands in the current
  // directory and /r and /l are ignored.
  EXPECT_EQ(yarvo::paths::config_toml(paths), fs::path("config.toml"));
  EXPECT_EQ(yarvo::paths::hosts_json(paths), fs::path("hosts.json"));
}

TEST(Paths, RuntimeDirOnlyWithoutStateDir) {
  FakePlatform p;
  p.vars = {{"XDG_RUNTIME_DIR", "/run/user/1"}};
  // Both folders are the same here, so config and state meet in /l/yarvo and there is nothing to
  // move.
  p.folders = {{KnownFolder::LocalAppData, "/l"}, {KnownFolder::RoamingAppData, "/l"}};
  const Paths paths = Paths::resolve(p);
  EXPECT_EQ(paths.runtime_dir, fs::path("/run/user/1"));
  EXPECT_EQ(paths.state, fs::path("/l/yarvo"));
  EXPECT_EQ(paths.config, fs::path("/l/yarvo"));
}

TEST(Paths, MissingKnownFoldersFallBack) {
  FakePlatform only_roaming;
  only_roaming.folders = {{KnownFolder::RoamingAppData, "/r"}};
  const Paths a = Paths::resolve(only_roaming);
  EXPECT_EQ(a.config, fs::path("/r/yarvo"));
  // A failed lookup is replaced by ".", which gives ./yarvo; the folder that was found is still
  // used for its own path.
  EXPECT_EQ(a.state, fs::path("./yarvo"));

  FakePlatform only_local;
  only_local.folders = {{KnownFolder::LocalAppData, "/l"}};
  const Paths b = Paths::resolve(only_local);
  EXPECT_EQ(b.config, fs::path("./yarvo"));
  EXPECT_EQ(b.state, fs::path("/l/yarvo"));
}

TEST(Paths, PosixFoldersFollowXdgConfigHomeThenHome) {
  FakePlatform p;
  p.vars = {{"HOME", "/h"}};
  EXPECT_EQ(yarvo::paths::posix_known_folder(p, KnownFolder::LocalAppData), fs::path("/h/.config"));
  EXPECT_EQ(yarvo::paths::posix_known_folder(p, KnownFolder::RoamingAppData), fs::path("/h/.config"));
  EXPECT_EQ(yarvo::paths::posix_known_folder(p, KnownFolder::Profile), fs::path("/h"));
  p.vars["XDG_CONFIG_HOME"] = "/x";
  EXPECT_EQ(yarvo::paths::posix_known_folder(p, KnownFolder::LocalAppData), fs::path("/x"));
  // An empty XDG_CONFIG_HOME counts as unset and HOME decides, unlike an empty YARVO_CONFIG_DIR,
  // which is taken as it stands.
  p.vars["XDG_CONFIG_HOME"] = "";
  EXPECT_EQ(yarvo::paths::posix_known_folder(p, KnownFolder::LocalAppData), fs::path("/h/.config"));
  p.vars.clear();
  EXPECT_FALSE(yarvo::paths::posix_known_folder(p, KnownFolder::LocalAppData));
  EXPECT_FALSE(yarvo::paths::posix_known_folder(p, KnownFolder::Profile));
}

// Gives each test its own roaming and local folder paths. Neither exists at the start, and local()
// lies two levels down, so a successful move has to create the missing parent "local/app" first.
class Move : public ::testing::Test {
 protected:
  yarvo::testing::TempDir tmp{"yarvo-paths"};
  fs::path roaming() const { return tmp.path() / "roaming" / "yarvo"; }
  fs::path local() const { return tmp.path() / "local" / "app" / "yarvo"; }
  void make_roaming() {
    fs::create_directories(roaming());
    yarvo::testing::write_file(roaming() / "config.toml", "x");
  }
  FakePlatform platform() const {
    FakePlatform p;
    // These are the parents of local() and roaming(), since resolve appends "yarvo" itself.
    p.folders = {{KnownFolder::LocalAppData, tmp.path() / "local" / "app"},
                 {KnownFolder::RoamingAppData, tmp.path() / "roaming"}};
    return p;
  }
};

TEST_F(Move, OnlyRoamingIsMovedToLocal) {
  make_roaming();
  // Resolving is enough to trigger the move; afterwards config and state share the local folder.
  const Paths paths = Paths::resolve(platform());
  EXPECT_EQ(paths.config, local());
  EXPECT_EQ(paths.state, local());
  EXPECT_TRUE(fs::exists(local() / "config.toml"));
  EXPECT_FALSE(fs::exists(roaming()));
}

TEST_F(Move, ExistingLocalWinsAndRoamingStays) {
  make_roaming();
  // Even an empty local folder wins, so the two are not merged and config.toml stays behind in
  // roaming.
  fs::create_directories(local());
  EXPECT_EQ(yarvo::paths::move_out_of_roaming(roaming(), local(), platform()), local());
  EXPECT_TRUE(fs::exists(roaming() / "config.toml"));
}

TEST_F(Move, RoamingThatIsNoDirectoryIsLeftAlone) {
  yarvo::testing::write_file(roaming(), "file");
  EXPECT_EQ(yarvo::paths::move_out_of_roaming(roaming(), local(), platform()), local());
  // The local path is returned as the place to use, but it is not created.
  EXPECT_FALSE(fs::exists(local()));
  EXPECT_TRUE(fs::is_regular_file(roaming()));
}

TEST_F(Move, SamePathIsReturnedWithoutTouchingIt) {
  EXPECT_EQ(yarvo::paths::move_out_of_roaming(roaming(), roaming(), platform()), roaming());
  EXPECT_FALSE(fs::exists(roaming()));
}

TEST_F(Move, FailedRenameKeepsRoaming) {
  make_roaming();
  FakePlatform p = platform();
  p.rename = [](const fs::path&, const fs::path&) {
    // A failed rename with no local folder in place means the old location stays in use, with its
    // files intact.
    return std::make_error_code(std::errc::cross_device_link);
  };
  EXPECT_EQ(yarvo::paths::move_out_of_roaming(roaming(), local(), p), roaming());
  EXPECT_TRUE(fs::exists(roaming() / "config.toml"));
}

TEST_F(Move, RenameLostToAnotherProcessUsesLocal) {
  make_roaming();
  FakePlatform p = platform();
  // The other process moves the folder just before our rename, which then
  // finds nothing to move.
  p.rename = [](const fs::path& from, const fs::path& to) {
    // The fake does the real move and then reports failure, so local() exists when the code looks
    // again after the error.
    fs::rename(from, to);
    return std::make_error_code(std::errc::no_such_file_or_directory);
  };
  EXPECT_EQ(yarvo::paths::move_out_of_roaming(roaming(), local(), p), local());
}

TEST_F(Move, UncreatableLocalParentKeepsRoaming) {
  make_roaming();
  // With a file at local/app, the parent of local() cannot be created, so roaming must remain the
  // answer.
  yarvo::testing::write_file(tmp.path() / "local" / "app", "a file where a folder should be");
  EXPECT_EQ(yarvo::paths::move_out_of_roaming(roaming(), local(), platform()), roaming());
  EXPECT_TRUE(fs::exists(roaming() / "config.toml"));
}

}  // namespace
