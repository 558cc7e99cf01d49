/*
 * Declares how system operations reach the real machine, and the seam for running external
 * programs. LocalSystem implements the abstract System interface on top of a registry and a
 * process runner that it only borrows, so either can be swapped through the two-argument
 * constructor. The free functions in namespace local do the file and key pair work and can be
 * called without a LocalSystem; only create_key_pair needs a runner handed in.
 */
#pragma once
// This machine's system operations: files, directories and the tool's ssh
// key pair here, registry and user environment through local_windows.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "journal/error.hpp"
#include "journal/records.hpp"
#include "journal/registry_api.hpp"
#include "base/result.hpp"
#include "journal/system.hpp"

namespace yarvo::journal {

// Runs one program to its end: stdin the null device, stdout discarded,
// stderr captured. The tool passes its own spawner; failing to start the
// program is the error, never an exit code.
class ProcessRunner {
 public:
  // Describes a program that did start. Whether it succeeded is up to the caller, who must look at
  // exit_code.
  struct Outcome {
    int exit_code = 0;
    // Raw bytes in whatever encoding the program used; convert them before treating them as UTF-8
    // text.
    std::string stderr_bytes;
  };
  // Virtual, so that a runner may be destroyed through a pointer to this base.
  virtual ~ProcessRunner() = default;
  // Blocks until the program has ended; no time limit can be passed. Arguments are separate
  // strings and pass through no shell, so spaces and wildcards in them stay literal.
  virtual base::Result<Outcome, std::error_code> run(const std::string& program, const std::vector<std::string>& args) = 0;
};

// A plain posix_spawn runner, for callers without a spawner of their own.
ProcessRunner& default_runner();

namespace local {

// A failed file-system call: the not-found class as NotFound, else Io.
SystemError io_error(const std::filesystem::path& path, std::error_code ec);

// An empty optional means there is no such file; an error means it exists but could not be read as
// UTF-8 text.
SysResult<std::optional<std::string>> read_file(const std::filesystem::path& path);
SysResult<std::optional<std::string>> file_sha256(const std::filesystem::path& path);
// Replaces the whole contents and creates the file if needed. Links are followed to the file they
// name.
SysResult<void> write_file(const std::filesystem::path& path, const std::string& contents);
SysResult<void> remove_file(const std::filesystem::path& path);
// Overwrites an existing destination. Errors carry the destination path even when reading the
// source failed.
SysResult<void> copy_file(const std::filesystem::path& source, const std::filesystem::path& destination);
SysResult<void> create_dir(const std::filesystem::path& path);
// The one function here without an error channel: a path that cannot be examined answers false.
bool dir_exists(const std::filesystem::path& path);
SysResult<bool> dir_is_empty(const std::filesystem::path& path);
// Removes empty directories only; one with content is an InvalidState error.
SysResult<void> remove_dir(const std::filesystem::path& path);
// For a key pair, `name` is the path of the private key; the public key is expected beside it with
// .pub added.
SysResult<bool> resource_exists(ResourceKind kind, const std::string& name);
// The runner has to find ssh-keygen by its bare name.
SysResult<void> create_key_pair(ProcessRunner& runner, ResourceKind kind, const std::string& name,
                                const std::string& spec);
SysResult<void> delete_key_pair(ResourceKind kind, const std::string& name);

}  // namespace local

// Keeps no state of its own between calls: each method acts on the machine at once, so a later
// read sees what is there then, including changes by other programs.
class LocalSystem : public System {
 public:
  LocalSystem();
  // Both arguments are kept by reference and must outlive this object.
  LocalSystem(local_windows::RegistryApi& registry, ProcessRunner& runner);

  SysResult<std::optional<std::string>> read_file(const std::filesystem::path& path) override;
  SysResult<void> write_file(const std::filesystem::path& path, const std::string& contents) override;
  SysResult<void> remove_file(const std::filesystem::path& path) override;
  SysResult<void> copy_file(const std::filesystem::path& source, const std::filesystem::path& destination) override;
  SysResult<std::optional<std::string>> file_sha256(const std::filesystem::path& path) override;
  SysResult<void> create_dir(const std::filesystem::path& path) override;
  SysResult<bool> dir_exists(const std::filesystem::path& path) override;
  SysResult<bool> dir_is_empty(const std::filesystem::path& path) override;
  SysResult<void> remove_dir(const std::filesystem::path& path) override;
  SysResult<std::uint32_t> file_mode(const std::filesystem::path& path) override;
  SysResult<void> set_mode(const std::filesystem::path& path, std::uint32_t mode) override;
  SysResult<std::string> file_acl(const std::filesystem::path& path) override;
  SysResult<void> set_acl(const std::filesystem::path& path, const std::string& sddl) override;
  SysResult<bool> key_exists(const std::string& key) override;
  SysResult<bool> key_is_empty(const std::string& key) override;
  SysResult<void> create_key(const std::string& key) override;
  SysResult<void> remove_key(const std::string& key) override;
  SysResult<std::optional<RegValue>> read_value(const std::string& key, const std::string& name) override;
  SysResult<void> set_value(const std::string& key, const std::string& name, const RegValue& value) override;
  SysResult<void> delete_value(const std::string& key, const std::string& name) override;
  SysResult<std::optional<std::string>> read_user_var(const std::string& name) override;
  SysResult<void> set_user_var(const std::string& name, const std::string& value) override;
  SysResult<void> remove_user_var(const std::string& name) override;
  SysResult<bool> resource_exists(ResourceKind kind, const std::string& name) override;
  SysResult<std::optional<std::string>> snapshot_resource(ResourceKind kind, const std::string& name) override;
  SysResult<void> create_resource(ResourceKind kind, const std::string& name, const std::string& spec) override;
  SysResult<void> delete_resource(ResourceKind kind, const std::string& name) override;
  // Always fails with Unsupported, so deleting a key pair cannot be undone through this class.
  SysResult<void> restore_resource(ResourceKind kind, const std::string& name, const std::string& previous) override;

 private:
  // References, not owned objects; they also make the class non-assignable.
  local_windows::RegistryApi& registry_;
  ProcessRunner& runner_;
};

}  // namespace yarvo::journal
