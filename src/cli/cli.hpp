#pragma once
// What the command line accepts and the records a successful parse yields.
// The records are plain data: handlers that run a step of another command
// (the `add` handler runs a doctor pass and an ssh setup) fill them directly.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/duration.hpp"
#include "cli/render.hpp"

namespace yarvo::cli {

using render::ColorMode;

// How a run's output is relayed: `Safe` strips terminal control sequences
// except colours when the stream is a terminal, `Raw` passes every byte.
enum class FilterMode { Safe, Raw };

struct AddArgs {
  std::string host;
  std::optional<std::string> fingerprint;
  std::optional<std::string> user;
  std::optional<std::string> address;
  std::optional<std::uint16_t> port;
  std::optional<std::filesystem::path> key;
  bool rsudo = false;
  bool lsudo = false;
  bool yes = false;
  bool no_password = false;
  std::optional<std::string> windows_admin;
};

struct UninstallArgs {
  bool everywhere = false;
  bool yes = false;
  bool dry_run = false;
  bool rsudo = false;
};

struct RunArgs {
  std::optional<std::string> host;
  bool keep = false;
  bool with_git = false;
  std::optional<std::filesystem::path> report;
  std::optional<std::uint16_t> shard;
  bool any_os = false;
  bool ignore_footprint = false;
  bool each_os = false;
  FilterMode output = FilterMode::Safe;
  std::vector<std::string> needs;
  std::vector<std::string> prefers;
  duration::Duration wait{300, 0};
  bool trust_copy = false;
  std::vector<std::string> env;
  std::vector<std::string> command;
};

struct Status {
  bool refresh = false;
};

struct GcArgs {
  std::optional<std::string> host;
  std::optional<std::string> repo;
  std::optional<std::string> older_than;
  bool all = false;
  bool dry_run = false;
};

struct DoctorArgs {
  std::optional<std::string> host;
  bool fix = false;
  bool rsudo = false;
  bool yes = false;
  bool harden = false;
  std::optional<std::string> windows_admin;
  bool all_hosts = false;
  bool all = false;
  std::optional<std::string> explain;
  bool configure = false;
};

struct HostAddArgs {
  std::string name;
  std::optional<std::string> address;
  std::optional<std::uint16_t> port;
  std::optional<std::string> user;
  std::optional<std::uint32_t> max_jobs;
  std::optional<std::string> fingerprint;
};

struct SshSetupArgs {
  std::string host;
  bool undo = false;
  std::optional<std::string> address;
  std::optional<std::uint16_t> port;
  std::optional<std::string> user;
  std::optional<std::filesystem::path> key;
  std::optional<std::string> fingerprint;
  bool no_password = false;
  bool rsudo = false;
  std::optional<std::string> windows_admin;
  bool yes = false;
};

struct HostCommand {
  struct Add {
    HostAddArgs args;
  };
  struct List {};
  struct Remove {
    std::string name;
  };
  std::variant<Add, List, Remove> verb;
};

struct SshCommand {
  struct Setup {
    SshSetupArgs args;
  };
  std::variant<Setup> verb;
};

struct ChangesCommand {
  struct List {};
  struct Undo {
    std::uint64_t last = 1;
    bool all = false;
  };
  std::variant<List, Undo> verb;
};

struct Changes {
  std::optional<ChangesCommand> command;  // none: list
};

struct ConfigCommand {
  struct Path {};
  std::variant<Path> verb;
};

using Command = std::variant<AddArgs, UninstallArgs, RunArgs, Status, GcArgs, DoctorArgs, HostCommand, SshCommand,
                             Changes, ConfigCommand>;

struct Cli {
  std::uint8_t verbose = 0;
  ColorMode color = ColorMode::Auto;
  bool plain = false;
  Command command;
};

// A decimal whole number with an optional leading "+" (no sign, blank or
// other base), as the unsigned options take it; none when it does not parse
// or does not fit 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view text);

// The command word of a command, as typed ("host" for every host verb).
std::string_view command_word(const Command& command);

// The parser's own answer when it stops the process: help, version or a
// usage error, already formatted for the stream it belongs on.
struct Stop {
  int code = 0;      // 0 for help and version, 2 for usage errors
  std::string out;   // for stdout
  std::string err;   // for stderr
};

// Reads one environment variable; none when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
std::optional<std::string> process_env(const char* name);

// Parses the arguments that follow the program name.
std::variant<Cli, Stop> parse(const std::vector<std::string>& args, const EnvLookup& env = process_env);

// An example of a Windows device name, for messages about host names.
inline constexpr std::string_view device_name_example = "DESKTOP-7Q2L9XK";

}  // namespace yarvo::cli
