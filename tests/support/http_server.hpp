#pragma once
// A loopback HTTP server for tests that download: python3's http.server on a
// free port of 127.0.0.1, serving the files of one directory, stopped by pid
// when destroyed.
#include <filesystem>
#include <optional>
#include <string>

#include "helper/spawn.hpp"

namespace yarvo::testing {

class HttpServer {
 public:
  // Serves `dir` (which must exist); throws when the server cannot start.
  explicit HttpServer(const std::filesystem::path& dir);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // "http://127.0.0.1:PORT/FILE"
  std::string url(const std::string& file) const { return "http://127.0.0.1:" + port_ + "/" + file; }

 private:
  std::optional<spawn::Child> child_;
  std::string port_;
};

}  // namespace yarvo::testing
