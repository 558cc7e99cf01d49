#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "cli/cli.hpp"
#include "app/lib.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <winsock2.h>
#include <windows.h>

#include "base/wide.hpp"

namespace {

// Relayed bytes pass unchanged (text mode would add a CR before every LF);
// a console shows the UTF-8 the tool writes; name lookups need the socket
// library started once.
void prepare_process() {
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
  ::SetConsoleOutputCP(CP_UTF8);
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);
}

}  // namespace
#else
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

namespace {

int run(const std::vector<std::string>& args) {
  auto parsed = yarvo::cli::parse(args);
  if (auto* stop = std::get_if<yarvo::cli::Stop>(&parsed)) {
    std::fwrite(stop->out.data(), 1, stop->out.size(), stdout);
    std::fflush(stdout);
    std::fwrite(stop->err.data(), 1, stop->err.size(), stderr);
    return stop->code;
  }
  return yarvo::lib::dispatch(std::get<yarvo::cli::Cli>(parsed));
}

}  // namespace

#ifdef _WIN32
// The arguments arrive in UTF-16 and travel on in UTF-8.
int wmain(int argc, wchar_t** argv) {
  prepare_process();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(yarvo::wide::narrow(argv[i]));
  return run(args);
}
#else
int main(int argc, char** argv) {
  prepare_process();
  return run(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
