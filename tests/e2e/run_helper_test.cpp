// `yarvo run` through the built binary against loopback helpers: real sshd,
// real git, scratch configuration and state directories.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "e2e/verify_support.hpp"
#include "helper/remote.hpp"
#include "scripts/remote_sh_harness.hpp"
#include "support/base64.hpp"
#include "support/process.hpp"
#include "support/sshd_fixture.hpp"
#include "support/yarvo_binary.hpp"

namespace yarvo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::SshdFixture;


std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Polls until `done` holds or about `seconds` pass.
template <class F>
bool eventually(F done, double seconds = 120) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

class RunBinary : public testing::YarvoBinary {
 protected:
  void SetUp() override {
    YarvoBinary::SetUp();
    testing::write_file(work_ / "hello.txt", "hello\n");
    git("add -A");
  }
  // A helper named `name`: a Unix one, or for a Windows road a Windows one
  // whose remote.ps1 runs under pwsh.
  SshdFixture& helper(const std::string& name) {
    if (account_) return add_helper(name, *account_);
    return windows_ ? add_windows_helper(name, test::remote_sh::pwsh_path()) : add_helper(name);
  }
  // A pool of two host names for one helper: the pick is made among them,
  // and the job's call opens only after it.
  SshdFixture& pool_of_one_helper() {
    auto& box = helper("h1");
    config_ += "[[host]]\nname = \"h2\"\naddress = \"" + box.host() + "\"\nport = " + std::to_string(box.port()) +
               "\nuser = \"" + box.user() + "\"\nidentity = \"" + box.identity_file().string() + "\"\n" +
               (windows_ ? "os = \"windows\"\n" : "");
    known_hosts_ += box.known_hosts_line("yarvo-h2");
    write_config();
    return box;
  }

  bool windows_ = false;
  // Set before SetUp: helper() starts an ordinary helper with these options.
  std::optional<SshdFixture::Options> account_;
};

using e2e::HelperOs;

// The run roads that both helpers walk alike, each row the same for both.
class RunRoad : public RunBinary, public ::testing::WithParamInterface<HelperOs> {
 protected:
  void SetUp() override {
    if (GetParam() == HelperOs::Windows) {
      YARVO_NEED_PWSH();
      windows_ = true;
    }
    YARVO_NEED_ACCOUNT_ROW(GetParam());
    if (e2e::is_account(GetParam())) account_ = e2e::account_options(GetParam());
    RunBinary::SetUp();
  }
  // Whether the helper has the fixture's wrapper, through which a test
  // stands in for a verb or puts shims first on its PATH.
  bool wrapped() const { return !account_; }
};

// Skips a road that needs the fixture's wrapper on an ordinary helper.
#define NEEDS_WRAPPER(what)                                                          \
  do {                                                                               \
    if (!wrapped()) GTEST_SKIP() << "an ordinary helper has no wrapper for " what; \
  } while (false)

// yarvo in a session and process group of its own, its output in files, so
// that a test can signal the group and watch the output as it comes.
class LiveRun {
 public:
  LiveRun(const spawn::ChildCommand& yarvo, const fs::path& dir) : out_(dir / "live.out"), err_(dir / "live.err") {
    // A run before this one in the same folder must not be read as this one's
    // before its shell has truncated the files.
    fs::remove(out_);
    fs::remove(err_);
    spawn::ChildCommand c("sh", {"-c", "exec setsid \"$0\" \"$@\" >'" + out_.string() + "' 2>'" + err_.string() + "'",
                                 yarvo.program});
    c.args.insert(c.args.end(), yarvo.args.begin(), yarvo.args.end());
    c.env_clear = yarvo.env_clear;
    c.env = yarvo.env;
    c.cwd = yarvo.cwd;
    c.in = spawn::Stdio::Null;
    auto spawned = spawn::spawn_locked(c);
    if (!spawned) throw std::runtime_error("cannot start yarvo");
    child_.emplace(std::move(spawned).value());
  }
  ~LiveRun() {
    if (child_ && !ended()) {
      ::kill(-child_->pid(), SIGKILL);
      (void)child_->wait();
    }
  }

  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }
  bool ended() {
    auto status = child_->try_wait();
    return !status || status.value().has_value();
  }
  void interrupt_group() { ::kill(-child_->pid(), SIGINT); }
  pid_t pid() const { return child_->pid(); }
  std::uint32_t wait() { return child_->wait().value(); }

 private:
  fs::path out_, err_;
  std::optional<spawn::Child> child_;
};

