#pragma once
// Shared pieces of the tests of the probe, doctor, gc and purge verbs: the
// key=value answer as an ordered list, stand-in programs on PATH, and a lock
// the test holds itself.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scripts/remote_sh_harness.hpp"

namespace yarvo::test::remote_sh {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// "key=value" lines in their order; a line without "=" is a failure.
inline Pairs answer_pairs(const std::string& answer) {
  Pairs pairs;
  std::size_t pos = 0;
  while (pos < answer.size()) {
    std::size_t end = answer.find('\n', pos);
    EXPECT_NE(end, std::string::npos) << "unterminated line in: " << answer;
    if (end == std::string::npos) end = answer.size();
    const std::string line = answer.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t eq = line.find('=');
    EXPECT_NE(eq, std::string::npos) << "not a key=value line: " << line;
    if (eq == std::string::npos) continue;
    pairs.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return pairs;
}

inline std::vector<std::string> answer_keys(const Pairs& pairs) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : pairs) keys.push_back(k);
  return keys;
}

inline std::optional<std::string> value_of(const Pairs& pairs, const std::string& key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// A directory of stand-in programs, put in front of PATH by a snippet.
inline fs::path stand_in(const Helper& helper, const std::string& name, const std::string& body) {
  const fs::path bin = helper.scratch() / "bin";
  put_file(bin / name, "#!/bin/sh\n" + body, fs::perms(0755));
  return bin;
}

// A lock the test holds on a file until released or destroyed.
class HeldLock {
 public:
  explicit HeldLock(const fs::path& path, int mode = LOCK_EX) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    EXPECT_GE(fd_, 0) << path;
    EXPECT_EQ(::flock(fd_, mode), 0);
  }
  ~HeldLock() { release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace yarvo::test::remote_sh
