/*
 * Runs the search for a host's helper against fakes, so no test opens a connection. A World holds
 * the config, the state, a lookup that answers from tables and a connector that answers from a
 * script or by address; how() ties them into the Resolution that the resolver works on. A test
 * fills the World, makes one call through the stages, then checks the result together with what
 * the fakes recorded: names asked, addresses called, payloads sent, scripts installed. Those
 * records keep their order, and the order is often the very thing under test.
 */
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helper/interop/powershell.hpp"
#include "helper/remote_ps.hpp"
#include "cli/render_capture.hpp"
#include "helper/resolve/resolve.hpp"
#include "support/log_capture.hpp"

namespace yarvo::resolve {
namespace {

using ssh::SshFailure;

// Answers from a table; records every name asked.
struct FakeLookup final : NameLookup {
  // Keys are matched exactly, letter case included, so a test has to list a name in the spelling
  // the resolver asks for: "Box" and "box" are separate entries.
  std::map<std::string, std::vector<std::string>> system, windows;
  // Mutable because the lookups are const. Both sides write to this one list, and the "sys:" or
  // "win:" prefix tells them apart, so the order between the two sides can be checked as well.
  mutable std::vector<std::string> asked;

  std::vector<std::string> system_lookup(std::string_view name) const override {
    asked.push_back("sys:" + std::string(name));
    // The question is recorded before the table is searched, so a name without an entry still
    // shows up in `asked`. Its answer is an empty list, not an error.
    auto it = system.find(std::string(name));
    return it == system.end() ? std::vector<std::string>{} : it->second;
  }
  std::vector<std::string> windows_lookup(std::string_view name) const override {
    asked.push_back("win:" + std::string(name));
    auto it = windows.find(std::string(name));
    return it == windows.end() ? std::vector<std::string>{} : it->second;
  }
};

// Answers "ok from ADDRESS" where an address is listed as answering, else
// fails with the class and text given for it (default Unreachable).
// `scripted` answers come first, one per call; installs are counted and
// fail with `install_error` when it is set.
struct FakeConnector final : Connector {
  std::vector<std::string> answering;
  // Consulted only for an address that is not in `answering`; an address listed in both answers.
  std::map<std::string, CallFailure> failures;
  std::vector<ssh::SshTarget> calls;
  std::vector<std::string> payloads;
  // Used up from the front whatever address is called. Once it is empty, calls fall back to
  // `answering` and `failures`.
  std::deque<CallResult> scripted;
  std::vector<std::pair<remote::HelperRoute, std::string>> installs;
  std::optional<std::string> install_error;

  // When each call and each install ended, on both clocks.
  std::vector<std::chrono::system_clock::time_point> ended;
  // Filled in step with `ended`: the same index is the same step. A start time is compared on the
  // system clock, a duration on the steady one.
  std::vector<std::chrono::steady_clock::time_point> ended_steady;

  // The install is recorded and its end noted even when it is set to fail. An empty result means
  // success.
  std::optional<std::string> install_script(remote::HelperRoute route, const ssh::SshTarget& target) override {
    installs.emplace_back(route, target.address);
    note_end();
    return install_error;
  }

  // Wraps answer() so that its several return paths all pass through one note_end(). The host key
  // policy plays no part in the fake's answer.
  CallResult call(const ssh::SshTarget& target, ssh::HostKeyPolicy, std::string_view payload) override {
    CallResult result = answer(target, payload);
    note_end();
    return result;
  }

  CallResult answer(const ssh::SshTarget& target, std::string_view payload) {
    calls.push_back(target);
    payloads.emplace_back(payload);
    if (!scripted.empty()) {
      // Moved out before pop_front() destroys the element.
      CallResult next = std::move(scripted.front());
      scripted.pop_front();
      return next;
    }
    if (std::find(answering.begin(), answering.end(), target.address) != answering.end()) {
      return "ok from " + target.address;
    }
    auto it = failures.find(target.address);
    if (it != failures.end()) return it->second;
    // The text ends in a line feed; the misses expected by the tests do not, so the trimming is
    // checked along the way.
    return CallFailure{SshFailure::Unreachable, "ssh: connect to host " + target.address + ": No route\n"};
  }

