/*
 * Brings a helper's seed in step with the local work tree while sending only what differs. One
 * pass lists local files through git, fetches the helper's manifest and merges the two sorted
 * lists into files to send, paths to delete and files to compare by hash. Deletions, the send list
 * and corrected times go up ahead of the receive, which carries the files as a tar stream.
 * sync_to_helper repeats a pass when an early listing is out of date or the seed changed
 * meanwhile. The seed lock's stamp decides whether a manifest fetched early may be used.
 */
#include "sync/sync.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <set>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/fileio.hpp"
#include "base/killpoint.hpp"
#include "base/wide.hpp"
#include "base/optional_format.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "sync/git.hpp"
#include "cli/log.hpp"
#include "platform/interrupt.hpp"
#include "platform/pipe.hpp"
#include "helper/protocol.hpp"
#include "sync/randid.hpp"
#include "config/state.hpp"

#include <fmt/format.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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

// Judges by the path alone and never looks at the disk. ASCII letters are lowered first, so
// "Keys/ID_RSA" is caught. The directory rules look at the components above the name, the other
// rules at the last component, and one hit is enough.
bool is_secret_looking(std::string_view path) {
  std::string lower(path);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The views point into `lower`, which must stay unchanged while they are used. "a/b/c.txt" gives
  // the directories a and b and the name c.txt.
  std::vector<std::string_view> parts;
  std::string_view rest = lower;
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
  if (dot != std::string_view::npos && dot != 0) ext = name.substr(dot + 1);

  for (auto dir : dirs) {
    if (one_of(dir, {".ssh", ".aws", ".oci", ".kube", ".gnupg", ".azure", ".docker", ".gcloud", ".terraform",
                     ".password-store"}))
      return true;
  }
  // Here two neighbouring components must match, as .config alone also holds ordinary settings.
  // The test is written i + 1 < size because size() - 1 would wrap round for a path without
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
  // A name without an extension leaves `ext` empty, which differs from "pub": "id_rsa" is kept
  // while its public half "id_rsa.pub" passes this test.
  if (ext != "pub" && starts_with_any(name, {"kubeconfig", ".env.", "id_"})) return true;
  if (ends_with_any(name, {".pem", ".key", ".p12", ".pfx", ".pkcs12", ".p8", ".jks", ".jceks", ".keystore",
                           ".kdbx", ".ppk", ".kdb", ".gpg", ".pgp", ".env", ".tfstate", ".tfstate.backup",
                           ".tfvars", ".tfvars.json", ".kubeconfig"}))
    return true;
  if (ext == "json" && starts_with_any(name, {"service-account", "service_account"})) return true;
  // The word alone would also catch source code, so the extension must be one of the data formats
  // below, or missing: "client_secret.json" is kept, "secret_store.cpp" is not.
  if (name.find("secret") != std::string_view::npos || name.find("credential") != std::string_view::npos) {
    if (!ext || ext->empty() ||
        one_of(*ext, {"yml", "ini", "cfg", "txt", "xml", "enc", "json", "yaml", "toml", "conf", "properties"}))
      return true;
  }
  return false;
}

// A star stands for any run of characters, slashes included; everything else matches itself, case
// included. The pattern is cut at its stars: the first piece must open the path, the last must end
// it, and those between are found left to right at their earliest place. "a*b*c" against "a1b2c"
// leaves "1b2c", then "2c", which ends in "c".
bool wildcard_match(std::string_view pattern, std::string_view path) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto star = pattern.find('*');
    pieces.push_back(pattern.substr(0, star));
    if (star == std::string_view::npos) break;
    pattern.remove_prefix(star + 1);
  }
  if (!path.starts_with(pieces.front())) return false;
  std::string_view rest = path.substr(pieces.front().size());
  // With no star in the pattern the path must equal it, so nothing may be left over.
  if (pieces.size() == 1) return rest.empty();
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    const auto at = rest.find(pieces[i]);
    if (at == std::string_view::npos) return false;
    rest.remove_prefix(at + pieces[i].size());
  }
  // Testing the rest and not the whole path keeps the last piece from reusing characters already
  // matched: "ab*ba" does not match "aba", since only "a" is left.
  return rest.ends_with(pieces.back());
}

// One matching allow pattern is enough to let a secret-looking file go. With no patterns none_of
// is true, so such a file stays here.
bool keeps_local(const SecretPolicy& policy, std::string_view path) {
  if (policy.send_secret_files || !is_secret_looking(path)) return false;
  return std::none_of(policy.secret_allow.begin(), policy.secret_allow.end(),
                      [&](const std::string& pattern) { return wildcard_match(pattern, path); });
}

// ---- records of the exchange --------------------------------------------

std::vector<std::string_view> split_nul(std::string_view bytes, bool keep_empty) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto nul = bytes.find('\0');
    const auto piece = bytes.substr(0, nul);
    // The text after the last NUL counts as a piece too: "a\0b\0" gives "a" and "b", and with
    // keep_empty a third, empty one. The views point into `bytes`.
    if (keep_empty || !piece.empty()) out.push_back(piece);
    if (nul == std::string_view::npos) break;
    bytes.remove_prefix(nul + 1);
  }
  return out;
}

std::string nul_joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    out += item;
    out += '\0';
  }
  return out;
}

namespace {

// An unsigned number with an optional leading "+"; nothing when invalid.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, int base, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  // from_chars takes neither a sign nor blanks here and reports overflow, and the end test refuses
  // trailing text: "+12" gives 12, while "-1", "+-1" and "12x" give nothing.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

// Serves the size field as well, which needs no dot. Text that is no number gives 0 and does not
// drop the record.
std::uint64_t whole_seconds(std::string_view field) {
  return parse_unsigned(field.substr(0, field.find('.')), 10, UINT64_MAX).value_or(0);
}

// The nanoseconds of a time's fraction ("1700000000.5" gives 500000000);
// digits past the ninth are cut, anything but digits gives 0.
std::uint32_t fraction_nsec(std::string_view field) {
  const auto dot = field.find('.');
  if (dot == std::string_view::npos) return 0;
  const std::string_view digits = field.substr(dot + 1);
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 9; ++i) {
    char c = i < digits.size() ? digits[i] : '0';
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  for (std::size_t i = 9; i < digits.size(); ++i) {
    if (digits[i] < '0' || digits[i] > '9') return 0;
  }
  return value;
}

}  // namespace

