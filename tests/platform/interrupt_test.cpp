// The process-wide Ctrl-C flag: a real SIGINT sets it and the process lives
// on. Run in a child process, so the flag stays clear for other tests.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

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

// The look leaves this thread's mask as it was; the grace waits for a
// handler another thread is about to run, and no longer.
int grace_waits_for_the_flag() {
  if (install_interrupt_handler()) return 2;
  sigset_t before, after;
  if (::pthread_sigmask(SIG_BLOCK, nullptr, &before) != 0) return 3;
  const auto start = std::chrono::steady_clock::now();
  if (interrupt_arrived_within(std::chrono::milliseconds(60))) return 4;
  if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(60)) return 5;
  if (::pthread_sigmask(SIG_BLOCK, nullptr, &after) != 0) return 6;
  if (sigismember(&before, SIGINT) != sigismember(&after, SIGINT)) return 7;
  std::thread late([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    raise_interrupt_flag();
  });
  const bool seen = interrupt_arrived_within(std::chrono::seconds(30));
  late.join();
  return seen ? 0 : 8;
}

TEST(Interrupt, SigintSetsTheFlagOnceInstalled) {
  EXPECT_EXIT(std::exit(install_and_interrupt()), ::testing::ExitedWithCode(0), "");
}

TEST(Interrupt, ASigintWhoseHandlerHasNotRunCounts) {
  EXPECT_EXIT(std::exit(pending_then_handled()), ::testing::ExitedWithCode(0), "");
}

TEST(Interrupt, AGraceWaitsForAHandlerAboutToRun) {
  EXPECT_EXIT(std::exit(grace_waits_for_the_flag()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace yarvo::platform
