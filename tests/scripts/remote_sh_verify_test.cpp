// The helper's side of copy verification: the claims it publishes, the
// verify-wait and verify-verdict verbs, and the phase-2 lists of files the
// job left alone.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "helper/shell.hpp"
#include "scripts/remote_sh_harness.hpp"
#include "run/verify.hpp"

namespace yarvo::test::remote_sh {
namespace {

const std::string kRun = "1700000000-00000001-42";

class RemoteShVerify : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = helper_.scratch() / "root";
    wd_ = root_ / "work" / kRun;
    fs::create_directories(wd_);
    put_file(root_ / ".yarvo-root", "yarvo state; safe to delete with yarvo gc --all\n");
  }
  Result wait(const std::string& phase, const std::string& window) const {
    return helper_.call({"verify-wait", root_.string(), kRun, phase, window});
  }

  Helper helper_;
  fs::path root_, wd_;
};

TEST_F(RemoteShVerify, WaitAnswersPendingReadyOrEnded) {
  // Before the run took its lock: pending, and the lock file is not made.
  Result r = wait("1", "0");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "pending\n");
  EXPECT_FALSE(fs::exists(wd_ / "lock"));

  // The run holds its lock: still pending, however often it is tried.
  const int fd = ::open((wd_ / "lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  r = wait("1", "1");
  EXPECT_EQ(r.out, "pending\n");

  // Published claims are answered whole, NUL bytes and all, few or many,
  // in a UTF-8 locale too.
  const std::string claims("yarvo-verify1\0l\x01t\x01x\0", 20);
  std::string many("yarvo-verify1\0", 14);
  for (int i = 0; i < 300; ++i) {
    many += "f\x01" + std::string(64, 'a' + i % 6) + "\x01" + "d\xc3\xa9\xff \\ \r\n" + std::to_string(i) + std::string(1, '\0');
  }
  // Claims without the mark that they are whole are not there yet.
  put_file(wd_ / "verify.1", claims);
  r = wait("1", "1");
  EXPECT_EQ(r.out, "pending\n");
  put_file(wd_ / "verify.1.ready", "");
  for (const std::string& published : {claims, claims + "tail without an end", many, many + "tail"}) {
    put_file(wd_ / "verify.1", published);
    r = helper_.source_and_run("export LC_ALL=C.utf8\nmain verify-wait " + shell::quote(root_.string()) + " " + kRun +
                               " 1 10");
    EXPECT_EQ(r.out, "ready\n" + published) << published.size();
  }

  // The lock released: the run is over.
  ::close(fd);
  r = wait("2", "5");
  EXPECT_EQ(r.out, "ended\n");

  fs::remove_all(wd_);
  r = wait("2", "5");
  EXPECT_EQ(r.out, "ended\n");
}

// While the run holds its lock, a wait starts one process, not one per look
// at the lock, and leaves none behind when it answers. A stand-in `flock`
// first on the PATH logs each start; at its first start it sets off what
// ends the wait (the run's end, the work directory's removal, the claims),
// and at its start number `take_at` the run takes its lock, as a run about
// to start does.
TEST_F(RemoteShVerify, AWaitOnTheRunsLockStartsOneProcessAndLeavesNone) {
  struct Row {
    std::string name;
    bool held = false;          // the run holds its lock from the start
    int take_at = 0;            // the run takes its lock at this flock start
    std::string action;         // what happens a second after the first start
    std::string window;
    std::string answer;
    int max_starts = 0;         // 0: not counted
    bool slow_naps = false;     // naps that cost a process (bash 3.2, no /proc)
  };
  const fs::path s = helper_.scratch();
  const std::string lock = (wd_ / "lock").string();
  const std::string holder_pid = (s / "holder.pid").string();
  const std::vector<Row> rows = {
      {"held throughout", true, 0, "", "2", "pending\n", 1},
      {"the run ends", true, 0, "kill \"$(cat " + shell::quote(holder_pid) + ")\"", "20", "ended\n", 4},
      {"the work directory goes", true, 0, "rm -rf " + shell::quote(wd_.string()), "20", "ended\n", 1},
      {"the claims come", true, 0,
       "printf claims >" + shell::quote((wd_ / "verify.1").string()) + " && : >" +
           shell::quote((wd_ / "verify.1.ready").string()),
       "20", "ready\nclaims", 1},
      {"the run takes its lock at the first look", false, 1, "", "2", "pending\n"},
      {"the run takes its lock at the second look", false, 2, "", "2", "pending\n"},
      {"the run takes its lock at the third look", false, 3, "", "2", "pending\n"},
      {"the run ends, naps that cost a process", true, 0, "kill \"$(cat " + shell::quote(holder_pid) + ")\"", "20",
       "ended\n", 0, true},
      {"the run takes its lock at the third look, naps that cost a process", false, 3, "", "2", "pending\n", 0,
       true},
  };
  const Result found = helper_.shell("command -v flock");
  ASSERT_EQ(found.code, 0);
  const std::string real = found.out.substr(0, found.out.find('\n'));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(wd_);
    fs::create_directories(wd_);
    put_file(wd_ / "lock", "");
    fs::remove(holder_pid);
    const fs::path bin = s / "bin";
    const fs::path log = s / "starts";
    fs::remove(log);
    // The run: a process that holds the lock exclusively and notes its pid
    // once it does.
    testing::write_file(s / "take",
                        "#!/bin/sh\nbash -c 'exec 9<\"$0\"; \"$2\" -x 9; printf \"%s\\n\" \"$$\" >\"$1\"; exec sleep 60' " +
                            shell::quote(lock) + " " + shell::quote(holder_pid) + " " + shell::quote(real) +
                            " </dev/null >/dev/null 2>&1 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&- &\nuntil [ -s " + shell::quote(holder_pid) +
                            " ]; do sleep 0.01; done\n",
                        true);
    testing::write_file(bin / "flock",
                        "#!/bin/sh\nprintf '%s\\n' \"$$\" >>" + shell::quote(log.string()) + "\nn=$(wc -l <" +
                            shell::quote(log.string()) + ")\nif [ \"$n\" -eq " + std::to_string(row.take_at) +
                            " ]; then " + shell::quote((s / "take").string()) + " 8<&-; fi\n" +
                            (row.action.empty() ? ""
                                                : "if [ \"$n\" -eq 1 ]; then (sleep 1; " + row.action +
                                                      ") </dev/null >/dev/null 2>&1 8<&- & fi\n") +
                            "exec " + shell::quote(real) + " \"$@\"\n",
                        true);
    const Result r = helper_.source_and_run(
        (row.held ? shell::quote((s / "take").string()) + "\n" : std::string()) +
        (row.slow_naps ? "nap_open() { NAP_OPEN=no; }\n" : "") + "PATH=" + shell::quote(bin.string()) +
        ":$PATH main verify-wait " + shell::quote(root_.string()) + " " + kRun + " 1 " + row.window + " >" +
        shell::quote((s / "answer").string()) +
        "\n"
        // Every flock it started is gone soon after the answer, long
        // before a wait of its own would have ended.
        "left=\n"
        "if [ -e " + shell::quote(log.string()) + " ]; then\n"
        "  for p in $(cat " + shell::quote(log.string()) + "); do\n"
        "    i=0\n"
        "    while [ \"$i\" -lt 300 ] && alive \"$p\" ''; do sleep 0.01; i=$((i + 1)); done\n"
        "    if alive \"$p\" ''; then left=\"$left $p\"; fi\n"
        "  done\n"
        "fi\n"
        "kill \"$(cat " + shell::quote(holder_pid) + " 2>/dev/null)\" 2>/dev/null || true\n"
        "printf '%s|%s|' \"$(cat " + shell::quote(log.string()) + " 2>/dev/null | wc -l)\" \"$left\"\n"
        "cat " + shell::quote((s / "answer").string()) + "\n");
    ASSERT_EQ(r.code, 0) << r.err;
    const std::size_t bar = r.out.find('|');
    const std::size_t bar2 = r.out.find('|', bar + 1);
    ASSERT_NE(bar2, std::string::npos) << r.out;
    const int starts = std::atoi(r.out.substr(0, bar).c_str());
    EXPECT_EQ(r.out.substr(bar2 + 1), row.answer);
    EXPECT_EQ(r.out.substr(bar + 1, bar2 - bar - 1), "") << "processes left behind";
    if (row.max_starts > 0) {
      EXPECT_GE(starts, 1);
      EXPECT_LE(starts, row.max_starts);
    }
  }
}

