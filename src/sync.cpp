/*
 * Works out what a directory sync has to transfer and encodes it. keeps_local holds back files
 * whose paths look like secrets; parse_manifest turns the remote side's answer into a map, and
 * plan_sync compares that map with the local entries to list what to send, to check and to delete.
 * TarWriter then encodes files and links as a GNU tar stream into its sink, entry by entry, closed
 * by finish. Text from the remote side passes through lossy_utf8 before it is taken apart.
 */
#include "sync.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "journal/utf8.hpp"
#include "log.hpp"

#include <unistd.h>

namespace yarvo::sync {

// ---- files kept local ---------------------------------------------------

namespace {

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return s.starts_with(p); });
}

bool ends_with_any(std::string_view s, std::initializer_list<std::string_view> suffixes) {
  return std::any_of(suffixes.begin(), suffixes.end(), [&](std::string_view p) { return s.ends_with(p); });
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

}  // namespace

// Compares an ASCII-lowered copy, so ".SSH/Config" is treated like ".ssh/config". Directory parts
// and the file name are tested against separate lists, and the first hit decides.
bool is_secret_looking(std::string_view path) {
  std::string lower(path);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::vector<std::string_view> parts;
  std::string_view rest = lower;
  // The last piece is added even when empty, so parts.back() below is valid for an empty path too.
  for (;;) {
    const auto slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  const std::string_view name = parts.back();
  parts.pop_back();
  const auto& dirs = parts;

  // The extension: after the last "." unless that "." leads the name.
  std::optional<std::string_view> ext;
  const auto dot = name.rfind('.');
  // ".env" has no extension, "a.tar.gz" has "gz", and "notes." has an empty one, which the last
  // test treats like none.
  if (dot != std::string_view::npos && dot != 0) ext = name.substr(dot + 1);

  for (auto dir : dirs) {
    if (one_of(dir, {".ssh", ".aws", ".oci", ".kube", ".gnupg", ".azure", ".docker", ".gcloud", ".terraform",
                     ".password-store"}))
      return true;
  }
  // Matches two neighbouring directories at any depth, such as ".config/gh/hosts.yml". Writing the
  // bound as i + 1 avoids the unsigned wrap that size() - 1 would give for a path without
  // directories.
  for (std::size_t i = 0; i + 1 < dirs.size(); ++i) {
    if (dirs[i] == ".config" && one_of(dirs[i + 1], {"gh", "gcloud", "doctl"})) return true;
  }
  if (one_of(name, {".env",           ".envrc",        ".npmrc",          ".yarnrc",         ".yarnrc.yml",
                    ".pypirc",        ".netrc",        "_netrc",          ".git-credentials", ".pgpass",
                    ".htpasswd",      ".dockercfg",    ".dockerconfigjson", ".vault-token",  ".my.cnf",
                    ".boto",          ".s3cfg",        ".terraformrc",    "rclone.conf",     ".rclone.conf",
                    "master.key",     "auth.json",     "secrets.json",    "secrets.yaml",    "secrets.yml",
                    "secrets.toml",   "secret.json",   "secret.yaml",     "secret.yml",      "terraform.rc"}))
    return true;
  // A missing extension also compares unequal to "pub", so "id_rsa" matches while "id_rsa.pub"
  // does not.
  if (ext != "pub" && starts_with_any(name, {"kubeconfig", ".env.", "id_"})) return true;
  if (ends_with_any(name, {".pem", ".key", ".p12", ".pfx", ".pkcs12", ".p8", ".jks", ".jceks", ".keystore",
                           ".kdbx", ".ppk", ".kdb", ".gpg", ".pgp", ".env", ".tfstate", ".tfstate.backup",
                           ".tfvars", ".tfvars.json", ".kubeconfig"}))
    return true;
  if (ext == "json" && starts_with_any(name, {"service-account", "service_account"})) return true;
  // A telling word alone is not enough: "client_secret.json" and "my-secret" match, but
  // "secret_store.cpp" does not, because its extension is not in the list.
  if (name.find("secret") != std::string_view::npos || name.find("credential") != std::string_view::npos) {
    if (!ext || ext->empty() ||
        one_of(*ext, {"yml", "ini", "cfg", "txt", "xml", "enc", "json", "yaml", "toml", "conf", "properties"}))
      return true;
  }
  return false;
}

bool wildcard_match(std::string_view pattern, std::string_view path) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto star = pattern.find('*');
    pieces.push_back(pattern.substr(0, star));
    if (star == std::string_view::npos) break;
    pattern.remove_prefix(star + 1);
  }
  if (!path.starts_with(pieces.front())) return false;
  // Removing the first piece keeps it from sharing bytes with the last: "ab*ba" does not match
  // "aba", since only "a" is left.
  std::string_view rest = path.substr(pieces.front().size());
  if (pieces.size() == 1) return rest.empty();
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    // Taking the leftmost occurrence leaves the most text for the later pieces, so no backtracking
    // is needed.
    const auto at = rest.find(pieces[i]);
    if (at == std::string_view::npos) return false;
    rest.remove_prefix(at + pieces[i].size());
  }
  return rest.ends_with(pieces.back());
}

