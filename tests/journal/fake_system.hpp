/*
 * Stands in for the machine. Overrides pass through step, which logs the call and then looks for a
 * scripted failure under the same text; the simple mutators use act, which turns "no failure" into
 * success. Only file contents carry over from one call to a later one: write_file stores them and
 * read_file returns them. The other probes give fixed answers whatever was created or removed
 * before. Tests fill files and failures first, run the driver, then compare calls.
 */
#pragma once
// A scripted System for driver tests: every call is logged as "name arg",
// probes answer from small maps, and any call can be made to fail.
#include <map>
#include <string>
#include <vector>

#include "journal/system.hpp"

namespace yarvo::journal::testing {

class FakeSystem : public System {
 public:
  // Failed calls are logged too. The list is public so that a test can add lines of its own, such
  // as its persist steps, in the same order.
  std::vector<std::string> calls;
  // Keyed by the path's string form, without normalizing: /a and /a/ are different files here.
  std::map<std::string, std::string> files;        // read_file answers
  // The key must match the logged text exactly, for example "write_file /b". An entry is not used
  // up, so the same call fails each time it is made.
  std::map<std::string, SystemError> failures;     // "name arg" -> error

  // A missing file is a successful answer without a value, which differs from an existing file
  // with empty contents.
  SysResult<std::optional<std::string>> read_file(const std::filesystem::path& p) override {
    if (auto e = step("read_file", p.string())) return *e;
    const auto it = files.find(p.string());
    return it == files.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
  }
  SysResult<void> write_file(const std::filesystem::path& p, const std::string& c) override {
    if (auto e = step("write_file", p.string())) return *e;
    // Reached only when no failure is scripted, so a failed write leaves the old contents
    // readable.
    files[p.string()] = c;
    return {};
  }
  // Logs without touching files: a later read_file still returns the contents.
  SysResult<void> remove_file(const std::filesystem::path& p) override { return act("remove_file", p.string()); }
  // Both paths go into the key, as in "copy_file /a /b", and files gains no entry for the
  // destination.
  SysResult<void> copy_file(const std::filesystem::path& s, const std::filesystem::path& d) override {
    return act("copy_file", s.string() + " " + d.string());
  }
  // Gives no hash even for a path that files knows, so callers see the file as absent here.
  SysResult<std::optional<std::string>> file_sha256(const std::filesystem::path& p) override {
    if (auto e = step("file_sha256", p.string())) return *e;
    return std::optional<std::string>();
  }
  SysResult<void> create_dir(const std::filesystem::path& p) override { return act("create_dir", p.string()); }
  // The answer stays false after create_dir on the same path, so planning the same directory twice
  // looks the same both times.
  SysResult<bool> dir_exists(const std::filesystem::path& p) override {
    if (auto e = step("dir_exists", p.string())) return *e;
    return false;
  }
  SysResult<bool> dir_is_empty(const std::filesystem::path& p) override {
    if (auto e = step("dir_is_empty", p.string())) return *e;
    return true;
  }
  SysResult<void> remove_dir(const std::filesystem::path& p) override { return act("remove_dir", p.string()); }
  SysResult<std::uint32_t> file_mode(const std::filesystem::path& p) override {
    if (auto e = step("file_mode", p.string())) return *e;
    return std::uint32_t{0644};
  }
  // The mode is not logged, so a test cannot tell from calls which one was set. The same holds for
  // the ACL text, registry values, variable values and resource contents below.
  SysResult<void> set_mode(const std::filesystem::path& p, std::uint32_t) override { return act("set_mode", p.string()); }
  SysResult<std::string> file_acl(const std::filesystem::path& p) override {
    if (auto e = step("file_acl", p.string())) return *e;
    return std::string();
  }
  SysResult<void> set_acl(const std::filesystem::path& p, const std::string&) override {
    return act("set_acl", p.string());
  }
  SysResult<bool> key_exists(const std::string& k) override {
    if (auto e = step("key_exists", k)) return *e;
    return false;
  }
  SysResult<bool> key_is_empty(const std::string& k) override {
    if (auto e = step("key_is_empty", k)) return *e;
    return true;
  }
  SysResult<void> create_key(const std::string& k) override { return act("create_key", k); }
  SysResult<void> remove_key(const std::string& k) override { return act("remove_key", k); }
  // The key and the value name form one argument with a space between, as in "read_value HKCU\x
  // n"; a scripted failure needs both.
  SysResult<std::optional<RegValue>> read_value(const std::string& k, const std::string& n) override {
    if (auto e = step("read_value", k + " " + n)) return *e;
    return std::optional<RegValue>();
  }
  SysResult<void> set_value(const std::string& k, const std::string& n, const RegValue&) override {
    return act("set_value", k + " " + n);
  }
  SysResult<void> delete_value(const std::string& k, const std::string& n) override {
    return act("delete_value", k + " " + n);
  }
  SysResult<std::optional<std::string>> read_user_var(const std::string& n) override {
    if (auto e = step("read_user_var", n)) return *e;
    return std::optional<std::string>();
  }
  SysResult<void> set_user_var(const std::string& n, const std::string&) override { return act("set_user_var", n); }
  SysResult<void> remove_user_var(const std::string& n) override { return act("remove_user_var", n); }
  // The kind is left out of the logged text, here and in the other resource calls, so two kinds
  // with the same name share one failure entry.
  SysResult<bool> resource_exists(ResourceKind, const std::string& n) override {
    if (auto e = step("resource_exists", n)) return *e;
    return false;
  }
  SysResult<std::optional<std::string>> snapshot_resource(ResourceKind, const std::string& n) override {
    if (auto e = step("snapshot_resource", n)) return *e;
    return std::optional<std::string>();
  }
  SysResult<void> create_resource(ResourceKind, const std::string& n, const std::string&) override {
    return act("create_resource", n);
  }
  SysResult<void> delete_resource(ResourceKind, const std::string& n) override { return act("delete_resource", n); }
  SysResult<void> restore_resource(ResourceKind, const std::string& n, const std::string&) override {
    return act("restore_resource", n);
  }

 private:
  // Logs first and looks up second, so a call that fails is still in the list. For "create_dir"
  // and "/b" both the log line and the lookup key are "create_dir /b". Returns a copy of the
  // scripted error, or nothing when the call may go on.
  std::optional<SystemError> step(const std::string& name, const std::string& arg) {
    const std::string call = name + " " + arg;
    calls.push_back(call);
    const auto it = failures.find(call);
    if (it == failures.end()) return std::nullopt;
    return it->second;
  }
  // For mutators whose effect the fake does not model: the scripted error if there is one,
  // otherwise success.
  SysResult<void> act(const std::string& name, const std::string& arg) {
    if (auto e = step(name, arg)) return *e;
    return {};
  }
};

}  // namespace yarvo::journal::testing
