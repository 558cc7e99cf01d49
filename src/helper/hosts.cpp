/*
 * Adds, removes and lists configured hosts, and keeps their pinned ssh keys together with the
 * configuration and the state file. Adding a host first probes addresses with a scratch
 * known_hosts file, then has one of the presented keys confirmed, and only then writes the real
 * known_hosts, the configuration and the state, in that order. The probing functions decide
 * whether the machine that answered is the wanted one, and drop its key from the scratch file when
 * it is not. Removing a host starts with the configuration and then clears the state and the key.
 * Keys are filed under an alias made from the host's name, not under its address.
 */
#include "helper/hosts.hpp"

#include <fmt/format.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <utility>
#include <vector>

#include "base/fileio.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "config/changelog.hpp"
#include "config/config_edit.hpp"
#include "cli/log.hpp"
#include "helper/spawn.hpp"
#include "helper/ssh/attempts.hpp"
#include "helper/sshenv.hpp"
#include "config/state.hpp"

namespace yarvo::hosts {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "yarvo::hosts";

// A fixed ASCII set instead of std::isspace, whose answer depends on the locale and which must not
// be given a negative char.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Whether the line's host field (its first run of non-white-space) has a
// comma-separated piece equal to the alias.
bool names_alias(std::string_view line, std::string_view alias) {
  std::size_t begin = 0;
  while (begin < line.size() && is_blank(line[begin])) ++begin;
  std::size_t end = begin;
  while (end < line.size() && !is_blank(line[end])) ++end;
  std::string_view field = line.substr(begin, end - begin);
  while (true) {
    const auto comma = field.find(',');
    // Without a comma, substr takes the whole field, so the last piece is compared before the loop
    // ends. The field "yarvo-a,yarvo-b" is checked as "yarvo-a" and then as "yarvo-b".
    if (text::names_equal(field.substr(0, comma), alias)) return true;
    if (comma == std::string_view::npos) return false;
    field.remove_prefix(comma + 1);
  }
}

// For clean-up only: the error_code overload reports failure without throwing, and the result is
// dropped because a leftover file must not hide the outcome of the real work.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// Calls `line` for each line of the text, "\r" before "\n" dropped.
template <class F>
void for_each_line(std::string_view text, F&& line) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view one = text.substr(0, end);
    // Taking the newline along means that a final one adds no empty line: "a\r\nb\n" gives "a" and
    // "b", while an empty line in the middle is still passed on.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!one.empty() && one.back() == '\r') one.remove_suffix(1);
    line(one);
  }
}

// The file's bytes, none when it does not exist; Io "read" on other trouble.
Result<std::optional<std::string>> read_text(const fs::path& path) {
  auto data = fileio::read_regular(path);
  if (!data) {
    if (journal::is_not_found(data.error())) return std::optional<std::string>();
    return Error::io("read", path, data.error());
  }
  return std::optional<std::string>(std::move(data).value());
}

}  // namespace

// Reads the file only to learn whether it can be read; the content is dropped, and a missing file
// passes.
Result<void> check_known_hosts(const Paths& paths) {
  if (auto known = read_text(paths::known_hosts(paths)); !known) return std::move(known).error();
  return {};
}

// Loads each file that adding or removing a host touches, without changing any, so that a damaged
// one stops the command before the first write. add_host and remove_command both call it up front.
Result<void> check_host_files(const Paths& paths) {
  const fs::path config_file = paths::config_toml(paths);
  if (auto config = Config::load(config_file); !config) return std::move(config).error();
  if (auto known = check_known_hosts(paths); !known) return std::move(known).error();
  if (auto log = changelog::entry_count(changelog::log_for(config_file).parent_path()); !log) {
    return std::move(log).error();
  }
  if (auto state = state::State::load(paths::hosts_json(paths)); !state) return std::move(state).error();
  return {};
}

// Host "pi" becomes "yarvo-pi". Pinning, probing and forgetting all build the alias here, so that
// they look for the same lines.
std::string alias_of(std::string_view name) { return fmt::format("yarvo-{}", name); }

