/*
 * Takes a parsed command line to an exit code. dispatch sets up logging, resolves the tool's paths
 * and bundles them with the plain and colour choices into a Context, then call picks the Handlers
 * entry that fits the command. Handlers::standard fills that table with lambdas that do the
 * preparation a command needs, such as clearing leftovers or checking known_hosts, before starting
 * it. Errors travel back as Outcome values and are printed in dispatch, while exceptions from
 * handlers are caught in guarded_call; both give 125.
 */
#include "app/lib.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <variant>

#include "base/env.hpp"
#include "base/overloaded.hpp"
#include "base/utf8.hpp"
#include "setup/add.hpp"
#include "housekeeping/changes.hpp"
#include "config/config.hpp"
#include "config/config_command.hpp"
#include "doctor/command.hpp"
#include "housekeeping/gc.hpp"
#include "helper/hosts.hpp"
#include "journal/events.hpp"
#include "cli/log.hpp"
#include "helper/resolve/resolve.hpp"
#include "run/run.hpp"
#include "setup/sshsetup/command.hpp"
#include "setup/sshsetup/undo.hpp"
#include "pool/status.hpp"
#include "helper/sweep.hpp"
#include "housekeeping/uninstall/command.hpp"

namespace yarvo::lib {

namespace {

constexpr std::string_view kTarget = "yarvo::lib";

// `run` gets the current directory and the nesting entries after the user's
// own `--env` entries; reading the directory comes first.
Outcome call_run(const Context& ctx, const cli::RunArgs& args, const Handlers& handlers) {
  std::error_code ec;
  // The error_code overload reports a directory that is gone or unreadable as a value, which
  // dispatch turns into an error line and 125.
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return Error::io("read", ".", ec);
  auto nesting = run::nesting_from_env();
  if (!nesting) return std::move(nesting).error();
  // args is const, so the entries go into a copy; the handler must be given nested, or it would
  // run without them.
  cli::RunArgs nested = args;
  for (auto& entry : nesting.value()) nested.env.push_back(std::move(entry));
  return handlers.run(ctx, cwd, nested);
}

Outcome call(const Context& ctx, const cli::Command& command, const Handlers& h) {
  // The visitor has one lambda per command type and no catch-all, so a type added to the variant
  // fails to compile until it is handled here.
  return std::visit(
      base::Overloaded{
          [&](const cli::AddArgs& a) { return h.add(ctx, a); },
          [&](const cli::UninstallArgs& a) { return h.uninstall(ctx, a); },
          [&](const cli::RunArgs& a) { return call_run(ctx, a, h); },
          [&](const cli::Status& a) { return h.status(ctx, a.refresh); },
          [&](const cli::GcArgs& a) { return h.gc(ctx, a); },
          [&](const cli::DoctorArgs& a) { return h.doctor(ctx, a); },
          [&](const cli::HostCommand& c) {
            return std::visit(base::Overloaded{
                                  [&](const cli::HostCommand::Add& v) { return h.host_add(ctx, v.args); },
                                  [&](const cli::HostCommand::List&) { return h.host_list(ctx); },
                                  [&](const cli::HostCommand::Remove& v) { return h.host_remove(ctx, v.name); },
                              },
                              c.verb);
          },
          [&](const cli::SshCommand& c) {
            // Setup is the one verb taken here; std::get would throw on another, and guarded_call
            // would end that as 125.
            const auto& args = std::get<cli::SshCommand::Setup>(c.verb).args;
            return h.ssh_setup(ctx, args, args.yes);
          },
          [&](const cli::Changes& c) {
            // Listing is the default: only an Undo verb leads elsewhere, so a missing subcommand
            // and any other verb both reach changes_list.
            if (c.command) {
              if (auto* undo = std::get_if<cli::ChangesCommand::Undo>(&c.command->verb)) {
                return h.changes_undo(ctx, undo->last, undo->all);
              }
            }
            return h.changes_list(ctx);
          },
          [&](const cli::ConfigCommand&) { return h.config_path(ctx); },
      },
      command);
}

// A command that writes to the tool's folders first clears away what
// killed commands left there.
void before_writing(const Context& ctx) { sweep::sweep_dead(ctx.paths); }

// A command that starts ssh also checks the known_hosts every ssh child is
// handed, before the first one starts.
Result<void> before_reaching(const Context& ctx) {
  // The sweep is included, so a handler calls either this or before_writing, not both.
  before_writing(ctx);
  return hosts::check_known_hosts(ctx.paths);
}

}  // namespace

log::Level to_log_level(journal::events::Level level) {
  using J = journal::events::Level;
  switch (level) {
    case J::Error: return log::Level::Error;
    case J::Warn: return log::Level::Warn;
    case J::Info: return log::Level::Info;
    case J::Debug: return log::Level::Debug;
    case J::Trace: return log::Level::Trace;
  }
  // Reached only by a value outside the enumerators, which then counts as the least severe level.
  return log::Level::Trace;
}

void init_logging(std::uint8_t verbose, render::ColorMode color) {
  std::optional<log::Filter> filter;
  const auto spec = env::get("YARVO_LOG");
  if (spec && utf8::is_valid(*spec)) filter = log::Filter::parse(*spec);
  // Also the way out when YARVO_LOG is unset or unusable. The filter is dereferenced below without
  // a check, so the text built here must be one that parse accepts.
  if (!filter) filter = log::Filter::parse(fmt::format("yarvo={}", log::level_word(verbose)));
  // Log lines share stderr with the status lines, so they follow the same
  // choice: none in a file or pipe, none with --color never.
  log::install(std::move(*filter), render::colors_on(color, stderr));
  // The journal library cannot see the logging front, so its events come
  // through its hook and meet the same filter and line format as ours.
  journal::events::set_sink([](journal::events::Level level, std::string_view target, std::string_view message,
                               const journal::events::Fields& fields) {
    // The two libraries' field types differ, so name and value are copied across one by one, in
    // order.
    log::Fields ours;
    ours.reserve(fields.size());
    for (const auto& f : fields) ours.push_back({f.name, f.value});
    log::emit(to_log_level(level), target, message, ours);
  });
}

bool plain_from_env() {
  const auto value = env::get("YARVO_PLAIN");
  // Any other text counts as on, so YARVO_PLAIN=false also turns plain mode on.
  return value && !value->empty() && *value != "0";
}

// Commands that may start ssh call before_reaching and stop on its error; host_remove and
// changes_undo only sweep; host_list, changes_list and config_path do neither. A new handler has
// to choose among these three, as dispatch does no such preparation itself.
Handlers Handlers::standard() {
  Handlers h;
  h.add = [](const Context& ctx, const cli::AddArgs& args) -> Outcome {
    if (auto ready = before_reaching(ctx); !ready) return std::move(ready).error();
    // The connector lives in this lambda's frame, so the command may use it only until it returns.
    auto connector = resolve::dispatch_connector(ctx.paths);
    return add::add_command(ctx.paths, ctx.plain, ctx.color, args, resolve::name_lookup(), connector);
  };
  h.uninstall = [](const Context& ctx, const cli::UninstallArgs& args) -> Outcome {
    if (auto ready = before_reaching(ctx); !ready) return std::move(ready).error();
    auto connector = resolve::dispatch_connector(ctx.paths);
    uninstall::Services services{resolve::name_lookup(), connector,
                                 [](const Paths& paths, render::ColorMode color, std::string_view host) {
                                   return sshsetup::undo_setup(paths, color, host);
                                 }};
    return uninstall::uninstall_command(ctx.paths, ctx.color, args, services);
  };
  h.run = [](const Context& ctx, const std::filesystem::path& cwd, const cli::RunArgs& args) -> Outcome {
    if (auto ready = before_reaching(ctx); !ready) return std::move(ready).error();
    return run::run_command(ctx.paths, cwd, ctx.plain, ctx.color, args);
  };
  h.status = [](const Context& ctx, bool refresh) -> Outcome {
    if (auto ready = before_reaching(ctx); !ready) return std::move(ready).error();
    auto connector = resolve::dispatch_connector(ctx.paths);
    return status::run_status(ctx.paths, ctx.plain, ctx.color, refresh,
                              status::standard_reach(resolve::name_lookup(), connector));
  };
  h.gc = [](const Context& ctx, const cli::GcArgs& args) -> Outcome {
    if (auto ready = before_reaching(ctx); !ready) return std::move(ready).error();
    auto connector = resolve::dispatch_connector(ctx.paths);
    return gc::gc_command(ctx.paths, ctx.plain, ctx.color, args, connector, resolve::name_lookup());
  };
  h.doctor = [](const Context& ctx, const cli::DoctorArgs& args) -> Outcome {
    if (auto ready = before_reaching(ctx); !ready) return std::move(ready).error();
    auto connector = resolve::dispatch_connector(ctx.paths);
    return doctor::run_doctor(ctx.paths, ctx.plain, ctx.color, args, resolve::name_lookup(), connector);
  };
  h.host_add = [](const Context& ctx, const cli::HostAddArgs& args) -> Outcome {
    if (auto ready = before_reaching(ctx); !ready) return std::move(ready).error();
    return hosts::add_host(ctx.paths, ctx.plain, ctx.color, args, resolve::name_lookup());
  };
  h.host_list = [](const Context& ctx) { return hosts::list_command(ctx.paths, ctx.plain, ctx.color); };
  h.host_remove = [](const Context& ctx, const std::string& name) {
    before_writing(ctx);
    return hosts::remove_command(ctx.paths, ctx.color, name);
  };
  // yes arrives both inside args and as its own parameter; call passes args.yes, and this lambda
  // forwards the parameter.
  h.ssh_setup = [](const Context& ctx, const cli::SshSetupArgs& args, bool yes) -> Outcome {
    if (auto ready = before_reaching(ctx); !ready) return std::move(ready).error();
    return sshsetup::ssh_setup_command(ctx.paths, ctx.plain, ctx.color, args, resolve::name_lookup(), yes,
                                       sshsetup::admin_routes);
  };
  h.changes_list = [](const Context& ctx) {
    return changes::changes_list_command(ctx.paths, ctx.plain, ctx.color);
  };
  h.changes_undo = [](const Context& ctx, std::uint64_t last, bool all) {
    before_writing(ctx);
    return changes::changes_undo_command(ctx.paths, ctx.color, last, all);
  };
  h.config_path = [](const Context& ctx) { return Outcome(config_command::path_command(ctx.paths, ctx.plain, ctx.color)); };
  return h;
}

namespace {

// A handler reports failures as values; anything thrown past it is a fault of
// ours, and it still ends as one error line and the tool's own exit code
// rather than an abort with a half-written screen.
Outcome guarded_call(const Context& ctx, const cli::Cli& cli, const Handlers& handlers) {
  // Covers the whole handler call, including an empty std::function in a test's table, which
  // throws bad_function_call.
  try {
    return call(ctx, cli.command, handlers);
  } catch (const std::exception& e) {
    log::debug(kTarget, "handler threw", {log::text("error", e.what())});
    render::tagged_line(ctx.color, render::styles::error, "error", fmt::format("internal failure: {}", e.what()));
    // Returned as a successful Outcome holding 125: the error line is already printed, and an
    // Error here would make dispatch print a second.
    return Outcome(125);
  }
}

}  // namespace

int dispatch(const cli::Cli& cli) { return dispatch(cli, Handlers::standard()); }

int dispatch(const cli::Cli& cli, const Handlers& handlers) {
  // Runs first so that the debug lines below, and those of the handler, meet the installed filter.
  init_logging(cli.verbose, cli.color);
  const render::ColorMode color = cli.color;
  // Either source can turn plain mode on; YARVO_PLAIN=0 does not cancel the flag.
  const bool plain = cli.plain || plain_from_env();
  log::debug(kTarget, "dispatch", {log::text("verb", std::string(cli::command_word(cli.command)))});
  const Paths paths = Paths::resolve();
  // ctx refers to paths and does not copy it, so paths must stay alive until the handler returns.
  const Context ctx{paths, plain, color};
  Outcome outcome = guarded_call(ctx, cli, handlers);
  // A handler's own code passes through unchanged, nonzero ones included, with no error line from
  // here.
  if (outcome) return outcome.value();
  const Error& error = outcome.error();
  log::debug(kTarget, "yarvo failed", {{"error", error.debug()}});
  render::tagged_line(color, render::styles::error, "error", error);
  return 125;
}

}  // namespace yarvo::lib
