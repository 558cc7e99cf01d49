// Where a run's work directory and its client meet, the PowerShell twin
// keeps the bash helper's rules: each case runs against remote.sh under bash
// and against remote.ps1 under pwsh. A receive's note, so that a discard or
// a client gone while it unpacks leaves no work directory; the exit of a run
// before its job, which takes the work directory and its --env values along
// unless the run keeps it; the lifeline's mark, so that only a run it
// stopped is told so; a session's verb waiting on a lock, which ends with
// its client; a run's wait for a lock, told on the job's stream and ended at
// the deadline, or as soon as its client is gone.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <regex>

#include "base/base64.hpp"
#include "helper/session.hpp"
#include "helper/shell.hpp"
#include "scripts/remote_facts_harness.hpp"
#include "scripts/remote_sh_harness.hpp"

namespace yarvo::test::remote_sh {
namespace {

const std::string kRepo = "0123456789abcdef";
const std::string kSeed = kRepo + "/fedcba9876543210";
const std::string kSeedMeta = R"({"kind":"seed","repo":"demo","repo_id":"0123456789abcdef"})";
const std::string kWorkMeta = R"({"kind":"work","repo":"demo","repo_id":"0123456789abcdef"})";
const std::string kCacheMeta = R"({"kind":"cache","repo":"demo","repo_id":"0123456789abcdef"})";
const std::string kSeedLockWait = "the lock on this work tree's copy (another run is using it)";
constexpr long kTime = 1700000000;

// Whether `path` has the time stamp the sync gives every file: a member
// is stamped once it is unpacked whole.
bool stamped(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_mtime == kTime;
}

// This process adopts what the processes it starts leave behind, as init
// would, so that a verb whose connection died is its child to wait for.
class Subreaper {
 public:
  Subreaper() {
    ::prctl(PR_GET_CHILD_SUBREAPER, &was_);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, was_); }
  Subreaper(const Subreaper&) = delete;
  Subreaper& operator=(const Subreaper&) = delete;

 private:
  int was_ = 0;
};

// The parent's pid and the state letter of process `pid`, from its stat
// line; nullopt when it is gone.
std::optional<std::pair<pid_t, char>> stat_of(pid_t pid) {
  std::string line;
  try {
    line = read_file("/proc/" + std::to_string(pid) + "/stat");
  } catch (...) {
    return std::nullopt;
  }
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos || close + 4 >= line.size()) return std::nullopt;
  const char state = line[close + 2];
  return std::pair{static_cast<pid_t>(std::atol(line.c_str() + close + 4)), state};
}

// `pid` and every process below it now.
std::vector<pid_t> process_tree(pid_t pid) {
  std::map<pid_t, pid_t> parent;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t p = static_cast<pid_t>(std::atol(name.c_str()));
    if (const auto st = stat_of(p)) parent[p] = st->first;
  }
  std::vector<pid_t> tree = {pid};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [child, up] : parent) {
      if (up == tree[i]) tree.push_back(child);
    }
  }
  return tree;
}

