// Probe facts into checks: each check's boundaries, from synthetic facts.
#include "doctor/evaluate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "doctor/checks_support.hpp"

#include "support/log_capture.hpp"

namespace {

using namespace yarvo::doctor;
using ::testing::HasSubstr;

// Probe facts are text, so the boundary sizes are computed from this 64-bit constant and then
// turned into strings, which keeps "one byte below" exact.
constexpr std::uint64_t GiB = std::uint64_t{1} << 30;

using yarvo::doctor::testing::find;
using yarvo::doctor::testing::names;

struct Case {
  const char* what;
  ProbeFacts facts;
  // The name by which the row finds its check among everything the facts produce.
  const char* check;
  std::optional<CheckStatus> status;  // none: no such check
  std::string detail;                 // a part of the detail
};

TEST(EvaluateProbe, EdgesOfEachCheck) {
  // Serves two purposes: as a drive size its 5% is 20 GiB, above the 15 GiB floor, and as free
  // space it is plenty, so rows about the virtual disk do not trip over the drive's reserve.
  const std::string big = std::to_string(400 * GiB);
  // Limits are tested a byte apart. A temp directory of 8 GiB less one byte is small, 8 GiB is
  // not. A disk of 10 GiB less one byte warns although it prints as 10.0 GiB. A virtual disk 10
  // GiB larger than Linux's use is not grown, one byte more is. The drive reserve is the larger of
  // 5% and 15 GiB: 20 GiB for a 400 GiB drive, so 19 free warns; 15 for a 200 GiB drive, where 5%
  // would be 10, so 16 free passes.
  const std::vector<Case> cases = {
      {"startup noise", {{"startup_noise", "Welcome"}}, "shell startup", CheckStatus::Warn,
       "(first line: \"Welcome\"); yarvo ignores it"},
      {"no noise", {}, "shell startup", std::nullopt, ""},
      {"proxy names", {{"proxy_vars", "HTTP_PROXY,no_proxy"}}, "proxy", CheckStatus::Ok,
       "HTTP_PROXY,no_proxy set on the host (values are never shown)"},
      {"empty proxy list", {{"proxy_vars", ""}}, "proxy", std::nullopt, ""},
      {"noexec wins over case and nfs",
       {{"root_fs", "nfs"}, {"root_noexec", "1"}, {"root_case_insensitive", "1"}, {"root_free", "4096"}},
       "yarvo root", CheckStatus::Fail,
       "file system nfs, 4.0 KiB free and mounted noexec, so builds cannot run programs there: set remote_root to a "
       "directory on another file system"},
      {"case before the network list", {{"root_fs", "nfs"}, {"root_case_insensitive", "1"}}, "yarvo root",
       CheckStatus::Warn, "file system nfs and it ignores case"},
      {"network file system", {{"root_fs", "fuse.sshfs"}, {"root_free", "+4096"}}, "yarvo root", CheckStatus::Warn,
       "file system fuse.sshfs, 4.0 KiB free is a network or translated file system"},
      {"upper-case type is no network fs", {{"root_fs", "NFS"}, {"root_free", "-1"}}, "yarvo root", CheckStatus::Ok,
       "file system NFS"},
      {"free with a unit is no number", {{"root_fs", "ext4"}, {"root_free", "12G"}}, "yarvo root", CheckStatus::Ok,
       "file system ext4"},
      {"small temp", {{"tmp_size", std::to_string(8 * GiB - 1)}, {"tmp_noexec", "0"}}, "temp dir", CheckStatus::Ok,
       "the helper's temp directory (unknown) is small; yarvo keeps its scratch files in its own root instead"},
      {"8 GiB temp is fine", {{"tmp_size", std::to_string(8 * GiB)}, {"tmp_noexec", "0"}}, "temp dir", std::nullopt,
       ""},
      {"noexec temp", {{"tmp_size", "1"}, {"tmp_noexec", "1"}, {"tmp_fs", "tmpfs"}}, "temp dir", CheckStatus::Ok,
       "(tmpfs) is mounted noexec"},
      {"disk just below", {{"disk_free", std::to_string(10 * GiB - 1)}}, "disk", CheckStatus::Warn,
       "10.0 GiB free in the home directory"},
      {"disk at 10 GiB", {{"disk_free", std::to_string(10 * GiB)}}, "disk", CheckStatus::Ok, "10.0 GiB free"},
      {"reserve 0 never warns", {{"win_drive", "C"}, {"win_free", "1"}, {"win_size", big}, {"win_reserve_setting", "0"}},
       "windows drive", CheckStatus::Ok, "(reserve 0 B)"},
      {"5% of a 400 GiB drive", {{"win_drive", "C"}, {"win_free", std::to_string(19 * GiB)}, {"win_size", big}},
       "windows drive", CheckStatus::Warn,
       "drive C: (holds the WSL virtual disk) has 19.0 GiB free of 400.0 GiB, below the reserve of 20.0 GiB"},
      {"15 GiB floor on 200 GiB",
       {{"win_drive", "D"}, {"win_free", std::to_string(16 * GiB)}, {"win_size", std::to_string(200 * GiB)},
        {"win_reserve_setting", "auto"}, {"win_source", "assumed"}},
       "windows drive", CheckStatus::Ok,
       "drive D: (assumed: no ext4.vhdx was found on any drive, so the system drive is used) has 16.0 GiB free of "
       "200.0 GiB (reserve 15.0 GiB)"},
      {"empty reserve setting is 0",
       {{"win_drive", "C"}, {"win_free", "1"}, {"win_size", big}, {"win_reserve_setting", ""}}, "windows drive",
       CheckStatus::Ok, "(reserve 0 B)"},
      {"two letters", {{"win_drive", "CD"}, {"win_free", "1"}, {"win_size", big}, {"wsl_sparse", "no"}},
       "windows drive", std::nullopt, ""},
      {"two letters, no sparse check either", {{"win_drive", "CD"}, {"win_free", "1"}, {"win_size", big}, {"wsl_sparse", "no"}},
       "wsl sparse disk", std::nullopt, ""},
      {"not sparse", {{"win_drive", "C"}, {"win_free", big}, {"win_size", big}, {"wsl_sparse", "no"}},
       "wsl sparse disk", CheckStatus::Warn,
       "never returns to C: and the file only grows. Run on the helper's Windows side (journaled; `yarvo-setup "
       "uninstall --host` restores it): `yarvo-setup tune --sparse`."},
      {"grown by exactly 10 GiB is not grown",
       {{"win_drive", "C"}, {"win_free", big}, {"win_size", big}, {"wsl_vhdx_bytes", std::to_string(20 * GiB)},
        {"wsl_ext4_used", std::to_string(10 * GiB)}},
       "wsl sparse disk", std::nullopt, ""},
      {"grown by one byte more, sparse unknown",
       {{"win_drive", "C"}, {"win_free", big}, {"win_size", big}, {"wsl_vhdx_bytes", std::to_string(20 * GiB + 1)},
        {"wsl_ext4_used", std::to_string(10 * GiB)}, {"wsl_sparse", "unknown"}},
       "wsl sparse disk", CheckStatus::Warn,
       "cannot tell whether the virtual disk is sparse (WSL interop is off), and it is larger than Linux needs. Run on "
       "the helper's Windows side (journaled; `yarvo-setup uninstall --host` restores it): `yarvo-setup tune "
       "--sparse`. The virtual disk has already grown to 20.0 GiB while Linux uses 10.0 GiB; compact it once"},
      {"sparse and saturated addition",
       {{"win_drive", "C"}, {"win_free", big}, {"win_size", big}, {"wsl_vhdx_bytes", "18446744073709551615"},
        {"wsl_ext4_used", "18446744073709551615"}, {"wsl_sparse", "yes"}},
       "wsl sparse disk", CheckStatus::Ok, "the virtual disk is sparse: space freed in WSL flows back to C:"},
      {"password allowed", {{"password_auth", "default-yes"}}, "sshd password login", CheckStatus::Warn,
       "allowed (default-yes); yarvo needs keys only"},
      {"capital No is not no", {{"password_auth", "No"}}, "sshd password login", CheckStatus::Warn, "allowed (No)"},
      {"keys only", {{"password_auth", "no"}}, "sshd password login", CheckStatus::Ok, "disabled (keys only)"},
      {"a root this account cannot make", {{"root_create", "/opt is not writable by this account"},
                                            {"root_fs", "ext4"}},
       "yarvo root", CheckStatus::Fail,
       "remote_root cannot be created: /opt is not writable by this account; set remote_root in config.toml"},
      {"a root it can make", {{"root_create", "yes"}, {"root_fs", "ext4"}}, "yarvo root", CheckStatus::Ok,
       "file system ext4"},
      {"sshd -T not allowed", {{"password_auth", "unknown"}}, "sshd password login", CheckStatus::Warn,
       "could not tell: this account cannot run `sshd -T`"},
  };
  for (const Case& c : cases) {
    // Each row sees its own facts alone; a fact missing from the row is missing from the probe.
    const Checks checks = evaluate_probe(c.facts);
    const Check* found = find(checks, c.check);
    // No status means the check must be absent altogether, which differs from present and Ok. The
    // continue keeps the null pointer away from the lines below.
    if (!c.status) {
      EXPECT_EQ(found, nullptr) << c.what;
      continue;
    }
    // Fatal, since the pointer is dereferenced next; it ends the test, so the rows after it do not
    // run.
    ASSERT_NE(found, nullptr) << c.what;
    EXPECT_EQ(found->status, *c.status) << c.what;
    EXPECT_THAT(found->detail, HasSubstr(c.detail)) << c.what;
    EXPECT_FALSE(found->explain) << c.what;
    // The login check may carry a fix when the setting is known, which
    // SshdFixIsTheDropInWithItsCheck covers; an unknown setting must have none. The order of the
    // condition matters: at() throws on a missing key and is reached only for rows of the login
    // check, which set password_auth.
    if (found->name != "sshd password login" || c.facts.at("password_auth") == "unknown") {
      EXPECT_FALSE(found->fix) << c.what;
    }
  }
}

TEST(EvaluateProbe, OrderAndNothingForNothing) {
  EXPECT_TRUE(evaluate_probe({}).empty());
  // Enough facts to bring out eleven checks at once, written in another order than the report's.
  // There is no winhw, so "wsl size" stays away.
  const ProbeFacts facts = {{"password_auth", "yes"},  {"disk_free", "1"},        {"root_fs", "ext4"},
                            {"proxy_vars", "no_proxy"}, {"startup_noise", "hi"},  {"tmp_noexec", "1"},
                            {"win_drive", "C"},         {"win_free", "1"},        {"win_size", "1"},
                            {"wsl_sparse", "yes"},      {"static", "1"},          {"wsl", "1"},
                            {"interop", "limited"},     {"gpu.0", "nvidia|RTX|8192"}, {"nvcc", "1"}};
  // Compares whole lists, so an extra check, a lost one or a changed order each fail here.
  EXPECT_EQ(names(evaluate_probe(facts)),
            (std::vector<std::string>{"shell startup", "proxy", "yarvo root", "temp dir", "windows drive",
                                      "wsl sparse disk", "disk", "wsl interop", "gpu", "cuda toolkit",
                                      "sshd password login"}));
}

TEST(EvaluateProbe, SshdFixIsTheDropInWithItsCheck) {
  const Checks checks = evaluate_probe({{"password_auth", "yes"}});
  const Check* c = find(checks, "sshd password login");
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->fix);
  // The command writes below /etc/ssh and reloads a service, so the fix has to be marked as
  // needing root.
  EXPECT_TRUE(c->fix->root);
  // The new file is tested with `sshd -t` before any reload. If sshd rejects it, the file is
  // removed and the closing `false` fails the group, so the reload after `&&` is skipped. The
  // reload tries both unit names, ssh and sshd, as distributions differ. If neither works, the
  // echo still succeeds, so the fix counts as applied and takes effect at the next restart.
  EXPECT_EQ(c->fix->command,
            "printf 'PasswordAuthentication no\\nKbdInteractiveAuthentication no\\n' > "
            "/etc/ssh/sshd_config.d/10-yarvo-keys-only.conf && { \"$(command -v sshd || echo /usr/sbin/sshd)\" -t || "
            "{ rm -f /etc/ssh/sshd_config.d/10-yarvo-keys-only.conf; echo 'yarvo: sshd rejected the change; it was "
            "removed' >&2; false; }; } && { systemctl reload ssh || systemctl reload sshd || echo 'yarvo: could not "
            "reload sshd; the change applies at its next restart' >&2; }");
  // The undo must name the very file that the command writes; change the path in both places.
  EXPECT_EQ(c->fix->why,
            "password logins widen the attack surface and yarvo only uses keys; sshd config is owned by root (undo: "
            "remove /etc/ssh/sshd_config.d/10-yarvo-keys-only.conf)");
}

