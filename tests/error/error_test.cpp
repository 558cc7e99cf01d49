/*
 * Pins the wording that users see for yarvo's errors, down to spaces and line breaks, so a change
 * of text in the error module has to be made here too. Most tests build an Error from one of its
 * variants or factory functions and compare `fmt_display()` with a literal. The host-not-found
 * tests go further, since that text is put together from a list of misses: a heading, a line for
 * each miss, then hints chosen by failure, source and address. The last tests cover the `debug()`
 * form and the Result type that carries either a value or an Error. The tests share no changing
 * state and can run in any order.
 */
#include "error/error.hpp"

#include "base/jsonstrict.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <tuple>
#include <vector>

namespace {

using yarvo::Error;
using yarvo::resolve::AddressSource;
using yarvo::resolve::Miss;
using yarvo::ssh::SshFailure;

// The system's own message for ENOENT, asked for at run time because its wording belongs to the C
// library and may differ between platforms.
std::string enoent_text() { return std::error_code(ENOENT, std::generic_category()).message(); }

// One row of the table below. `text` is the complete expected message, and `label` is what names
// the row when a check fails.
struct TextCase {
  const char* label;
  Error error;
  std::string text;
};

TEST(ErrorText, EveryVariantFillsItsTemplate) {
  // The io_path row passes a view of the first 11 characters of a longer literal, "/tmp/x.json"
  // out of "/tmp/x.json.tmp". The view has no terminating zero at its end, so code that treated it
  // as a C string would print the ".tmp" as well. An empty NoHost still prints the indent of its
  // reason line, hence the line of two spaces. The `true` in TranslationDoubt leaves no trace in
  // the text. HostNotFound is not in this table, as its text varies with the misses and has its
  // own tests below.
  const std::vector<TextCase> cases = {
      {"io", Error::io("read", ".", std::error_code(ENOENT, std::generic_category())),
       "cannot read .: " + enoent_text()},
      {"io_path", Error::io_path("rename", std::string_view("/tmp/x.json.tmp").substr(0, 11),
                                 std::error_code(ENOENT, std::generic_category())),
       "cannot rename /tmp/x.json: " + enoent_text()},
      {"journal",
       Error::Journal{"/c/changes.json",
                      yarvo::journal::JournalError(yarvo::journal::SystemError::Unsupported{"unix modes"})},
       "change log /c/changes.json: unsupported on this platform: unix modes"},
      {"too deep", Error::TooDeep{4, 4, "alpha > beta"},
       "yarvo is nested 4 deep (limit 4): alpha > beta; a command that calls yarvo recursively is refused here"},
      {"config", Error::Config{"/c/config.toml", "bad key"}, "config /c/config.toml: bad key"},
      {"state", Error::State{"/s/hosts.json", "expected value at line 1 column 1"},
       "state /s/hosts.json: expected value at line 1 column 1"},
      {"unknown host", Error::UnknownHost{"ghost"},
       "no host named `ghost` in the config; add it with `yarvo host add ghost`"},
      {"host add", Error::host_add("box", "no answer"), "cannot add host `box`: no answer"},
      {"git", Error::Git{"git ls-files failed: fatal: not a git repository"},
       "git ls-files failed: fatal: not a git repository"},
      {"ssh", Error::ssh("box", "seed changed"), "remote call to `box` failed: seed changed"},
      {"no host", Error::NoHost{{"alpha: busy", "beta: unreachable"}},
       "no usable host:\n  alpha: busy\n  beta: unreachable\n  next: `yarvo status` shows each host's state; "
       "`yarvo add NAME` adds another helper; `yarvo run --host local -- CMD` runs on this machine, and "
       "`[local] fallback = true` in the config does that automatically when no helper is reachable"},
      {"no host, no reasons", Error::NoHost{},
       "no usable host:\n  \n  next: `yarvo status` shows each host's state; `yarvo add NAME` adds another "
       "helper; `yarvo run --host local -- CMD` runs on this machine, and `[local] fallback = true` in the "
       "config does that automatically when no helper is reachable"},
      {"needs unmet", Error::NeedsUnmet{{"alpha: no gpu"}},
       "no host meets the requirements:\n  alpha: no gpu\n  next: `yarvo status` shows each host's hardware; "
       "relax --needs, or label/add a host that fits"},
      {"usage", Error::Usage{"give a command after `--`"}, "give a command after `--`"},
      {"translation doubt", Error::TranslationDoubt{"make", "windows", "no make on PATH", true},
       "`make` has no certain equivalent on this windows host (no make on PATH); yarvo does not run a guess. "
       "Name a program that host has, add a [translate] entry to yarvo.toml, or run on a host of this "
       "machine's OS"},
      {"not implemented", Error::NotImplemented{"changes undo"}, "`changes undo` is not implemented yet"},
  };
  // Each row is checked through the method and through the fmt formatter, so the two ways to print
  // an error cannot drift apart.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.fmt_display(), c.text) << c.label;
    EXPECT_EQ(fmt::format("{}", c.error), c.text) << c.label;
  }
}