  // Runs once per call and once per install, so `ended` holds calls and installs together, in the
  // order they finished.
  void note_end() {
    // A step that takes no time at all could not tell the attempts apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ended.push_back(std::chrono::system_clock::now());
    ended_steady.push_back(std::chrono::steady_clock::now());
  }

  std::vector<std::string> addresses() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.address);
    return out;
  }
};

// Tests build a new one per case, because an address remembered in `state` would change the first
// stage of the next call.
struct World {
  Config config;
  state::State state;
  FakeLookup lookup;
  FakeConnector connector;
  // The tests read `state`, `lookup` and `connector` after the call to see what it did, so the
  // Resolution has to act on these very members, and the World has to outlive it.
  Resolution how() { return Resolution{config, state, lookup, connector, ssh::HostKeyPolicy::Strict}; }
};

// Leaves port, user, identity and system at their defaults, which gives the Unix route and the
// defaults' port. Without an address the Configured stage has no candidates.
HostConfig host_named(std::string name, std::optional<std::string> address = std::nullopt) {
  HostConfig host;
  host.name = std::move(name);
  host.address = std::move(address);
  return host;
}

TEST(CallStages, TriesStagesInOrderEachAddressOnceAndListsTheMisses) {
  World w;
  // Stored as "box" while the host below is "Box": the state finds a host regardless of letter
  // case.
  w.state.remember_address("box", "10.0.0.9", 2222, 1);
  w.lookup.system = {{"box.lan", {"10.0.0.1", "10.0.0.9"}},
                     {"Box", {"127.0.1.1", "169.254.3.3", "10.0.0.1", "fe80::1", "2001:db8::1"}},
                     {"Box.local", {"10.0.0.2", "2001:db8::1"}}};
  w.lookup.windows = {{"Box.local", {"10.0.0.3"}}};
  // The miss keeps just the first line that is not blank, trimmed, so the leading line feed, the
  // indent and "more" are all gone. A host key mismatch does not stop the search either.
  w.connector.failures["10.0.0.9"] = {SshFailure::HostKeyMismatch, "\n  WARNING: REMOTE HOST IDENTIFICATION\nmore"};
  auto result = call_stages(w.how(), host_named("Box", "box.lan"), "uname");
  ASSERT_FALSE(result.ok());
  const auto* not_found = result.error().get_if<Error::HostNotFound>();
  ASSERT_NE(not_found, nullptr);
  EXPECT_EQ(not_found->name, "Box");
  const std::vector<Miss> expected = {
      {"10.0.0.9", AddressSource::Cached, SshFailure::HostKeyMismatch, "WARNING: REMOTE HOST IDENTIFICATION"},
      {"10.0.0.1", AddressSource::Configured, SshFailure::Unreachable, "ssh: connect to host 10.0.0.1: No route"},
      {"2001:db8::1", AddressSource::Name, SshFailure::Unreachable, "ssh: connect to host 2001:db8::1: No route"},
      {"10.0.0.2", AddressSource::Mdns, SshFailure::Unreachable, "ssh: connect to host 10.0.0.2: No route"},
      {"10.0.0.3", AddressSource::WindowsMdns, SshFailure::Unreachable, "ssh: connect to host 10.0.0.3: No route"},
  };
  EXPECT_EQ(not_found->misses, expected);
  // Every candidate on the defaults' port, the remembered one included.
  for (const auto& call : w.connector.calls) EXPECT_EQ(call.port, 2222) << call.address;
  EXPECT_TRUE(w.state.host("box") && w.state.host("box")->address == "10.0.0.9") << "state unchanged on failure";
}

