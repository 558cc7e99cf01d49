/*
 * Runs `ssh setup` from finding the helper to saving the setup record. A probe login finds the
 * address and shows whether a key already works; a helper not yet in the config must also have its
 * host key confirmed. If there is something to set up, a progress record is opened first, then
 * set_up_key chooses the key, gets it authorized by the Windows or the Linux route and hands over
 * to the finishing step. The local journal and the progress record run through all of this, so
 * that a failed or interrupted run can be undone. A scratch known-hosts file holds a new helper's
 * host key until it is pinned.
 */
#include "setup/sshsetup/command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <variant>

#include "base/fileio.hpp"
#include "base/utf8.hpp"
#include "config/config.hpp"
#include "helper/hosts.hpp"
#include "helper/remotesys.hpp"
#include "journal/apply.hpp"
#include "journal/local.hpp"
#include "cli/log.hpp"
#include "helper/resolve/resolve.hpp"
#include "helper/ssh/attempts.hpp"
#include "setup/sshsetup/finish.hpp"
#include "setup/sshsetup/keys.hpp"
#include "setup/sshsetup/linux_route.hpp"
#include "setup/sshsetup/record.hpp"
#include "config/state.hpp"

namespace yarvo::sshsetup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCommandTarget = "yarvo::sshsetup";
// SetupConnector turns a refused key into an empty answer, so this text in the output is what
// proves that a login took place.
constexpr std::string_view kKeyLoginProbe = "echo yarvo-key-login-ok";

void remove_quietly(const fs::path& path) {
  // The error is dropped because the file is often not there, and a leftover must not fail the
  // setup.
  std::error_code ignored;
  fs::remove(path, ignored);
}

// Reverts the helper's changes over the same login, then this laptop's (a
// key pair this run made is deleted). The reports are not shown; a revert
// that fails is, since the setup did not end where it began.
Error roll_back(std::string_view host, RemoteApplyFailure& failure, journal::Journal& local) {
  // Keeps the first error only. A failed revert on the helper does not stop the local one; if both
  // fail, both are logged and the message names the helper's.
  std::optional<std::string> trouble;
  if (auto reverted = journal::apply::revert_remote(failure.journal, failure.remote); !reverted) {
    log::warn(kCommandTarget, "could not roll back the helper's changes",
              {log::text("host", std::string(host)), log::text("error", reverted.error().display())});
    trouble = reverted.error().display();
  }
  journal::LocalSystem system;
  if (auto reverted = journal::apply::revert_local(local, system); !reverted) {
    log::warn(kCommandTarget, "could not roll back this machine's changes",
              {log::text("host", std::string(host)), log::text("error", reverted.error().display())});
    if (!trouble) trouble = reverted.error().display();
  }
  if (trouble) {
    return Error::host_add_reason(host, fmt::format("authorizing the key failed: {}; rolling it back failed too: {}",
                                                    failure.text, *trouble));
  }
  return Error::host_add_reason(host, fmt::format("authorizing the key failed and was rolled back: {}", failure.text));
}

struct SetupRun {
  std::string_view command;  // the one the user ran
  // A key line an earlier run gave the user to paste, found working: the
  // setup records it rather than adding one.
  std::optional<std::string> pasted;
};

// Declared here because ssh_setup_command calls it before its definition. The two parameter lists
// must stay identical, or they become two different functions.
Result<int> set_up_key(const Paths& paths, bool plain, render::ColorMode color, const cli::SshSetupArgs& args,
                       bool yes, const Elevate& elevate, const Config& config, const HostConfig& host, bool configured,
                       const ssh::SshTarget& target, const ssh::SshContext& env, const fs::path& scratch,
                       journal::Journal& local, SetupProgress& progress, const SetupRun& run);

