// The process-wide Ctrl-C flag: a real SIGINT sets it and the process lives
// on. Run in a child process, so the flag stays clear for other tests.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "platform/interrupt.hpp"

namespace yarvo::platform {
namespace {

int install_and_interrupt() {
  if (install_interrupt_handler() || !interrupt_handler_installed()) return 2;
  if (install_interrupt_handler()) return 3;  // a second call changes nothing
  struct sigaction current {};
  if (::sigaction(SIGINT, nullptr, &current) != 0) return 4;
  if (current.sa_handler == SIG_IGN || current.sa_handler == SIG_DFL) return 5;
  if (interrupted()) return 6;
  if (::raise(SIGINT) != 0) return 7;
  return interrupted() && interrupt_flag().load() ? 0 : 8;
}

TEST(Interrupt, SigintSetsTheFlagOnceInstalled) {
  EXPECT_EXIT(std::exit(install_and_interrupt()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace yarvo::platform
