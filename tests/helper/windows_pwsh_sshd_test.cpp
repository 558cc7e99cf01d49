// The Windows route with real PowerShell: a loopback sshd whose `powershell`
// is a shim that runs pwsh with the same arguments, so the encoded stubs, the
// install command, install-and-retry, the session frames and the sync verbs
// go end to end through pwsh and the real remote.ps1. Only what remote.ps1
// does on Linux is shown here; nothing of Windows itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "helper/embedded.hpp"
#include "helper/remote.hpp"
#include "helper/remote_ps.hpp"
#include "cli/render_capture.hpp"
#include "sync/repo.hpp"
#include "scripts/remote_sh_harness.hpp"
#include "support/log_capture.hpp"
#include "support/sshd_fixture.hpp"
#include "sync/sync.hpp"
#include "sync/sync_fixtures.hpp"

namespace yarvo::remote {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::SshdFixture;

std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Counts how often a streamed call's writer runs.
class CountingCall final : public HelperCall {
 public:
  explicit CountingCall(HelperCall& inner) : inner_(inner) {}
  Result<std::string> call(const Invocation& invocation) override { return inner_.call(invocation); }
  Result<std::string> call_with_input(const Invocation& invocation, std::string_view input) override {
    return inner_.call_with_input(invocation, input);
  }
  Result<void> call_streaming(const Invocation& invocation, const StreamWriter& writer) override {
    return inner_.call_streaming(invocation, [&](ByteSink& sink) {
      ++writer_calls;
      return writer(sink);
    });
  }
  bool keeps_subsecond_times() const override { return inner_.keeps_subsecond_times(); }
  int writer_calls = 0;

 private:
  HelperCall& inner_;
};

// Every file under a seed's tree: relative path to content.
std::map<std::string, std::string> files_under(const fs::path& tree) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(tree)) {
    if (e.is_regular_file()) files[e.path().lexically_relative(tree).string()] = testing::read_file(e.path());
  }
  return files;
}

class PwshHost : public ::testing::Test {
 protected:
  void SetUp() override {
    YARVO_NEED_PWSH();
    const std::string pwsh = test::remote_sh::pwsh_path();
    spawn::ignore_sigpipe();
    ::setenv("HOSTNAME", "laptop", 1);
    windows_ = SshdFixture::start();
    windows_->play_windows(pwsh);
    // A name per test: the session registry lives as long as the process.
    name_ = std::string("pw-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    known_hosts_ = windows_->known_hosts_line("yarvo-" + name_);
    testing::write_file(dir_.path() / "known_hosts", known_hosts_);
    target_ = windows_->target(name_);
  }

  fs::path installed() const {
    return windows_->state_root() / ".local/share/yarvo" / ("remote-" + ps_script_id() + ".ps1");
  }

  testing::TempDir dir_{"yarvo-pwsh-route"};
  std::unique_ptr<SshdFixture> windows_;
  std::string name_;
  std::string known_hosts_;
  ssh::SshContext context_{dir_.path() / "known_hosts", 5};
  ssh::SshTarget target_;
};

TEST_F(PwshHost, InstallsTheRealScriptOnceThenAnswers) {
  HelperHost helper(target_, context_, HelperRoute::WindowsSsh);
  LogCapture log;
  auto answer = helper.call(Invocation::from_strs("ping", {}));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer.value(), "yarvo-remote ok\n");
  EXPECT_EQ(count(log.text(), "installing the remote script"), 1u);
  EXPECT_EQ(testing::read_file(installed()), embedded::remote_ps1);

  auto unknown = helper.call(Invocation::from_strs("no-such-verb", {"it's"}));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().fmt_display(),
            "remote call to `" + name_ + "` failed: yarvo-remote: unknown verb: no-such-verb");
  EXPECT_EQ(count(log.text(), "installing the remote script"), 1u);
}

