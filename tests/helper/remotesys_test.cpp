// The helper's journal operations without a helper: resource names, the
// commands that go out, and the checks that refuse before any ssh starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "helper/remotesys.hpp"

namespace yarvo::remotesys {
namespace {

// Folds either outcome into one string, so a name accepted by mistake shows up as "ok" against the
// expected refusal text, and error() is not called on a success.
template <class T>
std::string error_of(const SysResult<T>& result) {
  return result.ok() ? std::string("ok") : result.error().display();
}

// Each row: a name and what it parses to, or none when it is refused with
// `refusal` and the whole name.
template <class Row, class Parse>
void check_names(const std::vector<Row>& rows, Parse parse, const std::string& refusal) {
  // Works for both name tables because it needs only two members of a row, name and an optional
  // parsed. The row's type may be a struct local to the test.
  for (const auto& row : rows) {
    auto parsed = parse(row.name);
    if (row.parsed) {
      // ASSERT returns from this helper at the first name wrongly refused, so value() below is not
      // called on an error and the rows after it go unchecked. It also needs the helper to return
      // void.
      ASSERT_TRUE(parsed.ok()) << row.name << ": " << error_of(parsed);
      EXPECT_EQ(parsed.value(), *row.parsed) << row.name;
    } else {
      EXPECT_EQ(error_of(parsed), refusal + row.name) << row.name;
    }
  }
}

TEST(RemoteSysNames, PinnedToolNames) {
  struct Row {
    std::string name;
    std::optional<PinnedTool> parsed;  // none: refused
  };
  // The colon parts the tool from a comma-separated program list, and each part must be usable as
  // a single path component and not look like an option. Dots are legal inside a name, so only the
  // exact names . and .. are refused; three dots are an ordinary file name and pass.
  const std::vector<Row> rows = {
      {"uv:uv,uvx", PinnedTool{"uv", {"uv", "uvx"}}},
      {"node-20.1_x:node", PinnedTool{"node-20.1_x", {"node"}}},
      {"uv:", std::nullopt},        // empty program list
      {":uv", std::nullopt},        // empty tool
      {"uv", std::nullopt},         // no colon
      {"-uv:uv", std::nullopt},     // tool begins with a dash
      {"uv:-x", std::nullopt},      // program begins with a dash
      {"uv:bin/uv", std::nullopt},  // a slash in a program
      {"uv:uv,,uvx", std::nullopt},
      {"uv:uv,", std::nullopt},
      {"u v:uv", std::nullopt},
      {"uv:u$v", std::nullopt},
      {"uv:a:b", std::nullopt},
      {"..:uv", std::nullopt},  // the tree would be $HOME/.local/opt/yarvo-..
      {"uv:..", std::nullopt},  // the link would be $HOME/.local/bin/..
      {"uv:.", std::nullopt},
      {".:uv", std::nullopt},
      {"...:uv", PinnedTool{"...", {"uv"}}},
  };
  check_names(rows, parse_pinned_tool, "invalid state: not a pinned tool name: ");
}

TEST(RemoteSysNames, RustupTargetNames) {
  struct Row {
    std::string name;
    std::optional<RustupTarget> parsed;
  };
  // An optional toolchain stands before a single slash. Without a slash the toolchain stays empty,
  // while a slash with nothing on one side is refused rather than read as no toolchain. The name
  // ../x has the right shape but is refused for its toolchain part.
  const std::vector<Row> rows = {
      {"wasm32-unknown-unknown", RustupTarget{std::nullopt, "wasm32-unknown-unknown"}},
      {"nightly/wasm32-unknown-unknown", RustupTarget{"nightly", "wasm32-unknown-unknown"}},
      {"1.75.0/x86_64-unknown-linux-gnu", RustupTarget{"1.75.0", "x86_64-unknown-linux-gnu"}},
      {"/wasm32-unknown-unknown", std::nullopt},
      {"nightly/", std::nullopt},
      {"", std::nullopt},
      {"a/b/c", std::nullopt},
      {"-x", std::nullopt},
      {"nightly/-x", std::nullopt},
      {"x y", std::nullopt},
      {"x'y", std::nullopt},
      {"..", std::nullopt},
      {"./x", std::nullopt},
      {"../x", std::nullopt},
  };
  check_names(rows, parse_rustup_target, "invalid state: not a rustup target name: ");
}

TEST(RemoteSysCommands, RustupCommandsFindRustupInTheCargoHome) {
  // The two targets differ only in the toolchain, which decides whether --toolchain appears in the
  // command.
  const RustupTarget bare{std::nullopt, "wasm32-unknown-unknown"};
  const RustupTarget nightly{"nightly", "wasm32-unknown-unknown"};
  // The shell that runs the command expands the PATH prefix: CARGO_HOME if it is set and not
  // empty, else .cargo in the home directory. Rustup is thus found even when the login's PATH
  // lacks it.
  EXPECT_EQ(rustup_target_command("add", bare),
            "PATH=\"${CARGO_HOME:-$HOME/.cargo}/bin:$PATH\"; rustup target add wasm32-unknown-unknown\n");
  EXPECT_EQ(rustup_target_command("remove", nightly),
            "PATH=\"${CARGO_HOME:-$HOME/.cargo}/bin:$PATH\"; rustup target remove --toolchain nightly "
            "wasm32-unknown-unknown\n");
  // The exit status of grep is the answer. With -x the whole line must match, so an installed
  // target whose name merely contains this one does not count, and -q keeps the output empty.
  EXPECT_EQ(rustup_exists_command(nightly),
            "PATH=\"${CARGO_HOME:-$HOME/.cargo}/bin:$PATH\"; rustup target list --installed --toolchain nightly "
            "2>/dev/null | grep -qx 'wasm32-unknown-unknown'\n");
}

TEST(RemoteSysCommands, RestoreRefusesBadSnapshotsBeforeAnythingRuns) {
  // The two programs listed here are the only link names a snapshot may mention.
  const PinnedTool uv{"uv", {"uv", "uvx"}};
  struct Row {
    std::string snapshot;
    std::string expected;  // the command, or the error's display
  };
  // An L line carries a link name and its destination and becomes one ln command; a D line adds
  // none. The destination runs to the end of the line, so its blank survives and a trailing
  // carriage return is dropped. A quote in it is closed, escaped and reopened. One bad line
  // refuses the whole snapshot: with uv good and node foreign, no command for uv comes back
  // either.
  const std::vector<Row> rows = {
      {"L uvx /opt/other/uvx\nD\n",
       "set -e\nmkdir -p \"$HOME/.local/bin\"\nln -sfn /opt/other/uvx \"$HOME/.local/bin/uvx\"\n"},
      {"L uvx /opt/it's here\r\n",
       "set -e\nmkdir -p \"$HOME/.local/bin\"\nln -sfn '/opt/it'\\''s here' \"$HOME/.local/bin/uvx\"\n"},
      {"D\n", "set -e\nmkdir -p \"$HOME/.local/bin\"\n"},
      {"L uvx\n", "invalid state: malformed link snapshot line L uvx"},
      {"L uv /a\nL node /b\n", "invalid state: snapshot names a link node the tool does not own"},
      {"L .. /b\n", "invalid state: snapshot names a link .. the tool does not own"},
  };
  for (const auto& row : rows) {
    auto command = pinned_restore_command(uv, row.snapshot);
    EXPECT_EQ(command.ok() ? command.value() : command.error().display(), row.expected) << row.snapshot;
  }
}

TEST(RemoteSysCommands, ModeAnswersAreOctalDigits) {
  struct Row {
    std::string answer;
    std::string expected;
  };
  // The digits are read in base eight, so 644 is 6*64 + 4*8 + 4 = 420, and a fourth digit for the
  // special bits is kept. Empty text, a sign or other words are errors. Fourteen sevens would need
  // 42 bits and are refused instead of being cut down to a smaller mode.
  const std::vector<Row> rows = {
      {"644", "420"},
      {"4755", std::to_string(04755)},
      {"0", "0"},
      {"", "invalid state: bad mode `` for f"},
      {"8", "invalid state: bad mode `8` for f"},
      {"-644", "invalid state: bad mode `-644` for f"},
      {"stat: nope", "invalid state: bad mode `stat: nope` for f"},
      {"77777777777777", "invalid state: bad mode `77777777777777` for f"},
  };
  for (const auto& row : rows) {
    auto mode = parse_mode(row.answer, "f");
    EXPECT_EQ(mode.ok() ? std::to_string(mode.value()) : mode.error().display(), row.expected) << row.answer;
  }
}

TEST(RemoteSysCommands, OneRemoteWordAndThePasswordRewrite) {
  RemoteSystem host(ssh::SshTarget{"box", "127.0.0.1", 2222, "me", std::nullopt}, ssh::SshContext{"/kh", 5});
  auto plain = shell_command(host, "echo 'a b'");
  // ssh hands its trailing words to the login shell as one text, so the script must be a single
  // quoted argument of sh -c. Each quote inside it becomes a closed, escaped and reopened quote.
  // The frame line is printed ahead of the command's own output, and printf, not C++, turns \001
  // and \n into bytes.
  EXPECT_EQ(plain.args.back(), "sh -c 'printf '\\''\\001yarvo-frame\\n'\\''\necho '\\''a b'\\'''");
  // The address stands directly before the command, and it is the address that is used, not the
  // name box.
  EXPECT_EQ(plain.args[plain.args.size() - 2], "127.0.0.1");
  // The options are searched for by value, so their order is free.
  EXPECT_NE(std::find(plain.args.begin(), plain.args.end(), "StrictHostKeyChecking=yes"), plain.args.end());
  EXPECT_NE(std::find(plain.args.begin(), plain.args.end(), "BatchMode=yes"), plain.args.end());

  // The same host is switched to a password login, and the next command built from it must carry
  // the changed options.
  host.password_login = true;
  host.scratch = ssh::PasswordScratch{"yarvo-new-box", "/scratch kh"};
  auto login = shell_command(host, "true");
  // ssh splits the value of UserKnownHostsFile at blanks, so the double quotes have to be part of
  // the argument for a path like /scratch kh. Strict host key checking stays on, now looked up
  // under the alias in the scratch file.
  for (std::string_view wanted : {"BatchMode=no", "PreferredAuthentications=password,keyboard-interactive",
                                  "NumberOfPasswordPrompts=1", "HostKeyAlias=yarvo-new-box",
                                  "UserKnownHostsFile=\"/scratch kh\"", "StrictHostKeyChecking=yes"}) {
    EXPECT_NE(std::find(login.args.begin(), login.args.end(), wanted), login.args.end()) << wanted;
  }
}

}  // namespace
}  // namespace yarvo::remotesys
