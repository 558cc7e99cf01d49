// The doctor command's own pieces: the probe it sends, the Windows side of an
// unreachable WSL helper, the exit status and the tool-version table.
#include "doctor/command.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <utility>

#include "cli/render_capture.hpp"
#include "config/state.hpp"
#include "support/process.hpp"

namespace {

using namespace yarvo;
using namespace yarvo::doctor;
using ::testing::HasSubstr;

// Loads the text through the real Config::load, so the tests run on parsed configuration with its
// defaults filled in. A load error is recorded with ADD_FAILURE because gtest's fatal ASSERT
// macros work only in functions that return void.
Config config_of(const std::string& text) {
  yarvo::testing::TempDir dir;
  yarvo::testing::write_file(dir.path() / "config.toml", text);
  auto loaded = Config::load(dir.path() / "config.toml");
  if (!loaded) ADD_FAILURE() << loaded.error().fmt_display();
  return std::move(loaded).value();
}

// The default reason stands for a tool found through a project file. ToolchainToolsDriftByMinor
// overwrites it, because the reason decides how finely cmake versions are compared.
projneeds::ToolNeed need(std::string tool, std::string reason = "CMakeLists.txt") {
  projneeds::ToolNeed n;
  n.tool = std::move(tool);
  n.reason = std::move(reason);
  return n;
}

TEST(ProbeCommand, WordsProbesAndItsLength) {
  const Config config = config_of("[defaults]\nremote_root = \"/srv/yarvo root\"\n");
  projneeds::ProjectNeeds needs;
  needs.tools = {need("cmake"), need("ninja")};
  // Of this entry only clang and mold reach the probe, after the needed tools; the target and the
  // last field do not appear among the expected arguments.
  needs.cargo_linking = {{"x86_64-unknown-linux-gnu", "clang", "mold", "cfg"}};
  const ProbeCommand command = probe_command(config, needs);
  // The remote root comes first, then the tools, then the linker programs. The root contains a
  // space on purpose: it must stay one argument here and survive quoting in the Unix line below.
  EXPECT_EQ(command.windows, Invocation::from_strs("doctor", {"/srv/yarvo root", "cmake", "ninja", "clang", "mold"}));
  // Only the start and the end of the line are pinned, so the probes in between can change without
  // touching this test.
  EXPECT_THAT(command.unix_line,
              ::testing::StartsWith(remote::bash_invocation("doctor", {"/srv/yarvo root", "cmake", "ninja", "clang", "mold"})));
  EXPECT_THAT(command.unix_line, ::testing::EndsWith("; date +epoch=%s"));
  // The whole line is one argument of the helper's shell: well inside the
  // kernel's limit of 131,072 bytes, and within half of it.
  EXPECT_LT(command.unix_line.size(), 65536u);

  // It runs as one shell line: the verb's frame, then the probes' keys, the
  // clock last.
  yarvo::testing::TempDir home;
  // A real bash runs the line, which catches quoting and syntax errors that comparing strings
  // would miss. HOME is a fresh directory, so the result does not hang on the home of whoever runs
  // the tests.
  spawn::ChildCommand run("bash", {"-c", command.unix_line});
  run.set_env("HOME", home.path().string());
  const auto r = yarvo::testing::run_process(std::move(run));
  // Fatal, with stderr as the message: the facts below mean nothing if the line did not run
  // through.
  ASSERT_EQ(r.status, 0u) << r.err;
  const ProbeFacts facts = parse_probe_facts(r.out);
  // These check that the keys are present and leave the values alone, since those depend on the
  // machine running the test.
  EXPECT_EQ(facts.count("tool.bash"), 1u);
  EXPECT_EQ(facts.count("want.cmake"), 1u);
  EXPECT_EQ(facts.count("root.fstype"), 1u);
  // Finds the start of the last line. The search begins at size - 2 to step over the final
  // newline: for "a=1\nepoch=5\n", 12 characters long, it starts at 10, finds the newline at 3 and
  // compares the six characters from 4.
  EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1, 6), "epoch=");
}

TEST(WindowsSide, SameAddressElseNameWindows) {
  const Config config = config_of(
      "[[host]]\nname = \"wsl\"\naddress = \"10.0.0.5\"\nport = 2222\nuser = \"ann\"\nidentity = \"/k/wsl\"\n"
      "[[host]]\nname = \"elsewhere\"\naddress = \"10.0.0.50\"\nos = \"windows\"\n"
      "[[host]]\nname = \"win\"\naddress = \"10.0.0.5\"\nos = \"windows\"\nport = 2200\nuser = \"admin\"\n"
      "identity = \"/k/win\"\n"
      "[[host]]\nname = \"lone\"\nuser = \"bob\"\n");
  // Port, user and identity must all come from the "win" entry; a mix with those of "wsl" (2222,
  // ann, /k/wsl) would log in to the wrong side.
  const ssh::SshTarget a = windows_side_of(config, config.host[0]);
  EXPECT_EQ(a.name, "win");
  EXPECT_EQ(a.address, "10.0.0.5");
  EXPECT_EQ(a.port, 2200);
  EXPECT_EQ(a.user, "admin");
  EXPECT_EQ(a.identity, std::filesystem::path("/k/win"));
  // With no Windows host to match, the target is derived from the host itself: the name gains
  // "-windows", the address falls back to the host's name, the port is 22, the user is kept and no
  // identity is set.
  const ssh::SshTarget b = windows_side_of(config, config.host[3]);
  EXPECT_EQ(b.name, "lone-windows");
  EXPECT_EQ(b.address, "lone");
  EXPECT_EQ(b.port, 22);
  EXPECT_EQ(b.user, "bob");
  EXPECT_FALSE(b.identity);
}

