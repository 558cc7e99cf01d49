#pragma once
// The run queue: small files in the state directory's `queue` folder through
// which the tool's processes on this machine share the pool. A process that
// chose a host holds a claim file for it until its run ends; a process that
// waits holds a ticket file and publishes beside it which hosts it could use
// and which are ready for it. Every claim and ticket is locked by its owner
// for as long as it is held, so a file whose owner died can be told apart and
// removed.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/lockfile.hpp"
#include "error/error.hpp"

namespace yarvo::queue {

struct Queue {
  std::filesystem::path dir;
  // How long after its run started a claim still counts as pending: until
  // then the host's own probe may not report the job yet.
  std::chrono::nanoseconds started_window = std::chrono::seconds(10);
};

// The queue under the state directory. Touches no file.
Queue open_queue(const std::filesystem::path& state_dir);

// "{nanoseconds:020}-{pid}-{counter:06}": unique within the process, and in
// byte order of creation across processes.
std::string new_id();

// A queue file's handle, holding the file's exclusive lock until it is
// closed; never inherited by children: an ssh child holding it would keep
// a dead run's file alive.
using LockedFile = fileio::LockFile;

// Creates (or empties) the file and waits for its exclusive lock. Io "create"
// or "lock" with the path.
Result<LockedFile> open_locked(const std::filesystem::path& path);

// A host held for one run; released (files removed, then the lock ended)
// when dropped.
class HostClaim {
 public:
  HostClaim(std::filesystem::path path, std::string host, LockedFile file)
      : path_(std::move(path)), host_(std::move(host)), file_(std::move(file)) {}
  ~HostClaim();
  HostClaim(HostClaim&&) noexcept = default;
  HostClaim& operator=(HostClaim&& other) noexcept;
  HostClaim(const HostClaim&) = delete;
  HostClaim& operator=(const HostClaim&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The host name exactly as the caller passed it.
  const std::string& host() const { return host_; }

  friend void release_claim(HostClaim& claim);

 private:
  std::filesystem::path path_;
  std::string host_;
  LockedFile file_;
};

// A waiting run's place in the queue; released when dropped.
class QueueTicket {
 public:
  QueueTicket(std::filesystem::path path, std::string id, LockedFile file)
      : path_(std::move(path)), id_(std::move(id)), file_(std::move(file)) {}
  ~QueueTicket();
  QueueTicket(QueueTicket&&) noexcept = default;
  QueueTicket& operator=(QueueTicket&& other) noexcept;
  QueueTicket(const QueueTicket&) = delete;
  QueueTicket& operator=(const QueueTicket&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const std::string& id() const { return id_; }

  friend void release_ticket(QueueTicket& ticket);

 private:
  std::filesystem::path path_;
  std::string id_;
  LockedFile file_;
};

// Removes the files, then closes the handle. Idempotent; run by the
// destructors.
void release_claim(HostClaim& claim);
void release_ticket(QueueTicket& ticket);

// Creates and locks "c-ID-HOST.claim", and its repo side file when a
// repository id is given.
Result<HostClaim> claim_host(const Queue& queue, std::string_view host, const std::optional<std::string>& repo_id);

// Creates and locks "w-ID.ticket".
Result<QueueTicket> take_ticket(const Queue& queue);

struct QueueWaiter {
  std::string id;
  std::optional<std::vector<std::string>> eligible;
  std::optional<std::vector<std::string>> ready;
  std::uint32_t overtaken = 0;
};

struct QueueScan {
  // Live waiters sorted by id (with a ticket: only those ahead of it).
  std::vector<QueueWaiter> waiters;
  // Lower-cased host name to the number of pending claims on it.
  std::map<std::string, std::uint32_t> pending;
  // Lower-cased host name to the repository ids of its pending claims.
  std::map<std::string, std::vector<std::string>> pending_repos;
};

// Reads the queue, removing the files of dead owners on the way, and side
// files whose claim or ticket is gone. Never fails.
QueueScan scan(const Queue& queue, const QueueTicket* ticket);

// Whether the file's owner is alive. A dead owner's file is removed with its
// side files (same name, each of `side_extensions`).
bool reap_if_dead(const std::filesystem::path& path, const std::vector<std::string_view>& side_extensions);

// The side file's lines: absent when missing or unreadable, empty for an
// empty file; a final line feed makes no empty last line.
std::optional<std::vector<std::string>> read_lines(const std::filesystem::path& path, std::string_view extension);

// The ticket's recorded passes; 0 when missing, unreadable or not a number.
std::uint32_t read_overtaken(const std::filesystem::path& ticket_path);

// Replace the ticket's eligible or ready side file: names joined by line
// feeds, no final one.
Result<void> write_eligible(const QueueTicket& ticket, const std::vector<std::string>& hosts);
Result<void> write_ready(const QueueTicket& ticket, const std::vector<std::string>& hosts);

// Marks that the claim's run started; failures are only logged.
void mark_claim_started(const HostClaim& claim);

// Adds one to a waiter's passes and gives the new count; failures are only
// logged.
std::uint32_t record_pass(const Queue& queue, std::string_view waiter_id);

// Records a pass for each waiter that could use `host` but for which it is not
// ready now, and that was passed at most twice before.
void pass_unfit_waiters(const std::vector<QueueWaiter>& waiters, const Queue& queue, std::string_view host);

}  // namespace yarvo::queue
