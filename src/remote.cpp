/*
 * Builds the ssh commands that run the embedded helper script on a host, and separates the
 * script's output from whatever the host's shell printed before it. A verb and its arguments are
 * quoted into a payload whose first line prints the frame mark, and the payload travels as base64
 * inside one bash command. On the way back, split_frame cuts a complete buffer at the mark, while
 * FrameSkipReader does the same on a live stream. Both pass output without a mark through
 * unchanged. Routes other than Unix end in an error before any ssh command is built.
 */
#include "remote.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "embedded.hpp"
#include "journal/records.hpp"
#include "log.hpp"
#include "shell.hpp"
#include "sync.hpp"

namespace yarvo::remote {

namespace {

constexpr std::string_view kTarget = "yarvo::remote";

// The payload's first line: printf turns the escapes into the mark itself.
constexpr std::string_view kMarkLine = "printf '\\001yarvo-frame\\n'\n";

bool is_comment_line(std::string_view line) {
  const auto first = line.find_first_not_of(" \t\v\f");
  return first != std::string_view::npos && line[first] == '#';
}

std::string_view shell_name(RemoteScript::Shell shell) { return shell == RemoteScript::Shell::Sh ? "Sh" : "Ps"; }

Error shell_mismatch(const RemoteScript& script, HelperRoute route) {
  return Error::Usage{fmt::format("a {} script cannot run on a {} host", script.debug(), display(route))};
}

Error windows_route(HelperRoute route) {
  return Error::NotImplemented{route == HelperRoute::WindowsSsh ? "helper calls over WindowsSsh"
                                                                  : "helper calls over WindowsInterop"};
}

}  // namespace

std::string_view display(HelperRoute route) {
  switch (route) {
    case HelperRoute::Unix: return "Unix";
    case HelperRoute::WindowsSsh: return "WindowsSsh";
    case HelperRoute::WindowsInterop: return "WindowsInterop";
  }
  return "Unix";
}

std::string RemoteScript::debug() const {
  return fmt::format("{}({})", shell_name(shell), journal::debug_text(text));
}

// Comment lines are blanked and not dropped, so the script keeps its line count. The first
// non-blank character alone decides, so the script must not depend on a `#` line inside a
// here-document or quoted text. CRLF becomes LF, and a last line without a newline gains one:
// "a\r\n#b" gives "a\n\n".
std::string blank_comments(std::string_view script) {
  std::string body;
  body.reserve(script.size());
  while (!script.empty()) {
    const auto end = script.find('\n');
    std::string_view line = script.substr(0, end);
    script.remove_prefix(end == std::string_view::npos ? script.size() : end + 1);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_comment_line(line)) body += line;
    body += '\n';
  }
  return body;
}

std::string bash_payload(std::string_view script, std::string_view verb, const std::vector<std::string>& args) {
  std::string payload(kMarkLine);
  payload += "set -- ";
  payload += shell::quote(verb);
  for (const auto& arg : args) {
    payload += ' ';
    payload += shell::quote(arg);
  }
  payload += '\n';
  payload += blank_comments(script);
  return payload;
}

std::string bash_invocation(std::string_view verb, const std::vector<std::string>& args) {
  // The script travels as an argument and not on stdin, which stays free for the verb's input.
  // Base64 text has no quotes or spaces, so it fits inside the single quotes. The final word
  // becomes bash's $0.
  return "bash -c 'eval \"$(printf %s " + sync::base64(bash_payload(embedded::remote_sh, verb, args)) +
         " | base64 -d)\"' yarvo";
}

std::string bash_call(const Invocation& invocation) { return bash_invocation(invocation.program, invocation.args); }

Result<spawn::ChildCommand> verb_command(HelperRoute route, const ssh::SshTarget& target,
                                         const ssh::SshContext& context, ssh::HostKeyPolicy policy,
                                         const Invocation& invocation) {
  if (route != HelperRoute::Unix) return windows_route(route);
  return ssh::command(target, context, policy, bash_call(invocation));
}

Result<spawn::ChildCommand> script_command(HelperRoute route, const ssh::SshTarget& target,
                                           const ssh::SshContext& context, ssh::HostKeyPolicy policy,
                                           const RemoteScript& script) {
  // Unix goes with Sh, the two Windows routes with Ps. A Ps script on Unix compares true with
  // false and is a usage error; a Ps script on WindowsSsh fits and gets the NotImplemented error
  // below.
  const bool fits = (route == HelperRoute::Unix) == (script.shell == RemoteScript::Shell::Sh);
  if (!fits) return shell_mismatch(script, route);
  if (route != HelperRoute::Unix) return windows_route(route);
  return ssh::command(target, context, policy, script.text);
}

std::pair<std::string, std::string> split_frame(std::string buffer) {
  if (buffer.size() > kFrameMark.size() - 1) {
    const auto at = buffer.find(kFrameMark);
    if (at != std::string::npos) {
      std::string before = buffer.substr(0, at);
      buffer.erase(0, at + kFrameMark.size());
      return {std::move(before), std::move(buffer)};
    }
  }
  return {std::string(), std::move(buffer)};
}

std::size_t FrameSkipReader::read(std::span<char> buffer, std::error_code& error) {
  while (searching_) {
    char chunk[kChunk];
    std::error_code read_error;
    const std::size_t n = pipe_->read(std::span<char>(chunk, kChunk), read_error);
    if (read_error && read_error != std::errc::broken_pipe) {
      error = read_error;
      return 0;
    }
    // Chunks are gathered before the search, so a mark split between two reads is still found.
    pending_.append(chunk, n);
    if (pending_.size() > kFrameMark.size() - 1) {
      const auto at = pending_.find(kFrameMark);
      if (at != std::string::npos) {
        if (at > 0) {
          log::warn(kTarget, "the helper's shell startup files print text; yarvo ignored it",
                    {{"bytes", std::to_string(at)}});
        }
        pending_.erase(0, at + kFrameMark.size());
        searching_ = false;
        break;
      }
    }
    if (n == 0 || pending_.size() > kSearchLimit) {
      log::debug(kTarget, "no frame mark in the helper's output; passing it through");
      searching_ = false;
    }
  }
  // Bytes that came in after the mark are served before the pipe is read again: 10 of them with a
  // 4-byte buffer go out as 4, 4 and 2. With none left over, control must fall through to the
  // pipe, since returning 0 here would look like the end of the stream.
  if (served_ < pending_.size()) {
    const std::size_t n = std::min(buffer.size(), pending_.size() - served_);
    std::memcpy(buffer.data(), pending_.data() + served_, n);
    served_ += n;
    if (served_ == pending_.size()) {
      pending_.clear();
      pending_.shrink_to_fit();
      served_ = 0;
    }
    return n;
  }
  const std::size_t n = pipe_->read(buffer, error);
  if (error == std::errc::broken_pipe) error.clear();
  return n;
}

}  // namespace yarvo::remote
