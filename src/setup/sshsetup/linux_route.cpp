#include "setup/sshsetup/linux_route.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/fileio.hpp"
#include "base/killpoint.hpp"
#include "base/result.hpp"
#include "base/utf8.hpp"
#include "helper/hosts.hpp"
#include "journal/apply.hpp"
#include "cli/log.hpp"
#include "platform/terminal.hpp"
#include "config/state.hpp"
#include "helper/resolve/lookup.hpp"
#include "helper/ssh/attempts.hpp"
#include "setup/sshsetup/keys.hpp"

namespace yarvo::sshsetup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLinuxRouteTarget = "yarvo::sshsetup";

// The prompt file of a password login is never left behind, whatever way
// the route ends.
class PromptFileGuard {
 public:
  explicit PromptFileGuard(fs::path path) : path_(std::move(path)) {}
  ~PromptFileGuard() {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  PromptFileGuard(const PromptFileGuard&) = delete;
  PromptFileGuard& operator=(const PromptFileGuard&) = delete;

 private:
  fs::path path_;
};

// Applies the changes to the helper, appending to `journal`; `first` is the
// index the first of them has in the whole list, so a failure names its place
// there. `keep` is given the journal, followed by `after`, before each change.
std::optional<RemoteApplyFailure> apply_part(const std::vector<journal::Change>& changes, std::size_t first,
                                             remotesys::RemoteSystem& remote, journal::Journal& journal,
                                             const journal::apply::Persist& keep,
                                             const std::vector<journal::Entry>& after = {}) {
  const journal::apply::Persist persist = [&](const journal::Journal& so_far) {
    if (!keep) return base::Result<void, journal::JournalError>();
    if (after.empty()) return keep(so_far);
    journal::Journal shown = so_far;
    shown.entries.insert(shown.entries.end(), after.begin(), after.end());
    return keep(shown);
  };
  auto applied = journal::apply::apply_remote(changes, remote, std::move(journal), persist);
  if (applied) {
    journal = std::move(applied).value();
    return std::nullopt;
  }
  std::string text =
      fmt::format("change {} failed: {}", first + applied.error().index(), applied.error().error().display());
  journal = std::move(applied).error().take_journal();
  return RemoteApplyFailure{journal, remote, std::move(text)};
}

}  // namespace

ProbeAnswer parse_probe_answer(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
  }
  lines.resize(std::max<std::size_t>(lines.size(), 3));
  return ProbeAnswer{lines[0], lines[1], lines[2], std::vector<std::string>(lines.begin() + 3, lines.end())};
}

bool authorized_keys_has(const std::vector<std::string>& lines, std::string_view identity) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return key_identity(line) == identity; });
}

std::string key_directory(std::string_view home) {
  return home.ends_with('/') ? fmt::format("{}.ssh", home) : fmt::format("{}/.ssh", home);
}

std::vector<journal::Change> authorize_key_changes(std::string_view home, std::string_view key_text,
                                                   std::string_view marker, bool already) {
  const std::string dir = key_directory(home);
  const std::string keys = dir + "/authorized_keys";
  std::vector<journal::Change> changes{journal::change::EnsureDir{dir}, journal::change::SetUnixMode{dir, 0700}};
  if (!already) {
    changes.push_back(journal::change::EnsureLine{keys, authorized_key_line(key_text), std::string(marker)});
  }
  changes.push_back(journal::change::SetUnixMode{keys, 0600});
  return changes;
}

bool knows_password_answer(const std::optional<std::string>& answer) {
  if (!answer) return false;
  const std::string_view word = utf8::trim_white_space(*answer);
  return !(word == "n" || word == "N" || word == "no" || word == "No" || word == "NO");
}

bool ask_knows_password(render::ColorMode color, std::string_view host, std::string_view user, bool yes) {
  if (yes || !platform::is_terminal(stdin)) return true;
  render::note_line(color, fmt::format("To let this laptop log in to {0} without a password from now on, yarvo puts a "
                                       "key on {0} once.",
                                       host));
  render::note_line(color, fmt::format("(If {0} has no password, or you are not sure, answer n: yarvo shows three "
                                       "lines to paste on {1} instead.)",
                                       user, host));
  return knows_password_answer(render::prompt(fmt::format("Do you know the password of {} on {}? [Y/n] ", user, host)));
}

bool password_can_be_asked(const spawn::ChildCommand& login, bool terminal) {
  const auto value = [&](std::string_view name) { return login.env_value(name).value_or(""); };
  const std::string require = value("SSH_ASKPASS_REQUIRE");
  const bool askpass = !value("SSH_ASKPASS").empty();
  if (require == "force") return askpass;
  if (terminal) return true;
  if (require == "never") return false;
  return askpass && (!value("DISPLAY").empty() || !value("WAYLAND_DISPLAY").empty());
}

bool password_can_be_asked_here() {
  spawn::ChildCommand login;
  ssh::restrict_env(login);
  return password_can_be_asked(login, platform::has_controlling_terminal());
}