// The line a run without a password gave the user to paste, when key login
// now works with it: yarvo's own key, its options and a "yarvo:" marker no
// other setup's record holds. Such a line is the setup's to take back, so
// it is recorded as a line the setup added.
std::optional<std::string> pasted_line_left(const Paths& paths, const ssh::SshTarget& target,
                                            const ssh::SshContext& env) {
  const auto own = own_key_pair(paths.config);
  // A line is searched for only if the login used yarvo's own key, as another key working says
  // nothing about the pasted line. The paths are compared as normalized text, so `a/./b` equals
  // `a/b`, but links are not followed.
  if (!own || !target.identity || target.identity->lexically_normal() != fs::path(own->private_key).lexically_normal()) {
    return std::nullopt;
  }
  remotesys::RemoteSystem remote(target, env);
  auto probed = remotesys::run_stdout(remote, kProbeCommand);
  // Failing to read the keys is no error for the setup: it goes on as if no pasted line had been
  // found.
  if (!probed) {
    log::debug(kCommandTarget, "no look at the helper's keys",
               {log::text("host", target.name), log::text("error", probed.error().display())});
    return std::nullopt;
  }
  const std::string prefix = authorized_key_line(own->public_key) + " yarvo:";
  const auto claimed = recorded_key_markers(paths.config);
  for (const auto& line : parse_probe_answer(probed.value()).keys) {
    // After the prefix only the stamp may follow. A further space means that something was added
    // to the line, and it is not taken for the setup's own.
    if (!line.starts_with(prefix) || line.find(' ', prefix.size()) != std::string::npos) continue;
    // Steps back over the 6 characters of `yarvo:` so the marker includes them. With a prefix `K
    // yarvo:` of 8 characters, `K yarvo:17-42` is cut at 2 and gives `yarvo:17-42`.
    const std::string marker = line.substr(prefix.size() - 6);
    // A marker held by another record belongs to that setup; taking it here too would let two
    // undos claim one line.
    if (std::find(claimed.begin(), claimed.end(), marker) == claimed.end()) return line;
  }
  return std::nullopt;
}

}  // namespace

