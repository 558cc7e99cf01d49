// Runs on this machine with real processes: the priority prefix, the job's
// environment, the slot file, the exit line and the report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pool/local.hpp"
#include "run/local_run.hpp"
#include "cli/render_capture.hpp"
#include "support/process.hpp"

namespace yarvo::local {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using yarvo::testing::TempDir;
using yarvo::testing::write_file;

// The expected words show how the prefix is built: `nice -n 10` and `ionice -c 3` are added
// separately, each only if a file of that name lies in a PATH directory. With `ionice` missing,
// its three words drop out and `nice -n 10 make -j2` remains.
TEST(LocalArgv, PrefixOnlyForLowPriorityAndOnlyWhatIsOnPath) {
  TempDir bin("yarvo-path");
  write_file(bin.path() / "nice", "#!/bin/sh\n", true);
  write_file(bin.path() / "ionice", "#!/bin/sh\n", true);
  TempDir only_nice("yarvo-path");
  // This `nice` is written without the executable flag, yet the case below expects the prefix, so
  // the lookup asks for presence and not for permission.
  write_file(only_nice.path() / "nice", "", false);
  TempDir empty("yarvo-path");
  const std::vector<std::string> words = {"make", "-j2"};
  struct Case {
    std::optional<std::string> path;
    config::Priority priority;
    std::vector<std::string> argv;
  };
  // The second case puts an empty directory first on PATH, so the search has to go on to the next
  // entry. The Normal case has both tools available and still gets the bare command.
  const Case cases[] = {
      {bin.path().string(), config::Priority::Low, {"nice", "-n", "10", "ionice", "-c", "3", "make", "-j2"}},
      {empty.path().string() + ":" + only_nice.path().string(), config::Priority::Low,
       {"nice", "-n", "10", "make", "-j2"}},
      {empty.path().string(), config::Priority::Low, {"make", "-j2"}},
      {bin.path().string(), config::Priority::Normal, {"make", "-j2"}},
      {std::nullopt, config::Priority::Low, {"make", "-j2"}},
  };
  for (const auto& c : cases) {
    // The variable is set for one iteration, so a case sees just its own PATH. `nullopt` leaves
    // PATH unset, which must give the plain command and no failure.
    testing::ScopedEnv env({{"PATH", c.path}});
    EXPECT_EQ(local_argv(words, c.priority), c.argv) << c.path.value_or("(unset)");
  }
}

TEST(LocalCommand, EntriesThenToolVariablesLast) {
  // An entry is split at its first `=`, so `A=b=c` gives A the value `b=c`. An entry without `=`
  // is left out. The job's own `YARVO=0` and `YARVO_HOST=x` lose, because the tool's values are
  // set after the entries.
  const LocalJob job{{"env"}, {"A=b=c", "YARVO=0", "NOEQUALS", "YARVO_HOST=x"}, "/tmp", "7-00000001-1", "box",
                     config::Priority::Normal};
  const auto cmd = local_command(job);
  EXPECT_EQ(cmd.program, "env");
  EXPECT_EQ(cmd.cwd, std::filesystem::path("/tmp"));
  EXPECT_EQ(cmd.env_value("A"), "b=c");
  EXPECT_EQ(cmd.env_value("YARVO"), "1");
  EXPECT_EQ(cmd.env_value("YARVO_RUN_ID"), "7-00000001-1");
  EXPECT_EQ(cmd.env_value("YARVO_HOST"), "box");
  EXPECT_EQ(cmd.env_value("NOEQUALS"), std::nullopt);
}

// The slot object owns both the lock and the file: they last as long as it does, and leaving the
// inner block must remove the file.
TEST(JobSlot, HeldLockedAndRemovedWhenDropped) {
  TempDir dir("yarvo-slots");
  const auto slots = dir.path() / "local-jobs";
  std::filesystem::path path;
  {
    auto slot = take_job_slot(slots, "r1");
    ASSERT_TRUE(slot) << slot.error().fmt_display();
    path = slot.value().path();
    EXPECT_EQ(path, slots / "r1.lock");
    // A flock belongs to the open file description, so a second open conflicts with the first even
    // inside one process. That is what lets this test see the lock without a child process.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // LOCK_NB makes the attempt fail at once; without it the call would wait for a slot that this
    // same thread holds.
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);  // another open sees it held
    ::close(fd);
    EXPECT_EQ(count_busy_slots(slots), 1u);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  // A directory that cannot be created is the Io "create" error.
  write_file(dir.path() / "file", "x");
  // The parent here is a regular file, so the slot directory cannot be made and the error has to
  // come back as a result.
  auto refused = take_job_slot(dir.path() / "file" / "sub", "r2");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().fmt_display(), StartsWith("cannot create"));
}

