/*
 * Lets processes on one machine share hosts through files in a single folder, where a held file
 * lock shows that a file's owner still lives. A run creates either a claim naming its host or a
 * ticket marking its place, and locks it at once; further facts go into side files with the same
 * stem and another extension. A scan walks the folder, tests the locks, deletes what dead owners
 * left, and returns pending claims per host and the waiters in id order. Nothing is kept in shared
 * memory, so what one process wants others to know must be on disk.
 */
#include "pool/queue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <set>

#include "base/fileio.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "config/config.hpp"
#include "cli/log.hpp"
#include "config/state.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace yarvo::queue {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "yarvo::queue";

// A file younger than this may not be locked by its creator yet.
constexpr std::chrono::nanoseconds kYoung{2'000'000'000};

// Release, reaping and the orphan check in scan all work from these two lists. A new kind of side
// file must be added to its list, or nothing here would remove it once its owner is gone.
const std::vector<std::string_view> kClaimSides{"started", "repo"};
const std::vector<std::string_view> kTicketSides{"eligible", "ready", "overtaken"};

// Atomic because threads of one process may create ids at the same moment; the count alone tells
// apart two ids with equal time stamp and process id.
std::atomic<std::uint32_t> id_counter{0};

std::uint64_t process_id() {
#ifdef _WIN32
  return ::GetCurrentProcessId();
#else
  return static_cast<std::uint64_t>(::getpid());
#endif
}

// Reads the calling thread's last system error, so it must run straight after the failed call,
// before another call can overwrite the value.
std::error_code last_error() {
#ifdef _WIN32
  return {static_cast<int>(::GetLastError()), std::system_category()};
#else
  return {errno, std::system_category()};
#endif
}

// Swaps only the last extension, so a host name with dots survives: "c-1-2-3-a.b.claim" with
// "repo" gives "c-1-2-3-a.b.repo".
fs::path with_extension(const fs::path& path, std::string_view extension) {
  fs::path out = path;
  out.replace_extension(std::string(extension));
  return out;
}

// Time since the file's last modification; nothing when the metadata cannot
// be read. A modification time in the future gives a negative age.
std::optional<std::chrono::nanoseconds> age_of(const fs::path& path) {
  std::error_code ec;
  const auto modified = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  // The current time comes from the file clock itself, since its epoch need not be that of
  // system_clock.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(fs::file_time_type::clock::now() - modified);
}

// Neither from the future nor under two seconds old, in the units the
// modification time is kept in on Windows (100 ns).
bool old_enough(std::chrono::nanoseconds age) {
  if (age < std::chrono::nanoseconds::zero()) return false;
  // The division drops the part below 100 ns: 1,999,999,999 ns gives 19,999,999 and is too young,
  // while exactly 2,000,000,000 ns gives 20,000,000 and passes.
  return age.count() / 100 > 19'999'999;
}

// Errors are dropped. A side file that could not be removed is met again by remove_orphan in a
// later scan, once its owner file is gone.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// The owner file goes first. Were a claim's "started" file removed before the claim, a scan in
// between would take the claim for one that has not started and count it as pending.
void remove_with_sides(const fs::path& path, const std::vector<std::string_view>& sides) {
  remove_quietly(path);
  for (auto side : sides) remove_quietly(with_extension(path, side));
}

// The name split at its last "."; no extension for a name without one, or
// whose only "." is its first character.
std::optional<std::pair<std::string, std::string>> split_name(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return std::make_pair(name.substr(0, dot), name.substr(dot + 1));
}

// The stem of the file a side file was being written for, when NAME is the
// temporary name of such a write ("STEM.tmp.PID.N"): its writer was stopped
// between writing and renaming it.
std::optional<std::string> temporary_of(std::string_view name) {
  const auto digits = [](std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
  };
  // Parsed from the right, because the stem may hold dots of its own: in "w-8.tmp.42.7" the last
  // dot gives "7", the one before it "42", and what is left must end in ".tmp", which yields
  // "w-8".
  const std::size_t last = name.rfind('.');
  if (last == std::string_view::npos || !digits(name.substr(last + 1))) return std::nullopt;
  const std::size_t pid = name.rfind('.', last - 1);
  if (pid == std::string_view::npos || !digits(name.substr(pid + 1, last - pid - 1))) return std::nullopt;
  constexpr std::string_view kTmp = ".tmp";
  if (pid < kTmp.size() || name.substr(pid - kTmp.size(), kTmp.size()) != kTmp) return std::nullopt;
  return std::string(name.substr(0, pid - kTmp.size()));
}

// Everything after the fourth "-" of a claim's stem, lower-cased.
std::optional<std::string> claim_host_of(std::string_view stem) {
  // Skips the "c", the time stamp, the process id and the counter. Hyphens after the fourth belong
  // to the host: "c-17-42-000003-Build-Box" gives "build-box". Only ASCII letters are lowered, and
  // the result is the key of the maps in QueueScan.
  std::size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    pos = stem.find('-', pos);
    if (pos == std::string_view::npos) return std::nullopt;
    ++pos;
  }
  std::string host(stem.substr(pos));
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return host;
}

