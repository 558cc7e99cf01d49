// The doctor verb on this machine, and its readers fed from fixtures: sshd's
// password setting, the proxy variables, and the file-system probe.
#include <gtest/gtest.h>

#include "scripts/remote_facts_harness.hpp"
#include "helper/shell.hpp"

namespace yarvo::test::remote_sh {
namespace {

TEST(RemoteShDoctor, KeysInOrder) {
  Helper helper;
  const fs::path root = helper.scratch() / "root";
  fs::create_directories(root);
  const Result r = helper.call({"doctor", root.string(), "git", "nosuchtool-yarvo", "a;b"});
  ASSERT_EQ(r.code, 0) << r.err;
  const Pairs pairs = answer_pairs(r.out);
  std::vector<std::string> keys;
  for (const auto& k : answer_keys(pairs)) {
    if (!k.starts_with("gpu.")) keys.push_back(k);
  }
  const std::vector<std::string> expected = {
      "cargo_env", "proxy_vars", "kernel", "epoch", "tool.bash", "tool.git", "tool.tar", "tool.flock", "tool.setsid",
      "tool.cc", "tool.curl", "tool.rustup", "tool.cargo", "tool.cargo-nextest", "tool.sccache", "tool.brew",
      "tool.apt-get", "tool.dnf", "tool.pacman", "want.git", "want.nosuchtool-yarvo", "os", "arch", "mem_total", "mem_avail", "cores", "disk_free",
      "password_auth", "home", "root_create", "root_fs", "root_free", "root_size", "root_noexec", "tmp_fs", "tmp_free", "tmp_size",
      "tmp_noexec", "root_case_insensitive", "static", "cpu_flags", "kvm", "docker", "wsl", "winvideo", "interop",
      "winhw", "swap_total", "nvcc", "cargo_home"};
  EXPECT_EQ(keys, expected) << r.out;
  EXPECT_EQ(value_of(pairs, "home"), helper.home().string());
  EXPECT_EQ(value_of(pairs, "root_create"), "yes");
  EXPECT_EQ(value_of(pairs, "kernel"), "Linux");
  EXPECT_EQ(value_of(pairs, "root_noexec"), "0");
  EXPECT_EQ(value_of(pairs, "root_case_insensitive"), "0");
  EXPECT_EQ(value_of(pairs, "cargo_env"), "no");
  EXPECT_EQ(value_of(pairs, "cargo_home"), "0");
  EXPECT_EQ(value_of(pairs, "want.nosuchtool-yarvo"), "");
  EXPECT_TRUE(value_of(pairs, "tool.git").value_or("").starts_with("git version")) << r.out;
  EXPECT_NE(value_of(pairs, "root_fs").value_or("unknown"), "unknown");
  // The WSL size check needs the memory and processors of this side.
  EXPECT_GT(std::stoull(value_of(pairs, "mem_total").value_or("0")), 0u);
  EXPECT_GT(std::stoul(value_of(pairs, "cores").value_or("0")), 0u);
  // The probe files are gone again.
  EXPECT_TRUE(fs::is_empty(root));
}

TEST(RemoteShDoctor, UserToolsCountAndCargoHome) {
  Helper helper;
  put_file(helper.home() / ".local/bin/cargo-nextest", "#!/bin/sh\necho \"cargo-nextest $1 $2 0.9.70\"\n",
           fs::perms(0755));
  put_file(helper.home() / ".cargo/env", "");
  put_file(helper.home() / ".cargo/bin/sccache", "#!/bin/sh\n", fs::perms(0755));
  const Result r = helper.call({"doctor", ".cache/yarvo"});
  ASSERT_EQ(r.code, 0) << r.err;
  const Pairs pairs = answer_pairs(r.out);
  EXPECT_EQ(value_of(pairs, "tool.cargo-nextest"), "cargo-nextest nextest --version 0.9.70");
  EXPECT_EQ(value_of(pairs, "tool.sccache"), "present");
  EXPECT_EQ(value_of(pairs, "cargo_env"), "yes");
  EXPECT_EQ(value_of(pairs, "cargo_home"), "1");
  EXPECT_FALSE(value_of(pairs, "want.git").has_value());
}

TEST(RemoteShDoctor, ProxyVariablesByNameOnly) {
  Helper helper;
  const Result r = helper.source_and_run(
      "export https_proxy=http://user:secret@proxy:3128 NO_PROXY=localhost HTTP_PROXY=x all_proxy=y ftp_proxy=z\n"
      "export my_https_proxy=w\nproxy_vars; echo; unset https_proxy NO_PROXY HTTP_PROXY all_proxy\nproxy_vars");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "HTTP_PROXY,NO_PROXY,all_proxy,https_proxy\n");
  EXPECT_EQ(r.out.find("secret"), std::string::npos);
}

struct AuthCase {
  std::string name;
  std::string sshd_t;  // what the stand-in `sshd -T` prints
  std::vector<std::pair<std::string, std::string>> files;
  std::string value;
};

class PasswordAuth : public ::testing::TestWithParam<AuthCase> {};

TEST_P(PasswordAuth, FirstMatchWins) {
  const AuthCase& c = GetParam();
  Helper helper;
  const fs::path dir = helper.scratch() / "ssh";
  fs::create_directories(dir);
  for (const auto& [name, text] : c.files) put_file(dir / name, text);
  const fs::path bin = stand_in(helper, "sshd", "printf '%s' " + shell::quote(c.sshd_t) + "\n");
  const Result r = helper.source_and_run("PATH=" + shell::quote(bin.string()) + ":$PATH\nSSHD_CONFIG_DIR=" +
                                         shell::quote(dir.string()) + "\npassword_auth");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, c.value);
}

