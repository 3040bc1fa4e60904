#pragma once
// The thread's account of the interpreter lock, the deferred-release list and the guards that
// release or take the lock.
//
// Lock depth: how many calls into the module on this thread currently hold the interpreter
// lock. A reference dropped while the depth is 0 (a runtime or pool thread, or a body that has
// released the lock) is not released at once but queued on the process-wide deferred-release
// list, which the next call that holds the lock empties.
//
// Forced unwind: the interpreter may end a thread at any take of its lock during finalisation
// (pthread_exit, a forced unwind through our frames), and any Python code may let the lock go
// and take it back: a finaliser, a callback, an allocation that starts a collection. So no
// frame that can run Python code is noexcept (the unwind would end in std::terminate), none
// catches the unwind without rethrowing it, and a Ref's release never runs Python code: dropping
// the last reference to an object is owed to the end of the call (below), while the clean-up
// of a thread being ended, which holds no lock, only queues what it drops.

#include <Python.h>

#include <cxxabi.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace qor_sdk::call_frame {

// Whether this thread holds the interpreter lock now (false on a thread that the interpreter
// is ending: its lock was never taken back).
bool holds_interpreter_lock() noexcept;

// Releases a reference to `object` (null is ignored) without running any Python code: a
// reference that is not the last is dropped at once when this thread holds the lock through
// the module; the last one is owed to this thread's next apply_deferred_releases() (the end of
// the current call); without the lock it goes to the deferred-release list.
void release_ref(PyObject* object) noexcept;

// Releases every reference owed by this thread and every queued one; finalisers may run. The
// caller holds the interpreter lock. Not noexcept: a finaliser may end the thread (see above);
// what is left then stays unreleased.
void apply_deferred_releases();

// This thread's lock depth: 0 outside the module's calls (or while a body has released the
// lock), 1 in a call entered straight from the interpreter, more when a call of the module
// runs inside another one on this thread (a release while applying deferred releases, say).
int lock_depth() noexcept;

// The wait for the final exports that a release owes when it ended the last live telemetry
// session (see classes.h). It is made at the end of the thread's outermost call of the module,
// where the lock can be let go: a release nested in another call (a conversion's user code, a
// collection, deferred releases, a signal handler run by a wait) must not wait holding it.
void owe_final_export_wait() noexcept;

// At the end of a call: true when it is the thread's outermost call of the module (counted also
// while a body has released the lock) and a wait is owed; the debt is taken over by the
// caller, which makes the wait.
bool take_owed_wait() noexcept;

// Fork handlers: the list's mutex is held across a fork, so that a child never inherits it
// locked by a thread it does not have.
void lock_deferred_releases_for_fork() noexcept;
void unlock_deferred_releases_after_fork() noexcept;

// Entry and exit of every call from the interpreter: raises the lock depth and applies the
// deferred releases; lowers it again on exit. The frames apply the releases the call owes
// before they leave (a destructor must not run them).
class LockScope {
 public:
  LockScope();
  ~LockScope();
  LockScope(const LockScope&) = delete;
  LockScope& operator=(const LockScope&) = delete;
};

// Releases the interpreter lock for the guard's lifetime (around core work that may take
// long). Python objects must not be touched meanwhile; the lock is taken back, the depth
// restored and the deferred releases applied when the guard ends. Bodies release the lock
// through without_lock() below, which never lets an exception leave the guarded scope.
//
// A thread that takes the lock back while the interpreter is finalising is ended by the
// interpreter with a forced unwind (abi::__forced_unwind). The destructor lets it pass: a
// noexcept destructor would turn it into std::terminate and abort the process at exit.
class AllowThreads {
 public:
  AllowThreads() noexcept;
  ~AllowThreads() noexcept(false);
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  int saved_depth_;
  PyThreadState* state_;
};

#if QOR_PYTHON_TEST_HOOKS
// Defined by the test hooks (src/lib/testing.cpp): called by without_lock() before its work,
// without the lock. When a test has armed it, the work waits at the hooks' gate and may then
// fail as an allocation would.
void before_work_without_lock();
#endif

// Runs `work` with the interpreter lock released and returns its result. A failure of the
// work is caught while the lock is still released and thrown again only once the lock is back:
// a thread that takes the lock back while the interpreter finalises is ended with a forced
// unwind, and a forced unwind that starts while another exception unwinds the same thread
// aborts the process. So nothing is ever thrown across the guard.
template <class Work>
std::invoke_result_t<Work&> without_lock(Work&& work) {
  using Result = std::invoke_result_t<Work&>;
  std::exception_ptr failure;
  std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result{};
  {
    AllowThreads unlocked;
    try {
#if QOR_PYTHON_TEST_HOOKS
      before_work_without_lock();
#endif
      if constexpr (std::is_void_v<Result>) {
        work();
      } else {
        result.emplace(work());
      }
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<Result>) return std::move(*result);
}

// Takes the interpreter lock on a thread that may not hold it (runtime and pool threads, or a
// body that released it), and counts it in the lock depth for the guard's lifetime. A thread
// whose depth is above 0 holds the lock already and only counts it. Taking it while the
// interpreter is finalising ends the thread with a forced unwind, which the constructor lets
// pass. Callers apply the releases they owe before the guard ends; on a thread being ended the
// destructor gives back nothing (the lock was never taken back). When it is the thread's
// outermost call and a release under it owes the wait for the final exports, the destructor
// makes that wait after letting the lock go.
class AcquireLock {
 public:
  AcquireLock();
  ~AcquireLock();
  AcquireLock(const AcquireLock&) = delete;
  AcquireLock& operator=(const AcquireLock&) = delete;

 private:
  bool taken_;
  PyGILState_STATE state_ = PyGILState_UNLOCKED;
};

}  // namespace qor_sdk::call_frame
