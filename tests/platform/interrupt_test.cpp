// The process-wide Ctrl-C flag: a real SIGINT sets it and the process lives
// on. Run in a child process, so the flag stays clear for other tests.
#include <gtest/gtest.h>
#include <pthread.h>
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

// A SIGINT blocked in this thread stays pending, as one does while its
// handler waits to run on another thread.
int pending_then_handled() {
  if (install_interrupt_handler()) return 2;
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  if (::pthread_sigmask(SIG_BLOCK, &block, &old) != 0) return 3;
  if (interrupt_arrived()) return 4;
  if (::pthread_kill(::pthread_self(), SIGINT) != 0) return 5;
  if (interrupted() || !interrupt_arrived()) return 6;
  if (::pthread_sigmask(SIG_SETMASK, &old, nullptr) != 0) return 7;
  return interrupted() && interrupt_arrived() ? 0 : 8;
}

TEST(Interrupt, SigintSetsTheFlagOnceInstalled) {
  EXPECT_EXIT(std::exit(install_and_interrupt()), ::testing::ExitedWithCode(0), "");
}

TEST(Interrupt, ASigintWhoseHandlerHasNotRunCounts) {
  EXPECT_EXIT(std::exit(pending_then_handled()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace yarvo::platform
