// What the helper script tells an ordinary account that it cannot do for
// it: the limits it cannot apply and a state root it cannot make, each
// with the setting and why.
#include <gtest/gtest.h>

#include <string>

#include "helper/shell.hpp"
#include "scripts/remote_sh_harness.hpp"

namespace yarvo::test::remote_sh {
namespace {

TEST(RemoteShAccount, LimitsTheHelperCannotApplyAreNamedOnceWithWhy) {
  Helper helper;
  const struct {
    const char* call;
    const char* said;
  } rows[] = {
      {"limits_note 50 104857600 'why'", "yarvo: note: job_cpu and job_memory not applied on this helper: why\n"},
      {"limits_note '' 104857600 'why'", "yarvo: note: job_memory not applied on this helper: why\n"},
      {"limits_note 0 '' 'why'", ""},
      // A process cap alone holds without a scope: nothing to say.
      {"OSTYPE=darwin22; job_scope r1 100:: low", ""},
      {"OSTYPE=darwin22; job_scope r1 auto:50:104857600",
       "yarvo: note: job_cpu and job_memory not applied on this helper: macOS has no cgroups\n"},
  };
  for (const auto& row : rows) {
    const Result r = helper.source_and_run(std::string(row.call) + "; echo end");
    EXPECT_EQ(r.code, 0) << row.call << "\n" << r.err;
    EXPECT_EQ(r.out, "end\n") << row.call;
    EXPECT_EQ(r.err, row.said) << row.call;
  }
}

TEST(RemoteShAccount, AStateRootThatCannotBeMadeNamesItsSettingAndWhy) {
  Helper helper;
  const Result r = helper.source_and_run("mark_root /proc/yarvo-none/root; echo not reached");
  EXPECT_EQ(r.code, 125);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "yarvo-remote: cannot create the state root /proc/yarvo-none/root (remote_root in yarvo's "
                   "config.toml): No such file or directory; set remote_root to a folder this account can create\n");

  // The doctor's look: the nearest path that exists above the root decides.
  put_file(helper.scratch() / "plain", "x");
  const std::string scratch = helper.scratch().string();
  const Result look = helper.source_and_run("root_creatable " + shell::quote(scratch + "/a/b") + "; echo; " +
                                            "root_creatable " + shell::quote(scratch + "/plain/b") + "; echo");
  ASSERT_EQ(look.code, 0) << look.err;
  EXPECT_EQ(look.out, "yes\n" + scratch + "/plain is not a folder\n");
}

}  // namespace
}  // namespace yarvo::test::remote_sh
