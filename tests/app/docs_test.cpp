// The pages that the tool's own texts send users to: every heading of
// docs/troubleshooting.md that a hint cites, and the README section that the
// bug-report warning names, must exist.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "support/process.hpp"
#include "run/verify.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using yarvo::testing::read_file;

// The headings ("## Title") of a Markdown page.
std::set<std::string> headings(const std::string& page) {
  std::set<std::string> out;
  const std::regex heading(R"(^## (.+)$)", std::regex::multiline);
  for (auto it = std::sregex_iterator(page.begin(), page.end(), heading); it != std::sregex_iterator(); ++it) {
    out.insert((*it)[1].str());
  }
  return out;
}

// Every `docs/troubleshooting.md, "TITLE"` in the sources, with adjacent
// string literals joined first, as the compiler joins them.
std::set<std::string> cited_headings() {
  std::set<std::string> out;
  const std::regex split_literal(R"("\s*\n\s*")");
  const std::regex citation(R"re(docs/troubleshooting\.md, \\"([^"\\]+)\\")re");
  for (const auto& entry : fs::recursive_directory_iterator(YARVO_SOURCE_DIR "/src")) {
    if (!entry.is_regular_file()) continue;
    const std::string source = std::regex_replace(read_file(entry.path()), split_literal, "");
    for (auto it = std::sregex_iterator(source.begin(), source.end(), citation); it != std::sregex_iterator(); ++it) {
      out.insert((*it)[1].str());
    }
  }
  return out;
}

TEST(Docs, EveryHeadingAHintCitesExists) {
  const auto cited = cited_headings();
  // The hints of a login refused, of a hidden helper and of the tool's own
  // hold-back all cite a section.
  EXPECT_GE(cited.size(), 3u);
  const auto present = headings(read_file(YARVO_SOURCE_DIR "/docs/troubleshooting.md"));
  for (const auto& title : cited) EXPECT_TRUE(present.contains(title)) << "missing section: " << title;
}

TEST(Docs, TheBugReportWarningNamesARealSection) {
  const std::string named(yarvo::run::issue_tracker);
  std::smatch match;
  ASSERT_TRUE(std::regex_search(named, match, std::regex(R"re("([^"]+)" section of yarvo's README\.md)re")));
  const auto present = headings(read_file(YARVO_SOURCE_DIR "/README.md"));
  EXPECT_TRUE(present.contains(match[1].str())) << match[1].str();
}

}  // namespace
