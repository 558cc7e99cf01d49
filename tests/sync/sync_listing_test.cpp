// The local listing and the repository identity against real git.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "sync/git.hpp"
#include "cli/render_capture.hpp"
#include "sync/repo.hpp"
#include "sync/sync.hpp"
#include "sync/sync_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using yarvo::test::git;
using yarvo::test::q;
using yarvo::test::sh;
using yarvo::test::TempDir;
using yarvo::test::write_file;
using namespace yarvo::sync;

// Runs the file listing, the git command wrapper, the guarded file open and the repository
// identity on temporary directories, and compares results and error texts with fixed expectations.
// The listing tests share a fixture that makes an empty repository; they shape its files and
// index, call list_local_files and look up entries through find, whose pointer leads into the
// listing and is null for an unlisted path. The identity tests rebuild the expected ids with
// digest from the same parts. Step order matters: what is staged before a change on disk decides
// where index and disk disagree.
const LocalEntry* find(const LocalListing& listing, const std::string& path) {
  for (const auto& e : listing.entries)
    if (e.path == path) return &e;
  return nullptr;
}

// The repository lies one level below the temporary directory, so a test can also name a path
// outside the work tree, such as tmp_.path() / "nowhere".
class SyncListing : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() / "work";
    fs::create_directories(root_);
    git(root_, "init -q");
  }
  TempDir tmp_;
  fs::path root_;
};

TEST_F(SyncListing, ListsGitsFilesWithKindsBitsAndOrder) {
  // The pattern is what keeps build.log out of the expected paths: that file is never added, and
  // git leaves out ignored untracked files.
  write_file(root_ / ".gitignore", "*.log\n");
  write_file(root_ / "a.txt", "aaa");
  write_file(root_ / "a/b", "b");
  write_file(root_ / "tool.sh", "#!/bin/sh\n");
  write_file(root_ / "\xc3\xa9t\xc3\xa9.sh", "#!/bin/sh\n");  // git quotes this name in text output
  write_file(root_ / "build.log", "ignored");
  write_file(root_ / "untracked-exec", "x");
  write_file(root_ / ".env", "SECRET=1");
  write_file(root_ / "real/x", "x");
  write_file(root_ / "viadir/x", "x");
  // The bits are set before `git add`, so the index records tool.sh as executable. untracked-exec
  // is not staged, so its bit can come from the disk alone.
  chmod((root_ / "tool.sh").c_str(), 0755);
  chmod((root_ / "\xc3\xa9t\xc3\xa9.sh").c_str(), 0755);
  chmod((root_ / "untracked-exec").c_str(), 0755);
  // The target is written with backslashes, and the listing is expected to give it with forward
  // slashes, as ../shared/config.toml.
  fs::create_symlink("..\\shared\\config.toml", root_ / "winlink");
  git(root_, "add .gitignore a.txt a/b tool.sh \xc3\xa9t\xc3\xa9.sh .env real viadir winlink");
  git(root_, "commit -qm one");
  // A tracked directory that became a link, a file dated before 1970, a
  // tracked file replaced by a FIFO, a file deleted after commit.
  fs::remove_all(root_ / "viadir");
  // viadir/x is still in the index and still opens, now as real/x through the link. Sending it
  // would put a file below a path that is itself sent as a link, so it must turn up in
  // behind_links and not among the entries.
  fs::create_directory_symlink("real", root_ / "viadir");
  sh("touch -d '1960-01-01' " + q(root_ / "a.txt"));
  fs::remove(root_ / "a/b");
  // Writing the file anew gives it a current modification time, which the lower bound on a/b's
  // mtime below relies on.
  write_file(root_ / "a/b", "b");
  git(root_, "add a/b");
  // Made executable after staging: the index's mode stands for a tracked
  // file, the disk's for an untracked one.
  chmod((root_ / "a/b").c_str(), 0755);
  write_file(root_ / "untracked-plain", "p");
  chmod((root_ / "untracked-plain").c_str(), 0644);
  // Git does not store a FIFO, so the path is committed as a regular file first and swapped on
  // disk afterwards.
  write_file(root_ / "fifo", "");
  // The helper pastes its argument into a shell line, so `&&` can chain a second git. The helper's
  // -c settings reach the first command only, which is why the commit names its user again.
  git(root_, "add fifo && git -c user.name=t -c user.email=t@e commit -qm fifo");
  fs::remove(root_ / "fifo");
  ASSERT_EQ(mkfifo((root_ / "fifo").c_str(), 0600), 0);
  // An untracked nested repository.
  fs::create_directories(root_ / "nested");
  // With a commit of its own this is a full repository inside the work tree. Neither nested nor
  // nested/n may appear in the listing.
  git(root_ / "nested", "init -q");
  write_file(root_ / "nested/n", "n");
  git(root_ / "nested", "add n && git -c user.name=t -c user.email=t@e commit -qm n");

  auto result = list_local_files(root_, SecretPolicy{});
  ASSERT_TRUE(result) << result.error();
  const LocalListing& listing = result.value();

  std::vector<std::string> paths;
  for (const auto& e : listing.entries) paths.push_back(e.path);
  // The order is by bytes: "." (0x2e) sorts before "/" (0x2f), so a.txt precedes a/b, and the name
  // starting with 0xc3 follows the ASCII names. build.log, fifo and nested are absent.
  EXPECT_EQ(paths, (std::vector<std::string>{".gitignore", "a.txt", "a/b", "real/x", "tool.sh", "untracked-exec", "untracked-plain", "viadir",
                                             "winlink", "\xc3\xa9t\xc3\xa9.sh"}));
  EXPECT_EQ(listing.kept_local, (std::vector<std::string>{".env"}));
  EXPECT_EQ(listing.behind_links, (std::vector<std::string>{"viadir/x"}));

  // The time is unsigned, so a file dated before 1970 is listed with 0 rather than with a wrapped,
  // huge value.
  EXPECT_EQ(find(listing, "a.txt")->mtime, 0u);
  EXPECT_EQ(find(listing, "a.txt")->size, 3u);
  EXPECT_GT(find(listing, "a/b")->mtime, 1600000000u);
  EXPECT_TRUE(find(listing, "tool.sh")->executable);
  EXPECT_TRUE(find(listing, "\xc3\xa9t\xc3\xa9.sh")->executable);
  EXPECT_TRUE(find(listing, "untracked-exec")->executable);
  EXPECT_FALSE(find(listing, "untracked-plain")->executable);
  // The disk says 0755 but the index was written before that chmod, and the index decides for a
  // tracked file.
  EXPECT_FALSE(find(listing, "a/b")->executable);
  const LocalEntry* link = find(listing, "winlink");
  ASSERT_TRUE(link->link);
  EXPECT_EQ(*link->link, "../shared/config.toml");
  EXPECT_EQ(link->size, 0u);
  // The untracked link that replaced a tracked directory is listed as a link.
  EXPECT_EQ(find(listing, "viadir")->link, std::optional<std::string>("real"));
}

