#pragma once
// What killed commands leave in the tool's own folders, removed by the next
// command that writes there. Every such name carries the process id of the
// command that made it; a name whose process still runs (or whose id was
// reused by another process) is left alone.
#include <cstdint>
#include <optional>
#include <string_view>

#include "config/paths.hpp"

namespace yarvo::sweep {

enum class Kind {
  AtomicTemp,   // NAME.tmp.PID.N, the atomic write's new file (hosts.tmp.PID.N)
  SiblingTemp,  // .NAME.yarvo-PID-N.tmp, a change-log write's new file (.config.toml.yarvo-PID-N.tmp)
  Scratch,      // known_hosts.pending.PID, known_hosts.setup.PID, known_hosts.prompt.PID, and NAME.SUFFIX of each
  SharedLogin,  // ssh-shared.PID, the folder of a shared ssh login with its control socket
};

struct Left {
  Kind kind = Kind::AtomicTemp;
  std::uint64_t pid = 0;
  bool operator==(const Left&) const = default;
};

// The kind and process id of a name the tool gives its temporary files and
// folders; none for any other name.
std::optional<Left> left_by(std::string_view name);

// Removes from the configuration and state directories every such file or
// folder whose process is gone; the master of a shared login is told to end
// before its folder goes. Nothing here fails a command: what cannot be
// removed stays for the next sweep.
void sweep_dead(const Paths& paths);

}  // namespace yarvo::sweep
