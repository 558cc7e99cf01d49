// The pool's fan-out through the staged resolver and guarded ssh calls,
// against three loopback sshd helpers running the embedded script and a
// host whose port nothing listens on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pool/pool.hpp"
#include "helper/resolve/resolve.hpp"
#include "pool/status.hpp"
#include "support/process.hpp"
#include "support/sshd_fixture.hpp"

namespace yarvo {
namespace {

using testing::dead_port;

// Answers no name and records what it was asked, so that no lookup of a
// test leaves this machine.
class RecordingLookup final : public resolve::NameLookup {
 public:
  std::vector<std::string> system_lookup(std::string_view name) const override {
    std::lock_guard guard(lock_);
    asked_.emplace_back(name);
    return {};
  }
  std::vector<std::string> windows_lookup(std::string_view) const override { return {}; }
  std::vector<std::string> asked() const {
    std::lock_guard guard(lock_);
    return asked_;
  }

 private:
  mutable std::mutex lock_;
  mutable std::vector<std::string> asked_;
};

TEST(FanOutOverSsh, OrderKeptDeadHostCarriesItsErrorAndStateMerged) {
  spawn::ignore_sigpipe();
  testing::TempDir dir{"yarvo-fanout"};
  Config config;
  std::vector<std::unique_ptr<testing::SshdFixture>> boxes;
  std::string known_hosts;
  for (const char* name : {"alpha", "Beta", "gamma"}) {
    boxes.push_back(testing::SshdFixture::start({"127.0.0." + std::to_string(boxes.size() + 1)}));
    const auto& box = *boxes.back();
    HostConfig host;
    host.name = name;
    host.address = box.host();
    host.port = box.port();
    host.user = box.user();
    host.identity = box.identity_file();
    config.host.push_back(host);
    known_hosts += box.known_hosts_line("yarvo-" + std::string(name));
  }
  HostConfig ghost;
  ghost.name = "Ghost";
  ghost.address = "127.0.0.1";
  ghost.port = dead_port();
  config.host.push_back(ghost);
  testing::write_file(dir.path() / "known_hosts", known_hosts);

  state::State state;
  // An older entry of a host that now reports nothing stays.
  state.facts["ghost"] = state::Cached{7, facts::StaticFacts{}};
  state.hosts["ghost"] = state::HostState{"127.0.0.9", ghost.port.value(), 3};

  RecordingLookup lookup;
  resolve::DispatchConnector connector(ssh::SshContext{dir.path() / "known_hosts", 5});
  auto candidates = pool::probe_all(config, state, status::resolving_caller(config, lookup, connector), true);

  ASSERT_EQ(candidates.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(candidates[i].host, &config.host[i]);
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(candidates[i].outcome) << candidates[i].outcome.error();
    const auto& probed = candidates[i].outcome.value();
    EXPECT_EQ(probed.call.target.address, boxes[i]->host());
    EXPECT_EQ(probed.call.source, resolve::AddressSource::Configured);
    EXPECT_GT(probed.probe.cores, 0u);
    EXPECT_TRUE(probed.probe.facts.hw) << "static facts asked on the first probe";
    EXPECT_TRUE(probed.probe.facts.clock_offset_ms);
  }
  ASSERT_FALSE(candidates[3].outcome);
  const auto* missed = candidates[3].outcome.error().get_if<Error::HostNotFound>();
  ASSERT_NE(missed, nullptr) << candidates[3].outcome.error();
  EXPECT_EQ(missed->name, "Ghost");
  ASSERT_EQ(missed->misses.size(), 2u);
  EXPECT_EQ(missed->misses[0].address, "127.0.0.9");
  EXPECT_EQ(missed->misses[1].address, "127.0.0.1");
  const auto asked = lookup.asked();
  EXPECT_NE(std::find(asked.begin(), asked.end(), "Ghost"), asked.end());
  EXPECT_NE(std::find(asked.begin(), asked.end(), "Ghost.local"), asked.end());

  // Each answering host's address and static facts, under its lower-cased
  // name; the dead host's older entries as they were.
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string key = i == 0 ? "alpha" : i == 1 ? "beta" : "gamma";
    ASSERT_TRUE(state.hosts.count(key)) << key;
    EXPECT_EQ(state.hosts.at(key).address, boxes[i]->host());
    EXPECT_EQ(state.hosts.at(key).port, boxes[i]->port());
    EXPECT_TRUE(state.facts.count(key)) << key;
  }
  EXPECT_EQ(state.facts.at("ghost").at, 7u);
  EXPECT_EQ(state.hosts.at("ghost").address, "127.0.0.9");
}

}  // namespace
}  // namespace yarvo