TEST(EvaluateProbe, StaticChecksNeedStaticFacts) {
  // Without the "static" key the WSL facts are passed over even though they are present; the login
  // check does not depend on it.
  ProbeFacts facts = {{"wsl", "1"}, {"interop", "elevated"}, {"winhw", "17179869184;12"}, {"password_auth", "no"}};
  EXPECT_EQ(names(evaluate_probe(facts)), std::vector<std::string>{"sshd password login"});
  // The one added key brings out both WSL checks from facts that were there before. winhw holds
  // the Windows memory in bytes and the processor count, here 16 GiB and 12.
  facts["static"] = "1";
  const Checks checks = evaluate_probe(facts);
  EXPECT_EQ(names(checks), (std::vector<std::string>{"wsl interop", "wsl size", "sshd password login"}));
  EXPECT_EQ(checks[0].status, CheckStatus::Warn);
  EXPECT_THAT(checks[0].detail, ::testing::StartsWith("SECURITY: WSL interop on this host runs Windows programs as a "
                                                      "Windows administrator"));
  // No WSL memory or processors known: nothing to compare, a fair share.
  EXPECT_EQ(checks[1].status, CheckStatus::Ok);
}

TEST(EvaluateProbe, WslSizeSuggestsTheShare) {
  struct SizeCase {
    // Written in bytes into winhw, while the suggested command speaks in GB.
    std::uint64_t ram;
    std::uint32_t cores;
    const char* command;
  } cases[] = {{16 * GiB, 12, "yarvo-setup.exe tune --memory 12GB --swap 6GB --processors 10"},
               {8 * GiB, 4, "yarvo-setup.exe tune --memory 4GB --swap 2GB --processors 3"}};
  for (const auto& c : cases) {
    // 1 GiB, one core and no swap fall short on every count, so the detail has something to say
    // about each. For 16 GiB and 12 cores the suggestion is 12, 6 and 10; for 8 GiB and 4 cores it
    // is half the memory, 4, then 2 and 3.
    const ProbeFacts facts = {{"static", "1"},
                              {"wsl", "1"},
                              {"winhw", std::to_string(c.ram) + ";" + std::to_string(c.cores)},
                              {"mem_total", std::to_string(GiB)},
                              {"cores", "1"},
                              {"swap_total", "0"}};
    const Checks checks = evaluate_probe(facts);
    const Check* size = find(checks, "wsl size");
    ASSERT_NE(size, nullptr);
    EXPECT_EQ(size->status, CheckStatus::Warn);
    EXPECT_THAT(size->detail, HasSubstr(std::string("`") + c.command + "`; it asks before `wsl --shutdown`"));
    // Memory leads the list of shortfalls, as in wsl_share_advice.
    EXPECT_THAT(size->detail, ::testing::StartsWith("WSL gets much less than the laptop has (memory: WSL has 1.0 GiB"));
  }
  // Created after the loop, so it covers just the next evaluation. Without winhw there is no check
  // to show, and the reason is found in the log alone.
  yarvo::testing::LogCapture log;
  EXPECT_EQ(find(evaluate_probe({{"static", "1"}, {"wsl", "1"}}), "wsl size"), nullptr);
  EXPECT_THAT(log.text(), HasSubstr("no Windows hardware facts (interop off): skipping the WSL size check"));
}

