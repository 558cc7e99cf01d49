#pragma once
// Host identity, the tool's pinned host keys, and adding and removing hosts.
//
// Every ssh call checks the helper's host key against the one key pinned
// under the host's alias ("yarvo-NAME") in the tool's own known_hosts. A new
// host's key is first accepted into a scratch file only, the machine that
// answers is made to say what it is (a Linux machine, or a Windows one when
// allowed, whose host name matches the name given), the user confirms the
// key's fingerprint, and only then is it pinned, recorded in the change log
// first.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.hpp"
#include "config/config.hpp"
#include "error/error.hpp"
#include "config/paths.hpp"
#include "cli/render.hpp"
#include "helper/resolve/resolve.hpp"
#include "helper/ssh/ssh.hpp"

namespace yarvo::hosts {

// The known_hosts text without the lines whose host field names `alias` (one
// of its comma-separated pieces equals it without regard to ASCII case: ssh
// writes the alias lower-cased and matches host names regardless of case);
// kept lines keep their line ends. None when no line names it.
std::optional<std::string> drop_alias_lines(std::string_view text, std::string_view alias);

// Removes the alias's lines from the tool's known_hosts through the change
// log. A missing file, or no line for the alias, is nothing to do. A failure
// is logged and returned, for the caller to warn about; it is never a reason
// to stop.
Result<void> forget_host_key(const std::filesystem::path& known_hosts, std::string_view alias);

// "yarvo-NAME": the name under which the host's key is pinned.
std::string alias_of(std::string_view name);

// What a machine says it is: `uname -s`, `uname -n`, `uname -m` (or the
// PowerShell equivalents), the architecture in ssh-world spelling.
struct Identity {
  std::string os, hostname, arch;
  bool operator==(const Identity&) const = default;
};

inline constexpr std::string_view kIdentityPayload = "uname -s; uname -n; uname -m";
inline constexpr std::string_view kWindowsIdentityPayload =
    "powershell -NoProfile -NonInteractive -Command \"'Windows'; $env:COMPUTERNAME; $env:PROCESSOR_ARCHITECTURE\"";
inline constexpr std::string_view kHostKeyCommand = "ssh-keygen -lf /etc/ssh/ssh_host_ed25519_key.pub";

// The first three trimmed lines; none when there are fewer. AMD64 and ARM64
// (any ASCII case) become x86_64 and aarch64.
std::optional<Identity> parse_identity(std::string_view text);

// Whether the first label of the reported name (ASCII lower-cased) is that of
// `name`, or of `other_name` when given.
bool same_short_name(std::string_view reported, std::string_view name, const std::optional<std::string>& other_name);

// The "SHA256:..." fingerprints `ssh-keygen -l -f FILE` lists, in order;
// empty when it cannot be run.
std::vector<std::string> key_fingerprints(const std::filesystem::path& file);

// Trimmed, "SHA256:" added when missing.
std::string normalize_fingerprint(std::string_view text);

// What the identity probe expects of the machine that answers.
struct IdentityExpectations {
  ssh::SshContext context;  // the scratch known_hosts
  std::string name;
  std::optional<std::string> other_name;  // the --address text
  bool trust_address = false;             // --address is an IP literal: no name check
  bool accept_windows = false;
  bool windows_seen = false;  // set when a Windows sshd answered and was refused
};

// The identity connector's call: the answer (identity lines) of a machine
// that passes, else a failure of class Other saying why, after the alias was
// removed from the scratch file so the next candidate is checked afresh.
resolve::CallResult probe_identity(IdentityExpectations& expect, const ssh::SshTarget& target,
                                   ssh::HostKeyPolicy policy, std::string_view payload);

// The connector `host add` hands the resolver.
class IdentityConnector final : public resolve::Connector {
 public:
  explicit IdentityConnector(IdentityExpectations& expect) : expect_(expect) {}
  resolve::CallResult call(const ssh::SshTarget& target, ssh::HostKeyPolicy policy, std::string_view payload) override {
    return probe_identity(expect_, target, policy, payload);
  }

