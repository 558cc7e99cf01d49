// The fix phase on a Windows helper, through a fake runner and a fake
// re-probe: the status lines, the re-check and the "after fixes:" report, and
// the "win:" install records as uninstall reads them back.
#include "doctor/fix_phase.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "doctor/installed.hpp"
#include "doctor/windows.hpp"
#include "cli/render_capture.hpp"
#include "support/process.hpp"
#include "housekeeping/uninstall/host.hpp"

namespace yarvo::doctor {
namespace {

namespace fs = std::filesystem;
using winadmin::ElevationOutcome;
using winadmin::ElevationRoute;

// Runs nothing; notes each step and answers as told.
class FakeRunner final : public WindowsFixRunner {
 public:
  FakeRunner(std::vector<std::string>& calls, std::set<std::string> failing, ElevationOutcome admin)
      : calls_(calls), failing_(std::move(failing)), admin_(std::move(admin)) {}
  bool run_user_step(const std::string& command) override {
    calls_.push_back("user " + command.substr(0, 20));
    return !failing_.contains(command);
  }
  ElevationOutcome run_admin_step(const winadmin::WindowsStep& step) override {
    calls_.push_back("admin " + step.command.substr(0, 20));
    return admin_;
  }

 private:
  std::vector<std::string>& calls_;
  std::set<std::string> failing_;
  ElevationOutcome admin_;
};

const std::vector<windows::PinnedWinFile> kPins{
    {"rustup-init", "x86_64", "https://example.invalid/rustup-init.exe", std::string(64, 'a')},
    {"cargo-nextest", "x86_64", "https://example.invalid/nextest.zip", std::string(64, 'b')},
};

// Nothing of the toolchain on the helper: build tools, rustup and
// cargo-nextest each have a fix.
constexpr std::string_view kBefore = "arch=x86_64\nsystem_drive=C:\nsystem_free=99999999999\n";
// What a re-probe finds once rustup is in.
constexpr std::string_view kRustupIn =
    "arch=x86_64\ntool.rustup=rustup 1.28.2\nrust_msvc=yes\nsystem_drive=C:\nsystem_free=99999999999\n";
// ... and the build tools too.
constexpr std::string_view kAllButNextest =
    "arch=x86_64\ntool.rustup=rustup 1.28.2\nrust_msvc=yes\nbuild_tools=C:\\BuildTools\nsystem_drive=C:\n"
    "system_free=99999999999\n";

const Checks& before_checks() {
  static const Checks checks =
      windows::check_windows_host(remote::HelperRoute::WindowsSsh, parse_probe_facts(kBefore), true, kPins);
  return checks;
}

std::string command_of(std::string_view name) {
  for (const Check& c : before_checks()) {
    if (c.name == name && c.fix) return c.fix->command;
  }
  ADD_FAILURE() << "no fix for " << name;
  return {};
}

std::string why_of(std::string_view name) {
  for (const Check& c : before_checks()) {
    if (c.name == name && c.fix) return c.fix->why;
  }
  return {};
}

struct Phase {
  std::string err, out;
  std::vector<std::string> calls;
  int reprobes = 0;
  std::vector<HostReport> reports;
};

Phase run_phase(const fs::path& dir, bool rsudo, const std::set<std::string>& failing, const ElevationOutcome& admin,
                const std::optional<std::string>& reprobe_answer, std::string_view cargo_home) {
  const Paths paths{dir / "config", dir / "state", std::nullopt};
  fs::create_directories(paths.config);
  cli::DoctorArgs args;
  args.fix = true;
  args.yes = true;
  args.rsudo = rsudo;
  const state::State state;
  const projneeds::ProjectNeeds needs;
  Phase phase;
  const Reprobe probe = [&](const HostConfig& host, state::State&) -> Result<resolve::ResolvedCall> {
    ++phase.reprobes;
    if (!reprobe_answer) return Error::ssh(host.name, "connection refused");
    return resolve::ResolvedCall{ssh::SshTarget{host.name, "127.0.0.1", 22, std::nullopt, std::nullopt},
                                 *reprobe_answer, remote::HelperRoute::WindowsSsh, resolve::AddressSource::Cached};
  };
  const WindowsRunnerFor runners = [&](const ProbedHost&) -> std::unique_ptr<WindowsFixRunner> {
    return std::make_unique<FakeRunner>(phase.calls, failing, admin);
  };

  HostConfig host;
  host.name = "win1";
  host.os = config::Os::Windows;
  ProbeFacts facts = parse_probe_facts(kBefore);
  facts["cargo_home"] = std::string(cargo_home);
  std::vector<ProbedHost> probed{ProbedHost{
      resolve::ResolvedCall{ssh::SshTarget{"win1", "127.0.0.1", 22, std::nullopt, std::nullopt}, std::string(kBefore),
                            remote::HelperRoute::WindowsSsh, resolve::AddressSource::Cached},
      before_checks(), host, facts, 0}};
  phase.reports = {HostReport::probed(before_checks(), "win1", "127.0.0.1", "Windows", "x86_64")};
  {
    testing::CapturedConsole console;
    fix_phase(FixContext{paths, true, render::ColorMode::Never, args, state, needs, probe, runners}, phase.reports,
              probed);
    phase.err = console.err.contents();
    phase.out = console.out.contents();
  }
  return phase;
}

std::string joined(const Lines& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

TEST(WindowsFixPhase, StatusLinesRecheckAndRecords) {
  const std::string rsudo_line =
      "yarvo: note: not elevated: rerun with --rsudo to let yarvo ask Windows for administrator rights\n";
  const std::string not_run = "yarvo: warning: win1: msvc build tools needs administrator rights and was not run: " +
                              why_of("msvc build tools") + "\n";
  const std::string next =
      "yarvo: next: in an administrator PowerShell on win1: " + command_of("msvc build tools") + "\n";
  const ElevationOutcome ran{ElevationOutcome::Ran{ElevationRoute::DesktopUac}};
  const ElevationOutcome unavailable{ElevationOutcome::Unavailable{
      {"no administrator ssh account given (--windows-admin USER, a key in administrators_authorized_keys)",
       "UAC prompt on the helper's desktop: cannot be checked from here"}}};
  using Kind = uninstall::InstallUndo::Kind;
  struct Row {
    std::string what;
    bool rsudo;
    std::set<std::string> failing;
    ElevationOutcome admin;
    std::optional<std::string> reprobe;  // none: the re-probe fails
    std::string cargo_home;
    std::string err;
    std::vector<Installed> records;
    std::vector<Kind> undo;  // what uninstall makes of each record
  } rows[] = {
      {"without --rsudo the user steps run; a step whose check still fails is not fixed", false, {}, ran,
       std::string(kRustupIn), "0",
       not_run + rsudo_line + next + "yarvo: done: win1: fixed: rustup\nyarvo: warning: win1: not fixed: "
                                     "cargo-nextest\nyarvo: note: after fixes:\n",
       {{"win:rustup", false}}, {Kind::WindowsUndo}},
      {"a cargo home that was there keeps rustup on uninstall", false, {command_of("cargo-nextest")}, ran,
       std::string(kRustupIn), "1",
       not_run + rsudo_line + next +
           "yarvo: warning: win1: the step for cargo-nextest failed (its output is above)\n"
           "yarvo: done: win1: fixed: rustup\nyarvo: note: after fixes:\n",
       {{"win:rustup", true}}, {Kind::KeepRustup}},
      {"an administrator step that ran and took is fixed and kept on uninstall", true, {}, ran,
       std::string(kAllButNextest), "0",
       "yarvo: done: win1: fixed: msvc build tools\nyarvo: done: win1: fixed: rustup\n"
       "yarvo: warning: win1: not fixed: cargo-nextest\nyarvo: note: after fixes:\n",
       {{"win:msvc build tools", std::nullopt}, {"win:rustup", false}}, {Kind::KeepPackage, Kind::WindowsUndo}},
      {"no administrator route: each reason is a note", true, {}, unavailable, std::string(kRustupIn), "0",
       not_run +
           "yarvo: note: not elevated: no administrator ssh account given (--windows-admin USER, a key in "
           "administrators_authorized_keys)\nyarvo: note: not elevated: UAC prompt on the helper's desktop: cannot be "
           "checked from here\n" +
           next + "yarvo: done: win1: fixed: rustup\nyarvo: warning: win1: not fixed: cargo-nextest\n"
                  "yarvo: note: after fixes:\n",
       {{"win:rustup", false}}, {Kind::WindowsUndo}},
      {"a failed re-check records nothing", false, {}, ran, std::nullopt, "0",
       not_run + rsudo_line + next +
           "yarvo: warning: win1: cannot re-check, so the installs are not recorded\nyarvo: note: after fixes:\n",
       {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    testing::TempDir dir("yarvo-fix-phase");
    const Phase phase = run_phase(dir.path(), row.rsudo, row.failing, row.admin, row.reprobe, row.cargo_home);
    EXPECT_EQ(phase.err, row.err);
    EXPECT_EQ(phase.reprobes, 1);
    const std::vector<std::string> user_steps{"user " + command_of("rustup").substr(0, 20),
                                              "user " + command_of("cargo-nextest").substr(0, 20)};
    std::vector<std::string> calls = user_steps;
    if (row.rsudo) calls.insert(calls.begin(), "admin " + command_of("msvc build tools").substr(0, 20));
    EXPECT_EQ(phase.calls, calls);

    // The report after the fixes is the re-check's, or the old one.
    const Checks after = row.reprobe ? windows::check_windows_host(remote::HelperRoute::WindowsSsh,
                                                                   parse_probe_facts(*row.reprobe), true)
                                     : before_checks();
    ASSERT_TRUE(phase.reports[0].checks);
    EXPECT_EQ(*phase.reports[0].checks, after);
    const std::string report = joined(render_report(phase.reports, false, true));
    ASSERT_GE(phase.out.size(), report.size());
    EXPECT_EQ(phase.out.substr(phase.out.size() - report.size()), report);

    const Paths paths{dir.path() / "config", dir.path() / "state", std::nullopt};
    const auto loaded = load_installed(paths, "WIN1");
    ASSERT_TRUE(loaded) << loaded.error().fmt_display();
    const auto& records = loaded.value();
    EXPECT_EQ(records, row.records);
    EXPECT_EQ(fs::exists(installed_path(paths, "win1")), !row.records.empty());
    std::vector<Kind> undo;
    for (const auto& record : records) undo.push_back(uninstall::classify_install(record).kind);
    EXPECT_EQ(undo, row.undo);
  }
}

TEST(WindowsFixPhase, NothingRanMeansNoRecheckAndNoAfterReport) {
  testing::TempDir dir("yarvo-fix-phase");
  // Only the administrator step is left, and --rsudo is not given.
  const Checks only_admin{before_checks()[0], before_checks()[1]};
  ASSERT_EQ(only_admin[1].name, "msvc build tools");
  const Paths paths{dir.path() / "config", dir.path() / "state", std::nullopt};
  fs::create_directories(paths.config);
  cli::DoctorArgs args;
  args.fix = true;
  args.yes = true;
  const state::State state;
  const projneeds::ProjectNeeds needs;
  int reprobes = 0;
  const Reprobe probe = [&](const HostConfig& host, state::State&) -> Result<resolve::ResolvedCall> {
    ++reprobes;
    return Error::ssh(host.name, "not expected");
  };
  std::vector<std::string> calls;
  const WindowsRunnerFor runners = [&](const ProbedHost&) -> std::unique_ptr<WindowsFixRunner> {
    return std::make_unique<FakeRunner>(calls, std::set<std::string>{},
                                        ElevationOutcome{ElevationOutcome::Ran{ElevationRoute::AdminSsh}});
  };
  HostConfig host;
  host.name = "win1";
  host.os = config::Os::Windows;
  std::vector<ProbedHost> probed{ProbedHost{
      resolve::ResolvedCall{ssh::SshTarget{"win1", "127.0.0.1", 22, std::nullopt, std::nullopt}, "",
                            remote::HelperRoute::WindowsSsh, resolve::AddressSource::Cached},
      only_admin, host, {}, 0}};
  std::vector<HostReport> reports{HostReport::probed(only_admin, "win1", "127.0.0.1", "Windows", "x86_64")};
  testing::CapturedConsole console;
  fix_phase(FixContext{paths, true, render::ColorMode::Never, args, state, needs, probe, runners}, reports, probed);
  EXPECT_EQ(reprobes, 0);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(console.err.contents().find("after fixes:"), std::string::npos) << console.err.contents();
  EXPECT_EQ(*reports[0].checks, only_admin);
  EXPECT_FALSE(fs::exists(installed_path(paths, "win1")));
}

}  // namespace
}  // namespace yarvo::doctor
