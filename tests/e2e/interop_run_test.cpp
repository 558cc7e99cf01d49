// `yarvo run --keep` on the Windows side of this machine (transport
// "interop"). YARVO_POWERSHELL names the compiled stand-in, which serves the
// helper verbs with remote.sh and hands the state-root question to pwsh; a
// wslpath stand-in turns the Windows side's paths into "/mnt/c" ones.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "scripts/remote_sh_harness.hpp"
#include "helper/shell.hpp"
#include "support/yarvo_binary.hpp"

namespace yarvo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class InteropRun : public testing::YarvoBinary {
 protected:
  void SetUp() override {
    YARVO_NEED_PWSH();
    const std::string pwsh = test::remote_sh::pwsh_path();
    YarvoBinary::SetUp();
    testing::write_file(work_ / "hello.txt", "hello\n");
    git("add -A");
    git("commit -q -m init");
    fs::create_directories(windows_side());
    // powershell.exe gets a cleaned environment: each stand-in sets its own.
    fs::create_directories(dir_.path() / "pwsh-tmp");
    std::string pwsh_env = "export HOME=" + shell::quote(windows_side().string()) +
                           " TMPDIR=" + shell::quote((dir_.path() / "pwsh-tmp").string()) +
                           " POWERSHELL_TELEMETRY_OPTOUT=1 POWERSHELL_UPDATECHECK=Off DOTNET_CLI_TELEMETRY_OPTOUT=1\n";
    if (const char* root = std::getenv("DOTNET_ROOT")) pwsh_env += "export DOTNET_ROOT=" + shell::quote(root) + "\n";
    testing::write_file(tools() / "pwsh", "#!/bin/sh\n" + pwsh_env + "exec " + shell::quote(pwsh) + " \"$@\"\n", true);
    testing::write_file(tools() / "powershell.exe",
                        "#!/bin/sh\nexport FAKE_PS_HOME=" + shell::quote(windows_side().string()) +
                            " FAKE_PS_PWSH=" + shell::quote((tools() / "pwsh").string()) + "\nexec " +
                            shell::quote(YARVO_FAKE_POWERSHELL) + " \"$@\"\n",
                        true);
    testing::write_file(wslpath_dir() / "wslpath",
                        "#!/bin/sh\n[ \"$1\" = -u ] || exit 2\nprintf '/mnt/c%s\\n' \"$2\"\n", true);
    config_ = "[[host]]\nname = \"winside\"\nos = \"windows\"\ntransport = \"interop\"\n";
    write_config();
  }

  testing::ProcessResult run_keep(bool with_wslpath) const {
    const std::string path = (with_wslpath ? wslpath_dir().string() + ":" : "") + "/usr/local/bin:/usr/bin:/bin";
    return yarvo({"run", "--keep", "--host", "winside", "--", "true"},
                 {{"YARVO_POWERSHELL", (tools() / "powershell.exe").string()}, {"PATH", path}});
  }

  // The run id of the exit line's kept suffix.
  static std::string run_id(const std::string& err) {
    const std::string kept = "(kept .cache/yarvo/work/";
    const auto at = err.find(kept);
    if (at == std::string::npos) return {};
    const auto start = at + kept.size();
    return err.substr(start, err.find_first_of(",)", start) - start);
  }

  fs::path windows_side() const { return dir_.path() / "windows-side"; }
  fs::path tools() const { return dir_.path() / "tools"; }
  fs::path wslpath_dir() const { return dir_.path() / "wslpath"; }
};

TEST_F(InteropRun, TheKeptLineSaysWhereWslSeesTheTree) {
  auto r = run_keep(true);
  ASSERT_EQ(r.status, 0u) << r.err;
  const std::string id = run_id(r.err);
  ASSERT_FALSE(id.empty()) << r.err;
  const fs::path tree = windows_side() / ".cache/yarvo/work" / id / "tree";
  EXPECT_THAT(r.err, HasSubstr("yarvo: done: exit 0 on winside in "));
  EXPECT_THAT(r.err, HasSubstr("s (kept .cache/yarvo/work/" + id + ", from WSL: /mnt/c" + tree.string() + ")\n"));
  EXPECT_EQ(testing::read_file(tree / "hello.txt"), "hello\n");

  // Without wslpath the path cannot be converted, and the line says nothing
  // of WSL.
  auto unconverted = run_keep(false);
  ASSERT_EQ(unconverted.status, 0u) << unconverted.err;
  const std::string second = run_id(unconverted.err);
  ASSERT_FALSE(second.empty()) << unconverted.err;
  EXPECT_THAT(unconverted.err, HasSubstr("s (kept .cache/yarvo/work/" + second + ")\n"));
  EXPECT_THAT(unconverted.err, ::testing::Not(HasSubstr("from WSL")));
}

}  // namespace
}  // namespace yarvo
