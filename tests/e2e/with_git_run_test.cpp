// `yarvo run --with-git`: the helper's copy gets a one-commit .git built on
// this machine, and the command sees the laptop's HEAD there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/yarvo_binary.hpp"

namespace yarvo {
namespace {

using ::testing::HasSubstr;
using testing::write_file;

class WithGitRun : public testing::YarvoBinary {};

// The run id in " (kept ROOT/work/ID)" of the exit line.
std::string kept_run_id(const std::string& err) {
  const std::string mark = "(kept .cache/yarvo/work/";
  const auto at = err.find(mark);
  if (at == std::string::npos) return {};
  const auto start = at + mark.size();
  return err.substr(start, err.find(')', start) - start);
}

TEST_F(WithGitRun, CopyHasTheLaptopsHeadAndNoSecretBlobs) {
  write_file(work_ / "a.txt", "good\n");
  write_file(work_ / ".env", "TOKEN=not-for-helpers\n");
  git("add -A");
  git("commit -q -m first");
  const std::string head = git("rev-parse HEAD");
  const std::string file_blob = git("rev-parse HEAD:a.txt");
  const std::string secret_blob = git("rev-parse HEAD:.env");
  auto& box = add_helper("h1");
  const testing::YarvoBinary::Env info = {{"YARVO_LOG", "yarvo::gitmeta=info"}};

  auto first = yarvo({"run", "--with-git", "--keep", "--", "git", "rev-parse", "HEAD"}, info);
  ASSERT_EQ(first.status, 0u) << first.err;
  EXPECT_EQ(first.out, head + "\n");
  EXPECT_THAT(first.err, HasSubstr("building the helper's .git"));
  EXPECT_THAT(first.err, HasSubstr("yarvo: note: kept 1 secret-looking file(s) on this machine: .env"));

  // The helper's repository holds the committed file's blob, never the
  // secret-looking one's.
  const std::string tree = ".cache/yarvo/work/" + kept_run_id(first.err) + "/tree";
  ASSERT_NE(tree, ".cache/yarvo/work//tree") << first.err;
  EXPECT_EQ(box.run("cd " + tree + " && git cat-file -e " + file_blob).status, 0u);
  const auto secret = box.run("cd " + tree + " && git cat-file -e " + secret_blob);
  EXPECT_NE(secret.status, 0u) << "the .env blob reached the helper";
  EXPECT_NE(box.run("test -e " + tree + "/.env").status, 0u);
  // Nor does its index or HEAD's tree name the file or its blob, so git
  // sees a clean copy.
  const auto seen = box.run("cd " + tree + " && git status --porcelain && echo -- && git ls-files -s && "
                            "git ls-tree -r HEAD");
  EXPECT_EQ(seen.status, 0u) << seen.err;
  EXPECT_EQ(seen.out.substr(0, 3), "--\n") << seen.out;
  EXPECT_EQ(seen.out.find(".env"), std::string::npos) << seen.out;
  EXPECT_EQ(seen.out.find(secret_blob), std::string::npos) << seen.out;
  EXPECT_NE(seen.out.find(file_blob), std::string::npos) << seen.out;

  // Same commit: nothing is built and nothing is sent again.
  auto second = yarvo({"run", "--with-git", "--", "git", "rev-parse", "HEAD"}, info);
  ASSERT_EQ(second.status, 0u) << second.err;
  EXPECT_EQ(second.out, head + "\n");
  EXPECT_EQ(second.err.find("building the helper's .git"), std::string::npos) << second.err;
  EXPECT_THAT(second.err, HasSubstr("helper .git ready"));
  EXPECT_THAT(second.err, HasSubstr(" files (0 sent, 0 bytes, 0 deleted)\n"));

  // A new commit reaches the helper; the project file's setting alone asks
  // for the .git too.
  write_file(work_ / "yarvo.toml", "with_git = true\n");
  git("add -A");
  git("commit -q -m second");
  auto third = yarvo({"run", "--", "git", "rev-parse", "HEAD"}, info);
  ASSERT_EQ(third.status, 0u) << third.err;
  EXPECT_EQ(third.out, git("rev-parse HEAD") + "\n");
  EXPECT_THAT(third.err, HasSubstr("building the helper's .git"));
}

TEST_F(WithGitRun, WithoutTheOptionTheCopyHasNoGit) {
  write_file(work_ / "a.txt", "a\n");
  git("add -A");
  git("commit -q -m first");
  add_helper("h1");
  auto r = yarvo({"run", "--", "sh", "-c", "test -e .git"});
  EXPECT_EQ(r.status, 1u) << r.err;
}

TEST_F(WithGitRun, RepositoryWithoutCommitFailsBeforeTheCopy) {
  write_file(work_ / "a.txt", "a\n");
  git("add -A");
  auto& box = add_helper("h1");
  auto r = yarvo({"run", "--with-git", "--", "true"});
  EXPECT_EQ(r.status, 125u) << r.err;
  EXPECT_THAT(r.err, HasSubstr("yarvo: error: --with-git: this repository has no commit yet: nothing to copy\n"));
  EXPECT_EQ(r.err.find("synced"), std::string::npos) << r.err;
  // No seed and no work directory were made on the helper.
  EXPECT_EQ(box.run("ls -A .cache/yarvo/work 2>/dev/null; ls -A .cache/yarvo/cache 2>/dev/null").out, "");
  EXPECT_FALSE(std::filesystem::exists(state_dir() / "git-meta"));
}

}  // namespace
}  // namespace yarvo