TEST(ErrorText, PathsShowInvalidUtf8Replaced) {
  // The path is built from a std::string to keep the raw byte 0xFF, which can never occur in
  // UTF-8. The message shows U+FFFD in its place, the three bytes EF BF BD, and leaves the
  // characters around it alone.
  const Error e = Error::Config{std::filesystem::path(std::string("/c/b\xff.toml")), "x"};
  EXPECT_EQ(e.fmt_display(), "config /c/b\xEF\xBF\xBD.toml: x");
}

// Whatever kind of reason a factory takes, the message keeps the same "cannot add host" opening
// and differs just in what follows the colon.
TEST(ErrorText, HostAddReasonForms) {
  using yarvo::journal::JournalError;
  using yarvo::journal::SystemError;
  EXPECT_EQ(Error::host_add_json("box", yarvo::jsonstrict::ReadError{"expected `,`", 3, 14}).fmt_display(),
            "cannot add host `box`: expected `,` at line 3 column 14");
  EXPECT_EQ(Error::host_add_json("box", yarvo::jsonstrict::ReadError{"EOF while parsing", 0, 0}).fmt_display(),
            "cannot add host `box`: EOF while parsing");
  EXPECT_EQ(Error::host_add_text("box", "refused").fmt_display(), "cannot add host `box`: refused");
  std::string reason = "moved";
  EXPECT_EQ(Error::host_add_reason("box", std::move(reason)).fmt_display(), "cannot add host `box`: moved");
  // Here and in the next check the underlying error adds its own prefix, "invalid state: " or
  // "invalid change: ", between the host and the detail.
  EXPECT_EQ(Error::host_add_journal("box", SystemError::InvalidState{"ssh-keygen failed: x"}).fmt_display(),
            "cannot add host `box`: invalid state: ssh-keygen failed: x");
  EXPECT_EQ(Error::host_add_apply("box", JournalError::Invalid{"line or marker contains a newline"}).fmt_display(),
            "cannot add host `box`: invalid change: line or marker contains a newline");
}

TEST(ErrorText, HostNotFoundWithoutMissesHasTheFixedText) {
  // With no misses there is nothing to list, so the "; tried:" heading gives way to a fixed
  // explanation. Only the host's name is filled in; NAME.local is printed literally. Comparing the
  // whole text also proves that no hint tied to a failure class is added.
  const std::string text = Error(Error::HostNotFound{"ghost", {}}).fmt_display();
  EXPECT_EQ(text,
            "cannot reach host `ghost`: no address found for it (no cached address, no `address` in the config, "
            "and neither the name nor NAME.local resolved)\n"
            "  next: is it switched on, awake and on the same network? check with `yarvo status`\n"
            "  next: if it is on and nearby, this network may block name discovery (mDNS) between devices; give "
            "its address in the config (`address = \"192.0.2.10\"`) or use a network where devices can see each "
            "other (details in docs/troubleshooting.md, \"A network that hides the helpers\")");
}