TEST(CallStages, AnswerIsRememberedAndStopsTheSearch) {
  World w;
  w.lookup.system = {{"box", {"10.0.0.1", "10.0.0.2"}}};
  w.connector.answering = {"10.0.0.2"};
  // Used only with the second World below. The first call takes a plain host, so that the
  // defaults' port applies to it.
  HostConfig host = host_named("Box");
  host.port = 2200;
  host.user = "me";
  host.identity = "/keys/id";
  auto result = call_stages(w.how(), host_named("box"), "uname -s");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value().output, "ok from 10.0.0.2");
  EXPECT_EQ(result.value().source, AddressSource::Name);
  EXPECT_EQ(result.value().route, remote::HelperRoute::Unix);
  EXPECT_EQ(w.connector.addresses(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(w.connector.payloads.back(), "uname -s");
  EXPECT_EQ(w.lookup.asked, (std::vector<std::string>{"sys:box"})) << "no later stage is looked up";
  ASSERT_NE(w.state.host("BOX"), nullptr);
  EXPECT_EQ(w.state.host("box")->address, "10.0.0.2");
  // The port that was used is remembered with the address, here 2222 from the defaults, as the
  // host sets none.
  EXPECT_EQ(w.state.host("box")->port, 2222);

  // The host's own port, user and key reach the target.
  World w2;
  w2.connector.answering = {"192.0.2.7"};
  host.address = "192.0.2.7";
  auto own = call_stages(w2.how(), host, "x");
  ASSERT_TRUE(own.ok()) << own.error();
  EXPECT_EQ(own.value().target.name, "Box");
  EXPECT_EQ(own.value().target.port, 2200);
  EXPECT_EQ(own.value().target.user, std::optional<std::string>("me"));
  EXPECT_EQ(own.value().target.identity, std::optional<std::filesystem::path>("/keys/id"));
  EXPECT_EQ(own.value().source, AddressSource::Configured);
}

TEST(CallStages, TheHelpersOwnFailureIsTheHostsErrorNotAMiss) {
  World w;
  w.lookup.system = {{"box", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}}};
  w.connector.answering = {"10.0.0.3"};
  w.connector.failures["10.0.0.2"] = {SshFailure::Other, "yarvo-remote: gc: bad argument", true};
  auto result = call_stages(w.how(), host_named("box"), "gc");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().fmt_display(), "remote call to `box` failed: yarvo-remote: gc: bad argument");
  EXPECT_EQ(w.connector.addresses(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}))
      << "the helper that failed was found: no further address is tried";
  ASSERT_NE(w.state.host("box"), nullptr);
  // Remembered although the call failed: a helper did run at this address, so the next search can
  // begin there.
  EXPECT_EQ(w.state.host("box")->address, "10.0.0.2");
}

TEST(CallStages, RememberedAddressThatAnswersNeedsNoLookup) {
  World w;
  w.state.remember_address("box", "192.0.2.5", 22, 1);
  w.connector.answering = {"192.0.2.5"};
  auto result = call_stages(w.how(), host_named("box", "box.lan"), "p");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value().source, AddressSource::Cached);
  // "box.lan" would have needed a lookup, so an empty list shows that a stage's names are looked
  // up only once the search reaches that stage.
  EXPECT_TRUE(w.lookup.asked.empty());
  EXPECT_EQ(w.connector.calls.size(), 1u);
}

