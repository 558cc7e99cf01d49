// The relay of this process's standard input into a child's input pipe. The
// test swaps its own fd 0 for a pipe it writes to, and puts it back after.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include "platform/pipe.hpp"

namespace {

namespace platform = yarvo::platform;

class InputRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out_), 0);
    saved_ = ::dup(0);
    ASSERT_GE(saved_, 0);
    ASSERT_EQ(::dup2(in[0], 0), 0);
    ::close(in[0]);
    input_ = in[1];
  }
  void TearDown() override {
    if (input_ >= 0) ::close(input_);
    ::close(out_[0]);
    ::dup2(saved_, 0);
    ::close(saved_);
  }

  void type(const std::string& bytes) { ASSERT_EQ(::write(input_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  std::string relayed(std::size_t n) {
    std::string got;
    char buffer[256];
    while (got.size() < n) {
      const ssize_t r = ::read(out_[0], buffer, sizeof buffer);
      if (r <= 0) break;
      got.append(buffer, static_cast<std::size_t>(r));
    }
    return got;
  }
  // Whether the relay's pipe ends within a few seconds.
  bool relay_pipe_closed() {
    pollfd fd{out_[0], POLLIN, 0};
    if (::poll(&fd, 1, 5000) != 1) return false;
    char c;
    return ::read(out_[0], &c, 1) == 0;
  }

  int out_[2] = {-1, -1};
  int saved_ = -1;
  int input_ = -1;
};

TEST_F(InputRelay, TheEndOfTheInputClosesThePipe) {
  platform::InputRelay relay(out_[1]);
  type("first line\n");
  EXPECT_EQ(relayed(11), "first line\n");
  type("second");
  ::close(input_);
  input_ = -1;
  EXPECT_EQ(relayed(6), "second");
  EXPECT_TRUE(relay_pipe_closed());
}

TEST_F(InputRelay, StopReturnsWhileTheInputStaysOpenAndReadsNoMore) {
  {
    platform::InputRelay relay(out_[1]);
    type("taken");
    EXPECT_EQ(relayed(5), "taken");
    relay.stop();
    EXPECT_TRUE(relay_pipe_closed());
  }
  // What comes after the stop is left for whoever reads the input next.
  type("left");
  char buffer[8] = {};
  EXPECT_EQ(::read(0, buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), "left");
}

}  // namespace
