#pragma once
// The change journal's system operations on a Linux or macOS helper: each
// one is a short POSIX sh command sent over one ssh connection. The
// journal's planners and executor run over RemoteSystem exactly as they run
// over this machine's LocalSystem; what differs comes from its answers.
//
// Every answer is printed after the frame mark, so whatever the helper's
// shell start-up files print never reaches a journal entry or a file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "journal/system.hpp"
#include "helper/ssh/ssh.hpp"

namespace yarvo::remotesys {

template <class T>
using SysResult = journal::SysResult<T>;

// One helper to act on. Always strict host-key checking; the target's name
// names the host in log events.
class RemoteSystem : public journal::System {
 public:
  RemoteSystem(ssh::SshTarget target, ssh::SshContext context)
      : target(std::move(target)), context(std::move(context)) {}

  ssh::SshTarget target;
  ssh::SshContext context;
  // Every command goes through the ssh command rewritten for a password
  // login (first contact, before key login works), with `scratch` in place
  // of the pinned alias and known_hosts when set. No password passes here.
  bool password_login = false;
  std::optional<ssh::PasswordScratch> scratch;
  // When set, every command rides the connection held open behind this
  // control socket (ssh::SharedLogin) instead of logging in itself.
  std::optional<std::filesystem::path> control_path;

  const std::string& host() const { return target.name; }