// Returns none when no line names the alias, which differs from an empty string: that means all
// lines were dropped. Kept lines are copied byte for byte with their endings. A line that lists
// several names goes as a whole as soon as one of them matches.
std::optional<std::string> drop_alias_lines(std::string_view text, std::string_view alias) {
  std::string kept;
  bool dropped = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto newline = text.find('\n', pos);
    // One past the newline, so the line carries its own ending; a last line without one runs to
    // the end of the text.
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
    const std::string_view line = text.substr(pos, end - pos);
    if (names_alias(line, alias)) {
      dropped = true;
    } else {
      kept += line;
    }
    pos = end;
  }
  if (!dropped) return std::nullopt;
  return kept;
}

// Drops the alias's lines from known_hosts by way of the change log. A missing file or one without
// a matching line counts as success. Failure is logged here as well as returned, so a caller may
// ignore the result without losing the message.
Result<void> forget_host_key(const fs::path& known_hosts, std::string_view alias) {
  bool dropped = false;
  auto written = changelog::edit_recorded(
      known_hosts, [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
        // Set anew on each call, so that the flag describes the latest one should the callback be
        // run more than once.
        dropped = false;
        if (!current) return std::optional<std::string>();
        auto kept = drop_alias_lines(*current, alias);
        dropped = kept.has_value();
        return kept;
      });
  if (!written) {
    log::error(kTarget, "could not forget the pinned key",
               {{"alias", std::string(alias)}, {"error", written.error().fmt_display()}});
    return written;
  }
  if (dropped) {
    log::debug(kTarget, "key forgotten", {{"alias", std::string(alias)}, {"file", utf8::from_path(known_hosts)}});
  }
  return {};
}

// Needs at least three lines and ignores the rest, each trimmed; empty lines count too. The third
// is the architecture, where the Windows names are mapped to the ones uname uses, so that "AMD64"
// and "x86_64" end up as the same value.
std::optional<Identity> parse_identity(std::string_view text) {
  std::vector<std::string> lines;
  for_each_line(text, [&](std::string_view line) {
    if (lines.size() < 3) lines.emplace_back(utf8::trim_white_space(line));
  });
  if (lines.size() < 3) return std::nullopt;
  std::string arch = std::move(lines[2]);
  if (text::names_equal(arch, "AMD64")) arch = "x86_64";
  if (text::names_equal(arch, "ARM64")) arch = "aarch64";
  return Identity{std::move(lines[0]), std::move(lines[1]), std::move(arch)};
}

// Compares only the part before the first dot, in lower case: "Pi.local" matches the name "pi".
// `other_name`, when given, is a second name that may match; it doesn't replace the first.
bool same_short_name(std::string_view reported, std::string_view name, const std::optional<std::string>& other_name) {
  const auto label = [](std::string_view text) { return text::ascii_lower(text.substr(0, text.find('.'))); };
  const std::string got = label(reported);
  return got == label(name) || (other_name && got == label(*other_name));
}

// Lists the SHA256 fingerprints of the keys in the file, in file order, by picking the words with
// that prefix out of what ssh-keygen prints. The exit status isn't looked at: when the program
// can't run or finds no key, the list is empty.
std::vector<std::string> key_fingerprints(const fs::path& file) {
  auto ran = spawn::capture(spawn::ChildCommand("ssh-keygen", {"-l", "-f", file.string()}), std::nullopt);
  if (!ran) return {};
  std::vector<std::string> found;
  const std::string out = utf8::lossy(ran.value().out);
  std::size_t pos = 0;
  while (pos < out.size()) {
    while (pos < out.size() && is_blank(out[pos])) ++pos;
    std::size_t end = pos;
    while (end < out.size() && !is_blank(out[end])) ++end;
    const std::string_view word(out.data() + pos, end - pos);
    if (word.starts_with("SHA256:")) found.emplace_back(word);
    pos = end;
  }
  return found;
}

// Users may leave the prefix out: "abc" and " SHA256:abc " both become "SHA256:abc", the form
// key_fingerprints returns. Callers compare the two exactly.
std::string normalize_fingerprint(std::string_view text) {
  const std::string_view trimmed = utf8::trim_white_space(text);
  if (trimmed.starts_with("SHA256:")) return std::string(trimmed);
  return fmt::format("SHA256:{}", trimmed);
}

