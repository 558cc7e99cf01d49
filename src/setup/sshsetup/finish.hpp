#pragma once
// The last step of `ssh setup`: test key login once more, record the host in
// config.toml (its identity, or the whole new host with its pinned key),
// write the host-setup record and say how to undo.
#include <filesystem>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "error/error.hpp"
#include "journal/records.hpp"
#include "config/paths.hpp"
#include "cli/render.hpp"
#include "helper/ssh/ssh.hpp"
#include "setup/sshsetup/record.hpp"

namespace yarvo::sshsetup {

struct SetupFinish {
  journal::Journal local;
  journal::Journal remote;
  std::optional<std::string> identity;
  std::string host;  // as typed
  std::filesystem::path record_path;
  ssh::SshTarget target;  // the target that answered
  ssh::SshContext env;
  HostConfig host_config;           // used for a new host only
  std::filesystem::path host_key;   // the resolution's scratch known_hosts
  bool configured = false;
};

// 0 when key login works, 1 when the key is authorized but key login still
// fails; the record is finished either way. Before config.toml is edited the
// record is written, still unfinished, with where the change log stands and
// what the edit is to be.
Result<int> save_setup_record(const Paths& paths, render::ColorMode color, const SetupFinish& finish,
                              SetupProgress& progress);

}  // namespace yarvo::sshsetup