TEST_P(RunRoad, StatusStreamsAndLines) {
  helper("h1");
  auto r = yarvo({"run", "--", "sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.status, 3u) << r.err;
  EXPECT_EQ(r.out, "out\n");
  EXPECT_THAT(r.err, HasSubstr("yarvo: note: synced 1 files (1 sent, 6 bytes, 0 deleted)\n"));
  EXPECT_THAT(r.err, HasSubstr("yarvo: info: running on h1 ("));
  EXPECT_THAT(r.err, HasSubstr(") at 127.0.0.1: sh -c 'echo out; echo err >&2; exit 3'\n"));
  EXPECT_THAT(r.err, HasSubstr("\nerr\n"));
  EXPECT_THAT(r.err, HasSubstr("yarvo: failed: exit 3 on h1 in "));
  EXPECT_EQ(r.err.find("picked"), std::string::npos);

  auto ok = yarvo({"run", "--", "true"});
  EXPECT_EQ(ok.status, 0u) << ok.err;
  EXPECT_THAT(ok.err, HasSubstr("yarvo: done: exit 0 on h1 in "));
  auto kept = yarvo({"run", "--", "sh", "-c", "exit 255"});
  EXPECT_EQ(kept.status, 255u) << kept.err;
}

TEST_F(RunBinary, StartupTextNeverReachesStdoutAndOutputStreams) {
  add_helper("h1");
  boxes_[0]->set_banner("welcome to the box\n");
  LiveRun live(command({"run", "--", "sh", "-c", "echo first; sleep 4; echo second"}, {}), dir_.path());
  ASSERT_TRUE(eventually([&] { return live.out() == "first\n"; })) << live.err();
  EXPECT_FALSE(live.ended());
  EXPECT_EQ(live.wait(), 0u);
  EXPECT_EQ(live.out(), "first\nsecond\n");
}

// `echo note >&2` in the helper's ~/.bashrc: the note reaches neither of the
// job's streams, whether the sync's calls share a session or not, and the
// run names the file to guard once; no raw log line says it again per call.
TEST_F(RunBinary, StartupTextOnStderrNeverReachesTheJobsStderrAndIsToldOnce) {
  add_helper("h1");
  boxes_[0]->set_banner_err("note\n");
  for (const auto& env : {YarvoBinary::Env{}, YarvoBinary::Env{{"YARVO_NO_SESSION", "1"}}}) {
    auto r = yarvo({"run", "--", "sh", "-c", "echo out; echo err >&2"}, env);
    ASSERT_EQ(r.status, 0u) << r.err;
    EXPECT_EQ(r.out, "out\n");
    EXPECT_THAT(r.err, HasSubstr("\nerr\n"));
    EXPECT_THAT(r.err, Not(HasSubstr("note\n")));
    EXPECT_THAT(r.err, Not(HasSubstr("WARN")));
    const std::string warning = "yarvo: warning: the helper's shell start-up files print text for non-interactive "
                                "ssh (first line: \"note\")";
    EXPECT_EQ(r.err.find(warning), r.err.rfind(warning)) << r.err;
    EXPECT_THAT(r.err, HasSubstr(warning)) << r.err;
  }
}

TEST_F(RunBinary, CtrlCStopsTheRemoteJobThroughTheLifeline) {
  add_helper("h1");
  // Warnings shown, as a user sees them.
  LiveRun live(command({"run", "--", "sh", "-c", "echo started; exec sleep 37.25"}, {{"YARVO_LOG", "warn"}}),
               dir_.path());
  ASSERT_TRUE(eventually([&] { return live.out() == "started\n"; })) << live.err();
  live.interrupt_group();
  ASSERT_TRUE(eventually([&] { return live.ended(); }, 15)) << live.err();
  EXPECT_EQ(live.wait(), 130u);
  const std::string err = live.err();
  EXPECT_THAT(err, HasSubstr("yarvo: warning: interrupted; the remote job is stopped by its watchdog (run "));
  EXPECT_THAT(err, HasSubstr("yarvo: failed: exit 130 on h1 in "));
  // The helper session, busy with the second phase's wait, ended with the
  // rest: no news.
  EXPECT_THAT(err, Not(HasSubstr("helper session broke")));
  EXPECT_TRUE(eventually([] {
    return testing::run_process(spawn::ChildCommand("pgrep", {"-f", "sleep 37.25"})).status != 0;
  }));
}

// Whether `pid` has ended (a zombie counts: its parent has not looked yet).
bool ended_process(pid_t pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

// The helper verb an ssh child of the tool runs, read from its command line:
// the words travel Base64-encoded ahead of the script, as "set -- VERB ...".
// Empty for any other process.
std::string helper_verb_of(pid_t ssh) {
  const std::string cmdline = slurp("/proc/" + std::to_string(ssh) + "/cmdline");
  // A Windows helper's stub: PowerShell text as UTF-16LE in Base64, its
  // verb the first quoted word of the script's call.
  constexpr std::string_view kEncoded = "-EncodedCommand ";
  if (const auto at = cmdline.find(kEncoded); at != std::string::npos) {
    const auto from = at + kEncoded.size();
    std::string text;
    for (const char c : testing::decode_base64(cmdline.substr(from, cmdline.find_first_of(std::string(" \0", 2), from) - from))) {
      if (c != '\0') text += c;
    }
    constexpr std::string_view kCall = "& $p '";
    const auto call = text.find(kCall);
    if (call == std::string::npos) return {};
    const auto verb = call + kCall.size();
    return text.substr(verb, text.find('\'', verb) - verb);
  }
  constexpr std::string_view kPayload = "s=$(printf %s ";
  const auto at = cmdline.find(kPayload);
  if (at == std::string::npos) return {};
  const auto from = at + kPayload.size();
  const std::string words = testing::decode_base64(cmdline.substr(from, cmdline.find(' ', from) - from));
  constexpr std::string_view kSet = "set -- ";
  if (!words.starts_with(kSet)) return {};
  std::string verb = words.substr(kSet.size(), words.find_first_of(" \n", kSet.size()) - kSet.size());
  // Bare, as a plain word goes, or in single quotes.
  if (verb.size() >= 2 && verb.front() == '\'' && verb.back() == '\'') verb = verb.substr(1, verb.size() - 2);
  return verb;
}

// The ssh child of `parent` that runs the helper verb `verb`, or 0.
pid_t ssh_child_running(pid_t parent, std::string_view verb) {
  const auto children =
      testing::run_process(spawn::ChildCommand("pgrep", {"-x", "-P", std::to_string(parent), "ssh"}));
  for (const auto& line : testing::lines_of(children.out)) {
    const pid_t pid = static_cast<pid_t>(std::stol(line));
    if (helper_verb_of(pid) == verb) return pid;
  }
  return 0;
}

TEST_F(RunBinary, CtrlCThatEndsTheLifelineFirstWarnsOfNothing) {
  add_helper("h1");
  LiveRun live(command({"run", "--", "sh", "-c", "echo started; exec sleep 37.5"}, {}), dir_.path());
  ASSERT_TRUE(eventually([&] { return live.out() == "started\n"; })) << live.err();
  // The same Ctrl-C reaches every ssh child; here the lifeline's ends first,
  // as it may at any Ctrl-C. Beside it run the job's ssh and the helper
  // session's, so the lifeline is picked by the verb it runs.
  pid_t lifeline_pid = 0;
  ASSERT_TRUE(eventually([&] { return (lifeline_pid = ssh_child_running(live.pid(), "lifeline")) != 0; }))
      << live.err();
  // A Ctrl-C ends the job's ssh at the same moment, so nothing the helper
  // says of the closed lifeline can reach this machine. Holding the job's
  // ssh still until the interrupt keeps that so, however quickly the
  // helper's lifeline stops the job.
  pid_t job_ssh = 0;
  ASSERT_TRUE(eventually([&] {
    job_ssh = ssh_child_running(live.pid(), "run");
    if (job_ssh == 0) job_ssh = ssh_child_running(live.pid(), "run-on-go");
    return job_ssh != 0;
  })) << live.err();
  ::kill(job_ssh, SIGSTOP);
  ::kill(lifeline_pid, SIGINT);
  ASSERT_TRUE(eventually([&] { return ended_process(lifeline_pid); }, 15));
  live.interrupt_group();
  ::kill(job_ssh, SIGCONT);
  ASSERT_TRUE(eventually([&] { return live.ended(); }, 15)) << live.err();
  EXPECT_EQ(live.wait(), 130u);
  const std::string err = live.err();
  EXPECT_THAT(err, HasSubstr("yarvo: warning: interrupted; the remote job is stopped by its watchdog (run "));
  EXPECT_EQ(err.find("lifeline"), std::string::npos) << err;
}

// The lifeline's ssh dies while the job still runs. The helper's lifeline,
// its connection closed under it, stops the job, and the run says so; or,
// with its stop slowed until the job has gone on to its own end (a stand-in
// for stop_job in the helper's lifeline decides that race), the run reports
// the job's status, says that the lifeline broke, and does not call the job
// stopped by the helper.
TEST_F(RunBinary, ALifelineLostWhileTheJobEndsWellIsNoStoppedRun) {
  auto& box = add_helper("h1");
  const fs::path go = box.state_root() / "go";
  const fs::path reached = box.state_root() / "stop-reached";
  // The lifeline's script, its dispatch held back to say on the helper that
  // it runs past the words it prints first (a connection closed before them
  // ends it there, with nothing to notice); with stop_job slowed, too.
  const fs::path up = box.state_root() / "lifeline-up";
  const std::string dispatch = ": >\"$HOME/lifeline-up\"; main \"$@\"";
  const auto injected = [&](const std::string& name, const std::string& inject) {
    const fs::path file = dir_.path() / (name + ".inject");
    testing::write_file(file, "eval \"${s%if \\[ -z*}\"; " + inject + dispatch);
    const fs::path script = dir_.path() / (name + ".sh");
    testing::write_file(script, "c=$SSH_ORIGINAL_COMMAND\nat='eval \"$s\"'\n"
                                "exec /bin/sh -c \"${c%%\"$at\"*}$(cat '" + file.string() + "')${c#*\"$at\"}\"\n");
    return "exec /bin/sh '" + script.string() + "'";
  };
  const std::string slowed = injected(
      "slowed", "eval \"real_$(declare -f stop_job)\"; stop_job() { : >\"$HOME/stop-reached\"; "
                "n=0; while [ -d \"$1\" ] && [ ! -e \"$1/done\" ] && [ \"$n\" -lt 1200 ]; do sleep 0.1; "
                "n=$((n + 1)); done; real_stop_job \"$@\"; }; ");
  const std::string plain = injected("plain", "");
  for (const bool ends_well : {true, false}) {
    SCOPED_TRACE(ends_well ? "the job ends before the helper's stop" : "the helper stops the job");
    fs::remove(go);
    fs::remove(reached);
    fs::remove(up);
    const e2e::VerbStandIn lifeline(box, "lifeline", ends_well ? slowed : plain);
    const fs::path out_dir = dir_.path() / (ends_well ? "well" : "stopped");
    fs::create_directories(out_dir);
    LiveRun live(command({"run", "--", "sh", "-c",
                          "echo started; i=0; while [ ! -e \"$HOME/go\" ] && [ $i -lt 1200 ]; do sleep 0.1; "
                          "i=$((i + 1)); done; echo done"},
                         {}),
                 out_dir);
    ASSERT_TRUE(eventually([&] { return live.out() == "started\n"; })) << live.err();
    pid_t lifeline_pid = 0;
    ASSERT_TRUE(eventually([&] { return (lifeline_pid = ssh_child_running(live.pid(), "lifeline")) != 0; }))
        << live.err();
    ASSERT_TRUE(eventually([&] { return fs::exists(up); })) << live.err();
    ::kill(lifeline_pid, SIGKILL);
    if (ends_well) {
      ASSERT_TRUE(eventually([&] { return fs::exists(reached); })) << live.err();
      testing::write_file(go, "");
    }
    ASSERT_TRUE(eventually([&] { return live.ended(); })) << live.err();
    const auto status = live.wait();
    const std::string err = live.err();
    EXPECT_THAT(err, HasSubstr("yarvo: warning: the lifeline connection to h1 broke while the job ran (ssh exit code: "));
    if (ends_well) {
      EXPECT_EQ(status, 0u) << err;
      EXPECT_EQ(live.out(), "started\ndone\n");
      EXPECT_THAT(err, Not(HasSubstr("stopped by the helper")));
      EXPECT_THAT(err, HasSubstr("yarvo: done: exit 0 on h1 in "));
    } else {
      EXPECT_EQ(status, 143u) << err;
      EXPECT_EQ(live.out(), "started\n");
      EXPECT_THAT(err, HasSubstr("yarvo: this run was stopped by the helper: the client was considered gone because "
                                 "its lifeline connection closed"));
      // The helper's own shell never reports a command of its own that
      // the stop ended, nor the job's processes that stop is ending as
      // left behind.
      EXPECT_THAT(err, Not(HasSubstr("Terminated")));
      EXPECT_THAT(err, Not(HasSubstr("left processes behind")));
    }
  }
}

// A Ctrl-C that lands while the tree is still being synced ends the run
// there: the job never starts and the helper keeps no work directory.
TEST_P(RunRoad, CtrlCBeforeTheJobStartsRunsNothing) {
  helper("h1");
  auto r = yarvo({"run", "--", "sh", "-c", "echo ran; touch \"$HOME/ran\""}, {{"YARVO_TEST_KILL_AT", "int:synced"}});
  EXPECT_EQ(r.status, 130u) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("yarvo: warning: interrupted before the job started on h1; nothing ran there\n"));
  EXPECT_EQ(r.err.find("running on"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(boxes_[0]->state_root() / "ran"));
  const fs::path work = boxes_[0]->state_root() / ".cache/yarvo/work";
  EXPECT_TRUE(!fs::exists(work) || fs::is_empty(work)) << r.err;
}

// A Ctrl-C while the copy step's receive is still in flight, after it made
// the run's work directory on the helper: nothing runs there, and that
// directory is discarded all the same.
TEST_P(RunRoad, CtrlCDuringTheSyncDiscardsWhatTheReceiveMade) {
  NEEDS_WRAPPER("a receive that holds on");
  auto& box = helper("h1");
  const fs::path received = dir_.path() / "received";
  const e2e::VerbStandIn stand_in(box, "receive", e2e::finish_then_hold(received));
  const fs::path work = box.state_root() / ".cache/yarvo/work";
  // One login per call, so that the receive is a login of its own.
  LiveRun live(command({"run", "--", "sh", "-c", "touch \"$HOME/ran\""},
                       {{"YARVO_LOG", "warn"}, {"YARVO_NO_SESSION", "1"}}),
               dir_.path());
  ASSERT_TRUE(eventually([&] { return fs::exists(received); })) << live.err();
  ASSERT_TRUE(fs::exists(work) && !fs::is_empty(work));
  live.interrupt_group();
  ASSERT_TRUE(eventually([&] { return live.ended(); }, 60)) << live.err();
  EXPECT_EQ(live.wait(), 130u) << live.err();
  const std::string err = live.err();
  EXPECT_THAT(err, HasSubstr("yarvo: warning: interrupted before the job started on h1; nothing ran there\n"));
  EXPECT_THAT(err, Not(HasSubstr("error:")));
  EXPECT_THAT(err, Not(HasSubstr(" WARN ")));
  EXPECT_FALSE(fs::exists(box.state_root() / "ran"));
  EXPECT_TRUE(fs::is_empty(work)) << err;
}

// The same Ctrl-C with a helper that takes the discard and never answers:
// the run still ends, and says what it left to gc.
TEST_F(RunBinary, CtrlCDuringTheSyncEndsThoughTheDiscardHangs) {
  auto& box = add_helper("h1");
  const fs::path received = dir_.path() / "received";
  const e2e::VerbStandIn stand_in(box, "receive", e2e::finish_then_hold(received));
  const e2e::VerbStandIn hang(box, "discard", "exec sleep 300");
  LiveRun live(command({"run", "--", "true"}, {{"YARVO_LOG", "warn"}, {"YARVO_NO_SESSION", "1"}}), dir_.path());
  ASSERT_TRUE(eventually([&] { return fs::exists(received); })) << live.err();
  live.interrupt_group();
  ASSERT_TRUE(eventually([&] { return live.ended(); }, 90)) << live.err();
  EXPECT_EQ(live.wait(), 130u) << live.err();
  const std::string err = live.err();
  EXPECT_THAT(err, HasSubstr("cannot discard the work dir; gc will collect it"));
  EXPECT_THAT(err, HasSubstr("yarvo: warning: interrupted before the job started on h1; nothing ran there\n"));
}

// Ctrl-C during a first copy that travels slowly: the transfer stops at
// once instead of running to its end, the helper keeps nothing of the
// receive (its archive came cut, so no seed version and no work
// directory), the run says it stopped before the job, and the next run
// syncs the whole tree. Through the helper session (the archive gathered
// first, then sent as one request) and by a process of its own; the Ctrl-C
// reaches the whole process group during the transfer, or, by a test-only
// point inside the archive, the tool alone, so that nothing but the tool
// itself can stop the ssh that carries the archive.
TEST_P(RunRoad, CtrlCDuringAFirstCopyStopsItsTransferAndTheHelperKeepsNothing) {
  NEEDS_WRAPPER("a slow reader of the copy");
  auto& box = helper("h1");
  constexpr int kDirs = 12, kFiles = 100;
  for (int d = 0; d < kDirs; ++d) {
    for (int f = 0; f < kFiles; ++f) {
      testing::write_file(work_ / fmt::format("d{}/f{}", d, f), std::string(512, static_cast<char>('a' + (d + f) % 26)));
    }
  }
  git("add -A");
  const fs::path cache = box.state_root() / ".cache/yarvo";
  const fs::path mark = dir_.path() / "reading";
  struct Row {
    const char* what;
    bool session;
    bool whole_group;
  };
  for (const Row row : {Row{"session, Ctrl-C to the group", true, true},
                        Row{"one process, Ctrl-C to the group", false, true},
                        Row{"session, Ctrl-C to the tool inside the archive", true, false},
                        Row{"one process, Ctrl-C to the tool inside the archive", false, false}}) {
    SCOPED_TRACE(row.what);
    // A Windows helper reads its input in pwsh itself, through no tool a
    // stand-in could slow: there only the Ctrl-C the tool gives itself
    // inside the archive is sure to land while the archive travels.
    if (windows_ && row.whole_group) continue;
    std::error_code ec;
    fs::remove_all(cache, ec);
    fs::remove(mark, ec);
    const std::string tool = row.session ? "head" : "tar";
    box.add_shim(tool, e2e::slow_reader(tool, mark));
    testing::YarvoBinary::Env env{{"YARVO_LOG", "warn"}};
    if (!row.session) env.emplace_back("YARVO_NO_SESSION", "1");
    if (!row.whole_group) env.emplace_back("YARVO_TEST_KILL_AT", "int:archived#20");
    const std::string began = e2e::ticks_now();
    LiveRun live(command({"run", "--host", "h1", "--", "sh", "-c", "touch \"$HOME/ran\""}, env), dir_.path());
    if (row.whole_group) {
      ASSERT_TRUE(eventually([&] { return fs::exists(mark) || live.ended(); })) << live.err();
      ASSERT_FALSE(live.ended()) << live.err();
      live.interrupt_group();
    }
    // The whole transfer takes two minutes (a session gives up on a helper
    // silent for half a minute); stopped, the run ends within the time of
    // its start and the discard's call. A Windows helper's transfer is not
    // slowed, and its start takes pwsh a few times: there the run need
    // only end.
    EXPECT_TRUE(eventually([&] { return live.ended(); }, windows_ ? 150 : 25)) << live.err();
    if (!live.ended()) continue;
    EXPECT_EQ(live.wait(), 130u) << live.err();
    const std::string err = live.err();
    EXPECT_THAT(err, HasSubstr("yarvo: warning: interrupted before the job started on h1; nothing ran there\n"));
    EXPECT_THAT(err, Not(HasSubstr("error:")));
    EXPECT_THAT(err, Not(HasSubstr(" WARN ")));
    EXPECT_EQ(live.out(), "");
    // What the helper still had of the input runs out; the receive that
    // got it refuses it as cut.
    ASSERT_TRUE(eventually([&] { return e2e::helper_quiet(box, began); }, 180));
    EXPECT_FALSE(fs::exists(box.state_root() / "ran"));
    const fs::path work = cache / "work";
    EXPECT_TRUE(!fs::exists(work) || fs::is_empty(work)) << err;
    // A seed version would tell a slot that the seed is whole.
    for (const auto& file : fs::recursive_directory_iterator(cache / "seed", ec)) {
      if (file.path().filename() == "version") {
        EXPECT_EQ(slurp(file.path()), "") << file.path();
      }
    }

    fs::remove(box.bin_dir() / tool);
    auto next = yarvo({"run", "--host", "h1", "--", "sh", "-c", "find d* -type f | wc -l; cat d11/f99"});
    EXPECT_EQ(next.status, 0u) << next.err;
    EXPECT_EQ(next.out, fmt::format("{}\n{}", kDirs * kFiles, std::string(512, static_cast<char>('a' + 110 % 26))));
  }
}

// Whether `pid` handles Ctrl-C itself rather than being ended by it.
bool catches_ctrl_c(pid_t pid) {
  const std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("SigCgt:\t");
  if (at == std::string::npos) return false;
  const unsigned long long mask = std::stoull(status.substr(at + 8, 16), nullptr, 16);
  return (mask & (1ULL << (SIGINT - 1))) != 0;
}

// A Ctrl-C while the pick waits on a helper that is fine but slow to answer
// (its session has not started yet; a Windows helper, which the pick asks
// by a probe call of its own, has not answered that): the run was stopped,
// and says so.
TEST_P(RunRoad, CtrlCDuringThePickStopsTheRunBeforeAnyHost) {
  NEEDS_WRAPPER("a session that is slow to answer");
  auto& box = helper("h1");
  const fs::path asked = dir_.path() / "asked";
  const e2e::VerbStandIn stand_in(box, windows_ ? "probe" : "session", ": >'" + asked.string() + "'; exec sleep 60");
  for (const bool named : {true, false}) {
    SCOPED_TRACE(named ? "named with --host" : "the only host");
    fs::remove(asked);
    std::vector<std::string> args{"run"};
    if (named) args.insert(args.end(), {"--host", "h1"});
    args.insert(args.end(), {"--", "sh", "-c", "touch \"$HOME/ran\""});
    LiveRun live(command(args, {{"YARVO_LOG", "warn"}}), dir_.path());
    // The session is asked for once the run is under way, and the handler
    // is in place once the pick is.
    ASSERT_TRUE(eventually([&] { return fs::exists(asked) && catches_ctrl_c(live.pid()); })) << live.err();
    live.interrupt_group();
    ASSERT_TRUE(eventually([&] { return live.ended(); }, 60)) << live.err();
    EXPECT_EQ(live.wait(), 130u) << live.err();
    const std::string err = live.err();
    EXPECT_THAT(err, HasSubstr("yarvo: warning: interrupted before a host was picked; nothing ran\n"));
    EXPECT_THAT(err, Not(HasSubstr("error:")));
    EXPECT_THAT(err, Not(HasSubstr(" WARN ")));
    EXPECT_FALSE(fs::exists(box.state_root() / "ran"));
    // Neither a ticket nor a claim is left in the queue.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(state_dir() / "queue", ec)) {
      EXPECT_EQ(e.path().filename(), "decide.lock");
    }
  }
}

// The run directories on a helper (its `work/` entries).
std::vector<std::string> work_entries(const SshdFixture& box) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(box.state_root() / ".cache/yarvo/work", ec)) {
    names.push_back(e.path().filename());
  }
  return names;
}

