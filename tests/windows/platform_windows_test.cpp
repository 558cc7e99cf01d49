// The Windows side of the platform layer, run under wine: process creation
// with the test child, pipes, locks, the atomic write, known folders, the
// clock and the UTF-8/UTF-16 boundary.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/lockfile.hpp"
#include "base/wide.hpp"
#include "journal/clock.hpp"
#include "config/paths.hpp"
#include "platform/pipe.hpp"
#include "sync/randid.hpp"
#include "helper/spawn.hpp"
#include "config/state.hpp"
#include "test_paths.hpp"

namespace yarvo {
namespace {

namespace fs = std::filesystem;

// What a child left: its exit code and both outputs, read side by side.
struct Ran {
  // Stays 0 with both outputs empty when the child could not be started; run has recorded a test
  // failure by then.
  std::uint32_t status = 0;
  std::string out, err;
};

// Overrides the caller's choice and pipes all three streams, then serves them at once: a thread
// feeds the input, a thread drains the error output and this thread drains the standard output. A
// pipe holds a limited amount, so handling them one after another could leave the child blocked on
// one stream while the test waits on another.
Ran run(spawn::ChildCommand command, const std::string& input = {}) {
  command.in = spawn::Stdio::Pipe;
  command.out = spawn::Stdio::Pipe;
  command.err = spawn::Stdio::Pipe;
  auto spawned = spawn::spawn_locked(command);
  EXPECT_TRUE(spawned) << command.program << ": " << spawned.error().message();
  if (!spawned) return {};
  spawn::Child& child = spawned.value();
  Ran ran;
  // The thread owns the input pipe end and borrows the text by reference, which holds because it
  // is joined before run returns.
  std::thread writer([&input, in = std::move(child.stdin_pipe())]() mutable {
    (void)platform::write_all(in.get(), input);
    // Closing the write end is what the child sees as end of input. Its flood mode reads until
    // then before it writes anything, so without this both sides would wait for ever.
    in.reset();
  });
  // Fills err while the calling thread fills out. They are separate members, so no lock is needed,
  // and ran is returned after the join.
  std::thread err_reader([&ran, fd = child.stderr_pipe().release()] { ran.err = platform::read_to_end(fd); });
  ran.out = platform::read_to_end(child.stdout_pipe().release());
  err_reader.join();
  writer.join();
  // The exit is awaited after both outputs are drained, since a child stuck on a full pipe would
  // not exit.
  ran.status = child.wait().value();
  return ran;
}

// A directory of its own, removed with what it holds.
class TempDir {
 public:
  // The random id keeps tests and parallel runs out of each other's directories.
  TempDir() : path_(fs::temp_directory_path() / ("yarvo-test-" + randid::random_id())) { fs::create_directories(path_); }
  ~TempDir() {
    std::error_code ignored;
    // The error_code overload reports a failed removal instead of throwing, which a destructor
    // must not do.
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Reads in binary mode so line endings arrive untranslated. A file that is missing or cannot be
// opened gives an empty string, which then fails the comparison with the expected text.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The temporary stream is closed at the end of this statement, so the text is written out before
  // a child looks for it.
  std::ofstream(path, std::ios::binary) << text;
}

// The first element of args picks the child's mode, the rest are that mode's operands.
spawn::ChildCommand child(std::vector<std::string> args) { return spawn::ChildCommand(YARVO_TEST_CHILD, std::move(args)); }

std::string read_to_end(spawn::Fd& fd) { return platform::read_to_end(fd.release()); }

// This process's standard input swapped for a pipe the test writes to.
TEST(WindowsInputRelay, CopiesTheInputAndEndsWithIt) {
  HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr;
  ASSERT_TRUE(CreatePipe(&in_read, &in_write, nullptr, 0));
  ASSERT_TRUE(CreatePipe(&out_read, &out_write, nullptr, 0));
  const HANDLE saved = GetStdHandle(STD_INPUT_HANDLE);
  // The swap comes before the relay is built, so that the relay finds the pipe as standard input.
  ASSERT_TRUE(SetStdHandle(STD_INPUT_HANDLE, in_read));
  {
    platform::InputRelay relay(out_write);
    ASSERT_FALSE(platform::write_all(in_write, "hello"));
    std::string got;
    char buffer[16];
    // A pipe read may return fewer bytes than were asked for, so the pieces are gathered until all
    // five are there. An end or an error leaves the loop and fails the comparison below.
    while (got.size() < 5) {
      const auto n = platform::read_plain(out_read, buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, "hello");
    // This is the sole write end of the input pipe, so closing it ends the relay's input.
    CloseHandle(in_write);
    // The end of the input closes the relay's pipe.
    EXPECT_EQ(platform::read_plain(out_read, buffer), 0);
    relay.stop();
  }
  // Restored after the relay has stopped and left scope, and before in_read is closed, so standard
  // input does not name a closed handle.
  SetStdHandle(STD_INPUT_HANDLE, saved);
  CloseHandle(in_read);
  CloseHandle(out_read);
}

TEST(WindowsSpawn, ThreePipesBothOutputsAtOnceAndTheExitCode) {
  // The child swallows all 300000 input bytes first, then writes 1048576 / 4096 = 256 blocks to
  // each output in turn, and last the count line on the error output. A parent that read one
  // output to its end before the other would hang here.
  const std::size_t mib = 1 << 20;
  const auto result = run(child({"flood", std::to_string(mib), "3"}), std::string(300000, 'i'));
  EXPECT_EQ(result.status, 3u);
  EXPECT_EQ(result.out, std::string(mib, 'o'));
  EXPECT_EQ(result.err, std::string(mib, 'e') + "input 300000\n");
}

TEST(WindowsSpawn, AMissingProgramIsASpawnErrorWithNoChild) {
  // One bare name and one full path in a directory that does not exist. They can fail with
  // different codes, so either one is accepted.
  for (const std::string program : {"yarvo-no-such-program", "Z:/no/such/dir/child.exe"}) {
    spawn::ChildCommand command(program);
    command.out = spawn::Stdio::Pipe;
    auto spawned = spawn::spawn_locked(command);
    ASSERT_FALSE(spawned) << program;
    EXPECT_TRUE(spawned.error().value() == ERROR_FILE_NOT_FOUND || spawned.error().value() == ERROR_PATH_NOT_FOUND)
        << program << ": " << spawned.error().message();
  }
}

TEST(WindowsSpawn, AShortChildsEndOfFileArrivesWhileALongSiblingRuns) {
  auto long_command = child({"sleep", "20000"});
  long_command.out = spawn::Stdio::Pipe;
  auto sibling = spawn::spawn_locked(long_command);
  ASSERT_TRUE(sibling);
  auto short_command = child({"args", "done"});
  short_command.out = spawn::Stdio::Pipe;
  auto short_child = spawn::spawn_locked(short_command);
  ASSERT_TRUE(short_child);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(read_to_end(short_child.value().stdout_pipe()), "done\n");
  // The limit lies below the sibling's sleep of 20 seconds, so a read that ended only when the
  // sibling did would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15))
      << "the sibling's copy of a pipe end held the short child's pipe open";
  EXPECT_EQ(short_child.value().wait().value(), 0u);
  EXPECT_FALSE(sibling.value().try_wait().value().has_value()) << "the sibling still runs";
  // Ends the sibling early, so the test does not sit out the rest of its sleep.
  sibling.value().kill(9);
  (void)sibling.value().wait();
}

// Each word must come back whole through the real CommandLineToArgvW.
TEST(WindowsSpawn, ArgumentsRoundTripThroughCommandLineToArgvW) {
  // Picks the cases where quoting matters: an empty word, which vanishes unless quoted, blanks and
  // tabs, quotes, and backslashes that stand before a quote or at the end. In the word with \"x\",
  // each backslash and quote must go out as three backslashes and a quote to be read back as one
  // of each.
  const std::vector<std::string> words{
      "",          "plain",        "two words",  "tab\there", "quote\"inside", "\"quoted\"",
      "back\\slash", "trailing\\", "trailing\\\\", "both \\\"x\\\"", "\\\\server\\share\\", "caf\xc3\xa9 \xf0\x9f\x98\x80",
  };
  std::vector<std::string> args{"args"};
  args.insert(args.end(), words.begin(), words.end());
  const auto result = run(child(args));
  ASSERT_EQ(result.status, 0u) << result.err;
  std::string expected;
  // The child ends each word with a newline, so the empty word shows up as a bare newline and a
  // dropped word would be noticed.
  for (const auto& w : words) expected += w + "\n";
  EXPECT_EQ(result.out, expected);

  // The byte 0xff cannot occur in UTF-8, so the argument has no UTF-16 form and no child is
  // started.
  auto bad = spawn::spawn_locked(child({"a\xff"}));
  ASSERT_FALSE(bad) << "text that is not UTF-8 is refused, not guessed";
  EXPECT_EQ(bad.error().value(), ERROR_NO_UNICODE_TRANSLATION);
}

TEST(WindowsSpawn, EnvironmentNamesCompareWithoutCase) {
  ::_wputenv(L"YARVO_TEST_MIXED=from the tool");
  auto command = child({"env", "YARVO_TEST_MIXED"});
  // Both spellings name the variable this process already has. The last value set must replace the
  // first as well as the inherited one, so the child prints the euro sign.
  command.set_env("yarvo_test_mixed", "first");
  command.set_env("Yarvo_Test_Mixed", "\xe2\x82\xac");
  EXPECT_EQ(run(command).out, "\xe2\x82\xac");
  auto root = child({"env", "SYSTEMROOT"});
  EXPECT_FALSE(run(root).out.empty()) << "SYSTEMROOT finds SystemRoot";
  auto cleared = child({"env", "YARVO_TEST_MIXED"});
  // The variable is still set in this process, so empty output means the child did not inherit it.
  // A child that failed to start would also print nothing, but run reports that itself.
  cleared.env_clear = true;
  EXPECT_EQ(run(cleared).out, "");
}

TEST(WindowsPipes, AWriteToAClosedPipeFailsInsteadOfKillingTheTool) {
  auto command = child({"sleep", "0"});
  command.in = spawn::Stdio::Pipe;
  auto spawned = spawn::spawn_locked(command);
  ASSERT_TRUE(spawned);
  // Waiting first makes sure the child, and with it the reading end, is gone before the write.
  ASSERT_EQ(spawned.value().wait().value(), 0u);
  const std::string block(1 << 20, 'x');
  const auto error = platform::write_all(spawned.value().stdin_pipe().get(), block);
  // write_all returns an error value, so true means failure here, the reverse of write_atomic,
  // where true means success.
  ASSERT_TRUE(error);
  EXPECT_TRUE(error.value() == ERROR_NO_DATA || error.value() == ERROR_BROKEN_PIPE) << error.message();
}

TEST(WindowsLocks, AChildsLockIsBusyAndAWaiterGetsItWhenTheChildEnds) {
  // Declared first, so it is destroyed last, after the lock files opened inside it.
  TempDir dir;
  const fs::path path = dir.path() / "slot.lock";
  auto command = child({"lock", wide::path_to_utf8(path), "1500"});
  command.out = spawn::Stdio::Pipe;
  auto holder = spawn::spawn_locked(command);
  ASSERT_TRUE(holder);
  platform::PipeReader reader(holder.value().stdout_pipe().release());
  char buffer[16];
  std::error_code read_error;
  // Reads just the seven bytes of the line the child prints once it holds the lock. Reading to the
  // end of its output would wait until the child exits and the lock is gone.
  ASSERT_EQ(reader.read(std::span<char>(buffer, 7), read_error), 7u);
  ASSERT_EQ(std::string(buffer, 7), "locked\n");

  std::error_code error;
  auto file = fileio::LockFile::open(path, fileio::LockFile::Open::Create, error);
  ASSERT_TRUE(file.is_open()) << error.message();
  EXPECT_FALSE(file.try_lock()) << "busy while the child holds it";
  const auto started = std::chrono::steady_clock::now();
  // False means no error, so the lock was obtained, while false from try_lock means busy.
  EXPECT_FALSE(file.lock());
  // The child keeps the lock for 1500 ms after its line. The bound of 200 ms leaves about 1300 ms
  // for the steps in between on a slow machine.
  EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200)) << "the wait was real";
  EXPECT_EQ(holder.value().wait().value(), 0u);
  // A second open in the same process is turned away too, so the lock goes with the open file and
  // not with the process.
  auto other = fileio::LockFile::open(path, fileio::LockFile::Open::Existing, error);
  ASSERT_TRUE(other.is_open());
  EXPECT_FALSE(other.try_lock()) << "now this process holds it";
}

TEST(WindowsFiles, TheAtomicWriteReplacesAFileAndKeepsItsAttributes) {
  TempDir dir;
  const fs::path path = dir.path() / "sub" / "hosts.json";
  // The directory "sub" does not exist yet, so this also checks that write_atomic creates the
  // parents.
  ASSERT_TRUE(state::write_atomic(path, "first"));
  EXPECT_EQ(read_file(path), "first");
  // Replacing a file by renaming a new one over it would lose the old attributes unless they are
  // carried over. The hidden flag makes that visible.
  ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
  ASSERT_TRUE(state::write_atomic(path, "second"));
  EXPECT_EQ(read_file(path), "second");
  EXPECT_TRUE(GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_HIDDEN);
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(path.parent_path())) entries += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(entries, 1u) << "no temporary file is left";
}

TEST(WindowsFiles, AHeldTargetMakesTheRenameFailAfterRetrying) {
  TempDir dir;
  const fs::path path = dir.path() / "held.json";
  ASSERT_TRUE(state::write_atomic(path, "old"));
  // Shares reading but not deletion, so Windows refuses to rename another file over this one while
  // the handle is open.
  HANDLE held = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const auto started = std::chrono::steady_clock::now();
  auto written = state::write_atomic(path, "new");
  const auto took = std::chrono::steady_clock::now() - started;
  // Closed before the assertions, because a failing ASSERT leaves the test at once and would keep
  // the file held.
  CloseHandle(held);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().fmt_display().find("rename"), std::string::npos) << written.error().fmt_display();
  EXPECT_GE(took, std::chrono::milliseconds(900)) << "retried for about a second";
  EXPECT_EQ(read_file(path), "old");
  ASSERT_TRUE(state::write_atomic(path, "new")) << "free again once the reader let go";
}

