#pragma once
// Which git work tree a directory belongs to, and the names under which that
// work tree is known to helpers.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace yarvo::repo {

struct Repo {
  std::filesystem::path root;  // top of the work tree, as git prints it
  std::string name;            // last component of the main directory, or "repo"
  std::string id;              // 16 hex digits, shared by every clone of one repository
  std::string worktree_id;     // 16 hex digits, one per work tree per machine
  std::string client;          // this machine's name

  bool operator==(const Repo&) const = default;
};

// The work tree that `dir` lies in, and its names.
Result<Repo> identify(const std::filesystem::path& dir);

// "Repo { root: ..., name: ..., ... }", for the log.
std::string debug_form(const Repo& repo);

// SHA-256 over the parts, each followed by one zero byte; the first eight
// bytes of the digest as 16 lower-case hex digits.
std::string digest(const std::vector<std::string>& parts);

// This machine's name; never fails ("unknown" at worst).
std::string local_host_name();

// The decision of local_host_name from its three sources, each absent when it
// gives no value: the two variables as set (not trimmed), and the whole text
// of /etc/hostname.
std::string host_name_from(const std::optional<std::string>& hostname_var,
                           const std::optional<std::string>& computername_var,
                           const std::optional<std::string>& hostname_file);

}  // namespace yarvo::repo
