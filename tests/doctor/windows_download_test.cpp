// The Windows download fixes run for real under pwsh, the way a Windows
// helper's ssh server runs them (the encoded command line), against a
// loopback web server: the download, the digest check, and what follows a
// digest that matched (the rustup-init run, the cargo-nextest unpack into
// the cargo bin). Only running a Windows program has a stand-in.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "doctor/checks_support.hpp"
#include "doctor/windows.hpp"
#include "helper/psquote.hpp"
#include "helper/remote_ps.hpp"
#include "helper/shell.hpp"
#include "scripts/remote_sh_harness.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"

namespace yarvo::doctor::windows {
namespace {

namespace fs = std::filesystem;
namespace rs = test::remote_sh;

const std::string kRustupInit = "MZ stand-in rustup-init\n";
const std::string kNextest = "MZ stand-in cargo-nextest\n";

class WindowsDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    YARVO_NEED_PWSH();
    fs::create_directories(www());
    yarvo::testing::write_file(www() / "rustup-init.exe", kRustupInit);
    // The release archive holds the program at its top.
    yarvo::testing::write_file(helper_.scratch() / "zip/cargo-nextest.exe", kNextest);
    spawn::ChildCommand zip("python3", {"-c",
                                        "import sys, zipfile\n"
                                        "with zipfile.ZipFile(sys.argv[1], 'w') as z: z.write(sys.argv[2], "
                                        "'cargo-nextest.exe')\n",
                                        (www() / "nextest.zip").string(),
                                        (helper_.scratch() / "zip/cargo-nextest.exe").string()});
    ASSERT_EQ(yarvo::testing::run_process(std::move(zip)).status, 0u);
    server_ = std::make_unique<yarvo::testing::HttpServer>(www());
  }

  fs::path www() const { return helper_.scratch() / "www"; }
  fs::path cargo_home() const { return helper_.scratch() / "cargo"; }
  fs::path ran_log() const { return helper_.scratch() / "rustup-init.ran"; }
  static std::string digest_of(const fs::path& file) { return sha256::hex(yarvo::testing::read_file(file)); }

  // The fix of `check` on a helper where nothing is installed, with both
  // downloads pinned at the loopback server under `digest` (the served
  // file's own digest when empty).
  std::string fix_of(const std::string& check, const std::string& arch, const std::string& digest = {}) const {
    auto pin = [&](const std::string& file) { return digest.empty() ? digest_of(www() / file) : digest; };
    const std::vector<PinnedWinFile> pinned = {
        {"rustup-init", arch, server_->url("rustup-init.exe"), pin("rustup-init.exe")},
        {"cargo-nextest", arch, server_->url("nextest.zip"), pin("nextest.zip")},
    };
    const Checks checks = check_windows_host(remote::HelperRoute::WindowsSsh, {{"arch", arch}}, true, pinned);
    const Check* c = doctor::testing::find(checks, check);
    if (c == nullptr || !c->fix) {
      ADD_FAILURE() << "no fix for " << check;
      return {};
    }
    return c->fix->command;
  }

  // Runs a fix as the helper's ssh server runs the encoded command line,
  // pwsh in place of powershell. Ahead of it the cargo home is pointed into
  // the test's folder, and running rustup-init.exe (a Windows program) is
  // stood in for: the stand-in writes the path it was run as, the digest of
  // that file and its arguments to ran_log(), then exits with `exit_code`.
  // PowerShell's temp folder is the helper's TMPDIR, so tmp() shows what
  // the fix left there.
  rs::Result run(const std::string& fix, int exit_code = 0) {
    const std::string prelude =
        "$env:CARGO_HOME = " + psquote::ps_quote(cargo_home().string()) +
        "\n$ExecutionContext.InvokeCommand.PreCommandLookupAction = { param($name, $e)\n"
        "  if ($name.EndsWith('rustup-init.exe')) {\n"
        "    $ran = $name\n"
        "    $e.CommandScriptBlock = {\n"
        "      Set-Content -LiteralPath " +
        psquote::ps_quote(ran_log().string()) +
        " -Value (@($ran, (Get-FileHash -Algorithm SHA256 -LiteralPath $ran).Hash.ToLower()) + $args)\n"
        "      $global:LASTEXITCODE = " +
        std::to_string(exit_code) +
        "\n    }.GetNewClosure()\n"
        "    $e.StopSearch = $true\n"
        "  }\n"
        "}\n";
    std::string line = remote::powershell_encoded(prelude + fix);
    line.replace(0, std::string("powershell").size(), shell::quote(rs::pwsh_path()));
    return helper_.shell(line);
  }

