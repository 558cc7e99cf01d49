// The job's environment: the run's scratch directory, the --env file, the
// tool's variables, the owner's caps and the compiler-cache defaults.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>

#include "scripts/remote_run_fixture.hpp"

namespace yarvo::test::remote_sh {
namespace {

class RunEnv : public RunFixture {
 protected:
  // Runs a job that prints its environment; "KEY=VALUE" lines as a map.
  std::map<std::string, std::string> job_env(const std::string& id, const RunWords& w = {},
                                             const std::string& env_items = "") {
    // The sync has to come first: it fills the run's work directory, where the envfile call then
    // leaves its `env` file.
    put("a.txt", "a\n");
    sync(id, {"a.txt"});
    if (!env_items.empty()) {
      const Result e = call({"envfile", root_.string(), rid(id)}, env_items);
      EXPECT_EQ(e.code, 0) << e.err;
      // The stored values must be readable and writable by the owner alone, so the mode is
      // compared exactly.
      EXPECT_EQ(fs::status(work(id) / "env").permissions() & fs::perms::mask, fs::perms(0600));
    }
    // Field 19 of /proc/<pid>/stat is the nice value. Counting fields by blanks works because the
    // process name, "(sh)", contains none.
    const Result r = call(run_words(id, {"sh", "-c", "env; echo \"nice=$(cut -d' ' -f19 /proc/$$/stat)\""}, w));
    EXPECT_EQ(r.code, 0) << r.err;
    std::map<std::string, std::string> env;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      // Splits at the first '=', so a value with further '=' signs stays whole. A line without
      // one, such as the second line of a multi-line value, is dropped.
      const auto eq = line.find('=');
      if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
  }
  static std::string at(const std::map<std::string, std::string>& env, const std::string& key) {
    const auto it = env.find(key);
    // The marker keeps a missing variable apart from one set to the empty string, a difference the
    // launcher and wrapper checks depend on.
    return it == env.end() ? "<unset>" : it->second;
  }
};

TEST_F(RunEnv, ScratchDirectoryToolVariablesAndTheEnvFile) {
  // Applied after the fixture's own TMPDIR, so this is the value the verb starts with and the job
  // must not inherit.
  extra_env_ = {{"TMPDIR", "/helper/tmp"}};
  stand_in("ccache", "exit 0\n");
  // The sixth colon-separated field is the cache size in bytes: 104857600 / 1024 / 1024 = 100,
  // hence "100M" below.
  auto env = job_env("e1", RunWords().with_ttls("86400:86400:86400:::104857600"),
                     nul_list({"GREETING=hello world", "CMAKE_CXX_COMPILER_LAUNCHER="}));
  EXPECT_EQ(at(env, "TMPDIR"), (work("e1") / "tmp").string());
  EXPECT_EQ(at(env, "GREETING"), "hello world");
  EXPECT_EQ(at(env, "YARVO"), "1");
  EXPECT_EQ(at(env, "YARVO_RUN_ID"), rid("e1"));
  // Zero-filled, with the last byte kept out of the call, so the name is terminated even if it is
  // cut short.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(at(env, "YARVO_HOST"), host);
  EXPECT_EQ(at(env, "CARGO_TARGET_DIR"), (cache() / "target-0").string());
  EXPECT_EQ(at(env, "CPM_SOURCE_CACHE"), (cache() / "cpm").string());
  EXPECT_EQ(at(env, "CCACHE_DIR"), (cache() / "ccache").string());
  EXPECT_EQ(at(env, "CCACHE_MAXSIZE"), "100M");
  EXPECT_EQ(at(env, "CMAKE_C_COMPILER_LAUNCHER"), "ccache");
  EXPECT_EQ(at(env, "CMAKE_CXX_COMPILER_LAUNCHER"), "");  // set empty by the user: launcher off
  EXPECT_EQ(at(env, "RUSTC_WRAPPER"), "<unset>");
  // The verb starts from a cleared environment with LANG but no LC_ALL, so a value here would have
  // been added on the helper's side.
  EXPECT_EQ(at(env, "LC_ALL"), "<unset>");
  EXPECT_EQ(at(env, "nice"), "0");

  // A TMPDIR among the --env values wins over the run's own.
  auto own = job_env("e2", {}, nul_list({"TMPDIR=/chosen"}));
  EXPECT_EQ(at(own, "TMPDIR"), "/chosen");
}

TEST_F(RunEnv, OwnerPriorityIsPoliteAndHalvesTheBuildParallelism) {
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  // With 8 processors this is 4. One processor gives 0 by integer division, which is raised to 1.
  const std::string half = std::to_string(std::max(1L, cpus / 2));
  auto env = job_env("o1", RunWords().with_priority("owner"), nul_list({"CMAKE_BUILD_PARALLEL_LEVEL="}));
  EXPECT_EQ(at(env, "nice"), "19");
  EXPECT_EQ(at(env, "MAKEFLAGS"), "-j" + half);
  EXPECT_EQ(at(env, "CARGO_BUILD_JOBS"), half);
  EXPECT_EQ(at(env, "NEXTEST_TEST_THREADS"), half);
  // The user's empty value survives; the owner's cap does not fill it in.
  EXPECT_EQ(at(env, "CMAKE_BUILD_PARALLEL_LEVEL"), "");
  // Low priority changes the nice value only and leaves build parallelism uncapped.
  auto low = job_env("o2", RunWords().with_priority("low"));
  EXPECT_EQ(at(low, "nice"), "10");
  EXPECT_EQ(at(low, "MAKEFLAGS"), "<unset>");
}

TEST_F(RunEnv, SccacheServesThroughTheCachesSocketUnlessTheUserSetTheWrapper) {
  stand_in("sccache", "echo \"$*|$TMPDIR\" >>\"" + (helper_.scratch() / "sccache.calls").string() + "\"\nexit 0\n");
  // Both tools are on PATH, so the checks below also show that sccache is preferred over ccache.
  stand_in("ccache", "exit 0\n");
  auto env = job_env("c1", RunWords().with_ttls("86400:86400:86400:::2097152"));
  EXPECT_EQ(at(env, "RUSTC_WRAPPER"), "sccache");
  EXPECT_EQ(at(env, "SCCACHE_DIR"), (cache() / "sccache").string());
  EXPECT_EQ(at(env, "SCCACHE_SERVER_UDS"), (cache() / "sccache.sock").string());
  EXPECT_EQ(at(env, "SCCACHE_IDLE_TIMEOUT"), "300");
  EXPECT_EQ(at(env, "SCCACHE_CACHE_SIZE"), "2M");
  EXPECT_EQ(at(env, "CMAKE_CXX_COMPILER_LAUNCHER"), "sccache");
  EXPECT_EQ(at(env, "CCACHE_DIR"), "<unset>");
  // The shared server starts outside the run's scratch directory, which
  // goes with the run.
  EXPECT_EQ(read_file(helper_.scratch() / "sccache.calls"), "--start-server|" + (cache() / "sccache-tmp").string() + "\n");
  // This record is what `sccache_heal` goes by later: a missing record or a directory that no
  // longer exists leads to a restart.
  EXPECT_EQ(read_file(cache() / "sccache.tmpdir"), (cache() / "sccache-tmp").string() + "\n");

  // An empty wrapper turns sccache off altogether, although it is still on PATH: its variables are
  // absent and the C launcher falls back to ccache.
  auto off = job_env("c2", {}, nul_list({"RUSTC_WRAPPER="}));
  EXPECT_EQ(at(off, "RUSTC_WRAPPER"), "");
  EXPECT_EQ(at(off, "SCCACHE_DIR"), "<unset>");
  EXPECT_EQ(at(off, "SCCACHE_SERVER_UDS"), "<unset>");
  EXPECT_EQ(at(off, "CMAKE_C_COMPILER_LAUNCHER"), "ccache");
}

// A unix socket file at `path`, as a running server leaves it.
void make_socket(const fs::path& path) {
  // Closing the descriptor does not unlink the bound name, so the socket file stays behind with
  // nobody listening.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path and its terminator must fit into sun_path; a longer one would be cut and bound under
  // another name.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST_F(RunEnv, ALongCachePathPutsTheSocketIntoTheShortPrivateDirectoryOnlyWhenItIsPrivate) {
  const fs::path runtime = helper_.scratch() / "run";
  fs::create_directories(runtime);
  // With "/sccache.sock" this makes 3 + 100 + 13 = 116 bytes, more than the 108 that sun_path
  // holds on Linux.
  const std::string long_cache = "/x/" + std::string(100, 'c');
  // Each call asks for the long and the short cache path; the short one must give the same answer
  // whatever the directory's mode.
  const auto socket_in = [&](fs::perms mode) {
    fs::permissions(runtime, mode);
    const Result r = helper_.source_and_run("XDG_RUNTIME_DIR=" + shell::quote(runtime.string()) +
                                            "; sccache_socket " + shell::quote(long_cache) + "; sccache_socket /x/short");
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
  };
  // The socket's name carries the checksum of the cache path. `printf %s` keeps a newline out of
  // the sum, and the one `cut` prints is trimmed below.
  const std::string sum = helper_.shell("printf %s " + shell::quote(long_cache) + " | cksum | cut -d ' ' -f 1").out;
  EXPECT_EQ(socket_in(fs::perms(0700)),
            (runtime / ("sccache-" + sum.substr(0, sum.size() - 1) + ".sock")).string() + "\n/x/short/sccache.sock\n");
  // Others may enter it: not private, so the long path all the same.
  EXPECT_EQ(socket_in(fs::perms(0750)), long_cache + "/sccache.sock\n/x/short/sccache.sock\n");
}

TEST_F(RunEnv, TheSharedSccacheServerIsRestartedOnlyWhenItCannotServe) {
  const fs::path cache_dir = helper_.scratch() / "cache";
  const fs::path tmp = cache_dir / "sccache-tmp";
  fs::create_directories(tmp);
  const fs::path sock = cache_dir / "sccache.sock";
  make_socket(sock);
  const fs::path calls = helper_.scratch() / "calls";
  const auto heal = [&](const std::string& show_stats_status) {
    // Logs the first argument of each call; only --show-stats takes the given status, while other
    // subcommands succeed.
    stand_in("sccache", "echo \"$1\" >>" + shell::quote(calls.string()) + "\n[ \"$1\" = --show-stats ] && exit " +
                            show_stats_status + "\nexit 0\n");
    // Starts each round with an empty log, so the expected calls are those of one heal.
    fs::remove(calls);
    return helper_.source_and_run("PATH=" + shell::quote(stand_ins().string()) + ":$PATH; SCCACHE_SERVER_UDS=" +
                                  shell::quote(sock.string()) + "; sccache_heal " + shell::quote(cache_dir.string()) +
                                  " " + shell::quote(tmp.string()));
  };
  // The cases below share this record and build on each other, so their order matters.
  testing::write_file(cache_dir / "sccache.tmpdir", tmp.string() + "\n");
  Result healthy = heal("0");
  EXPECT_EQ(healthy.err, "");
  EXPECT_EQ(read_file(calls), "--show-stats\n");

  Result mute = heal("1");
  EXPECT_EQ(mute.err, "yarvo-remote: restarting the shared sccache server (it does not answer)\n");
  // Healing only stops the server; no --start-server follows from here.
  EXPECT_EQ(read_file(calls), "--show-stats\n--stop-server\n");
  EXPECT_FALSE(fs::exists(cache_dir / "sccache.tmpdir"));

  // The server answers again, but the previous round removed the record, and that alone causes the
  // restart.
  Result older = heal("0");
  EXPECT_EQ(older.err,
            "yarvo-remote: restarting the shared sccache server (it was started by an older yarvo, under a temp "
            "directory that may be gone)\n");
  // Now the record exists but names a directory that does not, which gives a different reason in
  // the message.
  testing::write_file(cache_dir / "sccache.tmpdir", "/gone/tmp\n");
  Result gone = heal("0");
  EXPECT_EQ(gone.err, "yarvo-remote: restarting the shared sccache server (its temp directory /gone/tmp is gone)\n");
}

}  // namespace
}  // namespace yarvo::test::remote_sh