TEST(ExitStatus, FailOrUnreachable) {
  const Check warn{"a", "d", std::nullopt, std::nullopt, CheckStatus::Warn};
  const Check fail{"b", "d", std::nullopt, std::nullopt, CheckStatus::Fail};
  EXPECT_EQ(exit_status({}), 0);
  // Warnings alone, however many, leave the status at 0.
  EXPECT_EQ(exit_status({HostReport::probed({warn, warn}, "h", "a", "o", "x")}), 0);
  // The failing host stands second, so the status has to take in every report and not just the
  // first.
  EXPECT_EQ(exit_status({HostReport::probed({warn}, "h", "a", "o", "x"), HostReport::probed({fail}, "g", "a", "o", "x")}), 1);
  // An unreachable host has no checks that could fail, yet it counts as a failure by itself.
  EXPECT_EQ(exit_status({HostReport::unreachable("r", "h", "")}), 1);
}

// Sets just the name and the facts, which is what the drift table and host_tool_versions are
// tested on; the other fields keep their defaults.
ProbedHost probed(std::string name, ProbeFacts facts) {
  ProbedHost h;
  h.host.name = std::move(name);
  h.facts = std::move(facts);
  return h;
}

TEST(ToolDrift, TableOnlyWhenSomethingDiffers) {
  projneeds::ProjectNeeds needs;
  needs.tools = {need("cmake"), need("gcc"), need("ninja")};
  // The two ways a tool can be absent: h1 reports ninja with an empty version, h2 has no key for
  // it. Both must show as "missing".
  const std::vector<ProbedHost> hosts = {
      probed("h1", {{"want.cmake", "cmake version 3.28.3"}, {"want.gcc", "gcc (Debian 12.2.0) 12.2.0"}, {"want.ninja", ""}}),
      probed("h2", {{"want.cmake", "cmake version 4.0.1"}, {"want.gcc", "gcc 12.3.1"}})};
  std::vector<std::string> asked;
  // Stands in for asking this machine and notes each question in `asked`, so the test can check
  // when and how often that happens. No version becomes "missing" in the laptop column.
  const LocalVersion local = [&](const std::string& tool) -> std::optional<std::string> {
    asked.push_back(tool);
    if (tool == "cmake") return "cmake version 3.31.6";
    return std::nullopt;
  };
  // cmake drifts by major (3 vs 4) and gcc by minor (12.2 vs 12.3). The drift text names the
  // hosts' versions and not the laptop's 3.31.6. ninja is missing everywhere, so it has no drift
  // and stays out of the closing line.
  EXPECT_EQ(tool_drift_lines(false, false, needs, hosts, local),
            (Lines{"", "tool   laptop   h1       h2       drift", "cmake  3.31.6   3.28.3   4.0.1    DRIFT major: 3 vs 4",
                   "gcc    missing  12.2.0   12.3.1   DRIFT minor: 12.2 vs 12.3", "ninja  missing  missing  missing",
                   "cmake, gcc differ across the hosts; builds may behave differently depending on where they run."}));
  // One question per tool, in table order, however many hosts there are.
  EXPECT_EQ(asked, (std::vector<std::string>{"cmake", "gcc", "ninja"}));

  // Nothing differs: nothing, and this machine is not even asked.
  asked.clear();
  // A single host has nothing to differ from. Its cmake 3.28.3 is not the laptop's 3.31.6, but the
  // laptop does not count towards drift.
  const std::vector<ProbedHost> one = {hosts[0]};
  EXPECT_TRUE(tool_drift_lines(false, false, needs, one, local).empty());
  EXPECT_TRUE(asked.empty());
  // With --all a single host still gets its table, without the closing line.
  const Lines all = tool_drift_lines(true, true, needs, one, local);
  // Here the first flag is set too, which turns each row into "column: value" pairs. Without drift
  // the drift column is left out.
  EXPECT_EQ(all, (Lines{"", "tool: cmake, laptop: 3.31.6, h1: 3.28.3", "tool: gcc, laptop: missing, h1: 12.2.0",
                        "tool: ninja, laptop: missing, h1: missing"}));
  // No needed tools: nothing, even with --all.
  EXPECT_TRUE(tool_drift_lines(false, true, {}, hosts, local).empty());
}

