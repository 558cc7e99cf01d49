// Planning on real files: each change is applied and reverted through this
// machine's operations, and the file must come back byte for byte.
#include <gtest/gtest.h>

#include <functional>

#include "journal/local.hpp"
#include "journal/plan.hpp"
#include "support/process.hpp"

namespace yarvo::journal {
namespace {

using yarvo::testing::TempDir;
using yarvo::testing::read_file;
using yarvo::testing::write_file;

// One row of the round trip. start is both the text the file begins with and the text the revert
// has to bring back, while prior is the record that planning the change must produce.
struct RoundTrip {
  std::string name;
  std::optional<std::string> start;  // none: no file
  std::function<Change(const std::filesystem::path&)> change;
  // Tells what the apply had to add besides the change itself, so that the revert can take out
  // exactly that. For EnsureLine on an unterminated a, the second flag, fixed_newline, is true: a
  // newline was put after a, and removing just the line x would leave that newline behind.
  Prior prior;
  std::string after;
};

// Whole lines are compared: x followed by a carriage return, from a CRLF file, is not x. With the
// marker # m the line looked for and written is "x # m", so a plain x does not satisfy it.
Change line(const std::filesystem::path& p, std::string text, std::string marker = "") {
  return change::EnsureLine{p, std::move(text), std::move(marker)};
}
Change ini(const std::filesystem::path& p, std::string section, std::string key, std::string value) {
  return change::SetIniKey{p, std::move(section), std::move(key), std::move(value)};
}

// nullopt stands for an absent file, so a file that the revert should have deleted is not mistaken
// for an empty one.
std::optional<std::string> file_text(const std::filesystem::path& path) {
  if (!std::filesystem::exists(path)) return std::nullopt;
  return read_file(path);
}

TEST(PlanRoundTrip, ApplyThenRevertGivesTheStartBack) {
  // The flags of IniInserted are created_file, created_section, added_blank and fixed_newline. A
  // new section after an unterminated a=1 sets the last three: the line is ended, a blank line
  // added, then the header. After text that ends in a blank line no other is added, and a missing
  // file has nothing to set apart. A new key goes after the section's last line that is not blank.
  // Section and key match in any case, and a replaced line is kept whole, because its spacing and
  // case could not be rebuilt from the new one.
  const RoundTrip cases[] = {
      {"line into missing file", std::nullopt, [](auto p) { return line(p, "x"); }, prior::Line{true, false}, "x\n"},
      {"line after unterminated", "a", [](auto p) { return line(p, "x"); }, prior::Line{false, true}, "a\nx\n"},
      {"line after terminated", "a\n", [](auto p) { return line(p, "x"); }, prior::Line{false, false}, "a\nx\n"},
      {"crlf line is another line", "a\r\nx\r\n", [](auto p) { return line(p, "x"); }, prior::Line{false, false},
       "a\r\nx\r\nx\n"},
      {"marker makes the line", "x\n", [](auto p) { return line(p, "x", "# m"); }, prior::Line{false, false},
       "x\nx # m\n"},
      {"write into missing file", std::nullopt, [](auto p) { return Change{change::WriteFile{p, "new\n"}}; },
       prior::File{std::nullopt}, "new\n"},
      {"write over old text", "old", [](auto p) { return Change{change::WriteFile{p, "new"}}; }, prior::File{"old"},
       "new"},
      {"ini replace any case", "[s]\nK = v\n", [](auto p) { return ini(p, "S", "k", "w"); },
       prior::IniReplaced{"K = v"}, "[s]\nk=w\n"},
      {"ini new section after unterminated", "a=1", [](auto p) { return ini(p, "s", "k", "v"); },
       prior::IniInserted{false, true, true, true}, "a=1\n\n[s]\nk=v\n"},
      {"ini new section after blank", "x\n\n", [](auto p) { return ini(p, "s", "k", "v"); },
       prior::IniInserted{false, true, false, false}, "x\n\n[s]\nk=v\n"},
      {"ini into missing file", std::nullopt, [](auto p) { return ini(p, "s", "k", "v"); },
       prior::IniInserted{true, true, false, false}, "[s]\nk=v\n"},
      {"ini key before trailing blanks", "[s]\na=1\n\n\n[t]\n", [](auto p) { return ini(p, "s", "k", "v"); },
       prior::IniInserted{false, false, false, false}, "[s]\na=1\nk=v\n\n\n[t]\n"},
      {"ini key after comment", "[S]\n# comment\n\n", [](auto p) { return ini(p, "s", "k", "v"); },
       prior::IniInserted{false, false, false, false}, "[S]\n# comment\nk=v\n\n"},
      {"ini key at unterminated end", "[s]\na=1", [](auto p) { return ini(p, "s", "k", "v"); },
       prior::IniInserted{false, false, false, true}, "[s]\na=1\nk=v\n"},
      {"ini empty value", "a\n", [](auto p) { return ini(p, "s", "k", ""); },
       prior::IniInserted{false, true, true, false}, "a\n\n[s]\nk=\n"},
      {"ini only first of two headers", "[s]\n[s]\n", [](auto p) { return ini(p, "s", "k", "v"); },
       prior::IniInserted{false, false, false, false}, "[s]\nk=v\n[s]\n"},
  };
  LocalSystem system;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.path() / "f";
    if (c.start) write_file(path, *c.start);
    const Change change = c.change(path);
    auto planned = plan::plan_apply_local(change, system);
    ASSERT_TRUE(planned) << planned.error().display();
    EXPECT_EQ(debug(planned.value().prior), debug(c.prior));
    ASSERT_TRUE(plan::execute_ops_local(planned.value().ops, system));
    EXPECT_EQ(file_text(path), std::optional<std::string>(c.after));

    // Planned from the changed file. Any other answer would mean that a repeated apply edits
    // again, for example a, x, x instead of a, x.
    auto again = plan::plan_apply_local(change, system);
    ASSERT_TRUE(again);
    EXPECT_EQ(again.value().prior, Prior(prior::Noop{})) << "a second apply finds the change in place";

    // Uses the first prior, not the Noop of the second plan: an entry with a Noop prior has
    // nothing to revert. The last field is reverted.
    auto revert = plan::plan_revert_local(Entry{change, planned.value().prior, false}, system);
    ASSERT_TRUE(revert) << revert.error().display();
    EXPECT_EQ(revert.value().outcome, RevertOutcome(outcome::Restored{}));
    ASSERT_TRUE(plan::execute_ops_local(revert.value().ops, system));
    EXPECT_EQ(file_text(path), c.start);
  }
}

TEST(PlanRoundTrip, AlreadyInPlaceIsNoop) {
  LocalSystem system;
  TempDir dir;
  const auto path = dir.path() / "f";
  // Spaces around K and v, and the case of the section and key names, do not count as differences,
  // so the ini change below finds its value in place.
  write_file(path, "[s]\n K = v \nx\n");
  for (const Change& change : {ini(path, "S", "k", "v"), line(path, "x"),
                               Change{change::WriteFile{path, "[s]\n K = v \nx\n"}}}) {
    auto planned = plan::plan_apply_local(change, system);
    ASSERT_TRUE(planned);
    EXPECT_EQ(planned.value(), (plan::Planned{prior::Noop{}, {}})) << debug(change);
  }
}

// No apply runs for the rows: each writes the text as it is found later, pairs the change with a
// prior made by hand and plans the revert.
TEST(PlanRoundTrip, RevertEditsOnlyWhatTheChangeLeft) {
  LocalSystem system;
  TempDir dir;
  const auto path = dir.path() / "f";
  struct Case {
    std::string name;
    std::string now;
    Change change;
    Prior prior;
    RevertOutcome outcome;
    std::optional<std::string> after;
  };
  // Of two equal lines the last goes, since the apply appends at the end. In a, x, b the newline
  // after a came from the change, but b now follows and needs it, so it stays; likewise a created
  // file or section stays once it holds something else. For WriteFile three texts are told apart:
  // the written one is replaced by the prior, the prior one gives Noop, and other text is left
  // alone. An ini key is taken out only while it still has the written value.
  const Case cases[] = {
      {"last of two equal lines goes", "x\na\nx\n", line(path, "x"), prior::Line{false, false},
       outcome::Restored{}, "x\na\n"},
      {"fixed newline kept when lines follow", "a\nx\nb\n", line(path, "x"), prior::Line{false, true},
       outcome::Restored{}, "a\nb\n"},
      {"created file kept with other lines", "x\nb\n", line(path, "x"), prior::Line{true, false},
       outcome::Restored{}, "b\n"},
      {"line gone", "a\n", line(path, "x"), prior::Line{false, false}, outcome::LeftAlone{"line is no longer present"},
       "a\n"},
      {"file edited", "other", Change{change::WriteFile{path, "new"}}, prior::File{"old"},
       outcome::LeftAlone{"file no longer holds the written contents"}, "other"},
      {"file already back to its prior text", "old", Change{change::WriteFile{path, "new"}}, prior::File{"old"},
       outcome::Noop{}, "old"},
      {"written file still holds the write", "new", Change{change::WriteFile{path, "new"}}, prior::File{"old"},
       outcome::Restored{}, "old"},
      {"created file edited", "other", Change{change::WriteFile{path, "new"}}, prior::File{std::nullopt},
       outcome::LeftAlone{"file no longer holds the written contents"}, "other"},
      {"section gone", "a=1\n", ini(path, "s", "k", "v"), prior::IniInserted{},
       outcome::LeftAlone{"section is gone"}, "a=1\n"},
      {"key gone", "[s]\n", ini(path, "s", "k", "v"), prior::IniInserted{}, outcome::LeftAlone{"key is gone"},
       "[s]\n"},
      {"key changed", "[s]\nk=w\n", ini(path, "s", "k", "v"), prior::IniInserted{},
       outcome::LeftAlone{"key changed since install"}, "[s]\nk=w\n"},
      {"section kept when another key joined", "a\n\n[s]\nk=v\nj=1\n", ini(path, "s", "k", "v"),
       prior::IniInserted{false, true, true, false}, outcome::Restored{}, "a\n\n[s]\nj=1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.now);
    auto revert = plan::plan_revert_local(Entry{c.change, c.prior, false}, system);
    ASSERT_TRUE(revert) << revert.error().display();
    EXPECT_EQ(revert.value().outcome, c.outcome);
    // Run for LeftAlone and Noop as well, where after equals now: those plans must not change the
    // file.
    ASSERT_TRUE(plan::execute_ops_local(revert.value().ops, system));
    EXPECT_EQ(file_text(path), c.after);
  }
  std::filesystem::remove(path);
  for (const Change& change : {line(path, "x"), ini(path, "s", "k", "v")}) {
    // The prior has to fit the kind of change, as a mismatched pair is refused with an error
    // instead of giving an outcome. Wrapping one side in Prior lets both branches share a type.
    const Prior prior = std::holds_alternative<change::EnsureLine>(change) ? Prior(prior::Line{}) : prior::IniInserted{};
    auto revert = plan::plan_revert_local(Entry{change, prior, false}, system);
    ASSERT_TRUE(revert);
    EXPECT_EQ(revert.value().outcome, RevertOutcome(outcome::LeftAlone{"file is gone"}));
  }
  // A file the change created and that is gone again is as it was before.
  auto created = plan::plan_revert_local(Entry{change::WriteFile{path, "new"}, prior::File{std::nullopt}, false}, system);
  ASSERT_TRUE(created);
  EXPECT_EQ(created.value(), (plan::RevertPlan{outcome::Noop{}, {}}));
  // One that existed before and is gone now is not.
  auto removed = plan::plan_revert_local(Entry{change::WriteFile{path, "new"}, prior::File{"old"}, false}, system);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed.value().outcome, RevertOutcome(outcome::LeftAlone{"file no longer holds the written contents"}));
}

// The mode and ACL rows name a path that does not exist, so an answer about the platform rather
// than a missing file shows that the path was not looked at first.
TEST(PlanRoundTrip, RefusalsComeBeforeAnyRead) {
  LocalSystem system;
  TempDir dir;
  struct Case {
    Change change;
    std::string display;
  };
  // A list entry may not contain its separator, since it would read back as two entries; "a€b"
  // with the separator € tests this with a character of three bytes. The registry root hkcu in
  // lower case is not recognised.
  const Case cases[] = {
      {line(dir.path() / "f", "a\nb"), "invalid change: line or marker contains a newline"},
      {line(dir.path() / "f", "a", "m\n"), "invalid change: line or marker contains a newline"},
      {ini(dir.path() / "f", "", "k", "v"), "invalid change: ini section, key or value is empty or contains a newline"},
      {ini(dir.path() / "f", "s", "", "v"), "invalid change: ini section, key or value is empty or contains a newline"},
      {ini(dir.path() / "f", "s", "k", "v\n"), "invalid change: ini section, key or value is empty or contains a newline"},
      {change::EnsureListEntry{"V", "", U';', ListPosition::Back},
       "invalid change: list entry is empty or contains the separator"},
      {change::EnsureListEntry{"V", "a€b", U'€', ListPosition::Back},
       "invalid change: list entry is empty or contains the separator"},
      {change::SetUnixMode{dir.path() / "missing", 448}, "unsupported on this platform: unix modes"},
      {change::SetAcl{dir.path() / "missing", "D:"}, "unsupported on this platform: ACLs"},
      {change::EnsureResource{ResourceKind::PinnedTool, "t", "s"}, "unsupported on this platform: external resources"},
      {change::EnsureRegKey{"hkcu\\Software"}, "invalid state: unknown registry root in hkcu\\Software"},
  };
  for (const auto& c : cases) {
    auto planned = plan::plan_apply_local(c.change, system);
    ASSERT_FALSE(planned) << debug(c.change);
    EXPECT_EQ(planned.error().display(), c.display);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "f"));
}