// An untracked file the account cannot read (a tool's dump, another user's
// log) is left out and named; a tracked one is no business of this check.
// Root reads everything: as root the listing runs as an ordinary account.
TEST_F(SyncListing, AnUnreadableUntrackedFileIsSkippedAndNamed) {
  write_file(root_ / "tracked", "t");
  git(root_, "add tracked && git -c user.name=t -c user.email=t@e commit -qm t");
  write_file(root_ / "dump.bin", "d");
  write_file(root_ / "notes", "n");
  // Mode 0 shuts out the owner too, so the file stays unreadable after the chown below. Root is
  // not bound by it, hence the separate path for root.
  chmod((root_ / "dump.bin").c_str(), 0);
  // Folds a listing into one line, the entries, a bar, then the unreadable paths, so that a child
  // process can send it through a pipe. A failed listing returns its error text, which then shows
  // up in the comparison.
  const auto check = [&]() -> std::string {
    auto result = list_local_files(root_, SecretPolicy{});
    if (!result) return result.error().fmt_display();
    std::string said;
    for (const auto& e : result.value().entries) said += e.path + " ";
    said += "| ";
    for (const auto& path : result.value().unreadable) said += path + " ";
    return said;
  };
  const std::string expected = "notes tracked | dump.bin ";
  if (::geteuid() != 0) {
    EXPECT_EQ(check(), expected);
    return;
  }
  constexpr uid_t kNobody = 65534;
  // The child must own the tree, since git refuses to work in a repository that belongs to another
  // account.
  ASSERT_EQ(std::system(("chown -R 65534:65534 " + q(tmp_.path().string())).c_str()), 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Giving up root cannot be undone, so it happens in a child and the test process keeps its
  // rights. The child leaves by _exit, which skips the destructors and the test framework's own
  // reporting.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    ::setenv("HOME", tmp_.path().c_str(), 1);
    // Groups go first and the user id last: once setuid has succeeded, the process may no longer
    // change its groups.
    const bool dropped = ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
    // If a step of the drop fails, this text is sent instead of a listing made as root, and the
    // comparison fails.
    const std::string said = dropped ? check() : "cannot become an ordinary account";
    (void)!::write(pipe_fds[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string said;
  char buffer[4096];
  // read returns 0 only when no write end is open, so the parent had to close its own copy before
  // this loop. Reading ahead of waitpid also keeps the child from blocking on a full pipe.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(said, expected);
}

// An unmerged path has up to three index entries, the base and the two sides, so a plain reading
// of the index would name c.txt three times.
TEST_F(SyncListing, ConflictedFileListedOnceAndSecretsAllowed) {
  write_file(root_ / "c.txt", "base\n");
  write_file(root_ / "id_rsa", "key");
  git(root_, "add . && git -c user.name=t -c user.email=t@e commit -qm base");
  git(root_, "checkout -qb other");
  write_file(root_ / "c.txt", "other\n");
  git(root_, "commit -qam other");
  git(root_, "checkout -q main");
  write_file(root_ / "c.txt", "main\n");
  git(root_, "commit -qam main");
  // A merge that stops on a conflict exits non-zero, while sh expects 0; the closing `true`
  // supplies that.
  sh("cd " + q(root_) + " && git -c user.name=t -c user.email=t@e merge -q other >/dev/null 2>&1; true");
  // `ls-files -u` prints unmerged entries only, so this proves the conflict exists before the
  // listing is judged.
  ASSERT_NE(git(root_, "ls-files -u").find("c.txt"), std::string::npos);

  // No allow patterns, but the second field is true, which lets id_rsa through although its name
  // looks secret.
  auto result = list_local_files(root_, SecretPolicy{{}, true});
  ASSERT_TRUE(result) << result.error();
  std::vector<std::string> paths;
  for (const auto& e : result.value().entries) paths.push_back(e.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"c.txt", "id_rsa"}));
  EXPECT_TRUE(result.value().kept_local.empty());
}

TEST_F(SyncListing, SubmoduleIsSkipped) {
  fs::create_directories(root_ / "sub");
  git(root_ / "sub", "init -q");
  write_file(root_ / "sub/s", "s");
  // The inner repository needs a commit, because what the outer index stores for it is a commit
  // id.
  git(root_ / "sub", "add s && git -c user.name=t -c user.email=t@e commit -qm s");
  write_file(root_ / "top", "t");
  git(root_, "add top sub");
  // 160000 is the index mode of a submodule entry. Without this check the test could pass on a
  // plain directory.
  ASSERT_NE(git(root_, "ls-files -s").find("160000"), std::string::npos);
  auto result = list_local_files(root_, SecretPolicy{});
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result.value().entries.size(), 1u);
  EXPECT_EQ(result.value().entries[0].path, "top");
}