TEST(EvaluateProbe, GpuAndCuda) {
  // Windows lists two adapters, separated by a semicolon, and there is no gpu.0 from inside WSL.
  // The message must pick the NVIDIA one and leave out the Intel one.
  const ProbeFacts hidden = {{"static", "1"}, {"wsl", "1"}, {"winvideo", "Intel UHD;NVIDIA GeForce RTX 4070"}};
  const Checks h = evaluate_probe(hidden);
  // Fatal because h[0] follows. It also shows that a card WSL cannot see leads to no CUDA check.
  ASSERT_EQ(names(h), std::vector<std::string>{"gpu"});
  EXPECT_EQ(h[0].status, CheckStatus::Warn);
  EXPECT_THAT(h[0].detail, ::testing::StartsWith("Windows has NVIDIA GeForce RTX 4070, but WSL cannot see it"));

  // The card is visible but there is no nvcc fact, which is what makes the toolkit count as not
  // installed. apt and x86_64 are given, so the missing keyring is the one thing that holds back
  // the fix.
  ProbeFacts wsl = {{"static", "1"}, {"wsl", "1"}, {"gpu.0", "nvidia|RTX A4000|16384"}, {"arch", "x86_64"},
                    {"tool.apt-get", "apt 2.6.1"}};
  const Checks w = evaluate_probe(wsl);
  const Check* cuda = find(w, "cuda toolkit");
  ASSERT_NE(cuda, nullptr);
  EXPECT_EQ(cuda->status, CheckStatus::Warn);
  EXPECT_EQ(cuda->detail, "the GPU is visible but the CUDA toolkit (nvcc) is not installed");
  // No keyring digest is pinned: the warning stands without a fix.
  EXPECT_FALSE(cuda->fix);
  EXPECT_EQ(find(w, "gpu")->status, CheckStatus::Ok);

  // Not WSL, or not NVIDIA: no CUDA check.
  EXPECT_EQ(find(evaluate_probe({{"static", "1"}, {"gpu.0", "nvidia|RTX|1"}}), "cuda toolkit"), nullptr);
  EXPECT_EQ(find(evaluate_probe({{"static", "1"}, {"wsl", "1"}, {"gpu.0", "amd|Radeon|1"}}), "cuda toolkit"), nullptr);
  // Outside WSL a host without a GPU gets no check at all, just a log line.
  yarvo::testing::LogCapture log;
  EXPECT_TRUE(evaluate_probe({{"static", "1"}}).empty());
  EXPECT_THAT(log.text(), HasSubstr("host has no GPU visible"));
}

