/*
 * Runs argument lists through `parse` and checks which record or which refusal comes out. Tests of
 * valid input go through `command_of`, which unwraps what `accepted` gets from `parse`; tests of
 * refusals, help and version call `parse` themselves and read the `Stop` for its exit code and its
 * two output texts. The environment is a map handed in through `lookup`, so variables set on the
 * developer's machine cannot change a result. The tests share no state and can run in any order.
 */
#include "cli/cli.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace yarvo::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Args = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

// The map is captured by value, so the returned function owns its data and stays valid when the
// argument was a temporary such as `lookup({})`.
EnvLookup lookup(const Env& env) {
  return [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    // A missing name gives nullopt, while a name mapped to "" gives a present but empty value. The
    // tests of empty variables depend on that difference.
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// Rebuilds the typed line for failure messages only. The separator depends on whether any text has
// been written yet, so {"run", "make"} gives "run make", and a leading empty argument adds neither
// text nor a space.
std::string joined(const Args& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

// Parses input that must be valid. On a refusal it records a failure with both texts of the `Stop`
// and returns a default `Cli`, so the calling test goes on and its later checks compare against
// defaults; the "refused:" message is the one to read first.
Cli accepted(const Args& args, const Env& env = {}) {
  auto result = parse(args, lookup(env));
  if (auto* stop = std::get_if<Stop>(&result)) {
    // ADD_FAILURE is used because the ASSERT macros return without a value and so do not compile
    // in a function that returns `Cli`.
    ADD_FAILURE() << "refused: " << joined(args) << "\n" << stop->err << stop->out;
    return Cli{};
  }
  return std::get<Cli>(result);
}

// Narrows an accepted parse to the record type the test expects. When another command came out,
// the failure is recorded and a default T is returned, so checks that follow may fail as well or
// pass by chance on default values.
template <class T>
T command_of(const Args& args, const Env& env = {}) {
  Cli cli = accepted(args, env);
  // The record is copied out because `cli` is local and ends with this call.
  if (auto* c = std::get_if<T>(&cli.command)) return *c;
  ADD_FAILURE() << "wrong command for " << joined(args);
  return T{};
}

// Table of refusals: every row must stop with code 2, leave stdout empty and put both its fragment
// and the usage line on stderr. A new rule between options needs a row here and usually a matching
// accepted case in the tests below.
TEST(CliParse, UsageErrorsExitTwoWithTheirMessage) {
  // The number rows sit one step outside a range whose last good value is accepted elsewhere:
  // 18446744073709551616 is UINT64_MAX + 1, 65536 is one above the highest port and shard,
  // 4294967296 is one above the highest job count, and a 64-letter name is one longer than the
  // longest allowed. Fragments match anywhere in the error text, so a longer one pins the reason
  // more tightly than a bare option name.
  const std::pair<Args, std::string> cases[] = {
      // global options and the command tree
      {{"-v"}, "a command"},
      {{"status", "--version"}, "--version"},
      {{"--bogus", "status"}, "--bogus"},
      {{"--color", "Never", "status"}, "auto, always, never"},
      {{"--plain", "--plain", "status"}, "--plain"},
      {{"--plain", "status", "--plain"}, "--plain"},
      {{"--color", "never", "status", "--color", "never"}, "--color"},
      {{"status", "--refresh", "--refresh"}, "--refresh"},
      {{"host", "-v"}, "a verb for `host`"},
      {{"host", "remove"}, "NAME is required"},
      {{"host", "remove", "a.b"},
       "NAME: `a.b` is not a host name: use 1-63 letters, digits, `-` or `_`, not starting with `-` (the Windows "
       "device name works, e.g. DESKTOP-7Q2L9XK)"},
      {{"host", "remove", std::string(64, 'a')}, "is not a host name"},
      {{"host", "remove", "--", "-lead"}, "`-lead` is not a host name"},
      {{"host", "remove", "h\xC3\xA9"}, "is not a host name"},
      {{"host", "remove", "h\xFF"}, "invalid UTF-8"},
      {{"host", "add", "1.2.3.4"}, "is not a host name"},
      {{"gc", "--host", "x.y"}, "--host: `x.y` is not a host name"},
      {{"help", "nope"}, "`nope` is not a command"},
      // changes
      {{"changes", "undo", "--last", "-1"}, "--last"},
      {{"changes", "undo", "--last", "0x3"}, "`0x3` is not a whole number"},
      {{"changes", "undo", "--last", "18446744073709551616"}, "is not a whole number"},
      {{"changes", "undo", "--all", "--last", "2"}, "--last excludes --all"},
      // run
      {{"run"}, "COMMAND"},
      {{"run", "--"}, "COMMAND"},
      {{"run", "make", "--", "x"}, "make"},
      {{"run", "make"}, "make"},
      {{"run", "--wait", "5", "--", "true"},
       "`5` is not a duration like 90s or 5m: time unit needed, for example 5sec or 5ms"},
      {{"run", "--wait=-5s", "--", "true"}, "expected number at 0"},
      // An empty value gets the duration's own reason, written apart or after "=".
      {{"run", "--wait", "", "--", "true"}, "--wait: `` is not a duration like 90s or 5m: value was empty"},
      {{"run", "--wait=", "--", "true"}, "--wait: `` is not a duration like 90s or 5m: value was empty"},
      {{"run", "--shard", "0", "--", "t"}, "from 1 to 65535"},
      {{"run", "--shard", "65536", "--", "t"}, "from 1 to 65535"},
      {{"run", "--shard", "2", "--host", "h", "--", "t"}, "excludes"},
      {{"run", "--each-os", "--host", "h", "--", "t"}, "excludes"},
      {{"run", "--each-os", "--shard", "2", "--", "t"}, "excludes"},
      {{"run", "--any-os", "--each-os", "--", "t"}, "excludes"},
      {{"run", "--keep", "--keep", "--", "t"}, "--keep"},
      {{"run", "--report", "", "--", "t"}, "--report"},
      {{"run", "--output", "Raw", "--", "t"}, "--output"},
      // doctor
      {{"doctor", "--rsudo"}, "--rsudo requires --fix"},
      {{"doctor", "--sudo"}, "requires --fix"},
      {{"doctor", "--fix", "--harden"}, "--harden requires --rsudo"},
      {{"doctor", "--fix", "--windows-admin", "me"}, "--windows-admin requires --rsudo"},
      {{"doctor", "--all-hosts"}, "--all-hosts requires --fix"},
      {{"doctor", "--fix", "--all-hosts", "h1"}, "excludes"},
      {{"doctor", "--fix", "--explain", "ssh"}, "excludes"},
      {{"doctor", "--fix", "--configure"}, "excludes"},
      {{"doctor", "a.b"}, "is not a host name"},
      // add, ssh setup, host add
      {{"add"}, "HOST is required"},
      {{"add", "h", "--windows-admin", "me"}, "--windows-admin requires --rsudo"},
      {{"add", "h", "--port", "65536"}, "from 0 to 65535"},
      {{"host", "add", "h", "--max-jobs", "-1"}, "--max-jobs"},
      {{"host", "add", "h", "--max-jobs", "4294967296"}, "from 0 to 4294967295"},
      {{"ssh", "setup", "h", "--windows-admin", "me"}, "--windows-admin requires --rsudo"},
      {{"ssh", "setup", "h", "--undo", "--port", "22"}, "--undo excludes --port"},
      {{"ssh", "setup", "h", "--undo", "--address", "a"}, "excludes"},
      {{"ssh", "setup", "h", "--undo", "--user", "u"}, "excludes"},
      {{"ssh", "setup", "h", "--undo", "--key", "k.pub"}, "excludes"},
      {{"ssh", "setup", "h", "--undo", "--fingerprint", "f"}, "excludes"},
      {{"ssh", "setup", "h", "--undo", "--no-password"}, "excludes"},
      {{"ssh", "setup", "h", "--undo", "--rsudo"}, "excludes"},
      {{"ssh", "setup", "h", "--undo", "-y"}, "excludes"},
      {{"ssh", "setup", "h", "--undo", "--rsudo", "--windows-admin", "me"}, "excludes"},
  };
  for (const auto& [args, fragment] : cases) {
    // The empty environment makes sure that the refusal comes from the typed words.
    auto result = parse(args, lookup({}));
    // This has to be an ASSERT: `std::get<Stop>` below throws if the variant holds a `Cli`. It
    // ends the whole test, so rows after a wrongly accepted one are not tried in that run.
    ASSERT_TRUE(std::holds_alternative<Stop>(result)) << "accepted: " << joined(args);
    const Stop& stop = std::get<Stop>(result);
    EXPECT_EQ(stop.code, 2) << joined(args);
    EXPECT_EQ(stop.out, "") << joined(args);
    EXPECT_THAT(stop.err, HasSubstr(fragment)) << joined(args);
    EXPECT_THAT(stop.err, HasSubstr("Usage: yarvo")) << joined(args);
  }
}

// Global options may stand before the command, between a group and its verb, or after the verb,
// and they end up in the same `Cli` fields. Verbosity adds up over these places, while a repeated
// `--plain` or `--color` is a usage error even when the two stand at different levels.
TEST(CliParse, GlobalOptionsAtEveryLevelLandInCli) {
  EXPECT_EQ(accepted({"-vv", "status"}).verbose, 2);
  EXPECT_EQ(accepted({"status", "-v", "-v"}).verbose, 2);
  // One flag from each of three levels, short and long form mixed: 1 + 1 + 1 = 3.
  EXPECT_EQ(accepted({"-v", "host", "-v", "list", "--verbose"}).verbose, 3);
  EXPECT_EQ(accepted({"changes", "undo", "-vvv"}).verbose, 3);
  Args many{"status"};
  for (int i = 0; i < 300; ++i) many.push_back("-v");
  // The count stops at 255. With 300 flags an 8-bit counter that wrapped would show 44 instead.
  EXPECT_EQ(accepted(many).verbose, 255);

  EXPECT_EQ(accepted({"status"}).color, ColorMode::Auto);
  EXPECT_EQ(accepted({"status", "--color", "never"}).color, ColorMode::Never);
  EXPECT_EQ(accepted({"--color=always", "config", "path"}).color, ColorMode::Always);
  // The option and its value stand between the verb and the host name, so "never" must not be
  // taken as the host.
  EXPECT_EQ(accepted({"ssh", "setup", "--color", "never", "h"}).color, ColorMode::Never);
  EXPECT_FALSE(accepted({"status"}).plain);
  EXPECT_TRUE(accepted({"host", "list", "--plain"}).plain);
  EXPECT_TRUE(accepted({"--plain", "status"}).plain);
  // After `--` they are words of the command.
  Cli cli = accepted({"run", "-v", "--", "-v", "--plain"});
  // The first `-v` stands before the separator and counts; the second belongs to the command, so
  // the result is 1 and not 2.
  EXPECT_EQ(cli.verbose, 1);
  EXPECT_FALSE(cli.plain);
  // The separator itself is dropped, and the words after it are kept in order.
  EXPECT_EQ(std::get<RunArgs>(cli.command).command, (Args{"-v", "--plain"}));
}

// Follows the nested variants from the command down to the verb and checks that values arrive
// unchanged, defaults included.
TEST(CliParse, CommandsAndVerbsReachTheirRecords) {
  EXPECT_TRUE(command_of<Status>({"status", "--refresh"}).refresh);
  // `changes` is valid without a verb and then carries no verb record. `host`, `ssh` and `config`
  // without a verb stop with code 2, as the help test checks.
  EXPECT_FALSE(command_of<Changes>({"changes"}).command.has_value());
  auto list = command_of<Changes>({"changes", "list"});
  // Guards the dereference of the optional on the next line.
  ASSERT_TRUE(list.command);
  EXPECT_TRUE(std::holds_alternative<ChangesCommand::List>(list.command->verb));
  // Unwraps both variants and returns the verb's record by value, because `changes` is local. A
  // different verb makes `std::get` throw, which the test framework reports as a failure.
  auto undo = [](const Args& args) {
    auto changes = command_of<Changes>(args);
    return std::get<ChangesCommand::Undo>(changes.command->verb);
  };
  // Without options the count is 1 and `all` stays false, so code reading the record can tell a
  // plain undo from `--all`.
  EXPECT_EQ(undo({"changes", "undo"}).last, 1u);
  EXPECT_FALSE(undo({"changes", "undo"}).all);
  EXPECT_EQ(undo({"changes", "undo", "--last", "3"}).last, 3u);
  // A leading plus sign is accepted and changes nothing, whereas "-1" and "0x3" are refused in the
  // table above.
  EXPECT_EQ(undo({"changes", "undo", "--last", "+3"}).last, 3u);
  // The largest 64-bit value still fits; one more is refused.
  EXPECT_EQ(undo({"changes", "undo", "--last", "18446744073709551615"}).last, UINT64_MAX);
  EXPECT_TRUE(undo({"changes", "undo", "--all"}).all);

  auto remove = command_of<HostCommand>({"host", "remove", "Web_Box-2"});
  // Letter case, `_` and `-` come through as typed, so a name is not folded to lower case on the
  // way.
  EXPECT_EQ(std::get<HostCommand::Remove>(remove.verb).name, "Web_Box-2");
  EXPECT_TRUE(std::holds_alternative<HostCommand::List>(command_of<HostCommand>({"host", "list"}).verb));
  EXPECT_TRUE(std::holds_alternative<ConfigCommand::Path>(command_of<ConfigCommand>({"config", "path"}).verb));
  // 63 characters is the longest valid name; the refusal table holds the 64-character case.
  auto name63 = std::string(63, 'z');
  EXPECT_EQ(std::get<HostCommand::Remove>(command_of<HostCommand>({"host", "remove", name63}).verb).name, name63);

  // The age is stored as raw text: parsing accepts "not a duration" here, so whoever uses the
  // value has to validate it. `run --wait` differs, since its text is converted and checked while
  // parsing.
  auto gc = command_of<GcArgs>({"gc", "--host", "Box", "--repo", "r", "--older-than", "not a duration", "--all",
                                "--dry-run"});
  EXPECT_EQ(gc.host, "Box");
  EXPECT_EQ(gc.repo, "r");
  EXPECT_EQ(gc.older_than, "not a duration");
  EXPECT_TRUE(gc.all && gc.dry_run);
  auto bare_gc = command_of<GcArgs>({"gc"});
  // For the optional members this tests presence and not content, so even an empty string set by
  // mistake would fail.
  EXPECT_FALSE(bare_gc.host || bare_gc.repo || bare_gc.older_than || bare_gc.all || bare_gc.dry_run);

  auto un = command_of<UninstallArgs>({"uninstall", "--everywhere", "--dry-run", "--rsudo", "-y"});
  EXPECT_TRUE(un.everywhere && un.dry_run && un.rsudo && un.yes);
}

// Covers the options of `run`: defaults first, then one long line with many options that may be
// combined, then the edges of the ranges.
TEST(CliParse, RunOptions) {
  auto run = command_of<RunArgs>({"run", "--", "make", "--", "-k"});
  // The first `--` ends the options and is removed; a later one is an ordinary word of the command
  // and must reach it.
  EXPECT_EQ(run.command, (Args{"make", "--", "-k"}));
  // Without `--wait` the record holds 300 seconds.
  EXPECT_EQ(run.wait, (duration::Duration{300, 0}));
  EXPECT_EQ(run.output, FilterMode::Safe);
  // Absent options stay unset instead of getting an empty value.
  EXPECT_FALSE(run.host || run.report || run.shard);

  run = command_of<RunArgs>({"run", "--host", "Box", "--keep", "--with-git", "--report", "r.json", "--any-os",
                             "--ignore-footprint", "--output", "raw", "--needs", "gpu,mem>=16G", "--needs", "kvm",
                             "--prefers", "cores>=8", "--wait", "1h 30m", "--trust-copy", "-e", "A=1", "--env",
                             "B=2,3", "--", "cargo", "test"});
  EXPECT_EQ(run.host, "Box");
  EXPECT_TRUE(run.keep && run.with_git && run.any_os && run.ignore_footprint && run.trust_copy);
  EXPECT_EQ(run.report, std::filesystem::path("r.json"));
  EXPECT_EQ(run.output, FilterMode::Raw);
  // `--needs` is split at commas and also adds up over repeats: "gpu,mem>=16G" gives two entries
  // and the later "kvm" a third, in typed order.
  EXPECT_EQ(run.needs, (Args{"gpu", "mem>=16G", "kvm"}));
  EXPECT_EQ(run.prefers, (Args{"cores>=8"}));
  // The value is one argument with a space in it: 1h is 3600 and 30m is 1800, together 5400
  // seconds.
  EXPECT_EQ(run.wait, (duration::Duration{5400, 0}));
  // `-e` and `--env` feed the same list in typed order. Unlike `--needs`, they are not split at
  // commas, because a comma may be part of the value, as in "B=2,3".
  EXPECT_EQ(run.env, (Args{"A=1", "B=2,3"}));
  EXPECT_EQ(run.command, (Args{"cargo", "test"}));

  // 1 and 65535 are the two ends of the shard range; 0 and 65536 are refused.
  EXPECT_EQ(command_of<RunArgs>({"run", "--shard", "1", "--", "t"}).shard, 1);
  // `--any-os` may go with `--shard`, whereas `--each-os` excludes it.
  EXPECT_EQ(command_of<RunArgs>({"run", "--shard", "65535", "--any-os", "--", "t"}).shard, 65535);
  EXPECT_TRUE(command_of<RunArgs>({"run", "--each-os", "--", "t"}).each_os);
  // Zero needs no unit, although a bare "5" is refused for lacking one.
  EXPECT_EQ(command_of<RunArgs>({"run", "--wait", "0", "--", "t"}).wait, (duration::Duration{0, 0}));
}

// A typed option wins over its variable, and the variable fills in when the option is absent. The
// fallback happens inside `parse`, so the record already holds the final value.
TEST(CliParse, RunEnvironmentFallbacks) {
  EXPECT_EQ(command_of<RunArgs>({"run", "--", "t"}, {{"YARVO_OUTPUT", "raw"}}).output, FilterMode::Raw);
  EXPECT_EQ(command_of<RunArgs>({"run", "--output", "safe", "--", "t"}, {{"YARVO_OUTPUT", "raw"}}).output,
            FilterMode::Safe);
  // "Raw" is not a valid value, yet it does no harm here, because the typed option means the
  // variable is not used.
  EXPECT_EQ(command_of<RunArgs>({"run", "--output", "raw", "--", "t"}, {{"YARVO_OUTPUT", "Raw"}}).output,
            FilterMode::Raw);
  EXPECT_EQ(command_of<RunArgs>({"run", "--", "t"}, {{"YARVO_REPORT", "/tmp/r.json"}}).report,
            std::filesystem::path("/tmp/r.json"));
  EXPECT_EQ(command_of<RunArgs>({"run", "--report", "mine", "--", "t"}, {{"YARVO_REPORT", "/tmp/r.json"}}).report,
            std::filesystem::path("mine"));
  // Only `run` reads them.
  accepted({"status"}, {{"YARVO_OUTPUT", "Raw"}});

  // The same bad value with no option typed does stop the parse.
  auto refused = parse({"run", "--", "t"}, lookup({{"YARVO_OUTPUT", "Raw"}}));
  ASSERT_TRUE(std::holds_alternative<Stop>(refused));
  EXPECT_EQ(std::get<Stop>(refused).code, 2);
  // The message has to name the variable, since the user typed no option that could be blamed.
  EXPECT_THAT(std::get<Stop>(refused).err, HasSubstr("YARVO_OUTPUT"));
}

// A variable set to nothing is refused for the reason an empty option value
// gets, never taken as unset.
TEST(CliParse, EmptyEnvironmentValuesAreRefusedLikeEmptyOptions) {
  // Pairs the two ways to supply an empty value. The expected texts of a row differ only by the
  // "(from ...)" part, which tells the user where the value came from.
  struct Case {
    const char* variable;
    std::vector<std::string> typed;
    std::string typed_error;
    std::string env_error;
  } cases[] = {
      {"YARVO_REPORT", {"run", "--report", "", "--", "t"}, "error: --report: the path is empty\n",
       "error: --report (from YARVO_REPORT): the path is empty\n"},
      {"YARVO_OUTPUT", {"run", "--output", "", "--", "t"},
       "error: --output: `` is not one of the possible values: safe, raw\n",
       "error: --output (from YARVO_OUTPUT): `` is not one of the possible values: safe, raw\n"},
  };
  // Returns nothing, so a failing ASSERT leaves just this lambda and the remaining checks still
  // run. `StartsWith` fixes the error as the very first text, while the usage may follow it.
  const auto refused = [](const std::variant<Cli, Stop>& result, const std::string& expected) {
    ASSERT_TRUE(std::holds_alternative<Stop>(result)) << expected;
    EXPECT_EQ(std::get<Stop>(result).code, 2) << expected;
    EXPECT_THAT(std::get<Stop>(result).err, StartsWith(expected));
  };
  for (const Case& c : cases) {
    refused(parse(c.typed, lookup({})), c.typed_error);
    // The variable is present and empty here, which `lookup` keeps apart from a missing one.
    refused(parse({"run", "--", "t"}, lookup({{c.variable, ""}})), c.env_error);
  }
}

// Which `doctor` options need each other: the accepted combinations here mirror the "requires" and
// "excludes" rows of the refusal table.
TEST(CliParse, DoctorOptions) {
  auto d = command_of<DoctorArgs>({"doctor", "--fix", "--sudo"});
  // `--sudo` is a second spelling that sets `rsudo`; the record has no separate field for it in
  // these checks.
  EXPECT_TRUE(d.fix && d.rsudo);
  d = command_of<DoctorArgs>({"doctor", "--fix", "--rsudo", "--harden", "--windows-admin", "Admin"});
  EXPECT_TRUE(d.harden);
  EXPECT_EQ(d.windows_admin, "Admin");
  // The alias also satisfies the rule that `--harden` requires `--rsudo`.
  EXPECT_TRUE(command_of<DoctorArgs>({"doctor", "--fix", "--sudo", "--harden"}).harden);
  EXPECT_TRUE(command_of<DoctorArgs>({"doctor", "--fix", "--all-hosts"}).all_hosts);
  // `--explain` takes exactly one value, so the word after it is the host.
  d = command_of<DoctorArgs>({"doctor", "--explain", "ssh-login", "Box_1"});
  EXPECT_EQ(d.explain, "ssh-login");
  EXPECT_EQ(d.host, "Box_1");
  d = command_of<DoctorArgs>({"doctor", "-y"});
  // `-y` is accepted without `--fix`, unlike `--rsudo` or `--all-hosts`, and it switches none of
  // the others on.
  EXPECT_TRUE(d.yes);
  EXPECT_FALSE(d.fix || d.rsudo || d.host);
  EXPECT_TRUE(command_of<DoctorArgs>({"doctor", "--all", "--configure"}).configure);
}

// The three commands that set up a host: `add`, `host add` and `ssh setup`. They share many
// options, but each fills its own record, so a change to one has to be checked against the others.
TEST(CliParse, HostSetupOptions) {
  auto add = command_of<AddArgs>({"add", "Box"});
  EXPECT_EQ(add.host, "Box");
  // Presence is tested here too, so a port wrongly defaulted to 0 would be caught.
  EXPECT_FALSE(add.fingerprint || add.user || add.address || add.port || add.key || add.windows_admin);
  EXPECT_FALSE(add.rsudo || add.lsudo || add.yes || add.no_password);
  add = command_of<AddArgs>({"add", "Box", "--fingerprint", "SHA256:x", "--user", "u", "--address", "10.0.0.2",
                             "--port", "0", "--key", "id.pem", "--rsudo", "--lsudo", "-y", "--no-password",
                             "--windows-admin", "Admin"});
  // Port 0 is a valid value at this stage and differs from an unset port.
  EXPECT_EQ(add.port, 0);
  EXPECT_EQ(add.key, std::filesystem::path("id.pem"));
  EXPECT_TRUE(add.rsudo && add.lsudo && add.yes && add.no_password);
  EXPECT_EQ(add.windows_admin, "Admin");

  // Taking the record by value matters: the command it is read from is a temporary that ends with
  // this statement.
  auto host_add = std::get<HostCommand::Add>(
      command_of<HostCommand>({"host", "add", "nas", "--port", "65535", "--max-jobs", "4294967295"}).verb);
  EXPECT_EQ(host_add.args.name, "nas");
  EXPECT_EQ(host_add.args.port, 65535);
  // The highest 32-bit value is accepted, and so is 0 just below; 4294967296 and -1 are refused.
  EXPECT_EQ(host_add.args.max_jobs, 4294967295u);
  EXPECT_EQ(std::get<HostCommand::Add>(command_of<HostCommand>({"host", "add", "nas", "--max-jobs", "0"}).verb)
                .args.max_jobs,
            0u);

  // Unwraps the command, its verb and the verb's arguments in one step and returns a copy.
  auto setup = [](const Args& args) {
    return std::get<SshCommand::Setup>(command_of<SshCommand>(args).verb).args;
  };
  // `--undo` is accepted with just the host. The refusal table lists the setup options that may
  // not stand beside it.
  auto undo = setup({"ssh", "setup", "h", "--undo"});
  EXPECT_TRUE(undo.undo);
  EXPECT_EQ(undo.host, "h");
  auto full = setup({"ssh", "setup", "h", "--rsudo", "--windows-admin", "A", "--port", "22", "-y"});
  EXPECT_TRUE(full.rsudo && full.yes);
  EXPECT_EQ(full.port, 22);
  EXPECT_EQ(full.windows_admin, "A");
}

// Help and version also arrive as a `Stop`, but with code 0 and their text in `out`; a missing
// command or verb gives code 2 with the usage in `err`. The caller can thus print both texts and
// exit without knowing which case it has.
TEST(CliParse, HelpAndVersion) {
  auto stop_of = [](const Args& args) {
    auto result = parse(args, lookup({}));
    EXPECT_TRUE(std::holds_alternative<Stop>(result)) << joined(args);
    // The fallback keeps `std::get` from throwing after the check above has failed.
    return std::holds_alternative<Stop>(result) ? std::get<Stop>(result) : Stop{};
  };
  Stop none = stop_of({});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_THAT(none.err, HasSubstr("Usage: yarvo"));

  Stop help = stop_of({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_THAT(help.out, HasSubstr(
                            "Run a command on the least-loaded machine of a pool, natively, from the current git "
                            "work tree."));
  // Walks the command list and requires each entry to start further on than the one before, which
  // fixes the order shown to users.
  std::size_t last = 0;
  for (const char* word : {"\n  add ", "\n  uninstall ", "\n  run ", "\n  status ", "\n  gc ", "\n  doctor ",
                           "\n  host ", "\n  ssh ", "\n  changes ", "\n  config "}) {
    // The newline and indent in front of the word tie the match to a row of the list, so a mention
    // in running text does not count.
    std::size_t at = help.out.find(word);
    // Has to end the test: npos is the largest possible value and would pass the order check
    // below.
    ASSERT_NE(at, std::string::npos) << word;
    EXPECT_GT(at, last) << word;
    last = at;
  }
  // Long help lists what each value means; short help only names them.
  EXPECT_THAT(help.out, HasSubstr("Color when the stream is a terminal and `NO_COLOR` is unset"));
  EXPECT_THAT(stop_of({"-h"}).out, ::testing::Not(HasSubstr("Color when the stream")));
  EXPECT_THAT(stop_of({"run", "--help"}).out, HasSubstr("Pass every byte through untouched"));

  Stop version = stop_of({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "yarvo 0.1.0\n");
  EXPECT_EQ(stop_of({"-V"}).out, "yarvo 0.1.0\n");

  // A group without its verb is an error, and the usage shown is that of the group and not of the
  // whole program.
  for (const Args& bare : {Args{"host"}, Args{"ssh"}, Args{"config"}}) {
    Stop s = stop_of(bare);
    EXPECT_EQ(s.code, 2);
    EXPECT_THAT(s.err, HasSubstr("Usage: yarvo " + bare[0]));
    EXPECT_EQ(s.out, "");
  }
  // Inside a group, `help` takes a verb name just as the top-level `help` takes a command name.
  Stop host_help = stop_of({"host", "help", "remove"});
  EXPECT_EQ(host_help.code, 0);
  EXPECT_THAT(host_help.out, HasSubstr("Remove a host and its pinned key"));
  EXPECT_THAT(stop_of({"help", "run"}).out, HasSubstr("Usage: yarvo run"));
  EXPECT_THAT(stop_of({"ssh", "help", "setup"}).out, HasSubstr("Usage: yarvo ssh setup"));
  EXPECT_THAT(stop_of({"changes", "help"}).out, HasSubstr("Usage: yarvo changes"));
  Stop remove_help = stop_of({"host", "remove", "--help"});
  EXPECT_EQ(remove_help.code, 0);
  EXPECT_THAT(remove_help.out, HasSubstr("Usage: yarvo host remove"));
  // The hidden alias stays out of the listing.
  Stop doctor = stop_of({"doctor", "--help"});
  EXPECT_THAT(doctor.out, HasSubstr("--rsudo"));
  // This search cannot be fooled by the line above, since "--rsudo" does not contain "--sudo".
  EXPECT_THAT(doctor.out, ::testing::Not(HasSubstr("--sudo")));
  EXPECT_THAT(stop_of({"add", "-h"}).out, HasSubstr("(its Windows device name works, e.g. DESKTOP-7Q2L9XK)"));
}

}  // namespace
}  // namespace yarvo::cli