TEST(ErrorText, HostNotFoundTriedLines) {
  // The misses show how each line picks its reason. Unreachable and AuthRefused print fixed words
  // and drop the detail. Throttled and Other print the detail when there is one ("held back for 4m
  // 10s", "exit 3") and fall back to fixed words when it is empty. The lines keep the order of the
  // list.
  const Error e = Error::HostNotFound{
      "box",
      {
          {"10.0.0.5", AddressSource::Cached, SshFailure::Unreachable, "ssh: connect: Connection refused"},
          {"box", AddressSource::Name, SshFailure::Throttled, "held back for 4m 10s"},
          {"box.local", AddressSource::Mdns, SshFailure::Throttled, ""},
          {"10.0.0.6", AddressSource::Configured, SshFailure::AuthRefused, "Permission denied (publickey)"},
          {"10.0.0.7", AddressSource::WindowsMdns, SshFailure::Other, "exit 3"},
          {"10.0.0.8", AddressSource::Interop, SshFailure::Other, ""},
      }};
  const std::string text = e.fmt_display();
  // Runs from the heading into the middle of the login hint. No "is it switched on" hint stands
  // before it, because not all of the misses are Unreachable.
  const std::string head =
      "cannot reach host `box`; tried:\n"
      "  10.0.0.5 (cached): unreachable\n"
      "  box (dns): held back for 4m 10s\n"
      "  box.local (mdns): not tried (failed-login limit)\n"
      "  10.0.0.6 (configured): key authentication refused\n"
      "  10.0.0.7 (windows-mdns): exit 3\n"
      "  10.0.0.8 (this machine's Windows side): ssh failed\n"
      "  next: set up key login: `yarvo add NAME` (asks for its password once)\n"
      "  next: Permission denied means the helper refused the login; the usual causes, with a check on the "
      "helper for each:\n"
      "    - no password is set for USER (common with automatic login): `passwd -S USER` shows NP, and sshd "
      "never accepts an empty password; add yarvo's key by hand (`yarvo add NAME --no-password` prints the "
      "commands) or set one with `passwd`\n";
  EXPECT_EQ(text.substr(0, head.size()), head);
  // The search string spans the end of the login hint and the start of the throttled one, so it is
  // found only if the second follows the first directly.
  EXPECT_NE(text.find("    details: docs/troubleshooting.md, \"yarvo add says Permission denied\"\n"
                      "  next: yarvo counts the failed logins"),
            std::string::npos);
}

// A host that answered and closed every connection at the key exchange is
// up: the text says what happened, never that it cannot be reached; one
// address that did not answer at all keeps "cannot reach".
TEST(ErrorText, HostNotFoundSaysWhenSshdClosedTheConnectionAtTheKeyExchange) {
  const Miss closed{"10.0.0.5", AddressSource::Cached, SshFailure::ClosedAtKeyExchange,
                    "kex_exchange_identification: Connection closed by remote host"};
  // Every miss is a closed connection, so the heading says the host answered. The raw ssh detail
  // is replaced by fixed words in the tried line.
  EXPECT_EQ(Error(Error::HostNotFound{"nd", {closed}}).fmt_display(),
            "host `nd` answered but closed every connection during key exchange; tried:\n"
            "  10.0.0.5 (cached): closed the connection during key exchange\n"
            "  next: the helper's sshd closed the connection during key exchange, before any login, as it does "
            "when too many connections arrive at once (MaxStartups in its sshd_config); yarvo tried again a few "
            "times. Run again in a moment, or raise MaxStartups on the helper (`MaxStartups 100:30:200` in "
            "/etc/ssh/sshd_config, then reload sshd). A port forwarded to WSL closes connections the same way while "
            "WSL is stopped");
  // A single Unreachable miss beside the closed one is enough to bring back the "cannot reach"
  // heading.
  const std::string mixed =
      Error(Error::HostNotFound{"nd", {closed, {"nd", AddressSource::Name, SshFailure::Unreachable, ""}}})
          .fmt_display();
  EXPECT_TRUE(mixed.starts_with("cannot reach host `nd`; tried:\n"
                                "  10.0.0.5 (cached): closed the connection during key exchange\n"
                                "  nd (dns): unreachable\n"))
      << mixed;
  // The advice to check that the machine is on needs every miss to be Unreachable, and here one
  // address did answer.
  EXPECT_EQ(mixed.find("switched on"), std::string::npos) << mixed;
}

