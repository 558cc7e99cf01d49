#pragma once
// A program on a pseudo-terminal of its own, for tests of what the tool does
// when stdin and stderr are a terminal (questions, `auto` colour).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace yarvo::testing {

// Runs `program` with `args` and exactly the environment `env` on a new
// pseudo-terminal, `typed` waiting on its input; returns its exit code and
// all it wrote to the terminal, line ends as "\n".
std::pair<std::uint32_t, std::string> run_on_terminal(const std::string& program, std::vector<std::string> args,
                                                      const std::vector<std::pair<std::string, std::string>>& env,
                                                      const std::string& typed);

}  // namespace yarvo::testing
