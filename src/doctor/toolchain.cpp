/*
 * Turns the Rust targets and system packages a project asks for into shell text that probes a
 * host, and the facts that come back into checks with fixes. The probe script prints rt.* and
 * pkg.* lines as key=value; target_checks and package_checks read the same keys, so a key renamed
 * on one side must be renamed on the other. Both halves take their package managers from
 * kManagers. rustup_target_resource works backwards: it parses the wording of the fix that
 * target_checks builds.
 */
#include "doctor/toolchain.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace yarvo::doctor::projneeds {

namespace {

// Must match the words in the fix text of target_checks, which spells the command out itself and
// does not use this constant.
constexpr std::string_view kAddTarget = "rustup target add";

struct Manager {
  std::string_view name;
  // A pointer to member, so that one constant table serves whichever ProjectNeeds is at hand.
  const std::vector<std::string> ProjectNeeds::*packages;
  // A shell condition that reads $p, which the loop in the probe script sets; exit status zero
  // means installed.
  std::string_view test;
  std::string_view install;  // the fix, with {} for the package
};

// The names must equal the values the probe script gives to m, because package_checks looks the
// row up by the reported name. The apt test reads the status text, since dpkg-query also succeeds
// for a removed package whose configuration files remain. The -- before {} keeps a package name
// from being read as an option.
const Manager kManagers[] = {
    {"apt", &ProjectNeeds::apt_packages,
     "dpkg-query -W -f='${Status}' \"$p\" 2>/dev/null | grep -q 'install ok installed'",
     "apt-get update && apt-get install -y --no-remove -- {}"},
    {"dnf", &ProjectNeeds::dnf_packages, "rpm -q \"$p\" >/dev/null 2>&1", "dnf install -y -- {}"},
    {"pacman", &ProjectNeeds::pacman_packages, "pacman -Qi \"$p\" >/dev/null 2>&1",
     "pacman -S --noconfirm --needed -- {}"},
};

// True even if the only list filled belongs to another manager than the host's; package_checks
// then gives a warning.
bool asks_packages(const ProjectNeeds& needs) {
  return !needs.apt_packages.empty() || !needs.dnf_packages.empty() || !needs.pacman_packages.empty();
}

// The cast keeps a byte above 0x7F from turning negative where char is signed.
bool is_blank(char c) { return utf8::is_white_space(static_cast<unsigned char>(c)); }

// Splits at runs of white space without copying: " a  b " gives "a" and "b". The views point into
// text, which must outlive them.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !is_blank(text[j])) ++j;
    // The two are equal only when blanks end the text, so no empty word is stored.
    if (j > i) words.push_back(text.substr(i, j - i));
    i = j;
  }
  return words;
}

// Gives one check for each triple, or a single warning when rustup or the toolchain is absent and
// no triple can be judged.
void target_checks(const ProjectNeeds& needs, const ProbeFacts& facts, const std::string& reason, Checks& checks) {
  const auto status = fact(facts, "rt.status");
  if (!status) return;
  const std::string label =
      needs.rust_channel ? fmt::format("toolchain {}", *needs.rust_channel) : std::string("the default toolchain");
  if (*status == "no-rustup") {
    push_check(checks, "rust targets", CheckStatus::Warn,
               "rustup is not installed, so Rust targets cannot be checked; fix the cargo check first");
    return;
  }
  if (*status != "ok") {
    push_check(checks, "rust targets", CheckStatus::Warn,
               fmt::format("{} is not installed for this user; fix the cargo check first", label));
    return;
  }
  // Starts with its own space so that it can follow "add" directly: channel nightly gives "rustup
  // target add --toolchain nightly TRIPLE", no channel gives "rustup target add TRIPLE".
  const std::string option = needs.rust_channel ? fmt::format(" --toolchain {}", *needs.rust_channel) : "";
  const std::vector<std::string_view> installed = words_of(fact(facts, "rt.installed").value_or(""));
  for (const std::string& triple : needs.rust_targets) {
    Check check{fmt::format("target:{}", triple), "", std::nullopt,
                fmt::format("The repository asks for the Rust target {0} ({1}). It is a rustup component, so it "
                            "installs for your user only: rustup target add{2} {0}",
                            triple, reason, option),
                CheckStatus::Ok};
    // Compares whole words, so a triple that is only the beginning of an installed one still
    // counts as missing.
    if (std::find(installed.begin(), installed.end(), triple) != installed.end()) {
      check.detail = fmt::format("installed for {}", label);
    } else {
      check.status = CheckStatus::Fail;
      check.detail = fmt::format("missing for {}; {}", label, reason);
      // The doubled braces come out as the shell's ${CARGO_HOME:-$HOME/.cargo}. Setting PATH lets
      // the fix find rustup in a session that has not loaded the user's profile.
      check.fix = Fix{fmt::format("PATH=\"${{CARGO_HOME:-$HOME/.cargo}}/bin:$PATH\"; rustup target add{} {}", option,
                                  triple),
                      fmt::format("adds the Rust target {} to {} (user-level, rustup)", triple, label), false};
    }
    checks.push_back(std::move(check));
  }
}