// A bare name is looked up on PATH, while a name with a slash is resolved against the directory
// passed in. The answer is `nullopt` when the program can be run, otherwise the error code a spawn
// would give.
TEST(MissingProgram, PathsAndNames) {
  TempDir dir("yarvo-prog");
  write_file(dir.path() / "script.sh", "#!/bin/sh\nexit 0\n", true);
  write_file(dir.path() / "plain.txt", "x", false);
  testing::ScopedEnv env({{"PATH", std::string("/usr/bin:/bin")}});
  EXPECT_EQ(missing_program("sh", dir.path()), std::nullopt);
  EXPECT_EQ(missing_program("./script.sh", dir.path()), std::nullopt);
  EXPECT_EQ(missing_program("no-such-program-yarvo", dir.path()),
            std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(missing_program("./nothing", dir.path()), std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(missing_program("./plain.txt", dir.path()), std::make_error_code(std::errc::permission_denied));
  // These follow the shell's convention: 127 for a command that is not found, 126 for one that is
  // found but cannot be executed.
  EXPECT_EQ(spawn_failure_code(std::make_error_code(std::errc::no_such_file_or_directory)), 127);
  EXPECT_EQ(spawn_failure_code(std::make_error_code(std::errc::permission_denied)), 126);
}

// Sets up a run as it stands after this machine was picked: tests adjust `picked_` or `args_`,
// call `run()`, then read the captured console and the files under `dir_`.
class LocalRun : public ::testing::Test {
 protected:
  LocalRun() {
    paths_.config = dir_.path() / "config";
    paths_.state = dir_.path() / "state";
    picked_.host = local_host_config(config_);
    // Normal priority keeps the nice prefix out of the way; tests that want it set Low themselves.
    picked_.host.priority = config::Priority::Normal;
    picked_.call = local_call(resolve::AddressSource::Local);
    picked_.probe.arch = "x86_64";
    picked_.probe.hostname = "thisbox";
    picked_.probe.cores = 4;
  }

  // Returns the job's exit status, or -1 if `run_local` itself failed. The command and environment
  // are replaced on each call, but other options in `args_`, such as the report path, stay set.
  int run(std::vector<std::string> command, std::vector<std::string> env = {}) {
    args_.command = std::move(command);
    args_.env = std::move(env);
    LocalRunInput in{paths_, render::ColorMode::Never, args_, config_, "proj", requirements_, std::nullopt,
                     picked_, dir_.path(), std::chrono::steady_clock::now()};
    auto result = run_local(in);
    // An ASSERT macro cannot be used here because it returns without a value, so the failure is
    // recorded and -1 is handed back.
    EXPECT_TRUE(result) << (result ? "" : result.error().fmt_display());
    return result ? result.value() : -1;
  }

  // Opening a missing directory sets `ec` and yields the end iterator, so the count is 0 both when
  // no slot directory exists and when it is empty.
  std::size_t slot_files() const {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(paths_.state / "local-jobs", ec);
         !ec && it != std::filesystem::directory_iterator(); ++it) {
      ++n;
    }
    return n;
  }

  TempDir dir_{"yarvo-localrun"};
  Paths paths_;
  Config config_;
  cli::RunArgs args_;
  needs::Requirements requirements_;
  pool::PickedHost picked_;
  testing::CapturedConsole console_;
};

TEST_F(LocalRun, JobSeesItsEnvironmentAndStatusPassesThrough) {
  // The relative name `seen` lands in the job's working directory, which shows where it ran. YARVO
  // comes out as 1 despite the entry `YARVO=0`, while YARVO_DEPTH passes through unchanged.
  const int code = run({"sh", "-c", "printf '%s|%s|%s|%s|%s' \"$YARVO\" \"$YARVO_HOST\" \"$A\" \"$YARVO_DEPTH\" "
                                    "\"$PWD\" > seen; exit 4"},
                       {"A=b=c", "YARVO=0", "YARVO_DEPTH=1"});
  EXPECT_EQ(code, 4);
  // The directory is resolved first because the expected `$PWD` is the path with its symbolic
  // links followed.
  EXPECT_EQ(testing::read_file(dir_.path() / "seen"),
            "1|thisbox|b=c|1|" + std::filesystem::canonical(dir_.path()).string());
  EXPECT_EQ(slot_files(), 0u);
  const std::string err = console_.err.contents();
  EXPECT_THAT(err, HasSubstr("yarvo: info: running on local (x86_64, thisbox): sh -c 'printf "));
  EXPECT_THAT(err, HasSubstr("yarvo: failed: exit 4 on local in "));
  EXPECT_EQ(err.find("fallback"), std::string::npos);
  EXPECT_EQ(err.find(" at "), std::string::npos);
}

TEST_F(LocalRun, SignalDeathAndLowPriority) {
  picked_.host.priority = config::Priority::Low;
  // The shell kills itself with SIGTERM, number 15, and a death by signal is reported as 128 + 15
  // = 143. The `nice` and `ionice` prefix replaces itself with the command, so it does not hide
  // the signal.
  EXPECT_EQ(run({"sh", "-c", "kill -TERM $$"}), 143);
  EXPECT_EQ(run({"true"}), 0);
  EXPECT_THAT(console_.err.contents(), HasSubstr("yarvo: done: exit 0 on local in "));
}

TEST_F(LocalRun, ProgramThatCannotRun) {
  // With Low priority the first word spawned may be `nice`, so the missing program has to be found
  // out separately for the warning to name the user's own word.
  picked_.host.priority = config::Priority::Low;
  write_file(dir_.path() / "plain.txt", "x", false);
  EXPECT_EQ(run({"no-such-program-yarvo", "a"}), 127);
  EXPECT_EQ(run({"./plain.txt"}), 126);
  const std::string err = console_.err.contents();
  EXPECT_THAT(err, HasSubstr("yarvo: warning: cannot run `no-such-program-yarvo`: No such file or directory\n"));
  EXPECT_THAT(err, HasSubstr("yarvo: warning: cannot run `./plain.txt`: Permission denied\n"));
  EXPECT_THAT(err, HasSubstr("yarvo: failed: exit 127 on local in "));
  EXPECT_EQ(slot_files(), 0u);
}

TEST_F(LocalRun, FallbackWarnsFirstAndReportHasNoAttempts) {
  picked_.call.source = resolve::AddressSource::LocalFallback;
  args_.report = dir_.path() / "out" / "r.json";
  EXPECT_EQ(run({"true"}), 0);
  const std::string err = console_.err.contents();
  // StartsWith pins the order: the fallback warning must be the very first output, ahead of the
  // running line.
  EXPECT_THAT(err, StartsWith("yarvo: warning: no helper is reachable; running on this machine because [local] "
                              "fallback = true\nyarvo: info: running on local"));
  const std::string report = testing::read_file(*args_.report);
  EXPECT_THAT(report, StartsWith("{\n  \"host\": \"local\",\n  \"address\": \"this machine\",\n  \"os\": \"linux\""));
  EXPECT_EQ(report.find("attempts"), std::string::npos);
  // The object closes right after `repo`, with no attempts and no final newline.
  EXPECT_TRUE(report.ends_with("  \"repo\": \"proj\"\n}"));
}

TEST_F(LocalRun, ReportThatCannotBeWrittenIsTheError) {
  write_file(dir_.path() / "blocker", "x");
  args_.report = dir_.path() / "blocker" / "r.json";
  args_.command = {"true"};
  // The input is built by hand because `run()` expects success. The job finishes and its `done`
  // line is printed before the report is written, so the failure concerns the report alone.
  LocalRunInput in{paths_, render::ColorMode::Never, args_, config_, "proj", requirements_, std::nullopt,
                   picked_, dir_.path(), std::chrono::steady_clock::now()};
  auto result = run_local(in);
  ASSERT_FALSE(result);
  EXPECT_THAT(console_.err.contents(), HasSubstr("yarvo: done: exit 0 on local"));
}

}  // namespace
}  // namespace yarvo::local