// Whether a run on `box` has published its claims and so waits for the
// client's verdict before its job (remote.ps1 publishes them whole under
// their own name, remote.sh marks them ready beside).
bool waits_for_its_verdict(const SshdFixture& box, bool windows) {
  for (const auto& name : work_entries(box)) {
    if (fs::exists(box.state_root() / ".cache/yarvo/work" / name / (windows ? "verify.1" : "verify.1.ready"))) {
      return true;
    }
  }
  return false;
}

// A Ctrl-C of the terminal at each moment of a run's start, on the pool
// road and on a named host's (whose run call opens beside the pick): within seconds of the exit nothing of the run is
// left on the helper, and the run says whether its job had started.
TEST_P(RunRoad, CtrlCAtEachStepOfTheJobsStartLeavesNothingAndSaysWhetherItRan) {
  auto& box = pool_of_one_helper();
  const fs::path mark = dir_.path() / "mark";
  enum class Moment { CallNotTakenOver, VerdictWait, JobRuns };
  struct Row {
    std::string name;
    bool named;
    Moment moment;
  };
  const std::vector<Row> rows = {
      {"pool: the job's call has not taken over the run", false, Moment::CallNotTakenOver},
      {"pool: the run waits for its verdict", false, Moment::VerdictWait},
      {"pool: the job runs", false, Moment::JobRuns},
      {"named host: the run waits for its verdict", true, Moment::VerdictWait},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A Windows helper takes no run call opened beside the pick: a named
    // host's road is the pool's there. An ordinary helper has no wrapper
    // to hold a call: there the job runs when the Ctrl-C comes.
    if (windows_ && row.named) continue;
    if (!wrapped() && row.moment != Moment::JobRuns) continue;
    fs::remove(mark);
    fs::remove(box.state_root() / "ran");
    // What an earlier row left is that row's failure, not this one's.
    for (const auto& name : work_entries(box)) fs::remove_all(box.state_root() / ".cache/yarvo/work" / name);
    // The job's call logs in and is held before the helper script runs, as
    // a slow login is; or the client's wait for the claims is held, so the
    // run waits for a verdict that does not come.
    std::unique_ptr<e2e::VerbStandIn> held;
    if (row.moment == Moment::CallNotTakenOver) {
      held = std::make_unique<e2e::VerbStandIn>(box, "run", ": >'" + mark.string() + "'; exec sleep 60");
    } else if (row.moment == Moment::VerdictWait) {
      held = std::make_unique<e2e::VerbStandIn>(box, "verify-wait", "exec sleep 60");
    }
    std::vector<std::string> args{"run"};
    if (row.named) args.insert(args.end(), {"--host", "h1"});
    args.insert(args.end(), {"--", "sh", "-c", "touch \"$HOME/ran\"; echo started; exec sleep 37.75"});
    // One login per call, so that the wait for the claims is one of its own.
    LiveRun live(command(args, {{"YARVO_LOG", "warn"}, {"YARVO_NO_SESSION", "1"}}), dir_.path());
    switch (row.moment) {
      case Moment::CallNotTakenOver:
        ASSERT_TRUE(eventually([&] { return fs::exists(mark); })) << live.err();
        break;
      case Moment::VerdictWait:
        ASSERT_TRUE(eventually([&] { return waits_for_its_verdict(box, windows_); })) << live.err();
        break;
      case Moment::JobRuns:
        ASSERT_TRUE(eventually([&] { return live.out() == "started\n"; })) << live.err();
        break;
    }
    live.interrupt_group();
    ASSERT_TRUE(eventually([&] { return live.ended(); }, 60)) << live.err();
    EXPECT_EQ(live.wait(), 130u) << live.err();
    const std::string err = live.err();
    EXPECT_THAT(err, Not(HasSubstr("error:")));
    if (row.moment == Moment::JobRuns) {
      EXPECT_THAT(err, HasSubstr("yarvo: warning: interrupted; the remote job is stopped by its watchdog (run "));
      EXPECT_THAT(err, ::testing::ContainsRegex("yarvo: failed: exit 130 on h[12] in "));
    } else {
      EXPECT_THAT(err, ::testing::ContainsRegex(
                           "yarvo: warning: interrupted before the job started on h[12]; nothing ran there\n"));
      EXPECT_THAT(err, Not(HasSubstr("watchdog")));
      EXPECT_THAT(err, Not(HasSubstr("yarvo: failed:")));
      EXPECT_FALSE(fs::exists(box.state_root() / "ran"));
    }
    EXPECT_TRUE(eventually([&] { return work_entries(box).empty(); }, 20))
        << ::testing::PrintToString(work_entries(box));
    EXPECT_TRUE(eventually([] {
      return testing::run_process(spawn::ChildCommand("pgrep", {"-f", "sleep 37.75"})).status != 0;
    }));
  }
}

// The run call opened beside the pick of a named host is turned away at the
// key exchange after it was told its words, as when its ssh was still
// logging in when they went (the stand-in says what ssh says then, before
// the helper's first word): it is opened again, told them again, and the
// job runs once; never let in, the run fails with ssh's words after a few
// tries, exit 125 and never the job's status, and the work directory goes.
TEST_F(RunBinary, ARunCallOpenedBesideThePickThatSshdTurnsAwayIsOpenedAgain) {
  auto& box = add_helper("h1");
  const fs::path tries = dir_.path() / "tries";
  struct Row {
    const char* what;
    int turned_away;  // calls turned away before one is let in
    unsigned status;
    std::size_t tries;
  };
  const Row rows[] = {{"never let in", 1000, 125, 4}, {"let in at the third try", 2, 0, 3}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove(tries);
    const e2e::VerbStandIn stand_in(
        box, "run-on-go",
        fmt::format("echo x >>'{0}'; [ $(wc -l <'{0}') -gt {1} ] || {{ IFS= read -r _; echo "
                    "'kex_exchange_identification: Connection closed by remote host' >&2; exit 255; }}",
                    tries.string(), row.turned_away));
    auto r = yarvo({"run", "--host", "h1", "--", "sh", "-c", "echo ran"});
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_EQ(testing::read_file(tries).size(), 2 * row.tries);
    EXPECT_THAT(r.err, Not(HasSubstr("exit 255 on"))) << r.err;
    if (row.status == 0) {
      EXPECT_EQ(r.out, "ran\n");
      continue;
    }
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("remote call to `h1` failed: ssh ended (exit 255) before the job reached the helper, "
                                 "so your command did not run: kex_exchange_identification: Connection closed by "
                                 "remote host\n  |   next: h1's sshd turned the connection away before the login"))
        << r.err;
    EXPECT_TRUE(eventually([&] { return work_entries(box).empty(); }, 20))
        << ::testing::PrintToString(work_entries(box));
  }
}

