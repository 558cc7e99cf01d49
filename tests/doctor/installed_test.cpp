// What doctor --fix recorded as installed on a helper: the strict reader,
// adding records, a damaged file left alone, and the undo tables.
#include "doctor/installed.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/damaged.hpp"
#include "support/process.hpp"

namespace {

using namespace yarvo;
using namespace yarvo::doctor;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

struct Scratch {
  yarvo::testing::TempDir dir;
  Paths paths{dir.path() / "config", dir.path() / "state", std::nullopt};
};

TEST(LoadInstalled, StrictReaderRefusesEveryFaultNamingTheFile) {
  struct Case {
    const char* text;
    std::optional<std::vector<Installed>> want;  // none: refused
  } cases[] = {
      {R"([{"check": "cargo"}])", std::vector<Installed>{{"cargo", std::nullopt}}},
      {R"([{"check": "cargo", "cargo_home_existed": false}, {"check": "sccache", "note": "x"}])",
       std::vector<Installed>{{"cargo", false}, {"sccache", std::nullopt}}},
      {R"([{"check": "cargo", "cargo_home_existed": null}])", std::vector<Installed>{{"cargo", std::nullopt}}},
      {"[]\n", std::vector<Installed>{}},
      {"[] x", std::nullopt},
      {R"([{"check": "a", "check": "b"}])", std::nullopt},
      {R"([{"cargo_home_existed": true}])", std::nullopt},
      {R"({"check": "a"})", std::nullopt},
      {R"([{"check": "cargo"},)", std::nullopt},
  };
  for (const Case& c : cases) {
    Scratch s;
    const fs::path file = s.paths.config / "installed-h1.json";
    yarvo::testing::write_file(file, c.text);
    auto loaded = load_installed(s.paths, "H1");
    if (c.want) {
      ASSERT_TRUE(loaded) << c.text << ": " << loaded.error().fmt_display();
      EXPECT_EQ(loaded.value(), *c.want) << c.text;
    } else {
      ASSERT_FALSE(loaded) << c.text;
      EXPECT_THAT(loaded.error().fmt_display(), HasSubstr("state " + file.string() + ": ")) << c.text;
    }
  }
  for (const auto damage : {yarvo::testing::Damage::LinkToZero, yarvo::testing::Damage::Fifo,
                            yarvo::testing::Damage::OverCap}) {
    Scratch s;
    const fs::path file = s.paths.config / "installed-h1.json";
    yarvo::testing::damage_file(file, damage);
    auto loaded = load_installed(s.paths, "h1");
    ASSERT_FALSE(loaded) << yarvo::testing::damage_name(damage);
    EXPECT_EQ(loaded.error().fmt_display(), "cannot read " + yarvo::testing::refusal_of(file, damage));
  }
  Scratch missing;
  auto none = load_installed(missing.paths, "h1");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none.value().empty());
  EXPECT_EQ(parse_installed(R"([{"check": "a", "check": "b"}])").error(),
            "duplicate field `check` at line 1 column 23");
  EXPECT_EQ(installed_path(missing.paths, "Box_Ä1").filename(), "installed-box_Ä1.json");
}

TEST(AddInstalled, AddsOnceAndKeepsADamagedFile) {
  Scratch s;
  const fs::path file = s.paths.config / "installed-h1.json";
  EXPECT_EQ(add_installed(s.paths, "h1", {"cargo", "go"}, std::string_view("0")).value(), 2u);
  EXPECT_EQ(yarvo::testing::read_file(file),
            "[\n  {\n    \"check\": \"cargo\",\n    \"cargo_home_existed\": false\n  },\n  {\n    \"check\": \"go\"\n  }\n]");
  // Nothing new: nothing written.
  fs::remove(file);
  yarvo::testing::write_file(file, R"([{"check": "go"}])");
  EXPECT_EQ(add_installed(s.paths, "h1", {"go"}, std::nullopt).value(), 0u);
  EXPECT_EQ(yarvo::testing::read_file(file), R"([{"check": "go"}])");
  // The cargo home existed unless the fact says exactly 0.
  EXPECT_EQ(add_installed(s.paths, "h1", {"win:rustup"}, std::nullopt).value(), 2u);
  EXPECT_EQ(load_installed(s.paths, "h1").value()[1], (Installed{"win:rustup", true}));

  yarvo::testing::write_file(file, "[{\"check\": \"cargo\"},");
  const auto refused = add_installed(s.paths, "h1", {"sccache"}, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("line 1"));
  EXPECT_EQ(yarvo::testing::read_file(file), "[{\"check\": \"cargo\"},");
}

