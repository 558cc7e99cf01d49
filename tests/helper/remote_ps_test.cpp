// The PowerShell stubs, the install command and the encoded command line:
// exact texts, and the same texts run by a real pwsh against a fake helper's
// home (local application data is ~/.local/share off Windows).
#include <gtest/gtest.h>


#include <string>
#include <vector>

#include "helper/embedded.hpp"
#include "helper/remote.hpp"
#include "helper/remote_ps.hpp"
#include "scripts/remote_sh_harness.hpp"
#include "helper/shell.hpp"
#include "support/base64.hpp"
#include "support/process.hpp"

namespace yarvo::remote {
namespace {

namespace rs = test::remote_sh;


// Puts a fixed id in place of the one that names the installed script, so the expected texts below
// can be written out in full and hold for whatever id the embedded script has.
std::string with_example_id(std::string text) {
  const std::string id = ps_script_id();
  for (auto at = text.find(id); at != std::string::npos; at = text.find(id, at)) text.replace(at, id.size(), "0123456789ab");
  return text;
}

TEST(PsStub, MatchesTheFixedFormWithItsSoundExitHandling) {
  // The fixed form ends "& $p 'manifest' 'x'; exit $LASTEXITCODE". Two
  // pieces differ: "$global:LASTEXITCODE = $null; " ahead of the call, and
  // the exit-125 line between the call and its exit, so a script that did
  // not load or ended without an exit code is a failure, not an empty answer.
  const std::string path =
      "$p = [IO.Path]::Combine([Environment]::GetFolderPath('LocalApplicationData'), 'yarvo', "
      "'remote-0123456789ab.ps1')";
  const std::string end =
      "$global:LASTEXITCODE = $null; & $p 'manifest' 'x'; if ($null -eq $LASTEXITCODE) { "
      "[Console]::Error.WriteLine('yarvo-remote: the helper script did not load or ended without an exit code'); "
      "exit 125 }; exit $LASTEXITCODE";
  // The two stubs differ only in what they do when the script file is missing. This one fails with
  // status 126 and a line on stderr. The probe stub below answers on stdout with status 0, so that
  // a missing script is an answer to the probe and not a failed call.
  EXPECT_EQ(with_example_id(ps_stub("manifest", {"x"})),
            path + "; if (-not [IO.File]::Exists($p)) { [Console]::Error.WriteLine('yarvo-script-not-installed'); "
                   "exit 126 }; " + end);
  EXPECT_EQ(with_example_id(ps_probe_stub("manifest", {"x"})),
            path + "; if (-not [IO.File]::Exists($p)) { [Console]::Out.WriteLine('yarvo-needs-install'); exit 0 }; " +
                end);
  EXPECT_EQ(ps_call(Invocation::from_strs("manifest", {"x"})), ps_stub("manifest", {"x"}));
  EXPECT_EQ(ps_probe_call(Invocation::from_strs("manifest", {"x"})), ps_probe_stub("manifest", {"x"}));
}

// PowerShell takes the curly quotes U+2018, U+2019, U+201A and U+201B for single quotes too, so
// each of them would end a quoted word early unless it is doubled, like the plain one. Dollar
// signs, double quotes and backticks have no meaning inside single quotes and go through as they
// are.
TEST(PsStub, QuotesEveryWordWithAllFiveQuoteCharacters) {
  const struct {
    std::string word, quoted;
  } cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", "'it''s'"},
      {"\u2018a\u2019", "'\u2018\u2018a\u2019\u2019'"},
      {"\u201a\u201b", "'\u201a\u201a\u201b\u201b'"},
      {"$env:PATH \"x\" `n", "'$env:PATH \"x\" `n'"},
  };
  for (const auto& c : cases) {
    const std::string stub = ps_stub("resolve", {c.word});
    // The semicolon is part of the search: it shows that the word ends at its closing quote and
    // that nothing follows it in the call.
    EXPECT_NE(stub.find("& $p 'resolve' " + c.quoted + ";"), std::string::npos) << c.word << "\n" << stub;
  }
}

TEST(PowershellEncoded, IsUtf16LeBase64WithSurrogatePairs) {
  const std::string prefix = "powershell -NoProfile -NonInteractive -ExecutionPolicy Bypass -EncodedCommand ";
  // PowerShell's -EncodedCommand takes Base64 over UTF-16 with the low byte first, so U+2018
  // becomes 18 20. The pair for U+1F600 comes from F600, what is left after taking off 10000: its
  // upper ten bits, 3D, give D83D and its lower ten, 200, give DE00. The expected texts carry
  // explicit lengths because a plain literal would end at its first NUL.
  const struct {
    std::string text, utf16;
  } cases[] = {
      {"", ""},
      {"a'", std::string("a\0'\0", 4)},
      {"\xc3\xa9", std::string("\xe9\0", 2)},
      {"\xe2\x80\x98", std::string("\x18\x20", 2)},
      // U+1F600 is the pair D83D DE00.
      {"x\xf0\x9f\x98\x80", std::string("x\0\x3d\xd8\x00\xde", 6)},
      // A byte that is not UTF-8 goes as U+FFFD.
      {"\xff", std::string("\xfd\xff", 2)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16le(c.text), c.utf16) << c.text;
    const std::string line = powershell_encoded(c.text);
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    const std::string b64 = line.substr(prefix.size());
    // The encoded text has to stay one argument; a space or a line feed in it would cut it in two.
    EXPECT_EQ(b64.find_first_of(" \n"), std::string::npos);
    EXPECT_EQ(b64.size() % 4, 0u);
    EXPECT_EQ(testing::decode_base64(b64), c.utf16) << c.text;
  }
}

TEST(PsInstallCommand, ChecksTheIdBeforeItMovesTheFileIntoPlace) {
  const std::string text = ps_install_command();
  EXPECT_TRUE(text.starts_with("$p = [IO.Path]::Combine([Environment]::GetFolderPath('LocalApplicationData'), "
                               "'yarvo', 'remote-" + ps_script_id() + ".ps1'); "));
  // The order of the pieces in the text is the order in which they run. If the move came first, a
  // script that was cut on the way would already lie under the name that the stubs look for.
  const auto check = text.find("if (-not $h.StartsWith('" + ps_script_id() + "')) {");
  const auto move = text.find("[IO.File]::Move($t, $p)");
  ASSERT_NE(check, std::string::npos);
  // A move that is not found gives npos, the largest value, and the order check below would then
  // pass by itself.
  ASSERT_NE(move, std::string::npos);
  EXPECT_LT(check, move);
  EXPECT_TRUE(text.ends_with("exit 0"));
}

TEST(PsCommandLine, EveryFixedTextFitsCmdExe) {
  // Windows' OpenSSH server hands the remote command to cmd.exe.
  const std::string long_path(260, 'p');
  const std::string seed(64, 'f');
  // Encoding makes a text much longer: each ASCII character becomes two bytes, and Base64 turns
  // three bytes into four characters. The three long paths and the seed alone are 844 characters
  // and grow to about 2,250.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"stub, four long arguments", ps_stub("verify-wait", {long_path, long_path, seed, long_path})},
      {"probe stub", ps_probe_stub("probe", {long_path})},
      {"install command", ps_install_command()},
  };
  for (const auto& [name, text] : texts) {
    const std::string line = powershell_encoded(text);
    EXPECT_TRUE(fits_windows_command_line(line)) << name << ": " << line.size();
  }
  // The limit itself still fits; one character more does not.
  EXPECT_TRUE(fits_windows_command_line(std::string(kWindowsCommandLineMax, 'x')));
  EXPECT_FALSE(fits_windows_command_line(std::string(kWindowsCommandLineMax + 1, 'x')));
}