TEST(PlanRoundTrip, EnsureDirCollectsEveryMissingLevelOutermostFirst) {
  LocalSystem system;
  TempDir dir;
  auto planned = plan::plan_apply_local(change::EnsureDir{dir.path() / "a/b/c"}, system);
  ASSERT_TRUE(planned);
  // Outermost first, because CreateDir fails when its parent is missing. The prior names these
  // three levels and not dir itself, which records which directories the change made.
  const std::vector<std::filesystem::path> levels{dir.path() / "a", dir.path() / "a/b", dir.path() / "a/b/c"};
  EXPECT_EQ(planned.value().prior, Prior(prior::DirsCreated{levels}));
  EXPECT_EQ(planned.value().ops,
            (std::vector<Op>{op::CreateDir{levels[0]}, op::CreateDir{levels[1]}, op::CreateDir{levels[2]}}));
  auto existing = plan::plan_apply_local(change::EnsureDir{dir.path()}, system);
  ASSERT_TRUE(existing);
  EXPECT_EQ(existing.value().prior, Prior(prior::Noop{}));

  // A file in the way is collected; its CreateDir fails when executed.
  write_file(dir.path() / "file", "x");
  auto blocked = plan::plan_apply_local(change::EnsureDir{dir.path() / "file/sub"}, system);
  ASSERT_TRUE(blocked);
  // file exists but is not a directory, so the walk counts it as missing and goes on up to the
  // first parent that is one.
  EXPECT_EQ(blocked.value().prior, Prior(prior::DirsCreated{{dir.path() / "file", dir.path() / "file/sub"}}));
  auto executed = plan::execute_ops_local(blocked.value().ops, system);
  ASSERT_FALSE(executed);
  EXPECT_NE(executed.error().get_if<SystemError>()->get_if<SystemError::Io>(), nullptr);

  // The walk up a relative path ends at its first component. The plan is not executed, so the
  // working directory stays as it is.
  auto relative = plan::plan_apply_local(change::EnsureDir{"yarvo-no-such-dir/x"}, system);
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative.value().prior,
            Prior(prior::DirsCreated{{"yarvo-no-such-dir", "yarvo-no-such-dir/x"}}));
}

