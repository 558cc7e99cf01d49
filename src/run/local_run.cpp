/*
 * Runs the user's command as a child process on this machine, while a locked file named after the
 * run id marks the job as running. run_local drives the rest: it takes the slot, checks that the
 * program can be found, builds the child from the prefixed words and environment, waits for it,
 * drops the slot and only then prints the exit line and writes the report. A job that cannot start
 * still ends as an exit code with its line and report, while a failure to take the slot or write
 * the report comes back as an Error.
 */
#include "run/local_run.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "base/env.hpp"
#include "base/wide.hpp"
#include "base/utf8.hpp"
#include "base/fileio.hpp"
#include "pool/local.hpp"
#include "cli/log.hpp"
#include "platform/terminal.hpp"
#include "run/env.hpp"
#include "run/job.hpp"
#include "run/record.hpp"

namespace yarvo::local {

namespace {

constexpr std::string_view kTarget = "yarvo::local";

// Splits PATH at each separator and keeps the order. With ':' as the separator, "/bin::/opt" gives
// "/bin", "." and "/opt", and a trailing separator gives a last ".".
std::vector<std::filesystem::path> path_dirs() {
  std::vector<std::filesystem::path> dirs;
  const auto value = env::get("PATH");
  if (!value) return dirs;
#ifdef _WIN32
  constexpr char kSeparator = ';';
#else
  constexpr char kSeparator = ':';
#endif
  std::string_view rest(*value);
  for (;;) {
    const auto end = rest.find(kSeparator);
    // An empty entry stands for the current directory, as the shell takes it.
    const std::string_view dir = rest.substr(0, end);
    dirs.push_back(wide::path_from_utf8(dir.empty() ? std::string_view(".") : dir));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return dirs;
}

}  // namespace

// ---- the job slot -------------------------------------------------------

JobSlot& JobSlot::operator=(JobSlot&& other) noexcept {
  // Without this check, a self-move would release the slot it is meant to keep.
  if (this != &other) {
    // The old slot must go first: its removal needs the old path_, which the next line overwrites.
    release();
    path_ = std::move(other.path_);
    file_ = std::move(other.file_);
  }
  return *this;
}

JobSlot::~JobSlot() { release(); }

void JobSlot::release() { file_.remove_and_close(path_); }

Result<JobSlot> take_job_slot(const std::filesystem::path& dir, std::string_view name) {
  if (const auto ec = fileio::create_private_dirs(dir)) return Error::io("create", dir, ec);
  const std::filesystem::path path = dir / fmt::format("{}.lock", name);
  std::error_code ec;
  for (;;) {
    // Opened afresh on each turn, since a lock belongs to the file that was opened and not to its
    // name. Locking a stale handle again could never make it the file now at `path`.
    fileio::LockFile file = fileio::LockFile::open(path, fileio::LockFile::Open::Create, ec);
    if (!file.is_open()) return Error::io("create", path, ec);
    if (auto locked = file.lock()) return Error::io("lock", path, locked);
    // Whoever counts slots removes an unlocked old file; if that happened
    // between our open and our lock, the lock guards nothing anyone sees.
    if (!file.still_named(path)) continue;
    log::debug(kTarget, "local job slot taken", {log::text("path", path.string())});
    return JobSlot(path, std::move(file));
  }
}

// ---- the command ------------------------------------------------------------

bool on_path(std::string_view name) {
  if (name.empty()) return false;
  for (const auto& dir : path_dirs()) {
    std::error_code ec;
    // The error_code overload does not throw: a PATH entry that is missing or unreadable counts as
    // a miss, and the search goes on.
    if (std::filesystem::is_regular_file(dir / std::filesystem::path(name), ec)) return true;
  }
  return false;
}

// With both tools present, "make test" at low priority becomes "nice -n 10 ionice -c 3 make test":
// each tool starts what follows it. At any other priority the words stay as they are.
std::vector<std::string> local_argv(const std::vector<std::string>& words, config::Priority priority) {
  std::vector<std::string> argv;
  if (priority == config::Priority::Low) {
    if (on_path("nice")) argv.insert(argv.end(), {"nice", "-n", "10"});
    if (on_path("ionice")) argv.insert(argv.end(), {"ionice", "-c", "3"});
  }
  argv.insert(argv.end(), words.begin(), words.end());
  return argv;
}

// Needs at least one word, as argv.front() is the program to start.
spawn::ChildCommand local_command(const LocalJob& job) {
  std::vector<std::string> argv = local_argv(job.words, job.priority);
  spawn::ChildCommand command(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
  command.cwd = job.dir;
  for (const auto& entry : job.env) {
    // Split at the first '=' only, so "A=b=c" sets A to "b=c". An entry without '=' is skipped.
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    command.set_env(entry.substr(0, eq), entry.substr(eq + 1));
  }
  command.set_env("YARVO", "1");
  command.set_env("YARVO_RUN_ID", job.run_id);
  command.set_env("YARVO_HOST", job.host);
  return command;
}

std::optional<std::error_code> missing_program(std::string_view word, const std::filesystem::path& dir) {
  if (word.find('/') == std::string_view::npos) {
    if (on_path(word)) return std::nullopt;
    return std::make_error_code(std::errc::no_such_file_or_directory);
  }
  std::filesystem::path path(word);
  // The child starts in `dir`, so a relative word is looked up there and not in this process's own
  // directory.
  if (path.is_relative()) path = dir / path;
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return std::make_error_code(std::errc::no_such_file_or_directory);
#ifndef _WIN32
  // The directory test is needed beside access(): on a directory X_OK means leave to search it, so
  // access() alone would accept one.
  if (std::filesystem::is_directory(status) || ::access(path.c_str(), X_OK) != 0) {
    return std::make_error_code(std::errc::permission_denied);
  }
#endif
  return std::nullopt;
}

// Follows the shell's convention. Comparing with std::errc matches by meaning, so a
// system-specific "not found" code also gives 127.
std::uint8_t spawn_failure_code(const std::error_code& error) {
  return error == std::errc::no_such_file_or_directory ? 127 : 126;
}

// ---- the run ------------------------------------------------------------------

Result<int> run_local(const LocalRunInput& in) {
  const std::string run_id = run::new_run_id();
  const pool::PickedHost& picked = in.picked;
  // The verdict does not stop the run here; just its matches are used, in the info line and the
  // record.
  const needs::NeedsVerdict verdict = needs::evaluate(in.requirements, picked.host, picked.probe);
  if (picked.call.source == resolve::AddressSource::LocalFallback) {
    render::tagged_line(in.color, render::styles::warning, "warning",
                        "no helper is reachable; running on this machine because [local] fallback = true");
  }
  auto taken = take_job_slot(jobs_dir(in.paths), run_id);
  if (!taken) return std::move(taken).error();
  // Held in an optional so that the slot can be dropped before the function ends; an early return
  // still releases it.
  std::optional<JobSlot> slot(std::move(taken).value());
  render::tagged_line(in.color, render::styles::info, "info",
                      fmt::format("running on {} ({}, {}){}: {}", picked.host.name, picked.probe.arch,
                                  picked.probe.hostname, run::met_suffix(verdict.matches),
                                  run::quoted_command(in.args.command)));
  (void)run::watch_interrupts();

  // Filled by position, so the order must follow LocalJob's fields. The run id and host name are
  // both strings, and swapping them would still compile. The picked host's own priority wins over
  // the configured default.
  const LocalJob job{in.args.command,
                     in.args.env,
                     in.cwd,
                     run_id,
                     picked.probe.hostname,
                     picked.host.priority.value_or(in.config.defaults.priority)};
  std::uint8_t code = 0;
  auto report_spawn_failure = [&](const std::error_code& error) {
    render::tagged_line(in.color, render::styles::warning, "warning",
                        fmt::format("cannot run `{}`: {}", job.words.front(), error.message()));
    code = spawn_failure_code(error);
  };
  // Checked on the user's own first word, before local_command puts any prefix in front of it.
  if (auto missing = missing_program(job.words.front(), job.dir)) {
    report_spawn_failure(*missing);
  } else {
    auto status = spawn::spawn_locked(local_command(job));
    if (!status) {
      report_spawn_failure(status.error());
    } else {
      auto waited = status.value().wait();
      if (!waited) {
        report_spawn_failure(waited.error());
      } else {
        // A status of 256 or more does not fit the byte: a plain cast would turn 256 into 0 and
        // report success. It becomes 125 instead, while 255 passes unchanged.
        code = waited.value() >= 256 ? 125 : static_cast<std::uint8_t>(waited.value());
      }
    }
  }
  // The job is over, so its slot goes now and other processes stop counting it while the exit line
  // and report are written.
  slot.reset();

  const double elapsed = run::seconds_since(in.started);
  log::info(kTarget, "local run finished",
            {{"code", std::to_string(code)}, {"elapsed", fmt::format("{:.3f}s", elapsed)},
             log::text("run_id", run_id)});
  run::exit_line(in.color, code, picked.host.name, elapsed, "");
  if (in.args.report) {
    run::RunRecord record;
    record.host = picked.host.name;
    record.address = picked.call.target.address;
    record.os = picked.host.os == config::Os::Windows ? "windows" : "linux";
    record.arch = picked.probe.arch;
    record.hostname = picked.probe.hostname;
    record.command = in.args.command;
    record.exit_code = code;
    record.duration_secs = elapsed;
    record.run_id = run_id;
    record.repo = in.repo_name;
    record.matched = verdict.matches;
    record.rule = in.rule;
    // A failed write replaces the job's exit code with the Error, though the exit line has already
    // been printed.
    auto written = run::write_local_run_record(*in.args.report, record);
    if (!written) return std::move(written).error();
  }
  return static_cast<int>(code);
}

}  // namespace yarvo::local
