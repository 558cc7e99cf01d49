// Uninstall's host steps around the ssh setup undo, in this process against
// a loopback sshd helper, with the undo handed in: it runs only for a host
// with a setup record, a host it already forgot is not forgotten twice, and
// an undo that fails fails the host with this laptop's setup kept.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helper/hosts.hpp"
#include "cli/render_capture.hpp"
#include "helper/resolve/resolve.hpp"
#include "support/process.hpp"
#include "support/sshd_fixture.hpp"
#include "housekeeping/uninstall/command.hpp"

namespace yarvo::uninstall {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using yarvo::testing::CapturedConsole;
using yarvo::testing::read_file;
using yarvo::testing::write_file;

// Answers no name, so no lookup leaves this machine.
class NoLookup final : public resolve::NameLookup {
 public:
  std::vector<std::string> system_lookup(std::string_view) const override { return {}; }
  std::vector<std::string> windows_lookup(std::string_view) const override { return {}; }
};

class UninstallSetupUndo : public ::testing::Test {
 protected:
  void SetUp() override {
    spawn::ignore_sigpipe();
    box_ = testing::SshdFixture::start();
    write_file(paths_.config / "config.toml",
               "[[host]]\nname = \"h1\"\naddress = \"" + box_->host() + "\"\nport = " + std::to_string(box_->port()) +
                   "\nuser = \"" + box_->user() + "\"\nidentity = \"" + box_->identity_file().string() + "\"\n");
    write_file(paths_.config / "known_hosts", box_->known_hosts_line("yarvo-h1"));
  }

  // The undo of a setup that added the host: it forgets the host itself.
  Result<int> forgetting_undo(const Paths& paths, render::ColorMode color, std::string_view host) {
    undone_.emplace_back(host);
    (void)color;
    auto forgotten = hosts::forget_host(paths, host);
    if (!forgotten) return std::move(forgotten).error();
    fs::remove(paths.config / "ssh-setup-h1.json");
    return 0;
  }

  Result<int> run(const UndoSetup& undo) {
    auto connector = resolve::dispatch_connector(paths_);
    Services services{lookup_, connector, undo};
    cli::UninstallArgs args;
    args.everywhere = true;
    return uninstall_command(paths_, render::ColorMode::Never, args, services);
  }

  testing::TempDir dir_{"yarvo-uninstall"};
  Paths paths_{dir_.path() / "config", dir_.path() / "config", std::nullopt};
  NoLookup lookup_;
  std::unique_ptr<testing::SshdFixture> box_;
  std::vector<std::string> undone_;
};

TEST_F(UninstallSetupUndo, OnlyWithARecordAndAHostItForgotIsNotForgottenTwice) {
  write_file(paths_.config / "ssh-setup-h1.json", "{}");
  CapturedConsole console;
  auto code = run([&](const Paths& p, render::ColorMode c, std::string_view h) { return forgetting_undo(p, c, h); });
  ASSERT_TRUE(code) << code.error().fmt_display();
  EXPECT_EQ(code.value(), 0) << console.err.contents();
  EXPECT_THAT(undone_, ElementsAre("h1"));
  const std::string err = console.err.contents();
  EXPECT_THAT(err, HasSubstr("yarvo: done: h1: yarvo is gone from it\n"));
  // forget_host says nothing itself; a second forgetting would have failed
  // on the missing host.
  EXPECT_THAT(err, Not(HasSubstr("warning")));
  EXPECT_FALSE(fs::exists(paths_.config));
}

TEST_F(UninstallSetupUndo, NoRecordNoUndo) {
  CapturedConsole console;
  auto code = run([&](const Paths& p, render::ColorMode c, std::string_view h) { return forgetting_undo(p, c, h); });
  ASSERT_TRUE(code);
  EXPECT_EQ(code.value(), 0);
  EXPECT_TRUE(undone_.empty());
}

TEST_F(UninstallSetupUndo, AFailedUndoFailsTheHostAndKeepsThisLaptop) {
  write_file(paths_.config / "ssh-setup-h1.json", "{}");
  CapturedConsole console;
  auto code = run([&](const Paths&, render::ColorMode, std::string_view host) -> Result<int> {
    undone_.emplace_back(host);
    return Error::host_add(host, "the helper's journal did not revert");
  });
  ASSERT_TRUE(code);
  EXPECT_EQ(code.value(), 1);
  const std::string err = console.err.contents();
  EXPECT_THAT(err, HasSubstr("yarvo: warning: h1: cannot add host `h1`: the helper's journal did not revert\n"));
  EXPECT_THAT(err, HasSubstr("yarvo: failed: could not finish on h1;"));
  EXPECT_TRUE(fs::exists(paths_.config / "ssh-setup-h1.json"));
  EXPECT_THAT(read_file(paths_.config / "config.toml"), HasSubstr("name = \"h1\""));
}

}  // namespace
}  // namespace yarvo::uninstall
