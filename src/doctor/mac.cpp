/*
 * Builds two shell probes for a Linux helper and turns the facts they print into checks. The
 * append functions add a probe to the doctor's command line in encoded form; its `key=value`
 * output comes back as `ProbeFacts`, which `check_denials` and `check_logind_and_root_fs` read.
 * The fact names printed by the scripts and those looked up by the checks must therefore match
 * exactly. A fact that is absent leads to no check, not to a failure. The only fix offered is the
 * one for lingering, and only when the reported user name passes `valid_user_name`.
 */
#include "doctor/mac.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "config/config.hpp"
#include "base/base64.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "helper/shell.hpp"

namespace yarvo::doctor::mac {

namespace {

// SELinux is tried first, and AppArmor only if SELinux is neither enforcing nor permissive; with
// neither, nothing is printed. The audit log comes before the kernel log, and only the newest line
// naming one of the listed tools is kept. Newlines are removed and the text is cut to 400
// characters so that the denial stays a single fact line. The last `true` keeps an unreadable log
// from failing the probe.
constexpr std::string_view kMacScript = R"SH(m=
if command -v getenforce >/dev/null 2>&1; then
  case $(getenforce 2>/dev/null) in Enforcing | Permissive) m=selinux ;; esac
fi
if [ -z "$m" ] && [ "$(cat /sys/module/apparmor/parameters/enabled 2>/dev/null)" = Y ]; then m=apparmor; fi
if [ -n "$m" ]; then
  printf 'mac.module=%s\n' "$m"
  w='comm="(setsid|flock|bash|yarvo)"|setsid|flock|yarvo'
  d=$( (ausearch -m avc,user_avc -ts recent 2>/dev/null || true) | grep -E "$w" | tail -n 1)
  if [ -z "$d" ]; then
    d=$( (dmesg 2>/dev/null || true) | grep -E 'apparmor="DENIED"|avc: +denied' | grep -E "$w" | tail -n 1)
  fi
  d=$(printf %s "$d" | tr -d '\n' | cut -c 1-400)
  if [ -n "$d" ]; then printf 'mac.denial=%s\n' "$d"; fi
fi
true
)SH";

// The helper root goes in as one quoted shell word at "@ROOT@".
constexpr std::string_view kLogindScript = R"SH(if command -v loginctl >/dev/null 2>&1; then
  u=$(id -un)
  k=no
  for f in /usr/lib/systemd/logind.conf /etc/systemd/logind.conf /usr/lib/systemd/logind.conf.d/*.conf /etc/systemd/logind.conf.d/*.conf; do
    if [ ! -r "$f" ]; then continue; fi
    v=$(sed -n 's/^[[:space:]]*KillUserProcesses[[:space:]]*=[[:space:]]*\([A-Za-z0-9]*\).*/\1/p' "$f" 2>/dev/null | tail -n 1)
    if [ -n "$v" ]; then k=$v; fi
  done
  l=$(loginctl show-user "$u" -p Linger --value 2>/dev/null)
  if [ -z "$l" ] && [ -e "/var/lib/systemd/linger/$u" ]; then l=yes; fi
  printf 'logind.user=%s\nlogind.kill=%s\nlogind.linger=%s\n' "$u" "$k" "${l:-unknown}"
