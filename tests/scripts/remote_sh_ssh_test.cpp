// The script sent the way the client sends it, over a real ssh connection to
// a loopback sshd: one argument of the remote shell, behind start-up text.
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "scripts/remote_sh_harness.hpp"
#include "support/sshd_fixture.hpp"
#include "sync/sync.hpp"

namespace yarvo::test::remote_sh {
namespace {

// Splits an answer at the first frame mark: what the shell printed before it
// and the verb's answer after it.
std::pair<std::string, std::string> split_at_mark(const std::string& out) {
  const std::size_t at = out.find(kFrameMark);
  if (at == std::string::npos) return {out, ""};
  return {out.substr(0, at), out.substr(at + kFrameMark.size())};
}

TEST(RemoteShOverSsh, PingAndAFirstSyncBehindABanner) {
  auto box = testing::SshdFixture::start();
  box->set_banner("welcome to the box\n");

  const auto ping = box->run(remote_command({"ping"}));
  ASSERT_EQ(ping.status, 0u) << ping.err;
  EXPECT_EQ(split_at_mark(ping.out), std::make_pair(std::string("welcome to the box\n"), std::string("yarvo-remote ok\n")));

  Helper local;
  const fs::path src = local.scratch() / "src";
  put_file(src / "dir/file name.txt", "over ssh\n");
  const std::string seed = "0123456789abcdef/fedcba9876543210";
  const auto received = box->run(
      remote_command({"receive", ".cache/yarvo", seed, base64::encode("{\"kind\":\"seed\"}"), "", "", "", "0", ""}),
      gnu_tar(local, src, {"dir/file name.txt"}));
  ASSERT_EQ(received.status, 0u) << received.err;

  const auto manifest = box->run(remote_command({"manifest", ".cache/yarvo", seed}));
  ASSERT_EQ(manifest.status, 0u) << manifest.err;
  const auto files = manifest_files(split_at_mark(manifest.out).second);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.begin()->first, "dir/file name.txt");
  // The relative root lies under the helper account's home.
  EXPECT_EQ(read_file(box->state_root() / ".cache/yarvo/seed" / seed / "tree/dir/file name.txt"), "over ssh\n");
}

}  // namespace
}  // namespace yarvo::test::remote_sh