// One undecodable name fails the whole listing; ok is not returned on its own. The byte 0xff
// cannot occur in UTF-8, and the message shows U+FFFD in its place.
TEST_F(SyncListing, NonUtf8NameFailsTheListing) {
  write_file(root_ / "ok", "x");
  write_file(root_ / "bad\xff.txt", "x");
  auto result = list_local_files(root_, SecretPolicy{});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().fmt_display(),
            "`bad\xef\xbf\xbd.txt` has a file name that is not valid UTF-8; yarvo cannot copy it faithfully "
            "(rename it or add it to .gitignore)");
}

TEST_F(SyncListing, GitErrorsKeepTheirTexts) {
  auto listing = list_local_files(tmp_.path() / "nowhere", SecretPolicy{});
  ASSERT_FALSE(listing);
  ASSERT_TRUE(listing.error().is<yarvo::Error::Git>());
  // rfind with position 0 tests for a prefix, since what follows depends on the directory and on
  // git. The listing passes on git's own words, whereas git_output below puts the failed command
  // in front of them.
  EXPECT_EQ(listing.error().fmt_display().rfind("fatal: cannot change to", 0), 0u) << listing.error();
  auto out = yarvo::git::git_output(root_, {"rev-parse", "--verify", "nope"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().fmt_display().rfind("git rev-parse --verify nope failed: fatal:", 0), 0u) << out.error();
}

TEST(SyncGit, CommandCarriesTheFixedSettings) {
  ::setenv("GIT_EXTERNAL_DIFF", "evil", 1);
  const auto command = yarvo::git::git_command();
  ::unsetenv("GIT_EXTERNAL_DIFF");
  EXPECT_EQ(command.program, "git");
  // Given with -c, these values win over the repository's own configuration, which could otherwise
  // name a monitor, hooks or a pager for git to run.
  EXPECT_EQ(command.args, (std::vector<std::string>{"-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null",
                                                    "-c", "core.pager=cat"}));
  EXPECT_EQ(command.env_value("GIT_TERMINAL_PROMPT"), "0");
  EXPECT_EQ(command.env_value("GIT_OPTIONAL_LOCKS"), "0");
  // The variable was set while the command was built and still must not be carried, though an
  // ordinary one like PATH is.
  EXPECT_EQ(command.env_value("GIT_EXTERNAL_DIFF"), std::nullopt);
  EXPECT_EQ(command.env_value("PATH"), std::string(std::getenv("PATH")));
}

TEST(SyncFiles, OpenListedFileRefusesWhatIsNoLongerARegularFile) {
  TempDir tmp;
  write_file(tmp.path() / "dir/f", "12345");
  fs::create_symlink("f", tmp.path() / "dir/l");
  // ld/f ends in a regular file but is reached through a linked directory, so looking at the last
  // component alone would accept it.
  fs::create_directory_symlink("dir", tmp.path() / "ld");
  // A blocking open of a FIFO for reading waits for a writer, and there is none here; the call has
  // to refuse without hanging.
  ASSERT_EQ(mkfifo((tmp.path() / "p").c_str(), 0600), 0);
  std::uint64_t size = 0;
  std::error_code error;
  EXPECT_TRUE(open_listed_file(tmp.path(), "dir/f", size, error));
  EXPECT_EQ(size, 5u);
  for (const char* path : {"dir/l", "ld/f", "p", "dir"}) {
    // Cleared each time so that a path cannot pass on the error left by the one before it.
    error.clear();
    EXPECT_FALSE(open_listed_file(tmp.path(), path, size, error)) << path;
    EXPECT_EQ(error, changed_while_syncing()) << path;
  }
  // A file that has vanished keeps the system's own error and is not reported as changed.
  EXPECT_FALSE(open_listed_file(tmp.path(), "gone", size, error));
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);
  auto hex = sha256_file_hex(tmp.path() / "dir/f", error);
  ASSERT_TRUE(hex);
  EXPECT_EQ(*hex, "5994471abb01112afcc18159f6cc74b4f511b99806da59b3caf5a9c173cacfc5");
}