// Used on the known_hosts file of a probe. It reports trouble only in the log, since the callers
// are already on their way to returning a failure of their own or trying again.
void remove_known_host(const fs::path& file, std::string_view alias) {
  std::error_code ec;
  // With no file there is no key to remove, and ssh-keygen would only fail and cause a warning.
  if (!fs::exists(file, ec)) return;
  auto ran = spawn::capture(spawn::ChildCommand("ssh-keygen", {"-R", std::string(alias), "-f", file.string()}),
                            std::nullopt);
  if (!ran) {
    log::warn(kTarget, "cannot run ssh-keygen", {log::text("alias", std::string(alias)), log::text("error", ran.error().message())});
  } else if (ran.value().status != 0) {
    log::warn(kTarget, "ssh-keygen -R failed",
              {log::text("alias", std::string(alias)),
               log::text("stderr", std::string(utf8::trim_white_space(utf8::lossy(ran.value().err))))});
  } else {
    log::debug(kTarget, "key forgotten", {log::text("alias", std::string(alias)), log::text("file", utf8::from_path(file))});
  }
  // ssh-keygen -R keeps the previous content, with the removed key in it, in a file with ".old"
  // added. The += adds to the whole file name; replace_extension would cut off the process id that
  // ends the scratch name.
  fs::path backup = file;
  backup += ".old";
  remove_quietly(backup);
}

// The alias is the same for each address tried, so the key of a machine that was turned down must
// go before the next address is probed. Otherwise it would stand as the key expected there.
resolve::CallFailure reject_and_forget(const IdentityExpectations& expect, std::string message) {
  remove_known_host(expect.context.known_hosts, alias_of(expect.name));
  return resolve::CallFailure{ssh::SshFailure::Other, std::move(message)};
}

namespace {

std::string not_named_text(std::string_view address, std::string_view reported, std::string_view name) {
  return fmt::format("{} is `{}`, not `{}` (pass --address with its IP to trust it anyway)", address, reported, name);
}

// A Windows command shell answered the uname payload: ask PowerShell instead.
resolve::CallResult probe_windows(IdentityExpectations& expect, const ssh::SshTarget& target,
                                  ssh::HostKeyPolicy policy, const std::string& uname_error) {
  log::info(kTarget, "Windows sshd answered", {log::text("address", target.address), {"port", std::to_string(target.port)}});
  auto answer = resolve::ssh_call_guarded(expect.context, target, policy, kWindowsIdentityPayload);
  if (!answer) {
    // Reports the error of the first, uname call; that of the PowerShell call is not shown.
    return reject_and_forget(expect, fmt::format("{} is Windows and gave no identity: {}", target.address, uname_error));
  }
  const auto identity = parse_identity(answer.value());
  if (!identity || identity->os != "Windows") {
    return reject_and_forget(expect, fmt::format("{} gave no usable identity", target.address));
  }
  if (!expect.trust_address && !same_short_name(identity->hostname, expect.name, expect.other_name)) {
    return reject_and_forget(expect, not_named_text(target.address, identity->hostname, expect.name));
  }
  if (expect.accept_windows) return answer;
  // In the first round a Windows machine is turned down but noted. add_host reads the flag to
  // collect the ports worth a second round, in which accept_windows is set and the answer is
  // returned just above.
  expect.windows_seen = true;
  return reject_and_forget(expect, fmt::format("{} is Windows, not Linux; kept as a fallback", target.address));
}

}  // namespace

// Asks the machine at `target` who it is and returns its raw answer only when the system and,
// unless the address is trusted, the host name fit. Its key stays in the known_hosts file of the
// context only in that case; the other paths remove it. Sets expect.windows_seen by way of
// probe_windows.
resolve::CallResult probe_identity(IdentityExpectations& expect, const ssh::SshTarget& target,
                                   ssh::HostKeyPolicy policy, std::string_view payload) {
  auto answer = resolve::ssh_call_guarded(expect.context, target, policy, payload);
  if (!answer) {
    // Done before the Windows retry too, so that the second call starts without a key on file,
    // just as the first one did.
    remove_known_host(expect.context.known_hosts, alias_of(expect.name));
    resolve::CallFailure failure = std::move(answer).error();
    // cmd.exe answers an unknown command with these words, so finding them means that the login
    // worked and only the uname payload didn't suit the shell.
    if (failure.failure == ssh::SshFailure::Other && failure.text.find("not recognized") != std::string::npos) {
      return probe_windows(expect, target, policy, failure.text);
    }
    // Whatever answered there could not say who it is: not this host, so the
    // search goes on at the next address.
    failure.answered = false;
    return failure;
  }
  const auto identity = parse_identity(answer.value());
  if (!identity) return reject_and_forget(expect, fmt::format("{} gave no identity", target.address));
  if (identity->os != "Linux") {
    return reject_and_forget(expect, fmt::format("{} is {}, not Linux", target.address, identity->os));
  }
  if (!expect.trust_address && !same_short_name(identity->hostname, expect.name, expect.other_name)) {
    return reject_and_forget(expect, not_named_text(target.address, identity->hostname, expect.name));
  }
  return answer;
}

