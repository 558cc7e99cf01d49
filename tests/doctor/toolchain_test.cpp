// The [toolchain] probe (golden text, and run by real bash against shims),
// the target and package checks made from its facts, and the recogniser of
// a rustup target fix.
#include "doctor/toolchain.hpp"

#include <gtest/gtest.h>

#include "doctor/check.hpp"
#include "support/process.hpp"

namespace {

using namespace yarvo;
using namespace yarvo::doctor;
using namespace yarvo::doctor::projneeds;
namespace fs = std::filesystem;

// Builds needs from the parts that vary between tests. Tests that want dnf or pacman packages set
// those lists themselves, and the name `demo` turns up again in the expected reason texts.
ProjectNeeds toolchain(std::vector<std::string> targets, std::vector<std::string> apt = {},
                       std::optional<std::string> channel = std::nullopt) {
  ProjectNeeds needs;
  needs.rust_targets = std::move(targets);
  needs.apt_packages = std::move(apt);
  needs.rust_channel = std::move(channel);
  needs.repo_name = "demo";
  return needs;
}

TEST(ToolchainProbe, GoldenTextAndItsAbsence) {
  // With neither targets nor packages there is no script at all, and the appending function must
  // hand the given probe back unchanged.
  EXPECT_FALSE(toolchain_probe_script(toolchain({})));
  EXPECT_EQ(append_toolchain_probe(toolchain({}), "probe"), "probe");
  // The inner command substitution drops the final newline and tr turns the others into blanks, so
  // the whole list of targets fits on one `rt.installed=` line. The channel appears as a quoted
  // --toolchain argument.
  EXPECT_EQ(*toolchain_probe_script(toolchain({"aarch64-unknown-linux-gnu"}, {}, "1.80")),
            "PATH=\"${CARGO_HOME:-$HOME/.cargo}/bin:$HOME/.local/bin:$PATH\"\n"
            "if command -v rustup >/dev/null 2>&1; then\n"
            "if l=$(rustup target list --installed --toolchain '1.80' 2>/dev/null); then\n"
            "printf 'rt.status=ok\\nrt.installed=%s\\n' \"$(printf '%s' \"$l\" | tr '\\n' ' ')\"\n"
            "else printf 'rt.status=no-toolchain\\n'; fi\n"
            "else printf 'rt.status=no-rustup\\n'; fi\n");
  // No targets this time, so the rustup part is left out and only the package part remains. The
  // pacman list stays empty, which gives `for p in ;`, a valid shell loop that runs zero times.
  ProjectNeeds packages = toolchain({}, {"libfoo"});
  packages.dnf_packages = {"foo-devel", "bar"};
  EXPECT_EQ(*toolchain_probe_script(packages),
            "PATH=\"${CARGO_HOME:-$HOME/.cargo}/bin:$HOME/.local/bin:$PATH\"\n"
            "if command -v apt-get >/dev/null 2>&1; then m=apt\n"
            "elif command -v dnf >/dev/null 2>&1; then m=dnf\n"
            "elif command -v pacman >/dev/null 2>&1; then m=pacman\n"
            "else m=none; fi\n"
            "printf 'pkg.mgr=%s\\n' \"$m\"\n"
            "case \"$m\" in\n"
            "apt) for p in libfoo; do if dpkg-query -W -f='${Status}' \"$p\" 2>/dev/null | grep -q 'install ok "
            "installed'; then printf 'pkg.%s=yes\\n' \"$p\"; else printf 'pkg.%s=no\\n' \"$p\"; fi; done ;;\n"
            "dnf) for p in foo-devel bar; do if rpm -q \"$p\" >/dev/null 2>&1; then printf 'pkg.%s=yes\\n' \"$p\"; "
            "else printf 'pkg.%s=no\\n' \"$p\"; fi; done ;;\n"
            "pacman) for p in ; do if pacman -Qi \"$p\" >/dev/null 2>&1; then printf 'pkg.%s=yes\\n' \"$p\"; else "
            "printf 'pkg.%s=no\\n' \"$p\"; fi; done ;;\n"
            "esac\n");
  // The script holds single quotes of its own and could not stand inside `bash -c '...'` as it is;
  // base64 text has none. The semicolon after the first probe lets the added part run whatever
  // status that probe ends with.
  const std::string appended = append_toolchain_probe(packages, "probe");
  EXPECT_TRUE(appended.starts_with("probe; bash -c 'eval \"$(printf %s ")) << appended;
  EXPECT_TRUE(appended.ends_with(" | base64 -d)\"'")) << appended;
}

// The appended probe run by bash with rustup and the package tools as shims.
class ToolchainProbeRun : public ::testing::Test {
 protected:
  // Puts a fake command into the one directory on PATH. The absolute interpreter path means a shim
  // starts without any lookup there.
  void shim(const std::string& name, const std::string& body) {
    yarvo::testing::write_file(bin_ / name, "#!/bin/sh\n" + body, true);
  }
  // Uses `true` as the probe to append to; it prints nothing, so the facts returned come from the
  // toolchain part alone. May be called more than once in a test.
  ProbeFacts run(const ProjectNeeds& needs) {
    spawn::ChildCommand c("bash", {"-c", append_toolchain_probe(needs, "true")});
    // An inherited CARGO_HOME could lead the probe to the developer's real rustup. With a cleared
    // environment and a temporary HOME, the cargo and .local directories that the script puts in
    // front of PATH lie in the temporary directory too.
    c.env_clear = true;
    c.set_env("HOME", dir_.path().string());
    // Only the shims and what the probe itself needs from the system.
    for (const char* tool : {"base64", "tr", "grep", "sh", "bash", "printf"}) {
      // The error_code form does not throw. That matters on a second run in the same test, where
      // the links already exist and creating them fails.
      std::error_code ec;
      fs::create_symlink(fs::path("/usr/bin") / tool, bin_ / tool, ec);
      if (ec) fs::create_symlink(fs::path("/bin") / tool, bin_ / tool, ec);
    }
    c.set_env("PATH", bin_.string());
    auto r = yarvo::testing::run_process(c);
    // A missing toolchain or package manager is reported as a fact, not through the exit status,
    // so zero is expected in those cases as well.
    EXPECT_EQ(r.status, 0u) << r.err;
    return parse_probe_facts(r.out);
  }
  yarvo::testing::TempDir dir_;
  // Its initialiser uses dir_, and members are initialised in order of declaration, so it must
  // stay below dir_.
  fs::path bin_ = [this] {
    fs::create_directories(dir_.path() / "bin");
    return dir_.path() / "bin";
  }();
};

TEST_F(ToolchainProbeRun, TargetsAndPackagesFromShims) {
  // The shim exits with 9 on any other arguments, which the probe would report as no-toolchain.
  // The `ok` below therefore also proves the exact command line, channel included.
  shim("rustup",
       "[ \"$1 $2 $3\" = 'target list --installed' ] || exit 9\n"
       "[ \"$4 $5\" = '--toolchain 1.80' ] || exit 9\n"
       "printf 'x86_64-unknown-linux-gnu\\nwasm32-unknown-unknown\\n'\n");
  // The probe only looks for the command's presence to choose the manager.
  shim("apt-get", "exit 0\n");
  // The package name is the third argument, after -W and the format. The shim exits with 0 for
  // libno too but prints nothing, so the `no` has to come from the missing status text and not
  // from the exit status.
  shim("dpkg-query", "[ \"$3\" = libyes ] && printf 'install ok installed'\nexit 0\n");
  ProjectNeeds needs = toolchain({"wasm32-unknown-unknown"}, {"libyes", "libno"}, "1.80");
  const ProbeFacts facts = run(needs);
  EXPECT_EQ(facts.at("rt.status"), "ok");
  EXPECT_EQ(facts.at("rt.installed"), "x86_64-unknown-linux-gnu wasm32-unknown-unknown");
  EXPECT_EQ(facts.at("pkg.mgr"), "apt");
  EXPECT_EQ(facts.at("pkg.libyes"), "yes");
  EXPECT_EQ(facts.at("pkg.libno"), "no");
}

TEST_F(ToolchainProbeRun, NoToolchainNoRustupNoManager) {
  // rustup is found but its listing fails, which must be told apart from having no rustup; the
  // second half of the test removes the shim to get that other status.
  shim("rustup", "exit 1\n");
  const ProbeFacts broken = run(toolchain({"x"}, {"p"}));
  EXPECT_EQ(broken.at("rt.status"), "no-toolchain");
  EXPECT_EQ(broken.at("pkg.mgr"), "none");
  std::filesystem::remove(bin_ / "rustup");
  EXPECT_EQ(run(toolchain({"x"})).at("rt.status"), "no-rustup");
}

TEST(CheckToolchain, TargetChecks) {
  const ProjectNeeds needs = toolchain({"aarch64-unknown-linux-gnu", "wasm32-unknown-unknown"});
  // Without facts from the probe there is nothing to judge, so no check is made rather than a
  // failing one.
  EXPECT_TRUE(check_toolchain(needs, {}).empty());
  // Two blanks separate the installed targets, so splitting must cope with empty pieces. The
  // checks follow the order of the needs, and the installed x86_64 target, which was not asked
  // for, gets none.
  const Checks checks =
      check_toolchain(needs, {{"rt.status", "ok"}, {"rt.installed", "x86_64-unknown-linux-gnu  wasm32-unknown-unknown"}});
  ASSERT_EQ(checks.size(), 2u);
  const std::string reason = "asked for by repository `demo` in yarvo.toml or rust-toolchain.toml";
  // The whole value is compared so that a change in any user-visible text shows here. The fix sets
  // PATH first because rustup may be only in the cargo bin directory; the `false` goes with a
  // user-level install, where the system packages below have `true`.
  EXPECT_EQ(checks[0], (Check{"target:aarch64-unknown-linux-gnu", "missing for the default toolchain; " + reason,
                              Fix{"PATH=\"${CARGO_HOME:-$HOME/.cargo}/bin:$PATH\"; rustup target add "
                                  "aarch64-unknown-linux-gnu",
                                  "adds the Rust target aarch64-unknown-linux-gnu to the default toolchain (user-level, "
                                  "rustup)",
                                  false},
                              "The repository asks for the Rust target aarch64-unknown-linux-gnu (" + reason +
                                  "). It is a rustup component, so it installs for your user only: rustup target add "
                                  "aarch64-unknown-linux-gnu",
                              CheckStatus::Fail}));
  EXPECT_EQ(checks[1].status, CheckStatus::Ok);
  EXPECT_EQ(checks[1].detail, "installed for the default toolchain");

  const ProjectNeeds pinned = toolchain({"x"}, {}, "1.80");
  // There is no rt.installed fact here, and that counts as an empty list: the target is reported
  // missing. A pinned channel must reach both the command and the text.
  const Checks channel = check_toolchain(pinned, {{"rt.status", "ok"}});
  EXPECT_EQ(channel[0].fix->command, "PATH=\"${CARGO_HOME:-$HOME/.cargo}/bin:$PATH\"; rustup target add --toolchain 1.80 x");
  // The first 29 characters run up to the `a` that begins the reason, so the rest of the reason is
  // not repeated here.
  EXPECT_EQ(channel[0].detail.substr(0, 29), "missing for toolchain 1.80; a");
  // When the list of targets could not be read, one warning without a fix replaces the checks for
  // single targets and points to the cargo check, which has to be settled first.
  EXPECT_EQ(check_toolchain(pinned, {{"rt.status", "no-toolchain"}}),
            (Checks{{"rust targets", "toolchain 1.80 is not installed for this user; fix the cargo check first",
                     std::nullopt, std::nullopt, CheckStatus::Warn}}));
  EXPECT_EQ(check_toolchain(pinned, {{"rt.status", "no-rustup"}})[0].detail,
            "rustup is not installed, so Rust targets cannot be checked; fix the cargo check first");
}

TEST(CheckToolchain, PackageChecks) {
  ProjectNeeds needs = toolchain({}, {"libfoo", "libbar"});
  // The escape byte must come out as `?` in text shown to the user, as in `de?mo` below. The
  // literal works because a hex escape ends at the first character that is no hex digit, here `m`;
  // a letter from a to f would be taken into it.
  needs.repo_name = "de\x1bmo";
  EXPECT_TRUE(check_toolchain(needs, {}).empty());
  const Checks apt = check_toolchain(needs, {{"pkg.mgr", "apt"}, {"pkg.libfoo", "no"}, {"pkg.libbar", "yes"}});
  ASSERT_EQ(apt.size(), 2u);
  EXPECT_EQ(apt[0].name, "pkg:libfoo");
  EXPECT_EQ(apt[0].status, CheckStatus::Fail);
  // The command installs only the missing package, while the explanation lists all that the
  // repository asks for. `--no-remove` makes apt stop rather than remove other packages, and `--`
  // keeps a name from being read as an option.
  EXPECT_EQ(apt[0].fix,
            (Fix{"apt-get update && apt-get install -y --no-remove -- libfoo",
                 "from repository `de?mo` yarvo.toml [toolchain] packages (apt): libfoo, libbar; system packages need root",
                 true}));
  // An installed package loses the fix but keeps its explanation.
  EXPECT_EQ(apt[1], (Check{"pkg:libbar", "installed", std::nullopt,
                           "The repository asks for the apt package libbar in yarvo.toml [toolchain] packages. "
                           "Installing it needs root, so yarvo only does it with --fix --rsudo after you confirm the "
                           "exact commands.",
                           CheckStatus::Ok}));
  EXPECT_EQ(check_toolchain(needs, {{"pkg.mgr", "none"}})[0].detail,
            "no apt, dnf or pacman on this host; install by hand what yarvo.toml [toolchain] packages lists");
  // The needs list apt packages only, so on a dnf host there is nothing to look up; a single
  // warning says so instead of silence.
  EXPECT_EQ(check_toolchain(needs, {{"pkg.mgr", "dnf"}}),
            (Checks{{"packages", "yarvo.toml [toolchain] packages lists no dnf packages for this host", std::nullopt,
                     std::nullopt, CheckStatus::Warn}}));
  needs.pacman_packages = {"foo"};
  // No `pkg.foo` fact is given, and a package without one counts as missing.
  EXPECT_EQ(check_toolchain(needs, {{"pkg.mgr", "pacman"}})[0].fix->command, "pacman -S --noconfirm --needed -- foo");
}

TEST(RustupTargetResource, Recognises) {
  const std::string plain = "PATH=\"${CARGO_HOME:-$HOME/.cargo}/bin:$PATH\"; rustup target add aarch64-unknown-linux-gnu";
  const std::string channel =
      "PATH=\"${CARGO_HOME:-$HOME/.cargo}/bin:$PATH\"; rustup target add --toolchain 1.80 aarch64-unknown-linux-gnu";
  // `name` is the expected resource name, or nullopt where the pair must not be recognised. It is
  // the target alone, or `1.80/` and the target when the command names a channel. The check must
  // begin with `target:` and name the same target as the command: the wasm32 check with an aarch64
  // command is refused.
  struct Case {
    std::string check, command;
    std::optional<std::string> name;
  } cases[] = {
      {"target:aarch64-unknown-linux-gnu", plain, "aarch64-unknown-linux-gnu"},
      {"target:aarch64-unknown-linux-gnu", channel, "1.80/aarch64-unknown-linux-gnu"},
      {"aarch64-unknown-linux-gnu", plain, std::nullopt},
      {"target:", plain, std::nullopt},
      {"target:wasm32-unknown-unknown", plain, std::nullopt},
      {"target:x", "rustup target add --toolchain 1.80", std::nullopt},
      {"target:x", "rustup target list", std::nullopt},
      {"target:x", "rustup target add x && rustup target add y", "x"},
  };
  for (const Case& c : cases) {
    const auto resource = rustup_target_resource(c.check, c.command);
    // Wrapping the name in an optional lets one comparison cover both a refusal and a wrong name.
    EXPECT_EQ(resource ? std::optional(resource->name) : std::nullopt, c.name) << c.check << " / " << c.command;
    if (resource) {
      // The spec keeps the command whole, even in the last case, where the name is taken from the
      // first `rustup target add` and the rest of the line follows it.
      EXPECT_EQ(resource->spec, c.command);
    }
  }
}

}  // namespace
