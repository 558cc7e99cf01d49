#include "journal/journal.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "journal/clock.hpp"
#include "journal/events.hpp"
#include "journal/fileio.hpp"
#include "journal/utf8.hpp"

namespace yarvo::journal {

namespace {

constexpr std::string_view kTarget = "yarvo_journal::journal";

using fileio::last_error;
using fileio::read_all;
using fileio::write_all;

JournalError io_error(const std::filesystem::path& path, std::error_code ec) { return JournalError::Io{path, ec}; }

void log_journal(std::string_view message, const Journal& journal, const std::filesystem::path& path) {
  events::emit(events::Level::Debug, kTarget, message,
               {{"journal", journal.id}, {"entries", std::to_string(journal.entries.size())}, {"path", path.string()}});
}

}  // namespace

Result<Journal, JournalError> Journal::load(const std::filesystem::path& path) {
  auto data = read_all(path);
  if (!data) return io_error(path, data.error());
  if (!is_valid_utf8(data.value())) return io_error(path, std::make_error_code(std::errc::illegal_byte_sequence));
  auto journal = from_json_str(data.value());
  if (journal) log_journal("journal loaded", journal.value(), path);
  return journal;
}

Result<void, JournalError> Journal::save(const std::filesystem::path& path) const {
  auto text = to_json_str();
  if (!text) return std::move(text).error();
  const std::string temp = path.string() + ".tmp";
  // A temporary file left by an interrupted save is replaced. unlink, not a
  // recursive remove: a directory in the way must fail, not vanish.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return io_error(path, last_error());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return io_error(path, last_error());
  // Forced to disk before the rename, so a crash cannot leave an empty journal
  // in place of the only record of what to undo.
  if (!write_all(fd, text.value()) || ::fsync(fd) != 0) {
    const auto ec = last_error();
    ::close(fd);
    return io_error(path, ec);
  }
  if (::close(fd) != 0) return io_error(path, last_error());
  if (::rename(temp.c_str(), path.c_str()) != 0) return io_error(path, last_error());
  log_journal("journal saved", *this, path);
  return {};
}

Result<JournalLock, JournalError> JournalLock::acquire(const std::filesystem::path& journal_path) {
  const std::string lock_path = journal_path.string() + ".lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return io_error(journal_path, last_error());
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const auto ec = last_error();
    ::close(fd);
    return io_error(journal_path, ec);
  }
  return JournalLock(fd);
}

JournalLock::JournalLock(JournalLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

JournalLock& JournalLock::operator=(JournalLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

JournalLock::~JournalLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void, JournalError> record_change(const JournalLock&, const std::filesystem::path& path, Change change,
                                         Prior prior) {
  // Only a journal that does not exist starts afresh: any other failure to
  // look at it must not replace the log with a one-entry journal.
  struct stat st {};
  Journal journal;
  if (::stat(path.c_str(), &st) == 0) {
    auto loaded = Journal::load(path);
    if (!loaded) return std::move(loaded).error();
    journal = std::move(loaded).value();
  } else if (errno == ENOENT) {
    journal = Journal::create();
  } else {
    return io_error(path, last_error());
  }
  events::emit(events::Level::Info, kTarget, "journal: recording a change",
               {{"journal", journal.id}, {"change", debug(change)}});
  journal.entries.push_back(Entry{std::move(change), std::move(prior), false});
  return journal.save(path);
}

Result<void, JournalError> record_change(const std::filesystem::path& path, Change change, Prior prior) {
  auto lock = JournalLock::acquire(path);
  if (!lock) return std::move(lock).error();
  return record_change(lock.value(), path, std::move(change), std::move(prior));
}

Result<void, JournalError> record_file_write(const JournalLock& held, const std::filesystem::path& path,
                                             const std::filesystem::path& file, std::optional<std::string> previous,
                                             std::string new_text) {
  return record_change(held, path, change::WriteFile{file, std::move(new_text)}, prior::File{std::move(previous)});
}

Result<void, JournalError> record_file_write(const std::filesystem::path& path, const std::filesystem::path& file,
                                             std::optional<std::string> previous, std::string new_text) {
  auto lock = JournalLock::acquire(path);
  if (!lock) return std::move(lock).error();
  return record_file_write(lock.value(), path, file, std::move(previous), std::move(new_text));
}

Result<void, JournalError> record_action(const JournalLock& held, const std::filesystem::path& path, ActionKind kind,
                                         std::string target, std::string host, std::string reason,
                                         std::optional<std::string> undo) {
  return record_change(held, path,
                       change::Action{kind, std::move(target), std::move(host), std::move(reason), std::move(undo)},
                       prior::Action{now_unix_secs()});
}

Result<void, JournalError> record_action(const std::filesystem::path& path, ActionKind kind, std::string target,
                                         std::string host, std::string reason, std::optional<std::string> undo) {
  auto lock = JournalLock::acquire(path);
  if (!lock) return std::move(lock).error();
  return record_action(lock.value(), path, kind, std::move(target), std::move(host), std::move(reason),
                       std::move(undo));
}

}  // namespace yarvo::journal