// Adds to the scratch name, so the process id stays part of it: "known_hosts.pending.7" gives
// "known_hosts.pending.7.one".
fs::path probe_file_of(const fs::path& scratch) {
  fs::path probe = scratch;
  probe += ".one";
  return probe;
}

// Cuts the scratch file down to the lines whose key has this fingerprint. Each line is written
// alone to a probe file and listed from there, which ties a fingerprint to its line. `fingerprint`
// must carry the "SHA256:" prefix, as the comparison is exact. The scratch file is replaced only
// at the end, so an error before that leaves it as it was.
Result<void> narrow_scratch_known_hosts(const fs::path& scratch, std::string_view fingerprint) {
  auto text = read_text(scratch);
  if (!text) return std::move(text).error();
  if (!text.value()) return Error::io("read", scratch, std::make_error_code(std::errc::no_such_file_or_directory));
  const fs::path probe = probe_file_of(scratch);
  std::string kept;
  std::optional<Error> failed;
  for_each_line(*text.value(), [&](std::string_view line) {
    // for_each_line can't be stopped early, so after a failed write the remaining lines are passed
    // over here.
    if (failed || utf8::trim_white_space(line).empty()) return;
    const std::string one = std::string(line) + "\n";
    if (auto written = state::write_atomic(probe, one); !written) {
      failed = std::move(written).error();
      return;
    }
    const auto listed = key_fingerprints(probe);
    if (std::find(listed.begin(), listed.end(), fingerprint) != listed.end()) kept += one;
  });
  // Comes before the returns below, so that the probe file goes on failure as well.
  remove_quietly(probe);
  if (failed) return std::move(*failed);
  // An empty result is refused, since pinning it would add the host without any key.
  if (kept.empty()) {
    return Error::Usage{fmt::format("the confirmed host key {} is not in {}", fingerprint, utf8::from_path(scratch))};
  }
  log::debug(kTarget, "scratch known_hosts narrowed to the confirmed key", {log::text("fingerprint", std::string(fingerprint))});
  return state::write_atomic(scratch, kept);
}

// Gets a yes for one of the keys in the scratch file and narrows the file to that key, so that the
// unconfirmed ones are not pinned along with it. Given a fingerprint, any of the presented keys
// may match and no question is asked; without one, the first key is shown and the user decides.
// Only the scratch file is written here.
Result<void> confirm_host_key(render::ColorMode color, std::string_view name, std::string_view address,
                              const fs::path& scratch, const std::optional<std::string>& fingerprint) {
  const auto listed = key_fingerprints(scratch);
  if (listed.empty()) return Error::host_add(name, fmt::format("{} presented no host key", address));
  if (fingerprint) {
    const std::string wanted = normalize_fingerprint(*fingerprint);
    if (std::find(listed.begin(), listed.end(), wanted) == listed.end()) {
      return Error::host_add(name, fmt::format("{} presented {}, not {}; it is not the machine you named (or the "
                                               "fingerprint was mistyped)",
                                               address, listed.front(), wanted));
    }
    log::info(kTarget, "host key matches --fingerprint", {log::text("host", std::string(name)), log::text("fingerprint", wanted)});
    return narrow_scratch_known_hosts(scratch, wanted);
  }
  const std::string& shown = listed.front();
  render::tagged_line(color, render::styles::info, "info",
                      fmt::format("{} says it is {} and presents the host key {}", address, name, shown));
  render::tagged_line(color, render::styles::note, "note",
                      fmt::format("check it on {} (in its WSL terminal): {}", name, kHostKeyCommand));
  const auto answer = render::prompt("Is that the same fingerprint? Pin this key [y/N]: ");
  // No answer at all is told apart from a "no": the text then names the ways to confirm without a
  // prompt.
  if (!answer) {
    return Error::host_add(name, fmt::format("the host key {} needs confirmation; run this in a terminal, or pass "
                                             "--fingerprint SHA256:... (get it on {} with: {})",
                                             shown, name, kHostKeyCommand));
  }
  if (!render::agreed(answer)) {
    return Error::host_add(name, "the host key was not confirmed; nothing was pinned");
  }
  log::info(kTarget, "host key confirmed by the user", {log::text("host", std::string(name)), log::text("fingerprint", shown)});
  return narrow_scratch_known_hosts(scratch, shown);
}