 private:
  IdentityExpectations& expect_;
};

// Removes the alias from the scratch file, then fails with `message`.
resolve::CallFailure reject_and_forget(const IdentityExpectations& expect, std::string message);

// `ssh-keygen -R ALIAS -f FILE` on a scratch file (no change log: a scratch
// file is no lasting change), then its ".old" backup deleted. Logs trouble.
void remove_known_host(const std::filesystem::path& file, std::string_view alias);

// The probe file beside a scratch file: its name followed by ".one", so that
// concurrent runs never share one.
std::filesystem::path probe_file_of(const std::filesystem::path& scratch);

// Has the user confirm the scratch file's key (by --fingerprint or at the
// terminal) and narrows the file to it.
Result<void> confirm_host_key(render::ColorMode color, std::string_view name, std::string_view address,
                              const std::filesystem::path& scratch, const std::optional<std::string>& fingerprint);

// Keeps only the scratch file's lines whose key has the fingerprint.
Result<void> narrow_scratch_known_hosts(const std::filesystem::path& scratch, std::string_view fingerprint);

// The known_hosts text with the pinned lines appended after a final line
// break.
std::string append_pinned(std::string current, std::string_view pinned);

// Pins the scratch file's key under the host's alias (every older line for it
// gone), deletes the scratch file, adds the host to config.toml (`port` only
// when not its OS's default) and remembers its address in hosts.json.
Result<void> pin_confirmed_key(const Paths& paths, const HostConfig& host, std::string_view address,
                               std::uint16_t port, const std::filesystem::path& scratch);

// The ports `host add` tries: --port, else the defaults' port and 22, each
// once.
std::vector<std::uint16_t> ports_to_try(const std::optional<std::uint16_t>& port, std::uint16_t default_port);


// `host add NAME`.
Result<int> add_host(const Paths& paths, bool plain, render::ColorMode color, const cli::HostAddArgs& args,
                     const resolve::NameLookup& lookup);

// Checks the tool's known_hosts as every file the tool keeps is read (a
// regular file within the size cap, or none) before a command starts ssh:
// ssh is handed it by name, and would wait on a FIFO in its place or read a
// link to /dev/zero without end.
Result<void> check_known_hosts(const Paths& paths);

// Reads and checks every file that adding or removing a host writes
// (config.toml, known_hosts, hosts.json and the change log beside them), so
// that a damaged one stops the command before the first of them changes.
Result<void> check_host_files(const Paths& paths);

// What forgetting a host came to once it left config.toml: its name as
// configured, the failure to update hosts.json and the failure to forget its
// pinned key (logged already), if any.
struct Forgotten {
  std::string configured;
  std::optional<Error> state_error;
  std::optional<Error> key_error;
};

// Drops the host's [[host]] tables from config.toml, then its entries from
// hosts.json, then its pinned key, each file edit recorded in the change log
// first. A failure of config.toml is the error; past it, the key is forgotten
// whatever became of hosts.json, so a damaged state file never leaves the key
// pinned for good.
Result<Forgotten> forget_host(const Paths& paths, std::string_view name);

// `host remove NAME`: drops the host from config.toml, its entries from
// hosts.json and its pinned key, then says so.
Result<int> remove_command(const Paths& paths, render::ColorMode color, std::string_view name);

// The rows of the `host list` table, header first, one row per configured
// host in file order; `last_address` gives the address remembered for a host.
std::vector<render::Row> list_rows(
    const Config& config, const std::function<std::optional<std::string>(std::string_view)>& last_address);

// `host list`: the configured hosts with their ports, users and last
// addresses, or a note when there is none.
Result<int> list_command(const Paths& paths, bool plain, render::ColorMode color);

}  // namespace yarvo::hosts
