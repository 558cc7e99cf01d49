/*
 * Picks the public key to put on a helper, or creates a pair when no source has one. choose_key
 * tries the sources in order; the small parsers under it take raw text (a key file, ssh-add or
 * whoami output) and give nothing when it does not look right, which moves the search on. Only the
 * creating path touches the change journal, and the persist step must run before the pair is made
 * and again once its public key is known. A new private key then has its access narrowed to the
 * user.
 */
#include "setup/sshsetup/keys.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "base/env.hpp"
#include "base/fileio.hpp"
#include "base/result.hpp"
#include "base/utf8.hpp"
#include "base/wide.hpp"
#include "project/ecotools.hpp"
#include "journal/apply.hpp"
#include "journal/local.hpp"
#include "cli/log.hpp"
#include "sync/repo.hpp"
#include "helper/spawn.hpp"
#include "helper/sshenv.hpp"

namespace yarvo::sshsetup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kKeysTarget = "yarvo::sshsetup";

// The first line of a text, without its line feed and a carriage return
// before it.
std::string_view first_line(std::string_view text) {
  // Without a line feed, find gives npos and the whole text is the line. "a\r\nb" gives "a".
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

bool is_key_word(std::string_view word) {
  return word.starts_with("ssh-") || word.starts_with("ecdsa-") || word.starts_with("sk-");
}

// A file's text; none when it cannot be read or is not UTF-8.
std::optional<std::string> read_text(const fs::path& path) {
  auto data = fileio::read_regular(path);
  if (!data || !utf8::is_valid(data.value())) return std::nullopt;
  return std::move(data).value();
}

// A short local program's exit status and standard output; none when it
// could not be started or waited for.
std::optional<std::pair<std::uint32_t, std::string>> run_for_output(spawn::ChildCommand command) {
  // A non-zero exit is still a result here; the caller decides whether the status matters.
  auto captured = spawn::capture(std::move(command), std::nullopt);
  if (!captured) return std::nullopt;
  return std::pair{captured.value().status, std::move(captured.value().out)};
}

// `local` is the caller's journal and is updated in place on success and on failure, so what was
// applied before an error can still be undone.
Result<ChosenKey> create_own_pair(std::string_view host, const fs::path& config_dir, journal::Journal& local,
                                  render::ColorMode color, const journal::apply::Persist& keep) {
  const fs::path private_key = own_private_key(config_dir);
  const std::vector<journal::Change> changes{
      journal::change::EnsureDir{config_dir},
      journal::change::EnsureResource{journal::ResourceKind::SshKeyPair, utf8::from_path(private_key),
                                      fmt::format("yarvo@{}", repo::local_host_name())},
  };
  // The record lives in the configuration directory: written first, it
  // makes the directory, which the journal then finds in place.
  if (auto kept = keep(local); !kept) return Error::host_add_apply(host, kept.error());
  // The journal is moved into apply_local, so both outcomes below must put one back into `local`.
  journal::LocalSystem system;
  auto applied = journal::apply::apply_local(changes, system, std::move(local), keep);
  if (!applied) {
    // The reason is read first, because take_journal moves out of the error.
    std::string reason = applied.error().display();
    local = std::move(applied).error().take_journal();
    return Error::host_add_reason(host, std::move(reason));
  }
  local = std::move(applied).value();
  restrict_key_acl(private_key, color);
  render::tagged_line(color, render::styles::note, "note",
                      fmt::format("created yarvo's own key {}", utf8::from_path(private_key)));
  // += appends to the file name itself, giving "id_ed25519.pub".
  fs::path public_key = private_key;
  public_key += ".pub";
  auto text = fileio::read_regular(public_key);
  if (!text) return Error::io("read", public_key, text.error());
  if (!utf8::is_valid(text.value())) {
    return Error::io("read", public_key, std::make_error_code(std::errc::illegal_byte_sequence));
  }
  std::string key_text(utf8::trim_white_space(text.value()));
  // The pair's entry names the key it was made with, so that its revert
  // deletes this pair and no other put in its place.
  auto& entry = local.entries.back();
  // With a prior state other than ResourceCreated there is no new key to name, and the second keep
  // is skipped.
  if (auto* created = std::get_if<journal::prior::ResourceCreated>(&entry.prior)) {
    created->public_key = key_text;
    if (auto kept = keep(local); !kept) return Error::host_add_apply(host, kept.error());
  }
  return ChosenKey{std::move(key_text), utf8::from_path(private_key)};
}

}  // namespace

fs::path own_private_key(const fs::path& config_dir) { return config_dir / "id_ed25519"; }

