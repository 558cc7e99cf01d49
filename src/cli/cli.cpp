/*
 * Turns the words of the command line into either a filled Cli or a Stop that carries text for
 * stdout or stderr and an exit code. parse first normalises the words, then builds a Definition,
 * which declares the commands and options with CLI11 and keeps raw pointers to them. After CLI11
 * has accepted the line, read walks those pointers and copies the results into the argument
 * structs. Failures travel as CLI::ParseError and become a Stop in one place, stop. The value
 * checks attached to the options are what lets the reading half dereference and narrow values
 * without testing them again. Help text comes from one formatter shared by the levels, whose
 * long_help switch has to be set before it is used.
 */
#include "base/env.hpp"
#include "base/utf8.hpp"
#include "cli/cli.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <sstream>


namespace yarvo::cli {

namespace {

constexpr std::string_view program = "yarvo";
constexpr std::string_view version = "0.1.0";
constexpr std::string_view about =
    "Run a command on the least-loaded machine of a pool, natively, from the current git work tree.";

using Values = std::vector<std::pair<std::string, std::string>>;

// The first string of a pair is the word accepted on the line, the second its meaning in the long
// help. The order here is the order shown. Validators and the formatter keep references to these
// tables, so they must live as long as the program.
const Values color_values{
    {"auto", "Color when the stream is a terminal and `NO_COLOR` is unset"},
    {"always", "Always color"},
    {"never", "Never color"},
};

const Values output_values{
    {"safe", "Strip terminal control sequences except colors (the default)"},
    {"raw", "Pass every byte through untouched"},
};

// ---- value checks ------------------------------------------------------

const std::string not_utf8 = "invalid UTF-8 was found in the value";
// Shared by the --report check and the YARVO_REPORT check in read_run, so that both routes refuse
// an empty path with the same words.
const std::string empty_path = "the path is empty";

// A CLI11 validator answers with an empty string for a good value and with the reason for a bad
// one; the checks below follow that convention.
CLI::Validator text_check() {
  return CLI::Validator([](std::string& value) { return utf8::is_valid(value) ? std::string() : not_utf8; },
                        "", "text");
}

// Returns the reason a name is refused, or an empty string when it is fine. UTF-8 is tested first
// because the later message quotes the value back.
std::string host_name_problem(const std::string& value) {
  if (!utf8::is_valid(value)) return not_utf8;
  // The empty test comes first because front() needs at least one character. The ranges are
  // spelled out so that the locale has no say, and every byte outside ASCII fails: `lab-01`
  // passes, `-lab` and `lab.local` do not.
  bool ok = !value.empty() && value.size() <= 63 && value.front() != '-' &&
            std::all_of(value.begin(), value.end(), [](unsigned char c) {
              return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '_';
            });
  if (ok) return {};
  return fmt::format(
      "`{}` is not a host name: use 1-63 letters, digits, `-` or `_`, not starting with `-` (the Windows device "
      "name works, e.g. {})",
      value, device_name_example);
}

CLI::Validator host_check() {
  return CLI::Validator([](std::string& value) { return host_name_problem(value); }, "", "host");
}

// Both bounds are inclusive. They also guard the narrowing in whole<T>: with a maximum of 65535,
// `65536` is refused here and can never wrap to 0 in a 16-bit field. The accepted spelling is that
// of parse_decimal, so `+22` passes.
CLI::Validator decimal_check(std::uint64_t min, std::uint64_t max) {
  return CLI::Validator(
      [min, max](std::string& value) {
        auto n = parse_decimal(value);
        if (n && *n >= min && *n <= max) return std::string();
        return fmt::format("`{}` is not a whole number from {} to {}", value, min, max);
      },
      "", "decimal");
}

// The comparison is exact and case-sensitive: `Raw` is refused with the list `safe, raw`. read_run
// calls this directly as well, for a value that comes from the environment.
std::string one_of_problem(const std::string& value, const Values& values) {
  for (const auto& v : values) {
    if (v.first == value) return {};
  }
  std::string names;
  for (const auto& v : values) names += (names.empty() ? "" : ", ") + v.first;
  return fmt::format("`{}` is not one of the possible values: {}", value, names);
}

// The lambda holds a reference to the table, not a copy, so pass a table that outlives the option,
// never a temporary.
CLI::Validator one_of_check(const Values& values) {
  return CLI::Validator([&values](std::string& value) { return one_of_problem(value, values); }, "", "one of");
}

// The parsed duration is thrown away and the option keeps its text; read_run parses it a second
// time and relies on this check having passed.
CLI::Validator duration_check() {
  return CLI::Validator(
      [](std::string& value) {
        if (!utf8::is_valid(value)) return not_utf8;
        auto parsed = duration::parse(value);
        return parsed.duration ? std::string() : duration::refusal(value, parsed.reason);
      },
      "", "duration");
}

CLI::Validator non_empty_check() {
  return CLI::Validator([](std::string& value) { return value.empty() ? empty_path : ""; },
                        "", "non-empty");
}

// ---- help layout -------------------------------------------------------

// CLI11's formatter, plus what its help lacks: the long help (`--help`)
// lists each possible value with its meaning, hidden aliases stay out of the
// listing, and the trailing command of `run` is shown after `--`.
class HelpFormatter : public CLI::Formatter {
 public:
  // Selects between the two layouts of make_option_desc. It is set by the --help callback and by
  // help_of, and it stays set until somebody changes it.
  bool long_help = false;
  // Keyed by the option's address, which stays valid because the CLI11 app owns its options for as
  // long as the Definition lives.
  std::map<const CLI::Option*, const Values*> values;
  // Names shown as an `[env: ...]` note and nothing more; an entry here does not make the variable
  // count. read_run does that part.
  std::map<const CLI::Option*, std::string> env_names;
  // Long names with their leading dashes. A name listed here still parses, it is just not shown.
  std::set<std::string> hidden_names;
  // The app that gets the extra COMMAND text, compared by address. Null until define_run sets it.
  const CLI::App* run = nullptr;