namespace {

// Calls `each` with every non-empty record of `bytes` that a NUL ends, in
// order, without a list of them: an answer of a great many tiny records
// costs no more than its own bytes.
template <class Each>
void each_nul_record(std::string_view bytes, const Each& each) {
  while (!bytes.empty()) {
    const auto nul = bytes.find('\0');
    const std::string_view piece = bytes.substr(0, nul);
    if (!piece.empty()) each(piece);
    // A last piece without a closing NUL has already gone to `each` when the loop stops here.
    if (nul == std::string_view::npos) break;
    bytes.remove_prefix(nul + 1);
  }
}

// The six tab-separated fields of a manifest record, the last one taking
// the rest; nothing when there are fewer.
std::optional<std::array<std::string_view, 6>> manifest_fields(std::string_view record) {
  std::array<std::string_view, 6> fields;
  for (std::size_t count = 0; count < 5; ++count) {
    const auto tab = record.find('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    fields[count] = record.substr(0, tab);
    record.remove_prefix(tab + 1);
  }
  // The path comes last and is taken uncut, so tabs inside a file name do no harm.
  fields[5] = record;
  return fields;
}

// The generation a helper makes (digits and dashes, a few dozen bytes); it
// goes back on the receive's command line, so nothing else may.
bool valid_generation(std::string_view text) {
  return !text.empty() && text.size() <= kGenerationLimit &&
         std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                  c == '_' || c == '.';
         });
}

constexpr std::size_t kShownMalformed = 20;

// What the log shows of a record it cannot read: its start.
std::string record_excerpt(std::string_view record) {
  constexpr std::size_t kShown = 200;
  if (record.size() <= kShown) return utf8::lossy(record);
  return utf8::lossy(record.substr(0, kShown)) + fmt::format("... ({} bytes)", record.size());
}

}  // namespace

// The fields are type, size, time, octal mode, link target and path. A "G" record carries the
// generation where the path would be and adds no entry. Malformed records are left out, so the map
// holds what could be read; when a path comes twice, the later record wins.
RemoteMap parse_manifest(std::string_view answer) {
  RemoteMap map;
  // A helper that answers garbage gets one warning, not one per record.
  std::size_t malformed = 0;
  each_nul_record(answer, [&](std::string_view record) {
    const auto fields = manifest_fields(record);
    const bool generation = fields && (*fields)[0] == "G";
    if (!fields || (generation && !valid_generation((*fields)[5]))) {
      // The first few are details under -v; the rest are only counted, so
      // that an answer of a great many costs no time on each.
      if (++malformed <= kShownMalformed) {
        log::info("yarvo::sync", "malformed manifest record", {{"record", record_excerpt(record)}});
      }
      return;
    }
    if (generation) return;
    const std::string_view type = (*fields)[0];
    RemoteEntry entry;
    entry.mtime = whole_seconds((*fields)[2]);
    entry.mtime_nsec = fraction_nsec((*fields)[2]);
    entry.size = whole_seconds((*fields)[1]);
    if (type == "l") {
      entry.link = utf8::lossy((*fields)[4]);
    } else {
      // 0100 is the owner's execute bit: "755" has it, "644" does not. A mode that cannot be read
      // counts as not executable.
      const auto mode = parse_unsigned((*fields)[3], 8, UINT32_MAX);
      entry.executable = mode && (*mode & 0100) != 0;
    }
    map.insert_or_assign(utf8::lossy((*fields)[5]), std::move(entry));
  });
  if (malformed != 0) {
    log::warn("yarvo::sync", "the helper's manifest answer is not understood",
              {{"malformed_records", std::to_string(malformed)}});
  }
  return map;
}

// Only the first "G" record is considered: if its value is invalid the result is empty, even when
// a good one follows. The value is whatever stands after the last tab.
std::string manifest_generation(std::string_view answer) {
  std::string generation;
  bool found = false;
  each_nul_record(answer, [&](std::string_view record) {
    if (found || !record.starts_with("G\t")) return;
    found = true;
    const std::string_view value = record.substr(record.rfind('\t') + 1);
    if (valid_generation(value)) generation = std::string(value);
  });
  return generation;
}

// When the helper reports no fraction, whole seconds decide. Otherwise both fractions are cut to
// steps of kTimeGrainNsec and the steps compared. A false answer does not send the file by itself:
// plan_sync marks it for a comparison by content.
bool same_time(const LocalEntry& local, const RemoteEntry& remote) {
  if (local.mtime != remote.mtime) return false;
  if (remote.mtime_nsec == 0) return true;
  return local.mtime_nsec / kTimeGrainNsec == remote.mtime_nsec / kTimeGrainNsec;
}

// A file written close to the listing could be written again without its time showing it. Such a
// file is archived one second early, so the next sync sees differing times and compares the
// content. By whole seconds, with listing.secs 1000, a file of 999 keeps its time and one of 1000
// is stored as 999. A time of 0 stays 0, as the values are unsigned.
ArchivedTime archived_time(const LocalEntry& entry, const ListingTime& listing) {
  // A fraction of exactly 0 may come from a file system that keeps whole seconds, so such a file
  // falls through to the coarser rule below.
  if (listing.nsec && entry.mtime_nsec != 0) {
    const std::uint64_t at = entry.mtime * 1000000000u + entry.mtime_nsec;
    if (at + kRacyWindowNsec <= *listing.nsec) return {entry.mtime, entry.mtime_nsec};
    return {entry.mtime == 0 ? 0 : entry.mtime - 1, std::nullopt};
  }
  if (entry.mtime != 0 && entry.mtime >= listing.secs) return {entry.mtime - 1, std::nullopt};
  return {entry.mtime, std::nullopt};
}