// Which hints a list of misses calls for, by the hint's first words.
struct HintCase {
  const char* label;
  // Order matters little for the hints but the source does: the same failure can call for
  // different hints under Cached and under Name.
  std::vector<Miss> misses;
  std::vector<std::string> hints;  // in order; none other may appear
};

// Maps the short keys used in the cases to text that identifies each hint. The entries stand in
// the order in which the hints are printed, and the loop in the test below relies on that, so a
// new hint has to go in at its printed position. Most openings start at the line break to match
// only the start of a hint; "several" cannot, because a count comes before its words. The list is
// a static local, so the returned reference stays valid.
const std::vector<std::pair<std::string, std::string>>& hint_openings() {
  static const std::vector<std::pair<std::string, std::string>> openings = {
      {"pin", "\n  next: pin its key first: `yarvo add NAME` (or `yarvo host add NAME`)"},
      {"login", "\n  next: set up key login:"},
      {"throttled", "\n  next: yarvo counts the failed logins"},
      {"ban", "\n  next: the helper refused the connection right after failed logins"},
      {"mismatch", "\n  next: that address answered with a different key"},
      {"key exchange", "\n  next: the helper's sshd closed the connection during key exchange, before any login"},
      {"all unreachable", "\n  next: is it switched on, awake and on the same network, with WSL running?"},
      {"isolated", "\n  next: the name resolved but nothing answered at that address"},
      {"several", "different machines answered for this name"},
  };
  return openings;
}

