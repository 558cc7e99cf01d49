// Host identity texts and known_hosts edits of `host add`: parsing what a
// machine says it is, fingerprints, narrowing a scratch file, pinning.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "config/changelog.hpp"
#include "config/config.hpp"
#include "helper/hosts.hpp"
#include "journal/journal.hpp"
#include "cli/render_capture.hpp"
#include "config/state.hpp"
#include "support/process.hpp"

namespace yarvo::hosts {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The identity is the first three lines, each trimmed, and later lines are ignored. The
// architecture is then brought to one spelling: AMD64 becomes x86_64 and arm64 becomes aarch64, in
// any letter case. Fewer than three lines give no identity at all, not a partly filled one.
TEST(ParseIdentity, FirstThreeTrimmedLines) {
  struct Case {
    std::string name, text;
    std::optional<Identity> identity;
  };
  // In the CRLF case " Windows \r" trims to Windows and "AmD64\r" to AmD64, which then maps to
  // x86_64. The mapping takes whole words only: arm64e comes out unchanged although it begins with
  // arm64.
  const std::vector<Case> cases = {
      {"linux", "Linux\nbuild1\nx86_64\n", Identity{"Linux", "build1", "x86_64"}},
      {"windows, CRLF and blanks", " Windows \r\nBUILD1\r\nAmD64\r\n", Identity{"Windows", "BUILD1", "x86_64"}},
      {"ARM64 in any case", "Windows\nw\narm64", Identity{"Windows", "w", "aarch64"}},
      {"other architectures stay", "Linux\nr\n riscv64 \nextra\n", Identity{"Linux", "r", "riscv64"}},
      {"aarch64 stays", "Darwin\nmac\narm64e\n", Identity{"Darwin", "mac", "arm64e"}},
      {"two lines are no identity", "Linux\nbuild1\n", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_identity(c.text), c.identity) << c.name;
}

// Compares the part before the first dot, ignoring case, first with the name and then with the
// optional second name. Build1.lan shortens to Build1 and matches build1, while build10 does not,
// because whole labels are compared. A machine that reports an empty name does not match.
TEST(SameShortName, FirstLabelsWithoutCase) {
  struct Case {
    std::string reported, name;
    std::optional<std::string> other;
    bool same;
  };
  const std::vector<Case> cases = {
      {"build1", "Build1.lan", std::nullopt, true},
      {"build10", "Build1.lan", std::nullopt, false},
      {"BUILD1.example.org", "build1", std::nullopt, true},
      {"build1", "box", std::string("build1.lan"), true},
      {"build1", "box", std::string("other.lan"), false},
      {"", "box", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_short_name(c.reported, c.name, c.other), c.same) << c.reported << " vs " << c.name;
  }
}

// Blanks and line ends around the text go first, then SHA256: is put in front unless it is already
// there. A lower-case sha256: is taken as part of the digest, so it ends up behind a second prefix
// and will match no real key.
TEST(NormalizeFingerprint, TrimsAndAddsThePrefix) {
  EXPECT_EQ(normalize_fingerprint("  abc/DEF+1 \n"), "SHA256:abc/DEF+1");
  EXPECT_EQ(normalize_fingerprint("SHA256:abc"), "SHA256:abc");
  EXPECT_EQ(normalize_fingerprint("sha256:abc"), "SHA256:sha256:abc") << "only the exact prefix counts";
}

// A port given by the user is the only one tried. Without one, the default comes first and 22
// second, and a default of 22 is not listed twice.
TEST(PortsToTry, EachPortOnce) {
  EXPECT_EQ(ports_to_try(std::nullopt, 2222), (std::vector<std::uint16_t>{2222, 22}));
  EXPECT_EQ(ports_to_try(std::nullopt, 22), (std::vector<std::uint16_t>{22}));
  EXPECT_EQ(ports_to_try(std::uint16_t{2200}, 2222), (std::vector<std::uint16_t>{2200}));
}

// A line break is added only when the existing text is not empty and does not end in one. Without
// it, "x k" and "a k" would run together into a single line and both entries would be lost; with
// an empty file, it would leave a blank first line.
TEST(AppendPinned, LineBreakBeforeThePinnedLines) {
  EXPECT_EQ(append_pinned("", "a k\n"), "a k\n");
  EXPECT_EQ(append_pinned("x k", "a k\n"), "x k\na k\n");
  EXPECT_EQ(append_pinned("x k\n", "a k\n"), "x k\na k\n");
}

// Two real host keys, as known_hosts lines of one alias.
struct TwoKeys {
  // Owned by the struct so that the key files, and the files a test adds next to them, last as
  // long as the keys are in use.
  TempDir dir{"yarvo-keys"};
  std::string line[2];
  std::string fingerprint[2];

  // Makes each key with ssh-keygen, turns its public half into a known_hosts line and takes the
  // fingerprint from key_fingerprints on a file with just that line. The empty passphrase keeps
  // ssh-keygen from prompting. Checks here are EXPECT and not ASSERT, since a fatal assertion
  // returns from the function and cannot be used in a constructor.
  TwoKeys() {
    for (int i = 0; i < 2; ++i) {
      const fs::path key = dir.path() / ("key" + std::to_string(i));
      auto made = testing::run_process(spawn::ChildCommand(
          "ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "c", "-f", key.string()}));
      EXPECT_EQ(made.status, 0u) << made.err;
      std::string pub = read_file(fs::path(key.string() + ".pub"));
      // Cuts off the comment: "ssh-ed25519 AAAA c" becomes "ssh-ed25519 AAAA". Cutting at the last
      // blank works because -C gives a comment of one word.
      pub = pub.substr(0, pub.rfind(' '));
      line[i] = "yarvo-box " + pub + "\n";
      const fs::path one = dir.path() / ("one" + std::to_string(i));
      write_file(one, line[i]);
      auto listed = key_fingerprints(one);
      EXPECT_EQ(listed.size(), 1u);
      // The size check above is not fatal, so an empty list still reaches this line and must not
      // be indexed.
      if (!listed.empty()) fingerprint[i] = listed[0];
    }
  }
};

// Fingerprints come in file order, and blank lines and comments add none. A missing file counts as
// having no keys and is not an error, so callers need no check of their own.
TEST(Fingerprints, ListedPerKeyAndMissingFileGivesNone) {
  TwoKeys keys;
  const fs::path both = keys.dir.path() / "both";
  write_file(both, keys.line[0] + "\n# comment\n" + keys.line[1]);
  EXPECT_EQ(key_fingerprints(both), (std::vector<std::string>{keys.fingerprint[0], keys.fingerprint[1]}));
  EXPECT_TRUE(key_fingerprints(keys.dir.path() / "missing").empty());
}

// Narrowing rewrites the scratch file to the line whose key has the confirmed fingerprint,
// dropping other keys and blank lines, CRLF ones included. It uses a helper file named after the
// scratch file with .one added, which must be gone afterwards.
TEST(NarrowScratch, KeepsOnlyTheConfirmedKey) {
  TwoKeys keys;
  const fs::path scratch = keys.dir.path() / "known_hosts.pending.4711";
  write_file(scratch, keys.line[0] + "\r\n  \n" + keys.line[1]);
  ASSERT_TRUE(narrow_scratch_known_hosts(scratch, keys.fingerprint[1]).ok());
  EXPECT_EQ(read_file(scratch), keys.line[1]);
  EXPECT_FALSE(fs::exists(probe_file_of(scratch)));
  EXPECT_EQ(probe_file_of(scratch).filename(), "known_hosts.pending.4711.one");

  // The first key was dropped by the narrowing above, so asking for it now has to fail. The file
  // must keep its one confirmed line and not be emptied.
  auto missing = narrow_scratch_known_hosts(scratch, keys.fingerprint[0]);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().fmt_display(),
            "the confirmed host key " + keys.fingerprint[0] + " is not in " + scratch.string());
  EXPECT_EQ(read_file(scratch), keys.line[1]) << "a refused narrowing leaves the file";
}

// A fingerprint given up front settles the matter without a question: a match narrows the scratch
// file to that key, anything else refuses the host. Nothing is printed either way, as the console
// check after the loop shows.
TEST(ConfirmHostKey, ByFingerprint) {
  TwoKeys keys;
  const fs::path scratch = keys.dir.path() / "scratch";
  testing::CapturedConsole console;
  struct Case {
    std::string name, given;
    bool ok;
  };
  const std::string bare = keys.fingerprint[1].substr(std::string("SHA256:").size());
  // Swaps the case of every letter. The digest is base64, where case carries meaning, so this is
  // another fingerprint and must not be accepted as a typing variant.
  std::string other_case = bare;
  for (auto& c : other_case) c = static_cast<char>(std::islower(static_cast<unsigned char>(c)) ? std::toupper(c) : std::tolower(c));
  const std::vector<Case> cases = {
      {"with the prefix", keys.fingerprint[1], true},
      {"without the prefix, blanks around", "  " + bare + "\n", true},
      {"another letter case", other_case, false},
  };
  for (const auto& c : cases) {
    // Written anew for each case, because a match leaves only one line in the file.
    write_file(scratch, keys.line[0] + keys.line[1]);
    auto done = confirm_host_key(render::ColorMode::Never, "box", "192.0.2.1", scratch, c.given);
    EXPECT_EQ(done.ok(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(read_file(scratch), keys.line[1]) << c.name;
    } else {
      // The refusal names the first key in the file, even though the fingerprint was derived from
      // the second, and shows the expected one with its prefix added.
      EXPECT_EQ(done.error().fmt_display(),
                "cannot add host `box`: 192.0.2.1 presented " + keys.fingerprint[0] + ", not SHA256:" + other_case +
                    "; it is not the machine you named (or the fingerprint was mistyped)");
    }
  }
  EXPECT_EQ(console.err.contents(), "");

  // An empty scratch file means that no key was received. That gets a message of its own, even
  // though a fingerprint was given.
  write_file(scratch, "");
  auto none = confirm_host_key(render::ColorMode::Never, "box", "192.0.2.1", scratch, keys.fingerprint[0]);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().fmt_display(), "cannot add host `box`: 192.0.2.1 presented no host key");
}

// With no fingerprint given, the key has to be confirmed by a person. The key and the command to
// check it with are printed first, and the refusal then names --fingerprint as the way to do it
// without a terminal.
TEST(ConfirmHostKey, WithoutATerminalAsksForOne) {
  TwoKeys keys;
  const fs::path scratch = keys.dir.path() / "scratch";
  write_file(scratch, keys.line[0]);
  testing::CapturedConsole console;
  auto refused = confirm_host_key(render::ColorMode::Never, "box", "192.0.2.1", scratch, std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().fmt_display(),
            "cannot add host `box`: the host key " + keys.fingerprint[0] +
                " needs confirmation; run this in a terminal, or pass --fingerprint SHA256:... (get it on box with: "
                "ssh-keygen -lf /etc/ssh/ssh_host_ed25519_key.pub)");
  EXPECT_EQ(console.err.contents(),
            "yarvo: info: 192.0.2.1 says it is box and presents the host key " + keys.fingerprint[0] +
                "\nyarvo: note: check it on box (in its WSL terminal): ssh-keygen -lf "
                "/etc/ssh/ssh_host_ed25519_key.pub\n");
}

// The key texts in these tests are made-up words such as NEW1. That works because pinning picks
// lines by their alias and does not read the keys.
class Pinning : public ::testing::Test {
 protected:
  Paths paths() const { return Paths{dir_.path() / "config", dir_.path() / "state", std::nullopt}; }
  fs::path known_hosts() const { return paths::known_hosts(paths()); }
  fs::path scratch() const { return dir_.path() / "state" / "known_hosts.pending.1"; }
  TempDir dir_{"yarvo-pin"};
};

// The old line goes although its alias is followed by an address, and yarvo-boxb stays, since only
// the whole alias counts. The old text lacks a final line break, so one has to be added before the
// new block. Config keeps the name Box as typed, while alias and state use box.
TEST_F(Pinning, RepinLeavesOneBlockAtTheEndAndRecordsTheHost) {
  write_file(known_hosts(), "yarvo-a ssh-ed25519 A\nyarvo-box,10.0.0.1 ssh-ed25519 OLD\nyarvo-boxb ssh-ed25519 B");
  write_file(scratch(), "yarvo-box ssh-ed25519 NEW1\nyarvo-box ssh-rsa NEW2\n");
  HostConfig host;
  host.name = "Box";
  host.address = "127.0.0.1";
  ASSERT_TRUE(pin_confirmed_key(paths(), host, "127.0.0.1", 2222, scratch()).ok());
  EXPECT_EQ(read_file(known_hosts()),
            "yarvo-a ssh-ed25519 A\nyarvo-boxb ssh-ed25519 B\nyarvo-box ssh-ed25519 NEW1\nyarvo-box ssh-rsa NEW2\n");
  EXPECT_FALSE(fs::exists(scratch()));
  // Port 2222 is left out because it is what a Linux host gets by default; the state below records
  // it all the same.
  EXPECT_EQ(read_file(paths::config_toml(paths())), "[[host]]\nname = \"Box\"\naddress = \"127.0.0.1\"\n");
  auto state = state::State::load(paths::hosts_json(paths()));
  ASSERT_TRUE(state.ok());
  ASSERT_NE(state.value().host("box"), nullptr);
  EXPECT_EQ(state.value().host("box")->address, "127.0.0.1");
  EXPECT_EQ(state.value().host("box")->port, 2222);
  auto log = journal::Journal::load(changelog::log_for(known_hosts()));
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(log.value().entries.size(), 3u) << "forget, pin, config";

  // Pinning again is refused by the configuration, after the key is pinned.
  write_file(scratch(), "yarvo-box ssh-ed25519 NEW3\n");
  auto again = pin_confirmed_key(paths(), host, "127.0.0.1", 2222, scratch());
  ASSERT_FALSE(again.ok());
  // Pinning replaces the alias's whole block, so NEW1 and NEW2 are both gone. The file changed
  // even though the call failed, because the config entry is written after the key.
  EXPECT_EQ(read_file(known_hosts()), "yarvo-a ssh-ed25519 A\nyarvo-boxb ssh-ed25519 B\nyarvo-box ssh-ed25519 NEW3\n");
}

// The port is written only when it differs from what the host would get without it: 2222 for
// Linux, since no defaults are configured here, and 22 for Windows. So 22 is written for Linux and
// left out for Windows. The os line appears for Windows only.
TEST_F(Pinning, PortOnlyWhenNotTheOsDefault) {
  struct Case {
    std::string name;
    config::Os os;
    std::uint16_t port;
    std::string config;
  };
  const std::vector<Case> cases = {
      {"linux on the defaults' port", config::Os::Linux, 2222, "[[host]]\nname = \"h\"\n"},
      {"linux on 22", config::Os::Linux, 22, "[[host]]\nname = \"h\"\nport = 22\n"},
      {"windows on 22", config::Os::Windows, 22, "[[host]]\nname = \"h\"\nos = \"windows\"\n"},
      {"windows on 2200", config::Os::Windows, 2200, "[[host]]\nname = \"h\"\nport = 2200\nos = \"windows\"\n"},
  };
  for (const auto& c : cases) {
    // Without this, the host h from the round before would still be configured and the next pin
    // would be refused.
    fs::remove_all(dir_.path() / "config");
    write_file(scratch(), "yarvo-h ssh-ed25519 K\n");
    HostConfig host;
    host.name = "h";
    host.os = c.os;
    ASSERT_TRUE(pin_confirmed_key(paths(), host, "192.0.2.1", c.port, scratch()).ok()) << c.name;
    EXPECT_EQ(read_file(paths::config_toml(paths())), c.config) << c.name;
  }
}

}  // namespace
}  // namespace yarvo::hosts
