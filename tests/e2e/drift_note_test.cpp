// Tool-version drift around `yarvo run`: the note on cached versions that
// differ across hosts, and the probe that refreshes a host's versions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "sync/repo.hpp"
#include "config/state.hpp"
#include "support/yarvo_binary.hpp"

namespace yarvo {
namespace {

using ::testing::HasSubstr;
using testing::read_file;
using testing::write_file;

// Seeds or reads back the hosts.json that the built binary uses, so each test can compare what a
// run prints, reports and stores. Both helpers throw when the library returns an error, which ends
// the test with that error's text instead of going on with no value.
class DriftRun : public testing::YarvoBinary {
 protected:
  // Entries count only under the id of the work tree, so it is computed from work_ rather than
  // written out.
  std::string repo_id() const {
    auto repo = repo::identify(work_);
    if (!repo) throw std::runtime_error(repo.error().fmt_display());
    return repo.value().id;
  }
  state::State load_state() const {
    auto state = state::State::load(state_dir() / "hosts.json");
    if (!state) throw std::runtime_error(state.error().fmt_display());
    return std::move(state).value();
  }
};

TEST_F(DriftRun, CachedVersionsThatDifferGiveTheNoteAndTheReport) {
  write_file(work_ / "a.txt", "a\n");
  git("add -A");
  add_helper("h1");
  const std::string id = repo_id();
  // Taken once: the ages seeded below and the captured time expected in the report all derive from
  // this value, so 300 seconds back reads as 5m.
  const std::uint64_t now = state::now_unix_secs();
  state::State seeded;
  // h2 is in no configuration: its entry still counts for this repository.
  seeded.set_tool_versions("h1", id, now - 300, {{"cmake", "cmake version 3.28.3"}});
  // Differs from h1 in the major number, hence "3 vs 4" in the note. The h3 entry is the newest,
  // but belongs to another repository and must not show up as a 5.
  seeded.set_tool_versions("h2", id, now - 60, {{"cmake", "cmake version 4.0.1"}});
  seeded.set_tool_versions("h3", "another-repository", now, {{"cmake", "cmake version 5.0.0"}});
  ASSERT_TRUE(seeded.save(state_dir() / "hosts.json").ok());

  auto r = yarvo({"run", "--report", "r.json", "--", "true"});
  ASSERT_EQ(r.status, 0u) << r.err;
  // A run a few seconds late still reads five minutes.
  EXPECT_THAT(r.err, HasSubstr("yarvo: note: tool versions differ across your hosts: cmake 3.28.3 here (major: 3 vs "
                               "4) (cached by yarvo doctor 5m ago; builds may behave differently here)\n"));
  EXPECT_LT(r.err.find("tool versions differ"), r.err.find("yarvo: info: running on h1"));
  const std::string report = read_file(work_ / "r.json");
  // The report carries the whole version line and the capture time of h1, the host that ran the
  // job, where the note shortens the line to 3.28.3.
  EXPECT_THAT(report, HasSubstr("  \"tool_versions\": {\n    \"source\": \"yarvo doctor cache\",\n    \"captured\": " +
                                std::to_string(now - 300) +
                                ",\n    \"versions\": {\n      \"cmake\": \"cmake version 3.28.3\"\n    }\n  }"));
  // Fresh versions: nothing was asked, nothing stored anew.
  EXPECT_EQ(load_state().tool_versions.at("h1").captured, now - 300);
}

// The same 3 against 4 difference as above, but stored under a foreign id, so even the entry of
// the host that runs the job must be ignored.
TEST_F(DriftRun, AnotherRepositorysVersionsGiveNeitherNoteNorReport) {
  write_file(work_ / "a.txt", "a\n");
  git("add -A");
  add_helper("h1");
  const std::uint64_t now = state::now_unix_secs();
  state::State seeded;
  seeded.set_tool_versions("h1", "another-repository", now - 300, {{"cmake", "cmake version 3.28.3"}});
  seeded.set_tool_versions("h2", "another-repository", now - 60, {{"cmake", "cmake version 4.0.1"}});
  ASSERT_TRUE(seeded.save(state_dir() / "hosts.json").ok());

  auto r = yarvo({"run", "--report", "r.json", "--", "true"});
  ASSERT_EQ(r.status, 0u) << r.err;
  EXPECT_EQ(r.err.find("tool versions differ"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(work_ / "r.json").find("tool_versions"), std::string::npos);
}

TEST_F(DriftRun, StaleHostsProbeStoresTheRealVersionLine) {
  write_file(work_ / "CMakeLists.txt", "cmake_minimum_required(VERSION 3.16)\nproject(p NONE)\n");
  git("add -A");
  auto& box = add_helper("h1");
  const auto cmake = box.run("cmake --version | head -n 1");
  // The pipeline's status is that of head, so a missing cmake shows as empty output rather than as
  // a failure.
  if (cmake.status != 0 || cmake.out.empty()) GTEST_SKIP() << "the helper has no cmake on its PATH";
  const std::string line = cmake.out.substr(0, cmake.out.find('\n'));

  // Read before the run, so a captured time at or above it can only come from this run's probe.
  const std::uint64_t before = state::now_unix_secs();
  auto r = yarvo({"run", "--", "true"});
  ASSERT_EQ(r.status, 0u) << r.err;
  const state::State stored = load_state();
  ASSERT_EQ(stored.tool_versions.count("h1"), 1u) << read_file(state_dir() / "hosts.json");
  const auto& entry = stored.tool_versions.at("h1");
  EXPECT_EQ(entry.repo, repo_id());
  EXPECT_GE(entry.captured, before);
  EXPECT_EQ(entry.versions.at("cmake"), line);
  // The request itself never reaches the file.
  EXPECT_EQ(read_file(state_dir() / "hosts.json").find("pending"), std::string::npos);

  // Fresh now: the next run stores nothing new.
  state::State aged = stored;
  // Only the version text changes and the captured time stays, so the entry still counts as fresh.
  // A new probe would overwrite the made-up 1.0 with the real line; its survival shows that none
  // was stored.
  aged.tool_versions.at("h1").versions["cmake"] = "cmake version 1.0";
  ASSERT_TRUE(aged.save(state_dir() / "hosts.json").ok());
  r = yarvo({"run", "--", "true"});
  ASSERT_EQ(r.status, 0u) << r.err;
  EXPECT_EQ(load_state().tool_versions.at("h1").versions.at("cmake"), "cmake version 1.0");
}

}  // namespace
}  // namespace yarvo
