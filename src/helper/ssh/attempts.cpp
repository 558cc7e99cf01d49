/*
 * Keeps a JSON ledger of refused logins per host and decides from it whether another attempt has
 * to wait. The free functions look up one process-wide path and build a LedgerFile from it for
 * each call; without a path they hold nothing back, store nothing and count zero. A LedgerFile
 * keeps no entries in memory: a check or a count loads the file without a lock, while a record
 * loads, prunes, appends and replaces it under RecordLock.
 */
#include "helper/ssh/attempts.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/fileio.hpp"
#include "base/jsonstrict.hpp"
#include "base/lockfile.hpp"
#include "base/utf8.hpp"
#include "cli/log.hpp"
#include "config/state.hpp"

namespace yarvo::ssh::attempts {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "yarvo::ssh::attempts";
constexpr std::uint64_t kMaxRecent = 3;
constexpr std::uint64_t kMaxRecentAutomatic = 1;

// Lowers ASCII letters alone, so the result does not depend on the locale and other bytes pass
// through unchanged. Lookups and records both build their key here, so "Web1" and "web1" share one
// list of failures.
std::string host_key(std::string_view host) {
  std::string key(host);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

// An entry dated after `now`, as after the clock was set back, gets age 0 and counts as recent;
// the plain unsigned subtraction would wrap to a huge age and drop it. With a window of 600, an
// age of 599 is recent and 600 is not.
bool is_recent(const Entry& entry, std::uint64_t now) {
  const std::uint64_t age = entry.at > now ? 0 : now - entry.at;
  return age < kWindowSecs;
}

// The pointer leads into `ledger`, so it is valid only while that object lives and the host's list
// stays in place. Null means the host has no list, which count_recent takes as zero failures.
const std::vector<Entry>* entries_of(const Ledger& ledger, std::string_view host) {
  auto it = ledger.hosts.find(host_key(host));
  return it == ledger.hosts.end() ? nullptr : &it->second;
}

std::uint64_t count_recent(const std::vector<Entry>* entries, std::uint64_t now) {
  std::uint64_t n = 0;
  if (entries) {
    for (const auto& e : *entries) n += is_recent(e, now) ? 1 : 0;
  }
  return n;
}

Entry read_entry(const jsonstrict::Value& value) {
  static constexpr std::string_view keys[] = {"at", "user"};
  static constexpr bool required[] = {true, true};
  Entry entry;
  // `field` is the position in `keys`, so reordering the names means changing this callback too.
  jsonstrict::read_record(value, {"struct Entry", keys, required, required}, [&](std::size_t field, const jsonstrict::Value& v) {
    if (field == 0) entry.at = jsonstrict::read_u64(v);
    else entry.user = jsonstrict::read_bool(v);
  });
  return entry;
}

// Serialises read-change-replace of the ledger: a mutex within the process
// and flock on a lock file beside the ledger between processes (the ledger
// itself is replaced by a rename, so it cannot carry a lock).
class RecordLock {
 public:
  explicit RecordLock(const fs::path& ledger) : guard_(mutex()) {
    std::error_code ec;
    // The lock file lies in the ledger's directory, which may not exist before the first record.
    if (ledger.has_parent_path()) ec = fileio::create_private_dirs(ledger.parent_path());
    fs::path lock_path = ledger;
    lock_path += ".lock";
    // When the file cannot be opened or locked, the record goes ahead unserialised.
    file_ = fileio::LockFile::open(lock_path, fileio::LockFile::Open::Create, ec);
    if (file_.is_open()) (void)file_.lock();
  }

 private:
  // One mutex serves every ledger in the process, whatever its path; a function-local static is
  // built once, even when threads race to the first call.
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  // Declared before file_, so the mutex is taken before the lock file is opened and is let go only
  // after file_ has been destroyed.
  std::lock_guard<std::mutex> guard_;
  fileio::LockFile file_;
};

struct Location {
  std::mutex mutex;
  std::optional<fs::path> path;
};

Location& process_location() {
  static Location location;
  return location;
}

// location() copies the path under its mutex and releases it, so the file work that follows does
// not block other threads asking for the path.
std::optional<LedgerFile> process_ledger() {
  auto path = location();
  if (!path) return std::nullopt;
  return LedgerFile(*path);
}

}  // namespace

std::string_view debug_name(LoginOrigin origin) { return origin == LoginOrigin::User ? "User" : "Automatic"; }

std::string hold_back_message(std::uint64_t retry_in_secs) {
  // Rounds up without adding to the input first, which could overflow: 61 gives 1 + 1 = 2, 120
  // gives 2, and 0 is raised to 1 below.
  std::uint64_t minutes = retry_in_secs / 60 + (retry_in_secs % 60 != 0 ? 1 : 0);
  if (minutes < 1) minutes = 1;
  return "yarvo is holding back: too many failed logins to this host in the last " +
         std::to_string(kWindowSecs / 60) +
         " minutes (more could get this machine banned by fail2ban); retry in about " + std::to_string(minutes) +
         " minute(s)";
}

std::string HoldBack::display() const { return hold_back_message(retry_in_secs); }

Ledger load_ledger(const fs::path& path) {
  Ledger ledger;
  auto text = fileio::read_regular(path);
  if (!text) {
    // A missing file is the normal state before the first failure, so it brings no warning.
    if (!journal::is_not_found(text.error())) {
      log::warn(kTarget, "login ledger unreadable; starting empty",
                {{"path", utf8::from_path(path)}, {"error", text.error().message()}});
    }
    return ledger;
  }
  if (!utf8::is_valid(text.value())) return ledger;
  auto error = jsonstrict::read(text.value(), [&](const jsonstrict::Value& value) {
    static constexpr std::string_view keys[] = {"hosts"};
    static constexpr bool required[] = {true};
    jsonstrict::read_record(value, {"struct Ledger", keys, required, required}, [&](std::size_t, const jsonstrict::Value& v) {
      ledger.hosts = jsonstrict::read_map(v, [](const jsonstrict::Value& list) {
        return jsonstrict::read_list(list, read_entry);
      });
    });
  });
  if (error) {
    log::warn(kTarget, "login ledger unreadable; starting empty",
              {{"path", utf8::from_path(path)}, {"error", error->text()}});
    // A new ledger is returned so that nothing the callback may have stored before the error gets
    // out.
    return Ledger{};
  }
  return ledger;
}

std::optional<std::string> encode_ledger(const Ledger& ledger) {
  nlohmann::ordered_json hosts = nlohmann::ordered_json::object();
  for (const auto& [key, entries] : ledger.hosts) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& e : entries) {
      nlohmann::ordered_json entry;
      entry["at"] = e.at;
      entry["user"] = e.user;
      list.push_back(std::move(entry));
    }
    hosts[key] = std::move(list);
  }
  nlohmann::ordered_json doc;
  doc["hosts"] = std::move(hosts);
  // dump() throws on a string that is not valid UTF-8, and a host key comes from the caller
  // unchecked.
  try {
    return doc.dump();
  } catch (const nlohmann::json::exception& e) {
    log::warn(kTarget, "cannot encode the login ledger", {{"error", jsonstrict::library_message(e.what())}});
    return std::nullopt;
  }
}