// A lifeline that sshd turns away at the key exchange is opened again, so
// the job does not run on without one: the run tells of no broken lifeline.
TEST_F(RunBinary, ALifelineTurnedAwayAtTheKeyExchangeIsOpenedAgain) {
  auto& box = add_helper("h1");
  const fs::path tries = box.state_root() / "lifeline-tries";
  const e2e::VerbStandIn stand_in(
      box, "lifeline",
      fmt::format("echo x >>'{0}'; [ \"$(grep -c x '{0}')\" -gt 1 ] || {{ echo "
                  "'kex_exchange_identification: Connection closed by remote host' >&2; exit 255; }}",
                  tries.string()));
  // The job lasts until the lifeline was let in.
  auto r = yarvo({"run", "--host", "h1", "--", "sh", "-c",
                  "i=0; until [ \"$(grep -c x \"$HOME/lifeline-tries\" 2>/dev/null)\" = 2 ] || [ $i -ge 600 ]; do "
                  "sleep 0.1; i=$((i + 1)); done; echo ran"});
  EXPECT_EQ(r.status, 0u) << r.err;
  EXPECT_EQ(r.out, "ran\n");
  EXPECT_EQ(testing::read_file(tries), "x\nx\n");
  EXPECT_THAT(r.err, Not(HasSubstr("lifeline connection"))) << r.err;
}

// A helper whose sshd closes every connection of the pick's probe at the key
// exchange (the stand-in says what ssh says then) is up: after a few tries
// the run says what happened and what to do, never that the host cannot be
// reached or may be switched off.
TEST_F(RunBinary, AHostWhoseSshdClosesEveryConnectionAtTheKeyExchangeIsNotCalledUnreachable) {
  auto& box = add_helper("h1");
  const fs::path tries = dir_.path() / "tries";
  const e2e::VerbStandIn stand_in(box, "probe",
                                  "echo x >>'" + tries.string() +
                                      "'; echo 'kex_exchange_identification: Connection closed by remote host' >&2; "
                                      "exit 255");
  // One login per call: the probe is a call of its own.
  auto r = yarvo({"run", "--host", "h1", "--", "true"}, {{"YARVO_NO_SESSION", "1"}});
  EXPECT_EQ(r.status, 125u) << r.err;
  EXPECT_EQ(testing::read_file(tries).size(), 2 * 4u);
  EXPECT_THAT(r.err, HasSubstr("host `h1` answered but closed every connection during key exchange; tried:\n"
                               "  |   127.0.0.1 (configured): closed the connection during key exchange\n"
                               "  |   next: the helper's sshd closed the connection during key exchange, before any "
                               "login, as it does when too many connections arrive at once"))
      << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("cannot reach"))) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("switched on"))) << r.err;
}

// The helper's cache of the work tree's repository, where its build slots
// live.
fs::path repo_cache(const SshdFixture& box) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(box.state_root() / ".cache/yarvo/cache", ec)) return e.path();
  return {};
}

// The seed trees of the helper (one per work tree).
std::vector<fs::path> seed_trees(const SshdFixture& box) {
  std::vector<fs::path> trees;
  std::error_code ec;
  for (const auto& repo : fs::directory_iterator(box.state_root() / ".cache/yarvo/seed", ec)) {
    for (const auto& tree : fs::directory_iterator(repo.path(), ec)) trees.push_back(tree.path() / "tree");
  }
  return trees;
}

// A Ctrl-C as the line that names the job's host is printed, sent to yarvo
// alone, so that no call started before or after it is reached by it, on
// the pool's road and a named host's (whose run call opened beside the
// pick), through the helper's session or by one login per call. yarvo ends
// at once, says that the job did not start, and the helper starts no job,
// removes the run's work directory and keeps the slot, its build output and
// the seed: a verdict that never came judged nothing.
TEST_F(RunBinary, CtrlCAsTheJobStartsEndsTheRunAndKeepsTheSlotItsBuildAndTheSeed) {
  auto& box = pool_of_one_helper();
  struct Row {
    std::string name;
    bool named;
    bool no_session;
  };
  const std::vector<Row> rows = {
      {"pool, session", false, false},
      {"pool, one login per call", false, true},
      {"named host, session", true, false},
      {"named host, one login per call", true, true},
  };
  // A build whose output lands in the slot's target directory.
  auto built = yarvo({"run", "--host", "h1", "--", "sh", "-c", "mkdir -p \"$CARGO_TARGET_DIR\" && : >\"$CARGO_TARGET_DIR/out.o\""});
  ASSERT_EQ(built.status, 0u) << built.err;
  const fs::path cache = repo_cache(box);
  ASSERT_TRUE(fs::exists(cache / "target-0/out.o")) << built.err;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(box.state_root() / "ran");
    std::vector<std::string> args{"run"};
    if (row.named) args.insert(args.end(), {"--host", "h1"});
    args.insert(args.end(), {"--", "sh", "-c", "touch \"$HOME/ran\"; echo started"});
    Env env{{"YARVO_LOG", "warn"}, {"YARVO_TEST_KILL_AT", "int:running"}};
    if (row.no_session) env.emplace_back("YARVO_NO_SESSION", "1");
    LiveRun live(command(args, env), dir_.path());
    // The Ctrl-C comes as the line is printed; from there yarvo ends at
    // once, as it promises, not at the end of any wait of the helper's.
    ASSERT_TRUE(eventually([&] { return live.err().find("yarvo: info: running on ") != std::string::npos; }))
        << live.err();
    const auto interrupted = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return live.ended(); }, 60)) << live.err();
    EXPECT_LT(std::chrono::steady_clock::now() - interrupted, std::chrono::seconds(10)) << live.err();
    EXPECT_EQ(live.wait(), 130u) << live.err();
    const std::string err = live.err();
    EXPECT_THAT(err, ::testing::ContainsRegex("yarvo: info: running on h[12] "));
    EXPECT_THAT(err, ::testing::ContainsRegex(
                         "yarvo: warning: interrupted before the job started on h[12]; nothing ran there\n"));
    EXPECT_THAT(err, Not(HasSubstr("watchdog")));
    EXPECT_THAT(err, Not(HasSubstr("did not verify")));
    EXPECT_THAT(err, Not(HasSubstr("error:")));
    EXPECT_THAT(err, Not(HasSubstr("done:")));
    EXPECT_EQ(live.out(), "");
    EXPECT_TRUE(eventually([&] { return work_entries(box).empty(); }, 20))
        << ::testing::PrintToString(work_entries(box));
    EXPECT_FALSE(fs::exists(box.state_root() / "ran"));
    EXPECT_TRUE(fs::exists(cache / "target-0/out.o"));
    EXPECT_TRUE(fs::exists(cache / "tree-0/hello.txt"));
    const auto seeds = seed_trees(box);
    ASSERT_EQ(seeds.size(), 1u);
    EXPECT_TRUE(fs::exists(seeds.front() / "hello.txt"));
  }
}