// ---- under a real pwsh ---------------------------------------------------------

class PsUnderPwsh : public ::testing::Test {
 protected:
  void SetUp() override {
    YARVO_NEED_PWSH();
  }
  // Runs a text the way a Windows helper's ssh server would run its
  // encoded command line, with pwsh standing in for powershell.
  rs::Result run(const std::string& text, std::string_view input = {}) {
    std::string line = powershell_encoded(text);
    // Only the program's name at the front is replaced, so the options and the encoded text are
    // the ones a Windows helper would get. The path is quoted because the line goes through a
    // shell.
    line.replace(0, std::string("powershell").size(), shell::quote(rs::pwsh_path()));
    return helper.shell(line, input);
  }
  // The tests below remove or overwrite the installed script and don't put it back. GoogleTest
  // builds a new fixture object for each test, so each one starts with its own helper.
  rs::Helper helper{rs::Script::Ps};
};

TEST_F(PsUnderPwsh, StubsRunTheInstalledScriptOrSayItIsMissing) {
  auto ping = run(ps_stub("ping", {}));
  EXPECT_EQ(ping.code, 0) << ping.err;
  EXPECT_EQ(ping.out, "yarvo-remote ok\n");
  // A verb's own failure keeps its status.
  auto bad = run(ps_stub("no-such-verb", {"it's \u2019"}));
  // The stub also uses 125 for a script that did not load, so the status alone can't tell the two
  // apart. The texts checked below do: the script's own message must be there and the stub's must
  // not.
  EXPECT_EQ(bad.code, 125) << bad.err;
  EXPECT_NE(bad.err.find("yarvo-remote: "), std::string::npos) << bad.err;
  EXPECT_EQ(bad.err.find("did not load"), std::string::npos) << bad.err;

  std::filesystem::remove(helper.ps_script());
  auto missing = run(ps_stub("ping", {}));
  EXPECT_EQ(missing.code, 126);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "yarvo-script-not-installed\n");
  auto probe = run(ps_probe_stub("ping", {}));
  EXPECT_EQ(probe.code, 0) << probe.err;
  EXPECT_EQ(probe.out, "yarvo-needs-install\n");
}