// Without the added newline, the new entry would run into a last line that lacks one: "a k1" and
// "b k2\n" must give "a k1\nb k2\n", not "a k1b k2\n".
std::string append_pinned(std::string current, std::string_view pinned) {
  if (!current.empty() && current.back() != '\n') current += '\n';
  current += pinned;
  return current;
}

// Makes the confirmed key and the host permanent. The key is written before the configuration, so
// that a host doesn't show up there without its key. The first step that fails ends the function,
// and what was written before it stays.
Result<void> pin_confirmed_key(const Paths& paths, const HostConfig& host, std::string_view address,
                               std::uint16_t port, const fs::path& scratch) {
  auto pinned = read_text(scratch);
  if (!pinned) return std::move(pinned).error();
  if (!pinned.value()) return Error::io("read", scratch, std::make_error_code(std::errc::no_such_file_or_directory));
  const fs::path known_hosts = paths::known_hosts(paths);
  const std::string alias = alias_of(host.name);
  (void)forget_host_key(known_hosts, alias);
  // Read after the forgetting, which may have rewritten the file; an earlier copy would bring the
  // old key back.
  auto current = read_text(known_hosts);
  if (!current) return std::move(current).error();
  if (auto written = changelog::write_recorded(known_hosts, append_pinned(current.value().value_or(""), *pinned.value()));
      !written) {
    return written;
  }
  log::info(kTarget, "host key pinned", {log::text("alias", alias), log::text("file", utf8::from_path(known_hosts))});
  remove_quietly(scratch);

  const fs::path config_file = paths::config_toml(paths);
  auto config = Config::load(config_file);
  if (!config) return std::move(config).error();
  HostConfig added = host;
  // A port is stored only when it differs from the one used without an entry. With defaults.port
  // 2222, a Linux host found on 2222 gets none, and one found on 22 gets 22. list_rows applies the
  // same rule in reverse, so the two must change together.
  const std::uint16_t usual = host.os == config::Os::Windows ? 22 : config.value().defaults.port;
  added.port = port == usual ? std::nullopt : std::optional<std::uint16_t>(port);
  if (auto configured = config::add_host(config_file, added); !configured) return configured;

  return state::update(paths, [&](state::State& state) {
    state.remember_address(host.name, std::string(address), port, state::now_unix_secs());
  });
}

// A port given by the user is the only one tried. Otherwise the configured default goes first and
// the standard ssh port second: 2222 gives {2222, 22}.
std::vector<std::uint16_t> ports_to_try(const std::optional<std::uint16_t>& port, std::uint16_t default_port) {
  if (port) return {*port};
  // `[defaults] port = 22` must not try (and record a refused key for) one
  // port twice.
  if (default_port == 22) return {22};
  return {default_port, 22};
}

