#pragma once
// A program on a pseudo-terminal of the test's own, for tests of what the
// tool does when stdin and stderr are a terminal (questions, waits, `auto`
// colour). What it writes comes back with line
// ends as "\n"; what the test types is echoed into it, as on a screen.
//
//   testing::Terminal t({YARVO_BINARY, "ssh", "setup", "h1"}, {"HOME=/tmp/x"});
//   ASSERT_TRUE(t.wait_for("press Enter"));   // reads until the text shows
//   t.type("\n");
//   auto code = t.finish();                   // to its end; the exit code
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yarvo::testing {

class Terminal {
 public:
  // Starts argv[0] (a path) with exactly `env` ("NAME=VALUE" each).
  Terminal(std::vector<std::string> argv, std::vector<std::string> env);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  void type(std::string_view text);
  // Reads until the output holds `needle` past what earlier waits consumed;
  // false when the program ended or the time ran out first.
  bool wait_for(std::string_view needle, std::chrono::seconds timeout = std::chrono::seconds(60));
  // Reads to the end of the output and returns the exit code.
  std::uint32_t finish();
  const std::string& output() const { return out_; }

 private:
  // One read of at most `timeout`; false at the end of the output.
  bool read_some(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int master_ = -1;
  std::string out_;
  std::size_t seen_ = 0;
  bool ended_ = false;
  bool reaped_ = false;
  std::uint32_t code_ = 0;
};

// Runs `program` with `args` and exactly the environment `env` on a new
// pseudo-terminal, `typed` waiting on its input; returns its exit code and
// all it wrote to the terminal, line ends as "\n".
std::pair<std::uint32_t, std::string> run_on_terminal(const std::string& program, std::vector<std::string> args,
                                                      const std::vector<std::pair<std::string, std::string>>& env,
                                                      const std::string& typed);

}  // namespace yarvo::testing