// Planning checks the digest against both files: a destination that already has it is a Noop, one
// with other content is refused, and so is a source without it.
TEST(PlanRoundTrip, InstallFileChecksBothDigests) {
  LocalSystem system;
  TempDir dir;
  write_file(dir.path() / "src", "payload");
  const std::string digest = system.file_sha256(dir.path() / "src").value().value();
  const change::InstallFile install{dir.path() / "dst", dir.path() / "src", digest};

  auto planned = plan::plan_apply_local(install, system);
  ASSERT_TRUE(planned);
  // FileInstalled carries no data: an existing destination is either already right or refused, so
  // there is no old content to record.
  EXPECT_EQ(planned.value(), (plan::Planned{prior::FileInstalled{}, {op::CopyFile{dir.path() / "src", dir.path() / "dst"}}}));
  ASSERT_TRUE(plan::execute_ops_local(planned.value().ops, system));
  EXPECT_EQ(read_file(dir.path() / "dst"), "payload");
  EXPECT_EQ(plan::plan_apply_local(install, system).value().prior, Prior(prior::Noop{}));

  write_file(dir.path() / "dst", "other");
  auto refused = plan::plan_apply_local(install, system);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "invalid state: " + (dir.path() / "dst").string() + " exists with different content; refusing to overwrite it");
  EXPECT_EQ(read_file(dir.path() / "dst"), "other");
  // The revert checks the digest too, so a file that was changed since the install is not deleted.
  auto left = plan::plan_revert_local(Entry{install, prior::FileInstalled{}, false}, system);
  EXPECT_EQ(left.value().outcome, RevertOutcome(outcome::LeftAlone{"file no longer holds the installed content"}));

  // A source that is not the named content is never installed.
  std::filesystem::remove(dir.path() / "dst");
  // dst is gone by now, so the refusal can come only from the source, whose text no longer has the
  // digest taken at the start.
  write_file(dir.path() / "src", "tampered");
  auto tampered = plan::plan_apply_local(install, system);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().display(),
            "invalid state: " + (dir.path() / "src").string() + " does not match the expected digest; not installing it");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "dst"));
}

