/*
 * Turns host reports and their fixes into the text a user reads: the summary with its table, the
 * explanation of one check, the fix lists, and the steps and question shown before a fix is run.
 * Equal findings on several hosts are merged into one entry that lists the hosts. An unreachable
 * host has no checks, so each walk over the reports tests for that before reading them.
 * fix_summary is the common piece: it derives a short phrase from a fix's command, and the
 * explanation, the fix lists and the root question all use it. Nothing here runs a command; the
 * functions return lines, text or split lists.
 */
#include "doctor/report.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "cli/render.hpp"

namespace yarvo::doctor {

namespace {

// One table row. Hosts stand in report order, and name, status and detail must all agree for two
// findings to share it.
struct CheckGroup {
  std::string name;
  std::string detail;
  CheckStatus status;
  std::vector<std::string> hosts;
};

// Keyed by the summary rather than the command, so hosts with different commands share an entry
// when the short phrase is the same.
struct FixGroup {
  std::string name;
  std::string summary;
  std::vector<std::string> hosts;
};

// With `problems` true it gathers every check that is not Ok, with false the Ok ones, so two calls
// cover all checks without overlap.
std::vector<CheckGroup> group_checks(const std::vector<HostReport>& reports, bool problems) {
  std::vector<CheckGroup> groups;
  for (const HostReport& report : reports) {
    if (!report.checks) continue;
    for (const Check& check : *report.checks) {
      if ((check.status != CheckStatus::Ok) != problems) continue;
      auto it = std::find_if(groups.begin(), groups.end(), [&](const CheckGroup& g) {
        return g.name == check.name && g.status == check.status && g.detail == check.detail;
      });
      if (it == groups.end()) {
        groups.push_back(CheckGroup{check.name, check.detail, check.status, {report.name}});
      } else {
        it->hosts.push_back(report.name);
      }
    }
  }
  // A higher CheckStatus value comes first, so the order of the enumerators decides the order of
  // the table. Being stable, the sort keeps rows of equal status and name but different detail in
  // the order they were first seen.
  std::stable_sort(groups.begin(), groups.end(), [](const CheckGroup& a, const CheckGroup& b) {
    if (a.status != b.status) return a.status > b.status;
    return a.name < b.name;
  });
  return groups;
}

bool is_hardening(std::string_view name) { return name == kHardeningCheck; }
bool not_hardening(std::string_view name) { return name != kHardeningCheck; }

bool same_check(const Check& a, const Check& b) {
  return a.name == b.name && a.status == b.status && a.detail == b.detail;
}

// These have to match, up to the trailing blank, the commands package_install_line writes after
// any `&&`; a changed option there would make fix_summary lose the package names.
constexpr std::array<std::string_view, 3> kInstallPrefixes = {"apt-get install -y ", "dnf install -y ",
                                                              "pacman -S --noconfirm "};

// The blank-separated words of a command's tail joined by one blank, the
// option words left out unless `options`: package names never begin with
// "-", so "--no-remove -- libfoo" names libfoo alone.
std::string joined_words(std::string_view words, bool options) {
  std::string out;
  for (std::string_view word : text::split(words, ' ')) {
    if (word.empty() || (!options && word.starts_with('-'))) continue;
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// Whether a command downloads a file and checks it against a digest of its
// own before going on: `curl` then `sha256sum -c` (or sha512sum) on a Unix
// helper, `Invoke-WebRequest` then a `Get-FileHash` comparison on Windows.
bool checks_download_digest(std::string_view command) {
  const auto after = [&](std::string_view first, std::string_view second) {
    // The second text is searched for only past the end of the first, so a digest check that
    // stands before the download does not count.
    const auto at = command.find(first);
    return at != std::string_view::npos && command.find(second, at + first.size()) != std::string_view::npos;
  };
  return after("curl ", "sha256sum -c") || after("curl ", "sha512sum -c") ||
         after("Invoke-WebRequest ", "Get-FileHash ");
}

// The word after `lead` in `command`, empty when there is none.
std::string_view word_after(std::string_view command, std::string_view lead) {
  const auto at = command.find(lead);
  if (at == std::string_view::npos) return {};
  std::string_view rest = command.substr(at + lead.size());
  // The word ends at a blank or a semicolon; with neither, the whole rest is taken.
  return rest.substr(0, rest.find_first_of(" ;"));
}

}  // namespace

HostReport HostReport::probed(Checks checks, std::string name, std::string address, std::string os, std::string arch) {
  return HostReport{std::move(checks), "", std::move(name), std::move(address), std::move(os), std::move(arch)};
}

// The missing checks, not the reason text, mark a host as unreachable.
HostReport HostReport::unreachable(std::string reason, std::string name, std::string address) {
  return HostReport{std::nullopt, std::move(reason), std::move(name), std::move(address), "?", "?"};
}

// Gives one line per host, then the merged table, then a hint about --fix if any host has a
// problem. `all` adds the Ok rows to the table.
Lines render_report(const std::vector<HostReport>& reports, bool all, bool plain) {
  Lines lines;
  std::size_t probed = 0;
  bool any_problem = false;
  for (const HostReport& report : reports) {
    if (!report.checks) {
      lines.push_back(fmt::format("{}: unreachable: {}", report.name, report.reason));
      continue;
    }
    ++probed;
    const std::size_t n = report.checks->size();
    const auto k = static_cast<std::size_t>(std::count_if(report.checks->begin(), report.checks->end(),
                                                          [](const Check& c) { return c.status != CheckStatus::Ok; }));
    if (k > 0) any_problem = true;
    // Five checks with one problem read "1 problem, 4 ok"; none at all read "all 0 ok".
    const std::string summary =
        k == 0 ? fmt::format("all {} ok", n) : fmt::format("{} {}, {} ok", k, k == 1 ? "problem" : "problems", n - k);
    lines.push_back(fmt::format("{} ({}, {}, {}): {}", report.name, report.address, report.os, report.arch, summary));
  }
  std::vector<CheckGroup> groups = group_checks(reports, true);
  if (all) {
    std::vector<CheckGroup> ok = group_checks(reports, false);
    // Appended after sorting, so the Ok rows stay below the problems.
    groups.insert(groups.end(), std::make_move_iterator(ok.begin()), std::make_move_iterator(ok.end()));
  }
  if (!groups.empty()) {
    std::vector<render::Row> rows{{"status", "check", "detail", "hosts"}};
    for (const CheckGroup& g : groups) {
      // The count covers probed hosts only: with three hosts, one of them unreachable, a finding
      // on the other two reads "all 2 hosts". A lone host is named instead.
      const std::string hosts = g.hosts.size() >= 2 && g.hosts.size() == probed
                                    ? fmt::format("all {} hosts", probed)
                                    : fmt::format("{}", fmt::join(g.hosts, ", "));
      rows.push_back({std::string(label(g.status)), g.name, g.detail, hosts});
    }
    lines.emplace_back();
    const Lines table = plain ? render::labelled_lines(rows) : render::aligned_lines(rows);
    lines.insert(lines.end(), table.begin(), table.end());
  }
  if (any_problem) {
    lines.emplace_back();
    lines.emplace_back("yarvo doctor --fix applies the fixes; yarvo doctor --explain CHECK says more about one check.");
  }
  return lines;
}

// Matches name, status and detail, so a host whose check of that name came out differently is left
// out.
std::vector<std::string> hosts_with_check(const std::vector<HostReport>& reports, const Check& check) {
  std::vector<std::string> hosts;
  for (const HostReport& report : reports) {
    if (!report.checks) continue;
    if (std::any_of(report.checks->begin(), report.checks->end(),
                    [&](const Check& c) { return same_check(c, check); })) {
      hosts.push_back(report.name);
    }
  }
  return hosts;
}

// Prints each distinct outcome of the named check once, with the hosts that share it. The
// explanation and fix come from the first such host; differences in those fields on later hosts
// are not shown.
Lines render_explain(const std::vector<HostReport>& reports, std::string_view name) {
  Lines lines;
  std::vector<std::string> known;
  // Points into `reports`, which stays unchanged during the call.
  std::vector<const Check*> shown;
  for (const HostReport& report : reports) {
    if (!report.checks) continue;
    for (const Check& check : *report.checks) {
      // Gathered before the name filter, so that an unknown name can be answered with the full
      // list of checks.
      if (std::find(known.begin(), known.end(), check.name) == known.end()) known.push_back(check.name);
      if (check.name != name) continue;
      if (std::any_of(shown.begin(), shown.end(), [&](const Check* s) { return same_check(*s, check); })) continue;
      shown.push_back(&check);
      lines.push_back(fmt::format("{} {}: {}  [{}]", label(check.status), check.name, check.detail,
                                  fmt::join(hosts_with_check(reports, check), ", ")));
      if (check.explain) lines.push_back(fmt::format("  {}", *check.explain));
      if (check.fix) {
        lines.push_back(fmt::format("  fix: {}", fix_summary(check.name, *check.fix)));
        lines.push_back(fmt::format("  why: {}", check.fix->why));
        lines.push_back(fmt::format("  exact: {}", root_command_line(check.fix->command, check.fix->root)));
      }
    }
  }
  // Each match adds at least one line, so no lines means the name matched nothing.
  if (lines.empty()) {
    lines.push_back(fmt::format("no check named `{}`; the checks are: {}", name, fmt::join(known, ", ")));
  }
  return lines;
}

// `keep` chooses checks by name. The heading appears only when some fix is left to list, so an
// empty section yields no lines.
Lines render_fix_section(const std::vector<HostReport>& reports, std::string_view heading,
                         bool (*keep)(std::string_view name)) {
  std::vector<FixGroup> groups;
  for (const HostReport& report : reports) {
    if (!report.checks) continue;
    for (const Check& check : *report.checks) {
      if (check.status == CheckStatus::Ok || !check.fix || !keep(check.name)) continue;
      std::string summary = fix_summary(check.name, *check.fix);
      auto it = std::find_if(groups.begin(), groups.end(),
                             [&](const FixGroup& g) { return g.name == check.name && g.summary == summary; });
      if (it == groups.end()) {
        groups.push_back(FixGroup{check.name, std::move(summary), {report.name}});
      } else {
        it->hosts.push_back(report.name);
      }
    }
  }
  Lines lines;
  if (groups.empty()) return lines;
  lines.emplace_back(heading);
  for (const FixGroup& g : groups) {
    lines.push_back(fmt::format("  {}: {}  on {}", g.name, g.summary, fmt::join(g.hosts, ", ")));
  }
  return lines;
}

// The two filters are opposites, so a fix lands in exactly one section. Both flags are needed
// before the hardening heading says it is applied now.
Lines render_fix_lists(const std::vector<HostReport>& reports, bool harden, bool rsudo) {
  Lines lines = render_fix_section(reports, "Fixes:", &not_hardening);
  const Lines hardening = render_fix_section(reports,
                                             harden && rsudo
                                                 ? "Optional hardening (applied now, asked separately):"
                                                 : "Optional hardening (not applied; rerun with --harden --rsudo):",
                                             &is_hardening);
  lines.insert(lines.end(), hardening.begin(), hardening.end());
  return lines;
}

// The order of the tests decides the wording. Root package installs go first, then a few checks
// with a fixed phrase, then any other root fix; past that point the fix runs as the user or by
// hand. The command is then matched against known forms, and a form that yields no usable name
// falls through to the next, down to the general phrase at the end.
std::string fix_summary(std::string_view name, const Fix& fix) {
  if (fix.root) {
    std::string_view last = fix.command;
    // Keeps what follows the last `&&`: "apt-get update && apt-get install -y git" leaves "
    // apt-get install -y git". The trim then drops the leading blank, without which no prefix
    // would match, and the phrase names git.
    if (const auto at = last.rfind("&&"); at != std::string_view::npos) last = last.substr(at + 2);
    last = utf8::trim_white_space(last);
    for (std::string_view prefix : kInstallPrefixes) {
      if (!last.starts_with(prefix)) continue;
      const std::string packages = joined_words(last.substr(prefix.size()), false);
      // Only options followed the prefix, so there is nothing to name and the later phrases take
      // over.
      if (packages.empty()) break;
      const std::string suffix = fix.why.starts_with("from repository") ? ", " + fix.why : std::string();
      return fmt::format("install {} with the system package manager (administrator rights){}", packages, suffix);
    }
  }
  // Reached by a root fix only when it is not a plain package install, so these checks still show
  // package names when they can.
  if (name == "cuda toolkit") return "install NVIDIA's CUDA toolkit (administrator rights)";
  if (name == "msvc build tools") return "install the Visual C++ Build Tools with winget (Windows asks for administrator rights)";
  if (name == kHardeningCheck) return "turn off ssh password login (keys only)";
  if (fix.root) return fmt::format("change {} (administrator rights)", name);
  // Nothing unverified may pass as checksum-verified.
  if (fix.manual) return fmt::format("set up {} for your user by hand (yarvo does not run this)", name);
  constexpr std::string_view kTargetAdd = "rustup target add";
  if (const auto at = fix.command.find(kTargetAdd); at != std::string::npos) {
    // Options are kept here, so the phrase repeats the command's tail as given, with runs of
    // blanks reduced to one.
    const std::string target = joined_words(std::string_view(fix.command).substr(at + kTargetAdd.size()), true);
    if (!target.empty()) return fmt::format("{} {} for your user", kTargetAdd, target);
  }
  // The label says more than "for your user": only a pinned download whose
  // digest is checked before use earns it.
  if (checks_download_digest(fix.command)) {
    return fmt::format("set up {} for your user (pinned, checksum-verified downloads)", name);
  }
  const std::string_view command = utf8::trim_white_space(fix.command);
  constexpr std::string_view kBrew = "brew install ";
  constexpr std::string_view kGem = "gem install ";
  if (command.starts_with(kBrew)) {
    const std::string formulas = joined_words(command.substr(kBrew.size()), false);
    if (!formulas.empty()) return fmt::format("install {} with Homebrew for your user", formulas);
  }
  if (command.starts_with(kGem)) {
    const std::string gems = joined_words(command.substr(kGem.size()), false);
    if (!gems.empty()) return fmt::format("install {} with gem for your user", gems);
  }
  if (command.starts_with("corepack enable ")) {
    // The tool is the last word, after the install directory's option.
    const std::string_view tool = command.substr(command.rfind(' ') + 1);
    if (!tool.starts_with('-') && !tool.starts_with('"')) {
      return fmt::format("enable {} with corepack for your user", tool);
    }
  }
  if (const std::string_view toolchain = word_after(command, "toolchain install "); !toolchain.empty()) {
    return fmt::format("rustup toolchain install {} for your user", toolchain);
  }
  return fmt::format("set up {} for your user", name);
}

// Builds the question only; reading the answer is up to the caller. The text ends without a line
// break so that the reply is typed on the same line.
std::string ask_root_session(std::string_view host, const std::vector<NamedFix>& fixes, bool hardening) {
  std::string text = fmt::format("On {}, as administrator, yarvo will{}:\n", host, hardening ? " apply this hardening" : "");
  for (const NamedFix& f : fixes) text += fmt::format("  - {}\n", fix_summary(f.name, f.fix));
  text += fmt::format(
      "sudo on {} asks for its password (yarvo never sees it). Go ahead? [s]how exact commands / [y]es / [N]o: ", host);
  return text;
}

// A blank line inside the script is shown, but a final line break adds none: "a\nb\n" gives two
// lines below the heading.
Lines render_exact_commands(std::string_view host, std::string_view script) {
  Lines lines{fmt::format("exact commands for {}, run as root in one sudo session:", host)};
  while (!script.empty()) {
    const auto end = script.find('\n');
    lines.push_back(fmt::format("    {}", script.substr(0, end)));
    // Drops the line and its break together; for a last line without a break it empties the
    // script, which ends the loop.
    script.remove_prefix(end == std::string_view::npos ? script.size() : end + 1);
  }
  return lines;
}

Lines render_windows_steps(std::string_view host, const std::vector<WindowsFixStep>& steps, bool rsudo) {
  Lines lines{fmt::format("on {}, yarvo will run (PowerShell):", host)};
  for (const WindowsFixStep& step : steps) {
    // A step without `admin` runs as the user whatever `rsudo` says. An admin step without it is
    // still listed, marked as not run.
    const std::string_view route = !step.admin ? "as your user"
                                   : rsudo     ? "with administrator rights (administrator ssh, else a UAC prompt)"
                                               : "needs administrator rights: NOT run without --rsudo";
    lines.push_back(fmt::format("  {} ({})", step.name, route));
    lines.push_back(fmt::format("    why: {}", step.why));
    lines.push_back(fmt::format("    exact: {}", step.command));
  }
  return lines;
}

// Hardening checks come first in the pair and the rest second, each in its original order.
std::pair<Checks, Checks> split_hardening(const Checks& checks) {
  std::pair<Checks, Checks> split;
  for (const Check& c : checks) (c.name == kHardeningCheck ? split.first : split.second).push_back(c);
  return split;
}

// First come the fixes whose check is now Ok, then the others. A check missing from the new
// results counts as not fixed. The pointers lead into `fixes`, which must outlive the result.
std::pair<std::vector<const NamedFix*>, std::vector<const NamedFix*>> split_fixed(const std::vector<NamedFix>& fixes,
                                                                                const Checks& rechecked) {
  std::pair<std::vector<const NamedFix*>, std::vector<const NamedFix*>> split;
  for (const NamedFix& f : fixes) {
    const bool ok = std::any_of(rechecked.begin(), rechecked.end(),
                                [&](const Check& c) { return c.name == f.name && c.status == CheckStatus::Ok; });
    (ok ? split.first : split.second).push_back(&f);
  }
  return split;
}

}  // namespace yarvo::doctor