// A missing or unfit half of the pair is no error: the result is none, and choose_key goes on to
// the agent.
std::optional<OwnKeyPair> own_key_pair(const fs::path& config_dir) {
  const fs::path private_key = own_private_key(config_dir);
  fs::path public_key = private_key;
  public_key += ".pub";
  const auto text = read_text(public_key);
  if (!text) return std::nullopt;
  std::error_code ec;
  // symlink_status does not follow a link, so a symbolic link fails the regular-file test even
  // when it points to a file.
  const auto status = fs::symlink_status(private_key, ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  const std::string_view trimmed = utf8::trim_white_space(*text);
  if (trimmed.size() < 4 || !trimmed.starts_with("ssh-")) return std::nullopt;
  return OwnKeyPair{std::string(trimmed), utf8::from_path(private_key)};
}

// The name is checked before anything is read, so a private key named by mistake, such as
// "id_ed25519", is refused unopened. "work.key.pub" passes, as only the last dot counts; "id.PUB"
// does not.
Result<std::string> read_key_file(std::string_view host, const fs::path& path) {
  const std::string name = utf8::from_path(path.filename());
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "pub") {
    return Error::host_add(host, fmt::format("--key must name a public key file ending in .pub, not {}",
                                             utf8::from_path(path)));
  }
  auto data = fileio::read_regular(path);
  if (!data) return Error::io("read", path, data.error());
  if (!utf8::is_valid(data.value())) {
    return Error::io("read", path, std::make_error_code(std::errc::illegal_byte_sequence));
  }
  // Lines after the first are ignored. The key type must be the first word, so a line that begins
  // with options is refused.
  const std::string_view line = utf8::trim_white_space(first_line(data.value()));
  if (!is_key_word(line)) {
    return Error::host_add(host, fmt::format("{} is not an ssh public key", utf8::from_path(path)));
  }
  return std::string(line);
}

// Skipping words before the type drops leading options: "no-pty ssh-ed25519 AAAA me" gives
// "ssh-ed25519 AAAA", the same as the line without "no-pty" and "me". A type word at the very end
// is returned alone.
std::string key_identity(std::string_view line) {
  const auto words = ecotools::split_white_space(line);
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!is_key_word(words[i])) continue;
    if (i + 1 == words.size()) return words[i];
    return words[i] + " " + words[i + 1];
  }
  return {};
}

// The prefix test also turns away a message in place of a key, such as "The agent has no
// identities."
std::optional<std::string> agent_first_key(std::string_view output) {
  const std::string line = utf8::lossy(first_line(output));
  if (line.size() <= 3 || !line.starts_with("ssh-")) return std::nullopt;
  return std::string(utf8::trim_white_space(line));
}

// The order of the list decides. A public file that is unreadable, not UTF-8 or not a key is
// passed over, not reported.
std::optional<std::string> key_of_identities(const std::vector<fs::path>& identities) {
  for (const auto& identity : identities) {
    fs::path public_key = identity;
    public_key += ".pub";
    const auto text = read_text(public_key);
    if (!text) continue;
    const std::string_view key = utf8::trim_white_space(*text);
    if ((key.size() > 3 && key.starts_with("ssh-")) || (key.size() > 5 && key.starts_with("ecdsa-"))) {
      return std::string(key);
    }
  }
  return std::nullopt;
}

// An ssh-add that cannot start, exits non-zero or lists no "ssh-" key first is not the end: the
// identity files are tried next.
std::optional<std::string> agent_public_key(std::string_view address, std::uint16_t port) {
  if (auto ran = run_for_output(spawn::ChildCommand("ssh-add", {"-L"})); ran && ran->first == 0) {
    if (auto key = agent_first_key(ran->second)) return key;
  }
  const auto identities = sshenv::ssh_config_of(address, port);
  if (!identities) return std::nullopt;
  return key_of_identities(*identities);
}