fi
r=@ROOT@
case $r in /*) p=$r ;; *) p="$HOME/$r" ;; esac
while [ ! -e "$p" ] && [ "$p" != / ]; do p=$(dirname -- "$p"); done
t=$(findmnt -n -o FSTYPE -T "$p" 2>/dev/null | head -n 1)
printf 'root.fstype=%s\n' "$t"
)SH";

struct FsKind {
  std::string_view type;
  std::string_view kind;
};
// Types are compared whole, so a new entry must be spelled as findmnt prints it, including any
// "fuse." prefix. `kind` is the wording used in the warning. A type not listed here is reported as
// Ok.
constexpr std::array<FsKind, 9> kRootFsKinds = {{
    {"nfs", "a network file system"},
    {"nfs4", "a network file system"},
    {"cifs", "a network file system"},
    {"smb3", "a network file system"},
    {"fuse.sshfs", "a network file system"},
    {"ecryptfs", "encrypted"},
    {"fuse.ecryptfs", "encrypted"},
    {"fuse.encfs", "encrypted"},
    {"fuse.gocryptfs", "encrypted"},
}};

}  // namespace

std::string append_script(std::string_view line, std::string_view script) {
  // Base64 text contains no quotes, spaces or dollar signs, so any script fits inside the
  // single-quoted bash argument without escaping. The `;` runs the script even when `line` failed,
  // and the exit status of the whole is then the script's. The double quotes around the
  // substitution keep the script's line breaks for eval.
  return fmt::format("{}; bash -c 'eval \"$(printf %s {} | base64 -d)\"'", line, base64::encode(script));
}

std::string mac_probe_script() { return std::string(kMacScript); }

std::string append_mac_probe(std::string_view line) { return append_script(line, kMacScript); }

// The logind part reads the configuration files in order, so the last one that sets
// KillUserProcesses wins, and "no" is printed when none does. A relative root is taken below
// $HOME. The root may not exist yet, so the script climbs to the nearest existing parent: with
// /srv/yarvo absent, the file system of /srv is reported.
std::string logind_probe_script(std::string_view remote_root) {
  std::string script(kLogindScript);
  const auto at = script.find("@ROOT@");
  // The 6 is the length of "@ROOT@". Quoting makes the root a single shell word, so spaces or
  // quotes in it are not interpreted by the shell.
  script.replace(at, 6, shell::quote(remote_root));
  return script;
}

std::string append_logind_probe(std::string_view line, std::string_view remote_root) {
  return append_script(line, logind_probe_script(remote_root));
}

bool is_yes(std::optional<std::string_view> value) {
  // An absent fact counts as no, and so does any unlisted word, such as the "unknown" the logind
  // probe prints when it cannot tell whether lingering is on.
  if (!value) return false;
  const std::string v = text::ascii_lower(*value);
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::optional<std::string> denial_field(std::string_view line, std::string_view key) {
  const std::string needle = std::string(key) + "=";
  const auto at = line.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + needle.size());
  if (rest.starts_with('"')) {
    rest.remove_prefix(1);
    // Without a closing quote, as when the probe cut the line, find gives npos and the rest of the
    // line is the value. An empty pair of quotes gives an empty string, not nullopt.
    return std::string(rest.substr(0, rest.find('"')));
  }
  // Unquoted values end at white space. Decoding first lets Unicode white space count too, and the
  // lossy form tolerates a character cut in half by the length limit. With `scontext=a:b:c
  // tcontext=d`, the key "scontext" gives "a:b:c".
  const std::u32string chars = utf8::decode_lossy(rest);
  std::size_t begin = 0;
  while (begin < chars.size() && utf8::is_white_space(chars[begin])) ++begin;
  std::size_t end = begin;
  while (end < chars.size() && !utf8::is_white_space(chars[end])) ++end;
  if (begin == end) return std::nullopt;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) utf8::append(out, chars[i]);
  return out;
}

// Needs both the active module and a denial line; a module without a denial gives no check. Fields
// missing from the line are replaced by general wording, so a shortened log line still yields a
// usable message.
Checks check_denials(const ProbeFacts& facts) {
  const auto module = fact(facts, "mac.module");
  const auto denial = fact(facts, "mac.denial");
  if (!module || !denial) return {};
  const bool selinux = *module == "selinux";
  const std::string comm = denial_field(*denial, "comm").value_or("a yarvo tool");
  std::string detail;
  if (selinux) {
    std::string domain = "its domain";
    if (const auto s = denial_field(*denial, "scontext")) {
      // The whole context is the fallback for a value with fewer than two colons.
      domain = *s;
      std::size_t first = s->find(':');
      if (first != std::string::npos) {
        const std::size_t second = s->find(':', first + 1);
        // The domain is the third part of the context. In "system_u:system_r:sshd_t:s0" the colons
        // are at 8, 17 and 24, so 24 - 17 - 1 = 6 characters from position 18 give "sshd_t".
        // Without a third colon the length becomes huge and substr stops at the end of the string.
        if (second != std::string::npos) domain = s->substr(second + 1, s->find(':', second + 1) - second - 1);
      }
    }
    detail = fmt::format(
        "SELinux denied {} (domain {}). Inspect it with `sudo ausearch -m avc -ts recent`; if the files are only "
        "mislabelled, `sudo restorecon -Rv` the yarvo root and ~/.local/bin; otherwise build a local policy module "
        "from the reviewed denial: `sudo ausearch -m avc -ts recent | audit2allow -M yarvo-local && sudo semodule -i "
        "yarvo-local.pp`",
        comm, domain);
  } else {
    const std::string profile = denial_field(*denial, "profile").value_or("the profile named in the log");
    const auto name = denial_field(*denial, "name");
    detail = fmt::format(
        "AppArmor denied {}{} (profile {}). Allow it in /etc/apparmor.d/local/ for that profile, then `sudo "
        "apparmor_parser -r` the profile; to see what it blocks without enforcing, `sudo aa-complain` the profile "
        "first",
        comm, name ? " on " + *name : std::string(), profile);
  }
  Checks checks;
  checks.push_back(Check{
      selinux ? "selinux" : "apparmor", std::move(detail), std::nullopt,
      "A security module can deny setsid, flock or the shell yarvo runs jobs with, and the run then fails with a plain "
      "'Permission denied'. The latest denial that names one of yarvo's tools was read from the audit log (ausearch) "
      "or the kernel log (dmesg); both need root on many systems, so no denial shown does not prove there is none. "
      "yarvo never changes a security policy itself.",
      CheckStatus::Warn});
  return checks;
}

// The name is placed unquoted in a command that runs as root, so only lower-case ASCII letters,
// digits, `_` and `-` pass, up to 32 characters. The first must be a letter or `_`, which also
// keeps a name from being read as an option. The empty test must come first because `name[0]` is
// read next.
bool valid_user_name(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  if (!lower(name[0]) && name[0] != '_') return false;
  return std::all_of(name.begin(), name.end(),
                     [&](char c) { return lower(c) || (c >= '0' && c <= '9') || c == '_' || c == '-'; });
}

Checks check_logind_and_root_fs(const ProbeFacts& facts) {
  Checks checks;
  const auto kill = fact(facts, "logind.kill");
  const auto user = fact(facts, "logind.user");
  if (kill && user) {
    const bool linger = is_yes(fact(facts, "logind.linger"));
    // Lingering is enough on its own, whatever logind's kill setting is. A warning needs both:
    // killing enabled and lingering not confirmed.
    if (linger || !is_yes(kill)) {
      push_check(checks, "logout", CheckStatus::Ok,
                 linger ? "lingering is on for this user" : "logind keeps user processes at logout");
    } else {
      std::optional<Fix> fix;
      // A name that does not pass, such as one with a dot or a capital letter, still gets the
      // warning but no fix that could be run.
      if (valid_user_name(*user)) {
        fix = Fix{fmt::format("loginctl enable-linger {}", *user),
                  fmt::format("logind would kill {0}'s processes at logout; lingering keeps them (undo: loginctl "
                              "disable-linger {0})",
                              *user),
                  true};
      }
      checks.push_back(Check{
          "logout",
          fmt::format("logind kills {0}'s processes at logout (KillUserProcesses=yes) and lingering is off; fix: "
                      "loginctl enable-linger {0}",
                      *user),
          std::move(fix),
          "systemd-logind kills a user's processes when the last session ends (KillUserProcesses=yes) and lingering is "
          "off, so anything yarvo leaves running there, including its keepalives and a run whose ssh connection drops, "
          "dies at logout. `loginctl enable-linger USER` keeps the user's processes (as root; yarvo runs it only with "
          "--fix --rsudo and your confirmation). The setting was read from logind.conf and its drop-ins, so a unit "
          "override elsewhere can differ.",
          CheckStatus::Warn});
    }
  }
  const auto fstype = fact(facts, "root.fstype");
  // The probe prints an empty type when findmnt is missing or finds nothing; that is unknown, so
  // no check is made.
  if (fstype && !fstype->empty()) {
    const auto it = std::find_if(kRootFsKinds.begin(), kRootFsKinds.end(),
                                 [&](const FsKind& k) { return k.type == *fstype; });
    if (it != kRootFsKinds.end()) {
      checks.push_back(Check{
          "remote root file system",
          fmt::format("{}: yarvo's remote root is on {} storage that is not there when nobody is logged in; set "
                      "defaults.remote_root to a local directory such as /srv/yarvo",
                      *fstype, it->kind),
          std::nullopt,
          "yarvo keeps its work trees, caches and locks under remote_root. On an encrypted home (ecryptfs, encfs) the "
          "directory is only mounted while its owner is logged in; on a network file system it vanishes with the "
          "network. Set defaults.remote_root in yarvo's config to a directory on an ordinary local disk, such as "
          "/srv/yarvo (create it first and give your user ownership).",
          CheckStatus::Warn});
    } else {
      push_check(checks, "remote root file system", CheckStatus::Ok, std::string(*fstype));
    }
  }
  return checks;
}

}  // namespace yarvo::doctor::mac