TEST_F(RemoteShVerify, RefusesBadWords) {
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"verify-wait", root_.string(), kRun, "1", "1x"}, "yarvo-remote: verify-wait: bad window\n"},
      {{"verify-wait", root_.string(), kRun, "1", ""}, "yarvo-remote: verify-wait: bad window\n"},
      {{"verify-wait", root_.string(), "../x", "1"}, "yarvo-remote: verify-wait: bad argument\n"},
      {{"verify-wait", root_.string(), kRun, "1/.."}, "yarvo-remote: verify-wait: bad argument\n"},
      {{"verify-verdict", root_.string(), kRun, "1", "OK"}, "yarvo-remote: verify-verdict: bad verdict\n"},
      {{"verify-verdict", root_.string(), "a b", "1", "ok"}, "yarvo-remote: verify-verdict: bad argument\n"},
      {{"verify-verdict", root_.string(), "9-9", "1", "ok"}, "yarvo-remote: verify-verdict: no work dir\n"},
  };
  for (const auto& c : cases) {
    const Result r = helper_.call(c.words);
    EXPECT_EQ(r.code, 125) << c.words[0] << " " << c.words[2];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(RemoteShVerify, AVerdictCountsOnceMarkedWhole) {
  // What the run's wait sees: a verdict without its mark is not there yet;
  // a session side that is gone ends the wait as refused.
  const auto await = [&] {
    return helper_.source_and_run("if verify_await " + shell::quote(wd_.string()) +
                                  " 1 999999999:1; then echo passed; else echo refused; fi");
  };
  put_file(wd_ / "verdict.1", "ok");
  EXPECT_EQ(await().out, "refused\n");
  fs::remove(wd_ / "verdict.1");

  Result r = helper_.call({"verify-verdict", root_.string(), kRun, "2", "bad"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read_file(wd_ / "verdict.2"), "bad");
  EXPECT_TRUE(fs::exists(wd_ / "verdict.2.ready"));
  r = helper_.call({"verify-verdict", root_.string(), kRun, "1", "ok"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read_file(wd_ / "verdict.1"), "ok");
  EXPECT_EQ(await().out, "passed\n");
}

TEST_F(RemoteShVerify, ClaimsParseAndMatchTheFiles) {
  const fs::path tree = helper_.scratch() / "tree";
  put_file(tree / "a.txt", "good\n");
  put_file(tree / "-dash", "");
  put_file(tree / "d/new\nline", "x");
  fs::create_symlink("a.txt", tree / "ln");
  fs::create_symlink("a.txt", tree / "was-file");
  put_file(wd_ / "reg", nul_list({"-dash", "a.txt", "d/new\nline", "gone", "was-file"}));
  put_file(wd_ / "lnk", nul_list({"ln", "missing"}));
  const Result claims =
      helper_.source_and_run("verify_claims '" + tree.string() + "' '" + wd_.string() + "/reg' '" + wd_.string() +
                             "/lnk'");
  ASSERT_EQ(claims.code, 0) << claims.err;
  auto parsed = sync::parse_verify_answer(claims.out);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text;
  using Kind = sync::VerifyClaim::Kind;
  const std::vector<sync::VerifyClaim> want = {
      {Kind::File, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "-dash"},
      {Kind::File, "106675dc1490d5cdd6d1f0410731316ce93fc964c6cf6726e2b0d53e19688feb", "a.txt"},
      {Kind::File, "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881", "d/new\nline"},
      {Kind::Link, "a.txt", "ln"},
  };
  ASSERT_EQ(parsed.value().size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(parsed.value()[i].path, want[i].path);
    EXPECT_EQ(parsed.value()[i].kind, want[i].kind);
    EXPECT_EQ(parsed.value()[i].value, want[i].value) << want[i].path;
  }
}

TEST_F(RemoteShVerify, UntouchedListsLeaveOutWhatTheJobChanged) {
  const fs::path tree = helper_.scratch() / "tree";
  put_file(tree / "kept.c", "int x;\n");
  put_file(tree / "edited.c", "int y;\n");
  put_file(tree / "build/out.o", "obj");
  fs::create_symlink("kept.c", tree / "ln");
  fs::create_symlink("kept.c", tree / "relinked");
  put_file(wd_ / "all.reg", nul_list({"edited.c", "kept.c"}));
  put_file(wd_ / "all.lnk", nul_list({"ln", "relinked"}));
  Result r = helper_.source_and_run("slot_stamps '" + tree.string() + "' '" + wd_.string() + "/stamps.before'");
  ASSERT_EQ(r.code, 0) << r.err;
  // Status-change times have fractions: a rewrite a moment later shows.
  usleep(20000);
  put_file(tree / "edited.c", "int z;\n");
  fs::remove(tree / "relinked");
  fs::create_symlink("edited.c", tree / "relinked");
  r = helper_.source_and_run("untouched_lists '" + wd_.string() + "' '" + tree.string() + "'");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read_file(wd_ / "after.reg"), nul_list({"kept.c"}));
  EXPECT_EQ(read_file(wd_ / "after.lnk"), nul_list({"ln"}));
}

}  // namespace
}  // namespace yarvo::test::remote_sh
