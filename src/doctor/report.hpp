#pragma once
// The doctor's results as text: the report (a line per host, a table of
// problems, a closing hint), the explanation of one check, the fix sections,
// the texts put to the user before fixes run, and the splits the fix flow
// needs. Nothing here prints; callers put every line through the sanitising
// line writer.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "doctor/check.hpp"

namespace yarvo::doctor {

// One host's outcome, in the order of the chosen hosts.
struct HostReport {
  std::optional<Checks> checks;  // set when the host was probed
  std::string reason;            // why it was unreachable
  std::string name;
  std::string address;
  std::string os;
  std::string arch;

  static HostReport probed(Checks checks, std::string name, std::string address, std::string os, std::string arch);
  static HostReport unreachable(std::string reason, std::string name, std::string address);
  bool operator==(const HostReport&) const = default;
};

using Lines = std::vector<std::string>;

Lines render_report(const std::vector<HostReport>& reports, bool all, bool plain);
Lines render_explain(const std::vector<HostReport>& reports, std::string_view name);
Lines render_fix_lists(const std::vector<HostReport>& reports, bool harden, bool rsudo);

// The problems with fixes whose check name passes `keep`, grouped by name and
// summary in the order met; nothing at all (no heading) without one.
Lines render_fix_section(const std::vector<HostReport>& reports, std::string_view heading,
                         bool (*keep)(std::string_view name));

// One line naming what a fix does.
std::string fix_summary(std::string_view name, const Fix& fix);

// The probed hosts with a check equal in name, status and detail.
std::vector<std::string> hosts_with_check(const std::vector<HostReport>& reports, const Check& check);

// The question before one sudo session (its last line without a line end).
std::string ask_root_session(std::string_view host, const std::vector<NamedFix>& fixes, bool hardening);

// The root script's lines, indented under a heading.
Lines render_exact_commands(std::string_view host, std::string_view script);

// One step on a Windows helper.
struct WindowsFixStep {
  std::string name;
  std::string command;
  std::string why;
  bool admin = false;
};
Lines render_windows_steps(std::string_view host, const std::vector<WindowsFixStep>& steps, bool rsudo);

// The hardening checks ("sshd password login"), then all others.
std::pair<Checks, Checks> split_hardening(const Checks& checks);

// The fixes the re-checked list confirms (an ok check of the same name), then
// the others.
std::pair<std::vector<const NamedFix*>, std::vector<const NamedFix*>> split_fixed(const std::vector<NamedFix>& fixes,
                                                                                const Checks& rechecked);

inline constexpr std::string_view kHardeningCheck = "sshd password login";

}  // namespace yarvo::doctor
