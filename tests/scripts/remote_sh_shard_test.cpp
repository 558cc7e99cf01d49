// The helper's side of a sharded run: reading a test program for the
// GoogleTest and Catch2 markers, and running one shard with the framework's
// own sharding, the Catch2 rerun and the result line. Stand-ins are copies
// of real executables with marker text appended: the loader ignores the
// tail, the sniffer reads it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "scripts/remote_sh_harness.hpp"
#include "helper/shell.hpp"

namespace yarvo::test::remote_sh {
namespace {

// Everything a test splices into shell text passes through this or `shell::quote`, so a path
// holding spaces or quotes still arrives as one word.
std::string q(const fs::path& p) { return shell::quote(p.string()); }

// Built apart at run time, so this test binary never holds a whole set.
std::vector<std::string> gtest_markers() {
  // The order matters: tests pick single markers by position, g[0] to g[3], and a reordered list
  // would change which marker is missing in the three-marker case.
  return {std::string("GTEST_SHARD") + "_INDEX", std::string("GTEST_TOTAL") + "_SHARDS",
          std::string("--gtest_list") + "_tests", std::string("--gtest") + "_filter"};
}
std::vector<std::string> catch2_markers() {
  return {std::string("--shard") + "-count", std::string("--shard") + "-index", std::string("--list") + "-tests",
          std::string("catch2") + "-version"};
}

// A copy of `program` with the markers appended, executable.
fs::path stand_in(const fs::path& dir, const std::string& name, const fs::path& program,
                  const std::vector<std::string>& markers) {
  const fs::path out = dir / name;
  fs::copy_file(program, out, fs::copy_options::overwrite_existing);
  std::ofstream tail(out, std::ios::app | std::ios::binary);
  // The NUL on both sides keeps each marker a string of its own, apart from its neighbours and
  // from the program's last bytes.
  for (const auto& m : markers) tail << '\0' << m << '\0';
  // Flushes the markers and gives up the write handle before the copy is used; Linux refuses to
  // execute a file that is still open for writing.
  tail.close();
  fs::permissions(out, fs::perms(0755));
  return out;
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// GoogleTest builds a new fixture for each test, so each one gets its own helper, scratch
// directory and work directory, and files left by one test cannot change the next one's result.
class RemoteShShard : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = helper_.scratch() / "work" / "r1";
    fs::create_directories(work_);
    put_file(work_ / "pid", "");
  }

  // Runs shard SPEC of the words in the scratch directory.
  Result shard(const std::string& spec, const std::vector<std::string>& words, const std::string& env = "") const {
    // `spec` is INDEX:TOTAL:NONCE and goes in unquoted, so it must hold no shell-special
    // characters. `env` is pasted in as whole lines and has to end with a newline, or it would run
    // into the assignments behind it. `rc` starts at 0 because it is only set again when
    // `shard_run` fails.
    std::string cmd = "cd " + q(helper_.scratch()) + "\n" + env + "SHARD_TASKS=0; SHARD_WRAP=(); rc=0\nshard_run " +
                      spec + " " + q(work_);
    for (const auto& w : words) cmd += " " + shell::quote(w);
    // The shard's exit status travels as the last line of stdout, "status N", since the exit code
    // of the whole snippet is that of `echo`. Tests therefore check `out` for it and not `code`.
    cmd += " || rc=$?\necho \"status $rc\"";
    return helper_.source_and_run(cmd);
  }

  std::string sniff(const fs::path& file) const {
    const Result r = helper_.source_and_run("sniff_binary " + q(file));
    // The verdict is printed, not returned: a missing file or an empty path also has to exit with
    // 0 and answer "none".
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
  }