Result<int> ssh_setup_command(const Paths& paths, bool plain, render::ColorMode color, const cli::SshSetupArgs& args,
                              const resolve::NameLookup& lookup, bool yes, const Elevate& elevate,
                              std::string_view command) {
  if (args.undo) return undo_setup(paths, color, args.host);
  // Named so that it lives until the command returns and spans each login below, those in
  // set_up_key included.
  const resolve::SetupScope user_logins;

  const fs::path record = record_path(paths, args.host);
  // What a setup that did not finish made on this machine alone (yarvo's key
  // pair) is taken over; anything more is undone first.
  journal::Journal local = journal::Journal::create();
  bool adopted = false;
  if (record_exists(record)) {
    const auto left = read_record(record);
    // A record that cannot be read is treated like a finished one: the run stops rather than write
    // over what may be the only way to undo an earlier setup.
    if (!left || left->finished) {
      return Error::host_add_reason(args.host, fmt::format("already set up (record {}); run `yarvo ssh setup {} --undo` first",
                                                           utf8::from_path(record), args.host));
    }
    if (needs_undo_first(*left)) {
      return Error::host_add_reason(args.host,
                                    fmt::format("a setup of it was interrupted part way (record {}); run `yarvo ssh "
                                                "setup {} --undo` first",
                                                utf8::from_path(record), args.host));
    }
    // Carrying the old journal on keeps the key pair of the unfinished run undoable through the
    // new record.
    local = left->local;
    adopted = true;
  }
  auto loaded = Config::load(paths::config_toml(paths));
  if (!loaded) return std::move(loaded).error();
  const Config& config = loaded.value();

  HostConfig host;
  bool configured = false;
  // For a configured helper the address, port and user to probe come from the config. The
  // arguments fill them in only for one it does not know.
  if (auto found = config.find_host(args.host)) {
    host = *found.value();
    configured = true;
  } else {
    host.name = args.host;
    host.address = args.address;
    host.port = args.port;
    host.user = args.user;
    // An unknown helper is taken as Linux, so the Windows route below is open only to helpers
    // whose config entry says Windows.
    host.os = config::Os::Linux;
    host.transport = config::Transport::Ssh;
    // With no key named, yarvo's own pair is tried if it exists, which lets a rerun notice that an
    // earlier line now works.
    if (!args.key) {
      if (auto own = own_key_pair(paths.config)) host.identity = own->private_key;
    }
  }

  const fs::path scratch = paths.state / fmt::format("known_hosts.setup.{}", process_id());
  // Process ids are reused, so a file left by an older run could otherwise bring its host keys
  // into this one.
  remove_quietly(scratch);
  ssh::attempts::init(paths.state);
  const fs::path known_hosts = paths::known_hosts(paths);
  auto state = state::State::load(paths::hosts_json(paths));
  if (!state) return std::move(state).error();

  // A new helper's key is accepted into the scratch file, never straight into the real known-hosts
  // file, because the user has yet to confirm it. A configured helper must match the key already
  // known.
  const ssh::SshContext env{configured ? known_hosts : scratch, 5};
  SetupConnector connector(env);
  const resolve::Resolution how{config, state.value(), lookup, connector,
                                configured ? ssh::HostKeyPolicy::Strict : ssh::HostKeyPolicy::AcceptNew};
  auto resolved = resolve::call_stages(how, host, kKeyLoginProbe);
  if (!resolved) return std::move(resolved).error();
  const ssh::SshTarget& target = resolved.value().target;

  // Comes before the key is chosen or authorized, so nothing is set up on a machine whose identity
  // the user turned down.
  if (!configured) {
    if (auto confirmed = hosts::confirm_host_key(color, args.host, target.address, scratch, args.fingerprint);
        !confirmed) {
      remove_quietly(scratch);
      return std::move(confirmed).error();
    }
  }
  SetupRun run{command, std::nullopt};
  // Searched for rather than compared whole, since a login shell may print text of its own around
  // it. Windows is left out because the pasted lines are for Linux and macOS helpers.
  if (resolved.value().output.find("yarvo-key-login-ok") != std::string::npos && host.os != config::Os::Windows) {
    run.pasted = pasted_line_left(paths, target, env);
  }
  if (run.pasted) {
    render::tagged_line(color, render::styles::info, "info",
                        fmt::format("key login to {} at {} works with the line pasted there before; recording the "
                                    "setup",
                                    args.host, target.address));
  } else if (resolved.value().output.find("yarvo-key-login-ok") != std::string::npos) {
    render::done_line(color, fmt::format("key login to {} at {} already works; nothing to change", args.host,
                                         target.address));
    if (!configured) {
      // Must come before the scratch file is removed, as that file holds the confirmed host key.
      if (auto pinned = hosts::pin_confirmed_key(paths, host, target.address, target.port, scratch); !pinned) {
        return std::move(pinned).error();
      }
    }
    remove_quietly(scratch);
    // Nothing to set up, so nothing to record: what an unfinished setup made
    // stays in use (key login works with it) and its record goes.
    if (adopted) remove_quietly(record);
    return 0;
  } else {
    render::tagged_line(color, render::styles::info, "info",
                        fmt::format("{} at {}:{} answers but refuses key login; setting it up", args.host,
                                    target.address, target.port));
  }

  // From here on every change is written into the record before it is made.
  Record started;
  started.host = args.host;
  started.address = target.address;
  started.port = target.port;
  started.user = target.user;
  // A copy: `local` goes on changing while the key is chosen, and set_up_key writes it back into
  // the record afterwards.
  started.local = local;
  started.remote = journal::Journal::create();
  if (!configured) {
    // Until the finishing step pins it, the host key the user confirmed is
    // only in the scratch file: the record keeps it for an undo.
    if (auto confirmed = fileio::read_regular(scratch)) started.host_key = std::move(confirmed).value();
  }
  SetupProgress progress(record, std::move(started));
  auto set_up = set_up_key(paths, plain, color, args, yes, elevate, config, host, configured, target, env, scratch, local,
                           progress, run);
  // The one place where a failed set_up_key is reported to the record, so its early returns need
  // not do it themselves.
  if (!set_up) progress.failed();
  return set_up;
}

