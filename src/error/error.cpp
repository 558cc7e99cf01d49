/*
 * Builds yarvo's errors and puts them into words, once for users and once for diagnostics. The
 * factories at the end store one variant in `value_`; `display` and `debug` then visit it with
 * `DisplayVisitor`, which appends to a caller's string, or `DebugVisitor`, which returns a new
 * one. An unreachable host gets the longest text: `host_not_found_suffix` lists each address
 * tried, then adds advice chosen by the kinds of failure among them. The constants hold that
 * advice ready to append, with their own line breaks and indentation.
 */
#include "error/error.hpp"

#include <algorithm>

#include "base/jsonstrict.hpp"
#include "base/utf8.hpp"
#include "journal/records.hpp"

namespace yarvo {

namespace {

using resolve::AddressSource;
using resolve::Miss;
using ssh::SshFailure;
using journal::debug_text;

// Begins with a colon because it continues the line `cannot reach host` on which the name was just
// written. It replaces the list of tried addresses, so it appears only when there were none.
constexpr std::string_view kNoAddressSuffix =
    ": no address found for it (no cached address, no `address` in the config, and neither the name nor "
    "NAME.local resolved)\n"
    "  next: is it switched on, awake and on the same network? check with `yarvo status`\n"
    "  next: if it is on and nearby, this network may block name discovery (mDNS) between devices; give its "
    "address in the config (`address = \"192.0.2.10\"`) or use a network where devices can see each other "
    "(details in docs/troubleshooting.md, \"A network that hides the helpers\")";

// The hints are appended as plain text, not run through fmt: `NAME`, `USER` and `ADDRESS` reach
// the user as written. Each begins with a line break, so they can be added in any number without a
// separator.
constexpr std::string_view kHintKeyUnknown = "\n  next: pin its key first: `yarvo add NAME` (or `yarvo host add NAME`)";

// Given once however many addresses refused the login. The causes are listed because the refusal
// alone doesn't tell which one applies.
constexpr std::string_view kHintAuthRefused =
    "\n  next: set up key login: `yarvo add NAME` (asks for its password once)"
    "\n  next: Permission denied means the helper refused the login; the usual causes, with a check on the "
    "helper for each:\n"
    "    - no password is set for USER (common with automatic login): `passwd -S USER` shows NP, and sshd "
    "never accepts an empty password; add yarvo's key by hand (`yarvo add NAME --no-password` prints the "
    "commands) or set one with `passwd`\n"
    "    - a mistyped password: type it again slowly, or use `--no-password`\n"
    "    - password login is switched off: `sudo sshd -T | grep -i passwordauthentication` says no; add the "
    "key by hand\n"
    "    - the wrong user: pass the helper's Linux account with `--user`\n"
    "    - a lockout or a ban after failed attempts: `faillock --user USER` (reset with `faillock --user USER "
    "--reset`), `sudo fail2ban-client status sshd`\n"
    "    - AllowUsers or AllowGroups excludes USER: `sudo sshd -T | grep -iE 'allowusers|allowgroups'`\n"
    "    details: docs/troubleshooting.md, \"yarvo add says Permission denied\"";

// "The time above" refers to the line for the throttled address, where `miss_reason` prints the
// miss's own detail. The two have to change together.
constexpr std::string_view kHintThrottled =
    "\n  next: yarvo counts the failed logins it causes and stops at its own limit so the helper's fail2ban "
    "never bans this machine; wait for the time above, then retry (details in docs/troubleshooting.md, \"yarvo "
    "holds back after failed logins\")";

constexpr std::string_view kHintProbableBan =
    "\n  next: the helper refused the connection right after failed logins: this machine is probably banned "
    "by fail2ban or sshguard. On the helper: `sudo fail2ban-client status sshd` lists banned addresses, "
    "`sudo fail2ban-client set sshd unbanip ADDRESS` lifts one (ADDRESS is this machine's address as the "
    "helper sees it)";

// Covers both readings of a changed key, since the mismatch alone can't tell another machine at
// that address from a reinstalled helper.
constexpr std::string_view kHintMismatch =
    "\n  next: that address answered with a different key: another machine has it now (yarvo skips it), or "
    "NAME was reinstalled; if reinstalled: `yarvo host remove NAME`, then `yarvo add NAME`";

constexpr std::string_view kHintAllUnreachable =
    "\n  next: is it switched on, awake and on the same network, with WSL running? check with `yarvo status`";

// When all misses are of this kind, `DisplayVisitor` also changes the opening line to say that the
// host answered; with mixed misses the hint still appears under the usual opening.
constexpr std::string_view kHintClosedAtKeyExchange =
    "\n  next: the helper's sshd closed the connection during key exchange, before any login, as it does when "
    "too many connections arrive at once (MaxStartups in its sshd_config); yarvo tried again a few times. Run "
    "again in a moment, or raise MaxStartups on the helper (`MaxStartups 100:30:200` in /etc/ssh/sshd_config, "
    "then reload sshd). A port forwarded to WSL closes connections the same way while WSL is stopped";

// Speaks of a name that resolved, so it is used only for addresses that came from a name lookup.
constexpr std::string_view kHintIsolated =
    "\n  next: the name resolved but nothing answered at that address: this looks like a network that "
    "isolates devices from each other (guest Wi-Fi client isolation) or a VPN that routes only some "
    "addresses; join a network where devices can see each other, or leave the VPN's full-tunnel mode, or put "
    "a reachable address in the config (`address = \"192.0.2.10\"`)";

// Ends the list of reasons in a `NoHost` message and, unlike the host hints, doesn't depend on
// what the reasons say.
constexpr std::string_view kNoHostNext =
    "\n  next: `yarvo status` shows each host's state; `yarvo add NAME` adds another helper; `yarvo run "
    "--host local -- CMD` runs on this machine, and `[local] fallback = true` in the config does that "
    "automatically when no helper is reachable";

constexpr std::string_view kNeedsUnmetNext =
    "\n  next: `yarvo status` shows each host's hardware; relax --needs, or label/add a host that fits";

// Addresses found by looking the name up, as opposed to ones the user or the
// state file named.
bool from_name_lookup(AddressSource source) {
  return source == AddressSource::Name || source == AddressSource::Mdns || source == AddressSource::WindowsMdns;
}

// False for an empty list. Each hint asks this once, so ten refused logins still give one piece of
// advice.
bool any_failed(const std::vector<Miss>& misses, SshFailure failure) {
  return std::any_of(misses.begin(), misses.end(), [&](const Miss& m) { return m.failure == failure; });
}

// Throttling and unclassified failures are told by their own detail, which the short text can't
// replace; an empty detail falls back to the short text. The view may point into `miss`, so it
// must not outlive it.
std::string_view miss_reason(const Miss& miss) {
  const bool detailed = miss.failure == SshFailure::Throttled || miss.failure == SshFailure::Other;
  if (detailed && !miss.detail.empty()) return miss.detail;
  return ssh::short_text(miss.failure);
}

// Appends to a sentence already begun in `out`: first one line per miss in the order given, then
// the matching hints in a fixed order, and last the note on several machines under one name.
// Several hints can appear together when addresses failed in different ways.
void host_not_found_suffix(const std::vector<Miss>& misses, std::string& out) {
  // The early return also protects the test for all misses being unreachable further down:
  // `std::all_of` is true for an empty range and would add its hint here too.
  if (misses.empty()) {
    out += kNoAddressSuffix;
    return;
  }
  out += "; tried:";
  for (const Miss& miss : misses) {
    fmt::format_to(std::back_inserter(out), "\n  {} ({}): {}", miss.address, resolve::display(miss.source),
                   miss_reason(miss));
  }

  if (any_failed(misses, SshFailure::HostKeyUnknown)) out += kHintKeyUnknown;
  if (any_failed(misses, SshFailure::AuthRefused)) out += kHintAuthRefused;
  if (any_failed(misses, SshFailure::Throttled)) out += kHintThrottled;
  if (any_failed(misses, SshFailure::ProbableBan)) out += kHintProbableBan;
  if (any_failed(misses, SshFailure::HostKeyMismatch)) out += kHintMismatch;
  if (any_failed(misses, SshFailure::ClosedAtKeyExchange)) out += kHintClosedAtKeyExchange;
  // Needs each address to be silent. One refused login among them proves that something is up, and
  // the question whether the helper is switched on would mislead.
  if (std::all_of(misses.begin(), misses.end(),
                  [](const Miss& m) { return m.failure == SshFailure::Unreachable; })) {
    out += kHintAllUnreachable;
  }
  // One silent address from a name lookup is enough here, so this hint can follow the previous one
  // or stand beside hints for addresses that did answer.
  if (std::any_of(misses.begin(), misses.end(), [](const Miss& m) {
        return from_name_lookup(m.source) && m.failure == SshFailure::Unreachable;
      })) {
    out += kHintIsolated;
  }

  // Several machines answering under one name without the pinned key.
  std::vector<std::string_view> addresses;
  for (const Miss& miss : misses) {
    const bool key_trouble =
        miss.failure == SshFailure::HostKeyMismatch || miss.failure == SshFailure::HostKeyUnknown;
    // Only looked-up addresses count, since the note is about a name that leads to several
    // machines. A silent or refusing address says nothing about keys and is left out.
    if (from_name_lookup(miss.source) && key_trouble) addresses.push_back(miss.address);
  }
  std::sort(addresses.begin(), addresses.end());
  // `std::unique` removes neighbours only, hence the sort before it. An address found by both
  // plain lookup and mDNS then counts once, so that pair gives no note, while two distinct
  // addresses do.
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  if (addresses.size() >= 2) {
    fmt::format_to(std::back_inserter(out),
                   "\n  next: {} different machines answered for this name without its pinned key ({}); "
                   "yarvo never uses an address whose key it has not confirmed. Rename one machine so the "
                   "names differ, or put the right address in the config (`address = \"192.0.2.10\"`)",
                   addresses.size(), fmt::join(addresses, ", "));
  }
}

// Puts the break and indent between reasons only, because the callers' headings already end with
// the indent of the first: `a` and `b` give `a`, a line break, two spaces, `b`. An empty list adds
// nothing.
void join_reasons(const std::vector<std::string>& reasons, std::string& out) {
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    if (i > 0) out += "\n  ";
    out += reasons[i];
  }
}

// Goes through UTF-8 text first, so that paths get the same quoting as the other strings in debug
// output.
std::string debug_path(const std::filesystem::path& path) { return debug_text(utf8::from_path(path)); }

// Keeps the number and category beside the message, because the same number can mean different
// things in different categories. Doubled braces print as single ones.
std::string debug_io_error(std::error_code ec) {
  return fmt::format("Os {{ code: {}, category: {}, message: {} }}", ec.value(), debug_text(ec.category().name()),
                     debug_text(ec.message()));
}

// Two items `a` and `b` give both in quoted form inside one pair of brackets, with a comma and a
// space between; an empty list gives `[]`.
std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_text(items[i]);
  }
  out += ']';
  return out;
}

