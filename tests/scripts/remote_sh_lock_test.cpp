// Seed locks between concurrent verbs, and a lock file that gc replaced
// while a verb waited for it.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "base/base64.hpp"
#include "scripts/remote_facts_harness.hpp"
#include "scripts/remote_sh_harness.hpp"
#include "sync/sync.hpp"

namespace yarvo::test::remote_sh {
namespace {

const std::string kSeed = "0123456789abcdef/fedcba9876543210";

bool can_lock_shared(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
  ::close(fd);
  return ok;
}

std::string fd_target(pid_t pid, int fd) {
  std::error_code ec;
  const fs::path target = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
  return ec ? std::string() : target.string();
}

TEST(RemoteShLocks, SlowReceiveHoldsTheSeedWhileManifestWaits) {
  Helper helper;
  const fs::path root = helper.scratch() / "root";
  const fs::path src = helper.scratch() / "src";
  const fs::path seed_dir = root / "seed" / kSeed;
  put_file(src / "big.bin", std::string(64 * 1024, 'b'));
  put_file(src / "late.txt", "late\n");
  const std::string archive = gnu_tar(helper, src, {"big.bin", "late.txt"});

  auto receive = helper.start({"receive", root.string(), kSeed, base64::encode("{}"), "", "", "", "0", ""});
  ASSERT_TRUE(receive->write(archive.substr(0, 20 * 1024)));
  // The label is written under the lock, before the archive is read.
  ASSERT_TRUE(eventually([&] { return fs::exists(seed_dir / "meta.json"); }));
  EXPECT_FALSE(can_lock_shared(seed_dir / "lock"));

  auto manifest = helper.start({"manifest", root.string(), kSeed});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(manifest->ended());

  ASSERT_TRUE(receive->write(archive.substr(20 * 1024)));
  const Result r = receive->wait();
  ASSERT_EQ(r.code, 0) << r.err;
  const Result m = manifest->wait();
  ASSERT_EQ(m.code, 0) << m.err;
  // The manifest saw the whole receive, never a half-extracted tree.
  const auto files = manifest_files(m.out);
  EXPECT_EQ(files.size(), 2u);
  EXPECT_TRUE(files.contains("late.txt"));
}

TEST(RemoteShLocks, LockFileReplacedWhileWaitingIsLockedAgain) {
  Helper helper;
  const fs::path root = helper.scratch() / "root";
  const fs::path seed_dir = root / "seed" / kSeed;
  const fs::path lock = seed_dir / "lock";
  fs::create_directories(seed_dir);

  auto old_lock = std::make_unique<HeldLock>(lock, LOCK_EX);
  auto verb = helper.start({"changes", root.string(), kSeed, "7-7"});
  ASSERT_TRUE(verb->write(nul_list({"a.txt"})));
  verb->close_input();
  // The verb has opened the old file on descriptor 8 and waits for it.
  ASSERT_TRUE(eventually([&] { return fd_target(verb->pid(), 8) == lock.string(); }));

  // gc's way: the directory's lock file goes and a new one appears, held by
  // someone else; then the old file's holder lets go.
  fs::remove(lock);
  HeldLock new_lock(lock, LOCK_EX);
  old_lock.reset();

  // The verb must notice its lock is on a vanished file and wait on the new
  // one instead of going ahead.
  ASSERT_TRUE(eventually([&] { return verb->ended() || fd_target(verb->pid(), 8) == lock.string(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(verb->ended());
  EXPECT_FALSE(fs::exists(seed_dir / "changes.7-7"));

  new_lock.release();
  const Result r = verb->wait();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read_file(seed_dir / "changes.7-7"), nul_list({"a.txt"}));
}

}  // namespace
}  // namespace yarvo::test::remote_sh