TEST(CallStages, ConfiguredAddressCandidates) {
  struct Case {
    std::string name, address;
    std::map<std::string, std::vector<std::string>> system, windows;
    std::vector<std::string> tried;  // in the Configured stage
    std::vector<std::string> asked;  // lookups before the Name stage
  };
  const std::vector<Case> cases = {
      {"IPv4 literal, unfiltered, no lookup", "127.0.0.1", {}, {}, {"127.0.0.1"}, {}},
      {"IPv6 literal as written", "::1", {}, {}, {"::1"}, {}},
      {"name through the system lookup, filtered",
       "box.lan",
       {{"box.lan", {"127.0.1.1", "192.0.2.1"}}},
       {{"box.lan", {"192.0.2.9"}}},
       {"192.0.2.1"},
       {"sys:box.lan"}},
      {"then the Windows side",
       "box.lan",
       {{"box.lan", {"127.0.1.1"}}},
       {{"box.lan", {"192.0.2.9"}}},
       {"192.0.2.9"},
       {"sys:box.lan", "win:box.lan"}},
      {"else the text itself, for ssh", "nowhere.lan", {}, {}, {"nowhere.lan"}, {"sys:nowhere.lan", "win:nowhere.lan"}},
  };
  for (const auto& c : cases) {
    World w;
    w.lookup.system = c.system;
    w.lookup.windows = c.windows;
    // No table knows "zz", so the later stages add no candidates, and the question "sys:zz" marks
    // where the Configured stage's lookups end.
    auto result = call_stages(w.how(), host_named("zz", c.address), "p");
    ASSERT_FALSE(result.ok()) << c.name;
    const auto& misses = result.error().get_if<Error::HostNotFound>()->misses;
    std::vector<std::string> tried;
    for (const auto& m : misses) {
      if (m.source == AddressSource::Configured) tried.push_back(m.address);
    }
    EXPECT_EQ(tried, c.tried) << c.name;
    const std::vector<std::string> before_name(w.lookup.asked.begin(),
                                               std::find(w.lookup.asked.begin(), w.lookup.asked.end(), "sys:zz"));
    EXPECT_EQ(before_name, c.asked) << c.name;
  }
}

TEST(CallStages, NoCandidatesAnywhereIsAnEmptyMissListAndEveryStageIsLogged) {
  World w;
  // Has to exist before the call, or the stages' lines would not be captured.
  testing::LogCapture log;
  auto result = call_stages(w.how(), host_named("ghost"), "p");
  ASSERT_FALSE(result.ok());
  ASSERT_TRUE(result.error().is<Error::HostNotFound>());
  EXPECT_TRUE(result.error().get_if<Error::HostNotFound>()->misses.empty());
  EXPECT_TRUE(w.connector.calls.empty());
  // Without an address the Configured stage asks nothing. The plain name goes to the system lookup
  // alone, the .local name to both sides.
  EXPECT_EQ(w.lookup.asked, (std::vector<std::string>{"sys:ghost", "sys:ghost.local", "win:ghost.local"}));
  const std::string text = log.text();
  for (const char* source : {"cached", "configured", "dns", "mdns", "windows-mdns"}) {
    EXPECT_NE(text.find(fmt::format("resolution stage host=\"ghost\" source={} candidates=[]", source)),
              std::string::npos)
        << source << "\n"
        << text;
  }
}

TEST(CallStages, PortByHostSettings) {
  struct Case {
    std::string name;
    std::optional<std::uint16_t> port;
    config::Os os;
    std::uint16_t expected;
  };
  // The host's own port comes first, then 22 for Windows, then the defaults' port. That one is set
  // to 2022 below, not left at 2222, to show that it is read from the config.
  const std::vector<Case> cases = {
      {"own port wins", 2200, config::Os::Windows, 2200},
      {"windows without port: 22", std::nullopt, config::Os::Windows, 22},
      {"linux without port: the defaults' port", std::nullopt, config::Os::Linux, 2022},
  };
  for (const auto& c : cases) {
    Config config;
    config.defaults.port = 2022;
    HostConfig host = host_named("h");
    host.port = c.port;
    host.os = c.os;
    EXPECT_EQ(port_of(config, host), c.expected) << c.name;
  }
}

TEST(CallResolving, EachRouteSendsItsOwnPayload) {
  World w;
  w.connector.answering = {"192.0.2.1"};
  const Invocation ping = Invocation::from_strs("ping", {});
  auto result = call_resolving(w.how(), host_named("box", "192.0.2.1"), ping);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(w.connector.payloads.back(), remote::bash_call(ping));

  World ww;
  ww.connector.answering = {"192.0.2.1"};
  HostConfig win = host_named("win", "192.0.2.1");
  win.os = config::Os::Windows;
  auto windows = call_resolving(ww.how(), win, ping);
  ASSERT_TRUE(windows.ok()) << windows.error();
  // Compares the whole list, so it also proves that a single call was made.
  EXPECT_EQ(ww.connector.payloads, std::vector<std::string>{remote::powershell_encoded(remote::ps_probe_call(ping))});
  EXPECT_EQ(windows.value().route, remote::HelperRoute::WindowsSsh);
  EXPECT_EQ(windows.value().target.port, 22);
  EXPECT_TRUE(ww.connector.installs.empty());
}

