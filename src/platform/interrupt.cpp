#include "platform/interrupt.hpp"

#include <mutex>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#endif

namespace yarvo::platform {

namespace {

std::atomic<bool> g_interrupted{false};
std::atomic<bool> g_installed{false};
std::mutex g_install_lock;

static_assert(std::atomic<bool>::is_always_lock_free, "the flag is written from a signal handler");

#ifdef _WIN32
// Every console control event counts as an interrupt and is reported as
// handled, so the process ends its attempt itself.
BOOL WINAPI on_console_event(DWORD) {
  g_interrupted.store(true);
  return TRUE;
}
#else
extern "C" void on_interrupt(int) { g_interrupted.store(true); }
#endif

}  // namespace

const std::atomic<bool>& interrupt_flag() { return g_interrupted; }

std::error_code install_interrupt_handler() {
  std::lock_guard guard(g_install_lock);
  if (g_installed.load()) return {};
#ifdef _WIN32
  if (!::SetConsoleCtrlHandler(on_console_event, TRUE)) {
    return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
  }
#else
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  // Restarted calls keep blocking reads and waits of other threads whole.
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &action, nullptr) != 0) return std::error_code(errno, std::generic_category());
#endif
  g_installed.store(true);
  return {};
}

bool interrupted() { return g_interrupted.load(); }

bool interrupt_arrived() {
  if (g_interrupted.load()) return true;
#ifdef _WIN32
  return false;
#else
  // Only signals blocked in the calling thread show as pending, so SIGINT
  // is blocked here for the look; one still waiting for its thread is in
  // the process's set then. Unblocking may run the handler right here.
  sigset_t block, old, pending;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigemptyset(&pending);
  if (::pthread_sigmask(SIG_BLOCK, &block, &old) != 0) return g_interrupted.load();
  const bool seen = ::sigpending(&pending) == 0 && sigismember(&pending, SIGINT) == 1;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return seen || g_interrupted.load();
#endif
}

bool interrupt_arrived_within(std::chrono::milliseconds grace) {
  const auto until = std::chrono::steady_clock::now() + grace;
  while (!interrupt_arrived()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool interrupt_handler_installed() { return g_installed.load(); }

void raise_interrupt_flag() { g_interrupted.store(true); }

}  // namespace yarvo::platform
