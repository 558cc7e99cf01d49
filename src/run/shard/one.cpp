#include "run/shard/one.hpp"

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "base/killpoint.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "run/detect.hpp"
#include "pool/local.hpp"
#include "cli/log.hpp"
#include "platform/interrupt.hpp"
#include "platform/pipe.hpp"
#include "platform/terminal.hpp"
#include "helper/protocol.hpp"
#include "sync/randid.hpp"
#include "helper/remote.hpp"
#include "helper/resolve/resolve.hpp"
#include "run/env.hpp"
#include "run/job.hpp"
#include "run/local_run.hpp"
#include "run/record.hpp"
#include "run/road.hpp"
#include "run/translate.hpp"
#include "run/verify.hpp"
#include "run/words.hpp"
#include "helper/spawn.hpp"
#include "helper/ssh/ssh.hpp"
#include "pool/status.hpp"

namespace yarvo::shard {

namespace {

constexpr std::string_view kOneTarget = "yarvo::shard";

bool on_this_machine(const pool::PickedHost& host) {
  const auto source = host.call.source;
  return source == resolve::AddressSource::Local || source == resolve::AddressSource::LocalFallback;
}

// The job's environment entries: the user's, the shard's own two (not in
// each-OS mode), then the adapter's.
std::vector<std::string> shard_env(const ShardTask& task) {
  std::vector<std::string> env = task.args.env;
  if (!task.each_os) {
    env.push_back(fmt::format("YARVO_SHARD={}", task.index + 1));
    env.push_back(fmt::format("YARVO_SHARD_COUNT={}", task.count));
  }
  env.insert(env.end(), task.command.env.begin(), task.command.env.end());
  return env;
}

// A started job: its process and how its output is relayed.
struct StartedJob {
  spawn::Child child;
  bool framed = false;     // stdout starts after the helper's frame mark
  bool lift = false;       // stderr carries this shard's result line
  bool filter_out = false;
  bool filter_err = false;
  // Set for a job on a helper: its process is the ssh of the job's call.
  std::optional<render::ColorMode> over_ssh;
};

// Relays both outputs under the prefix, then waits for the job. The result
// slot gets the lifted line, if any; the pumps are joined before the wait
// returns, stdout first. A framed job's ssh that ended before the helper's
// first word is no job status: its words are held back for the shard's
// error.
Result<run::RemoteExit> pump_and_wait(StartedJob& job, const std::string& prefix, const std::string& nonce,
                                      const std::shared_ptr<detect::ResultSlot>& slot, const std::string& host,
                                      const std::atomic<bool>& interrupted) {
  const auto out_news = std::make_shared<remote::FrameNews>();
  const auto err_news = std::make_shared<remote::FrameNews>();
  err_news->hold = true;
  std::thread out, err;
  if (job.child.stdout_pipe().valid()) {
    std::unique_ptr<platform::ByteReader> source =
        std::make_unique<platform::PipeReader>(job.child.stdout_pipe().release());
    if (job.framed) source = std::make_unique<remote::FrameSkipReader>(std::move(source), out_news);
    out = std::thread(render::pump_prefixed, std::move(source), prefix, job.filter_out, false);
  }
  if (job.child.stderr_pipe().valid()) {
    std::unique_ptr<platform::ByteReader> source =
        std::make_unique<platform::PipeReader>(job.child.stderr_pipe().release());
    if (job.framed) source = std::make_unique<remote::FrameSkipReader>(std::move(source), err_news);
    if (job.lift) source = std::make_unique<detect::ShardResultReader>(std::move(source), nonce, slot);
    err = std::thread(render::pump_prefixed, std::move(source), prefix, job.filter_err, true);
  }
  auto status = job.child.wait();
  if (out.joinable()) out.join();
  if (err.joinable()) err.join();
  if (!status) return Error::ssh(host, fmt::format("ssh failed: {}", status.error().message()));
  const run::JobEnd end{status.value(), job.child.killed_by_signal()};
  const bool was_interrupted = run::interrupted_at_end(interrupted, end);
  if (run::call_reach(end, job.framed, out_news->found || err_news->found, was_interrupted, err_news->held) !=
      run::CallReach::Reached) {
    log::info(kOneTarget, "the shard's connection ended before it reached the helper",
              {log::text("host", host), log::text("ssh", err_news->held)});
    return run::RemoteExit::never_reached(std::string(utf8::trim_white_space(utf8::lossy(err_news->held))));
  }
  // A stream that never carried the mark: what it said is not held back.
  if (!err_news->held.empty()) {
    std::string text;
    render::LinePrefixer prefixer(prefix);
    prefixer.write(err_news->held, text);
    prefixer.finish(text);
    (void)render::write_output(true, text);
  }
  // The job's own status stands: a helper that answers 255 is not asked
  // whether it still answers, since a shard has no lifeline to tell.
  auto code = run::exit_code_for(host, end, was_interrupted,
                                 [] { return true; });
  if (!code) return std::move(code).error();
  if (end.signaled && !was_interrupted && job.over_ssh) {
    render::tagged_line(*job.over_ssh, render::styles::warning, "warning", run::lost_connection_text(host));
  }
  return run::RemoteExit{code.value(), was_interrupted};
}

// What the attempts of one shard carry from one to the next.
struct Attempts {
  std::uint8_t number = 1;
  bool all = false;
  bool fresh = false;
  std::vector<run::VerifyAttempt> records;
  std::optional<run::TranslationReport> translation;
  bool translation_noted = false;
  std::optional<ShardResult> result;
};

// The shard's job on this machine: a job slot, the command in the top of
// the work tree (where helper shards run too, so the adapters' paths hold).
Result<std::uint8_t> run_local_job(const ShardTask& task, const std::string& run_id, const std::string& prefix,
                                   const std::vector<std::string>& env, std::optional<local::JobSlot>& slot) {
  const pool::PickedHost& target = task.target;
  auto taken = local::take_job_slot(local::jobs_dir(task.paths), run_id);
  if (!taken) return std::move(taken).error();
  slot.emplace(std::move(taken).value());
  const local::LocalJob job{task.command.argv,
                            env,
                            task.repo.root,
                            run_id,
                            target.probe.hostname,
                            target.host.priority.value_or(task.config.defaults.priority)};
  const std::string& program = job.words.front();
  if (auto missing = local::missing_program(program, job.dir)) {
    return Error(Error::Usage{fmt::format("cannot run `{}`: {}", program, missing->message())});
  }
  spawn::ChildCommand command = local::local_command(job);
  command.in = spawn::Stdio::Null;
  command.out = spawn::Stdio::Pipe;
  command.err = spawn::Stdio::Pipe;
  auto child = spawn::spawn_locked(command);
  if (!child) return Error(Error::Usage{fmt::format("cannot run `{}`: {}", program, child.error().message())});
  const bool safe = task.args.output == cli::FilterMode::Safe;
  StartedJob started{std::move(child).value(), false, false, safe && platform::stdout_is_terminal(),
                     safe && platform::stderr_is_terminal(), std::nullopt};
  auto exit = pump_and_wait(started, prefix, "", nullptr, target.host.name, task.interrupted);
  if (!exit) return std::move(exit).error();
  return exit.value().code;
}

// One attempt on a helper: copy, envfile, translation, the job with the
// verification beside it.
struct HelperAttempt {
  run::RemoteExit exit;
  run::VerifyOutcome outcome;
  std::string run_id;
  // False when Ctrl-C came before the job was started: nothing ran.
  bool started = true;
};

Result<HelperAttempt> run_helper_attempt(const ShardTask& task, remote::HelperHost& helper,
                                         const ssh::SshContext& ssh_context, const std::string& run_id,
                                         const std::string& prefix, const std::vector<std::string>& env,
                                         const std::string& nonce, Attempts& a) {
  const pool::PickedHost& target = task.target;
  const std::string& host = target.host.name;
  const remote::HelperRoute route = target.call.route;
  const std::string root = task.config.defaults.remote_root;

  // Once Ctrl-C came the job does not start, whatever the copy step got to;
  // the work directory it may have made goes by a fresh call, the one in
  // flight having ended with the terminal's process group.
  const auto interrupted = [&] { return task.interrupted.load() || platform::interrupt_arrived(); };
  const auto stop = [&] {
    if (!task.args.keep) run::discard_work_dir(helper, root, run_id);
    HelperAttempt stopped;
    stopped.run_id = run_id;
    stopped.started = false;
    return stopped;
  };
  auto stats = run::sync_work_tree(task.paths.state, task.config, task.repo, host, helper, run_id, task.args.keep,
                                   task.with_git ? std::optional(target.host.os) : std::nullopt);
  killpoint::reach("synced");
  if (interrupted()) return stop();
  if (!stats) return std::move(stats).error();
  auto body = run::job_env_body(env, platform::stderr_is_terminal());
  if (!body) return std::move(body).error();
  if (auto sent = run::envfile_words(helper, root, run_id, body.value()); !sent) {
    if (interrupted()) return stop();
    return std::move(sent).error();
  }

  auto translated =
      run::translate_command(helper, target.host, &target.probe, root, run_id, task.command.argv, task.table);
  if (!translated) {
    if (interrupted()) return stop();
    return std::move(translated).error();
  }
  a.translation = translated.value().report;
  if (a.translation && !a.translation_noted) {
    render::note_line(task.color, fmt::format("{}: {}", host, run::translation_note(*a.translation)));
    a.translation_noted = true;
  }

  std::vector<std::string> extra;
  if (auto gpu = run::gpu_slots_word(task.requirements.needs, task.config, target.host)) extra.push_back(*gpu);
  if (task.command.helper_detects) extra.push_back(protocol::shard_detect_word(task.index + 1, task.count, nonce));
  extra.push_back(protocol::verify_word(a.number, a.all, a.fresh));
  extra.push_back(protocol::slot_wait_word(task.args.wait.secs));

  const std::string priority = pool::priority_word(task.config, target.host, target.call, target.probe);
  if (a.number == 1) {
    if (auto owner = status::owner_note(host, priority, target.probe)) render::note_line(task.color, *owner);
  }
  const Invocation invocation = run::helper_run_args(task.config.for_host(target.host), priority, task.repo, run_id,
                                                     task.args.keep, extra, translated.value().words);
  auto command = remote::verb_command(route, target.call.target, ssh_context, ssh::HostKeyPolicy::Strict, invocation);
  if (!command) return std::move(command).error();

  const run::PassVerification verification(task.repo.root, stats.value(), root, run_id, target.call.target,
                                            ssh_context, route, a.number == 1 && a.all,
                                            std::chrono::seconds(task.args.wait.secs));

  if (interrupted()) return stop();
  auto slot = std::make_shared<detect::ResultSlot>();
  const auto job = [&]() -> Result<run::RemoteExit> {
    spawn::ChildCommand& cmd = command.value();
    cmd.in = spawn::Stdio::Null;
    cmd.out = spawn::Stdio::Pipe;
    cmd.err = spawn::Stdio::Pipe;
    // sshd may turn a connection away before the login when many come at
    // once (every shard connects at the same moment); a call nothing has
    // reached yet is tried again.
    for (int failed = 1;; ++failed) {
      auto child = spawn::spawn_locked(cmd);
      if (!child) return Error::ssh(host, fmt::format("cannot run ssh: {}", child.error().message()));
      const bool safe = task.args.output == cli::FilterMode::Safe;
      StartedJob started{std::move(child).value(), route == remote::HelperRoute::Unix, task.command.helper_detects,
                         safe && platform::stdout_is_terminal(), safe && platform::stderr_is_terminal(), task.color};
      auto exit = pump_and_wait(started, prefix, nonce, slot, host, task.interrupted);
      if (!exit || exit.value().reached || !ssh::closed_at_key_exchange(exit.value().ssh_words) ||
          task.interrupted.load() || !ssh::retry_after_key_exchange(failed, host)) {
        return exit;
      }
    }
  };
  run::VerifiedJob pass = run::command_and_verify(job, verification.context());
  // Each attempt's reading replaces the one before: a rerun without a
  // result line leaves none.
  a.result.reset();
  if (auto text = slot->take()) a.result = parse_result_line(*text);
  if (!pass.exit) return std::move(pass.exit).error();
  // The job's connection never reached the helper: nothing ran, which is
  // the tool's failure and no status of the shard's job, and the work
  // directory the copy step made would wait there for gc.
  if (!pass.exit.value().reached) {
    if (!task.args.keep) run::discard_work_dir(helper, root, run_id);
    return run::not_reached_error(host, pass.exit.value().ssh_words);
  }
  // Ctrl-C before the helper heard that the copy is good: the shard's job
  // never started, and its run call may not have taken over the work
  // directory.
  if (pass.exit.value().interrupted && !pass.outcome.job_cleared) return stop();
  a.records.push_back(run::verify_attempt_record(run_id, a.number, pass.exit.value().code, pass.outcome));
  return HelperAttempt{pass.exit.value(), std::move(pass.outcome), run_id};
}

}  // namespace

std::string host_os(const pool::PickedHost& host) {
  if (host.probe.facts.os) return text::ascii_lower(*host.probe.facts.os);
  return host.host.os == config::Os::Windows ? "windows" : "linux";
}

Result<ShardOutcome> run_shard(const ShardTask& task) {
  const auto start = std::chrono::steady_clock::now();
  const pool::PickedHost& target = task.target;
  const std::string& host = target.host.name;
  const std::size_t number = task.index + 1;
  const std::string prefix = shard_prefix(task.labels.at(task.index), task.width);
  const std::string shard_id = fmt::format("{}-s{}", run::new_run_id(), number);
  const std::vector<std::string> env = shard_env(task);
  const std::string nonce = randid::random_id();

  Attempts a;
  a.all = a.fresh = task.distrust;
  std::uint8_t code = 0;
  std::optional<local::JobSlot> local_slot;
  if (on_this_machine(target)) {
    auto ran = run_local_job(task, shard_id, prefix, env, local_slot);
    if (!ran) return std::move(ran).error();
    code = ran.value();
  } else {
    if (auto checked = run::parse_env_args(env); !checked) return std::move(checked).error();
    const ssh::SshContext ssh_context = ssh::tool_context(task.paths);
    remote::HelperHost helper(target.call.target, ssh_context, target.call.route);
    for (;;) {
      const std::string run_id = a.number == 1 ? shard_id : fmt::format("{}-a{}", shard_id, a.number);
      auto attempt = run_helper_attempt(task, helper, ssh_context, run_id, prefix, env, nonce, a);
      if (!attempt) return std::move(attempt).error();
      const HelperAttempt& end = attempt.value();
      if (!end.started) {
        log::info(kOneTarget, "shard stopped by an interrupt before its job",
                  {log::text("host", host), {"index", std::to_string(number)}, log::text("run_id", end.run_id)});
        if (a.number == 1) return ShardOutcome{NotStarted{host}};
        // The first attempt's job ran; its rerun is what did not.
        code = static_cast<std::uint8_t>(run::kInterruptedStatus);
        break;
      }
      code = end.exit.code;
      if (end.outcome.error) {
        // Ctrl-C ends the verification's own calls too; the job's status is
        // the news then.
        if (!end.exit.interrupted) return Error::ssh(host, "copy verification failed: " + *end.outcome.error);
        log::info(kOneTarget, "copy verification did not finish after an interrupt",
                  {log::text("error", *end.outcome.error), log::text("run_id", end.run_id)});
      }
      if (end.outcome.mismatches.empty()) break;
      // An interrupted shard is not run again, so it gets no promise of a
      // rerun.
      run::explain_mismatch(task.color, host, task.repo, end.outcome.mismatches,
                            a.number == 1 && !end.exit.interrupted);
      if (end.exit.interrupted) break;
      if (a.number == 2) {
        code = 125;
        break;
      }
      a.number = 2;
      a.all = false;
      a.fresh = true;
    }
  }
  local_slot.reset();
  log::info(kOneTarget, "shard finished",
            {log::text("host", host), {"index", std::to_string(number)}, {"code", std::to_string(code)}});

  ShardEntry entry;
  entry.shard = static_cast<std::uint32_t>(number);
  entry.host = host;
  entry.address = target.call.target.address;
  entry.os = host_os(target);
  entry.arch = target.probe.arch;
  entry.hostname = target.probe.hostname;
  entry.command = task.command.argv;
  entry.exit_code = code;
  entry.matched = needs::evaluate(task.requirements, target.host, target.probe).matches;
  entry.share = shard_share(task.speeds.at(task.index), task.weights, task.index, task.weighted);
  entry.attempts = std::move(a.records);
  entry.detection = std::move(a.result);
  entry.translation = std::move(a.translation);
  entry.duration_secs = run::seconds_since(start);
  return ShardOutcome{std::move(entry)};
}

}  // namespace yarvo::shard