// For the line "pc\ann","S-1-5-21-7-1001" the text after the last comma, without its quotes, is
// S-1-5-21-7-1001.
std::optional<std::string> sid_of_whoami(std::string_view output) {
  const std::string text = utf8::lossy(output);
  std::string_view rest(text);
  // Each pass cuts one line and its line feed off `rest`, so the loop ends. Only empty lines lead
  // to another pass; the first line with content settles the answer either way.
  while (!rest.empty()) {
    std::string_view line = first_line(rest);
    const auto end = rest.find('\n');
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.empty()) continue;
    line = utf8::trim_white_space(line);
    const auto comma = line.rfind(',');
    std::string_view field = utf8::trim_white_space(comma == std::string_view::npos ? line : line.substr(comma + 1));
    while (field.starts_with('"')) field.remove_prefix(1);
    while (field.ends_with('"')) field.remove_suffix(1);
    const bool digits_only = field.find_first_not_of("S-0123456789") == std::string_view::npos;
    // The result becomes an icacls argument, so other text must not get through: "S-1-5-" fails
    // for its last character. The prefix test comes first and proves the field non-empty before
    // back() is called.
    if (field.starts_with("S-1-") && field.size() <= 184 && digits_only && field.back() >= '0' &&
        field.back() <= '9') {
      return std::string(field);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

#ifdef _WIN32
// The exit status of whoami is not checked; its output must hold a SID instead. Each failure
// prints a command the user can run by hand.
void restrict_key_acl(const fs::path& private_key, render::ColorMode color) {
  // Full paths keep the search path from deciding which whoami and icacls are run.
  const fs::path system32 = wide::path_from_utf8(env::get("SystemRoot").value_or("C:\\Windows")) / "System32";
  const std::string key = utf8::from_path(private_key);
  std::optional<std::string> sid;
  if (auto ran = run_for_output(spawn::ChildCommand((system32 / "whoami.exe").string(), {"/user", "/fo", "csv", "/nh"}))) {
    sid = sid_of_whoami(ran->second);
  }
  if (!sid) {
    render::tagged_line(color, render::styles::warning, "warning",
                        fmt::format("could not tell who you are to restrict the ACL of {}; run `icacls <key> "
                                    "/grant:r \"%USERNAME%\":F /inheritance:r` yourself",
                                    key));
    return;
  }
  // The asterisk tells icacls that a SID follows, not an account name. /grant:r replaces the
  // user's earlier explicit grants, and /inheritance:r drops the entries inherited from the
  // folder, which could otherwise still let others in.
  const std::vector<std::string> args{key, "/grant:r", "*" + *sid + ":F", "/inheritance:r"};
  auto ran = run_for_output(spawn::ChildCommand((system32 / "icacls.exe").string(), args));
  if (ran && ran->first == 0) {
    log::info(kKeysTarget, "key ACL restricted to the user", {log::text("key", key)});
    return;
  }
  render::tagged_line(color, render::styles::warning, "warning",
                      fmt::format("could not restrict the ACL of {}; run: icacls {}", key, fmt::join(args, " ")));
}
#else
// ssh-keygen writes the private file 0600 already; a umask or a file system
// that does otherwise must not leave the key readable by others, or ssh
// refuses to use it.
void restrict_key_acl(const fs::path& private_key, render::ColorMode color) {
  const std::string key = utf8::from_path(private_key);
  std::error_code ec;
  const auto status = fs::status(private_key, ec);
  constexpr auto kOthers = fs::perms::group_all | fs::perms::others_all;
  // A mode of 0644 leaves 0044 under the mask and is replaced by 0600; 0600 leaves nothing and the
  // file is not touched. Both calls report through `ec`, so one check below covers them.
  if (!ec && (status.permissions() & kOthers) != fs::perms::none) {
    fs::permissions(private_key, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  }
  if (ec) {
    render::tagged_line(color, render::styles::warning, "warning",
                        fmt::format("could not restrict the permissions of {0}; run: chmod 600 {0}", key));
    return;
  }
  log::info(kKeysTarget, "key ACL restricted to the user", {log::text("key", key)});
}
#endif

// The first source that gives a key wins. A bad --key file is an error and does not fall through
// to the next source, since the user asked for that key.
Result<ChosenKey> choose_key(std::string_view host, const std::optional<fs::path>& key, std::string_view address,
                             std::uint16_t port, const fs::path& config_dir, journal::Journal& local,
                             render::ColorMode color, const journal::apply::Persist& keep) {
  ChosenKey chosen;
  if (key) {
    auto text = read_key_file(host, *key);
    if (!text) return std::move(text).error();
    chosen.key_text = std::move(text).value();
  } else if (auto own = own_key_pair(config_dir)) {
    // The one existing source that sets `identity`; a --key or agent key leaves it empty, as only
    // its public half is known here.
    chosen = ChosenKey{std::move(own->public_key), std::move(own->private_key)};
  } else if (auto found = agent_public_key(address, port)) {
    chosen.key_text = std::move(*found);
  } else {
    // Returns directly, because the pair is new and the note below speaks of an existing key.
    if (keep) return create_own_pair(host, config_dir, local, color, keep);
    // Without a persist step the journal stays in memory.
    return create_own_pair(host, config_dir, local, color, [](const journal::Journal&) {
      return base::Result<void, journal::JournalError>();
    });
  }
  render::tagged_line(color, render::styles::note, "note",
                      fmt::format("using your existing key {}", key_identity(chosen.key_text)));
  return chosen;
}

}  // namespace yarvo::sshsetup
