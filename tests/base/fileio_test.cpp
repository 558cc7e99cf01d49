// The durable append the change log's marks go through: it creates the file
// for the user alone, adds to the end and never replaces what is there.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "base/fileio.hpp"
#include "support/process.hpp"

namespace yarvo::fileio {
namespace {

namespace fs = std::filesystem;

TEST(FileioAppendSynced, CreatesPrivatelyAndAddsToTheEnd) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "marks";
  const mode_t old_mask = ::umask(022);
  EXPECT_FALSE(append_synced(path, "one\n"));
  ::umask(old_mask);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(append_synced(path, "two\n"));
  EXPECT_EQ(testing::read_file(path), "one\ntwo\n");

  // A missing folder is the system's error, and nothing is made.
  const auto ec = append_synced(dir.path() / "none" / "marks", "x");
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(dir.path() / "none"));
}

}  // namespace
}  // namespace yarvo::fileio