// Walks both lists once, as a merge, so `entries` must be sorted by path in the map's order;
// otherwise files present on both sides would be deleted and sent again. With a and c here and b
// and c there, a is sent, b is deleted and c is compared. The plan holds positions in `entries`,
// which must not be reordered afterwards.
SyncPlan plan_sync(const std::vector<LocalEntry>& entries, const RemoteMap& remote) {
  SyncPlan plan;
  auto it = remote.begin();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const LocalEntry& local = entries[i];
    // Remote paths below this one are not local: they go.
    while (it != remote.end() && it->first < local.path) plan.deletes.push_back((it++)->first);
    if (it == remote.end() || it->first != local.path) {
      plan.send.push_back(i);
      continue;
    }
    const RemoteEntry& there = it->second;
    if (!local.link && !there.link) {
      if (local.executable == there.executable && local.size == there.size) {
        // Size and execute bit agree, so a differing time only raises a doubt, which sync_attempt
        // settles by hash. This spares a resend after a checkout that merely touched the files.
        if (!same_time(local, there)) plan.check.push_back(i);
      } else {
        plan.send.push_back(i);
      }
    } else if (local.link && there.link) {
      // Links are compared by target alone; a new time on an unchanged link sends nothing.
      if (*local.link != *there.link) plan.send.push_back(i);
    } else {
      plan.send.push_back(i);
    }
    ++it;
  }
  for (; it != remote.end(); ++it) plan.deletes.push_back(it->first);
  return plan;
}

