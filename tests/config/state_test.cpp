/*
 * Tests write_atomic, which replaces a file by writing a temporary one beside it and renaming that
 * over the target, and checks the clock function. The tests run on real files in a temporary
 * directory and look at three things: the contents, the permission bits and the names left behind.
 * The failure cases show which step broke through the action and path of the Io error. They also
 * show that the old target survives.
 */
#include "config/state.hpp"

#include "support/process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <algorithm>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using yarvo::state::write_atomic;

class WriteAtomic : public ::testing::Test {
 protected:
  static std::string read(const fs::path& p) { return yarvo::testing::read_file(p); }
  static void write(const fs::path& p, const std::string& text) { yarvo::testing::write_file(p, text); }
  std::vector<std::string> entries(const fs::path& where) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(where)) names.push_back(e.path().filename().string());
    // Directory listings come in no fixed order; sorting lets tests compare whole lists and rely
    // on positions.
    std::sort(names.begin(), names.end());
    return names;
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat info {};
    ::stat(p.c_str(), &info);
    // Drops the file type bits and keeps the permissions with the setuid, setgid and sticky bits.
    return info.st_mode & 07777;
  }
  yarvo::testing::TempDir tmp{"yarvo-state"};
  // Initialised from tmp, so it must stay declared after it.
  const fs::path dir = tmp.path();
};

TEST_F(WriteAtomic, CreatesMissingParentsAndLeavesNoTemporaryFile) {
  const fs::path target = dir / "a" / "b" / "hosts.json";
  ASSERT_TRUE(write_atomic(target, "{}"));
  EXPECT_EQ(read(target), "{}");
  EXPECT_EQ(entries(target.parent_path()), std::vector<std::string>{"hosts.json"});
}

TEST_F(WriteAtomic, ReplacesContentsAndKeepsPermissionBits) {
  // Mode 0444 shows that a read-only target can be replaced: the rename needs write access to the
  // directory, not to the file.
  for (const mode_t mode : {mode_t{0600}, mode_t{0444}, mode_t{0751}}) {
    const fs::path target = dir / "known_hosts";
    // The last round may have left a read-only file, which the plain write below could not open.
    fs::remove(target);
    // Longer than the new text, so any remainder of the old contents would show.
    write(target, "old contents that are longer");
    ASSERT_EQ(::chmod(target.c_str(), mode), 0);
    ASSERT_TRUE(write_atomic(target, "new"));
    EXPECT_EQ(read(target), "new");
    EXPECT_EQ(mode_of(target), mode) << std::oct << mode;
  }
  EXPECT_EQ(entries(dir), std::vector<std::string>{"known_hosts"});
}

TEST_F(WriteAtomic, EmptyBytesEmptyTheFile) {
  const fs::path target = dir / "report.json";
  write(target, "something");
  ASSERT_TRUE(write_atomic(target, ""));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);
}

TEST_F(WriteAtomic, BareNameWritesIntoTheCurrentDirectory) {
  const fs::path before = fs::current_path();
  fs::current_path(dir);
  const auto result = write_atomic("plain.txt", "x");
  // The current directory belongs to the whole process, so it is restored before an ASSERT can
  // leave the test early.
  fs::current_path(before);
  ASSERT_TRUE(result);
  EXPECT_EQ(read(dir / "plain.txt"), "x");
}

TEST_F(WriteAtomic, FileInPlaceOfParentFailsToCreate) {
  write(dir / "blocker", "not a directory");
  const auto result = write_atomic(dir / "blocker" / "sub" / "hosts.json", "{}");
  ASSERT_FALSE(result);
  const auto* io = result.error().get_if<yarvo::Error::Io>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->action, "create");
  // The error names the directory that could not be created, not the target file.
  EXPECT_EQ(io->path, dir / "blocker" / "sub");
  EXPECT_EQ(read(dir / "blocker"), "not a directory");
}

TEST_F(WriteAtomic, DirectoryAtTargetFailsToRenameAndKeepsTheTemporaryFile) {
  const fs::path target = dir / "hosts.json";
  // A file cannot be renamed over a directory, so writing succeeds and only the last step fails.
  fs::create_directories(target / "inside");
  const auto result = write_atomic(target, "{}");
  ASSERT_FALSE(result);
  const auto* io = result.error().get_if<yarvo::Error::Io>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->action, "rename");
  EXPECT_EQ(io->path, target);
  EXPECT_EQ(result.error().fmt_display().rfind("cannot rename " + target.string() + ": ", 0), 0u);
  // The temporary file stays beside the target, named after its stem.
  const auto names = entries(dir);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "hosts.json");
  const std::string prefix = "hosts.tmp." + std::to_string(::getpid()) + ".";
  // Searching backwards from position 0 can match only there, so this tests for a prefix.
  EXPECT_EQ(names[1].rfind(prefix, 0), 0u) << names[1];
  EXPECT_EQ(read(dir / names[1]), "{}");
}

// The disk-full case: a file-size limit makes the write fail in a child
// process (SIGXFSZ ignored, so write() reports EFBIG instead).
TEST_F(WriteAtomic, FailedWriteRemovesTheTemporaryFileAndKeepsTheTarget) {
  const fs::path target = dir / "known_hosts";
  write(target, "old");
  int channel[2];
  ASSERT_EQ(::pipe(channel), 0);
  // The file-size limit applies to a whole process, so it is set in a child and the test runner
  // keeps its own.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(channel[0]);
    std::signal(SIGXFSZ, SIG_IGN);
    // Sixteen bytes against the 4096 written below, so the write cannot complete.
    const rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const auto result = write_atomic(target, std::string(4096, 'x'));
    std::string report = "ok";
    if (!result) {
      const auto* io = result.error().get_if<yarvo::Error::Io>();
      // The child sends its result through the pipe as action, bar and path, for example "write|"
      // followed by the temporary file's path.
      report = io ? std::string(io->action) + "|" + io->path.string() : "not io";
    }
    (void)!::write(channel[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string report;
  char buffer[512];
  // Reads until end of file, which comes only once every write end is closed; that is why the
  // parent closes its own copy first.
  for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  const auto bar = report.find('|');
  ASSERT_NE(bar, std::string::npos) << report;
  EXPECT_EQ(report.substr(0, bar), "write");
  const fs::path temp = report.substr(bar + 1);
  EXPECT_EQ(temp.parent_path(), dir);
  // The process id in the name is the child's, since the child did the writing.
  EXPECT_EQ(temp.filename().string().rfind("known_hosts.tmp." + std::to_string(child) + ".", 0), 0u)
      << temp;
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(entries(dir), std::vector<std::string>{"known_hosts"});
}

TEST(Clock, UnixSecondsAreNow) {
  const auto before = static_cast<std::uint64_t>(::time(nullptr));
  // Taken between two readings of the system clock, so the check holds even if the second changes
  // during the test.
  const auto now = yarvo::state::now_unix_secs();
  EXPECT_GE(now, before);
  EXPECT_LE(now, static_cast<std::uint64_t>(::time(nullptr)));
}

}  // namespace