// Checks that need no network come first, so a name already in use or a damaged file ends the
// command before any machine is contacted. Then the ports are probed in up to two rounds, and the
// host found goes through confirm_host_key and pin_confirmed_key.
Result<int> add_host(const Paths& paths, bool /*plain*/, render::ColorMode color, const cli::HostAddArgs& args,
                     const resolve::NameLookup& lookup) {
  ssh::attempts::init(paths.state);
  auto loaded = Config::load(paths::config_toml(paths));
  if (!loaded) return std::move(loaded).error();
  const Config& config = loaded.value();
  if (config.find_host(args.name)) {
    return Error::host_add(args.name, "it is already configured (yarvo host remove it first)");
  }
  if (auto checked = check_host_files(paths); !checked) return std::move(checked).error();
  {
    // A name the configuration would refuse stops here, before a key is pinned.
    const fs::path config_file = paths::config_toml(paths);
    auto text = read_text(config_file);
    if (!text) return std::move(text).error();
    HostConfig named;
    named.name = args.name;
    // A trial run: the edited text is dropped, and only whether the edit succeeds matters. `named`
    // has just its name set, so that is what gets tested.
    if (auto edited = config::add_host_text(text.value().value_or(""), config_file, named); !edited) {
      return std::move(edited).error();
    }
  }
  // A literal IP address says exactly which machine is meant, so the host name it reports need not
  // match. A name passed as the address is still checked, but may match in place of the host's
  // own.
  const bool trust_address = args.address && resolve::is_ip_literal(*args.address);
  // The process id keeps two runs at the same time from sharing one scratch file.
  const fs::path scratch = paths.state / fmt::format("known_hosts.pending.{}", ::getpid());

  HostConfig attempt;
  attempt.name = args.name;
  attempt.address = args.address;
  attempt.user = args.user;
  attempt.max_jobs = args.max_jobs;

  std::vector<std::string> attempt_lines;
  std::vector<std::uint16_t> windows_ports;
  std::optional<resolve::ResolvedCall> found;
  const auto try_port = [&](std::uint16_t port, bool accept_windows) {
    // Each port starts without a scratch file, so that in the end it holds no key from another
    // port. AcceptNew then records whatever key is presented; it counts for nothing until
    // confirm_host_key has accepted it.
    remove_quietly(scratch);
    render::note_line(color, fmt::format("looking for {} on port {}", args.name, port));
    attempt.port = port;
    IdentityExpectations expect{ssh::SshContext{scratch, 5}, args.name, args.address, trust_address, accept_windows, false};
    IdentityConnector connector(expect);
    // The search gets an empty state instead of the saved one, so that no address remembered under
    // this name steers it.
    state::State empty;
    const resolve::Resolution how{config, empty, lookup, connector, ssh::HostKeyPolicy::AcceptNew};
    auto resolved = resolve::call_stages(how, attempt, kIdentityPayload);
    if (resolved) {
      found = std::move(resolved).value();
      return;
    }
    const std::string text = resolved.error().fmt_display();
    log::info(kTarget, "no usable sshd on this port", {{"port", std::to_string(port)}, log::text("error", text)});
    // Only the first round collects ports, so the second tries each of them just once more.
    if (!accept_windows && expect.windows_seen) windows_ports.push_back(port);
    attempt_lines.push_back(fmt::format("port {}: {}", port, text));
  };
  for (const auto port : ports_to_try(args.port, config.defaults.port)) {
    if (!found) try_port(port, false);
  }
  // Windows is accepted only after all ports have failed to give a Linux host. With the ports 2222
  // and 22, Linux on 22 wins over Windows on 2222, although 2222 is tried first.
  for (const auto port : windows_ports) {
    if (!found) try_port(port, true);
  }
  // The error has one line for each attempt, so a port tried in both rounds appears twice.
  if (!found) {
    remove_quietly(scratch);
    std::string lines;
    for (const auto& line : attempt_lines) lines += "\n" + line;
    return Error::host_add(args.name, fmt::format("no Linux sshd answered as this host{}", lines));
  }

  const resolve::ResolvedCall& call = *found;
  const auto identity = parse_identity(call.output);
  if (!identity) return Error::host_add(args.name, fmt::format("{} gave no identity", call.target.address));
  // The address stays as the user gave it, possibly none. The one that answered goes only into the
  // state file, as the last known address.
  HostConfig host = attempt;
  host.port = call.target.port;
  if (identity->os == "Windows") host.os = config::Os::Windows;

  for (const auto& problem : sshenv::assess_local_ssh(call.target.address, call.target.port)) {
    render::tagged_line(color, render::styles::warning, "warning", sshenv::display(problem));
  }
  const std::string alias = alias_of(args.name);
  // A refused or failed confirmation leaves the real known_hosts, the configuration and the state
  // untouched; only the scratch file has to go.
  if (auto confirmed = confirm_host_key(color, args.name, call.target.address, scratch, args.fingerprint); !confirmed) {
    remove_quietly(scratch);
    return std::move(confirmed).error();
  }
  if (auto pinned = pin_confirmed_key(paths, host, call.target.address, call.target.port, scratch); !pinned) {
    return std::move(pinned).error();
  }
  render::done_line(color, fmt::format("added {} ({} {}, hostname {}) at {}:{} via {}; key pinned as {}", args.name,
                                       identity->os, identity->arch, identity->hostname, call.target.address,
                                       call.target.port, resolve::display(call.source), alias));
  return 0;
}