TEST(UndoInstallStep, ByExactName) {
  struct Case {
    const char* check;
    std::optional<projneeds::UndoStep> want;
  } cases[] = {
      {"cargo", projneeds::UndoStep{"\"${CARGO_HOME:-$HOME/.cargo}/bin\"/rustup self uninstall -y", false}},
      {"sccache",
       projneeds::UndoStep{"rm -f \"${CARGO_HOME:-$HOME/.cargo}/bin\"/sccache && { rmdir "
                           "\"${CARGO_HOME:-$HOME/.cargo}/bin\" 2>/dev/null && rmdir \"${CARGO_HOME:-$HOME/.cargo}\" "
                           "2>/dev/null; true; }",
                           false}},
      {"cuda toolkit", projneeds::UndoStep{"apt-get remove -y cuda-toolkit cuda-keyring", true}},
      {"sshd password login",
       projneeds::UndoStep{"rm -f /etc/ssh/sshd_config.d/10-yarvo-keys-only.conf && { systemctl reload ssh || "
                           "systemctl reload sshd || echo 'yarvo: could not reload sshd; the change applies at its next "
                           "restart' >&2; }",
                           true}},
      {"bundle", projneeds::UndoStep{"gem uninstall --user-install -x -a bundler", false}},
      {"Cargo", std::nullopt},
      {"git", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(undo_install_step(c.check), c.want) << c.check;
  EXPECT_THAT(undo_install_step("cargo-nextest")->command, HasSubstr("/cargo-nextest && {"));
  EXPECT_THAT(undo_install_step("node")->command, HasSubstr("rm -rf \"$HOME/.local/opt/yarvo-node\";"));
}

TEST(WindowsUndoInstall, ByName) {
  using Kind = windows::InstallUndo::Kind;
  const std::string bin =
      "$(if ($env:CARGO_HOME) { Join-Path $env:CARGO_HOME 'bin' } else { Join-Path $env:USERPROFILE '.cargo\\bin' })";
  EXPECT_EQ(windows::undo_install("rust msvc target", std::nullopt),
            (windows::InstallUndo{Kind::WindowsUndo,
                                  "$r = Join-Path " + bin +
                                      " 'rustup.exe'; foreach ($l in (& $r toolchain list)) { $n = ($l -split ' ')[0]; "
                                      "if ($n -match '^stable-\\S+windows-msvc$') { & $r toolchain uninstall $n } }"}));
  EXPECT_EQ(windows::undo_install("msvc build tools", false).kind, Kind::KeepPackage);
  EXPECT_EQ(windows::undo_install("cargo-nextest", std::nullopt).command,
            "$f = Join-Path " + bin + " 'cargo-nextest.exe'; if (Test-Path -LiteralPath $f) { Remove-Item -LiteralPath $f -Force }");
  EXPECT_EQ(windows::undo_install("rustup", std::nullopt).kind, Kind::KeepRustup);
  EXPECT_EQ(windows::undo_install("rustup", true).kind, Kind::KeepRustup);
  EXPECT_EQ(windows::undo_install("rustup", false).command, "& (Join-Path " + bin + " 'rustup.exe') self uninstall -y");
  EXPECT_EQ(windows::undo_install("Rustup", false).kind, Kind::UnknownRecord);
}

}  // namespace