TEST(ToolDrift, ToolchainToolsDriftByMinor) {
  projneeds::ProjectNeeds needs;
  needs.tools = {need("cmake")};
  // Same major, different minor: silent for a cmake that a project file asks for, drift once the
  // reason is the toolchain table.
  const std::vector<ProbedHost> hosts = {probed("h1", {{"want.cmake", "cmake version 3.28.3"}}),
                                         probed("h2", {{"want.cmake", "cmake version 3.30.5"}})};
  const LocalVersion none = [](const std::string&) { return std::nullopt; };
  EXPECT_TRUE(tool_drift_lines(false, false, needs, hosts, none).empty());
  needs.tools[0].reason = "yarvo.toml [toolchain]";
  // Index 2 is the cmake row: 0 is the blank line and 1 the header.
  EXPECT_THAT(tool_drift_lines(false, false, needs, hosts, none)[2], HasSubstr("DRIFT minor: 3.28 vs 3.30"));
  // Every probed host gets its versions, an empty map included.
  const auto columns = host_tool_versions(needs, {hosts[0], probed("h3", {{"want.cmake", ""}})});
  // Fatal, because both columns are indexed next. A host whose only version is empty keeps its
  // column, so columns still line up with hosts.
  ASSERT_EQ(columns.size(), 2u);
  EXPECT_EQ(columns[0].versions.at("cmake"), "cmake version 3.28.3");
  EXPECT_TRUE(columns[1].versions.empty());
}

// Every helper is down; the first call lets another command work first.
struct DownConnector final : resolve::Connector {
  // Work to do in the middle of the first call, in place of another yarvo command running at the
  // same time.
  std::function<void()> meanwhile;
  std::mutex mutex;
  resolve::CallResult call(const ssh::SshTarget&, ssh::HostKeyPolicy, std::string_view) override {
    // Held for the whole call, so overlapping calls cannot both find the hook set, and a second
    // one waits until the hook is done.
    std::lock_guard<std::mutex> hold(mutex);
    // The exchange empties the member before the hook runs, so later calls skip it.
    if (meanwhile) std::exchange(meanwhile, nullptr)();
    return resolve::CallFailure{ssh::SshFailure::Unreachable, "ssh: connect to host: Connection refused"};
  }
};

// Both lookups come back empty, which keeps the machine's own name resolution out of the test.
struct NoLookup final : resolve::NameLookup {
  std::vector<std::string> system_lookup(std::string_view) const override { return {}; }
  std::vector<std::string> windows_lookup(std::string_view) const override { return {}; }
};

// `host remove hb` and a run remembering a copy mismatch while `doctor ha`
// probes: doctor's save leaves both as they wrote them.
TEST(DoctorState, WhatOtherCommandsSaveDuringTheProbesStays) {
  yarvo::testing::TempDir dir{"yarvo-doctor-state"};
  const Paths paths{dir.path() / "config", dir.path() / "state", std::nullopt};
  yarvo::testing::write_file(paths.config / "config.toml",
                             "[[host]]\nname = \"ha\"\naddress = \"192.0.2.1\"\n"
                             "[[host]]\nname = \"hb\"\naddress = \"192.0.2.2\"\n");
  const auto hosts_file = paths::hosts_json(paths);
  state::State seeded;
  // hb must already be in the saved state: only then can a stale copy, written back after the
  // removal, bring it back.
  seeded.remember_address("hb", "192.0.2.2", 22, 5);
  ASSERT_TRUE(seeded.save(hosts_file).ok());

  DownConnector connector;
  connector.meanwhile = [&] {
    // Goes through state::update on the same paths as doctor, so the change is on disk before the
    // first probe gets its answer.
    auto updated = state::update(paths, [](state::State& s) {
      s.forget_host("hb");
      s.remember_mismatch("ha", "proj", "r1", 100);
    });
    ASSERT_TRUE(updated.ok());
  };
  // Outside any git work tree: no project needs.
  const std::filesystem::path cwd = std::filesystem::current_path();
  // The working directory belongs to the whole process. It is put back before the next ASSERT,
  // since a failed ASSERT returns at once and would leave later tests in the temporary directory.
  std::filesystem::current_path(dir.path());
  cli::DoctorArgs args;
  args.host = "ha";
  NoLookup lookup;
  // Optional so that it can be filled inside the capture's block and checked after the capture has
  // ended.
  std::optional<Result<int>> code;
  {
    yarvo::testing::CapturedConsole console;
    code = run_doctor(paths, false, render::ColorMode::Never, args, lookup, connector);
  }
  std::filesystem::current_path(cwd);
  // An unreachable helper is not an error of the run: the Result is ok, and the bad news belongs
  // in the exit status it carries.
  ASSERT_TRUE(code->ok()) << code->error();

  auto saved = state::State::load(hosts_file);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved.value().host("hb"), nullptr) << "the removed host came back";
  // Asked with the same time, 100, at which the hook recorded the mismatch, so its age is zero.
  EXPECT_TRUE(saved.value().recently_distrusted("ha", "r1", 100)) << "the mismatch was wiped";
}

}  // namespace
