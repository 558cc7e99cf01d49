// Which change-log entries an undo settles as the finishing step's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sshsetup/undo.hpp"

namespace yarvo::sshsetup {
namespace {

namespace fs = std::filesystem;

TEST(SshUndoFinishingEntries, OnlyTheFinishingStepsOwnWritesBackToBack) {
  const fs::path cfg = "/c/config.toml";
  const fs::path kh = "/c/known_hosts";
  const auto write = [](const fs::path& path) {
    return journal::Entry{journal::change::WriteFile{path, "x"}, journal::prior::File{std::nullopt}, false};
  };
  const journal::Entry action{journal::change::Action{journal::ActionKind::RunFix, "t", "h", "r", std::nullopt},
                              journal::prior::Action{1}, false};
  const journal::Entry cfg_w = write(cfg), kh_w = write(kh), other = write("/c/other");
  struct Case {
    const char* name;
    std::vector<journal::Entry> entries;
    std::size_t from;
    bool host_added, identity_set;
    std::size_t end;
  };
  const std::vector<Case> cases = {
      {"added host: pin, config, then a fix", {kh_w, cfg_w, action}, 0, true, false, 2},
      {"added host: old pin dropped first", {action, kh_w, kh_w, cfg_w}, 1, true, false, 4},
      {"a later host add stays", {kh_w, cfg_w, kh_w, cfg_w}, 0, true, false, 2},
      {"identity set: one config write", {cfg_w, cfg_w}, 0, false, true, 1},
      {"neither flag: nothing", {cfg_w}, 0, false, false, 0},
      {"something else at the start", {action, kh_w, cfg_w}, 0, true, false, 0},
      {"another file", {other, cfg_w}, 0, false, true, 0},
      {"past the end", {cfg_w}, 3, false, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    journal::Journal log;
    log.entries = c.entries;
    EXPECT_EQ(finishing_entries_end(log, c.from, cfg, kh, c.host_added, c.identity_set), c.end);
  }
}

}  // namespace
}  // namespace yarvo::sshsetup
