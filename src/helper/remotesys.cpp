/*
 * Carries out file, pinned-tool and rustup-target operations on another machine by writing short
 * sh scripts and running each one over ssh. A RemoteSystem override passes itself to the free
 * function of the same purpose, which quotes the path or parses the resource name, builds the
 * script and hands it to run_shell, directly or through run_checked or run_stdout; the exit status
 * and stdout then become the result. Nothing is remembered between calls: the host's fields are
 * read afresh for each command. The text that snapshot_resource returns is what restore_resource
 * later reads, so the writer and the reader of its "L" and "D" lines must change together.
 */
#include "helper/remotesys.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "cli/log.hpp"
#include "helper/remote.hpp"
#include "helper/shell.hpp"
#include "helper/ssh/shared_login.hpp"

namespace yarvo::remotesys {

namespace {

using journal::ResourceKind;
using journal::SystemError;

constexpr std::string_view kTarget = "yarvo::remotesys";

// Printed first by every command: what comes before it on stdout is the
// helper's start-up noise.
constexpr std::string_view kMarkLine = "printf '\\001yarvo-frame\\n'\n";

// The double quotes belong to the shell text: $HOME is expanded on the helper, and a home
// directory with blanks in it stays one word.
constexpr std::string_view kLinkDir = "\"$HOME/.local/bin\"";

SystemError invalid_state(std::string text) { return SystemError::InvalidState{std::move(text)}; }
SystemError unsupported(std::string_view what) { return SystemError::Unsupported{std::string(what)}; }

// A path's exact bytes for a command (on Windows its UTF-8 form).
std::string path_bytes(const std::filesystem::path& path) {
#ifdef _WIN32
  // In C++20 this is a string of char8_t, which does not convert to std::string, so the bytes are
  // copied over one by one.
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
#else
  return path.native();
#endif
}

// The form in which a path goes into a command. The result already carries its quoting, so the
// callers paste it in bare.
std::string q(const std::filesystem::path& path) { return shell::quote(path_bytes(path)); }

// For log events and error texts only; commands take the exact bytes through q instead.
std::string shown(const std::filesystem::path& path) { return utf8::from_path(path); }

// Called before the command runs, so an event records an attempt and not a success. The operations
// that only read do not log.
void log_op(const RemoteSystem& host, std::string_view message, const std::filesystem::path& path,
            log::Fields extra = {}) {
  log::Fields fields{{"host", host.host()}, log::text("path", shown(path))};
  for (auto& field : extra) fields.push_back(std::move(field));
  log::info(kTarget, message, fields);
}

// Digits as chmod reads them, without a leading zero: 420 gives "644".
std::string octal(std::uint32_t mode) { return fmt::format("{:o}", mode); }

// "$HOME/.local/opt/yarvo-TOOL" in double quotes, so $HOME expands.
std::string tree_of(const PinnedTool& tool) { return "\"$HOME/.local/opt/yarvo-" + tool.tool + "\""; }

// A leading "-" would be read as an option by the tools the part is passed to, and "." or ".."
// would change which path it names. The ranges are spelled out so that the locale has no say in
// what counts as a letter.
bool is_part(std::string_view part) {
  if (part.empty() || part.front() == '-' || part == "." || part == "..") return false;
  return std::all_of(part.begin(), part.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

SystemError these_resources() { return unsupported("these resources on a remote host"); }

}  // namespace

// ---- the runners -------------------------------------------------------------

spawn::ChildCommand shell_command(const RemoteSystem& host, std::string_view command) {
  // The mark is the script's own first line, so it is printed even when the command after it fails
  // at once. The backslash and the three digits travel as text; the helper's printf turns them
  // into the byte 1.
  std::string script(kMarkLine);
  script += command;
  // ssh joins its arguments with blanks and the login shell splits them
  // once: the whole command travels as one quoted word.
  const std::string word = "sh -c " + shell::quote(script);
  // The rewrites below build on each other: first the plain strict command, then the shared
  // connection if there is one, then the password form around the result. The scratch files are
  // used only for a password login.
  auto cmd = ssh::command(host.target, host.context, ssh::HostKeyPolicy::Strict, word);
  if (host.control_path) cmd = ssh::through_shared_login(cmd, *host.control_path);
  if (host.password_login) return ssh::for_password_login(cmd, host.scratch);
  return cmd;
}

// A non-zero status is not an error here, because many scripts answer through it (1 for "no", 3
// for "not there"). Callers must look at the status themselves; an error from this function means
// that there is no usable answer.
SysResult<Answer> run_shell(const RemoteSystem& host, std::string_view command, std::optional<std::string_view> input) {
  auto run = remote::run_capped(shell_command(host, command), input);
  if (!run) return SystemError::Io{"ssh", run.error()};
  const remote::HelperOutput& output = run.value().output;
  // Checked before the status, so that the first part of a long file is never taken for the whole
  // of it.
  if (output.cut) return invalid_state("the helper's answer is larger than yarvo accepts");
  std::string err = remote::stderr_text(output.stderr_bytes);
  if (output.status == 255) return invalid_state("ssh failed: " + err);
  // All of the input must have arrived for a command that says it worked.
  if (output.status == 0 && run.value().input_error) return SystemError::Io{"ssh stdin", run.value().input_error};
  // `output` is a const reference into `run`, so the move has to go through `run` itself. Only
  // stdout is taken; the status can still be read through the reference.
  return Answer{std::move(run.value().output.stdout_bytes), std::move(err), output.status};
}

// For commands whose stdout does not matter: it is dropped. `what` and `subject` only shape the
// message, as in "remote mkdir /srv/x failed: ...".
SysResult<void> run_checked(const RemoteSystem& host, std::string_view command, std::string_view what,
                            std::string_view subject) {
  auto answer = run_shell(host, command);
  if (!answer) return std::move(answer).error();
  if (answer.value().status != 0) {
    return invalid_state(fmt::format("remote {} {} failed: {}", what, subject, answer.value().stderr_text));
  }
  return {};
}

// Fit for short answers only, since trimming and replaced bytes would alter a file's contents;
// read_file goes to run_shell for that reason.
SysResult<std::string> run_stdout(const RemoteSystem& host, std::string_view command) {
  auto answer = run_shell(host, command);
  if (!answer) return std::move(answer).error();
  if (answer.value().status != 0) return invalid_state(std::move(answer.value().stderr_text));
  return std::string(utf8::trim_white_space(utf8::lossy(answer.value().stdout_bytes)));
}

// ---- file operations -----------------------------------------------------------

SysResult<void> create_dir(const RemoteSystem& host, const std::filesystem::path& path) {
  log_op(host, "remote: create dir", path);
  // There is no -p, so an existing directory or a missing parent is a failure, and success means
  // that this call made the directory.
  return run_checked(host, "mkdir " + q(path), "mkdir", shown(path));
}

SysResult<void> remove_dir(const RemoteSystem& host, const std::filesystem::path& path) {
  log_op(host, "remote: remove dir", path);
  // rmdir refuses a directory that is not empty, so anything put there in the meantime is kept.
  return run_checked(host, "rmdir " + q(path), "rmdir", shown(path));
}

SysResult<void> remove_file(const RemoteSystem& host, const std::filesystem::path& path) {
  log_op(host, "remote: remove file", path);
  // With -f a file that is already gone counts as removed; a directory at the path still fails.
  return run_checked(host, "rm -f " + q(path), "remove", shown(path));
}

SysResult<void> set_mode(const RemoteSystem& host, const std::filesystem::path& path, std::uint32_t mode) {
  log_op(host, "remote: chmod", path, {{"mode", octal(mode)}});
  return run_checked(host, "chmod " + octal(mode) + " " + q(path), "chmod", shown(path));
}

// The script reads the new contents from stdin into a temporary file beside the target and renames
// it into place, so a reader sees the old file or the new one, never half of one. For
// /home/u/.profile and a shell with process id 4711 the temporary file is
// /home/u/.profile.yarvo-tmp.4711. An existing file's mode is copied to it before the rename; a
// new file gets the shell's default mode. If cat, chmod or mv fails, the last group deletes the
// temporary file and exits 1.
std::string write_file_command(const std::filesystem::path& path) {
  const std::string p = q(path);
  // A link is resolved first, as this machine's write does, so a linked
  // start-up file stays a link. A directory at the path is refused: `mv`
  // would move the temporary file into it and report success.
  return "if [ -L " + p + " ]; then p=$(readlink -f -- " + p + ") || { echo \"cannot follow the link\" " + p +
         " >&2; exit 1; }; else p=" + p +
         "; fi; if [ -d \"$p\" ]; then printf '%s is a directory\\n' \"$p\" >&2; exit 1; fi; "
         "t=\"$p.yarvo-tmp.$$\"; cat > \"$t\" && { if [ -e \"$p\" ]; then chmod --reference=\"$p\" \"$t\"; fi; }"
         " && mv -f \"$t\" \"$p\" || { rm -f \"$t\"; exit 1; }";
}

SysResult<void> write_file(const RemoteSystem& host, const std::filesystem::path& path, const std::string& contents) {
  log_op(host, "remote: write file", path);
  // The contents travel on stdin and not in the command, so they need no quoting and do not count
  // towards the length of a command line.
  auto answer = run_shell(host, write_file_command(path), contents);
  if (!answer) return std::move(answer).error();
  if (answer.value().status != 0) return invalid_state(std::move(answer.value().stderr_text));
  return {};
}

SysResult<bool> dir_exists(const RemoteSystem& host, const std::filesystem::path& path) {
  // The test follows links, so a link to a directory counts as one. "No" is a normal answer here,
  // which is why this does not use run_checked.
  auto answer = run_shell(host, "[ -d " + q(path) + " ]");
  if (!answer) return std::move(answer).error();
  return answer.value().status == 0;
}

SysResult<bool> dir_is_empty(const RemoteSystem& host, const std::filesystem::path& path) {
  // -A lists hidden names too but leaves out "." and "..", which every directory has. One name is
  // enough to decide, so head keeps a large listing from being sent.
  auto listed = run_stdout(host, "ls -A " + q(path) + " | head -1");
  if (!listed) return std::move(listed).error();
  return listed.value().empty();
}

SysResult<std::optional<std::string>> file_sha256(const RemoteSystem& host, const std::filesystem::path& path) {
  const std::string p = q(path);
  // The file is given on stdin, so the output names it "-". With a file name as argument,
  // sha256sum puts a backslash before the hash when the name holds a backslash or a newline.
  auto answer = run_stdout(host, "if [ -f " + p + " ]; then sha256sum < " + p + "; fi");
  if (!answer) return std::move(answer).error();
  const std::string& text = answer.value();
  // Only a missing regular file prints nothing; an empty file still has a hash.
  if (text.empty()) return std::optional<std::string>();
  return std::optional<std::string>(text.substr(0, text.find_first_of(" \t\n")));
}

std::string file_mode_command(const std::filesystem::path& path) {
  const std::string p = q(path);
  // The mode of what the path leads to, as chmod sets it; exit 3 for a path
  // that leads nowhere.
  return "if [ -e " + p + " ]; then stat -L -c %a " + p + "; else exit 3; fi";
}

SysResult<std::uint32_t> parse_mode(std::string_view answer, const std::filesystem::path& path) {
  const auto bad = [&] { return invalid_state(fmt::format("bad mode `{}` for {}", answer, shown(path))); };
  // The largest 32-bit value is 37777777777 in octal, which has 11 digits. Anything longer cannot
  // fit, and 11 digits cannot overflow the 64-bit sum below.
  if (answer.empty() || answer.size() > 11) return bad();
  std::uint64_t mode = 0;
  for (char c : answer) {
    if (c < '0' || c > '7') return bad();
    // "644" runs through 6, 52 and 420.
    mode = mode * 8 + static_cast<std::uint64_t>(c - '0');
  }
  // Eleven digits can still be too many: 40000000000 is exactly 2 to the power of 32.
  if (mode > 0xFFFFFFFFu) return bad();
  return static_cast<std::uint32_t>(mode);
}

SysResult<std::uint32_t> file_mode(const RemoteSystem& host, const std::filesystem::path& path) {
  auto answer = run_shell(host, file_mode_command(path));
  if (!answer) return std::move(answer).error();
  // The script's own exit 3, kept apart from a stat that failed for another reason.
  if (answer.value().status == 3) return SystemError::NotFound{shown(path)};
  if (answer.value().status != 0) return invalid_state(std::move(answer.value().stderr_text));
  return parse_mode(utf8::trim_white_space(utf8::lossy(answer.value().stdout_bytes)), path);
}

SysResult<std::optional<std::string>> read_file(const RemoteSystem& host, const std::filesystem::path& path) {
  const std::string p = q(path);
  // Exit 3 is needed because an empty file also prints nothing: that one comes back as an empty
  // string, a missing one as no value.
  auto answer = run_shell(host, "if [ -f " + p + " ]; then cat " + p + "; else exit 3; fi");
  if (!answer) return std::move(answer).error();
  if (answer.value().status == 3) return std::optional<std::string>();
  if (answer.value().status != 0) return invalid_state(std::move(answer.value().stderr_text));
  // Replaced bytes would be journaled and written back by a revert.
  if (!utf8::is_valid(answer.value().stdout_bytes)) {
    return SystemError::Io{path, std::make_error_code(std::errc::illegal_byte_sequence)};
  }
  // Returned untrimmed, so the last newline of the file is kept.
  return std::optional<std::string>(std::move(answer.value().stdout_bytes));
}

// ---- resources -------------------------------------------------------------------

SysResult<PinnedTool> parse_pinned_tool(std::string_view name) {
  // "foo:a,b" gives the tool foo with the bins a and b. Only the first colon separates; in
  // "foo:a:b" the bin would be "a:b", which is_part refuses.
  const auto refused = [&] { return invalid_state(fmt::format("not a pinned tool name: {}", name)); };
  const auto colon = name.find(':');
  if (colon == std::string_view::npos) return refused();
  PinnedTool tool{std::string(name.substr(0, colon)), {}};
  if (!is_part(tool.tool)) return refused();
  for (auto bin : text::split(name.substr(colon + 1), ',')) {
    if (!is_part(bin)) return refused();
    tool.bins.emplace_back(bin);
  }
  return tool;
}

SysResult<RustupTarget> parse_rustup_target(std::string_view name) {
  const auto refused = [&] { return invalid_state(fmt::format("not a rustup target name: {}", name)); };
  RustupTarget target;
  std::string_view triple = name;
  // Without a slash the toolchain stays unset and the whole name is the target. "/x" and "x/" are
  // refused for their empty part, and "a/b/c" because the second slash stays in the target.
  if (const auto slash = name.find('/'); slash != std::string_view::npos) {
    target.toolchain = std::string(name.substr(0, slash));
    if (!is_part(*target.toolchain)) return refused();
    triple = name.substr(slash + 1);
  }
  if (!is_part(triple)) return refused();
  target.target = std::string(triple);
  return target;
}

namespace {

// The command does not run in a login shell, so the cargo bin directory may not be on the PATH; it
// is put in front here. The toolchain option follows `rest`, which gives for example "rustup
// target add --toolchain stable" before the caller appends the target.
std::string rustup_prefix(std::string_view rest, const RustupTarget& target) {
  std::string command = "PATH=\"${CARGO_HOME:-$HOME/.cargo}/bin:$PATH\"; rustup target ";
  command += rest;
  if (target.toolchain) command += " --toolchain " + *target.toolchain;
  return command;
}

}  // namespace

std::string rustup_target_command(std::string_view verb, const RustupTarget& target) {
  return rustup_prefix(verb, target) + " " + target.target + "\n";
}

// -x compares whole lines, so a target that is only the beginning of an installed one does not
// match. The pipe's status is grep's: a helper without rustup answers "not installed" and not an
// error.
std::string rustup_exists_command(const RustupTarget& target) {
  return rustup_prefix("list --installed", target) + " 2>/dev/null | grep -qx '" + target.target + "'\n";
}

// Any remaining piece counts, the tree or a single bin, so a half-removed tool can still be found
// and removed. -L is tested as well because -e is false for a link whose target is gone. A foreign
// file under a bin's name also counts, which lets snapshot_resource go on to the script that
// refuses it.
std::string pinned_exists_command(const PinnedTool& tool) {
  std::string command = "[ -d " + tree_of(tool) + " ] && exit 0\n";
  for (const auto& bin : tool.bins) {
    command += "{ [ -L \"$HOME/.local/bin/" + bin + "\" ] || [ -e \"$HOME/.local/bin/" + bin + "\" ]; } && exit 0\n";
  }
  command += "exit 1\n";
  return command;
}

// Links are chosen by where they point, not by the tool's list of bins, so a link into the tree
// that the name does not mention goes too. The slash in the pattern keeps yarvo-foo from matching
// links into yarvo-foobar. In an empty directory the star stays as it is, readlink prints nothing
// and no case matches. The closing `true` hides the status of rmdir.
std::string pinned_remove_command(const PinnedTool& tool) {
  const std::string dir = tree_of(tool);
  // A tree that cannot be removed fails the removal; parents that are not
  // empty simply stay.
  return "for l in \"$HOME\"/.local/bin/*; do case \"$(readlink \"$l\")\" in " + dir +
         "/*) rm -f \"$l\" ;; esac; done; rm -rf " + dir +
         " || exit 1; rmdir \"$HOME/.local/opt\" \"$HOME/.local/bin\" 2>/dev/null; true\n";
}

// Prints one line "L BIN TARGET" for each bin that is a link to somewhere outside the tree, and a
// "D" line if the tree exists. Links into the tree are left out, as they belong to the tool
// itself.
std::string pinned_snapshot_command(const PinnedTool& tool) {
  const std::string dir = tree_of(tool);
  std::string command;
  for (const auto& bin : tool.bins) {
    command += "p=\"$HOME/.local/bin/" + bin + "\"\n";
    command += "if [ -L \"$p\" ]; then t=$(readlink \"$p\"); case \"$t\" in " + dir +
               "/*) ;; *) printf 'L %s %s\\n' '" + bin + "' \"$t\" ;; esac\n";
    // Reached only when the path is not a link. Exit 3 makes the whole snapshot fail with this
    // message, because the snapshot has no way to record a plain file.
    command += "elif [ -e \"$p\" ]; then echo \"yarvo: $p is a file yarvo did not make; not replacing it\" >&2; "
               "exit 3; fi\n";
  }
  // The tree's inode and change time tell the earlier tree from the one a
  // create put in its place, so a revert can see that it never happened.
  command += "if [ -d " + dir + " ]; then s=$(stat -c '%i %z' " + dir + ") || exit 4; echo \"D $s\"; fi\n";
  command += "exit 0\n";
  return command;
}

// The subshell keeps an `exit` or a `cd` in the spec from affecting the lines after it, while its
// failure status is still passed on. Making and deleting a file in the tree's top directory is
// what renews that directory's change time. If this fails the result is still success, since the
// spec itself worked.
std::string pinned_create_command(const PinnedTool& tool, std::string_view spec) {
  const std::string dir = tree_of(tool);
  return "(\n" + std::string(spec) + "\n) || exit $?\n{ touch " + dir + "/.yarvo-new && rm -f " + dir +
         "/.yarvo-new; } 2>/dev/null\nexit 0\n";
}

SysResult<std::string> pinned_restore_command(const PinnedTool& tool, std::string_view snapshot) {
  // Every link goes back or the restore fails: no later line hides an
  // earlier failure.
  std::string command = "set -e\nmkdir -p " + std::string(kLinkDir) + "\n";
  // A line "L a /usr/bin/a" becomes an ln that points $HOME/.local/bin/a at /usr/bin/a. Lines of
  // any other kind, such as "D", are passed over.
  for (auto line : text::split(snapshot, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with("L ")) continue;
    const std::string_view rest = line.substr(2);
    // A bin never contains a blank, so the first one ends the name; the target after it may
    // contain more.
    const auto blank = rest.find(' ');
    if (blank == std::string_view::npos) return invalid_state(fmt::format("malformed link snapshot line {}", line));
    const std::string_view bin = rest.substr(0, blank);
    // The bin goes into the command without quoting of its own. Being one of the tool's bins also
    // means that it has passed is_part.
    if (std::find(tool.bins.begin(), tool.bins.end(), bin) == tool.bins.end()) {
      return invalid_state(fmt::format("snapshot names a link {} the tool does not own", bin));
    }
    // -f replaces what the tool put there. Without -n, an existing link to a directory would be
    // followed and the new link made inside that directory. The target is free text from the
    // helper, so it is quoted.
    command += "ln -sfn " + shell::quote(rest.substr(blank + 1)) + " \"$HOME/.local/bin/" + std::string(bin) + "\"\n";
  }
  return command;
}

// The name is parsed before anything is sent, so a malformed name or an unsupported kind is
// refused without a connection.
SysResult<bool> resource_exists(const RemoteSystem& host, ResourceKind kind, const std::string& name) {
  std::string command;
  if (kind == ResourceKind::PinnedTool) {
    auto tool = parse_pinned_tool(name);
    if (!tool) return std::move(tool).error();
    command = pinned_exists_command(tool.value());
  } else if (kind == ResourceKind::RustupTarget) {
    auto target = parse_rustup_target(name);
    if (!target) return std::move(target).error();
    command = rustup_exists_command(target.value());
  } else {
    return these_resources();
  }
  auto answer = run_shell(host, command);
  if (!answer) return std::move(answer).error();
  return answer.value().status == 0;
}

SysResult<void> create_resource(const RemoteSystem& host, ResourceKind kind, const std::string& name,
                                const std::string& spec) {
  if (kind == ResourceKind::PinnedTool) {
    auto tool = parse_pinned_tool(name);
    if (!tool) return std::move(tool).error();
    // The spec is the doctor's own verified recipe, run as given. A tree it
    // updated in place gets a new change time all the same, so that its
    // snapshot differs from the earlier tree's.
    return run_checked(host, pinned_create_command(tool.value(), spec), "install a pinned tool", name);
  }
  if (kind == ResourceKind::RustupTarget) {
    // The spec is not used for this kind; the name holds all that the command needs.
    auto target = parse_rustup_target(name);
    if (!target) return std::move(target).error();
    return run_checked(host, rustup_target_command("add", target.value()), "add a rustup target", name);
  }
  return these_resources();
}

SysResult<void> remove_resource(const RemoteSystem& host, ResourceKind kind, const std::string& name) {
  if (kind == ResourceKind::PinnedTool) {
    auto tool = parse_pinned_tool(name);
    if (!tool) return std::move(tool).error();
    return run_checked(host, pinned_remove_command(tool.value()), "remove a pinned tool", name);
  }
  if (kind == ResourceKind::RustupTarget) {
    auto target = parse_rustup_target(name);
    if (!target) return std::move(target).error();
    return run_checked(host, rustup_target_command("remove", target.value()), "remove a rustup target", name);
  }
  return these_resources();
}

SysResult<std::optional<std::string>> snapshot_resource(const RemoteSystem& host, ResourceKind kind,
                                                        const std::string& name) {
  // The other kinds have no earlier state to keep, which is not an error here; restore_resource
  // does refuse them.
  if (kind != ResourceKind::PinnedTool) return std::optional<std::string>();
  auto tool = parse_pinned_tool(name);
  if (!tool) return std::move(tool).error();
  auto exists = resource_exists(host, kind, name);
  if (!exists) return std::move(exists).error();
  // No value means that nothing of the tool was there. An empty text is different: something was
  // there, such as a dangling link into the tree, but there is nothing to put back.
  if (!exists.value()) return std::optional<std::string>();
  auto answer = run_shell(host, pinned_snapshot_command(tool.value()));
  if (!answer) return std::move(answer).error();
  if (answer.value().status != 0) return invalid_state(std::move(answer.value().stderr_text));
  return std::optional<std::string>(utf8::lossy(answer.value().stdout_bytes));
}

SysResult<void> restore_resource(const RemoteSystem& host, ResourceKind kind, const std::string& name,
                                 const std::string& snapshot) {
  if (kind != ResourceKind::PinnedTool) return unsupported("restoring these resources");
  auto tool = parse_pinned_tool(name);
  if (!tool) return std::move(tool).error();
  // Built before the warning and before any command is sent, so one bad line leaves the helper's
  // links as they are.
  auto command = pinned_restore_command(tool.value(), snapshot);
  if (!command) return std::move(command).error();
  // The same line splitting as in pinned_restore_command, here only to find a "D" line and warn
  // once that the earlier tree does not come back.
  for (auto line : text::split(snapshot, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == "D" || line.starts_with("D ")) {
      log::warn(kTarget, "an earlier tree of the tool was replaced; it is not retained, only its outside links are restored",
                {log::text("tool", tool.value().tool)});
      break;
    }
  }
  return run_checked(host, command.value(), "restore replaced links of", name);
}

// ---- RemoteSystem ----------------------------------------------------------------

namespace {

// The texts that the refused operations below report, one for each group, so that all calls of a
// group fail with the same message.
constexpr std::string_view kRegistry = "registry on a remote host";
constexpr std::string_view kVariables = "variables on a remote host";
constexpr std::string_view kAcls = "ACLs on a remote host";

}  // namespace

SysResult<std::optional<std::string>> RemoteSystem::read_file(const std::filesystem::path& path) {
  // The namespace must be written out here and below: inside the class the bare name finds the
  // member function first and hides the free one.
  return remotesys::read_file(*this, path);
}
SysResult<void> RemoteSystem::write_file(const std::filesystem::path& path, const std::string& contents) {
  return remotesys::write_file(*this, path, contents);
}
SysResult<void> RemoteSystem::remove_file(const std::filesystem::path& path) {
  return remotesys::remove_file(*this, path);
}
// Refused at once, like the other unsupported operations below, without contacting the helper.
SysResult<void> RemoteSystem::copy_file(const std::filesystem::path&, const std::filesystem::path&) {
  return unsupported("copying files to a remote host");
}
SysResult<std::optional<std::string>> RemoteSystem::file_sha256(const std::filesystem::path& path) {
  return remotesys::file_sha256(*this, path);
}
SysResult<void> RemoteSystem::create_dir(const std::filesystem::path& path) {
  return remotesys::create_dir(*this, path);
}
SysResult<bool> RemoteSystem::dir_exists(const std::filesystem::path& path) {
  return remotesys::dir_exists(*this, path);
}
SysResult<bool> RemoteSystem::dir_is_empty(const std::filesystem::path& path) {
  return remotesys::dir_is_empty(*this, path);
}
SysResult<void> RemoteSystem::remove_dir(const std::filesystem::path& path) {
  return remotesys::remove_dir(*this, path);
}
SysResult<std::uint32_t> RemoteSystem::file_mode(const std::filesystem::path& path) {
  return remotesys::file_mode(*this, path);
}
SysResult<void> RemoteSystem::set_mode(const std::filesystem::path& path, std::uint32_t mode) {
  return remotesys::set_mode(*this, path, mode);
}
SysResult<std::string> RemoteSystem::file_acl(const std::filesystem::path&) { return unsupported(kAcls); }
SysResult<void> RemoteSystem::set_acl(const std::filesystem::path&, const std::string&) { return unsupported(kAcls); }
// Registry keys, registry values and user variables have no counterpart in the sh commands used
// here. Even the questions return an error and not "no", so a caller cannot take an unsupported
// check for an absent key.
SysResult<bool> RemoteSystem::key_exists(const std::string&) { return unsupported(kRegistry); }
SysResult<bool> RemoteSystem::key_is_empty(const std::string&) { return unsupported(kRegistry); }
SysResult<void> RemoteSystem::create_key(const std::string&) { return unsupported(kRegistry); }
SysResult<void> RemoteSystem::remove_key(const std::string&) { return unsupported(kRegistry); }
SysResult<std::optional<journal::RegValue>> RemoteSystem::read_value(const std::string&, const std::string&) {
  return unsupported(kRegistry);
}
SysResult<void> RemoteSystem::set_value(const std::string&, const std::string&, const journal::RegValue&) {
  return unsupported(kRegistry);
}
SysResult<void> RemoteSystem::delete_value(const std::string&, const std::string&) { return unsupported(kRegistry); }
SysResult<std::optional<std::string>> RemoteSystem::read_user_var(const std::string&) {
  return unsupported(kVariables);
}
SysResult<void> RemoteSystem::set_user_var(const std::string&, const std::string&) { return unsupported(kVariables); }
SysResult<void> RemoteSystem::remove_user_var(const std::string&) { return unsupported(kVariables); }
SysResult<bool> RemoteSystem::resource_exists(ResourceKind kind, const std::string& name) {
  return remotesys::resource_exists(*this, kind, name);
}
SysResult<std::optional<std::string>> RemoteSystem::snapshot_resource(ResourceKind kind, const std::string& name) {
  return remotesys::snapshot_resource(*this, kind, name);
}
SysResult<void> RemoteSystem::create_resource(ResourceKind kind, const std::string& name, const std::string& spec) {
  return remotesys::create_resource(*this, kind, name, spec);
}
// Goes to remove_resource; the two names differ, but the arguments are the same.
SysResult<void> RemoteSystem::delete_resource(ResourceKind kind, const std::string& name) {
  return remotesys::remove_resource(*this, kind, name);
}
SysResult<void> RemoteSystem::restore_resource(ResourceKind kind, const std::string& name,
                                               const std::string& previous) {
  // `previous` must be a text that snapshot_resource returned for the same tool, since its lines
  // are parsed and its bins are checked against the name.
  return remotesys::restore_resource(*this, kind, name, previous);
}

}  // namespace yarvo::remotesys
