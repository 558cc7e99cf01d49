/*
 * Runs build_helper_git, which makes a reduced .git for a work tree under the state directory, on
 * real repositories and asks real git what came out. The fixture keeps the two sides apart: git()
 * works on the source tree and overlay_git() on the copy, so a test commits, calls build() and
 * then compares ids, files and listings. A finished copy is reused while its commit stands, so
 * several tests build twice in one state directory. The last test takes write_if_changed alone,
 * without the fixture.
 */
#include "sync/gitmeta.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "helper/remote.hpp"
#include "run/road.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"

namespace yarvo::gitmeta {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// root_ and repo_.root must name the same repository: git() follows the first and build() the
// second, so a test that moves one has to move the other. Work tree and state live in separate
// temporary directories, so nothing the build writes can end up in a later git add -A.
class HelperGit : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only this test's configuration counts: no user-wide or system-wide git settings.
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::unsetenv("XDG_CONFIG_HOME");
    root_ = work_.path() / "tree";
    fs::create_directories(root_);
    git({"init", "-q", "-b", "main"});
    repo_.root = root_;
    repo_.worktree_id = "0123456789abcdef";
  }

  // The identity goes in with -c because the fresh HOME offers none for a commit. A non-zero exit
  // marks the test failed but does not stop it. Trailing newlines are cut so that an id can be
  // joined into an expected file's text.
  std::string git(const std::vector<std::string>& args) {
    spawn::ChildCommand command("git", {"-C", root_.string(), "-c", "user.name=t", "-c", "user.email=t@example.com"});
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.out = spawn::Stdio::Pipe;
    command.err = spawn::Stdio::Pipe;
    const auto result = testing::run_process(command);
    EXPECT_EQ(result.status, 0) << result.err;
    std::string out = result.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Unlike git(), this expects nothing about the exit status, since some tests want git to fail
  // here; without a status pointer a failure shows only in the output.
  std::string overlay_git(const std::vector<std::string>& args, int* status = nullptr) {
    spawn::ChildCommand command("git", {"--git-dir", (state_.path() / "git-meta" / repo_.worktree_id / ".git").string()});
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.out = spawn::Stdio::Pipe;
    command.err = spawn::Stdio::Pipe;
    const auto result = testing::run_process(command);
    if (status) *status = static_cast<int>(result.status);
    std::string out = result.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  void commit_all() {
    git({"add", "-A"});
    git({"commit", "-q", "-m", "c"});
  }
  // The default policy is what makes .env count as secret-looking in the tests below.
  Result<sync::GitOverlay> build(bool windows = false) {
    return build_helper_git(repo_, sync::SecretPolicy{}, windows, state_.path());
  }
  fs::path dir() const { return state_.path() / "git-meta" / repo_.worktree_id; }

  testing::TempDir home_{"yarvo-gitmeta-home"}, work_{"yarvo-gitmeta"}, state_{"yarvo-gitmeta-state"};
  fs::path root_;
  repo::Repo repo_;
};

TEST_F(HelperGit, NoCommitIsRefusedBeforeAnythingIsBuilt) {
  auto built = build();
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().fmt_display(), "--with-git: this repository has no commit yet: nothing to copy");
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(HelperGit, BuildsOnceThenReusesTheCommit) {
  write_file(root_ / "a.txt", "good\n");
  write_file(root_ / ".env", "SECRET=1\n");
  commit_all();
  const std::string head = git({"rev-parse", "HEAD"});
  const std::string secret_blob = git({"rev-parse", "HEAD:.env"});
  const std::string file_blob = git({"rev-parse", "HEAD:a.txt"});

  auto built = build();
  ASSERT_TRUE(built.ok()) << built.error().fmt_display();
  // The commit stands in head after a fixed "1 "; HalfBuiltOverlayIsBuiltAgain deletes this file
  // to make a finished copy count as unfinished.
  EXPECT_EQ(read_file(dir() / "head"), "1 " + head + "\n");
  EXPECT_EQ(read_file(dir() / ".git" / "HEAD"), "ref: refs/heads/main\n");
  EXPECT_EQ(read_file(dir() / ".git" / "refs" / "heads" / "main"), head + "\n");
  // Naming the commit in shallow makes git treat it as having no parents, so the copy can do
  // without older history.
  EXPECT_EQ(read_file(dir() / ".git" / "shallow"), head + "\n");
  EXPECT_FALSE(fs::exists(dir() / "objects.list"));
  EXPECT_FALSE(fs::exists(dir() / "head.pack"));
  EXPECT_EQ(overlay_git({"rev-parse", "HEAD"}), head);
  int status = 0;
  overlay_git({"cat-file", "-e", file_blob}, &status);
  EXPECT_EQ(status, 0);
  overlay_git({"cat-file", "-e", secret_blob}, &status);
  EXPECT_NE(status, 0) << "the secret-looking file's blob was packed";

  const auto& entries = built.value().entries;
  ASSERT_FALSE(entries.empty());
  EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                             [](const auto& a, const auto& b) { return a.path < b.path; }));
  for (const auto& entry : entries) EXPECT_TRUE(entry.path.starts_with(".git/")) << entry.path;
  const bool has_index = std::any_of(entries.begin(), entries.end(), [](const auto& e) { return e.path == ".git/index"; });
  EXPECT_TRUE(has_index);

  // Same commit: nothing is rebuilt, so every file keeps its inode and time.
  auto again = build();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().entries, entries);

  // A new commit rebuilds.
  write_file(root_ / "b.txt", "b\n");
  commit_all();
  auto rebuilt = build();
  ASSERT_TRUE(rebuilt.ok());
  EXPECT_EQ(overlay_git({"rev-parse", "HEAD"}), git({"rev-parse", "HEAD"}));
}