  // Short names come first, then long ones, joined by commas: `-y,--yes`. The option declared as
  // `--rsudo,--sudo` shows up as `--rsudo`, because its other name is in hidden_names.
  std::string make_option_name(const CLI::Option* opt, bool is_positional) const override {
    if (is_positional) return CLI::Formatter::make_option_name(opt, is_positional);
    std::string names;
    for (const auto& s : opt->get_snames()) names += (names.empty() ? "-" : ",-") + s;
    for (const auto& l : opt->get_lnames()) {
      if (hidden_names.count("--" + l)) continue;
      names += (names.empty() ? "--" : ",--") + l;
    }
    return names;
  }

  std::string make_option_desc(const CLI::Option* opt) const override {
    std::string desc = opt->get_description();
    if (auto e = env_names.find(opt); e != env_names.end()) desc += " [env: " + e->second + "]";
    auto v = values.find(opt);
    if (v == values.end()) return desc;
    // The short help keeps the values on one line, for instance `[possible values: safe, raw]`;
    // the long one goes on to give each value a line with its meaning.
    if (!long_help) {
      std::string names;
      for (const auto& [name, text] : *v->second) names += (names.empty() ? "" : ", ") + name;
      return desc + " [possible values: " + names + "]";
    }
    desc += "\nPossible values:";
    for (const auto& [name, text] : *v->second) desc += "\n- " + name + ": " + text;
    return desc;
  }

  // 12 is the length of `Subcommands:`. The heading is replaced in the finished text, and text
  // without it passes unchanged.
  std::string make_subcommands(const CLI::App* app, CLI::AppFormatMode mode) const override {
    std::string out = CLI::Formatter::make_subcommands(app, mode);
    if (auto at = out.find("Subcommands:"); at != std::string::npos) out.replace(at, 12, "Commands:");
    return out;
  }

  // The usage line of `run` gets its tail by hand, since CLI11 knows of no positional there. The
  // insertion goes before the final newline so that the tail stays on the usage line.
  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string usage = CLI::Formatter::make_usage(app, name);
    if (app == run && !usage.empty() && usage.back() == '\n') {
      usage.insert(usage.size() - 1, " -- COMMAND...");
    }
    return usage;
  }

  // Adds the section CLI11 would print for a positional named COMMAND if `run` had one. It uses
  // the formatter's own column width, so the text lines up with the options.
  std::string make_positionals(const CLI::App* app) const override {
    std::string out = CLI::Formatter::make_positionals(app);
    if (app != run) return out;
    std::stringstream s;
    s << "\nCommand:\n";
    CLI::detail::format_help(s, "COMMAND...", "The command and its arguments (every word after `--`)",
                             get_column_width());
    return out + s.str();
  }
};

// ---- the definition ----------------------------------------------------

// The global options of one level (the program, a command or a verb).
struct Level {
  // The three options are separate objects on every level, which is why `yarvo -v run -v` leaves
  // one count in each of two Levels and read has to add them up.
  CLI::App* app;
  CLI::Option* verbose;
  CLI::Option* color;
  CLI::Option* plain;
};

// Holds the whole grammar and the state of one parse. Raw pointers into app_ and a callback that
// captures this mean the object must stay where it was built. The free function parse uses a new
// one for each attempt, so no counts, command words or long_help setting carry over from an
// earlier try.
class Definition {
 public:
  // The formatter has to exist before the first setup_level, which hands it to the app and writes
  // to its tables. The order of the define calls is the order in which the help lists the
  // commands.
  Definition() : app_(std::string(about), std::string(program)) {
    format_ = std::make_shared<HelpFormatter>();
    format_->label("SUBCOMMAND", "COMMAND");
    format_->label("SUBCOMMANDS", "COMMANDS");
    format_->label("Subcommands", "Commands");
    format_->hidden_names.insert("--sudo");
    app_.formatter(format_);
    setup_level(&app_);
    app_.set_version_flag("-V,--version", fmt::format("{} {}", program, version), "Print version");
    define_add();
    define_uninstall();
    define_run();
    define_status();
    define_gc();
    define_doctor();
    define_host();
    define_ssh();
    define_changes();
    define_config();
    add_help_command(&app_);
  }

  std::variant<Cli, Stop> parse(const std::vector<std::string>& args, const EnvLookup& env) {
    // CLI11 takes its words from the back of the vector, so it has to be given them in reverse.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
      // read runs inside the same try because it raises ParseError too, for rules CLI11 was not
      // told about, such as a missing command.
      app_.parse(reversed);
      return read(env);
    } catch (const CLI::ParseError& e) {
      return stop(e);
    }
  }

  // Parses the words before the first `--` and keeps the words after it as the command, never
  // showing them to CLI11. is_run reports whether the line belongs to `run`; when it comes back
  // false, the returned value means nothing.
  std::variant<Cli, Stop> parse_run_head(const std::vector<std::string>& head, std::vector<std::string> command,
                                         const EnvLookup& env, bool& is_run) {
    std::vector<std::string> reversed(head.rbegin(), head.rend());
    try {
      app_.parse(reversed);
    } catch (const CLI::ParseError& e) {
      // CLI11 marks a subcommand as parsed on entering it, so an error in one of run's own options
      // still sets is_run and is reported from here. An error before `run` was reached leaves it
      // false, and the caller parses the whole line instead.
      is_run = run_->parsed();
      return stop(e);
    }
    is_run = run_->parsed();
    // An empty placeholder: parse looks at is_run first and drops this result.
    if (!is_run) return Stop{};
    command_ = std::move(command);
    try {
      return read(env);
    } catch (const CLI::ParseError& e) {
      return stop(e);
    }
  }

  std::string help_of_program() { return help_of(&app_, false); }