// The statuses of the processes this test waited for, as a shell gives
// them (128+N for a signal).
class Reaper {
 public:
  // Whether `pid` has ended: reaped here, gone, or a zombie of another.
  bool ended(pid_t pid) {
    if (codes_.contains(pid)) return true;
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      codes_[pid] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    if (r == 0) return false;
    const auto st = stat_of(pid);
    return !st || st->second == 'Z';
  }
  std::optional<int> code(pid_t pid) const {
    const auto it = codes_.find(pid);
    if (it == codes_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<pid_t, int> codes_;
};

// A verb started under a process of the test's own that stands for its
// connection (sshd's side on a real helper): the verb's input is a FIFO the
// test writes, its stdout goes through that process (the only reader) into
// a file, its stderr into another. drop() ends the connection as a client
// that goes does: its process and its pipes.
class Connection {
 public:
  Connection(const Helper& helper, const std::vector<std::string>& words, const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir);
    EXPECT_EQ(::mkfifo((dir / "i").c_str(), 0600), 0);
    EXPECT_EQ(::mkfifo((dir / "o").c_str(), 0600), 0);
    // The verb is the connection's child; the connection then becomes the
    // reader of its stdout.
    spawn::ChildCommand c = helper.shell_command("cd " + shell::quote(dir.string()) + " || exit 1\n" +
                                                 helper.verb_text(words) + " <i >o 2>err &\necho $! >pid.new\n" +
                                                 "mv pid.new pid\nexec cat <o >out\n");
    c.in = c.out = c.err = spawn::Stdio::Null;
    auto child = spawn::spawn_locked(c);
    if (!child) throw std::runtime_error("cannot start /bin/sh: " + child.error().message());
    connection_.emplace(std::move(child.value()));
    // Opened once the verb opened its end.
    EXPECT_TRUE(eventually([&] {
      in_ = ::open((dir / "i").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return in_ >= 0;
    }));
    if (in_ >= 0) ::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) & ~O_NONBLOCK);
    EXPECT_TRUE(eventually([&] { return fs::exists(dir / "pid"); }));
    verb_ = static_cast<pid_t>(std::atol(read_file(dir / "pid").c_str()));
  }
  ~Connection() {
    close_input();
    if (connection_) {
      connection_->kill(SIGKILL);
      (void)connection_->wait();
    }
    for (const pid_t p : process_tree(verb_)) ::kill(p, SIGKILL);
    (void)eventually([&] { return reaper_.ended(verb_); });
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pid_t verb() const { return verb_; }
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(in_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  std::string out() const { return fs::exists(dir_ / "out") ? read_file(dir_ / "out") : ""; }
  std::string err() const { return fs::exists(dir_ / "err") ? read_file(dir_ / "err") : ""; }

  // The client goes: the connection's process dies, and with it the only
  // reader of the verb's stdout; the verb's input ends, unless what is
  // still to come of it was on its way already (`input_ends` false).
  void drop(bool input_ends = true) {
    connection_->kill(SIGKILL);
    (void)connection_->wait();
    connection_.reset();
    if (input_ends) close_input();
  }

  // Whether every process of `tree` ended within the test's patience.
  bool all_ended(const std::vector<pid_t>& tree) {
    return eventually([&] {
      for (const pid_t p : tree) {
        if (!reaper_.ended(p)) return false;
      }
      return true;
    });
  }

  // The verb's status once it ended (its input closed first); nullopt when
  // it did not end within the test's patience.
  std::optional<int> finish() {
    close_input();
    if (connection_) {
      if (!eventually([&] {
            const auto r = connection_->try_wait();
            return !r || r.value().has_value();
          })) {
        return std::nullopt;
      }
      (void)connection_->wait();
      connection_.reset();
    }
    if (!eventually([&] { return reaper_.ended(verb_); })) return std::nullopt;
    return reaper_.code(verb_);
  }

 private:
  fs::path dir_;
  Subreaper subreaper_;
  std::optional<spawn::Child> connection_;
  int in_ = -1;
  pid_t verb_ = 0;
  Reaper reaper_;
};

class Twins : public ::testing::TestWithParam<Script> {
 protected:
  Twins() : helper_(GetParam()), root_(helper_.scratch() / "root"), src_(helper_.scratch() / "src") {}
  void SetUp() override {
    if (GetParam() == Script::Ps) YARVO_NEED_PWSH();
  }

  fs::path seed_dir() const { return root_ / "seed" / kSeed; }
  fs::path tree() const { return seed_dir() / "tree"; }
  fs::path work(const std::string& run_id) const { return root_ / "work" / run_id; }
  std::string generation() const {
    if (!fs::exists(seed_dir() / "generation")) return "";
    std::string g = read_file(seed_dir() / "generation");
    if (!g.empty() && g.back() == '\n') g.pop_back();
    return g;
  }
  void put(const std::string& path, const std::string& content) {
    put_file(src_ / path, content);
    set_mtime(src_ / path, kTime);
  }
  std::string tar(const std::vector<std::string>& members) { return gnu_tar(helper_, src_, members); }
  std::vector<std::string> receive_words(const std::string& run_id, const std::string& attempt = "") const {
    return {"receive", root_.string(), kSeed, base64::encode(kSeedMeta), generation(), run_id,
            base64::encode(kWorkMeta), "0", attempt};
  }
  // A sync of the listed files into the work directory of `run_id`.
  void sync(const std::string& run_id, const std::vector<std::string>& files) {
    const Result r = helper_.call(receive_words(run_id), tar(files));
    ASSERT_EQ(r.code, 0) << r.err;
  }
  std::vector<std::string> run_words(const std::string& run_id, const std::vector<std::string>& command,
                                     const std::string& keep = "0") const {
    std::vector<std::string> w = {"run", root_.string(), run_id, kRepo, keep, "2", base64::encode(kCacheMeta),
                                  "",    "normal",       "0",    ""};
    w.push_back("--");
    w.insert(w.end(), command.begin(), command.end());
    return w;
  }
  // One request as this script's session reads it.
  std::string request(const std::vector<std::string>& words, const std::string& input) const {
    if (GetParam() == Script::Ps) return session::request_frame(words, input).value();
    return session::request_lines(words, input);
  }

  Helper helper_;
  fs::path root_, src_;
};

std::string param_name(const ::testing::TestParamInfo<Script>& info) { return script_name(info.param); }

// ---- a receive's note ---------------------------------------------------------------

// A receive of a run at work (its first member unpacked, the rest still to
// come) notes that it is: a discard that comes meanwhile takes the note, and
// the receive then removes what it made; so it does when its client went
// meanwhile. The seed keeps what came either way.
TEST_P(Twins, AReceiveInterruptedWhileItUnpacksLeavesNoWorkDirectory) {
  // The first member fills tar's first record of 10 KiB exactly: unpacked
  // whole, the receive waits for the next.
  put("big.bin", std::string(10240 - 512, 'b'));
  put("b.txt", "b\n");
  const std::string archive = tar({"big.bin", "b.txt"});
  ASSERT_GT(archive.size(), 10240u);
  enum class Meanwhile { Nothing, Discard, ClientGone };
  const struct {
    const char* name;
    Meanwhile meanwhile;
  } rows[] = {
      {"nothing", Meanwhile::Nothing},
      {"a discard", Meanwhile::Discard},
      {"the client gone", Meanwhile::ClientGone},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string run_id = std::string("r-") + std::to_string(static_cast<int>(row.meanwhile));
    fs::remove_all(seed_dir());
    Connection receive(helper_, receive_words(run_id), helper_.scratch() / run_id);
    ASSERT_TRUE(receive.write(archive.substr(0, 10240)));
    ASSERT_TRUE(eventually([&] { return stamped(tree() / "big.bin"); })) << receive.err();
    if (row.meanwhile == Meanwhile::Discard) {
      const Result d = helper_.call({"discard", root_.string(), run_id});
      EXPECT_EQ(d.code, 0) << d.err;
    }
    // The rest of the archive was on its way already when the client went.
    if (row.meanwhile == Meanwhile::ClientGone) receive.drop(false);
    ASSERT_TRUE(receive.write(archive.substr(10240)));
    const std::optional<int> code = receive.finish();
    ASSERT_TRUE(code.has_value()) << "the receive did not end: " << receive.err();
    EXPECT_EQ(*code, 0) << receive.err();
    EXPECT_EQ(read_file(tree() / "b.txt"), "b\n");
    if (row.meanwhile == Meanwhile::Nothing) {
      EXPECT_TRUE(fs::exists(work(run_id) / "tree/b.txt") || fs::exists(work(run_id) / "lazy"));
    } else {
      EXPECT_FALSE(fs::exists(work(run_id)));
      EXPECT_FALSE(fs::exists(fs::symlink_status(work(run_id).string() + ".receiving")));
    }
  }
}

// gc takes a work directory's note with the directory, and the note of a
// receive killed at work once it is a day old; a younger one may belong to
// a receive still at work, and stays.
TEST_P(Twins, GcTakesAReceivesNoteWithItsWorkDirectoryAndSweepsOldOnes) {
  const fs::path work_dir = work("old-run");
  put_file(work_dir / "meta.json", kWorkMeta);
  put_file(work_dir / "lock", "");
  put_file(work_dir.string() + ".receiving", "1.2\n");
  put_file(work("killed").string() + ".receiving", "3.4\n");
  set_mtime(work("killed").string() + ".receiving", std::time(nullptr) - 2 * 86400);
  put_file(work("at-work").string() + ".receiving", "5.6\n");
  put_file(root_ / ".yarvo-root", "yarvo state; safe to delete with yarvo gc --all\n");
  const Result r = helper_.call(
      {"gc", root_.string(), std::to_string(std::time(nullptr)), "999999", "0", "999999", "apply", "", ""});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(work_dir)) << r.out;
  EXPECT_FALSE(fs::exists(work_dir.string() + ".receiving"));
  EXPECT_FALSE(fs::exists(work("killed").string() + ".receiving"));
  EXPECT_TRUE(fs::exists(work("at-work").string() + ".receiving"));
}

// ---- a run's exit before its job ---------------------------------------------------

// A run that fails where nothing foresaw it (here its runner note cannot be
// written: a directory stands there) after it took its work directory and
// before its job: the work directory goes, and with it the --env values the
// client sent; a kept run (--keep) keeps it, as however else it ends.
TEST_P(Twins, ARunThatFailsBeforeItsJobTakesItsWorkDirectoryAlongUnlessKept) {
  put("a.txt", "a\n");
  for (const std::string keep : {"0", "1"}) {
    SCOPED_TRACE("keep " + keep);
    const std::string run_id = "f" + keep;
    sync(run_id, {"a.txt"});
    const Result env = helper_.call({"envfile", root_.string(), run_id}, std::string("SECRET=s3cr3t\0", 14));
    ASSERT_EQ(env.code, 0) << env.err;
    fs::create_directories(work(run_id) / "runner");
    const fs::path ran = helper_.scratch() / ("ran" + keep);
    const Result r = helper_.call(run_words(run_id, {"touch", ran.string()}, keep));
    EXPECT_EQ(r.code, 125) << r.err;
    EXPECT_NE(r.err.find("yarvo-remote: failed at line "), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(ran));
    if (keep == "1") {
      EXPECT_TRUE(fs::is_directory(work(run_id))) << r.err;
    } else {
      EXPECT_FALSE(fs::exists(work(run_id))) << r.err;
    }
  }
}

// ---- the lifeline's mark ------------------------------------------------------------

// A run tells that the helper stopped it only when its lifeline did: the
// note "lost" says why the lifeline gave up on the client, the mark
// "stopped" that it went to stop the job. A job that ended well was not
// stopped, however close the lifeline came, and a lifeline that broke
// without stopping anything stopped nothing. (The job plays the lifeline
// here, writing both into its run's work directory.)
TEST_P(Twins, OnlyARunItsLifelineStoppedIsToldSo) {
  put("a.txt", "a\n");
  const std::string told =
      "yarvo: this run was stopped by the helper: the client was considered gone because its lifeline connection "
      "closed\n";
  const struct {
    const char* name;
    bool stopped;
    int code;
    bool said;
  } rows[] = {
      {"stopped", true, 143, true},
      {"ended well as the lifeline stopped it", true, 0, false},
      {"lifeline broke, nothing stopped", false, 3, false},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string run_id = "l" + std::to_string(++n);
    sync(run_id, {"a.txt"});
    const Result r = helper_.call(run_words(
        run_id, {"sh", "-c", "printf '%s\\n' 'its lifeline connection closed' >\"$1/lost\"; [ \"$2\" = 0 ] || : "
                              ">\"$1/stopped\"; exit \"$3\"",
                 "job", work(run_id).string(), row.stopped ? "1" : "0", std::to_string(row.code)}));
    EXPECT_EQ(r.code, row.code) << r.err;
    if (row.said) {
      EXPECT_TRUE(r.err.ends_with(told)) << r.err;
    } else {
      EXPECT_EQ(r.err.find("stopped by the helper"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(work(run_id)));
  }
}

// ---- a session's verb waiting on a lock ---------------------------------------------

// A receive served by a session waits on the seed's lock, which another
// holds, and the session says so to its client. Once the client is gone
// (its connection's process dead, its pipes closed) the verb ends while the
// lock is still held, having applied nothing and made no work directory;
// with its client there it applies the archive once the lock is free.
TEST_P(Twins, ASessionsVerbWaitingOnALockEndsWithItsClient) {
  put("a.txt", "alpha\n");
  put("n.txt", "new\n");
  for (const bool client_goes : {true, false}) {
    SCOPED_TRACE(client_goes ? "the client goes" : "the client stays");
    fs::remove_all(root_);
    ASSERT_EQ(helper_.call(receive_words(""), tar({"a.txt"})).code, 0);
    ASSERT_EQ(helper_.call({"deletions", root_.string(), kSeed, "7-7"}, nul_list({"a.txt"})).code, 0);
    auto held = std::make_unique<HeldLock>(seed_dir() / "lock");
    Connection session(helper_, {"session"}, helper_.scratch() / (client_goes ? "goes" : "stays"));
    ASSERT_TRUE(session.write(request(receive_words("r1", "7-7"), tar({"n.txt"}))));
    ASSERT_TRUE(eventually([&] { return session.out().find(kSeedLockWait) != std::string::npos; }))
        << session.out() << session.err();
    if (client_goes) {
      const std::vector<pid_t> verb = process_tree(session.verb());
      session.drop();
      EXPECT_TRUE(session.all_ended(verb)) << "the verb waits on after its client went";
      held.reset();
      EXPECT_EQ(read_file(tree() / "a.txt"), "alpha\n");
      EXPECT_FALSE(fs::exists(tree() / "n.txt"));
      EXPECT_TRUE(fs::exists(seed_dir() / "deletions.7-7"));
      EXPECT_FALSE(fs::exists(work("r1")));
    } else {
      held.reset();
      EXPECT_TRUE(eventually([&] { return fs::exists(tree() / "n.txt"); }));
      EXPECT_EQ(session.finish(), std::optional<int>(0)) << session.err();
      EXPECT_FALSE(fs::exists(tree() / "a.txt"));
      EXPECT_TRUE(fs::is_directory(work("r1")));
    }
  }
}

// ---- a run's wait for a lock ----------------------------------------------------------

// A run's stderr is its job's stream, which the client shows as it comes:
// a run waiting for its work directory's lock, held by another, says so
// there after a few seconds and again while it lasts, and gives up at the
// client's deadline with 125, naming what it waited for. A run whose client
// is gone meanwhile (its connection's process dead), whom no word reaches,
// ends at once with 143 instead of waiting out its deadline of ten
// minutes. Neither starts its job or takes the directory it never held.
TEST_P(Twins, ARunsLockWaitIsToldOnTheJobsStreamAndEndsAtTheDeadlineOrWithItsClient) {
  put("a.txt", "a\n");
  const fs::path ran = helper_.scratch() / "ran";
  {
    SCOPED_TRACE("the client gone");
    sync("w2", {"a.txt"});
    const HeldLock held(work("w2") / "lock");
    Connection run(helper_, run_words("w2", {"touch", ran.string()}), helper_.scratch() / "w2");
    run.close_input();
    const std::string what = "yarvo: waiting for the lock on " + work("w2").string() + "\n";
    ASSERT_TRUE(eventually([&] { return run.err().find(what) != std::string::npos; })) << run.err();
    run.drop();
    EXPECT_EQ(run.finish(), std::optional<int>(143)) << run.err();
    EXPECT_EQ(run.err(), what);
    EXPECT_TRUE(fs::is_directory(work("w2") / "tree") || fs::exists(work("w2") / "lazy"));
  }
  {
    SCOPED_TRACE("the deadline");
    sync("w1", {"a.txt"});
    const HeldLock held(work("w1") / "lock");
    // Its times cut short: a line after one second, then every second, and
    // the deadline at three.
    helper_.set_env("YARVO_TEST_LOCK_WAIT", "1 1 3");
    const Result r = helper_.call(run_words("w1", {"touch", ran.string()}));
    EXPECT_EQ(r.code, 125) << r.err;
    const std::string what = std::regex_replace("the lock on " + work("w1").string(),
                                                std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    EXPECT_TRUE(std::regex_match(r.err, std::regex("yarvo: waiting for " + what + "\n(yarvo: still waiting for " +
                                                   what + " \\([0-9]+s so far; yarvo gives up at 3s\\)\n)*" +
                                                   "yarvo-remote: gave up after 3s waiting for " + what + "\n")))
        << r.err;
    EXPECT_TRUE(fs::is_directory(work("w1") / "tree") || fs::exists(work("w1") / "lazy"));
  }
  EXPECT_FALSE(fs::exists(ran));
}

INSTANTIATE_TEST_SUITE_P(Scripts, Twins, ::testing::Values(Script::Sh, Script::Ps), param_name);

}  // namespace
}  // namespace yarvo::test::remote_sh