INSTANTIATE_TEST_SUITE_P(
    RemoteSh, PasswordAuth,
    ::testing::Values(
        AuthCase{"EffectiveConfigFirst", "port 22\npasswordauthentication no\n", {{"sshd_config", "PasswordAuthentication yes\n"}}, "no"},
        AuthCase{"DropInBeforeMainFile",
                 "",
                 {{"sshd_config.d/50-cloud.conf", "  PASSWORDAUTHENTICATION No\n"},
                  {"sshd_config.d/10-a.conf", "# PasswordAuthentication yes\nPort 22\n"},
                  {"sshd_config", "PasswordAuthentication yes\n"}},
                 "no"},
        AuthCase{"LexicalOrderOfDropIns",
                 "",
                 {{"sshd_config.d/20-b.conf", "PasswordAuthentication yes\n"},
                  {"sshd_config.d/10-a.conf", "\tPasswordAuthentication\tno\n"}},
                 "no"},
        AuthCase{"MainFileFirstLine", "", {{"sshd_config", "PasswordAuthentication Yes\nPasswordAuthentication no\n"}}, "yes"},
        AuthCase{"NeedsABlank", "", {{"sshd_config", "PasswordAuthenticationX no\n"}}, "unknown"},
        AuthCase{"NothingSet", "", {}, "unknown"}),
    [](const auto& info) { return info.param.name; });

TEST(RemoteShDoctor, FsFactsOnAReadOnlyDirectory) {
  Helper helper;
  const fs::path dir = helper.scratch() / "ro";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms(0555));
  // root can write anywhere; the probe then runs and answers 0 all the same.
  const Result r = helper.source_and_run("fs_facts root " + shell::quote((dir / "not/yet").string()));
  fs::permissions(dir, fs::perms(0755));
  ASSERT_EQ(r.code, 0) << r.err;
  const Pairs pairs = answer_pairs(r.out);
  EXPECT_EQ(answer_keys(pairs), (std::vector<std::string>{"root_fs", "root_free", "root_size", "root_noexec"}));
  EXPECT_EQ(value_of(pairs, "root_noexec"), "0");
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST(RemoteShDoctor, NoexecMountUnderRoot) {
  Helper helper;
  const fs::path mnt = helper.scratch() / "mnt";
  fs::create_directories(mnt);
  const std::string inner = "mount -t tmpfs -o noexec,size=1m tmpfs " + shell::quote(mnt.string()) + " || exit 99\n" +
                            remote_command({"doctor", (mnt / "state").string()});
  const Result r = helper.shell("unshare -m sh -c " + shell::quote(inner) + " 2>&1");
  if (r.code == 99 || r.out.find("unshare:") == 0) GTEST_SKIP() << "cannot mount a tmpfs here: " << r.out;
  ASSERT_EQ(r.code, 0) << r.out;
  const Pairs pairs = answer_pairs(r.out.substr(r.out.find(kFrameMark) + kFrameMark.size()));
  EXPECT_EQ(value_of(pairs, "root_fs"), "tmpfs");
  EXPECT_EQ(value_of(pairs, "root_noexec"), "1");
  EXPECT_EQ(value_of(pairs, "root_size"), "1048576");
  EXPECT_EQ(value_of(pairs, "tmp_noexec"), "0");
}

TEST(RemoteShDoctor, CaseProbeLeavesNothingAndIgnoresPlantedNames) {
  Helper helper;
  const fs::path dir = helper.scratch() / "d";
  // Names a fixed-name probe would have used; a planted lower-case twin
  // must not make a case-sensitive file system look case-insensitive.
  put_file(dir / ".yarvo-case-1", "");
  put_file(dir / ".yarvo-exec-1", "");
  const Result r = helper.source_and_run("if case_insensitive " + shell::quote(dir.string()) +
                                         "; then echo yes; else echo no; fi\nfs_facts x " + shell::quote(dir.string()) +
                                         " >/dev/null");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "no\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".yarvo-case-1", ".yarvo-exec-1"}));
}

}  // namespace
}  // namespace yarvo::test::remote_sh
