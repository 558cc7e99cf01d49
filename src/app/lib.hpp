#pragma once
// The dispatcher: sets up logging, colour and plain mode once for the
// process, finds the tool's directories and hands the parsed command to its
// handler. Whatever goes wrong below it ends here as exit code 125 with one
// "error" status line.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "cli/cli.hpp"
#include "error/error.hpp"
#include "config/paths.hpp"
#include "cli/render.hpp"

namespace yarvo::lib {

// Installs the process's logging: the -v level, or YARVO_LOG when it is a
// valid filter; colour in log lines as in the status lines on stderr, by the
// --color choice.
void init_logging(std::uint8_t verbose, render::ColorMode color);

// What every handler is given first.
struct Context {
  const Paths& paths;
  bool plain;
  render::ColorMode color;
};

// A handler's exit code (0 to 255) or the error that stopped it.
using Outcome = Result<int>;

// The handler of each command. The dispatcher prepares what the table in
// `dispatch` says and calls one of these; tests put their own in place.
struct Handlers {
  std::function<Outcome(const Context&, const cli::AddArgs&)> add;
  std::function<Outcome(const Context&, const cli::UninstallArgs&)> uninstall;
  // The arguments' environment list already carries the nesting entries.
  std::function<Outcome(const Context&, const std::filesystem::path& cwd, const cli::RunArgs&)> run;
  std::function<Outcome(const Context&, bool refresh)> status;
  std::function<Outcome(const Context&, const cli::GcArgs&)> gc;
  std::function<Outcome(const Context&, const cli::DoctorArgs&)> doctor;
  std::function<Outcome(const Context&, const cli::HostAddArgs&)> host_add;
  std::function<Outcome(const Context&)> host_list;
  std::function<Outcome(const Context&, const std::string& name)> host_remove;
  std::function<Outcome(const Context&, const cli::SshSetupArgs&, bool yes)> ssh_setup;
  std::function<Outcome(const Context&)> changes_list;
  std::function<Outcome(const Context&, std::uint64_t last, bool all)> changes_undo;
  std::function<Outcome(const Context&)> config_path;

  // The tool's own handlers.
  static Handlers standard();
};

// True when YARVO_PLAIN turns plain mode on: set, and neither empty nor "0".
bool plain_from_env();

// Runs the command and returns the process exit code.
int dispatch(const cli::Cli& cli);
int dispatch(const cli::Cli& cli, const Handlers& handlers);

}  // namespace yarvo::lib
