#pragma once
// Security modules, logind and the state root's file system on a Linux
// helper: two small bash probes appended to the doctor's probe line, and the
// checks made from their facts ("selinux" or "apparmor", "logout",
// "remote root file system").
#include <optional>
#include <string>
#include <string_view>

#include "doctor/check.hpp"

namespace yarvo::doctor::mac {

// The probe line with `script` appended so that it runs after it:
// "{line}; bash -c 'eval "$(printf %s {base64} | base64 -d)"'".
std::string append_script(std::string_view line, std::string_view script);

// The security-module probe (facts mac.module, mac.denial).
std::string mac_probe_script();
std::string append_mac_probe(std::string_view line);

// The logind and root file-system probe for the helper root (facts
// logind.user, logind.kill, logind.linger, root.fstype).
std::string logind_probe_script(std::string_view remote_root);
std::string append_logind_probe(std::string_view line, std::string_view remote_root);

// "1", "on", "yes" or "true" in any ASCII case.
bool is_yes(std::optional<std::string_view> value);

// A `key=value` field of an audit or kernel log line.
std::optional<std::string> denial_field(std::string_view line, std::string_view key);

// The SELinux or AppArmor check: at most one.
Checks check_denials(const ProbeFacts& facts);

// "logout" then "remote root file system", each when its facts are there.
Checks check_logind_and_root_fs(const ProbeFacts& facts);

// A login name the linger fix may put on a command line.
bool valid_user_name(std::string_view name);

}  // namespace yarvo::doctor::mac
