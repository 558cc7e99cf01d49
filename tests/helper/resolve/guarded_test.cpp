/*
 * Checks how a text is cut down to one printable line, how a scope object changes the login origin
 * of the current thread, and what installing a script gives on different connectors. The origin is
 * state that outlives a test, so it must be back at its starting value when the scopes end. An
 * install result is an optional error text, and an empty one means success.
 */
#include "helper/resolve/guarded.hpp"

#include <gtest/gtest.h>

#include "helper/spawn.hpp"

namespace yarvo::resolve {
namespace {

TEST(StartupNoise, FirstUsableLine) {
  struct Case {
    std::string name, text;
    std::optional<std::string> line;
  };
  // Control characters go first, then blanks at both ends, and a line left empty is passed over.
  // Only the escape byte of a colour code is a control, so [31m stays.
  const std::vector<Case> cases = {
      {"nothing", "", std::nullopt},
      {"blank lines and controls only", "\n \r\n\t\x07\n\x1b\n", std::nullopt},
      {"C1 controls are characters", "\xc2\x85\xc2\x9b\n", std::nullopt},
      {"colour codes keep their printable rest", "\x1b[31mred\x1b[0m\r\n", "[31mred[0m"},
      {"first non-empty line, trimmed", "\n  hello there  \r\nnext\n", "hello there"},
      {"300 characters are cut to 100", std::string(300, 'x'), std::string(100, 'x')},
      {"characters, not bytes", [] {
         // Each of these characters takes two bytes, so 150 of them are 300 bytes and the kept 100
         // are 200. A cut at 100 bytes would leave only 50.
         std::string s;
         for (int i = 0; i < 150; ++i) s += "\xc3\xa9";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 100; ++i) s += "\xc3\xa9";
         return s;
       }()},
      {"invalid UTF-8 is replaced", "ab\xff\n", "ab\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(startup_noise(c.text), c.line) << c.name;
}

TEST(SetupScope, MakesThisThreadsLoginsTheUsersOwn) {
  using ssh::attempts::LoginOrigin;
  EXPECT_EQ(current_origin(), LoginOrigin::Automatic);
  {
    // Two scopes overlap here, and the origin must return to Automatic once both have ended.
    SetupScope outer;
    SetupScope inner;
    EXPECT_EQ(current_origin(), LoginOrigin::User);
  }
  EXPECT_EQ(current_origin(), LoginOrigin::Automatic);
}

TEST(Connector, DefaultInstallSucceedsAndTheDispatcherInstallsOverTheRoute) {
  // Overrides only call, so install_script below is the base class's default.
  struct Plain final : Connector {
    CallResult call(const ssh::SshTarget&, ssh::HostKeyPolicy, std::string_view) override { return std::string(); }
  } plain;
  // Port 1 on loopback refuses at once; the install's input then meets a
  // closed pipe, which the tool ignores as a signal.
  spawn::ignore_sigpipe();
  const ssh::SshTarget target{"box", "127.0.0.1", 1, std::nullopt, std::nullopt};
  EXPECT_FALSE(plain.install_script(remote::HelperRoute::WindowsSsh, target).has_value());
  DispatchConnector dispatch(ssh::SshContext{"/nonexistent", 5});
  // The target refuses connections, yet the Unix route reports no error, while the WindowsSsh
  // route has to reach the target and fails.
  EXPECT_FALSE(dispatch.install_script(remote::HelperRoute::Unix, target).has_value());
  const auto failed = dispatch.install_script(remote::HelperRoute::WindowsSsh, target);
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(failed->starts_with("remote call to `box` failed: ")) << *failed;
}

}  // namespace
}  // namespace yarvo::resolve
