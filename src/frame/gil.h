#pragma once
// The thread's account of the interpreter lock, the deferred-release list and the guards that
// release or take the lock.
//
// Lock depth: how many calls into the module on this thread currently hold the interpreter
// lock. A reference dropped while the depth is 0 (a runtime or pool thread, or a body that has
// released the lock) is not released at once but queued on the process-wide deferred-release
// list, which the next call that holds the lock empties.

#include <Python.h>

namespace qor_sdk::frame {

// Releases a reference to `object` (null is ignored): at once when this thread holds the lock
// through the module, otherwise through the deferred-release list.
void release_ref(PyObject* object) noexcept;

// Releases every queued reference. The caller holds the interpreter lock.
void apply_deferred_releases() noexcept;

// Entry and exit of every call from the interpreter: raises the lock depth and applies the
// deferred releases; lowers it again on exit.
class LockScope {
 public:
  LockScope() noexcept;
  ~LockScope();
  LockScope(const LockScope&) = delete;
  LockScope& operator=(const LockScope&) = delete;
};

// Releases the interpreter lock for the guard's lifetime (around core work that may take
// long). Python objects must not be touched meanwhile; the lock is taken back, the depth
// restored and the deferred releases applied when the guard ends, also on error.
class AllowThreads {
 public:
  AllowThreads() noexcept;
  ~AllowThreads();
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  int saved_depth_;
  PyThreadState* state_;
};

// Takes the interpreter lock on a thread that may not hold it (runtime and pool threads), and
// counts it in the lock depth for the guard's lifetime.
class AcquireLock {
 public:
  AcquireLock() noexcept;
  ~AcquireLock();
  AcquireLock(const AcquireLock&) = delete;
  AcquireLock& operator=(const AcquireLock&) = delete;

 private:
  PyGILState_STATE state_;
};

}  // namespace qor_sdk::frame