// Shows `detail` for each kind of failure, whereas the user's text shows it for two kinds only.
std::string debug_miss(const Miss& miss) {
  return fmt::format("Miss {{ address: {}, source: {}, failure: {}, detail: {} }}", debug_text(miss.address),
                     resolve::debug_name(miss.source), ssh::debug_name(miss.failure), debug_text(miss.detail));
}

// Has one overload per error variant; `std::visit` doesn't compile if a variant lacks one, so a
// new variant needs an overload here and in `DebugVisitor`. The text is appended through the
// reference, which must stay valid during the visit.
struct DisplayVisitor {
  std::string& out;

  void operator()(const Error::Io& e) const {
    fmt::format_to(std::back_inserter(out), "cannot {} {}: {}", e.action, utf8::from_path(e.path),
                   e.source.message());
  }
  void operator()(const Error::Journal& e) const {
    fmt::format_to(std::back_inserter(out), "change log {}: {}", utf8::from_path(e.path), e.source.display());
  }
  void operator()(const Error::TooDeep& e) const {
    fmt::format_to(std::back_inserter(out),
                   "yarvo is nested {} deep (limit {}): {}; a command that calls yarvo recursively is refused "
                   "here",
                   e.depth, e.limit, e.chain);
  }
  void operator()(const Error::Config& e) const {
    fmt::format_to(std::back_inserter(out), "config {}: {}", utf8::from_path(e.path), e.message);
  }
  void operator()(const Error::State& e) const {
    fmt::format_to(std::back_inserter(out), "state {}: {}", utf8::from_path(e.path), e.message);
  }
  // The name is used twice through `{0}`, so the suggested command can be copied as it stands.
  void operator()(const Error::UnknownHost& e) const {
    fmt::format_to(std::back_inserter(out), "no host named `{0}` in the config; add it with `yarvo host add {0}`",
                   e.name);
  }
  void operator()(const Error::HostNotFound& e) const {
    // A host that answered and closed every connection is up.
    const bool closed = !e.misses.empty() && std::all_of(e.misses.begin(), e.misses.end(), [](const Miss& m) {
      return m.failure == SshFailure::ClosedAtKeyExchange;
    });
    if (closed) {
      fmt::format_to(std::back_inserter(out),
                     "host `{}` answered but closed every connection during key exchange", e.name);
    } else {
      fmt::format_to(std::back_inserter(out), "cannot reach host `{}`", e.name);
    }
    host_not_found_suffix(e.misses, out);
  }
  void operator()(const Error::HostAdd& e) const {
    fmt::format_to(std::back_inserter(out), "cannot add host `{}`: {}", e.name, e.reason);
  }
  // The message is shown without any prefix, so whoever creates this error has to supply a
  // complete sentence.
  void operator()(const Error::Git& e) const { out += e.message; }
  // The exit status that `helper_exit` stores isn't shown; it reaches the user only if the message
  // mentions it.
  void operator()(const Error::Ssh& e) const {
    fmt::format_to(std::back_inserter(out), "remote call to `{}` failed: {}", e.host, e.message);
  }
  // The heading supplies the indent of the first reason and `join_reasons` that of the others, so
  // all of them line up.
  void operator()(const Error::NoHost& e) const {
    out += "no usable host:\n  ";
    join_reasons(e.reasons, out);
    out += kNoHostNext;
  }
  void operator()(const Error::NeedsUnmet& e) const {
    out += "no host meets the requirements:\n  ";
    join_reasons(e.reasons, out);
    out += kNeedsUnmetNext;
  }
  void operator()(const Error::Usage& e) const { out += e.text; }
  // Leaves out `repickable`, which is visible in the debug text only.
  void operator()(const Error::TranslationDoubt& e) const {
    fmt::format_to(std::back_inserter(out),
                   "`{}` has no certain equivalent on this {} host ({}); yarvo does not run a guess. Name a "
                   "program that host has, add a [translate] entry to yarvo.toml, or run on a host of this "
                   "machine's OS",
                   e.requested, e.os, e.why);
  }
  void operator()(const Error::NotImplemented& e) const {
    fmt::format_to(std::back_inserter(out), "`{}` is not implemented yet", e.feature);
  }
};