TEST_F(PwshHost, SessionVerbsGoThroughOneRealSession) {
  testing::ScopedEnv on{{"YARVO_NO_SESSION", std::nullopt}};
  HelperHost helper(target_, context_, HelperRoute::WindowsSsh);
  LogCapture log;
  const std::vector<Invocation> calls = {Invocation::from_strs("manifest", {".cache/yarvo", "s1"}),
                                         Invocation::from_strs("deletions", {".cache/yarvo", "s1", "1"}),
                                         Invocation::from_strs("manifest", {".cache/yarvo", "s2"})};
  std::vector<std::string> through_session;
  for (const auto& call : calls) {
    auto r = helper.call(call);
    through_session.push_back(r ? "ok:" + r.value() : "error:" + r.error().fmt_display());
  }
  // The session's start found no script and installed it.
  EXPECT_EQ(testing::read_file(installed()), embedded::remote_ps1);
  EXPECT_EQ(count(log.text(), "helper session started"), 1u) << log.text();
  EXPECT_EQ(count(log.text(), "helper session broke"), 0u) << log.text();
  EXPECT_EQ(count(log.text(), "no helper session"), 0u) << log.text();

  testing::ScopedEnv off{{"YARVO_NO_SESSION", "1"}};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    auto r = helper.call(calls[i]);
    EXPECT_EQ(r ? "ok:" + r.value() : "error:" + r.error().fmt_display(), through_session[i]) << i;
  }
}

// The same work tree synced to this host and to a Unix helper gives the same
// files, through an edit, a deletion and a rename; a tar stream past 32 MiB
// leaves the session for one process.
TEST_F(PwshHost, ASyncMatchesTheUnixHelpersFileByFile) {
  testing::ScopedEnv on{{"YARVO_NO_SESSION", std::nullopt}};
  auto unix_box = SshdFixture::start({"127.0.0.2"});
  testing::write_file(dir_.path() / "known_hosts", known_hosts_ + unix_box->known_hosts_line("yarvo-ubox"));
  const ssh::SshTarget unix_target = unix_box->target("ubox");

  const fs::path work = dir_.path() / "work";
  fs::create_directories(work);
  test::git(work, "init -q");
  testing::write_file(work / "README.md", "hello\n");
  testing::write_file(work / "src/main.cc", "int main() {}\n");
  testing::write_file(work / "src/old.cc", "// gone soon\n");
  testing::write_file(work / "docs/a b.txt", "spaces\n");
  test::git(work, "add -A && git commit -qm one");
  auto identified = repo::identify(work);
  ASSERT_TRUE(identified) << identified.error();
  const repo::Repo repo = identified.value();
  const std::string seed = "seed/" + repo.id + "/" + repo.worktree_id + "/tree";

  HelperHost windows(target_, context_, HelperRoute::WindowsSsh);
  HelperHost unix_helper(unix_target, context_, HelperRoute::Unix);
  CountingCall counted(windows);
  const auto both = [&](const char* step) {
    LogCapture log;
    auto w = sync::sync_to_helper(counted, ".cache/yarvo", repo, {}, std::nullopt, std::nullopt);
    ASSERT_TRUE(w) << step << ": " << w.error();
    auto u = sync::sync_to_helper(unix_helper, ".cache/yarvo", repo, {}, std::nullopt, std::nullopt);
    ASSERT_TRUE(u) << step << ": " << u.error();
    EXPECT_EQ(w.value().sent, u.value().sent) << step;
    EXPECT_EQ(w.value().deleted, u.value().deleted) << step;
    EXPECT_EQ(files_under(windows_->state_root() / ".cache/yarvo" / seed),
              files_under(unix_box->state_root() / ".cache/yarvo" / seed))
        << step;
    EXPECT_EQ(count(log.text(), "helper session broke"), 0u) << step << "\n" << log.text();
  };

  both("first");
  EXPECT_EQ(counted.writer_calls, 1);

  testing::write_file(work / "README.md", "hello again, longer\n");
  fs::remove(work / "src/old.cc");
  fs::rename(work / "docs/a b.txt", work / "docs/renamed.txt");
  both("edited");
  EXPECT_EQ(counted.writer_calls, 2);
  EXPECT_FALSE(fs::exists(windows_->state_root() / ".cache/yarvo" / seed / "src/old.cc"));
  EXPECT_TRUE(fs::exists(windows_->state_root() / ".cache/yarvo" / seed / "docs/renamed.txt"));

  // 33 MiB of new content: the buffered stream overflows, and the writer
  // runs again for one process.
  std::string big(33 * 1048576, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 31 + i / 977) % 26);
  testing::write_file(work / "big.bin", big);
  both("big");
  EXPECT_EQ(counted.writer_calls, 4);
}

}  // namespace
}  // namespace yarvo::remote
