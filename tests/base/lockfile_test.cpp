/*
 * Checks how a lock file is opened, locked, handed over and removed, with several opens of one
 * path inside a single process. The lock belongs to an open file and not to the process, so two
 * LockFile objects compete as two programs would. Closing the holder is what frees the lock.
 */
#include "base/lockfile.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "helper/spawn.hpp"
#include "support/process.hpp"

namespace yarvo::fileio {
namespace {

namespace fs = std::filesystem;
using Open = LockFile::Open;

class LockFiles : public ::testing::Test {
 protected:
  // The caller owns the returned file, so a call whose result is dropped opens and closes it at
  // once.
  LockFile open(Open how = Open::Create) {
    std::error_code error;
    LockFile file = LockFile::open(path_, how, error);
    EXPECT_TRUE(file.is_open()) << error.message();
    return file;
  }

  testing::TempDir dir_{"yarvo-lockfile"};
  // Must stay below `dir_`, since members are initialised in order of declaration.
  fs::path path_ = dir_.path() / "a.lock";
};

TEST_F(LockFiles, OneHolderAtATimeUntilTheFileCloses) {
  LockFile first = open();
  EXPECT_EQ(first.lock(), std::error_code());
  // A second open of the same file, even read-only, cannot take it.
  LockFile second = open(Open::Existing);
  // Uses try_lock because lock() would wait for a holder in this same thread.
  EXPECT_FALSE(second.try_lock());
  LockFile moved = std::move(first);
  EXPECT_FALSE(first.is_open());
  EXPECT_FALSE(second.try_lock());
  moved.close();
  EXPECT_TRUE(second.try_lock());
  // After close there is no descriptor left, which lock() reports as an error and try_lock() as
  // false.
  EXPECT_TRUE(moved.lock() == std::errc::bad_file_descriptor);
  EXPECT_FALSE(moved.try_lock());
}

TEST_F(LockFiles, OpeningCreatesKeepsOrEmptiesTheFile) {
  std::error_code error;
  EXPECT_FALSE(LockFile::open(path_, Open::Existing, error).is_open());
  EXPECT_TRUE(error == std::errc::no_such_file_or_directory) << error.message();
  open(Open::Create);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  struct Case {
    Open how;
    std::string left;
  } cases[] = {{Open::Existing, "held"}, {Open::Create, "held"}, {Open::Truncate, ""}};
  for (const auto& c : cases) {
    testing::write_file(path_, "held");
    open(c.how);
    EXPECT_EQ(testing::read_file(path_), c.left) << static_cast<int>(c.how);
  }
}

// The child sleeps for 30 seconds and so is alive when `held` closes. Had it inherited the
// descriptor, the lock would still be taken.
TEST_F(LockFiles, AChildStartedWhileTheLockIsHeldDoesNotKeepIt) {
  LockFile held = open();
  ASSERT_EQ(held.lock(), std::error_code());
  spawn::ChildCommand command("sleep", {"30"});
  command.in = spawn::Stdio::Null;
  auto child = spawn::spawn_locked(command);
  ASSERT_TRUE(child);
  held.close();
  EXPECT_TRUE(open(Open::Existing).try_lock());
  // Ends the child now, so that the wait below does not last the full sleep.
  child.value().kill(SIGKILL);
  (void)child.value().wait();
}

TEST_F(LockFiles, StillNamedOnlyWhileThePathIsThisFile) {
  LockFile held = open();
  EXPECT_TRUE(held.still_named(path_));
  fs::rename(path_, dir_.path() / "moved");
  EXPECT_FALSE(held.still_named(path_));
  testing::write_file(path_, "");  // another file under the name
  EXPECT_FALSE(held.still_named(path_));
  EXPECT_FALSE(LockFile().still_named(path_));
}

TEST_F(LockFiles, RemoveAndCloseTakesTheNameBeforeTheLock) {
  LockFile held = open();
  ASSERT_EQ(held.lock(), std::error_code());
  LockFile waiting = open(Open::Existing);
  // `waiting` still has the old file open and gets its lock, though the path no longer leads
  // there. A waiter can detect this with still_named.
  held.remove_and_close(path_);
  EXPECT_FALSE(held.is_open());
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_TRUE(waiting.try_lock());
  // Closed already: nothing is removed.
  testing::write_file(path_, "new");
  held.remove_and_close(path_);
  EXPECT_TRUE(fs::exists(path_));
}

}  // namespace
}  // namespace yarvo::fileio