// Names the variant and its fields and passes text through `debug_text`, so that a value's limits
// stay visible in a log. Variants with a single value use parentheses, the others braces.
struct DebugVisitor {
  std::string operator()(const Error::Io& e) const {
    return fmt::format("Io {{ action: {}, path: {}, source: {} }}", debug_text(e.action), debug_path(e.path),
                       debug_io_error(e.source));
  }
  std::string operator()(const Error::Journal& e) const {
    return fmt::format("Journal {{ path: {}, source: {} }}", debug_path(e.path), e.source.debug());
  }
  std::string operator()(const Error::TooDeep& e) const {
    return fmt::format("TooDeep {{ depth: {}, limit: {}, chain: {} }}", e.depth, e.limit, debug_text(e.chain));
  }
  std::string operator()(const Error::Config& e) const {
    return fmt::format("Config {{ path: {}, message: {} }}", debug_path(e.path), debug_text(e.message));
  }
  std::string operator()(const Error::State& e) const {
    return fmt::format("State {{ path: {}, message: {} }}", debug_path(e.path), debug_text(e.message));
  }
  std::string operator()(const Error::UnknownHost& e) const {
    return fmt::format("UnknownHost({})", debug_text(e.name));
  }
  // The misses are rendered one by one into a bracketed list, with the same separators as
  // `debug_list`, since that function takes strings only.
  std::string operator()(const Error::HostNotFound& e) const {
    std::string misses = "[";
    for (std::size_t i = 0; i < e.misses.size(); ++i) {
      if (i > 0) misses += ", ";
      misses += debug_miss(e.misses[i]);
    }
    misses += ']';
    return fmt::format("HostNotFound {{ name: {}, misses: {} }}", debug_text(e.name), misses);
  }
  std::string operator()(const Error::HostAdd& e) const {
    return fmt::format("HostAdd {{ name: {}, reason: {} }}", debug_text(e.name), debug_text(e.reason));
  }
  std::string operator()(const Error::Git& e) const {
    return fmt::format("Git {{ message: {} }}", debug_text(e.message));
  }
  // Shows host and message but not the stored exit status, so errors from `ssh` and `helper_exit`
  // with equal texts look the same here.
  std::string operator()(const Error::Ssh& e) const {
    return fmt::format("Ssh {{ host: {}, message: {} }}", debug_text(e.host), debug_text(e.message));
  }
  std::string operator()(const Error::NoHost& e) const { return fmt::format("NoHost({})", debug_list(e.reasons)); }
  std::string operator()(const Error::NeedsUnmet& e) const {
    return fmt::format("NeedsUnmet({})", debug_list(e.reasons));
  }
  std::string operator()(const Error::Usage& e) const { return fmt::format("Usage({})", debug_text(e.text)); }
  std::string operator()(const Error::TranslationDoubt& e) const {
    return fmt::format("TranslationDoubt {{ requested: {}, os: {}, why: {}, repickable: {} }}",
                       debug_text(e.requested), debug_text(e.os), debug_text(e.why), e.repickable);
  }
  std::string operator()(const Error::NotImplemented& e) const {
    return fmt::format("NotImplemented({})", debug_text(e.feature));
  }
};

}  // namespace