  // The `help` command of a level that has commands or verbs: "yarvo help
  // run", "yarvo host help remove". The parser would take the names after
  // `help` for commands of their own, so the line is read here first. Those
  // levels only have the global options, of which only `--color` takes a
  // separate value.
  std::optional<Stop> help_request(const std::vector<std::string>& args) {
    // Follows the words down the tree. In `yarvo host help remove`, `host` moves level to that
    // command, `help` is met there, and `remove` is looked up below it.
    const CLI::App* level = &app_;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& word = args[i];
      if (word == "--") return std::nullopt;
      // Skips the option's value, so that `--color help` is not read as a call for help. The
      // joined form `--color=never` is one word and falls under the dash test below.
      if (word == "--color") {
        ++i;
        continue;
      }
      if (word.starts_with("-")) continue;
      if (word == "help") {
        std::vector<std::string> names;
        // Options among the names are ignored, and no names at all means the help of the level
        // where `help` stood.
        for (std::size_t j = i + 1; j < args.size() && args[j] != "--"; ++j) {
          if (!args[j].starts_with("-")) names.push_back(args[j]);
        }
        try {
          return Stop{0, help_of(help_target(level, names), true), ""};
        } catch (const CLI::ParseError& e) {
          return stop(e);
        }
      }
      // A word that is no command, or a command without verbs, ends the search and leaves the line
      // to the parser. That is why `yarvo doctor help` asks about a host called `help`: doctor has
      // no verbs, so its next word is its positional.
      const CLI::App* next = find_sub(level, word);
      if (!next || next->get_subcommands(nullptr).empty()) return std::nullopt;
      level = next;
    }
    return std::nullopt;
  }

  // Sets long_help first because make_help reads it from the shared formatter. The parents' names
  // are put in front one by one, so the verb `remove` is shown as `yarvo host remove`.
  std::string help_of(const CLI::App* app, bool long_help) {
    format_->long_help = long_help;
    std::string name = app->get_name();
    for (const CLI::App* p = app->get_parent(); p; p = p->get_parent()) name = p->get_name() + " " + name;
    return format_->make_help(app, name, CLI::AppFormatMode::Normal);
  }

 private:
  // ---- building ----

  void setup_level(CLI::App* app) {
    app->formatter(format_);
    // CLI11 gives a program `-h,--help` as one flag. Setting the help flag to `-h` alone releases
    // the name `--help`, which would otherwise clash with the flag added next.
    app->set_help_flag("-h", "Print help (see more with '--help')");
    // Both flags end in CallForHelp; what tells them apart is that this one sets long_help.
    // trigger_on_parse makes it act as soon as it is read, so `yarvo add --help` works although
    // HOST is missing.
    app->add_flag_callback(
           "--help",
           [this] {
             format_->long_help = true;
             throw CLI::CallForHelp();
           },
           "Print help")
        ->trigger_on_parse();
    Level level{app, nullptr, nullptr, nullptr};
    // Not wrapped in once, unlike the other flags, because its repeats are the point: `-vv` counts
    // as two.
    level.verbose = app->add_flag("-v,--verbose")
                        ->description("More logging on stderr (-v info, -vv debug, -vvv trace)")
                        ->group("Global options");
    level.color = app->add_option("--color")
                      ->description("Color yarvo's own output")
                      ->type_name("COLOR")
                      ->default_str("auto")
                      ->check(one_of_check(color_values))
                      ->group("Global options");
    format_->values[level.color] = &color_values;
    level.plain = once(app->add_flag("--plain"))
                      ->description("Print tables as labelled lines, for screen readers (also `YARVO_PLAIN=1`)")
                      ->group("Global options");
    // read finds the global options through this list, so a level that is not added here would
    // accept them and then ignore them.
    levels_.push_back(level);
  }

  // Every command and verb goes through here except `help`, which does not take the global
  // options.
  CLI::App* command(CLI::App* parent, const std::string& name, const std::string& desc) {
    CLI::App* sub = parent->add_subcommand(name, desc);
    setup_level(sub);
    return sub;
  }

  void add_help_command(CLI::App* parent) {
    CLI::App* help = parent->add_subcommand("help", "Print this message or the help of the given command(s)");
    help->formatter(format_);
    help->set_help_flag("-h", "Print help");
    // The names after `help` are read as they stand, never as commands.
    help->prefix_command();
    help_commands_.push_back(help);
  }

  // Makes a repeated flag an error. Without this policy a second `--yes` would pass unnoticed.
  static CLI::Option* once(CLI::Option* opt) { return opt->multi_option_policy(CLI::MultiOptionPolicy::Throw); }

  static CLI::Option* flag(CLI::App* app, const std::string& names, const std::string& desc) {
    return once(app->add_flag(names))->description(desc);
  }

  // For values that travel on as text. Nothing beyond valid UTF-8 is asked, so an empty value
  // passes this check.
  static CLI::Option* text(CLI::App* app, const std::string& names, const std::string& value_name,
                           const std::string& desc) {
    return app->add_option(names)->description(desc)->type_name(value_name)->check(text_check());
  }

  static CLI::Option* host_arg(CLI::App* app, const std::string& names, const std::string& value_name,
                               const std::string& desc) {
    return app->add_option(names)->description(desc)->type_name(value_name)->check(host_check());
  }

  // Has no UTF-8 check, unlike text: a file name may hold other bytes. An option that must not be
  // empty adds its own check, as --report does.
  static CLI::Option* path(CLI::App* app, const std::string& names, const std::string& value_name,
                           const std::string& desc) {
    return app->add_option(names)->description(desc)->type_name(value_name);
  }

  // The maximum has to fit the type that the reading side gives to whole<T> for the same option.
  static CLI::Option* number(CLI::App* app, const std::string& names, const std::string& value_name,
                             const std::string& desc, std::uint64_t min, std::uint64_t max) {
    return app->add_option(names)->description(desc)->type_name(value_name)->check(decimal_check(min, max));
  }

  // May be repeated, and the values pile up in order. Each use takes exactly one word, so the
  // words that follow it are not swallowed as further values.
  static CLI::Option* list(CLI::App* app, const std::string& names, const std::string& value_name,
                           const std::string& desc) {
    return app->add_option(names)
        ->description(desc)
        ->type_name(value_name)
        ->take_all()
        ->allow_extra_args(false)
        ->check(text_check());
  }

  // Completes a help text whose start leaves a parenthesis open: the example name is added and the
  // parenthesis closed here.
  static std::string host_help(const std::string& start) {
    return fmt::format("{}{})", start, device_name_example);
  }

  void define_add() {
    add_ = command(&app_, "add", "Add a helper laptop: key login, pinned identity, toolchain, all in one");
    host_arg(add_, "HOST", "", host_help("The helper's name (its Windows device name works, e.g. "))->required();
    text(add_, "--fingerprint", "SHA256:...", "The helper's host key fingerprint, as its installer printed it");
    text(add_, "--user", "USER", "The Linux user on the helper (the password you are asked for is this user's)");
    text(add_, "--address", "ADDRESS", "An address to try first (name or IP); not needed on most networks");
    number(add_, "--port", "PORT", "The ssh port on the helper (default 2222)", 0, 65535);
    path(add_, "--key", "FILE.pub", "The public key to authorize (a `.pub` file)");
    auto* rsudo = flag(add_, "--rsudo",
                       "Also make the changes that need administrator rights on the helper (listed, confirmed once, "
                       "one sudo password typed into its sudo)");
    flag(add_, "--lsudo",
         "Also install what this laptop is missing (ssh client, git) with sudo here (on Windows, through its own UAC "
         "prompt)");
    flag(add_, "-y,--yes", "Do not ask before the --rsudo / --lsudo changes");
    flag(add_, "--no-password",
         "Do not try a password: print yarvo's key and the commands to add it by hand on the helper");
    // needs makes CLI11 refuse this option unless --rsudo is given as well.
    text(add_, "--windows-admin", "USER",
         "With --rsudo, for a Windows-side step: a Windows administrator account whose key is in the helper's "
         "`administrators_authorized_keys`, so yarvo elevates through its Windows ssh without anyone at the helper "
         "(otherwise a UAC prompt on its desktop, else the exact command to run as administrator)")
        ->needs(rsudo);
  }

  void define_uninstall() {
    uninstall_ = command(&app_, "uninstall", "Remove everything yarvo added, on every helper and on this laptop");
    flag(uninstall_, "--everywhere", "Remove it everywhere without asking (otherwise: list, then ask)");
    flag(uninstall_, "-y,--yes", "Answer yes to the questions");
    flag(uninstall_, "--dry-run", "Only list what would be removed");
    flag(uninstall_, "--rsudo", "Also undo yarvo's administrator changes on helpers (one sudo session each)");
  }

  void define_run() {
    run_ = command(&app_, "run", "Sync the work tree and run a command on a pool host");
    // Tells the formatter which app gets the COMMAND text. The command itself is not declared as
    // an option: parse_run_head receives its words and read_run refuses an empty list.
    format_->run = run_;
    auto* host = host_arg(run_, "--host", "HOST", "Run on this host instead of the least-loaded one");
    flag(run_, "--keep", "Keep the remote work directory after the run");
    flag(run_, "--with-git",
         "Give the helper's copy a `.git` (HEAD, index) matching this work tree, for tests that ask git about the "
         "repository; also `with_git = true` in yarvo.toml. No remotes, credentials or hooks");
    auto* report = path(run_, "--report", "REPORT", "Write host, arch, address and exit code as JSON to this file")
                       ->check(non_empty_check());
    format_->env_names[report] = "YARVO_REPORT";
    auto* shard = number(run_, "--shard", "N",
                         "Split the run across N hosts: each runs part i of N (nextest gets `--partition count:i/N`; "
                         "every command sees `YARVO_SHARD` and `YARVO_SHARD_COUNT`). Output lines are prefixed with "
                         "the host",
                         1, 65535);
    auto* any_os = flag(run_, "--any-os",
                        "Let hosts of every OS take this run (by default only the laptop's OS family does); also "
                        "`cross_os = true` in yarvo.toml");
    flag(run_, "--ignore-footprint",
         "Skip the recorded memory and disk footprint checks for this run (also `--needs mem>=0`): a stale or "
         "inflated record never holds a run back");
    auto* each_os = flag(run_, "--each-os",
                         "Run the command once on one host of each OS in the pool, in parallel, with `[host os]` "
                         "output prefixes and a per-OS summary");
    // default_str is for the help text only and leaves the option's count at 0. read_run depends
    // on that to tell an absent --output, where YARVO_OUTPUT may speak, from one that was typed.
    auto* output = run_->add_option("--output")
                       ->description(
                           "How the command's output is shown: `safe` strips terminal control sequences except "
                           "colors when a stream is a terminal; `raw` passes every byte through. Pipes and files are "
                           "never filtered")
                       ->type_name("OUTPUT")
                       ->default_str("safe")
                       ->check(one_of_check(output_values));
    format_->values[output] = &output_values;
    format_->env_names[output] = "YARVO_OUTPUT";
    // The delimiter splits one word into several terms, so `--needs gpu,cores>=8` gives the same
    // two results as two separate uses.
    list(run_, "--needs", "TERM",
         "Hardware the host must have (repeatable or comma separated): `gpu`, `gpu=cuda`, `gpu=rocm`, "
         "`gpu-mem>=8G`, `cuda>=12.1`, `mem>=16G`, `cores>=8`, `arch=x86_64`, `os=linux`, `cpu=avx512f`, `kvm`, "
         "`docker`, `disk>=50G`, `label=NAME`. Hosts that lack any are never used; when none qualifies yarvo exits "
         "125 and lists what each host lacks")
        ->delimiter(',');
    list(run_, "--prefers", "TERM",
         "Hardware that makes a host score better (same terms as `--needs`); a host that lacks it is still used "
         "when it is the best otherwise")
        ->delimiter(',');
    run_->add_option("--wait")
        ->description(
            "How long to wait in yarvo's local queue when every host that fits is at its job limit or short of "
            "memory for one more job (such as 90s, 5m); `0s` fails at once with exit 125")
        ->type_name("DURATION")
        ->default_str("5m")
        ->check(duration_check());
    flag(run_, "--trust-copy",
         "Skip the extra copy verification a repository gets after a proven mismatch, for this run only (changed "
         "files are still checked)");
    // No delimiter here, because a comma may be part of the value: `-e LIST=a,b` stays one
    // variable.
    list(run_, "-e,--env", "KEY=VALUE", "Extra environment for the remote command (KEY=VALUE, repeatable)");
    // CLI11 applies an exclusion in both directions, so stating it on one side is enough. Together
    // these rules let --each-os go with none of --host, --shard and --any-os, and keep --shard
    // apart from --host, while --any-os may still join either of those two.
    shard->excludes(host);
    each_os->excludes(host);
    each_os->excludes(shard);
    any_os->excludes(each_os);
  }

  void define_status() {
    status_ = command(&app_, "status", "Show hosts, load, running jobs and disk used by yarvo");
    flag(status_, "--refresh", "Probe static host facts (GPUs, features) again instead of using the daily cache");
  }

  void define_gc() {
    gc_ = command(&app_, "gc", "Remove stale remote work directories and caches");
    host_arg(gc_, "--host", "HOST", "Only this host");
    text(gc_, "--repo", "REPO", "Only entries of this repository (name or id)");
    text(gc_, "--older-than", "DURATION", "Only entries idle for longer than this (such as 12h, 3d)");
    flag(gc_, "--all", "Every unlocked entry, regardless of age");
    flag(gc_, "--dry-run", "List what would be removed, remove nothing");
  }

  void define_doctor() {
    doctor_ = command(&app_, "doctor", "Check ssh, the remote toolchain and disk; print exact fixes");
    auto* host = host_arg(doctor_, "HOST", "", "Only this host (default: every configured host)");
    auto* fix = flag(doctor_, "--fix", "Run the fixes that need no root; explain the ones that do");
    // Two names for one option: a line that says `--sudo` is found by read_doctor under `--rsudo`.
    // The constructor hides the second name from the help.
    auto* rsudo = flag(doctor_, "--rsudo,--sudo",
                       "With --fix, also run the fixes that need root on the host: listed with reasons, confirmed "
                       "once, then run in one interactive sudo session there (its sudo asks for the password; yarvo "
                       "never sees it)");
    flag(doctor_, "-y,--yes", "Do not ask before running root fixes (with --rsudo)");
    auto* harden = flag(doctor_, "--harden",
                        "With --fix --rsudo, also offer the optional hardening (such as turning off ssh password "
                        "login), asked separately from the tool installs");
    auto* admin = text(doctor_, "--windows-admin", "USER",
                       "With --fix --rsudo on a Windows host: a Windows administrator account whose key is in the "
                       "host's `administrators_authorized_keys`, so yarvo elevates through its Windows ssh "
                       "(otherwise a UAC prompt, else the exact command to run as administrator)");
    auto* all_hosts = flag(doctor_, "--all-hosts",
                           "With --fix, say explicitly that every configured host is fixed (the default when no HOST "
                           "is named); refuses a HOST");
    flag(doctor_, "--all", "Also list the passing checks (by default only problems are shown)");
    auto* explain = text(doctor_, "--explain", "CHECK",
                         "Explain one check in full: what was found, why, and the exact fix");
    auto* configure = flag(doctor_, "--configure",
                           "For a `CMake` project: also run one traced configure of it on each helper (in yarvo's "
                           "own labelled scratch directory there, removed afterwards) to see every package it looks "
                           "for. Never runs here");
    // The rules chain. --harden and --windows-admin need --rsudo, which needs --fix, and --fix
    // excludes --explain and --configure, so no root option can be combined with those two either.
    rsudo->needs(fix);
    harden->needs(rsudo);
    admin->needs(rsudo);
    all_hosts->needs(fix);
    all_hosts->excludes(host);
    fix->excludes(explain);
    fix->excludes(configure);
  }

  void define_host() {
    host_ = command(&app_, "host", "Manage the host pool");
    host_add_ = command(host_, "add", "Add a host: detect port and user, pin its ssh host key");
    host_arg(host_add_, "NAME", "", "The host's name (its identity; also tried as `NAME.local`)")->required();
    text(host_add_, "--address", "ADDRESS",
         "An address to try first (name or IP); yarvo never depends on it staying valid");
    number(host_add_, "--port", "PORT", "The ssh port (default: try 2222, then 22)", 0, 65535);
    text(host_add_, "--user", "USER", "The remote user (default: from ssh config, else the local user)");
    // The upper bound is the largest 32-bit value, matching the whole<std::uint32_t> in
    // read_host_add.
    number(host_add_, "--max-jobs", "MAX_JOBS", "Most yarvo jobs at once on this host", 0, 4294967295u);
    text(host_add_, "--fingerprint", "SHA256:...",
         "The host key fingerprint to trust (`SHA256:...`, shown on the host by `ssh-keygen -lf "
         "/etc/ssh/ssh_host_ed25519_key.pub`); without it yarvo asks you to confirm the key at the terminal");
    host_list_ = command(host_, "list", "List configured hosts");
    host_remove_ = command(host_, "remove", "Remove a host and its pinned key");
    host_arg(host_remove_, "NAME", "", "The host name")->required();
    add_help_command(host_);
  }

  void define_ssh() {
    ssh_ = command(&app_, "ssh", "Walk through ssh key setup for a host, reversibly");
    ssh_setup_ = command(ssh_, "setup",
                         "Make key login to a host work: pick or create a key, authorize it with one password login, "
                         "fix permissions; reversible with --undo");
    CLI::App* s = ssh_setup_;
    host_arg(s, "HOST", "", "The host name (configured or new)")->required();
    auto* undo = flag(s, "--undo", "Undo exactly what a previous setup of this host changed");
    // Collects the options that make no sense while undoing. --undo then excludes each of them,
    // which leaves it with HOST and the global options.
    std::vector<CLI::Option*> refused{
        text(s, "--address", "ADDRESS", "For a new host: an address to try first (name or IP)"),
        number(s, "--port", "PORT", "For a new host: the ssh port (default: the configured default, 2222)", 0,
               65535),
        text(s, "--user", "USER", "For a new host: the remote user"),
        path(s, "--key", "FILE.pub",
             "The public key to authorize (a `.pub` file); default: the ssh agent's first key, else your default "
             "identity, else a new yarvo key"),
        text(s, "--fingerprint", "SHA256:...",
             "For a new host: the host key fingerprint to trust (`SHA256:...`); without it yarvo asks you to confirm "
             "the key before any password"),
        flag(s, "--no-password",
             "Do not try a password: print yarvo's key and the commands to add it by hand on the host"),
    };
    auto* rsudo = flag(s, "--rsudo",
                       "For a native Windows host: run its administrator step (authorizing the key) for you, "
                       "through its Windows ssh as `--windows-admin`, else through a UAC prompt on its desktop; no "
                       "password is ever typed into yarvo");
    // Not put into refused: it needs --rsudo, which --undo excludes, so the two can never be
    // accepted together.
    text(s, "--windows-admin", "USER",
         "With --rsudo: a Windows administrator account whose key is in the helper's "
         "`administrators_authorized_keys` (unattended elevation)")
        ->needs(rsudo);
    auto* yes = flag(s, "-y,--yes", "Answer yes to the questions (try the password, run the administrator step)");
    refused.push_back(rsudo);
    refused.push_back(yes);
    for (auto* opt : refused) undo->excludes(opt);
    add_help_command(ssh_);
  }

  void define_changes() {
    changes_ = command(&app_, "changes",
                       "List or undo every change yarvo made on a machine (lists with no subcommand)");
    changes_list_ = command(changes_, "list", "List every recorded change, oldest first");
    changes_undo_ = command(changes_, "undo", "Undo the newest recorded changes (one by default), newest first");
    // The range ends at the largest 64-bit value, so the check refuses only what parse_decimal
    // cannot hold. The default string is for the help; read supplies the 1 itself.
    auto* last = number(changes_undo_, "--last", "LAST", "How many of the newest active changes to undo", 0,
                        UINT64_MAX)
                     ->default_str("1");
    auto* all = flag(changes_undo_, "--all", "Undo every recorded change");
    last->excludes(all);
    add_help_command(changes_);
  }

  void define_config() {
    config_ = command(&app_, "config", "Show where yarvo keeps its files");
    config_path_ = command(config_, "path", "Print the config, state and `known_hosts` paths");
    add_help_command(config_);
  }

  // ---- reading ----

  static bool given(const CLI::App* app, const std::string& name) { return app->get_option(name)->count() > 0; }

  // Gives the text as typed, or none when the option was absent. A default shown in the help is
  // not returned, so callers add their own.
  static std::optional<std::string> value(const CLI::App* app, const std::string& name) {
    const CLI::Option* opt = app->get_option(name);
    if (opt->count() == 0) return std::nullopt;
    return opt->results().front();
  }

  static std::vector<std::string> values(const CLI::App* app, const std::string& name) {
    return app->get_option(name)->results();
  }

  // Dereferences without a test because decimal_check has already accepted the same text. Use it
  // only for options made with number, whose maximum must fit T.
  template <class T>
  static std::optional<T> whole(const CLI::App* app, const std::string& name) {
    auto text = value(app, name);
    if (!text) return std::nullopt;
    return static_cast<T>(*parse_decimal(*text));
  }

  static std::optional<std::filesystem::path> path_value(const CLI::App* app, const std::string& name) {
    auto text = value(app, name);
    if (!text) return std::nullopt;
    return std::filesystem::path(*text);
  }

  // With a null filter get_subcommands lists every defined subcommand, used or not. Names are
  // compared exactly.
  static const CLI::App* find_sub(const CLI::App* app, const std::string& name) {
    for (const CLI::App* sub : app->get_subcommands(nullptr)) {
      if (sub->get_name() == name) return sub;
    }
    return nullptr;
  }

  // Without a filter get_subcommands lists the subcommands met on the line, so this is null when
  // there was none. It also works after a failed parse, for the levels reached by then.
  static CLI::App* chosen(const CLI::App* app) {
    auto subs = app->get_subcommands();
    return subs.empty() ? nullptr : subs.front();
  }

  // Builds the Cli from an accepted line. The global options come first, since they may stand at
  // any level; then the chosen command selects which struct is filled. Rules that CLI11 cannot see
  // from a single level are enforced here by throwing the same kind of error.
  std::variant<Cli, Stop> read(const EnvLookup& env) {
    Cli cli;
    std::size_t verbose = 0, colors = 0, plains = 0;
    for (const Level& level : levels_) {
      verbose += level.verbose->count();
      plains += level.plain->count();
      if (level.color->count()) {
        ++colors;
        const std::string& c = level.color->results().front();
        cli.color = c == "always" ? ColorMode::Always : c == "never" ? ColorMode::Never : ColorMode::Auto;
      }
    }
    // CLI11 refuses a repeat within one level, but `yarvo --color never run --color always` uses
    // two different options. The count across levels catches that, in CLI11's own wording.
    if (colors > 1) throw CLI::ArgumentMismatch("--color: At Most 1 required but received " + std::to_string(colors));
    if (plains > 1) throw CLI::ArgumentMismatch("--plain: At Most 1 required but received " + std::to_string(plains));
    // Capped so that the narrowing cannot wrap: 300 uses give 255, not 44.
    cli.verbose = static_cast<std::uint8_t>(std::min<std::size_t>(verbose, 255));
    cli.plain = plains == 1;

    // Has to come before the commands are told apart. `help` is a subcommand too, and would
    // otherwise end up in the final else, which handles config.
    for (CLI::App* help : help_commands_) {
      if (help->parsed()) return help_command(help);
    }
    CLI::App* cmd = chosen(&app_);
    // RequiredError appends ` is required` to its argument, so the text is worded as the start of
    // that sentence.
    if (!cmd) throw CLI::RequiredError("a command (add, uninstall, run, status, gc, doctor, host, ssh, changes, config)");
    if (cmd == add_) {
      cli.command = read_add();
    } else if (cmd == uninstall_) {
      // The structs are filled by position here and in the read functions below. Neighbouring
      // fields often have the same type, so a swapped pair would compile; keep the order in step
      // with the declaration.
      cli.command = UninstallArgs{given(cmd, "--everywhere"), given(cmd, "--yes"), given(cmd, "--dry-run"),
                                  given(cmd, "--rsudo")};
    } else if (cmd == run_) {
      cli.command = read_run(env);
    } else if (cmd == status_) {
      cli.command = Status{given(cmd, "--refresh")};
    } else if (cmd == gc_) {
      cli.command = GcArgs{value(cmd, "--host"), value(cmd, "--repo"), value(cmd, "--older-than"), given(cmd, "--all"),
                           given(cmd, "--dry-run")};
    } else if (cmd == doctor_) {
      cli.command = read_doctor();
    } else if (cmd == host_) {
      CLI::App* verb = needed_verb(host_);
      if (verb == host_add_) {
        cli.command = HostCommand{HostCommand::Add{read_host_add()}};
      } else if (verb == host_list_) {
        cli.command = HostCommand{HostCommand::List{}};
      } else {
        // NAME is required, so the parse would have failed before this point without a value.
        cli.command = HostCommand{HostCommand::Remove{*value(host_remove_, "NAME")}};
      }
    } else if (cmd == ssh_) {
      // Called for its error alone, as `setup` is the one real verb of this level.
      needed_verb(ssh_);
      cli.command = SshCommand{SshCommand::Setup{read_ssh_setup()}};
    } else if (cmd == changes_) {
      // Uses chosen rather than needed_verb because `yarvo changes` is valid alone;
      // changes.command then stays as it was constructed.
      CLI::App* verb = chosen(changes_);
      Changes changes;
      if (verb == changes_list_) changes.command = ChangesCommand{ChangesCommand::List{}};
      if (verb == changes_undo_) {
        changes.command = ChangesCommand{ChangesCommand::Undo{
            whole<std::uint64_t>(changes_undo_, "--last").value_or(1), given(changes_undo_, "--all")}};
      }
      cli.command = changes;
    } else {
      needed_verb(config_);
      cli.command = ConfigCommand{ConfigCommand::Path{}};
    }
    return cli;
  }

  // A command that needs a verb and got nothing else prints its help on
  // stderr; one that got options but no verb is a usage error.
  CLI::App* needed_verb(CLI::App* cmd) {
    CLI::App* verb = chosen(cmd);
    if (verb) return verb;
    // Only options of this level count. `yarvo host` and `yarvo -v host` both print the help,
    // while `yarvo host -v` is told that a verb for `host` (add, list, remove) is required.
    std::size_t given_here = 0;
    for (const CLI::Option* opt : cmd->get_options()) given_here += opt->count();
    if (given_here == 0) throw BareLevel(cmd);
    std::string verbs;
    for (const CLI::App* sub : cmd->get_subcommands(nullptr)) {
      if (sub->get_name() != "help") verbs += (verbs.empty() ? "" : ", ") + sub->get_name();
    }
    throw CLI::RequiredError(fmt::format("a verb for `{}` ({})", cmd->get_name(), verbs));
  }

  // Raised for a command level given alone: its help goes to stderr.
  struct BareLevel : CLI::ParseError {
    // Derives from ParseError so that the existing handlers catch it. The message is empty because
    // stop recognises the type and prints the help of level instead.
    explicit BareLevel(const CLI::App* app)
        : CLI::ParseError("BareLevel", "", CLI::ExitCodes::RequiredError), level(app) {}
    const CLI::App* level;
  };

  // Walks down one level per name, so `host remove` ends at the verb; no names give back the
  // starting level. An unknown name throws, and the caller has to turn that into a Stop.
  const CLI::App* help_target(const CLI::App* level, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      // `help` is a real subcommand but has no help page of its own here, so asking for it is
      // refused like an unknown name.
      const CLI::App* next = name == "help" ? nullptr : find_sub(level, name);
      if (!next) {
        throw CLI::ValidationError(fmt::format("COMMAND: `{}` is not a command of `{}`", name, level->get_name()));
      }
      level = next;
    }
    return level;
  }

  std::variant<Cli, Stop> help_command(const CLI::App* help) {
    return Stop{0, help_of(help_target(help->get_parent(), help->remaining()), true), ""};
  }

  AddArgs read_add() {
    const CLI::App* a = add_;
    return AddArgs{*value(a, "HOST"),        value(a, "--fingerprint"), value(a, "--user"),
                   value(a, "--address"),    whole<std::uint16_t>(a, "--port"), path_value(a, "--key"),
                   given(a, "--rsudo"),      given(a, "--lsudo"),       given(a, "--yes"),
                   given(a, "--no-password"), value(a, "--windows-admin")};
  }

  // Fills the run options, with the command line winning over the environment for --report and
  // --output. Values from the environment never passed CLI11's validators, so their checks are
  // repeated here and their errors name the variable.
  RunArgs read_run(const EnvLookup& env) {
    const CLI::App* r = run_;
    RunArgs args;
    args.host = value(r, "--host");
    args.keep = given(r, "--keep");
    args.with_git = given(r, "--with-git");
    args.report = path_value(r, "--report");
    // A variable set to nothing is a value all the same, refused like an
    // empty --report: it never falls back to "not set".
    if (!args.report) {
      if (auto from_env = env("YARVO_REPORT")) {
        if (from_env->empty()) throw CLI::ValidationError("--report (from YARVO_REPORT): " + empty_path);
        args.report = *from_env;
      }
    }
    args.shard = whole<std::uint16_t>(r, "--shard");
    args.any_os = given(r, "--any-os");
    args.ignore_footprint = given(r, "--ignore-footprint");
    args.each_os = given(r, "--each-os");
    std::string output = value(r, "--output").value_or("");
    // Empty means that --output was not given, since its check refuses an empty value on the line.
    // A variable that is set but empty does reach one_of_problem and is refused.
    if (output.empty()) {
      if (auto from_env = env("YARVO_OUTPUT")) {
        std::string problem =
            utf8::is_valid(*from_env) ? one_of_problem(*from_env, output_values) : not_utf8;
        if (!problem.empty()) throw CLI::ValidationError("--output (from YARVO_OUTPUT): " + problem);
        output = *from_env;
      }
    }
    args.output = output == "raw" ? FilterMode::Raw : FilterMode::Safe;
    args.needs = values(r, "--needs");
    args.prefers = values(r, "--prefers");
    // duration_check has accepted this text, so the result is present. Without --wait the field
    // keeps the value RunArgs starts with.
    if (auto wait = value(r, "--wait")) args.wait = *duration::parse(*wait).duration;
    args.trust_copy = given(r, "--trust-copy");
    args.env = values(r, "--env");
    // command_ is filled by parse_run_head alone. A `run` without `--`, or with nothing after it,
    // ends here.
    if (command_.empty()) throw CLI::RequiredError("COMMAND (the words after `--`)");
    args.command = command_;
    return args;
  }

  DoctorArgs read_doctor() {
    const CLI::App* d = doctor_;
    return DoctorArgs{value(d, "HOST"),      given(d, "--fix"),           given(d, "--rsudo"),
                      given(d, "--yes"),     given(d, "--harden"),        value(d, "--windows-admin"),
                      given(d, "--all-hosts"), given(d, "--all"),         value(d, "--explain"),
                      given(d, "--configure")};
  }

  HostAddArgs read_host_add() {
    const CLI::App* h = host_add_;
    return HostAddArgs{*value(h, "NAME"),          value(h, "--address"),
                       whole<std::uint16_t>(h, "--port"), value(h, "--user"),
                       whole<std::uint32_t>(h, "--max-jobs"), value(h, "--fingerprint")};
  }

  SshSetupArgs read_ssh_setup() {
    const CLI::App* s = ssh_setup_;
    return SshSetupArgs{*value(s, "HOST"),          given(s, "--undo"),
                        value(s, "--address"),      whole<std::uint16_t>(s, "--port"),
                        value(s, "--user"),         path_value(s, "--key"),
                        value(s, "--fingerprint"),  given(s, "--no-password"),
                        given(s, "--rsudo"),        value(s, "--windows-admin"),
                        given(s, "--yes")};
  }

  // ---- stopping ----

  const CLI::App* deepest() const {
    // Follows the subcommands the parser entered. After an error this is the level where it
    // stopped, so usage and help are those of the command being typed.
    const CLI::App* app = &app_;
    while (const CLI::App* sub = chosen(app)) app = sub;
    return app;
  }

  // The one place where an error becomes output: requested help and the version go to stdout with
  // code 0, everything else to stderr with code 2.
  Stop stop(const CLI::ParseError& e) {
    // Tested by type before the names are compared. This works because the handlers catch by
    // reference, which keeps the thrown type.
    if (const auto* bare = dynamic_cast<const BareLevel*>(&e)) return Stop{2, "", help_of(bare->level, false)};
    if (e.get_name() == "CallForHelp") {
      // Still false after `-h`, which does not touch it; true when the --help callback raised
      // this.
      bool long_help = format_->long_help;
      return Stop{0, help_of(deepest(), long_help), ""};
    }
    // For this exception what() holds the version text itself, `yarvo 0.1.0`, without a newline.
    if (e.get_name() == "CallForVersion") return Stop{0, std::string(e.what()) + "\n", ""};
    const CLI::App* level = deepest();
    format_->long_help = false;
    std::string name = level->get_name();
    for (const CLI::App* p = level->get_parent(); p; p = p->get_parent()) name = p->get_name() + " " + name;
    std::string err = fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n", e.what(),
                                  format_->make_usage(level, name));
    return Stop{2, "", err};
  }

  CLI::App app_;
  // Shared with every app through CLI11's shared pointer, so a change to its fields shows in the
  // help of all levels.
  std::shared_ptr<HelpFormatter> format_;
  std::vector<Level> levels_;
  std::vector<CLI::App*> help_commands_;
  // The words after the first `--`, untouched. Empty on the path through parse.
  std::vector<std::string> command_;
  // Owned by app_; read compares them by address to find out which command was chosen.
  CLI::App *add_ = nullptr, *uninstall_ = nullptr, *run_ = nullptr, *status_ = nullptr, *gc_ = nullptr,
           *doctor_ = nullptr, *host_ = nullptr, *host_add_ = nullptr, *host_list_ = nullptr,
           *host_remove_ = nullptr, *ssh_ = nullptr, *ssh_setup_ = nullptr, *changes_ = nullptr,
           *changes_list_ = nullptr, *changes_undo_ = nullptr, *config_ = nullptr, *config_path_ = nullptr;
};

}  // namespace

