/*
 * Makes key login to a helper work and lets only a real login decide whether it does.
 * authorize_on_helper tests the key first and changes nothing when it already works. Otherwise it
 * picks a route: on Windows an administrator step when one was asked for, else a command to run by
 * hand, and on other systems three lines to paste. The administrator step falls back to the
 * command by hand whenever it does not end in a working key, so the routes that need the user all
 * finish in check_loop. The small text builders below supply what those routes show and run.
 */
#include "setup/sshsetup/authorize.hpp"

#include <fmt/format.h>

#include <cstdlib>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include "base/env.hpp"
#include "base/utf8.hpp"
#include "config/changelog.hpp"
#include "project/ecotools.hpp"
#include "journal/records.hpp"
#include "cli/log.hpp"
#include "helper/psquote.hpp"
#include "helper/shell.hpp"
#include "helper/ssh/attempts.hpp"
#include "config/state.hpp"

namespace yarvo::sshsetup {

std::uint64_t process_id() {
#ifdef _WIN32
  return static_cast<std::uint64_t>(::_getpid());
#else
  return static_cast<std::uint64_t>(::getpid());
#endif
}

namespace {

constexpr std::string_view kAuthorizeTarget = "yarvo::sshsetup";

bool bare_ps_word(std::string_view word) {
  // An empty argument has to be quoted, since shown bare it would vanish from the command.
  if (word.empty()) return false;
  for (const char c : word) {
    // The ranges are spelled out in ASCII, so bytes of a UTF-8 character fail and get the word
    // quoted. `--host` passes; a key such as `ssh-ed25519 AAAA` fails on its space.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Error not_authorized(std::string_view host, std::string_view reason) { return Error::host_add(host, reason); }

// Shows the route's lines, then waits for Enter and tests key login, at most
// three times. `what` names the lines in the hint: "lines" or "command".
Result<void> check_loop(const AuthorizeRequest& request, std::string_view user, const std::vector<std::string>& lines,
                        std::string_view what) {
  const auto color = request.color;
  render::print_line(color, "");
  for (const auto& line : lines) render::print_line(color, line);
  render::print_line(color, "");
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // Without an answer, waiting again would not help, so the loop ends at the first one and
    // leaves the user a command to rerun.
    if (!render::prompt("Then press Enter here (Ctrl-C to stop). ")) {
      render::tagged_line(color, render::styles::next, "next",
                          fmt::format("run the {0} above on {1}, then rerun the same `yarvo {2} {1}` command", what,
                                      request.host, request.command));
      return not_authorized(request.host, "yarvo's key is not installed there yet, and there is no terminal to wait on");
    }
    // Asked before the login, so a held-back attempt never reaches the helper. It ends the loop,
    // because pressing Enter again at once would meet the same hold.
    if (auto hold = ssh::attempts::check_hold_back(request.host, ssh::attempts::LoginOrigin::User)) {
      render::tagged_line(color, render::styles::warning, "warning", fmt::format("{}.", hold->display()));
      return not_authorized(request.host, "stopped checking the key to stay under the helper's failed-login limit; "
                                          "wait a few minutes and rerun");
    }
    if (key_login_works(request.target, request.env)) {
      render::done_line(color, fmt::format("Key works. {} is ready.", request.host));
      log::info(kAuthorizeTarget, "key added by hand works",
                {log::text("host", request.host), {"attempt", std::to_string(attempt)}});
      return {};
    }
    render::tagged_line(color, render::styles::warning, "warning",
                        fmt::format("The key still does not work on {0}. yarvo tried logging in as {1} with the key "
                                    "above. Check that the three lines were pasted whole (a typo in the pasted line "
                                    "is the usual cause) and that you ran them as {1} on {0}.",
                                    request.host, user));
  }
  // Reached only after three logins failed, when the line itself has been looked at already; the
  // text therefore turns to file modes and ownership.
  return not_authorized(request.host, "key login still fails after the key was added by hand; check `~/.ssh` is 700 "
                                      "and `authorized_keys` is 600 and owned by that user");
}

Result<void> manual_windows_route(const AuthorizeRequest& request, std::string_view user) {
  render::tagged_line(request.color, render::styles::info, "info",
                      fmt::format("On {0}, open PowerShell as Administrator and run this (yarvo-setup is the installer "
                                  "you used for {0}):",
                                  request.host));
  return check_loop(request, user, {manual_setup_command(request.public_key)}, "command");
}

// Needs `request.admin` to hold a value, which authorize_on_helper checks before calling. Consent,
// the changelog entry and the elevation follow in that order, and a stop at any of them leads to
// the manual route instead of an error.
Result<void> admin_route(const AuthorizeRequest& request, std::string_view user, const Elevate& elevate) {
  const auto color = request.color;
  // Built before the question, so the text the user agrees to, the text recorded and the step that
  // runs all come from the same call.
  const SetupToolCall call =
      setup_tool_call({"install", "--host", "--native", "--authorized-key", authorized_key_arg(request.public_key)},
                      "authorizes yarvo's key on this Windows host");
  // The value inside the optional is the `--yes` answer: true skips the question, false asks it.
  if (!*request.admin &&
      !render::agreed(render::prompt(fmt::format("Run `{}` as a Windows administrator on {}? [y/N] ", call.display,
                                         request.host)))) {
    render::note_line(color, "not elevating; showing the command instead");
    return manual_windows_route(request, user);
  }
  // The entry is written before the step runs. When it cannot be written nothing is elevated, so
  // no administrator change goes without a trace.
  if (auto recorded = changelog::record_action(
          request.config_dir, journal::ActionKind::RunFix, call.display, request.host,
          "authorize yarvo's key on a native Windows helper (--rsudo)",
          "`yarvo ssh setup NAME --undo`, then `yarvo-setup uninstall --host` on the helper");
      !recorded) {
    render::tagged_line(color, render::styles::warning, "warning",
                        fmt::format("not elevating: the change could not be recorded ({})", recorded.error()));
    return manual_windows_route(request, user);
  }
  const WindowsHelper helper{request.host, request.target.address, request.target.port, request.env, request.wsl};
  const ElevationOutcome outcome = elevate(call, request.windows_admin, helper);
  // Ran means the step was carried out, not that the helper now accepts the key; the login test
  // below settles that.
  if (const auto* ran = std::get_if<ElevationOutcome::Ran>(&outcome.value)) {
    log::info(kAuthorizeTarget, "windows administrator step ran",
              {log::text("host", request.host), {"route", std::string(debug_name(ran->route))}});
    if (key_login_works(request.target, request.env)) {
      render::done_line(color, fmt::format("Key works. {} is ready.", request.host));
      return {};
    }
    render::tagged_line(color, render::styles::warning, "warning",
                        fmt::format("the administrator step ran on {} but the key does not work yet", request.host));
  } else if (const auto* failed = std::get_if<ElevationOutcome::Failed>(&outcome.value)) {
    log::warn(kAuthorizeTarget, "windows administrator step failed",
              {log::text("host", request.host), {"route", std::string(debug_name(failed->route))},
               log::text("why", failed->why)});
    render::tagged_line(color, render::styles::warning, "warning",
                        fmt::format("the administrator step failed on {}: {}", request.host, failed->why));
  } else {
    // std::get throws for another alternative, so a new kind of outcome needs its own branch above
    // this one.
    for (const auto& reason : std::get<ElevationOutcome::Unavailable>(outcome.value).reasons) {
      render::note_line(color, fmt::format("not elevated: {}", reason));
    }
  }
  // Shared end for a step that ran without effect, failed or had no route: the user can still do
  // it by hand and gets three checks.
  return manual_windows_route(request, user);
}

}  // namespace

// The routes here put this name only into messages, so the "your account" fallback is never used
// to log in.
std::string login_user_name(const ssh::SshTarget& target) {
  if (target.user) return *target.user;
  for (const char* name : {"USER", "USERNAME"}) {
    const auto value = env::get(name);
    if (value && !value->empty() && utf8::is_valid(*value)) return *value;
  }
  return "your account";
}

// For example `1700000000-4321`. The process id separates two runs within one second, and the text
// holds no space, which the search for a pasted line in command.cpp relies on.
std::string setup_stamp() { return fmt::format("{}-{}", state::now_unix_secs(), process_id()); }

// sshd expects the options in front of the key type. command.cpp builds the same text to recognise
// a pasted line, so a change here stops it from finding lines pasted earlier.
std::string authorized_key_line(std::string_view key_text) { return fmt::format("{} {}", kKeyOptions, key_text); }

std::vector<std::string> paste_lines(std::string_view key_text, std::string_view stamp) {
  // With key text `ssh-ed25519 AAAA me` and stamp `17-42` the line ends in `ssh-ed25519 AAAA me
  // yarvo:17-42`.
  const std::string line = fmt::format("{} yarvo:{}", authorized_key_line(key_text), stamp);
  // The line is quoted because it holds spaces and a free-form comment, and `>>` keeps the keys
  // already there. The modes matter because sshd by default ignores a key file that others can
  // write.
  return {"mkdir -p ~/.ssh && chmod 700 ~/.ssh", fmt::format("echo {} >> ~/.ssh/authorized_keys", shell::quote(line)),
          "chmod 600 ~/.ssh/authorized_keys"};
}

SetupToolCall setup_tool_call(const std::vector<std::string>& args, std::string reason) {
  std::string words;
  for (const auto& arg : args) {
    if (!words.empty()) words += ' ';
    // Quotes go into the shown text alone; `args` keeps the raw words for a route that passes them
    // on without PowerShell.
    words += bare_ps_word(arg) ? arg : psquote::ps_quote(arg);
  }
  return SetupToolCall{std::move(reason), "yarvo-setup " + words, std::nullopt, args};
}

// `ssh-ed25519 AAAA me@box` gives `ssh-ed25519 AAAA`. The text must start with the key type, since
// the first two words are taken as they come; blank text gives an empty result.
std::string authorized_key_arg(std::string_view public_key) {
  std::string_view line = public_key.substr(0, public_key.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto words = ecotools::split_white_space(line);
  if (words.empty()) return {};
  if (words.size() == 1) return words[0];
  return words[0] + " " + words[1];
}

// Keep these flags in step with the ones admin_route passes, as both must lead to the same
// installation.
std::string manual_setup_command(std::string_view public_key) {
  return "yarvo-setup install --host --native --authorized-key " + psquote::ps_quote(authorized_key_arg(public_key));
}

ElevationOutcome no_admin_routes(const SetupToolCall&, const std::optional<std::string>&, const WindowsHelper&) {
  // Unavailable rather than Failed: nothing was tried, so admin_route prints the reason as a note
  // and shows the command.
  return ElevationOutcome{ElevationOutcome::Unavailable{{"this build of yarvo has no administrator route to Windows "
                                                         "helpers yet"}}};
}

ElevationOutcome admin_routes(const SetupToolCall& call, const std::optional<std::string>& windows_admin,
                              const WindowsHelper& helper) {
  const winadmin::WindowsStep step{call.display, call.wsl_distro, call.args};
  winadmin::SshAdminRoutes routes(helper.host, helper.address, helper.port, helper.env, helper.wsl);
  return winadmin::elevate_on_helper(step, windows_admin, routes);
}

Result<void> authorize_on_helper(const AuthorizeRequest& request, std::string_view user, const Elevate& elevate) {
  if (key_login_works(request.target, request.env)) {
    render::done_line(request.color, fmt::format("yarvo's key already works on {}", request.host));
    return {};
  }
  if (request.windows) {
    // Tests whether a value is present, not what it is: `--rsudo` without `--yes` holds false and
    // still takes this route.
    if (request.admin) return admin_route(request, user, elevate);
    return manual_windows_route(request, user);
  }
  render::tagged_line(request.color, render::styles::info, "info",
                      fmt::format("On {}, open a terminal and paste these three lines:", request.host));
  return check_loop(request, user, paste_lines(request.public_key, request.stamp), "lines");
}

bool key_login_works(const ssh::SshTarget& target, const ssh::SshContext& env) {
  // Every failure counts as false, an unreachable host or an unknown host key as much as a refused
  // key, so false does not prove that the key is missing.
  return resolve::ssh_call_guarded(env, target, ssh::HostKeyPolicy::Strict, "true").ok();
}

resolve::CallResult SetupConnector::call(const ssh::SshTarget& target, ssh::HostKeyPolicy policy,
                                         std::string_view payload) {
  auto answer = resolve::ssh_call_guarded(env_, target, policy, payload);
  // ssh setup expects this refusal. The empty answer lets the resolver settle on the address, and
  // the caller sees from the missing probe text that the key was not accepted. Other errors pass
  // through unchanged.
  if (!answer && answer.error().failure == ssh::SshFailure::AuthRefused) return std::string();
  return answer;
}

}  // namespace yarvo::sshsetup
