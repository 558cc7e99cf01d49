// The cross-OS hint, runner labels and portable programs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "project/project.hpp"
#include "cli/render_capture.hpp"
#include "support/log_capture.hpp"

namespace yarvo {
namespace {

using Words = std::vector<std::string>;

// The program word loses its path, in either slash style, and a lowercase .exe or .cmd, so
// C:\tools\Cargo.exe gives cargo while CARGO.EXE gives nothing. Options before the subcommand are
// skipped, which lets cargo --locked nextest pass; in go -C sub test the word sub is then taken as
// the subcommand, and an empty word counts as one too. For Python, -m has to be a word of its own,
// so -mpytest gets no label.
TEST(RunnerLabel, Table) {
  const struct {
    Words command;
    std::optional<std::string_view> label;
  } cases[] = {
      {{}, std::nullopt},
      {{"cargo", "test"}, "cargo"},
      {{"cargo", "+nightly", "clippy"}, "cargo"},
      {{"cargo", "--locked", "nextest", "run"}, "cargo"},
      {{"cargo", "run"}, std::nullopt},
      {{"cargo"}, std::nullopt},
      {{"C:\\tools\\Cargo.exe", "test"}, "cargo"},
      {{"/usr/bin/cargo", "build"}, "cargo"},
      {{"CARGO.EXE", "test"}, std::nullopt},
      {{"go", "test", "./..."}, "go test"},
      {{"go", "-v", "test"}, "go test"},
      {{"go", "-C", "sub", "test"}, std::nullopt},
      {{"go", "", "test"}, std::nullopt},
      {{"dotnet", "test"}, "dotnet test"},
      {{"npm", "test"}, "npm test"},
      {{"npm", "t"}, "npm test"},
      {{"pnpm", "run", "test"}, "npm test"},
      {{"yarn.cmd", "run", "ci", "test"}, "npm test"},
      {{"npm", "run", "lint"}, std::nullopt},
      {{"npm", "Test"}, std::nullopt},
      {{"npx", "jest"}, "npx"},
      {{"npx", "vitest", "run"}, "npx"},
      {{"npx", "eslint"}, std::nullopt},
      {{"jest"}, "js tests"},
      {{"./node_modules/.bin/vitest"}, "js tests"},
      {{"pytest", "-x"}, "pytest"},
      {{"py.test"}, "pytest"},
      {{"python", "-m", "pytest", "-x"}, "pytest"},
      {{"py", "-X", "dev", "-m", "pytest"}, "pytest"},
      {{"python3", "-m", "pytest"}, "pytest"},
      {{"python", "-mpytest"}, std::nullopt},
      {{"python", "-m"}, std::nullopt},
      {{"python3", "script.py"}, std::nullopt},
      {{"ctest", "--output-on-failure"}, "ctest"},
      {{"mvn", "verify"}, "maven"},
      {{"./mvnw.cmd", "test"}, "maven"},
      {{"gradle"}, "gradle"},
      {{"./gradlew", "test"}, "gradle"},
      {{"gradlew.bat", "test"}, std::nullopt},
      {{"g"}, std::nullopt},
      {{"vitest-x"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Rows have no name, so the joined words identify a failing one; the empty word in the go row
    // shows up as two spaces.
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.command, " ")));
    EXPECT_EQ(runners::runner_label(c.command), c.label);
  }
}

TEST(PortableProgram, Table) {
  const project::TranslateTable translate = {{"cargo", {{"linux", {run::ProgramSpec::Kind::Name, "cargo"}}}}};
  const struct {
    Words command;
    bool portable;
  } cases[] = {
      {{}, false},
      {{"cargo", "run"}, true},
      {{"Cargo", "run"}, false},
      {{"pip", "install"}, true},
      {{"pip3"}, true},
      {{"python", "x.py"}, true},
      {{"python3", "script.py"}, true},
      {{"python3.12"}, false},
      {{"./tools/check"}, true},
      {{"./gradlew"}, true},
      {{"./sub/mvnw"}, true},
      {{"./run.sh"}, false},
      {{".\\gradlew"}, false},
      {{"./my tools/app"}, false},
      {{"make"}, false},
  };
  for (const auto& c : cases) {
    // front() on an empty vector is undefined, and the first row has no words, so it gets a label
    // of its own.
    SCOPED_TRACE(c.command.empty() ? std::string("(none)") : c.command.front());
    EXPECT_EQ(run::is_portable_program(c.command, translate), c.portable);
  }
  // The same words pass with the table above, so it is the cargo entry that makes them portable
  // and not a built-in name.
  EXPECT_FALSE(run::is_portable_program({"cargo", "run"}, {}));
}

// ---------------------------------------------------------------------------
// The hint itself

Config pool(std::vector<std::pair<std::string, config::Os>> hosts) {
  Config config;
  // Hosts go in as listed, and the hint prints names in this order. The reference is non-const
  // because the name is moved out of the by-value parameter.
  for (auto& [name, os] : hosts) {
    HostConfig host;
    host.name = std::move(name);
    host.os = os;
    config.host.push_back(std::move(host));
  }
  return config;
}

// Leaves the other requirements at their defaults. An empty optional means the run is not held to
// one OS, a case in which the hint stays silent.
needs::Requirements held_to(std::optional<std::string> os) {
  needs::Requirements requirements;
  requirements.pool_os = std::move(os);
  return requirements;
}

std::string hint_output(const Config& config, const Words& command, const needs::Requirements& requirements,
                        std::optional<bool> cross_os, const project::TranslateTable& translate,
                        std::string_view this_os) {
  // The capture has to be in place before the hint prints, and it is read while still alive.
  testing::CapturedConsole console;
  project::cross_os_hint(render::ColorMode::Never, config, command, requirements, cross_os, translate, this_os);
  // The hint goes to stderr alone. The check is non-fatal because ASSERT macros do not compile in
  // a function that returns a value.
  EXPECT_EQ(console.out.contents(), "");
  return console.err.contents();
}

TEST(CrossOsHint, WarningAndFourNotesOnThisBuild) {
  const Config config = pool({{"win1", config::Os::Windows}, {"box", config::Os::Linux}});
  // Here "linux" is this machine's OS: the Windows host is the other one.
  testing::LogCapture capture;
  // ./gradlew also counts as a portable program, but its runner label comes first, so the warning
  // says gradle and not the word typed.
  const std::string out = hint_output(config, {"./gradlew", "test"}, held_to("linux"), std::nullopt, {}, "linux");
  EXPECT_EQ(out,
            "yarvo: warning: CROSS-OS: `gradle` is portable, but this run stays on linux hosts\n"
            "yarvo: note:   other-OS hosts that could take it: win1\n"
            "yarvo: note:   allow every OS for this run:      yarvo run --any-os -- ...\n"
            "yarvo: note:   allow it for this project:        cross_os = true in yarvo.toml\n"
            "yarvo: note:   silence this hint:                cross_os = false in yarvo.toml\n");
  // Only fragments are looked for in the log, while the stderr text above is pinned to the byte.
  const std::string log = capture.text();
  EXPECT_NE(log.find("cross-OS hint"), std::string::npos) << log;
  EXPECT_NE(log.find("runner=\"gradle\""), std::string::npos) << log;
  EXPECT_NE(log.find("win1"), std::string::npos) << log;
}

TEST(CrossOsHint, WindowsWordingNamesEveryOtherHostAndTheProgramAsTyped) {
  const Config config =
      pool({{"box", config::Os::Linux}, {"win1", config::Os::Windows}, {"mac", config::Os::Linux}});
  // No runner label applies, so the program is named as typed, without its argument --all. Both
  // Linux hosts are listed, in pool order.
  const std::string out = hint_output(config, {"./tools/check", "--all"}, held_to("windows"), std::nullopt, {}, "windows");
  EXPECT_EQ(out,
            "yarvo: warning: CROSS-OS: `./tools/check` is portable, but this run stays on windows hosts\n"
            "yarvo: note:   other-OS hosts that could take it: box, mac\n"
            "yarvo: note:   allow every OS for this run:      yarvo run --any-os -- ...\n"
            "yarvo: note:   allow it for this project:        cross_os = true in yarvo.toml\n"
            "yarvo: note:   silence this hint:                cross_os = false in yarvo.toml\n");
}

// The first row meets the conditions, and the silent rows break one of them. Setting cross_os
// silences the hint with true as well as with false; the hint needs it unset.
TEST(CrossOsHint, SilentUnlessEveryConditionHolds) {
  const Config mixed = pool({{"box", config::Os::Linux}, {"win1", config::Os::Windows}});
  const Config all_windows = pool({{"w1", config::Os::Windows}, {"w2", config::Os::Windows}});
  const project::TranslateTable translate = {{"cargo", {{"linux", {run::ProgramSpec::Kind::Name, "cargo"}}}}};
  const struct {
    const char* name;
    // Null stands for a pool without hosts; the loop swaps in the empty config.
    const Config* config;
    Words command;
    std::optional<std::string> pool_os;
    std::optional<bool> cross_os;
    bool hint;
  } cases[] = {
      {"label", &mixed, {"cargo", "test"}, "windows", std::nullopt, true},
      {"any OS or an OS need", &mixed, {"cargo", "test"}, std::nullopt, std::nullopt, false},
      {"cross_os true", &mixed, {"cargo", "test"}, "windows", true, false},
      {"cross_os false", &mixed, {"cargo", "test"}, "windows", false, false},
      {"no label, not portable", &mixed, {"make", "all"}, "windows", std::nullopt, false},
      {"no label, in [translate]", &mixed, {"cargo", "run"}, "windows", std::nullopt, true},
      {"portable python", &mixed, {"python3", "script.py"}, "windows", std::nullopt, true},
      {"every host of this OS", &all_windows, {"cargo", "test"}, "windows", std::nullopt, false},
      {"no hosts", nullptr, {"cargo", "test"}, "windows", std::nullopt, false},
      {"no words", &mixed, {}, "windows", std::nullopt, false},
  };
  const Config empty;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out =
        hint_output(c.config ? *c.config : empty, c.command, held_to(c.pool_os), c.cross_os, translate, "windows");
    if (c.hint) {
      EXPECT_TRUE(out.starts_with("yarvo: warning: CROSS-OS: `")) << out;
      // The newline after box shows that the list ends there: win1 shares the run's OS and is not
      // offered.
      EXPECT_NE(out.find("other-OS hosts that could take it: box\n"), std::string::npos) << out;
    } else {
      EXPECT_EQ(out, "");
    }
  }
}

}  // namespace
}  // namespace yarvo