TEST(PlanRoundTrip, MismatchedPriorAndActionsAreNotReverted) {
  LocalSystem system;
  // A File prior says nothing about how to take out a line, so the pair is an error and not an
  // outcome. The message shows both in their debug form.
  auto mismatch = plan::plan_revert_local(Entry{line("/f", "x"), prior::File{"a"}, false}, system);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().display(),
            "invalid change: entry prior File { contents: Some(\"a\") } does not match change EnsureLine { path: "
            "\"/f\", line: \"x\", marker: \"\" }");
  // noop goes with every kind and is checked first.
  auto noop = plan::plan_revert_local(
      Entry{change::Action{ActionKind::RunFix, "t", "h", "r", std::nullopt}, prior::Noop{}, false}, system);
  EXPECT_EQ(noop.value().outcome, RevertOutcome(outcome::Noop{}));

  struct Case {
    Change change;
    Prior prior;
    RevertOutcome outcome;
  };
  // The text names what was done, the host, the target and the reason. With an undo command it
  // ends in how to take the action back, with nullopt it says that it cannot be undone. Modes and
  // ACLs are unsupported here, yet their revert is LeftAlone and not an error.
  const Case cases[] = {
      {change::Action{ActionKind::ShutdownWsl, "Ubuntu", "alpha", "free memory", "wsl -d Ubuntu"}, prior::Action{1},
       outcome::NotReversible{"shut down WSL on alpha (Ubuntu; free memory): to take it back: wsl -d Ubuntu"}},
      {change::Action{ActionKind::RunFix, "t", "h", "r", std::nullopt}, prior::Action{1},
       outcome::NotReversible{"ran a fix command on h (t; r): it cannot be undone"}},
      {change::SetUnixMode{"/k", 448}, prior::Mode{420}, outcome::LeftAlone{"mode changed since install"}},
      {change::SetAcl{"/k", "D:"}, prior::Acl{"D:x"}, outcome::LeftAlone{"ACL changed since install"}},
  };
  for (const auto& c : cases) {
    auto revert = plan::plan_revert_local(Entry{c.change, c.prior, false}, system);
    ASSERT_TRUE(revert) << debug(c.change);
    EXPECT_EQ(revert.value(), (plan::RevertPlan{c.outcome, {}}));
  }
}