base::Result<std::unique_ptr<ssh::SharedLogin>, ssh::SharedLoginFailure> open_shared_login(
    const ssh::SshTarget& target, const ssh::SshContext& context, const fs::path& state_dir,
    const std::optional<ssh::PasswordLogin>& password) {
  const fs::path dir = state_dir / fmt::format("ssh-shared.{}", process_id());
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return ssh::SharedLogin::open(target, context, dir, password);
}

std::string prompt_known_hosts_text(std::string_view host, std::string_view known_hosts) {
  const std::string prefix = fmt::format("yarvo-{} ", host);
  std::string text;
  while (!known_hosts.empty()) {
    const auto end = known_hosts.find('\n');
    std::string_view line = known_hosts.substr(0, end);
    known_hosts.remove_prefix(end == std::string_view::npos ? known_hosts.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with(prefix)) continue;
    text += host;
    text += ' ';
    text += line.substr(prefix.size());
    text += '\n';
  }
  return text;
}

Result<ssh::PasswordScratch> write_prompt_known_hosts(std::string_view host, const fs::path& known_hosts,
                                                      const fs::path& scratch) {
  auto current = fileio::read_regular(known_hosts);
  const std::string text = prompt_known_hosts_text(host, current ? std::string_view(current.value()) : "");
  if (auto written = state::write_atomic(scratch, text); !written) return std::move(written).error();
  return ssh::PasswordScratch{std::string(host), scratch};
}

