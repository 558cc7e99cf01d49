/*
 * Pins down the error types: their display and debug texts, the conversion of a SystemError into a
 * JournalError, and how ApplyError ties an error to a journal and the index of the failed change.
 * It also checks which error codes count as "not found". Texts are compared in full, so a change
 * of wording shows up here.
 */
#include "journal/error.hpp"

#include <gtest/gtest.h>

#include "journal/apply.hpp"
#include "journal/records.hpp"

namespace yarvo::journal {
namespace {

TEST(JournalErrors, DisplayTexts) {
  const std::error_code enoent = std::make_error_code(std::errc::no_such_file_or_directory);
  struct Case {
    JournalError error;
    std::string display;
  };
  // The first five errors are SystemErrors converted on the way into the table, and their texts
  // gain no prefix. JournalError's own Io does say "journal", which tells the two i/o errors
  // apart. The system's message is taken from enoent because its wording depends on the platform.
  const Case cases[] = {
      {SystemError::NotFound{"/a/b"}, "not found: /a/b"},
      {SystemError::Unsupported{"unix modes"}, "unsupported on this platform: unix modes"},
      {SystemError::InvalidState{"/d is not empty"}, "invalid state: /d is not empty"},
      {SystemError::Command{"ssh", "exit 255"}, "command failed: ssh: exit 255"},
      {SystemError::Io{"/x/y", enoent}, "i/o error on /x/y: " + enoent.message()},
      {JournalError::Invalid{"line or marker contains a newline"},
       "invalid change: line or marker contains a newline"},
      {JournalError::Io{"/c/changes.json", enoent}, "journal i/o error on /c/changes.json: " + enoent.message()},
      {JournalError::Json{"missing field `id`"}, "journal json error: missing field `id`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.display);
}

TEST(JournalErrors, SystemErrorPassesThroughUnchanged) {
  const SystemError system = SystemError::Unsupported{"unix modes"};
  const JournalError wrapped = system;
  EXPECT_EQ(wrapped.display(), "unsupported on this platform: unix modes");
  // The conversion keeps the original as an alternative that can be read back, not just its text.
  ASSERT_NE(wrapped.get_if<SystemError>(), nullptr);
  EXPECT_EQ(*wrapped.get_if<SystemError>(), system);
}

TEST(JournalErrors, DebugFormsNameVariantsAndFields) {
  // Quotes inside a string are escaped, so a"b prints as a\"b. Variants with one field print like
  // a call; those with several name their fields in braces.
  EXPECT_EQ(SystemError(SystemError::NotFound{"a\"b"}).debug(), "NotFound(\"a\\\"b\")");
  EXPECT_EQ(SystemError(SystemError::Command{"w", "d"}).debug(), "Command { what: \"w\", detail: \"d\" }");
  const std::string io = SystemError(SystemError::Io{"/p", windows_error(5)}).debug();
  EXPECT_EQ(io, "Io { path: \"/p\", source: Os { code: 5, category: \"windows\", message: \"Access is denied.\" } }");
  // Unlike the display text, the debug form shows the wrapping, as System(...).
  EXPECT_EQ(JournalError(SystemError::Unsupported{"ACLs"}).debug(), "System(Unsupported(\"ACLs\"))");
  EXPECT_EQ(JournalError(JournalError::Invalid{"x"}).debug(), "Invalid(\"x\")");
  EXPECT_EQ(JournalError(JournalError::Json{"y"}).debug(), "Json(\"y\")");
}

TEST(JournalErrors, ApplyErrorShowsIndexAndCarriesTheJournal) {
  Journal journal;
  journal.id = "1-2-3";
  journal.entries.push_back({change::EnsureDir{"/t"}, prior::Noop{}, false});
  // The index is stored as given and not checked against the journal: it is 2 here although the
  // journal has one entry.
  ApplyError error(SystemError::Unsupported{"registry on a remote host"}, journal, 2);
  EXPECT_EQ(error.display(), "change 2 failed: unsupported on this platform: registry on a remote host");
  EXPECT_EQ(error.index(), 2u);

  const ApplyError copy = error;  // a deep copy: the journals are independent
  error.journal().entries.clear();
  EXPECT_EQ(copy.journal(), journal);
  EXPECT_TRUE(error.journal().entries.empty());
  EXPECT_EQ(copy.debug(), "ApplyError { error: System(Unsupported(\"registry on a remote host\")), journal: "
                               "Journal { id: \"1-2-3\", created_unix_secs: 0, entries: [Entry { change: EnsureDir { "
                               "path: \"/t\" }, prior: Noop, reverted: false }] }, index: 2 }");
  // take_journal is called on a temporary made from copy, so taking the journal out leaves copy
  // itself intact.
  EXPECT_EQ(std::move(ApplyError(copy)).take_journal(), journal);
}

TEST(JournalErrors, WindowsCodesHaveTheirOwnTextsAndClasses) {
  // These messages can be compared literally on any host because windows_error supplies its own
  // texts rather than asking the platform.
  EXPECT_EQ(windows_error(5).message(), "Access is denied.");
  EXPECT_EQ(windows_error(2).message(), "The system cannot find the file specified.");
  for (int code : {2, 3, 15, 53, 67}) EXPECT_TRUE(is_not_found(windows_error(code))) << code;
  for (int code : {5, 145, 222}) EXPECT_FALSE(is_not_found(windows_error(code))) << code;
  EXPECT_TRUE(is_not_found(std::make_error_code(std::errc::no_such_file_or_directory)));
  // A path that runs through a plain file cannot name anything, so this code counts as not found
  // too, unlike a refused permission.
  EXPECT_TRUE(is_not_found(std::make_error_code(std::errc::not_a_directory)));
  EXPECT_FALSE(is_not_found(std::make_error_code(std::errc::permission_denied)));
}

}  // namespace
}  // namespace yarvo::journal