  SysResult<std::optional<std::string>> read_file(const std::filesystem::path& path) override;
  SysResult<void> write_file(const std::filesystem::path& path, const std::string& contents) override;
  SysResult<void> remove_file(const std::filesystem::path& path) override;
  SysResult<void> copy_file(const std::filesystem::path& source, const std::filesystem::path& destination) override;
  SysResult<std::optional<std::string>> file_sha256(const std::filesystem::path& path) override;
  SysResult<void> create_dir(const std::filesystem::path& path) override;
  SysResult<bool> dir_exists(const std::filesystem::path& path) override;
  SysResult<bool> dir_is_empty(const std::filesystem::path& path) override;
  SysResult<void> remove_dir(const std::filesystem::path& path) override;
  SysResult<std::uint32_t> file_mode(const std::filesystem::path& path) override;
  SysResult<void> set_mode(const std::filesystem::path& path, std::uint32_t mode) override;
  SysResult<std::string> file_acl(const std::filesystem::path& path) override;
  SysResult<void> set_acl(const std::filesystem::path& path, const std::string& sddl) override;
  SysResult<bool> key_exists(const std::string& key) override;
  SysResult<bool> key_is_empty(const std::string& key) override;
  SysResult<void> create_key(const std::string& key) override;
  SysResult<void> remove_key(const std::string& key) override;
  SysResult<std::optional<journal::RegValue>> read_value(const std::string& key, const std::string& name) override;
  SysResult<void> set_value(const std::string& key, const std::string& name,
                            const journal::RegValue& value) override;
  SysResult<void> delete_value(const std::string& key, const std::string& name) override;
  SysResult<std::optional<std::string>> read_user_var(const std::string& name) override;
  SysResult<void> set_user_var(const std::string& name, const std::string& value) override;
  SysResult<void> remove_user_var(const std::string& name) override;
  SysResult<bool> resource_exists(journal::ResourceKind kind, const std::string& name) override;
  SysResult<std::optional<std::string>> snapshot_resource(journal::ResourceKind kind,
                                                          const std::string& name) override;
  SysResult<void> create_resource(journal::ResourceKind kind, const std::string& name,
                                  const std::string& spec) override;
  SysResult<void> delete_resource(journal::ResourceKind kind, const std::string& name) override;
  SysResult<void> restore_resource(journal::ResourceKind kind, const std::string& name,
                                   const std::string& previous) override;
};

// ---- the runners -----------------------------------------------------------

// What one command gave back: stdout after the frame mark, stderr decoded
// lossily and trimmed, the exit status.
struct Answer {
  std::string stdout_bytes;
  std::string stderr_text;
  std::int32_t status = 0;
};

// The ssh command that runs `command` on the helper: one remote word,
// "sh -c " and the frame-mark line plus the command, quoted once.
spawn::ChildCommand shell_command(const RemoteSystem& host, std::string_view command);

// Runs the command, with `input` on its stdin (else the null device). Exit
// status 255 is ssh's own failure, even when the command chose it; every
// other status is the answer.
SysResult<Answer> run_shell(const RemoteSystem& host, std::string_view command,
                            std::optional<std::string_view> input = std::nullopt);
// Status 0, else "remote WHAT SUBJECT failed: STDERR".
SysResult<void> run_checked(const RemoteSystem& host, std::string_view command, std::string_view what,
                            std::string_view subject);
// Status 0 gives stdout decoded lossily and trimmed, else the stderr text.
SysResult<std::string> run_stdout(const RemoteSystem& host, std::string_view command);

// ---- file operations -------------------------------------------------------

SysResult<void> create_dir(const RemoteSystem& host, const std::filesystem::path& path);
SysResult<void> remove_dir(const RemoteSystem& host, const std::filesystem::path& path);
SysResult<void> remove_file(const RemoteSystem& host, const std::filesystem::path& path);
SysResult<void> set_mode(const RemoteSystem& host, const std::filesystem::path& path, std::uint32_t mode);
// A symbolic link is followed, as on this machine: the link stays a link and
// its target gets the contents, written beside it and renamed over it.
SysResult<void> write_file(const RemoteSystem& host, const std::filesystem::path& path, const std::string& contents);
SysResult<bool> dir_exists(const RemoteSystem& host, const std::filesystem::path& path);
SysResult<bool> dir_is_empty(const RemoteSystem& host, const std::filesystem::path& path);
SysResult<std::optional<std::string>> file_sha256(const RemoteSystem& host, const std::filesystem::path& path);
// The permission bits of the file a path leads to; a missing file is
// NotFound, so a revert can tell "gone" from a failed probe.
SysResult<std::uint32_t> file_mode(const RemoteSystem& host, const std::filesystem::path& path);
// None when no regular file is there; text that is not UTF-8 is refused,
// never journaled with replaced bytes.
SysResult<std::optional<std::string>> read_file(const RemoteSystem& host, const std::filesystem::path& path);

// The commands themselves (Q the quoted path).
std::string write_file_command(const std::filesystem::path& path);
std::string file_mode_command(const std::filesystem::path& path);
// "bad mode `X` for PATH" unless the answer is octal digits.
SysResult<std::uint32_t> parse_mode(std::string_view answer, const std::filesystem::path& path);

// ---- resources ---------------------------------------------------------------

// "TOOL:BIN,BIN...": linked from $HOME/.local/bin into $HOME/.local/opt/yarvo-TOOL.
struct PinnedTool {
  std::string tool;
  std::vector<std::string> bins;
  bool operator==(const PinnedTool&) const = default;
};
// "[TOOLCHAIN/]TARGET".
struct RustupTarget {
  std::optional<std::string> toolchain;
  std::string target;
  bool operator==(const RustupTarget&) const = default;
};

// Every part is non-empty, does not begin with "-", is neither "." nor "..",
// and holds only ASCII letters, digits, ".", "_" and "-"; so parts go into
// commands unquoted.
SysResult<PinnedTool> parse_pinned_tool(std::string_view name);
SysResult<RustupTarget> parse_rustup_target(std::string_view name);

// `rustup target VERB [--toolchain TC] TARGET`, found in the cargo home.
std::string rustup_target_command(std::string_view verb, const RustupTarget& target);
std::string pinned_exists_command(const PinnedTool& tool);
std::string pinned_remove_command(const PinnedTool& tool);
std::string pinned_snapshot_command(const PinnedTool& tool);
// The spec in a subshell, then a touch of the tree's change time.
std::string pinned_create_command(const PinnedTool& tool, std::string_view spec);
std::string rustup_exists_command(const RustupTarget& target);
// The command that puts a snapshot's outside links back; refuses a malformed
// line or a link the tool does not own before anything runs.
SysResult<std::string> pinned_restore_command(const PinnedTool& tool, std::string_view snapshot);

SysResult<bool> resource_exists(const RemoteSystem& host, journal::ResourceKind kind, const std::string& name);
SysResult<void> create_resource(const RemoteSystem& host, journal::ResourceKind kind, const std::string& name,
                                const std::string& spec);
SysResult<void> remove_resource(const RemoteSystem& host, journal::ResourceKind kind, const std::string& name);
SysResult<std::optional<std::string>> snapshot_resource(const RemoteSystem& host, journal::ResourceKind kind,
                                                        const std::string& name);
SysResult<void> restore_resource(const RemoteSystem& host, journal::ResourceKind kind, const std::string& name,
                                 const std::string& snapshot);

}  // namespace yarvo::remotesys