bool keeps_local(const SecretPolicy& policy, std::string_view path) {
  if (policy.send_secret_files || !is_secret_looking(path)) return false;
  return std::none_of(policy.secret_allow.begin(), policy.secret_allow.end(),
                      [&](const std::string& pattern) { return wildcard_match(pattern, path); });
}

// ---- records of the exchange --------------------------------------------

namespace {

// Pieces of `bytes` between NUL bytes; empty pieces dropped unless asked for.
std::vector<std::string_view> split_nul(std::string_view bytes, bool keep_empty) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto nul = bytes.find('\0');
    const auto piece = bytes.substr(0, nul);
    if (keep_empty || !piece.empty()) out.push_back(piece);
    if (nul == std::string_view::npos) break;
    bytes.remove_prefix(nul + 1);
  }
  return out;
}

// An unsigned number with an optional leading "+"; nothing when invalid.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, int base, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Trailing text is refused, so "12x" gives nothing rather than 12.
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

// Drops a fraction: "1700000000.25" gives 1700000000. An unreadable field becomes 0.
std::uint64_t whole_seconds(std::string_view field) {
  return parse_unsigned(field.substr(0, field.find('.')), 10, UINT64_MAX).value_or(0);
}

}  // namespace

RemoteMap parse_manifest(std::string_view answer) {
  RemoteMap map;
  for (auto piece : split_nul(answer, false)) {
    const std::string record = journal::lossy_utf8(piece);
    std::array<std::string_view, 6> fields;
    std::string_view rest = record;
    std::size_t count = 0;
    // Only the first five tabs separate fields (type, size, time, octal mode, link target); the
    // remainder is the path, which may hold tabs itself.
    while (count < 5) {
      const auto tab = rest.find('\t');
      if (tab == std::string_view::npos) break;
      fields[count++] = rest.substr(0, tab);
      rest.remove_prefix(tab + 1);
    }
    if (count < 5) {
      log::warn("yarvo::sync", "malformed manifest record", {{"record", record}});
      continue;
    }
    fields[5] = rest;
    const std::string_view type = fields[0];
    // manifest_generation reads this record; kept here, it would look to plan_sync like a remote
    // file.
    if (type == "G") continue;
    RemoteEntry entry;
    entry.mtime = whole_seconds(fields[2]);
    entry.size = whole_seconds(fields[1]);
    if (type == "l") {
      entry.link = std::string(fields[4]);
    } else {
      const auto mode = parse_unsigned(fields[3], 8, UINT32_MAX);
      // Only the owner's execute bit counts: 755 has it, 644 does not, and an unreadable mode
      // means not executable.
      entry.executable = mode && (*mode & 0100) != 0;
    }
    map.insert_or_assign(std::string(fields[5]), std::move(entry));
  }
  return map;
}