namespace {

Result<int> set_up_key(const Paths& paths, bool plain, render::ColorMode color, const cli::SshSetupArgs& args,
                       bool yes, const Elevate& elevate, const Config& config, const HostConfig& host, bool configured,
                       const ssh::SshTarget& target, const ssh::SshContext& env, const fs::path& scratch,
                       journal::Journal& local, SetupProgress& progress, const SetupRun& run) {
  // Choosing may create a key pair, which lands in `local`. The callback lets the record learn of
  // it on the way, and the assignments below then bring the record up to date.
  auto chosen = choose_key(args.host, args.key, target.address, target.port, paths.config, local, color,
                           progress.keep_local());
  if (!chosen) return std::move(chosen).error();
  const ChosenKey& key = chosen.value();
  progress.record().local = local;
  progress.record().identity = key.identity;

  journal::Journal remote;
  if (host.os == config::Os::Windows) {
    ssh::SshTarget key_target = target;
    // The probe may have used a different key, so the test must name the chosen one. Without an
    // identity the field is cleared, to keep the old key from answering in its place.
    key_target.identity = key.identity ? std::optional<fs::path>(*key.identity) : std::nullopt;
    // Filled by position, so the order must follow the fields of AuthorizeRequest. The admin value
    // has three states: `--rsudo --yes` gives true, `--rsudo` alone false, and no `--rsudo` leaves
    // it empty, which means the manual route.
    const AuthorizeRequest request{args.host,
                                   key.key_text,
                                   key_target,
                                   env,
                                   paths.config,
                                   args.windows_admin,
                                   args.rsudo ? std::optional<bool>(yes) : std::nullopt,
                                   plain,
                                   color,
                                   true,
                                   setup_stamp(),
                                   winadmin::wsl_target_of(config, host),
                                   std::string(run.command)};
    if (auto authorized = authorize_on_helper(request, login_user_name(target), elevate); !authorized) {
      return std::move(authorized).error();
    }
    // Stays empty because `yarvo-setup` makes the change on the Windows helper; taking it back
    // there is the job of its own uninstall.
    remote = journal::Journal::create();
  } else {
    const LinuxRouteInput input{args.host,    configured,  args.address, args.no_password,       yes,
                                plain,        color,       target,       env,                    key.key_text,
                                key.identity, paths.state, progress.keep_remote(), std::string(run.command),
                                run.pasted};
    auto routed = linux_route(input);
    if (!routed) {
      auto& failure = routed.error();
      // A plain Error goes back as it is, with no roll-back. Only a RemoteApplyFailure brings the
      // journal and the connection that a roll-back needs.
      if (auto* error = std::get_if<Error>(&failure)) return std::move(*error);
      auto& applied = std::get<RemoteApplyFailure>(failure);
      // Has to run before the two journals are copied into the record, since it works on them in
      // place and the record should show what is left.
      Error rolled = roll_back(args.host, applied, local);
      // What the roll-back could not take back stays in the record.
      progress.record().remote = applied.journal;
      progress.record().local = local;
      return rolled;
    }
    remote = std::move(routed).value();
  }

  // `local` is moved out here, which is allowed because the caller does not read it again after
  // this function returns.
  const SetupFinish finish{std::move(local), std::move(remote), key.identity, args.host, progress.path(),
                           target,           env,               host,         scratch,   configured};
  return save_setup_record(paths, color, finish, progress);
}

}  // namespace

}  // namespace yarvo::sshsetup
