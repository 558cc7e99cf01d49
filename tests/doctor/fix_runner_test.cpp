// The ssh command lines of the Linux fix runner and its journal label.
#include "doctor/fix_runner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/sshd_fixture.hpp"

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

TEST(UnixFixRunner, AnUnreadableJournalStopsTheFixBeforeTheHelper) {
  yarvo::testing::TempDir dir;
  const std::filesystem::path journal = dir.path() / "fixes-h1.json";
  yarvo::testing::write_file(journal, "{ not a journal");
  // No helper listens at this address: a fix that went on would fail anyway,
  // so only the untouched file and the log tell that nothing was tried.
  UnixFixRunner runner(ssh::SshTarget{"H1", "127.0.0.1", yarvo::testing::dead_port(), std::nullopt, std::nullopt},
                       ssh::SshContext{dir.path() / "kh", 5}, dir.path());
  yarvo::testing::LogCapture capture;
  EXPECT_FALSE(runner.run_journaled_fix(journal::ResourceKind::RustupTarget, "x", "rustup target add x",
                                        "rustup target add x"));
  EXPECT_THAT(capture.text(), ::testing::HasSubstr("could not read the fix journal; not running the fix"));
  EXPECT_THAT(capture.text(), ::testing::Not(::testing::HasSubstr("journaled fix failed")));
  EXPECT_EQ(yarvo::testing::read_file(journal), "{ not a journal");
  // The record came first and stays.
  EXPECT_THAT(yarvo::testing::read_file(dir.path() / "changes.json"),
              ::testing::HasSubstr("\"doctor --fix (journaled in fixes-h1.json)\""));
  EXPECT_THAT(yarvo::testing::read_file(dir.path() / "changes.json"), ::testing::HasSubstr("\"H1\""));
}

TEST(WindowsHostFixRunner, RecordsFirstAndRefusesWhatItCannotRun) {
  yarvo::testing::TempDir dir;
  const ssh::SshTarget target{"w1", "127.0.0.1", 22, std::nullopt, std::nullopt};
  {
    // A PowerShell step cannot go over the Unix route: recorded, not run.
    WindowsHostFixRunner runner(target, remote::HelperRoute::Unix, ssh::SshContext{dir.path() / "kh", 5}, dir.path(),
                                std::nullopt, std::nullopt);
    yarvo::testing::LogCapture capture;
    EXPECT_FALSE(runner.run_user_step("Write-Output hi"));
    EXPECT_THAT(capture.text(), ::testing::HasSubstr("cannot start the Windows fix"));
    EXPECT_THAT(yarvo::testing::read_file(dir.path() / "changes.json"),
                ::testing::HasSubstr("\"doctor --fix on a Windows helper\""));
  }
  // Nothing runs, on any route, once the record cannot be saved.
  std::filesystem::remove(dir.path() / "changes.json");
  std::filesystem::create_directories(dir.path() / "changes.json");
  WindowsHostFixRunner runner(target, remote::HelperRoute::WindowsInterop, ssh::SshContext{dir.path() / "kh", 5},
                              dir.path(), std::nullopt, std::nullopt);
  const auto outcome = runner.run_admin_step(winadmin::WindowsStep{"Install-It", std::nullopt, std::nullopt});
  const auto* failed = std::get_if<winadmin::ElevationOutcome::Failed>(&outcome.value);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->why, "the change could not be recorded");
  EXPECT_EQ(failed->route, winadmin::ElevationRoute::AdminSsh);
  EXPECT_FALSE(runner.run_user_step("Write-Output hi"));
}

}  // namespace