std::string manifest_generation(std::string_view answer) {
  for (auto piece : split_nul(answer, false)) {
    const std::string record = journal::lossy_utf8(piece);
    if (record.starts_with("G\t")) return record.substr(record.rfind('\t') + 1);
  }
  return {};
}

// Walks both sides once, like a merge, so the entries must be sorted by path in the map's order.
// With local a, c and remote a, b: a is compared, b is deleted, c is sent.
SyncPlan plan_sync(const std::vector<LocalEntry>& entries, const RemoteMap& remote) {
  SyncPlan plan;
  auto it = remote.begin();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const LocalEntry& local = entries[i];
    // Remote paths below this one are not local: they go.
    while (it != remote.end() && it->first < local.path) plan.deletes.push_back((it++)->first);
    // The iterator stays put here, as its path sorts after this one and may match a later local
    // entry.
    if (it == remote.end() || it->first != local.path) {
      plan.send.push_back(i);
      continue;
    }
    const RemoteEntry& there = it->second;
    if (!local.link && !there.link) {
      if (local.executable == there.executable && local.size == there.size) {
        // Metadata cannot settle this case: size and execute bit agree but the times differ. With
        // equal times too, the file counts as unchanged.
        if (local.mtime != there.mtime) plan.check.push_back(i);
      } else {
        plan.send.push_back(i);
      }
    } else if (local.link && there.link) {
      if (*local.link != *there.link) plan.send.push_back(i);
    } else {
      plan.send.push_back(i);
    }
    ++it;
  }
  for (; it != remote.end(); ++it) plan.deletes.push_back(it->first);
  return plan;
}

// Splits at the first pair of blanks and swaps the halves: "ab12  src/x" gives {"src/x", "ab12"}.
// Later double blanks stay in the path.
std::optional<std::pair<std::string, std::string>> parse_hash_record(std::string_view record) {
  const std::string text = journal::lossy_utf8(record);
  const auto at = text.find("  ");
  if (at == std::string::npos) return std::nullopt;
  return std::make_pair(text.substr(at + 2), text.substr(0, at));
}

// ---- the directory label ------------------------------------------------

