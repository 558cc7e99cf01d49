// The handler's own rules that the command line cannot reach: --undo comes
// first whatever else is given, and the user-origin mark of logins never
// outlives the handler.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/render_capture.hpp"
#include "helper/resolve/guarded.hpp"
#include "helper/resolve/lookup.hpp"
#include "setup/sshsetup/command.hpp"
#include "setup/sshsetup/record.hpp"
#include "support/process.hpp"

namespace yarvo::sshsetup {
namespace {

namespace fs = std::filesystem;
using ssh::attempts::LoginOrigin;

class NoLookup final : public resolve::NameLookup {
 public:
  std::vector<std::string> system_lookup(std::string_view) const override { return {}; }
  std::vector<std::string> windows_lookup(std::string_view) const override { return {}; }
};

TEST(SshSetupCommand, UndoFirstIgnoringTheOtherOptions) {
  testing::TempDir dir("yarvo-cmd");
  testing::CapturedConsole console;
  const Paths paths{dir.path() / "config", dir.path() / "state", std::nullopt};
  testing::write_file(record_path(paths, "h1"), "{}");
  testing::write_file(dir.path() / "config" / "config.toml", "[[[ broken");
  cli::SshSetupArgs args;
  args.host = "h1";
  args.undo = true;
  args.address = "10.0.0.1";
  args.port = 2;
  args.key = "k.PUB";
  args.no_password = true;
  args.rsudo = true;
  auto r = ssh_setup_command(paths, false, render::ColorMode::Never, args, NoLookup(), true);
  ASSERT_FALSE(r.ok());
  // The undo read the record (an empty object), whatever the other options say.
  EXPECT_THAT(r.error().fmt_display(), ::testing::StartsWith("cannot add host `h1`: missing field `host`"));
  EXPECT_FALSE(fs::exists(dir.path() / "state"));

  args.undo = false;
  auto refused = ssh_setup_command(paths, false, render::ColorMode::Never, args, NoLookup(), true);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().fmt_display(), ::testing::HasSubstr("already set up (record "));
  EXPECT_EQ(resolve::current_origin(), LoginOrigin::Automatic) << "lowered on the way out";
}

}  // namespace
}  // namespace yarvo::sshsetup