base::Result<journal::Journal, RouteFailure> linux_route(const LinuxRouteInput& in) {
  const auto color = in.color;
  const std::string user = login_user_name(in.target);
  bool password = false;
  if (in.pasted) {
    // Key login works already.
  } else if (auto hold = ssh::attempts::check_hold_back(in.host, ssh::attempts::LoginOrigin::User)) {
    render::tagged_line(color, render::styles::warning, "warning",
                        fmt::format("Not asking for a password on {}: {}.", in.host, hold->display()));
  } else if (!in.no_password) {
    password = ask_knows_password(color, in.host, user, in.yes);
    if (password && !password_can_be_asked_here()) {
      render::tagged_line(color, render::styles::warning, "warning",
                          fmt::format("Not asking for a password on {}: there is no terminal to ask it on.", in.host));
      password = false;
    }
  }
  const fs::path prompt_path = in.state_dir / fmt::format("known_hosts.prompt.{}", process_id());
  const PromptFileGuard prompt_file(prompt_path);

  // Without a password the user puts the key there; the look and the journal
  // then run over key login.
  ssh::SshTarget key_target = in.target;
  key_target.identity = in.identity ? std::optional<fs::path>(*in.identity) : std::nullopt;
  const std::string stamp = setup_stamp();
  const std::string marker = "yarvo:" + stamp;
  journal::Journal journal = journal::Journal::create();
  bool pasted_recorded = false;
  const auto by_hand = [&]() -> std::optional<RouteFailure> {
    AuthorizeRequest request{in.host,  in.key_text, key_target, in.env, {},         std::nullopt, std::nullopt,
                             in.plain, color,       false,      stamp,  std::nullopt, in.command};
    if (auto authorized = authorize_on_helper(request, user); !authorized) {
      return RouteFailure(std::move(authorized).error());
    }
    // The line the user pasted is on the helper now, before the look at the
    // helper tells its home: it is recorded at once, below the login's
    // directory, so that an undo finds it whatever happens next.
    if (in.keep) {
      journal::Journal pasted = journal;
      pasted.entries.push_back(journal::Entry{
          journal::change::EnsureLine{".ssh/authorized_keys", authorized_key_line(in.key_text), marker},
          journal::prior::Line{false, false}, false});
      if (auto kept = in.keep(pasted); !kept) return RouteFailure(Error::host_add_apply(in.host, kept.error()));
    }
    pasted_recorded = in.keep != nullptr;
    killpoint::reach("key-works");
    return std::nullopt;
  };
  // A failure that ends the route before anything is applied leaves the
  // pasted line to the user, unrecorded, as when there was no terminal to
  // wait on: the record then holds nothing that needs an undo first.
  const auto fail = [&](Error error) {
    if (pasted_recorded) (void)in.keep(journal);
    return RouteFailure(std::move(error));
  };

  remotesys::RemoteSystem remote(key_target, in.env);
  // A password login is made once and shared by every call of the route, so
  // the password is asked once; it ends with the route (or with the roll
  // back of a failed apply).
  std::shared_ptr<ssh::SharedLogin> shared;
  // The password did not work: the user puts the key there instead, and the
  // route goes on over key login.
  const auto refused = [&](const std::string& said) -> std::optional<RouteFailure> {
    log::warn(kLinuxRouteTarget, "password login refused; key to be added by hand",
              {log::text("host", in.host), log::text("error", said)});
    ssh::attempts::record_failure(in.host, ssh::attempts::LoginOrigin::User);
    render::tagged_line(color, render::styles::warning, "warning",
                        fmt::format("That password did not work on {}.", in.host));
    render::note_line(color, fmt::format("Most likely {} has no password set (common with automatic login) or {} only "
                                         "allows key logins; other causes are in docs/troubleshooting.md, \"yarvo add "
                                         "says Permission denied\".",
                                         user, in.host));
    render::tagged_line(color, render::styles::info, "info", "Let's do it the other way:");
    if (auto failed = by_hand()) return failed;
    shared.reset();
    remote = remotesys::RemoteSystem(key_target, in.env);
    return std::nullopt;
  };
  if (password) {
    // ssh asks for the password itself; nothing of it passes through this
    // process.
    remote.target = in.target;
    remote.password_login = true;
    if (auto scratch = write_prompt_known_hosts(in.host, in.env.known_hosts, prompt_path)) {
      remote.scratch = std::move(scratch).value();
    } else {
      log::warn(kLinuxRouteTarget, "no custom password prompt", {log::text("error", scratch.error().fmt_display())});
    }
    render::note_line(color, fmt::format("ssh now asks for {}'s password on {} (typing is hidden; yarvo never sees or "
                                         "stores it).",
                                         user, in.host));
    // Without a shared connection (Windows' OpenSSH), ssh asks on each call.
    if (ssh::SharedLogin::available()) {
      auto opened = open_shared_login(in.target, in.env, in.state_dir, ssh::PasswordLogin{remote.scratch});
      if (opened) {
        shared = std::move(opened).value();
        remote.password_login = false;
        remote.control_path = shared->control_path();
      } else if (opened.error().failure == ssh::SshFailure::AuthRefused) {
        if (auto failed = refused(opened.error().text)) return std::move(*failed);
      } else {
        return fail(Error::host_add_reason(in.host, std::move(opened.error().text)));
      }
    }
  } else if (!in.pasted) {
    render::note_line(color, in.no_password
                                 ? std::string("--no-password: not asking for a password; the key is added by hand")
                                 : fmt::format("No password: yarvo will show you what to paste on {} instead.", in.host));
    if (auto failed = by_hand()) return std::move(*failed);
  }

  auto probed = remotesys::run_stdout(remote, kProbeCommand);
  if (!probed && remote.password_login && ssh::classify_failure(probed.error().display()) == ssh::SshFailure::AuthRefused) {
    if (auto failed = refused(probed.error().display())) return std::move(*failed);
    probed = remotesys::run_stdout(remote, kProbeCommand);
  }
  if (!probed) return fail(Error::host_add_reason(in.host, probed.error().display()));
  const ProbeAnswer answer = parse_probe_answer(probed.value());
  if (answer.system != "Linux") {
    return fail(Error::host_add_reason(in.host, fmt::format("{} is {}, not Linux", in.target.address, answer.system)));
  }
  const bool trusted_address = in.address_arg && resolve::is_ip_literal(*in.address_arg);
  if (!in.configured && !trusted_address && !hosts::same_short_name(answer.node, in.host, in.address_arg)) {
    return fail(Error::host_add_reason(
        in.host, fmt::format("{} is `{}`, not `{}` (pass --address with its IP to trust it)", in.target.address,
                             answer.node, in.host)));
  }
  // Without a home the key directory would be "/.ssh".
  if (!answer.home.starts_with('/')) {
    return fail(Error::host_add_reason(
        in.host, fmt::format("{} gave no usable home directory (`{}`)", in.target.address, answer.home)));
  }

  const bool already = authorized_keys_has(answer.keys, key_identity(in.key_text));
  const auto changes = authorize_key_changes(answer.home, in.key_text, marker, already);
  const std::string pasted = in.pasted.value_or(authorized_key_line(in.key_text) + " " + marker);
  const bool found_pasted = std::find(answer.keys.begin(), answer.keys.end(), pasted) != answer.keys.end();

  const auto apply = [&](const std::vector<journal::Change>& part, std::size_t first,
                         const std::vector<journal::Entry>& after) -> std::optional<RemoteApplyFailure> {
    auto failed = apply_part(part, first, remote, journal, in.keep, after);
    if (failed) failed->login = shared;
    return failed;
  };
  if (!found_pasted || changes.size() != 3) {
    if (auto failed = apply(changes, 0, {})) return RouteFailure(std::move(*failed));
    return journal;
  }
  // The user pasted this run's line (or an earlier run's, found working):
  // the journal records it as a line added, in the place a line the tool
  // adds itself would take, so that an undo
  // removes exactly that line; until it takes that place the record keeps it
  // after the others.
  const auto blank = pasted.rfind(' ');
  const journal::Entry pasted_entry{
      journal::change::EnsureLine{key_directory(answer.home) + "/authorized_keys", pasted.substr(0, blank),
                                  pasted.substr(blank + 1)},
      journal::prior::Line{false, false}, false};
  if (auto failed = apply({changes[0], changes[1]}, 0, {pasted_entry})) return RouteFailure(std::move(*failed));
  journal.entries.push_back(pasted_entry);
  log::info(kLinuxRouteTarget, "pasted key line recorded",
            {log::text("host", in.host), log::text("marker", pasted.substr(blank + 1))});
  if (auto failed = apply({changes[2]}, 3, {})) return RouteFailure(std::move(*failed));
  return journal;
}

}  // namespace yarvo::sshsetup