void Seed::to_json(std::string& out) const {
  nlohmann::ordered_json label;
  label["kind"] = kind;
  label["repo"] = repo;
  label["repo_id"] = repo_id;
  label["worktree"] = journal::lossy_utf8(worktree);
  label["client"] = client;
  label["updated"] = updated;
  // Appends one line without indent; invalid UTF-8 is replaced, where the default handler would
  // throw.
  out += label.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock also writes a NUL that its result does not count; it falls on the string's own
  // terminator.
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// ---- the tar stream -----------------------------------------------------

namespace {

constexpr std::size_t kBlock = 512;

// A numeric header field of `width` bytes: octal digits and a NUL when they
// fit, else GNU base-256 (high bit of the first byte set, big-endian).
void put_number(char* field, std::size_t width, std::uint64_t value) {
  const std::size_t digits = width - 1;
  // The first test keeps the shift below 64 bits. A 12-byte field holds 11 octal digits, so values
  // from 8 GiB up take the binary form.
  if (digits >= 22 || value < (std::uint64_t{1} << (3 * digits))) {
    for (std::size_t i = digits; i-- > 0;) {
      field[i] = static_cast<char>('0' + (value & 7));
      value >>= 3;
    }
    field[digits] = '\0';
    return;
  }
  std::memset(field, 0, width);
  for (std::size_t i = width; i-- > 1 && value != 0;) {
    field[i] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
  field[0] = static_cast<char>(0x80);
}

}  // namespace

// Names and link targets beyond 100 bytes are cut here; the full text comes from a long_entry
// written just before.
std::error_code TarWriter::header(std::string_view name, char type, std::uint32_t mode, std::uint64_t size,
                                  std::uint64_t mtime, std::string_view link) {
  std::array<char, kBlock> h{};
  std::memcpy(h.data(), name.data(), std::min<std::size_t>(name.size(), 100));
  put_number(h.data() + 100, 8, mode);
  put_number(h.data() + 108, 8, 0);
  put_number(h.data() + 116, 8, 0);
  put_number(h.data() + 124, 12, size);
  put_number(h.data() + 136, 12, mtime);
  h[156] = type;
  std::memcpy(h.data() + 157, link.data(), std::min<std::size_t>(link.size(), 100));
  std::memcpy(h.data() + 257, "ustar  ", 8);  // GNU magic and version
  // The checksum is taken with its own field as eight blanks.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  // Bytes are summed as unsigned, since a plain char may be negative from 0x80 up.
  for (char c : h) sum += static_cast<unsigned char>(c);
  // Six octal digits, a NUL and then a blank. The largest possible sum, 512 * 255 = 130560, fits
  // in six digits.
  put_number(h.data() + 148, 7, sum);
  h[155] = ' ';
  return sink_.write({h.data(), h.size()});
}

std::error_code TarWriter::pad(std::uint64_t size) {
  static const std::array<char, kBlock> zeros{};
  // A size of 513 needs 511 zeros; an exact multiple of the block needs none.
  const std::size_t rest = size % kBlock;
  if (rest == 0) return {};
  return sink_.write({zeros.data(), kBlock - rest});
}

// Writes a pseudo entry whose data is the text and its NUL. It applies to the header that follows,
// so nothing may come between them.
std::error_code TarWriter::long_entry(char type, std::string_view text) {
  std::string data(text);
  data += '\0';
  if (auto ec = header("././@LongLink", type, 0644, data.size(), 0, {})) return ec;
  if (auto ec = sink_.write(data)) return ec;
  return pad(data.size());
}

std::error_code TarWriter::add_link(std::string_view name, std::string_view target, std::uint64_t mtime) {
  // At exactly 100 bytes the field would have no room for a NUL, so the long form starts there.
  if (target.size() >= 100) {
    if (auto ec = long_entry('K', target)) return ec;
  }
  if (name.size() >= 100) {
    if (auto ec = long_entry('L', name)) return ec;
  }
  return header(name, '2', 0777, 0, mtime, target);
}

// The header promises `size` bytes before the content is read, so exactly that many follow. A file
// that grew is cut; for one that shrank, zeros fill the gap and `shrank` tells the caller. With
// size 10 and 4 bytes read, 6 zeros follow, then 502 of padding.
std::error_code TarWriter::add_file(std::string_view name, bool executable, std::uint64_t size, std::uint64_t mtime,
                                    int fd, bool& shrank) {
  shrank = false;
  if (name.size() >= 100) {
    if (auto ec = long_entry('L', name)) return ec;
  }
  if (auto ec = header(name, '0', executable ? 0755 : 0644, size, mtime, {})) return ec;
  std::vector<char> buffer(64 * 1024);
  std::uint64_t left = size;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    std::size_t got = 0;
    if (!shrank) {
      const ssize_t n = ::read(fd, buffer.data(), want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {errno, std::generic_category()};
      }
      if (n == 0) {
        shrank = true;
        continue;
      }
      got = static_cast<std::size_t>(n);
    } else {
      std::memset(buffer.data(), 0, want);
      got = want;
    }
    if (auto ec = sink_.write({buffer.data(), got})) return ec;
    left -= got;
  }
  return pad(size);
}

// Two zero blocks mark the end of a tar archive, so this comes once, after the last entry.
std::error_code TarWriter::finish() {
  static const std::array<char, 2 * kBlock> zeros{};
  return sink_.write({zeros.data(), zeros.size()});
}

}  // namespace yarvo::sync
