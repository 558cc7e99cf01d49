/*
 * Checks how a parsed command line travels through dispatch to a handler, and what comes back as
 * exit code and console text. Most tests pass in recording handlers, which write their calls and
 * context into the fixture and answer with its `outcome`; a test sets `outcome` first, dispatches,
 * then reads the fixture's fields. The last two tests call the standard handlers directly with a
 * context of their own, so errors arrive there as values and not as printed lines. The environment
 * is replaced for each test, so the caller's settings do not decide the results.
 */
#include "app/lib.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.hpp"
#include "journal/events.hpp"
#include "cli/render_capture.hpp"
#include "support/log_capture.hpp"

namespace yarvo::lib {
namespace {

using testing::CapturedConsole;
using testing::ScopedEnv;

// A temporary directory for the tool's own files, and an environment in
// which nothing from outside changes the dispatch.
class DispatchTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the X's in place, so the pattern must be a modifiable string. The pointer it
  // returns leads into that string, and the path copies the text before the string goes away.
  static std::filesystem::path make_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "yarvo-lib.XXXXXX").string();
    return ::mkdtemp(pattern.data());
  }
  ~DispatchTest() override { std::filesystem::remove_all(dir_); }

  // Handlers that record what they were given and answer `outcome`.
  Handlers recording() {
    // The handlers write through `this`, so they must not be called after the fixture is gone.
    // `outcome` is read when a handler is called, not when this set is built.
    Handlers h;
    auto note = [this](std::string what, const Context& ctx) {
      calls.push_back(std::move(what));
      plain = ctx.plain;
      color = ctx.color;
      config_dir = ctx.paths.config;
      return outcome;
    };
    h.add = [=](const Context& c, const cli::AddArgs& a) { return note("add " + a.host, c); };
    h.uninstall = [=](const Context& c, const cli::UninstallArgs&) { return note("uninstall", c); };
    // Only this handler names `this` in its capture, because it writes fixture fields itself; the
    // others do so through their copy of `note`.
    h.run = [=, this](const Context& c, const std::filesystem::path& cwd, const cli::RunArgs& a) {
      run_cwd = cwd;
      run_env = a.env;
      return note("run", c);
    };
    // The argument is folded into the recorded word, so comparing `calls` checks both the route
    // and the flag.
    h.status = [=](const Context& c, bool refresh) { return note(refresh ? "status refresh" : "status", c); };
    h.gc = [=](const Context& c, const cli::GcArgs&) { return note("gc", c); };
    h.doctor = [=](const Context& c, const cli::DoctorArgs&) { return note("doctor", c); };
    h.host_add = [=](const Context& c, const cli::HostAddArgs& a) { return note("host add " + a.name, c); };
    h.host_list = [=](const Context& c) { return note("host list", c); };
    h.host_remove = [=](const Context& c, const std::string& name) { return note("host remove " + name, c); };
    h.ssh_setup = [=](const Context& c, const cli::SshSetupArgs& a, bool yes) {
      return note("ssh setup " + a.host + (yes ? " yes" : ""), c);
    };
    h.changes_list = [=](const Context& c) { return note("changes list", c); };
    h.changes_undo = [=](const Context& c, std::uint64_t last, bool all) {
      return note("changes undo " + std::to_string(last) + (all ? " all" : ""), c);
    };
    h.config_path = [=](const Context& c) { return note("config path", c); };
    return h;
  }

  // Must stay ahead of `env_`, whose initialiser uses it: members are initialised in the order
  // they are declared.
  std::filesystem::path dir_ = make_dir();
  // Both directories are only named here, not created, which lets tests check that a command left
  // them absent. The entries with nullopt stand for unset variables.
  ScopedEnv env_{{"YARVO_CONFIG_DIR", (dir_ / "config").string()},
                 {"YARVO_STATE_DIR", (dir_ / "state").string()},
                 {"NO_COLOR", "1"},
                 {"YARVO_PLAIN", std::nullopt},
                 {"YARVO_LOG", std::nullopt},
                 {"YARVO_DEPTH", std::nullopt},
                 {"YARVO_CHAIN", std::nullopt},
                 {"YARVO_HOST", std::nullopt}};

  // Holds an exit code or an Error, so one set of handlers serves the tests of success and of
  // failure.
  Outcome outcome = 0;
  std::vector<std::string> calls;
  bool plain = false;
  render::ColorMode color = render::ColorMode::Auto;
  std::filesystem::path config_dir;
  std::filesystem::path run_cwd;
  std::vector<std::string> run_env;
};