TEST_F(HelperGit, SecretLookingPathsLeaveNeitherNameNorBlobIdInTheCopy) {
  write_file(root_ / "a.txt", "good\n");
  write_file(root_ / ".env", "SECRET=1\n");
  write_file(root_ / "sub" / "b.txt", "b\n");
  write_file(root_ / "sub" / ".env", "SECRET=2\n");
  commit_all();
  const std::string head = git({"rev-parse", "HEAD"});
  const std::string top_tree = git({"rev-parse", "HEAD^{tree}"});
  const std::string sub_tree = git({"rev-parse", "HEAD:sub"});
  const std::vector<std::string> secrets = {git({"rev-parse", "HEAD:.env"}), git({"rev-parse", "HEAD:sub/.env"})};

  auto built = build();
  ASSERT_TRUE(built.ok()) << built.error().fmt_display();
  EXPECT_EQ(overlay_git({"rev-parse", "HEAD"}), head);
  const std::string index = overlay_git({"ls-files", "-s"});
  const std::string tree = overlay_git({"ls-tree", "-r", "HEAD"});
  EXPECT_NE(index.find("sub/b.txt"), std::string::npos) << index;
  EXPECT_NE(tree.find("sub/b.txt"), std::string::npos) << tree;
  for (const auto& text : {index, tree}) {
    EXPECT_EQ(text.find(".env"), std::string::npos) << text;
    for (const auto& id : secrets) EXPECT_EQ(text.find(id), std::string::npos) << text;
  }
  // The trees that name the secrets are not in the copy at all; stand-ins
  // take their place.
  int status = 0;
  for (const auto& id : {top_tree, sub_tree}) {
    overlay_git({"--no-replace-objects", "cat-file", "-e", id}, &status);
    EXPECT_NE(status, 0) << id;
  }
  EXPECT_FALSE(fs::exists(dir() / "index.scratch"));
  EXPECT_FALSE(fs::exists(dir() / "tree.input"));

  // The laptop's own index is untouched.
  EXPECT_NE(git({"ls-files", "-s"}).find(secrets[0]), std::string::npos);
}

TEST_F(HelperGit, DetachedHeadConfigurationAndMissingIndex) {
  write_file(root_ / "a.txt", "a\n");
  commit_all();
  const std::string head = git({"rev-parse", "HEAD"});
  git({"checkout", "-q", "--detach"});
  git({"config", "core.autocrlf", "input"});
  // This is not a value git knows for core.eol; the expected config below has no eol line, while
  // autocrlf is carried over.
  git({"config", "core.eol", "l f"});

  auto built = build(true);
  ASSERT_TRUE(built.ok()) << built.error().fmt_display();
  // Detached, HEAD holds the id itself rather than a branch name, and refs/yarvo/head holds the
  // commit in place of a branch ref.
  EXPECT_EQ(read_file(dir() / ".git" / "HEAD"), head + "\n");
  EXPECT_EQ(read_file(dir() / ".git" / "refs" / "yarvo" / "head"), head + "\n");
  EXPECT_EQ(read_file(dir() / ".git" / "config"),
            "[core]\n\trepositoryformatversion = 0\n\tbare = false\n\tfilemode = false\n\tsymlinks = false\n"
            "\tignorecase = true\n\tautocrlf = input\n");

  fs::remove(root_ / ".git" / "index");
  // The commit has not moved since the first build, yet the config has to follow the changed
  // platform and the index has to go with the source's, so an unchanged commit alone must not
  // freeze the whole copy.
  built = build(false);
  ASSERT_TRUE(built.ok());
  EXPECT_FALSE(fs::exists(dir() / ".git" / "index"));
  EXPECT_EQ(read_file(dir() / ".git" / "config"),
            "[core]\n\trepositoryformatversion = 0\n\tbare = false\n\tfilemode = true\n\tautocrlf = input\n");
}