TEST_F(PsUnderPwsh, AScriptThatDoesNotLoadIsAFailureNotAnEmptyAnswer) {
  // The file exists, so the stub gets past its check for a missing script and fails at the call.
  // The script sets no exit code, $LASTEXITCODE stays null, and the stub ends with 125.
  rs::put_file(helper.ps_script(), "function Broken( {\n");
  auto broken = run(ps_stub("ping", {}));
  EXPECT_EQ(broken.code, 125) << broken.err;
  EXPECT_EQ(broken.out, "");
  EXPECT_NE(broken.err.find("yarvo-remote: the helper script did not load or ended without an exit code"),
            std::string::npos)
      << broken.err;
}

TEST_F(PsUnderPwsh, InstallKeepsExactlyTheScriptAndRefusesACutOne) {
  std::filesystem::remove(helper.ps_script());
  // Half of the script has a different hash, so it fails the comparison with the id and must not
  // appear under the final name.
  const std::string cut(embedded::remote_ps1.substr(0, embedded::remote_ps1.size() / 2));
  auto refused = run(ps_install_command(), cut);
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("yarvo-remote: the received script is incomplete or changed"), std::string::npos)
      << refused.err;
  EXPECT_FALSE(std::filesystem::exists(helper.ps_script()));

  auto installed = run(ps_install_command(), embedded::remote_ps1);
  EXPECT_EQ(installed.code, 0) << installed.err;
  EXPECT_EQ(testing::read_file(helper.ps_script()), embedded::remote_ps1);
  // Counts what lies beside the installed script. A temporary file left by the refused install or
  // by the good one would make this more than one.
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(helper.ps_script().parent_path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1u);
  auto ping = run(ps_stub("ping", {}));
  EXPECT_EQ(ping.out, "yarvo-remote ok\n") << ping.err;
}

}  // namespace
}  // namespace yarvo::remote