// Whether nobody holds the lock file `lock` (a missing one counts as free).
bool lock_free(const fs::path& lock) {
  const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// A Ctrl-C while the helper still unpacks the copy (its `tar` holds on after
// extracting, as a slow disk would): the run says nothing ran, and the
// receive, which goes on after the run's discard, removes the work
// directory it makes then, through the session or by one login per call.
TEST_F(RunBinary, CtrlCWhileTheHelperUnpacksLeavesNoWorkDirectory) {
  auto& box = add_helper("h1");
  const fs::path extracted = dir_.path() / "extracted";
  const fs::path go = dir_.path() / "go";
  box.add_shim("tar", "#!/bin/sh\n"
                      "for t in /usr/bin/tar /bin/tar; do if [ -x \"$t\" ]; then break; fi; done\n"
                      "\"$t\" \"$@\"; s=$?\n"
                      "case \" $* \" in *' -x '*)\n"
                      "  : >'" + extracted.string() + "'\n"
                      "  i=0; while [ ! -e '" + go.string() + "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i + 1)); done ;;\n"
                      "esac\n"
                      "exit $s\n");
  for (const bool no_session : {false, true}) {
    SCOPED_TRACE(no_session ? "one login per call" : "session");
    fs::remove(extracted);
    fs::remove(go);
    fs::remove(box.state_root() / "ran");
    testing::write_file(work_ / "hello.txt", no_session ? "hello again\n" : "hello\n");
    Env env{{"YARVO_LOG", "warn"}};
    if (no_session) env.emplace_back("YARVO_NO_SESSION", "1");
    LiveRun live(command({"run", "--", "sh", "-c", "touch \"$HOME/ran\""}, env), dir_.path());
    ASSERT_TRUE(eventually([&] { return fs::exists(extracted); })) << live.err();
    live.interrupt_group();
    ASSERT_TRUE(eventually([&] { return live.ended(); }, 60)) << live.err();
    EXPECT_EQ(live.wait(), 130u) << live.err();
    EXPECT_THAT(live.err(), HasSubstr("yarvo: warning: interrupted before the job started on h1; nothing ran there\n"));
    // The receive goes on now, and ends: it lets go of the seed's lock.
    testing::write_file(go, "");
    const auto seeds = seed_trees(box);
    ASSERT_EQ(seeds.size(), 1u);
    EXPECT_TRUE(eventually([&] { return lock_free(seeds.front().parent_path() / "lock"); }));
    EXPECT_TRUE(eventually([&] { return work_entries(box).empty(); }, 20))
        << ::testing::PrintToString(work_entries(box));
    EXPECT_FALSE(fs::exists(box.state_root() / "ran"));
  }
}

// The job's own ssh killed from outside, as an out-of-memory kill or a
// dropped network ends it, on a named host's road (the call opened beside
// the pick) and the pool's: the run says that the connection was lost and
// the job's status is unknown, and the helper stops the job and tidies.
TEST_P(RunRoad, AJobWhoseConnectionIsKilledSaysItsStatusIsUnknown) {
  auto& box = pool_of_one_helper();
  for (const bool named : {true, false}) {
    SCOPED_TRACE(named ? "named host" : "pool");
    // A Windows helper takes no run call opened beside the pick: a named
    // host's road is the pool's there.
    if (windows_ && named) continue;
    std::vector<std::string> args{"run"};
    if (named) args.insert(args.end(), {"--host", "h1"});
    args.insert(args.end(), {"--", "sh", "-c", "echo started; exec sleep 37.25"});
    // Warnings shown, as a user sees them.
    LiveRun live(command(args, {{"YARVO_LOG", "warn"}}), dir_.path());
    ASSERT_TRUE(eventually([&] { return live.out() == "started\n"; })) << live.err();
    const std::string verb = named ? "run-on-go" : "run";
    pid_t job_ssh = 0;
    ASSERT_TRUE(eventually([&] { return (job_ssh = ssh_child_running(live.pid(), verb)) != 0; })) << live.err();
    ::kill(job_ssh, SIGKILL);
    ASSERT_TRUE(eventually([&] { return live.ended(); }, 60)) << live.err();
    EXPECT_EQ(live.wait(), 125u) << live.err();
    const std::string err = live.err();
    EXPECT_THAT(err, ::testing::ContainsRegex(
                         "yarvo: warning: the connection to the job on h[12] was lost \\(its ssh was killed by a "
                         "signal\\); the job's own status is unknown, and the helper stops the job\n"
                         "yarvo: failed: exit 125 on h[12] in "));
    EXPECT_THAT(err, Not(HasSubstr("interrupted")));
    EXPECT_TRUE(eventually([] {
      return testing::run_process(spawn::ChildCommand("pgrep", {"-f", "sleep 37.25"})).status != 0;
    }));
    EXPECT_TRUE(eventually([&] { return work_entries(box).empty(); }, 20))
        << ::testing::PrintToString(work_entries(box)) ;
  }
}

// Two helpers at their job limit of 1, each answering every call with its
// probe: a run can only queue. With `slow`, a call first marks that it
// started and then sleeps, so a Ctrl-C can land while the probes run.
class QueuedRun : public RunBinary {
 protected:
  void busy_helpers(bool slow) {
    config_ = "[defaults]\njob_mem = \"0\"\nowner_idle = \"0s\"\n" + config_;
    helper("h1");
    add_helper("h2", "127.0.0.2");
    for (std::size_t i = 0; i < boxes_.size(); ++i) {
      const auto& box = *boxes_[i];
      testing::write_file(box.state_root() / "probe",
                          "cores=4\njobs=1\narch=x86_64\nhostname=box" + std::to_string(i) +
                              "\nload1=0.00\nload5=0\nload15=0\nos=linux\n");
      const std::string pause = slow ? ": >'" + started(i).string() + "'\nsleep 30\n" : "";
      testing::write_file(box.wrapper_path(),
                          "#!/bin/sh\nprintf '\\001yarvo-frame\\n'\n" + pause + "cat '" +
                              (box.state_root() / "probe").string() + "'\n",
                          true);
    }
    std::string limited;
    for (std::size_t at = 0, next; at < config_.size(); at = next) {
      next = config_.find('\n', at) + 1;
      limited += config_.substr(at, next - at);
      if (config_.compare(at, 9, "identity ") == 0) limited += "max_jobs = 1\n";
    }
    config_ = limited;
    write_config();
  }
  fs::path started(std::size_t i) const { return boxes_[i]->dir() / "probe-started"; }
  std::vector<std::string> queue_files() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(state_dir() / "queue", ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Ctrl-C in the queue ends the wait at once, takes the run's ticket with it
// and stops the run: to the tool alone while it waits between probes, or to
// the whole terminal group (the probes' ssh too) while it probes.
TEST_F(QueuedRun, CtrlCWithdrawsTheTicketAndStopsTheRun) {
  for (const bool during_probe : {false, true}) {
    SCOPED_TRACE(during_probe ? "during a probe" : "between probes");
    boxes_.clear();
    config_.clear();
    known_hosts_.clear();
    fs::remove_all(state_dir());
    busy_helpers(during_probe);
    LiveRun live(command({"run", "--wait", "5m", "--", "true"}, {{"YARVO_LOG", "warn"}}), dir_.path());
    if (during_probe) {
      ASSERT_TRUE(eventually([&] { return fs::exists(started(0)) && fs::exists(started(1)); })) << live.err();
      live.interrupt_group();
    } else {
      ASSERT_TRUE(eventually([&] { return live.err().find("queued at position 1") != std::string::npos; }))
          << live.err();
      ::kill(live.pid(), SIGINT);
    }
    ASSERT_TRUE(eventually([&] { return live.ended(); }, 60)) << live.err();
    EXPECT_EQ(live.wait(), 130u) << live.err();
    const std::string err = live.err();
    EXPECT_THAT(err, HasSubstr("yarvo: warning: interrupted before a host was picked; nothing ran\n"));
    EXPECT_THAT(err, Not(HasSubstr("error:")));
    EXPECT_THAT(err, Not(HasSubstr(" WARN ")));
    EXPECT_EQ(queue_files(), std::vector<std::string>{"decide.lock"});
  }
}

TEST_F(RunBinary, DroppedConnectionIsTheToolsFailure) {
  add_helper("h1");
  LiveRun live(command({"run", "--", "sh", "-c", "echo started; sleep 30"}, {}), dir_.path());
  ASSERT_TRUE(eventually([&] { return live.out() == "started\n"; })) << live.err();
  boxes_[0]->hard_stop();
  ASSERT_TRUE(eventually([&] { return live.ended(); }, 30)) << live.err();
  EXPECT_EQ(live.wait(), 125u);
  EXPECT_THAT(live.err(), HasSubstr("yarvo: error: remote call to `h1` failed: the connection dropped while the "
                                    "job ran and the host no longer answers"));
}

TEST_F(RunBinary, JobEnvironment) {
  add_helper("h1");
  auto r = yarvo({"run", "--env", "A=b=c", "--", "sh", "-c",
                  "printf '%s|%s|%s|%s|%s|%s' \"$A\" \"$YARVO_DEPTH\" \"$YARVO_CHAIN\" \"$YARVO\" \"$YARVO_HOST\" "
                  "\"$YARVO_RUN_ID\""});
  ASSERT_EQ(r.status, 0u) << r.err;
  const std::string host = boxes_[0]->run("uname -n").out;
  EXPECT_THAT(r.out, StartsWith("b=c|1|origin|1|" + host.substr(0, host.size() - 1) + "|"));
  EXPECT_GT(r.out.size(), std::string("b=c|1|origin|1||").size() + host.size());
}

// The job, and the tree synced for it, follow the login's umask (027 here,
// set by the helper's login), not the one the helper script keeps for its
// own files.
TEST_F(RunBinary, JobAndSyncedFilesFollowTheLoginsUmask) {
  auto& box = add_helper("h1");
  std::string wrapper = slurp(box.wrapper_path());
  wrapper.insert(wrapper.find('\n') + 1, "umask 027\n");
  testing::write_file(box.wrapper_path(), wrapper, true);
  testing::write_file(work_ / "Makefile", "all:\n");
  testing::write_file(work_ / "tools/run.sh", "#!/bin/sh\n", true);
  git("add -A");
  auto r = yarvo({"run", "--", "sh", "-c", "umask; mkdir out; touch out/made; stat -c '%a %n' Makefile tools "
                                           "tools/run.sh out out/made"});
  ASSERT_EQ(r.status, 0u) << r.err;
  EXPECT_EQ(r.out, "0027\n640 Makefile\n750 tools\n750 tools/run.sh\n750 out\n640 out/made\n");
}

TEST_F(RunBinary, KeptWorkDirectoryAndReport) {
  add_helper("h1");
  auto r = yarvo({"run", "--keep", "--report", "out/r.json", "--", "true"});
  ASSERT_EQ(r.status, 0u) << r.err;
  const auto at = r.err.find("(kept .cache/yarvo/work/");
  ASSERT_NE(at, std::string::npos) << r.err;
  const auto id_start = at + std::string("(kept .cache/yarvo/work/").size();
  const std::string run_id = r.err.substr(id_start, r.err.find(')', id_start) - id_start);
  EXPECT_TRUE(fs::exists(boxes_[0]->state_root() / ".cache/yarvo/work" / run_id / "tree" / "hello.txt"));
  const std::string report = slurp(work_ / "out" / "r.json");
  std::vector<std::string> keys;
  for (std::size_t p = report.find("\n  \""); p != std::string::npos; p = report.find("\n  \"", p + 1)) {
    keys.push_back(report.substr(p + 4, report.find('"', p + 4) - p - 4));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"host", "address", "os", "arch", "hostname", "command", "exit_code",
                                            "duration_secs", "run_id", "repo", "attempts"}));
  EXPECT_TRUE(report.ends_with("]\n}")) << report;
}

TEST_F(RunBinary, TwoHostsGiveThePickedNote) {
  add_helper("h1");
  add_helper("h2", "127.0.0.2");
  auto r = yarvo({"run", "--", "true"});
  ASSERT_EQ(r.status, 0u) << r.err;
  EXPECT_THAT(r.err, ::testing::ContainsRegex("yarvo: note: picked h[12] \\(load [0-9]+\\.[0-9]{2} on [0-9]+ cores, "
                                              "[0-9]+ yarvo jobs\\)\n"));
  auto named = yarvo({"run", "--host", "h2", "--", "true"});
  ASSERT_EQ(named.status, 0u) << named.err;
  EXPECT_EQ(named.err.find("picked"), std::string::npos);
  EXPECT_THAT(named.err, HasSubstr("yarvo: info: running on h2 "));
}

TEST_F(RunBinary, ThisMachineByName) {
  write_config();
  auto r = yarvo({"run", "--host", "local", "--env", "YARVO=0", "--report", "r.json", "--", "sh", "-c",
                  "echo $YARVO; exit 4"});
  EXPECT_EQ(r.status, 4u) << r.err;
  EXPECT_EQ(r.out, "1\n");
  EXPECT_THAT(r.err, HasSubstr("yarvo: info: running on local ("));
  EXPECT_EQ(r.err.find("fallback"), std::string::npos);
  EXPECT_THAT(r.err, HasSubstr("yarvo: failed: exit 4 on local in "));
  EXPECT_TRUE(fs::is_empty(state_dir() / "local-jobs"));
  EXPECT_EQ(slurp(work_ / "r.json").find("attempts"), std::string::npos);

  auto missing = yarvo({"run", "--host", "local", "--", "nosuch"});
  EXPECT_EQ(missing.status, 127u);
  EXPECT_THAT(missing.err, HasSubstr("yarvo: warning: cannot run `nosuch`: "));
}

TEST_F(RunBinary, UnreachableHelperFallsBackToThisMachine) {
  config_ = "[local]\nfallback = true\n[[host]]\nname = \"h1\"\naddress = \"127.0.0.1\"\nport = 1\n";
  write_config();
  auto r = yarvo({"run", "--", "true"});
  EXPECT_EQ(r.status, 0u) << r.err;
  EXPECT_THAT(r.err, HasSubstr("yarvo: warning: no helper is reachable; running on this machine because [local] "
                               "fallback = true\nyarvo: info: running on local ("));
}

// A helper whose session talks on without end, or never says a word: the
// run goes on by one process per call, in bounded time and memory. The
// stand-in bash first on the helper's PATH misbehaves for the session verb
// alone; every other call is the real bash's.
TEST_F(RunBinary, ASessionThatTalksOnOrNeverStartsLeavesTheRunToOneProcessPerCall) {
  add_helper("h1");
  const std::string session_words = remote::bash_words_b64("session", {});
  const std::string endless = "while printf %01024d 0; do sleep 0.01; done";
  const struct {
    std::string name;
    std::string session;
  } cases[] = {
      {"an endless banner line", endless},
      {"an endless start line", "printf '\\001yarvo-frame\\n'; " + endless},
      {"an endless answer line", "printf '\\001yarvo-frame\\nyarvo-session1\\n'; read -r _; " + endless},
      {"no start line at all", "exec sleep 120"},
  };
  for (const auto& c : cases) {
    boxes_[0]->add_shim("bash", "#!/bin/sh\ncase \"$2\" in *'" + session_words + "'*)\n" + c.session +
                                    "\nexit 0 ;;\nesac\nexec /bin/bash \"$@\"\n");
    spawn::Watch watch;
    watch.time_limit = std::chrono::seconds(150);
    const auto start = std::chrono::steady_clock::now();
    auto r = spawn::capture(command({"run", "--", "cat", "hello.txt"}), std::nullopt, {}, watch);
    ASSERT_TRUE(r) << c.name;
    EXPECT_FALSE(r.value().timed_out) << c.name << ": " << r.value().err;
    EXPECT_EQ(r.value().status, 0u) << c.name << ": " << r.value().err;
    EXPECT_EQ(r.value().out, "hello\n") << c.name;
    // The start's deadline is 30 s; nothing else waits on the session.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(90)) << c.name;
  }
}

// The stand-in bash of a helper whose session verb runs the real session
// with its output through `filter` (a perl program reading stdin); every
// other call is the real bash's.
std::string session_through(const std::string& filter) {
  const std::string session_words = remote::bash_words_b64("session", {});
  return "#!/bin/sh\ncase \"$2\" in *'" + session_words + "'*)\n/bin/bash \"$@\" | exec perl -e '" + filter +
         "'\nexit 0 ;;\nesac\nexec /bin/bash \"$@\"\n";
}

// A perl filter of a session's output that passes it on until the answer
// of a manifest, then writes `sent` (a perl expression of $l, the answer's
// line) and nothing more, unless `then` (perl statements) says otherwise.
std::string stall_at_manifest(const std::string& sent, const std::string& then = "") {
  return "binmode STDIN; binmode STDOUT; my ($l, $stall) = (q(), 0); "
         "while (sysread(STDIN, my $b, 1)) { next if $stall; $l .= $b; "
         "if ($l =~ /^-?[0-9]+ ([0-9]+) ([0-9]+)\\n\\z/) { if ($1 + $2 >= 2) { my $g = q(); "
         "while (length($g) < 2 && sysread(STDIN, my $c, 1)) { $g .= $c } "
         "if ($g eq qq(G\\t)) { syswrite(STDOUT, " + sent + "); " + then + " $stall = 1; next } $l .= $g } } "
         "elsif ($l =~ /^-?[0-9 ]*\\z/ && length($l) < 40) { next } "
         "syswrite(STDOUT, $l); $l = q() }";
}

// The helper's lock on the seed of this repository's work tree.
fs::path seed_lock(const SshdFixture& box) {
  for (const auto& repo : fs::directory_iterator(box.state_root() / ".cache/yarvo/seed")) {
    for (const auto& tree : fs::directory_iterator(repo.path())) {
      if (fs::exists(tree.path() / "lock")) return tree.path() / "lock";
    }
  }
  return {};
}

// A session that falls silent on the seed's verbs (after its start line, or
// part way through the manifest's answer) is given up once it has said
// nothing for the silence limit: the run goes on by one process per call
// and ends as it would, rather than after the ten minutes a seed's verb may
// take.
TEST_F(RunBinary, ASessionSilentOnTheSeedsVerbsLeavesTheRunToOneProcessPerCall) {
  add_helper("h1");
  // The seed gets a tree, so that a manifest has records to stall in.
  auto first = yarvo({"run", "--", "true"});
  ASSERT_EQ(first.status, 0u) << first.err;
  const std::string session_words = remote::bash_words_b64("session", {});
  const struct {
    std::string name;
    std::string shim;
  } cases[] = {
      {"silent after its start line",
       "#!/bin/sh\ncase \"$2\" in *'" + session_words +
           "'*)\nprintf '\\001yarvo-frame\\nyarvo-session1\\n'; exec sleep 100 ;;\nesac\nexec /bin/bash \"$@\"\n"},
      // Every answer as it comes until the manifest's (the one whose body
      // starts with the generation record), then nothing of it, or its line
      // and one byte. An answer's line is held back until that is known.
      {"silent from the manifest's answer on", session_through(stall_at_manifest("q()"))},
      {"stalling part way through the manifest's answer", session_through(stall_at_manifest("$l . q(G)"))},
  };
  for (const auto& c : cases) {
    boxes_[0]->add_shim("bash", c.shim);
    spawn::Watch watch;
    watch.time_limit = std::chrono::seconds(100);
    auto r = spawn::capture(command({"run", "--", "cat", "hello.txt"}, {{"YARVO_TEST_SILENCE_MS", "3000"}}),
                            std::nullopt, {}, watch);
    ASSERT_TRUE(r) << c.name;
    EXPECT_FALSE(r.value().timed_out) << c.name << ": " << r.value().err;
    EXPECT_EQ(r.value().status, 0u) << c.name << ": " << r.value().err;
    EXPECT_EQ(r.value().out, "hello\n") << c.name;
  }
}

// Another holds the seed's lock for longer than a helper may be silent (a
// run syncing the same work tree): the helper says it waits, the user sees
// one line of it naming the host, and the run ends right once the lock is
// free, its session unbroken.
TEST_F(RunBinary, ARunWaitingOnTheSeedsLockSaysWhatItWaitsForAndEndsRight) {
  add_helper("h1");
  auto first = yarvo({"run", "--", "true"});
  ASSERT_EQ(first.status, 0u) << first.err;
  const fs::path lock = seed_lock(*boxes_[0]);
  ASSERT_FALSE(lock.empty());
  const fs::path held = dir_.path() / "held";
  auto holder = spawn::spawn_locked(spawn::ChildCommand(
      "/bin/sh", {"-c", "exec flock -x \"$0\" sh -c ': >\"$0\"; sleep 12' \"$1\"", lock.string(), held.string()}));
  ASSERT_TRUE(holder);
  ASSERT_TRUE(eventually([&] { return fs::exists(held); }, 30));
  auto r = yarvo({"run", "--", "cat", "hello.txt"}, {{"YARVO_TEST_SILENCE_MS", "4000"}, {"YARVO_LOG", "warn"}});
  (void)holder.value().wait();
  EXPECT_EQ(r.status, 0u) << r.err;
  EXPECT_EQ(r.out, "hello\n");
  const std::string note = "yarvo: note: h1: waiting for the lock on this work tree's copy (another run is using it)\n";
  EXPECT_THAT(r.err, HasSubstr(note));
  EXPECT_EQ(r.err.find(note), r.err.rfind(note)) << r.err;
  EXPECT_EQ(r.err.find("helper session broke"), std::string::npos) << r.err;
}

// A run stopped at its terminal (Ctrl-Z, or a laptop asleep) for longer than
// a helper may be silent, while its session waits on the seed's lock, and
// taken up again: the time it was stopped is no silence of the helper's, so
// the run goes on in the same session and ends well without a word that
// the session stopped answering.
TEST_F(RunBinary, ARunStoppedLongerThanTheSilenceGoesOnInItsSession) {
  add_helper("h1");
  auto first = yarvo({"run", "--", "true"});
  ASSERT_EQ(first.status, 0u) << first.err;
  const fs::path lock = seed_lock(*boxes_[0]);
  ASSERT_FALSE(lock.empty());
  const fs::path held = dir_.path() / "held";
  const fs::path go = dir_.path() / "go";
  // Holds the lock until the test says go.
  auto holder = spawn::spawn_locked(spawn::ChildCommand(
      "/bin/sh", {"-c",
                  "exec flock -x \"$0\" sh -c ': >\"$0\"; while [ ! -e \"$1\" ]; do sleep 0.1; done' \"$1\" \"$2\"",
                  lock.string(), held.string(), go.string()}));
  ASSERT_TRUE(holder);
  ASSERT_TRUE(eventually([&] { return fs::exists(held); }, 30));
  LiveRun live(command({"run", "--", "cat", "hello.txt"},
                       {{"YARVO_TEST_SILENCE_MS", "3000"}, {"YARVO_TEST_WAIT_NOTE_MS", "1000"}}),
               dir_.path());
  ASSERT_TRUE(eventually([&] { return live.err().find("h1: waiting for the lock") != std::string::npos; }, 60))
      << live.err();
  // The whole group, its ssh children with it, as a terminal stops a job;
  // the span stopped is what is under test.
  ASSERT_EQ(::kill(-live.pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const std::size_t told = live.err().size();
  ASSERT_EQ(::kill(-live.pid(), SIGCONT), 0);
  // The run is told again that its helper waits, after the stop.
  ASSERT_TRUE(eventually([&] { return live.err().find("still waiting for the lock", told) != std::string::npos; }, 60))
      << live.err();
  testing::write_file(go, "");
  (void)holder.value().wait();
  ASSERT_TRUE(eventually([&] { return live.ended(); }, 60)) << live.err();
  EXPECT_EQ(live.wait(), 0u) << live.err();
  EXPECT_EQ(live.out(), "hello\n");
  const std::string err = live.err();
  EXPECT_THAT(err, Not(HasSubstr("stopped answering"))) << err;
  EXPECT_THAT(err, Not(HasSubstr("fell silent"))) << err;
}

// Honest slow work on the helper, silent for longer than the client lets a
// helper be: a receive that unpacks long after its last input byte (a
// stand-in tar), a hashes over the seed (a stand-in sha256sum, after the
// file's time moved and its content did not), and a session that starts
// where 3,000 scratch files of a killed session lie (a stand-in rm that
// takes its time over each call). The session says meanwhile that it works,
// and the sweep never holds its answers back: the run ends in one session,
// the slow step done once, with no second sync.
TEST_F(RunBinary, SlowWorkOnTheHelperEndsInOneSessionWithoutASecondSync) {
  add_helper("h1");
  auto first = yarvo({"run", "--", "true"});
  ASSERT_EQ(first.status, 0u) << first.err;
  const fs::path calls = dir_.path() / "slow-calls";
  const fs::path stale = boxes_[0]->tmp_dir();
  const struct {
    std::string name;
    std::string tool;
    std::string shim;
    std::function<void()> prepare;
    bool slow_once;
  } cases[] = {
      {"a receive unpacking after its last byte", "tar",
       "#!/bin/sh\ncase \" $* \" in *\" -x \"*) echo x >>'" + calls.string() + "'; sleep 8 ;; esac\n"
       "exec /usr/bin/tar \"$@\"\n",
       [&] {
         testing::write_file(work_ / "more.txt", "more\n");
         git("add -A");
       },
       true},
      {"a hashes over the seed", "sha256sum",
       "#!/bin/sh\ncase $PWD in */seed/*/tree) echo x >>'" + calls.string() + "'; sleep 8 ;; esac\n"
       "exec /usr/bin/sha256sum \"$@\"\n",
       [&] {
         fs::last_write_time(work_ / "hello.txt", fs::last_write_time(work_ / "hello.txt") + std::chrono::seconds(30));
       },
       true},
      {"a session start among 3,000 stale scratch files", "rm",
       "#!/bin/sh\nsleep 0.05\nexec /bin/rm \"$@\"\n",
       [&] {
         fs::create_directories(stale);
         for (int i = 0; i < 3000; ++i) {
           testing::write_file(stale / ("yarvo-session.999999999." + std::to_string(i) + ".in"), "");
         }
       },
       false},
  };
  for (const auto& c : cases) {
    fs::remove(calls);
    c.prepare();
    boxes_[0]->add_shim(c.tool, c.shim);
    auto r = yarvo({"run", "--", "cat", "hello.txt"}, {{"YARVO_TEST_SILENCE_MS", "3000"}, {"YARVO_LOG", "warn"}});
    boxes_[0]->add_shim(c.tool, "#!/bin/sh\nexec " + std::string(c.tool == "rm" ? "/bin/" : "/usr/bin/") + c.tool +
                                    " \"$@\"\n");
    EXPECT_EQ(r.status, 0u) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "hello\n") << c.name;
    EXPECT_EQ(r.err.find("helper session broke"), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.find("starting over"), std::string::npos) << c.name << ": " << r.err;
    // The slow step ran once: the session did not give it up to run it again.
    if (c.slow_once) {
      EXPECT_EQ(fs::exists(calls) ? slurp(calls) : std::string(), "x\n") << c.name;
    }
  }
  EXPECT_TRUE(eventually([&] {
    for (const auto& entry : fs::directory_iterator(stale)) {
      if (entry.path().filename().string().starts_with("yarvo-session.999999999.")) return false;
    }
    return true;
  }, 60));
}

// Holds the helper's seed lock as a hung run would, in a process group of
// its own that goes with the holder.
class LockHolder {
 public:
  LockHolder(const fs::path& lock, const fs::path& held) {
    auto spawned = spawn::spawn_locked(spawn::ChildCommand(
        "/bin/sh", {"-c", "exec setsid flock -x \"$0\" sh -c ': >\"$0\"; exec sleep 300' \"$1\"", lock.string(),
                    held.string()}));
    if (!spawned) throw std::runtime_error("cannot start the lock's holder");
    child_.emplace(std::move(spawned).value());
  }
  ~LockHolder() { release(); }
  void release() {
    if (!child_) return;
    ::kill(-child_->pid(), SIGKILL);
    (void)child_->wait();
    child_.reset();
  }

 private:
  std::optional<spawn::Child> child_;
};

// The processes that have `lock` open where the helper's verbs keep a
// seed's lock (descriptor 8).
std::vector<std::string> waiters_on(const fs::path& lock) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(entry.path() / "fd" / "8", link_ec) == lock) found.push_back(entry.path().filename());
  }
  return found;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

