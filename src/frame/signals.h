#pragma once
// Calls that wait or work for long without the interpreter lock, answering every pending signal.
//
// Without the lock, the interpreter only notes a signal: its Python handler runs when the main
// thread (the only one that runs handlers) next holds the lock and checks. So a call of the
// module that can last seconds takes the lock back at least every kSignalCheckInterval and runs
// the pending handlers, whichever signal they belong to; an exception one raises
// (KeyboardInterrupt for Ctrl-C, whatever a SIGTERM handler raises) ends the call and is raised
// by it. What the call waited for goes on without it.

#include <Python.h>

#include <chrono>

#include "src/frame/frame.h"
#include "src/frame/gil.h"
#include "src/frame/ref.h"

namespace qor_sdk::call_frame {

// How long a call without the interpreter lock goes on before it runs the pending signal
// handlers.
inline constexpr std::chrono::milliseconds kSignalCheckInterval{50};

// With the lock, at import: notes which thread is the interpreter's main one.
void learn_main_thread();

// In a child forked from any thread: the forking thread is its main thread from now on, as the
// interpreter makes it.
void main_thread_is_this_one() noexcept;

// The pending signal handlers of one call that works without the lock, and the exception the
// first one raised. On any thread but the main one it never takes the lock.
class SignalCheck {
 public:
  // With the lock, on the thread that makes the call.
  SignalCheck();
  SignalCheck(const SignalCheck&) = delete;
  SignalCheck& operator=(const SignalCheck&) = delete;

  // Whether this thread runs signal handlers at all.
  bool answers() const noexcept { return main_thread_; }

  // Without the lock, as often as the work likes: once kSignalCheckInterval has passed since
  // the last check, takes the lock and runs the pending handlers. True once one has raised;
  // its exception is kept for raise_if_caught().
  bool caught();

  // With the lock: sets the kept exception and throws PythonError; nothing when none was
  // raised.
  void raise_if_caught();

  // With the lock: runs the handlers of the signals pending now, throwing PythonError with the
  // exception one raises.
  void answer_pending();

 private:
  bool main_thread_;
  std::chrono::steady_clock::time_point next_check_;
  Ref type_, value_, traceback_;
};

// A wait that may last seconds, with the lock held by the caller: `step(slice)` waits at most
// `slice` without the lock and returns true once the wait is over. Pending signal handlers run
// between slices; the exception one raises ends the wait and is thrown as PythonError.
template <class Step>
void wait_answering_signals(Step&& step) {
  SignalCheck signals;
  without_lock([&] {
    while (!step(kSignalCheckInterval)) {
      if (signals.caught()) return;
    }
  });
  signals.raise_if_caught();
}

// The wait for the final exports owed after ending the last live telemetry session, made as
// wait_answering_signals() makes it.
void wait_final_exports_answering_signals();

}  // namespace qor_sdk::call_frame
