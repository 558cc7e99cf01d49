/*
 * Declares the calls through which files, directories, registry keys, user variables and named
 * resources are probed, changed and put back. Every call returns a SysResult, so a failure comes
 * back as a SystemError value, while absence or a false answer is part of a successful result.
 * Reads pair with writes: what read_file, read_value or snapshot_resource yields, when present,
 * has the type that write_file, set_value or restore_resource takes.
 */
#pragma once
// The interface of system operations. Planners probe through it and the
// executor acts through it; LocalSystem serves this machine and a remote
// implementation serves a helper over ssh.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "journal/error.hpp"
#include "journal/records.hpp"
#include "base/result.hpp"

namespace yarvo::journal {

template <class T>
using SysResult = base::Result<T, SystemError>;

// The operations are pure virtual, so one added here must be implemented by each concrete system
// before that can be instantiated.
class System {
 public:
  virtual ~System() = default;

  // Has three outcomes to tell apart: an error, success with no value, and success with a string,
  // which may be empty.
  virtual SysResult<std::optional<std::string>> read_file(const std::filesystem::path& path) = 0;
  virtual SysResult<void> write_file(const std::filesystem::path& path, const std::string& contents) = 0;
  virtual SysResult<void> remove_file(const std::filesystem::path& path) = 0;
  virtual SysResult<void> copy_file(const std::filesystem::path& source, const std::filesystem::path& destination) = 0;
  virtual SysResult<std::optional<std::string>> file_sha256(const std::filesystem::path& path) = 0;
  virtual SysResult<void> create_dir(const std::filesystem::path& path) = 0;
  // Success and answer are separate: a successful result can hold false, so check the result
  // before reading the bool.
  virtual SysResult<bool> dir_exists(const std::filesystem::path& path) = 0;
  virtual SysResult<bool> dir_is_empty(const std::filesystem::path& path) = 0;
  virtual SysResult<void> remove_dir(const std::filesystem::path& path) = 0;
  virtual SysResult<std::uint32_t> file_mode(const std::filesystem::path& path) = 0;
  virtual SysResult<void> set_mode(const std::filesystem::path& path, std::uint32_t mode) = 0;
  virtual SysResult<std::string> file_acl(const std::filesystem::path& path) = 0;
  // SDDL is Windows's text form of a security descriptor, so an ACL travels as a string while
  // set_mode takes a number.
  virtual SysResult<void> set_acl(const std::filesystem::path& path, const std::string& sddl) = 0;
  virtual SysResult<bool> key_exists(const std::string& key) = 0;
  virtual SysResult<bool> key_is_empty(const std::string& key) = 0;
  virtual SysResult<void> create_key(const std::string& key) = 0;
  virtual SysResult<void> remove_key(const std::string& key) = 0;
  virtual SysResult<std::optional<RegValue>> read_value(const std::string& key, const std::string& name) = 0;
  virtual SysResult<void> set_value(const std::string& key, const std::string& name, const RegValue& value) = 0;
  virtual SysResult<void> delete_value(const std::string& key, const std::string& name) = 0;
  virtual SysResult<std::optional<std::string>> read_user_var(const std::string& name) = 0;
  virtual SysResult<void> set_user_var(const std::string& name, const std::string& value) = 0;
  virtual SysResult<void> remove_user_var(const std::string& name) = 0;
  virtual SysResult<bool> resource_exists(ResourceKind kind, const std::string& name) = 0;
  virtual SysResult<std::optional<std::string>> snapshot_resource(ResourceKind kind, const std::string& name) = 0;
  virtual SysResult<void> create_resource(ResourceKind kind, const std::string& name, const std::string& spec) = 0;
  virtual SysResult<void> delete_resource(ResourceKind kind, const std::string& name) = 0;
  // Takes a plain string while snapshot_resource yields an optional one, so a caller must deal
  // with an absent snapshot before calling.
  virtual SysResult<void> restore_resource(ResourceKind kind, const std::string& name,
                                           const std::string& previous) = 0;
};

// The name the journal's callers also know it by.
using SystemOps = System;

}  // namespace yarvo::journal
