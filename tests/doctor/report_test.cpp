// The doctor's report texts, line for line.
#include "doctor/report.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "doctor/pinned.hpp"
#include "doctor/toolchain.hpp"
#include "doctor/tools.hpp"
#include "doctor/windows.hpp"

namespace {

using namespace yarvo::doctor;

// Takes the status before the detail, so that the tables read well. Check itself has the status as
// its last member, hence the changed order in the braces.
Check check(std::string name, CheckStatus status, std::string detail, std::optional<Fix> fix = std::nullopt,
            std::optional<std::string> explain = std::nullopt) {
  return Check{std::move(name), std::move(detail), std::move(fix), std::move(explain), status};
}

// The three kinds of fix that the report treats differently: a system package installed as root,
// the sshd change that is listed apart as hardening, and a download for the user whose command
// checks a digest.
const Fix kApt{"apt-get update && apt-get install -y build-essential", "cargo links through cc", true};
const Fix kSshd{"printf x > /etc/ssh/sshd_config.d/10-yarvo-keys-only.conf && reload", "keys only", true};
const Fix kUser{
    "t=$(mktemp -d) && curl -fsSL https://example.test/a.tgz -o \"$t/a\" && echo \"d  $t/a\" | sha256sum -c --quiet",
    "pinned", false};

// A host that answered, with the same address, system and arch each time, so that the names and
// checks are all that differ between reports.
HostReport host(std::string name, Checks checks) {
  return HostReport::probed(std::move(checks), std::move(name), "10.0.0.1", "Debian 12", "x86_64");
}

TEST(RenderReport, OneHostAllOkIsOneLine) {
  const std::vector<HostReport> reports = {host("h1", {check("bash", CheckStatus::Ok, "5.2")})};
  EXPECT_EQ(render_report(reports, false, false), (Lines{"h1 (10.0.0.1, Debian 12, x86_64): all 1 ok"}));
  // A host with no checks still counts as all ok, with a 0.
  EXPECT_EQ(render_report({host("h0", {})}, false, false), (Lines{"h0 (10.0.0.1, Debian 12, x86_64): all 0 ok"}));
  // --all with no problems: the ok rows, no hint.
  EXPECT_EQ(render_report(reports, true, false), (Lines{"h1 (10.0.0.1, Debian 12, x86_64): all 1 ok", "",
                                                        "status  check  detail  hosts", "ok      bash   5.2     h1"}));
}

TEST(RenderReport, ThreeHostsAndAnUnreachableOne) {
  // The same check object goes to several hosts, which gives equal status, name and detail. Those
  // three decide which rows are merged.
  const Check sshd = check("sshd password login", CheckStatus::Warn, "allowed (yes); yarvo needs keys only", kSshd);
  const Check cc = check("cc (linker)", CheckStatus::Fail, "missing", kApt);
  const Check zed = check("curl", CheckStatus::Warn, "missing", kApt);
  // curl has another detail on h2 than on h1 and h4, so it takes two rows. h3 could not be probed
  // and has no checks. h4 lists its checks in an order of its own, which must not show in the
  // table.
  const std::vector<HostReport> reports = {
      host("h1", {sshd, check("bash", CheckStatus::Ok, "5.2"), zed}),
      host("h2", {sshd, cc, check("curl", CheckStatus::Warn, "other")}),
      HostReport::unreachable("cannot reach host `h3`", "h3", ""),
      host("h4", {check("bash", CheckStatus::Ok, "5.2"), sshd, zed, cc, check("x", CheckStatus::Ok, "1")}),
  };
  // Failures come before warnings, and within a status the rows go by check name. A host's
  // problems are its checks that are not ok, so h1 has 2 and 1 ok. The sshd row reads "all 3
  // hosts" because h3, which was never probed, is left out of the count.
  EXPECT_EQ(render_report(reports, false, false),
            (Lines{
                "h1 (10.0.0.1, Debian 12, x86_64): 2 problems, 1 ok",
                "h2 (10.0.0.1, Debian 12, x86_64): 3 problems, 0 ok",
                "h3: unreachable: cannot reach host `h3`",
                "h4 (10.0.0.1, Debian 12, x86_64): 3 problems, 2 ok",
                "",
                "status  check                detail                                hosts",
                "FAIL    cc (linker)          missing                               h2, h4",
                "WARN    curl                 missing                               h1, h4",
                "WARN    curl                 other                                 h2",
                "WARN    sshd password login  allowed (yes); yarvo needs keys only  all 3 hosts",
                "",
                "yarvo doctor --fix applies the fixes; yarvo doctor --explain CHECK says more about one check.",
            }));
  // The third argument swaps the aligned table for one labelled line for each row. The host lines,
  // the order and the hint stay as they were.
  EXPECT_EQ(render_report(reports, false, true),
            (Lines{
                "h1 (10.0.0.1, Debian 12, x86_64): 2 problems, 1 ok",
                "h2 (10.0.0.1, Debian 12, x86_64): 3 problems, 0 ok",
                "h3: unreachable: cannot reach host `h3`",
                "h4 (10.0.0.1, Debian 12, x86_64): 3 problems, 2 ok",
                "",
                "status: FAIL, check: cc (linker), detail: missing, hosts: h2, h4",
                "status: WARN, check: curl, detail: missing, hosts: h1, h4",
                "status: WARN, check: curl, detail: other, hosts: h2",
                "status: WARN, check: sshd password login, detail: allowed (yes); yarvo needs keys only, hosts: all 3 "
                "hosts",
                "",
                "yarvo doctor --fix applies the fixes; yarvo doctor --explain CHECK says more about one check.",
            }));
  // The second argument adds the ok rows after the problems: the 12 lines from before and 2 more.
  // Indexes 0 to 3 are the hosts, 4 is blank, 5 the heading and 6 to 9 the problems, so the ok
  // rows start at 10.
  const Lines all = render_report(reports, true, false);
  ASSERT_EQ(all.size(), 14u);
  EXPECT_EQ(all[10], "ok      bash                 5.2                                   h1, h4");
  EXPECT_EQ(all[11], "ok      x                    1                                     h4");
}

TEST(RenderReport, SingleProbedHostNeverReadsAll) {
  const std::vector<HostReport> reports = {host("h1", {check("curl", CheckStatus::Warn, "missing")}),
                                           HostReport::unreachable("down", "h2", "")};
  // With one probed host the row names it instead of saying "all 1 hosts". Index 4 is the first
  // row, after two host lines, a blank and the heading.
  EXPECT_EQ(render_report(reports, false, false)[4], "WARN    curl   missing  h1");
  // When no host was probed there is no table, even with the ok rows asked for.
  EXPECT_EQ(render_report({HostReport::unreachable("down", "h2", "")}, true, false), (Lines{"h2: unreachable: down"}));
}

TEST(RenderExplain, DedupesListsHostsAndShowsTheExactCommand) {
  const Check cc = check("cc (linker)", CheckStatus::Fail, "missing; cargo cannot link without a C toolchain", kApt);
  const Check logout = check("logout", CheckStatus::Warn, "kills", std::nullopt, "logind explains");
  // h2 carries the check twice, once failed as on h1 and once ok, so one name has to give two
  // entries with different hosts.
  const std::vector<HostReport> reports = {host("h1", {check("bash", CheckStatus::Ok, "5"), cc, logout}),
                                           host("h2", {cc, check("cc (linker)", CheckStatus::Ok, "gcc")}),
                                           HostReport::unreachable("down", "h3", "")};
  // Equal entries are merged and list their hosts, and the failed one comes first. The exact line
  // wraps a root fix in sudo bash -c with quotes, because sudo in front of the bare command would
  // cover just the part before &&.
  EXPECT_EQ(render_explain(reports, "cc (linker)"),
            (Lines{
                "FAIL cc (linker): missing; cargo cannot link without a C toolchain  [h1, h2]",
                "  fix: install build-essential with the system package manager (administrator rights)",
                "  why: cargo links through cc",
                "  exact: sudo bash -c 'apt-get update && apt-get install -y build-essential'",
                "ok cc (linker): gcc  [h2]",
            }));
  // Without a fix the fix, why and exact lines fall away, and the check's own explanation takes
  // their place.
  EXPECT_EQ(render_explain(reports, "logout"), (Lines{"WARN logout: kills  [h1]", "  logind explains"}));
  // An unknown name is answered with the known ones, each once, though cc (linker) occurs three
  // times in the reports.
  EXPECT_EQ(render_explain(reports, "nosuch"),
            (Lines{"no check named `nosuch`; the checks are: bash, cc (linker), logout"}));
  // With no checks to name, the list is empty and the line ends with the blank after the colon.
  EXPECT_EQ(render_explain({HostReport::unreachable("down", "h3", "")}, "x"),
            (Lines{"no check named `x`; the checks are: "}));
}

TEST(FixSections, GroupedUnsortedAndHardeningApart) {
  // The linker check has different details on the two hosts but the same fix, so it is listed once
  // for both: here the fix counts, not the finding. The check that is ok carries a fix as well and
  // must not appear.
  const std::vector<HostReport> reports = {
      host("h1", {check("sshd password login", CheckStatus::Warn, "a", kSshd),
                  check("sccache", CheckStatus::Warn, "missing", kUser), check("cc (linker)", CheckStatus::Fail, "m", kApt),
                  check("ok one", CheckStatus::Ok, "fine", kUser)}),
      host("h2", {check("cc (linker)", CheckStatus::Fail, "other detail", kApt),
                  check("sshd password login", CheckStatus::Warn, "a", kSshd)}),
  };
  // The order is that of first appearance, so sccache stands before cc (linker) although the
  // latter is a failure.
  const Lines want = {
      "Fixes:",
      "  sccache: set up sccache for your user (pinned, checksum-verified downloads)  on h1",
      "  cc (linker): install build-essential with the system package manager (administrator rights)  on h1, h2",
      "Optional hardening (not applied; rerun with --harden --rsudo):",
      "  sshd password login: turn off ssh password login (keys only)  on h1, h2",
  };
  EXPECT_EQ(render_fix_lists(reports, false, false), want);
  EXPECT_EQ(render_fix_lists(reports, true, false), want);
  // The hardening heading changes only with both flags set; the first alone gives the same text as
  // none, as the line above shows. Index 3 is that heading, after "Fixes:" and its two entries.
  EXPECT_EQ(render_fix_lists(reports, true, true)[3], "Optional hardening (applied now, asked separately):");
  // Nothing to fix: no heading at all.
  EXPECT_TRUE(render_fix_lists({host("h1", {check("a", CheckStatus::Warn, "no fix")})}, true, true).empty());
}

TEST(FixSummary, FirstMatchWins) {
  // Package names are what follows the install words of the package manager, wherever these stand
  // in the command, with blanks at the end cut off. This comes before the text for the CUDA
  // toolkit, so the same check gets either wording depending on its command. The row whose name
  // looks like an install command shows that the name is not searched, and that the package
  // wording needs a root fix.
  struct Case {
    const char* name;
    // The members are the command, the reason and the root flag. A fourth value of true, in the
    // last row, marks a fix that is left to the user to run.
    Fix fix;
    const char* want;
  } cases[] = {
      {"git", {"apt-get update && apt-get install -y git curl", "w", true},
       "install git curl with the system package manager (administrator rights)"},
      {"x", {"dnf install -y a", "from repository epel", true},
       "install a with the system package manager (administrator rights), from repository epel"},
      {"x", {"a && b &&  pacman -S --noconfirm base-devel ", "w", true},
       "install base-devel with the system package manager (administrator rights)"},
      {"cuda toolkit", {"cd x && dpkg -i k.deb && apt-get install -y cuda-toolkit", "w", true},
       "install cuda-toolkit with the system package manager (administrator rights)"},
      {"cuda toolkit", {"curl x | sh", "w", true}, "install NVIDIA's CUDA toolkit (administrator rights)"},
      {"msvc build tools", {"winget ...", "w", false},
       "install the Visual C++ Build Tools with winget (Windows asks for administrator rights)"},
      {"sshd password login", {"printf > f && reload", "w", true}, "turn off ssh password login (keys only)"},
      {"logout", {"loginctl enable-linger ann", "w", true}, "change logout (administrator rights)"},
      {"apt-get install -y x", {"apt-get install -y user", "w", false}, "set up apt-get install -y x for your user"},
      {"cargo", {"curl x | sh", "w", false, true}, "set up cargo for your user by hand (yarvo does not run this)"},
  };
  for (const auto& c : cases) EXPECT_EQ(fix_summary(c.name, c.fix), c.want) << c.name;
}

// The one-line summaries of the fixes [toolchain] asks for, made from the
// checks' own fixes: what the command installs or adds, no option words.
TEST(FixSummary, ToolchainFixesNameWhatTheyInstall) {
  using namespace yarvo::doctor::projneeds;
  // Packages are given for all three managers at once, and the pkg.mgr fact of a row has to pick
  // the right list.
  ProjectNeeds needs;
  needs.repo_name = "demo";
  needs.apt_packages = {"libfoo"};
  needs.dnf_packages = {"libfoo-devel"};
  needs.pacman_packages = {"foo"};
  needs.rust_targets = {"aarch64-unknown-linux-gnu"};
  // Copied after the other fields are filled, so the channel is the one difference between the
  // two. It puts --toolchain 1.80 into the command, and the summary has to keep that.
  ProjectNeeds channel = needs;
  channel.rust_channel = "1.80";
  // No package manager is reported here, so the rows with these facts are about the Rust target
  // alone.
  const ProbeFacts targets{{"rt.status", "ok"}};
  struct Case {
    // A reference to one of the two locals above, which both outlive the table.
    const ProjectNeeds& needs;
    ProbeFacts facts;
    std::string check;
    // The "from repository" part is the fix's own reason, added because it starts with those
    // words, as in the epel row of the test above.
    std::string summary;
  } cases[] = {
      {needs, {{"pkg.mgr", "apt"}}, "pkg:libfoo",
       "install libfoo with the system package manager (administrator rights), from repository `demo` yarvo.toml "
       "[toolchain] packages (apt): libfoo; system packages need root"},
      {needs, {{"pkg.mgr", "dnf"}}, "pkg:libfoo-devel",
       "install libfoo-devel with the system package manager (administrator rights), from repository `demo` "
       "yarvo.toml [toolchain] packages (dnf): libfoo-devel; system packages need root"},
      {needs, {{"pkg.mgr", "pacman"}}, "pkg:foo",
       "install foo with the system package manager (administrator rights), from repository `demo` yarvo.toml "
       "[toolchain] packages (pacman): foo; system packages need root"},
      {needs, targets, "target:aarch64-unknown-linux-gnu", "rustup target add aarch64-unknown-linux-gnu for your user"},
      {channel, targets, "target:aarch64-unknown-linux-gnu",
       "rustup target add --toolchain 1.80 aarch64-unknown-linux-gnu for your user"},
  };
  for (const Case& c : cases) {
    const Checks checks = check_toolchain(c.needs, c.facts);
    // Looked up by name, so the test does not depend on what else check_toolchain returns or in
    // which order.
    const auto it = std::find_if(checks.begin(), checks.end(), [&](const Check& k) { return k.name == c.check; });
    // Has to stop the test here, as the lines below read through the iterator.
    ASSERT_NE(it, checks.end()) << c.check;
    ASSERT_TRUE(it->fix) << c.check;
    EXPECT_EQ(fix_summary(it->name, *it->fix), c.summary) << c.check;
  }
}

// The fixes every helper gets as the checks make them from the shipped
// tables: the checksum label only on those that download a pinned file and
// check its digest before use; the others name the tool that installs.
TEST(FixSummary, TheChecksumLabelOnlyOnVerifiedDownloads) {
  using yarvo::remote::HelperRoute;
  const ProbeFacts linux{{"kernel", "Linux"}, {"arch", "x86_64"}, {"tool.apt-get", "apt 2.6"}, {"tool.cargo", "c 1"}};
  // sed alone is reported missing, yet the Homebrew row further down expects the full set of GNU
  // tools: that fix installs them together.
  const ProbeFacts mac{{"kernel", "Darwin"}, {"arch", "aarch64"}, {"gnu_missing", "sed"}, {"tool.brew", "Homebrew 4"},
                       {"tool.cargo", "c 1"}};
  const Checks on_linux = check_host_tools(linux, {});
  const Checks on_mac = check_host_tools(mac, {});
  const Checks on_windows = windows::check_windows_host(HelperRoute::WindowsSsh, {{"arch", "x86_64"}}, true);
  // The same Windows host with rustup present. Its absence is what gives the rustup row, while the
  // cargo-nextest and msvc target rows are taken from this second host.
  const Checks with_rustup =
      windows::check_windows_host(HelperRoute::WindowsSsh, {{"arch", "x86_64"}, {"tool.rustup", "r"}}, true);
  // Wraps what install_fix gives from the built-in table in a failed check, so tools a project
  // asks for can stand in the same rows as the host's own.
  const auto installed = [](const char* tool) {
    projneeds::ToolNeed need;
    need.tool = tool;
    need.reason = "a project file";
    return Check{tool, "missing", projneeds::install_fix(need, {{"arch", "x86_64"}, {"tool.apt-get", "apt"}}),
                 std::nullopt, CheckStatus::Fail};
  };
  // A name that is not found gives a check without a fix and with the detail "no such check". The
  // loop below then fails with that text instead of reading past the end of the list.
  const auto of = [](const Checks& checks, std::string_view name) {
    const auto it = std::find_if(checks.begin(), checks.end(), [&](const Check& c) { return c.name == name; });
    return it == checks.end() ? Check{std::string(name), "no such check", std::nullopt, std::nullopt, CheckStatus::Ok}
                              : *it;
  };
  const std::string label = " (pinned, checksum-verified downloads)";
  struct Row {
    Check check;
    std::string summary;
  };
  // The first six rows download a file and compare its digest in the command itself, and these
  // carry the label. The others hand the work to Homebrew, corepack, gem or rustup, and the
  // summary names that tool without promising a checksum.
  const std::vector<Row> rows{
      {of(on_linux, "cargo-nextest"), "set up cargo-nextest for your user" + label},
      {of(on_linux, "sccache"), "set up sccache for your user" + label},
      {installed("go"), "set up go for your user" + label},
      {installed("cmake"), "set up cmake for your user" + label},
      {of(on_windows, "rustup"), "set up rustup for your user" + label},
      {of(with_rustup, "cargo-nextest"), "set up cargo-nextest for your user" + label},
      {of(on_mac, "cargo-nextest"), "install cargo-nextest with Homebrew for your user"},
      {of(on_mac, "sccache"), "install sccache with Homebrew for your user"},
      {of(on_mac, "Homebrew GNU tools"),
       "install coreutils findutils gnu-sed gnu-tar grep util-linux flock with Homebrew for your user"},
      {installed("pnpm"), "enable pnpm with corepack for your user"},
      {installed("yarn"), "enable yarn with corepack for your user"},
      {installed("bundle"), "install bundler with gem for your user"},
      {of(with_rustup, "rust msvc target"), "rustup toolchain install stable-x86_64-pc-windows-msvc for your user"},
  };
  for (const Row& row : rows) {
    ASSERT_TRUE(row.check.fix) << row.check.name << ": " << row.check.detail;
    // None of these installs may ask for administrator rights, whichever platform it is for.
    EXPECT_FALSE(row.check.fix->root) << row.check.name;
    EXPECT_EQ(fix_summary(row.check.name, *row.check.fix), row.summary) << row.check.name;
  }
}

TEST(FixTexts, RootSessionExactCommandsAndWindowsSteps) {
  // The question lists the summaries, not the commands, which is why it offers to show them. The
  // capital N marks no as the answer taken by default.
  EXPECT_EQ(ask_root_session("h1", {{"cc (linker)", kApt}, {"logout", Fix{"loginctl enable-linger a", "w", true}}}, false),
            "On h1, as administrator, yarvo will:\n"
            "  - install build-essential with the system package manager (administrator rights)\n"
            "  - change logout (administrator rights)\n"
            "sudo on h1 asks for its password (yarvo never sees it). Go ahead? [s]how exact commands / [y]es / [N]o: ");
  // The first 58 characters are exactly this first line with its newline; the rest of the question
  // is compared above.
  EXPECT_EQ(ask_root_session("h1", {{"sshd password login", kSshd}}, true).substr(0, 58),
            "On h1, as administrator, yarvo will apply this hardening:\n");
  // The newline at the end of the script does not add an empty line to the listing.
  EXPECT_EQ(render_exact_commands("h1", "set -e\napt-get update\n"),
            (Lines{"exact commands for h1, run as root in one sudo session:", "    set -e", "    apt-get update"}));
  // An empty line inside the script is kept, as the four blanks of the indent, so the listing
  // matches the script line for line.
  EXPECT_EQ(render_exact_commands("h1", "a\n\nb"),
            (Lines{"exact commands for h1, run as root in one sudo session:", "    a", "    ", "    b"}));
  // Each step has a name, a command, a reason and a flag for administrator rights. The flag
  // changes the text in brackets after the name: without --rsudo the step is still shown, but as
  // one that will not run.
  const std::vector<WindowsFixStep> steps = {{"rustup", "& x", "for the user", false},
                                             {"msvc build tools", "winget", "system-wide", true}};
  EXPECT_EQ(render_windows_steps("w1", steps, false),
            (Lines{"on w1, yarvo will run (PowerShell):", "  rustup (as your user)", "    why: for the user",
                   "    exact: & x", "  msvc build tools (needs administrator rights: NOT run without --rsudo)",
                   "    why: system-wide", "    exact: winget"}));
  // Index 4 is the second step's name, after the heading and the three lines of the first step.
  EXPECT_EQ(render_windows_steps("w1", steps, true)[4],
            "  msvc build tools (with administrator rights (administrator ssh, else a UAC prompt))");
}

TEST(Splits, HardeningAndFixed) {
  // No fix is given to these checks, so it is the name alone that sorts one under hardening. The
  // others keep their order.
  const Checks checks = {check("a", CheckStatus::Warn, "1"), check("sshd password login", CheckStatus::Warn, "2"),
                         check("b", CheckStatus::Fail, "3")};
  const auto [hardening, others] = split_hardening(checks);
  ASSERT_EQ(hardening.size(), 1u);
  EXPECT_EQ(hardening[0].detail, "2");
  ASSERT_EQ(others.size(), 2u);
  EXPECT_EQ(others[1].name, "b");

  // The three fixes share one command and differ in name, so they can only be matched to the new
  // checks by name.
  const std::vector<NamedFix> fixes = {{"a", kApt}, {"b", kApt}, {"c", kApt}};
  // a has a warning and an ok in the second round and counts as fixed. b still fails, and c does
  // not appear at all, which is no proof of success, so both are not fixed.
  const auto [fixed, not_fixed] =
      split_fixed(fixes, {check("a", CheckStatus::Warn, "x"), check("a", CheckStatus::Ok, "y"), check("b", CheckStatus::Fail, "z")});
  ASSERT_EQ(fixed.size(), 1u);
  EXPECT_EQ(fixed[0]->name, "a");
  ASSERT_EQ(not_fixed.size(), 2u);
  EXPECT_EQ(not_fixed[1]->name, "c");
  // With no checks from a second round, nothing counts as fixed.
  EXPECT_EQ(split_fixed(fixes, {}).second.size(), 3u);
}

}  // namespace