// A record is the hash, two blanks and the path, the way sha256sum prints it. The result is turned
// round to path and hash, ready for a map. The split is at the first pair of blanks, so the path
// may hold such pairs itself.
std::optional<std::pair<std::string, std::string>> parse_hash_record(std::string_view record) {
  const std::string text = utf8::lossy(record);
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
  label["worktree"] = utf8::lossy(worktree);
  label["client"] = client;
  label["updated"] = updated;
  // With the `replace` handler, bytes that are not UTF-8 become replacement characters, where dump
  // would otherwise throw.
  out += label.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// ---- the tar stream -----------------------------------------------------

namespace {

constexpr std::size_t kBlock = 512;

// A numeric header field of `width` bytes: octal digits and a NUL when they
// fit, else GNU base-256 (high bit of the first byte set, big-endian).
void put_number(char* field, std::size_t width, std::uint64_t value) {
  const std::size_t digits = width - 1;
  // A field of 8 bytes has 7 octal digits and holds values below 2097152; one of 12 bytes has 11
  // and holds values below 8 GiB. The first test keeps the shift valid: 21 digits shift by 63, and
  // 22 would shift past 64 bits.
  if (digits >= 22 || value < (std::uint64_t{1} << (3 * digits))) {
    for (std::size_t i = digits; i-- > 0;) {
      field[i] = static_cast<char>('0' + (value & 7));
      value >>= 3;
    }
    field[digits] = '\0';
    return;
  }
  // The value is filled in from the last byte backwards, and byte 0 is left for the marker. 8 GiB,
  // which is 2 to the power 33, in a 12-byte field gives 0x80 in byte 0, 2 in byte 7 and zeros
  // elsewhere.
  std::memset(field, 0, width);
  for (std::size_t i = width; i-- > 1 && value != 0;) {
    field[i] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
  field[0] = static_cast<char>(0x80);
}

}  // namespace

// Writes one 512-byte block with the fields at the offsets tar fixes for them; owner and group are
// 0. A name or target beyond 100 bytes is cut here, so callers must send the whole text through
// long_entry first.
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
  for (char c : h) sum += static_cast<unsigned char>(c);
  // The field ends up as six octal digits, a NUL and a blank. Six digits are enough: 512 bytes of
  // 255 add up to 130560, which is 377000 in octal.
  put_number(h.data() + 148, 7, sum);
  h[155] = ' ';
  return sink_.write({h.data(), h.size()});
}

// Tar data fills whole blocks: 700 bytes leave 188 in the second block, so 324 zeros follow. A
// multiple of 512, 0 included, needs none.
std::error_code TarWriter::pad(std::uint64_t size) {
  static const std::array<char, kBlock> zeros{};
  const std::size_t rest = size % kBlock;
  if (rest == 0) return {};
  return sink_.write({zeros.data(), kBlock - rest});
}

// GNU tar's form for long texts: an extra member whose data replaces the name ('L') or the link
// target ('K') of the member that follows, so it must go directly ahead of that one. The size
// counts the closing NUL: a 120-byte name gives 121.
std::error_code TarWriter::long_entry(char type, std::string_view text) {
  std::string data(text);
  data += '\0';
  if (auto ec = header("././@LongLink", type, 0644, data.size(), 0, {})) return ec;
  if (auto ec = sink_.write(data)) return ec;
  return pad(data.size());
}

// The extended header applies to the next member and overrides the whole seconds in its own
// header. Without nanoseconds nothing is written and those seconds stand.
std::error_code TarWriter::pax_time(std::uint64_t mtime, std::optional<std::uint32_t> mtime_nsec) {
  if (!mtime_nsec) return {};
  // A record is "LENGTH mtime=VALUE\n", its length counting its own digits.
  const std::string rest = fmt::format(" mtime={}.{:09}\n", mtime, *mtime_nsec);
  // Begins with room for one digit and grows until the number counts itself. For "
  // mtime=1700000000.500000000\n", 28 bytes, 29 fails because it has two digits itself, and 30
  // holds.
  std::size_t length = rest.size() + 1;
  while (std::to_string(length).size() + rest.size() != length) ++length;
  const std::string record = std::to_string(length) + rest;
  if (auto ec = header("././@PaxHeader", 'x', 0644, record.size(), 0, {})) return ec;
  if (auto ec = sink_.write(record)) return ec;
  return pad(record.size());
}

std::error_code TarWriter::add_link(std::string_view name, std::string_view target, std::uint64_t mtime,
                                    std::optional<std::uint32_t> mtime_nsec) {
  if (auto ec = pax_time(mtime, mtime_nsec)) return ec;
  // A text of exactly 100 bytes would fill its header field without a closing NUL, so it already
  // takes the long form; 99 bytes still fit.
  if (target.size() >= 100) {
    if (auto ec = long_entry('K', target)) return ec;
  }
  if (name.size() >= 100) {
    if (auto ec = long_entry('L', name)) return ec;
  }
  return header(name, '2', 0777, 0, mtime, target);
}

// The header promises `size` bytes before any content is read, and exactly that many must follow,
// or the reader would take file data for the next header. A file that grew is cut at `size`; one
// that ended early is filled up with zeros and reported through `shrank`. A read or write error
// returns at once and leaves the entry incomplete.
std::error_code TarWriter::add_file(std::string_view name, bool executable, std::uint64_t size, std::uint64_t mtime,
                                    spawn::NativeHandle fd, bool& shrank, std::optional<std::uint32_t> mtime_nsec) {
  shrank = false;
  if (auto ec = pax_time(mtime, mtime_nsec)) return ec;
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
      const auto n = platform::read_plain(fd, {buffer.data(), want});
      if (n < 0) return fileio::last_error();
      if (n == 0) {
        shrank = true;
        // `left` has not changed, so the next round writes zeros in place of the bytes that are
        // gone.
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

// Two blocks of zeros mark the end of a tar archive, which lets a reader tell a complete archive
// from a cut one. Call it once, after the last entry.
std::error_code TarWriter::finish() {
  static const std::array<char, 2 * kBlock> zeros{};
  return sink_.write({zeros.data(), zeros.size()});
}

}  // namespace yarvo::sync

namespace yarvo::sync {

// ---- the local listing --------------------------------------------------

namespace {

constexpr std::string_view kSyncTarget = "yarvo::sync";

std::uint64_t seconds_of(const fileio::LinkFacts& facts) {
  return facts.mtime < 0 ? 0 : static_cast<std::uint64_t>(facts.mtime);
}

// A time before 1970 gives 0 here as it does in seconds_of, so the two parts together still name
// one moment.
std::uint32_t nsec_of(const fileio::LinkFacts& facts) { return facts.mtime < 0 ? 0 : facts.mtime_nsec; }

// Whether this account may open the file for reading. On Windows the
// answer is the access list's, which only the open itself gives.
bool readable(const std::filesystem::path& path) {
#ifdef _WIN32
  (void)path;
  return true;
#else
  // Only a refusal for lack of rights counts as unreadable. A file that is gone, or another
  // failure, passes here and shows when the file is opened.
  return ::access(path.c_str(), R_OK) == 0 || errno != EACCES;
#endif
}

bool is_link(const std::filesystem::path& path) {
  const auto facts = fileio::link_facts(path);
  return facts && facts.value().kind == fileio::LinkFacts::Kind::Link;
}

}  // namespace

// Looks at the directories above the path from the top down, not at the last component: for
// "a/b/c" at "a" and then "a/b". Each answer is stored in `cache`, so many files in one directory
// cost one look at the disk. The answers can go stale, so a cache should serve one listing only.
bool under_symlinked_dir(const std::filesystem::path& root, std::string_view path, PrefixCache& cache) {
  for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    const std::string prefix(path.substr(0, slash));
    auto found = cache.find(prefix);
    if (found == cache.end()) {
      found = cache.emplace(prefix, is_link(root / wide::path_from_utf8(prefix))).first;
    }
    if (found->second) return true;
  }
  return false;
}

// Takes the tracked files and the untracked ones git does not ignore, and sorts each name into
// entries, kept_local, behind_links or unreadable. Names that are gone from disk or are neither
// file nor link land in none of them. A git failure, a name that is not UTF-8 or a link that
// cannot be read ends the listing with an error.
Result<LocalListing> list_local_files(const std::filesystem::path& root, const SecretPolicy& policy) {
  auto files = git::run_git(root, {"ls-files", "-co", "--exclude-standard", "-z", "--full-name"});
  if (!files) return git::cannot_run_git(files.error());
  if (files.value().status != 0) return Error(Error::Git{git::trimmed_text(files.value().err)});

  // Executable bits from the index, read NUL-separated so that names git
  // would quote keep their bit. A conflicted path's last stage wins.
  auto staged = git::git_checked(root, {"ls-files", "-s", "-z", "--full-name"});
  if (!staged) return std::move(staged).error();
  std::map<std::string_view, bool> executable;
  for (auto record : split_nul(staged.value().out, false)) {
    const auto tab = record.find('\t');
    if (tab == std::string_view::npos) continue;
    // Mode, object id and stage stand before the tab, the path after it; 100755 is git's mode for
    // an executable file. The keys are views into `staged`, which outlives the map.
    executable[record.substr(tab + 1)] = record.starts_with("100755");
  }

  LocalListing listing;
  std::set<std::string_view> seen;
  PrefixCache cache;
  for (auto name : split_nul(files.value().out, false)) {
    if (!utf8::is_valid(name)) {
      return Error(Error::Usage{"`" + utf8::lossy(name) +
                                "` has a file name that is not valid UTF-8; yarvo cannot copy it faithfully "
                                "(rename it or add it to .gitignore)"});
    }
    // git names a conflicted path once per stage, and a path listed twice would be planned twice.
    if (!seen.insert(name).second) continue;
    const std::string path(name);
    // A path kept out of `entries` looks absent to plan_sync, so a copy the helper still holds
    // from an earlier sync is deleted there.
    if (keeps_local(policy, path)) {
      log::debug(kSyncTarget, "secret-looking file kept local", {{"path", path}});
      listing.kept_local.push_back(path);
      continue;
    }
    if (under_symlinked_dir(root, path, cache)) {
      log::warn(kSyncTarget, "file under a symlinked directory not sent", {{"path", path}});
      listing.behind_links.push_back(path);
      continue;
    }
    const std::filesystem::path full = root / wide::path_from_utf8(path);
    const auto facts = fileio::link_facts(full);
    // The index still names a file that was deleted without telling git. Leaving it out here is
    // what gets it deleted on the helper.
    if (!facts) {
      log::trace(kSyncTarget, "deleted in work tree; not sent", {{"path", path}});
      continue;
    }
    const fileio::LinkFacts& st = facts.value();
    if (st.kind == fileio::LinkFacts::Kind::Link) {
      std::error_code error;
      std::filesystem::path target = std::filesystem::read_symlink(full, error);
      if (error) return Error::io("read link", full, error);
      std::string text = utf8::from_path(target);
      std::replace(text.begin(), text.end(), '\\', '/');
      listing.entries.push_back({path, std::move(text), false, 0, seconds_of(st), nsec_of(st)});
    } else if (st.kind == fileio::LinkFacts::Kind::Regular) {
      // git records no mode for an untracked file: a program built here
      // keeps the execute bit it has on disk, or the helper could not run it.
      const auto bit = executable.find(name);
      // Only untracked files are tested. A tracked file that cannot be read stays in the list and
      // fails the sync when it has to be sent, so it does not go missing quietly.
      if (bit == executable.end() && !readable(full)) {
        // An untracked file is often something a tool left behind (a socket
        // dump, another user's log): it is skipped, not a reason to stop.
        log::warn(kSyncTarget, "untracked file cannot be read; not sent", {{"path", path}});
        listing.unreadable.push_back(path);
        continue;
      }
      const bool runnable = bit != executable.end() ? bit->second : st.owner_executable;
      listing.entries.push_back({path, std::nullopt, runnable, st.size, seconds_of(st), nsec_of(st)});
    } else {
      // Submodules and nested repositories, and anything that is no regular
      // file: a FIFO opened for the archive would hang the sync.
      log::debug(kSyncTarget, "not a file; skipped", {{"path", path}});
    }
  }
  if (!listing.kept_local.empty()) {
    log::info(kSyncTarget, "secret-looking files kept local", {{"kept", std::to_string(listing.kept_local.size())}});
  }
  // plan_sync relies on this order when it merges the list with the helper's map.
  std::sort(listing.entries.begin(), listing.entries.end(),
            [](const LocalEntry& a, const LocalEntry& b) { return a.path < b.path; });
  return listing;
}

// The wall clock is read before the listing starts, so archived_time treats a file written while
// git was still listing as recent. The duration comes from the steady clock, which a change of the
// system time does not disturb.
EarlyListing list_ahead(const std::filesystem::path& root, const SecretPolicy& policy) {
  const auto began = std::chrono::system_clock::now();
  const auto start = std::chrono::steady_clock::now();
  auto listed = list_local_files(root, policy);
  return EarlyListing{began, std::chrono::steady_clock::now() - start, std::move(listed)};
}

}  // namespace yarvo::sync

namespace yarvo::sync {

// ---- the exchange -------------------------------------------------------

namespace {

class ChangedCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "yarvo-sync"; }
  std::string message(int) const override { return "changed while syncing: not the regular file listed"; }
};

// JSON quoting keeps names apart in the log even when they hold commas, quotes or line breaks.
std::string list_debug(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (const auto& text : texts) {
    if (out.size() > 1) out += ", ";
    out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return out + "]";
}

// Whole seconds and the nanoseconds within them, "-"-joined; both 0 before 1970.
std::string attempt_id() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (nanos < 0) return "0-0";
  return std::to_string(nanos / 1000000000) + "-" + std::to_string(nanos % 1000000000);
}

// Overlay entries (paths under ".git/") live in the overlay's directory.
const std::filesystem::path& base_of(const LocalEntry& entry, const std::filesystem::path& root,
                                     const std::optional<GitOverlay>& overlay) {
  if (overlay && entry.path.size() > 4 && entry.path.starts_with(".git/")) return overlay->dir;
  return root;
}

std::string path_list(const std::vector<LocalEntry>& entries, const std::vector<std::size_t>& positions) {
  std::string out;
  for (auto i : positions) {
    out += entries[i].path;
    out += '\0';
  }
  return out;
}

// The `times` records of files whose content the helper already has: the
// time each would be archived with, its fraction cut to the quick check's
// grain so that a checkout's files share a few times (the helper runs one
// touch per distinct time), sorted by time.
std::string time_list(const std::vector<LocalEntry>& entries, const std::vector<std::size_t>& positions,
                      const ListingTime& listing) {
  std::vector<std::pair<std::string, std::string_view>> records;
  records.reserve(positions.size());
  for (auto i : positions) {
    const ArchivedTime time = archived_time(entries[i], listing);
    // Dividing and multiplying again rounds the fraction down to the grain. same_time divides both
    // sides by the same grain, so the rounded stamp still matches the full local time.
    std::string stamp = time.nsec ? fmt::format("{}.{:09}", time.secs, *time.nsec / kTimeGrainNsec * kTimeGrainNsec)
                                  : std::to_string(time.secs);
    records.emplace_back(std::move(stamp), entries[i].path);
  }
  std::sort(records.begin(), records.end());
  std::string out;
  for (const auto& [stamp, path] : records) {
    out += stamp;
    out += '\t';
    out += path;
    out += '\0';
  }
  return out;
}

// One pass of the exchange, in a fixed order: listing, manifest, hashes for the doubtful files,
// deletions, changes, times, receive. The first step that fails ends the pass with its error, and
// sync_to_helper decides whether to start over. The three lists and the receive carry the same
// attempt id, which marks them as belonging together.
Result<Stats> sync_attempt(remote::HelperCall& helper, const std::string& root_word, const repo::Repo& repo,
                           const SecretPolicy& policy, const std::optional<ReceiveOptions>& receive_options,
                           const std::optional<GitOverlay>& overlay, std::optional<EarlyListing> ahead) {
  // The copy step's own time holds its listing, wherever that was made.
  const auto listed_for = ahead ? ahead->took : std::chrono::steady_clock::duration{};
  const auto started = std::chrono::steady_clock::now() - listed_for;
  const auto since = (ahead ? ahead->began : std::chrono::system_clock::now()).time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  const std::uint64_t now = secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
  // One second is taken off so that files written in the second before the listing count as recent
  // too. With a listing at 1000 the limit is 999: a file of 999 is archived as 998, one of 998
  // keeps its time.
  ListingTime listing_time{now == 0 ? 0 : now - 1, std::nullopt};
  if (helper.keeps_subsecond_times()) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    listing_time.nsec = nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
  }

  auto listed = ahead ? std::move(ahead->listed) : list_local_files(repo.root, policy);
  if (!listed) return std::move(listed).error();
  LocalListing& listing = listed.value();
  std::vector<LocalEntry> entries = std::move(listing.entries);
  // The overlay's .git files join the work tree's, and the whole is sorted again because plan_sync
  // needs one sorted list. git does not list what lies inside .git, so the two sets do not
  // overlap.
  if (overlay) {
    entries.insert(entries.end(), overlay->entries.begin(), overlay->entries.end());
    std::sort(entries.begin(), entries.end(), [](const LocalEntry& a, const LocalEntry& b) { return a.path < b.path; });
  }

  const std::string seed = repo.id + "/" + repo.worktree_id;
  auto answer = helper.call(protocol::manifest(root_word, seed));
  if (!answer) return std::move(answer).error();
  // The generation comes from the same answer the plan is built on and goes back with the receive,
  // which ties the receive to that state of the seed.
  const std::string generation = manifest_generation(answer.value());
  const RemoteMap remote = parse_manifest(answer.value());
  SyncPlan plan = plan_sync(entries, remote);
  std::vector<std::size_t> retime;  // content equal, time stamp not

  if (!plan.check.empty()) {
    auto hashes = helper.call_with_input(protocol::hashes(root_word, seed),
                                         path_list(entries, plan.check));
    if (!hashes) return std::move(hashes).error();
    std::map<std::string, std::string> remote_hash;
    each_nul_record(hashes.value(), [&](std::string_view record) {
      if (auto parsed = parse_hash_record(record)) remote_hash.insert_or_assign(parsed->first, parsed->second);
    });
    std::size_t unchanged = 0;
    for (auto i : plan.check) {
      const LocalEntry& entry = entries[i];
      const auto there = remote_hash.find(entry.path);
      std::error_code error;
      // A file the helper gave no hash for, or one that cannot be read here, counts as changed and
      // is sent. `error` is not looked at, since a failure that lasts is reported when the file is
      // opened for the archive.
      const auto here = there == remote_hash.end()
                            ? std::nullopt
                            : sha256_file_hex(base_of(entry, repo.root, overlay) / entry.path, error);
      if (here && *here == there->second) {
        ++unchanged;
        retime.push_back(i);
      } else {
        // Added at the end, so `send` is no longer in path order. The changes list and the archive
        // both follow `send` and therefore agree with each other.
        plan.send.push_back(i);
      }
    }
    log::info(kSyncTarget, "content check of mtime-only changes",
              {{"checked", std::to_string(plan.check.size())}, {"unchanged", std::to_string(unchanged)}});
  }

  Stats stats;
  stats.files = entries.size();
  stats.sent = plan.send.size();
  for (auto i : plan.send) stats.bytes += entries[i].size;
  stats.deleted = plan.deletes.size();
  stats.kept_local = std::move(listing.kept_local);
  stats.behind_links = std::move(listing.behind_links);
  stats.unreadable = std::move(listing.unreadable);
  // Copied and not moved, because the lists and the archive below still read `entries`.
  stats.manifest.entries = entries;
  if (overlay) stats.git_overlay = overlay->dir;
  log::info(kSyncTarget, "sync plan", {{"stats", debug_form(stats)}, {"remote_files", std::to_string(remote.size())}});

  const std::string attempt = attempt_id();
  // Each list goes up in a call of its own and is skipped when empty, so a sync with nothing
  // changed costs the manifest and the receive alone.
  if (!plan.deletes.empty()) {
    const std::string list = nul_joined(plan.deletes);
    auto done = helper.call_with_input(protocol::deletions(root_word, seed, attempt), list);
    if (!done) return std::move(done).error();
  }
  if (!plan.send.empty()) {
    auto done = helper.call_with_input(protocol::changes(root_word, seed, attempt),
                                       path_list(entries, plan.send));
    if (!done) return std::move(done).error();
  }
  // Without the laptop's time the helper's copy would be compared by
  // content again on every sync until its bytes change. The bash script,
  // whose GNU tar keeps times below the second, is the one with the verb.
  if (!retime.empty() && helper.keeps_subsecond_times()) {
    auto done = helper.call_with_input(protocol::times(root_word, seed, attempt),
                                       time_list(entries, retime, listing_time));
    if (!done) return std::move(done).error();
  }

  const std::string meta = label_b64("seed", repo);
  const ReceiveOptions none;
  const ReceiveOptions& options = receive_options ? *receive_options : none;
  const Invocation receive = protocol::receive(
      {root_word, seed, meta, generation, options.run_id, options.work_meta_b64, options.keep, attempt,
       plan.send.empty()});
  // With no file to send the receive is told so and reads no archive: none
  // goes, not even its end.
  const remote::StreamWriter writer = [&](remote::ByteSink& sink) -> Result<void> {
    if (plan.send.empty()) return {};
    return write_tar_stream(sink, entries, plan.send, repo.root, overlay, listing_time);
  };
  auto received = helper.call_streaming(receive, writer);
  if (!received) return std::move(received).error();

  const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  log::info(kSyncTarget, "synced", {{"stats", debug_form(stats)}, {"elapsed", fmt::format("{:.3f}s", elapsed)}});
  return stats;
}

}  // namespace

