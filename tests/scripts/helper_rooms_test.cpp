// The helper scripts are written in rooms and travel joined: the joined
// scripts are exactly the rooms in their order, every function has one
// room, each room says which verbs it holds, and each room passes the
// checks its language has on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>

#include "helper/embedded.hpp"
#include "helper/shell.hpp"
#include "scripts/helper_rooms.hpp"
#include "scripts/remote_sh_harness.hpp"
#include "support/process.hpp"
#include "test_paths.hpp"

namespace yarvo::test::helper_rooms {
namespace {

using remote_sh::Helper;
using remote_sh::Result;

std::string joined(Side side) {
  std::string out;
  for (const auto& room : rooms(side)) out += room.text;
  return out;
}

TEST(HelperRooms, TheScriptsThatTravelAreTheRoomsJoinedInOrder) {
  const std::string sh = joined(Side::Unix), ps = joined(Side::Windows);
  EXPECT_EQ(sh, std::string(embedded::remote_sh));
  EXPECT_EQ(ps, std::string(embedded::remote_ps1));
  // The framework opens each script and dispatch closes it.
  for (const Side side : {Side::Unix, Side::Windows}) {
    const auto all = rooms(side);
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all.front().name, "framework");
    EXPECT_EQ(all.back().name, "dispatch");
  }
}

// Each function defined in the rooms of one side, with the rooms that
// define it.
std::map<std::string, std::vector<std::string>> definitions(Side side) {
  const std::regex head(side == Side::Unix ? R"(^([A-Za-z_][A-Za-z_0-9]*)\(\) [({]$)"
                                           : R"(^function ([A-Za-z][A-Za-z0-9-]*)[ (])");
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& room : rooms(side)) {
    for (const auto& line : testing::lines_of(room.text)) {
      std::smatch m;
      if (std::regex_search(line, m, head)) out[m[1]].push_back(room.name);
    }
  }
  return out;
}

TEST(HelperRooms, EveryFunctionIsDefinedInExactlyOneRoom) {
  for (const Side side : {Side::Unix, Side::Windows}) {
    const auto defs = definitions(side);
    EXPECT_GT(defs.size(), 100u);
    for (const auto& [name, where] : defs) {
      EXPECT_EQ(where.size(), 1u) << name << " is defined " << where.size() << " times";
    }
  }
}

