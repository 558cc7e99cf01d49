// The ssh command lines of the Linux fix runner and its journal label.
#include "doctor/fix_runner.hpp"

#include <gtest/gtest.h>

namespace {

using namespace yarvo;
using namespace yarvo::doctor;

TEST(UnixFixRunner, OneRemoteWordAndATerminalOnlyForRoot) {
  const UnixFixRunner runner(ssh::SshTarget{"h1", "127.0.0.1", 2222, "ann", std::nullopt},
                             ssh::SshContext{"/tmp/kh", 5}, std::nullopt);
  const spawn::ChildCommand user = runner.fix_command("echo 'it''s'", false);
  EXPECT_EQ(user.args.back(), "bash -c 'echo '\\''it'\\'''\\''s'\\'''");
  EXPECT_EQ(std::count(user.args.begin(), user.args.end(), "-t"), 0);
  EXPECT_EQ(user.in, spawn::Stdio::Inherit);
  const spawn::ChildCommand root = runner.fix_command("rm -f /x", true);
  EXPECT_EQ(root.args.back(), "sudo bash -c 'rm -f /x'");
  EXPECT_EQ(root.args.front(), "-t");
  EXPECT_NE(std::find(root.args.begin(), root.args.end(), "StrictHostKeyChecking=yes"), root.args.end());
}

TEST(UnixFixRunner, JournaledLabelNamesTheFileOnly) {
  EXPECT_EQ(journaled_label(fix_journal_path("/home/ann/.config/yarvo", "Box1")),
            "doctor --fix (journaled in fixes-box1.json)");
}

}  // namespace