  std::vector<std::string> left_in_tmp() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(helper_.tmp())) names.push_back(e.path().filename());
    return names;
  }

  rs::Helper helper_{rs::Script::Ps};
  std::unique_ptr<yarvo::testing::HttpServer> server_;
};

TEST_F(WindowsDownload, RustupInitRunsOnlyWhenItsDigestMatches) {
  for (const std::string arch : {"x86_64", "aarch64"}) {
    SCOPED_TRACE(arch);
    std::error_code ec;
    fs::remove(ran_log(), ec);
    const rs::Result r = run(fix_of("rustup", arch));
    EXPECT_EQ(r.code, 0) << r.err;
    const auto ran = yarvo::testing::lines_of(yarvo::testing::read_file(ran_log()));
    ASSERT_EQ(ran.size(), 7u) << r.err;
    // The downloaded file itself, from a folder of its own in the temp folder.
    EXPECT_EQ(fs::path(ran[0]).filename(), "rustup-init.exe");
    EXPECT_EQ(fs::path(ran[0]).parent_path().parent_path(), helper_.tmp());
    EXPECT_EQ(ran[1], sha256::hex(kRustupInit));
    EXPECT_EQ(std::vector<std::string>(ran.begin() + 2, ran.end()),
              (std::vector<std::string>{"-y", "--profile", "minimal", "--default-host", arch + "-pc-windows-msvc"}));
    EXPECT_EQ(left_in_tmp(), std::vector<std::string>{});
  }
}

TEST_F(WindowsDownload, AWrongDigestRunsAndUnpacksNothing) {
  const std::string wrong = sha256::hex("some other file");
  const rs::Result rustup = run(fix_of("rustup", "x86_64", wrong));
  EXPECT_NE(rustup.code, 0);
  EXPECT_NE(rustup.err.find("sha256 mismatch for rustup-init.exe; nothing was run"), std::string::npos) << rustup.err;
  EXPECT_FALSE(fs::exists(ran_log()));

  const rs::Result nextest = run(fix_of("cargo-nextest", "x86_64", wrong));
  EXPECT_NE(nextest.code, 0);
  EXPECT_NE(nextest.err.find("sha256 mismatch for nextest.zip; nothing was run"), std::string::npos) << nextest.err;
  EXPECT_FALSE(fs::exists(cargo_home()));
  // Neither the download nor an unpacked file stays in the temp folder.
  EXPECT_EQ(left_in_tmp(), std::vector<std::string>{});
}

TEST_F(WindowsDownload, AFailingRustupInitFailsTheFix) {
  const rs::Result r = run(fix_of("rustup", "x86_64"), 3);
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("rustup-init failed (exit 3)"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(ran_log()));
  EXPECT_EQ(left_in_tmp(), std::vector<std::string>{});
}

TEST_F(WindowsDownload, CargoNextestIsUnpackedIntoTheCargoBin) {
  const rs::Result r = run(fix_of("cargo-nextest", "x86_64"));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(yarvo::testing::read_file(cargo_home() / "bin/cargo-nextest.exe"), kNextest);
  // Only the program goes into the cargo bin; the archive and what it
  // unpacked go with the temp folder.
  std::vector<std::string> bin;
  for (const auto& e : fs::directory_iterator(cargo_home() / "bin")) bin.push_back(e.path().filename());
  EXPECT_EQ(bin, std::vector<std::string>{"cargo-nextest.exe"});
  EXPECT_EQ(left_in_tmp(), std::vector<std::string>{});
  // Run again over an installed one, it replaces it.
  yarvo::testing::write_file(cargo_home() / "bin/cargo-nextest.exe", "older\n");
  EXPECT_EQ(run(fix_of("cargo-nextest", "x86_64")).code, 0);
  EXPECT_EQ(yarvo::testing::read_file(cargo_home() / "bin/cargo-nextest.exe"), kNextest);
}

}  // namespace
}  // namespace yarvo::doctor::windows