// A room's header names the verbs it holds ("Verbs: `gc`, `purge`." or
// "Verbs: none of its own."), so a verb added to a room shows in its header.
TEST(HelperRooms, EachRoomNamesItsVerbsAndItsTwin) {
  std::map<std::string, std::string> ps_verb_of;  // Verb-VerifyWait -> verify-wait
  const std::string ps(embedded::remote_ps1);
  const std::regex row(R"(\n  '([a-z-]+)' = '(Verb-[A-Za-z]+)')");
  for (auto it = std::sregex_iterator(ps.begin(), ps.end(), row); it != std::sregex_iterator(); ++it) {
    ps_verb_of[(*it)[2]] = (*it)[1];
  }
  ps_verb_of["Verb-Run"] = "run";
  ps_verb_of["Verb-Session"] = "session";
  std::set<std::string> unix_names;
  for (const auto& room : rooms(Side::Unix)) unix_names.insert(room.name);
  std::set<std::string> windows_names;
  for (const auto& room : rooms(Side::Windows)) windows_names.insert(room.name);

  for (const Side side : {Side::Unix, Side::Windows}) {
    for (const auto& room : rooms(side)) {
      std::set<std::string> defined;
      for (const auto& line : testing::lines_of(room.text)) {
        std::smatch m;
        if (side == Side::Unix && std::regex_match(line, m, std::regex(R"(verb_([a-z_]+)\(\) [({])"))) {
          std::string verb = m[1];
          std::replace(verb.begin(), verb.end(), '_', '-');
          defined.insert(verb);
        } else if (side == Side::Windows && std::regex_search(line, m, std::regex(R"(^function (Verb-[A-Za-z]+)\()"))) {
          ASSERT_TRUE(ps_verb_of.count(m[1])) << room.path << ": " << m[1] << " is in no dispatch row";
          defined.insert(ps_verb_of[m[1]]);
        }
      }
      // The header: the comment and blank lines before the first code.
      std::string head;
      for (const auto& line : testing::lines_of(room.text)) {
        if (!line.empty() && line[0] != '#') break;
        head += line + "\n";
      }
      std::smatch m;
      ASSERT_TRUE(std::regex_search(head, m, std::regex(R"(# Verbs: ([^.]*)\.)"))) << room.path;
      std::set<std::string> named;
      const std::string list = m[1];
      const std::regex verb("`([a-z-]+)`");
      for (auto it = std::sregex_iterator(list.begin(), list.end(), verb); it != std::sregex_iterator(); ++it) {
        named.insert((*it)[1]);
      }
      EXPECT_EQ(named, defined) << room.path;
      if (named.empty()) {
        EXPECT_EQ(list, "none of its own") << room.path;
      }
      const bool has_twin = side == Side::Unix ? windows_names.count(room.name) : unix_names.count(room.name);
      const std::string twin = side == Side::Unix ? "scripts/helper/windows/" + room.name + ".ps1"
                                                  : "scripts/helper/unix/" + room.name + ".sh";
      if (has_twin) {
        EXPECT_NE(head.find("# Twin: " + twin + "."), std::string::npos) << room.path;
      } else {
        EXPECT_NE(head.find("# Twin: none;"), std::string::npos) << room.path;
      }
    }
  }
}

// Rooms are checked one by one. A room read alone names globals and
// functions of other rooms and runs under the framework's `set -e`, so the
// findings that need the whole script (a global assigned or read in another
// room, a function's callers elsewhere, a `cd` that `set -e` guards) are
// left to the check of the joined script.
TEST(HelperRooms, ShellcheckPassesEachUnixRoom) {
  Helper helper;
  if (helper.shell("command -v shellcheck").code != 0) GTEST_SKIP() << "shellcheck is not installed";
  for (const auto& room : rooms(Side::Unix)) {
    const Result check = helper.shell("shellcheck -s bash -e SC2034,SC2154,SC2119,SC2120,SC2164 " + shell::quote(room.path));
    EXPECT_EQ(check.code, 0) << room.path << "\n" << check.out << check.err;
  }
}

TEST(HelperRooms, ThePowerShellParserAcceptsEachWindowsRoom) {
  YARVO_NEED_PWSH();
  Helper helper;
  std::string list;
  for (const auto& room : rooms(Side::Windows)) list += (list.empty() ? "'" : ",'") + room.path + "'";
  const std::string script =
      "$bad = 0; foreach ($p in @(" + list +
      ")) { $t = $null; $e = $null; "
      "$null = [System.Management.Automation.Language.Parser]::ParseFile($p, [ref]$t, [ref]$e); "
      "foreach ($x in $e) { $bad++; [Console]::Out.WriteLine($p + ':' + $x.Extent.StartLineNumber + ': ' + "
      "$x.Message) }; [Console]::Out.WriteLine('parsed ' + $p) }; exit $bad";
  const Result r = helper.shell("POWERSHELL_TELEMETRY_OPTOUT=1 POWERSHELL_UPDATECHECK=Off DOTNET_CLI_TELEMETRY_OPTOUT=1 " +
                                shell::quote(remote_sh::pwsh_path()) +
                                " -NoLogo -NoProfile -NonInteractive -Command " + shell::quote(script));
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  for (const auto& room : rooms(Side::Windows)) EXPECT_NE(r.out.find("parsed " + room.path), std::string::npos);
}

}  // namespace
}  // namespace yarvo::test::helper_rooms