// ---- repository identity ------------------------------------------------

class RepoIdentify : public ::testing::Test {
 protected:
  // identify is expected to take the client name from HOSTNAME, so a fixed value makes the
  // worktree ids computable.
  void SetUp() override { ::setenv("HOSTNAME", "testbox", 1); }
  TempDir tmp_;
};

TEST_F(RepoIdentify, SameRecordFromAnyDirectoryAndStableAcrossCalls) {
  const fs::path top = tmp_.path() / "proj";
  fs::create_directories(top / "sub/deeper");
  git(top, "init -q");
  auto a = yarvo::repo::identify(top);
  auto b = yarvo::repo::identify(top / "sub/deeper");
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(a.value(), b.value());
  EXPECT_EQ(a.value().name, "proj");
  EXPECT_EQ(a.value().client, "testbox");
  // No commit yet: the "path" form over the common directory.
  EXPECT_EQ(a.value().id, yarvo::repo::digest({"path", (a.value().root / ".git").string()}));
  // Client and root together make the worktree id, so the same path on another machine gets
  // another one.
  EXPECT_EQ(a.value().worktree_id, yarvo::repo::digest({"testbox", a.value().root.string()}));
  write_file(top / "f", "x");
  git(top, "add f && git -c user.name=t -c user.email=t@e commit -qm first");
  // The root commit is the one without parents; 40 characters cut off the newline after its hash.
  const std::string commit = git(top, "rev-list --max-parents=0 HEAD").substr(0, 40);
  auto c = yarvo::repo::identify(top);
  ASSERT_TRUE(c);
  // The first commit changes the id: it moves from the "path" form to the root commit joined with
  // this clone's own .git path.
  EXPECT_EQ(c.value().id, yarvo::repo::digest({"root", commit, "clone", (c.value().root / ".git").string()}));
}