TEST(ErrorText, HostNotFoundHints) {
  // The detail is left empty, so hints are chosen from address, source and failure alone.
  const auto m = [](const char* address, AddressSource source, SshFailure failure) {
    return Miss{address, source, failure, ""};
  };
  // "all unreachable" needs every miss to be Unreachable, so one other failure drops it.
  // "isolated" needs an Unreachable miss whose source is a name lookup, Name or WindowsMdns in
  // these rows; a Cached one does not count. "several" needs at least two distinct addresses that
  // failed on the host key, with cached ones left out, so one address listed twice or one cached
  // and one mDNS address give just "pin". Repeated failures of one class, such as the two
  // mismatches, still yield a single hint.
  const std::vector<HintCase> cases = {
      {"one cached unreachable", {m("a", AddressSource::Cached, SshFailure::Unreachable)}, {"all unreachable"}},
      {"a second, other failure drops hint 6",
       {m("a", AddressSource::Cached, SshFailure::Unreachable), m("b", AddressSource::Configured, SshFailure::Other)},
       {}},
      {"name unreachable", {m("a", AddressSource::Name, SshFailure::Unreachable)}, {"all unreachable", "isolated"}},
      {"windows mdns unreachable next to auth",
       {m("a", AddressSource::WindowsMdns, SshFailure::Unreachable),
        m("b", AddressSource::Cached, SshFailure::AuthRefused)},
       {"login", "isolated"}},
      {"two mdns, same address",
       {m("10.0.0.2", AddressSource::Mdns, SshFailure::HostKeyUnknown),
        m("10.0.0.2", AddressSource::Mdns, SshFailure::HostKeyUnknown)},
       {"pin"}},
      {"cached address never counts for hint 8",
       {m("10.0.0.2", AddressSource::Cached, SshFailure::HostKeyUnknown),
        m("10.0.0.3", AddressSource::Mdns, SshFailure::HostKeyUnknown)},
       {"pin"}},
      {"every class once",
       {m("a", AddressSource::Cached, SshFailure::HostKeyUnknown), m("b", AddressSource::Cached, SshFailure::AuthRefused),
        m("c", AddressSource::Cached, SshFailure::Throttled), m("d", AddressSource::Cached, SshFailure::ProbableBan),
        m("e", AddressSource::Cached, SshFailure::HostKeyMismatch),
        m("f", AddressSource::Cached, SshFailure::HostKeyMismatch)},
       {"pin", "login", "throttled", "ban", "mismatch"}},
      {"closed at the key exchange: the host is up",
       {m("a", AddressSource::Cached, SshFailure::ClosedAtKeyExchange)},
       {"key exchange"}},
      {"closed at the key exchange beside a name that did not answer",
       {m("a", AddressSource::Cached, SshFailure::ClosedAtKeyExchange),
        m("b", AddressSource::Name, SshFailure::Unreachable)},
       {"key exchange", "isolated"}},
      {"throttled twice", {m("a", AddressSource::Cached, SshFailure::Throttled), m("b", AddressSource::Name, SshFailure::Throttled)},
       {"throttled"}},
  };
  for (const auto& c : cases) {
    const std::string text = Error(Error::HostNotFound{"box", c.misses}).fmt_display();
    // Zero works as the starting point because the text opens with its heading, so even the first
    // hint is found at a position above zero.
    std::size_t last = 0;
    for (const auto& [key, opening] : hint_openings()) {
      const std::size_t at = text.find(opening);
      const bool wanted = std::find(c.hints.begin(), c.hints.end(), key) != c.hints.end();
      // Checks both directions: a listed hint must be there, and one that is not listed must be
      // absent.
      EXPECT_EQ(at != std::string::npos, wanted) << c.label << ": " << key;
      if (at != std::string::npos) {
        // Searching again from one past the first hit finds a second copy of the same hint.
        EXPECT_EQ(text.find(opening, at + 1), std::string::npos) << c.label << ": " << key << " twice";
        // Positions must rise strictly as the loop walks the openings, which turns the order of
        // that table into the required print order.
        EXPECT_GT(at, last) << c.label << ": " << key << " out of order";
        last = at;
      }
    }
  }
}

TEST(ErrorText, SeveralMachinesUnderOneNameListsSortedDistinctAddresses) {
  const Error e = Error::HostNotFound{"box",
                                      {{"10.0.0.9", AddressSource::Mdns, SshFailure::HostKeyUnknown, ""},
                                       {"10.0.0.10", AddressSource::Name, SshFailure::HostKeyMismatch, ""},
                                       {"10.0.0.9", AddressSource::WindowsMdns, SshFailure::HostKeyMismatch, ""},
                                       {"10.0.0.1", AddressSource::Cached, SshFailure::HostKeyMismatch, ""}}};
  const std::string text = e.fmt_display();
  const std::string tail =
      "\n  next: 2 different machines answered for this name without its pinned key (10.0.0.10, 10.0.0.9); yarvo "
      "never uses an address whose key it has not confirmed. Rename one machine so the names differ, or put the "
      "right address in the config (`address = \"192.0.2.10\"`)";
  // Must stay a fatal check: with a text shorter than the tail, the unsigned subtraction below
  // would wrap around and `substr` would throw.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(AddressSourceText, DisplayAndDebugNames) {
  // The two names are separate on purpose of use: the display text goes into messages and may
  // differ from the enumerator, as "dns" does for Name, while the debug name repeats the
  // enumerator itself.
  const std::vector<std::tuple<AddressSource, std::string, std::string>> cases = {
      {AddressSource::Cached, "cached", "Cached"},
      {AddressSource::Configured, "configured", "Configured"},
      {AddressSource::Name, "dns", "Name"},
      {AddressSource::Mdns, "mdns", "Mdns"},
      {AddressSource::WindowsMdns, "windows-mdns", "WindowsMdns"},
      {AddressSource::Interop, "this machine's Windows side", "Interop"},
      {AddressSource::Local, "this machine", "Local"},
      {AddressSource::LocalFallback, "this machine (fallback)", "LocalFallback"},
  };
  for (const auto& [source, text, name] : cases) {
    EXPECT_EQ(yarvo::resolve::display(source), text);
    EXPECT_EQ(yarvo::resolve::debug_name(source), name);
  }
}