std::error_code changed_while_syncing() {
  // Two error codes are equal only if they refer to the same category object, so all calls must
  // share this static one. outdated_listing depends on that comparison.
  static const ChangedCategory category;
  return {1, category};
}

std::string debug_form(const Stats& stats) {
  const auto overlay = base::shown(stats.git_overlay, [](const std::filesystem::path& path) {
    return nlohmann::json(utf8::lossy(path.string())).dump();
  });
  return fmt::format(
      "Stats {{ files: {}, sent: {}, bytes: {}, deleted: {}, kept_local: {}, behind_links: {}, manifest: "
      "Manifest({} files), git_overlay: {} }}",
      stats.files, stats.sent, stats.bytes, stats.deleted, list_debug(stats.kept_local),
      list_debug(stats.behind_links), stats.manifest.entries.size(), overlay);
}

// Reads 64 KiB at a time, so memory use does not grow with the file. A failed open or read sets
// `error` and gives nothing; on success `error` is left as it was. Unlike open_listed_file this
// follows links, as the hash only decides whether to send.
std::optional<std::string> sha256_file_hex(const std::filesystem::path& path, std::error_code& error) {
#ifdef _WIN32
  // Sharing in all three ways lets other programs go on writing, renaming or deleting the file
  // while it is read.
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  spawn::Fd fd(h == INVALID_HANDLE_VALUE ? spawn::kNoHandle : h);
#else
  spawn::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
#endif
  if (!fd.valid()) {
    error = fileio::last_error();
    return std::nullopt;
  }
  sha256::Hasher hasher;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const auto n = platform::read_plain(fd.get(), buffer);
    if (n < 0) {
      error = fileio::last_error();
      return std::nullopt;
    }
    if (n == 0) break;
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return hasher.hex();
}

