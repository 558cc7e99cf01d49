/*
 * Runs the terminal check and the pipe reader on real descriptors: a temporary file, a
 * pseudo-terminal and a pipe.
 */
#include "platform/terminal.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "platform/pipe.hpp"

namespace {

namespace platform = yarvo::platform;

TEST(Platform, OsWordOfThisBuild) { EXPECT_EQ(platform::os_word, "linux"); }

TEST(Platform, TerminalCheckTellsFilesFromTerminals) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(platform::is_terminal(file));
  std::fclose(file);
  EXPECT_FALSE(platform::is_terminal(nullptr));

  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::FILE* tty = ::fdopen(slave, "w");
  ASSERT_NE(tty, nullptr);
  EXPECT_TRUE(platform::is_terminal(tty));
  // `fdopen` handed `slave` to the stream, so this closes the descriptor too and only `master` is
  // left to close.
  std::fclose(tty);
  ::close(master);
}

TEST(Platform, PipeReaderEndAndError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "abc", 3), 3);
  ::close(fds[1]);
  platform::PipeReader reader(fds[0]);
  std::array<char, 8> buf{};
  std::error_code error;
  EXPECT_EQ(reader.read(buf, error), 3u);
  // With the write end closed, 0 and a clear `error` mean the end; the -1 descriptor below also
  // gives 0, but sets `error`.
  EXPECT_EQ(reader.read(buf, error), 0u);
  EXPECT_FALSE(error);

  platform::PipeReader broken(-1);
  EXPECT_EQ(broken.read(buf, error), 0u);
  EXPECT_TRUE(error);
}

}  // namespace
