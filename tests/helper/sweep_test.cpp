// The names killed commands leave in the tool's folders, as the sweep reads
// them: each kind with its process id, and the near misses it must leave to
// whoever owns them.
#include "helper/sweep.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace yarvo::sweep {
namespace {

TEST(SweepNames, EachKindWithItsProcessIdAndNothingElse) {
  struct Case {
    std::string name;
    std::optional<Left> want;
  };
  const Case cases[] = {
      {"hosts.tmp.4242.123456700", Left{Kind::AtomicTemp, 4242}},
      {"known_hosts.tmp.7.0", Left{Kind::AtomicTemp, 7}},
      {"auth-failures.tmp.31.5", Left{Kind::AtomicTemp, 31}},
      {"ssh-setup-box.tmp.99.1", Left{Kind::AtomicTemp, 99}},
      {".config.toml.yarvo-812-0.tmp", Left{Kind::SiblingTemp, 812}},
      {".known_hosts.yarvo-812-17.tmp", Left{Kind::SiblingTemp, 812}},
      {"known_hosts.pending.55", Left{Kind::Scratch, 55}},
      {"known_hosts.pending.55.one", Left{Kind::Scratch, 55}},
      {"known_hosts.setup.56", Left{Kind::Scratch, 56}},
      {"known_hosts.prompt.57.old", Left{Kind::Scratch, 57}},
      // The scratch file's own atomic write belongs to the scratch's owner.
      {"known_hosts.pending.55.tmp.60.1", Left{Kind::Scratch, 55}},
      {"ssh-shared.58", Left{Kind::SharedLogin, 58}},

      {"hosts.json", std::nullopt},
      {"changes.json.tmp", std::nullopt},
      {"hosts.json.lock", std::nullopt},
      {"known_hosts", std::nullopt},
      {"known_hosts.old", std::nullopt},
      {"tmp.4242.1", std::nullopt},
      {".tmp.4242.1", std::nullopt},
      {"hosts.tmp.0.1", std::nullopt},
      {"hosts.tmp.42x.1", std::nullopt},
      {"hosts.tmp.42.", std::nullopt},
      {"hosts.tmp.42", std::nullopt},
      {"hosts.tmp.99999999999999999999999.1", std::nullopt},
      {"config.toml.yarvo-812-0.tmp", std::nullopt},
      {".config.toml.yarvo-812.tmp", std::nullopt},
      {".yarvo-812-0.tmp", std::nullopt},
      {".config.toml.yarvo--0.tmp", std::nullopt},
      {"known_hosts.pending.", std::nullopt},
      {"known_hosts.pending.x", std::nullopt},
      {"known_hosts.other.55", std::nullopt},
      {"ssh-shared.58.x", std::nullopt},
      {"ssh-shared.", std::nullopt},
      {"queue", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(left_by(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace yarvo::sweep