// The configuration comes first: when the host can't be removed there, nothing else is touched.
// After that, neither of the other two steps stops the other; their errors travel in the result,
// and the caller decides how much they matter.
Result<Forgotten> forget_host(const Paths& paths, std::string_view name) {
  auto configured = config::remove_host(paths::config_toml(paths), name);
  if (!configured) return std::move(configured).error();

  Forgotten forgotten{std::move(configured).value(), std::nullopt, std::nullopt};
  if (auto updated = state::update(paths, [&](state::State& state) { state.forget_host(name); });
      !updated) {
    forgotten.state_error = std::move(updated).error();
  }
  // Aliases are compared without regard to case, so this also drops the
  // lower-cased lines ssh writes.
  if (auto dropped = forget_host_key(paths::known_hosts(paths), alias_of(forgotten.configured)); !dropped) {
    forgotten.key_error = std::move(dropped).error();
  }
  return forgotten;
}

// A key that could not be forgotten is only a warning, while a state file that could not be
// updated fails the command. The warning is printed first, so that it isn't lost when both happen.
Result<int> remove_command(const Paths& paths, render::ColorMode color, std::string_view name) {
  if (auto checked = check_host_files(paths); !checked) return std::move(checked).error();
  auto forgotten = forget_host(paths, name);
  if (!forgotten) return std::move(forgotten).error();
  if (const auto& key_error = forgotten.value().key_error) {
    render::tagged_line(color, render::styles::warning, "warning",
                        fmt::format("could not forget the pinned key {} in {}: {}", alias_of(forgotten.value().configured),
                                    utf8::from_path(paths::known_hosts(paths)), *key_error));
  }
  if (auto& state_error = forgotten.value().state_error) return std::move(*state_error);
  render::done_line(color, fmt::format("removed host {}", name));
  return 0;
}

// The first row is the header. The address lookup comes in as a function, so the rows can be built
// without a state file; "-" stands for a missing user or address.
std::vector<render::Row> list_rows(
    const Config& config, const std::function<std::optional<std::string>(std::string_view)>& last_address) {
  std::vector<render::Row> rows{{"host", "port", "user", "last address"}};
  for (const auto& h : config.host) {
    // Reads from left to right: the host's own port, else 22 for Windows, else the configured
    // default.
    const std::uint16_t port = h.port ? *h.port : h.os == config::Os::Windows ? 22 : config.defaults.port;
    rows.push_back({h.name, std::to_string(port), h.user.value_or("-"), last_address(h.name).value_or("-")});
  }
  return rows;
}

// Having no hosts is not a failure: it prints a note and returns 0.
Result<int> list_command(const Paths& paths, bool plain, render::ColorMode color) {
  const fs::path file = paths::config_toml(paths);
  auto loaded = Config::load(file);
  if (!loaded) return std::move(loaded).error();
  const Config& config = loaded.value();
  // A damaged state file fails the command even when there is no host to
  // list, so it is loaded before the no-hosts note.
  auto state = state::State::load(paths::hosts_json(paths));
  if (!state) return std::move(state).error();
  if (config.host.empty()) {
    render::note_line(color, fmt::format("no hosts configured in {}; add one with `yarvo host add NAME`",
                                         utf8::from_path(file)));
    return 0;
  }
  render::print_table(plain, color, list_rows(config, [&](std::string_view name) -> std::optional<std::string> {
                        const state::HostState* known = state.value().host(name);
                        // A host without a state entry has no known address, which list_rows shows
                        // as "-".
                        if (known == nullptr) return std::nullopt;
                        return known->address;
                      }));
  return 0;
}

}  // namespace yarvo::hosts