const std::string kSeedLockWait = "the lock on this work tree's copy (another run is using it)";

// A lock on the seed that its holder never lets go of ends the run at the
// seed's verbs' deadline, whether the wait goes through the session or by
// one process once the session was given up: exit 125 and a message naming
// the host and what it waited for, after the user heard of the wait.
TEST_F(RunBinary, ASeedLockHeldPastTheDeadlineEndsTheRunSayingWhatItWaitedFor) {
  add_helper("h1");
  auto first = yarvo({"run", "--", "true"});
  ASSERT_EQ(first.status, 0u) << first.err;
  const fs::path lock = seed_lock(*boxes_[0]);
  ASSERT_FALSE(lock.empty());
  const std::string session_words = remote::bash_words_b64("session", {});
  const struct {
    std::string name;
    std::string shim;  // the helper's bash; empty for the real one
  } cases[] = {
      {"in the session", ""},
      {"by one process once the session fell silent",
       "#!/bin/sh\ncase \"$2\" in *'" + session_words +
           "'*)\nprintf '\\001yarvo-frame\\nyarvo-session1\\n'; exec sleep 100 ;;\nesac\nexec /bin/bash \"$@\"\n"},
  };
  for (const auto& c : cases) {
    if (c.shim.empty()) {
      fs::remove(boxes_[0]->bin_dir() / "bash");
    } else {
      boxes_[0]->add_shim("bash", c.shim);
    }
    const fs::path held = dir_.path() / "held";
    fs::remove(held);
    LockHolder holder(lock, held);
    ASSERT_TRUE(eventually([&] { return fs::exists(held); }, 30)) << c.name;
    spawn::Watch watch;
    watch.time_limit = std::chrono::seconds(100);
    auto r = spawn::capture(command({"run", "--", "cat", "hello.txt"}, {{"YARVO_TEST_SILENCE_MS", "3000"},
                                                                         {"YARVO_TEST_SEED_DEADLINE_MS", "8000"},
                                                                         {"YARVO_LOG", "warn"}}),
                            std::nullopt, {}, watch);
    ASSERT_TRUE(r) << c.name;
    const std::string& err = r.value().err;
    EXPECT_FALSE(r.value().timed_out) << c.name << ": " << err;
    EXPECT_EQ(r.value().status, 125u) << c.name << ": " << err;
    EXPECT_EQ(r.value().out, "") << c.name;
    EXPECT_THAT(err, HasSubstr("yarvo: note: h1: waiting for " + kSeedLockWait + "\n")) << c.name;
    EXPECT_THAT(err, HasSubstr("yarvo: error: remote call to `h1` failed: gave up after 8s waiting for " +
                               kSeedLockWait + "\n"))
        << c.name;
    // What the helper said of its waits is no part of any message.
    EXPECT_THAT(err, Not(HasSubstr("yarvo-wait"))) << c.name;
    // Nor does the helper's verb of its own wait on once its client is gone
    // (a session's verb ends with the session's own wait).
    if (!c.shim.empty()) {
      EXPECT_TRUE(eventually([&] { return waiters_on(lock).empty(); }, 60)) << c.name;
    }
  }
}

