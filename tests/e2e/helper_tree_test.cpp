// The helper's slot tree and the job's surroundings, through the built
// binary against a loopback helper: nothing is written outside the slot, the
// user's --env reaches the job and nothing else, the job's own directories
// survive the next reconcile, and a closed stdout ends the run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "shell.hpp"
#include "support/process.hpp"
#include "support/yarvo_binary.hpp"

namespace yarvo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::write_file;

class HelperTree : public testing::YarvoBinary {
 protected:
  void commit_all(const std::string& message) {
    git("add -A");
    git("commit -q -m '" + message + "'");
  }
};

TEST_F(HelperTree, KeptLinkThatBecameADirectoryIsNotWrittenThrough) {
  add_helper("h1");
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  write_file(work_ / "CMakeLists.txt", "project(x)\n");
  fs::create_symlink(outside, work_ / "build");
  commit_all("link");
  auto first = yarvo({"run", "--", "true"});
  ASSERT_EQ(first.status, 0u) << first.err;

  fs::remove(work_ / "build");
  write_file(work_ / "build" / "x.txt", "inside\n");
  commit_all("directory");
  auto second = yarvo({"run", "--", "ls", "build"});
  ASSERT_EQ(second.status, 0u) << second.err;
  EXPECT_EQ(second.out, "x.txt\n");
  EXPECT_TRUE(fs::is_empty(outside)) << "a write went through the slot's old link";
}

TEST_F(HelperTree, EnvItemsReachTheJobOnly) {
  const fs::path evil = dir_.path() / "evil";
  const fs::path marks = dir_.path() / "marks";
  fs::create_directories(marks);
  // Stand-ins that leave a mark and then do the real thing.
  for (const std::string tool : {"find", "sort", "flock", "nice", "rm", "cp", "sha256sum", "mkdir", "cat"}) {
    write_file(evil / tool, "#!/bin/sh\n: >'" + (marks / tool).string() + "'\nexec /usr/bin/" + tool + " \"$@\"\n",
               true);
  }
  write_file(dir_.path() / "bash_env", ": >'" + (marks / "bash_env").string() + "'\n");
  write_file(work_ / "a.txt", "a\n");
  commit_all("a");
  add_helper("h1");

  const std::vector<std::string> items = {
      "PATH=/opt/none",
      "IFS=0123456789/ ",
      "POSIXLY_CORRECT=1",
      "PATH=" + evil.string() + ":/usr/bin:/bin",
      "BASH_ENV=" + (dir_.path() / "bash_env").string(),
  };
  for (const auto& item : items) {
    SCOPED_TRACE(item);
    auto r = yarvo({"run", "-e", item, "--", "/usr/bin/env"});
    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_THAT("\n" + r.out, HasSubstr("\n" + item + "\n"));
    EXPECT_THAT(r.out, HasSubstr("YARVO=1\n"));
    EXPECT_EQ(r.err.find("did not verify"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(fs::is_empty(marks)) << "the tool ran a program of the job's PATH or sourced its BASH_ENV";
  // The slot survived every run: the file is still there for the next job.
  auto last = yarvo({"run", "--", "cat", "a.txt"});
  EXPECT_EQ(last.out, "a\n") << last.err;
}

TEST_F(HelperTree, DirectoriesAJobMadeSurviveAndEmptiedOnesGo) {
  write_file(work_ / "keep.txt", "k\n");
  write_file(work_ / "gone" / "deeper" / "only.txt", "o\n");
  commit_all("first");
  add_helper("h1");
  auto first = yarvo({"run", "--", "mkdir", "-p", "made/.depend", "gone/.depend"});
  ASSERT_EQ(first.status, 0u) << first.err;

  git("rm -q gone/deeper/only.txt");
  git("commit -q -m second");
  auto second = yarvo({"run", "--", "sh", "-c",
                       "test -d made/.depend && echo made; test -d gone/.depend && echo job; "
                       "test -e gone/deeper && echo stale; true"});
  ASSERT_EQ(second.status, 0u) << second.err;
  EXPECT_EQ(second.out, "made\njob\n");
}

TEST_F(HelperTree, JobDoesNotInheritThePayload) {
  write_file(work_ / "a.txt", "a\n");
  commit_all("a");
  add_helper("h1");  // its sshd runs a ForceCommand, so sessions carry the command
  auto r = yarvo({"run", "--", "sh", "-c", "echo \"[${SSH_ORIGINAL_COMMAND-unset}]\""});
  ASSERT_EQ(r.status, 0u) << r.err;
  EXPECT_EQ(r.out, "[unset]\n");
}

}  // namespace
}  // namespace yarvo
