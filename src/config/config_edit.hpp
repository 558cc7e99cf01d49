#pragma once
// Changing config.toml on the user's behalf. Edits work on the file's text:
// the edited `[[host]]` table is located through the TOML reader's source
// positions and only its lines change, so comments, blank lines, quoting and
// every other table stay byte for byte. Every write goes through the change
// log, recorded before the file is replaced.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "config/config.hpp"
#include "error/error.hpp"

namespace yarvo::config {

// True when the table's `name` is a string equal to `name` without regard to
// ASCII case.
bool host_table_matches(const toml::table& table, std::string_view name);

// The edits on a text, `path` naming the file in messages. Each checks the
// text first and returns the new text or the reason it is refused.
Result<std::string> add_host_text(std::string_view text, const std::filesystem::path& path, const HostConfig& host);
Result<std::string> remove_host_text(std::string_view text, const std::filesystem::path& path,
                                     std::string_view name);
Result<std::string> set_host_identity_text(std::string_view text, const std::filesystem::path& path,
                                           std::string_view name, const std::optional<std::string>& identity);

// Appends a `[[host]]` table holding the keys the caller set. A missing file
// counts as empty.
Result<void> add_host(const std::filesystem::path& path, const HostConfig& host);

// Drops every `[[host]]` table of that name (any ASCII case). Returns the
// name as the configuration spells it.
Result<std::string> remove_host(const std::filesystem::path& path, std::string_view name);

// Sets the host's `identity`, or removes the key when `identity` is none.
Result<void> set_host_identity(const std::filesystem::path& path, std::string_view name,
                               const std::optional<std::string>& identity);

}  // namespace yarvo::config