// While the helper waits on the seed's lock, through the session or by one
// process, the user hears of it again and again, until the lock is free and
// the run goes on.
TEST_P(RunRoad, ALongWaitOnTheSeedsLockIsToldAgainWhileItLasts) {
  helper("h1");
  auto first = yarvo({"run", "--", "true"});
  ASSERT_EQ(first.status, 0u) << first.err;
  const fs::path lock = seed_lock(*boxes_[0]);
  ASSERT_FALSE(lock.empty());
  const struct {
    std::string name;
    std::string no_session;
  } cases[] = {{"through the session", "0"}, {"by one process per call", "1"}};
  const std::string again = "yarvo: note: h1: still waiting for " + kSeedLockWait + " (";
  for (const auto& c : cases) {
    const fs::path held = dir_.path() / "held";
    fs::remove(held);
    LockHolder holder(lock, held);
    ASSERT_TRUE(eventually([&] { return fs::exists(held); }, 30)) << c.name;
    const fs::path out_dir = dir_.path() / ("live-" + c.no_session);
    fs::create_directories(out_dir);
    LiveRun live(command({"run", "--", "cat", "hello.txt"},
                         {{"YARVO_NO_SESSION", c.no_session}, {"YARVO_TEST_WAIT_NOTE_MS", "2000"}, {"YARVO_LOG", "warn"}}),
                 out_dir);
    EXPECT_TRUE(eventually([&] { return count_of(live.err(), again) >= 2; }, 90)) << c.name << ": " << live.err();
    holder.release();
    ASSERT_TRUE(eventually([&] { return live.ended(); }, 60)) << c.name << ": " << live.err();
    EXPECT_EQ(live.wait(), 0u) << c.name << ": " << live.err();
    EXPECT_EQ(live.out(), "hello\n") << c.name;
    const std::string err = live.err();
    EXPECT_EQ(count_of(err, "yarvo: note: h1: waiting for " + kSeedLockWait + "\n"), 1u) << c.name << ": " << err;
    EXPECT_THAT(err, HasSubstr("so far; yarvo gives up at 10m)\n")) << c.name;
    EXPECT_THAT(err, Not(HasSubstr("yarvo-wait"))) << c.name;
  }
}

// At the default level a session given up, or a sync started over, is one
// plain note in the user's words; the log's own lines are for -v.
TEST_F(RunBinary, AGivenUpSessionOrASyncStartedOverIsOneNoteAndItsLogLineOnlyWithV) {
  add_helper("h1");
  auto first = yarvo({"run", "--", "true"});
  ASSERT_EQ(first.status, 0u) << first.err;
  const std::string session_words = remote::bash_words_b64("session", {});
  // The helper's copy changes under the first sync, once: the manifest's
  // listing of the seed's tree gives the seed another generation after it.
  const std::string changes_once =
      "#!/bin/sh\ncase \"$1:$2\" in */tree:-mindepth) if mkdir \"$HOME/changed-once\" 2>/dev/null; then "
      "/usr/bin/find \"$@\"; rc=$?; printf 'elsewhere-%s\\n' $$ >\"${1%/tree}/generation\"; exit $rc; fi ;;\nesac\n"
      "exec /usr/bin/find \"$@\"\n";
  const struct {
    std::string name;
    std::string shim;  // the stand-in
    std::string shim_name;
    std::string note;
    std::string log_line;
  } cases[] = {
      {"a silent session",
       "#!/bin/sh\ncase \"$2\" in *'" + session_words +
           "'*)\nprintf '\\001yarvo-frame\\nyarvo-session1\\n'; exec sleep 100 ;;\nesac\nexec /bin/bash \"$@\"\n",
       "bash", "yarvo: note: h1: the helper's session stopped answering; yarvo goes on with one connection per call\n",
       "  INFO helper session broke; one process per call from here key="},
      {"a seed changed under the sync", changes_once, "find",
       "yarvo: note: h1: the helper's copy of this work tree changed while yarvo synced it; starting over\n",
       "  INFO seed changed during sync; starting over attempt=1"},
  };
  for (const auto& c : cases) {
    boxes_[0]->add_shim(c.shim_name, c.shim);
    for (const bool verbose : {false, true}) {
      fs::remove(boxes_[0]->state_root() / "changed-once");
      std::vector<std::string> args{"run", "--", "cat", "hello.txt"};
      if (verbose) args.insert(args.begin(), "-v");
      spawn::Watch watch;
      watch.time_limit = std::chrono::seconds(100);
      auto r = spawn::capture(command(args, {{"YARVO_TEST_SILENCE_MS", "3000"}, {"YARVO_LOG", ""}}), std::nullopt, {},
                              watch);
      ASSERT_TRUE(r) << c.name;
      const std::string& err = r.value().err;
      const std::string row = c.name + (verbose ? " with -v" : "");
      EXPECT_FALSE(r.value().timed_out) << row << ": " << err;
      EXPECT_EQ(r.value().status, 0u) << row << ": " << err;
      EXPECT_EQ(r.value().out, "hello\n") << row;
      EXPECT_EQ(count_of(err, c.note), 1u) << row << ": " << err;
      if (verbose) {
        EXPECT_THAT(err, HasSubstr(c.log_line)) << row << ": " << err;
      } else {
        EXPECT_THAT(err, Not(HasSubstr("WARN"))) << row << ": " << err;
        EXPECT_THAT(err, Not(HasSubstr("INFO"))) << row << ": " << err;
        EXPECT_THAT(err, Not(HasSubstr(c.log_line.substr(7)))) << row << ": " << err;
      }
    }
    fs::remove(boxes_[0]->bin_dir() / c.shim_name);
  }
}

// A helper that only ever says its verb still works (a session that beats
// and never answers the manifest): the user hears now and then that it
// still works on the verb, and the run ends at the seed's deadline with
// what ran out, without a word that yarvo would go on.
TEST_F(RunBinary, AHelperThatOnlySaysItWorksIsToldOfAndEndsAtTheDeadline) {
  add_helper("h1");
  auto first = yarvo({"run", "--", "true"});
  ASSERT_EQ(first.status, 0u) << first.err;
  boxes_[0]->add_shim("bash", session_through(stall_at_manifest(
                                  "q()", "$| = 1; while (syswrite(STDOUT, qq(busy\\n))) { sleep 1 } exit 0;")));
  spawn::Watch watch;
  watch.time_limit = std::chrono::seconds(100);
  // Beats every second, and a silence bound well above that, so that only
  // the work's deadline can end the call on a loaded machine.
  auto r = spawn::capture(command({"run", "--", "cat", "hello.txt"}, {{"YARVO_TEST_SILENCE_MS", "6000"},
                                                                       {"YARVO_TEST_SEED_DEADLINE_MS", "10000"},
                                                                       {"YARVO_TEST_WAIT_NOTE_MS", "2000"},
                                                                       {"YARVO_LOG", "warn"}}),
                          std::nullopt, {}, watch);
  fs::remove(boxes_[0]->bin_dir() / "bash");
  ASSERT_TRUE(r);
  const std::string& err = r.value().err;
  EXPECT_FALSE(r.value().timed_out) << err;
  EXPECT_EQ(r.value().status, 125u) << err;
  EXPECT_GE(count_of(err, "yarvo: note: h1: still working on `manifest` ("), 2u) << err;
  EXPECT_THAT(err, HasSubstr(" so far; yarvo gives up at 10s)\n"));
  EXPECT_THAT(err, HasSubstr("yarvo: error: remote call to `h1` failed: no answer to `manifest` within 10s\n"));
  EXPECT_THAT(err, Not(HasSubstr("goes on"))) << err;
}

