#pragma once
// The host-setup record, ssh-setup-<host>.json in the configuration
// directory: everything `ssh setup --undo` and `uninstall` need to take one
// host's setup back (the two change journals, what the setup did to
// config.toml, where the change log stood). Written once, whole and
// atomically, at the end of a setup; while it exists a second setup of the
// host is refused.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/jsonstrict.hpp"
#include "base/result.hpp"
#include "error.hpp"
#include "journal/records.hpp"
#include "paths.hpp"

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

  bool operator==(const Record&) const = default;
};

// CONFIG/ssh-setup-<host>.json, only A-Z lowered in the name (Build1 and
// build1 share one record).
std::filesystem::path record_path(const Paths& paths, std::string_view host);

// Whether the record's metadata can be read; any failure counts as absent.
bool record_exists(const std::filesystem::path& path);

// The file's text: the ten keys in order, absent values as null, two blanks
// of indent, no final newline. A text that cannot be written (not UTF-8) is
// HostAdd for the record's host with the JSON writer's message.
Result<std::string> record_text(const Record& record);

// Writes the record atomically.
Result<void> write_record(const std::filesystem::path& path, const Record& record);

// Reads a record strictly: an object (unknown keys skipped, a key twice
// refused, the first missing field in record order named) or an array of the
// fields in order (the first nine required).
base::Result<Record, jsonstrict::ReadError> parse_record(std::string_view text);

}  // namespace yarvo::sshsetup