// Turns each kind of read failure into nothing, so callers cannot tell a missing side file from an
// unreadable one.
std::optional<std::string> read_text(const fs::path& path) {
  auto text = fileio::read_regular(path);
  if (!text) return std::nullopt;
  return std::move(text).value();
}

// Whether a claim still counts against its host: not started, or started
// within the window. A started file from the future does not count.
bool claim_pending(const fs::path& claim, std::chrono::nanoseconds window) {
  // With a window of 10 s, a run started 4 s ago still counts and one started exactly 10 s ago
  // does not. A started file whose time cannot be read is treated like a missing one, so the claim
  // counts.
  const auto age = age_of(with_extension(claim, "started"));
  if (!age) return true;
  return *age >= std::chrono::nanoseconds::zero() && *age < window;
}

std::string join_lines(const std::vector<std::string>& hosts) {
  std::string out;
  for (const auto& host : hosts) {
    if (!out.empty()) out += '\n';
    out += host;
  }
  return out;
}

// Called before a claim or ticket is created, so the folder need not exist beforehand.
Result<fs::path> make_dir(const Queue& queue) {
  if (const auto ec = fileio::create_private_dirs(queue.dir)) return Error::io("create", queue.dir, ec);
  return queue.dir;
}

// A side file whose claim or ticket is gone and that is old enough not to
// belong to one being created is left over (a pass recorded just after its
// waiter left, say): nobody else would ever remove it.
void remove_orphan(const fs::path& path, const fs::path& primary) {
  std::error_code ec;
  // When the existence check itself fails, the side file stays: it is removed only if its owner is
  // known to be gone.
  if (fs::exists(primary, ec) || ec) return;
  const auto age = age_of(path);
  if (!age || !old_enough(*age)) return;
  log::info(kTarget, "removing a queue side file whose owner is gone", {log::text("path", utf8::from_path(path))});
  remove_quietly(path);
}

}  // namespace

Queue open_queue(const fs::path& state_dir) { return Queue{state_dir / "queue"}; }

// The stamp is zero-padded to 20 digits, the longest a 64-bit number can be, so comparing ids as
// text compares their times. The process id is not padded and matters only between equal stamps. A
// clock before 1970 gives stamp 0.
std::string new_id() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::uint64_t stamp = nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
  const std::uint32_t count = id_counter.fetch_add(1);
  return fmt::format("{:020}-{}-{:06}", stamp, process_id(), count);
}

// Opening and locking are two steps, and between them the file exists without a lock. reap_if_dead
// allows for that gap by sparing files under two seconds old.
Result<LockedFile> open_locked(const fs::path& path) {
  std::error_code error;
  LockedFile file = LockedFile::open(path, LockedFile::Open::Truncate, error);
  if (!file.is_open()) return Error::io("create", path, error);
  // Waits instead of failing, because a scan in another process may hold this lock for a moment
  // while it tests whether the owner is alive.
  if (auto locked = file.lock()) return Error::io("lock", path, locked);
  return file;
}

HostClaim::~HostClaim() { release_claim(*this); }

// The claim held so far is released before the new one moves in; otherwise its files would stay
// although no object refers to them. The self check keeps an object from releasing the very claim
// it is to keep.
HostClaim& HostClaim::operator=(HostClaim&& other) noexcept {
  if (this != &other) {
    release_claim(*this);
    path_ = std::move(other.path_);
    host_ = std::move(other.host_);
    file_ = std::move(other.file_);
    other.path_.clear();
  }
  return *this;
}

QueueTicket::~QueueTicket() { release_ticket(*this); }

// Works like the claim's assignment: the old ticket leaves the queue first, and then this object
// takes over the other's path, id and lock.
QueueTicket& QueueTicket::operator=(QueueTicket&& other) noexcept {
  if (this != &other) {
    release_ticket(*this);
    path_ = std::move(other.path_);
    id_ = std::move(other.id_);
    file_ = std::move(other.file_);
    other.path_.clear();
  }
  return *this;
}

void release_claim(HostClaim& claim) {
  // The open handle, not the path, decides whether anything is held, which makes a second call do
  // nothing.
  if (!claim.file_.is_open()) return;
  remove_with_sides(claim.path_, kClaimSides);
  claim.file_.close();
}