TEST(CudaFix, OnlyWithAPinnedKeyringOnAptX86) {
  // The digest is 64 characters long, the length of a SHA-256 in hex. The URL is a placeholder
  // that is only built into the command; nothing is downloaded.
  const PinnedFile keyring{"https://example.invalid/cuda-keyring_1.1-1_all.deb", std::string(64, 'a')};
  const ProbeFacts facts = {{"tool.apt-get", "apt 2.6.1"}, {"arch", "x86_64"}};
  const auto fix = cuda_fix(facts, keyring);
  ASSERT_TRUE(fix);
  EXPECT_TRUE(fix->root);
  // Every step hangs on the one before through `&&`: curl's -f turns an HTTP error into a failure,
  // and dpkg runs only if the digest matches. The two spaces between digest and file name are the
  // format `sha256sum -c` reads. The file name is the last part of the URL, and the fresh
  // directory keeps the download apart from other files.
  EXPECT_EQ(fix->command, "cd \"$(mktemp -d)\" && curl -fsSLO https://example.invalid/cuda-keyring_1.1-1_all.deb && echo \"" +
                              std::string(64, 'a') +
                              "  cuda-keyring_1.1-1_all.deb\" | sha256sum -c --quiet && dpkg -i "
                              "cuda-keyring_1.1-1_all.deb && apt-get update && apt-get install -y cuda-toolkit");
  // Each of these three lines takes away one condition: the pinned file, apt-get, or the x86_64
  // architecture. An apt-get fact with an empty version counts as not installed.
  EXPECT_FALSE(cuda_fix(facts, std::nullopt));
  EXPECT_FALSE(cuda_fix({{"tool.apt-get", ""}, {"arch", "x86_64"}}, keyring));
  EXPECT_FALSE(cuda_fix({{"tool.apt-get", "apt"}, {"arch", "aarch64"}}, keyring));
  // With the pinned file the check carries the fix.
  const ProbeFacts wsl = {{"static", "1"}, {"wsl", "1"}, {"gpu.0", "nvidia|RTX|1"}, {"arch", "x86_64"},
                          {"tool.apt-get", "apt"}};
  // The same fix as from cuda_fix directly, although the apt version text differs here: it matters
  // that there is one, not what it says.
  EXPECT_EQ(find(evaluate_probe(wsl, keyring), "cuda toolkit")->fix, fix);
}

}  // namespace