TEST(CallResolving, AWindowsHelperWithoutTheScriptGetsOneInstallAndOneMoreCall) {
  HostConfig win = host_named("win", "192.0.2.1");
  win.os = config::Os::Windows;
  const Invocation ping = Invocation::from_strs("ping", {});
  struct Case {
    const char* name;
    std::deque<CallResult> answers;
    std::optional<std::string> install_error;
    bool ok;
    std::string text;  // the output, or the error's display
    std::size_t calls, installs;
  };
  // The answer is trimmed before it is compared, so spaces and "\r\n" around the word do not
  // matter, but a further word does. In the second case the repeated request is handed back as
  // output, with one install counted: there is no loop. In the last case the failure is the host's
  // error, not a miss that sends the search on.
  const Case cases[] = {
      {"installed, then answered", {std::string("  yarvo-needs-install\r\n"), std::string("yarvo-remote ok\n")},
       std::nullopt, true, "yarvo-remote ok\n", 2, 1},
      {"a second needs-install is the answer",
       {std::string("yarvo-needs-install\n"), std::string("yarvo-needs-install\n")}, std::nullopt, true,
       "yarvo-needs-install\n", 2, 1},
      {"only the exact word asks for an install", {std::string("yarvo-needs-install now\n")}, std::nullopt, true,
       "yarvo-needs-install now\n", 1, 0},
      {"the install fails", {std::string("yarvo-needs-install\n")}, "permission denied", false,
       "remote call to `win` failed: permission denied", 1, 1},
      {"the call after the install fails",
       {std::string("yarvo-needs-install\n"), CallFailure{ssh::SshFailure::Unreachable, "connection closed"}},
       std::nullopt, false, "remote call to `win` failed: connection closed", 2, 1},
  };
  for (const auto& c : cases) {
    World w;
    w.connector.scripted = c.answers;
    w.connector.install_error = c.install_error;
    testing::LogCapture log;
    auto result = call_resolving(w.how(), win, ping);
    if (c.ok) {
      ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
      EXPECT_EQ(result.value().output, c.text) << c.name;
      EXPECT_EQ(result.value().target.address, "192.0.2.1") << c.name;
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error().fmt_display(), c.text) << c.name;
    }
    EXPECT_EQ(w.connector.calls.size(), c.calls) << c.name;
    // An ASSERT, because installs[0] is read below and must exist.
    ASSERT_EQ(w.connector.installs.size(), c.installs) << c.name;
    if (c.installs > 0) {
      EXPECT_EQ(w.connector.installs[0].first, remote::HelperRoute::WindowsSsh) << c.name;
      EXPECT_EQ(w.connector.installs[0].second, "192.0.2.1") << c.name;
      EXPECT_NE(log.text().find("installing the remote script"), std::string::npos) << c.name;
    }
  }
}

