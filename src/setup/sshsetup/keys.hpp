#pragma once
// Which public key `ssh setup` puts on a helper, and the tool's own key pair.
//
// The key is, in this order: the file named with --key, the tool's own pair
// in the configuration directory, the agent's first key, the public file of
// the first identity ssh would offer; when none is found the tool makes its
// own ed25519 pair through this machine's change journal, so that an undo
// can delete it again. Keys are compared by type and key data alone
// (`key_identity`): options, comments and markers do not make a key another.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "journal/apply.hpp"
#include "journal/records.hpp"
#include "cli/render.hpp"

namespace yarvo::sshsetup {

// The tool's own pair: the trimmed text of the public file, and the path of
// the private one.
struct OwnKeyPair {
  std::string public_key;
  std::string private_key;
  bool operator==(const OwnKeyPair&) const = default;
};

// CONFIG_DIR/id_ed25519.
std::filesystem::path own_private_key(const std::filesystem::path& config_dir);

// The pair when both files are there: the private one a file itself (not a
// directory, not a symbolic link), the public one a key line ("ssh-...").
std::optional<OwnKeyPair> own_key_pair(const std::filesystem::path& config_dir);

// The key line of a --key file: its name must end in ".pub" exactly (a name
// that is only ".pub" does not), its first line must start with "ssh-",
// "ecdsa-" or "sk-".
Result<std::string> read_key_file(std::string_view host, const std::filesystem::path& path);

// "TYPE DATA" of a key line: the first word that starts with "ssh-",
// "ecdsa-" or "sk-" and the word after it; empty when no word does.
std::string key_identity(std::string_view line);

// The agent's first key (`ssh-add -L`) when it is an "ssh-" key, else the
// public file of the first identity `ssh -G` names for the address that
// answered whose text is a key.
std::optional<std::string> agent_public_key(std::string_view address, std::uint16_t port);

// The key of `ssh-add -L`'s output: its first line, when that is an "ssh-"
// key.
std::optional<std::string> agent_first_key(std::string_view output);

// The first of the identity files whose ".pub" sibling holds an "ssh-" or
// "ecdsa-" key, trimmed.
std::optional<std::string> key_of_identities(const std::vector<std::filesystem::path>& identities);

// Keeps everybody but the user away from a private key this run created.
// Warnings only: never a reason to stop.
void restrict_key_acl(const std::filesystem::path& private_key, render::ColorMode color);

// The SID in `whoami /user /fo csv /nh` output (the last field of its first
// non-empty line, quotes stripped), when it looks like one.
std::optional<std::string> sid_of_whoami(std::string_view output);

// What the key step gives: the line to authorize, and the private key file
// key login is to use from now on (the tool's own pair only).
struct ChosenKey {
  std::string key_text;
  std::optional<std::string> identity;
};

// The key step. A pair it creates is recorded in `local`, which `keep` is
// given before each change (the setup writes it into its record there) and
// once more when the entry names the new public key; without `keep` the
// journal stays in memory.
Result<ChosenKey> choose_key(std::string_view host, const std::optional<std::filesystem::path>& key,
                             std::string_view address, std::uint16_t port, const std::filesystem::path& config_dir,
                             journal::Journal& local, render::ColorMode color,
                             const journal::apply::Persist& keep = {});

}  // namespace yarvo::sshsetup
