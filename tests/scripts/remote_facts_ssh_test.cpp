// probe, doctor and gc sent the way the client sends them, over a real ssh
// connection to a loopback sshd, read back by the client's own parsers.
#include <gtest/gtest.h>

#include "config/facts.hpp"
#include "pool/pool.hpp"
#include "scripts/remote_facts_harness.hpp"
#include "support/sshd_fixture.hpp"

namespace yarvo::test::remote_sh {
namespace {

// Cuts at the first frame mark, so text printed ahead of it is dropped: "motd line\n", the mark,
// then an answer gives just the answer. Without a mark the result is empty, so no banner text
// reaches the parsers.
std::string answer_of(const std::string& out) {
  const std::size_t at = out.find(kFrameMark);
  return at == std::string::npos ? std::string() : out.substr(at + kFrameMark.size());
}

TEST(RemoteShFactsOverSsh, ProbeDoctorAndGcBehindABanner) {
  auto box = testing::SshdFixture::start();
  box->set_banner("motd line\n");
  const fs::path root = box->state_root() / ".cache/yarvo";
  put_file(root / ".yarvo-root", "yarvo state; safe to delete with yarvo gc --all\n");
  // The two samples must come back as one figure, the larger, hence the 2000 expected from the
  // parsed probe.
  put_file(root / "mempeaks/0123456789abcdef", "1000\n2000\n");
  put_file(root / "work/r1/meta.json", "{\"kind\":\"work\",\"repo\":\"proj\",\"repo_id\":\"0123456789abcdef\"}");
  put_file(root / "work/r1/lock", "");
  // Against the clock of 2000000000 passed to gc below, this entry is 1999999000 seconds old, far
  // past the limits of 1. Its lock file exists but nobody holds it, so the directory counts as
  // idle.
  set_mtime(root / "work/r1/meta.json", 1000);

  const auto probe = box->run(remote_command({"probe", ".cache/yarvo", "disk", "budget:0:0", "static", "tools:git"}));
  ASSERT_EQ(probe.status, 0u) << probe.err;
  const std::string answer = answer_of(probe.out);
  auto parsed = pool::parse_probe(answer);
  ASSERT_TRUE(parsed.has_value()) << answer;
  EXPECT_GE(parsed->cores, 1u);
  EXPECT_EQ(parsed->jobs, 0u);
  EXPECT_TRUE(parsed->disk_used.has_value());
  EXPECT_TRUE(parsed->disk_free.has_value());
  EXPECT_TRUE(parsed->disk_max.has_value());
  EXPECT_EQ(parsed->mem_peaks.at("0123456789abcdef"), 2000u);
  EXPECT_EQ(parsed->facts.os, "linux");
  EXPECT_TRUE(parsed->facts.tools.contains("git")) << answer;
  // The same answer must satisfy a second parser, which reads the static facts from a key map.
  EXPECT_TRUE(facts::parse_static_facts(facts::answer_map(answer)).has_value()) << answer;

  const auto doctor = box->run(remote_command({"doctor", ".cache/yarvo"}));
  ASSERT_EQ(doctor.status, 0u) << doctor.err;
  const Pairs pairs = answer_pairs(answer_of(doctor.out));
  EXPECT_EQ(value_of(pairs, "home"), box->state_root().string());
  EXPECT_EQ(value_of(pairs, "root_noexec"), "0");

  const auto gc = box->run(remote_command({"gc", ".cache/yarvo", "2000000000", "1", "1", "1", "apply", "", ""}));
  ASSERT_EQ(gc.status, 0u) << gc.err;
  // The removal line has to follow the mark directly, with nothing in between.
  EXPECT_TRUE(answer_of(gc.out).starts_with("remove\twork\t")) << gc.out;
  EXPECT_FALSE(fs::exists(root / "work/r1"));
}

}  // namespace
}  // namespace yarvo::test::remote_sh
