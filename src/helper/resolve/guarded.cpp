/*
 * Runs one remote command over ssh behind a check of the login-failure ledger, and turns the
 * outcome into the helper's answer or a classified failure. The ledger is asked first, then ssh
 * runs and may run again after a drop at key exchange, and the exit status then separates a
 * helper's failure, an ssh failure and an answer. Start-up text travels as one extra line at the
 * end of the answer, in the form that without_startup_noise takes off. A per-thread depth decides
 * whose login it counts as, so a SetupScope must live on the thread that makes the call.
 */
#include "helper/resolve/guarded.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/utf8.hpp"
#include "cli/log.hpp"
#include "helper/spawn.hpp"

namespace yarvo::resolve {

namespace {

constexpr std::string_view kGuardedTarget = "yarvo::resolve";
constexpr std::size_t kNoiseChars = 100;

// A count and not a flag, so that scopes can nest: with two alive the depth is 2, and ending the
// inner one leaves 1, still the user's origin.
thread_local int setup_depth = 0;

// Tested on decoded code points: among raw UTF-8 bytes, 0x80 to 0x9F would also match parts of
// ordinary letters.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool contains_ascii_nocase(std::string_view text, std::string_view needle) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                     [&](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

}  // namespace

std::optional<std::string> Connector::install_script(remote::HelperRoute, const ssh::SshTarget&) {
  return std::nullopt;
}

CallResult DispatchConnector::call(const ssh::SshTarget& target, ssh::HostKeyPolicy policy, std::string_view payload) {
  return ssh_call_guarded(context_, target, policy, payload);
}

std::optional<std::string> DispatchConnector::install_script(remote::HelperRoute route, const ssh::SshTarget& target) {
  if (route == remote::HelperRoute::Unix) return std::nullopt;
  auto installed = remote::install_windows_script(route, target, context_);
  if (!installed) return installed.error().fmt_display();
  return std::nullopt;
}

SetupScope::SetupScope() { ++setup_depth; }
SetupScope::~SetupScope() {
  if (setup_depth > 0) --setup_depth;
}

ssh::attempts::LoginOrigin current_origin() {
  return setup_depth > 0 ? ssh::attempts::LoginOrigin::User : ssh::attempts::LoginOrigin::Automatic;
}

std::string_view without_startup_noise(std::string_view answer) {
  constexpr std::string_view kNoise = "\nstartup_noise=";
  // The last mark counts, because the line is appended at the end and the helper's own output may
  // hold the same text earlier.
  const auto at = answer.rfind(kNoise);
  if (at == std::string_view::npos || !answer.ends_with('\n')) return answer;
  // The mark's line must be the final one. In "ok\nstartup_noise=hi\n" the mark is at 2 and the
  // next newline is the last character, so "ok" comes back.
  if (answer.find('\n', at + kNoise.size()) != answer.size() - 1) return answer;
  return answer.substr(0, at);
}

std::optional<std::string> startup_noise(std::string_view text) {
  const std::u32string decoded = utf8::decode_lossy(text);
  std::u32string_view rest(decoded);
  while (!rest.empty()) {
    const auto end = rest.find(U'\n');
    std::u32string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::u32string_view::npos ? rest.size() : end + 1);
    std::string kept;
    for (char32_t c : line) {
      if (!is_control(c)) utf8::append(kept, c);
    }
    const std::string_view trimmed = utf8::trim_white_space(kept);
    if (trimmed.empty()) continue;
    // Decoded again so that the limit counts code points; a cut at 100 bytes could split a
    // character.
    const std::u32string chars = utf8::decode_lossy(trimmed);
    std::string cut;
    for (std::size_t i = 0; i < std::min(chars.size(), kNoiseChars); ++i) utf8::append(cut, chars[i]);
    return cut;
  }
  return std::nullopt;
}

CallResult ssh_call_guarded(const ssh::SshContext& context, const ssh::SshTarget& target, ssh::HostKeyPolicy policy,
                            std::string_view remote_command) {
  const auto origin = current_origin();
  if (auto hold = ssh::attempts::check_hold_back(target.name, origin)) {
    return CallFailure{ssh::SshFailure::Throttled, hold->display()};
  }
  // Builds a fresh command each time, so the retry loop can call it again.
  const auto run = [&] {
    return spawn::capture(ssh::command(target, context, policy, remote_command), std::nullopt,
                          {.out = remote::kStdoutCap, .err = remote::kStderrCap});
  };
  auto ran = run();
  // A connection sshd dropped before any login is no answer from the host.
  for (int failed = 1; ran && ran.value().status == 255 && ssh::closed_at_key_exchange(utf8::lossy(ran.value().err)) &&
                       ssh::retry_after_key_exchange(failed, target.name);
       ++failed) {
    ran = run();
  }
  if (!ran) return CallFailure{ssh::SshFailure::Other, "cannot run ssh: " + ran.error().message()};
  spawn::Captured& captured = ran.value();
  const std::uint32_t status = captured.status;

  // ssh keeps 255 for its own failures; any other status is the remote
  // command's.
  if (status != 0 && status != 255) {
    std::string text = remote::stderr_text(captured.err);
    if (text.empty()) text = fmt::format("the helper exited with status {}", status);
    return CallFailure{ssh::SshFailure::Other, std::move(text), true};
  }
  // A cut answer could pass for a complete one, so it becomes a failure.
  if (status == 0 && captured.out_cut) {
    return CallFailure{ssh::SshFailure::Other, "the helper's answer is larger than yarvo accepts", true};
  }
  if (status != 0) {
    std::string text = utf8::lossy(captured.err);
    // A refused key is no failed password: fail2ban's sshd filter does not
    // count it, and the ledger holds only passwords the tool sent.
    auto failure = ssh::classify_failure(text);
    // A refusal alone stays Unreachable; only together with recent failures in the ledger does it
    // become a probable ban.
    if (failure == ssh::SshFailure::Unreachable && contains_ascii_nocase(text, "connection refused") &&
        ssh::attempts::recent_failures(target.name) > 0) {
      log::warn(kGuardedTarget, "connection refused right after failed logins: probable ban",
                {log::text("host", target.name)});
      failure = ssh::SshFailure::ProbableBan;
    }
    return CallFailure{failure, std::move(text)};
  }

  auto [before, answer_bytes] = remote::split_frame(std::move(captured.out));
  std::string answer = utf8::lossy(answer_bytes);
  auto noise = startup_noise(before);
  // The error stream is searched only when the output had no usable line before the frame, so at
  // most one noise line is added.
  if (!noise) noise = startup_noise(remote::split_frame(std::move(captured.err)).first);
  if (noise) answer += "\nstartup_noise=" + *noise + "\n";
  return answer;
}

}  // namespace yarvo::resolve