Error Error::io(std::string_view action, const std::filesystem::path& path, std::error_code source) {
  return Io{action, path, source};
}

// For callers that hold the path as text; the result is the same variant as from `io`.
Error Error::io_path(std::string_view action, std::string_view path, std::error_code source) {
  return Io{action, std::filesystem::path(path), source};
}

// Like the other `host_add` factories that take an error object, this turns the cause into text at
// once. The new error keeps no link to it, and code further up can't branch on its kind.
Error Error::host_add_json(std::string_view name, const jsonstrict::ReadError& reason) {
  return HostAdd{std::string(name), reason.text()};
}

// Takes the reason by value, so a caller can pass a copy or move its string in.
Error Error::host_add_text(std::string_view name, std::string reason) {
  return HostAdd{std::string(name), std::move(reason)};
}

Error Error::host_add_journal(std::string_view name, const journal::SystemError& reason) {
  return HostAdd{std::string(name), reason.display()};
}

Error Error::host_add_apply(std::string_view name, const journal::JournalError& reason) {
  return HostAdd{std::string(name), reason.display()};
}

// Binds only to a string the caller gives up, whose content is moved into the error.
Error Error::host_add_reason(std::string_view name, std::string&& reason) {
  return HostAdd{std::string(name), std::move(reason)};
}

Error Error::host_add(std::string_view name, std::string_view reason) {
  return HostAdd{std::string(name), std::string(reason)};
}

// For a call that failed without an exit status to report; the empty optional is what sets it
// apart from `helper_exit`.
Error Error::ssh(std::string_view host, std::string message) {
  return Ssh{std::string(host), std::move(message), std::nullopt};
}

// Builds the same variant as `ssh` but records the exit status, so code that handles the error can
// read the number without parsing the message.
Error Error::helper_exit(std::string_view host, std::string message, std::int32_t status) {
  return Ssh{std::string(host), std::move(message), status};
}

// Appends and doesn't clear `out`, so a caller can put its own prefix there first.
void Error::display(std::string& out) const { std::visit(DisplayVisitor{out}, value_); }

std::string Error::fmt_display() const {
  std::string out;
  display(out);
  return out;
}

std::string Error::debug() const { return std::visit(DebugVisitor{}, value_); }

// Inserts the finished text as one string, so a field width set on the stream applies to the whole
// message and not to its first piece.
std::ostream& operator<<(std::ostream& out, const Error& error) { return out << error.fmt_display(); }

}  // namespace yarvo
