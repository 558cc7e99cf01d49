/*
 * Prepares git child processes, runs them and turns their results into values or errors. A command
 * starts in git_command, which fixes its options and environment, receives a directory and
 * arguments from in_dir, and reaches spawn::capture through run or run_redirected. Those two hand
 * back a nonzero exit status as plain data and report an error when the capture itself fails.
 * git_checked, git_output and show_toplevel build on run and turn a nonzero status into a Git
 * error that carries git's own words.
 */
#include "sync/git.hpp"

#include <optional>
#include <utility>

#include "base/env.hpp"
#include "base/utf8.hpp"
#include "platform/pipe.hpp"

namespace yarvo::git {

namespace {

#ifdef _WIN32
// git looks for hooks in the directory that core.hooksPath names. The null device holds none, so
// the repository's own hooks do not run.
constexpr const char* kNoHooks = "core.hooksPath=NUL";
#else
constexpr const char* kNoHooks = "core.hooksPath=/dev/null";
#endif

// Writes git's standard output on to a file, keeping the first error.
class FileSink final : public platform::ByteSink {
 public:
  // Keeps a reference to the handle, so the Fd must outlive the sink.
  explicit FileSink(const spawn::Fd& file) : file_(file) {}
  std::error_code write(std::string_view bytes) override {
    // Once a write has failed, later chunks are dropped and the same error is returned again, so
    // the file gets nothing after a gap.
    if (!error_) error_ = platform::write_all(file_.get(), bytes);
    return error_;
  }
  std::error_code error() const { return error_; }

 private:
  const spawn::Fd& file_;
  std::error_code error_;
};

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// -C is an option of git itself and has to stand before the subcommand, so `args` must begin with
// the subcommand and `command` must not hold one yet.
spawn::ChildCommand in_dir(spawn::ChildCommand command, const std::filesystem::path& dir,
                           const std::vector<std::string>& args) {
  command.args.push_back("-C");
  command.args.push_back(dir.string());
  command.args.insert(command.args.end(), args.begin(), args.end());
  return command;
}

}  // namespace

spawn::ChildCommand git_command() {
  spawn::ChildCommand command("git", {"-c", "core.fsmonitor=false", "-c", kNoHooks, "-c",
                                      "core.pager=cat"});
  // The inherited environment without GIT_EXTERNAL_DIFF: the command starts
  // from a copy of ours so that one variable can be left out.
  command.env_clear = true;
  for (auto& [name, value] : env::all()) {
    // The last two names are set below; skipping the inherited values here leaves one entry for
    // each.
    if (name == "GIT_EXTERNAL_DIFF" || name == "GIT_TERMINAL_PROMPT" || name == "GIT_OPTIONAL_LOCKS") continue;
    command.env.emplace_back(std::move(name), std::move(value));
  }
  command.set_env("GIT_TERMINAL_PROMPT", "0");
  command.set_env("GIT_OPTIONAL_LOCKS", "0");
  return command;
}

spawn::OsResult<GitRun> run(spawn::ChildCommand command) {
  auto ran = spawn::capture(std::move(command), std::nullopt);
  if (!ran) return ran.error();
  return GitRun{ran.value().status, std::move(ran.value().out), std::move(ran.value().err)};
}

spawn::OsResult<GitRun> run_git(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  return run(in_dir(git_command(), dir, args));
}

spawn::OsResult<Redirected> run_redirected(spawn::ChildCommand command, const spawn::Fd& input,
                                           const spawn::Fd* output) {
  // The input is copied until it ends or git stops taking it; git's exit
  // status tells which.
  const spawn::Feed feed = [&input](platform::ByteSink& to_git) {
    char buffer[65536];
    while (true) {
      const auto n = platform::read_plain(input.get(), buffer);
      // End of input, a read error and a refused write all end the feed in the same way, without
      // an error of their own.
      if (n <= 0 || to_git.write(std::string_view(buffer, static_cast<std::size_t>(n)))) return;
    }
  };
  // Declared outside the branch because caps.out_to points at it until capture returns. It stays
  // empty without an output file, and the result then reports no write error.
  std::optional<FileSink> sink;
  spawn::Caps caps{.out = 0};
  if (output != nullptr) caps.out_to = &sink.emplace(*output);
  auto ran = spawn::capture(std::move(command), feed, caps);
  if (!ran) return ran.error();
  return Redirected{ran.value().status, std::move(ran.value().err), sink ? sink->error() : std::error_code()};
}

std::string trimmed_text(std::string_view bytes) {
  return std::string(utf8::trim_white_space(utf8::lossy(bytes)));
}

Error cannot_run_git(const std::error_code& error) {
  return Error(Error::Git{"cannot run git: " + error.message()});
}

Result<GitRun> git_checked(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  auto ran = run_git(dir, args);
  if (!ran) return cannot_run_git(ran.error());
  if (ran.value().status != 0) {
    return Error(Error::Git{"git " + joined(args) + " failed: " + trimmed_text(ran.value().err)});
  }
  return std::move(ran).value();
}

Result<std::string> git_output(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  auto ran = git_checked(dir, args);
  if (!ran) return std::move(ran).error();
  return trimmed_text(ran.value().out);
}

Result<std::optional<std::filesystem::path>> show_toplevel(const std::filesystem::path& dir) {
  const std::vector<std::string> args{"rev-parse", "--show-toplevel"};
  // The refusal is told apart by its words, which a translated git would
  // say in its own language. The C locale also silences LANGUAGE.
  spawn::ChildCommand command = in_dir(git_command(), dir, args);
  // Set on the prepared command before it starts, which is why this goes through in_dir and run
  // instead of git_checked.
  command.set_env("LC_ALL", "C");
  auto ran = run(std::move(command));
  if (!ran) return cannot_run_git(ran.error());
  if (ran.value().status != 0) {
    const std::string message = trimmed_text(ran.value().err);
    // Being outside a work tree is a successful answer with an empty optional, so callers have to
    // check both the Result and the optional inside it.
    if (message.find("not a git repository") != std::string::npos) return std::optional<std::filesystem::path>();
    return Error(Error::Git{"git " + joined(args) + " failed: " + message});
  }
  return std::optional<std::filesystem::path>(trimmed_text(ran.value().out));
}

}  // namespace yarvo::git