TEST(PlanRoundTrip, ListEntriesGoFrontOrBackAndComeOutAgain) {
  struct Case {
    std::optional<std::string> start;
    ListPosition position;
    std::string after;
    // True when the variable did not exist, so that the revert removes it instead of leaving it
    // behind.
    bool created_var;
  };
  // c is added with one separator and the rest of the value is kept as it was: a;;b becomes
  // a;;b;c, with its empty element still there. An unset variable becomes c alone, without a
  // separator.
  const Case cases[] = {
      {"a;b", ListPosition::Front, "c;a;b", false},
      {"a;b", ListPosition::Back, "a;b;c", false},
      {"a;;b", ListPosition::Back, "a;;b;c", false},
      {"", ListPosition::Front, "c", false},
      {std::nullopt, ListPosition::Back, "c", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start.value_or("(unset)"));
    // A fresh registry in memory for each row keeps the real user environment untouched. It is
    // declared before system, which is given it, so it outlives system.
    local_windows::MemoryRegistry registry;
    LocalSystem system(registry, default_runner());
    if (c.start) {
      ASSERT_TRUE(system.set_user_var("V", *c.start));
    }
    const Change change = change::EnsureListEntry{"V", "c", U';', c.position};
    auto planned = plan::plan_apply_local(change, system);
    ASSERT_TRUE(planned);
    EXPECT_EQ(planned.value(), (plan::Planned{prior::ListEntry{c.created_var}, {op::SetVar{"V", c.after}}}));
    ASSERT_TRUE(plan::execute_ops_local(planned.value().ops, system));
    auto revert = plan::plan_revert_local(Entry{change, planned.value().prior, false}, system);
    ASSERT_TRUE(revert);
    ASSERT_TRUE(plan::execute_ops_local(revert.value().ops, system));
    EXPECT_EQ(system.read_user_var("V").value(), c.start);
  }
}

}  // namespace
}  // namespace yarvo::journal
