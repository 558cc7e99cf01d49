#pragma once
// Console output captured as the bytes that reach real files and pipes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/render.hpp"

namespace yarvo::testing {

// An anonymous temporary file behind a FILE*, read back whole.
class CapturedFile {
 public:
  CapturedFile() : file_(std::tmpfile()) {}
  ~CapturedFile() {
    if (file_ != nullptr) std::fclose(file_);
  }
  CapturedFile(const CapturedFile&) = delete;
  CapturedFile& operator=(const CapturedFile&) = delete;

  std::FILE* get() const { return file_; }

  std::string contents() const {
    std::fflush(file_);
    std::string out;
    char buf[65536];
    ssize_t n = 0;
    off_t at = 0;
    while ((n = ::pread(fileno(file_), buf, sizeof buf, at)) > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }

 private:
  std::FILE* file_;
};

// stdout and stderr of the writers redirected to two captured files, stdin
// to an empty one.
struct CapturedConsole {
  CapturedFile in;
  CapturedFile out;
  CapturedFile err;
  render::ScopedStreams scope{{in.get(), out.get(), err.get()}};
};

// Sets (or unsets) environment variables for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
      set(name, value);
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) set(it->first, it->second);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// A pipe whose write end a second thread feeds in the given pieces, then
// closes; the read end is handed out once.
class FedPipe {
 public:
  explicit FedPipe(std::vector<std::string> pieces) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read_fd_ = fds[0];
    writer_ = std::thread([fd = fds[1], pieces = std::move(pieces)] {
      for (const std::string& piece : pieces) {
        std::size_t done = 0;
        while (done < piece.size()) {
          const ssize_t n = ::write(fd, piece.data() + done, piece.size() - done);
          if (n <= 0) break;
          done += static_cast<std::size_t>(n);
        }
      }
      ::close(fd);
    });
  }
  ~FedPipe() { writer_.join(); }
  FedPipe(const FedPipe&) = delete;
  FedPipe& operator=(const FedPipe&) = delete;

  int take_read_fd() { return std::exchange(read_fd_, -1); }

 private:
  int read_fd_ = -1;
  std::thread writer_;
};

}  // namespace yarvo::testing