  Helper helper_;
  fs::path work_;
};

std::string result_line(const std::string& nonce, const std::string& fields) {
  // The nonce is the third field of the spec given to `shard`, handed back unchanged. The `\x01`
  // escape ends at the "y" because that is no hex digit.
  return "\x01yarvo-shard-result:" + nonce + " " + fields + "\n";
}

bool ends_with(const std::string& text, const std::string& tail) {
  // The size is compared first because the unsigned subtraction would wrap for a text shorter than
  // the tail, and `compare` would then throw.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(RemoteShShard, SniffingReadsMagicAndMarkers) {
  const fs::path dir = helper_.scratch();
  const auto g = gtest_markers();
  const auto c = catch2_markers();
  // All four markers are present, but the file starts with "#!", so the expected answer is still
  // "none": the leading bytes must name an executable format before markers count.
  put_file(dir / "script", "#!/bin/sh\n" + g[0] + g[1] + g[2] + g[3] + "\n", fs::perms(0755));
  put_file(dir / "pe", "MZ\n" + g[0] + "\n" + g[1] + "\n" + g[2] + "\n" + g[3] + "\n");
  put_file(dir / "m", std::string("M"));
  put_file(dir / "macho", std::string("\xcf\xfa\xed\xfe", 4) + "\n" + c[0] + "\n" + c[1] + "\n" + c[2] + "\n" + c[3]);
  EXPECT_EQ(sniff(dir / "script"), "none\n");
  EXPECT_EQ(sniff(dir / "pe"), "gtest\n");
  EXPECT_EQ(sniff(dir / "m"), "none\n");
  EXPECT_EQ(sniff(dir / "macho"), "catch2\n");
  EXPECT_EQ(sniff(dir / "missing"), "none\n");
  EXPECT_EQ(sniff(""), "none\n");
  // Two complete sets contradict each other and give "none". With one Catch2 marker left out, as
  // in the next case, that set is incomplete and the full GoogleTest set wins; three of four are
  // not enough for either.
  EXPECT_EQ(sniff(stand_in(dir, "eight", "/bin/true", joined(g, c))), "none\n");
  EXPECT_EQ(sniff(stand_in(dir, "seven", "/bin/true", joined(g, {c[0], c[1], c[2]}))), "gtest\n");
  EXPECT_EQ(sniff(stand_in(dir, "three", "/bin/true", {g[0], g[1], g[2]})), "none\n");
  EXPECT_EQ(sniff("/bin/true"), "none\n");

  // A file full of one marker fills the capped match list and still answers.
  std::string many;
  // Each round adds 15 bytes, about 300,000 in all, and the three other markers come only after
  // them, behind the point where the match list is full.
  for (int i = 0; i < 20000; ++i) many += g[3] + "\n";
  // The literal is split after `\x7f` because "E" is a hex digit and would be read as part of the
  // escape.
  put_file(dir / "many", "\x7f" "ELF" + many + g[0] + g[1] + g[2]);
  EXPECT_EQ(sniff(dir / "many"), "none\n");

  const Result resolved = helper_.source_and_run("cd " + q(dir) +
                                                 "\nresolve_program ./pe; resolve_program nosuch-prog-x; "
                                                 "resolve_program true; resolve_program ./missing; echo end");
  EXPECT_EQ(resolved.code, 0) << resolved.err;
  EXPECT_EQ(resolved.out.substr(0, 5), "./pe\n");
  // The directory of `true` differs between machines, so only the end is compared. It also shows
  // that `./missing` printed nothing between the path and "end".
  EXPECT_TRUE(ends_with(resolved.out, "/true\nend\n")) << resolved.out;
}

TEST_F(RemoteShShard, AScriptRunsUnchangedAndReportsNone) {
  put_file(helper_.scratch() / "t.sh", "#!/bin/sh\necho \"args:$*\"\necho err >&2\nexit 3\n", fs::perms(0755));
  const Result r = shard("2:3:abc123", {"./t.sh", "--shard-count=2", "x"});
  EXPECT_EQ(r.out, "args:--shard-count=2 x\nstatus 3\n");
  // `attempts` carries exit statuses, not a count: the script's `exit 3` gives attempts=3.
  EXPECT_EQ(r.err, "err\n" + result_line("abc123", "detected=none attempts=3 rerun=0 rejected=0 flagged=0 duplicated=0"));
}

TEST_F(RemoteShShard, AGoogleTestStandInThatIgnoresShardingIsDuplicated) {
  // `/bin/true` exits with 0 but knows nothing of GoogleTest's variables, so it never creates the
  // status file that a sharding-aware program touches. That absence is what sets duplicated=1.
  stand_in(helper_.scratch(), "unit", "/bin/true", gtest_markers());
  Result r = shard("1:2:n0nce", {"./unit"});
  EXPECT_EQ(r.out, "status 0\n");
  EXPECT_EQ(r.err,
            "yarvo: shard 1/2: ./unit is a GoogleTest binary (detected by reading it); sharding with "
            "GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX\n"
            "yarvo: warning: ./unit: GoogleTest did not apply sharding (no status file), so this shard ran the whole "
            "suite; results stand but work was duplicated\n" +
                result_line("n0nce", "detected=gtest attempts=0 rerun=0 rejected=0 flagged=0 duplicated=1"));

  // A list run and a single shard are not judged.
  r = shard("1:2:n0nce", {"./unit", "--gtest_list_tests"});
  EXPECT_TRUE(ends_with(r.err, result_line("n0nce", "detected=gtest attempts=0 rerun=0 rejected=0 flagged=0 duplicated=0")))
      << r.err;
  r = shard("1:1:n0nce", {"./unit"});
  EXPECT_TRUE(ends_with(r.err, result_line("n0nce", "detected=gtest attempts=0 rerun=0 rejected=0 flagged=0 duplicated=0")))
      << r.err;
  // The user's own sharding variables turn detection off.
  r = shard("1:2:n0nce", {"./unit"}, "GTEST_SHARD_INDEX=0; export GTEST_SHARD_INDEX\n");
  // The whole of stderr is compared here, which also proves that no detection notice was printed.
  EXPECT_EQ(r.err, result_line("n0nce", "detected=none attempts=0 rerun=0 rejected=0 flagged=0 duplicated=0"));
}

// A real GoogleTest program, built once for the suite.
class RemoteShShardGtest : public RemoteShShard {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time out of each other's
    // directories.
    dir_ = new fs::path(fs::temp_directory_path() / ("yarvo-gt-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    // The temporary stream is destroyed at the end of this statement, so the source is complete on
    // disk before the compiler reads it.
    std::ofstream(*dir_ / "t.cpp") << "#include <gtest/gtest.h>\n"
                                      "TEST(S, A) {}\nTEST(S, B) {}\nTEST(S, C) {}\nTEST(S, D) {}\n";
    const std::string cmd = "c++ -std=c++17 -O0 -o " + q(*dir_ / "unit") + " " + q(*dir_ / "t.cpp") +
                            " -lgtest -lgtest_main -pthread >" + q(*dir_ / "log") + " 2>&1";
    // A missing compiler or library only leaves this false, and the test then skips instead of
    // failing.
    built_ = std::system(cmd.c_str()) == 0;
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*dir_, ec);
    delete dir_;
  }
  static fs::path* dir_;
  static bool built_;
};
fs::path* RemoteShShardGtest::dir_ = nullptr;
bool RemoteShShardGtest::built_ = false;

TEST_F(RemoteShShardGtest, EachShardRunsItsShareAndTheStatusFileIsJudged) {
  if (!built_) GTEST_SKIP() << "no C++ compiler with GoogleTest here";
  const std::string unit = (*dir_ / "unit").string();
  std::string ran;
  for (const std::string index : {"1", "2"}) {
    const Result r = shard(index + ":2:ab", {unit, "--gtest_brief=0"});
    EXPECT_TRUE(ends_with(r.out, "status 0\n")) << r.out;
    EXPECT_TRUE(ends_with(r.err, result_line("ab", "detected=gtest attempts=0 rerun=0 rejected=0 flagged=0 duplicated=0")))
        << r.err;
    for (const char* name : {"S.A", "S.B", "S.C", "S.D"}) {
      // Each name is three characters long, so four tests seen once add up to 12; if both shards
      // ran the whole suite it would be 24.
      if (r.out.find(std::string("[ RUN      ] ") + name) != std::string::npos) ran += name;
    }
  }
  EXPECT_EQ(ran.size(), 12u) << ran;  // each of the four tests once
  EXPECT_FALSE(fs::exists(work_ / "gtest-shard-status"));
}

TEST_F(RemoteShShard, Catch2RejectingTheFlagsIsRerunOnceWithoutThem) {
  // A copy of bash that refuses the shard flags the way Catch2 does.
  stand_in(helper_.scratch(), "c2", "/bin/bash", catch2_markers());
  const std::string script =
      "if [ \"${1-}\" = --shard-count ]; then printf '\\nError(s) in input:\\n  Unrecognised token: %s\\n' \"$1\" >&2; "
      "exit 2; fi; echo \"ran:$*\"";
  Result r = shard("2:3:ff", {"./c2", "-c", script, "c2"});
  EXPECT_EQ(r.out, "ran:\nstatus 0\n");
  EXPECT_EQ(r.err,
            "yarvo: shard 2/3: ./c2 is a Catch2 v3 binary (detected by reading it); sharding with --shard-count and "
            "--shard-index\n\nError(s) in input:\n  Unrecognised token: --shard-count\n"
            "yarvo: warning: ./c2 rejected the shard flags before running any test; rerunning this shard once without "
            "them (it runs the whole suite)\n" +
                result_line("ff", "detected=catch2 attempts=2,0 rerun=1 rejected=0 flagged=0 duplicated=0"));
  EXPECT_FALSE(fs::exists(work_ / "shard-stderr"));
  EXPECT_FALSE(fs::exists(work_ / "shard-stderr.fifo"));

  // Rejected again: stop there.
  const std::string always = "printf 'Error(s) in input:\\nUnrecognised token: --shard-index\\n' >&2; exit 2";
  r = shard("1:2:ff", {"./c2", "-c", always, "c2"});
  EXPECT_EQ(r.out, "status 2\n");
  EXPECT_NE(r.err.find("yarvo: warning: ./c2 was rejected again after the rerun; not trying again\n"), std::string::npos)
      << r.err;
  EXPECT_TRUE(ends_with(r.err, result_line("ff", "detected=catch2 attempts=2,2 rerun=1 rejected=1 flagged=0 duplicated=0")));

  // An error that is not certainly about the flags is only flagged.
  const std::string unsure = "echo start >&2; echo 'Unrecognised token: -x' >&2; exit 1";
  // Here other output comes before the error, the token is not a shard flag and the status is 1,
  // so there is a single attempt and its own status is passed on.
  r = shard("1:2:ff", {"./c2", "-c", unsure, "c2"});
  EXPECT_EQ(r.out, "status 1\n");
  EXPECT_TRUE(ends_with(r.err,
                        "yarvo: warning: ./c2 failed with a command-line error that may be about the shard flags; not "
                        "certain, so it is not rerun\n" +
                            result_line("ff", "detected=catch2 attempts=1 rerun=0 rejected=0 flagged=1 duplicated=0")))
      << r.err;

  // Passing run: the flags reach the program.
  r = shard("3:3:ff", {"./c2", "-c", "echo \"ran:$*\"", "c2"});
  // The spec counts shards from 1 but Catch2 counts from 0, so shard 3 of 3 becomes index 2.
  EXPECT_EQ(r.out, "ran:--shard-count 3 --shard-index 2\nstatus 0\n");

  // The user's own shard flag: no detection, the words as typed.
  r = shard("1:2:ff", {"./c2", "-c", "echo \"ran:$*\"", "c2", "--shard-index", "1"});
  EXPECT_EQ(r.out, "ran:--shard-index 1\nstatus 0\n");
  EXPECT_EQ(r.err, result_line("ff", "detected=none attempts=0 rerun=0 rejected=0 flagged=0 duplicated=0"));
}

TEST_F(RemoteShShard, TheCatch2CopyStopsAtItsLimitWhileStderrFlowsOn) {
  stand_in(helper_.scratch(), "c2", "/bin/bash", catch2_markers());
  // 300 KiB of stderr into a pipe, as on a helper: all of it reaches the
  // caller, the copy keeps 128 KiB, and tee's size complaint stays out.
  const std::string loud = "head -c 307200 /dev/zero | tr '\\0' x >&2; exit 4";
  const fs::path status = helper_.scratch() / "status";
  // `catch2_attempt` is called directly, so the snippet sets `SHARD_WORK` itself. `2>&1
  // >/dev/null` must stay in this order: stderr goes to the pipe first, then stdout alone is
  // dropped, and `wc` counts only stderr. The status goes through a file because the group runs in
  // a subshell, where a variable would be lost.
  const Result r = helper_.source_and_run(
      "cd " + q(helper_.scratch()) + "\nSHARD_TASKS=0; SHARD_WRAP=(); SHARD_WORK=" + q(work_) +
      "\nn=$( { catch2_attempt 2 1 2 " + q(work_ / "copy") + " ./c2 -c " + shell::quote(loud) +
      " c2 2>&1 >/dev/null || echo \"status $?\" >" + q(status) + "; } | wc -c)\necho \"$n\"; cat " + q(status) +
      "; wc -c <" + q(work_ / "copy"));
  // 300 KiB is 307200 bytes and 128 KiB is 131072. The exact first number also shows that no
  // message of the copying was mixed into the program's stderr.
  EXPECT_EQ(r.out, "307200\nstatus 4\n131072\n") << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(work_ / "copy.fifo"));
}

}  // namespace
}  // namespace yarvo::test::remote_sh