std::string_view command_word(const Command& command) {
  // Indexed by the position of the alternative in Command, so the words must stand in the order of
  // its alternatives. A new command needs its word at the same position.
  static constexpr std::string_view words[] = {"add",  "uninstall", "run", "status",  "gc",
                                               "doctor", "host",    "ssh", "changes", "config"};
  return words[command.index()];
}

// Accepts one optional `+` and then digits only: `+22` is 22 and `007` is 7, while `+`, `-1`,
// `1.5` and the empty text give none. Whitespace is not skipped.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Both steps are checked, as either may overflow. For 18446744073709551616, one more than the
    // largest value, multiplying still fits with 18446744073709551610, and adding the last 6 is
    // what fails.
    if (__builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, unsigned(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

std::optional<std::string> process_env(const char* name) {
  return env::get(name);
}

namespace {

// CLI11 takes `--wait=` for an option given no value ("1 required DURATION
// missing"); written apart, `--wait ""` reaches the option's own check and
// its reason. So before the first `--`, `--NAME=` becomes `--NAME` and an
// empty word.
std::vector<std::string> split_empty_values(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  bool after_dashes = false;
  for (const auto& arg : args) {
    // Set before the test below, so neither `--` itself nor anything after it is changed; `run --
    // tool --x=` must hand `--x=` to the tool as typed.
    after_dashes = after_dashes || arg == "--";
    // The `=` must be both the first and the last one in the word. `--env=KEY=` is left whole,
    // because there the option has a value, `KEY=`. The length test leaves out `--=`, which names
    // no option.
    if (!after_dashes && arg.size() > 3 && arg.starts_with("--") && arg.back() == '=' &&
        arg.find('=') == arg.size() - 1) {
      out.push_back(arg.substr(0, arg.size() - 1));
      out.emplace_back();
    } else {
      out.push_back(arg);
    }
  }
  return out;
}

}  // namespace

// Tries the line as `run` with a tail, then as a call for help, then as any other command. The
// first attempt that claims the line gives the result.
std::variant<Cli, Stop> parse(const std::vector<std::string>& given, const EnvLookup& env) {
  const std::vector<std::string> args = split_empty_values(given);
  // A bare `yarvo` shows the short help but counts as a usage error, hence stderr and code 2.
  if (args.empty()) {
    Definition def;
    return Stop{2, "", def.help_of_program()};
  }
  // Every word after the first `--` belongs to the command of `run`, however
  // it looks. The parser would also bind bare words before `--` to a
  // positional, so `run` has none: the tail is cut off before parsing, and
  // for any other command the line is parsed whole.
  auto dashes = std::find(args.begin(), args.end(), "--");
  // For `run --host a -- make -j4` the head is `run --host a` and the command is `make -j4`. Only
  // the first `--` splits, so a later one stays in the command.
  if (dashes != args.end()) {
    Definition def;
    bool is_run = false;
    auto result = def.parse_run_head(std::vector<std::string>(args.begin(), dashes),
                                     std::vector<std::string>(dashes + 1, args.end()), env, is_run);
    // An error in the head is returned here as well, provided it belongs to `run`. Otherwise the
    // attempt is dropped and the whole line is read again below.
    if (is_run) return result;
  }
  Definition def;
  // Has to run before the parser, which would take the names after `help` for commands to execute.
  if (auto help = def.help_request(args)) return *help;
  return def.parse(args, env);
}

}  // namespace yarvo::cli
