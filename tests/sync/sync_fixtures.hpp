#pragma once
// Small fixtures shared by the sync tests: the shared temporary directory and
// file helpers, a shell runner for real git and GNU tar, and the check that
// a helper's tree mirrors a listing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "sync/sync.hpp"

namespace yarvo::test {

using yarvo::testing::read_file;
using yarvo::testing::TempDir;
using yarvo::testing::write_file;

// Runs a shell command, expects exit 0, returns its stdout.
inline std::string sh(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return out;
}

inline std::string q(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// git in `dir` with no user or system configuration of this machine.
inline std::string git(const std::filesystem::path& dir, const std::string& args) {
  return sh("cd " + q(dir) +
            " && GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git -c user.name=t -c user.email=t@example.com "
            "-c init.defaultBranch=main -c advice.detachedHead=false " +
            args + " 2>&1");
}

inline void set_mtime(const std::filesystem::path& path, std::time_t secs) {
  const timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The helper's `tree` holds exactly the listed files and links of the work
// tree at `work`: same bytes, owner-execute as listed, same link targets.
inline void expect_mirrors(const std::filesystem::path& tree, const std::filesystem::path& work,
                           const std::vector<sync::LocalEntry>& entries) {
  namespace fs = std::filesystem;
  std::map<std::string, fs::path> there;
  for (const auto& e : fs::recursive_directory_iterator(tree)) {
    if (!e.is_directory() || e.is_symlink()) there[e.path().lexically_relative(tree).string()] = e.path();
  }
  std::vector<std::string> expected, actual;
  for (const auto& e : entries) expected.push_back(e.path);
  for (const auto& [path, full] : there) actual.push_back(path);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(actual, expected);
  for (const auto& e : entries) {
    const auto full = there[e.path];
    if (e.link) {
      EXPECT_TRUE(fs::is_symlink(full)) << e.path;
      EXPECT_EQ(fs::read_symlink(full).string(), *e.link) << e.path;
    } else {
      EXPECT_EQ(read_file(full), read_file(work / e.path)) << e.path;
      struct stat st{};
      ASSERT_EQ(::stat(full.c_str(), &st), 0);
      EXPECT_EQ((st.st_mode & S_IXUSR) != 0, e.executable) << e.path;
    }
  }
}

}  // namespace yarvo::test
