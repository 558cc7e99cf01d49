// The laptop's lock around syncs of one seed.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sync/sync.hpp"
#include "sync/sync_fixtures.hpp"

namespace {

using yarvo::sync::SeedLock;

yarvo::repo::Repo repo_named(std::string id, std::string worktree_id) {
  return {"/w", "w", std::move(id), std::move(worktree_id), "laptop"};
}

TEST(SyncSeedLock, SerialisesOneSeedAndLeavesOthersFree) {
  yarvo::test::TempDir tmp;
  const auto repo = repo_named("0123456789abcdef", "fedcba9876543210");
  auto first = SeedLock::acquire(tmp.path(), "Box1", repo);
  ASSERT_TRUE(first) << first.error();

  // Another seed, or the same seed on another host, is not held up.
  ASSERT_TRUE(SeedLock::acquire(tmp.path(), "box2", repo));
  ASSERT_TRUE(SeedLock::acquire(tmp.path(), "box1", repo_named("0123456789abcdef", "0000000000000000")));

  std::atomic<bool> second_held{false};
  std::thread other([&] {
    auto second = SeedLock::acquire(tmp.path(), "box1", repo);  // host names compare without case
    second_held = second.ok();
  });
  // The other thread waits as long as the first lock lives; nothing else
  // ends that wait, so its flag can only be set after the release below.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(second_held.load());
  { auto released = std::move(first.value()); }
  other.join();
  EXPECT_TRUE(second_held.load());
}

TEST(SyncSeedLock, TryAcquireAndTheStampOfEachSync) {
  yarvo::test::TempDir tmp;
  const auto repo = repo_named("0123456789abcdef", "fedcba9876543210");
  std::string before;
  {
    auto held = SeedLock::acquire(tmp.path(), "box", repo);
    ASSERT_TRUE(held) << held.error();
    EXPECT_FALSE(SeedLock::try_acquire(tmp.path(), "box", repo));  // busy: no waiting
    EXPECT_EQ(held.value().stamp(), "");
    held.value().restamp();
    before = held.value().stamp();
    EXPECT_EQ(before.size(), 16u);
    EXPECT_EQ(SeedLock::stamp_of(tmp.path(), "BOX", repo), before);
  }
  auto free = SeedLock::try_acquire(tmp.path(), "box", repo);
  ASSERT_TRUE(free);
  EXPECT_EQ(free->stamp(), before);
  free->restamp();
  EXPECT_NE(free->stamp(), before);
}

TEST(SyncSeedLock, UnusableStateDirectoryIsAnIoError) {
  yarvo::test::TempDir tmp;
  yarvo::test::write_file(tmp.path() / "file", "x");
  auto lock = SeedLock::acquire(tmp.path() / "file", "box", repo_named("a", "b"));
  ASSERT_FALSE(lock);
  const auto* io = lock.error().get_if<yarvo::Error::Io>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->action, "create");
}

}  // namespace
