// The sync exchange through a recording HelperCall that runs the embedded
// helper script in a local bash, against real git work trees.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "helper/embedded.hpp"
#include "sync/repo.hpp"
#include "support/log_capture.hpp"
#include "sync/sync.hpp"
#include "sync/sync_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using yarvo::Error;
using yarvo::Invocation;
using yarvo::Result;
using yarvo::test::git;
using yarvo::test::read_file;
using yarvo::test::set_mtime;
using yarvo::test::TempDir;
using yarvo::test::write_file;
using namespace yarvo::sync;

// Runs each verb as `bash remote.sh VERB WORDS...` with its own HOME, and
// records the verbs in order. `before_receive` runs just before a receive.
class LocalHelper : public yarvo::remote::HelperCall {
 public:
  explicit LocalHelper(const fs::path& dir) : home_(dir / "home"), script_(dir / "remote.sh") {
    fs::create_directories(home_);
    write_file(script_, yarvo::embedded::remote_sh);
  }

  Result<std::string> call(const Invocation& invocation) override { return run(invocation, {}, nullptr); }
  Result<std::string> call_with_input(const Invocation& invocation, std::string_view input) override {
    inputs.emplace_back(input);
    return run(invocation, input, nullptr);
  }
  bool keeps_subsecond_times() const override { return subsecond; }
  Result<void> call_streaming(const Invocation& invocation, const yarvo::remote::StreamWriter& writer) override {
    if (before_receive) before_receive();
    streamed_words = invocation.args;
    auto result = run(invocation, {}, &writer);
    if (!result) return std::move(result).error();
    return {};
  }

  std::vector<std::string> verbs;
  std::vector<std::string> inputs;
  // The last streamed call's words and how many bytes its writer gave.
  std::vector<std::string> streamed_words;
  std::size_t streamed_bytes = 0;
  std::function<void()> before_receive;
  bool subsecond = false;  // the bash script's GNU tar keeps them; off to test the whole-second road

 private:
  Result<std::string> run(const Invocation& invocation, std::string_view input,
                          const yarvo::remote::StreamWriter* writer) {
    verbs.push_back(invocation.program);
    yarvo::spawn::ChildCommand command("bash", {script_.string(), invocation.program});
    command.args.insert(command.args.end(), invocation.args.begin(), invocation.args.end());
    command.set_env("HOME", home_.string());
    Result<void> written;
    bool send_failed = false;
    const yarvo::spawn::Feed feed = [&](yarvo::platform::ByteSink& sink) {
      if (writer != nullptr) {
        streamed_bytes = 0;
        struct Counting : yarvo::platform::ByteSink {
          Counting(yarvo::platform::ByteSink& to, std::size_t& n, bool& failed) : to(to), n(n), failed(failed) {}
          std::error_code write(std::string_view bytes) override {
            n += bytes.size();
            auto error = to.write(bytes);
            if (error) failed = true;
            return error;
          }
          yarvo::platform::ByteSink& to;
          std::size_t& n;
          bool& failed;
        } counting(sink, streamed_bytes, send_failed);
        written = (*writer)(counting);
      } else {
        (void)sink.write(input);
      }
    };
    auto ran = yarvo::spawn::capture(std::move(command), feed);
    if (!ran) return Error::ssh("local", "cannot run bash: " + ran.error().message());
    // As the streamed call over ssh: a writer that failed of itself says
    // why, while the helper refuses the archive it cut short.
    if (!written && !send_failed) return std::move(written).error();
    std::string err = std::move(ran.value().err);
    if (ran.value().status != 0) {
      while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
      return Error::helper_exit("local", err, static_cast<std::int32_t>(ran.value().status));
    }
    if (!written) return std::move(written).error();
    return std::move(ran.value().out);
  }

  fs::path home_;
  fs::path script_;
};

class SyncExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOSTNAME", "laptop", 1);
    work_ = tmp_.path() / "work";
    remote_root_ = (tmp_.path() / "helper-root").string();
    fs::create_directories(work_);
    git(work_, "init -q");
    write_file(work_ / "README.md", "hello\n");
    write_file(work_ / "src/main.cc", "int main() {}\n");
    write_file(work_ / "tools/run.sh", "#!/bin/sh\necho run\n", true);
    write_file(work_ / (std::string(120, 'd') + "/long-name.txt"), "long\n");
    write_file(work_ / ".env", "TOKEN=1\n");
    fs::create_symlink("src/main.cc", work_ / "main-link");
    git(work_, "add -A && git -c user.name=t -c user.email=t@e commit -qm one");
    // Old time stamps: a file dated in the listing's second would be
    // compared by content on the next sync, which these tests control.
    for (const auto& e : fs::recursive_directory_iterator(work_)) {
      if (e.path().string().find("/.git") == std::string::npos) set_mtime(e.path(), 1600000000);
    }
    auto identified = yarvo::repo::identify(work_);
    ASSERT_TRUE(identified) << identified.error();
    repo_ = identified.value();
  }

  fs::path seed_dir() const { return fs::path(remote_root_) / "seed" / repo_.id / repo_.worktree_id; }

  Result<Stats> sync(LocalHelper& helper, const SecretPolicy& policy = {},
                     const std::optional<ReceiveOptions>& options = std::nullopt) {
    helper.verbs.clear();
    helper.inputs.clear();
    return sync_to_helper(helper, remote_root_, repo_, policy, options, std::nullopt);
  }

  void expect_mirrors(const fs::path& tree, const std::vector<LocalEntry>& entries) {
    yarvo::test::expect_mirrors(tree, work_, entries);
  }

  TempDir tmp_;
  fs::path work_;
  std::string remote_root_;
  yarvo::repo::Repo repo_;
};

using Verbs = std::vector<std::string>;

TEST_F(SyncExchange, FirstSyncMirrorsTheListingAndLabelsTheSeed) {
  LocalHelper helper(tmp_.path());
  auto stats = sync(helper);
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(helper.verbs, (Verbs{"manifest", "changes", "receive"}));
  EXPECT_EQ(stats.value().files, 5u);
  EXPECT_EQ(stats.value().sent, 5u);
  EXPECT_EQ(stats.value().deleted, 0u);
  EXPECT_EQ(stats.value().kept_local, (std::vector<std::string>{".env"}));
  expect_mirrors(seed_dir() / "tree", stats.value().manifest.entries);
  EXPECT_FALSE(fs::exists(seed_dir() / "tree/.env"));

  const auto label = nlohmann::json::parse(read_file(seed_dir() / "meta.json"));
  EXPECT_EQ(label["kind"], "seed");
  EXPECT_EQ(label["repo"], "work");
  EXPECT_EQ(label["repo_id"], repo_.id);
  EXPECT_EQ(label["worktree"], work_.string());
  EXPECT_EQ(label["client"], "laptop");
  EXPECT_EQ(read_file(seed_dir() / "meta.json").find(": "), std::string::npos);
}

TEST_F(SyncExchange, ResyncsSendOnlyWhatChanged) {
  LocalHelper helper(tmp_.path());
  helper.subsecond = true;  // the bash script, which sets times
  ASSERT_TRUE(sync(helper));

  EXPECT_EQ(helper.streamed_words.back(), "0");
  EXPECT_GT(helper.streamed_bytes, 0u);

  // No edits: manifest and receive, nothing sent, not even an archive's end.
  auto again = sync(helper);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(helper.verbs, (Verbs{"manifest", "receive"}));
  EXPECT_EQ(again.value().sent, 0u);
  EXPECT_EQ(helper.streamed_words.back(), "1");
  EXPECT_EQ(helper.streamed_bytes, 0u);

  // Touched without a change: one hashes call, not sent; the helper's copy
  // takes the new time, so the next sync compares it equal by time.
  set_mtime(work_ / "README.md", 1600000500);
  auto touched = sync(helper);
  ASSERT_TRUE(touched) << touched.error();
  EXPECT_EQ(helper.verbs, (Verbs{"manifest", "hashes", "times", "receive"}));
  EXPECT_EQ(helper.inputs, (std::vector<std::string>{std::string("README.md\0", 10),
                                                     std::string("1600000500\tREADME.md\0", 21)}));
  EXPECT_EQ(touched.value().sent, 0u);
  EXPECT_EQ(fs::last_write_time(seed_dir() / "tree/README.md"), fs::last_write_time(work_ / "README.md"));
  auto settled = sync(helper);
  ASSERT_TRUE(settled) << settled.error();
  EXPECT_EQ(helper.verbs, (Verbs{"manifest", "receive"}));
}

TEST_F(SyncExchange, DeletionsLinksAndNewlyKeptLocalFiles) {
  LocalHelper helper(tmp_.path());
  ASSERT_TRUE(sync(helper, SecretPolicy{{}, true}));
  ASSERT_TRUE(fs::exists(seed_dir() / "tree/.env"));
  fs::remove(work_ / "src/main.cc");
  fs::remove(work_ / "tools/run.sh");
  fs::create_symlink("../README.md", work_ / "tools/run.sh");
  // The first sync ran with send_secret_files; now .env stays home.
  auto changed = sync(helper);
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(helper.verbs, (Verbs{"manifest", "deletions", "changes", "receive"}));
  EXPECT_EQ(helper.inputs[0], std::string(".env\0src/main.cc\0", 17));
  EXPECT_EQ(helper.inputs[1], std::string("tools/run.sh\0", 13));
  EXPECT_EQ(changed.value().deleted, 2u);
  expect_mirrors(seed_dir() / "tree", changed.value().manifest.entries);
  EXPECT_FALSE(fs::exists(seed_dir() / "tree/src"));  // emptied directories go too
}

