/*
 * Tests key login, keeps a setup record that announces the coming config.toml edit, makes that
 * edit, and then closes the record. save_setup_record takes its values from a SetupFinish and
 * fills the Record that SetupProgress owns through a reference, so each keep or finish writes what
 * was set up to then. The record has to be kept before the edit, and a step that fails returns at
 * once with the record as last kept. The login test changes only the closing message and the 0 or
 * 1 returned.
 */
#include "setup/sshsetup/finish.hpp"

#include <fmt/format.h>

#include <system_error>

#include "config/changelog.hpp"
#include "config/config_edit.hpp"
#include "base/killpoint.hpp"
#include "helper/hosts.hpp"
#include "helper/resolve/guarded.hpp"
#include "setup/sshsetup/record.hpp"

namespace yarvo::sshsetup {

namespace fs = std::filesystem;

Result<int> save_setup_record(const Paths& paths, render::ColorMode color, const SetupFinish& finish,
                              SetupProgress& progress) {
  // The identity is overwritten even with none, so the test does not run with whatever identity
  // the answering target carried.
  ssh::SshTarget check_target = finish.target;
  check_target.identity = finish.identity ? std::optional<fs::path>(*finish.identity) : std::nullopt;
  const bool works =
      resolve::ssh_call_guarded(finish.env, check_target, ssh::HostKeyPolicy::Strict, "true").ok();

  // Taken before the edits below log anything: the undo settles the log
  // from here on.
  auto changes_from = changelog::entry_count(paths.config);
  if (!changes_from) return std::move(changes_from).error();

  Record& record = progress.record();
  record.host = finish.host;
  record.address = finish.target.address;
  record.port = finish.target.port;
  record.user = finish.target.user;
  record.identity = finish.identity;
  record.local = finish.local;
  record.remote = finish.remote;
  record.changes_from = changes_from.value();
  // What is about to change in config.toml goes into the record first, so an
  // undo after a kill in between looks for it.
  record.identity_set = finish.configured && finish.identity.has_value();
  // For a new host the identity is part of the added entry, so only host_added is set. For a
  // configured host without an identity both flags are false, and config.toml is not edited at
  // all.
  record.host_added = !finish.configured;
  if (auto kept = progress.keep(); !kept) return std::move(kept).error();

  if (finish.configured) {
    if (finish.identity) {
      if (auto set = config::set_host_identity(paths::config_toml(paths), finish.host, finish.identity); !set) {
        return std::move(set).error();
      }
    }
  } else {
    HostConfig host = finish.host_config;
    host.identity = finish.identity;
    if (auto pinned = hosts::pin_confirmed_key(paths, host, finish.target.address, finish.target.port, finish.host_key);
        !pinned) {
      return std::move(pinned).error();
    }
  }
  // The edit is already made here, so a scratch file that cannot be removed must not fail the
  // setup.
  std::error_code ignored;
  fs::remove(finish.host_key, ignored);
  killpoint::reach("configured");

  // Pinned now, where every later call looks for it.
  record.host_key.reset();
  if (auto written = progress.finish(); !written) return std::move(written).error();

  // Judged only after the record is finished, so --undo has a complete record to work from even
  // when login fails.
  if (!works) {
    render::tagged_line(color, render::styles::warning, "warning",
                        fmt::format("the key is authorized but key login still fails; check `yarvo doctor {}` (undo "
                                    "with --undo)",
                                    finish.host));
    return 1;
  }
  render::done_line(color, fmt::format("key login to {0} works; undo with `yarvo ssh setup {0} --undo`", finish.host));
  return 0;
}

}  // namespace yarvo::sshsetup
