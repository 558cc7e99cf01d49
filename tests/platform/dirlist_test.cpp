#include "platform/dirlist.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/process.hpp"

namespace yarvo::platform {
namespace {

namespace fs = std::filesystem;

// A scripted listing: "!" stands for an entry the system could not read.
std::vector<std::string> collect(const std::vector<std::string>& script) {
  std::size_t at = 0;
  auto names = collect_names([&]() -> DirStep {
    if (at == script.size()) return {};
    const std::string& item = script[at++];
    if (item == "!") return {DirStep::Kind::Error, {}, std::make_error_code(std::errc::io_error)};
    return {DirStep::Kind::Name, fs::path(item), {}};
  });
  std::vector<std::string> out;
  for (const auto& name : names) out.push_back(name.string());
  return out;
}

TEST(DirList, ErrorsArePassedOverAndTheListingGoesOn) {
  struct Row {
    std::vector<std::string> script;
    std::vector<std::string> names;
  };
  const std::string bad = "!";
  const std::vector<Row> rows = {
      {{}, {}},
      {{"a", "b"}, {"a", "b"}},
      {{bad, "a", bad, bad, "b", bad}, {"a", "b"}},
      // Errors in a row up to the cap are passed over; the count starts
      // again after each name.
      {{bad, bad, bad, bad, bad, bad, bad, "a", bad, bad, bad, bad, bad, bad, bad, "b"}, {"a", "b"}},
      // A stream that keeps failing ends the listing instead of spinning.
      {{"a", bad, bad, bad, bad, bad, bad, bad, bad, "never"}, {"a"}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(collect(row.script), row.names) << ::testing::PrintToString(row.script);
  }
}

TEST(DirList, ListsEveryEntryButTheDotsAndNothingForAMissingDirectory) {
  testing::TempDir tmp;
  for (const char* name : {"one", "two.txt", "\xff-not-utf8"}) testing::write_file(tmp.path() / name, "");
  fs::create_directories(tmp.path() / "sub");
  std::vector<std::string> names;
  for (const auto& name : list_names(tmp.path())) names.push_back(name.string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"one", "sub", "two.txt", "\xff-not-utf8"}));
  EXPECT_TRUE(list_names(tmp.path() / "missing").empty());
}

}  // namespace
}  // namespace yarvo::platform
