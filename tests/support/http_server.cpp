/*
 * Runs Python's HTTP server as a child process and learns its port from a file. The script binds
 * port 0, so the kernel picks a free port, and the constructor waits for the file before it reads
 * the number that url() needs. The destructor terminates the child and waits for it, so no zombie
 * stays behind.
 */
#include "support/http_server.hpp"

#include <signal.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/process.hpp"

namespace yarvo::testing {

namespace fs = std::filesystem;

HttpServer::HttpServer(const fs::path& dir) {
  // The port goes to a file by rename, so a reader never sees half of it.
  const fs::path port_file = dir / ".port";
  spawn::ChildCommand c("python3", {"-c",
                                    "import functools, http.server, sys\n"
                                    "h = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])\n"
                                    "s = http.server.HTTPServer(('127.0.0.1', 0), h)\n"
                                    "open(sys.argv[2] + '.tmp', 'w').write(str(s.server_address[1]))\n"
                                    "import os; os.rename(sys.argv[2] + '.tmp', sys.argv[2])\n"
                                    "s.serve_forever()\n",
                                    dir.string(), port_file.string()});
  c.set_env("PATH", "/usr/bin:/bin");
  c.out = spawn::Stdio::Null;
  c.err = spawn::Stdio::Null;
  auto child = spawn::spawn_locked(c);
  if (!child) throw std::runtime_error("cannot start python3");
  child_.emplace(std::move(child).value());
  // 600 waits of 50 ms give Python up to 30 seconds to bind and rename the file.
  for (int i = 0; i < 600 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  port_ = read_file(port_file);
}

HttpServer::~HttpServer() {
  child_->kill(SIGTERM);
  (void)child_->wait();
}

}  // namespace yarvo::testing
