// The lifeline of a run that has finished: it must stay connected until the
// client closes it, or the client takes the early end for a broken lifeline.
#include <gtest/gtest.h>

#include "scripts/remote_sh_harness.hpp"
#include "helper/shell.hpp"

namespace yarvo::test::remote_sh {
namespace {

// Runs the lifeline with a regular file of beats on its stdin and prints how
// far it read: a lifeline that left early leaves beats unread.
Result lifeline_over_beats(const Helper& helper, const fs::path& root, const std::string& run_id) {
  const fs::path beats = helper.scratch() / "beats";
  put_file(beats, "....");
  return helper.source_and_run("{ verb_lifeline " + shell::quote(root.string()) + " " + run_id +
                               "; echo \"rc=$?\"; grep '^pos:' /proc/$BASHPID/fdinfo/0; } <" +
                               shell::quote(beats.string()));
}

TEST(Lifeline, FinishedRunReadsBeatsUntilTheClientClosesAndStaysQuiet) {
  const Helper helper;
  const fs::path root = helper.scratch() / "root";
  struct Case {
    const char* name;
    bool work_dir;
  };
  for (const Case c : {Case{"done", true}, Case{"gone", false}}) {
    SCOPED_TRACE(c.name);
    const std::string run_id = std::string("1-2-") + (c.work_dir ? "3" : "4");
    const fs::path work = root / "work" / run_id;
    if (c.work_dir) put_file(work / "done", "");
    const Result r = lifeline_over_beats(helper, root, run_id);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("rc=0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("pos:\t4\n"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(work / "lost"));
  }
}

}  // namespace
}  // namespace yarvo::test::remote_sh
