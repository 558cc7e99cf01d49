// The sync exchange for real: the embedded helper script over a loopback
// sshd through HelperHost, against real git work trees.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "helper/remote.hpp"
#include "sync/repo.hpp"
#include "support/sshd_fixture.hpp"
#include "sync/sync.hpp"
#include "sync/sync_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using yarvo::Result;
using yarvo::test::git;
using yarvo::test::read_file;
using yarvo::test::set_mtime;
using yarvo::test::TempDir;
using yarvo::test::write_file;
using yarvo::testing::SshdFixture;
using namespace yarvo::sync;

// Runs whole syncs against a loopback sshd and compares the seed tree on the far side with a real
// git work tree. SetUp must go in order: the server gives the target and host key, then a
// committed work tree is built and identified as repo_. The helper sync() opens a fresh HelperHost
// per call, so the state carried between calls within a test is the work tree and what the server
// keeps under root(). Tests then read the server's directories straight from disk, since the box's
// state root is local.
constexpr std::string_view kRemoteRoot = ".cache/yarvo";

class SyncOverSsh : public ::testing::Test {
 protected:
  void SetUp() override {
    yarvo::spawn::ignore_sigpipe();
    ::setenv("HOSTNAME", "laptop", 1);
    box_ = SshdFixture::start();
    target_ = box_->target("box");
    write_file(tmp_.path() / "known_hosts", box_->known_hosts_line("yarvo-box"));
    context_ = {tmp_.path() / "known_hosts", 5};

    work_ = tmp_.path() / "work";
    fs::create_directories(work_);
    git(work_, "init -q");
    write_file(work_ / "README.md", "hello\n");
    write_file(work_ / "src/main.cc", "int main() {}\n");
    write_file(work_ / "src/old.cc", "// gone soon\n");
    write_file(work_ / "tools/run.sh", "#!/bin/sh\necho run\n", true);
    // The path is 134 bytes (120 + 1 + 13), more than the 100-byte name field of a tar header, so
    // it takes the long-name way through the stream.
    write_file(work_ / (std::string(120, 'd') + "/long-name.txt"), "long\n");
    write_file(work_ / ".env", "TOKEN=1\n");
    fs::create_symlink("src/main.cc", work_ / "main-link");
    // This commits .env too, so its place in kept_local later does not come from being untracked.
    git(work_, "add -A && git commit -qm one");
    // Old time stamps, so that no file falls into the listing's second and
    // is compared by content for that reason alone.
    for (const auto& e : fs::recursive_directory_iterator(work_)) {
      if (e.path().string().find("/.git") == std::string::npos) set_mtime(e.path(), 1600000000);
    }
    auto identified = yarvo::repo::identify(work_);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an empty
    // repo_.
    ASSERT_TRUE(identified) << identified.error();
    repo_ = identified.value();
  }

  // The relative kRemoteRoot passed to the sync ends up below the box's state root, and this is
  // the same place as a local path.
  fs::path root() const { return box_->state_root() / kRemoteRoot; }
  fs::path seed_dir() const { return root() / "seed" / repo_.id / repo_.worktree_id; }

  Result<Stats> sync(const std::optional<ReceiveOptions>& options = std::nullopt) {
    yarvo::remote::HelperHost helper(target_, context_, yarvo::remote::HelperRoute::Unix);
    return sync_to_helper(helper, kRemoteRoot, repo_, {}, options, std::nullopt);
  }

  TempDir tmp_{"yarvo-sync-ssh"};
  std::unique_ptr<SshdFixture> box_;
  yarvo::ssh::SshTarget target_;
  yarvo::ssh::SshContext context_;
  fs::path work_;
  yarvo::repo::Repo repo_;
};