// Opens first and checks afterwards, so that the checks and the size concern the very file that
// will be read, even if the path is replaced in between. An opened path that is no regular file,
// or is reached through a link, gives changed_while_syncing. `size` is set only on success.
std::optional<spawn::Fd> open_listed_file(const std::filesystem::path& root, std::string_view path,
                                          std::uint64_t& size, std::error_code& error) {
  const std::filesystem::path full = root / wide::path_from_utf8(path);
#ifdef _WIN32
  // The link itself is opened, never its target, so a path that became a
  // link is seen as one below.
  const HANDLE h = ::CreateFileW(full.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = fileio::last_error();
    return std::nullopt;
  }
  spawn::Fd fd(h);
  BY_HANDLE_FILE_INFORMATION held{};
  PrefixCache fresh;
  if (!::GetFileInformationByHandle(h, &held) || ::GetFileType(h) != FILE_TYPE_DISK ||
      (held.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      under_symlinked_dir(root, path, fresh)) {
    error = changed_while_syncing();
    return std::nullopt;
  }
  size = (static_cast<std::uint64_t>(held.nFileSizeHigh) << 32) | held.nFileSizeLow;
#else
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the S_ISREG test below
  // then refuses it.
  spawn::Fd fd(::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    // O_NOFOLLOW refuses a link with ELOOP: the path became one.
    error = errno == ELOOP ? changed_while_syncing() : std::error_code(errno, std::generic_category());
    return std::nullopt;
  }
  struct stat held{}, named{};
  // An empty cache makes the directories be looked at anew. O_NOFOLLOW guards the last component
  // only, so a directory that became a link since the listing has to be found this way.
  PrefixCache fresh;
  if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode) || ::lstat(full.c_str(), &named) != 0 ||
      S_ISLNK(named.st_mode) || under_symlinked_dir(root, path, fresh)) {
    error = changed_while_syncing();
    return std::nullopt;
  }
  size = static_cast<std::uint64_t>(held.st_size);
