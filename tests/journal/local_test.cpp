/*
 * Runs the local file, directory and key-pair operations on real files in a temporary directory
 * and checks both what they return and what they leave on disk. Errors are flattened by outcome
 * and kind into one string, so a table can compare calls with different result types. The write
 * and copy tests also count directory entries, since a temporary file must not stay behind. Key
 * creation is driven first by a FailingRunner with a fixed answer, then by default_runner, which
 * needs ssh-keygen on the machine.
 */
#include "journal/local.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/process.hpp"

namespace yarvo::journal {
namespace {

using yarvo::testing::TempDir;
using yarvo::testing::read_file;
using yarvo::testing::write_file;

// "variant name: text" of an error, for one-line expectations.
std::string kind(const SystemError& e) {
  if (auto* x = e.get_if<SystemError::NotFound>()) return "NotFound: " + x->text;
  if (auto* x = e.get_if<SystemError::InvalidState>()) return "InvalidState: " + x->text;
  if (auto* x = e.get_if<SystemError::Unsupported>()) return "Unsupported: " + x->feature;
  if (auto* x = e.get_if<SystemError::Io>()) return "Io: " + x->path.string();
  return "Command";
}

// The success value is dropped, so rows with different T fit one table. An ok therefore says that
// the call succeeded, not what it returned: a missing file reads as ok, and its nullopt digest is
// checked apart from the table.
template <class T>
std::string outcome(const SysResult<T>& r) {
  return r ? std::string("ok") : kind(r.error());
}

TEST(LocalOperations, ErrorClasses) {
  TempDir dir;
  const auto d = [&](const std::string& name) { return (dir.path() / name).string(); };
  write_file(dir.path() / "file", "x");
  std::filesystem::create_directories(dir.path() / "full/sub");
  std::filesystem::create_directories(dir.path() / "empty");
  // Neither 0xff nor 0xfe can occur in UTF-8, so reading this as text has to fail instead of
  // passing the bytes on.
  write_file(dir.path() / "bad-utf8", "\xff\xfe");
  struct Case {
    std::string name;
    std::string actual;
    std::string expected;
  };
  // The calls run in order while the array is built, before the loop compares anything. A missing
  // file counts as success for read, digest and remove, while a missing parent directory makes
  // create_dir and copy_file report NotFound but write_file report Io. A failed copy names the
  // destination, even when it is the source that is missing.
  const Case cases[] = {
      {"read missing", outcome(local::read_file(dir.path() / "missing")), "ok"},
      {"read under a file", outcome(local::read_file(dir.path() / "file/x")), "ok"},
      {"read invalid utf-8", outcome(local::read_file(dir.path() / "bad-utf8")), "Io: " + d("bad-utf8")},
      {"read a directory", outcome(local::read_file(dir.path() / "empty")), "Io: " + d("empty")},
      {"sha of missing", outcome(local::file_sha256(dir.path() / "missing")), "ok"},
      {"write into missing dir", outcome(local::write_file(dir.path() / "no/f", "x")), "Io: " + d("no/f")},
      {"remove missing file", outcome(local::remove_file(dir.path() / "missing")), "ok"},
      {"copy from missing source", outcome(local::copy_file(dir.path() / "missing", dir.path() / "dst")), "NotFound: " + d("dst")},
      {"copy into missing dir", outcome(local::copy_file(dir.path() / "file", dir.path() / "no/dst")), "NotFound: " + d("no/dst")},
      {"create dir without parent", outcome(local::create_dir(dir.path() / "no/sub")), "NotFound: " + d("no/sub")},
      {"create existing dir", outcome(local::create_dir(dir.path() / "empty")), "Io: " + d("empty")},
      {"list missing dir", outcome(local::dir_is_empty(dir.path() / "missing")), "NotFound: " + d("missing")},
      {"remove missing dir", outcome(local::remove_dir(dir.path() / "missing")), "ok"},
      {"remove full dir", outcome(local::remove_dir(dir.path() / "full")), "InvalidState: " + d("full") + " is not empty"},
      {"resource of another kind", outcome(local::resource_exists(ResourceKind::PinnedTool, "x")),
       "Unsupported: external resources"},
      {"delete absent key pair", outcome(local::delete_key_pair(ResourceKind::SshKeyPair, d("nokey"))), "ok"},
      {"delete another kind", outcome(local::delete_key_pair(ResourceKind::RustupTarget, "x")),
       "Unsupported: external resources"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
  // The same path before and after the file is created: absence is a successful nullopt, and a
  // file that exists has a digest.
  EXPECT_EQ(local::file_sha256(dir.path() / "empty-file").value(), std::nullopt);
  write_file(dir.path() / "empty-file", "");
  EXPECT_EQ(local::file_sha256(dir.path() / "empty-file").value(),
            std::optional<std::string>("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  EXPECT_FALSE(local::dir_is_empty(dir.path() / "full").value());
  EXPECT_TRUE(local::dir_is_empty(dir.path() / "empty").value());
  EXPECT_TRUE(local::dir_exists(dir.path() / "full"));
  EXPECT_FALSE(local::dir_exists(dir.path() / "file"));
}

TEST(LocalOperations, WriteReplacesAtomicallyKeepingModeAndLinks) {
  TempDir dir;
  const auto target = dir.path() / "target";
  // Longer than the new text, so a write in place without truncation would leave a visible tail.
  write_file(target, "a much longer old text");
  ::chmod(target.c_str(), 0640);
  std::filesystem::create_symlink("target", dir.path() / "link");

  // Renaming a new file onto the link path would replace the link itself, so the write has to land
  // on the file the link points to.
  ASSERT_TRUE(local::write_file(dir.path() / "link", "new"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "link"));
  EXPECT_EQ(read_file(target), "new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Nothing is left beside the file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 2);
}

TEST(LocalOperations, FailedWriteLeavesTheOldFile) {
  TempDir dir;
  // A directory where the target is: the rename cannot replace it, so the
  // write fails after the temporary file was written, and must clean up.
  std::filesystem::create_directories(dir.path() / "target/inside");
  auto written = local::write_file(dir.path() / "target", "new");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().get_if<SystemError::Io>(), nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "target/inside"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);

  // The copy meets the same obstacle, as dst is a directory that is not empty. Three entries may
  // remain afterwards: target, src and dst.
  write_file(dir.path() / "src", "payload");
  std::filesystem::create_directories(dir.path() / "dst/inside");
  ASSERT_FALSE(local::copy_file(dir.path() / "src", dir.path() / "dst"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 3);
}

TEST(LocalOperations, AWriteCutShortLeavesTheOldContents) {
  TempDir dir;
  const auto target = dir.path() / "target";
  write_file(target, "old");
  // In a child whose files may not grow past 4 bytes, as on a full disk.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default SIGXFSZ ends the process. Ignored, it lets the oversized write return an error,
    // which is the path under test.
    std::signal(SIGXFSZ, SIG_IGN);
    // The limit applies to this process alone, hence the child: the parent and later tests keep
    // theirs. The new text has 24 bytes and cannot fit in 4.
    const rlimit limit{4, 4};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The child leaves through _exit, so it neither goes on with the remaining tests nor runs the
    // destructor of its copy of dir while the parent still needs the directory.
    auto written = local::write_file(target, "much longer new contents");
    ::_exit(!written && written.error().get_if<SystemError::Io>() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write failed as an i/o error";
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

TEST(LocalOperations, CopyReplacesTheDestination) {
  TempDir dir;
  write_file(dir.path() / "src", "payload");
  write_file(dir.path() / "dst", "a longer previous text");
  ASSERT_TRUE(local::copy_file(dir.path() / "src", dir.path() / "dst"));
  EXPECT_EQ(read_file(dir.path() / "dst"), "payload");
}

// Every run gives back the answer passed to the constructor, either an Outcome with an exit code
// and text or an error code for a program that could not start.
class FailingRunner : public ProcessRunner {
 public:
  explicit FailingRunner(base::Result<Outcome, std::error_code> answer) : answer_(std::move(answer)) {}
  base::Result<Outcome, std::error_code> run(const std::string& program, const std::vector<std::string>& a) override {
    args = a;
    // With the program in front, one comparison covers the whole command line. A later run
    // replaces the earlier record.
    args.insert(args.begin(), program);
    return answer_;
  }
  std::vector<std::string> args;

 private:
  base::Result<Outcome, std::error_code> answer_;
};

TEST(LocalOperations, KeyGeneratorFailures) {
  // Exit code 1 turns the text into an error message: the spaces and the newline around it are
  // trimmed, and the byte 0xff, which is not UTF-8, comes out as U+FFFD, the bytes ef bf bd.
  FailingRunner exits(ProcessRunner::Outcome{1, std::string("  bad key \xff\n")});
  auto created = local::create_key_pair(exits, ResourceKind::SshKeyPair, "/k/id", "yarvo comment");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().display(), "invalid state: ssh-keygen failed: bad key \xef\xbf\xbd");
  EXPECT_EQ(exits.args, (std::vector<std::string>{"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C",
                                                  "yarvo comment", "-f", "/k/id"}));

  // A program that does not start is an Io error about the key path, unlike one that ran and
  // failed, which is an invalid state.
  FailingRunner cannot_start(std::make_error_code(std::errc::no_such_file_or_directory));
  created = local::create_key_pair(cannot_start, ResourceKind::SshKeyPair, "/k/id", "c");
  ASSERT_FALSE(created);
  const auto* io = created.error().get_if<SystemError::Io>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->path, "/k/id");

  // This runner would answer with an error code, so getting the unsupported message shows that the
  // kind is checked first.
  created = local::create_key_pair(cannot_start, ResourceKind::PinnedTool, "/k/id", "c");
  EXPECT_EQ(created.error().display(), "unsupported on this platform: external resources");
}

TEST(LocalOperations, RealKeyPairIsCreatedProbedAndDeleted) {
  TempDir dir;
  const std::string key = (dir.path() / "id.key").string();
  EXPECT_FALSE(local::resource_exists(ResourceKind::SshKeyPair, key).value());
  ASSERT_TRUE(local::create_key_pair(default_runner(), ResourceKind::SshKeyPair, key, "yarvo test"));
  EXPECT_TRUE(local::resource_exists(ResourceKind::SshKeyPair, key).value());
  EXPECT_NE(read_file(key + ".pub").find("yarvo test"), std::string::npos);
  // Half a pair does not count as existing, yet delete_key_pair must still succeed and remove what
  // is left.
  std::filesystem::remove(key + ".pub");
  EXPECT_FALSE(local::resource_exists(ResourceKind::SshKeyPair, key).value()) << "only the private key is left";
  ASSERT_TRUE(local::delete_key_pair(ResourceKind::SshKeyPair, key));
  EXPECT_FALSE(std::filesystem::exists(key));
  std::filesystem::create_directories(dir.path() / "dirkey");
  write_file((dir.path() / "dirkey").string() + ".pub", "x");
  EXPECT_FALSE(local::resource_exists(ResourceKind::SshKeyPair, (dir.path() / "dirkey").string()).value());

  // A name where ssh-keygen cannot write: it fails with its own message.
  auto failed = local::create_key_pair(default_runner(), ResourceKind::SshKeyPair, (dir.path() / "no/dir/id").string(), "c");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display().rfind("invalid state: ssh-keygen failed: ", 0), 0u) << failed.error().display();
}

// The path / exists, so the refusals come from the platform and not from a missing file.
// snapshot_resource differs from the rest: it succeeds and gives nullopt.
TEST(LocalOperations, FixedAnswersOfThisMachine) {
  LocalSystem system;
  EXPECT_EQ(system.file_mode("/").error().display(), "unsupported on this platform: unix modes");
  EXPECT_EQ(system.set_mode("/", 0700).error().display(), "unsupported on this platform: unix modes");
  EXPECT_EQ(system.file_acl("/").error().display(), "unsupported on this platform: ACLs");
  EXPECT_EQ(system.set_acl("/", "D:").error().display(), "unsupported on this platform: ACLs");
  EXPECT_EQ(system.restore_resource(ResourceKind::PinnedTool, "n", "p").error().display(),
            "unsupported on this platform: restoring resources");
  EXPECT_EQ(system.snapshot_resource(ResourceKind::SshKeyPair, "/k").value(), std::nullopt);
  EXPECT_EQ(system.create_resource(ResourceKind::PinnedTool, "n", "s").error().display(),
            "unsupported on this platform: external resources");
}

}  // namespace
}  // namespace yarvo::journal