TEST_F(SyncOverSsh, FirstSyncEditsAndDeletionsReachTheSeed) {
  auto first = sync();
  ASSERT_TRUE(first) << first.error();
  // Five regular files and main-link make six; .env is held back and not counted.
  EXPECT_EQ(first.value().sent, 6u);
  EXPECT_EQ(first.value().kept_local, (std::vector<std::string>{".env"}));
  yarvo::test::expect_mirrors(seed_dir() / "tree", work_, first.value().manifest.entries);
  EXPECT_FALSE(fs::exists(seed_dir() / "tree/.env"));
  const auto label = nlohmann::json::parse(read_file(seed_dir() / "meta.json"));
  EXPECT_EQ(label["kind"], "seed");
  EXPECT_EQ(label["repo_id"], repo_.id);
  // The label's client is the HOSTNAME that SetUp put in the environment.
  EXPECT_EQ(label["client"], "laptop");

  auto unchanged = sync();
  ASSERT_TRUE(unchanged) << unchanged.error();
  EXPECT_EQ(unchanged.value().sent, 0u);
  EXPECT_EQ(unchanged.value().deleted, 0u);

  // An edit of another size, a new file, a deletion, a file turned link and
  // a link turned file.
  write_file(work_ / "README.md", "hello again\n");
  write_file(work_ / "src/new.cc", "// new\n");
  fs::remove(work_ / "src/old.cc");
  fs::remove(work_ / "tools/run.sh");
  fs::create_symlink("../README.md", work_ / "tools/run.sh");
  fs::remove(work_ / "main-link");
  write_file(work_ / "main-link", "now a file\n");
  // The new stamp is 100 seconds after the first one, so these paths differ in time from the seed
  // yet stay well clear of the listing's second.
  for (const auto* path : {"README.md", "src/new.cc", "main-link"}) set_mtime(work_ / path, 1600000100);
  auto edited = sync();
  ASSERT_TRUE(edited) << edited.error();
  // README.md, src/new.cc, the link tools/run.sh and the file main-link are sent. A path that
  // changes kind counts as sent, so src/old.cc is the one deletion.
  EXPECT_EQ(edited.value().sent, 4u);
  EXPECT_EQ(edited.value().deleted, 1u);
  yarvo::test::expect_mirrors(seed_dir() / "tree", work_, edited.value().manifest.entries);
  EXPECT_FALSE(fs::exists(seed_dir() / "tree/src/old.cc"));
}

TEST_F(SyncOverSsh, ReceiveOptionsCutTheRunsWorkDirectory) {
  const ReceiveOptions options{"run-1", label_b64("work", repo_), false};
  auto stats = sync(options);
  ASSERT_TRUE(stats) << stats.error();
  const fs::path work_dir = root() / "work/run-1";
  // The run cuts its snapshot when it needs one.
  EXPECT_FALSE(fs::exists(work_dir / "tree"));
  // The work directory records the version of the seed it was synced with, which ties the later
  // snapshot to that state of the seed.
  EXPECT_EQ(read_file(work_dir / "seedver"), read_file(seed_dir() / "version"));
  yarvo::test::expect_mirrors(seed_dir() / "tree", work_, stats.value().manifest.entries);
  EXPECT_FALSE(fs::exists(work_dir / "keep"));
  EXPECT_EQ(nlohmann::json::parse(read_file(work_dir / "meta.json"))["kind"], "work");
}

TEST_F(SyncOverSsh, ConcurrentSyncsOfOneWorkTreeUnderTheSeedLock) {
  const fs::path state = tmp_.path() / "state";
  // Both slots exist before the threads start, so each thread writes its own element and the
  // vector never reallocates under them.
  std::vector<Result<Stats>> results(2, Result<Stats>(Stats{}));
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      // The lock is a local declared before the sync call, so it is held until the result is
      // stored. Errors are kept in the slot and checked on the main thread after the joins.
      auto lock = SeedLock::acquire(state, "box", repo_);
      if (!lock) {
        results[i] = std::move(lock).error();
        return;
      }
      results[i] = sync();
    });
  }
  for (auto& t : threads) t.join();
  for (auto& r : results) ASSERT_TRUE(r) << r.error();
  // The second to take the lock found the seed already in step.
  EXPECT_EQ(results[0].value().sent + results[1].value().sent, 6u);
  // Either thread may win the lock, so the counts can be 6 and 0 or 0 and 6, but not a split such
  // as 4 and 2.
  EXPECT_TRUE(results[0].value().sent == 0 || results[1].value().sent == 0);
  yarvo::test::expect_mirrors(seed_dir() / "tree", work_, results[0].value().manifest.entries);
}

}  // namespace