#endif
  return fd;
}

namespace {

// The archive's way to the helper, closed once Ctrl-C came: a large file
// stops mid-entry rather than going out whole. The flag alone is looked at
// here, on every piece; the signal still on its way is looked for at each
// entry (write_tar_stream).
class StopsAtInterrupt final : public remote::ByteSink {
 public:
  explicit StopsAtInterrupt(remote::ByteSink& to) : to_(to) {}
  std::error_code write(std::string_view bytes) override {
    if (platform::interrupted()) return std::make_error_code(std::errc::interrupted);
    return to_.write(bytes);
  }

 private:
  remote::ByteSink& to_;
};

}  // namespace

// Sends the chosen entries in the order of `send`. The first failure leaves the loop and is kept
// in `outcome`, so the caller learns of it although the archive is still closed properly. An
// interrupt returns at once instead.
Result<void> write_tar_stream(remote::ByteSink& sink, const std::vector<LocalEntry>& entries,
                              const std::vector<std::size_t>& send, const std::filesystem::path& root,
                              const std::optional<GitOverlay>& overlay, const ListingTime& listing) {
  StopsAtInterrupt guarded(sink);
  TarWriter tar(guarded);
  Result<void> outcome;
  // After Ctrl-C the archive stops where it is, without its end, and the
  // helper refuses it as cut.
  const Error stopped = Error::io("archive", "<tar>", std::make_error_code(std::errc::interrupted));
  for (auto i : send) {
    if (platform::interrupt_arrived()) return stopped;
    const LocalEntry& entry = entries[i];
    const std::filesystem::path& base = base_of(entry, root, overlay);
    const ArchivedTime time = archived_time(entry, listing);
    if (entry.link) {
      if (auto ec = tar.add_link(entry.path, *entry.link, time.secs, time.nsec)) {
        outcome = Error::io("archive", base / entry.path, ec);
        break;
      }
      continue;
    }
    std::error_code error;
    std::uint64_t size = 0;
    // The size of the opened file goes into the header, not the listed one, so a file that grew
    // after the listing is still sent up to its present length.
    auto fd = open_listed_file(base, entry.path, size, error);
    if (!fd) {
      outcome = Error::io("open", base / entry.path, error);
      break;
    }
    bool shrank = false;
    if (auto ec = tar.add_file(entry.path, entry.executable, size, time.secs, fd->get(), shrank, time.nsec)) {
      outcome = Error::io("archive", base / entry.path, ec);
      break;
    }
    // The stream is intact, but the zeros add_file put in are not the file's content, so the sync
    // must not pass as a success.
    if (shrank) {
      outcome = Error::io("archive", base / entry.path, changed_while_syncing());
      break;
    }
    killpoint::reach("archived");
  }
  // Asked again because Ctrl-C may have come during the last entry, or may be what made a write
  // fail. Going on to finish would let a cut archive look complete.
  if (platform::interrupt_arrived()) return stopped;
  // The stream ends well-formed even after a failed entry.
  if (auto ec = tar.finish(); ec && outcome) outcome = Error::io("finish archive", "<tar>", ec);
  return outcome;
}

// Base64 leaves no quotes, blanks or line breaks of the JSON in the text, which goes along as a
// value in the receive call.
std::string label_b64(std::string_view kind, const repo::Repo& repo) {
  const Seed label{std::string(kind), repo.name, repo.id, repo.root.string(), repo.client, state::now_unix_secs()};
  std::string json;
  label.to_json(json);
  return base64::encode(json);
}

namespace {

// The archive could not read a listed file as it was listed.
bool outdated_listing(const Error& error) {
  // The word "open" must stay the one write_tar_stream uses when a listed file cannot be opened,
  // for instance because it was removed. The other test catches a file that turned into something
  // else or shrank while it was read.
  const auto* io = error.get_if<Error::Io>();
  return io != nullptr && (io->action == "open" || io->source == changed_while_syncing());
}

}  // namespace