// Colour is off by default so that expected console texts can be compared without escape
// sequences.
cli::Cli with(cli::Command command, render::ColorMode color = render::ColorMode::Never, bool plain = false) {
  return cli::Cli{0, color, plain, std::move(command)};
}

// Uses 7 because it is neither success nor the 125 that dispatch gives for its own errors, so a
// replaced code would show.
TEST_F(DispatchTest, HandlerExitCodePassesUnchanged) {
  outcome = 7;
  CapturedConsole console;
  EXPECT_EQ(dispatch(with(cli::Status{true}), recording()), 7);
  EXPECT_EQ(calls, std::vector<std::string>{"status refresh"});
  EXPECT_EQ(console.err.contents(), "");
  EXPECT_EQ(config_dir, dir_ / "config");
}

// A handler's Error must reach stderr as text and leave stdout empty, so that output piped
// elsewhere stays free of messages.
TEST_F(DispatchTest, AnErrorIsOneErrorLineAndExit125) {
  outcome = Error(Error::UnknownHost{"ghost"});
  {
    CapturedConsole console;
    EXPECT_EQ(dispatch(with(cli::Status{}), recording()), 125);
    EXPECT_EQ(console.err.contents(),
              "yarvo: error: no host named `ghost` in the config; add it with `yarvo host add ghost`\n");
    EXPECT_EQ(console.out.contents(), "");
  }
  CapturedConsole console;
  EXPECT_EQ(dispatch(with(cli::Status{}, render::ColorMode::Always), recording()), 125);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test: the
  // bold and red codes must end before the message itself. Always also has to win over the
  // fixture's NO_COLOR.
  EXPECT_EQ(console.err.contents().rfind("\x1b[1m\x1b[31myarvo: error:\x1b[0m no host named", 0), 0u)
      << console.err.contents();
}

TEST_F(DispatchTest, AThrowingHandlerStillEndsAsOneErrorLineAndExit125) {
  Handlers h = recording();
  // The escape character in the exception's text must come out as `?`, while the harmless rest,
  // `[2J`, stays. Otherwise the message could clear the user's screen.
  h.status = [](const Context&, bool) -> Outcome { throw std::runtime_error("bad \x1b[2Jthing"); };
  CapturedConsole console;
  EXPECT_EQ(dispatch(with(cli::Status{}), h), 125);
  EXPECT_EQ(console.err.contents(), "yarvo: error: internal failure: bad ?[2Jthing\n");
  EXPECT_EQ(console.out.contents(), "");
}

// The first dispatch matters for what it leaves behind: an event emitted afterwards must arrive in
// the tool's own log. Its console capture is closed before the log capture opens.
TEST_F(DispatchTest, JournalEventsGoThroughTheToolsLogFront) {
  {
    CapturedConsole console;
    ASSERT_EQ(dispatch(with(cli::Status{}), recording()), 0);
  }
  {
    testing::LogCapture log;
    journal::events::emit(journal::events::Level::Warn, "yarvo::journal", "journal warned", {{"path", "p"}});
    // Straight to spdlog, a journal event carries its target as a field; through
    // our front the target goes to the filter and never into the line.
    EXPECT_EQ(log.text(), "warning journal warned path=p\n");
  }
  // The sink is set through a free function and would outlast this test, so it is emptied for
  // those that follow.
  journal::events::set_sink({});
}