TEST_F(SyncExchange, SameSecondEditIsCaughtByTheNextSync) {
  LocalHelper helper(tmp_.path());
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  write_file(work_ / "README.md", "first\n");
  set_mtime(work_ / "README.md", now);
  ASSERT_TRUE(sync(helper));
  // The same size, the same whole second.
  write_file(work_ / "README.md", "again\n");
  set_mtime(work_ / "README.md", now);
  auto next = sync(helper);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(helper.verbs, (Verbs{"manifest", "hashes", "changes", "receive"}));
  EXPECT_EQ(next.value().sent, 1u);
  EXPECT_EQ(read_file(seed_dir() / "tree/README.md"), "again\n");
}

void set_mtime_ns(const fs::path& path, std::int64_t nanos) {
  const timespec at{static_cast<time_t>(nanos / 1000000000), static_cast<long>(nanos % 1000000000)};
  const timespec times[2] = {at, at};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST_F(SyncExchange, SubsecondTimesMakeTheQuickCheckExact) {
  LocalHelper helper(tmp_.path());
  helper.subsecond = true;
  // Written half a second before the sync, as a tree is right after a
  // checkout: its second is not over, yet its time is exact.
  set_mtime_ns(work_ / "README.md", now_ns() - 500000000);
  ASSERT_TRUE(sync(helper));
  auto again = sync(helper);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(helper.verbs, (Verbs{"manifest", "receive"}));

  // An edit that keeps the size and the whole second shows in the fraction.
  const std::int64_t second = (now_ns() / 1000000000 - 5) * 1000000000;
  write_file(work_ / "README.md", "hullo\n");
  set_mtime_ns(work_ / "README.md", second + 100000000);
  auto sent = sync(helper);
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_EQ(sent.value().sent, 1u);
  write_file(work_ / "README.md", "HELLO\n");
  set_mtime_ns(work_ / "README.md", second + 600000000);
  auto edited = sync(helper);
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_EQ(helper.verbs, (Verbs{"manifest", "hashes", "changes", "receive"}));
  EXPECT_EQ(edited.value().sent, 1u);
  EXPECT_EQ(read_file(seed_dir() / "tree/README.md"), "HELLO\n");
  auto settled = sync(helper);
  ASSERT_TRUE(settled) << settled.error();
  EXPECT_EQ(helper.verbs, (Verbs{"manifest", "receive"}));
}

TEST_F(SyncExchange, TouchedFileEditedInTheSameSecondIsSent) {
  LocalHelper helper(tmp_.path());
  helper.subsecond = true;
  ASSERT_TRUE(sync(helper));
  // Touched as a checkout touches it, its content equal: it takes a time,
  // but not one a later write within its time stamp could keep.
  const std::int64_t at = now_ns();
  set_mtime_ns(work_ / "README.md", at);
  auto touched = sync(helper);
  ASSERT_TRUE(touched) << touched.error();
  EXPECT_EQ(helper.verbs, (Verbs{"manifest", "hashes", "times", "receive"}));
  EXPECT_EQ(touched.value().sent, 0u);
  // The same size, the same time stamp, other bytes.
  write_file(work_ / "README.md", "hullo\n");
  set_mtime_ns(work_ / "README.md", at);
  auto edited = sync(helper);
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_EQ(helper.verbs, (Verbs{"manifest", "hashes", "changes", "receive"}));
  EXPECT_EQ(edited.value().sent, 1u);
  EXPECT_EQ(read_file(seed_dir() / "tree/README.md"), "hullo\n");
}

TEST_F(SyncExchange, FileWrittenAtTheListingIsComparedByContentNextTime) {
  LocalHelper helper(tmp_.path());
  helper.subsecond = true;
  // Dated a little after the listing will start: it could still be written
  // again within its time stamp after the sync read it.
  set_mtime_ns(work_ / "README.md", now_ns() + 50000000);
  ASSERT_TRUE(sync(helper));
  auto next = sync(helper);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(helper.verbs, (Verbs{"manifest", "hashes", "times", "receive"}));
  EXPECT_EQ(next.value().sent, 0u);
}

TEST_F(SyncExchange, ManifestFetchedAheadServesTheSyncWhileNoSyncRanSince) {
  LocalHelper helper(tmp_.path());
  ASSERT_TRUE(sync(helper));
  const Invocation manifest = Invocation::from_strs("manifest", {remote_root_, repo_.id + "/" + repo_.worktree_id});
  auto ahead = helper.call(manifest);
  ASSERT_TRUE(ahead) << ahead.error();
  struct Case {
    const char* name;
    std::string stamp_then, stamp_now;
    Invocation asked;
    bool used;
  };
  const Case cases[] = {
      {"same stamp", "s1", "s1", manifest, true},
      {"a sync ran since", "s1", "s2", manifest, false},
      {"another seed", "s1", "s1", Invocation::from_strs("manifest", {remote_root_, "a/b"}), false},
  };
  for (const auto& c : cases) {
    int takes = 0;
    PrefetchedManifest prefetched(
        helper, c.asked,
        [&]() -> std::optional<EarlyManifest> {
          ++takes;
          return EarlyManifest{c.stamp_then, ahead.value()};
        },
        [&] { return c.stamp_now; });
    write_file(work_ / "README.md", std::string("edit ") + c.name + "\n");
    helper.verbs.clear();
    auto synced = sync_to_helper(prefetched, remote_root_, repo_, {}, std::nullopt, std::nullopt);
    ASSERT_TRUE(synced) << c.name << ": " << synced.error();
    EXPECT_EQ(prefetched.used(), c.used) << c.name;
    EXPECT_EQ(helper.verbs.front() == "manifest", !c.used) << c.name;
    EXPECT_LE(takes, 1) << c.name;
    EXPECT_EQ(read_file(seed_dir() / "tree/README.md"), std::string("edit ") + c.name + "\n") << c.name;
  }
}

TEST_F(SyncExchange, ListingMadeAheadStandsForTheFirstAttemptsOwn) {
  LocalHelper helper(tmp_.path());
  ASSERT_TRUE(sync(helper));

  // A file written after the listing ahead is not part of this sync.
  EarlyListing ahead = list_ahead(work_, {});
  write_file(work_ / "late.txt", "late\n");
  auto synced = sync_to_helper(helper, remote_root_, repo_, {}, std::nullopt, std::nullopt, std::move(ahead));
  ASSERT_TRUE(synced) << synced.error();
  EXPECT_FALSE(fs::exists(seed_dir() / "tree/late.txt"));
  EXPECT_EQ(synced.value().sent, 0u);

  // An attempt started over after the seed changed lists the tree again.
  ahead = list_ahead(work_, {});
  write_file(work_ / "later.txt", "later\n");
  int changes_left = 1;
  helper.before_receive = [&] {
    if (changes_left-- > 0) write_file(seed_dir() / "generation", "other\n");
  };
  helper.verbs.clear();
  synced = sync_to_helper(helper, remote_root_, repo_, {}, std::nullopt, std::nullopt, std::move(ahead));
  ASSERT_TRUE(synced) << synced.error();
  EXPECT_EQ(helper.verbs, (Verbs{"manifest", "changes", "receive", "manifest", "changes", "receive"}));
  EXPECT_EQ(synced.value().sent, 2u);
  EXPECT_EQ(read_file(seed_dir() / "tree/late.txt"), "late\n");
  EXPECT_EQ(read_file(seed_dir() / "tree/later.txt"), "later\n");

  // A listing that failed is the sync's failure, as its own would be.
  ahead = list_ahead(tmp_.path() / "no-such-tree", {});
  EXPECT_FALSE(sync_to_helper(helper, remote_root_, repo_, {}, std::nullopt, std::nullopt, std::move(ahead)));
}

TEST_F(SyncExchange, FileRemovedAfterTheListingAheadIsListedAgainNotAFailure) {
  LocalHelper helper(tmp_.path());
  ASSERT_TRUE(sync(helper));
  write_file(work_ / "README.md", "edited, then removed\n");
  EarlyListing ahead = list_ahead(work_, {});
  fs::remove(work_ / "README.md");
  helper.verbs.clear();
  yarvo::testing::LogCapture log;
  auto synced = sync_to_helper(helper, remote_root_, repo_, {}, std::nullopt, std::nullopt, std::move(ahead));
  ASSERT_TRUE(synced) << synced.error();
  EXPECT_EQ(helper.verbs, (Verbs{"manifest", "changes", "receive", "manifest", "deletions", "receive"}));
  EXPECT_FALSE(fs::exists(seed_dir() / "tree/README.md"));
  EXPECT_EQ(synced.value().deleted, 1u);
  EXPECT_NE(log.text().find("listing again"), std::string::npos) << log.text();

  // The sync's own listing has no such excuse.
  write_file(work_ / "README.md", "back\n");
  helper.before_receive = [&] { fs::remove(work_ / "README.md"); };
  EXPECT_FALSE(sync(helper));
}

TEST_F(SyncExchange, ListingAheadDatesFilesAgainstItsOwnClock) {
  LocalHelper helper(tmp_.path());
  helper.subsecond = true;
  // Written just after the listing began: it could still change within its
  // time stamp after the listing read it, however late the sync comes.
  set_mtime_ns(work_ / "README.md", now_ns() + 50000000);
  EarlyListing ahead = list_ahead(work_, {});
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_TRUE(sync_to_helper(helper, remote_root_, repo_, {}, std::nullopt, std::nullopt, std::move(ahead)));
  auto next = sync(helper);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(helper.verbs, (Verbs{"manifest", "hashes", "times", "receive"}));
  EXPECT_EQ(next.value().sent, 0u);
}

TEST_F(SyncExchange, ReceiveOptionsCutTheRunsWorkDirectory) {
  LocalHelper helper(tmp_.path());
  const ReceiveOptions options{"run-1", label_b64("work", repo_), true};
  auto stats = sync(helper, {}, options);
  ASSERT_TRUE(stats) << stats.error();
  const fs::path work_dir = fs::path(remote_root_) / "work/run-1";
  // The run cuts its snapshot when it needs one; until then the work
  // directory names the seed's version its files are.
  expect_mirrors(seed_dir() / "tree", stats.value().manifest.entries);
  EXPECT_FALSE(fs::exists(work_dir / "tree"));
  EXPECT_EQ(read_file(work_dir / "seedver"), read_file(seed_dir() / "version"));
  EXPECT_TRUE(fs::exists(work_dir / "keep"));
  EXPECT_EQ(nlohmann::json::parse(read_file(work_dir / "meta.json"))["kind"], "work");
}

TEST_F(SyncExchange, SeedChangedStartsOverAtMostThreeTimes) {
  LocalHelper helper(tmp_.path());
  ASSERT_TRUE(sync(helper));
  int changes_left = 2;
  // Another incarnation of the seed appears between manifest and receive.
  helper.before_receive = [&] {
    if (changes_left-- > 0) write_file(seed_dir() / "generation", "other-" + std::to_string(changes_left) + "\n");
  };
  yarvo::testing::LogCapture log;
  auto stats = sync(helper);
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(helper.verbs, (Verbs{"manifest", "receive", "manifest", "receive", "manifest", "receive"}));
  const std::string text = log.text();
  EXPECT_NE(text.find("seed changed during sync; starting over attempt=1"), std::string::npos) << text;
  EXPECT_NE(text.find("seed changed during sync; starting over attempt=2"), std::string::npos) << text;

  changes_left = 3;
  auto failed = sync(helper);
  ASSERT_FALSE(failed);
  EXPECT_EQ(helper.verbs.size(), 6u);
  const auto* ssh = failed.error().get_if<Error::Ssh>();
  ASSERT_NE(ssh, nullptr) << failed.error();
  EXPECT_NE(ssh->message.find("seed changed"), std::string::npos);
}

TEST_F(SyncExchange, FileVanishedAfterTheListingFailsWithOpen) {
  LocalHelper helper(tmp_.path());
  helper.before_receive = [&] { fs::remove(work_ / "README.md"); };
  auto stats = sync(helper);
  ASSERT_FALSE(stats);
  const auto* io = stats.error().get_if<Error::Io>();
  ASSERT_NE(io, nullptr) << stats.error();
  EXPECT_EQ(io->action, "open");
  EXPECT_EQ(io->path, work_ / "README.md");
}

TEST_F(SyncExchange, ConcurrentSyncsOfOneSeedUnderTheSeedLock) {
  const fs::path state = tmp_.path() / "state";
  std::vector<Result<Stats>> results(2, Result<Stats>(Stats{}));
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      LocalHelper helper(tmp_.path() / ("h" + std::to_string(i)));
      auto lock = SeedLock::acquire(state, "box", repo_);
      ASSERT_TRUE(lock);
      results[i] = sync_to_helper(helper, remote_root_, repo_, {}, std::nullopt, std::nullopt);
    });
  }
  for (auto& t : threads) t.join();
  for (auto& r : results) ASSERT_TRUE(r) << r.error();
  // One of them found the seed already in step.
  EXPECT_EQ(results[0].value().sent + results[1].value().sent, 5u);
  expect_mirrors(seed_dir() / "tree", results[0].value().manifest.entries);
}

}  // namespace
