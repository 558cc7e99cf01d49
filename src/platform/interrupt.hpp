#pragma once
// Ctrl-C as the tool sees it: one process-wide flag, set by the console's
// interrupt event and read by whoever waits for a job or in the run queue.
// The process itself survives the event; its children (ssh, a local job)
// share the terminal's process group, so the event reaches them directly.
#include <atomic>
#include <chrono>
#include <system_error>

namespace yarvo::platform {

// The process-wide interrupted flag. False until the first event after the
// handling was installed; it is never cleared.
const std::atomic<bool>& interrupt_flag();

// Installs the handling once per process: a real handler (never an ignore,
// which children would inherit) that sets the flag. A later call does
// nothing and returns no error; a refusal of the platform is returned.
std::error_code install_interrupt_handler();

// Whether Ctrl-C arrived since the handling was installed.
bool interrupted();

// Whether Ctrl-C arrived: the flag, or a SIGINT sent to the process that
// no thread has taken yet. The terminal sends SIGINT to the tool and its
// ssh children at once; a thread that has just reaped such a child may run
// before the thread the kernel picked for the handler.
bool interrupt_arrived();

// The same, waiting up to `grace` for the flag: a thread that has taken the
// signal but not yet run its handler shows it nowhere else. For a job whose
// end looks like Ctrl-C's work (a signal, or ssh's own failure status), so
// that an ordinary end never waits.
bool interrupt_arrived_within(std::chrono::milliseconds grace);

// Whether the handling is in place.
bool interrupt_handler_installed();

// Sets the flag as an event would; for tests that cannot send one.
void raise_interrupt_flag();

}  // namespace yarvo::platform