// A first copy above the session's input cap goes by one process. A helper
// that takes it slowly, for longer than the seed's verbs may take, gets it
// whole: a transfer that flows is never cut. One whose tar stops reading is
// cut once it has taken nothing and said nothing for the silence limit, and
// the message says that silence ran out.
TEST_F(RunBinary, AFirstCopyThatFlowsIsNeverCutButAHelperThatFallsSilentIs) {
  add_helper("h1");
  const std::string receive_only =
      "#!/bin/sh\nPATH=${PATH#*:}\ncase \" $* \" in *' --index-file='*) ;; *) exec tar \"$@\" ;; esac\n";
  // The silent helper comes last: its receive keeps the seed's lock until
  // its stand-in ends.
  const struct {
    std::string name;
    char fill;  // what the 40 MiB file is made of this time
    std::string tar;
    std::uint32_t status;
    std::string said;
  } cases[] = {
      // About 2 MiB/s: 40 MiB take some 20 s.
      {"a tar that reads slowly", 'b',
       receive_only + "perl -e 'binmode STDIN; binmode STDOUT; $| = 1; "
                      "while (read(STDIN, my $b, 262144)) { print $b; "
                      "select(undef, undef, undef, 0.125) }' | tar \"$@\"\n",
       0, "hello\n"},
      {"a tar that stops reading", 'c', receive_only + "exec sleep 60\n", 125,
       "yarvo: error: remote call to `h1` failed: the helper fell silent: `receive` took no input and said nothing "
       "for 8s\n"},
  };
  for (const auto& c : cases) {
    testing::write_file(work_ / "big.bin", std::string(std::size_t{40} << 20, c.fill));
    git("add -A");
    boxes_[0]->add_shim("tar", c.tar);
    spawn::Watch watch;
    watch.time_limit = std::chrono::seconds(150);
    const auto start = std::chrono::steady_clock::now();
    auto r = spawn::capture(command({"run", "--", "cat", "hello.txt"}, {{"YARVO_TEST_SILENCE_MS", "8000"},
                                                                         {"YARVO_TEST_SEED_DEADLINE_MS", "12000"},
                                                                         {"YARVO_LOG", "warn"}}),
                            std::nullopt, {}, watch);
    ASSERT_TRUE(r) << c.name;
    const std::string& err = r.value().err;
    EXPECT_FALSE(r.value().timed_out) << c.name << ": " << err;
    EXPECT_EQ(r.value().status, c.status) << c.name << ": " << err;
    if (c.status == 0) {
      EXPECT_EQ(r.value().out, c.said) << c.name << ": " << err;
      // It did flow for longer than the deadline: the rate holds it back.
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(12)) << c.name;
    } else {
      EXPECT_THAT(err, HasSubstr(c.said)) << c.name;
    }
  }
  fs::remove(boxes_[0]->bin_dir() / "tar");
}

// A first copy through the session over a slow uplink (the session's
// shell is fed at some 512 KiB/s): ssh's buffers take the copy long before
// the helper has it, and the session's shell reads its input meanwhile, for
// far longer than the silence allowed; it says that it is there as it
// reads, so the copy goes through the session, uncut and sent once.
TEST_F(RunBinary, AFirstCopyThroughTheSessionOverASlowLinkIsNeverCut) {
  add_helper("h1");
  const std::string session_words = remote::bash_words_b64("session", {});
  boxes_[0]->add_shim("bash", "#!/bin/sh\ncase \"$2\" in *'" + session_words + "'*)\n"
                              "perl -e 'binmode STDIN; binmode STDOUT; $| = 1; "
                              "while (sysread(STDIN, my $b, 65536)) { print $b; select(undef, undef, undef, 0.125) }' "
                              "| /bin/bash \"$@\"\nexit ;;\nesac\nexec /bin/bash \"$@\"\n");
  std::string big;
  for (std::size_t i = 0; big.size() < (std::size_t{4} << 20); ++i) big += fmt::format("{:015}\n", i);
  testing::write_file(work_ / "big.txt", big);
  git("add -A");
  spawn::Watch watch;
  watch.time_limit = std::chrono::seconds(150);
  const auto start = std::chrono::steady_clock::now();
  auto r = spawn::capture(command({"run", "--", "cat", "hello.txt"},
                                  {{"YARVO_TEST_SILENCE_MS", "3000"}, {"YARVO_LOG", "info"}}),
                          std::nullopt, {}, watch);
  fs::remove(boxes_[0]->bin_dir() / "bash");
  ASSERT_TRUE(r);
  const std::string& err = r.value().err;
  EXPECT_FALSE(r.value().timed_out) << err;
  EXPECT_EQ(r.value().status, 0u) << err;
  EXPECT_EQ(r.value().out, "hello\n") << err;
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
  EXPECT_THAT(err, Not(HasSubstr("stopped answering"))) << err;
  EXPECT_THAT(err, Not(HasSubstr("helper session broke"))) << err;
}

// By one process a call bears a slow link as the session does. Each row
// slows one verb's ssh on this machine (a login that takes longer than the
// silence allowed, an uplink that takes a path list for longer than a
// seed's verb may take) or the helper's work after its input: the run goes
// through, a long first copy says how far it went, and a helper's silent
// work past a few seconds is told of.
TEST_F(RunBinary, ByOneProcessASlowLinkIsNeverCutAndSlowWorkIsToldOf) {
  add_helper("h1");
  // A path list some 300 KiB long: far more than a pipe holds.
  const std::string dir = "d/" + std::string(200, 'p') + "/";
  const auto fill = [&](char c) {
    for (int i = 0; i < 900; ++i) {
      testing::write_file(work_ / fmt::format("{}{}{:04}.txt", dir, std::string(150, 'q'), i), std::string(1, c));
    }
    git("add -A");
  };
  // About 20 KB/s: the whole list takes some 16 s, the pipe's worth of it
  // below 4 s.
  const std::string slowly =
      "perl -e 'binmode STDIN; binmode STDOUT; $| = 1; "
      "while (sysread(STDIN, my $b, 4096)) { print $b; select(undef, undef, undef, 0.2) }'";
  const auto only = [](std::string_view verb, const std::string& then) {
    const std::string cut = remote::bash_cut_b64(verb);
    return "#!/bin/sh\ncase \"$*\" in *'" + cut.substr(cut.size() - 32) + "'*)\n" + then + "\nesac\nexec /usr/bin/ssh \"$@\"\n";
  };
  const testing::TempDir shims("yarvo-ssh-shim");
  // The silence bound is short for the login's row, where it must be
  // shorter than the login, and longer for the rest, where only the work's
  // deadline may end a call: a loaded machine may leave a helper's tar
  // silent for a few seconds.
  const struct {
    std::string name;
    char fill;
    std::string ssh;  // this machine's ssh for the row
    std::string tar;  // the helper's tar for the row, if any
    std::string told;
    std::string silence_ms, deadline_ms;
  } cases[] = {
      {"a login slower than the silence allowed", 'a', only("receive", "sleep 6"), "",
       "yarvo: note: h1: copying the work tree: ", "4000", "20000"},
      {"a path list taken slowly", 'b', only("changes", slowly + " | /usr/bin/ssh \"$@\"; exit $?"), "", "", "6000",
       "12000"},
      {"a receive that works on silently", 'c', "#!/bin/sh\nexec /usr/bin/ssh \"$@\"\n",
       "#!/bin/sh\nPATH=${PATH#*:}\ncase \" $* \" in *' --index-file='*) ;; *) exec tar \"$@\" ;; esac\n"
       "tar \"$@\"; s=$?; sleep 5; exit $s\n",
       "yarvo: note: h1: still working on `receive` (", "6000", "15000"},
  };
  for (const auto& c : cases) {
    fill(c.fill);
    testing::write_file(shims.path() / "ssh", c.ssh);
    fs::permissions(shims.path() / "ssh", fs::perms::owner_all);
    if (!c.tar.empty()) boxes_[0]->add_shim("tar", c.tar);
    spawn::Watch watch;
    watch.time_limit = std::chrono::seconds(150);
    const auto start = std::chrono::steady_clock::now();
    auto r = spawn::capture(command({"run", "--", "cat", "hello.txt"},
                                    {{"PATH", shims.path().string() + ":/usr/local/bin:/usr/bin:/bin"},
                                     {"YARVO_NO_SESSION", "1"},
                                     {"YARVO_TEST_SILENCE_MS", c.silence_ms},
                                     {"YARVO_TEST_SEED_DEADLINE_MS", c.deadline_ms},
                                     {"YARVO_TEST_WAIT_NOTE_MS", "1000"},
                                     {"YARVO_LOG", "warn"}}),
                            std::nullopt, {}, watch);
    if (!c.tar.empty()) fs::remove(boxes_[0]->bin_dir() / "tar");
    ASSERT_TRUE(r) << c.name;
    const std::string& err = r.value().err;
    EXPECT_FALSE(r.value().timed_out) << c.name << ": " << err;
    EXPECT_EQ(r.value().status, 0u) << c.name << ": " << err;
    EXPECT_EQ(r.value().out, "hello\n") << c.name << ": " << err;
    // It did go on for longer than the bound its slowness would have run
    // out before.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.name;
    if (!c.told.empty()) {
      EXPECT_THAT(err, HasSubstr(c.told)) << c.name;
    }
  }
}

// The session answers the good verdict late, after the helper took it and
// the job ran and ended: the run reports the job's own status.
TEST_F(RunBinary, ALateAnswerToAGoodVerdictLeavesTheJobsStatus) {
  add_helper("h1");
  boxes_[0]->add_shim("bash", session_through("binmode STDIN; binmode STDOUT; my ($v, $late) = (0, 0); "
                                              "while (sysread(STDIN, my $b, 65536)) { "
                                              "if ($v && !$late && $b =~ /^0 0 0\\n/) { sleep 8; $late = 1 } "
                                              "$v ||= index($b, q(yarvo-verify1)) >= 0; syswrite(STDOUT, $b) }"));
  for (const int code : {0, 3}) {
    auto r = yarvo({"run", "--", "sh", "-c", "echo ran; exit " + std::to_string(code)},
                   {{"YARVO_TEST_SILENCE_MS", "3000"}});
    EXPECT_EQ(r.status, static_cast<std::uint32_t>(code)) << r.err;
    EXPECT_EQ(r.out, "ran\n") << r.err;
    EXPECT_EQ(r.err.find("copy verification failed"), std::string::npos) << r.err;
  }
}

// Build tools make read-only and unreadable trees on purpose (module caches,
// sandboxed outputs). What a job leaves so in its tree, its temp dir or the
// copy of a tracked folder never stops a later run: the helper opens up
// what it removes or rewrites in its own state. An ordinary account meets
// this road; root reads and writes past every mode.
TEST_P(RunRoad, FoldersAJobLeavesReadOnlyOrUnreadableNeverBreakALaterRun) {
  auto& box = helper("h1");
  testing::write_file(work_ / "tracked/t.txt", "one\n");
  git("add -A");
  const struct {
    const char* what;
    const char* job;
    const char* edit;  // the user's edit before the next run, if any
  } rows[] = {
      {"an untracked read-only folder", "mkdir -p rodir/x && touch rodir/x/f && chmod a-w rodir/x", nullptr},
      {"a tracked folder made unreadable", "chmod 000 tracked", nullptr},
      {"a read-only tracked folder whose file is then edited", "chmod a-w tracked", "two\n"},
      {"a read-only folder in the job's temp dir", "mkdir -p \"$TMPDIR/ro/x\" && touch \"$TMPDIR/ro/x/f\" && "
                                                   "chmod a-w \"$TMPDIR/ro/x\"",
       nullptr},
  };
  std::string content = "one\n";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto left = yarvo({"run", "--", "sh", "-c", row.job});
    ASSERT_EQ(left.status, 0u) << left.err;
    if (row.edit) testing::write_file(work_ / "tracked/t.txt", content = row.edit);
    auto next = yarvo({"run", "--", "cat", "tracked/t.txt"});
    ASSERT_EQ(next.status, 0u) << next.err;
    EXPECT_EQ(next.out, content);
    // Each run's work directory goes with it, whatever its job left there.
    const fs::path work = box.state_root() / ".cache/yarvo/work";
    EXPECT_TRUE(eventually([&] { return !fs::exists(work) || fs::is_empty(work); }));
  }
}

INSTANTIATE_TEST_SUITE_P(Helpers, RunRoad,
                         ::testing::Values(HelperOs::Unix, HelperOs::Windows, HelperOs::AccountBash,
                                           HelperOs::AccountDash, HelperOs::AccountHidepid),
                         [](const auto& info) { return PrintToString(info.param); });

}  // namespace
}  // namespace yarvo