void release_ticket(QueueTicket& ticket) {
  if (!ticket.file_.is_open()) return;
  // The files are removed while the lock is still held, so a scan that opens the ticket meanwhile
  // finds it locked and does not start reaping it as well.
  remove_with_sides(ticket.path_, kTicketSides);
  log::debug(kTarget, "queue ticket released", {log::text("id", ticket.id_)});
  ticket.file_.close();
}

// The host name goes into the file name as given; scan lowers its case when it reads it back. The
// claim is locked before its repo file is written, so the side file never exists without an owner
// file to belong to.
Result<HostClaim> claim_host(const Queue& queue, std::string_view host, const std::optional<std::string>& repo_id) {
  auto dir = make_dir(queue);
  if (!dir) return std::move(dir).error();
  fs::path path = queue.dir / fmt::format("c-{}-{}.claim", new_id(), host);
  auto file = open_locked(path);
  if (!file) return std::move(file).error();
  if (repo_id) {
    if (auto written = state::write_atomic(with_extension(path, "repo"), *repo_id); !written) {
      // The claim file stays, unlocked, for a later scan to reap.
      return std::move(written).error();
    }
  }
  log::debug(kTarget, "host claimed", {log::text("host", std::string(host)), log::text("repo_id", repo_id.value_or(""))});
  return HostClaim(std::move(path), std::string(host), std::move(file).value());
}

// The id serves as both the file name and the place in line: scan orders waiters by it, and
// record_pass rebuilds the path from it.
Result<QueueTicket> take_ticket(const Queue& queue) {
  auto dir = make_dir(queue);
  if (!dir) return std::move(dir).error();
  std::string id = new_id();
  fs::path path = queue.dir / fmt::format("w-{}.ticket", id);
  auto file = open_locked(path);
  if (!file) return std::move(file).error();
  log::debug(kTarget, "queue ticket taken", {log::text("id", id)});
  return QueueTicket(std::move(path), std::move(id), std::move(file).value());
}

bool reap_if_dead(const fs::path& path, const std::vector<std::string_view>& side_extensions) {
  std::error_code unopened;
  LockedFile probe = LockedFile::open(path, LockedFile::Open::Existing, unopened);
  // A file that cannot be opened is reported as not alive but is left in place.
  if (!probe.is_open()) return false;
  // A lock that cannot be taken counts as held by a living owner.
  if (!probe.try_lock()) return true;
  const auto age = age_of(path);
  // The lock was free, yet a young file may belong to a process that has created it and not locked
  // it yet, so it still passes for alive. The same holds when its age is unknown.
  if (!age || !old_enough(*age)) return true;
  log::info(kTarget, "removing a queue file whose owner died", {log::text("path", utf8::from_path(path))});
  remove_with_sides(path, side_extensions);
  return false;
}

// An unreadable folder gives an empty result, the same as an empty queue. Owner files are judged
// during the walk; side files are only collected, and judged after it.
QueueScan scan(const Queue& queue, const QueueTicket* ticket) {
  QueueScan out;
  std::error_code ec;
  fs::directory_iterator it(queue.dir, ec);
  if (ec) return out;
  std::vector<std::pair<std::string, fs::path>> tickets;
  std::vector<std::pair<fs::path, fs::path>> sides;  // side file, its owner
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    if (const auto written_for = temporary_of(name)) {
      // A claim's stem starts with "c-", a ticket's with "w-".
      if (written_for->starts_with("w-")) sides.emplace_back(path, queue.dir / (*written_for + ".ticket"));
      else if (written_for->starts_with("c-")) sides.emplace_back(path, queue.dir / (*written_for + ".claim"));
      continue;
    }
    auto parts = split_name(name);
    // Names without an extension or with a stem that is not UTF-8 are passed over and never
    // removed.
    if (!parts || !utf8::is_valid(parts->first)) continue;
    const auto& [stem, extension] = *parts;
    if (extension == "claim") {
      if (!reap_if_dead(path, kClaimSides)) continue;
      if (!claim_pending(path, queue.started_window)) continue;
      auto host = claim_host_of(stem);
      if (!host) continue;
      // The repo file is optional and written after the claim, so a host can have more pending
      // claims than repository ids.
      if (auto repo = read_text(with_extension(path, "repo"))) out.pending_repos[*host].push_back(std::move(*repo));
      ++out.pending[*host];
    } else if (extension == "ticket") {
      if (!stem.starts_with("w-")) continue;
      std::string id = stem.substr(2);
      // Skips the caller's own ticket and those behind it before their locks are tested. Dead
      // tickets further back are therefore left for a scan without a ticket or with a later one.
      if (ticket != nullptr && !(id < ticket->id())) continue;
      if (!reap_if_dead(path, kTicketSides)) continue;
      tickets.emplace_back(std::move(id), path);
    } else if (std::ranges::find(kClaimSides, extension) != kClaimSides.end()) {
      sides.emplace_back(path, with_extension(path, "claim"));
    } else if (std::ranges::find(kTicketSides, extension) != kTicketSides.end()) {
      sides.emplace_back(path, with_extension(path, "ticket"));
    }
  }
  // The owner is looked up again here, after the walk, so side files already removed along with a
  // dead owner need no special handling.
  for (const auto& [path, owner] : sides) remove_orphan(path, owner);
  std::ranges::sort(tickets);
  for (const auto& [id, path] : tickets) {
    // The waiter may leave between the walk and these reads. Its lists are then absent and its
    // passes 0, and pass_unfit_waiters skips such an entry.
    out.waiters.push_back(
        QueueWaiter{id, read_lines(path, "eligible"), read_lines(path, "ready"), read_overtaken(path)});
  }
  return out;
}

