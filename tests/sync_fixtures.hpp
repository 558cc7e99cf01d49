#pragma once
// Small fixtures shared by the sync tests: the shared temporary directory and
// file helpers, and a shell runner for real git and GNU tar.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/process.hpp"

namespace yarvo::test {

using yarvo::testing::read_file;
using yarvo::testing::TempDir;
using yarvo::testing::write_file;

// Runs a shell command, expects exit 0, returns its stdout.
inline std::string sh(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return out;
}

inline std::string q(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

}  // namespace yarvo::test