// Runs sync_attempt until it succeeds or fails for good, three passes at most. Another pass
// follows when the early listing proved outdated or the helper says the seed changed; other errors
// go straight to the caller. A pass lost to an outdated listing counts too, since `continue` also
// steps `attempt`.
Result<Stats> sync_to_helper(remote::HelperCall& helper, std::string_view remote_root, const repo::Repo& repo,
                             const SecretPolicy& policy, const std::optional<ReceiveOptions>& receive_options,
                             const std::optional<GitOverlay>& overlay, std::optional<EarlyListing> ahead) {
  const std::string root_word(remote_root);
  bool told = false;
  for (int attempt = 1;; ++attempt) {
    const bool listed_ahead = ahead.has_value();
    auto result = sync_attempt(helper, root_word, repo, policy, receive_options, overlay, std::move(ahead));
    // A moved-from optional still has a value. Without the reset the next pass would work from an
    // emptied listing instead of making its own, and `listed_ahead` would stay true.
    ahead.reset();
    // A listing made beside the pick is older than its own would be: a file
    // the user removed or rewrote since then is listed afresh, not a failure.
    if (!result && listed_ahead && outdated_listing(result.error())) {
      log::info(kSyncTarget, "a file changed after the listing made beside the pick; listing again",
                {{"error", result.error().fmt_display()}});
      continue;
    }
    if (result || attempt >= 3 || !protocol::seed_changed(result.error())) return result;
    const auto* changed = result.error().get_if<Error::Ssh>();
    log::info(kSyncTarget, "seed changed during sync; starting over",
              {{"attempt", std::to_string(attempt)}, {"message", changed->message}});
    // The user hears of it once; a second start over is the log's.
    if (!told) {
      remote::note(fmt::format("{}{}the helper's copy of this work tree changed while yarvo synced it; starting over",
                               changed->host, changed->host.empty() ? "" : ": "));
      told = true;
    }
  }
}

namespace {

// Host, repository and work tree all go into the name, so syncs to different seeds do not wait for
// each other. The host is lowered, and characters outside letters, digits, dot, dash and
// underscore become underscores, which makes it fit for a file name: "Me@Box:22" gives
// "me_box_22".
std::filesystem::path seed_lock_path(const std::filesystem::path& state_dir, std::string_view host,
                                     const repo::Repo& repo) {
  std::string name = "seed-";
  for (char c : host) {
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    const bool plain = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') || lower == '.' ||
                       lower == '-' || lower == '_';
    name += plain ? lower : '_';
  }
  name += "-" + repo.id + "-" + repo.worktree_id + ".lock";
  return state_dir / "sync-locks" / name;
}

std::filesystem::path stamp_path_of(const std::filesystem::path& lock_path) {
  std::filesystem::path stamp = lock_path;
  stamp += ".stamp";
  return stamp;
}

std::string read_stamp(const std::filesystem::path& path) {
  auto text = fileio::read_regular(path);
  if (!text) return {};
  std::string token = std::move(text).value();
  // Keeps the first line only. Without a newline, find gives npos and min keeps the whole text.
  token.resize(std::min(token.find('\n'), token.size()));
  return token;
}

}  // namespace

// Creates the lock directory if needed, then waits for the lock. Each error names the step that
// failed and its path. The open lock file moves into the returned object, which must be kept for
// as long as the seed is worked on.
Result<SeedLock> SeedLock::acquire(const std::filesystem::path& state_dir, std::string_view host,
                                   const repo::Repo& repo) {
  const std::filesystem::path path = seed_lock_path(state_dir, host, repo);
  const std::filesystem::path dir = path.parent_path();
  std::error_code error = fileio::create_private_dirs(dir);
  if (error) return Error::io("create", dir, error);
  fileio::LockFile file = fileio::LockFile::open(path, fileio::LockFile::Open::Create, error);
  if (!file.is_open()) return Error::io("open", path, error);
  if (auto locked = file.lock()) return Error::io("lock", path, locked);
  return SeedLock(std::move(file), stamp_path_of(path));
}

// Gives nothing both when another holder has the lock and when the directory or file cannot be
// made. The caller cannot tell these apart and has to do without the lock.
std::optional<SeedLock> SeedLock::try_acquire(const std::filesystem::path& state_dir, std::string_view host,
                                              const repo::Repo& repo) {
  const std::filesystem::path path = seed_lock_path(state_dir, host, repo);
  if (fileio::create_private_dirs(path.parent_path())) return std::nullopt;
  std::error_code error;
  fileio::LockFile file = fileio::LockFile::open(path, fileio::LockFile::Open::Create, error);
  if (!file.is_open() || !file.try_lock()) return std::nullopt;
  return SeedLock(std::move(file), stamp_path_of(path));
}

std::string SeedLock::stamp() const { return read_stamp(stamp_path_); }

// Reads the stamp without taking the lock, so it may change right afterwards. It serves to compare
// the stamp at two moments.
std::string SeedLock::stamp_of(const std::filesystem::path& state_dir, std::string_view host, const repo::Repo& repo) {
  return read_stamp(stamp_path_of(seed_lock_path(state_dir, host, repo)));
}

// A new random stamp makes a manifest fetched under the old one fail the comparison in
// PrefetchedManifest::call.
void SeedLock::restamp() const {
  if (auto written = state::write_atomic(stamp_path_, randid::random_id()); !written) {
    // The next early manifest then cannot be trusted by its stamp: remove
    // the stamp so that it never matches a stale one.
    std::error_code ignored;
    std::filesystem::remove(stamp_path_, ignored);
    log::warn(kSyncTarget, "cannot stamp the seed lock", {{"error", written.error().fmt_display()}});
  }
}

// Answers the first matching manifest request from the one fetched early, provided that fetch
// succeeded and the stamp noted with it equals the present one; a differing stamp means the seed
// was synced in between. Other requests, and an early answer that does not qualify, go on to
// `inner_`, except that an early timeout is returned as the result.
Result<std::string> PrefetchedManifest::call(const Invocation& invocation) {
  if (!taken_ && invocation.program == manifest_.program && invocation.args == manifest_.args) {
    // Set before the early answer is examined, so it is tried once at most. When a sync starts
    // over because the seed changed, its second manifest request must reach the helper.
    taken_ = true;
    if (auto early = take_()) {
      if (early->answer && early->stamp == stamp_now_()) {
        used_ = true;
        log::debug(kSyncTarget, "manifest fetched beside the host pick is used", {});
        return std::move(early->answer).value();
      }
      // It waited on this host as long as a manifest may: asking again would
      // only wait as long once more.
      if (!early->answer && remote::ran_out_of_time(early->answer.error())) return std::move(early->answer).error();
    }
  }
  return inner_.call(invocation);
}

}  // namespace yarvo::sync
