#pragma once
// Watching the built binary as a user's terminal would: `yarvo` started in
// the background in a process group of its own, Ctrl-C sent to that group,
// and the processes a loopback helper's sessions left running.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helper/spawn.hpp"
#include "support/sshd_fixture.hpp"

namespace yarvo::testing {

// Polls until `done` holds; the deadline is generous, a test never relies
// on how soon.
template <class F>
bool eventually(F done, std::chrono::seconds deadline = std::chrono::seconds(120)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// The command lines of the processes a helper's sessions started (they carry
// the fixture's tag in their environment), each word joined by blanks.
std::vector<std::string> helper_processes(const SshdFixture& helper);

// `yarvo` started in the background in a session (so a process group) of its
// own, its output going to files, so a test can watch it and signal its group
// without ever signalling itself. Its input is the file YARVO_TEST_IN names
// in its environment, else the null device. Killed by its group at the end
// if it still runs.
class Background {
 public:
  Background(const spawn::ChildCommand& yarvo, const std::filesystem::path& out, const std::filesystem::path& err);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  std::string out() const;
  std::string err() const;
  bool ended();
  std::uint32_t wait();
  // Ctrl-C as a terminal sends it: to the whole process group of the tool.
  bool interrupt();

 private:
  bool own_group() const;

  std::filesystem::path out_, err_;
  std::optional<spawn::Child> child_;
  std::optional<std::uint32_t> status_;
};

}  // namespace yarvo::testing