TEST_F(DispatchTest, PlainFlagAndColourReachTheHandler) {
  struct Case {
    bool flag;
    std::optional<std::string> env;
    bool plain;
  };
  // Unset, empty and exactly `0` leave plain mode off. Any other value turns it on, even `false`,
  // `00` or a byte that is not UTF-8, and the flag wins over a `0` in the environment.
  const Case cases[] = {
      {false, std::nullopt, false}, {false, "", false},    {false, "0", false},      {false, "1", true},
      {false, "00", true},          {false, " 0", true},   {false, "false", true},   {false, "\xFF", true},
      {true, std::nullopt, true},   {true, "0", true},
  };
  for (const auto& c : cases) {
    // Lives for one round of the loop and lies over the fixture's own setting of the variable.
    ScopedEnv env{{"YARVO_PLAIN", c.env}};
    CapturedConsole console;
    dispatch(with(cli::ConfigCommand{}, render::ColorMode::Always, c.flag), recording());
    EXPECT_EQ(plain, c.plain) << c.flag << " " << c.env.value_or("(unset)");
    EXPECT_EQ(color, render::ColorMode::Always);
  }
  CapturedConsole console;
  dispatch(with(cli::ConfigCommand{}, render::ColorMode::Never), recording());
  EXPECT_EQ(color, render::ColorMode::Never);
}

TEST_F(DispatchTest, EachCommandReachesItsHandler) {
  cli::SshSetupArgs setup;
  setup.host = "h";
  setup.yes = true;
  cli::AddArgs add;
  add.host = "box";
  cli::HostAddArgs host_add;
  host_add.name = "nas";
  // Each pair is a command and the one record it must leave. Arguments are part of the record, so
  // `Old` also shows that the name's case is kept, and Changes with no subcommand must act as its
  // List.
  const std::pair<cli::Command, std::string> cases[] = {
      {add, "add box"},
      {cli::UninstallArgs{}, "uninstall"},
      {cli::GcArgs{}, "gc"},
      {cli::DoctorArgs{}, "doctor"},
      {cli::HostCommand{cli::HostCommand::Add{host_add}}, "host add nas"},
      {cli::HostCommand{cli::HostCommand::List{}}, "host list"},
      {cli::HostCommand{cli::HostCommand::Remove{"Old"}}, "host remove Old"},
      {cli::SshCommand{cli::SshCommand::Setup{setup}}, "ssh setup h yes"},
      {cli::Changes{}, "changes list"},
      {cli::Changes{cli::ChangesCommand{cli::ChangesCommand::List{}}}, "changes list"},
      {cli::Changes{cli::ChangesCommand{cli::ChangesCommand::Undo{3, true}}}, "changes undo 3 all"},
      {cli::ConfigCommand{}, "config path"},
  };
  CapturedConsole console;
  for (const auto& [command, call] : cases) {
    // The fixture gathers calls over the whole test, so without this the second case would also
    // see the first one's record.
    calls.clear();
    EXPECT_EQ(dispatch(with(command), recording()), 0);
    EXPECT_EQ(calls, std::vector<std::string>{call});
  }
}

TEST_F(DispatchTest, RunGetsTheDirectoryAndNestingEntriesAfterTheUsersOwn) {
  // These values describe a run already one level deep: depth 1 becomes 2 for the next level, and
  // the host `box` is added to the chain `origin`, giving `origin > box`.
  ScopedEnv env{{"YARVO_DEPTH", "1"}, {"YARVO_CHAIN", "origin"}, {"YARVO_HOST", "box"}};
  cli::RunArgs args;
  args.env = {"A=1", "B=2"};
  args.command = {"true"};
  CapturedConsole console;
  EXPECT_EQ(dispatch(with(args), recording()), 0);
  // Compares the whole list, so the order is checked too: the user's entries first, then the
  // nesting ones.
  EXPECT_EQ(run_env, (std::vector<std::string>{"A=1", "B=2", "YARVO_DEPTH=2", "YARVO_CHAIN=origin > box"}));
  EXPECT_EQ(run_cwd, std::filesystem::current_path());
}

