// resolve, discard and envfile: the small verbs beside a run.
#include <gtest/gtest.h>
#include <signal.h>

#include "scripts/remote_run_fixture.hpp"

namespace yarvo::test::remote_sh {
namespace {

class RunVerbs : public RunFixture {
 protected:
  // A PATH directory with executable stand-ins.
  fs::path bin(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& programs) {
    const fs::path d = helper_.scratch() / dir;
    for (const auto& [name, body] : programs) testing::write_file(d / name, "#!/bin/sh\n" + body, true);
    fs::create_directories(d);
    return d;
  }
  Result resolve(const std::string& path, const std::string& lines) {
    extra_env_ = {{"PATH", path + ":/usr/bin:/bin"}};
    return call({"resolve", root_.string(), "r1"}, lines);
  }
};

TEST_F(RunVerbs, ResolveAnswersPerTier) {
  const fs::path a = bin("a", {{"tool3", "[ \"$1\" = --version ] && exit 0; exit 1\n"}, {"tool", "exit 0\n"},
                               {"twin", "exit 0\n"}});
  const fs::path b = bin("b", {{"twin2", "exit 0\n"}, {"failing", "exit 3\n"}});
  const fs::path c = bin("c;d", {{"semi", "exit 0\n"}});
  // A program reachable only inside the state root, directly or through a link.
  const fs::path inside = bin("root/work/r1/tree/bin", {{"shipped", "exit 0\n"}});
  const fs::path linked = helper_.scratch() / "linked";
  fs::create_directories(linked);
  fs::create_symlink(inside / "shipped", linked / "shipped");
  const std::string path = a.string() + ":" + b.string() + ":" + c.string() + ":" + inside.string() + ":" +
                           linked.string() + ":relative";
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += "9;bare;missing;;\n";
  struct Case {
    std::string lines, answer;
  };
  const std::vector<Case> cases = {
      {"1;bare;tool3;x,y;--version\n2;bare;tool;;\n", "ok;" + (a / "tool3").string() + ";x,y\n"},
      {"1;bare;tool3;;--help\n2;bare;tool;-v;\n", "ok;" + (a / "tool").string() + ";-v\n"},
      {"1;bare;twin;;\n1;bare;twin2;;\n", "none;several candidates match\n"},
      {"1;same;tool;;\n", "same\n"},
      {"1;bare;failing;;\n", "ok;" + (b / "failing").string() + ";\n"},
      {"1;bare;failing;;--version\n", "none;nothing found on PATH\n"},
      {"1;tree;tool;;\n1;bare;../tool;;\n1;bare;;;\n", "none;nothing found on PATH\n"},
      {"1;bare;semi;;\n", "none;unsafe path\n"},
      {"1;bare;shipped;;\n", "none;nothing found on PATH\n"},
      // A tier that is not a number, and a last line without its line end.
      {"x;bare;tool;;\n1;bare;tool", "none;nothing found on PATH\n"},
      // Sixteen lines are read; a seventeenth is not.
      {sixteen + "9;bare;tool;;\n", "none;nothing found on PATH\n"},
      {sixteen.substr(0, 15 * 17) + "9;bare;tool;;\n", "ok;" + (a / "tool").string() + ";\n"},
  };
  for (const auto& c : cases) {
    const Result r = resolve(path, c.lines);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.answer) << c.lines;
  }
}

TEST_F(RunVerbs, IdsAreCheckedAndDiscardNeverFails) {
  for (const char* verb : {"lifeline", "resolve", "discard", "envfile"}) {
    const Result r = call({verb, root_.string(), "../x"});
    EXPECT_EQ(r.code, 125);
    EXPECT_EQ(r.err, std::string("yarvo-remote: ") + verb + ": bad run id\n");
  }
  const Result missing = call({"envfile", root_.string(), rid("gone")}, "A=1");
  EXPECT_EQ(missing.code, 125);
  EXPECT_EQ(missing.err, "yarvo-remote: envfile: no work dir " + work("gone").string() + "\n");

  put("a.txt", "a\n");
  sync("d1", {"a.txt"});
  ASSERT_TRUE(fs::exists(work("d1")));
  EXPECT_EQ(call({"discard", root_.string(), rid("d1")}).code, 0);
  EXPECT_FALSE(fs::exists(work("d1")));
  const Result again = call({"discard", root_.string(), rid("d1")});
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.err, "");
}

// A discard that finds a run holding the work directory (its lock) does not
// pull the directory from under it: that run would make parts of it anew.
// It removes what the run left once the lock is free, and leaves a run that
// keeps it longer to tidy after itself.
TEST_F(RunVerbs, ADiscardWaitsForTheRunThatHoldsTheWorkDirectory) {
  put("a.txt", "a\n");
  for (const bool released : {true, false}) {
    SCOPED_TRACE(released ? "the lock is let go soon" : "the lock is kept");
    const std::string id = released ? "d2" : "d3";
    sync(id, {"a.txt"});
    const fs::path held = helper_.scratch() / (id + "-held");
    // The run's side: the lock, then a write into the directory just before
    // it lets go, as a run's reconcile makes its scratch directory.
    const std::string then = released ? "sleep 1; mkdir -p '" + (work(id) / "reconcile").string() + "'"
                                      : "sleep 60";
    spawn::ChildCommand c("flock", {"-x", (work(id) / "lock").string(), "-c", ": >'" + held.string() + "'; " + then});
    c.in = c.out = c.err = spawn::Stdio::Null;
    auto holder = spawn::spawn_locked(c);
    ASSERT_TRUE(holder) << holder.error().message();
    ASSERT_TRUE(eventually([&] { return fs::exists(held); }));
    const Result r = call({"discard", root_.string(), rid(id)});
    EXPECT_EQ(r.code, 0) << r.err;
    if (released) {
      (void)holder.value().wait();
      EXPECT_FALSE(fs::exists(work(id)));
    } else {
      EXPECT_TRUE(fs::exists(work(id) / "lock"));
      holder.value().kill(SIGKILL);
      (void)holder.value().wait();
    }
  }
}

}  // namespace
}  // namespace yarvo::test::remote_sh