TEST_F(RepoIdentify, ClonesWithOriginShareTheIdAndMovedClonesKeepIt) {
  const fs::path upstream = tmp_.path() / "upstream";
  fs::create_directories(upstream);
  git(upstream, "init -q");
  write_file(upstream / "f", "x");
  git(upstream, "add f && git -c user.name=t -c user.email=t@e commit -qm first");
  // Both clones get the same origin, the upstream directory, and that is what makes their ids
  // equal.
  git(tmp_.path(), "clone -q upstream one && git clone -q upstream two");
  auto one = yarvo::repo::identify(tmp_.path() / "one");
  auto two = yarvo::repo::identify(tmp_.path() / "two");
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one.value().id, two.value().id);
  EXPECT_NE(one.value().worktree_id, two.value().worktree_id);
  // With an origin the id does not depend on where the clone lies, but the worktree id contains
  // the root and so changes.
  fs::rename(tmp_.path() / "one", tmp_.path() / "moved");
  auto moved = yarvo::repo::identify(tmp_.path() / "moved");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved.value().id, one.value().id);
  EXPECT_NE(moved.value().worktree_id, one.value().worktree_id);
  // Without an origin, clones differ; a linked work tree keeps its clone's name.
  auto upstream_id = yarvo::repo::identify(upstream);
  ASSERT_TRUE(upstream_id);
  EXPECT_NE(upstream_id.value().id, one.value().id);
  git(upstream, "worktree add -q ../linked");
  auto linked = yarvo::repo::identify(tmp_.path() / "linked");
  ASSERT_TRUE(linked) << linked.error();
  // The name and the id follow the main repository, whose .git directory the linked tree shares;
  // the root and the worktree id are its own.
  EXPECT_EQ(linked.value().name, "upstream");
  EXPECT_EQ(linked.value().id, upstream_id.value().id);
  EXPECT_NE(linked.value().root, upstream_id.value().root);
  EXPECT_NE(linked.value().worktree_id, upstream_id.value().worktree_id);
}

TEST_F(RepoIdentify, OutsideAnyWorkTreeIsAUsageError) {
  const fs::path dir = tmp_.path() / "plain";
  fs::create_directories(dir);
  auto result = yarvo::repo::identify(dir);
  ASSERT_FALSE(result);
  ASSERT_TRUE(result.error().is<yarvo::Error::Usage>()) << result.error();
  EXPECT_EQ(result.error().fmt_display(),
            "yarvo runs a command from inside a git project, and " + dir.string() +
                " is not in one\n  next: `cd` into your project folder first (or make this folder a project with "
                "`git init`)");
}

// A git that speaks German unless told to use the C locale: the refusal is
// still recognised, so the user gets the hint rather than git's raw words.
TEST_F(RepoIdentify, TranslatedGitStillGivesTheHint) {
  // Resolved before PATH changes. Looked up later, the name would lead to the script itself, which
  // would then exec itself without end.
  const std::string real_git = sh("command -v git");
  const fs::path bin = tmp_.path() / "bin";
  write_file(bin / "git",
             "#!/bin/sh\n"
             "if [ \"${LC_ALL:-}\" != C ]; then\n"
             "  echo 'fatal: Kein Git-Repository (oder irgendeines der Elternverzeichnisse): .git' >&2\n"
             "  exit 128\n"
             "fi\n"
             "exec " + real_git.substr(0, real_git.find('\n')) + " \"$@\"\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  const fs::path dir = tmp_.path() / "plain";
  fs::create_directories(dir);
  // LC_ALL has no value here, so the script sees C only if identify sets it for its git call;
  // otherwise git's refusal arrives in German.
  const yarvo::testing::ScopedEnv env{{"PATH", bin.string() + ":" + std::getenv("PATH")},
                                      {"LANGUAGE", "de"},
                                      {"LC_ALL", std::nullopt}};
  auto result = yarvo::repo::identify(dir);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<yarvo::Error::Usage>()) << result.error();
  EXPECT_NE(result.error().fmt_display().find("next: `cd` into your project folder first"), std::string::npos)
      << result.error();
}

}  // namespace
