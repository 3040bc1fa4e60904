#pragma once
// The call frame every entry from the interpreter into the module passes through: lock depth
// and deferred releases on entry and exit, borrows of the object the call works on, and the
// conversion of the body's outcome (a result, a Python error, a mapped SdkError or an internal
// fault) into what the interpreter expects.
//
// The frames convert every exception, but let a forced unwind pass: the interpreter ends a
// thread that takes the lock back during finalisation with one, and it must reach the thread's
// start untouched (catching it without rethrowing aborts the process).
//
// Bodies are written as lambdas returning a Ref; they report failures by throwing:
//   PythonError                  a Python exception is already set
//   qor_sdk_wrapper::SdkError    raised as the module's exception class of its kind
//   qor_sdk_wrapper::Fault       raised as the internal-fault exception (derived from
//                                BaseException only, so `except Exception` does not catch it)
//   std::bad_alloc               raised as MemoryError, as the interpreter reports it

#include <Python.h>

#include <cxxabi.h>

#include <cstdint>
#include <source_location>
#include <string_view>

#include "src/frame/gil.h"
#include "src/frame/ref.h"

namespace qor_sdk::call_frame {

// Thrown by code that has set the current Python exception.
struct PythonError {};

[[noreturn]] inline void throw_python_error() { throw PythonError{}; }

// Takes over a new reference returned by the C API; a null result means the API has set an
// exception.
inline Ref checked(PyObject* object) {
  if (object == nullptr) throw_python_error();
  return Ref::steal(object);
}

// Writes the fault report (text, thread name, source location) to standard error and sets
// the internal-fault exception carrying `text` (a generic text when empty). Never fails: if
// the exception cannot be made the process stops with "uncaught panic at ffi boundary". Not
// noexcept, as nothing here that makes Python objects is: a forced unwind passes.
void set_internal_fault(std::string_view text, const std::source_location& where);

// The internal-fault exception class (created on first use, kept for the process), borrowed.
// Null with an exception set if it cannot be created.
PyObject* internal_fault_class();

// Stops the process with "uncaught panic at ffi boundary" (a fault with no caller to report
// to, or a fault while turning a fault into an exception).
[[noreturn]] void stop_uncaught() noexcept;

// Turns the exception being handled (call only inside a catch block, never for a forced
// unwind) into the current Python exception.
void set_error_from_current_exception();

// At the end of the thread's outermost call, when a release during it owes the wait for the
// final exports (owe_final_export_wait): makes that wait without the lock, answering signals.
// `failed` says whether the call ends with its exception set. Returns false when a signal
// handler raised: its exception is then set, with the call's own one as its context, and the
// call fails with it.
bool wait_owed_at_call_end(bool failed);

// The same at the end of a release entered straight from the interpreter, which cannot raise:
// a handler's exception is raised by the interpreter at its next check, as an interrupt would
// be. While the interpreter finalises, the wait holds the lock.
void wait_owed_at_release_end();

// Frame for functions, methods, constructors, getters and one-argument slots: returns the new
// reference, or null with the exception set. The last references the body let go of are
// released on the way out (their finalisers run here, not in a destructor).
template <class Body>
PyObject* call(Body&& body) {
  LockScope scope;
  // A plain pointer: a forced unwind out of the releases or the owed wait must leave it
  // untouched, as the thread then holds no lock.
  PyObject* result = nullptr;
  try {
    Ref made = body();
    if (!made && !PyErr_Occurred()) {
      set_internal_fault("a call of the module returned no result and no error",
                         std::source_location::current());
    }
    result = made.release();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    set_error_from_current_exception();
  }
  apply_deferred_releases();
  if (take_owed_wait() && !wait_owed_at_call_end(result == nullptr)) {
    Py_CLEAR(result);
  }
  return result;
}

// Frame for setters and other slots that report failure as -1.
template <class Body>
int call_status(Body&& body) {
  LockScope scope;
  int status = 0;
  try {
    body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    set_error_from_current_exception();
    status = -1;
  }
  apply_deferred_releases();
  if (take_owed_wait() && !wait_owed_at_call_end(status != 0)) status = -1;
  return status;
}

// Frame for property setters: deleting the property raises AttributeError "property has no
// deleter"; otherwise `body(value)` converts the value (its note naming the property) and only
// then takes the exclusive borrow and stores it.
template <class Body>
int call_setter(PyObject* value, Body&& body) {
  return call_status([&] {
    if (value == nullptr) {
      PyErr_SetString(PyExc_AttributeError, "property has no deleter");
      throw_python_error();
    }
    body(value);
  });
}

// Frame for release functions: there is no caller to report to, so any failure stops the
// process.
template <class Body>
void call_release(Body&& body) {
  LockScope scope;
  try {
    body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    stop_uncaught();
  }
  apply_deferred_releases();
  if (take_owed_wait()) wait_owed_at_release_end();
}

inline Ref none() { return Ref::borrow(Py_None); }

// Borrow flags: 0 free, n > 0 shared borrows, -1 one exclusive borrow. Every object of the
// module carries one after its own fields.
using BorrowFlag = intptr_t;

// A shared borrow for the guard's lifetime; raises RuntimeError "Already mutably borrowed"
// (as PythonError) when an exclusive borrow is held.
class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowFlag& flag);
  ~SharedBorrow();
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  BorrowFlag& flag_;
};

// An exclusive borrow for the guard's lifetime; raises RuntimeError "Already borrowed" (as
// PythonError) when any borrow is held.
class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowFlag& flag);
  ~ExclusiveBorrow();
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

 private:
  BorrowFlag& flag_;
};

}  // namespace qor_sdk::call_frame