TEST_F(HelperGit, HalfBuiltOverlayIsBuiltAgain) {
  write_file(root_ / "a.txt", "a\n");
  commit_all();
  ASSERT_TRUE(build().ok());
  // Without head the copy counts as unfinished even though its .git is complete. The stray file
  // shows whether the .git was made anew or only written over, as it would survive the latter.
  fs::remove(dir() / "head");
  write_file(dir() / ".git" / "stray", "left from a failed build");
  ASSERT_TRUE(build().ok());
  EXPECT_FALSE(fs::exists(dir() / ".git" / "stray"));
  EXPECT_TRUE(fs::exists(dir() / "head"));
}

// A helper that must never be asked anything.
class NoHelper : public remote::HelperCall {
 public:
  // Each form of call goes through record(), which notes the verb and then fails, so a test can
  // tell that a call was tried even though it got no answer.
  Result<std::string> call(const Invocation& invocation) override { return record(invocation); }
  Result<std::string> call_with_input(const Invocation& invocation, std::string_view) override {
    return record(invocation);
  }
  Result<void> call_streaming(const Invocation& invocation, const remote::StreamWriter&) override {
    return std::move(record(invocation)).error();
  }
  std::vector<std::string> verbs;

 private:
  Result<std::string> record(const Invocation& invocation) {
    verbs.push_back(invocation.program);
    return Error::ssh("h1", "unreachable in this test");
  }
};

TEST_F(HelperGit, CopyStepWithoutACommitStopsBeforeAnyHelperCall) {
  write_file(root_ / "a.txt", "a\n");
  git({"add", "-A"});
  NoHelper helper;
  // Staging without a commit leaves HEAD with nothing to name. The last argument asks for the
  // .git: a platform turns it on, std::nullopt in the second call turns it off.
  auto synced = run::sync_work_tree(state_.path(), Config{}, repo_, "h1", helper, "1-00000000-1", false,
                                    config::Os::Linux);
  ASSERT_FALSE(synced.ok());
  EXPECT_EQ(synced.error().fmt_display(), "--with-git: this repository has no commit yet: nothing to copy");
  EXPECT_TRUE(helper.verbs.empty());

  // Without the .git the same step does go to the helper.
  synced = run::sync_work_tree(state_.path(), Config{}, repo_, "h1", helper, "1-00000000-1", false, std::nullopt);
  EXPECT_FALSE(synced.ok());
  EXPECT_FALSE(helper.verbs.empty());
}

TEST_F(HelperGit, LongerObjectNamesAreRefused) {
  const fs::path sha256_root = work_.path() / "sha256";
  fs::create_directories(sha256_root);
  root_ = sha256_root;
  git({"init", "-q", "--object-format=sha256"});
  write_file(root_ / "a.txt", "a\n");
  commit_all();
  const std::string head = git({"rev-parse", "HEAD"});
  // SHA-256 names have 64 hex digits against 40 for SHA-1; this makes sure the repository really
  // has the long ones before the refusal is tested.
  ASSERT_EQ(head.size(), 64u);
  repo_.root = root_;
  auto built = build();
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().fmt_display(), "--with-git: unsupported object format: " + head);
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(HelperGit, OverlappingCallsBuildOnce) {
  write_file(root_ / "a.txt", "a\n");
  commit_all();
  const std::string head = git({"rev-parse", "HEAD"});
  testing::LogCapture log;
  constexpr int kCalls = 4;
  // Each slot starts as an error, so a call that stored no result would fail the checks below. A
  // thread writes only its own slot, so the vector needs no lock.
  std::vector<Result<sync::GitOverlay>> results(kCalls, Error::ssh("x", "not run"));
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kCalls; ++i) threads.emplace_back([&, i] { results[i] = build(); });
    for (auto& t : threads) t.join();
  }
  for (const auto& result : results) {
    ASSERT_TRUE(result.ok()) << result.error().fmt_display();
    EXPECT_EQ(result.value().entries, results[0].value().entries);
  }
  const std::string events = log.text();
  std::size_t builds = 0;
  // Counting the log line shows how many calls really built; equal results alone could also come
  // from four builds in turn.
  for (auto at = events.find("building the helper's .git"); at != std::string::npos;
       at = events.find("building the helper's .git", at + 1)) {
    ++builds;
  }
  EXPECT_EQ(builds, 1u) << events;
  EXPECT_EQ(overlay_git({"rev-parse", "HEAD"}), head);
  int status = 0;
  overlay_git({"fsck", "--no-dangling"}, &status);
  EXPECT_EQ(status, 0);
}

TEST(HelperGitFiles, WriteIfChangedKeepsTheTime) {
  testing::TempDir tmp{"yarvo-gitmeta-write"};
  const fs::path path = tmp.path() / "sub" / "f";
  ASSERT_TRUE(write_if_changed(path, "x").ok());
  const timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
  // The time was set back to second 1000, far from now, so a rewrite of the same bytes would show
  // in st_mtim.
  ASSERT_TRUE(write_if_changed(path, "x").ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000);
  ASSERT_TRUE(write_if_changed(path, "y").ok());
  EXPECT_EQ(read_file(path), "y");
}

}  // namespace
}  // namespace yarvo::gitmeta