LedgerFile::LedgerFile(fs::path path, Clock clock) : path_(std::move(path)), clock_(std::move(clock)) {}

std::uint64_t LedgerFile::now() const { return clock_ ? clock_() : state::now_unix_secs(); }

std::optional<HoldBack> LedgerFile::check_hold_back(std::string_view host, LoginOrigin origin) const {
  const Ledger ledger = load_ledger(path_);
  // The time is read once, so all entries are measured against the same moment.
  const std::uint64_t t = now();
  const auto* entries = entries_of(ledger, host);
  std::uint64_t recent = 0, automatic = 0;
  std::optional<std::uint64_t> oldest;
  if (entries) {
    for (const auto& e : *entries) {
      if (!is_recent(e, t)) continue;
      ++recent;
      if (!e.user) ++automatic;
      if (!oldest || e.at < *oldest) oldest = e.at;
    }
  }
  // Two automatic failures stop a further automatic attempt while the user may still try; four
  // recent failures of either kind stop both.
  if (recent <= kMaxRecent && (origin == LoginOrigin::User || automatic <= kMaxRecentAutomatic)) return std::nullopt;
  // With failures at 1000, 1100, 1200 and 1300 and t = 1400, the oldest leaves at 1600, so the
  // wait is 200 seconds.
  const std::uint64_t until = oldest ? *oldest + kWindowSecs : t + kWindowSecs;
  HoldBack hold{until > t ? until - t : 0};
  // Each caller tells the user in its own status line; the event is for -v.
  log::info(kTarget, "login attempt held back",
            {{"host", std::string(host)},
             {"origin", std::string(debug_name(origin))},
             {"retry_in_secs", std::to_string(hold.retry_in_secs)}});
  return hold;
}

void LedgerFile::record_failure(std::string_view host, LoginOrigin origin) const {
  // Must come before the load: two records that both read the old file would each write back a
  // list lacking the other's entry.
  RecordLock lock(path_);
  Ledger ledger = load_ledger(path_);
  const std::uint64_t t = now();
  // Creates an empty list for a host not seen before. Pruning below touches this host's list
  // alone; other hosts keep their old entries, which is_recent skips when they are counted.
  auto& entries = ledger.hosts[host_key(host)];
  std::erase_if(entries, [&](const Entry& e) { return !is_recent(e, t); });
  entries.push_back(Entry{t, origin == LoginOrigin::User});
  log::info(kTarget, "failed login recorded",
            {{"host", std::string(host)},
             {"origin", std::string(debug_name(origin))},
             {"recent", std::to_string(count_recent(&entries, now()))}});
  auto text = encode_ledger(ledger);
  // Leaves the file on disk as it was; this failure is not lost in silence, since encode_ledger
  // has logged it.
  if (!text) return;
  auto written = state::write_atomic(path_, *text);
  if (!written) log::warn(kTarget, "cannot save the login ledger", {{"error", written.error().fmt_display()}});
}

std::uint64_t LedgerFile::recent_failures(std::string_view host) const {
  const Ledger ledger = load_ledger(path_);
  return count_recent(entries_of(ledger, host), now());
}

void init(const fs::path& state_dir) {
  auto& loc = process_location();
  std::lock_guard guard(loc.mutex);
  if (!loc.path) loc.path = state_dir / "auth-failures.json";
}

// Returns a copy, so the caller can use the path after the mutex is released.
std::optional<fs::path> location() {
  auto& loc = process_location();
  std::lock_guard guard(loc.mutex);
  return loc.path;
}

std::optional<HoldBack> check_hold_back(std::string_view host, LoginOrigin origin) {
  auto ledger = process_ledger();
  return ledger ? ledger->check_hold_back(host, origin) : std::nullopt;
}

void record_failure(std::string_view host, LoginOrigin origin) {
  if (auto ledger = process_ledger()) ledger->record_failure(host, origin);
}

std::uint64_t recent_failures(std::string_view host) {
  auto ledger = process_ledger();
  return ledger ? ledger->recent_failures(host) : 0;
}

}  // namespace yarvo::ssh::attempts