TEST(CallResolving, TheInteropRouteGoesThroughThisMachinesWindowsSide) {
  World w;
  HostConfig win = host_named("winside");
  win.os = config::Os::Windows;
  win.transport = config::Transport::Interop;
  // Both variables are cleared so that the caller's environment cannot decide the outcome.
  testing::ScopedEnv unset{{"YARVO_POWERSHELL", std::nullopt}, {"WSL_DISTRO_NAME", std::nullopt}};
  // Clearing them may not be enough to hide a real WSL system, where the refusal expected below
  // would not be certain.
  if (interop::detect_wsl()) GTEST_SKIP() << "this machine is a WSL distribution";
  auto refused = call_resolving(w.how(), win, Invocation::from_strs("ping", {}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().fmt_display(),
            "the interop transport needs WSL with Windows interop (powershell.exe not found)");
  EXPECT_TRUE(w.connector.calls.empty());
  // A refused route leaves no trace: no call over ssh and nothing remembered for the host.
  EXPECT_EQ(w.state.host("winside"), nullptr);
}

TEST(TimedCall, CarriesTheResultWithItsTimes) {
  World w;
  w.connector.answering = {"192.0.2.1"};
  const auto before = std::chrono::system_clock::now();
  TimedCall timed = timed_call(w.how(), host_named("box", "192.0.2.1"), Invocation::from_strs("ping", {}));
  ASSERT_TRUE(timed.result.ok()) << timed.result.error();
  EXPECT_GE(timed.started_at, before);
  EXPECT_GE(timed.elapsed, std::chrono::steady_clock::duration::zero());

  // A Linux host gets the ready payload, a Windows host the invocation.
  World w2;
  w2.connector.answering = {"192.0.2.1"};
  auto staged = timed_call_stages(w2.how(), host_named("box", "192.0.2.1"), Invocation::from_strs("ping", {}), "date");
  ASSERT_TRUE(staged.result.ok());
  EXPECT_EQ(w2.connector.payloads.back(), "date");
  HostConfig win = host_named("win", "192.0.2.1");
  win.os = config::Os::Windows;
  ASSERT_TRUE(timed_call_stages(w2.how(), win, Invocation::from_strs("ping", {}), "date").result.ok());
  EXPECT_EQ(w2.connector.payloads.back(),
            remote::powershell_encoded(remote::ps_probe_call(Invocation::from_strs("ping", {}))));
}

// The helper's clock is measured against the attempt that answered alone:
// an address that failed before it, or the script installed before the verb
// went again, would make a helper in step look seconds ahead.
TEST(TimedCall, TimesOnlyTheAttemptThatAnswered) {
  HostConfig linux_box = host_named("box", "192.0.2.1");
  HostConfig windows_box = host_named("win", "192.0.2.1");
  windows_box.os = config::Os::Windows;
  struct Case {
    std::string what;
    HostConfig host;
    std::deque<CallResult> scripted;
    std::size_t steps;  // calls and installs, the answering call last
  };
  const std::vector<Case> cases = {
      {"a remembered address that failed first", linux_box,
       {CallFailure{SshFailure::Unreachable, "ssh: connect to host 192.0.2.9: No route\n"}, std::string("epoch=1\n")}, 2},
      {"the script installed, then the verb again", windows_box,
       {std::string("yarvo-needs-install\n"), std::string("epoch=1\n")}, 3},
  };
  for (const Case& c : cases) {
    World w;
    w.state.remember_address(c.host.name, "192.0.2.9", 22, 1);
    w.connector.scripted = c.scripted;
    TimedCall timed = timed_call(w.how(), c.host, Invocation::from_strs("probe", {}));
    // Read straight after the return, so that the upper bound on the elapsed time stays close.
    const auto returned = std::chrono::steady_clock::now();
    ASSERT_TRUE(timed.result.ok()) << c.what << ": " << timed.result.error();
    EXPECT_EQ(timed.result.value().output, "epoch=1\n") << c.what;
    ASSERT_EQ(w.connector.ended.size(), c.steps) << c.what;
    // Sent after the step before the answering call ended, and no longer
    // than from then on.
    const std::size_t before = c.steps - 2;
    // With three steps `before` is 1, the index of the install; with two it is 0, the failed call.
    // A start time taken at the beginning of the whole search would lie before that moment and
    // fail here.
    EXPECT_GE(timed.started_at, w.connector.ended[before]) << c.what;
    // An elapsed time that included the earlier step would exceed this bound by at least the 2 ms
    // that step slept.
    EXPECT_LE(timed.elapsed, returned - w.connector.ended_steady[before]) << c.what;
    EXPECT_GT(timed.elapsed, std::chrono::steady_clock::duration::zero()) << c.what;
  }
}

}  // namespace
}  // namespace yarvo::resolve