TEST_F(DispatchTest, TooDeepNeverCallsTheRunHandler) {
  // Depth 4 is already at the limit, so the smallest refused value is tested. The chain is unset
  // by the fixture, and the message then shows `origin` alone.
  ScopedEnv env{{"YARVO_DEPTH", "4"}};
  cli::RunArgs args;
  args.command = {"true"};
  CapturedConsole console;
  EXPECT_EQ(dispatch(with(args), recording()), 125);
  EXPECT_TRUE(calls.empty());
  EXPECT_NE(console.err.contents().find(
                "yarvo: error: yarvo is nested 4 deep (limit 4): origin; a command that calls yarvo recursively is "
                "refused here\n"),
            std::string::npos)
      << console.err.contents();
}

TEST_F(DispatchTest, CommandsNotBuiltYetSaySo) {
  Handlers h = Handlers::standard();
  Paths paths{dir_ / "config", dir_ / "state", std::nullopt};
  Context ctx{paths, false, render::ColorMode::Never};
  // Turns any exit code into the same words, so a comparison with "exit code" shows that there was
  // no error but not which code came back.
  auto text = [](const Outcome& o) { return o ? std::string("exit code") : o.error().fmt_display(); };
  {
    // Built: --rsudo with --yes but no terminal for sudo stops before anything.
    cli::AddArgs add;
    add.host = "h1";
    add.rsudo = true;
    add.yes = true;
    EXPECT_EQ(text(h.add(ctx, add)), "--rsudo needs an interactive terminal so the host's sudo can ask for the password");
    // The fixture never creates this directory, so its absence shows that the refusal came before
    // anything was written there.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "config"));
  }
  {
    // Built: a dry run shows the plan of an empty setup and removes nothing.
    CapturedConsole console;
    cli::UninstallArgs dry;
    dry.dry_run = true;
    EXPECT_EQ(text(h.uninstall(ctx, dry)), "exit code");
    // The heading goes to stderr and the plan's lines to stdout, so each is looked for in its own
    // stream.
    EXPECT_NE(console.err.contents().find("yarvo: info: yarvo uninstall will:\n"), std::string::npos);
    EXPECT_NE(console.out.contents().find("  on this laptop:\n"), std::string::npos);
  }
  // Built, and without config.toml there is no host of that name.
  cli::DoctorArgs doctor;
  doctor.host = "x";
  EXPECT_EQ(text(h.doctor(ctx, doctor)), "no host named `x` in the config; add it with `yarvo host add x`");
  EXPECT_EQ(text(h.host_remove(ctx, "x")), "no host named `x` in the config; add it with `yarvo host add x`");
  cli::SshSetupArgs undo;
  undo.host = "x";
  undo.undo = true;
  // Built: without a record there is nothing to undo.
  EXPECT_EQ(text(h.ssh_setup(ctx, undo, false)), "cannot undo the ssh setup of `x`: no ssh setup recorded for this host");
}

TEST_F(DispatchTest, GcAndChangesReachTheirCommands) {
  Handlers h = Handlers::standard();
  Paths paths{dir_ / "config", dir_ / "state", std::nullopt};
  Context ctx{paths, false, render::ColorMode::Never};
  CapturedConsole console;
  cli::GcArgs bad;
  bad.older_than = "3x";
  auto refused = h.gc(ctx, bad);
  ASSERT_FALSE(refused.ok());
  // The reason is taken from the parser itself, so rewording it there does not break this test;
  // only the lead with the option and its value is fixed here.
  EXPECT_EQ(refused.error().fmt_display(), "--older-than `3x`: " + duration::parse("3x").reason);
  EXPECT_EQ(h.changes_list(ctx).value(), 0);
  EXPECT_EQ(h.changes_undo(ctx, 1, false).value(), 0);
  // An exact match over all three calls: the two notes come from changes_list and changes_undo,
  // and the refused gc must print nothing itself, since its error is returned.
  EXPECT_EQ(console.err.contents(), "yarvo: note: no changes are recorded\nyarvo: note: nothing to undo\n");
  // Looking at an empty setup must not create it: neither directory may appear.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "config"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "state"));
}

}  // namespace
}  // namespace yarvo::lib
