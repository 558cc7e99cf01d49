#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "cli.hpp"
#include "lib.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

// A helper that exits early must not take the tool down with it; and a
// standard stream closed at start is opened on /dev/null, so output with no
// usable stream is dropped instead of landing in the next file the tool opens.
void prepare_process() {
  ::signal(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  }
}

}  // namespace
#endif

int main(int argc, char** argv) {
#ifndef _WIN32
  prepare_process();
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = yarvo::cli::parse(args);
  if (auto* stop = std::get_if<yarvo::cli::Stop>(&parsed)) {
    std::fwrite(stop->out.data(), 1, stop->out.size(), stdout);
    std::fflush(stdout);
    std::fwrite(stop->err.data(), 1, stop->err.size(), stderr);
    return stop->code;
  }
  return yarvo::lib::dispatch(std::get<yarvo::cli::Cli>(parsed));
}