TEST(WindowsFiles, KnownFoldersAnswerAndTheConfigLivesUnderLocalAppData) {
  const auto& platform = paths::system_platform();
  for (auto folder : {paths::KnownFolder::LocalAppData, paths::KnownFolder::RoamingAppData, paths::KnownFolder::Profile}) {
    const auto path = platform.known_folder(folder);
    ASSERT_TRUE(path) << static_cast<int>(folder);
    EXPECT_TRUE(path->is_absolute());
    EXPECT_TRUE(fs::is_directory(*path)) << path->string();
  }
  // The profile folder is left out here, since its name depends on the user.
  EXPECT_EQ(platform.known_folder(paths::KnownFolder::LocalAppData)->filename(), "Local");
  EXPECT_EQ(platform.known_folder(paths::KnownFolder::RoamingAppData)->filename(), "Roaming");
}

TEST(WindowsClock, ThePreciseClockGivesUnixTime) {
  const auto nanos = randid::precise_unix_nanos();
  const auto system = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Signed, so that the differences below may be negative before llabs takes their size.
  const auto secs = static_cast<std::int64_t>(nanos / 1'000'000'000u);
  // Catches a clock that counts from system start, while the comparisons below catch a wrong epoch
  // or unit.
  EXPECT_GT(secs, 1'600'000'000);
  EXPECT_LT(std::llabs(secs - system / 1'000'000'000), 5);
  EXPECT_LT(std::llabs(secs - static_cast<std::int64_t>(journal::now_unix_secs())), 5);
}

TEST(WindowsText, Utf8AndUtf16MeetWithoutLoss) {
  struct Case {
    std::string utf8;
    std::wstring utf16;
  };
  // The last case lies outside the 16-bit range: U+1F600 less 0x10000 is 0xF600, whose upper ten
  // bits 0x3D give 0xD83D and lower ten bits 0x200 give 0xDE00.
  const Case cases[] = {
      {"", L""},
      {"plain", L"plain"},
      {"caf\xc3\xa9", L"caf\u00e9"},
      {"\xf0\x9f\x98\x80", std::wstring{wchar_t(0xd83d), wchar_t(0xde00)}},
  };
  for (const auto& c : cases) {
    // The empty text must give an optional that holds an empty string, because an empty optional
    // means refusal.
    EXPECT_EQ(wide::widen(c.utf8), std::optional<std::wstring>(c.utf16)) << c.utf8;
    EXPECT_EQ(wide::narrow(c.utf16), c.utf8);
  }
  // In order: a byte UTF-8 does not use, a lead byte with nothing after it, an encoded surrogate,
  // and an overlong form of the slash.
  for (const std::string bad : {"a\xff", "\xc3", "\xed\xa0\x80", "\xc0\xaf"})
    EXPECT_FALSE(wide::widen(bad)) << "invalid UTF-8 is refused";
}

TEST(WindowsText, ALoneSurrogateInAFileNameSurvivesTheRoundTrip) {
  TempDir dir;
  // 0xD800 is the first half of a surrogate pair and a full stop follows it, so the name is not
  // valid UTF-16.
  const std::wstring name = std::wstring(L"lone") + wchar_t(0xd800) + L".txt";
  const fs::path path = dir.path() / fs::path(name);
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) GTEST_SKIP() << "this file system refuses the name: " << GetLastError();
  CloseHandle(file);
  // The directory is new and holds one file, so the first entry is that file.
  const auto listed = fs::directory_iterator(dir.path())->path();
  const std::string text = wide::path_to_utf8(listed);
  EXPECT_FALSE(wide::widen(text)) << "not UTF-8, so no caller takes it for text";
  EXPECT_EQ(listed.filename().native(), name);
}

}  // namespace
}  // namespace yarvo

namespace yarvo {
namespace {

// The binary itself: its version, and its configuration under local
// application data, moved there from the roaming profile when only that
// one exists. Runs only in a profile with no yarvo folder of its own (the
// test's wine prefix), so it never moves anyone's real configuration.
TEST(WindowsBinary, ConfigLivesUnderLocalAppDataAndLeavesTheRoamingProfile) {
  const auto version = run(spawn::ChildCommand(YARVO_BINARY, {"--version"}));
  EXPECT_EQ(version.status, 0u);
  EXPECT_NE(version.out.find("0.1.0"), std::string::npos) << version.out;

  const auto& platform = paths::system_platform();
  const fs::path local = *platform.known_folder(paths::KnownFolder::LocalAppData) / "yarvo";
  const fs::path roaming = *platform.known_folder(paths::KnownFolder::RoamingAppData) / "yarvo";
  // Checked before anything is written, because the clean-up below deletes both folders.
  if (fs::exists(local) || fs::exists(roaming)) GTEST_SKIP() << "this profile has a yarvo folder of its own";
  write_file(roaming / "config.toml", "# mine\n");
  spawn::ChildCommand command(YARVO_BINARY, {"-v", "config", "path"});
  const auto moved = run(command);
  std::error_code ignored;
  // The results are collected first, then both folders are removed, and only then are they judged.
  // A folder left behind would make the next run skip this test.
  const bool roaming_left = fs::exists(roaming);
  const std::string kept = read_file(local / "config.toml");
  fs::remove_all(local, ignored);
  fs::remove_all(roaming, ignored);
  EXPECT_EQ(moved.status, 0u) << moved.err;
  EXPECT_NE(moved.out.find("AppData\\Local\\yarvo"), std::string::npos) << moved.out;
  EXPECT_NE(moved.err.find("moved the config directory out of the roaming profile"), std::string::npos) << moved.err;
  EXPECT_FALSE(roaming_left);
  EXPECT_EQ(kept, "# mine\n");
}

}  // namespace
}  // namespace yarvo
