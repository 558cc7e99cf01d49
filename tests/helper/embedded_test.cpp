#include "helper/embedded.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include "test_paths.hpp"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The build joins each script from its rooms once, into the file it embeds
// and the one it leaves in the build tree for tests and people to run.
TEST(Embedded, ScriptsMatchTheJoinedFilesByteForByte) {
  const std::string dir = YARVO_HELPER_SCRIPTS_DIR "/";
  EXPECT_EQ(std::string(yarvo::embedded::remote_sh), read_file(dir + "remote.sh"));
  EXPECT_EQ(std::string(yarvo::embedded::remote_ps1), read_file(dir + "remote.ps1"));
  EXPECT_FALSE(yarvo::embedded::remote_sh.empty());
}

}  // namespace