void package_checks(const ProjectNeeds& needs, const ProbeFacts& facts, const std::string& reason, Checks& checks) {
  const auto value = fact(facts, "pkg.mgr");
  if (!value) return;
  if (*value == "none") {
    push_check(checks, "packages", CheckStatus::Warn,
               "no apt, dnf or pacman on this host; install by hand what yarvo.toml [toolchain] packages lists");
    return;
  }
  const auto manager =
      std::find_if(std::begin(kManagers), std::end(kManagers), [&](const Manager& m) { return m.name == *value; });
  // The end test must come first, because the second half reads through the iterator. A host with
  // apt and a project that fills only dnf_packages ends here.
  if (manager == std::end(kManagers) || (needs.*(manager->packages)).empty()) {
    push_check(checks, "packages", CheckStatus::Warn,
               fmt::format("yarvo.toml [toolchain] packages lists no {} packages for this host", *value));
    return;
  }
  const std::vector<std::string>& list = needs.*(manager->packages);
  const std::string all = fmt::format("{}", fmt::join(list, ", "));
  for (const std::string& package : list) {
    Check check{fmt::format("pkg:{}", package), "", std::nullopt,
                fmt::format("The repository asks for the {} package {} in yarvo.toml [toolchain] packages. Installing "
                            "it needs root, so yarvo only does it with --fix --rsudo after you confirm the exact "
                            "commands.",
                            manager->name, package),
                CheckStatus::Ok};
    // An absent fact compares unequal to "yes", so a package the probe said nothing about fails
    // just like one reported "no".
    if (fact(facts, fmt::format("pkg.{}", package)) == std::optional<std::string_view>("yes")) {
      check.detail = "installed";
    } else {
      check.status = CheckStatus::Fail;
      check.detail = fmt::format("missing; {}", reason);
      // The pattern comes from the table at run time, hence fmt::runtime; package gcc on dnf gives
      // "dnf install -y -- gcc". The command installs one package, while the reason names the
      // whole list.
      check.fix = Fix{fmt::format(fmt::runtime(manager->install), package),
                      fmt::format("from repository `{}` yarvo.toml [toolchain] packages ({}): {}; system packages "
                                  "need root",
                                  text::sanitize(needs.repo_name), manager->name, all),
                      true};
    }
    checks.push_back(std::move(check));
  }
}

}  // namespace

