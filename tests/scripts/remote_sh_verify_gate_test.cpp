// The run's side of copy verification inside the helper: publishing the
// claims, waiting for the verdict, and throwing slot and seed away when the
// copy did not verify.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "scripts/remote_sh_harness.hpp"

namespace yarvo::test::remote_sh {
namespace {

std::string q(const fs::path& path) { return "'" + path.string() + "'"; }

class RemoteShVerifyGate : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = helper_.scratch() / "root";
    wd_ = root_ / "work" / "1-2-3";
    cache_ = root_ / "cache" / "0123456789abcdef";
    put_file(cache_ / "tree-0" / "a.txt", "good\n");
    put_file(wd_ / "reg", nul_list({"a.txt"}));
    put_file(wd_ / "lnk", "");
  }
  // Runs the gate while a background writer gives the verdict `word`.
  Result gate(const std::string& word) const {
    const std::string verdict = q(wd_ / "verdict.1");
    return helper_.source_and_run("( while [ ! -e " + q(wd_ / "verify.1.ready") + " ]; do sleep 0.05; done; printf " +
                                  word + " >" + verdict + "; : >" + verdict + ".ready ) &\nif verify_gate " +
                                  q(wd_) + " 1 " + q(cache_ / "tree-0") + " " + q(wd_ / "reg") + " " + q(wd_ / "lnk") +
                                  "; then echo passed; else echo refused; fi");
  }

  Helper helper_;
  fs::path root_, wd_, cache_;
};

TEST_F(RemoteShVerifyGate, OnlyOkPasses) {
  Result r = gate("ok");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "passed\n");
  const std::string published = read_file(wd_ / "verify.1");
  EXPECT_EQ(published.substr(0, 14), std::string("yarvo-verify1\0", 14));
  EXPECT_NE(published.find("\x01" "a.txt"), std::string::npos);
  EXPECT_TRUE(fs::exists(wd_ / "verify.1.ready"));

  // The whole file decides; line ends at its end do not count.
  for (const auto& [word, answer] : std::vector<std::pair<std::string, std::string>>{
           {"bad", "refused\n"}, {"'ok\\n'", "passed\n"}, {"'ok\\nok'", "refused\n"}, {"''", "refused\n"},
           {"okay", "refused\n"}}) {
    for (const char* name : {"verify.1", "verify.1.ready", "verdict.1", "verdict.1.ready"}) fs::remove(wd_ / name);
    r = gate(word);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, answer) << word;
  }
}

// The run waits for a verdict that comes late by naps that start no
// process here, and the job it then starts inherits no descriptor of them.
TEST_F(RemoteShVerifyGate, AWaitedVerdictCostsNoProcessAndLeavesNoDescriptor) {
  const std::string verdict = q(wd_ / "verdict.1");
  const Result r = helper_.source_and_run(
      "( while [ ! -e " + q(wd_ / "verify.1.ready") + " ]; do sleep 0.05; done; sleep 0.3; printf ok >" + verdict +
      "; : >" + verdict + ".ready ) &\n"
      "sleep() { echo 'slept' >&2; command sleep \"$@\"; }\n"
      "if verify_gate " + q(wd_) + " 1 " + q(cache_ / "tree-0") + " " + q(wd_ / "reg") + " " + q(wd_ / "lnk") +
      "; then echo passed; else echo refused; fi\n"
      "if [ -e /proc/$$/fd/6 ]; then echo open; else echo closed; fi");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "passed\nclosed\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(RemoteShVerifyGate, FailedCopyWipesSlotAndSeed) {
  const fs::path seed = root_ / "seed" / "0123456789abcdef" / "fedcba9876543210";
  put_file(seed / "tree" / "a.txt", "good\n");
  put_file(seed / "generation", "g1\n");
  put_file(cache_ / "target-0" / "out.o", "o");
  put_file(cache_ / "tree-0.farm", "");
  put_file(wd_ / "seed", "0123456789abcdef/fedcba9876543210\n");
  const Result r = helper_.source_and_run("ROOT_DIR=" + q(root_) + "; RUN_WD=" + q(wd_) + "; RUN_CACHE=" + q(cache_) +
                                          "; SLOT=0; verify_failed 2; echo not reached");
  EXPECT_EQ(r.code, 125);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "yarvo-remote: the copy of the tree on this host did not verify (phase 2); slot 0 is discarded\n");
  EXPECT_FALSE(fs::exists(cache_ / "tree-0"));
  EXPECT_FALSE(fs::exists(cache_ / "target-0"));
  EXPECT_FALSE(fs::exists(cache_ / "tree-0.farm"));
  EXPECT_FALSE(fs::exists(seed / "tree"));
  EXPECT_FALSE(fs::exists(seed / "generation"));
  EXPECT_TRUE(fs::exists(seed / "fresh"));
  EXPECT_FALSE(fs::exists(wd_));
}

}  // namespace
}  // namespace yarvo::test::remote_sh