std::optional<std::vector<std::string>> read_lines(const fs::path& path, std::string_view extension) {
  auto text = read_text(with_extension(path, extension));
  if (!text || !utf8::is_valid(*text)) return std::nullopt;
  std::vector<std::string> lines;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A carriage return is dropped only in front of a line feed: "a\r\nb\r" gives "a" and "b\r".
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return lines;
}

std::uint32_t read_overtaken(const fs::path& ticket_path) {
  auto text = read_text(with_extension(ticket_path, "overtaken"));
  if (!text || !utf8::is_valid(*text)) return 0;
  std::string_view digits = utf8::trim_white_space(*text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value cannot overflow: 4294967295 is accepted, and
    // 4294967296 counts as not a number and gives 0.
    if (value > UINT32_MAX) return 0;
  }
  return static_cast<std::uint32_t>(value);
}

// An empty host list writes an empty file, which reads back as an empty list and not as absent:
// the waiter has answered, and no host suits it.
Result<void> write_eligible(const QueueTicket& ticket, const std::vector<std::string>& hosts) {
  return state::write_atomic(with_extension(ticket.path(), "eligible"), join_lines(hosts));
}

Result<void> write_ready(const QueueTicket& ticket, const std::vector<std::string>& hosts) {
  return state::write_atomic(with_extension(ticket.path(), "ready"), join_lines(hosts));
}

// What counts is the file's modification time, from which claim_pending measures the window; the
// content is not read. If no file comes about, the claim stays pending until it is released.
void mark_claim_started(const HostClaim& claim) {
  const fs::path path = with_extension(claim.path(), "started");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out << '1';
  // Closed by hand because buffered output may fail only when it is flushed, and the destructor
  // would hide that.
  if (out) out.close();
  if (!out) {
    const Error error = Error::io("write", path, last_error());
    log::warn(kTarget, "cannot mark the claim started",
              {log::text("error", error.fmt_display()), log::text("host", claim.host())});
  }
}

std::uint32_t record_pass(const Queue& queue, std::string_view waiter_id) {
  const fs::path ticket = queue.dir / fmt::format("w-{}.ticket", waiter_id);
  const std::uint32_t current = read_overtaken(ticket);
  // Stays at the largest value, since wrapping to 0 would make a waiter passed many times look
  // like one never passed.
  const std::uint32_t count = current == UINT32_MAX ? current : current + 1;
  if (auto written = state::write_atomic(with_extension(ticket, "overtaken"), std::to_string(count)); !written) {
    log::warn(kTarget, "cannot record the pass",
              {log::text("error", written.error().fmt_display()), log::text("id", std::string(waiter_id))});
  }
  return count;
}

void pass_unfit_waiters(const std::vector<QueueWaiter>& waiters, const Queue& queue, std::string_view host) {
  const auto listed = [&](const std::vector<std::string>& names) {
    return std::ranges::any_of(names, [&](const std::string& name) { return text::names_equal(name, host); });
  };
  for (const auto& waiter : waiters) {
    // Passes 0, 1 and 2 are let through, so a waiter can reach 3 and is left alone from then on.
    // The number is the one read by the scan, not read afresh here.
    if (!waiter.eligible || !listed(*waiter.eligible) || waiter.overtaken > 2) continue;
    // A waiter that has not published a ready list yet is not passed, as it is unknown whether the
    // host would fit it.
    if (!waiter.ready || listed(*waiter.ready)) continue;
    const std::uint32_t count = record_pass(queue, waiter.id);
    log::info(kTarget, "a waiter that cannot fit was passed",
              {log::text("waiter", waiter.id), log::text("host", std::string(host)), {"overtaken", std::to_string(count)}});
  }
}

}  // namespace yarvo::queue