std::optional<std::string> toolchain_probe_script(const ProjectNeeds& needs) {
  const bool targets = !needs.rust_targets.empty();
  const bool packages = asks_packages(needs);
  if (!targets && !packages) return std::nullopt;
  std::string script = "PATH=\"${CARGO_HOME:-$HOME/.cargo}/bin:$HOME/.local/bin:$PATH\"\n";
  if (targets) {
    const std::string option = needs.rust_channel ? fmt::format(" --toolchain '{}'", *needs.rust_channel) : "";
    script += "if command -v rustup >/dev/null 2>&1; then\n";
    // A plain assignment takes the exit status of the command inside it, so a failing rustup leads
    // to no-toolchain and not to an empty list.
    script += fmt::format("if l=$(rustup target list --installed{} 2>/dev/null); then\n", option);
    // A fact is one line, so the line ends between the triples become spaces, which words_of
    // splits again.
    script += "printf 'rt.status=ok\\nrt.installed=%s\\n' \"$(printf '%s' \"$l\" | tr '\\n' ' ')\"\n";
    script += "else printf 'rt.status=no-toolchain\\n'; fi\n";
    script += "else printf 'rt.status=no-rustup\\n'; fi\n";
  }
  if (packages) {
    script += "if command -v apt-get >/dev/null 2>&1; then m=apt\n";
    script += "elif command -v dnf >/dev/null 2>&1; then m=dnf\n";
    script += "elif command -v pacman >/dev/null 2>&1; then m=pacman\n";
    script += "else m=none; fi\n";
    script += "printf 'pkg.mgr=%s\\n' \"$m\"\n";
    script += "case \"$m\" in\n";
    // Writes an arm for each manager even if its list is empty; "for p in ; do" is valid in bash
    // and runs nothing. The value none matches no arm, so the host then reports pkg.mgr alone.
    for (const Manager& m : kManagers) {
      script += fmt::format(
          "{}) for p in {}; do if {}; then printf 'pkg.%s=yes\\n' \"$p\"; else printf 'pkg.%s=no\\n' \"$p\"; fi; done "
          ";;\n",
          m.name, fmt::join(needs.*(m.packages), " "), m.test);
    }
    script += "esac\n";
  }
  return script;
}

// Base64 carries the script through the nested quotes, since its alphabet has no quotes or dollar
// signs. The semicolon runs the probe even if the first command failed, and bash runs it whatever
// the login shell is.
std::string append_toolchain_probe(const ProjectNeeds& needs, std::string_view command) {
  const auto script = toolchain_probe_script(needs);
  if (!script) return std::string(command);
  return fmt::format("{}; bash -c 'eval \"$(printf %s {} | base64 -d)\"'", command, base64::encode(*script));
}

Checks check_toolchain(const ProjectNeeds& needs, const ProbeFacts& facts) {
  Checks checks;
  const std::string reason = fmt::format("asked for by repository `{}` in yarvo.toml or rust-toolchain.toml",
                                         text::sanitize(needs.repo_name));
  if (!needs.rust_targets.empty()) target_checks(needs, facts, reason, checks);
  if (asks_packages(needs)) package_checks(needs, facts, reason, checks);
  return checks;
}

// Check "target:T" with a command holding "rustup target add --toolchain nightly T" gives the name
// "nightly/T"; without the option the name is "T". Anything that does not fit gives nullopt.
std::optional<ToolResource> rustup_target_resource(std::string_view check, std::string_view command) {
  constexpr std::string_view kPrefix = "target:";
  if (!check.starts_with(kPrefix) || check.size() == kPrefix.size()) return std::nullopt;
  const std::string_view triple = check.substr(kPrefix.size());
  const auto at = command.find(kAddTarget);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = command.substr(at + kAddTarget.size());
  // Keeps an add command with too few words from borrowing them from the next one.
  if (const auto again = rest.find(kAddTarget); again != std::string_view::npos) rest = rest.substr(0, again);
  const std::vector<std::string_view> words = words_of(rest);
  std::string name;
  if (!words.empty() && words[0] == "--toolchain") {
    if (words.size() < 3) return std::nullopt;
    name = fmt::format("{}/{}", words[1], words[2]);
  } else if (!words.empty()) {
    name = std::string(words[0]);
  } else {
    return std::nullopt;
  }
  // The command must add the very triple the check names. The slash makes the match start at a
  // whole triple, not in the middle of a longer one.
  if (name != triple && !std::string_view(name).ends_with(fmt::format("/{}", triple))) return std::nullopt;
  return ToolResource{std::move(name), std::string(command)};
}

}  // namespace yarvo::doctor::projneeds