TEST(ErrorDebug, NamedFieldsAndSingleValues) {
  // Variants with one value print it in parentheses, those with several print named fields in
  // braces. Strings are quoted and escaped, so the quote inside the name comes out with a
  // backslash before it.
  EXPECT_EQ(Error(Error::UnknownHost{"gh\"ost"}).debug(), "UnknownHost(\"gh\\\"ost\")");
  // The line break inside the second reason is printed as a backslash and an n, which keeps the
  // debug form on one line.
  EXPECT_EQ(Error(Error::NoHost{{"a", "b\nc"}}).debug(), "NoHost([\"a\", \"b\\nc\"])");
  EXPECT_EQ(Error(Error::NeedsUnmet{}).debug(), "NeedsUnmet([])");
  EXPECT_EQ(Error(Error::Usage{"u"}).debug(), "Usage(\"u\")");
  EXPECT_EQ(Error(Error::NotImplemented{"x"}).debug(), "NotImplemented(\"x\")");
  EXPECT_EQ(Error(Error::TooDeep{4, 4, "a > b"}).debug(), "TooDeep { depth: 4, limit: 4, chain: \"a > b\" }");
  // `repickable` shows up here although the user's message never mentions it.
  EXPECT_EQ(Error(Error::TranslationDoubt{"make", "windows", "w", true}).debug(),
            "TranslationDoubt { requested: \"make\", os: \"windows\", why: \"w\", repickable: true }");
  // The nested misses print in full, with enumerator names for source and failure and with the
  // detail kept.
  EXPECT_EQ(Error(Error::HostNotFound{"b", {{"1.2.3.4", AddressSource::Mdns, SshFailure::Throttled, "t"}}}).debug(),
            "HostNotFound { name: \"b\", misses: [Miss { address: \"1.2.3.4\", source: Mdns, failure: Throttled, "
            "detail: \"t\" }] }");
  // Paths get the same U+FFFD replacement in the debug form as in the message.
  EXPECT_EQ(Error(Error::Config{std::filesystem::path(std::string("/c/\xff")), "m"}).debug(),
            "Config { path: \"/c/\xEF\xBF\xBD\", message: \"m\" }");
  const std::string io = Error::io("read", "/x", std::error_code(ENOENT, std::generic_category())).debug();
  // `rfind` with position 0 can match only at the start, so this is a prefix test. It stops after
  // the code, 2 for ENOENT, and leaves the rest of the source unchecked.
  EXPECT_EQ(io.rfind("Io { action: \"read\", path: \"/x\", source: Os { code: 2, ", 0), 0u) << io;
  const std::string journal =
      Error(Error::Journal{"/j", yarvo::journal::JournalError::Invalid{"x"}}).debug();
  EXPECT_EQ(journal.rfind("Journal { path: \"/j\", source: ", 0), 0u) << journal;
  // Looks just for the inner variant's name, so the exact debug layout of a JournalError is not
  // fixed by this test.
  EXPECT_NE(journal.find("Invalid"), std::string::npos) << journal;
}

// Both returns rely on implicit conversion into Result, one from an Error and one from an int.
yarvo::Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return Error(Error::Usage{"not a digit"});
  return c - '0';
}

TEST(ErrorResult, CarriesValueOrError) {
  const auto ok = parse_digit('7');
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), 7);
  const auto bad = parse_digit('x');
  ASSERT_FALSE(bad.ok());
  // Has to be fatal, since the next line dereferences the pointer from `get_if`, which is meant
  // for an error that holds this variant.
  ASSERT_TRUE(bad.error().is<Error::Usage>());
  EXPECT_EQ(bad.error().get_if<Error::Usage>()->text, "not a digit");
}

}  // namespace
