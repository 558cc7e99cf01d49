#pragma once
// The host-setup record, ssh-setup-<host>.json in the configuration
// directory: everything `ssh setup --undo` and `uninstall` need to take one
// host's setup back (the two change journals, what the setup did to
// config.toml, where the change log stood). Written whole and atomically:
// first as an unfinished record before the setup's first change (and again
// before each later one, with the journals so far), so a setup that dies
// part way leaves nothing an undo cannot find; then finished at its end.
// While it exists a second setup of the host is refused.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/jsonstrict.hpp"
#include "base/result.hpp"
#include "error/error.hpp"
#include "journal/apply.hpp"
#include "journal/records.hpp"
#include "config/paths.hpp"

namespace yarvo::sshsetup {

struct Record {
  std::string host;  // as typed, not lowered
  std::string address;
  std::uint16_t port = 0;
  std::optional<std::string> user;
  std::optional<std::string> identity;
  journal::Journal local;
  journal::Journal remote;
  bool identity_set = false;
  bool host_added = false;
  std::optional<std::uint64_t> changes_from;
  // False while the setup is under way (or died there); then `host_added` and
  // `identity_set` say what the setup was about to do to config.toml, not
  // what it did. Written only when false: a finished record, and every
  // record written before setups kept one on the way, has the ten keys.
  bool finished = true;
  // An unfinished setup of a new host: the helper's host key lines it
  // confirmed, which only the finishing step pins in known_hosts; an undo
  // checks the helper against them. Written only when set.
  std::optional<std::string> host_key;

  bool operator==(const Record&) const = default;
};

// CONFIG/ssh-setup-<host>.json, only A-Z lowered in the name (Build1 and
// build1 share one record).
std::filesystem::path record_path(const Paths& paths, std::string_view host);

// Whether the record's metadata can be read; any failure counts as absent.
bool record_exists(const std::filesystem::path& path);
// Whether the record there is one a setup left unfinished (it reads, and
// says so); false for a finished record and for one that cannot be read.
bool record_unfinished(const std::filesystem::path& path);

// The file's text: the ten keys in order, absent values as null (then, for
// an unfinished record, "finished": false and its "host_key" when set), two
// blanks of indent, no final newline. A text that cannot be written (not UTF-8) is
// HostAdd for the record's host with the JSON writer's message.
Result<std::string> record_text(const Record& record);

// Writes the record atomically.
Result<void> write_record(const std::filesystem::path& path, const Record& record);

// The record at `path` when it reads as one; none when there is none or it
// does not read.
std::optional<Record> read_record(const std::filesystem::path& path);

// Whether an unfinished record holds more than this machine's own key pair:
// a change on the helper not taken back, or a finishing step begun. A new
// setup of the host must not start over such a record; one that holds only
// the key pair is taken over by the next setup.
bool needs_undo_first(const Record& record);

// The record of a setup under way, written unfinished before each change the
// setup makes (the journal persist steps hand it the journals so far), and
// finished at the end.
class SetupProgress {
 public:
  SetupProgress(std::filesystem::path path, Record record);

  Record& record() { return record_; }
  const Record& record() const { return record_; }
  const std::filesystem::path& path() const { return path_; }

  // Writes the record as it stands, unfinished.
  Result<void> keep();
  // Writes it finished.
  Result<void> finish();
  // The persist steps of this machine's and the helper's journals: the
  // journal goes into the record, which is written before the change is
  // made.
  journal::apply::Persist keep_local();
  journal::apply::Persist keep_remote();
  // After a setup that failed: the record stays while it holds a change on
  // the helper not taken back, or a finishing step begun (an undo must find
  // them); else it goes, and a key pair made on the way stays for the next
  // setup to use, as it does after a failure before anything was recorded.
  void failed();

 private:
  std::filesystem::path path_;
  Record record_;
};

// The markers of the key lines the records in `config_dir` hold on their
// helpers: a line one of them will take back is no other setup's to record.
// Records that do not read are passed over.
std::vector<std::string> recorded_key_markers(const std::filesystem::path& config_dir);

// Reads a record strictly: an object (unknown keys skipped, a key twice
// refused, the first missing field in record order named; "finished" may be
// absent, for true, and "host_key" for none) or an array of the ten fields in order (the first nine
// required; always finished).
base::Result<Record, jsonstrict::ReadError> parse_record(std::string_view text);

}  // namespace yarvo::sshsetup
